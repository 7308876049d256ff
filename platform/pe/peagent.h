#pragma once
// Presentation engine of the platform SDK: engine instances, input buffers, sources,
// streams, events, statistics, video and audio output, graphics channel, cels and layers.
// Every call returns MV_PE_SUCCESS (0) or one of the MV_PE_ERROR_* codes below.
// Handles are small numbers, unique across every kind of object in the process; 0 is none.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t MV_PE_RESULT;
typedef uint32_t MV_PE_HANDLE;        // engine instance
typedef uint32_t MV_PE_BUFFER_HANDLE; // input buffer
typedef uint32_t MV_PE_SOURCE_HANDLE;
typedef uint32_t MV_PE_STREAM_HANDLE;
typedef uint32_t MV_PE_GFX_HANDLE;    // graphics channel
typedef uint32_t MV_PE_CEL_HANDLE;

#define MV_PE_SUCCESS 0u
#define MV_PE_ERROR_BAD_HANDLE 0x80007001u   // unknown handle, or one of another engine
#define MV_PE_ERROR_BAD_ARGUMENT 0x80007002u // null output, value out of range, malformed record
#define MV_PE_ERROR_NO_MEMORY 0x80007003u
#define MV_PE_ERROR_STATE 0x80007004u        // the object is not in a state that allows the call
#define MV_PE_ERROR_NO_SPACE 0x80007005u     // more bytes committed than the buffer has free
#define MV_PE_ERROR_UNSUPPORTED 0x80007006u
#define MV_PE_ERROR_BUSY 0x80007065u         // stream creation: try again a little later

// Source kind that reads an input buffer.
#define MV_PE_SOURCE_INPUT_BUFFER 4u
// Graphics channel number of the overlay plane.
#define MV_PE_CHANNEL_GRAPHICS 3u

// Events. Event data lives only for the duration of the callback.
#define MV_PE_EVENT_DRAINED 15u              // a flushed source has let go of all its data; no data
#define MV_PE_EVENT_ERROR_HANDLE 22u         // no data
#define MV_PE_EVENT_PICTURE_SIZE 76u         // MV_PE_PICTURE_SIZE_DATA
#define MV_PE_EVENT_MB_ERROR 83u             // no data
#define MV_PE_EVENT_FRAMERATE_CHANGE 85u     // MV_PE_FRAMERATE_CHANGE_DATA

typedef struct MV_PE_PICTURE_SIZE_DATA
{
	uint16_t usWidth;
	uint16_t usHeight;
} MV_PE_PICTURE_SIZE_DATA;

typedef struct MV_PE_FRAMERATE_CHANGE_DATA
{
	uint32_t uRateX100;
	uint32_t uKeepDuration;
	uint32_t uRepeatedFrames;
	uint32_t uDroppedFrames;
} MV_PE_FRAMERATE_CHANGE_DATA;

// Runs on the engine's event thread; the result is not used.
typedef int (*MV_PE_EVENT_CALLBACK)(uint32_t uEventId, void *pEventData, void *pUserData);

// A rectangle (underscan window, cel source and display rectangles) in pixels.
typedef struct MV_PE_RECT
{
	int16_t sX;
	int16_t sY;
	int16_t sWidth;
	int16_t sHeight;
} MV_PE_RECT;

// Stream attribute record, allocated by the engine; the caller fills it by byte offset.
//   offset 6 (16 bits)  record layout, 5
//   offset 8 (16 bits)  0
//   offset 12 (32 bits) content: MV_PE_CONTENT_H264 or MV_PE_CONTENT_PCM
//   offset 16 (32 bits) video: size of the input buffer in bytes
//   offset 28 (pointer, unaligned: read and write it with memcpy) the type's sub-record
// Video sub-record: offset 0 (16 bits) 1; offset 28 (32 bits) 3 for low-latency play, else 0.
// Audio sub-record: offsets 0 and 2 (16 bits) 16 bits per sample; 4 (32 bits) sample rate
// in Hz; 8 (16 bits) MV_PE_SPK_MODE_*; 10 (16 bits) subwoofer flag; 84 (32 bits) 3 or 0.
#define MV_PE_ATTRIB_TYPE_VIDEO 1u
#define MV_PE_ATTRIB_TYPE_AUDIO 2u
#define MV_PE_ATTRIB_SIZE 64u
#define MV_PE_ATTRIB_SUB_RECORD_OFFSET 28u
#define MV_PE_ATTRIB_SUB_RECORD_SIZE 128u
#define MV_PE_ATTRIB_LAYOUT 5u
#define MV_PE_CONTENT_H264 1u
#define MV_PE_CONTENT_PCM 9u

// Speaker modes of the audio sub-record and MV_PE_AOutSetSpkMode.
#define MV_PE_SPK_MODE_MONO 1u
#define MV_PE_SPK_MODE_STEREO 2u
#define MV_PE_SPK_MODE_THREE 3u
#define MV_PE_SPK_MODE_QUAD 6u
#define MV_PE_SPK_MODE_5_1 7u
#define MV_PE_SPK_MODE_7_1 8u

// Statistics records; every field is a 32-bit word at the byte offset in its comment.
// Time stamps are in 90 kHz units.
typedef struct MV_PE_RENDERER_STATISTICS
{
	uint32_t uShownFrames;   // 0
	uint32_t uShownPts;      // 4: time stamp of the picture on screen
	uint32_t auReserved1[3]; // 8
	uint32_t uTakenFrames;   // 20: frames taken out of the input buffer
	uint32_t uPendingFrames; // 24: decoded frames not yet shown
	uint32_t auReserved2[9]; // 28
} MV_PE_RENDERER_STATISTICS;

typedef struct MV_PE_DECODER_STATISTICS
{
	uint32_t uDecodedFrames;  // 0
	uint32_t uErrorFrames;    // 4
	uint32_t uDecodedPts;     // 8: time stamp of the last decoded picture
	uint32_t auReserved[13];  // 12
} MV_PE_DECODER_STATISTICS;

// HDMI sink capabilities: byte MV_PE_SINK_CAPS_VALID is non-zero when the television's
// capabilities are known; byte MV_PE_SINK_CAPS_SPEAKERS holds its speaker-allocation bits
// (bit 0 front left/right, bit 1 LFE, bit 2 front centre, bit 3 rear left/right, ...).
#define MV_PE_SINK_CAPS_SIZE 1508u
#define MV_PE_SINK_CAPS_VALID 0u
#define MV_PE_SINK_CAPS_SPEAKERS 1261u
typedef struct MV_PE_HDMI_SINK_CAPS
{
	uint8_t aucBytes[MV_PE_SINK_CAPS_SIZE];
} MV_PE_HDMI_SINK_CAPS;

// Cel info record, exchanged with MV_PE_GFX_SetCelInfo and MV_PE_GFX_GetCelInfo.
// Before SetCelInfo the caller sets uAddress to the physical address of the pixel memory
// (MV_SHM_GetCachePhysAddr), uSize and uPitch, and the rest to 0. GetCelInfo fills every
// field; uAddress comes back as the physical address and uImageId names the cel's image
// for MV_PE_GFX_DispImg.
typedef struct MV_PE_CEL_INFO
{
	uint32_t uShmHandle;  // word 0
	uintptr_t uAddress;   // word 1
	uint32_t uWidth;      // word 2
	uint32_t uHeight;     // word 3
	uint32_t uSize;       // word 4: pixel memory bytes
	uint32_t uPitch;      // word 5: row pitch in bytes
	uint32_t uFormat;     // word 6
	uint32_t uImageId;    // word 7
	uint32_t uFlags;      // word 8
} MV_PE_CEL_INFO;

// Engine instances. Each runs its own event thread, on which registered callbacks run.
// The two further arguments are accepted and recorded; their values change nothing.
#ifdef __cplusplus
MV_PE_RESULT MV_PE_Init(MV_PE_HANDLE *phPE, uint32_t uArg1 = 0, uint32_t uArg2 = 0);
#else
MV_PE_RESULT MV_PE_Init(MV_PE_HANDLE *phPE, uint32_t uArg1, uint32_t uArg2);
#endif
MV_PE_RESULT MV_PE_Remove(MV_PE_HANDLE hPE);
// Takes every graphics image of the engine off the screen; uPlane is recorded.
MV_PE_RESULT MV_PE_ClearScreen(MV_PE_HANDLE hPE, uint32_t uPlane);

// Video output.
MV_PE_RESULT MV_PE_VOutGetCPCBResolution(MV_PE_HANDLE hPE, uint32_t uCpcb, uint8_t *pucFormat,
                                         uint8_t *pucBitDepth);
// A null window removes the underscan window; a window may start outside the output.
MV_PE_RESULT MV_PE_VideoSetUnderScanWindow(MV_PE_HANDLE hPE, uint32_t uPlane, const MV_PE_RECT *pWindow);
MV_PE_RESULT MV_PE_Video_SetEncoderFormat(MV_PE_HANDLE hPE, uint32_t uPlane, uint32_t uMatrix);
MV_PE_RESULT MV_PE_SetVideoErrorHandlingMode(MV_PE_HANDLE hPE, uint32_t uMode);
MV_PE_RESULT MV_PE_VOutHDMIGetSinkCaps(MV_PE_HANDLE hPE, uint32_t uPort, MV_PE_HDMI_SINK_CAPS *pCaps);

// Audio output.
MV_PE_RESULT MV_PE_AOutSetHDMIFormat(MV_PE_HANDLE hPE, uint32_t uFormat, uint32_t uEnable);
MV_PE_RESULT MV_PE_AOutSetSpkMode(MV_PE_HANDLE hPE, uint32_t uPath, uint32_t uMode);
MV_PE_RESULT MV_PE_AOutSetSubWooferMode(MV_PE_HANDLE hPE, uint32_t uPath, uint32_t uOn);

// Input buffers: rings whose contiguous space at the write pointer is always the whole
// free space. Bytes written at the write pointer reach the engine with MV_PE_InputBufWrite.
MV_PE_RESULT MV_PE_InputBufAllocate(MV_PE_HANDLE hPE, uint32_t uSize, MV_PE_BUFFER_HANDLE *phBuf);
MV_PE_RESULT MV_PE_InputBufAssociate(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hMain, MV_PE_BUFFER_HANDLE hSide);
MV_PE_RESULT MV_PE_InputBufRelease(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf);
// *puSpace holds the most bytes wanted and receives the bytes writable at *ppWritePtr.
MV_PE_RESULT MV_PE_InputBufGetWritePtr(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf, uint32_t *puSpace,
                                       uint8_t **ppWritePtr);
MV_PE_RESULT MV_PE_InputBufCheckSpace(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf, uint32_t *puFree);
// Commits uBytes at the write pointer; uOffset must be 0.
MV_PE_RESULT MV_PE_InputBufWrite(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf, uint32_t uOffset, uint32_t uBytes);

// Sources.
MV_PE_RESULT MV_PE_SourceOpen(MV_PE_HANDLE hPE, uint32_t uKind, MV_PE_BUFFER_HANDLE hBuf, uint32_t uArg,
                              MV_PE_SOURCE_HANDLE *phSource);
MV_PE_RESULT MV_PE_SourceClose(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource);
MV_PE_RESULT MV_PE_Play(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource);
MV_PE_RESULT MV_PE_Stop(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource);
// Drops the source's pending data; MV_PE_EVENT_DRAINED follows.
MV_PE_RESULT MV_PE_Flush(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource);

// Streams.
void *MV_PE_StreamAllocateAttribSet(uint32_t uType, uint32_t uFlags); // null on failure
void MV_PE_StreamFreeAttribSet(void *pAttrib);
MV_PE_RESULT MV_PE_StreamCreate(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, const void *pAttrib,
                                MV_PE_STREAM_HANDLE *phStream);
MV_PE_RESULT MV_PE_StreamRemove(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream);
MV_PE_RESULT MV_PE_StreamSetVideoNominalFrameRate(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                                  uint32_t uNumerator, uint32_t uDenominator);
MV_PE_RESULT MV_PE_StreamSetVideoBitRate(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream, int32_t iBitRate);
// *puHeldSamples receives the samples per channel that the engine holds outside the buffer.
MV_PE_RESULT MV_PE_StreamGetAudioSampleRateEx(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                              uint32_t *puSampleRate, uint32_t *puHeldSamples);
MV_PE_RESULT MV_PE_GetRendererStatistics(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                         MV_PE_RENDERER_STATISTICS *pStats);
MV_PE_RESULT MV_PE_GetDecoderStatistics(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                        MV_PE_DECODER_STATISTICS *pStats);

// Events. A callback registered with a source (phSource non-null and *phSource non-zero)
// gets only that source's events; without one it gets every event of its id. Unregistering
// removes every registration of the id and callback on the engine; when it returns, none of
// them is running or will run again (unless it is called from inside a callback).
MV_PE_RESULT MV_PE_RegisterEventCallBack(MV_PE_HANDLE hPE, uint32_t uEventId, MV_PE_EVENT_CALLBACK pfnCallback,
                                         void *pUserData, const MV_PE_SOURCE_HANDLE *phSource);
MV_PE_RESULT MV_PE_UnRegisterEventCallBack(MV_PE_HANDLE hPE, uint32_t uEventId, MV_PE_EVENT_CALLBACK pfnCallback);

// Graphics channel, cels and layer.
MV_PE_RESULT MV_PE_GFX_Open(MV_PE_HANDLE hPE, uint32_t uChannel, const char *pszName, MV_PE_GFX_HANDLE *phGfx);
MV_PE_RESULT MV_PE_GFX_Close(MV_PE_GFX_HANDLE hGfx);
// uSize holds the width in its high 16 bits and the height in its low 16 bits.
MV_PE_RESULT MV_PE_GFX_CreateCel(MV_PE_GFX_HANDLE hGfx, int32_t iFormat, uint32_t uFlags, uint32_t uSize,
                                 MV_PE_CEL_HANDLE *phCel);
MV_PE_RESULT MV_PE_GFX_SetCelInfo(MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel, MV_PE_CEL_INFO info);
MV_PE_RESULT MV_PE_GFX_GetCelInfo(MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel, MV_PE_CEL_INFO *pInfo);
// Shows an image of graphics channel uChannel on the display's one graphics plane, replacing
// what any channel (of any engine) showed there.
MV_PE_RESULT MV_PE_GFX_DispImg(MV_PE_HANDLE hPE, uint32_t uImageId, const MV_PE_RECT *pSrc, const MV_PE_RECT *pDst,
                               uint32_t uChannel, uint32_t uArg6, uint32_t uArg7);
// Image id 0 takes this channel's image off the screen (another channel's image stays); any
// other shows it like DispImg.
MV_PE_RESULT MV_PE_GFX_CommitLayer(MV_PE_GFX_HANDLE hGfx, uint32_t uImageId, const MV_PE_RECT *pSrc,
                                   const MV_PE_RECT *pDst, uint32_t uFlags);
MV_PE_RESULT MV_PE_GFX_DestroyObject(MV_PE_GFX_HANDLE hGfx, MV_PE_CEL_HANDLE hCel);

#ifdef __cplusplus
}
#endif

#ifndef __cplusplus
// C callers may also start an engine with only the handle pointer.
#define MV_PE_INIT_PICK_(a, b, c, name, ...) name
#define MV_PE_INIT_ONE_(p) MV_PE_Init((p), 0u, 0u)
#define MV_PE_Init(...) MV_PE_INIT_PICK_(__VA_ARGS__, MV_PE_Init, MV_PE_Init_needs_1_or_3_args, MV_PE_INIT_ONE_, )(__VA_ARGS__)
#endif
