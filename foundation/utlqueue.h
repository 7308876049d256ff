#pragma once
// FIFO queue in a power-of-two ring, addressed by 31-bit running indices
// that stay valid while the ring grows.
#include "foundation/utlmemory.h"

class CUtlQueueBaseImpl
{
public:
	static constexpr int32 k_nIndexMask = 0x7FFFFFFF;
	static constexpr int32 k_nMinCapacity = 8;
	static constexpr int32 k_nMaxCapacity = 0x40000000;

	explicit CUtlQueueBaseImpl(uint32 unSizeOfElement);
	CUtlQueueBaseImpl(const CUtlQueueBaseImpl &) = delete;
	CUtlQueueBaseImpl &operator=(const CUtlQueueBaseImpl &) = delete;
	~CUtlQueueBaseImpl();

	// Running-index arithmetic is done unsigned: 0x7FFFFFFF + 1 must wrap to 0.
	static int32 WrapIndex(uint32 i) { return int32(i & uint32(k_nIndexMask)); }

	int32 Count() const { return m_iHead < 0 ? 0 : WrapIndex(uint32(m_iTail) - uint32(m_iHead)) + 1; }
	bool IsEmpty() const { return m_iHead < 0; }
	int32 Head() const { return m_iHead; }
	int32 Tail() const { return m_iTail; }
	static int32 InvalidIndex() { return -1; }
	bool IsValidIndex(int32 i) const { return i >= 0 && WrapIndex(uint32(i) - uint32(m_iHead)) < Count(); }
	int32 Next(int32 i) const { return (i < 0 || i == m_iTail) ? -1 : WrapIndex(uint32(i) + 1); }
	int32 Previous(int32 i) const { return (i < 0 || i == m_iHead) ? -1 : WrapIndex(uint32(i) - 1); }
	int32 Capacity() const { return m_pStorage ? m_nCapacityMask + 1 : 0; }

protected:
	// Moves n constructed elements into raw memory, destroying the sources.
	typedef void (*PFNRelocate)(void *pDst, void *pSrc, int32 n);

	// Slot for a new tail element. When the ring grew and ppOldStorage is
	// given, the old block comes back through it instead of being freed.
	void *ImplAddToTail(void **ppOldStorage);
	void ImplGrow(int32 nMinCapacity, void **ppOldStorage);
	static void ImplFree(void *pOldStorage);
	void *Slot(int32 i) const { return m_pStorage + size_t(i & m_nCapacityMask) * m_unSizeOfElement; }
	// Advances the head past an element that was already destroyed.
	void ImplAdvanceHead();
	// Test hook: on an empty queue, the slot of a first element with running index i.
	void *ImplPlaceFirstAt(int32 i);

	int32 m_nCapacityMask;
	int32 m_iHead;
	int32 m_iTail;
	uint32 m_unSizeOfElement;
	uint8 *m_pStorage;
	PFNRelocate m_pfnRelocate; // null: elements move bytewise

private:
	void CopyRun(uint8 *pDst, uint8 *pSrc, int32 n) const;
};

template <class T>
class CUtlQueue : public CUtlQueueBaseImpl
{
public:
	CUtlQueue() : CUtlQueueBaseImpl(sizeof(T))
	{
		if constexpr (!k_bUtlRelocatable<T>)
			m_pfnRelocate = &RelocateElements;
	}
	~CUtlQueue() { Purge(); }

	int32 AddToTail(const T &src)
	{
		if constexpr (!k_bUtlRelocatable<T>)
		{
			// Element-wise growth leaves moved-from sources behind: copy first.
			if (BIsInStorage(&src))
			{
				T copy(src);
				return AddToTail(copy);
			}
		}
		void *pOldStorage;
		T *pSlot = static_cast<T *>(ImplAddToTail(&pOldStorage));
		CopyConstruct(pSlot, src);
		ImplFree(pOldStorage);
		return m_iTail;
	}

	int32 AddToTail()
	{
		Construct(static_cast<T *>(ImplAddToTail(nullptr)));
		return m_iTail;
	}

	T &operator[](int32 idx)
	{
		Assert(IsValidIndex( idx ));
		return *static_cast<T *>(Slot(idx));
	}
	const T &operator[](int32 idx) const
	{
		Assert(IsValidIndex( idx ));
		return *static_cast<const T *>(Slot(idx));
	}

	bool BRemoveFromHead()
	{
		if (IsEmpty())
			return false;
		Destruct(static_cast<T *>(Slot(m_iHead)));
		ImplAdvanceHead();
		return true;
	}

	bool BRemoveFromHead(T *pOut)
	{
		if (IsEmpty())
			return false;
		if (pOut)
			*pOut = *static_cast<T *>(Slot(m_iHead));
		return BRemoveFromHead();
	}

	void RemoveAll()
	{
		for (int32 i = m_iTail; i >= 0; i = Previous(i))
			Destruct(static_cast<T *>(Slot(i)));
		m_iHead = m_iTail = -1;
	}

	void Purge()
	{
		RemoveAll();
		ImplFree(m_pStorage);
		m_pStorage = nullptr;
		m_nCapacityMask = 0;
	}

	// Test hook: starts an empty queue at running index i, so that tests can
	// reach the 31-bit wrap without 2^31 insertions.
	int32 TestOnlyAddFirstAt(int32 i, const T &src)
	{
		if (!IsEmpty())
			return -1;
		CopyConstruct(static_cast<T *>(ImplPlaceFirstAt(i)), src);
		return m_iTail;
	}

private:
	bool BIsInStorage(const T *p) const
	{
		const uintp u = reinterpret_cast<uintp>(p);
		const uintp b = reinterpret_cast<uintp>(m_pStorage);
		return m_pStorage && u >= b && u < b + uintp(Capacity()) * sizeof(T);
	}

	static void RelocateElements(void *pDst, void *pSrc, int32 n)
	{
		UtlRelocateElements(static_cast<T *>(pDst), static_cast<T *>(pSrc), n);
	}
};
