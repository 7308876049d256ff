/*
 * Exercises the locks, events, atomic integers, thread-local values and sleep calls from a single
 * thread. Contention is imitated by passing a different thread id to the spin lock, and blocking
 * is probed with zero or short timeouts. Waits without a limit are made only after the event is
 * set, so a regression there hangs the run instead of failing an expectation.
 */
#include "foundation/dbg.h"
#include "foundation/tests/assert_watch.h"
#include "foundation/threadtools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace KorvaThreadTools;

// Each Lock needs its own Unlock. A mutex that did not allow its owner back in would block at the
// second Lock.
TEST(ThreadMutex, OwnerLocksAgainAndUnlocksTwice)
{
	CThreadMutex mutex;
	mutex.Lock();
	mutex.Lock();
	mutex.Unlock();
	mutex.Unlock();
	// Free again: a plain lock/unlock from here must not block.
	mutex.Lock();
	mutex.Unlock();
}

TEST(ThreadSpinLock, RecursiveDepthAndRelease)
{
	CAssertWatch watch;
	CThreadSpinLock lock;
	ThreadId_t me = ThreadGetCurrentId();
	lock.Lock(me);
	EXPECT_TRUE(lock.TryLock(me));
	EXPECT_EQ(lock.GetDepth(), 2);
	lock.Unlock();
	EXPECT_EQ(lock.GetOwner(), me);
	// The id is an argument, so me + 1 stands for another thread. One Unlock has only lowered the
	// depth from 2 to 1, and the lock still belongs to me.
	EXPECT_FALSE(lock.TryLock(me + 1)) << "held by another id";
	lock.Unlock();
	// An owner of 0 means the lock is free.
	EXPECT_EQ(lock.GetOwner(), 0u);
	EXPECT_TRUE(lock.TryLock(me + 1));
	lock.Unlock();

	lock.Unlock(); // not held: refused, depth stays sane
	EXPECT_EQ(watch.Get().size(), 1u);
	EXPECT_EQ(lock.GetDepth(), 0);
}

TEST(ThreadEvent, AutomaticAndManualReset)
{
	CThreadEvent autoEvent;
	EXPECT_FALSE(autoEvent.Wait(0));
	EXPECT_TRUE(autoEvent.Set());
	EXPECT_TRUE(autoEvent.Wait(0));
	EXPECT_FALSE(autoEvent.Wait(0)) << "an automatic event clears on the wait it releases";
	autoEvent.Set();
	EXPECT_TRUE(autoEvent.Wait(TT_INFINITE));

	CThreadEvent manual(true);
	manual.Set();
	EXPECT_TRUE(manual.Wait(0));
	// A manual event stays set through any number of waits, until Reset.
	EXPECT_TRUE(manual.Wait(10));
	EXPECT_TRUE(manual.Reset());
	EXPECT_FALSE(manual.Wait(0));
}

TEST(ThreadEvent, TimedWaitRunsItsTimeOut)
{
	CThreadEvent event;
	auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE(event.Wait(100));
	// Only the lower bound is checked, since the scheduler may wake the thread late.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(InterlockedInt, Operators)
{
	CInterlockedIntT<int> n(5);
	EXPECT_EQ(n++, 5);
	EXPECT_EQ(n, 6);
	EXPECT_EQ(++n, 7);
	EXPECT_EQ(--n, 6);
	EXPECT_EQ(n += 4, 6) << "+= gives the value before";
	// The old value again: 6 + 4 left 10, which is returned, and 7 remains.
	EXPECT_EQ(n -= 3, 10);
	EXPECT_EQ(n = 0, 0);
	// The member takes the expected value first and the new one second. ThreadInterlockedAssignIf
	// below takes them the other way round: (&raw, 1, 8) stores 1 if raw is 8.
	EXPECT_TRUE(n.AssignIf(0, 7));
	EXPECT_EQ(n.GetRaw(), 7);
	EXPECT_FALSE(n.AssignIf(1, 9));
	EXPECT_TRUE(n == 7);

	int32 raw = 1;
	EXPECT_EQ(ThreadInterlockedExchangeAdd(&raw, 2), 1);
	EXPECT_EQ(ThreadInterlockedExchange(&raw, 8), 3);
	EXPECT_FALSE(ThreadInterlockedAssignIf(&raw, 1, 7));
	EXPECT_TRUE(ThreadInterlockedAssignIf(&raw, 1, 8));
	void *p = nullptr;
	int x;
	EXPECT_EQ(ThreadInterlockedCompareExchangePointer(&p, &x, nullptr), nullptr);
	EXPECT_EQ(ThreadInterlockedCompareExchangePointer(&p, nullptr, nullptr), (void *)&x) << "no swap: returns current";
	int64 big = 1;
	// 2^40 does not fit in 32 bits, so a narrower store would be noticed.
	EXPECT_TRUE(ThreadInterlockedAssignIf64(&big, (int64)1 << 40, 1));
	EXPECT_EQ(big, (int64)1 << 40);
}

TEST(ThreadLocal, StackCounterNestsAndUnwinds)
{
	CAssertWatch watch;
	CThreadLocal<int> tls;
	EXPECT_EQ(tls.Get(), 0);
	{
		// Construction adds one to the thread's value and leaving the scope takes it off, so
		// nested counters read 1, then 2.
		CThreadLocalStackCounter<int> outer(tls);
		EXPECT_EQ(outer.Get(), 1);
		{
			CThreadLocalStackCounter<int> inner(tls);
			EXPECT_EQ(inner.Get(), 2);
		}
		EXPECT_EQ(tls.Get(), 1);
	}
	EXPECT_EQ(tls.Get(), 0);

	CThreadLocalPtr<int> ptr;
	int value = 3;
	ptr = &value;
	EXPECT_EQ((int *)ptr, &value);
	ptr = 0;
	EXPECT_EQ((int *)ptr, nullptr);
	EXPECT_TRUE(watch.Get().empty());
	ptr = &value;
	// A non-zero integer raises the check and still stores null, replacing &value.
	ptr = 1;
	EXPECT_EQ((int *)ptr, nullptr);
	ASSERT_EQ(watch.Get().size(), 1u);
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: Only NULL allowed on integer assign");
}

TEST(ThreadFunctions, SleepAndIdentity)
{
	ThreadSleep(0);
	auto start = std::chrono::steady_clock::now();
	ThreadSleep(20);
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
	EXPECT_NE(ThreadGetCurrentId(), 0u);
	EXPECT_TRUE(pthread_equal(ThreadGetCurrentHandle(), pthread_self()));
}
