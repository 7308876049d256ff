#pragma once
// The library's log: one process-wide callback and minimum level.
#include "media/audio/PNAudio.h"

void AudioLog(EPNAudioLog eLevel, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void AudioLogSetLevel(EPNAudioLog eLevel);
void AudioLogSetFunction(PNAudioLogFunction pfnLog, void *pContext);
// Back to the state at load: level 0, standard output and error.
void AudioLogReset();
