#pragma once
// Threads, locks, events, thread-local values and interlocked operations.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>

typedef pthread_t ThreadHandle_t;
typedef uint32 ThreadId_t;

constexpr uint32 TT_INFINITE = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Free thread functions
// ---------------------------------------------------------------------------

// 0 yields; otherwise one sleep that a signal may cut short.
void ThreadSleep(uint32 nMilliseconds);
ThreadId_t ThreadGetCurrentId();
ThreadHandle_t ThreadGetCurrentHandle();
// Real-time round-robin priority; handle 0 is the calling thread. Refusal by
// the system is ignored: the caller always gets true.
bool ThreadSetPriority(ThreadHandle_t hThread, int nPriority);
// The system keeps at most 15 characters of a thread name.
void ThreadSetDebugName(const char *pszName);

// ---------------------------------------------------------------------------
// Interlocked operations: each one is a full barrier.
// ---------------------------------------------------------------------------

inline int32 ThreadInterlockedIncrement(int32 volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int32 ThreadInterlockedDecrement(int32 volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline int32 ThreadInterlockedExchange(int32 volatile *p, int32 value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
inline int32 ThreadInterlockedExchangeAdd(int32 volatile *p, int32 value) { return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST); }
inline bool ThreadInterlockedAssignIf(int32 volatile *p, int32 value, int32 comperand)
{
	return __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline void *ThreadInterlockedCompareExchangePointer(void *volatile *p, void *value, void *comperand)
{
	__atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return comperand;
}
inline bool ThreadInterlockedAssignIf64(int64 volatile *p, int64 value, int64 comperand)
{
	return __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
#if __SIZEOF_INT128__
// Pointer plus counter in one swap; needs a 16-byte aligned operand. With
// -mcx16 this is a single inline cmpxchg16b (no library lock).
inline bool ThreadInterlockedAssignIf128(unsigned __int128 volatile *p, unsigned __int128 value,
                                         unsigned __int128 comperand)
{
	return __sync_bool_compare_and_swap(p, comperand, value);
}
#endif

namespace KorvaThreadTools
{

inline uint32 ThreadInterlockedExchange(uint32 volatile *p, uint32 value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
inline bool ThreadInterlockedAssignIf(uint32 volatile *p, uint32 value, uint32 comperand)
{
	return __atomic_compare_exchange_n(p, &comperand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

#if defined(__x86_64__) || defined(__i386__)
inline void ThreadPause() { __builtin_ia32_pause(); }
#elif defined(__arm__) || defined(__aarch64__)
inline void ThreadPause() { __asm__ __volatile__("yield" ::: "memory"); }
#else
inline void ThreadPause() {}
#endif
void ThreadYield();
bool ThreadSetPriority(int nPriority);

// An int changed only by interlocked operations. Plain reads are snapshots;
// decisions that must be atomic use AssignIf.
template <typename T> class CInterlockedIntT
{
	static_assert(sizeof(T) == 4, "interlocked integers are 32-bit");

public:
	CInterlockedIntT() : m_value(0) {}
	CInterlockedIntT(T value) : m_value(value) {}
	CInterlockedIntT(const CInterlockedIntT &) = delete;

	T GetRaw() const { return __atomic_load_n(&m_value, __ATOMIC_RELAXED); }
	operator T() const { return GetRaw(); }
	bool operator==(T value) const { return GetRaw() == value; }
	bool operator!=(T value) const { return GetRaw() != value; }

	T operator++() { return __atomic_add_fetch(&m_value, 1, __ATOMIC_SEQ_CST); }
	T operator--() { return __atomic_sub_fetch(&m_value, 1, __ATOMIC_SEQ_CST); }
	T operator++(int) { return __atomic_fetch_add(&m_value, 1, __ATOMIC_SEQ_CST); }
	T operator--(int) { return __atomic_fetch_sub(&m_value, 1, __ATOMIC_SEQ_CST); }
	T operator=(T value)
	{
		__atomic_exchange_n(&m_value, value, __ATOMIC_SEQ_CST);
		return value;
	}
	T operator+=(T value) { return __atomic_fetch_add(&m_value, value, __ATOMIC_SEQ_CST); }
	T operator-=(T value) { return __atomic_fetch_add(&m_value, (T)-value, __ATOMIC_SEQ_CST); }
	bool AssignIf(T conditionValue, T newValue)
	{
		return __atomic_compare_exchange_n(&m_value, &conditionValue, newValue, false, __ATOMIC_SEQ_CST,
		                                   __ATOMIC_SEQ_CST);
	}

private:
	T m_value;
};

typedef CInterlockedIntT<int> CInterlockedInt;

// Recursive mutex: the owner may lock again and needs one Unlock per Lock.
class CThreadMutex
{
public:
	CThreadMutex();
	~CThreadMutex();
	CThreadMutex(const CThreadMutex &) = delete;
	CThreadMutex &operator=(const CThreadMutex &) = delete;

	void Lock();
	void Unlock();

private:
	pthread_mutex_t m_mutex;
	pthread_mutexattr_t m_attr;
};

// Recursive spin lock keyed on the kernel thread id; waiters that spin too
// long queue on a fallback mutex so only one of them burns the processor.
class CThreadSpinLock
{
public:
	CThreadSpinLock() = default;
	CThreadSpinLock(const CThreadSpinLock &) = delete;

	bool TryLock(ThreadId_t threadId);
	void Lock(ThreadId_t threadId);
	void Unlock();

	ThreadId_t GetOwner() const { return __atomic_load_n(&m_ownerID, __ATOMIC_RELAXED); }
	// Valid on the owning thread only.
	int32 GetDepth() const { return m_nDepth; }

private:
	uint32 m_ownerID = 0;
	int32 m_nDepth = 0;
	CThreadMutex m_fallback;
};

// Mutex, condition variable and the flags an event needs.
class CThreadSyncObject
{
public:
	CThreadSyncObject(const CThreadSyncObject &) = delete;
	CThreadSyncObject &operator=(const CThreadSyncObject &) = delete;
	virtual ~CThreadSyncObject();

	// 0 polls, TT_INFINITE waits for ever. Timed waits run on the monotonic
	// clock, so a change of the wall clock neither stretches nor cuts them.
	bool Wait(uint32 nTimeoutMs = TT_INFINITE);
	bool BIsCreated() const { return m_bCreated; }

protected:
	explicit CThreadSyncObject(bool bManualReset);

	pthread_mutex_t m_mutex;
	pthread_cond_t m_cond;
	bool m_bCreated = false;
	bool m_bManualReset = false;
	bool m_bSignalled = false;
	int32 m_nGeneration = 0;
};

class CThreadEvent : public CThreadSyncObject
{
public:
	explicit CThreadEvent(bool bManualReset = false) : CThreadSyncObject(bManualReset) {}

	bool Set();
	// Clears a manual-reset event; an automatic one clears itself on Wait.
	bool Reset();
};

// One thread-specific-data key; a thread that never set it reads null.
class CThreadLocalBase
{
public:
	CThreadLocalBase();
	~CThreadLocalBase();
	CThreadLocalBase(const CThreadLocalBase &) = delete;
	CThreadLocalBase &operator=(const CThreadLocalBase &) = delete;

	void *Get() const;
	void Set(void *pValue);

private:
	pthread_key_t m_index;
	bool m_bValid = false;
};

template <typename T = int> class CThreadLocal : public CThreadLocalBase
{
	static_assert(sizeof(T) <= sizeof(void *), "thread-local values are pointer-sized");

public:
	T Get() const { return (T)(intptr_t)CThreadLocalBase::Get(); }
	void Set(T value) { CThreadLocalBase::Set((void *)(intptr_t)value); }
};

template <typename T = int> class CThreadLocalInt : public CThreadLocal<T>
{
public:
	operator T() const { return this->Get(); }
	T operator=(T value)
	{
		this->Set(value);
		return value;
	}
	T operator++()
	{
		T value = this->Get() + 1;
		this->Set(value);
		return value;
	}
	T operator--()
	{
		T value = this->Get() - 1;
		this->Set(value);
		return value;
	}
};

template <typename T> class CThreadLocalPtr : private CThreadLocalBase
{
public:
	operator T *() const { return (T *)Get(); }
	T *operator->() const { return (T *)Get(); }
	T *operator=(T *p)
	{
		Set(p);
		return p;
	}
	// Only 0 may be assigned from an integer.
	T *operator=(int i)
	{
		AssertMsg(i == 0, "Only NULL allowed on integer assign");
		Set(nullptr);
		return nullptr;
	}
};

// Counts nested entries of one thread into a section (for instance a log
// hook that must not forward the lines it logs itself).
template <typename T = int> class CThreadLocalStackCounter
{
public:
	explicit CThreadLocalStackCounter(CThreadLocal<T> &tls);
	~CThreadLocalStackCounter();
	CThreadLocalStackCounter(const CThreadLocalStackCounter &) = delete;

	T Get() const { return m_cReentrancyCount; }

private:
	CThreadLocal<T> &m_tls;
	T m_cReentrancyCount;
};

template <typename T> CThreadLocalStackCounter<T>::CThreadLocalStackCounter(CThreadLocal<T> &tls) : m_tls(tls)
{
	m_cReentrancyCount = m_tls.Get();
	Assert(m_cReentrancyCount >= 0);
	m_tls.Set(++m_cReentrancyCount);
}

template <typename T> CThreadLocalStackCounter<T>::~CThreadLocalStackCounter()
{
	--m_cReentrancyCount;
	Assert(m_cReentrancyCount >= 0);
	m_tls.Set(m_cReentrancyCount);
}

// Base of the program's worker threads. A derived class overrides Run (and
// optionally Init, which runs on the new thread before Start returns), and
// stops and joins its Run in its own destructor.
class CThread
{
public:
	CThread();
	virtual ~CThread();
	CThread(const CThread &) = delete;
	CThread &operator=(const CThread &) = delete;

	const char *GetName();
	// Reaches the system only when the thread starts.
	void SetName(const char *pszName);

	// Stack sizes below 1 MiB get 1 MiB. True when the thread runs and its
	// Init succeeded.
	bool Start(uint32 nBytesStack = 0);
	bool IsAlive();
	bool BHasValidThreadID() const { return GetThreadId() != 0; }
	// TT_INFINITE waits for ever; false at the limit (a later Join can
	// finish the job). True when joined, also when there was no thread.
	bool Join(uint32 nTimeoutMs = TT_INFINITE);

	int GetResult() const { return m_result.load(std::memory_order_acquire); }
	ThreadHandle_t GetThreadHandle() const { return m_hThread.load(std::memory_order_acquire); }
	ThreadId_t GetThreadId() const { return m_threadId.load(std::memory_order_acquire); }

	static CThread *GetCurrentCThread();

	typedef void *(*ThreadProc_t)(void *);

protected:
	virtual bool Init() { return true; }
	virtual int Run() = 0;
	virtual void OnExit() {}
	// The thread procedure sets an exited flag as its last step; a thread
	// that has exited but is not yet joined no longer counts as running.
	virtual bool IsThreadRunning();
	virtual ThreadProc_t GetThreadProc() { return ThreadProc; }

	static void *ThreadProc(void *pv);

	struct StartHandshake_t;
	// Start record handed to the new thread, which owns it. The handshake it
	// points to is shared, so it outlives a creator that gave up waiting.
	struct ThreadInit_t
	{
		CThread *pThread;
		std::shared_ptr<StartHandshake_t> pHandshake;
	};

private:
	void ClearThread();

	std::atomic<ThreadHandle_t> m_hThread{0};
	std::atomic<ThreadId_t> m_threadId{0};
	std::atomic<int> m_result{0};
	std::atomic<bool> m_bExited{false};
	std::mutex m_nameLock;
	char m_szName[32] = {};
};

} // namespace KorvaThreadTools
