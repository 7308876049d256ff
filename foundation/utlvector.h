/*
 * Stores elements in one contiguous CUtlMemory block and counts how many of its slots hold live
 * objects. Insertions grow the block, slide the tail up and construct in the gap; removals
 * destruct first, slide the tail down and lower the count last. The shift helpers read the count,
 * so each caller depends on that order. A source that lies inside the vector's own block is copied
 * out before anything moves.
 */
#pragma once
// Growable array with an element count over CUtlMemory.
#include "foundation/utlmemory.h"

#include <climits>

template <class T>
class CUtlVector
{
public:
	typedef T ElemType_t;
	typedef T *iterator;
	typedef const T *const_iterator;

	explicit CUtlVector(int32 nGrowSize = 0, int32 nInitSize = 0) : m_Memory(nGrowSize, nInitSize), m_Size(0) {}
	// Starts with a count of 0, so CopyArray finds no own elements to overlap or assign over and
	// constructs every slot first.
	CUtlVector(const CUtlVector &other) : m_Memory(0, 0), m_Size(0) { CopyArray(other.Base(), other.Count()); }
	CUtlVector(CUtlVector &&other) noexcept : m_Memory(std::move(other.m_Memory)), m_Size(other.m_Size)
	{
		// With a count of 0 the source's destructor destroys nothing; its elements now belong to
		// this vector.
		other.m_Size = 0;
	}
	// Elements are destroyed here, while m_Memory still holds the block; members are destroyed
	// only after this body.
	~CUtlVector() { Purge(); }

	CUtlVector &operator=(const CUtlVector &other)
	{
		if (this != &other)
			CopyArray(other.Base(), other.Count());
		return *this;
	}
	CUtlVector &operator=(CUtlVector &&other) noexcept
	{
		if (this != &other)
		{
			// The old elements must be destroyed while m_Size still counts them, before the
			// incoming block and count replace both.
			Purge();
			m_Memory = std::move(other.m_Memory);
			m_Size = other.m_Size;
			other.m_Size = 0;
		}
		return *this;
	}

	int32 Count() const { return m_Size; }
	bool IsEmpty() const { return m_Size == 0; }
	T *Base() { return m_Memory.Base(); }
	const T *Base() const { return m_Memory.Base(); }
	T *begin() { return Base(); }
	T *end() { return Base() + m_Size; }
	const T *begin() const { return Base(); }
	const T *end() const { return Base() + m_Size; }
	int32 NumAllocated() const { return m_Memory.NumAllocated(); }

	T &operator[](int32 i) { return m_Memory[i]; }
	const T &operator[](int32 i) const { return m_Memory[i]; }
	T &Element(int32 i) { return m_Memory[i]; }
	const T &Element(int32 i) const { return m_Memory[i]; }

	bool IsValidIndex(int32 i) const { return i >= 0 && i < m_Size; }
	static int32 InvalidIndex() { return -1; }

	// Adds num unconstructed slots at the end.
	void GrowVector(int32 num = 1)
	{
		// Summed in 64 bits so that a count near INT32_MAX plus num reaches the check below
		// instead of overflowing.
		const int64 nNewSize = int64(m_Size) + num;
		if (nNewSize > INT32_MAX)
			UtlMemory_FailAllocation("CUtlVector", nNewSize, sizeof(T));
		// Grow is asked for the shortfall, not for num: with 3 of 4 slots used and num 3, the new
		// size is 6 and the request is 2. The relocator reads m_Size, so the count is raised only
		// afterwards; otherwise raw slots would be relocated as elements.
		if (nNewSize > m_Memory.NumAllocated())
			m_Memory.Grow(int32(nNewSize - m_Memory.NumAllocated()), Relocator());
		m_Size = int32(nNewSize);
	}

	int32 InsertBefore(int32 elem, const T &src)
	{
		Assert((&src < Base()) || (&src >= (Base() + Count()) ));
		if (BOverlapsElements(&src, 1))
		{
			// The block may move while growing: insert a copy instead.
			T copy(src);
			// The recursion ends at once, since the local copy lies outside the block.
			return InsertBefore(elem, copy);
		}
		if (!BCheckInsertIndex(elem))
			return InvalidIndex();
		GrowVector(1);
		ShiftElementsRight(elem, 1);
		CopyConstruct(&Element(elem), src);
		return elem;
	}

	int32 InsertBefore(int32 elem)
	{
		if (!BCheckInsertIndex(elem))
			return InvalidIndex();
		GrowVector(1);
		ShiftElementsRight(elem, 1);
		Construct(&Element(elem));
		return elem;
	}

	int32 AddToTail(const T &src)
	{
		// With room left nothing moves, so even an own element is a safe source.
		if (m_Size < m_Memory.NumAllocated())
		{
			Assert((&src < Base()) || (&src >= (Base() + Count()) ));
			CopyConstruct(Base() + m_Size, src);
			// Returns the old count, which is the index of the new element.
			return m_Size++;
		}
		return InsertBefore(m_Size, src);
	}
	int32 AddToTail() { return InsertBefore(m_Size); }

	int32 InsertMultipleBefore(int32 elem, int32 num, const T *pToInsert = nullptr)
	{
		// Checked before the index, so a zero num hands back even an elem that is out of range.
		if (num == 0)
			return elem;
		if (!BCheckInsertIndex(elem) || num < 0)
			return InvalidIndex();
		if (pToInsert && BOverlapsElements(pToInsert, num))
		{
			CUtlVector copy;
			copy.CopyArray(pToInsert, num);
			return InsertMultipleBefore(elem, num, copy.Base());
		}
		GrowVector(num);
		// The gap holds no live objects now. The slots are constructed first and assigned from
		// pToInsert afterwards, so T needs both a default construction and an assignment.
		ShiftElementsRight(elem, num);
		for (int32 i = 0; i < num; ++i)
			Construct(&Element(elem + i));
		if (pToInsert)
		{
			for (int32 i = 0; i < num; ++i)
				Element(elem + i) = pToInsert[i];
		}
		return elem;
	}

	int32 AddMultipleToTail(int32 num, const T *pToCopy = nullptr) { return InsertMultipleBefore(m_Size, num, pToCopy); }

	// Moves the elements from elem up by num; count already includes the new slots.
	void ShiftElementsRight(int32 elem, int32 num = 1)
	{
		Assert(IsValidIndex(elem) || ( m_Size == 0 ) || ( num == 0 ));
		// Inserting 2 at index 1 of 5 elements: m_Size is already 7, so 7 - 1 - 2 = 4 elements
		// move from slots 1..4 to 3..6.
		const int32 numToMove = m_Size - elem - num;
		if (numToMove > 0 && num > 0)
			UtlRelocateElements(Base() + elem + num, Base() + elem, numToMove);
	}

	// Moves the elements behind elem + num down to elem.
	void ShiftElementsLeft(int32 elem, int32 num = 1)
	{
		Assert(IsValidIndex(elem) || ( m_Size == 0 ) || ( num == 0 ));
		// Here the count still includes the removed elements: taking 2 at index 1 out of 5 moves 5
		// - 1 - 2 = 2 elements from slots 3..4 to 1..2.
		const int32 numToMove = m_Size - elem - num;
		if (numToMove > 0 && num > 0)
			UtlRelocateElements(Base() + elem, Base() + elem + num, numToMove);
	}

	void Remove(int32 elem)
	{
		if (!IsValidIndex(elem))
		{
			AssertMsg(false, "CUtlVector::Remove index out of range");
			return;
		}
		Destruct(&Element(elem));
		ShiftElementsLeft(elem, 1);
		--m_Size;
	}

	// Fills the hole with the last element instead of shifting the tail, so the cost is constant
	// but the order of the elements changes.
	void FastRemove(int32 elem)
	{
		Assert(IsValidIndex(elem));
		if (!IsValidIndex(elem))
			return;
		Destruct(&Element(elem));
		if (elem != m_Size - 1)
			UtlRelocateElements(Base() + elem, Base() + m_Size - 1, 1);
		--m_Size;
	}

	void RemoveMultiple(int32 elem, int32 num)
	{
		// Subtracting from INT_MAX tests elem + num for overflow without computing it; the sums
		// below rely on this.
		Assert(elem >= 0 && num >= 0 && INT_MAX - elem >= num);
		if (!(elem >= 0 && num >= 0 && INT_MAX - elem >= num))
			return;
		Assert(elem + num <= Count());
		if (elem + num > Count())
			return;
		for (int32 i = elem + num; --i >= elem;)
			Destruct(&Element(i));
		ShiftElementsLeft(elem, num);
		m_Size -= num;
	}

	// Removes the first element equal to src; whether there was one.
	bool FindAndRemove(const T &src)
	{
		// src is not used after Find returns, so it may refer to an element of this vector.
		const int32 elem = Find(src);
		if (elem == InvalidIndex())
			return false;
		Remove(elem);
		return true;
	}

	// Keeps the block, so the vector can be filled again up to NumAllocated() without growing;
	// Purge also gives up the block.
	void RemoveAll()
	{
		for (int32 i = m_Size; --i >= 0;)
			Destruct(&Element(i));
		m_Size = 0;
	}

	void Purge()
	{
		RemoveAll();
		m_Memory.Purge();
	}

	// Growing constructs only the new slots and leaves existing elements alone; shrinking destroys
	// the tail and keeps the block.
	void SetCount(int32 count)
	{
		Assert(count >= 0);
		if (count < 0)
			return;
		if (count >= m_Size)
		{
			const int32 nOld = m_Size;
			GrowVector(count - m_Size);
			for (int32 i = nOld; i < count; ++i)
				Construct(&Element(i));
		}
		else
		{
			RemoveMultiple(count, m_Size - count);
		}
	}

	void CopyArray(const T *pArray, int32 size)
	{
		Assert(!pArray || (Base() >= (pArray + size)) || (pArray >= (Base() + Count()) ));
		if (pArray && BOverlapsElements(pArray, size))
		{
			// Overlaps our own elements, which SetCount may move or destroy.
			CUtlVector copy;
			copy.CopyArray(pArray, size);
			CopyArray(copy.Base(), size);
			return;
		}
		// Existing elements are assigned over, not rebuilt. A null pArray only sets the count, and
		// elements that were already there keep their values.
		SetCount(size);
		for (int32 i = 0; pArray && i < size; ++i)
			Element(i) = pArray[i];
	}

	int32 Find(const T &src) const
	{
		for (int32 i = 0; i < m_Size; ++i)
		{
			if (Element(i) == src)
				return i;
		}
		return InvalidIndex();
	}

	bool HasElement(const T &src) const { return Find(src) != InvalidIndex(); }

private:
	bool BCheckInsertIndex(int32 elem) const
	{
		Assert((elem == Count()) || IsValidIndex(elem));
		return elem == Count() || IsValidIndex(elem);
	}

	// Whether the n elements at p share memory with this vector's elements.
	bool BOverlapsElements(const T *p, int32 n) const
	{
		if (!Base() || n <= 0 || m_Size == 0)
			return false;
		// Two half-open ranges meet when each begins before the other ends. With 3 elements of 8
		// bytes at address 1000, a p of 1016 overlaps and a p of 1024 does not. Integers are
		// compared because ordering pointers into unrelated objects is unspecified in C++.
		const uintp u = reinterpret_cast<uintp>(p);
		const uintp b = reinterpret_cast<uintp>(Base());
		return u < b + uintp(m_Size) * sizeof(T) && b < u + uintp(n) * sizeof(T);
	}

	auto Relocator()
	{
		// m_Size is read when the lambda runs, not when it is created, so it must still be the
		// number of constructed elements at that moment.
		return [this](T *pNew, T *pOld) { UtlRelocateElements(pNew, pOld, m_Size); };
	}

	CUtlMemory<T> m_Memory;
	// Slots 0 to m_Size - 1 hold constructed objects; the allocated slots beyond are raw memory.
	int32 m_Size;
};

// A vector only owns its block through a pointer.
template <class T>
struct CUtlRelocatable<CUtlVector<T>> : std::true_type
{
};
