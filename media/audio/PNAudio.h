#pragma once
// Audio output (HDMI through the presentation engine, or an SDL audio device on ALSA) and
// microphone capture. C interface over opaque handles; every export checks its handle.
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PNAUDIO_BUILDING_LIBRARY)
#define PNAUDIO_EXPORT __attribute__((visibility("default")))
#else
#define PNAUDIO_EXPORT
#endif

#ifdef __cplusplus
class CPNAudioContext;
class CPNAudioStream;
class CPNAudioInputStream;
#else
typedef struct CPNAudioContext CPNAudioContext;
typedef struct CPNAudioStream CPNAudioStream;
typedef struct CPNAudioInputStream CPNAudioInputStream;
#endif

// Message levels: details 0, warnings 2, errors 3. Messages below the minimum level are
// dropped; the minimum level at load is 0.
typedef enum EPNAudioLog
{
	k_EPNAudioLogDebug = 0,
	k_EPNAudioLogInfo = 1,
	k_EPNAudioLogWarning = 2,
	k_EPNAudioLogError = 3
} EPNAudioLog;

typedef void (*PNAudioLogFunction)(void *pContext, EPNAudioLog eLevel, const char *pszText);
// Capture format changed: channels and frequency of the microphone samples, 0 and 0 when no
// capture device is open.
typedef void (*PNAudioInputStreamChangedFunction)(void *pUser, CPNAudioInputStream *pStream, int nChannels,
                                                  int nFrequency);
// Captured samples (32-bit floats); runs on the audio capture thread.
typedef void (*PNAudioInputStreamDataFunction)(void *pUser, CPNAudioInputStream *pStream, const void *pSamples,
                                               int nBytes);

PNAUDIO_EXPORT void PNAudio_SetLogLevel(EPNAudioLog eLevel);
// A null function silences the library.
PNAUDIO_EXPORT void PNAudio_SetLogFunction(PNAudioLogFunction pfnLog, void *pContext);

PNAUDIO_EXPORT CPNAudioContext *PNAudio_CreateContext(void);
PNAUDIO_EXPORT int PNAudio_GetSpeakerCount(CPNAudioContext *pContext);
// Output stream of 16-bit interleaved PCM in frames of nFrameBytes.
PNAUDIO_EXPORT CPNAudioStream *PNAudio_CreateStream(CPNAudioContext *pContext, int nSampleRate, int nChannels,
                                                    int nFrameBytes, bool bLowLatency);
// Where one frame is to be written, or null when there is no room.
PNAUDIO_EXPORT void *PNAudio_BeginFrame(CPNAudioStream *pStream);
PNAUDIO_EXPORT void PNAudio_SubmitFrame(CPNAudioStream *pStream);
// Samples per channel waiting to be played.
PNAUDIO_EXPORT int PNAudio_GetQueuedAudioSamples(CPNAudioStream *pStream);
// Frees an output stream or an input stream.
PNAUDIO_EXPORT void PNAudio_FreeStream(void *pStream);
// Frees the context with every stream still on it; a null context is ignored.
PNAUDIO_EXPORT void PNAudio_FreeContext(CPNAudioContext *pContext);
// Microphone input; the changed function is called at once with the current capture format.
PNAUDIO_EXPORT CPNAudioInputStream *PNAudio_CreateInputStream(CPNAudioContext *pContext,
                                                              PNAudioInputStreamChangedFunction pfnChanged,
                                                              PNAudioInputStreamDataFunction pfnData, void *pUser);

#ifdef __cplusplus
}
#endif
