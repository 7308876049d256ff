/*
 * Provides printf-style logging and check macros that report a false condition without stopping
 * the program. Each macro evaluates its condition once and, if it is false, passes the text, file
 * and line to AssertMsgImplementation; execution then goes on with the next statement. A check
 * therefore guards nothing, and the caller still needs its own test and fallback.
 */
#pragma once
// Logging through the SDL application log, and the failed-check hook.
#include "foundation/basetypes.h"

// Lets the compiler check the arguments against the format string; positions count from 1.
#define PONTIS_PRINTF(fmtpos, argpos) __attribute__((format(printf, fmtpos, argpos)))

void Log(const char *pszFormat, ...) PONTIS_PRINTF(1, 2);
void Msg(const char *pszFormat, ...) PONTIS_PRINTF(1, 2);
void Warning(const char *pszFormat, ...) PONTIS_PRINTF(1, 2);
void Error(const char *pszFormat, ...) PONTIS_PRINTF(1, 2);

// Called by every failed check; returns at once and lets the caller go on.
void AssertMsgImplementation(const char *pszMsg, bool bFatal, const char *pszFile, int nLine, bool bUnused);

// Tests can watch failed checks; the product never installs an observer.
typedef void (*PFNAssertObserver)(const char *pszMsg, bool bFatal, const char *pszFile, int nLine);
void SetAssertObserver(PFNAssertObserver pfn);

// Fixed-size formatter for check texts; lives until the statement ends.
class CDbgFmtMsg
{
public:
	// The implicit this pointer is argument 1, so the format is 2 and its values start at 3.
	explicit CDbgFmtMsg(const char *pszFormat, ...) PONTIS_PRINTF(2, 3);
	const char *ToString() const { return m_szBuf; }

private:
	char m_szBuf[256];
};

// The do/while makes this a single statement, so it can stand in an unbraced if that has an else.
#define Assert(cond)                                                                                      \
	do {                                                                                                  \
		if (!(cond))                                                                                      \
			AssertMsgImplementation("Assertion Failed: " #cond, false, __FILE__, __LINE__, false);       \
	} while (0)

// The phrase is evaluated only on failure, and goes through %s so that percent signs in it stay
// plain text.
#define AssertMsg(cond, phrase)                                                                                     \
	do {                                                                                                            \
		if (!(cond))                                                                                                \
			AssertMsgImplementation(CDbgFmtMsg("Assertion Failed: %s", (phrase)).ToString(), false, __FILE__, __LINE__, \
			                        false);                                                                         \
	} while (0)

// Differs from Assert only in its text and the true flag the observer receives.
#define AssertFatal(cond)                                                                                       \
	do {                                                                                                        \
		if (!(cond))                                                                                            \
			AssertMsgImplementation("Fatal Assertion Failed: " #cond, true, __FILE__, __LINE__, false);        \
	} while (0)
