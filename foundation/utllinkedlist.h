#pragma once
// Doubly linked list with stable integer indices. The entries live in one
// growable array, each with the indices of its neighbours; removed slots go on
// a free list and are reused before the array grows. -1 is the invalid index.
// Indices stay valid until their entry is removed, also when the array moves.
#include "foundation/utlmemory.h"

#include <climits>
#include <limits>
#include <type_traits>
#include <utility>

template <class T, class I = int>
class CUtlLinkedList
{
	static_assert(std::is_integral_v<I> && std::is_signed_v<I>, "indices are signed, -1 is invalid");

public:
	typedef T ElemType_t;
	typedef I IndexType_t;

	explicit CUtlLinkedList(int32 nGrowSize = 0, int32 nInitSize = 0) : m_Memory(nGrowSize, nInitSize) {}
	~CUtlLinkedList() { Purge(); }
	CUtlLinkedList(const CUtlLinkedList &) = delete;
	CUtlLinkedList &operator=(const CUtlLinkedList &) = delete;

	static I InvalidIndex() { return I(-1); }

	T &operator[](I i) { return Elem(i).m_Element; }
	const T &operator[](I i) const { return Elem(i).m_Element; }
	T &Element(I i) { return Elem(i).m_Element; }
	const T &Element(I i) const { return Elem(i).m_Element; }

	I Head() const { return m_Head; }
	I Tail() const { return m_Tail; }
	I Next(I i) const { return BCheckIndex(i) ? Elem(i).m_Next : InvalidIndex(); }
	I Previous(I i) const { return BCheckIndex(i) ? Elem(i).m_Previous : InvalidIndex(); }

	int32 Count() const { return m_nCount; }
	bool IsEmpty() const { return m_nCount == 0; }
	// Slots in use or on the free list.
	int32 NumAllocated() const { return m_nSlots; }

	// Whether i names an entry in the list (not a free slot).
	bool IsValidIndex(I i) const { return i >= 0 && i < m_nSlots && Elem(i).m_Previous != k_FreeMark; }

	// Before InvalidIndex () means at the tail. InvalidIndex () when
	// 'before' names no entry.
	I InsertBefore(I before, const T &src)
	{
		if (before != InvalidIndex() && !BCheckIndex(before))
			return InvalidIndex();
		if (BIsOwnElement(&src))
		{
			// The array may move while a slot is taken: insert a copy.
			T copy(src);
			return InsertBefore(before, copy);
		}
		const I elem = AllocSlot();
		::new (static_cast<void *>(&Elem(elem).m_Element)) T(src);
		LinkBefore(before, elem);
		return elem;
	}
	I InsertBefore(I before)
	{
		if (before != InvalidIndex() && !BCheckIndex(before))
			return InvalidIndex();
		const I elem = AllocSlot();
		::new (static_cast<void *>(&Elem(elem).m_Element)) T();
		LinkBefore(before, elem);
		return elem;
	}
	// After InvalidIndex () means at the head.
	I InsertAfter(I after, const T &src)
	{
		if (after == InvalidIndex())
			return InsertBefore(m_Head, src);
		if (!BCheckIndex(after))
			return InvalidIndex();
		return InsertBefore(Elem(after).m_Next, src);
	}
	I AddToHead(const T &src) { return InsertBefore(m_Head, src); }
	I AddToTail(const T &src) { return InsertBefore(InvalidIndex(), src); }
	I AddToTail() { return InsertBefore(InvalidIndex()); }

	void Remove(I elem)
	{
		if (!BCheckIndex(elem))
			return;
		Unlink(elem);
		Elem(elem).m_Element.~T();
		FreeSlot(elem);
	}

	// Empties the list; the array keeps its size for reuse.
	void RemoveAll()
	{
		while (m_Head != InvalidIndex())
			Remove(m_Head);
		// Rebuild the free list in index order so that reuse starts at 0.
		m_FirstFree = InvalidIndex();
		for (int32 i = m_nSlots; --i >= 0;)
		{
			Elem(I(i)).m_Next = m_FirstFree;
			m_FirstFree = I(i);
		}
	}

	void Purge()
	{
		while (m_Head != InvalidIndex())
			Remove(m_Head);
		m_Memory.Purge();
		m_FirstFree = InvalidIndex();
		m_nSlots = 0;
	}

	I Find(const T &src) const
	{
		for (I i = m_Head; i != InvalidIndex(); i = Elem(i).m_Next)
		{
			if (Elem(i).m_Element == src)
				return i;
		}
		return InvalidIndex();
	}

private:
	struct ListElem_t
	{
		T m_Element;
		I m_Previous;
		I m_Next;
	};

	// m_Previous of a slot on the free list.
	static constexpr I k_FreeMark = I(-2);

	ListElem_t &Elem(I i) { return m_Memory[int32(i)]; }
	const ListElem_t &Elem(I i) const { return m_Memory[int32(i)]; }

	bool BCheckIndex(I i) const
	{
		if (IsValidIndex(i))
			return true;
		AssertMsg(false, "CUtlLinkedList: index names no entry");
		return false;
	}

	bool BIsOwnElement(const T *p) const { return m_Memory.BIsInBlock(p); }

	I AllocSlot()
	{
		if (m_FirstFree != InvalidIndex())
		{
			const I elem = m_FirstFree;
			m_FirstFree = Elem(elem).m_Next;
			return elem;
		}
		if (m_nSlots >= int32(std::numeric_limits<I>::max()))
			UtlMemory_FailAllocation("CUtlLinkedList", int64(m_nSlots) + 1, sizeof(ListElem_t));
		if (m_nSlots >= m_Memory.NumAllocated())
			m_Memory.Grow(1, [this](ListElem_t *pNew, ListElem_t *pOld) { Relocate(pNew, pOld); });
		return I(m_nSlots++);
	}

	void FreeSlot(I elem)
	{
		ListElem_t &e = Elem(elem);
		e.m_Previous = k_FreeMark;
		e.m_Next = m_FirstFree;
		m_FirstFree = elem;
	}

	// Moves the entries to a new block slot by slot, so indices stay.
	void Relocate(ListElem_t *pNew, ListElem_t *pOld)
	{
		for (int32 i = 0; i < m_nSlots; ++i)
		{
			pNew[i].m_Previous = pOld[i].m_Previous;
			pNew[i].m_Next = pOld[i].m_Next;
			if (pOld[i].m_Previous == k_FreeMark)
				continue;
			::new (static_cast<void *>(&pNew[i].m_Element)) T(std::move(pOld[i].m_Element));
			pOld[i].m_Element.~T();
		}
	}

	void LinkBefore(I before, I elem)
	{
		ListElem_t &e = Elem(elem);
		e.m_Next = before;
		if (before == InvalidIndex())
		{
			e.m_Previous = m_Tail;
			m_Tail = elem;
		}
		else
		{
			e.m_Previous = Elem(before).m_Previous;
			Elem(before).m_Previous = elem;
		}
		if (e.m_Previous == InvalidIndex())
			m_Head = elem;
		else
			Elem(e.m_Previous).m_Next = elem;
		++m_nCount;
	}

	void Unlink(I elem)
	{
		ListElem_t &e = Elem(elem);
		if (e.m_Previous == InvalidIndex())
			m_Head = e.m_Next;
		else
			Elem(e.m_Previous).m_Next = e.m_Next;
		if (e.m_Next == InvalidIndex())
			m_Tail = e.m_Previous;
		else
			Elem(e.m_Next).m_Previous = e.m_Previous;
		e.m_Previous = e.m_Next = InvalidIndex();
		--m_nCount;
	}

	CUtlMemory<ListElem_t> m_Memory;
	I m_Head = I(-1);
	I m_Tail = I(-1);
	I m_FirstFree = I(-1);
	int32 m_nCount = 0;
	int32 m_nSlots = 0;
};
