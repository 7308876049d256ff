// Hello, server and device information, the client id map and the device nicknames.
#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/hooks.h"
#include "usbserver/log.h"
#include "usbserver/protocol.h"
#include "usbserver/server.h"
#include "usbserver/synclist.h"
#include "usbserver/tcpserver.h"
#include "usbserver/util.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// One pair of the ClientIdMap setting: a client whose id equals from, ignoring case, is given the
// id in to.
struct ClientIdMapEntry
{
	char from[64];
	char to[64];
};

// An entry names its device in one of three ways. Vendor id 0 goes by serial, 0xFFFF for both ids
// goes by address alone, and anything else goes by the ids, where address 0 stands for any
// address.
struct NicknameEntry
{
	uint32_t vendorId;
	uint32_t productId;
	// In an entry loaded with vendor id 0 this holds the serial's length from the setting, not a
	// device address.
	uint32_t address;
	char serial[128];
	char nickname[64];
};

// Makes one step of a change's size check, removal, append and save, since several workers and
// receive threads may apply changes at once.
std::mutex s_nicknameMutex;
// Both lists are null until Protocol_initInfo and again after Protocol_shutdownInfo.
SyncList *s_nicknames = nullptr;
SyncList *s_clientIdMap = nullptr;

// Rename and nickname threads run detached; the stop waits for them. A few at once keep a
// slow hook from holding up the connection; more run on the requesting thread.
UtilWorkerCount s_workers;
constexpr int kInfoWorkers = 4;

// Texts from the network reach the configuration and the hooks: no line breaks, no
// variable references, and no commas, which separate the nickname list's fields.
bool safeNetworkText(const char *text, bool allowComma)
{
	if (strpbrk(text, "\r\n\t") || strstr(text, "${"))
		return false;
	// A server name is a setting of its own and may contain commas; nicknames and serials may not.
	return allowComma || !strchr(text, ',');
}

// Copies at most size - 1 bytes and writes no terminator, so the destination must already be
// zeroed, as the messages built here are. A null text leaves the field zero.
void copyField(uint8_t *destination, size_t size, const char *text)
{
	if (text)
		memcpy(destination, text, strnlen(text, size - 1));
}

// The server name as clients see it, at most 127 characters.
void serverName(char name[128])
{
	memset(name, 0, 128);
	char *value = Config_getString("ServerName", "Pontis", true);
	if (value && strcmp(value, "$HOSTNAME$") == 0)
	{
		// The setting's value $HOSTNAME$ is a request for the machine's name, looked up on each
		// call.
		if (gethostname(name, 127) != 0)
		{
			// errno is saved first because the calls that follow may change it.
			int error = errno;
			Log_print(KMUSB_LOG_ERR, "Error %d calling gethostname, %s", error, strerror(error));
		}
		// gethostname need not terminate a name it cuts short.
		name[127] = 0;
	}
	else
	{
		Util_copyText(name, 128, value ? value : "");
	}
	free(value);
}

// Decides whether an entry applies to a device when its nickname is looked up. An entry for
// 1234:5678 with address 0 fits every such device, while one with address 7 fits only the device
// at 7.
bool matchesDevice(const NicknameEntry &e, uint32_t address, uint16_t vendorId, uint16_t productId,
	const char *serial)
{
	// A device without a serial must not match, or an entry with an empty serial would name all of
	// them.
	if (e.vendorId == 0)
		return serial && *serial && strcmp(e.serial, serial) == 0;
	if (e.vendorId == 0xFFFF && e.productId == 0xFFFF)
		return e.address == address;
	return e.vendorId == vendorId && e.productId == productId && (e.address == 0 || e.address == address);
}

// A nickname change copied out of its message, because the work may run after the handler has
// returned and the message is gone. The zeroed allocation keeps both texts terminated.
struct NicknameRequest
{
	uint16_t vendorId;
	uint16_t productId;
	uint32_t address;
	char nickname[64];
	char serial[128];
	bool bySerial; // payload of exactly 200 bytes with a serial
	// Set for any payload of 200 bytes or more, even when the serial in it is empty.
	bool hasSerial;
};

// Finds the entries a change replaces, more strictly than matchesDevice: address 0 is compared
// literally here, so a change for one address leaves the entry for any address alone. A change by
// serial also replaces the address-only entry of the same device address.
bool matchesChange(const NicknameEntry &e, const NicknameRequest &r)
{
	if (r.bySerial)
		return strcmp(e.serial, r.serial) == 0 ||
			   (e.address == r.address && e.vendorId == 0xFFFF && e.productId == 0xFFFF);
	return e.vendorId == r.vendorId && e.productId == r.productId && e.address == r.address;
}

// The entry a change with a nickname adds.
NicknameEntry entryOf(const NicknameRequest &request)
{
	NicknameEntry entry{};
	entry.vendorId = request.vendorId;
	entry.productId = request.productId;
	entry.address = request.address;
	memcpy(entry.nickname, request.nickname, sizeof(entry.nickname));
	if (request.hasSerial)
		memcpy(entry.serial, request.serial, sizeof(entry.serial));
	return entry;
}

// The DeviceNicknames text of the list, or of the list as the change would leave it.
std::string nicknamesText(const NicknameRequest *change)
{
	std::string text;
	auto append = [&text](const NicknameEntry &e) {
		char fields[64];
		// An entry with a serial is written with zero ids and the serial's length. Nickname "Desk"
		// and serial "ABC123" become "DeskABC123,0000,0000,6,", which Protocol_loadDeviceNicknames
		// takes apart by that length.
		if (e.serial[0])
			snprintf(fields, sizeof(fields), ",0000,0000,%zu,", strlen(e.serial));
		else
			snprintf(fields, sizeof(fields), ",%04x,%04x,%u,", e.vendorId, e.productId, e.address);
		text += std::string(e.nickname) + e.serial + fields;
	};
	// Entries the change would replace are left out and its new entry is added at the end, in the
	// same order as applyNicknameChange does it, but without touching the list.
	SyncList_visitAll(s_nicknames, [&](void *item) {
		auto *e = static_cast<NicknameEntry *>(item);
		if (!change || !matchesChange(*e, *change))
			append(*e);
	});
	if (change && change->nickname[0])
		append(entryOf(*change));
	// Each entry ends with a comma; the last one is removed so that the setting does not end in an
	// empty field.
	if (text.size() > 1)
		text.pop_back();
	return text;
}

bool nicknamesFit(const std::string &text)
{
	// The size includes the terminating zero, so the longest text allowed is CONFIG_VALUE_SIZE - 1
	// characters.
	if (text.size() < CONFIG_VALUE_SIZE)
		return true;
	Log_print(KMUSB_LOG_ERR, "Error, device nicknames do not fit the setting (%zu characters)", text.size());
	return false;
}

// Under the nickname mutex. A change whose list would not fit the setting is refused, so the
// list never holds more than the setting keeps.
void applyNicknameChange(NicknameRequest *request)
{
	std::lock_guard<std::mutex> lock(s_nicknameMutex);
	// The size is checked before anything is removed, so a refused change leaves the old nickname
	// in place.
	if (!nicknamesFit(nicknamesText(request)))
		return;
	struct Match
	{
		NicknameRequest *request;
	} match{request};
	SyncList_removeIf(
		s_nicknames,
		[](void *item, void *key) {
			return matchesChange(*static_cast<NicknameEntry *>(item), *static_cast<Match *>(key)->request);
		},
		SyncList_freeItem, &match, nullptr);
	// An empty nickname is a removal: the matching entries are gone and nothing is added.
	if (request->nickname[0])
	{
		auto *entry = static_cast<NicknameEntry *>(malloc(sizeof(NicknameEntry)));
		*entry = entryOf(*request);
		SyncList_append(s_nicknames, entry);
	}
	// Saved with the mutex still held, so the settings text belongs to this change and not to a
	// later one.
	Protocol_saveDeviceNicknames();
	DeviceManager_broadcastAllDeviceInfo();
}

// Owns the request and frees it. The hook runs first and without the mutex, so a slow command does
// not block other changes; only its outcome decides whether the list is touched.
void Protocol_nicknameChangeThread(NicknameRequest *request)
{
	char *devicePath = nullptr;
	uint8_t *descriptors = nullptr;
	DeviceManager_getHookContext(request->address, &devicePath, &descriptors);
	// Looked up before the change, which removes the entry holding it. It stays empty when the
	// device had no matching entry.
	char oldNickname[64] = "";
	SyncList_visitFirst(
		s_nicknames, [request](void *item) { return matchesChange(*static_cast<NicknameEntry *>(item), *request); },
		[&oldNickname](void *item) { memcpy(oldNickname, static_cast<NicknameEntry *>(item)->nickname, 64); });
	HookVariable variables[2] = {{"$NICKNAME$", oldNickname}, {"$NEW_NICKNAME$", request->nickname}};
	int status = 0;
	int hook = DeviceManager_runHook("onChangeNickname", request->vendorId, request->productId, devicePath,
		request->address, descriptors, variables, 2, &status);
	// A command that could not start lets the nickname through; one that ran decides by its status.
	if (hook != HOOK_RAN || status == 0)
		applyNicknameChange(request);
	free(devicePath);
	free(descriptors);
	free(request);
}

void Protocol_serverRenameThread(char *name)
{
	// The setting is written only when DeviceManager_runServerRename returns false. If that write
	// fails too, nothing is broadcast.
	bool renamed = DeviceManager_runServerRename(name) || Config_set("ServerName", name);
	if (renamed)
		TCPServer_broadcastMessage(Protocol_buildServerInfo());
	free(name);
}

std::vector<std::string> splitFields(const char *text)
{
	// The texts hold at most a configuration value.
	return Util_splitCommas(std::string(text, strnlen(text, CONFIG_VALUE_SIZE - 1)).c_str());
}
} // namespace

void Protocol_initInfo()
{
	// The lists come before the loads, which append to them.
	s_nicknames = SyncList_create();
	s_clientIdMap = SyncList_create();
	Protocol_loadDeviceNicknames();
	Protocol_loadClientIdMap();
}

void Protocol_waitWorkers()
{
	Util_waitWorkers(s_workers);
}

void Protocol_shutdownInfo()
{
	// Workers still use the nickname list, so they must have ended before it is cleared and
	// destroyed.
	Protocol_waitWorkers();
	for (SyncList **list : {&s_nicknames, &s_clientIdMap})
	{
		// The null check and the reset below make a second call, or one without a preceding init,
		// do nothing to the lists.
		if (*list)
		{
			SyncList_clear(*list, SyncList_freeItem, nullptr);
			SyncList_destroy(*list);
			*list = nullptr;
		}
	}
}

// Reads the setting as pairs: "a,b,c,d" maps a to b and c to d. It appends without clearing, so
// calling it again would double the entries.
void Protocol_loadClientIdMap()
{
	char *value = Config_getString("ClientIdMap", nullptr, false);
	if (!value)
		return;
	std::vector<std::string> fields = splitFields(value);
	free(value);
	for (size_t i = 0; i < fields.size(); i += 2)
	{
		// A last id without a partner is logged and dropped; the pairs before it are kept.
		if (i + 1 >= fields.size())
		{
			Log_print(KMUSB_LOG_ERR, "Invalid format for %s", "ClientIdMap");
			break;
		}
		auto *entry = static_cast<ClientIdMapEntry *>(calloc(1, sizeof(ClientIdMapEntry)));
		Util_copyText(entry->from, sizeof(entry->from), fields[i].c_str());
		Util_copyText(entry->to, sizeof(entry->to), fields[i + 1].c_str());
		SyncList_append(s_clientIdMap, entry);
	}
}

// Reads groups of four fields: text, vendor id and product id in hexadecimal, and a decimal number
// that is the address or, with vendor id 0, the serial's length. An incomplete group at the end is
// ignored.
void Protocol_loadDeviceNicknames()
{
	char *value = Config_getString("DeviceNicknames", nullptr, false);
	if (!value)
		return;
	std::vector<std::string> fields = splitFields(value);
	free(value);
	for (size_t i = 0; i + 3 < fields.size(); i += 4)
	{
		auto *entry = static_cast<NicknameEntry *>(calloc(1, sizeof(NicknameEntry)));
		entry->vendorId = static_cast<uint32_t>(strtoul(fields[i + 1].c_str(), nullptr, 16));
		entry->productId = static_cast<uint32_t>(strtoul(fields[i + 2].c_str(), nullptr, 16));
		entry->address = static_cast<uint32_t>(strtoul(fields[i + 3].c_str(), nullptr, 10));
		const std::string &text = fields[i];
		if (entry->vendorId == 0)
		{
			// The text ends with a serial of the given length.
			size_t serialLength = std::min<size_t>(entry->address, text.size());
			// With the text "DeskABC123" and the length 6, the last six characters become the
			// serial and "Desk" the nickname. The length is capped at the text's size, so a larger
			// one makes the whole text the serial.
			Util_copyText(entry->serial, sizeof(entry->serial), text.substr(text.size() - serialLength).c_str());
			Util_copyText(entry->nickname, sizeof(entry->nickname), text.substr(0, text.size() - serialLength).c_str());
		}
		else
		{
			Util_copyText(entry->nickname, sizeof(entry->nickname), text.c_str());
		}
		SyncList_append(s_nicknames, entry);
	}
}

// Takes no lock itself: applyNicknameChange calls it while holding s_nicknameMutex, which is not
// recursive and would deadlock if locked again here.
void Protocol_saveDeviceNicknames()
{
	std::string text = nicknamesText(nullptr);
	if (nicknamesFit(text))
		Config_set("DeviceNicknames", text.c_str());
}

void Protocol_getNickname(uint32_t address, uint16_t vendorId, uint16_t productId, const char *serial,
	char nickname[64])
{
	// The first matching entry in list order wins, so an earlier general entry hides a later, more
	// specific one.
	SyncList_visitFirst(
		s_nicknames,
		[&](void *item) { return matchesDevice(*static_cast<NicknameEntry *>(item), address, vendorId, productId, serial); },
		[nickname](void *item) { memcpy(nickname, static_cast<NicknameEntry *>(item)->nickname, 64); });
}

// Takes what the payload has room for: a client id from 64 bytes on, client information from 128.
// A shorter hello is still answered.
void Protocol_onHello(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	uint32_t length = Protocol_payloadLength(message);
	const uint8_t *payload = Protocol_payload(message);
	if (length >= 64)
	{
		char clientId[64];
		Util_copyText(clientId, sizeof(clientId), reinterpret_cast<const char *>(payload));
		TCPServer_setClientId(connectionId, clientId);
		char stored[64];
		// The map is searched with the id the server now holds for the connection, not with the
		// payload's text.
		TCPServer_getClientId(connectionId, stored);
		char replacement[64] = "";
		SyncList_visitFirst(
			s_clientIdMap, [&stored](void *item) { return strcasecmp(static_cast<ClientIdMapEntry *>(item)->from, stored) == 0; },
			[&replacement](void *item) { memcpy(replacement, static_cast<ClientIdMapEntry *>(item)->to, 64); });
		// The id is replaced once; the replacement is not looked up in the map again. An empty
		// target leaves the client's own id.
		if (replacement[0] && strcmp(replacement, stored) != 0)
			TCPServer_setClientId(connectionId, replacement);
	}
	if (length >= 128)
	{
		char clientInfo[64];
		memcpy(clientInfo, payload + 64, 63);
		// The payload field may use all 64 bytes without a terminator, so its last byte is given
		// up for one.
		clientInfo[63] = 0;
		TCPServer_setClientInfo(connectionId, clientInfo);
	}
	// The reply is zero-filled, so gaps between the fields and the unused ends of texts go out as
	// zeros.
	uint8_t *reply = Protocol_allocReply(1, message, HELLO_PAYLOAD_SIZE);
	if (!reply)
		return;
	uint8_t *out = Protocol_payload(reply);
	out[0] = 8;
	char name[128];
	serverName(name);
	copyField(out + 1, 128, name);
	char serial[37];
	Server_copySerial(serial, sizeof(serial));
	copyField(out + 129, 37, serial);
	TCPServer_getIdentifier(connectionId, out + 168);
	out[184] = KMUSBD_VERSION_MAJOR;
	out[185] = KMUSBD_VERSION_MINOR;
	out[186] = KMUSBD_VERSION_PATCH;
	out[187] = Server_getIdentity()->remoteAdmin ? 1 : 0;
	char host[257] = "";
	gethostname(host, 255);
	// Terminates a host name that was cut short; copyField below then takes at most 255
	// characters.
	host[255] = 0;
	copyField(out + 188, 256, host);
	TCPServer_queueMessage(connectionId, reply);
}

// Reads the name and serial anew on each call, so a message built after a rename carries the new
// name.
uint8_t *Protocol_buildServerInfo()
{
	uint8_t *message = Protocol_allocMessage(41, SERVER_INFO_PAYLOAD_SIZE);
	if (!message)
		return nullptr;
	uint8_t *out = Protocol_payload(message);
	char name[128];
	serverName(name);
	copyField(out, 128, name);
	char serial[37];
	Server_copySerial(serial, sizeof(serial));
	copyField(out + 128, 37, serial);
	return message;
}

void Protocol_onServerRename(uint16_t, const uint8_t *message, uint8_t)
{
	uint32_t length = Protocol_payloadLength(message);
	// The name must outlive the message, so it is copied. At most 127 of the 128 zeroed bytes are
	// filled, which leaves the terminator; the worker frees the block.
	auto *name = static_cast<char *>(calloc(1, 128));
	memcpy(name, Protocol_payload(message), std::min<uint32_t>(length, 127));
	if (!safeNetworkText(name, true))
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, refused a server name with line breaks or variable references");
		free(name);
		return;
	}
	Util_runWorker(s_workers, kInfoWorkers, "renames and nickname changes",
		[name] { Protocol_serverRenameThread(name); });
}

void Protocol_onNicknameChange(uint16_t, const uint8_t *message, uint8_t)
{
	uint32_t length = Protocol_payloadLength(message);
	const uint8_t *payload = Protocol_payload(message);
	// The fixed part is 72 bytes: two 16-bit ids, the 32-bit address and 64 bytes of nickname.
	if (length < 72)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, dropped a nickname change of %u bytes", length);
		return;
	}
	auto *request = static_cast<NicknameRequest *>(calloc(1, sizeof(NicknameRequest)));
	request->vendorId = Protocol_getU16(payload);
	request->productId = Protocol_getU16(payload + 2);
	request->address = Protocol_getU32(payload + 4);
	memcpy(request->nickname, payload + 8, 63);
	// The serial occupies bytes 72 to 199. A longer payload keeps its serial for the new entry but
	// matches old entries by ids and address.
	if (length >= 200)
	{
		memcpy(request->serial, payload + 72, 127);
		request->hasSerial = true;
		request->bySerial = length == 200 && request->serial[0];
	}
	if (!safeNetworkText(request->nickname, false) || !safeNetworkText(request->serial, false))
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, refused a nickname with line breaks, commas or variable references");
		free(request);
		return;
	}
	// From here the request belongs to Protocol_nicknameChangeThread, which frees it, whether it
	// runs on a worker or on this thread.
	Util_runWorker(s_workers, kInfoWorkers, "renames and nickname changes",
		[request] { Protocol_nicknameChangeThread(request); });
}

uint8_t *Protocol_buildBindResult(uint32_t address, int result, uint8_t speed, const uint8_t *descriptors,
	const char *product, const char *serial)
{
	uint8_t *message = Protocol_allocMessage(39, BIND_RESULT_PAYLOAD_SIZE);
	if (!message)
		return nullptr;
	Protocol_putU32(message + MSG_OFFSET_ADDRESS, address);
	uint8_t *out = Protocol_payload(message);
	Protocol_putU32(out, static_cast<uint32_t>(result));
	out[4] = speed;
	// The descriptor block starts behind the 4-byte result and the speed byte, and must end by
	// offset 65558, where the product text begins.
	if (descriptors)
		memcpy(out + 5, descriptors, DEVICE_DESCRIPTORS_SIZE);
	copyField(out + 65558, 128, product);
	copyField(out + 65686, 128, serial);
	char serverSerial[64];
	Server_copySerial(serverSerial, sizeof(serverSerial));
	copyField(out + 65814, 64, serverSerial);
	return message;
}

// With a request the message is a reply carrying that request's words; with null it is built as a
// message of its own. Null texts, descriptors and holder data leave their fields zero.
uint8_t *Protocol_buildDeviceInfo(uint32_t address, uint16_t vendorId, uint16_t productId, uint8_t state,
	const char *manufacturer, const char *product, const char *serial, const uint8_t *descriptors,
	const uint8_t *holderIdentifier, const uint8_t *holderPeer, const char *holderClientId,
	const char *holderClientInfo, const uint8_t *request)
{
	uint8_t *message = request ? Protocol_allocReply(16, request, DEVICE_INFO_PAYLOAD_SIZE)
							   : Protocol_allocMessage(16, DEVICE_INFO_PAYLOAD_SIZE);
	if (!message)
		return nullptr;
	uint8_t *out = Protocol_payload(message);
	Protocol_putU16(out, vendorId);
	Protocol_putU16(out + 2, productId);
	copyField(out + 4, 64, manufacturer);
	copyField(out + 68, 64, product);
	Protocol_putU32(out + 132, address);
	out[136] = state;
	if (holderIdentifier)
		memcpy(out + 137, holderIdentifier, 16);
	if (holderPeer)
	{
		sockaddr_storage peer;
		// Copies a whole sockaddr_storage, so holderPeer must point to that many bytes. The local
		// copy also has the alignment the casts below need.
		memcpy(&peer, holderPeer, sizeof(peer));
		if (peer.ss_family == AF_INET)
		{
			memcpy(out + 153, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, 4);
		}
		else if (peer.ss_family == AF_INET6)
		{
			const in6_addr &in6 = reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr;
			// An IPv4 peer on an IPv6 socket shows up as a mapped address; its last four bytes are
			// the IPv4 address and go into the same field as for AF_INET.
			if (IN6_IS_ADDR_V4MAPPED(&in6))
				memcpy(out + 153, &in6.s6_addr[12], 4);
			else
				memcpy(out + 290, &in6, 16);
		}
	}
	// Starts empty because Protocol_getNickname writes nothing when no entry matches.
	char nickname[64] = "";
	Protocol_getNickname(address, vendorId, productId, serial, nickname);
	copyField(out + 157, 64, nickname);
	if (descriptors)
	{
		// The 18-byte device descriptor comes first, so byte 17 is its number of configurations
		// and byte 22 is the interface count at offset 4 of the configuration descriptor.
		out[221] = descriptors[17];
		out[222] = descriptors[22];
		// The first interface descriptor, walking from behind the configuration descriptor.
		size_t offset = 27;
		// The walk starts at 27, which is 18 + 9 bytes. If an 8-byte association descriptor stands
		// there, it goes on to 35 and stops if that one has type 4, an interface. The bound keeps
		// the bytes up to offset + 7 readable.
		while (offset + 7 < DEVICE_DESCRIPTORS_SIZE && offset <= 65552)
		{
			uint8_t length = descriptors[offset];
			// A zero length would never advance the offset and the loop would not end.
			if (length == 0)
			{
				Log_print(KMUSB_LOG_ERR, "Empty descriptor for device at address %d!", address);
				break;
			}
			if (descriptors[offset + 1] == 4)
				break;
			offset += length;
		}
		if (offset + 7 < DEVICE_DESCRIPTORS_SIZE)
		{
			// Class, subclass and protocol of the interface, at offsets 5 to 7 of its descriptor.
			out[223] = descriptors[offset + 5];
			out[224] = descriptors[offset + 6];
			out[225] = descriptors[offset + 7];
		}
	}
	copyField(out + 226, 64, holderClientId);
	copyField(out + 306, 128, serial);
	copyField(out + 434, 64, holderClientInfo);
	out[498] = Server_getIdentity()->hideClientInfo ? 1 : 0;
	return message;
}
