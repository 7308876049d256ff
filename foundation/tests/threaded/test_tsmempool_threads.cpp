#include "foundation/tsmempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace
{
class CBarrier
{
public:
	explicit CBarrier(int n) : m_n(n) {}
	void Arrive()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		int gen = m_gen;
		if (++m_waiting == m_n)
		{
			m_waiting = 0;
			++m_gen;
			m_cv.notify_all();
			return;
		}
		m_cv.wait(lock, [&] { return gen != m_gen; });
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_cv;
	int m_n, m_waiting = 0, m_gen = 0;
};

struct Tag
{
	uint64 owner;
	uint64 serial;
};

// Tags both ends of a block so that a block handed out twice, or a block of
// a freed set, shows up as a mismatch (or as an ASan report).
void Stamp(char *p, int32 cub, const Tag &tag)
{
	memcpy(p, &tag, sizeof(tag));
	memcpy(p + cub - sizeof(tag), &tag, sizeof(tag));
}

bool BCheck(const char *p, int32 cub, const Tag &tag)
{
	return memcmp(p, &tag, sizeof(tag)) == 0 && memcmp(p + cub - sizeof(tag), &tag, sizeof(tag)) == 0;
}
} // namespace

TEST(ThreadSafeMemoryPoolThreads, StressAcrossAutoPurge)
{
	// 96 KiB blocks: ten sets (55 blocks) pass both purge thresholds.
	const int32 kBlock = 96 * 1024;
	const int kThreads = 4, kRounds = 6, kItersPerRound = 300, kHeld = 16;
	CThreadSafeMemoryPool pool(kBlock, 1, 1);
	CBarrier barrier(kThreads);
	std::atomic<int> mismatches{0}, nullAllocs{0}, purgesByRequest{0};
	int purgedAtRoundEnd = 0;

	auto worker = [&](int id) {
		std::mt19937 rng(1234 + id);
		uint64 serial = 0;
		std::vector<std::pair<char *, Tag>> held;
		auto allocSome = [&](int n) {
			for (int i = 0; i < n; ++i)
			{
				char *p = static_cast<char *>(pool.Alloc());
				if (!p)
				{
					++nullAllocs;
					continue;
				}
				Tag tag{(uint64)id, ++serial};
				Stamp(p, kBlock, tag);
				held.emplace_back(p, tag);
			}
		};
		auto freeAll = [&] {
			for (auto &[p, tag] : held)
			{
				if (!BCheck(p, kBlock, tag))
					++mismatches;
				pool.Free(p);
			}
			held.clear();
		};
		for (int round = 0; round < kRounds; ++round)
		{
			// Free-for-all: batches of random size, and purges requested
			// while other threads allocate.
			for (int i = 0; i < kItersPerRound; ++i)
			{
				allocSome(1 + (int)(rng() % 24));
				freeAll();
				if (pool.PurgeIfNotInUse())
					++purgesByRequest;
			}
			// Everyone holds blocks at once (64 > 55), then gives them back:
			// the last free must purge the pool.
			barrier.Arrive();
			allocSome(kHeld);
			barrier.Arrive();
			freeAll();
			barrier.Arrive();
			if (id == 0)
			{
				EXPECT_EQ(pool.CubSizeInUse(), 0);
				if (pool.NumBlockSets() == 0 && pool.CubTotalSize() == 0)
					++purgedAtRoundEnd;
			}
			barrier.Arrive();
		}
	};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back(worker, t);
	for (std::thread &t : threads)
		t.join();

	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(nullAllocs.load(), 0);
	EXPECT_EQ(purgedAtRoundEnd, kRounds);
	EXPECT_GT(purgesByRequest.load(), 0);
	EXPECT_EQ(pool.CubSizeInUse(), 0);
}

// Blocks freed on one thread and cached there count as free everywhere: in the in-use
// figure, in a purge asked for by another thread, and after the threads exit.
TEST(ThreadSafeMemoryPoolThreads, ThreadCachesCountAsFreeAcrossFreesPurgesAndExits)
{
	const int32 kBlock = 64;
	CThreadSafeMemoryPool pool(kBlock, 16, 0);
	CBarrier barrier(3);
	std::vector<char *> handOver;
	std::mutex handOverMutex;
	std::atomic<int> mismatches{0};

	// A allocates 200 and frees half; B frees the other half. Both then stay alive with
	// their caches full while the main thread looks, purges, and lets them go on.
	auto allocator = [&] {
		std::vector<char *> mine;
		for (int i = 0; i < 200; ++i)
		{
			char *p = static_cast<char *>(pool.Alloc());
			Stamp(p, kBlock, Tag{1, uint64(i)});
			(i % 2 ? mine : handOver).push_back(p);
		}
		barrier.Arrive();
		for (size_t i = 0; i < mine.size(); ++i)
		{
			if (!BCheck(mine[i], kBlock, Tag{1, uint64(2 * i + 1)}))
				++mismatches;
			pool.Free(mine[i]);
		}
		barrier.Arrive(); // counted
		barrier.Arrive(); // purged
		// The drained cache hands out nothing stale: fresh blocks from a new set.
		for (int i = 0; i < 50; ++i)
			mine[size_t(i)] = static_cast<char *>(pool.Alloc());
		for (int i = 0; i < 50; ++i)
			pool.Free(mine[size_t(i)]);
	};
	auto freer = [&] {
		barrier.Arrive();
		std::lock_guard<std::mutex> lock(handOverMutex);
		for (char *p : handOver)
			pool.Free(p);
		barrier.Arrive();
		barrier.Arrive();
	};
	std::thread a(allocator), b(freer);
	barrier.Arrive();
	barrier.Arrive();
	EXPECT_EQ(pool.CubSizeInUse(), 0);
	EXPECT_TRUE(pool.PurgeIfNotInUse());
	EXPECT_EQ(pool.NumBlockSets(), 0);
	barrier.Arrive();
	a.join();
	b.join();
	EXPECT_EQ(mismatches.load(), 0);
	EXPECT_EQ(pool.CubSizeInUse(), 0);
	// Everything went back at thread exit: the pool can purge again.
	EXPECT_TRUE(pool.PurgeIfNotInUse());
}

// A pool that dies while a thread still has its cache, and a new pool afterwards: the
// thread's exit must not touch the dead pool, and the new pool gets a cache of its own.
TEST(ThreadSafeMemoryPoolThreads, PoolMayDieBeforeTheThreadsThatCachedItsBlocks)
{
	CBarrier barrier(2);
	auto pPool = std::make_unique<CThreadSafeMemoryPool>(128, 8, 0);
	CThreadSafeMemoryPool *pSecond = nullptr;
	std::thread worker([&] {
		for (int i = 0; i < 10; ++i)
			pPool->Free(pPool->Alloc());
		barrier.Arrive(); // the first pool dies, a second one is made
		barrier.Arrive();
		void *p = pSecond->Alloc();
		memset(p, 0x5A, 128);
		pSecond->Free(p);
	});
	barrier.Arrive();
	pPool.reset();
	auto second = std::make_unique<CThreadSafeMemoryPool>(128, 8, 0);
	pSecond = second.get();
	barrier.Arrive();
	worker.join();
	EXPECT_EQ(second->CubSizeInUse(), 0);
	EXPECT_TRUE(second->PurgeIfNotInUse());
}

// One thread using more pools than it keeps caches for, dropping a pool right after
// using it and making a new one in its place: every pool still hands out its own
// distinct blocks and takes them back (under ASan a stale cache pointer would show
// as a use after free). A fresh thread, so that its caches are these pools' alone.
TEST(ThreadSafeMemoryPoolThreads, OneThreadAcrossManyPoolsAndPoolTurnover)
{
	constexpr int kPools = 12;
	auto exercise = [](CThreadSafeMemoryPool &pool) {
		void *rgp[40];
		for (void *&p : rgp)
		{
			p = pool.Alloc();
			ASSERT_NE(p, nullptr);
			memset(p, 0x33, size_t(pool.CubBlockSize()));
		}
		std::sort(std::begin(rgp), std::end(rgp));
		EXPECT_EQ(std::adjacent_find(std::begin(rgp), std::end(rgp)), std::end(rgp));
		for (void *p : rgp)
			pool.Free(p);
		EXPECT_EQ(pool.CubSizeInUse(), 0);
	};
	std::thread([&] {
		std::vector<std::unique_ptr<CThreadSafeMemoryPool>> pools;
		for (int i = 0; i < kPools; ++i)
			pools.push_back(std::make_unique<CThreadSafeMemoryPool>(32 + 8 * i, 4, 0));
		for (int round = 0; round < 3; ++round)
		{
			// Interleaved, so the pool used last changes at every call.
			for (int i = 0; i < kPools; ++i)
			{
				void *a = pools[i]->Alloc();
				void *b = pools[(i + 1) % kPools]->Alloc();
				pools[i]->Free(a);
				pools[(i + 1) % kPools]->Free(b);
			}
			for (auto &pPool : pools)
				exercise(*pPool);
			for (int nDrop : {7, 0, kPools - 1})
			{
				exercise(*pools[nDrop]);
				pools[nDrop].reset();
				pools[nDrop] = std::make_unique<CThreadSafeMemoryPool>(48, 4, 0);
				exercise(*pools[nDrop]);
				exercise(*pools[1]);
			}
		}
		for (auto &pPool : pools)
			EXPECT_TRUE(pPool->PurgeIfNotInUse());
	}).join();
}

namespace
{
CThreadSafeMemoryPool *g_pExitPool;
// Uses the pool from a thread-local destructor that runs after the pool has taken
// back the thread's cache.
struct CUsesPoolAtThreadExit
{
	bool m_bArmed = false;
	~CUsesPoolAtThreadExit()
	{
		if (!m_bArmed)
			return;
		void *p = g_pExitPool->Alloc();
		if (p)
			g_pExitPool->Free(p);
	}
};
thread_local CUsesPoolAtThreadExit t_UsesPoolAtExit;
} // namespace

TEST(ThreadSafeMemoryPoolThreads, PoolUsedByALaterThreadExitDestructor)
{
	CThreadSafeMemoryPool pool(64, 4, 0);
	g_pExitPool = &pool;
	std::thread([&] {
		// Constructed before the thread's first cache, so destroyed after the caches go.
		t_UsesPoolAtExit.m_bArmed = true;
		for (int i = 0; i < 10; ++i)
			pool.Free(pool.Alloc());
	}).join();
	EXPECT_EQ(pool.CubSizeInUse(), 0);
	EXPECT_TRUE(pool.PurgeIfNotInUse());
}
