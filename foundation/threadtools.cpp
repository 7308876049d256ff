/*
 * Implements the threading layer on pthreads: sleeping, priorities and names, a recursive mutex
 * and spin lock, events, thread-local slots and the thread class. Start creates the thread and
 * blocks on a shared handshake event until ThreadProc has run Init; Run's result and an exit flag
 * then tell Join and the destructor how far the thread has got. A finished thread keeps its handle
 * until it is joined, by Join, the destructor or the next Start. Start also installs process-wide
 * SIGUSR1 and SIGUSR2 handlers that suspend and resume the thread receiving them.
 */
#include "foundation/threadtools.h"
#include "foundation/dbg.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

void ThreadSleep(uint32 nMilliseconds)
{
	if (nMilliseconds == 0)
	{
		sched_yield();
		return;
	}
	// Widened to 64 bits first, since the product passes 32 bits above about 4.29 million ms. For
	// example, 1500 ms becomes 1500000 us, then 1 s and 500000000 ns.
	uint64 us = (uint64)nMilliseconds * 1000;
	timespec ts;
	ts.tv_sec = (time_t)(us / 1000000);
	ts.tv_nsec = (long)(us % 1000000) * 1000;
	// A signal can end the sleep early and the remainder is not slept, so callers needing a full
	// period must loop on their own condition.
	nanosleep(&ts, nullptr);
}

ThreadId_t ThreadGetCurrentId()
{
	return (ThreadId_t)gettid();
}

ThreadHandle_t ThreadGetCurrentHandle()
{
	return pthread_self();
}

bool ThreadSetPriority(ThreadHandle_t hThread, int nPriority)
{
	// A handle of 0 stands for the calling thread.
	if (hThread == 0)
		hThread = pthread_self();
	sched_param param = {};
	param.sched_priority = nPriority;
	pthread_setschedparam(hThread, SCHED_RR, &param);
	return true;
}

void ThreadSetDebugName(const char *pszName)
{
	if (!pszName)
		return;
	// Linux rejects thread names longer than 15 characters plus the terminator, so longer ones are
	// cut here rather than refused.
	char szName[16];
	snprintf(szName, sizeof(szName), "%s", pszName);
	pthread_setname_np(pthread_self(), szName);
}

namespace KorvaThreadTools
{

void ThreadYield()
{
	sched_yield();
}

bool ThreadSetPriority(int nPriority)
{
	return ::ThreadSetPriority(0, nPriority);
}

// ---------------------------------------------------------------------------
// Mutex and spin lock
// ---------------------------------------------------------------------------

CThreadMutex::CThreadMutex()
{
	pthread_mutexattr_init(&m_attr);
	pthread_mutexattr_settype(&m_attr, PTHREAD_MUTEX_RECURSIVE);
	pthread_mutex_init(&m_mutex, &m_attr);
}

CThreadMutex::~CThreadMutex()
{
	pthread_mutex_destroy(&m_mutex);
	pthread_mutexattr_destroy(&m_attr);
}

void CThreadMutex::Lock()
{
	pthread_mutex_lock(&m_mutex);
}

void CThreadMutex::Unlock()
{
	pthread_mutex_unlock(&m_mutex);
}

bool CThreadSpinLock::TryLock(ThreadId_t threadId)
{
	// Owner 0 means the lock is free, so 0 cannot serve as a caller's ID.
	Assert(threadId != 0);
	// If the owner is already this ID, the caller holds the lock and only the depth grows.
	// Otherwise the atomic exchange succeeds only when the owner is 0.
	if (GetOwner() == threadId || ThreadInterlockedAssignIf(&m_ownerID, threadId, 0))
	{
		++m_nDepth;
		return true;
	}
	return false;
}

void CThreadSpinLock::Lock(ThreadId_t threadId)
{
	if (TryLock(threadId))
		return;
	ThreadPause();
	for (int i = 0; i < 1000; ++i)
	{
		if (TryLock(threadId))
			return;
		ThreadPause();
	}
	// Long waiters queue here, so only one of them spins at a time.
	m_fallback.Lock();
	// The fallback mutex is held only until the spin lock is won, not through the caller's
	// critical section.
	while (!TryLock(threadId))
		ThreadPause();
	m_fallback.Unlock();
}

void CThreadSpinLock::Unlock()
{
	if (m_nDepth <= 0)
	{
		AssertMsg(false, "Unlock of a spin lock that is not held");
		return;
	}
	// The depth must reach 0 before the owner is cleared, because the next owner may start
	// counting as soon as it sees 0. Inner unlocks only lower the depth.
	if (--m_nDepth == 0)
		ThreadInterlockedExchange(&m_ownerID, 0);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

CThreadSyncObject::CThreadSyncObject(bool bManualReset) : m_bManualReset(bManualReset)
{
	// Each failure path undoes what was already set up and leaves m_bCreated false. Wait, Set,
	// Reset and the destructor test that flag before touching the mutex or condition.
	pthread_mutexattr_t mutexAttr;
	pthread_condattr_t condAttr;
	int err = pthread_mutexattr_init(&mutexAttr);
	if (err != 0)
	{
		AssertMsg(false, strerror(err));
		return;
	}
	err = pthread_mutex_init(&m_mutex, &mutexAttr);
	pthread_mutexattr_destroy(&mutexAttr);
	if (err != 0)
	{
		AssertMsg(false, strerror(err));
		return;
	}
	err = pthread_condattr_init(&condAttr);
	if (err == 0)
	{
		// Deadlines are taken from the monotonic clock.
		err = pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
		if (err == 0)
			err = pthread_cond_init(&m_cond, &condAttr);
		pthread_condattr_destroy(&condAttr);
	}
	if (err != 0)
	{
		pthread_mutex_destroy(&m_mutex);
		AssertMsg(false, strerror(err));
		return;
	}
	m_bCreated = true;
}

CThreadSyncObject::~CThreadSyncObject()
{
	if (m_bCreated)
	{
		pthread_cond_destroy(&m_cond);
		pthread_mutex_destroy(&m_mutex);
	}
}

bool CThreadSyncObject::Wait(uint32 nTimeoutMs)
{
	if (!m_bCreated)
	{
		AssertMsg(false, "Thread synchronization object is unuseable");
		return false;
	}
	pthread_mutex_lock(&m_mutex);
	// Set on a manual-reset event raises the generation. A waiter that wakes after a quick Set and
	// Reset finds the flag cleared, but the changed generation still releases it.
	const int32 nGeneration = m_nGeneration;
	if (!m_bSignalled && nTimeoutMs != 0)
	{
		if (nTimeoutMs == TT_INFINITE)
		{
			while (!m_bSignalled && nGeneration == m_nGeneration)
			{
				int err = pthread_cond_wait(&m_cond, &m_mutex);
				if (err != 0 && err != EINTR)
					break;
			}
		}
		else
		{
			timespec deadline;
			clock_gettime(CLOCK_MONOTONIC, &deadline);
			deadline.tv_sec += nTimeoutMs / 1000;
			deadline.tv_nsec += (long)(nTimeoutMs % 1000) * 1000000;
			// Carries the nanoseconds, which must stay below one second. At 10.7 s, a 1500 ms
			// timeout gives 11 s and 1200000000 ns, which becomes 12 s and 200000000 ns.
			if (deadline.tv_nsec >= 1000000000)
			{
				deadline.tv_sec += 1;
				deadline.tv_nsec -= 1000000000;
			}
			// Condition variables can wake without cause, so the state is tested again each time;
			// the absolute deadline keeps repeated waits from extending the timeout.
			while (!m_bSignalled && nGeneration == m_nGeneration)
			{
				int err = pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
				if (err != 0 && err != EINTR)
					break;
			}
		}
	}
	// Decided from the state, not the wait's error code, so a Set that arrives just as the timeout
	// expires still counts.
	bool bResult = m_bSignalled || nGeneration != m_nGeneration;
	// An auto-reset event is used up by the one waiter that gets it.
	if (bResult && !m_bManualReset)
		m_bSignalled = false;
	pthread_mutex_unlock(&m_mutex);
	return bResult;
}

bool CThreadEvent::Set()
{
	if (!m_bCreated)
	{
		AssertMsg(false, "Thread synchronization object is unuseable");
		return false;
	}
	pthread_mutex_lock(&m_mutex);
	// Signals do not add up: two Sets before a Wait on an auto-reset event release one waiter.
	m_bSignalled = true;
	int err;
	if (m_bManualReset)
	{
		++m_nGeneration;
		err = pthread_cond_broadcast(&m_cond);
	}
	else
	{
		err = pthread_cond_signal(&m_cond);
	}
	pthread_mutex_unlock(&m_mutex);
	return err == 0;
}

bool CThreadEvent::Reset()
{
	if (!m_bCreated)
	{
		AssertMsg(false, "Thread synchronization object is unuseable");
		return false;
	}
	pthread_mutex_lock(&m_mutex);
	m_bSignalled = false;
	pthread_mutex_unlock(&m_mutex);
	return true;
}

// ---------------------------------------------------------------------------
// Thread-local values
// ---------------------------------------------------------------------------

CThreadLocalBase::CThreadLocalBase()
{
	if (pthread_key_create(&m_index, nullptr) != 0)
		Error("Out of thread local storage!\n");
	else
		m_bValid = true;
}

CThreadLocalBase::~CThreadLocalBase()
{
	if (m_bValid)
		pthread_key_delete(m_index);
}

void *CThreadLocalBase::Get() const
{
	// Null can mean that the key was never created or that this thread has stored nothing yet.
	return m_bValid ? pthread_getspecific(m_index) : nullptr;
}

void CThreadLocalBase::Set(void *pValue)
{
	if (!m_bValid || pthread_setspecific(m_index, pValue) != 0)
		AssertMsg(false, "Bad thread local");
}

// ---------------------------------------------------------------------------
// CThread
// ---------------------------------------------------------------------------

struct CThread::StartHandshake_t
{
	CThreadEvent event{false};
	// Must be written before the event is set, since Start reads it as soon as it wakes.
	std::atomic<bool> bInitSuccess{false};
};

static CThreadLocalPtr<CThread> &CurThread()
{
	static CThreadLocalPtr<CThread> s_pCurThread;
	return s_pCurThread;
}

static CThreadLocalInt<int> &SuspendCount()
{
	static CThreadLocalInt<int> s_nSuspendCount;
	return s_nSuspendCount;
}

static void ThreadSuspendSignal(int)
{
	// The handler can interrupt code that is about to read errno, so the old value is put back at
	// the end.
	int savedErrno = errno;
	// Only the first suspend sleeps; further ones raise the count and return. Two suspends
	// therefore need two resumes before the loop ends.
	if (++SuspendCount() == 1)
	{
		// Resume arrives as a nested signal while this sleeps.
		while (SuspendCount() > 0)
			ThreadSleep(5);
	}
	errno = savedErrno;
}

static void ThreadResumeSignal(int)
{
	int savedErrno = errno;
	int nCount = SuspendCount();
	if (nCount <= 0)
		AssertMsg(false, CDbgFmtMsg("Ignoring resume of count %d\n", nCount).ToString());
	else
		--SuspendCount();
	errno = savedErrno;
}

static bool InstallSuspendHandlers()
{
	static CThreadMutex s_lock;
	static bool s_bInstalled = false;
	// Touching both function-local statics here gets them constructed in normal code, not for the
	// first time inside a signal handler.
	CurThread();
	SuspendCount();
	s_lock.Lock();
	if (!s_bInstalled)
	{
		struct sigaction sa = {};
		sigemptyset(&sa.sa_mask);
		// Lets another SIGUSR1 in while the handler sleeps, so nested suspends are counted; the
		// empty mask lets SIGUSR2 in to end the sleep.
		sa.sa_flags = SA_NODEFER;
		sa.sa_handler = ThreadSuspendSignal;
		bool bOk = sigaction(SIGUSR1, &sa, nullptr) == 0;
		sa.sa_handler = ThreadResumeSignal;
		bOk = bOk && sigaction(SIGUSR2, &sa, nullptr) == 0;
		s_bInstalled = bOk;
	}
	bool bInstalled = s_bInstalled;
	s_lock.Unlock();
	return bInstalled;
}

CThread::CThread() = default;

CThread::~CThread()
{
	if (BHasValidThreadID())
	{
		// Gives Run up to about a second (50 sleeps of 20 ms) to deliver a result before
		// asserting. The join below then waits without limit.
		for (int i = 0; i < 50 && GetResult() == -1; ++i)
			ThreadSleep(20);
		if (GetResult() == -1)
			AssertMsg(false, CDbgFmtMsg("Illegal termination of worker thread '%s'", GetName()).ToString());
		if (GetCurrentCThread() == this)
			AssertMsg(false, "Deleting thread object from the thread, this is bad");
		else if (GetThreadHandle() != 0)
			pthread_join(GetThreadHandle(), nullptr);
	}
	ClearThread();
}

void CThread::ClearThread()
{
	m_hThread.store(0, std::memory_order_release);
	m_threadId.store(0, std::memory_order_release);
}

const char *CThread::GetName()
{
	// The lock covers filling the buffer, not the caller's use of it: the returned pointer goes
	// into this object, and a later SetName changes the text behind it.
	std::lock_guard<std::mutex> lock(m_nameLock);
	if (m_szName[0] == '\0')
		snprintf(m_szName, 31, "Thread(0x%p/0x%p/0x%x)", (void *)this, (void *)GetThreadHandle(), GetThreadId());
	return m_szName;
}

void CThread::SetName(const char *pszName)
{
	std::lock_guard<std::mutex> lock(m_nameLock);
	snprintf(m_szName, sizeof(m_szName), "%s", pszName ? pszName : "");
}

CThread *CThread::GetCurrentCThread()
{
	return CurThread();
}

bool CThread::IsThreadRunning()
{
	// The exit flag separates a finished thread from a running one, as the ID stays set until the
	// thread is joined.
	return BHasValidThreadID() && !m_bExited.load(std::memory_order_acquire);
}

bool CThread::IsAlive()
{
	return BHasValidThreadID() && IsThreadRunning();
}

bool CThread::Start(uint32 nBytesStack)
{
	if (IsAlive())
	{
		AssertMsg(false, "Tried to create a thread that has already been created!");
		return false;
	}
	// A thread that finished but was never joined is reaped before reuse.
	if (GetThreadHandle() != 0)
	{
		pthread_join(GetThreadHandle(), nullptr);
		ClearThread();
	}

	// Shared ownership lets a thread whose Init outlasts the wait below still signal the handshake
	// after Start has returned.
	std::shared_ptr<StartHandshake_t> pHandshake = std::make_shared<StartHandshake_t>();
	if (!InstallSuspendHandlers())
		return false;

	pthread_attr_t attr;
	pthread_attr_init(&attr);
	const uint32 nMinStack = 0x100000;
	pthread_attr_setstacksize(&attr, nBytesStack > nMinStack ? nBytesStack : nMinStack);

	// Cleared before creation, because a short thread could already have set it by the time
	// pthread_create returns.
	m_bExited.store(false, std::memory_order_release);
	// Once creation succeeds, the new thread owns and deletes this; only the failure path frees it
	// here.
	ThreadInit_t *pInit = new ThreadInit_t{this, pHandshake};
	pthread_t hThread;
	int err = pthread_create(&hThread, &attr, GetThreadProc(), pInit);
	pthread_attr_destroy(&attr);
	if (err != 0)
	{
		delete pInit;
		AssertMsg(false, CDbgFmtMsg("Failed to create thread (error 0x%x)", err).ToString());
		return false;
	}
	m_hThread.store(hThread, std::memory_order_release);

	if (!pHandshake->event.Wait(60000))
	{
		AssertMsg(false, "Probably deadlock or failure waiting for thread to initialize.");
		Msg("Thread failed to initialize\n");
		// It may still run on; nobody will join it.
		pthread_detach(hThread);
		ClearThread();
		return false;
	}
	if (!pHandshake->bInitSuccess.load(std::memory_order_acquire))
	{
		Msg("Thread failed to initialize\n");
		// The thread ends right after its failed Init; reap it.
		pthread_join(hThread, nullptr);
		ClearThread();
		return false;
	}
	// The ID outlives Run, so a thread that has already finished still counts as started.
	return BHasValidThreadID();
}

void *CThread::ThreadProc(void *pv)
{
	std::unique_ptr<ThreadInit_t> pInit(static_cast<ThreadInit_t *>(pv));
	CThread *pThread = pInit->pThread;
	{
		std::lock_guard<std::mutex> lock(pThread->m_nameLock);
		if (pThread->m_szName[0] != '\0')
			ThreadSetDebugName(pThread->m_szName);
	}
	// ID, current-thread pointer and a result of -1 are all in place before the event is set, so
	// they are valid when Start returns and nothing from an earlier run shows through.
	pThread->m_threadId.store(ThreadGetCurrentId(), std::memory_order_release);
	CurThread() = pThread;
	pThread->m_result.store(-1, std::memory_order_release);
	pInit->pHandshake->bInitSuccess.store(false, std::memory_order_release);

	bool bInit;
	try
	{
		bInit = pThread->Init();
	}
	catch (...)
	{
		// Wakes Start at once with bInitSuccess still false, instead of leaving it to wait out its
		// 60 seconds. Rethrowing matters because glibc implements thread cancellation as an unwind
		// that must not be swallowed.
		pInit->pHandshake->event.Set();
		throw;
	}
	pInit->pHandshake->bInitSuccess.store(bInit, std::memory_order_release);
	pInit->pHandshake->event.Set();

	int nResult = 0;
	if (bInit)
	{
		nResult = pThread->Run();
		// Published before OnExit, so a result can be visible while OnExit is still running;
		// joining is what waits for both.
		pThread->m_result.store(nResult, std::memory_order_release);
		pThread->OnExit();
	}
	CurThread() = nullptr;
	pInit.reset();
	// Last touch of the object: the owner may join and delete it from now on.
	pThread->m_bExited.store(true, std::memory_order_release);
	return (void *)(intptr_t)nResult;
}

bool CThread::Join(uint32 nTimeoutMs)
{
	// Nothing started, or already joined, counts as success.
	if (!BHasValidThreadID())
		return true;
	if (GetCurrentCThread() == this)
	{
		AssertMsg(false, "Thread cannot be joined with self");
		return false;
	}
	if (nTimeoutMs != TT_INFINITE)
	{
		uint32 nLeft = nTimeoutMs;
		while (IsThreadRunning())
		{
			// Never larger than what is left, so the unsigned remainder cannot wrap below 0. A
			// timeout of 0 only yields once before the check.
			uint32 nStep = nLeft < 50 ? nLeft : 50;
			ThreadSleep(nStep);
			nLeft -= nStep;
			if (nLeft == 0 && IsThreadRunning())
				return false;
		}
	}
	// After a timed wait the exit flag is already set, so this join has only the thread's last
	// steps to wait for. An infinite timeout comes straight here.
	ThreadHandle_t hThread = GetThreadHandle();
	bool bJoined = hThread != 0 && pthread_join(hThread, nullptr) == 0;
	ClearThread();
	return bJoined;
}

} // namespace KorvaThreadTools
