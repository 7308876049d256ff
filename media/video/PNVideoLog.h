#pragma once
// The library's log: one process-wide callback and minimum level.
#include "media/video/PNVideo.h"

namespace pnvideo {

// Formats the message (cut to 1023 characters) and hands it to the callback when its level
// is at least the minimum.
void Log(EPNVideoLog eLevel, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

// The callback in place at load: errors to standard error, the rest to standard output.
void LogStandardOutput(void *pContext, EPNVideoLog eLevel, const char *pszMessage);

void SetLogLevel(EPNVideoLog eLevel);
void SetLogFunction(PNVideoLogFunction_t pfnLog, void *pContext);
// Back to the state at load: level 3, standard output and error.
void ResetLog();

} // namespace pnvideo
