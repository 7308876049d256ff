#pragma once
// One message on one channel of a stream connection. The frame holds one reference on the
// transport packet that carries it; the packet's bytes are the only copy of the message,
// so parsing, decryption and resizing work in place.
//
// Payload behind the 13-byte packet header (little-endian, unaligned):
//   offset 0   1  message type            when the frame has a message
//   offset 1   2  frame id                frame header: data channels, message type 1
//   offset 3   4  frame timestamp         frame header
//   offset 7   2  input mark              frame header
//   offset 9   4  input receive timestamp frame header
//   then, after the frame data offset, the frame data
//
// An encrypted control message keeps its message byte in the clear; its frame data is
// IV (16) = HMAC-MD5(key, P) followed by AES-CBC(key, IV, P) with PKCS#7 padding, where P
// is the 64-bit sequence (little-endian) and the plain body.
#include "foundation/basetypes.h"
#include "foundation/byteorder.h"
#include "foundation/netadr.h"
#include "streaming/common/streampacket.h"
#include "streaming/common/streamsocket.h"

#include <cstring>
#include <type_traits>

namespace google::protobuf
{
class MessageLite;
}

class CStreamConnection;

constexpr int32 STREAM_FRAME_MESSAGE_SIZE = 1;
constexpr int32 STREAM_FRAME_HEADER_SIZE = 12;
constexpr uint32 STREAM_FRAME_SIZE_PREFIX = 4;
constexpr uint32 STREAM_FRAME_IV_SIZE = 16;
constexpr uint32 STREAM_FRAME_SEQUENCE_SIZE = 8;

class CStreamFrame
{
public:
	CStreamFrame();
	CStreamFrame(uint8 unChannel, uint8 unMessage);
	explicit CStreamFrame(CStreamPacket *pPacket);
	virtual ~CStreamFrame();
	// Copies share the packet: use SetFrame, which keeps the reference count right.
	CStreamFrame(const CStreamFrame &) = delete;
	CStreamFrame &operator=(const CStreamFrame &) = delete;

	// Drops the current packet; a non-null packet resets every field, gets a reference
	// and its payload is parsed.
	void SetPacket(CStreamPacket *pPacket);
	// Becomes a copy of the other frame, sharing its packet.
	void SetFrame(const CStreamFrame &other);
	// Both decide where the body lies, so they are refused once the frame has a packet.
	void SetMessage(uint8 unChannel, uint8 unMessage);
	void SetFrame(uint16 unFrameID, uint32 unFrameTimestamp);
	// Bytes skipped between the payload headers and the frame data; negative is refused.
	void SetFrameDataOffset(int32 nOffset);
	int32 GetFrameDataOffset() const { return m_nFrameDataOffset; }
	CStreamPacket *GetPacket() const { return m_pPacket; }

	// Frame data of exactly cub bytes, keeping what is there; takes a packet from the
	// pool when there is none. False (with a log line, frame unchanged) when no packet
	// or memory is to be had or the size is beyond a packet.
	bool Resize(uint32 cub);
	// Grows the frame data by cub bytes; the first new byte, or null as Resize fails.
	uint8 *GetWriteArea(uint32 cub);
	// Null without a packet. The size is 0 when the offset lies beyond the data.
	uint8 *GetFrameData();
	const uint8 *GetFrameData() const;
	uint32 GetFrameDataSize() const;
	int32 GetHeaderSize() const;

	// The serialized message as the whole frame data; sized: a uint32 byte count first.
	bool Put(const google::protobuf::MessageLite &msg, bool bSized = false);
	// False with a log line when the size or the message does not parse.
	bool Get(google::protobuf::MessageLite &msg, bool bSized = false) const;

	// Cursor helpers over this frame's packet bytes: sizeof(T) bytes little-endian (Put
	// also takes a byte array, copied as it is), then the cursor moves on. A cursor range
	// outside the packet's data is refused and the cursor stays.
	template <typename T> bool Put(uint8 *&pCursor, const T *pValue);
	template <typename T> bool Get(const uint8 *&pCursor, T *pValue) const;

	// Writes the message byte and frame header into the space Resize reserved for them.
	bool BWritePayloadHeader();

	// The payload header, then the connection's reliable or unreliable send on this
	// frame's channel; the connection's result code.
	EStreamSendResult Send(CStreamConnection *pConnection, bool bReliable);
	// The payload header, then an Unconnected datagram to adr through the connection.
	EStreamSendResult SendUnconnected(CStreamConnection *pConnection, const netadr_t &adr);

	// Frame data of cubBody bytes encrypted: IV and whole cipher blocks.
	static constexpr uint64 GetEncryptedSize(uint64 cubBody)
	{
		return STREAM_FRAME_IV_SIZE + 16 * ((cubBody + STREAM_FRAME_SEQUENCE_SIZE) / 16 + 1);
	}
	// Replaces the frame data by its encrypted form; false (frame data unchanged) when the
	// HMAC or the cipher refuses the key.
	bool BEncrypt(uint64 unSequence, const uint8 *pubKey, uint32 cubKey);
	// Checks and decrypts the frame data in place, leaving the plain body. Every failure
	// is dropped with one and the same log line; the caller's sequence does not move.
	bool BDecrypt(uint64 unExpectedSequence, const uint8 *pubKey, uint32 cubKey);

	bool BHasMessage() const { return m_bHasMessage; }
	bool BHasFrameHeader() const { return m_bHasFrameHeader; }
	uint8 GetChannel() const { return m_unChannel; }
	uint8 GetMessage() const { return m_unMessage; }
	const char *GetMessageName() const;
	uint16 GetFrameID() const { return m_unFrameID; }
	uint32 GetFrameTimestamp() const { return m_unFrameTimestamp; }
	uint32 GetSendTimestamp() const { return m_unSendTimestamp; }
	uint32 GetRecvTimestamp() const { return m_unRecvTimestamp; }
	uint16 GetInputMark() const { return m_unInputMark; }
	uint32 GetInputRecvTimestamp() const { return m_unInputRecvTimestamp; }
	void SetFrameTimestamp(uint32 t) { m_unFrameTimestamp = t; }
	void SetSendTimestamp(uint32 t) { m_unSendTimestamp = t; }
	void SetInputRecvTimestamp(uint32 t) { m_unInputRecvTimestamp = t; }

private:
	void ResetFields();
	// Writes the payload header; false (logged) without a connection or a packet.
	bool BPrepareSend(const CStreamConnection *pConnection);
	bool BCursorInPacket(const uint8 *pCursor, size_t cub) const;

	CStreamPacket *m_pPacket;
	bool m_bHasMessage;
	bool m_bHasFrameHeader;
	int32 m_nFrameDataOffset;
	uint8 m_unChannel;
	uint8 m_unMessage;
	uint16 m_unFrameID;
	uint32 m_unFrameTimestamp;
	uint32 m_unSendTimestamp;
	uint32 m_unRecvTimestamp;
	uint16 m_unInputMark;
	uint32 m_unInputRecvTimestamp;
};

inline bool CStreamFrame::BCursorInPacket(const uint8 *pCursor, size_t cub) const
{
	if (!m_pPacket || !pCursor)
		return false;
	const uint8 *pBegin = m_pPacket->GetData();
	const uint8 *pEnd = pBegin + m_pPacket->GetDataSize();
	return pCursor >= pBegin && pCursor <= pEnd && cub <= size_t(pEnd - pCursor);
}

template <typename T> bool CStreamFrame::Put(uint8 *&pCursor, const T *pValue)
{
	static_assert(std::is_integral_v<T> || (std::is_array_v<T> && sizeof(std::remove_extent_t<T>) == 1),
	              "integers and byte arrays");
	if (!BCursorInPacket(pCursor, sizeof(T)))
	{
		AssertMsg(false, "CStreamFrame::Put outside the packet");
		return false;
	}
	if constexpr (std::is_array_v<T>)
	{
		memcpy(pCursor, *pValue, sizeof(T));
	}
	else
	{
		WriteLittleEndian(pCursor, *pValue);
	}
	pCursor += sizeof(T);
	return true;
}

template <typename T> bool CStreamFrame::Get(const uint8 *&pCursor, T *pValue) const
{
	static_assert(std::is_integral_v<T>, "integers");
	if (!BCursorInPacket(pCursor, sizeof(T)))
		return false;
	*pValue = ReadLittleEndian<T>(pCursor);
	pCursor += sizeof(T);
	return true;
}
