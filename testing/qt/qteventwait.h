#pragma once
// Runs the calling thread's Qt event loop until a condition holds. The limit is generous:
// it only stops a broken test, it never decides whether a working one passes.
// The loop sleeps between events as the programs' own loops do: the overload of
// processEvents that takes a time drops WaitForMoreEvents and would spin, taking a core
// from the threads under test.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

inline bool BRunEventsUntil(const std::function<bool()> &fnDone, int nLimitMs = 60000)
{
	QDeadlineTimer deadline(nLimitMs);
	// A ticking timer guarantees the loop wakes up to look at the condition.
	QTimer tick;
	tick.start(5);
	while (!fnDone())
	{
		if (deadline.hasExpired())
			return false;
		QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
	}
	return true;
}

// Runs the event loop for a while; for checks that something does NOT happen.
inline void RunEventsFor(int nMs)
{
	QDeadlineTimer deadline(nMs);
	QTimer tick;
	tick.start(5);
	while (!deadline.hasExpired())
		QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}
