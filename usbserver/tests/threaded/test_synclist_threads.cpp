/*
 * Hands pointers through one SyncList between real threads. The first test checks that a pop
 * blocks until an append, the second that four producers and one consumer lose nothing. Before
 * destroying the list both tests join their threads and wait until it is empty.
 */
#include "usbserver/synclist.h"

#include "usbserver/tests/kmusbtest.h"

#include <atomic>
#include <thread>

namespace
{
TEST(KmusbSyncListThreads, PopBlocksUntilAnotherThreadAppends)
{
	SyncList *list = SyncList_create();
	std::atomic<bool> popped{false};
	void *item = nullptr;
	std::thread consumer([&] {
		item = SyncList_pop(list);
		popped = true;
	});
	// The consumer cannot finish before the append: nothing is in the list.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(popped.load());
	static int value = 7;
	SyncList_append(list, &value);
	consumer.join();
	EXPECT_EQ(item, &value);
	SyncList_waitEmpty(list);
	SyncList_destroy(list);
}

TEST(KmusbSyncListThreads, ProducersAndAWaitingConsumer)
{
	SyncList *list = SyncList_create();
	constexpr int kPerProducer = 2000;
	std::atomic<int> sum{0};
	std::thread consumer([&] {
		// Exactly 4 * 2000 = 8000 pops; one more would block forever on the empty list.
		for (int received = 0; received < 4 * kPerProducer; ++received)
		{
			int *item = static_cast<int *>(SyncList_pop(list));
			sum += *item;
			free(item);
		}
	});
	std::vector<std::thread> producers;
	for (int p = 0; p < 4; ++p)
	{
		producers.emplace_back([&] {
			for (int i = 0; i < kPerProducer; ++i)
			{
				int *item = static_cast<int *>(malloc(sizeof(int)));
				*item = 1;
				SyncList_append(list, item);
			}
		});
	}
	for (auto &producer : producers)
		producer.join();
	// An empty list does not mean the last item has been added to the sum; the join ensures that.
	SyncList_waitEmpty(list);
	consumer.join();
	EXPECT_EQ(sum.load(), 4 * kPerProducer);
	SyncList_destroy(list);
}
} // namespace
