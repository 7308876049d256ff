#pragma once
// libPNVideo: hardware H.264 decode stream and overlay plane of the presentation engine, as a
// C interface over opaque handles.
//
// Every call with a handle checks it first: a null handle is logged at the error level
// ("<call>: passed NULL context/stream/overlay") and the call returns null, 0, -1 (the frame
// calls) or leaves its outputs as documented. PNVideo_FreeContext ignores a null context.
// All calls are meant for one thread; the engine's event thread only records state.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PNVIDEO_BUILDING_LIBRARY)
#define PNVIDEO_EXPORT __attribute__((visibility("default")))
#else
#define PNVIDEO_EXPORT
#endif

#ifdef __cplusplus
class CPNVideoContext;
class CPNVideoStream;
class CPNVideoOverlay;
#else
typedef struct CPNVideoContext CPNVideoContext;
typedef struct CPNVideoStream CPNVideoStream;
typedef struct CPNVideoOverlay CPNVideoOverlay;
#endif

// Log levels; messages below the minimum level are dropped. The minimum is 3 at load.
typedef enum EPNVideoLog
{
	k_EPNVideoLogDebug = 0,
	k_EPNVideoLogInfo = 1,
	k_EPNVideoLogWarning = 2,
	k_EPNVideoLogError = 3
} EPNVideoLog;

typedef enum EPNVideoFormat
{
	k_EPNVideoFormatH264 = 0
} EPNVideoFormat;

// Colour transfer matrix of the decoded pictures, as numbered by the stream's sender.
typedef enum EPNVideoTransferMatrix
{
	k_EPNVideoTransferMatrix0 = 0,
	k_EPNVideoTransferMatrix1 = 1,
	k_EPNVideoTransferMatrix2 = 2
} EPNVideoTransferMatrix;

// Receives every message that passes the level, cut to 1023 characters; each ends in "\n".
typedef void (*PNVideoLogFunction_t)(void *pContext, EPNVideoLog eLevel, const char *pszMessage);

PNVIDEO_EXPORT void PNVideo_SetLogLevel(EPNVideoLog eLevel);
// A null function silences the library.
PNVIDEO_EXPORT void PNVideo_SetLogFunction(PNVideoLogFunction_t pfnLog, void *pContext);

// Starts the video subsystem and an engine instance with its graphics channel; null on failure.
PNVIDEO_EXPORT CPNVideoContext *PNVideo_CreateContext(void);
// Frees the context with every stream and overlay still created on it.
PNVIDEO_EXPORT void PNVideo_FreeContext(CPNVideoContext *pContext);
// Size of the video output in pixels, asked anew each time.
PNVIDEO_EXPORT void PNVideo_GetDisplayResolution(CPNVideoContext *pContext, int *pnWidth, int *pnHeight);

// A 32-bit (ARGB) surface of 1..65535 x 1..65535 pixels, shown full screen until placed.
PNVIDEO_EXPORT CPNVideoOverlay *PNVideo_CreateOverlay(CPNVideoContext *pContext, int nWidth, int nHeight);
PNVIDEO_EXPORT void PNVideo_GetOverlaySize(CPNVideoOverlay *pOverlay, int *pnWidth, int *pnHeight);
// The pixels stay at the same address until the overlay is freed; pitch in bytes.
PNVIDEO_EXPORT void PNVideo_GetOverlayPixels(CPNVideoOverlay *pOverlay, uint32_t **ppPixels, int *pnPitch);
PNVIDEO_EXPORT void PNVideo_SetOverlayDisplayFullscreen(CPNVideoOverlay *pOverlay);
// Fractions of the display-scale window; takes effect at the next show.
PNVIDEO_EXPORT void PNVideo_SetOverlayDisplayArea(CPNVideoOverlay *pOverlay, float flX, float flY, float flWidth, float flHeight);
PNVIDEO_EXPORT void PNVideo_ShowOverlay(CPNVideoOverlay *pOverlay);
PNVIDEO_EXPORT void PNVideo_HideOverlay(CPNVideoOverlay *pOverlay);
PNVIDEO_EXPORT void PNVideo_FreeOverlay(CPNVideoOverlay *pOverlay);

// bLowLatency selects the small input buffer and the engine's low-latency play.
PNVIDEO_EXPORT CPNVideoStream *PNVideo_CreateStream(CPNVideoContext *pContext, EPNVideoFormat eFormat, bool bLowLatency);
PNVIDEO_EXPORT void PNVideo_SetStreamVideoTransferMatrix(CPNVideoStream *pStream, EPNVideoTransferMatrix eMatrix);
PNVIDEO_EXPORT void PNVideo_SetStreamTargetFramerate(CPNVideoStream *pStream, unsigned int unNumerator, unsigned int unDenominator);
PNVIDEO_EXPORT void PNVideo_SetStreamTargetBitrate(CPNVideoStream *pStream, int nBitrate);
// Picture size the decoder last reported; 0 x 0 until the first picture.
PNVIDEO_EXPORT void PNVideo_GetStreamResolution(CPNVideoStream *pStream, int *pnWidth, int *pnHeight);
// One frame: begin with its total size, write it in pieces, submit. Each returns 0 or -1;
// after a failure the frame is dropped and the next one starts with PNVideo_BeginFrame.
PNVIDEO_EXPORT int PNVideo_BeginFrame(CPNVideoStream *pStream, int nFrameBytes);
PNVIDEO_EXPORT int PNVideo_WriteFrameData(CPNVideoStream *pStream, const void *pData, int nBytes);
PNVIDEO_EXPORT int PNVideo_SubmitFrame(CPNVideoStream *pStream);
PNVIDEO_EXPORT int PNVideo_GetQueuedVideoMS(CPNVideoStream *pStream);
PNVIDEO_EXPORT void PNVideo_FreeStream(CPNVideoStream *pStream);

#ifdef __cplusplus
}
#endif
