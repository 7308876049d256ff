/*
 * Untyped core of the ring queue: it picks slots, grows the ring and steps the head, while the
 * CUtlQueue template constructs and destroys the elements. Head and tail are running indices that
 * are masked to find a slot, and both are -1 when the queue is empty. Growth moves the elements to
 * a larger block without changing their indices.
 */
#include "foundation/utlqueue.h"

#include <cstdlib>
#include <cstring>

static bool IsPowerOfTwo(int64 n)
{
	return n > 0 && (n & (n - 1)) == 0;
}

CUtlQueueBaseImpl::CUtlQueueBaseImpl(uint32 unSizeOfElement)
	: m_nCapacityMask(0), m_iHead(-1), m_iTail(-1), m_unSizeOfElement(unSizeOfElement), m_pStorage(nullptr),
	  m_pfnRelocate(nullptr)
{
}

CUtlQueueBaseImpl::~CUtlQueueBaseImpl()
{
	free(m_pStorage);
}

// The tail is advanced before the element exists, so the caller must construct one in the returned
// slot.
void *CUtlQueueBaseImpl::ImplAddToTail(void **ppOldStorage)
{
	if (ppOldStorage)
		*ppOldStorage = nullptr;
	// Mask 0 without storage; a full ring holds capacity elements.
	if (((uint32(m_iTail) - uint32(m_iHead) + 1) & uint32(m_nCapacityMask)) == 0)
		ImplGrow(0, ppOldStorage);
	if (m_iTail < 0)
	{
		// A queue that has run empty restarts at index 0.
		m_iHead = m_iTail = 0;
		return m_pStorage;
	}
	m_iTail = WrapIndex(uint32(m_iTail) + 1);
	return Slot(m_iTail);
}

void CUtlQueueBaseImpl::CopyRun(uint8 *pDst, uint8 *pSrc, int32 n) const
{
	if (m_pfnRelocate)
		m_pfnRelocate(pDst, pSrc, n);
	else
		memcpy(pDst, pSrc, size_t(n) * m_unSizeOfElement);
}

void CUtlQueueBaseImpl::ImplGrow(int32 nMinCapacity, void **ppOldStorage)
{
	const int32 nOldCapacity = Capacity();
	if (nOldCapacity >= k_nMaxCapacity)
		UtlMemory_FailAllocation("CUtlQueue", int64(nOldCapacity) * 2, m_unSizeOfElement);
	int32 nNewCapacity = nOldCapacity * 2 < k_nMinCapacity ? k_nMinCapacity : nOldCapacity * 2;
	// The cap keeps the doubling below from overflowing. Capacity 8 with a wanted 100 goes 16, 32,
	// 64, 128.
	const int32 nWanted = nMinCapacity < k_nMaxCapacity ? nMinCapacity : k_nMaxCapacity;
	while (nNewCapacity < nWanted)
		nNewCapacity *= 2;
	Assert(IsPowerOfTwo( nNewCapacity ));

	uint8 *pNew = static_cast<uint8 *>(UtlMemory_Alloc(nNewCapacity, m_unSizeOfElement));
	const int32 nNewCapacityMask = nNewCapacity - 1;
	const int32 nCount = Count();
	if (nCount > 0)
	{
		// Every element keeps its running index: index i lives in slot i & mask.
		const size_t unSize = m_unSizeOfElement;
		const int32 iOldHead = m_iHead & m_nCapacityMask;
		const int32 iNewHead = m_iHead & nNewCapacityMask;
		// A run unbroken in the old ring also fits unbroken in the new one, whose capacity is a
		// multiple of the old.
		if (iOldHead + nCount <= nOldCapacity)
		{
			CopyRun(pNew + iNewHead * unSize, m_pStorage + iOldHead * unSize, nCount);
		}
		else
		{
			// Full ring of 8 growing to 16: with head 6, 2 elements go to slots 6 and 7 and the
			// other 6 follow at 8. With head 14, the 2 go to slots 14 and 15 and the 6 wrap to
			// slot 0.
			const int32 nPreSplit = nOldCapacity - iOldHead;
			const int32 nPostSplit = int32((uint32(m_iHead) + uint32(nCount)) & uint32(m_nCapacityMask));
			Assert(nPreSplit > 0 && nPreSplit + nPostSplit == nCount);
			CopyRun(pNew + iNewHead * unSize, m_pStorage + iOldHead * unSize, nPreSplit);
			if (iNewHead + nCount <= nNewCapacity)
			{
				CopyRun(pNew + (iNewHead + nPreSplit) * unSize, m_pStorage, nPostSplit);
			}
			else
			{
				Assert(( m_iHead & nNewCapacityMask ) == nNewCapacity - nPreSplit);
				CopyRun(pNew, m_pStorage, nPostSplit);
			}
		}
	}

	uint8 *pOld = m_pStorage;
	m_nCapacityMask = nNewCapacityMask;
	m_pStorage = pNew;
	// AddToTail asks for the old block because its source may lie in it, and frees it after
	// copying.
	if (ppOldStorage)
		*ppOldStorage = pOld;
	else
		ImplFree(pOld);
}

void CUtlQueueBaseImpl::ImplFree(void *pOldStorage)
{
	free(pOldStorage);
}

void CUtlQueueBaseImpl::ImplAdvanceHead()
{
	// Removing the last element must reset both indices, since IsEmpty tests for a negative head.
	if (m_iHead == m_iTail)
		m_iHead = m_iTail = -1;
	else
		m_iHead = WrapIndex(uint32(m_iHead) + 1);
}

void *CUtlQueueBaseImpl::ImplPlaceFirstAt(int32 i)
{
	if (!m_pStorage)
		ImplGrow(0, nullptr);
	// The mask clears the sign bit, as a negative index would read as empty.
	m_iHead = m_iTail = i & k_nIndexMask;
	return Slot(m_iHead);
}
