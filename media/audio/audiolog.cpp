/*
 * Routes the audio log functions to one shared log object that holds the level and the callback.
 */
#include "media/audio/audiolog.h"

#include "media/medialog.h"

namespace {

// Initialised at compile time, so it is ready before any dynamic initialiser runs.
constinit medialog::CMediaLog<EPNAudioLog> s_Log{ k_EPNAudioLogDebug };

} // namespace

void AudioLog(EPNAudioLog eLevel, const char *pszFormat, ...)
{
	va_list args;
	va_start(args, pszFormat);
	s_Log.LogV(eLevel, pszFormat, args);
	va_end(args);
}

void AudioLogSetLevel(EPNAudioLog eLevel)
{
	s_Log.SetLevel(eLevel);
}

void AudioLogSetFunction(PNAudioLogFunction pfnLog, void *pContext)
{
	s_Log.SetFunction(pfnLog, pContext);
}

void AudioLogReset()
{
	AudioLogSetLevel(k_EPNAudioLogDebug);
	// Names the template instance explicitly, because a plain function pointer is needed here.
	AudioLogSetFunction(medialog::LogStandardOutput<EPNAudioLog>, nullptr);
}
