/*
 * Tests the thread class, locks, events and thread-local helpers against real threads. For each
 * test the fixture diverts SDL log output into a shared, mutex-guarded vector and holds an assert
 * watch, so a test can check which messages and asserts it caused. CTestThread carries the thread
 * tests: Init records what the new thread sees of itself, and Run then either returns at once or
 * polls a stop flag. The last tests use plain std::thread workers and compare totals after joining
 * them.
 */
#include "foundation/dbg.h"
#include "foundation/tests/assert_watch.h"
#include "foundation/threadtools.h"

#include <SDL2/SDL_log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace KorvaThreadTools;

namespace
{
std::mutex g_lock;
std::vector<std::string> g_logLines;

// SDL may call this from whichever thread logs, hence the lock around the shared vector.
void RecordLog(void *, int, SDL_LogPriority, const char *pszMessage)
{
	std::lock_guard<std::mutex> lock(g_lock);
	g_logLines.push_back(pszMessage);
}

class ThreadTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_logLines.clear();
		// The old callback has to be read before it is replaced, because TearDown puts it back.
		SDL_LogGetOutputFunction(&m_pfnOldLog, &m_pOldLogData);
		SDL_LogSetOutputFunction(RecordLog, nullptr);
	}
	void TearDown() override
	{
		SDL_LogSetOutputFunction(m_pfnOldLog, m_pOldLogData);
	}

	CAssertWatch m_watch;
	SDL_LogOutputFunction m_pfnOldLog = nullptr;
	void *m_pOldLogData = nullptr;
};

// Runs until told to stop; records what it saw of itself on the new thread.
class CTestThread : public CThread
{
public:
	explicit CTestThread(bool bInitOk = true, bool bWait = true) : m_bInitOk(bInitOk), m_bWait(bWait) {}
	// Stopping and joining has to happen here, while the members that Run polls still exist; the
	// base destructor runs after they are gone. On an object that was never started, Join returns
	// at once.
	~CTestThread() override
	{
		Stop();
		Join();
	}
	void Stop() { m_bStop.store(true); }

	std::atomic<bool> m_bStop{false};
	std::atomic<bool> m_bRan{false};
	std::atomic<size_t> m_cubStack{0};
	std::atomic<bool> m_bCurrentIsSelf{false};
	char m_szSystemName[32] = {};

protected:
	// Runs on the new thread before Start returns. The name buffer is a plain array, so read it
	// only once Start or Join has returned.
	bool Init() override
	{
		m_bCurrentIsSelf.store(GetCurrentCThread() == this);
		pthread_getname_np(pthread_self(), m_szSystemName, sizeof(m_szSystemName));
		pthread_attr_t attr;
		size_t cub = 0;
		if (pthread_getattr_np(pthread_self(), &attr) == 0)
		{
			pthread_attr_getstacksize(&attr, &cub);
			pthread_attr_destroy(&attr);
		}
		m_cubStack.store(cub);
		return m_bInitOk;
	}
	int Run() override
	{
		m_bRan.store(true);
		while (m_bWait && !m_bStop.load())
			ThreadSleep(1);
		// Differs from -1, the result a thread reports until Run has returned.
		return 7;
	}

private:
	bool m_bInitOk;
	bool m_bWait;
};
} // namespace

TEST_F(ThreadTest, JoinOnFinishedThreadSucceedsWithinLimit)
{
	CTestThread thread(true, false);
	ASSERT_TRUE(thread.Start());
	// Bounded at 2000 sleeps of 1 ms, so a thread that never ends fails the check below instead of
	// hanging here.
	for (int i = 0; i < 2000 && thread.IsAlive(); ++i)
		ThreadSleep(1);
	// Exited but not joined: no longer alive, and a timed join finishes it.
	EXPECT_FALSE(thread.IsAlive());
	EXPECT_EQ(thread.GetResult(), 7);
	EXPECT_TRUE(thread.Join(200));
	EXPECT_FALSE(thread.BHasValidThreadID());
	EXPECT_TRUE(thread.Join(0)) << "nothing left to join";
}

TEST_F(ThreadTest, JoinLimitsOnRunningThread)
{
	CTestThread thread;
	EXPECT_TRUE(thread.Join(0)) << "never started";
	ASSERT_TRUE(thread.Start());
	EXPECT_TRUE(thread.IsAlive());
	EXPECT_EQ(thread.GetResult(), -1);
	EXPECT_FALSE(thread.Join(0));
	// Join sleeps in steps of at most 50 ms, so 60 ms takes a full step and a shorter one of 10.
	EXPECT_FALSE(thread.Join(60));
	EXPECT_TRUE(thread.IsAlive()) << "a timed-out join keeps the thread";
	thread.Stop();
	EXPECT_TRUE(thread.Join(TT_INFINITE));
	EXPECT_EQ(thread.GetResult(), 7);
	EXPECT_TRUE(thread.m_bCurrentIsSelf.load());
	EXPECT_EQ(CThread::GetCurrentCThread(), nullptr);

	// Joined objects can start again.
	thread.m_bStop.store(false);
	ASSERT_TRUE(thread.Start());
	thread.Stop();
	EXPECT_TRUE(thread.Join());
}

TEST_F(ThreadTest, FailedInitFailsStart)
{
	CTestThread thread(false);
	EXPECT_FALSE(thread.Start());
	EXPECT_FALSE(thread.m_bRan.load()) << "Run never called";
	EXPECT_EQ(thread.GetResult(), -1);
	EXPECT_FALSE(thread.BHasValidThreadID());
	EXPECT_EQ(thread.GetThreadHandle(), (ThreadHandle_t)0);
	std::lock_guard<std::mutex> lock(g_lock);
	ASSERT_EQ(g_logLines.size(), 1u);
	EXPECT_EQ(g_logLines[0], "Thread failed to initialize"); // SDL drops the newline
}

TEST_F(ThreadTest, StartTwiceIsRefused)
{
	CTestThread thread;
	ASSERT_TRUE(thread.Start());
	// The refused second Start must leave the running thread's ID untouched.
	ThreadId_t id = thread.GetThreadId();
	EXPECT_FALSE(thread.Start());
	EXPECT_EQ(thread.GetThreadId(), id);
	EXPECT_TRUE(thread.IsAlive());
	std::vector<std::string> asserts = m_watch.Get();
	ASSERT_EQ(asserts.size(), 1u);
	EXPECT_EQ(asserts[0], "Assertion Failed: Tried to create a thread that has already been created!");
}

TEST_F(ThreadTest, StackSizes)
{
	struct Case
	{
		uint32 asked;
		// Requests of 0 and 0x1000 are raised to the 1 MiB minimum, while 0x200000 is already
		// above it and stays.
		size_t expected;
	} cases[] = {{0, 0x100000}, {0x1000, 0x100000}, {0x200000, 0x200000}};
	for (const Case &c : cases)
	{
		CTestThread thread(true, false);
		ASSERT_TRUE(thread.Start(c.asked));
		EXPECT_TRUE(thread.Join());
		EXPECT_GE(thread.m_cubStack.load(), c.expected) << c.asked;
		EXPECT_LT(thread.m_cubStack.load(), c.expected + 0x10000) << c.asked;
	}
}

TEST_F(ThreadTest, Names)
{
	CTestThread thread(true, false);
	std::string unnamed = thread.GetName();
	// Searching backwards from position 0 can match only there, which makes this a prefix test.
	EXPECT_EQ(unnamed.rfind("Thread(0x", 0), 0u) << unnamed;
	// The generated name is written with a bound of 31 that includes the terminator, leaving 30
	// characters.
	EXPECT_LE(unnamed.size(), 30u);

	const char *psz40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
	thread.SetName(psz40);
	EXPECT_EQ(std::string(thread.GetName()), std::string(psz40, 31));
	ASSERT_TRUE(thread.Start());
	EXPECT_TRUE(thread.Join());
	// The system name holds 15 characters plus the terminator, so it is cut shorter than the
	// object's own name.
	EXPECT_EQ(std::string(thread.m_szSystemName), std::string(psz40, 15));
}

TEST_F(ThreadTest, PriorityAlwaysReportsSuccess)
{
	// On a throwaway thread: with real-time rights the change would stick.
	std::atomic<int> ok{0};
	std::thread t([&] {
		ok += ThreadSetPriority(0, 10);
		ok += KorvaThreadTools::ThreadSetPriority(15);
		ok += ThreadSetPriority(0, 100000);
	});
	t.join();
	EXPECT_EQ(ok.load(), 3);
}

TEST_F(ThreadTest, EventWakesWaiterOnOtherThread)
{
	// The ack keeps the two Set calls on go apart. Without it both could land before the first
	// Wait, merge into one signal, and leave the second Wait to time out.
	CThreadEvent ack, go;
	std::atomic<int> woken{0};
	std::thread waiter([&] {
		if (go.Wait(TT_INFINITE))
			++woken;
		ack.Set();
		if (go.Wait(10000))
			++woken;
	});
	go.Set();
	EXPECT_TRUE(ack.Wait(10000));
	go.Set();
	waiter.join();
	EXPECT_EQ(woken.load(), 2);

	// A manual-reset event releases every waiter.
	CThreadEvent all(true);
	std::vector<std::thread> waiters;
	for (int i = 0; i < 3; ++i)
		waiters.emplace_back([&] {
			if (all.Wait(10000))
				++woken;
		});
	// The event stays signalled, so waiters that reach Wait after this call get through as well.
	// Two earlier wakes plus three make five.
	all.Set();
	for (std::thread &t : waiters)
		t.join();
	EXPECT_EQ(woken.load(), 5);
}

TEST_F(ThreadTest, LocksAndCountersUnderContention)
{
	const int kThreads = 4, kIters = 20000;
	CThreadMutex mutex;
	CThreadSpinLock spin;
	CInterlockedIntT<int> counter;
	// Plain integers on purpose: if a lock let two threads in, increments could get lost and the
	// sum would fall short of 4 * 20000 = 80000.
	int underMutex = 0, underSpin = 0;
	CThreadLocal<int> tls;
	std::atomic<int> tlsSeenByOthers{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([&] {
			ThreadId_t me = ThreadGetCurrentId();
			if (tls.Get() != 0)
				++tlsSeenByOthers;
			CThreadLocalStackCounter<int> guard(tls);
			for (int i = 0; i < kIters; ++i)
			{
				++counter;
				// Locking twice checks recursion: only the second Unlock may let another thread
				// in.
				mutex.Lock();
				mutex.Lock();
				++underMutex;
				mutex.Unlock();
				mutex.Unlock();
				spin.Lock(me);
				spin.Lock(me);
				++underSpin;
				spin.Unlock();
				spin.Unlock();
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(counter.GetRaw(), kThreads * kIters);
	EXPECT_EQ(underMutex, kThreads * kIters);
	EXPECT_EQ(underSpin, kThreads * kIters);
	EXPECT_EQ(tlsSeenByOthers.load(), 0);
	EXPECT_EQ(tls.Get(), 0);
}
