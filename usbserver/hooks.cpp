/*
 * Runs the shell commands that the administrator configured for device, client and server events.
 * Device events go through DeviceManager_runHook, which picks one setting and gives it to
 * Usbfs_runHookCommand to be run by the shell or carried out inside the server. Decision hooks
 * collect client and device texts, go through runDecision and turn the exit status into an answer
 * for the caller. On each way Hooks_substitute puts the values in as quoted words, and
 * Hooks_runShell blocks the calling thread until the shell ends.
 */
#include "usbserver/hooks.h"

#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/protocol.h"
#include "usbserver/tcpserver.h"
#include "usbserver/usbfs.h"
#include "usbserver/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace
{
// Makes one shell word of the value: it's becomes 'it'\''s', closing the quotes, adding an escaped
// quote and opening them again. Null and empty values become '', so the word keeps its place among
// the arguments.
std::string quoteWord(const char *value)
{
	std::string word = "'";
	for (const char *p = value ? value : ""; *p; ++p)
	{
		if (*p == '\'')
			word += "'\\''";
		else
			word += *p;
	}
	word += '\'';
	return word;
}

// Null when neither a setting nor a fallback exists. The caller frees the string.
char *getSetting(const char *key, const char *fallback = nullptr)
{
	return Config_getString(key, fallback, false);
}

// The server's own commands that stand in when the administrator set none for the device;
// *key becomes the one setting that overrides them.
const char *builtinDefault(const char *hook, uint16_t vendorId, uint16_t productId, const char *productKey,
	const char *vendorKey, const char **key)
{
	bool bind = strcasecmp(hook, "onBind") == 0;
	bool enumeration = strcasecmp(hook, "onEnumeration") == 0;
	*key = productKey;
	// The two product entries keep productKey, which DeviceManager_runHook has already found
	// unset, so here the built-in command wins even over a vendor-wide setting. For onBind with
	// other 05ac products, a setting onBind.05ac replaces the built-in one.
	if (bind && vendorId == 0x05ac && productId == 0x1293)
		return "echo '0' > $DEVPATH$/bConfigurationValue";
	if (enumeration && vendorId == 0x04e8 && productId == 0x6877)
		return "echo '4' > $DEVPATH$/bConfigurationValue";
	if (strcasecmp(hook, "onUnbind") == 0 && vendorId == 0x088e)
		return "power_cycle_port";
	if ((bind || enumeration) && vendorId == 0x05ac)
	{
		*key = vendorKey;
		return "cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue";
	}
	return nullptr;
}

// Log formats of one decision hook. The compiler does not check them, so the arguments must keep
// their order: starting and running take the error and its text; signal takes the error, exit
// status, signal and error text; unknown takes the exit status.
struct HookTexts
{
	const char *name;
	const char *starting;
	const char *signal;
	const char *running;
	const char *unknown;
};

const HookTexts kAuthorization{"ClientAuthorization", "Error %d starting client authorization, %s",
	"Error %d unhandled signal %d:%d running client authorization, %s", "Error %d running client authorization, %s",
	"Unknown return value %d from clientAuthorization"};
// The last text is null because the deauthorization hook's exit status is not looked at, so
// logUnknown must not be called with these texts.
const HookTexts kDeauthorization{"ClientDeauthorization", "Error %d starting client deauthorization, %s",
	"Error %d unhandled signal %d:%d running client deauthorization, %s",
	"Error %d running client deauthorization, %s", nullptr};
const HookTexts kKick{"OnDeviceKick", "Error %d starting OnDeviceKick, %s",
	"Error %d unhandled signal %d:%d running OnDeviceKick, %s", "Error %d running onDeviceKick script, %s",
	"Unknown return value %d from OnDeviceKick"};
const HookTexts kIgnore{"OnDeviceIgnore", "Error %d starting OnDeviceIgnore, %s",
	"Error %d unhandled signal %d:%d running OnDeviceIgnore, %s", "Error %d running onDeviceIgnore script, %s",
	"Unknown return value %d from OnDeviceIgnore"};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Runs a decision hook: its exit status, or -1 when it did not start or did not end normally.
int runDecision(const HookTexts &texts, const char *command, const std::vector<HookVariable> &variables)
{
	std::string line = Hooks_substitute(command, variables.data(), static_cast<int>(variables.size()));
	int status = 0;
	if (!Hooks_runShell(line.c_str(), &status))
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, texts.starting, error, strerror(error));
		return -1;
	}
	// Saved before other calls can change errno.
	int error = errno;
	if (WIFSIGNALED(status))
	{
		Log_print(KMUSB_LOG_ERR, texts.signal, error, WEXITSTATUS(status), WTERMSIG(status), strerror(error));
		return -1;
	}
	// The low seven bits are zero only after a normal exit.
	if (status & 0x7f)
	{
		Log_print(KMUSB_LOG_ERR, texts.running, error, strerror(error));
		return -1;
	}
	return WEXITSTATUS(status);
}

void logUnknown(const HookTexts &texts, int exitStatus)
{
	Log_print(KMUSB_LOG_ERR, texts.unknown, exitStatus);
}
#pragma GCC diagnostic pop

struct ClientTexts
{
	char clientId[64];
	char address[64];
};

ClientTexts clientTexts(uint16_t connectionId)
{
	ClientTexts texts{};
	TCPServer_getClientId(connectionId, texts.clientId);
	// Ends the text inside the array whatever was copied into it.
	texts.clientId[63] = 0;
	uint8_t peer[128];
	TCPServer_getPeerAddress(connectionId, peer);
	// The raw peer bytes are copied into a properly aligned structure, zeroed first, before they
	// are read as a socket address.
	sockaddr_storage storage{};
	memcpy(&storage, peer, sizeof(peer) < sizeof(storage) ? sizeof(peer) : sizeof(storage));
	Util_addressToText(reinterpret_cast<const sockaddr *>(&storage), texts.address, sizeof(texts.address));
	return texts;
}

struct DeviceTexts
{
	char vendorId[8];
	char productId[8];
	HookDevice device;
	char nickname[64];
};

// Ids are written as four lowercase hex digits, so 0x5ac gives "05ac". For an unmanaged device the
// record is all zeros and both ids read "0000".
DeviceTexts deviceTexts(uint32_t address)
{
	DeviceTexts texts{};
	DeviceManager_getHookDevice(address, &texts.device);
	snprintf(texts.vendorId, sizeof(texts.vendorId), "%04x", texts.device.vendorId);
	snprintf(texts.productId, sizeof(texts.productId), "%04x", texts.device.productId);
	Protocol_getNickname(address, texts.device.vendorId, texts.device.productId, texts.device.serial, texts.nickname);
	texts.nickname[63] = 0;
	return texts;
}
} // namespace

// Goes through the command once and does not scan inserted values again, so a value that contains
// a placeholder name stays plain text. At each position the first matching entry wins; unknown
// names are copied as they are. Values bring their own quotes: with the value "a b", log
// $CLIENT_ID$ becomes log 'a b', so a placeholder belongs outside quotes in the setting.
std::string Hooks_substitute(const char *command, const HookVariable *variables, int count)
{
	std::string out;
	const char *p = command ? command : "";
	while (*p)
	{
		int match = -1;
		for (int i = 0; i < count && match < 0; ++i)
		{
			size_t length = strlen(variables[i].name);
			if (length > 0 && strncmp(p, variables[i].name, length) == 0)
				match = i;
		}
		if (match < 0)
		{
			out += *p++;
			continue;
		}
		out += quoteWord(variables[match].value);
		p += strlen(variables[match].name);
	}
	return out;
}

// True means that the shell was started and has ended, not that the command succeeded: callers
// decode *waitStatus themselves. It is left untouched on false. There is no time limit, so a slow
// command holds its caller.
bool Hooks_runShell(const char *command, int *waitStatus)
{
	posix_spawn_file_actions_t actions;
	if (posix_spawn_file_actions_init(&actions) != 0)
		return false;
	// Descriptors the server opened without CLOEXEC by mistake still stay with the server.
	posix_spawn_file_actions_addclosefrom_np(&actions, 3);
	char shell[] = "/bin/sh";
	char flag[] = "-c";
	char *argv[] = {shell, flag, const_cast<char *>(command), nullptr};
	pid_t pid = -1;
	int error = posix_spawn(&pid, shell, &actions, nullptr, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	if (error != 0)
	{
		// posix_spawn returns its error instead of setting errno, where the callers look for it.
		errno = error;
		return false;
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
	{
		// A signal to the server may interrupt the wait; giving up then would lose the exit status
		// and leave the child unreaped.
		if (errno != EINTR)
			return false;
	}
	*waitStatus = status;
	return true;
}

// Carries out an echo or cat into bConfigurationValue through syncSetConfig, without a shell. Only
// the first two words count: the target path is not read, and address chooses the device. Example:
// echo '4' > .../bConfigurationValue gives the second word '4' in quotes and sets configuration 4.
int Usbfs_remapHookCommand(const char *command, uint32_t address, const uint8_t *descriptors)
{
	std::vector<std::string> words;
	for (const char *p = command; *p;)
	{
		p += strspn(p, " \t");
		size_t length = strcspn(p, " \t");
		if (length > 0)
			words.emplace_back(p, length);
		p += length;
	}
	if (words.empty() || (words[0] != "echo" && words[0] != "cat"))
	{
		Log_print(KMUSB_LOG_ERR, "Failed to remap set config parse (cat/echo '%s')",
			words.empty() ? "" : words[0].c_str());
		return HOOK_FAILED;
	}
	if (words.size() < 2)
	{
		Log_print(KMUSB_LOG_ERR, "Failed to remap set config parse (%s)", command);
		return HOOK_FAILED;
	}
	int value = 0;
	if (words[1].find("bNumConfigurations") != std::string::npos)
	{
		if (!descriptors)
		{
			Log_print(KMUSB_LOG_ERR, "Failed to remap set config parse (%s), no device descriptor", command);
			return HOOK_FAILED;
		}
		// Byte 17 of the USB device descriptor is bNumConfigurations, the value the cat would have
		// read from sysfs.
		value = descriptors[17];
	}
	else
	{
		const char *number = words[1].c_str();
		// Skips an opening quote; atoi stops by itself at the closing one.
		if (*number == '\'' || *number == '"')
			++number;
		value = atoi(number);
	}
	// A value of 0 is passed on as -1. Text that is no number also reads as 0 and takes the same
	// way.
	int result = syncSetConfig(address, value == 0 ? -1 : value);
	if (result < 0)
	{
		Log_print(KMUSB_LOG_ERR, "Call to syncSetConfig %d Failed with err %d (%s)", value, -result, strerror(-result));
		return HOOK_FAILED;
	}
	Log_print(KMUSB_LOG_INFO, "Successfully remapped and executed \"%s\"", command);
	return HOOK_RAN;
}

// Runs one command after filling in its placeholders. *exitStatus is written only when the shell
// ran and the command has no #continue mark; the other ways leave it untouched, so the caller sets
// it beforehand. HOOK_RAN does not mean that the exit status was 0.
int Usbfs_runHookCommand(const char *command, const char *key, const char *devicePath, uint32_t address,
	uint16_t vendorId, uint16_t productId, const uint8_t *descriptors, const HookVariable *extra, int extraCount,
	int *exitStatus)
{
	char addressText[16];
	char vendorText[8];
	char productText[8];
	snprintf(addressText, sizeof(addressText), "%u", address);
	snprintf(vendorText, sizeof(vendorText), "%04x", vendorId);
	snprintf(productText, sizeof(productText), "%04x", productId);
	// $DEVPATH$ must stay first, as the failure log below fills in only the first entry. Extra
	// variables come after these four and cannot replace them, since the first match wins.
	std::vector<HookVariable> variables = {{"$DEVPATH$", devicePath ? devicePath : ""},
		{"$ADDRESS$", addressText}, {"$VENDOR_ID$", vendorText}, {"$PRODUCT_ID$", productText}};
	for (int i = 0; i < extraCount; ++i)
		variables.push_back(extra[i]);
	std::string line = Hooks_substitute(command, variables.data(), static_cast<int>(variables.size()));

	// The line must end exactly in /bConfigurationValue to be remapped. The substituted path has
	// its closing quote before that slash, as in '/sys/x'/bConfigurationValue, so the comparison
	// still holds.
	const char *slash = strrchr(line.c_str(), '/');
	if (slash && strcmp(slash, "/bConfigurationValue") == 0)
		return Usbfs_remapHookCommand(line.c_str(), address, descriptors);
	if (strcasecmp(line.c_str(), "power_cycle_port") == 0)
	{
		Usbfs_powerCyclePort(address);
		return HOOK_RAN;
	}
	int status = 0;
	if (!Hooks_runShell(line.c_str(), &status))
	{
		int error = errno;
		// A count of 1 fills in the device path alone; the other placeholders appear in the log by
		// name, not by value.
		std::string shown = Hooks_substitute(command, variables.data(), 1);
		Log_print(KMUSB_LOG_ERR, "Error %d executing hook \"%s\" for %s", error, shown.c_str(), key);
		return HOOK_FAILED;
	}
	// Looked for in the setting itself, not in the filled-in line, so a device or client value
	// cannot bring the mark in. To the shell it is a comment.
	if (strstr(command, "#continue"))
	{
		Log_print(KMUSB_LOG_INFO, "Executed \"%s\" for %s, continuing", line.c_str(), key);
		return HOOK_CONTINUE;
	}
	Log_print(KMUSB_LOG_INFO, "Executed \"%s\" for %s", line.c_str(), key);
	if (exitStatus)
	{
		if (WIFSIGNALED(status))
		{
			int error = errno;
			Log_print(KMUSB_LOG_ERR, "Error %d (%s) unhandled signal %d:%d running hook", error, strerror(error),
				WEXITSTATUS(status), WTERMSIG(status));
			*exitStatus = -1;
		}
		else
			*exitStatus = WEXITSTATUS(status);
	}
	return HOOK_RAN;
}

// Runs at most one command, the first found in this order: the product's setting, the built-in
// command or the setting that overrides it, the vendor's setting, the hook's general one. For
// onBind and device 1234:0001 the settings are onBind.1234.0001, onBind.1234 and onBind.
int DeviceManager_runHook(const char *hook, uint16_t vendorId, uint16_t productId, const char *devicePath,
	uint32_t address, const uint8_t *descriptors, const HookVariable *extra, int extraCount, int *exitStatus)
{
	char productKey[96];
	char vendorKey[96];
	snprintf(productKey, sizeof(productKey), "%s.%04x.%04x", hook, vendorId, productId);
	snprintf(vendorKey, sizeof(vendorKey), "%s.%04x", hook, vendorId);
	// Takes over the command string and frees it after the run.
	auto run = [&](char *command, const char *key) {
		int result = Usbfs_runHookCommand(command, key, devicePath, address, vendorId, productId, descriptors, extra,
			extraCount, exitStatus);
		free(command);
		return result;
	};
	if (char *command = getSetting(productKey))
		return run(command, productKey);
	const char *defaultKey = nullptr;
	// The fallback applies only when defaultKey has no setting, so a vendor-wide setting can
	// replace a vendor-wide built-in command.
	if (const char *fallback = builtinDefault(hook, vendorId, productId, productKey, vendorKey, &defaultKey))
		return run(getSetting(defaultKey, fallback), defaultKey);
	if (char *command = getSetting(vendorKey))
		return run(command, vendorKey);
	if (char *command = getSetting(hook))
		return run(command, hook);
	return HOOK_NONE;
}

// Exit statuses 0, 1 and 2 become 2, 1 and 3. The result is 0 without a command, after a failed
// run and for other statuses: a mistyped command makes the shell exit with 127, which is logged as
// unknown and gives 0.
int DeviceManager_runClientAuthorization(uint32_t address, uint16_t connectionId)
{
	char *command = getSetting(kAuthorization.name);
	if (!command)
		return 0;
	DeviceTexts device = deviceTexts(address);
	ClientTexts client = clientTexts(connectionId);
	char *password = DeviceManager_getDevicePassword(connectionId, address);
	char bindings[16];
	snprintf(bindings, sizeof(bindings), "%u", DeviceManager_countBindings(connectionId));
	// The variables hold only pointers, so the local texts and the password must live until the
	// hook has ended.
	int status = runDecision(kAuthorization, command,
		{{"$VENDOR_ID$", device.vendorId}, {"$PRODUCT_ID$", device.productId}, {"$CLIENT_ID$", client.clientId},
			{"$CLIENT_IP$", client.address}, {"$PRODUCT_SERIAL$", device.device.serial},
			{"$PASSWORD$", password ? password : ""}, {"$DEVPATH$", device.device.devicePath},
			{"$NICKNAME$", device.nickname}, {"$NUM_BINDINGS$", bindings}});
	free(password);
	free(command);
	switch (status)
	{
	case -1: return 0;
	case 0: return 2;
	case 1: return 1;
	case 2: return 3;
	default: logUnknown(kAuthorization, status); return 0;
	}
}

// Only informs: the exit status is dropped, though a failed start or a signal is still logged by
// runDecision.
void DeviceManager_runClientDeauthorization(uint32_t address, uint16_t connectionId)
{
	char *command = getSetting(kDeauthorization.name);
	if (!command)
		return;
	DeviceTexts device = deviceTexts(address);
	ClientTexts client = clientTexts(connectionId);
	runDecision(kDeauthorization, command,
		{{"$VENDOR_ID$", device.vendorId}, {"$PRODUCT_ID$", device.productId}, {"$CLIENT_ID$", client.clientId},
			{"$CLIENT_IP$", client.address}, {"$PRODUCT_SERIAL$", device.device.serial},
			{"$DEVPATH$", device.device.devicePath}, {"$NICKNAME$", device.nickname}});
	free(command);
}

// The client variables describe the connection that holds the binding, $KICKER_ID$ the one that
// asks for it. Statuses 0 and 1 are returned as they are; no command, a failed run and other
// statuses give 0, the same as a hook that exits with 0.
int DeviceManager_runDeviceKick(uint16_t bindingId, uint16_t kickerConnectionId)
{
	char *command = getSetting(kKick.name);
	if (!command)
		return 0;
	uint32_t address = 0;
	uint16_t holder = 0;
	DeviceManager_getBindingHolder(bindingId, &address, &holder);
	DeviceTexts device = deviceTexts(address);
	ClientTexts client = clientTexts(holder);
	ClientTexts kicker = clientTexts(kickerConnectionId);
	int status = runDecision(kKick, command,
		{{"$VENDOR_ID$", device.vendorId}, {"$PRODUCT_ID$", device.productId}, {"$KICKER_ID$", kicker.clientId},
			{"$CLIENT_ID$", client.clientId}, {"$CLIENT_IP$", client.address},
			{"$PRODUCT_SERIAL$", device.device.serial}, {"$DEVPATH$", device.device.devicePath},
			{"$NICKNAME$", device.nickname}});
	free(command);
	if (status == 0 || status == 1)
		return status;
	// -1 has already been logged by runDecision.
	if (status > 1)
		logUnknown(kKick, status);
	return 0;
}

// Gets only the ids and the client's texts, with no lookup of a device, so serial, path and
// nickname are not available to this command. Results are mapped as for the kick hook.
int DeviceManager_runDeviceIgnore(uint16_t connectionId, uint16_t vendorId, uint16_t productId)
{
	char *command = Config_getString(kIgnore.name, nullptr, true);
	if (!command)
		return 0;
	char vendorText[8];
	char productText[8];
	snprintf(vendorText, sizeof(vendorText), "%04x", vendorId);
	snprintf(productText, sizeof(productText), "%04x", productId);
	ClientTexts client = clientTexts(connectionId);
	int status = runDecision(kIgnore, command,
		{{"$VENDOR_ID$", vendorText}, {"$PRODUCT_ID$", productText}, {"$CLIENT_ID$", client.clientId},
			{"$CLIENT_IP$", client.address}});
	free(command);
	if (status == 0 || status == 1)
		return status;
	if (status > 1)
		logUnknown(kIgnore, status);
	return 0;
}

// True means that a command is configured, even if it could not be started or failed; false tells
// the caller that no hook took the rename. A nonzero exit status is not logged as an error.
bool DeviceManager_runServerRename(const char *newName)
{
	char *command = getSetting("OnServerRename");
	if (!command)
		return false;
	HookVariable name{"$NEW_NAME$", newName};
	std::string line = Hooks_substitute(command, &name, 1);
	int status = 0;
	if (!Hooks_runShell(line.c_str(), &status))
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d starting onServerRename \"%s\", %s", error, line.c_str(), strerror(error));
	}
	else
	{
		int error = errno;
		Log_print(KMUSB_LOG_INFO, "onServerRename '%s'", line.c_str());
		if (status & 0x7f)
			Log_print(KMUSB_LOG_ERR, "Error %d running onServerRename \"%s\", %s", error, line.c_str(),
				strerror(error));
	}
	free(command);
	return true;
}
