/*
 * Constructing a CAssertWatch empties a static list and installs Record as the observer;
 * destroying it removes the observer but leaves the texts readable through Get.
 */
#pragma once
// Records failed checks while a test runs; safe to use from several threads.
#include "foundation/dbg.h"

#include <mutex>
#include <string>
#include <vector>

class CAssertWatch
{
public:
	CAssertWatch()
	{
		Clear();
		SetAssertObserver(Record);
	}
	~CAssertWatch() { SetAssertObserver(nullptr); }

	static void Clear()
	{
		std::lock_guard<std::mutex> lock(Lock());
		Texts().clear();
	}
	static std::vector<std::string> Get()
	{
		std::lock_guard<std::mutex> lock(Lock());
		// The copy is made while the lock is held, so later records cannot disturb the caller's
		// list.
		return Texts();
	}

private:
	static std::mutex &Lock()
	{
		static std::mutex s_lock;
		return s_lock;
	}
	static std::vector<std::string> &Texts()
	{
		static std::vector<std::string> s_texts;
		return s_texts;
	}
	static void Record(const char *pszMsg, bool, const char *, int)
	{
		std::lock_guard<std::mutex> lock(Lock());
		Texts().push_back(pszMsg);
	}
};
