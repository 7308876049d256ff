/*
 * Checks how the block pool rounds sizes, grows, reuses and gives back memory. Alloc takes a free
 * block or adds a block set, Free puts the block on the free list, and the pool drops its sets
 * once nothing is in use and the purge conditions hold. Misuse is reported as an assertion, which
 * a CAssertWatch collects for comparison. The class pool adds construction and destruction on top
 * of the same storage.
 */
#include "foundation/dbg.h"
#include "foundation/tests/assert_watch.h"
#include "foundation/tsmempool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ThreadSafeMemoryPool, BlockSizeRounding)
{
	CAssertWatch watch;
	struct Case
	{
		int32 asked;
		// Sizes round up to a multiple of 8, so 44 becomes 48 and 2308 becomes 2312. Zero and
		// negative sizes are raised to 8 after the assertion.
		int32 block;
		bool asserts;
	} cases[] = {
	    {44, 48, false}, {2308, 2312, false}, {48, 48, false}, {9, 16, false},
	    // 8 bytes hold nothing beside a 64-bit link.
	    {8, 8, sizeof(void *) >= 8}, {0, 8, true}, {-5, 8, true},
	};
	for (const Case &c : cases)
	{
		// Drops the messages of the previous case, so the check below sees only this pool's
		// constructor.
		CAssertWatch::Clear();
		CThreadSafeMemoryPool pool(c.asked, 1, 1);
		EXPECT_EQ(pool.CubBlockSize(), c.block) << c.asked;
		EXPECT_EQ(!watch.Get().empty(), c.asserts) << c.asked;
		// Even a pool made from bad sizes hands out distinct blocks.
		void *a = pool.Alloc();
		void *b = pool.Alloc();
		EXPECT_NE(a, b);
		pool.Free(a);
		pool.Free(b);
	}
	CAssertWatch::Clear();
	CThreadSafeMemoryPool bad(0, 1, 1);
	ASSERT_FALSE(watch.Get().empty());
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: blockSize > sizeof(FreeListItem_t)");
}

TEST(ThreadSafeMemoryPool, GrowsLinearlyAndReusesFreeBlocks)
{
	// Sets grow by one block each time: 1, 2, then 3. The totals are 48, 48 + 96 = 144 and 144 +
	// 144 = 288; the third Alloc adds nothing because the two-block set still has one free.
	CThreadSafeMemoryPool pool(48, 1, 1);
	std::vector<char *> blocks;
	struct Step
	{
		int32 sets;
		int64 total;
	} steps[] = {{1, 48}, {2, 144}, {2, 144}, {3, 288}};
	for (const Step &s : steps)
	{
		blocks.push_back(static_cast<char *>(pool.Alloc()));
		ASSERT_NE(blocks.back(), nullptr);
		EXPECT_EQ((uintptr_t)blocks.back() % 8, 0u);
		EXPECT_EQ(pool.NumBlockSets(), s.sets);
		EXPECT_EQ(pool.CubTotalSize(), s.total);
	}
	EXPECT_EQ(blocks[2], blocks[1] + 48) << "the third block is the second of the two-block set";
	// Counts blocks handed out, 192 bytes, while the pool owns 288.
	EXPECT_EQ(pool.CubSizeInUse(), 4 * 48);
	for (char *p : blocks)
		memset(p, 0x5A, 48);

	// A small pool keeps its memory when everything comes back.
	for (char *p : blocks)
		pool.Free(p);
	EXPECT_EQ(pool.CubSizeInUse(), 0);
	EXPECT_EQ(pool.NumBlockSets(), 3);
	EXPECT_EQ(pool.Alloc(), blocks[3]) << "last freed, first reused";
	EXPECT_EQ(pool.NumBlockSets(), 3);
}

TEST(ThreadSafeMemoryPool, AutoPurgeNeedsBothThresholds)
{
	// 1+2+...+10 = 55 blocks; 55 × 96 KiB is above 5 MiB, 55 × 64 KiB below.
	struct Case
	{
		int32 blockSize;
		int nBlocks;
		// A purge needs enough sets and enough bytes together. The 64 KiB case reaches ten sets
		// but only 3.4 MiB, and the 512 KiB case has 7.5 MiB in just five sets, so both keep their
		// memory.
		bool purged;
	} cases[] = {
	    {96 * 1024, 55, true},  // 10 sets, 5.2 MiB
	    {96 * 1024, 45, false}, // 9 sets
	    {64 * 1024, 55, false}, // 10 sets, 3.4 MiB
	    {512 * 1024, 15, false}, // 5 sets, 7.5 MiB
	};
	for (const Case &c : cases)
	{
		CThreadSafeMemoryPool pool(c.blockSize, 1, 1);
		std::vector<void *> blocks;
		for (int i = 0; i < c.nBlocks; ++i)
			blocks.push_back(pool.Alloc());
		// Read before the blocks go back, because the last Free may purge and reset the total to
		// 0.
		int64 total = pool.CubTotalSize();
		for (void *p : blocks)
			pool.Free(p);
		EXPECT_EQ(pool.NumBlockSets() == 0, c.purged) << c.blockSize << "/" << c.nBlocks;
		EXPECT_EQ(pool.CubTotalSize(), c.purged ? 0 : total);
		void *p = pool.Alloc();
		ASSERT_NE(p, nullptr);
		if (c.purged)
		{
			EXPECT_EQ(pool.NumBlockSets(), 1) << "regrows from a one-block set";
		}
		pool.Free(p);
	}
}

TEST(ThreadSafeMemoryPool, PurgeOnlyWhenNothingInUse)
{
	CThreadSafeMemoryPool pool(64, 1, 1);
	void *a = pool.Alloc();
	void *b = pool.Alloc();
	pool.Free(b);
	// One block is still out, so the purge is refused and both sets stay.
	EXPECT_FALSE(pool.PurgeIfNotInUse());
	EXPECT_EQ(pool.NumBlockSets(), 2);
	EXPECT_EQ(pool.CubSizeInUse(), 64);
	pool.Free(a);
	EXPECT_TRUE(pool.PurgeIfNotInUse());
	EXPECT_EQ(pool.NumBlockSets(), 0);
	EXPECT_EQ(pool.CubTotalSize(), 0);
	EXPECT_EQ(pool.CubSizeInUse(), 0);
	void *c = pool.Alloc();
	EXPECT_NE(c, nullptr);
	EXPECT_EQ(pool.NumBlockSets(), 1);
	pool.Free(c);
}

TEST(ThreadSafeMemoryPool, BadCallsAreRefused)
{
	CAssertWatch watch;
	CThreadSafeMemoryPool pool(64, 1, 1);
	EXPECT_EQ(pool.Alloc(65u), nullptr) << "a block smaller than asked would be overrun";
	EXPECT_EQ(watch.Get().back(), "Assertion Failed: (int)amount <= m_cubBlockSize");
	void *p = pool.Alloc(64u);
	ASSERT_NE(p, nullptr);
	pool.Free(nullptr);
	pool.Free(p, 64);
	// Clears the earlier messages so that the count of one belongs to the second Free alone.
	CAssertWatch::Clear();
	pool.Free(p); // second free with nothing in use: dropped, not listed twice
	ASSERT_EQ(watch.Get().size(), 1u);
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: m_cBlocksInUse.GetRaw() > 0");
	void *x = pool.Alloc();
	void *y = pool.Alloc();
	// Had the block been listed twice, both calls would have returned the same address.
	EXPECT_NE(x, y);
	pool.Free(x);
	pool.Free(y);
}

namespace
{
// Counts live objects through its constructor and destructor, so the tests can tell a constructed
// object from raw memory.
struct Tracked
{
	static int s_nLive;
	int64 payload[5];
	int marker = 42;
	Tracked() { ++s_nLive; }
	~Tracked() { --s_nLive; }
};
int Tracked::s_nLive = 0;
} // namespace

TEST(ThreadSafeClassMemoryPool, ConstructsAndDestroys)
{
	CAssertWatch watch;
	CThreadSafeClassMemoryPool<Tracked> pool(1, 1);
	// The 40-byte payload and the int make 44 bytes, which come to 48 after rounding.
	EXPECT_EQ(pool.CubBlockSize(), (int32)((sizeof(Tracked) + 7) & ~7));
	Tracked *a = pool.Alloc();
	Tracked *b = pool.Alloc();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->marker, 42);
	EXPECT_EQ(Tracked::s_nLive, 2);
	pool.Free(a);
	EXPECT_EQ(Tracked::s_nLive, 1);
	pool.Free(static_cast<Tracked *>(nullptr));
	// The single message comes from freeing null, which destroys nothing: the live count still
	// falls from 1 to 0 with b.
	EXPECT_EQ(watch.Get().size(), 1u);
	pool.Free(b);
	EXPECT_EQ(Tracked::s_nLive, 0);
}

// Under AddressSanitizer a released block is poisoned behind its list link until it is
// handed out again, so a use after release is reported instead of passing unseen.
TEST(ThreadSafeMemoryPoolDeathTest, UseAfterFreeIsCaughtUnderAddressSanitizer)
{
#if defined(__SANITIZE_ADDRESS__)
	CThreadSafeMemoryPool pool(64, 4, 1);
	char *p = static_cast<char *>(pool.Alloc());
	p[40] = 1;
	pool.Free(p);
	// Offset 40 lies past the list link at the start of the block, which stays accessible. The
	// death test runs the write in a child process, and volatile keeps the compiler from removing
	// it.
	EXPECT_DEATH({ static_cast<volatile char *>(p)[40] = 2; }, "use-after-poison");
	// Handed out again, the whole block is usable.
	char *q = static_cast<char *>(pool.Alloc());
	EXPECT_EQ(q, p);
	q[63] = 3;
	pool.Free(q);
#else
	GTEST_SKIP() << "needs an AddressSanitizer build";
#endif
}
