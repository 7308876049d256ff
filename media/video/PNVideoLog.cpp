/*
 * Passes the library's messages to one process-wide log object holding the level and the callback,
 * so a change to either applies to every context, stream and overlay.
 */
#include "media/video/PNVideoLog.h"

#include "media/medialog.h"

namespace pnvideo {

namespace {

// constinit guarantees initialisation at compile time, so code running in other static
// constructors can already log.
constinit medialog::CMediaLog<EPNVideoLog> s_Log{ k_EPNVideoLogError };

} // namespace

void LogStandardOutput(void *pContext, EPNVideoLog eLevel, const char *pszMessage)
{
	medialog::LogStandardOutput(pContext, eLevel, pszMessage);
}

void SetLogLevel(EPNVideoLog eLevel)
{
	s_Log.SetLevel(eLevel);
}

void SetLogFunction(PNVideoLogFunction_t pfnLog, void *pContext)
{
	s_Log.SetFunction(pfnLog, pContext);
}

void ResetLog()
{
	SetLogLevel(k_EPNVideoLogError);
	SetLogFunction(LogStandardOutput, nullptr);
}

void Log(EPNVideoLog eLevel, const char *pszFormat, ...)
{
	va_list args;
	va_start(args, pszFormat);
	s_Log.LogV(eLevel, pszFormat, args);
	va_end(args);
}

} // namespace pnvideo
