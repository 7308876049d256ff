/*
 * Manages the raw heap block behind the containers: how many elements to allocate, the allocation
 * itself and its hand-over between owners. Growth runs from Grow through CalcGrowCount, which
 * applies the growth policy, to ReallocTo; EnsureCapacity skips the policy. Blocks are untyped
 * bytes and no element constructor or destructor runs here, so owners build and destroy the
 * elements themselves. A request that cannot be met ends the process, so callers need no null
 * check.
 */
#include "foundation/utlmemory.h"

#include <climits>
#include <cstdlib>

int32 UtlMemory_CalcNewAllocationCount(int32 nAllocationCount, int32 nGrowSize, int32 nNewSize, int32 nBytesItem)
{
	if (nGrowSize > 0)
	{
		// Rounds up to a multiple of the step: with a step of 8, 16 stays 16 and 17 becomes 24.
		const int64 nRounded = (int64(nNewSize) - 1) / nGrowSize * nGrowSize + nGrowSize;
		return nRounded > INT32_MAX ? INT32_MAX : int32(nRounded);
	}

	int64 nCount = nAllocationCount;
	if (nCount == 0)
	{
		if (nBytesItem > 0)
		{
			// The first block holds at least 32 bytes and at least one element: 12-byte elements
			// start at 43 / 12 = 3, 40-byte ones at 1.
			nCount = (31 + int64(nBytesItem)) / nBytesItem;
		}
		else
		{
			AssertMsg(false, CDbgFmtMsg("nBytesItem is %d in UtlMemory_CalcNewAllocationCount", nBytesItem).ToString());
			nCount = 256;
		}
	}

	// Double until one step would pass 256 MB, then grow 256 MB at a time.
	int64 nMaxIncrement = 0x10000000 / (nBytesItem < 1 ? 1 : nBytesItem);
	// Elements above 256 MB would give a step of 0, and the loop below would never end.
	if (nMaxIncrement < 1)
		nMaxIncrement = 1;
	while (nCount < nNewSize)
		nCount += nCount < nMaxIncrement ? nCount : nMaxIncrement;
	// nNewSize is an int32, so the clamped count still covers it.
	return nCount > INT32_MAX ? INT32_MAX : int32(nCount);
}

void UtlMemory_FailAllocation(const char *pszWhat, int64 nCount, uint64 unElementSize)
{
	Error("%s: cannot allocate %lld elements of %llu bytes\n", pszWhat, (long long)nCount,
	      (unsigned long long)unElementSize);
	abort();
}

static size_t BlockBytes(int64 nCount, uint32 unSizeOfElements)
{
	if (nCount < 0 || nCount > INT32_MAX)
		UtlMemory_FailAllocation("CUtlMemory", nCount, unSizeOfElements);
	// A 31-bit count times a 32-bit size cannot overflow 64 bits.
	const uint64 unBytes = uint64(nCount) * unSizeOfElements;
	// Zero bytes become one, so a null result from malloc or realloc means failure and not an
	// empty block.
	return unBytes ? size_t(unBytes) : 1;
}

void *UtlMemory_Alloc(int64 nCount, uint32 unSizeOfElements)
{
	void *p = malloc(BlockBytes(nCount, unSizeOfElements));
	if (!p)
		UtlMemory_FailAllocation("CUtlMemory", nCount, unSizeOfElements);
	return p;
}

void *UtlMemory_Realloc(void *pMemory, int64 nCount, uint32 unSizeOfElements)
{
	void *p = realloc(pMemory, BlockBytes(nCount, unSizeOfElements));
	if (!p)
		UtlMemory_FailAllocation("CUtlMemory", nCount, unSizeOfElements);
	return p;
}

CUtlMemoryBase::CUtlMemoryBase(uint32 unSizeOfElements, int32 nGrowSize, int32 nInitSize)
	: m_unSizeOfElements(unSizeOfElements), m_pMemory(nullptr), m_nAllocationCount(0), m_nGrowSize(nGrowSize)
{
	Assert(m_unSizeOfElements > 0);
	Assert(nGrowSize >= 0);
	// A negative step would round allocations below what was asked for.
	if (m_nGrowSize < 0)
		m_nGrowSize = 0;
	if (nInitSize > 0)
	{
		m_pMemory = UtlMemory_Alloc(nInitSize, m_unSizeOfElements);
		m_nAllocationCount = nInitSize;
	}
}

CUtlMemoryBase::CUtlMemoryBase(CUtlMemoryBase &&other) noexcept
	: m_unSizeOfElements(other.m_unSizeOfElements), m_pMemory(other.m_pMemory),
	  m_nAllocationCount(other.m_nAllocationCount), m_nGrowSize(other.m_nGrowSize)
{
	// The source must let go of the block, or both destructors would free it.
	other.m_pMemory = nullptr;
	other.m_nAllocationCount = 0;
}

CUtlMemoryBase &CUtlMemoryBase::operator=(CUtlMemoryBase &&other) noexcept
{
	// On a self-move, Purge would free the block that is about to be taken over.
	if (this != &other)
	{
		Purge();
		m_unSizeOfElements = other.m_unSizeOfElements;
		m_pMemory = other.m_pMemory;
		m_nAllocationCount = other.m_nAllocationCount;
		m_nGrowSize = other.m_nGrowSize;
		other.m_pMemory = nullptr;
		other.m_nAllocationCount = 0;
	}
	return *this;
}

CUtlMemoryBase::~CUtlMemoryBase()
{
	Purge();
}

int32 CUtlMemoryBase::CalcGrowCount(int32 num) const
{
	Assert(num > 0);
	// num counts from the allocated size, not from the elements in use: 8 allocated, no step and
	// num 1 need 9, which doubling turns into 16.
	const int64 nNeeded = int64(m_nAllocationCount) + num;
	if (nNeeded > INT32_MAX)
		UtlMemory_FailAllocation("CUtlMemory::Grow", nNeeded, m_unSizeOfElements);
	const int32 nNewCount =
		UtlMemory_CalcNewAllocationCount(m_nAllocationCount, m_nGrowSize, int32(nNeeded), int32(m_unSizeOfElements));
	// Growing never shrinks, whatever num was.
	return nNewCount < m_nAllocationCount ? m_nAllocationCount : nNewCount;
}

void CUtlMemoryBase::Grow(int32 num)
{
	ReallocTo(CalcGrowCount(num));
}

void CUtlMemoryBase::EnsureCapacity(int32 num)
{
	if (m_nAllocationCount >= num)
		return;
	ReallocTo(num);
}

void CUtlMemoryBase::ReallocTo(int32 nNewCount)
{
	if (nNewCount == m_nAllocationCount && m_pMemory)
		return;
	m_pMemory = m_pMemory ? UtlMemory_Realloc(m_pMemory, nNewCount, m_unSizeOfElements)
	                      : UtlMemory_Alloc(nNewCount, m_unSizeOfElements);
	m_nAllocationCount = nNewCount;
}

// Takes ownership of pNewMemory. Live elements must have left the old block before this call, as
// it is freed without destructors.
void CUtlMemoryBase::ReplaceBlock(void *pNewMemory, int32 nNewCount)
{
	free(m_pMemory);
	m_pMemory = pNewMemory;
	m_nAllocationCount = nNewCount;
}

// Elements still alive must be destroyed by the owner first. The growth step is kept, so the
// storage can grow again.
void CUtlMemoryBase::Purge()
{
	free(m_pMemory);
	m_pMemory = nullptr;
	m_nAllocationCount = 0;
}
