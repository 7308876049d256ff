/*
 * Replaces the DNS-SD responder with one that tests steer through a single static script shared by
 * every instance. A test queues results and statuses there, and the code under test calls the
 * responder made by Make. Calls are counted under the script's mutex, and Register also keeps the
 * callback that Pump later uses. Because the script outlives each responder, a test must call
 * Reset to be free of earlier counts and answers.
 */
#pragma once
// A scripted responder for the advertisement's tests: it records every call and answers from
// a script; Pump can deliver one queued status through the registration's callback, as a
// real responder does on the advertisement thread.
#include "usbserver/dnssdresponder.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kmusbtest
{
struct FakeResponderScript
{
	// Guards all the fields below, as the test and the advertisement thread use them at the same
	// time.
	std::mutex mutex;
	// Answers in order; when a list runs out the answer is 0.
	std::deque<int> initResults;
	std::deque<int> registerResults;
	std::deque<int> renameResults;
	std::deque<int> pendingStatuses; // delivered one per Pump
	// What was asked.
	int inits = 0, registers = 0, renames = 0, deregisters = 0, exits = 0, pumps = 0;
	std::string name, type, domain;
	uint16_t port = 0;
	std::vector<uint8_t> txt;

	void Reset()
	{
		std::lock_guard<std::mutex> lock(mutex);
		initResults.clear();
		registerResults.clear();
		renameResults.clear();
		pendingStatuses.clear();
		inits = registers = renames = deregisters = exits = pumps = 0;
		name.clear();
		type.clear();
		domain.clear();
		port = 0;
		txt.clear();
	}
	// Runs f under the lock and returns its result by value. The mutex is not recursive, so f must
	// not call Read or Reset on the same script.
	template <typename F> auto Read(F f)
	{
		std::lock_guard<std::mutex> lock(mutex);
		return f(*this);
	}
};

inline FakeResponderScript &FakeScript()
{
	static FakeResponderScript script;
	return script;
}

class CFakeResponder final : public IDnsSdResponder
{
public:
	int Init() override { return Next(&FakeResponderScript::initResults, &FakeResponderScript::inits); }
	int Register(const char *name, const char *type, const char *domain, uint16_t port, const uint8_t *txt,
		size_t txtLength, DnsSdStatusFn callback, void *context) override
	{
		{
			std::lock_guard<std::mutex> lock(FakeScript().mutex);
			FakeScript().name = name;
			FakeScript().type = type;
			FakeScript().domain = domain;
			FakeScript().port = port;
			// The record is copied, so it can be checked after the caller's buffer is gone. The
			// three strings must not be null, since std::string cannot be assigned from a null
			// pointer.
			FakeScript().txt.assign(txt, txt + txtLength);
		}
		// Kept even when the scripted result below is an error.
		m_callback = callback;
		m_context = context;
		return Next(&FakeResponderScript::registerResults, &FakeResponderScript::registers);
	}
	int RenameAndReregister() override
	{
		return Next(&FakeResponderScript::renameResults, &FakeResponderScript::renames);
	}
	int Pump(int) override
	{
		// The status is taken out under the lock but delivered after it is released: a callback
		// that calls RenameAndReregister locks the same mutex in Next and would deadlock.
		int status = 0;
		bool deliver = false;
		{
			std::lock_guard<std::mutex> lock(FakeScript().mutex);
			++FakeScript().pumps;
			if (!FakeScript().pendingStatuses.empty())
			{
				status = FakeScript().pendingStatuses.front();
				FakeScript().pendingStatuses.pop_front();
				deliver = true;
			}
		}
		// The sleep keeps a caller that pumps in a loop from spinning. A status taken before
		// Register has set a callback is dropped.
		if (deliver && m_callback)
			m_callback(status, "Fake._kmusb._tcp.local.", m_context);
		else
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		return 0;
	}
	void Deregister() override
	{
		std::lock_guard<std::mutex> lock(FakeScript().mutex);
		++FakeScript().deregisters;
	}
	void Exit() override
	{
		std::lock_guard<std::mutex> lock(FakeScript().mutex);
		++FakeScript().exits;
	}

	// The caller owns the returned object.
	static IDnsSdResponder *Make() { return new CFakeResponder(); }

private:
	// The member pointers choose which queue and counter to use. With initResults holding only -1,
	// the first Init returns -1 and the second 0, and inits ends at 2.
	int Next(std::deque<int> FakeResponderScript::*results, int FakeResponderScript::*count)
	{
		std::lock_guard<std::mutex> lock(FakeScript().mutex);
		++(FakeScript().*count);
		auto &list = FakeScript().*results;
		if (list.empty())
			return 0;
		int result = list.front();
		list.pop_front();
		return result;
	}
	DnsSdStatusFn m_callback = nullptr;
	void *m_context = nullptr;
};
} // namespace kmusbtest
