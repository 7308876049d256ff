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

	// One thread's blocks of one pool; opaque outside the pool.
	struct ThreadCache_t;
	// Gives a cache's blocks back (when its pool still lives) and frees it. Run at
	// thread exit.
	static void ReleaseThreadCache(ThreadCache_t *pCache);

	struct BlockSet_t
	{
		void *pBlockSet;
		size_t cubSize;
	};

private:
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
