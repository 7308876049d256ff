#pragma once
// The library's log: one process-wide callback and minimum level.
#include "media/audio/PNAudio.h"

namespace pnaudio {

// Formats the message (cut to 1023 characters) and hands it to the callback when its level
// is at least the minimum.
void Log(EPNAudioLog eLevel, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

// The callback in place at load: errors to standard error, the rest to standard output.
void LogStandardOutput(void *pContext, EPNAudioLog eLevel, const char *pszMessage);

void SetLogLevel(EPNAudioLog eLevel);
void SetLogFunction(PNAudioLogFunction pfnLog, void *pContext);
// Back to the state at load: level 0, standard output and error.
void ResetLog();

} // namespace pnaudio
