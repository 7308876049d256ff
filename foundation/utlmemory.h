#pragma once
// Growable element storage: one heap block of equally sized elements.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Whether a type may change place by a byte copy with no constructor or
// destructor running. Plain records are; a type that only owns heap memory
// through a pointer (a string, a vector) opts in by specialising this trait.
template <class T>
struct CUtlRelocatable : std::bool_constant<std::is_trivially_copyable_v<T>>
{
};

template <class T>
inline constexpr bool k_bUtlRelocatable = CUtlRelocatable<T>::value;

// Element templates: place and remove elements in raw storage.
template <class T>
inline T *Construct(T *pMemory)
{
	return ::new (static_cast<void *>(pMemory)) T;
}

template <class T>
inline T *CopyConstruct(T *pMemory, const T &src)
{
	return ::new (static_cast<void *>(pMemory)) T(src);
}

template <class T>
inline void Destruct(T *pMemory)
{
	pMemory->~T();
}

// Moves n constructed elements from pSrc to pDst (the ranges may overlap);
// afterwards the source slots that are not also destination slots are raw.
template <class T>
inline void UtlRelocateElements(T *pDst, T *pSrc, int32 n)
{
	if (n <= 0 || pDst == pSrc)
		return;
	if constexpr (k_bUtlRelocatable<T>)
	{
		memmove(static_cast<void *>(pDst), static_cast<const void *>(pSrc), size_t(n) * sizeof(T));
	}
	else if (pDst < pSrc)
	{
		for (int32 i = 0; i < n; ++i)
		{
			::new (static_cast<void *>(pDst + i)) T(std::move(pSrc[i]));
			pSrc[i].~T();
		}
	}
	else
	{
		for (int32 i = n - 1; i >= 0; --i)
		{
			::new (static_cast<void *>(pDst + i)) T(std::move(pSrc[i]));
			pSrc[i].~T();
		}
	}
}

// Allocation count after growing to at least nNewSize elements.
int32 UtlMemory_CalcNewAllocationCount(int32 nAllocationCount, int32 nGrowSize, int32 nNewSize, int32 nBytesItem);

// Logs an allocation that cannot be satisfied and stops the process:
// going on would write through a null or short block.
[[noreturn]] void UtlMemory_FailAllocation(const char *pszWhat, int64 nCount, uint64 unElementSize);

// Heap block from malloc/realloc; logs and aborts when none can be had.
void *UtlMemory_Alloc(int64 nCount, uint32 unSizeOfElements);
void *UtlMemory_Realloc(void *pMemory, int64 nCount, uint32 unSizeOfElements);

class CUtlMemoryBase
{
public:
	CUtlMemoryBase(uint32 unSizeOfElements, int32 nGrowSize = 0, int32 nInitSize = 0);
	CUtlMemoryBase(CUtlMemoryBase &&other) noexcept;
	CUtlMemoryBase &operator=(CUtlMemoryBase &&other) noexcept;
	CUtlMemoryBase(const CUtlMemoryBase &) = delete;
	CUtlMemoryBase &operator=(const CUtlMemoryBase &) = delete;
	~CUtlMemoryBase();

	int32 NumAllocated() const { return m_nAllocationCount; }
	int32 Count() const { return m_nAllocationCount; }

	// Room for at least num more elements by the growth policy; bytes kept.
	void Grow(int32 num = 1);
	// Exactly num elements when fewer are allocated; bytes kept.
	void EnsureCapacity(int32 num);
	void Purge();

protected:
	// Allocation count that Grow (num) ends with.
	int32 CalcGrowCount(int32 num) const;
	void ReallocTo(int32 nNewCount);
	void ReplaceBlock(void *pNewMemory, int32 nNewCount);

	uint32 m_unSizeOfElements;
	void *m_pMemory;
	int32 m_nAllocationCount;
	int32 m_nGrowSize;
};

template <class T>
class CUtlMemory : public CUtlMemoryBase
{
public:
	explicit CUtlMemory(int32 nGrowSize = 0, int32 nInitSize = 0) : CUtlMemoryBase(sizeof(T), nGrowSize, nInitSize) {}

	T *Base() { return static_cast<T *>(m_pMemory); }
	const T *Base() const { return static_cast<const T *>(m_pMemory); }
	T &operator[](int32 i) { return Base()[i]; }
	const T &operator[](int32 i) const { return Base()[i]; }
	T &Element(int32 i) { return Base()[i]; }
	const T &Element(int32 i) const { return Base()[i]; }

	// Byte-moving forms: for relocatable types only.
	void Grow(int32 num = 1)
	{
		static_assert(k_bUtlRelocatable<T>, "elements that cannot move bytewise need a relocator");
		CUtlMemoryBase::Grow(num);
	}
	void EnsureCapacity(int32 num)
	{
		static_assert(k_bUtlRelocatable<T>, "elements that cannot move bytewise need a relocator");
		CUtlMemoryBase::EnsureCapacity(num);
	}

	// Owner-aware forms: relocatable types move bytewise through realloc;
	// for the others the block is replaced and fnRelocate (T *pNew, T *pOld)
	// must move every live element across and destroy the old one.
	template <class FnRelocate>
	void Grow(int32 num, FnRelocate &&fnRelocate)
	{
		if constexpr (k_bUtlRelocatable<T>)
			CUtlMemoryBase::Grow(num);
		else
			ResizeRelocating(CalcGrowCount(num), fnRelocate);
	}
	template <class FnRelocate>
	void EnsureCapacity(int32 num, FnRelocate &&fnRelocate)
	{
		if (m_nAllocationCount >= num)
			return;
		if constexpr (k_bUtlRelocatable<T>)
			CUtlMemoryBase::EnsureCapacity(num);
		else
			ResizeRelocating(num, fnRelocate);
	}

	// Whether p points into the allocated block.
	bool BIsInBlock(const void *p) const
	{
		const uintp u = reinterpret_cast<uintp>(p);
		const uintp b = reinterpret_cast<uintp>(m_pMemory);
		return m_pMemory && u >= b && u < b + uintp(m_nAllocationCount) * sizeof(T);
	}

private:
	template <class FnRelocate>
	void ResizeRelocating(int32 nNewCount, FnRelocate &fnRelocate)
	{
		if (nNewCount <= m_nAllocationCount)
			return;
		T *pNew = static_cast<T *>(UtlMemory_Alloc(nNewCount, sizeof(T)));
		if (m_pMemory)
			fnRelocate(pNew, Base());
		ReplaceBlock(pNew, nNewCount);
	}
};
