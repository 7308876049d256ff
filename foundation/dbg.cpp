/*
 * Sends printf-style messages to the SDL application log, with a fixed priority for each function,
 * and hands failed checks to an optional observer. The two paths are separate, so a failed check
 * writes nothing to the log by itself. The observer pointer is atomic because checks may fail on
 * one thread while another sets it.
 */
#include "foundation/dbg.h"

#include <SDL2/SDL_log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#define PONTIS_LOG_IMPL(name, priority)                                            \
	void name(const char *pszFormat, ...)                                          \
	{                                                                              \
		va_list args;                                                              \
		va_start(args, pszFormat);                                                 \
		SDL_LogMessageV(SDL_LOG_CATEGORY_APPLICATION, priority, pszFormat, args); \
		va_end(args);                                                              \
	}

PONTIS_LOG_IMPL(Log, SDL_LOG_PRIORITY_INFO)
PONTIS_LOG_IMPL(Msg, SDL_LOG_PRIORITY_INFO)
PONTIS_LOG_IMPL(Warning, SDL_LOG_PRIORITY_WARN)
PONTIS_LOG_IMPL(Error, SDL_LOG_PRIORITY_ERROR)

static std::atomic<PFNAssertObserver> s_pfnAssertObserver{nullptr};

void SetAssertObserver(PFNAssertObserver pfn)
{
	// Passing null removes the observer.
	s_pfnAssertObserver.store(pfn);
}

void AssertMsgImplementation(const char *pszMsg, bool bFatal, const char *pszFile, int nLine, bool)
{
	// Failed checks neither log nor stop: the caller's fallback path decides.
	if (PFNAssertObserver pfn = s_pfnAssertObserver.load())
		pfn(pszMsg, bFatal, pszFile, nLine);
}

CDbgFmtMsg::CDbgFmtMsg(const char *pszFormat, ...)
{
	va_list args;
	va_start(args, pszFormat);
	// Text beyond 254 characters is cut off.
	vsnprintf(m_szBuf, sizeof(m_szBuf) - 1, pszFormat, args);
	va_end(args);
	m_szBuf[sizeof(m_szBuf) - 1] = '\0';
}
