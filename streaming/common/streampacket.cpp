/*
 * Holds one datagram's bytes in an array inside the packet and moves them to a heap block only
 * when more room is needed. The header and data pointers move together, so the header accessors
 * work on either buffer. Packets start with one reference, and dropping the last one hands the
 * packet back to the shared pool.
 */
#include "streaming/common/streampacket.h"

#include "streaming/common/streamclock.h"

#include <cstdlib>
#include <cstring>

std::atomic<int32> CStreamPacket::s_nMTU{STREAM_DEFAULT_MTU};

// Built on first use, which the socket manager's constructor forces at program start, so
// the pool outlives the manager and every packet the manager still holds at exit.
static CStreamTSMemoryPool<CStreamPacket> &MessagePool()
{
	static CStreamTSMemoryPool<CStreamPacket> s_MessagePool;
	return s_MessagePool;
}

CStreamPacket::CStreamPacket()
    : m_nRefCount(1), m_unRecvTimestamp(0), m_pHeader(m_rgubBuffer), m_nCapacity(STREAM_PACKET_BUFFER_SIZE),
      m_nDataSize(STREAM_HEADER_SIZE), m_pData(m_rgubBuffer)
{
}

CStreamPacket::~CStreamPacket()
{
	FreeHeapBuffer();
}

CStreamPacket *CStreamPacket::Create()
{
	return MessagePool().Alloc();
}

int32 CStreamPacket::GetPoolBlocksInUse()
{
	return MessagePool().BlocksInUse();
}

void CStreamPacket::AddRef()
{
	++m_nRefCount;
}

void CStreamPacket::Release()
{
	// The result is kept because another thread may change the count right after the decrement.
	const int nRefCount = --m_nRefCount;
	if (nRefCount == 0)
	{
		MessagePool().Free(this);
		return;
	}
	Assert(nRefCount >= 0);
}

void CStreamPacket::Init(EStreamPacketType eType, uint8 unSrcConnectionID, uint8 unDstConnectionID, uint8 unChannel)
{
	// Also clears the CRC flag and retransmit count; payload and data size stay as they were.
	memset(m_pHeader, 0, STREAM_HEADER_SIZE);
	SetPacketType(eType);
	SetSrcConnectionID(unSrcConnectionID);
	SetDstConnectionID(unDstConnectionID);
	SetChannelID(unChannel);
}

void CStreamPacket::FreeHeapBuffer()
{
	// A data pointer away from the inline array is the sole mark of an owned heap block.
	if (m_pData != m_rgubBuffer)
		free(m_pData);
	m_pData = m_pHeader = m_rgubBuffer;
	m_nCapacity = STREAM_PACKET_BUFFER_SIZE;
}

void CStreamPacket::ResetData()
{
	FreeHeapBuffer();
	m_nDataSize = STREAM_HEADER_SIZE;
}

// Pointers taken from the packet earlier go stale when it grows. On failure the old buffer stays,
// so callers check GetCapacity. A 2270-byte packet plus a 4-byte trailer needs 2274, above 2272,
// and moves to the heap.
void CStreamPacket::EnsureCapacity(int32 nCapacity)
{
	if (nCapacity <= m_nCapacity)
		return;
	uint8 *pNew = static_cast<uint8 *>(malloc(size_t(nCapacity)));
	if (!pNew)
	{
		Error("Out of memory growing a packet to %d bytes\n", nCapacity);
		return;
	}
	memcpy(pNew, m_pData, size_t(m_nDataSize));
	if (m_pData != m_rgubBuffer)
		free(m_pData);
	m_pData = m_pHeader = pNew;
	m_nCapacity = nCapacity;
}

bool CStreamPacket::SetDataSize(int32 nDataSize)
{
	Assert(nDataSize <= m_nCapacity);
	Assert(nDataSize >= STREAM_HEADER_SIZE);
	if (nDataSize > m_nCapacity || nDataSize < STREAM_HEADER_SIZE)
		return false;
	m_nDataSize = nDataSize;
	return true;
}

uint8 CStreamPacket::GetProtocolVersion() const
{
	const EStreamPacketType eType = GetPacketType();
	Assert(eType == k_EStreamPacketTypeUnconnected || eType == k_EStreamPacketTypeConnect);
	return GetChannelID();
}

int32 CStreamPacket::GetRecvTimestampAge() const
{
	// In ticks of 1/65536 second, so 32768 means half a second.
	return GetStreamTimestampDelta(m_unRecvTimestamp, GetStreamTimestamp());
}

int32 CStreamPacket::ClampMTU(int32 nMTU)
{
	if (nMTU < STREAM_MIN_MTU)
		return STREAM_MIN_MTU;
	return nMTU > STREAM_MAX_MTU ? STREAM_MAX_MTU : nMTU;
}

void CStreamPacket::SetMTU(int32 nMTU)
{
	s_nMTU.store(ClampMTU(nMTU), std::memory_order_relaxed);
}
