#include "media/video/pnvideolog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace pnvideo {

namespace {

// The engine's event thread logs too, so the state is atomic or under the lock.
std::atomic<int> s_eLogLevel{ k_EPNVideoLogError };
std::mutex s_LogMutex;
PNVideoLogFunction_t s_pLogFunction = LogStandardOutput;
void *s_pLogContext = nullptr;

} // namespace

void LogStandardOutput(void *, EPNVideoLog eLevel, const char *pszMessage)
{
	if (eLevel == k_EPNVideoLogError)
	{
		fputs(pszMessage, stderr);
		return;
	}
	fputs(pszMessage, stdout);
	fflush(stdout);
}

void SetLogLevel(EPNVideoLog eLevel)
{
	s_eLogLevel.store(eLevel);
}

void SetLogFunction(PNVideoLogFunction_t pfnLog, void *pContext)
{
	std::lock_guard<std::mutex> lock(s_LogMutex);
	s_pLogFunction = pfnLog;
	s_pLogContext = pContext;
}

void Log(EPNVideoLog eLevel, const char *pszFormat, ...)
{
	if ((int)eLevel < s_eLogLevel.load())
		return;
	PNVideoLogFunction_t pfnLog;
	void *pContext;
	{
		std::lock_guard<std::mutex> lock(s_LogMutex);
		pfnLog = s_pLogFunction;
		pContext = s_pLogContext;
	}
	if (!pfnLog)
		return;
	char szMessage[k_cchLogMessageMax + 1];
	va_list args;
	va_start(args, pszFormat);
	vsnprintf(szMessage, sizeof(szMessage), pszFormat, args);
	va_end(args);
	szMessage[k_cchLogMessageMax] = '\0';
	// Called outside the lock so that a callback may change the log state.
	pfnLog(pContext, eLevel, szMessage);
}

} // namespace pnvideo
