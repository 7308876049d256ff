#pragma once
// TCPServer_: one listening socket (plain TCP, or TLS when SSLCert is set), the table of live
// connections, reverse clients the server connects to itself, and per connection a send, a
// receive, a ping and a watchdog thread.
//
// Limits on what a client can make the server hold: a connection whose unsent messages pass
// a byte limit is dropped (it does not read); a frame body's buffer grows with the bytes
// that arrive, not with what the header claims; room for a decompressed message is made only
// for what its block really decodes to, and room above a small size comes from one budget
// shared by all connections; TLS handshakes in flight are capped, and the accept loop pauses
// while the process is out of descriptors.
//
// Ownership: the table owns every TCPConnection until TCPServer_removeConnection frees it.
// Threads keep only a connection's id and look the record up under the table's lock for each
// access; values are copied out. Lock order: the id counter (Util_nextId skips ids still in
// the table), the table's lock, then a connection's send queue. Removal claims the record
// first, so a second remover returns at once; it joins the receive, ping and send threads,
// never the calling thread. The watchdog removes its connection on a timeout or a send queue
// past its limit; it ends by itself and TCPServer_stop waits until every watchdog and pending
// TLS handshake has ended.
//
// On a TLS connection one mutex per session keeps the receive and send threads from using
// the session at once; the socket is non-blocking after the handshake and the threads wait
// in poll outside the mutex.
#include <cstddef>
#include <cstdint>
#include <vector>

bool TCPServer_init();
bool TCPServer_connect();
void TCPServer_stop();
void TCPServer_cleanup();

void TCPServer_queueMessage(uint16_t connectionId, uint8_t *message);
void TCPServer_broadcastMessage(uint8_t *message);
void TCPServer_forwardMessage(const uint8_t identifier[16], const uint8_t *message);
void TCPServer_removeConnection(uint16_t connectionId, const char *reason);
void TCPServer_touch(uint16_t connectionId);
int TCPServer_getListenPort();

void TCPServer_setClientId(uint16_t connectionId, const char *text);
void TCPServer_getClientId(uint16_t connectionId, char buffer[64]);
void TCPServer_setClientInfo(uint16_t connectionId, const char *text);
void TCPServer_getClientInfo(uint16_t connectionId, char buffer[64]);
void TCPServer_getIdentifier(uint16_t connectionId, uint8_t buffer[16]);
void TCPServer_getPeerAddress(uint16_t connectionId, uint8_t buffer[128]);

// A device password a client supplied: at most 64 bytes in a 68-byte field.
struct DevicePasswordEntry
{
	uint32_t address;
	char password[68];
};
void TCPServer_setDevicePassword(uint16_t connectionId, const DevicePasswordEntry *entry);
// A heap copy of the password text, or null.
char *TCPServer_findDevicePassword(uint16_t connectionId, uint32_t address);

// Framing, shared by the receive and send threads (and measured by the benchmarks).
// Encode: fills the frame header into the message's spare bytes, or compresses the message
// into compressBuffer when it is larger than the limit and LZ4 does not make it larger.
// The frame is then *frame, *length bytes. False when the message is above the size limit.
bool TCPServer_encodeFrame(uint8_t *message, uint32_t compressionLimit, std::vector<uint8_t> &compressBuffer,
	const uint8_t **frame, size_t *length);
enum FrameDecodeResult
{
	FRAME_OK,
	FRAME_MALFORMED, // dropped: the connection goes on
	FRAME_UNDECODABLE, // an LZ4 block that does not decode: the receive thread ends
	FRAME_NO_ROOM, // the connection closed while waiting for room, or memory ran out: the thread ends
};

// Room for one connection's decompressed messages, owned by its receive thread. Up to
// DECODE_ROOM_OWN bytes it is the connection's own. Larger room is drawn from a budget of
// DECODE_ROOM_SHARED bytes for all connections together: taking it waits (first come, first
// served) while the budget is spent; between frames the room stays for the next frame, but a
// connection that waits takes idle room back, and the receive thread gives it back once its
// connection has been quiet for a second. The pool's lock guards the fields while the room
// is idle (otherwise only the owner touches them) and is never held with another lock.
enum : size_t
{
	DECODE_ROOM_OWN = 64u << 10,
	DECODE_ROOM_SHARED = 32u << 20, // three messages of the largest size
};
struct DecodeRoom
{
	uint8_t *data = nullptr;
	size_t capacity = 0;
	bool shared = false; // drawn from the budget
	bool idle = false; // between frames: may be taken back
};

// Decode: the message of a frame body (compressed size, size from the frame header). New room
// is made only once the block is known to decode to exactly size bytes; a wait for shared
// room ends when the connection (0: none) is closing. The message lives until
// TCPServer_frameDone.
FrameDecodeResult TCPServer_decodeFrame(uint16_t connectionId, uint32_t compressedSize, uint32_t size, uint8_t *body,
	DecodeRoom &room, uint8_t **message);
// The frame's message has been handled: shared room stays for the next frame unless another
// connection waits for it.
void TCPServer_frameDone(DecodeRoom &room);
// Gives all of the room back (a malformed frame, the receive thread's end).
void TCPServer_freeDecodeRoom(DecodeRoom &room);
// Bytes of shared room held by all connections, idle room included.
size_t TCPServer_sharedDecodeRoom();
// The length an LZ4 block decodes to, read from its sequence headers alone, or -1 when the
// block is cut short, a match reaches before the start, or the output passes limit.
int64_t TCPServer_lz4DecodedLength(const uint8_t *block, size_t length, size_t limit);

// Number of connections in the table.
unsigned TCPServer_connectionCount();
// True while the connection is in the table and its removal has not begun (its bindings are
// then still to be released by the removal).
bool TCPServer_isOpen(uint16_t connectionId);

#ifdef PONTIS_TEST_HOOKS
// The largest receive buffer any connection made since TCPServer_init.
size_t TCPServer_largestReceiveBufferForTest();
// Receive threads waiting for shared decode room.
size_t TCPServer_decodeRoomWaitersForTest();
#endif
