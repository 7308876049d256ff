// Administrative and relay requests: settings written by a client (only with RemoteAdmin),
// reverse-client list edits, device passwords, ignore requests and relayed messages. All run on
// the requesting connection's receive thread.
#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/protocol.h"
#include "usbserver/server.h"
#include "usbserver/tcpserver.h"
#include "usbserver/util.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace
{
// A text payload ends at its first zero byte or at the end of the payload.
std::string payloadText(const uint8_t *message)
{
	const auto *text = reinterpret_cast<const char *>(Protocol_payload(message));
	// The length is bounded by the payload, so a text that fills it without a zero byte is still
	// read correctly, and an empty payload gives an empty string.
	return std::string(text, strnlen(text, Protocol_payloadLength(message)));
}

void onForward(uint16_t, const uint8_t *message, uint8_t)
{
	// The relay call is handed the payload start as a 16-byte block, so a shorter message is
	// dropped here.
	if (Protocol_payloadAtLeast(message, 16))
		TCPServer_forwardMessage(Protocol_payload(message), message);
}

void onSetting(uint16_t, const uint8_t *message, uint8_t)
{
	if (!Server_getIdentity()->remoteAdmin)
		return;
	std::string text = payloadText(message);
	// Only the first equals sign separates, so "a=b=c" sets a to "b=c". A text without one is
	// ignored.
	size_t equals = text.find('=');
	if (equals == std::string::npos)
		return;
	std::string name = text.substr(0, equals);
	std::string value = text.substr(equals + 1);
	// The word is compared without regard to case, so no setting can be given the literal value
	// "remove" this way.
	if (strcasecmp(value.c_str(), "REMOVE") == 0)
	{
		Config_remove(name.c_str());
		Log_print(KMUSB_LOG_INFO, "Removed custom event \"%s=%s\"", name.c_str(), value.c_str());
	}
	else if (Config_set(name.c_str(), value.c_str()))
		Log_print(KMUSB_LOG_INFO, "Set custom event \"%s=%s\"", name.c_str(), value.c_str());
}

void onIgnoreDevice(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	if (!Protocol_payloadAtLeast(message, 4))
		return;
	const uint8_t *payload = Protocol_payload(message);
	// Two little-endian 16-bit values: the bytes 34 12 78 56 arrive as 0x1234 and 0x5678.
	DeviceManager_onIgnoreRequest(connectionId, Protocol_getU16(payload), Protocol_getU16(payload + 2));
}

// Carries one edit through the untyped argument of Config_updateList into editReverseClients;
// tooLong is the way back.
struct ListEdit
{
	std::string entry;
	bool add;
	bool tooLong;
};

// Works on whole entries: "host" is neither found in nor removed from "host2".
void editReverseClients(char *value, void *arg)
{
	auto *edit = static_cast<ListEdit *>(arg);
	std::vector<std::string> entries = Util_splitCommas(value);
	std::vector<std::string> kept;
	bool present = false;
	for (const auto &entry : entries)
	{
		present = present || entry == edit->entry;
		if (edit->add || entry != edit->entry)
			kept.push_back(entry);
	}
	// Adding an entry that is already listed keeps the list as it was, while a removal drops every
	// equal entry.
	if (edit->add && !present)
		kept.push_back(edit->entry);
	std::string joined;
	for (const auto &entry : kept)
		joined += (joined.empty() ? "" : ",") + entry;
	// The terminating zero needs a byte too, so a text of exactly CONFIG_VALUE_SIZE characters no
	// longer fits. The value is then left untouched.
	if (joined.size() >= CONFIG_VALUE_SIZE)
	{
		edit->tooLong = true;
		return;
	}
	memcpy(value, joined.c_str(), joined.size() + 1);
}

void onReverseClientEdit(uint16_t, const uint8_t *message, uint8_t type)
{
	// Types 62 and 63 share this handler: 62 adds the entry, 63 removes it.
	ListEdit edit{payloadText(message), type == 62, false};
	// A comma inside the entry would turn it into two entries once the list is split again.
	bool bad = edit.entry.empty() || edit.entry.find(',') != std::string::npos;
	for (char c : edit.entry)
		bad = bad || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
	if (bad)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, refused a reverse client entry of %zu bytes", edit.entry.size());
		return;
	}
	Config_updateList("ReverseClients", editReverseClients, &edit);
	if (edit.tooLong)
		Log_print(KMUSB_LOG_ERR, "Error, ReverseClients would be too long, \"%s\" not added", edit.entry.c_str());
}

void onReverseClientList(uint16_t connectionId, const uint8_t *, uint8_t)
{
	char *value = Config_getString("ReverseClients", nullptr, false);
	const char *text = value ? value : "";
	// The terminating zero is sent as well, so an unset or empty list gives a payload of one byte.
	uint32_t length = static_cast<uint32_t>(strlen(text)) + 1;
	if (uint8_t *reply = Protocol_allocMessage(65, length))
	{
		memcpy(Protocol_payload(reply), text, length);
		TCPServer_queueMessage(connectionId, reply);
	}
	free(value);
}

void onDevicePassword(uint16_t connectionId, const uint8_t *message, uint8_t)
{
	uint32_t address = Protocol_address(message);
	DeviceManager_setDevicePassword(connectionId, address, Protocol_payloadLength(message), Protocol_payload(message));
	// The reply goes out whatever became of the password; it carries only the device address and
	// no result.
	if (uint8_t *reply = Protocol_allocMessage(67, 0))
	{
		Protocol_putU32(reply + MSG_OFFSET_ADDRESS, address);
		TCPServer_queueMessage(connectionId, reply);
	}
}
} // namespace

// The index is the message type, so the table must reach at least to 67 entries.
void Protocol_initAdmin(ProtocolHandler *handlers)
{
	handlers[45] = onForward;
	handlers[47] = onSetting;
	handlers[61] = onIgnoreDevice;
	handlers[62] = onReverseClientEdit;
	handlers[63] = onReverseClientEdit;
	handlers[64] = onReverseClientList;
	handlers[66] = onDevicePassword;
}
