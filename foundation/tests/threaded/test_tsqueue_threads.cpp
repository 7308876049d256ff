#include "foundation/tslist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{
// Item: producer in the high 32 bits, its running number in the low ones.
uint64 MakeItem(uint32 producer, uint32 n)
{
	return ((uint64)producer << 32) | n;
}
} // namespace

TEST(TSQueueThreads, ProducersKeepOrderNothingLostOrDuplicated)
{
	struct Case
	{
		int producers;
		int consumers;
		uint32 perProducer;
	} cases[] = {{2, 1, 100000}, {3, 3, 30000}};
	for (const Case &c : cases)
	{
		CTSQueue<uint64> queue;
		std::atomic<int> producersLeft{c.producers};
		std::vector<std::vector<uint32>> received(c.consumers * c.producers);
		std::vector<std::thread> threads;
		for (int p = 0; p < c.producers; ++p)
			threads.emplace_back([&, p] {
				for (uint32 n = 0; n < c.perProducer; ++n)
					queue.PushItem(MakeItem(p, n));
				--producersLeft;
			});
		for (int k = 0; k < c.consumers; ++k)
			threads.emplace_back([&, k] {
				uint64 item;
				for (;;)
				{
					if (queue.PopItem(&item))
						received[k * c.producers + (item >> 32)].push_back((uint32)item);
					else if (producersLeft.load() == 0)
					{
						// Every push has finished: one more miss means empty.
						if (!queue.PopItem(&item))
							break;
						received[k * c.producers + (item >> 32)].push_back((uint32)item);
					}
				}
			});
		for (std::thread &t : threads)
			t.join();

		// Each consumer sees each producer's items in order; together they
		// see every item exactly once.
		for (int p = 0; p < c.producers; ++p)
		{
			std::vector<uint8> seen(c.perProducer, 0);
			for (int k = 0; k < c.consumers; ++k)
			{
				const std::vector<uint32> &got = received[k * c.producers + p];
				for (size_t i = 0; i < got.size(); ++i)
				{
					ASSERT_LT(got[i], c.perProducer);
					if (i > 0)
					{
						ASSERT_LT(got[i - 1], got[i]) << "producer " << p << " out of order";
					}
					++seen[got[i]];
				}
			}
			for (uint32 n = 0; n < c.perProducer; ++n)
				ASSERT_EQ(seen[n], 1) << "producer " << p << " item " << n;
		}
		EXPECT_EQ(queue.Count(), 0);
	}
}

TEST(TSListThreads, ConcurrentPushPopKeepsEveryNode)
{
	// Threads pop nodes and push them straight back: the classic ABA
	// pattern. Every node must stay on the list exactly once.
	struct alignas(8) Node : TSLNodeBase_t
	{
		std::atomic<int> owners{0};
	};
	const int kNodes = 64, kThreads = 4, kIters = 50000;
	std::vector<Node> nodes(kNodes);
	CTSListBase list;
	for (Node &n : nodes)
		list.Push(&n);
	std::atomic<int> doubleOwned{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < kIters; ++i)
			{
				Node *a = static_cast<Node *>(list.Pop());
				Node *b = static_cast<Node *>(list.Pop());
				for (Node *n : {a, b})
					if (n && n->owners.fetch_add(1) != 0)
						++doubleOwned;
				for (Node *n : {b, a})
					if (n)
					{
						n->owners.fetch_sub(1);
						list.Push(n);
					}
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(doubleOwned.load(), 0);
	EXPECT_EQ(list.Count(), (uint32)kNodes);
	std::vector<int> onList(kNodes, 0);
	while (Node *n = static_cast<Node *>(list.Pop()))
		++onList[n - nodes.data()];
	EXPECT_EQ(onList, std::vector<int>(kNodes, 1));
}
