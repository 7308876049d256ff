/*
 * Routes each reported message into one static list, from construction of a CAssertWatch until its
 * destruction.
 */
#pragma once
// Records the failed checks raised while an instance lives.
#include "foundation/dbg.h"

#include <string>
#include <vector>

class CAssertWatch
{
public:
	CAssertWatch()
	{
		// The list outlives instances, so messages from an earlier one must be dropped first.
		s_vecMessages.clear();
		SetAssertObserver(&Observe);
	}
	~CAssertWatch() { SetAssertObserver(nullptr); }

	const std::vector<std::string> &Messages() const { return s_vecMessages; }
	void Reset() { s_vecMessages.clear(); }

private:
	static void Observe(const char *pszMsg, bool, const char *, int) { s_vecMessages.push_back(pszMsg); }
	inline static std::vector<std::string> s_vecMessages;
};
