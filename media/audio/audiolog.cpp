#include "media/audio/audiolog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

void LogStandardOutput(void *, EPNAudioLog eLevel, const char *pszText)
{
	if (eLevel == k_EPNAudioLogError)
	{
		fputs(pszText, stderr);
		return;
	}
	fputs(pszText, stdout);
	fflush(stdout);
}

// Messages come from the caller's thread and from SDL's threads.
std::atomic<int> s_eLogLevel{ k_EPNAudioLogDebug };
std::mutex s_LogLock;
PNAudioLogFunction s_pLogFunction = LogStandardOutput;
void *s_pLogContext = nullptr;

} // namespace

void AudioLog(EPNAudioLog eLevel, const char *pszFormat, ...)
{
	if ((int)eLevel < s_eLogLevel.load(std::memory_order_relaxed))
		return;
	PNAudioLogFunction pfnLog;
	void *pContext;
	{
		std::lock_guard<std::mutex> lock(s_LogLock);
		pfnLog = s_pLogFunction;
		pContext = s_pLogContext;
	}
	if (!pfnLog)
		return;
	char szText[1024];
	va_list args;
	va_start(args, pszFormat);
	vsnprintf(szText, sizeof(szText), pszFormat, args);
	va_end(args);
	szText[sizeof(szText) - 1] = '\0';
	pfnLog(pContext, eLevel, szText);
}

void AudioLogSetLevel(EPNAudioLog eLevel)
{
	s_eLogLevel.store((int)eLevel, std::memory_order_relaxed);
}

void AudioLogSetFunction(PNAudioLogFunction pfnLog, void *pContext)
{
	std::lock_guard<std::mutex> lock(s_LogLock);
	s_pLogFunction = pfnLog;
	s_pLogContext = pContext;
}

void AudioLogReset()
{
	AudioLogSetLevel(k_EPNAudioLogDebug);
	AudioLogSetFunction(LogStandardOutput, nullptr);
}
