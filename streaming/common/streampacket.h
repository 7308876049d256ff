#pragma once
// One transport datagram: the 13-byte header, the payload behind it and an optional
// CRC-32C trailer. Packets come from one process-wide pool and are reference counted:
// whoever keeps a packet beyond a call takes a reference and gives it back.
#include "foundation/basetypes.h"
#include "foundation/byteorder.h"
#include "foundation/netadr.h"
#include "foundation/threadtools.h"
#include "foundation/tsmempool.h"

#include <atomic>

enum EStreamPacketType : int32
{
	k_EStreamPacketTypeUnconnected = 0,
	k_EStreamPacketTypeConnect = 1,
	k_EStreamPacketTypeConnected = 2,
	k_EStreamPacketTypeUnreliableMessage = 3,
	k_EStreamPacketTypeUnreliableMessageFragment = 4,
	k_EStreamPacketTypeReliableMessage = 5,
	k_EStreamPacketTypeReliableMessageFragment = 6,
	k_EStreamPacketTypeReliableAck = 7,
	k_EStreamPacketTypeReliableNack = 8,
	k_EStreamPacketTypeDisconnected = 9,
	k_EStreamPacketTypeUnreliableNack = 10,
	k_EStreamPacketTypeMax = 11,
};

constexpr int32 STREAM_HEADER_SIZE = 13;
constexpr int32 STREAM_CRC_SIZE = 4;
constexpr int32 STREAM_PACKET_BUFFER_SIZE = 2272;
constexpr int32 STREAM_DEFAULT_MTU = 1024;
constexpr int32 STREAM_MIN_MTU = 512;
constexpr int32 STREAM_MAX_MTU = 1472;
constexpr uint8 STREAM_LAST_VALID_CHANNEL_ID = 31;
constexpr uint8 STREAM_PROTOCOL_VERSION = 0;
constexpr uint8 STREAM_CRC_FLAG = 0x80;

// Packet ids are 16-bit and wrap: a is older than b when (a - b) mod 65536 is negative
// as a signed 16-bit number.
inline int16 StreamPacketIDDelta(uint16 a, uint16 b) { return int16(uint16(a - b)); }
inline bool STREAM_OLDER_PACKET_ID(uint16 a, uint16 b) { return StreamPacketIDDelta(a, b) < 0; }
inline bool STREAM_NEWER_PACKET_ID(uint16 a, uint16 b) { return StreamPacketIDDelta(a, b) > 0; }

class CStreamPacket
{
public:
	// Null when the pool gives no block. The header bytes are not cleared: call Init.
	static CStreamPacket *Create();

	void AddRef();
	void Release();
	int32 GetRefCount() const { return m_nRefCount.GetRaw(); }

	void Init(EStreamPacketType eType, uint8 unSrcConnectionID, uint8 unDstConnectionID, uint8 unChannel);
	void ResetData();
	void EnsureCapacity(int32 nCapacity);

	// Header fields.
	void SetPacketType(EStreamPacketType eType) { m_pHeader[0] = uint8(eType) & 0x7F; }
	EStreamPacketType GetPacketType() const { return EStreamPacketType(m_pHeader[0] & 0x7F); }
	bool GetCRCFlag() const { return (m_pHeader[0] & STREAM_CRC_FLAG) != 0; }
	void SetCRCFlag(bool bCRC) { m_pHeader[0] = uint8((m_pHeader[0] & 0x7F) | (bCRC ? STREAM_CRC_FLAG : 0)); }
	uint8 GetRetransmitCount() const { return m_pHeader[1]; }
	void IncrementRetransmits()
	{
		if (m_pHeader[1] != 255)
			++m_pHeader[1];
	}
	bool WasSent() const { return m_pHeader[1] > 0; }
	void SetSrcConnectionID(uint8 id) { m_pHeader[2] = id; }
	uint8 GetSrcConnectionID() const { return m_pHeader[2]; }
	void SetDstConnectionID(uint8 id) { m_pHeader[3] = id; }
	uint8 GetDstConnectionID() const { return m_pHeader[3]; }
	void SetChannelID(uint8 id) { m_pHeader[4] = id; }
	uint8 GetChannelID() const { return m_pHeader[4]; }
	// Only Unconnected and Connect packets carry a version (in the channel byte).
	uint8 GetProtocolVersion() const;
	void SetFragmentCount(uint16 n) { WriteU16(m_pHeader + 5, n); }
	void SetFragmentID(uint16 n) { WriteU16(m_pHeader + 5, n); }
	uint16 GetFragmentCount() const { return ReadU16(m_pHeader + 5); }
	void SetPacketID(uint16 id) { WriteU16(m_pHeader + 7, id); }
	uint16 GetPacketID() const { return ReadU16(m_pHeader + 7); }
	void SetSendTimestamp(uint32 t) { WriteU32(m_pHeader + 9, t); }
	uint32 GetSendTimestamp() const { return ReadU32(m_pHeader + 9); }
	bool IsFragment() const
	{
		EStreamPacketType e = GetPacketType();
		return e == k_EStreamPacketTypeUnreliableMessageFragment || e == k_EStreamPacketTypeReliableMessageFragment;
	}
	uint8 *GetHeader() { return m_pHeader; }
	const uint8 *GetHeader() const { return m_pHeader; }
	static int32 GetHeaderSize() { return STREAM_HEADER_SIZE; }

	// The datagram without the trailer.
	uint8 *GetData() { return m_pData; }
	const uint8 *GetData() const { return m_pData; }
	int32 GetDataSize() const { return m_nDataSize; }
	// Sizes outside header size .. capacity are refused with a failed check.
	bool SetDataSize(int32 nDataSize);
	uint8 *GetPayload() { return m_pData + STREAM_HEADER_SIZE; }
	const uint8 *GetPayload() const { return m_pData + STREAM_HEADER_SIZE; }
	int32 GetPayloadSize() const { return m_nDataSize - STREAM_HEADER_SIZE; }
	bool SetPayloadSize(int32 nPayloadSize) { return SetDataSize(nPayloadSize + STREAM_HEADER_SIZE); }
	int32 GetCapacity() const { return m_nCapacity; }

	const netadr_t &GetAddress() const { return m_adr; }
	void SetAddress(const netadr_t &adr) { m_adr = adr; }
	uint32 GetRecvTimestamp() const { return m_unRecvTimestamp; }
	void SetRecvTimestamp(uint32 t) { m_unRecvTimestamp = t; }
	int32 GetRecvTimestampAge() const;

	// Writes the value little-endian at the cursor, moves the cursor and sets the payload
	// size to the cursor's distance from the payload start. A write past the capacity is
	// refused with a failed check and leaves everything as it was.
	template <typename T> bool Put(uint8 *&pCursor, const T *pValue);
	// Reads the value at the cursor and moves the cursor. It checks nothing: callers check
	// the payload size first.
	template <typename T> static void Get(const uint8 *&pCursor, T *pValue);

	// Process-wide MTU, clamped to 512 .. 1472: the one a new connection starts with
	// (a connection keeps its own, see CStreamConnection::SetMTU).
	static int32 GetMTU() { return s_nMTU.load(std::memory_order_relaxed); }
	static void SetMTU(int32 nMTU);
	static int32 ClampMTU(int32 nMTU);
	static int32 GetMaxPayload() { return GetMaxPayload(GetMTU()); }
	static int64 GetMaxPayloadTotal() { return GetMaxPayloadTotal(GetMTU()); }
	static int32 GetMaxPayload(int32 nMTU) { return nMTU - STREAM_HEADER_SIZE - STREAM_CRC_SIZE; }
	static int64 GetMaxPayloadTotal(int32 nMTU) { return 65535 * int64(GetMaxPayload(nMTU)); }

	// Blocks of the packet pool handed out and not yet returned.
	static int32 GetPoolBlocksInUse();

	static uint16 ReadU16(const uint8 *p) { return uint16(p[0] | (p[1] << 8)); }
	static uint32 ReadU32(const uint8 *p) { return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) | (uint32(p[3]) << 24); }
	static void WriteU16(uint8 *p, uint16 v)
	{
		p[0] = uint8(v);
		p[1] = uint8(v >> 8);
	}
	static void WriteU32(uint8 *p, uint32 v)
	{
		p[0] = uint8(v);
		p[1] = uint8(v >> 8);
		p[2] = uint8(v >> 16);
		p[3] = uint8(v >> 24);
	}

	CStreamPacket();
	~CStreamPacket();
	CStreamPacket(const CStreamPacket &) = delete;
	CStreamPacket &operator=(const CStreamPacket &) = delete;

private:
	void FreeHeapBuffer();

	KorvaThreadTools::CInterlockedIntT<int> m_nRefCount;
	netadr_t m_adr;
	uint32 m_unRecvTimestamp;
	uint8 *m_pHeader;
	int32 m_nCapacity;
	int32 m_nDataSize;
	uint8 *m_pData;
	uint8 m_rgubBuffer[STREAM_PACKET_BUFFER_SIZE];

	static std::atomic<int32> s_nMTU;
};

template <typename T> bool CStreamPacket::Put(uint8 *&pCursor, const T *pValue)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "8, 16 and 32-bit values");
	if (pCursor < GetPayload() || pCursor + sizeof(T) > m_pData + m_nCapacity)
	{
		AssertMsg(false, "CStreamPacket::Put outside the buffer");
		return false;
	}
	WriteLittleEndian(pCursor, *pValue);
	pCursor += sizeof(T);
	m_nDataSize = int32(pCursor - m_pData);
	return true;
}

template <typename T> void CStreamPacket::Get(const uint8 *&pCursor, T *pValue)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "8, 16 and 32-bit values");
	*pValue = ReadLittleEndian<T>(pCursor);
	pCursor += sizeof(T);
}

// The pool every packet comes from.
template <typename T> class CStreamTSMemoryPool : public CThreadSafeClassMemoryPool<T>
{
public:
	CStreamTSMemoryPool() : CThreadSafeClassMemoryPool<T>(1, 1) {}
	int32 BlocksInUse() const { return int32(this->CubSizeInUse() / this->CubBlockSize()); }
};
