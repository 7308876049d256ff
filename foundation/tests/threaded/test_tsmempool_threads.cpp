#include "foundation/tsmempool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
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
