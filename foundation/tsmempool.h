#pragma once
// Fixed-size blocks for several threads at once. Free blocks sit on a
// lock-free list, so allocation and release take no lock; only growing the
// pool by a new block set and purging it run under the mutex.
//
// In front of the shared list each thread keeps a small stack of the blocks it
// freed, which its next allocations take back without touching any shared
// cache line. Cached blocks count as free: CubSizeInUse and the purges see
// through the caches. A purge, and a pool large enough to purge itself, shut
// the caches and move their blocks back to the shared list; the owner's fast
// path and the purge meet through an asymmetric barrier (membarrier), so the
// fast path needs no atomic read-modify-write. Where the kernel lacks it the
// caches stay off. A thread's cached blocks go back when the thread exits.
#include "foundation/basetypes.h"
#include "foundation/threadtools.h"
#include "foundation/tslist.h"

#include <atomic>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

class CThreadSafeMemoryPool
{
public:
	// nGrowMode 1: each new set holds (sets so far + 1) × nBlocksPerGrow
	// blocks; other modes: nBlocksPerGrow blocks.
	CThreadSafeMemoryPool(int32 nBlockSize, int32 nBlocksPerGrow, int32 nGrowMode);
	// Frees everything; blocks still in use become invalid.
	~CThreadSafeMemoryPool();
	CThreadSafeMemoryPool(const CThreadSafeMemoryPool &) = delete;
	CThreadSafeMemoryPool(CThreadSafeMemoryPool &&) = delete;
	CThreadSafeMemoryPool &operator=(const CThreadSafeMemoryPool &) = delete;

	void *Alloc();
	// Null when nAmount exceeds the block size.
	void *Alloc(uint32 nAmount);
	// Blocks from this pool only, each once. The last block to come back to
	// a large pool purges it.
	void Free(void *pBlock);
	void Free(void *pBlock, int32 nSize);
	bool PurgeIfNotInUse();

	// Exact while no thread allocates or frees at the same moment.
	int64 CubSizeInUse() const;
	int32 CubBlockSize() const { return m_cubBlockSize; }
	int64 CubTotalSize() const { return m_cubTotalSize.load(std::memory_order_relaxed); }
	int32 NumBlockSets() const { return m_nBlockSets.load(std::memory_order_relaxed); }

	// A pool this large purges itself when its last block in use comes back.
	static constexpr int64 k_cubAutoPurgeSize = 0x500000;
	static constexpr int32 k_nAutoPurgeBlockSets = 10;
	static constexpr int32 k_nPurgeMark = 0x4000FFFF;
	// Blocks one thread keeps for itself; a full cache hands half back.
	static constexpr int32 k_nThreadCacheBlocks = 32;

	// One thread's blocks of one pool.
	struct ThreadCache_t
	{
		// Set by the owner around each use; a drain waits until it is clear.
		std::atomic<int32> m_nBusy{0};
		std::atomic<int32> m_nCount{0};
		std::atomic<void *> m_rgpBlocks[k_nThreadCacheBlocks];
		// Null once the pool is gone (under the registry mutex).
		CThreadSafeMemoryPool *m_pPool = nullptr;
		uint64 m_unSerial = 0;
	};
	// Gives a cache's blocks back (when its pool still lives) and frees it. Run at
	// thread exit.
	static void ReleaseThreadCache(ThreadCache_t *pCache);

	struct BlockSet_t
	{
		void *pBlockSet;
		size_t cubSize;
	};

private:
	// The calling thread's cache of the pool it used last; the inline paths try it first.
	__attribute__((visibility("hidden"))) static constinit thread_local ThreadCache_t *s_pHotCache;

	// Owner only. A block from the cache, or null when it is empty or blocked.
	void *PopCached(ThreadCache_t *pCache);
	// Owner only. False when the cache is full or blocked.
	bool BPushCached(ThreadCache_t *pCache, void *pBlock);
	void *AllocSlow();
	void FreeSlow(void *pBlock);
	void *PopNextEntry();
	void ReleaseInUse(int nBlocks = 1);
	bool BShouldPurge() const;
	void *AllocShared();
	void FreeShared(void *pBlock);
	ThreadCache_t *LocalCache();
	ThreadCache_t *NewLocalCache();
	// Under the mutex.
	void BlockAndDrainCaches();
	int DrainCache(ThreadCache_t *pCache);

	mutable KorvaThreadTools::CThreadMutex m_mutex;
	int32 m_nGrowMode;
	int32 m_cubBlockSize;
	int32 m_nBlocksPerGrow;
	KorvaThreadTools::CInterlockedIntT<int> m_cBlocksInUse;
	std::atomic<int64> m_cubTotalSize{0};
	std::atomic<int32> m_nBlockSets{0};
	std::vector<BlockSet_t> m_BlockSets;
	CTSListBase *m_pFreeList;
	// Set while the caches may not be used (a purge, or a pool that purges itself).
	std::atomic<bool> m_bCachesBlocked{false};
	// Never reused, so a thread's cache of a dead pool never matches a new one.
	uint64 m_unSerial;
	// Under the mutex.
	std::vector<ThreadCache_t *> m_vecCaches;
};

inline void *CThreadSafeMemoryPool::PopCached(ThreadCache_t *pCache)
{
	void *pBlock = nullptr;
	pCache->m_nBusy.store(1, std::memory_order_relaxed);
	// Only the compiler must keep the store before the load: a drain's membarrier
	// orders them on the processor.
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (!m_bCachesBlocked.load(std::memory_order_acquire))
	{
		const int32 nCount = pCache->m_nCount.load(std::memory_order_relaxed);
		if (nCount > 0)
		{
			pBlock = pCache->m_rgpBlocks[nCount - 1].load(std::memory_order_relaxed);
			pCache->m_nCount.store(nCount - 1, std::memory_order_relaxed);
		}
	}
	pCache->m_nBusy.store(0, std::memory_order_release);
	if (pBlock)
		POOL_UNPOISON(pBlock, size_t(m_cubBlockSize));
	return pBlock;
}

inline bool CThreadSafeMemoryPool::BPushCached(ThreadCache_t *pCache, void *pBlock)
{
	bool bCached = false;
	pCache->m_nBusy.store(1, std::memory_order_relaxed);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (!m_bCachesBlocked.load(std::memory_order_acquire))
	{
		const int32 nCount = pCache->m_nCount.load(std::memory_order_relaxed);
		if (nCount < k_nThreadCacheBlocks)
		{
			POOL_POISON(pBlock, size_t(m_cubBlockSize));
			pCache->m_rgpBlocks[nCount].store(pBlock, std::memory_order_relaxed);
			pCache->m_nCount.store(nCount + 1, std::memory_order_relaxed);
			bCached = true;
		}
	}
	pCache->m_nBusy.store(0, std::memory_order_release);
	return bCached;
}

inline void *CThreadSafeMemoryPool::Alloc()
{
	ThreadCache_t *pCache = s_pHotCache;
	if (pCache && pCache->m_unSerial == m_unSerial)
	{
		if (void *pBlock = PopCached(pCache))
			return pBlock;
	}
	return AllocSlow();
}

inline void CThreadSafeMemoryPool::Free(void *pBlock)
{
	ThreadCache_t *pCache = s_pHotCache;
	// A block must be handed out to come back: the in-use count, less this thread's
	// cached blocks, must stay positive (a foreign or doubly freed block is refused
	// on the slow path).
	if (pBlock && pCache && pCache->m_unSerial == m_unSerial &&
	    m_cBlocksInUse.GetRaw() - pCache->m_nCount.load(std::memory_order_relaxed) > 0 &&
	    BPushCached(pCache, pBlock))
		return;
	FreeSlow(pBlock);
}

// Constructs a T in each block it hands out and destroys it on release.
template <typename T> class CThreadSafeClassMemoryPool : public CThreadSafeMemoryPool
{
public:
	CThreadSafeClassMemoryPool(int32 nBlocksPerGrow, int32 nGrowMode)
	    : CThreadSafeMemoryPool((int32)sizeof(T), nBlocksPerGrow, nGrowMode)
	{
		static_assert(alignof(T) <= TSLIST_NODE_ALIGNMENT, "pool blocks are 8-byte aligned");
	}

	T *Alloc()
	{
		void *pBlock = CThreadSafeMemoryPool::Alloc();
		return pBlock ? new (pBlock) T() : nullptr;
	}

	void Free(T *pObject)
	{
		if (!pObject)
		{
			AssertMsg(false, "CThreadSafeClassMemoryPool: Free of null");
			return;
		}
		pObject->~T();
		CThreadSafeMemoryPool::Free(pObject);
	}
};
