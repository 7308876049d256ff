// The exported C interface: handle checks, then the objects' own operations.
#include "media/video/PNVideo.h"

#include <new>

#include "media/video/PNVideoContext.h"
#include "media/video/PNVideoLog.h"
#include "media/video/PNVideoOverlay.h"
#include "media/video/PNVideoStream.h"

using namespace pnvideo;

// Returns from the function that uses it, so it belongs only at statement level in a function
// body. The variadic part is the return value; left out, it yields a plain return for void calls.
// pszKind has to be a string literal, since it is joined to the format text at compile time, and
// __func__ puts the exported call's name in the message.
#define CHECK_HANDLE(pHandle, pszKind, ...)                                            \
	do                                                                                 \
	{                                                                                  \
		if (!(pHandle))                                                                \
		{                                                                              \
			Log(k_EPNVideoLogError, "%s: passed NULL " pszKind "\n", __func__);        \
			return __VA_ARGS__;                                                        \
		}                                                                              \
	} while (0)

namespace {

// Either pointer may be null and is then skipped, so a caller can ask for just one dimension.
void WriteSize(int *pnWidth, int *pnHeight, int nWidth, int nHeight)
{
	if (pnWidth)
		*pnWidth = nWidth;
	if (pnHeight)
		*pnHeight = nHeight;
}

// Frees an object through its owning context, which drops it from its list.
template <typename T>
void FreeThroughContext(T *pObject, void (CPNVideoContext::*pfnFree)(T *))
{
	// The context pointer is null when BInit never set it or Quit has cleared it; there is no list
	// to reach through the object then, so it is deleted directly.
	if (CPNVideoContext *pContext = pObject->GetContext())
		(pContext->*pfnFree)(pObject);
	else
		delete pObject;
}

} // namespace

void PNVideo_SetLogLevel(EPNVideoLog eLevel)
{
	SetLogLevel(eLevel);
}

void PNVideo_SetLogFunction(PNVideoLogFunction_t pfnLog, void *pContext)
{
	SetLogFunction(pfnLog, pContext);
}

CPNVideoContext *PNVideo_CreateContext(void)
{
	// With nothrow, a failed allocation becomes a null result instead of an exception travelling
	// into C callers.
	CPNVideoContext *pContext = new (std::nothrow) CPNVideoContext;
	if (!pContext)
		return nullptr;
	// BInit may stop half way. The delete runs the destructor, whose Quit undoes only the steps
	// that were completed.
	if (!pContext->BInit())
	{
		delete pContext;
		return nullptr;
	}
	return pContext;
}

void PNVideo_FreeContext(CPNVideoContext *pContext)
{
	// Deleting null does nothing, which is why this call needs no handle check. Overlays and
	// streams still listed die with the context, so their handles must not be used afterwards.
	delete pContext;
}

void PNVideo_GetDisplayResolution(CPNVideoContext *pContext, int *pnWidth, int *pnHeight)
{
	if (!pContext)
	{
		// The outputs are zeroed before CHECK_HANDLE because that macro returns; a caller that
		// ignores the log reads 0 x 0 instead of whatever its variables held.
		WriteSize(pnWidth, pnHeight, 0, 0);
		CHECK_HANDLE(pContext, "context");
	}
	pContext->GetDisplayResolution(pnWidth, pnHeight);
}

CPNVideoOverlay *PNVideo_CreateOverlay(CPNVideoContext *pContext, int nWidth, int nHeight)
{
	CHECK_HANDLE(pContext, "context", nullptr);
	// The new overlay is also entered in the context's list, so it has to be freed before the
	// context or left to PNVideo_FreeContext.
	return pContext->CreateOverlay(nWidth, nHeight);
}

void PNVideo_GetOverlaySize(CPNVideoOverlay *pOverlay, int *pnWidth, int *pnHeight)
{
	if (!pOverlay)
	{
		WriteSize(pnWidth, pnHeight, 0, 0);
		CHECK_HANDLE(pOverlay, "overlay");
	}
	pOverlay->GetSize(pnWidth, pnHeight);
}

void PNVideo_GetOverlayPixels(CPNVideoOverlay *pOverlay, uint32_t **ppPixels, int *pnPitch)
{
	if (!pOverlay)
	{
		// A null handle gives null pixels and pitch 0, each written only where the caller passed a
		// pointer, before the macro logs and returns.
		if (ppPixels)
			*ppPixels = nullptr;
		if (pnPitch)
			*pnPitch = 0;
		CHECK_HANDLE(pOverlay, "overlay");
	}
	pOverlay->GetPixels(ppPixels, pnPitch);
}

void PNVideo_SetOverlayDisplayFullscreen(CPNVideoOverlay *pOverlay)
{
	CHECK_HANDLE(pOverlay, "overlay");
	pOverlay->SetDisplayFullscreen();
}

void PNVideo_SetOverlayDisplayArea(CPNVideoOverlay *pOverlay, float flX, float flY, float flWidth,
                                                  float flHeight)
{
	CHECK_HANDLE(pOverlay, "overlay");
	pOverlay->SetDisplayArea(flX, flY, flWidth, flHeight);
}

void PNVideo_ShowOverlay(CPNVideoOverlay *pOverlay)
{
	CHECK_HANDLE(pOverlay, "overlay");
	pOverlay->Show();
}

void PNVideo_HideOverlay(CPNVideoOverlay *pOverlay)
{
	CHECK_HANDLE(pOverlay, "overlay");
	pOverlay->Hide();
}

void PNVideo_FreeOverlay(CPNVideoOverlay *pOverlay)
{
	CHECK_HANDLE(pOverlay, "overlay");
	// Going through the context matters: a pointer left in its list would be deleted a second time
	// when the context quits.
	FreeThroughContext(pOverlay, &CPNVideoContext::FreeOverlay);
}

CPNVideoStream *PNVideo_CreateStream(CPNVideoContext *pContext, EPNVideoFormat eFormat, bool bLowLatency)
{
	CHECK_HANDLE(pContext, "context", nullptr);
	// A format other than H.264 makes the stream's BInit fail, and the caller receives null.
	return pContext->CreateStream(eFormat, bLowLatency);
}

void PNVideo_SetStreamVideoTransferMatrix(CPNVideoStream *pStream, EPNVideoTransferMatrix eMatrix)
{
	CHECK_HANDLE(pStream, "stream");
	// The enum is passed as a plain number, since C callers can put any value in it; the stream
	// logs and ignores one outside 0..2.
	pStream->SetVideoTransferMatrix((int)eMatrix);
}

void PNVideo_SetStreamTargetFramerate(CPNVideoStream *pStream, unsigned int unNumerator,
                                                     unsigned int unDenominator)
{
	CHECK_HANDLE(pStream, "stream");
	pStream->SetTargetFramerate(unNumerator, unDenominator);
}

void PNVideo_SetStreamTargetBitrate(CPNVideoStream *pStream, int nBitrate)
{
	CHECK_HANDLE(pStream, "stream");
	pStream->SetTargetBitrate(nBitrate);
}

void PNVideo_GetStreamResolution(CPNVideoStream *pStream, int *pnWidth, int *pnHeight)
{
	CHECK_HANDLE(pStream, "stream");
	pStream->GetResolution(pnWidth, pnHeight);
}

int PNVideo_BeginFrame(CPNVideoStream *pStream, int nFrameBytes)
{
	CHECK_HANDLE(pStream, "stream", -1);
	// Turns the object's true or false into the C convention of 0 for success and -1 for failure,
	// as the next two frame calls do.
	return pStream->BBeginFrame(nFrameBytes) ? 0 : -1;
}

int PNVideo_WriteFrameData(CPNVideoStream *pStream, const void *pData, int nBytes)
{
	CHECK_HANDLE(pStream, "stream", -1);
	return pStream->BWriteFrameData(pData, nBytes) ? 0 : -1;
}

int PNVideo_SubmitFrame(CPNVideoStream *pStream)
{
	CHECK_HANDLE(pStream, "stream", -1);
	return pStream->BSubmitFrame() ? 0 : -1;
}

int PNVideo_GetQueuedVideoMS(CPNVideoStream *pStream)
{
	// A null stream reports 0 ms, the same figure a low-latency stream returns, so 0 alone does
	// not show that the queue was measured.
	CHECK_HANDLE(pStream, "stream", 0);
	return pStream->GetQueuedVideoMS();
}

void PNVideo_FreeStream(CPNVideoStream *pStream)
{
	CHECK_HANDLE(pStream, "stream");
	FreeThroughContext(pStream, &CPNVideoContext::FreeStream);
}
