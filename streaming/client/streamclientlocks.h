/*
 * Each guard locks in its constructor and unlocks in its destructor, so a scope gives up its lock
 * on every return path.
 */
#pragma once
// Scope guards for the session's locks, shared by its source files.
#include "foundation/threadtools.h"
#include "streaming/common/streamsocket.h"

class CMutexGuard
{
public:
	explicit CMutexGuard(KorvaThreadTools::CThreadMutex &lock) : m_lock(lock) { m_lock.Lock(); }
	~CMutexGuard() { m_lock.Unlock(); }
	CMutexGuard(const CMutexGuard &) = delete;
	CMutexGuard &operator=(const CMutexGuard &) = delete;

private:
	// Held by reference: the mutex must outlive the guard.
	KorvaThreadTools::CThreadMutex &m_lock;
};

class CSpinLockGuard
{
public:
	explicit CSpinLockGuard(KorvaThreadTools::CThreadSpinLock &lock) : m_lock(lock)
	{
		// The spin lock is taken with the calling thread's id.
		m_lock.Lock(ThreadGetCurrentId());
	}
	~CSpinLockGuard() { m_lock.Unlock(); }
	CSpinLockGuard(const CSpinLockGuard &) = delete;
	CSpinLockGuard &operator=(const CSpinLockGuard &) = delete;

private:
	KorvaThreadTools::CThreadSpinLock &m_lock;
};
