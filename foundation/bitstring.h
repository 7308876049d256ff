/*
 * Keeps a resizable row of bits and gives range-checked access to single bits. The base class owns
 * the storage and the size; the template adds the bit operations through Size, GetInts and
 * GetNumInts and holds no state of its own.
 */
#pragma once
// Variable-length bit string in 32-bit words; a single word is kept inline.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"

// Entry k: the bits beyond a size of k mod 32 in the last word (0 for k = 0).
extern const uint32 g_BitStringEndMasks[32];

class CVariableBitStringBase
{
public:
	CVariableBitStringBase();
	CVariableBitStringBase(const CVariableBitStringBase &) = delete;
	CVariableBitStringBase &operator=(const CVariableBitStringBase &) = delete;
	~CVariableBitStringBase();

	int32 Size() const { return m_numBits; }
	int32 GetNumInts() const { return m_numInts; }
	// Null while the string has no words. A Resize can move the storage, so fetch the pointer
	// again afterwards.
	uint32 *GetInts() { return m_numInts == 1 ? &m_iBitStringStorage : m_pInt; }
	const uint32 *GetInts() const { return m_numInts == 1 ? &m_iBitStringStorage : m_pInt; }
	uint32 GetEndMask() const { return g_BitStringEndMasks[m_numBits % 32]; }

	void Resize(int32 resizeNumBits);

private:
	void ReallocInts(int32 numInts);
	void AllocInts(int32 numInts);

	int32 m_numBits;
	int32 m_numInts;
	// Holds the bits only while m_numInts is 1.
	uint32 m_iBitStringStorage;
	uint32 *m_pInt;
};

template <class BASE>
class CBitStringT : public BASE
{
public:
	int32 GetBit(int32 bitNum) const
	{
		Assert(bitNum >= 0 && bitNum < this->Size());
		// The assert above only reports, so this test is what keeps the access in range.
		if (!(bitNum >= 0 && bitNum < this->Size()))
			return 0;
		// Bit 37 is in word 1 (37 >> 5) at position 5 (37 & 31).
		return (this->GetInts()[bitNum >> 5] >> (bitNum & 31)) & 1;
	}

	void SetBit(int32 bitNum)
	{
		Assert(bitNum >= 0 && bitNum < this->Size());
		if (!(bitNum >= 0 && bitNum < this->Size()))
			return;
		this->GetInts()[bitNum >> 5] |= 1u << (bitNum & 31);
	}

	void ClearBit(int32 bitNum)
	{
		Assert(bitNum >= 0 && bitNum < this->Size());
		if (!(bitNum >= 0 && bitNum < this->Size()))
			return;
		this->GetInts()[bitNum >> 5] &= ~(1u << (bitNum & 31));
	}

	void ClearAllBits()
	{
		uint32 *pInts = this->GetInts();
		for (int32 i = 0; i < this->GetNumInts(); ++i)
			pInts[i] = 0;
	}
};

typedef CBitStringT<CVariableBitStringBase> CBitString;
