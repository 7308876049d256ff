#pragma once
// Control of the software presentation engine, for tests: call log, open-object counts,
// injected results and settings, posted events, and what was committed and shown.
// Exported from libPEAgent. Settings made here last until PeControl_Reset.
#include <stddef.h>
#include <stdint.h>

#include "platform/pe/peagent.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum EPeObjectKind
{
	k_EPeObjectEngine,
	k_EPeObjectBuffer,
	k_EPeObjectSource,
	k_EPeObjectStream,
	k_EPeObjectAttribSet,
	k_EPeObjectCallback,
	k_EPeObjectGfx,
	k_EPeObjectCel,
	k_EPeObjectShm,
	k_EPeObjectKindCount
} EPeObjectKind;

// How committed input leaves an input buffer.
typedef enum EPeConsumeMode
{
	k_EPeConsumeAtOnce, // at the commit (and at play for what waited)
	k_EPeConsumePaced,  // video one frame per frame period, audio at its sample rate
	k_EPeConsumeDemand  // only through PeControl_Consume
} EPeConsumeMode;

// Removes every engine (joining its thread) and every object, clears the call log, the
// counters and the injected results, and takes the settings from the environment again.
void PeControl_Reset(void);

// Objects open now, of one kind, or of all kinds with k_EPeObjectKindCount. An engine's
// objects stay open (and counted) when the engine is removed without freeing them.
int PeControl_OpenCount(EPeObjectKind eKind);
// Handles of open objects of one kind in creation order; returns how many exist.
int PeControl_ListObjects(EPeObjectKind eKind, uint32_t *pHandles, int nMax);
// Starts and stops of the OS layer so far.
int PeControl_OsalInitCount(void);
int PeControl_OsalExitCount(void);

// Call log: one line per call, "NAME(ARGS) = 0xRESULT" ("NAME(ARGS)" for calls without a
// result). Numbers are decimal, pointers "ptr" or "null", strings quoted.
int PeControl_CallCount(const char *pszName); // null: all calls
// Copies line nIndex (0 = oldest) into pszBuf; returns its length, -1 when out of range.
int PeControl_GetCallLine(int nIndex, char *pszBuf, size_t cbBuf);
// Copies the ARGS text of the latest call of pszName; returns its length, -1 when none.
int PeControl_GetLastCallArgs(const char *pszName, char *pszBuf, size_t cbBuf);

// The next nCount calls of pszName fail with uCode (calls that return a pointer or a shared
// memory handle return null or -1; calls without a result ignore it).
void PeControl_FailNext(const char *pszName, uint32_t uCode, int nCount);
// The same after nSkip more calls of pszName have succeeded.
void PeControl_FailAfter(const char *pszName, int nSkip, uint32_t uCode, int nCount);
// The next nCount stream creations return MV_PE_ERROR_BUSY.
void PeControl_SetStreamCreateBusy(int nCount);
// Output format code given by MV_PE_VOutGetCPCBResolution.
void PeControl_SetOutputFormat(uint8_t ucFormat);
// Sink capabilities: bValid 0 makes them unknown; otherwise the speaker-allocation bits.
void PeControl_SetSinkCaps(int bValid, uint8_t ucSpeakerAllocation);
// Picture size posted after each stream's first frame.
void PeControl_SetPictureSize(uint16_t usWidth, uint16_t usHeight);
// With bNoDrain set, a flush posts no MV_PE_EVENT_DRAINED.
void PeControl_SetNoDrain(int bNoDrain);
void PeControl_SetConsumeMode(uint32_t uAttribType, EPeConsumeMode eMode); // MV_PE_ATTRIB_TYPE_*
// Replaces the statistics records of a stream (null: the engine's own again).
int PeControl_SetStatistics(MV_PE_STREAM_HANDLE hStream, const MV_PE_RENDERER_STATISTICS *pRenderer,
                            const MV_PE_DECODER_STATISTICS *pDecoder);
// Samples the engine reports as held outside an audio stream's buffer.
int PeControl_SetHeldSamples(MV_PE_STREAM_HANDLE hStream, uint32_t uSamples);
// The next nChecks MV_PE_InputBufCheckSpace calls of a buffer report uFree bytes free, even
// more than the buffer has (as a confused engine might). 0, or -1 for an unknown buffer.
int PeControl_SetReportedFree(MV_PE_BUFFER_HANDLE hBuf, uint32_t uFree, int nChecks);

// Consumes up to uBytes of a buffer's committed data (any mode); returns the bytes consumed.
uint32_t PeControl_Consume(MV_PE_BUFFER_HANDLE hBuf, uint32_t uBytes);

// Queues an event for the engine's thread, as if from hSource (0: from no source).
// Returns 0, or an MV_PE_ERROR_* code.
MV_PE_RESULT PeControl_PostEvent(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, uint32_t uEventId,
                                 const void *pData, uint32_t cbData);
// Waits until the engine (0: every engine) has no event queued or being delivered;
// 1 when idle, 0 on time-out.
int PeControl_WaitEventsDelivered(MV_PE_HANDLE hPE, int nTimeoutMS);
// Whether the calling thread is the engine's event thread.
int PeControl_IsEventThread(MV_PE_HANDLE hPE);

typedef struct PeControlEngineInfo
{
	uint32_t uInitArg1, uInitArg2;
	int bUnderscanSet;
	MV_PE_RECT underscanWindow;
	uint32_t uUnderscanPlane;
	uint32_t uErrorHandlingMode;
	int bEncoderFormatSet;
	uint32_t uEncoderPlane, uEncoderMatrix;
	uint32_t uHDMIFormat, uHDMIEnable;
	uint32_t uSpkPath, uSpkMode;
	uint32_t uSubWooferPath, uSubWooferOn;
	int nClearScreens;
	uint32_t uLastClearPlane;
} PeControlEngineInfo;
int PeControl_GetEngineInfo(MV_PE_HANDLE hPE, PeControlEngineInfo *pInfo); // 0, or -1 unknown

typedef struct PeControlBufferInfo
{
	MV_PE_HANDLE hEngine;
	uint32_t uSize;
	MV_PE_BUFFER_HANDLE hAssociated;
	uint32_t uFree;
	uint64_t ullCommittedBytes;
	uint64_t ullConsumedBytes;
	uint32_t uCommits;
	uint32_t uFrames;      // well padded video frames committed
	uint32_t uViolations;  // video commits without the required padding
	uint32_t uLastFrameBytes; // payload of the last well padded frame (without padding)
} PeControlBufferInfo;
int PeControl_GetBufferInfo(MV_PE_BUFFER_HANDLE hBuf, PeControlBufferInfo *pInfo); // 0, or -1
// The last commits of a buffer are kept (up to 256 commits and 16 MB). Copies commit nIndex
// (0 = oldest kept) into pDst; returns its full size, -1 when out of range.
int PeControl_GetCommit(MV_PE_BUFFER_HANDLE hBuf, int nIndex, void *pDst, size_t cbDst);
int PeControl_GetCommitCount(MV_PE_BUFFER_HANDLE hBuf);

typedef struct PeControlStreamInfo
{
	MV_PE_HANDLE hEngine;
	MV_PE_SOURCE_HANDLE hSource;
	MV_PE_BUFFER_HANDLE hBuffer;
	uint32_t uType; // MV_PE_ATTRIB_TYPE_*
	int bPlaying;
	uint8_t aucAttrib[MV_PE_ATTRIB_SIZE];        // the record as given (pointer bytes included)
	uint8_t aucSubRecord[MV_PE_ATTRIB_SUB_RECORD_SIZE];
	uint32_t uSampleRate, uChannels;              // audio
	uint32_t uRateNumerator, uRateDenominator;    // video, 0 until set
	int32_t iBitRate;
	int bBitRateSet;
	uint32_t uFramesConsumed;
	int bPictureSizePosted;
} PeControlStreamInfo;
int PeControl_GetStreamInfo(MV_PE_STREAM_HANDLE hStream, PeControlStreamInfo *pInfo); // 0, or -1

typedef struct PeControlLayerInfo
{
	MV_PE_GFX_HANDLE hGfx;
	MV_PE_CEL_HANDLE hCel;
	uint32_t uImageId;
	MV_PE_RECT src, dst;
	uint32_t uWidth, uHeight, uPitch;
	int nShows; // images shown on this channel so far
} PeControlLayerInfo;
// The image on screen of a graphics channel (0: the one shown last in the process).
// Returns 1 with the info filled, 0 when nothing is shown, -1 for an unknown channel.
int PeControl_GetShownLayer(MV_PE_GFX_HANDLE hGfx, PeControlLayerInfo *pInfo);
// Copies the shown image's pixels, rows of uWidth 32-bit words without padding; returns the
// bytes copied, -1 when nothing is shown or cbDst is too small.
int PeControl_ReadShownPixels(MV_PE_GFX_HANDLE hGfx, void *pDst, size_t cbDst);
// Writes the shown image to a .png or .ppm file (by the name's ending); 0, or -1.
int PeControl_WriteShownImage(MV_PE_GFX_HANDLE hGfx, const char *pszPath);

// Pictures the engine decoded for display (PONTIS_PE_DECODE, PONTIS_PE_WINDOW or
// PONTIS_PE_SNAPSHOT_DIR set); counts start again at PeControl_Reset.
typedef struct PeControlVideoDecodeStats
{
	uint32_t m_uDecoded;        // pictures out of the decoder
	uint32_t m_uWidth;          // size of the latest picture
	uint32_t m_uHeight;
	uint32_t m_uErrors;         // commits the decoder refused
	uint32_t m_uDropped;        // commits dropped because the presenter lagged too far
	uint32_t m_uSnapshots;      // PNG snapshots written
	uint32_t m_uSnapshotErrors; // snapshots that could not be written
} PeControlVideoDecodeStats;
void PeControl_GetVideoDecodeStats(PeControlVideoDecodeStats *pStats);
// Waits until at least uPictures were decoded; 1 when they were, 0 on the timeout.
int PeControl_WaitVideoDecoded(uint32_t uPictures, uint32_t uTimeoutMs);

#ifdef __cplusplus
}
#endif
