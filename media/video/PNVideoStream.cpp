/*
 * Feeds H.264 frames into an engine input buffer and records what the engine reports back. BInit
 * allocates the buffers, opens a source on them, creates the decoding stream, registers the event
 * handlers and starts play; Quit flushes, waits a limited time for the drain and takes it all
 * down. A frame passes through BBeginFrame, BWriteFrameData and BSubmitFrame in that order, with
 * m_bFrameOpen as the gate between them. HandleEvent is entered from the engine's callbacks and
 * leaves the drain, picture size and macroblock error in fields that the other methods load.
 */
#include "media/video/PNVideoStream.h"

#include <unistd.h>

#include <array>
#include <bitset>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "media/video/PNVideoContext.h"
#include "media/video/PNVideoLog.h"

namespace pnvideo {

namespace {

// The order counts: an event's index is its bit in m_uRegisteredEvents, and Quit tests bit 0 to
// learn whether the drained event can arrive, so that event must stay first.
constexpr uint32_t k_rguEvents[] = { MV_PE_EVENT_DRAINED, MV_PE_EVENT_ERROR_HANDLE, MV_PE_EVENT_PICTURE_SIZE,
                                     MV_PE_EVENT_MB_ERROR, MV_PE_EVENT_FRAMERATE_CHANGE };
constexpr uint32_t k_uVideoErrorHandlingMode = 4;
constexpr uint32_t k_uVideoPlane = 1;
constexpr uint32_t k_uWriteSpaceWanted = 0x800000;
constexpr useconds_t k_usRetryWait = 10000;
constexpr useconds_t k_usDrainCheck = 10000;
// Together with k_usDrainCheck this bounds the wait in Quit: 500 checks of 10000 microseconds make
// about 5 seconds.
constexpr int k_nDrainChecks = 500;

// memcpy keeps access at odd offsets and through a byte pointer well defined; the value is stored
// in the machine's own byte order.
void Put16(uint8_t *p, size_t off, uint16_t v) { memcpy(p + off, &v, sizeof(v)); }
void Put32(uint8_t *p, size_t off, uint32_t v) { memcpy(p + off, &v, sizeof(v)); }
uint32_t Get32(const uint8_t *p, size_t off)
{
	uint32_t v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

// Events that carry a record are dropped without one.
bool BEventData(uint32_t uEventId, const void *pEventData)
{
	if (!pEventData)
		Log(k_EPNVideoLogWarning, "Got event %u without data, ignored\n", uEventId);
	return pEventData != nullptr;
}

// The engine unregisters by handler address, taking every registration of that handler off
// its instance. So each live stream registers a handler of its own, taken from this table,
// and freeing one stream never touches another's registrations.
constexpr int k_cEventHandlers = 32;

// Not inlined and never analysed across calls: each handler passes its own number, so no two
// handlers are folded into one address.
__attribute__((noipa)) int HandleStreamEvent(int nHandler, uint32_t uEventId, void *pEventData, void *pUserData)
{
	(void)nHandler;
	// pUserData is the stream pointer given at registration, which is how a plain function finds
	// its object again.
	if (pUserData)
		static_cast<CPNVideoStream *>(pUserData)->HandleEvent(uEventId, pEventData);
	return 0;
}

// Each N makes a separate function with an address of its own, though all of them do the same
// work.
template <int N> int MarvellEventHandler(uint32_t uEventId, void *pEventData, void *pUserData)
{
	return HandleStreamEvent(N, uEventId, pEventData, pUserData);
}

// Expands to the addresses for 0, 1, 2 and so on, so the table entry at index i is the handler
// numbered i.
template <int... N> constexpr std::array<MV_PE_EVENT_CALLBACK, sizeof...(N)> MakeHandlers(std::integer_sequence<int, N...>)
{
	return { &MarvellEventHandler<N>... };
}

constexpr std::array<MV_PE_EVENT_CALLBACK, k_cEventHandlers> k_rgpfnEventHandlers =
    MakeHandlers(std::make_integer_sequence<int, k_cEventHandlers>());

std::mutex s_HandlersMutex;
std::bitset<k_cEventHandlers> s_HandlersInUse;

int AcquireEventHandler()
{
	// Search and claim happen under one lock; otherwise two threads could find the same slot free
	// and share a handler.
	std::lock_guard<std::mutex> lock(s_HandlersMutex);
	for (int i = 0; i < k_cEventHandlers; i++)
	{
		if (!s_HandlersInUse[i])
		{
			s_HandlersInUse[i] = true;
			return i;
		}
	}
	// With all 32 slots taken, BRegisterEvents turns this into a failed BInit.
	return -1;
}

void ReleaseEventHandler(int nHandler)
{
	std::lock_guard<std::mutex> lock(s_HandlersMutex);
	s_HandlersInUse[nHandler] = false;
}

} // namespace

const uint8_t *VideoEndPadding()
{
	// Built once: streams on other threads may read it while another one is created.
	static const struct SPadding
	{
		uint8_t m_rgub[k_cbVideoEndPadding];
		SPadding()
		{
			static const uint8_t k_rgubHeader[16] = { 0x00, 0x00, 0x01, 0xFF, 0x81, 0x00, 0x00, 0x04,
			                                          0x01, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88 };
			// The fill has to come before the header, which then replaces the first 16 bytes; the
			// other order would wipe it out.
			memset(m_rgub, 0x88, sizeof(m_rgub));
			memcpy(m_rgub, k_rgubHeader, sizeof(k_rgubHeader));
		}
	} s_Padding;
	return s_Padding.m_rgub;
}

uint32_t VideoEndPaddingSize(uint32_t cbFrame)
{
	// Frame plus padding equals the frame's whole pages plus k_cbVideoEndPadding, so the total
	// ends at the same place within a page for every frame size. A frame of 0 bytes, or of exact
	// pages, gets the full padding.
	return k_cbVideoEndPadding - cbFrame % k_cbVideoPage;
}

bool BEngineTransferMatrix(int eMatrix, uint32_t *puCode)
{
	// Indexed by the sender's number: 0 becomes 2, 1 becomes 0 and 2 becomes 1. Other numbers
	// return false and leave the output alone.
	static const uint32_t k_rguCodes[] = { 2, 0, 1 };
	if (eMatrix < 0 || eMatrix > 2)
		return false;
	*puCode = k_rguCodes[eMatrix];
	return true;
}

// False has two meanings, told apart by pbValid: with true no window is needed, with false the
// scale cannot be used. The window is filled in only when the result is true.
bool BUnderscanWindow(float flScale, int nWidth, int nHeight, MV_PE_RECT *pWindow, bool *pbValid)
{
	*pbValid = true;
	if (flScale == 1.0f)
		return false;
	// Written as a negated range so that NaN, which fails every comparison, is rejected as well.
	// 0.75 itself is accepted, 1.25 is not.
	if (!(flScale >= 0.75f && flScale < 1.25f))
	{
		*pbValid = false;
		return false;
	}
	// Centres the scaled picture: 0.75 on 1920 x 1080 gives 1440 x 810 at 240, 135. Scales above 1
	// give negative positions.
	int16_t sWidth = ClampToInt16(std::ceil(flScale * nWidth));
	int16_t sHeight = ClampToInt16(std::ceil(flScale * nHeight));
	pWindow->sX = (int16_t)((nWidth - sWidth) / 2);
	pWindow->sY = (int16_t)((nHeight - sHeight) / 2);
	pWindow->sWidth = sWidth;
	pWindow->sHeight = sHeight;
	return true;
}

} // namespace pnvideo

using namespace pnvideo;

CPNVideoStream::~CPNVideoStream()
{
	Quit();
}

bool CPNVideoStream::BInit(CPNVideoContext *pContext, EPNVideoFormat eFormat, bool bLowLatency)
{
	if (eFormat != k_EPNVideoFormatH264)
		return false;
	// Set before the first engine call, since after a failure the destructor's Quit needs the
	// engine handle to release what was obtained.
	m_pContext = pContext;
	m_hEngine = pContext->GetEngine();
	m_bLowLatency = bLowLatency;
	m_nFramesSubmitted = 0;
	if (!BOpen(bLowLatency) || !BCreateEngineStream(bLowLatency))
		return false;

	MV_PE_RESULT r = MV_PE_SetVideoErrorHandlingMode(m_hEngine, k_uVideoErrorHandlingMode);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_SetVideoErrorHandlingMode() failed, error code 0x%x\n", r);
		return false;
	}
	// The handlers go in before play starts, so an early picture size or error event finds its
	// receiver.
	if (!BRegisterEvents())
		return false;
	r = MV_PE_Play(m_hEngine, m_hSource);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_Play() failed, error code 0x%x\n", r);
		return false;
	}
	// The result is not needed; the call builds the shared padding now instead of during the first
	// submitted frame.
	VideoEndPadding();
	return BSetDisplayWindow();
}

bool CPNVideoStream::BRegisterEvents()
{
	m_nEventHandler = AcquireEventHandler();
	if (m_nEventHandler < 0)
	{
		Log(k_EPNVideoLogError, "Couldn't register engine events, %d streams are live\n", k_cEventHandlers);
		return false;
	}
	for (size_t i = 0; i < std::size(k_rguEvents); i++)
	{
		// The engine keeps this raw pointer as user data, so the stream has to stay at its address
		// until UnregisterEvents has run.
		MV_PE_RESULT r = MV_PE_RegisterEventCallBack(m_hEngine, k_rguEvents[i], k_rgpfnEventHandlers[m_nEventHandler],
		                                             this, &m_hSource);
		if (r != MV_PE_SUCCESS)
		{
			Log(k_EPNVideoLogError, "MV_PE_RegisterEventCallBack() failed, error code 0x%x\n", r);
			return false;
		}
		// Marked only after success, so when a later registration fails UnregisterEvents takes
		// back just those that were made.
		m_uRegisteredEvents |= 1u << i;
	}
	return true;
}

void CPNVideoStream::UnregisterEvents()
{
	if (m_nEventHandler < 0)
		return;
	bool bAllGone = true;
	for (size_t i = 0; i < std::size(k_rguEvents); i++)
	{
		if (!(m_uRegisteredEvents & (1u << i)))
			continue;
		MV_PE_RESULT r =
		    MV_PE_UnRegisterEventCallBack(m_hEngine, k_rguEvents[i], k_rgpfnEventHandlers[m_nEventHandler]);
		if (r != MV_PE_SUCCESS)
		{
			Log(k_EPNVideoLogError, "MV_PE_UnRegisterEventCallBack() failed, error code 0x%x\n", r);
			bAllGone = false;
		}
	}
	// A handler the engine may still call is never handed to another stream.
	if (bAllGone)
		ReleaseEventHandler(m_nEventHandler);
	// Forgotten even when the slot was not released, so a second call does nothing; such a slot
	// stays taken for the rest of the process.
	m_nEventHandler = -1;
	m_uRegisteredEvents = 0;
}

bool CPNVideoStream::BOpen(bool bLowLatency)
{
	uint32_t cbBuffer = bLowLatency ? k_cbLowLatencyBuffer : k_cbStreamBuffer;
	MV_PE_RESULT r = MV_PE_InputBufAllocate(m_hEngine, cbBuffer, &m_hInputBuffer);
	if (r == MV_PE_SUCCESS)
	{
		// r holds the result of whichever allocation ran last, so the one check below covers both
		// buffers. A handle whose allocation failed is zeroed to keep Quit from releasing it.
		r = MV_PE_InputBufAllocate(m_hEngine, k_cbSideBuffer, &m_hSideBuffer);
		if (r != MV_PE_SUCCESS)
			m_hSideBuffer = 0;
	}
	else
		m_hInputBuffer = 0;
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_InputBufAllocate() failed, error code 0x%x\n", r);
		return false;
	}
	r = MV_PE_InputBufAssociate(m_hEngine, m_hInputBuffer, m_hSideBuffer);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_InputBufAssociate() failed, error code 0x%x\n", r);
		return false;
	}
	// The source reads from the input buffer, so the buffer must outlive it; Quit closes the
	// source before releasing the buffers.
	r = MV_PE_SourceOpen(m_hEngine, MV_PE_SOURCE_INPUT_BUFFER, m_hInputBuffer, 0, &m_hSource);
	if (r != MV_PE_SUCCESS)
	{
		m_hSource = 0;
		Log(k_EPNVideoLogError, "MV_PE_SourceOpen() failed, error code 0x%x\n", r);
		return false;
	}
	return true;
}

bool CPNVideoStream::BCreateEngineStream(bool bLowLatency)
{
	uint8_t *pAttrib = (uint8_t *)MV_PE_StreamAllocateAttribSet(MV_PE_ATTRIB_TYPE_VIDEO, 0);
	if (!pAttrib)
	{
		Log(k_EPNVideoLogError, "MV_PE_StreamAllocateAttribSet() failed\n");
		return false;
	}
	Put16(pAttrib, 6, MV_PE_ATTRIB_LAYOUT);
	Put16(pAttrib, 8, 0);
	Put32(pAttrib, 12, MV_PE_CONTENT_H264);
	// Repeats the size chosen in BOpen for the input buffer; change both places together.
	Put32(pAttrib, 16, bLowLatency ? k_cbLowLatencyBuffer : k_cbStreamBuffer);
	uint8_t *pSub = nullptr;
	// The record holds a pointer to a second record. It is copied out bytewise, and its fields are
	// skipped when it is null.
	memcpy(&pSub, pAttrib + MV_PE_ATTRIB_SUB_RECORD_OFFSET, sizeof(pSub));
	if (pSub)
	{
		Put16(pSub, 0, 1);
		Put32(pSub, 28, bLowLatency ? 3 : 0);
	}

	MV_PE_RESULT r = MV_PE_SUCCESS;
	// Only a busy engine is worth another try; success or a different error ends the loop at once.
	// The pause falls between attempts and not after the last, where it would merely delay the
	// failure.
	for (int nAttempt = 1; nAttempt <= k_nStreamCreateAttempts; nAttempt++)
	{
		r = MV_PE_StreamCreate(m_hEngine, m_hSource, pAttrib, &m_hEngineStream);
		if (r != MV_PE_ERROR_BUSY)
			break;
		if (nAttempt < k_nStreamCreateAttempts)
			usleep(k_usRetryWait);
	}
	// The record is the engine's to free whether or not the stream came up.
	MV_PE_StreamFreeAttribSet(pAttrib);
	if (r != MV_PE_SUCCESS)
	{
		m_hEngineStream = 0;
		Log(k_EPNVideoLogError, "MV_PE_StreamCreate() failed, error code 0x%x\n", r);
		return false;
	}
	return true;
}

bool CPNVideoStream::BSetDisplayWindow()
{
	float flScale = m_pContext->GetDisplayScale();
	MV_PE_RECT window = {};
	bool bValid = true;
	// Stays null at scale 1.0 and is still sent to the engine below, so the window call is made at
	// that scale too.
	const MV_PE_RECT *pWindow = nullptr;
	if (flScale != 1.0f)
	{
		int nWidth = 0, nHeight = 0;
		m_pContext->GetDisplayResolution(&nWidth, &nHeight);
		if (BUnderscanWindow(flScale, nWidth, nHeight, &window, &bValid))
			pWindow = &window;
		if (!bValid)
		{
			Log(k_EPNVideoLogWarning, "Invalid display scale, must be in the range of 0.75 and 1.25\n");
			// An unusable scale does not fail the stream; the engine's window is left as it was
			// and BInit succeeds.
			return true;
		}
	}
	MV_PE_RESULT r = MV_PE_VideoSetUnderScanWindow(m_hEngine, k_uVideoPlane, pWindow);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_VideoSetUnderScanWindow() failed, error code 0x%x\n", r);
		return false;
	}
	return true;
}

void CPNVideoStream::Quit()
{
	m_bFrameOpen = false;
	if (m_hSource)
	{
		// Cleared before the flush, so a drain reported earlier cannot end the wait too soon.
		m_bDrained.store(false);
		// Only a registered handler can report the drain of a flush the engine took.
		bool bAwaitDrain = MV_PE_Flush(m_hEngine, m_hSource) == MV_PE_SUCCESS && (m_uRegisteredEvents & 1u);
		for (int i = 0; bAwaitDrain && i < k_nDrainChecks && !m_bDrained.load(); i++)
			usleep(k_usDrainCheck);
		// Each part is stopped before what it depends on goes away: play, then the stream, the
		// source and finally the buffers.
		MV_PE_Stop(m_hEngine, m_hSource);
		if (m_hEngineStream)
		{
			MV_PE_StreamRemove(m_hEngine, m_hEngineStream);
			m_hEngineStream = 0;
		}
		MV_PE_SourceClose(m_hEngine, m_hSource);
		m_hSource = 0;
	}
	if (m_hInputBuffer)
	{
		MV_PE_InputBufRelease(m_hEngine, m_hInputBuffer);
		m_hInputBuffer = 0;
	}
	if (m_hSideBuffer)
	{
		MV_PE_InputBufRelease(m_hEngine, m_hSideBuffer);
		m_hSideBuffer = 0;
	}
	// Comes after the drain wait, which needs the handler for the drained event, and before the
	// engine handle is cleared, which unregistering needs. Once it succeeds, no callback holds a
	// pointer to this stream.
	if (m_hEngine)
		UnregisterEvents();
	m_hEngine = 0;
	m_pContext = nullptr;
}

void CPNVideoStream::SetVideoTransferMatrix(int eMatrix)
{
	// Without an engine, as after Quit, the setters return quietly instead of calling it with a
	// zero handle.
	if (!m_hEngine)
		return;
	uint32_t uCode = 0;
	if (!BEngineTransferMatrix(eMatrix, &uCode))
	{
		Log(k_EPNVideoLogError, "Unexpected video transfer matrix %d\n", eMatrix);
		return;
	}
	MV_PE_RESULT r = MV_PE_Video_SetEncoderFormat(m_hEngine, k_uVideoPlane, uCode);
	if (r != MV_PE_SUCCESS)
		Log(k_EPNVideoLogError, "MV_PE_Video_SetEncoderFormat() failed, error code 0x%x\n", r);
}

void CPNVideoStream::SetTargetFramerate(unsigned int unNumerator, unsigned int unDenominator)
{
	if (!m_hEngine)
		return;
	MV_PE_RESULT r = MV_PE_StreamSetVideoNominalFrameRate(m_hEngine, m_hEngineStream, unNumerator, unDenominator);
	if (r != MV_PE_SUCCESS)
		Log(k_EPNVideoLogError, "MV_PE_StreamSetVideoNominalFrameRate() failed, error code 0x%x\n", r);
}

void CPNVideoStream::SetTargetBitrate(int nBitrate)
{
	if (!m_hEngine)
		return;
	MV_PE_RESULT r = MV_PE_StreamSetVideoBitRate(m_hEngine, m_hEngineStream, nBitrate);
	if (r != MV_PE_SUCCESS)
		Log(k_EPNVideoLogError, "MV_PE_StreamSetVideoBitRate() failed, error code 0x%x\n", r);
}

void CPNVideoStream::GetResolution(int *pnWidth, int *pnHeight) const
{
	// Both dimensions share one word, so a reader never combines the width of one event with the
	// height of another. 1920 x 1080 is held as 0x07800438.
	uint32_t uSize = m_uPictureSize.load();
	if (pnWidth)
		*pnWidth = (int)(uSize >> 16);
	if (pnHeight)
		*pnHeight = (int)(uSize & 0xffff);
}

bool CPNVideoStream::BBeginFrame(int cbFrame)
{
	// Beginning again abandons a frame still open; its bytes were never passed to
	// MV_PE_InputBufWrite.
	m_bFrameOpen = false;
	if (!m_hEngine)
	{
		Log(k_EPNVideoLogError, "Couldn't begin frame, not initialized\n");
		return false;
	}
	// HandleEvent raises this flag and neither Quit nor the frame calls lower it, so once an error
	// is reported later frames are refused as well.
	if (m_bMacroblockError.load())
	{
		Log(k_EPNVideoLogError, "Couldn't begin frame, stream macroblock error\n");
		return false;
	}
	if (cbFrame < 0)
	{
		Log(k_EPNVideoLogError, "Couldn't begin frame, invalid size %d\n", cbFrame);
		return false;
	}
	m_cbFrame = cbFrame;
	m_cbWritten = 0;
	// The padding is fixed now so that its room can be checked along with the frame's, which lets
	// BSubmitFrame append it without another check.
	m_cbPadding = (int32_t)VideoEndPaddingSize((uint32_t)cbFrame);

	// Passed by pointer as the amount wanted; afterwards it is used as the room at the write
	// pointer.
	m_uWriteSpace = k_uWriteSpaceWanted;
	m_pWritePtr = nullptr;
	MV_PE_RESULT r = MV_PE_InputBufGetWritePtr(m_hEngine, m_hInputBuffer, &m_uWriteSpace, &m_pWritePtr);
	if (r != MV_PE_SUCCESS || !m_pWritePtr)
	{
		// Without a write pointer there is nowhere to put the frame.
		Log(k_EPNVideoLogError, "MV_PE_InputBufGetWritePtr() failed, error code 0x%x\n", r);
		m_uWriteSpace = 0;
		return false;
	}
	uint32_t uFree = 0;
	r = MV_PE_InputBufCheckSpace(m_hEngine, m_hInputBuffer, &uFree);
	// Added in 64 bits, so a frame size near the int limit cannot wrap. The sum must fit both the
	// free space of the buffer and the room at the write pointer.
	uint64_t cbNeeded = (uint64_t)m_cbFrame + (uint64_t)m_cbPadding;
	if (r != MV_PE_SUCCESS || cbNeeded > uFree || cbNeeded > m_uWriteSpace)
	{
		Log(k_EPNVideoLogError, "Couldn't begin frame, out of space\n");
		return false;
	}
	m_bFrameOpen = true;
	return true;
}

bool CPNVideoStream::BWriteFrameData(const void *pData, int cbData)
{
	if (!m_bFrameOpen)
	{
		Log(k_EPNVideoLogError, "Couldn't write frame data, no frame begun\n");
		return false;
	}
	// A null pointer is accepted with 0 bytes, which writes nothing and keeps the frame open.
	if (cbData < 0 || (!pData && cbData > 0))
	{
		Log(k_EPNVideoLogError, "Couldn't write frame data, invalid data (%d bytes)\n", cbData);
		FailFrame();
		return false;
	}
	// Widened before adding, so a very large piece cannot overflow and slip past. With 900 of 1000
	// bytes written, 100 more are accepted and 101 drop the frame.
	if ((int64_t)m_cbWritten + cbData > m_cbFrame)
	{
		Log(k_EPNVideoLogError, "Couldn't write frame data, unexpected size\n");
		FailFrame();
		return false;
	}
	// Skipped for an empty piece, because memcpy with a null pointer is undefined even for 0
	// bytes.
	if (cbData > 0)
		memcpy(m_pWritePtr, pData, (size_t)cbData);
	m_pWritePtr += cbData;
	m_uWriteSpace -= (uint32_t)cbData;
	m_cbWritten += cbData;
	return true;
}

bool CPNVideoStream::BSubmitFrame()
{
	if (!m_hEngine)
	{
		Log(k_EPNVideoLogError, "Couldn't submit frame, not initialized\n");
		return false;
	}
	if (!m_bFrameOpen)
	{
		Log(k_EPNVideoLogError, "Couldn't submit frame, no frame begun\n");
		return false;
	}
	// Closed ahead of the checks below, so whether they pass or fail the next frame has to start
	// with BBeginFrame.
	m_bFrameOpen = false;
	if (m_cbWritten != m_cbFrame)
	{
		Log(k_EPNVideoLogError, "Couldn't submit frame, incomplete data\n");
		return false;
	}
	memcpy(m_pWritePtr, VideoEndPadding(), (size_t)m_cbPadding);
	m_pWritePtr += m_cbPadding;
	m_uWriteSpace -= (uint32_t)m_cbPadding;
	m_cbWritten += m_cbPadding;
	// Only here does the engine learn how many bytes arrived, with frame and padding in one call,
	// so a frame given up earlier is never announced.
	MV_PE_RESULT r = MV_PE_InputBufWrite(m_hEngine, m_hInputBuffer, 0, (uint32_t)m_cbFrame + (uint32_t)m_cbPadding);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_InputBufWrite() failed, error code 0x%x\n", r);
		return false;
	}
	// Counts only frames the engine accepted; GetQueuedVideoMS compares it with the renderer's own
	// count.
	m_nFramesSubmitted++;
	return true;
}

int CPNVideoStream::GetQueuedVideoMS()
{
	if (m_bLowLatency)
		return 0;
	MV_PE_RENDERER_STATISTICS renderer = {};
	MV_PE_DECODER_STATISTICS decoder = {};
	if (MV_PE_GetRendererStatistics(m_hEngine, m_hEngineStream, &renderer) != MV_PE_SUCCESS ||
	    MV_PE_GetDecoderStatistics(m_hEngine, m_hEngineStream, &decoder) != MV_PE_SUCCESS)
		return 0;
	// The records are read as words at fixed byte offsets.
	uint8_t rgubR[sizeof(renderer)], rgubD[sizeof(decoder)];
	memcpy(rgubR, &renderer, sizeof(renderer));
	memcpy(rgubD, &decoder, sizeof(decoder));
	// 90 ticks make a millisecond, so a difference of 9000 is 100 ms. The unsigned subtraction
	// still gives the right distance when the counter wraps between the two figures.
	uint32_t uSpanMS = (Get32(rgubD, 8) - Get32(rgubR, 4)) / 90u;
	uint32_t uPending = Get32(rgubR, 24);
	// The duration of one frame is the span shared among the pending frames; with none pending the
	// last known value stays and no division by zero occurs. A span of 100 ms with 5 pending gives
	// 20 ms, and if 2 more frames were submitted than the word at offset 20 counts, the result is
	// 100 + 20 * 2 = 140 ms.
	if (uPending != 0)
		m_nFrameDurationMS = (int32_t)(uSpanMS / uPending);
	// Modular arithmetic: the same result as the signed sum for sane figures.
	uint32_t uQueued = uSpanMS + (uint32_t)m_nFrameDurationMS * ((uint32_t)m_nFramesSubmitted - Get32(rgubR, 20));
	return (int)uQueued;
}

void CPNVideoStream::HandleEvent(uint32_t uEventId, const void *pEventData)
{
	switch (uEventId)
	{
	case MV_PE_EVENT_DRAINED:
		// Ends the wait in Quit at its next check.
		m_bDrained.store(true);
		break;
	case MV_PE_EVENT_ERROR_HANDLE:
		Log(k_EPNVideoLogWarning, "Got event MV_PE_EVENT_ERROR_HANDLE\n");
		break;
	case MV_PE_EVENT_PICTURE_SIZE:
	{
		if (!BEventData(uEventId, pEventData))
			break;
		MV_PE_PICTURE_SIZE_DATA size;
		// Copied out, so nothing is assumed about the alignment of the engine's record.
		memcpy(&size, pEventData, sizeof(size));
		// With 1920 stored, a report of 1912 is dropped and one of 1904 is taken. The first report
		// always passes, since the stored width is then 0.
		uint32_t uCurrentWidth = m_uPictureSize.load() >> 16;
		// The decoder briefly reports 8 pixels less; keep the real width.
		if (size.usWidth < uCurrentWidth && uCurrentWidth - size.usWidth == 8)
			break;
		m_uPictureSize.store((uint32_t)size.usWidth << 16 | size.usHeight);
		break;
	}
	case MV_PE_EVENT_MB_ERROR:
		Log(k_EPNVideoLogWarning, "Got event MV_PE_EVENT_MB_ERROR\n");
		// From here on BBeginFrame refuses new frames; a frame already open can still be written
		// and submitted.
		m_bMacroblockError.store(true);
		break;
	case MV_PE_EVENT_FRAMERATE_CHANGE:
	{
		if (!BEventData(uEventId, pEventData))
			break;
		MV_PE_FRAMERATE_CHANGE_DATA change;
		memcpy(&change, pEventData, sizeof(change));
		Log(k_EPNVideoLogDebug,
		    "Requested framerate change: %.2f (keep duration: %d, repeated frames: %d, dropped frames: %d\n",
		    change.uRateX100 / 100.0, (int)change.uKeepDuration, (int)change.uRepeatedFrames,
		    (int)change.uDroppedFrames);
		break;
	}
	default:
		Log(k_EPNVideoLogWarning, "CMarvellAccel: Got unexpected event %d\n", (int)uEventId);
		break;
	}
}
