/*
 * Copies bytes into one growable block and moves the cursors over it. Put goes through CheckPut,
 * which calls the put handler when room runs out, then copies at m_Put and advances it;
 * AddNullTermination then raises m_nMaxPut, the limit for reads. Failures are kept in m_Error, and
 * a put overflow blocks later writes until Clear.
 */
#include "foundation/utlbuffer.h"

#include <climits>
#include <cstring>

CUtlBuffer::CUtlBuffer(int32 growSize, int32 initSize, int32 nFlags)
	: m_Memory(growSize, initSize), m_Get(0), m_Put(0), m_nMaxPut(0), m_Error(0), m_Flags(uint8(nFlags)),
	  m_GetOverflowFunc(nullptr), m_PutOverflowFunc(nullptr)
{
	SetOverflowFuncs(&CUtlBuffer::GetOverflow, &CUtlBuffer::PutOverflow);
}

void CUtlBuffer::SetOverflowFuncs(UtlBufferOverflowFunc_t getFunc, UtlBufferOverflowFunc_t putFunc)
{
	m_GetOverflowFunc = getFunc;
	m_PutOverflowFunc = putFunc;
}

bool CUtlBuffer::PutOverflow(int32 nSize)
{
	// Only the shortfall is asked for: put cursor 10, size 8 and capacity 16 give Grow(2).
	const int64 nNeeded = int64(m_Put) + nSize;
	if (nNeeded > Capacity())
		m_Memory.Grow(int32(nNeeded - Capacity()));
	return true;
}

bool CUtlBuffer::GetOverflow(int32)
{
	return false;
}

bool CUtlBuffer::CheckPut(int32 nSize)
{
	Assert(nSize >= 0);
	if ((m_Error & PUT_OVERFLOW) || nSize < 0)
		return false;
	Assert(m_Put >= 0);
	if (m_Put < 0)
		return false;
	// The end of a write must stay an int32 offset.
	if (int64(m_Put) + nSize > INT32_MAX)
	{
		m_Error |= PUT_OVERFLOW;
		return false;
	}
	if (Capacity() - m_Put >= nSize)
		return true;
	// Capacity is not checked again afterwards, so a handler that returns true must have made the
	// room.
	if (OnPutOverflow(nSize))
		return true;
	m_Error |= PUT_OVERFLOW;
	return false;
}

void CUtlBuffer::Put(const void *pMem, int32 size)
{
	if (size <= 0)
		return;
	// A source inside our own storage must be found again after growing.
	const bool bOwn = m_Memory.BIsInBlock(pMem);
	const size_t unOffset = bOwn ? size_t(static_cast<const unsigned char *>(pMem) - Base()) : 0;
	if (!CheckPut(size))
		return;
	const unsigned char *pSrc = bOwn ? Base() + unOffset : static_cast<const unsigned char *>(pMem);
	unsigned char *pDst = Base() + m_Put;
	// Source equals destination when the bytes were already written in place; memmove copes with
	// other overlaps inside the block.
	if (pSrc != pDst)
		memmove(pDst, pSrc, size_t(size));
	m_Put += size;
	AddNullTermination();
}

// Writes no terminator: it only lifts the high-water mark, which seeking backwards leaves alone.
void CUtlBuffer::AddNullTermination()
{
	if (m_Put > m_nMaxPut)
	{
		Assert(m_Put >= 0);
		m_nMaxPut = m_Put;
	}
}

void CUtlBuffer::SeekPut(SeekType_t type, int32 offset)
{
	// An offset out of range leaves the cursor where it is: a negative put
	// cursor would let the next write land before the storage.
	switch (type)
	{
	case SEEK_HEAD:
		Assert(offset >= 0);
		if (offset >= 0)
			m_Put = offset;
		break;
	case SEEK_CURRENT:
		Assert(offset >= -m_Put && offset <= INT_MAX-m_Put);
		if (offset >= -m_Put && offset <= INT_MAX - m_Put)
			m_Put += offset;
		break;
	case SEEK_TAIL:
		// INT_MIN is excluded first because -offset would overflow. With m_nMaxPut 100, offset 10
		// gives 90.
		Assert(offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX-m_nMaxPut);
		if (offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX - m_nMaxPut)
			m_Put = m_nMaxPut - offset;
		break;
	default:
		break;
	}
	AddNullTermination();
}

bool CUtlBuffer::SeekGet(SeekType_t type, int32 offset)
{
	int64 nGet = m_Get;
	switch (type)
	{
	case SEEK_HEAD:
		nGet = offset;
		break;
	case SEEK_CURRENT:
		nGet = int64(m_Get) + offset;
		break;
	case SEEK_TAIL:
		nGet = int64(m_nMaxPut) - offset;
		break;
	default:
		break;
	}
	// Before the start or outside int32: refused, the cursor stays.
	if (nGet < 0 || nGet > INT32_MAX)
	{
		m_Error |= GET_OVERFLOW;
		return false;
	}
	// A seek past the data still moves the cursor: with m_nMaxPut 8, seeking to 12 stores 12 and
	// returns false.
	m_Get = int32(nGet);
	if (m_Get > m_nMaxPut)
	{
		m_Error |= GET_OVERFLOW;
		return false;
	}
	m_Error &= ~GET_OVERFLOW;
	return true;
}

void CUtlBuffer::Clear()
{
	m_Get = 0;
	m_Put = 0;
	m_Error = 0;
	m_nMaxPut = 0;
}

void CUtlBuffer::Purge()
{
	Clear();
	m_Memory.Purge();
}

void CUtlBuffer::CopyBuffer(const void *pSrc, int32 nSize)
{
	// Clear keeps the storage, so Put can still read a source inside this buffer.
	Clear();
	if (nSize)
		Put(pSrc, nSize);
}
