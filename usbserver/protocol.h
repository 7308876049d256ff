#pragma once
// Protocol_: the 33-byte message header, built messages, dispatch by type and the bind
// queue. Handlers run on the receiving connection's receive thread; a received message is
// valid only until its handler returns, so work handed elsewhere copies what it needs.
//
// A built message is one heap block: 8 spare bytes (the frame header of an uncompressed
// frame), the header, the payload. Functions pass the pointer to the header.
#include <cstddef>
#include <cstdint>
#include <cstring>

enum
{
	MSG_HEADER_SIZE = 33,
	FRAME_HEADER_SIZE = 8,
	MSG_MAX_SIZE = 9437184,

	MSG_OFFSET_TYPE = 0,
	MSG_OFFSET_WORDS = 5,
	MSG_OFFSET_ADDRESS = 25,
	MSG_OFFSET_LENGTH = 29,
};

// Little-endian fields, read and written byte by byte.
inline uint32_t Protocol_getU32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
		   static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t Protocol_getU16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void Protocol_putU32(uint8_t *p, uint32_t value)
{
	p[0] = static_cast<uint8_t>(value);
	p[1] = static_cast<uint8_t>(value >> 8);
	p[2] = static_cast<uint8_t>(value >> 16);
	p[3] = static_cast<uint8_t>(value >> 24);
}
inline void Protocol_putU16(uint8_t *p, uint16_t value)
{
	p[0] = static_cast<uint8_t>(value);
	p[1] = static_cast<uint8_t>(value >> 8);
}

inline uint8_t Protocol_type(const uint8_t *message)
{
	return message[MSG_OFFSET_TYPE];
}
inline uint32_t Protocol_address(const uint8_t *message)
{
	return Protocol_getU32(message + MSG_OFFSET_ADDRESS);
}
inline uint32_t Protocol_payloadLength(const uint8_t *message)
{
	return Protocol_getU32(message + MSG_OFFSET_LENGTH);
}
inline uint8_t *Protocol_payload(uint8_t *message)
{
	return message + MSG_HEADER_SIZE;
}
inline const uint8_t *Protocol_payload(const uint8_t *message)
{
	return message + MSG_HEADER_SIZE;
}

// A zero-filled built message of the type with room for the payload, or null.
uint8_t *Protocol_allocMessage(uint8_t type, uint32_t payloadLength);
// The same, carrying the request's five words and device address.
uint8_t *Protocol_allocReply(uint8_t type, const uint8_t *request, uint32_t payloadLength);
// A reply whose header and first zeroed payload bytes are zero-filled, followed by room bytes
// left as they are (device data is written there); null above the message limit.
uint8_t *Protocol_allocReplyRoom(uint8_t type, const uint8_t *request, uint32_t zeroed, uint32_t room);
void Protocol_freeMessage(uint8_t *message);
uint8_t *Protocol_copyMessage(const uint8_t *message);

bool Protocol_init();
void Protocol_shutdown();
void Protocol_dispatch(uint16_t connectionId, const uint8_t *message);

// The ping the server sends every PingInterval seconds.
uint8_t *Protocol_buildPing();

// Hello, server and device information, nicknames.
enum
{
	HELLO_PAYLOAD_SIZE = 444,
	SERVER_INFO_PAYLOAD_SIZE = 169,
	DEVICE_INFO_PAYLOAD_SIZE = 499,
	BIND_RESULT_PAYLOAD_SIZE = 65878,
};
void Protocol_onHello(uint16_t connectionId, const uint8_t *message, uint8_t type);
// Renames and nickname changes run on detached workers, a few at once; beyond those, on the
// receiving thread. A nickname change whose list would not fit the setting is refused.
void Protocol_onServerRename(uint16_t connectionId, const uint8_t *message, uint8_t type);
void Protocol_onNicknameChange(uint16_t connectionId, const uint8_t *message, uint8_t type);
uint8_t *Protocol_buildServerInfo();
uint8_t *Protocol_buildDeviceInfo(uint32_t address, uint16_t vendorId, uint16_t productId, uint8_t state,
	const char *manufacturer, const char *product, const char *serial, const uint8_t *descriptors,
	const uint8_t *holderIdentifier, const uint8_t *holderPeer, const char *holderClientId,
	const char *holderClientInfo, const uint8_t *request);
uint8_t *Protocol_buildBindResult(uint32_t address, int result, uint8_t speed, const uint8_t *descriptors,
	const char *product, const char *serial);
// Fills nickname (64 bytes) when an entry matches; leaves it untouched otherwise.
void Protocol_getNickname(uint32_t address, uint16_t vendorId, uint16_t productId, const char *serial,
	char nickname[64]);
void Protocol_loadClientIdMap();
void Protocol_loadDeviceNicknames();
void Protocol_saveDeviceNicknames();
// Creation and release of the tables behind the above, and the wait for detached workers.
void Protocol_initInfo();
void Protocol_shutdownInfo();
// Waits until no bind request is pending and no rename or nickname worker runs.
void Protocol_waitWorkers();
void Protocol_waitIdle();

typedef void (*ProtocolHandler)(uint16_t connectionId, const uint8_t *message, uint8_t type);
// Registers the administrative and relay requests (settings, reverse clients, passwords, relay).
void Protocol_initAdmin(ProtocolHandler *handlers);
// Registers the transfer and hub port requests.
void Protocol_initUsb(ProtocolHandler *handlers);
// False, with a logged drop, when the payload is shorter than size.
bool Protocol_payloadAtLeast(const uint8_t *message, uint32_t size);
