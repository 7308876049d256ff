/*
 * Tests the aligned allocator and the containers built for sharing between threads, here from one
 * thread so that order and counts are exact. The base list links nodes that the caller owns, while
 * the typed list and the queue copy items into nodes they manage and reuse. Counts are gathered
 * after each step and compared as a whole sequence. Several checks on bounds and leaks have their
 * full effect only under AddressSanitizer.
 */
#include "foundation/dbg.h"
#include "foundation/memalloc.h"
#include "foundation/tslist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(MemAllocAligned, AlignmentAndRawSlot)
{
	struct Case
	{
		// Alignments below 8 are raised to 8. Zero and values that are not powers of two, such as
		// 6 and 24, give null.
		size_t align;
		size_t expectAlign; // 0: null result
	} cases[] = {
	    {8, 8}, {2, 8}, {4, 8}, {1, 8}, {16, 16}, {64, 64}, {4096, 4096}, {6, 0}, {0, 0}, {24, 0},
	};
	for (const Case &c : cases)
	{
		void *p = MemAlloc_AllocAligned(100, c.align);
		if (c.expectAlign == 0)
		{
			EXPECT_EQ(p, nullptr) << c.align;
			continue;
		}
		ASSERT_NE(p, nullptr) << c.align;
		EXPECT_EQ((uintptr_t)p % c.expectAlign, 0u) << c.align;
		// The word just below the block holds the address of the underlying allocation. The
		// comparison shows that this word lies inside it, and also that p is not the raw address,
		// which is why it must go back through MemAlloc_FreeAligned.
		void *raw;
		memcpy(&raw, (char *)p - sizeof(void *), sizeof(raw));
		EXPECT_LE((uintptr_t)raw + sizeof(void *), (uintptr_t)p) << "raw address stored below the block";
		memset(p, 0xAB, 100); // the whole block is usable (ASan checks the bounds)
		MemAlloc_FreeAligned(p);
	}
	// Adding room for the stored address and alignment would wrap past SIZE_MAX to a tiny size, so
	// the request must be refused.
	EXPECT_EQ(MemAlloc_AllocAligned(SIZE_MAX - 4, 8), nullptr) << "size overflow";
	MemAlloc_FreeAligned(nullptr);
}

namespace
{
// The link lives in the base class, so pushing allocates nothing and the node must outlive its
// stay in the list. The cast after Pop relies on this inheritance.
struct alignas(8) TestNode : TSLNodeBase_t
{
	int value;
};
} // namespace

TEST(TSListBase, LifoDepthAndSequence)
{
	CTSListBase list;
	TestNode nodes[3];
	std::vector<uint32> depths;
	for (int i = 0; i < 3; ++i)
	{
		nodes[i].value = i + 1;
		list.Push(&nodes[i]);
		depths.push_back(list.Count());
	}
	// The sequence grows by one for each push and is not lowered by pops, so it differs from the
	// depth.
	EXPECT_EQ(list.Sequence(), 3u);
	for (int expected = 3; expected >= 1; --expected)
	{
		TestNode *p = static_cast<TestNode *>(list.Pop());
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->value, expected);
		depths.push_back(list.Count());
	}
	EXPECT_EQ(list.Pop(), nullptr);
	EXPECT_EQ(depths, (std::vector<uint32>{1, 2, 3, 2, 1, 0}));
	EXPECT_EQ(list.Sequence(), 3u) << "pops keep the sequence";
}

TEST(TSListBase, SwapListEmptiesAndReportsDepth)
{
	CTSListBase *pList = new CTSListBase;
	// A list made with new must meet the head alignment as well, not only one on the stack.
	EXPECT_EQ((uintptr_t)pList % TSLIST_HEAD_ALIGNMENT, 0u);
	TestNode nodes[5];
	for (TestNode &n : nodes)
		pList->Push(&n);
	uint32 oldDepth = 0;
	// Puts an empty chain in place of the current one and hands back the old top, which is the
	// node pushed last. The old depth comes out through the pointer because the list's own count
	// is already 0.
	TSLNodeBase_t *pTop = TSListBase_SwapList(pList->Head(), nullptr, 0, &oldDepth);
	EXPECT_EQ(pTop, &nodes[4]);
	EXPECT_EQ(oldDepth, 5u);
	EXPECT_EQ(pList->Count(), 0u);
	EXPECT_EQ(pList->Pop(), nullptr);
	EXPECT_EQ(pList->Sequence(), 5u);
	// The detached chain is intact.
	int n = 0;
	for (TSLNodeBase_t *p = pTop; p; p = p->Next)
		++n;
	EXPECT_EQ(n, 5);
	delete pList;
}

TEST(TSQueue, FifoCountsAndEmptyPop)
{
	CTSQueue<int *> queue;
	int a, b;
	// Preset to a real address so that the clearing on an empty pop can be seen.
	int *out = &a;
	EXPECT_FALSE(queue.PopItem(&out));
	EXPECT_EQ(out, nullptr) << "empty pop clears the out value";
	std::vector<int> counts{queue.Count()};
	queue.PushItem(&a);
	counts.push_back(queue.Count());
	queue.PushItem(&b);
	counts.push_back(queue.Count());
	ASSERT_TRUE(queue.PopItem(&out));
	EXPECT_EQ(out, &a);
	counts.push_back(queue.Count());
	ASSERT_TRUE(queue.PopItem(&out));
	EXPECT_EQ(out, &b);
	counts.push_back(queue.Count());
	EXPECT_FALSE(queue.PopItem(&out));
	EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 1, 0}));
}

TEST(TSQueue, LargerItemsAndTearDownWithItems)
{
	struct Item
	{
		uint64 a;
		uint32 b;
		uint8 c;
	};
	{
		// Destroyed while holding items and spare nodes: ASan's leak check
		// sees any node left behind.
		CTSQueue<Item> queue;
		for (uint32 i = 0; i < 10; ++i)
			queue.PushItem(Item{i * 1000000007ull, i, (uint8)i});
		for (uint32 i = 0; i < 4; ++i)
		{
			Item out;
			ASSERT_TRUE(queue.PopItem(&out));
			EXPECT_EQ(out.a, i * 1000000007ull);
			EXPECT_EQ(out.b, i);
			EXPECT_EQ(out.c, i);
		}
		// Ten pushed and four popped leave six items for the destructor to release.
		EXPECT_EQ(queue.Count(), 6);
	}
	CTSQueue<int> queue;
	queue.PushItem(1);
	// Purge is called with an item still queued; it discards the item and brings the count to 0.
	queue.Purge();
	EXPECT_EQ(queue.Count(), 0);
	queue.PushItem(2); // usable after a purge
	int out = 0;
	EXPECT_TRUE(queue.PopItem(&out));
	EXPECT_EQ(out, 2);
}

TEST(TSList, TypedLifoRecyclesNodes)
{
	CTSList<int> list;
	for (int i = 0; i < 4; ++i)
		list.PushItem(i);
	EXPECT_EQ(list.Count(), 4u);
	int out = -1;
	for (int expected = 3; expected >= 0; --expected)
	{
		ASSERT_TRUE(list.PopItem(&out));
		EXPECT_EQ(out, expected);
	}
	EXPECT_FALSE(list.PopItem(&out));
	list.PushItem(7); // reuses a spare node; the destructor frees both lists
}
