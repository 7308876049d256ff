/*
 * Keeps the process-wide log object and forwards level, callback and formatted messages to it.
 */
#include "media/audio/PNAudioLog.h"

#include "media/medialog.h"

namespace pnaudio {

namespace {

// constinit fills it in at compile time, so static initialisers elsewhere can already log.
constinit medialog::CMediaLog<EPNAudioLog> s_Log{ k_EPNAudioLogDebug };

} // namespace

void LogStandardOutput(void *pContext, EPNAudioLog eLevel, const char *pszMessage)
{
	medialog::LogStandardOutput(pContext, eLevel, pszMessage);
}

void SetLogLevel(EPNAudioLog eLevel)
{
	s_Log.SetLevel(eLevel);
}

void SetLogFunction(PNAudioLogFunction pfnLog, void *pContext)
{
	s_Log.SetFunction(pfnLog, pContext);
}

void ResetLog()
{
	SetLogLevel(k_EPNAudioLogDebug);
	SetLogFunction(LogStandardOutput, nullptr);
}

void Log(EPNAudioLog eLevel, const char *pszFormat, ...)
{
	va_list args;
	va_start(args, pszFormat);
	// LogV consumes args, so the list serves for one call only.
	s_Log.LogV(eLevel, pszFormat, args);
	va_end(args);
}

} // namespace pnaudio
