#pragma once
// Lock-free LIFO list and FIFO queue for handing items between threads.
//
// A head is a node pointer and a counter swapped together by one double-word
// compare-and-swap (16 bytes with 64-bit pointers, 8 with 32-bit ones), so a node that leaves and re-enters a list between a
// thread's read and its swap changes the counter and the swap fails.
// Nodes read by a slow thread must stay valid memory while the list or queue
// lives: popped nodes are recycled, not returned to the heap.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"
#include "foundation/memalloc.h"
#include "foundation/threadtools.h"

#include <cstring>
#include <new>
#include <type_traits>

#if __SIZEOF_POINTER__ == 8
#define TSLIST_HEAD_ALIGNMENT 16
typedef uint64 TSLCounter_t;
#elif __SIZEOF_POINTER__ == 4
#define TSLIST_HEAD_ALIGNMENT 8
typedef uint32 TSLCounter_t;
#else
#error "lock-free list needs 32- or 64-bit pointers"
#endif
#define TSLIST_NODE_ALIGNMENT 8

struct TSLNodeBase_t
{
	TSLNodeBase_t *Next;
};

// For a list the counter holds the depth in its low half and a push sequence
// in its high half (32 bits each with 64-bit pointers, 16 with 32-bit ones);
// for a queue end it is one running sequence.
struct alignas(TSLIST_HEAD_ALIGNMENT) TSLHead_t
{
	TSLNodeBase_t *Next;
	TSLCounter_t Counter;
};
static_assert(sizeof(TSLHead_t) == 2 * sizeof(void *), "a head is swapped as one double-word value");
static_assert(sizeof(TSLHead_t) == TSLIST_HEAD_ALIGNMENT, "a head is aligned to its own size");

void TSListBase_Init(TSLHead_t *pHead);
void TSListBase_Push(TSLHead_t *pHead, TSLNodeBase_t *pNode);
// Null when the list is empty.
TSLNodeBase_t *TSListBase_Pop(TSLHead_t *pHead);
// Replaces top and depth in one step, keeping the sequence; returns the old
// top and, when asked, the old depth.
TSLNodeBase_t *TSListBase_SwapList(TSLHead_t *pHead, TSLNodeBase_t *pNewTop, uint32 nNewDepth,
                                   uint32 *pOldDepth = nullptr);
uint32 TSListBase_Depth(const TSLHead_t *pHead);
uint32 TSListBase_Sequence(const TSLHead_t *pHead);

class CTSListBase
{
public:
	CTSListBase() { TSListBase_Init(&m_Head); }
	// The owner releases the nodes.
	~CTSListBase() = default;
	CTSListBase(const CTSListBase &) = delete;
	CTSListBase &operator=(const CTSListBase &) = delete;

	void Push(TSLNodeBase_t *pNode) { TSListBase_Push(&m_Head, pNode); }
	TSLNodeBase_t *Pop() { return TSListBase_Pop(&m_Head); }
	TSLNodeBase_t *Detach(uint32 *pOldDepth = nullptr) { return TSListBase_SwapList(&m_Head, nullptr, 0, pOldDepth); }
	uint32 Count() const { return TSListBase_Depth(&m_Head); }
	uint32 Sequence() const { return TSListBase_Sequence(&m_Head); }
	TSLHead_t *Head() { return &m_Head; }

	// Heap instances keep the head's alignment; null when out of memory.
	static void *operator new(size_t nSize) noexcept { return MemAlloc_AllocAligned(nSize, TSLIST_HEAD_ALIGNMENT); }
	static void operator delete(void *p) { MemAlloc_FreeAligned(p); }

private:
	TSLHead_t m_Head;
};

// A node carrying one item, stored as whole 8-byte words so that readers
// racing with a recycle read them atomically. The link comes first, so a
// node pointer converts to its link pointer and back.
template <typename T> struct TSLNodeTemplate_t
{
	static constexpr size_t k_nWords = (sizeof(T) + 7) / 8;
	TSLNodeBase_t Link;
	uint64 Words[k_nWords];

	static TSLNodeBase_t *ToLink(TSLNodeTemplate_t *p) { return reinterpret_cast<TSLNodeBase_t *>(p); }
	static TSLNodeTemplate_t *FromLink(TSLNodeBase_t *p) { return reinterpret_cast<TSLNodeTemplate_t *>(p); }
};

// Layout shared by every queue: dummy-node head, tail, spare nodes. The end
// marker is the address of the tail field. Each sits on its own cache line,
// so consumers (head) and producers (tail) do not evict each other.
constexpr size_t TSQUEUE_LINE = 64;
struct TSQueueHeads_t
{
	alignas(TSQUEUE_LINE) TSLHead_t Head;
	alignas(TSQUEUE_LINE) TSLHead_t Tail;
	alignas(TSQUEUE_LINE) CTSListBase FreeNodes;
};

constexpr size_t TSQUEUE_MAX_ITEM_SIZE = 64;

void TSQueueBase_Init(TSQueueHeads_t *pQueue, TSLNodeBase_t *pDummy);
void TSQueueBase_Push(TSQueueHeads_t *pQueue, TSLNodeBase_t *pNode);
// Returns the node that held the first item, with the item copied to the
// given offset; null when empty.
TSLNodeBase_t *TSQueueBase_Pop(TSQueueHeads_t *pQueue, size_t nItemOffset, size_t nItemSize);
// Copies the first item to pDest and puts the freed node on the spare list.
bool TSQueue_PopIntoFreeList(TSQueueHeads_t *pQueue, void *pDest, size_t nItemOffset, size_t nItemSize);
// Only for tear-down, when no other thread uses the queue.
TSLNodeBase_t *TSQueueBase_UnsafeDummy(TSQueueHeads_t *pQueue);
// Writes an item into a node that is not yet (or no longer) visible to others.
void TSQueueBase_StoreItem(TSLNodeBase_t *pNode, size_t nItemOffset, const void *pItem, size_t nItemSize);

// Lock-free FIFO queue; any number of threads may push and pop.
template <typename T> class CTSQueue
{
	static_assert(std::is_trivially_copyable_v<T>, "queue items are copied as raw words");
	static_assert(sizeof(T) <= TSQUEUE_MAX_ITEM_SIZE, "queue items are small");

public:
	typedef TSLNodeTemplate_t<T> Node_t;

	static_assert(std::is_standard_layout_v<Node_t>, "the item offset is taken with offsetof");

	explicit CTSQueue(Node_t *pInitialDummy = nullptr)
	{
		Node_t *pDummy = pInitialDummy ? pInitialDummy : AllocNode();
		AssertFatal(pDummy);
		TSQueueBase_Init(&m_Queue, Node_t::ToLink(pDummy));
	}
	~CTSQueue()
	{
		Purge();
		MemAlloc_FreeAligned(TSQueueBase_UnsafeDummy(&m_Queue));
	}
	CTSQueue(const CTSQueue &) = delete;
	CTSQueue &operator=(const CTSQueue &) = delete;

	// False (the item is not queued) only when no node can be allocated.
	bool PushItem(const T &item)
	{
		Node_t *pNode = AllocNode();
		if (!pNode)
		{
			AssertMsg(false, "CTSQueue: out of memory");
			return false;
		}
		TSQueueBase_StoreItem(Node_t::ToLink(pNode), offsetof(Node_t, Words), &item, sizeof(T));
		TSQueueBase_Push(&m_Queue, Node_t::ToLink(pNode));
		++m_Count;
		return true;
	}

	bool PopItem(T *pOut)
	{
		if (!pOut)
		{
			AssertMsg(false, "CTSQueue: PopItem without a destination");
			return false;
		}
		if (!TSQueue_PopIntoFreeList(&m_Queue, pOut, offsetof(Node_t, Words), sizeof(T)))
		{
			memset((void *)pOut, 0, sizeof(T));
			return false;
		}
		--m_Count;
		return true;
	}

	// Trails the contents; never below 0.
	int Count() const
	{
		int n = m_Count;
		return n < 0 ? 0 : n;
	}

	// Tear-down only: drops every item and returns every spare node.
	void Purge()
	{
		while (TSLNodeBase_t *pNode = TSQueueBase_Pop(&m_Queue, offsetof(Node_t, Words), sizeof(T)))
		{
			--m_Count;
			MemAlloc_FreeAligned(pNode);
		}
		Assert(m_Count == 0);
		while (TSLNodeBase_t *pNode = m_Queue.FreeNodes.Pop())
			MemAlloc_FreeAligned(pNode);
		TSLNodeBase_t *pNode = TSQueueBase_UnsafeDummy(&m_Queue);
		Assert(pNode && pNode->Next == QueueEnd());
	}

	TSLNodeBase_t *QueueEnd() { return reinterpret_cast<TSLNodeBase_t *>(&m_Queue.Tail); }

private:
	Node_t *AllocNode()
	{
		if (TSLNodeBase_t *pNode = m_Queue.FreeNodes.Pop())
			return Node_t::FromLink(pNode);
		void *pMem = MemAlloc_AllocAligned(sizeof(Node_t), TSLIST_NODE_ALIGNMENT);
		return pMem ? new (pMem) Node_t() : nullptr;
	}

	TSQueueHeads_t m_Queue;
	alignas(TSQUEUE_LINE) KorvaThreadTools::CInterlockedIntT<int> m_Count;
};

// Lock-free LIFO list of items; nodes are recycled through a spare list and
// released when the list is destroyed.
template <typename T> class CTSList
{
	static_assert(std::is_trivially_copyable_v<T>, "list items are copied as raw bytes");

public:
	CTSList() = default;
	~CTSList()
	{
		for (CTSListBase *pList : {&m_Items, &m_FreeNodes})
			while (TSLNodeBase_t *pNode = pList->Pop())
				MemAlloc_FreeAligned(pNode);
	}
	CTSList(const CTSList &) = delete;
	CTSList &operator=(const CTSList &) = delete;

	bool PushItem(const T &item)
	{
		Node_t *pNode = static_cast<Node_t *>(m_FreeNodes.Pop());
		if (!pNode)
		{
			void *pMem = MemAlloc_AllocAligned(sizeof(Node_t), TSLIST_NODE_ALIGNMENT);
			if (!pMem)
			{
				AssertMsg(false, "CTSList: out of memory");
				return false;
			}
			pNode = new (pMem) Node_t();
		}
		memcpy((void *)&pNode->Item, &item, sizeof(T));
		m_Items.Push(pNode);
		return true;
	}

	bool PopItem(T *pOut)
	{
		if (!pOut)
		{
			AssertMsg(false, "CTSList: PopItem without a destination");
			return false;
		}
		Node_t *pNode = static_cast<Node_t *>(m_Items.Pop());
		if (!pNode)
			return false;
		memcpy((void *)pOut, &pNode->Item, sizeof(T));
		m_FreeNodes.Push(pNode);
		return true;
	}

	uint32 Count() const { return m_Items.Count(); }

private:
	struct Node_t : public TSLNodeBase_t
	{
		T Item;
	};

	CTSListBase m_Items;
	CTSListBase m_FreeNodes;
};
