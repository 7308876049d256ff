#include "foundation/tsmempool.h"
#include "foundation/dbg.h"
#include "foundation/memalloc.h"

#include <climits>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

typedef TSLNodeBase_t FreeListItem_t;

namespace
{
// A free block stays poisoned behind its list link, so the sanitizer catches a use after
// release; the link itself must stay readable for the lock-free pop.
void PoisonFreeBlock(void *pBlock, int32 cubBlock)
{
	POOL_POISON(static_cast<char *>(pBlock) + sizeof(FreeListItem_t), size_t(cubBlock) - sizeof(FreeListItem_t));
}
} // namespace

CThreadSafeMemoryPool::CThreadSafeMemoryPool(int32 nBlockSize, int32 nBlocksPerGrow, int32 nGrowMode)
    : m_nGrowMode(nGrowMode), m_nBlocksPerGrow(nBlocksPerGrow)
{
	int64 blockSize = ((int64)nBlockSize + TSLIST_NODE_ALIGNMENT - 1) & ~(int64)(TSLIST_NODE_ALIGNMENT - 1);
	AssertMsg(blockSize % TSLIST_NODE_ALIGNMENT == 0, "blockSize % TSLIST_NODE_ALIGNMENT == 0");
	AssertMsg(blockSize > (int64)sizeof(FreeListItem_t), "blockSize > sizeof(FreeListItem_t)");
	// A free block must at least hold the list's link.
	if (blockSize < (int64)sizeof(FreeListItem_t))
		blockSize = sizeof(FreeListItem_t);
	if (blockSize > (INT32_MAX & ~(TSLIST_NODE_ALIGNMENT - 1)))
		blockSize = INT32_MAX & ~(TSLIST_NODE_ALIGNMENT - 1);
	m_cubBlockSize = (int32)blockSize;
	if (m_nBlocksPerGrow < 1)
	{
		AssertMsg(false, "CThreadSafeMemoryPool: blocks per grow must be positive");
		m_nBlocksPerGrow = 1;
	}
	m_pFreeList = new CTSListBase;
	AssertFatal(m_pFreeList);
}

CThreadSafeMemoryPool::~CThreadSafeMemoryPool()
{
	for (const BlockSet_t &set : m_BlockSets)
	{
		POOL_UNPOISON(set.pBlockSet, set.cubSize);
		MemAlloc_FreeAligned(set.pBlockSet);
	}
	delete m_pFreeList;
}

bool CThreadSafeMemoryPool::BShouldPurge() const
{
	return CubTotalSize() >= k_cubAutoPurgeSize && NumBlockSets() >= k_nAutoPurgeBlockSets;
}

// The in-use count is raised before the pop, so a purge (which needs the
// count at 0) cannot free the block sets while this pop reads a block's link.
void *CThreadSafeMemoryPool::PopNextEntry()
{
	int nBefore = m_cBlocksInUse++;
	if (nBefore & 0x40000000)
	{
		// A purge is running.
		ReleaseInUse();
		return nullptr;
	}
	TSLNodeBase_t *pBlock = m_pFreeList->Pop();
	if (!pBlock)
	{
		ReleaseInUse();
		return nullptr;
	}
	POOL_UNPOISON(pBlock, size_t(m_cubBlockSize));
	return pBlock;
}

void CThreadSafeMemoryPool::ReleaseInUse()
{
	if (--m_cBlocksInUse != 0 || !BShouldPurge())
		return;
	m_mutex.Lock();
	if (m_cBlocksInUse == 0 && BShouldPurge())
		PurgeIfNotInUse();
	m_mutex.Unlock();
}

void *CThreadSafeMemoryPool::Alloc()
{
	if (void *pBlock = PopNextEntry())
		return pBlock;

	m_mutex.Lock();
	// Another thread may have grown the pool while this one waited.
	void *pBlock = PopNextEntry();
	if (pBlock)
	{
		m_mutex.Unlock();
		return pBlock;
	}

	size_t cubSet = (size_t)m_nBlocksPerGrow * (size_t)m_cubBlockSize;
	if (m_nGrowMode == 1)
		cubSet *= m_BlockSets.size() + 1;
	char *pSet = static_cast<char *>(MemAlloc_AllocAligned(cubSet, TSLIST_NODE_ALIGNMENT));
	if (!pSet)
	{
		m_mutex.Unlock();
		AssertMsg(false, "Failed MemAlloc_AllocAligned in CThreadSafeMemoryPool::Alloc, out of memory?");
		return nullptr;
	}
	m_BlockSets.push_back(BlockSet_t{pSet, cubSet});
	m_cubTotalSize.fetch_add((int64)cubSet, std::memory_order_relaxed);
	m_nBlockSets.store((int32)m_BlockSets.size(), std::memory_order_relaxed);

	// Ascending order: the highest block is popped next.
	size_t nBlocks = cubSet / (size_t)m_cubBlockSize;
	for (size_t i = 1; i < nBlocks; ++i)
	{
		char *pBlock = pSet + i * (size_t)m_cubBlockSize;
		PoisonFreeBlock(pBlock, m_cubBlockSize);
		m_pFreeList->Push(reinterpret_cast<TSLNodeBase_t *>(pBlock));
	}

	++m_cBlocksInUse;
	m_mutex.Unlock();
	return pSet;
}

void *CThreadSafeMemoryPool::Alloc(uint32 nAmount)
{
	if ((int64)nAmount > m_cubBlockSize)
	{
		// A smaller block would be overrun by its user.
		AssertMsg(false, "(int)amount <= m_cubBlockSize");
		return nullptr;
	}
	return Alloc();
}

void CThreadSafeMemoryPool::Free(void *pBlock)
{
	if (!pBlock)
	{
		AssertMsg(false, "CThreadSafeMemoryPool: Free of null");
		return;
	}
	if (m_cBlocksInUse.GetRaw() <= 0)
	{
		// Nothing is handed out: the block is foreign or freed twice, and
		// listing it would hand it out twice.
		AssertMsg(false, "m_cBlocksInUse.GetRaw() > 0");
		return;
	}
	// Poisoned before it is listed: once listed, another thread may take it at once.
	PoisonFreeBlock(pBlock, m_cubBlockSize);
	m_pFreeList->Push(static_cast<TSLNodeBase_t *>(pBlock));
	ReleaseInUse();
}

void CThreadSafeMemoryPool::Free(void *pBlock, int32)
{
	Free(pBlock);
}

bool CThreadSafeMemoryPool::PurgeIfNotInUse()
{
	m_mutex.Lock();
	if (!m_cBlocksInUse.AssignIf(0, k_nPurgeMark))
	{
		m_mutex.Unlock();
		return false;
	}
	for (const BlockSet_t &set : m_BlockSets)
	{
		POOL_UNPOISON(set.pBlockSet, set.cubSize);
		MemAlloc_FreeAligned(set.pBlockSet);
	}
	// The listed blocks lay in the sets just freed.
	m_pFreeList->Detach();
	m_cubTotalSize.store(0, std::memory_order_relaxed);
	m_BlockSets.clear();
	m_nBlockSets.store(0, std::memory_order_relaxed);
	// Take the mark off without losing the reservations of pops that saw it
	// and are backing out.
	m_cBlocksInUse -= k_nPurgeMark;
	m_mutex.Unlock();
	return true;
}
