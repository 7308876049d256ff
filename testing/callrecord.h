#pragma once
// An ordered record of calls, one line of text each ("Name(arg, arg)"), for recording
// fakes. Lines may be added from any thread. Switched off, it only counts.
#include "foundation/dbg.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class CCallRecord
{
public:
	void Add(const char *pszFormat, ...) PONTIS_PRINTF(2, 3)
	{
		va_list args;
		va_start(args, pszFormat);
		AddV(pszFormat, args);
		va_end(args);
	}

	void AddV(const char *pszFormat, va_list args)
	{
		m_nCalls.fetch_add(1);
		if (!m_bRecording.load())
			return;
		char rgch[512];
		vsnprintf(rgch, sizeof(rgch), pszFormat, args);
		std::lock_guard<std::mutex> lock(m_lock);
		m_vecCalls.emplace_back(rgch);
	}

	std::vector<std::string> Calls() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_vecCalls;
	}

	std::vector<std::string> StartingWith(const std::string &sPrefix) const
	{
		std::vector<std::string> out;
		std::lock_guard<std::mutex> lock(m_lock);
		for (const std::string &s : m_vecCalls)
		{
			if (s.compare(0, sPrefix.size(), sPrefix) == 0)
				out.push_back(s);
		}
		return out;
	}

	void Clear()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_vecCalls.clear();
	}

	void SetRecording(bool bRecording) { m_bRecording.store(bRecording); }
	// Every call so far, recorded or not.
	int Total() const { return m_nCalls.load(); }

private:
	mutable std::mutex m_lock;
	std::atomic<bool> m_bRecording{true};
	std::atomic<int> m_nCalls{0};
	std::vector<std::string> m_vecCalls;
};
