#include "foundation/tsmempool.h"
#include "foundation/dbg.h"
#include "foundation/memalloc.h"

#include <climits>
#include <mutex>

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef TSLNodeBase_t FreeListItem_t;

constinit thread_local CThreadSafeMemoryPool::ThreadCache_t *CThreadSafeMemoryPool::s_pHotCache = nullptr;

namespace
{
// Guards each cache's pool pointer against the pool's destructor and the thread's exit.
std::mutex &CacheRegistryMutex()
{
	static std::mutex *s_pMutex = new std::mutex;
	return *s_pMutex;
}

std::atomic<uint64> s_unNextPoolSerial{1};

constexpr int k_nMaxThreadCaches = 8;

// Plain data, so that it stays readable while other thread-local objects are torn down.
struct ThreadCacheList_t
{
	CThreadSafeMemoryPool::ThreadCache_t *m_rgpCaches[k_nMaxThreadCaches];
	int m_nCaches;
	bool m_bExited;
};
thread_local ThreadCacheList_t t_CacheList;

struct ThreadCacheReleaser_t
{
	~ThreadCacheReleaser_t()
	{
		t_CacheList.m_bExited = true;
		for (int i = 0; i < t_CacheList.m_nCaches; ++i)
			CThreadSafeMemoryPool::ReleaseThreadCache(t_CacheList.m_rgpCaches[i]);
		t_CacheList.m_nCaches = 0;
	}
};
thread_local ThreadCacheReleaser_t t_CacheReleaser;

// The fast path only orders its own store before its load for the compiler; the
// drain's membarrier makes every running thread pass a full barrier.
bool BMembarrierReady()
{
	static const bool s_bReady = [] {
		const long nCommands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0);
		if (nCommands < 0 || !(nCommands & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
			return false;
		return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) == 0;
	}();
	return s_bReady;
}

void Membarrier()
{
	const long nResult = syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
	AssertFatal(nResult == 0);
}

// A free block stays poisoned behind its list link, so the sanitizer catches a use after
// release; the link itself must stay readable for the lock-free pop.
void PoisonFreeBlock(void *pBlock, int32 cubBlock)
{
	POOL_POISON(static_cast<char *>(pBlock) + sizeof(FreeListItem_t), size_t(cubBlock) - sizeof(FreeListItem_t));
}
} // namespace

CThreadSafeMemoryPool::CThreadSafeMemoryPool(int32 nBlockSize, int32 nBlocksPerGrow, int32 nGrowMode)
    : m_nGrowMode(nGrowMode), m_nBlocksPerGrow(nBlocksPerGrow), m_unSerial(s_unNextPoolSerial.fetch_add(1))
{
	int64 blockSize = ((int64)nBlockSize + TSLIST_NODE_ALIGNMENT - 1) & ~(int64)(TSLIST_NODE_ALIGNMENT - 1);
	AssertMsg(blockSize % TSLIST_NODE_ALIGNMENT == 0, "blockSize % TSLIST_NODE_ALIGNMENT == 0");
	AssertMsg(blockSize > (int64)sizeof(FreeListItem_t), "blockSize > sizeof(FreeListItem_t)");
	// A free block must at least hold the list's link, and stay aligned for it.
	if (blockSize < (int64)sizeof(FreeListItem_t))
		blockSize = sizeof(FreeListItem_t);
	if (blockSize < TSLIST_NODE_ALIGNMENT)
		blockSize = TSLIST_NODE_ALIGNMENT;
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
	{
		// The threads free their caches when they exit; the blocks die with the sets.
		std::lock_guard<std::mutex> lock(CacheRegistryMutex());
		for (ThreadCache_t *pCache : m_vecCaches)
			pCache->m_pPool = nullptr;
	}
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

void CThreadSafeMemoryPool::ReleaseInUse(int nBlocks)
{
	if ((m_cBlocksInUse -= nBlocks) - nBlocks != 0 || !BShouldPurge())
		return;
	m_mutex.Lock();
	if (m_cBlocksInUse == 0 && BShouldPurge())
		PurgeIfNotInUse();
	m_mutex.Unlock();
}

CThreadSafeMemoryPool::ThreadCache_t *CThreadSafeMemoryPool::LocalCache()
{
	ThreadCacheList_t &list = t_CacheList;
	for (int i = 0; i < list.m_nCaches; ++i)
	{
		if (list.m_rgpCaches[i]->m_unSerial == m_unSerial)
		{
			s_pHotCache = list.m_rgpCaches[i];
			return s_pHotCache;
		}
	}
	if (list.m_bExited || !BMembarrierReady())
		return nullptr;
	ThreadCache_t *pCache = NewLocalCache();
	if (pCache)
		s_pHotCache = pCache;
	return pCache;
}

CThreadSafeMemoryPool::ThreadCache_t *CThreadSafeMemoryPool::NewLocalCache()
{
	ThreadCacheList_t &list = t_CacheList;
	// The releaser must exist before the first cache so that the thread's exit frees it.
	(void)&t_CacheReleaser;
	std::lock_guard<std::mutex> lock(CacheRegistryMutex());
	int nSlot = list.m_nCaches;
	if (nSlot == k_nMaxThreadCaches)
	{
		// Reuse the slot of a dead pool, if any.
		for (nSlot = 0; nSlot < k_nMaxThreadCaches && list.m_rgpCaches[nSlot]->m_pPool; ++nSlot)
		{
		}
		if (nSlot == k_nMaxThreadCaches)
			return nullptr;
		if (s_pHotCache == list.m_rgpCaches[nSlot])
			s_pHotCache = nullptr;
		delete list.m_rgpCaches[nSlot];
	}
	ThreadCache_t *pCache = new (std::nothrow) ThreadCache_t;
	if (!pCache)
		return nullptr;
	pCache->m_pPool = this;
	pCache->m_unSerial = m_unSerial;
	m_mutex.Lock();
	m_vecCaches.push_back(pCache);
	m_mutex.Unlock();
	list.m_rgpCaches[nSlot] = pCache;
	if (nSlot == list.m_nCaches)
		++list.m_nCaches;
	return pCache;
}

void CThreadSafeMemoryPool::ReleaseThreadCache(ThreadCache_t *pCache)
{
	if (s_pHotCache == pCache)
		s_pHotCache = nullptr;
	{
		std::lock_guard<std::mutex> lock(CacheRegistryMutex());
		if (CThreadSafeMemoryPool *pPool = pCache->m_pPool)
		{
			pPool->m_mutex.Lock();
			const int nBlocks = pPool->DrainCache(pCache);
			pPool->m_cBlocksInUse -= nBlocks;
			for (size_t i = 0; i < pPool->m_vecCaches.size(); ++i)
			{
				if (pPool->m_vecCaches[i] == pCache)
				{
					pPool->m_vecCaches.erase(pPool->m_vecCaches.begin() + long(i));
					break;
				}
			}
			pPool->m_mutex.Unlock();
		}
	}
	delete pCache;
}

// Moves a cache's blocks to the shared list and returns how many; the caller lowers the
// in-use count. Under the mutex, with the owner out of the cache.
int CThreadSafeMemoryPool::DrainCache(ThreadCache_t *pCache)
{
	const int nBlocks = pCache->m_nCount.load(std::memory_order_relaxed);
	for (int i = 0; i < nBlocks; ++i)
	{
		void *pBlock = pCache->m_rgpBlocks[i].load(std::memory_order_relaxed);
		POOL_UNPOISON(pBlock, size_t(m_cubBlockSize));
		PoisonFreeBlock(pBlock, m_cubBlockSize);
		m_pFreeList->Push(static_cast<TSLNodeBase_t *>(pBlock));
	}
	pCache->m_nCount.store(0, std::memory_order_relaxed);
	return nBlocks;
}

void CThreadSafeMemoryPool::BlockAndDrainCaches()
{
	m_bCachesBlocked.store(true, std::memory_order_seq_cst);
	if (m_vecCaches.empty())
		return;
	Membarrier();
	int nBlocks = 0;
	for (ThreadCache_t *pCache : m_vecCaches)
	{
		// An owner inside its cache leaves within a few instructions and then sees the block.
		while (pCache->m_nBusy.load(std::memory_order_acquire))
			sched_yield();
		nBlocks += DrainCache(pCache);
	}
	m_cBlocksInUse -= nBlocks;
}

int64 CThreadSafeMemoryPool::CubSizeInUse() const
{
	m_mutex.Lock();
	int64 nInUse = m_cBlocksInUse.GetRaw();
	for (const ThreadCache_t *pCache : m_vecCaches)
		nInUse -= pCache->m_nCount.load(std::memory_order_relaxed);
	m_mutex.Unlock();
	return nInUse * m_cubBlockSize;
}

void *CThreadSafeMemoryPool::AllocSlow()
{
	if (ThreadCache_t *pCache = LocalCache())
	{
		if (void *pBlock = PopCached(pCache))
			return pBlock;
	}
	return AllocShared();
}

void *CThreadSafeMemoryPool::AllocShared()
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
	// From now on the pool purges itself when its last block comes back, which the
	// caches would hold up.
	if (BShouldPurge() && !m_bCachesBlocked.load(std::memory_order_relaxed))
		BlockAndDrainCaches();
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

void CThreadSafeMemoryPool::FreeSlow(void *pBlock)
{
	if (!pBlock)
	{
		AssertMsg(false, "CThreadSafeMemoryPool: Free of null");
		return;
	}
	ThreadCache_t *pCache = LocalCache();
	// Blocks in this thread's cache are not handed out.
	const int32 nOwnCached = pCache ? pCache->m_nCount.load(std::memory_order_relaxed) : 0;
	if (m_cBlocksInUse.GetRaw() - nOwnCached <= 0)
	{
		// Nothing is handed out: the block is foreign or freed twice, and
		// listing it would hand it out twice.
		AssertMsg(false, "m_cBlocksInUse.GetRaw() > 0");
		return;
	}
	if (pCache && !BPushCached(pCache, pBlock))
	{
		pCache->m_nBusy.store(1, std::memory_order_relaxed);
		std::atomic_signal_fence(std::memory_order_seq_cst);
		const int32 nCount = pCache->m_nCount.load(std::memory_order_relaxed);
		if (!m_bCachesBlocked.load(std::memory_order_acquire) && nCount == k_nThreadCacheBlocks)
		{
			// Full: the older half goes back to the shared list with this block.
			void *rgpSpill[k_nThreadCacheBlocks / 2];
			const int32 nSpill = k_nThreadCacheBlocks / 2;
			for (int32 i = 0; i < nSpill; ++i)
				rgpSpill[i] = pCache->m_rgpBlocks[i].load(std::memory_order_relaxed);
			for (int32 i = nSpill; i < nCount; ++i)
				pCache->m_rgpBlocks[i - nSpill].store(pCache->m_rgpBlocks[i].load(std::memory_order_relaxed),
				                                      std::memory_order_relaxed);
			pCache->m_nCount.store(nCount - nSpill, std::memory_order_relaxed);
			pCache->m_nBusy.store(0, std::memory_order_release);
			for (int32 i = 0; i < nSpill; ++i)
			{
				POOL_UNPOISON(rgpSpill[i], size_t(m_cubBlockSize));
				PoisonFreeBlock(rgpSpill[i], m_cubBlockSize);
				m_pFreeList->Push(static_cast<TSLNodeBase_t *>(rgpSpill[i]));
			}
			ReleaseInUse(nSpill);
		}
		else
		{
			pCache->m_nBusy.store(0, std::memory_order_release);
		}
		FreeShared(pBlock);
		return;
	}
	if (!pCache)
		FreeShared(pBlock);
}

void CThreadSafeMemoryPool::FreeShared(void *pBlock)
{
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
	const bool bWasBlocked = m_bCachesBlocked.load(std::memory_order_relaxed);
	if (!bWasBlocked)
		BlockAndDrainCaches();
	if (!m_cBlocksInUse.AssignIf(0, k_nPurgeMark))
	{
		if (!bWasBlocked)
			m_bCachesBlocked.store(false, std::memory_order_release);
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
	// An empty pool is small again.
	m_bCachesBlocked.store(false, std::memory_order_release);
	m_mutex.Unlock();
	return true;
}
