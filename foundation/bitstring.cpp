/*
 * Grows and shrinks a row of bits held in 32-bit words, moving it between one inline word and a
 * heap block as the word count passes one. Resize works out the new word count, has AllocInts or
 * ReallocInts change the storage, and then zeroes the bits that growth exposes. Shrinking leaves
 * old values past the new size, and the next growth clears them.
 */
#include "foundation/bitstring.h"
#include "foundation/utlmemory.h"

#include <cstdlib>
#include <cstring>

const uint32 g_BitStringEndMasks[32] = {
	0x00000000, 0xFFFFFFFE, 0xFFFFFFFC, 0xFFFFFFF8, 0xFFFFFFF0, 0xFFFFFFE0, 0xFFFFFFC0, 0xFFFFFF80,
	0xFFFFFF00, 0xFFFFFE00, 0xFFFFFC00, 0xFFFFF800, 0xFFFFF000, 0xFFFFE000, 0xFFFFC000, 0xFFFF8000,
	0xFFFF0000, 0xFFFE0000, 0xFFFC0000, 0xFFF80000, 0xFFF00000, 0xFFE00000, 0xFFC00000, 0xFF800000,
	0xFF000000, 0xFE000000, 0xFC000000, 0xF8000000, 0xF0000000, 0xE0000000, 0xC0000000, 0x80000000,
};

CVariableBitStringBase::CVariableBitStringBase() : m_numBits(0), m_numInts(0), m_iBitStringStorage(0), m_pInt(nullptr)
{
}

CVariableBitStringBase::~CVariableBitStringBase()
{
	// With a count of one the bits sit in the inline word and m_pInt is null, so only larger
	// counts own a block.
	if (m_numInts > 1)
		free(m_pInt);
}

void CVariableBitStringBase::AllocInts(int32 numInts)
{
	Assert(!m_pInt);
	if (numInts > 1)
		m_pInt = static_cast<uint32 *>(UtlMemory_Alloc(numInts, sizeof(uint32)));
	m_numInts = numInts;
	// GetInts chooses the storage by m_numInts, so the count has to be set first.
	uint32 *pInts = GetInts();
	for (int32 i = 0; i < numInts; ++i)
		pInts[i] = 0;
}

void CVariableBitStringBase::ReallocInts(int32 numInts)
{
	if (numInts == 0)
	{
		if (m_numInts > 1)
			free(m_pInt);
		m_pInt = nullptr;
	}
	else if (m_numInts == 1)
	{
		// Inline word to a heap block.
		m_pInt = static_cast<uint32 *>(UtlMemory_Alloc(numInts, sizeof(uint32)));
		// Only word 0 is filled here; Resize zeroes the others.
		m_pInt[0] = m_iBitStringStorage;
	}
	else if (numInts == 1)
	{
		// Heap block to the inline word.
		m_iBitStringStorage = m_pInt[0];
		free(m_pInt);
		m_pInt = nullptr;
	}
	else
	{
		m_pInt = static_cast<uint32 *>(UtlMemory_Realloc(m_pInt, numInts, sizeof(uint32)));
	}
	m_numInts = numInts;
}

void CVariableBitStringBase::Resize(int32 resizeNumBits)
{
	Assert(resizeNumBits >= 0);
	if (resizeNumBits < 0)
		return;

	const int32 nOldBits = m_numBits;
	const int32 nOldInts = m_numInts;
	// The sum is done in 64 bits because adding 31 could overflow near the int32 limit; 33 bits
	// give 64 / 32 = 2 words.
	const int32 nNewInts = int32((int64(resizeNumBits) + 31) / 32);
	const uint32 unOldEndMask = g_BitStringEndMasks[nOldBits % 32];

	if (nNewInts == nOldInts)
	{
		if (resizeNumBits >= nOldBits && nOldInts > 0)
			GetInts()[nOldInts - 1] &= ~unOldEndMask;
	}
	else if (nOldInts > 0)
	{
		ReallocInts(nNewInts);
		if (resizeNumBits >= nOldBits)
		{
			// Bits past the old size may hold values from before a shrink.
			uint32 *pInts = GetInts();
			pInts[nOldInts - 1] &= ~unOldEndMask;
			for (int32 i = nOldInts; i < nNewInts; ++i)
				pInts[i] = 0;
		}
	}
	else
	{
		AllocInts(nNewInts);
	}
	m_numBits = resizeNumBits;
}
