#include "foundation/tslist.h"

namespace
{

constexpr int k_nDepthBits = int(sizeof(TSLCounter_t) * 8 / 2);
constexpr TSLCounter_t k_nListPushStep = (TSLCounter_t(1) << k_nDepthBits) | 1; // sequence + 1, depth + 1
constexpr TSLCounter_t k_nDepthMask = (TSLCounter_t(1) << k_nDepthBits) - 1;

// Both halves are read separately; a torn pair never matches the head in the
// swap that follows, so it only costs a retry.
inline void LoadHead(const TSLHead_t *pHead, TSLNodeBase_t *&pNode, TSLCounter_t &nCounter)
{
	nCounter = __atomic_load_n(&pHead->Counter, __ATOMIC_ACQUIRE);
	pNode = __atomic_load_n(&pHead->Next, __ATOMIC_ACQUIRE);
}

inline bool SwapHead(TSLHead_t *pHead, TSLNodeBase_t *pOldNode, TSLCounter_t nOldCounter, TSLNodeBase_t *pNewNode,
                     TSLCounter_t nNewCounter)
{
#if __SIZEOF_POINTER__ == 8
	unsigned __int128 oldValue = ((unsigned __int128)nOldCounter << 64) | (uintptr_t)pOldNode;
	unsigned __int128 newValue = ((unsigned __int128)nNewCounter << 64) | (uintptr_t)pNewNode;
	return ThreadInterlockedAssignIf128(reinterpret_cast<unsigned __int128 volatile *>(pHead), newValue, oldValue);
#else
	// Little-endian: the pointer is the low word, the counter the high one.
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "head packing assumes little-endian");
	int64 oldValue = int64((uint64(nOldCounter) << 32) | (uintptr_t)pOldNode);
	int64 newValue = int64((uint64(nNewCounter) << 32) | (uintptr_t)pNewNode);
	return ThreadInterlockedAssignIf64(reinterpret_cast<int64 volatile *>(pHead), newValue, oldValue);
#endif
}

// The link of a node that another thread may have popped meanwhile; its new
// owner may already be writing over it. The value is used only when the swap
// that follows proves the node was still on top, so the race is benign and
// this one read is kept out of the race detector's sight.
__attribute__((no_sanitize("thread"), noinline)) TSLNodeBase_t *ReadLinkOfPossiblyTakenNode(TSLNodeBase_t *pNode)
{
	return __atomic_load_n(&pNode->Next, __ATOMIC_RELAXED);
}

} // namespace

void TSListBase_Init(TSLHead_t *pHead)
{
	if ((uintptr_t)pHead % TSLIST_HEAD_ALIGNMENT != 0)
		Error("CTSListBase: Misaligned list\n");
	__atomic_store_n(&pHead->Counter, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&pHead->Next, nullptr, __ATOMIC_RELEASE);
}

void TSListBase_Push(TSLHead_t *pHead, TSLNodeBase_t *pNode)
{
	Assert((uintptr_t)pNode % TSLIST_NODE_ALIGNMENT == 0);
	TSLNodeBase_t *pTop;
	TSLCounter_t nCounter;
	do
	{
		LoadHead(pHead, pTop, nCounter);
		__atomic_store_n(&pNode->Next, pTop, __ATOMIC_RELAXED);
	} while (!SwapHead(pHead, pTop, nCounter, pNode, nCounter + k_nListPushStep));
}

TSLNodeBase_t *TSListBase_Pop(TSLHead_t *pHead)
{
	for (;;)
	{
		TSLNodeBase_t *pTop;
		TSLCounter_t nCounter;
		LoadHead(pHead, pTop, nCounter);
		if (!pTop)
			return nullptr;
		TSLNodeBase_t *pNext = ReadLinkOfPossiblyTakenNode(pTop);
		if (SwapHead(pHead, pTop, nCounter, pNext, nCounter - 1))
			return pTop;
	}
}

TSLNodeBase_t *TSListBase_SwapList(TSLHead_t *pHead, TSLNodeBase_t *pNewTop, uint32 nNewDepth, uint32 *pOldDepth)
{
	TSLNodeBase_t *pTop;
	TSLCounter_t nCounter;
	do
	{
		LoadHead(pHead, pTop, nCounter);
	} while (!SwapHead(pHead, pTop, nCounter, pNewTop, (nCounter & ~k_nDepthMask) | (nNewDepth & k_nDepthMask)));
	if (pOldDepth)
		*pOldDepth = (uint32)(nCounter & k_nDepthMask);
	return pTop;
}

uint32 TSListBase_Depth(const TSLHead_t *pHead)
{
	return (uint32)(__atomic_load_n(&pHead->Counter, __ATOMIC_RELAXED) & k_nDepthMask);
}

uint32 TSListBase_Sequence(const TSLHead_t *pHead)
{
	return (uint32)(__atomic_load_n(&pHead->Counter, __ATOMIC_RELAXED) >> k_nDepthBits);
}

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

namespace
{

inline TSLNodeBase_t *QueueEnd(TSQueueHeads_t *pQueue)
{
	return reinterpret_cast<TSLNodeBase_t *>(&pQueue->Tail);
}

inline uint64 *ItemWords(TSLNodeBase_t *pNode, size_t nItemOffset)
{
	return reinterpret_cast<uint64 *>(reinterpret_cast<char *>(pNode) + nItemOffset);
}

// Takes the first item into pWords; returns the old dummy, now owned by the
// caller, or null when the queue is empty.
TSLNodeBase_t *PopFirst(TSQueueHeads_t *pQueue, uint64 *pWords, size_t nItemOffset, size_t nWords)
{
	TSLNodeBase_t *pEnd = QueueEnd(pQueue);
	for (;;)
	{
		TSLCounter_t nHeadSeq = __atomic_load_n(&pQueue->Head.Counter, __ATOMIC_ACQUIRE);
		TSLCounter_t nTailSeq = __atomic_load_n(&pQueue->Tail.Counter, __ATOMIC_ACQUIRE);
		TSLNodeBase_t *pDummy = __atomic_load_n(&pQueue->Head.Next, __ATOMIC_ACQUIRE);
		TSLNodeBase_t *pTailNode = __atomic_load_n(&pQueue->Tail.Next, __ATOMIC_ACQUIRE);
		TSLNodeBase_t *pNext = __atomic_load_n(&pDummy->Next, __ATOMIC_ACQUIRE);
		if (__atomic_load_n(&pQueue->Head.Counter, __ATOMIC_ACQUIRE) != nHeadSeq)
			continue;
		if (pNext == pEnd)
			return nullptr;
		if (pDummy == pTailNode)
		{
			// The tail lags behind a finished link: move it on first.
			SwapHead(&pQueue->Tail, pDummy, nTailSeq, pNext, nTailSeq + 1);
			continue;
		}
		// Read the item while the node still belongs to the queue; a failed
		// swap below discards what was read.
		const uint64 *pSrc = ItemWords(pNext, nItemOffset);
		for (size_t i = 0; i < nWords; ++i)
			pWords[i] = __atomic_load_n(&pSrc[i], __ATOMIC_RELAXED);
		if (SwapHead(&pQueue->Head, pDummy, nHeadSeq, pNext, nHeadSeq + 1))
			return pDummy;
	}
}

} // namespace

void TSQueueBase_Init(TSQueueHeads_t *pQueue, TSLNodeBase_t *pDummy)
{
	TSListBase_Init(&pQueue->Head);
	TSListBase_Push(&pQueue->Head, pDummy);
	__atomic_store_n(&pQueue->Tail.Counter, __atomic_load_n(&pQueue->Head.Counter, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
	__atomic_store_n(&pQueue->Tail.Next, pDummy, __ATOMIC_RELAXED);
	__atomic_store_n(&pDummy->Next, QueueEnd(pQueue), __ATOMIC_RELEASE);
}

void TSQueueBase_Push(TSQueueHeads_t *pQueue, TSLNodeBase_t *pNode)
{
	Assert((uintptr_t)pNode % TSLIST_NODE_ALIGNMENT == 0);
	TSLNodeBase_t *pEnd = QueueEnd(pQueue);
	__atomic_store_n(&pNode->Next, pEnd, __ATOMIC_RELEASE);
	for (;;)
	{
		TSLNodeBase_t *pLast;
		TSLCounter_t nTailSeq;
		LoadHead(&pQueue->Tail, pLast, nTailSeq);
		TSLNodeBase_t *pSeen = pEnd;
		if (__atomic_compare_exchange_n(&pLast->Next, &pSeen, pNode, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		{
			// Another thread may have moved the tail already; that is fine.
			SwapHead(&pQueue->Tail, pLast, nTailSeq, pNode, nTailSeq + 1);
			return;
		}
		// Another node was linked after pLast: help move the tail, retry.
		SwapHead(&pQueue->Tail, pLast, nTailSeq, pSeen, nTailSeq + 1);
	}
}

TSLNodeBase_t *TSQueueBase_Pop(TSQueueHeads_t *pQueue, size_t nItemOffset, size_t nItemSize)
{
	if (nItemSize > TSQUEUE_MAX_ITEM_SIZE)
	{
		AssertMsg(false, "TSQueueBase_Pop: item too large");
		return nullptr;
	}
	uint64 words[TSQUEUE_MAX_ITEM_SIZE / 8];
	size_t nWords = (nItemSize + 7) / 8;
	TSLNodeBase_t *pNode = PopFirst(pQueue, words, nItemOffset, nWords);
	if (pNode)
	{
		uint64 *pDst = ItemWords(pNode, nItemOffset);
		for (size_t i = 0; i < nWords; ++i)
			__atomic_store_n(&pDst[i], words[i], __ATOMIC_RELAXED);
	}
	return pNode;
}

bool TSQueue_PopIntoFreeList(TSQueueHeads_t *pQueue, void *pDest, size_t nItemOffset, size_t nItemSize)
{
	if (nItemSize > TSQUEUE_MAX_ITEM_SIZE)
	{
		AssertMsg(false, "TSQueue_PopIntoFreeList: item too large");
		return false;
	}
	uint64 words[TSQUEUE_MAX_ITEM_SIZE / 8];
	TSLNodeBase_t *pNode = PopFirst(pQueue, words, nItemOffset, (nItemSize + 7) / 8);
	if (!pNode)
		return false;
	memcpy(pDest, words, nItemSize);
	pQueue->FreeNodes.Push(pNode);
	return true;
}

TSLNodeBase_t *TSQueueBase_UnsafeDummy(TSQueueHeads_t *pQueue)
{
	return __atomic_load_n(&pQueue->Head.Next, __ATOMIC_ACQUIRE);
}

void TSQueueBase_StoreItem(TSLNodeBase_t *pNode, size_t nItemOffset, const void *pItem, size_t nItemSize)
{
	Assert(nItemSize <= TSQUEUE_MAX_ITEM_SIZE);
	uint64 words[TSQUEUE_MAX_ITEM_SIZE / 8] = {};
	size_t nWords = (nItemSize + 7) / 8;
	memcpy(words, pItem, nItemSize < sizeof(words) ? nItemSize : sizeof(words));
	uint64 *pDst = ItemWords(pNode, nItemOffset);
	for (size_t i = 0; i < nWords && i < D_ARRAYSIZE(words); ++i)
		__atomic_store_n(&pDst[i], words[i], __ATOMIC_RELAXED);
}
