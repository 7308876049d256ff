// Block pool against malloc/free, lock-free queue against a locked deque.
// A malloc hook counts heap calls per operation to show that the pool and
// the queue make none once warm.
#include "foundation/tslist.h"
#include "foundation/tsmempool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Wraps the C heap functions so that each counted call bumps a per-thread counter before going on
// to glibc, then times allocation and queue hand-over with Google Benchmark. A counted benchmark
// takes a snapshot of the counter on the measuring thread, does its work and reports the
// difference. Since the counter belongs to one thread, the producer threads add their own
// differences to a shared atomic. Both queue types run through the same templates, and small free
// functions adapt their different method names.
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

// Per thread, so the hook needs no atomic and another benchmark thread's heap calls never show up
// in this thread's difference.
static thread_local uint64 t_nHeapCalls;

extern "C" void *malloc(size_t n)
{
	++t_nHeapCalls;
	return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m)
{
	++t_nHeapCalls;
	return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n)
{
	++t_nHeapCalls;
	return __libc_realloc(p, n);
}
extern "C" void free(void *p)
{
	// free(nullptr) does no work and is not counted. A malloc with its matching free therefore
	// counts as two calls.
	if (p)
		++t_nHeapCalls;
	__libc_free(p);
}

namespace
{
constexpr int32 kBlock = 64;

// The local static is built once even when several benchmark threads arrive together; the others
// wait until the warm-up is done. The pool is never deleted.
CThreadSafeMemoryPool &Pool()
{
	static CThreadSafeMemoryPool *s_pPool = [] {
		auto *pPool = new CThreadSafeMemoryPool(kBlock, 1, 1);
		// Warm: enough free blocks for every benchmark thread.
		std::vector<void *> blocks;
		// All 64 blocks are held at once before the first goes back. Freeing each one straight
		// away could warm a single block over and over.
		for (int i = 0; i < 64; ++i)
			blocks.push_back(pPool->Alloc());
		for (void *p : blocks)
			pPool->Free(p);
		return pPool;
	}();
	return *s_pPool;
}

void ReportHeapCalls(benchmark::State &state, uint64 nStart)
{
	state.counters["heap_calls_per_op"] =
	    benchmark::Counter((double)(t_nHeapCalls - nStart), benchmark::Counter::kAvgIterations);
}

void BM_PoolAllocFree(benchmark::State &state)
{
	CThreadSafeMemoryPool &pool = Pool();
	// Both snapshots follow Pool(), so building and warming the pool count neither as growth nor
	// as heap calls.
	int32 nSetsBefore = pool.NumBlockSets();
	uint64 nStart = t_nHeapCalls;
	for (auto _ : state)
	{
		void *p = pool.Alloc();
		benchmark::DoNotOptimize(p);
		pool.Free(p);
	}
	ReportHeapCalls(state, nStart);
	// The library sums counters over the threads, so only one thread reports this pool-wide
	// figure; four would show it four times too large.
	if (state.thread_index() == 0)
		state.counters["pool_growth_sets"] = pool.NumBlockSets() - nSetsBefore;
}
BENCHMARK(BM_PoolAllocFree)->Threads(1)->Threads(4)->UseRealTime();

// glibc's own entry points, so the anchor does not pay for the counting hook.
void BM_MallocFree(benchmark::State &state)
{
	for (auto _ : state)
	{
		void *p = __libc_malloc(kBlock);
		benchmark::DoNotOptimize(p);
		__libc_free(p);
	}
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(4)->UseRealTime();

// One mutex covers both ends. Pop tests, reads and removes under a single lock, so two callers
// can't take the same item; on an empty deque it returns false and leaves *pp alone.
struct LockedDeque
{
	std::mutex lock;
	std::deque<void *> items;
	void Push(void *p)
	{
		std::lock_guard<std::mutex> guard(lock);
		items.push_back(p);
	}
	bool Pop(void **pp)
	{
		std::lock_guard<std::mutex> guard(lock);
		if (items.empty())
			return false;
		*pp = items.front();
		items.pop_front();
		return true;
	}
};

// One thread: push then pop.
template <typename Queue, typename PushFn, typename PopFn>
void RunPushPop(benchmark::State &state, Queue &queue, PushFn push, PopFn pop)
{
	// The address of out is just a handy non-null item. One push and pop before the snapshot keeps
	// first-use allocations out of the count.
	void *out = nullptr;
	push(queue, &out);
	pop(queue, &out);
	uint64 nStart = t_nHeapCalls;
	for (auto _ : state)
	{
		push(queue, &out);
		pop(queue, &out);
		benchmark::DoNotOptimize(out);
	}
	ReportHeapCalls(state, nStart);
}

void TSQueuePush(CTSQueue<void *> &q, void *item)
{
	q.PushItem(item);
}
bool TSQueuePop(CTSQueue<void *> &q, void **pp)
{
	return q.PopItem(pp);
}
void DequePush(LockedDeque &q, void *item)
{
	q.Push(item);
}
bool DequePop(LockedDeque &q, void **pp)
{
	return q.Pop(pp);
}

void BM_TSQueuePushPop(benchmark::State &state)
{
	CTSQueue<void *> queue;
	RunPushPop(state, queue, TSQueuePush, TSQueuePop);
}
BENCHMARK(BM_TSQueuePushPop);

void BM_LockedDequePushPop(benchmark::State &state)
{
	LockedDeque queue;
	RunPushPop(state, queue, DequePush, DequePop);
}
BENCHMARK(BM_LockedDequePushPop);

// Two producers and one consumer hand over kItems items per iteration.
constexpr int kItemsPerProducer = 20000;

template <typename Queue, typename PushFn, typename PopFn>
void RunTwoProducersOneConsumer(benchmark::State &state, Queue &queue, PushFn push, PopFn pop)
{
	std::atomic<uint64> nProducerHeapCalls{0};
	uint64 nConsumerHeapCalls = 0;
	for (auto _ : state)
	{
		std::thread producers[2];
		for (std::thread &t : producers)
			t = std::thread([&] {
				uint64 nStart = t_nHeapCalls;
				for (int i = 0; i < kItemsPerProducer; ++i)
					push(queue, (void *)(uintptr_t)(i + 1));
				nProducerHeapCalls += t_nHeapCalls - nStart;
			});
		// Taken after both threads have started, so the heap calls for creating them are left out.
		uint64 nStart = t_nHeapCalls;
		void *p;
		// Spins until all 40000 items have come out; a failed pop just tries again. Each iteration
		// thus leaves the queue empty for the next.
		for (int n = 0; n < 2 * kItemsPerProducer;)
			if (pop(queue, &p))
				++n;
		nConsumerHeapCalls += t_nHeapCalls - nStart;
		for (std::thread &t : producers)
			t.join();
	}
	state.SetItemsProcessed(state.iterations() * 2 * kItemsPerProducer);
	state.counters["heap_calls_per_item"] = (double)(nProducerHeapCalls + nConsumerHeapCalls) /
	                                        (double)(state.iterations() * 2 * kItemsPerProducer);
}

void BM_TSQueue2P1C(benchmark::State &state)
{
	CTSQueue<void *> queue;
	// Warm the spare list so that the measured run allocates no node.
	void *p;
	// Pushes 40000 items before popping any, the most that can be waiting in one iteration even if
	// the consumer falls behind completely.
	for (int i = 0; i < 2 * kItemsPerProducer; ++i)
		queue.PushItem(&p);
	while (queue.PopItem(&p))
	{
	}
	RunTwoProducersOneConsumer(state, queue, TSQueuePush, TSQueuePop);
}
// Much of the work happens on the producer threads, so wall time is used rather than the main
// thread's CPU time.
BENCHMARK(BM_TSQueue2P1C)->UseRealTime();

void BM_LockedDeque2P1C(benchmark::State &state)
{
	LockedDeque queue;
	RunTwoProducersOneConsumer(state, queue, DequePush, DequePop);
}
BENCHMARK(BM_LockedDeque2P1C)->UseRealTime();
} // namespace
