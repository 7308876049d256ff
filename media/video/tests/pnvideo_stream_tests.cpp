// Decode stream: creation and its failures, padding, frame guards, events, window, matrix.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "media/video/PNVideoContext.h"
#include "media/video/PNVideoStream.h"
#include "media/video/tests/pnvideo_fixture.h"

using namespace pnvideo;

namespace {

// The helpers create a stream, send frames and post engine events. As with overlays, the context
// is made on first use, so a test can reset the engine or write a display scale beforehand.
class CStreamTest : public CPNVideoTest
{
protected:
	CPNVideoStream *CreateStream(bool bLowLatency = true)
	{
		if (!m_pContext && !CreateContext())
			return nullptr;
		return PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, bLowLatency);
	}

	// One whole frame of cbFrame bytes through the three calls, in two pieces.
	bool BSendFrame(CPNVideoStream *pStream, int cbFrame, uint8_t ubFill = 0x41)
	{
		// The caller can choose the fill byte, so a test can recognise the end of its frame in the
		// committed data.
		std::vector<uint8_t> data((size_t)cbFrame, ubFill);
		// Integer division makes the first piece empty for frames of one or two bytes, so a
		// one-byte frame also covers a write of zero bytes in the middle of a frame.
		int cbFirst = cbFrame / 3;
		// The && chain keeps the required order of begin, write and submit, and stops at the first
		// call that fails.
		return PNVideo_BeginFrame(pStream, cbFrame) == 0 && PNVideo_WriteFrameData(pStream, data.data(), cbFirst) == 0 &&
		       PNVideo_WriteFrameData(pStream, data.data() + cbFirst, cbFrame - cbFirst) == 0 &&
		       PNVideo_SubmitFrame(pStream) == 0;
	}

	// Sums the engine objects that streams use, over all live streams. Zero is therefore expected
	// only when no stream is left on the context.
	static int StreamObjectsOpen()
	{
		int n = 0;
		for (EPeObjectKind e : { k_EPeObjectBuffer, k_EPeObjectSource, k_EPeObjectStream, k_EPeObjectAttribSet,
		                         k_EPeObjectCallback })
			n += PeControl_OpenCount(e);
		return n;
	}

	void PostEvent(CPNVideoStream *pStream, uint32_t uEvent, const void *pData, uint32_t cbData)
	{
		uint32_t hSource = 0;
		// The event goes to the first source listed, whatever pStream is. Callers use this helper
		// while a single stream is live; tests with several streams find the source themselves.
		ASSERT_EQ(PeControl_ListObjects(k_EPeObjectSource, &hSource, 1), 1);
		ASSERT_EQ(PeControl_PostEvent(m_pContext->GetEngine(), hSource, uEvent, pData, cbData), 0u);
		// Delivery is asynchronous, on the engine's own thread. Waiting here lets the caller check
		// the effect as soon as the helper returns.
		ASSERT_EQ(PeControl_WaitEventsDelivered(m_pContext->GetEngine(), 2000), 1);
		(void)pStream;
	}

	// The stream's picture-size handler is registered: a posted size reaches it.
	void ExpectPictureSizeArrives(CPNVideoStream *pStream)
	{
		const MV_PE_PICTURE_SIZE_DATA size = { 1280, 720 };
		PostEvent(pStream, MV_PE_EVENT_PICTURE_SIZE, &size, sizeof(size));
		int nWidth = 0, nHeight = 0;
		PNVideo_GetStreamResolution(pStream, &nWidth, &nHeight);
		EXPECT_EQ(nWidth, 1280);
		EXPECT_EQ(nHeight, 720);
	}
};

// Both latency modes are created in turn on the same context, and each stream must release its
// objects before the next is made.
TEST_F(CStreamTest, CreatesWithTheAttributeRecordAndReleasesEverything)
{
	for (bool bLowLatency : { true, false })
	{
		CPNVideoStream *pStream = CreateStream(bLowLatency);
		ASSERT_NE(pStream, nullptr);
		PeControlStreamInfo info;
		ASSERT_EQ(PeControl_GetStreamInfo(pStream->GetEngineStream(), &info), 0);
		EXPECT_TRUE(info.bPlaying);
		uint32_t uBufferSize = 0, uMode = 0;
		// The records are plain bytes, so the values are copied out with memcpy and not read
		// through a cast pointer.
		memcpy(&uBufferSize, info.aucAttrib + 16, 4);
		memcpy(&uMode, info.aucSubRecord + 28, 4);
		// Low latency gets a buffer of 1 MiB, the normal mode one of 4 MiB.
		EXPECT_EQ(uBufferSize, bLowLatency ? 0x100000u : 0x400000u);
		EXPECT_EQ(uMode, bLowLatency ? 3u : 0u);
		// One callback for each of the five events. The attribute set is needed during creation
		// alone and must be gone once the stream exists.
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 5);
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectAttribSet), 0);
		PeControlEngineInfo engine;
		ASSERT_EQ(PeControl_GetEngineInfo(m_pContext->GetEngine(), &engine), 0);
		EXPECT_EQ(engine.uErrorHandlingMode, 4u);
		PNVideo_FreeStream(pStream);
		EXPECT_EQ(StreamObjectsOpen(), 0);
	}
	// An unsupported format is refused without a log line and before any buffer is allocated.
	EXPECT_EQ(PNVideo_CreateStream(m_pContext, (EPNVideoFormat)1, true), nullptr);
	EXPECT_TRUE(m_Log.Lines().empty());
	// Two streams with two buffers each make four; the refused creation adds none.
	EXPECT_EQ(PeControl_CallCount("MV_PE_InputBufAllocate"), 4);
}

// Whichever engine call fails, creation must return null, log that call once and release what it
// had already opened.
TEST_F(CStreamTest, CreateFailureAtEachStepLeavesNothingOpen)
{
	struct SCase
	{
		const char *m_pszCall;
		// Reaches a failure in the middle of repeated calls. With 1, the second buffer fails while
		// the first is held; with 2, the third callback fails when two are already registered.
		int m_nSkip; // successful calls of the same name before the failing one
		const char *m_pszLine;
	};
	const SCase k_rgCases[] = {
		{ "MV_PE_InputBufAllocate", 0, "MV_PE_InputBufAllocate() failed, error code 0x80007003\n" },
		{ "MV_PE_InputBufAllocate", 1, "MV_PE_InputBufAllocate() failed, error code 0x80007003\n" },
		{ "MV_PE_InputBufAssociate", 0, "MV_PE_InputBufAssociate() failed, error code 0x80007003\n" },
		{ "MV_PE_SourceOpen", 0, "MV_PE_SourceOpen() failed, error code 0x80007003\n" },
		{ "MV_PE_StreamAllocateAttribSet", 0, "MV_PE_StreamAllocateAttribSet() failed\n" },
		{ "MV_PE_StreamCreate", 0, "MV_PE_StreamCreate() failed, error code 0x80007003\n" },
		{ "MV_PE_SetVideoErrorHandlingMode", 0, "MV_PE_SetVideoErrorHandlingMode() failed, error code 0x80007003\n" },
		{ "MV_PE_RegisterEventCallBack", 2, "MV_PE_RegisterEventCallBack() failed, error code 0x80007003\n" },
		{ "MV_PE_Play", 0, "MV_PE_Play() failed, error code 0x80007003\n" },
		{ "MV_PE_VideoSetUnderScanWindow", 0, "MV_PE_VideoSetUnderScanWindow() failed, error code 0x80007003\n" },
	};
	ASSERT_NE(CreateContext(), nullptr);
	for (const SCase &c : k_rgCases)
	{
		m_Log.Clear();
		// Lets m_nSkip calls of that name succeed, then fails one. The fault is used up within
		// this creation, so the next row starts without it.
		PeControl_FailAfter(c.m_pszCall, c.m_nSkip, MV_PE_ERROR_NO_MEMORY, 1);
		EXPECT_EQ(PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true), nullptr) << c.m_pszCall;
		EXPECT_EQ(m_Log.Count(c.m_pszLine), 1) << c.m_pszCall << "/" << c.m_nSkip;
		EXPECT_EQ(StreamObjectsOpen(), 0) << c.m_pszCall << "/" << c.m_nSkip;
	}
	EXPECT_TRUE(m_pContext->Streams().empty());
}

// Ten is the number of attempts, the first included: nine busy answers still end in a stream, ten
// do not.
TEST_F(CStreamTest, BusyCreationIsRetriedTenTimes)
{
	ASSERT_NE(CreateContext(), nullptr);
	PeControl_SetStreamCreateBusy(9);
	CPNVideoStream *pStream = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	EXPECT_NE(pStream, nullptr);
	EXPECT_EQ(PeControl_CallCount("MV_PE_StreamCreate"), 10);
	PNVideo_FreeStream(pStream);

	PeControl_SetStreamCreateBusy(10);
	m_Log.Clear();
	EXPECT_EQ(PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true), nullptr);
	// The counter runs on from the first half, so 20 means ten more attempts. The busy error is
	// logged once at the end and not for each attempt.
	EXPECT_EQ(PeControl_CallCount("MV_PE_StreamCreate"), 20);
	EXPECT_EQ(m_Log.Count("MV_PE_StreamCreate() failed, error code 0x80007065\n"), 1);
	EXPECT_EQ(StreamObjectsOpen(), 0);
}

// Padding is one page of 4096 bytes plus the distance to the next page boundary, so it lies
// between 4097 and 8192. For 100000 bytes the last page holds 1696, which gives 4096 + 2400 = 6496
// and a total of 26 pages.
TEST_F(CStreamTest, FramesArePaddedToWholePages)
{
	CPNVideoStream *pStream = CreateStream();
	ASSERT_NE(pStream, nullptr);
	MV_PE_BUFFER_HANDLE hBuffer = pStream->GetInputBuffer();
	const struct
	{
		int m_cbFrame;
		int m_cbPadding;
	} k_rgCases[] = { { 1, 8191 }, { 4095, 4097 }, { 4096, 8192 }, { 4097, 8191 }, { 8192, 8192 }, { 100000, 6496 } };
	int nCommit = 0;
	for (const auto &c : k_rgCases)
	{
		// The low byte of the size is used as fill, so 4097 is filled with 1 and 100000 with 0xA0.
		ASSERT_TRUE(BSendFrame(pStream, c.m_cbFrame, (uint8_t)c.m_cbFrame)) << c.m_cbFrame;
		PeControlBufferInfo info;
		ASSERT_EQ(PeControl_GetBufferInfo(hBuffer, &info), 0);
		EXPECT_EQ(info.uViolations, 0u) << c.m_cbFrame;
		EXPECT_EQ(info.uLastFrameBytes, (uint32_t)c.m_cbFrame);
		// 120000 bytes hold the largest commit of this table, 106496 bytes.
		std::vector<uint8_t> commit(20000 + 100000);
		// Each frame makes one commit with its padding included, so the commit index follows the
		// table row.
		EXPECT_EQ(PeControl_GetCommit(hBuffer, nCommit++, commit.data(), commit.size()), c.m_cbFrame + c.m_cbPadding)
		    << c.m_cbFrame;
		EXPECT_EQ(commit[(size_t)c.m_cbFrame - 1], (uint8_t)c.m_cbFrame);
		EXPECT_EQ(commit[(size_t)c.m_cbFrame + 3], 0xFF); // the padding header follows the frame
	}
	PeControlBufferInfo info;
	ASSERT_EQ(PeControl_GetBufferInfo(hBuffer, &info), 0);
	EXPECT_EQ(info.uFrames, (uint32_t)std::size(k_rgCases));
}

// Each row misuses the begin, write and submit calls in one way. The rows share one stream, so
// each also checks that the one before left it usable.
TEST_F(CStreamTest, FrameCallGuards)
{
	CPNVideoStream *pStream = CreateStream();
	ASSERT_NE(pStream, nullptr);
	const uint8_t rgub[16] = {};
	struct SCase
	{
		const char *m_pszName;
		std::function<bool()> m_Steps; // true when the last step failed as it should
		const char *m_pszLine;
	};
	// A refused write or submit also drops the frame: after 8 + 3 bytes into a frame of 10, the
	// submit fails too. 0x100000 equals the whole low-latency buffer, so with its padding such a
	// frame cannot fit.
	const SCase k_rgCases[] = {
		{ "write without begin", [&] { return PNVideo_WriteFrameData(pStream, rgub, 4) == -1; },
		  "Couldn't write frame data, no frame begun\n" },
		{ "submit without begin", [&] { return PNVideo_SubmitFrame(pStream) == -1; },
		  "Couldn't submit frame, no frame begun\n" },
		{ "negative frame size", [&] { return PNVideo_BeginFrame(pStream, -5) == -1; },
		  "Couldn't begin frame, invalid size -5\n" },
		{ "write past the size",
		  [&] { return PNVideo_BeginFrame(pStream, 10) == 0 && PNVideo_WriteFrameData(pStream, rgub, 8) == 0 &&
		               PNVideo_WriteFrameData(pStream, rgub, 3) == -1 && PNVideo_SubmitFrame(pStream) == -1; },
		  "Couldn't write frame data, unexpected size\n" },
		{ "submit incomplete",
		  [&] { return PNVideo_BeginFrame(pStream, 10) == 0 && PNVideo_WriteFrameData(pStream, rgub, 9) == 0 &&
		               PNVideo_SubmitFrame(pStream) == -1 && PNVideo_SubmitFrame(pStream) == -1; },
		  "Couldn't submit frame, incomplete data\n" },
		{ "null data", [&] { return PNVideo_BeginFrame(pStream, 10) == 0 && PNVideo_WriteFrameData(pStream, nullptr, 4) == -1; },
		  "Couldn't write frame data, invalid data (4 bytes)\n" },
		{ "negative write", [&] { return PNVideo_BeginFrame(pStream, 10) == 0 && PNVideo_WriteFrameData(pStream, rgub, -1) == -1; },
		  "Couldn't write frame data, invalid data (-1 bytes)\n" },
		{ "larger than the buffer", [&] { return PNVideo_BeginFrame(pStream, 0x100000) == -1; },
		  "Couldn't begin frame, out of space\n" },
		{ "no write pointer",
		  [&] {
			  // Armed right before the call, so that BeginFrame meets the fault and the next row
			  // does not.
			  PeControl_FailNext("MV_PE_InputBufGetWritePtr", MV_PE_ERROR_STATE, 1);
			  return PNVideo_BeginFrame(pStream, 10) == -1;
		  },
		  "MV_PE_InputBufGetWritePtr() failed, error code 0x80007004\n" },
		{ "no free space figure",
		  [&] {
			  // When the free space cannot be read, the frame is refused with the same message as
			  // one that is too large.
			  PeControl_FailNext("MV_PE_InputBufCheckSpace", MV_PE_ERROR_STATE, 1);
			  return PNVideo_BeginFrame(pStream, 10) == -1;
		  },
		  "Couldn't begin frame, out of space\n" },
	};
	for (const SCase &c : k_rgCases)
	{
		m_Log.Clear();
		EXPECT_TRUE(c.m_Steps()) << c.m_pszName;
		EXPECT_GE(m_Log.Count(c.m_pszLine), 1) << c.m_pszName;
		// Nothing reached the engine, and the next frame goes through.
		PeControlBufferInfo info;
		ASSERT_EQ(PeControl_GetBufferInfo(pStream->GetInputBuffer(), &info), 0);
		// The commit count is never reset between rows, so zero here covers all the rows so far.
		EXPECT_EQ(info.uCommits, 0u) << c.m_pszName;
	}
	EXPECT_TRUE(BSendFrame(pStream, 300));
	// The count spans the whole test: no refused row wrote to the engine, and the two pieces of
	// the good frame reached it as one write.
	EXPECT_EQ(PeControl_CallCount("MV_PE_InputBufWrite"), 1);
	// An empty write is no data fault.
	EXPECT_EQ(PNVideo_BeginFrame(pStream, 0), 0);
	// A null pointer is accepted with a length of 0, while the row above with null and 4 bytes is
	// refused.
	EXPECT_EQ(PNVideo_WriteFrameData(pStream, nullptr, 0), 0);
	EXPECT_EQ(PNVideo_SubmitFrame(pStream), 0);
}

TEST_F(CStreamTest, EngineEvents)
{
	CPNVideoStream *pStream = CreateStream();
	ASSERT_NE(pStream, nullptr);
	// Started at -1 so that a getter which leaves them untouched fails the check. Before any
	// picture-size event the resolution is 0 x 0.
	int nWidth = -1, nHeight = -1;
	PNVideo_GetStreamResolution(pStream, &nWidth, &nHeight);
	EXPECT_EQ(nWidth * 10000 + nHeight, 0);

	// Picture sizes: a shrink of exactly 8 pixels is the decoder's own and is ignored.
	const MV_PE_PICTURE_SIZE_DATA k_rgSizes[][2] = {
		{ { 1920, 1080 }, { 1920, 1080 } }, { { 1912, 1080 }, { 1920, 1080 } }, { { 1280, 720 }, { 1280, 720 } },
		{ { 1288, 720 }, { 1288, 720 } },   { { 1272, 736 }, { 1272, 736 } },   { { 1264, 736 }, { 1272, 736 } },
	};
	for (const auto &c : k_rgSizes)
	{
		PostEvent(pStream, MV_PE_EVENT_PICTURE_SIZE, &c[0], sizeof(c[0]));
		PNVideo_GetStreamResolution(pStream, &nWidth, &nHeight);
		EXPECT_EQ(nWidth, c[1].usWidth) << c[0].usWidth;
		EXPECT_EQ(nHeight, c[1].usHeight) << c[0].usWidth;
	}

	struct SCase
	{
		uint32_t m_uEvent;
		std::vector<uint32_t> m_Data;
		EPNVideoLog m_eLevel;
		const char *m_pszLine;
	};
	// The rate comes in hundredths, so 5994 is logged as 59.94. The macroblock error stands last
	// because it stops the stream from taking frames, which the end of this test relies on.
	const SCase k_rgCases[] = {
		{ MV_PE_EVENT_ERROR_HANDLE, {}, k_EPNVideoLogWarning, "Got event MV_PE_EVENT_ERROR_HANDLE\n" },
		{ MV_PE_EVENT_FRAMERATE_CHANGE, { 5994, 1, 2, 3 }, k_EPNVideoLogDebug,
		  "Requested framerate change: 59.94 (keep duration: 1, repeated frames: 2, dropped frames: 3\n" },
		{ MV_PE_EVENT_MB_ERROR, {}, k_EPNVideoLogWarning, "Got event MV_PE_EVENT_MB_ERROR\n" },
	};
	for (const SCase &c : k_rgCases)
	{
		m_Log.Clear();
		// An event without data is posted as a null pointer with length 0; otherwise the length is
		// four bytes per value.
		PostEvent(pStream, c.m_uEvent, c.m_Data.empty() ? nullptr : c.m_Data.data(), (uint32_t)(c.m_Data.size() * 4));
		auto lines = m_Log.Lines();
		ASSERT_EQ(lines.size(), 1u) << c.m_uEvent;
		EXPECT_EQ(lines[0].m_eLevel, c.m_eLevel);
		EXPECT_EQ(lines[0].m_sText, c.m_pszLine);
	}

	// Only the five events are registered; any other would be logged.
	m_Log.Clear();
	// Called directly, because an event that is not registered would not come through the engine.
	pStream->HandleEvent(99, nullptr);
	EXPECT_EQ(m_Log.Count("CMarvellAccel: Got unexpected event 99\n"), 1);

	// Events that need data are dropped without it.
	for (uint32_t uEvent : { MV_PE_EVENT_PICTURE_SIZE, MV_PE_EVENT_FRAMERATE_CHANGE })
	{
		m_Log.Clear();
		pStream->HandleEvent(uEvent, nullptr);
		EXPECT_EQ(m_Log.Count("Got event " + std::to_string(uEvent) + " without data, ignored\n"), 1);
	}
	PNVideo_GetStreamResolution(pStream, &nWidth, &nHeight);
	// The width is still that of the last accepted size; the event without data has not changed
	// it.
	EXPECT_EQ(nWidth, 1272);

	// After the macroblock error the stream takes no more frames.
	for (int i = 0; i < 2; i++)
	{
		m_Log.Clear();
		EXPECT_EQ(PNVideo_BeginFrame(pStream, 100), -1);
		EXPECT_EQ(m_Log.Count("Couldn't begin frame, stream macroblock error\n"), 1);
	}
}

// Both streams register for the same events on one engine, so freeing one must remove its own five
// callbacks and leave the other five.
TEST_F(CStreamTest, StreamKeepsItsEventsWhenAnotherOnTheContextIsFreed)
{
	CPNVideoStream *pFirst = CreateStream();
	CPNVideoStream *pSecond = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	ASSERT_NE(pFirst, nullptr);
	ASSERT_NE(pSecond, nullptr);
	PNVideo_FreeStream(pFirst);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 5);
	ExpectPictureSizeArrives(pSecond);
	// Its teardown sees the drain instead of waiting out the 5 seconds.
	auto tStart = std::chrono::steady_clock::now();
	// Freeing waits for the drained event. If the stream had lost its handler, the wait would run
	// its full 5 seconds and exceed the limit of 4.
	PNVideo_FreeStream(pSecond);
	EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(4));
}

TEST_F(CStreamTest, FailedCreationLeavesTheLiveStreamsEvents)
{
	CPNVideoStream *pLive = CreateStream();
	ASSERT_NE(pLive, nullptr);
	// The failed creation must undo its own work without removing the callbacks of the stream that
	// is already live.
	PeControl_FailNext("MV_PE_StreamCreate", MV_PE_ERROR_NO_MEMORY, 1);
	EXPECT_EQ(PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true), nullptr);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 5);
	ExpectPictureSizeArrives(pLive);
}

// Three kinds of refusal are repeated for three rounds, so a registration lost or left behind each
// time would show in the count.
TEST_F(CStreamTest, RefusedCreationsLeaveOneRegistrationPerEvent)
{
	CPNVideoStream *pLive = CreateStream();
	ASSERT_NE(pLive, nullptr);
	const std::function<void()> k_rgRefusals[] = {
		[] {}, // an unsupported format needs no injected fault
		[] { PeControl_FailNext("MV_PE_StreamCreate", MV_PE_ERROR_NO_MEMORY, 1); },
		[] { PeControl_FailNext("MV_PE_Play", MV_PE_ERROR_NO_MEMORY, 1); },
	};
	for (int i = 0; i < 3; i++)
	{
		for (size_t nRefusal = 0; nRefusal < std::size(k_rgRefusals); nRefusal++)
		{
			k_rgRefusals[nRefusal]();
			// The first kind needs the unsupported format; the other two use a supported one, so
			// that creation gets as far as the injected fault.
			EPNVideoFormat eFormat = nRefusal == 0 ? (EPNVideoFormat)1 : k_EPNVideoFormatH264;
			EXPECT_EQ(PNVideo_CreateStream(m_pContext, eFormat, true), nullptr) << nRefusal;
			EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 5) << "refusal " << nRefusal << ", round " << i;
		}
	}
	m_Log.Clear();
	PostEvent(pLive, MV_PE_EVENT_ERROR_HANDLE, nullptr, 0);
	// Exactly one line: a leftover second registration would log the same event twice.
	EXPECT_EQ(m_Log.Count("Got event MV_PE_EVENT_ERROR_HANDLE\n"), 1);
}

// A context takes 32 streams with events at a time. The next one is refused, and freeing one makes
// room again.
TEST_F(CStreamTest, EveryLiveStreamHasAHandlerOfItsOwn)
{
	ASSERT_NE(CreateContext(), nullptr);
	std::vector<CPNVideoStream *> streams;
	for (int i = 0; i < 32; i++)
	{
		streams.push_back(PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true));
		ASSERT_NE(streams.back(), nullptr) << i;
	}
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 32 * 5);
	m_Log.Clear();
	EXPECT_EQ(PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true), nullptr);
	EXPECT_EQ(m_Log.Count("Couldn't register engine events, 32 streams are live\n"), 1);
	// The oldest stream is freed, so the new one must reuse a place at the front and not one after
	// the last.
	PNVideo_FreeStream(streams.front());
	CPNVideoStream *pNext = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	ASSERT_NE(pNext, nullptr);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 32 * 5);
	PeControlStreamInfo info;
	// The source is taken from this stream's own info, since the first one listed may belong to
	// any of the 32.
	ASSERT_EQ(PeControl_GetStreamInfo(pNext->GetEngineStream(), &info), 0);
	const MV_PE_PICTURE_SIZE_DATA size = { 640, 480 };
	ASSERT_EQ(PeControl_PostEvent(m_pContext->GetEngine(), info.hSource, MV_PE_EVENT_PICTURE_SIZE, &size, sizeof(size)), 0u);
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_pContext->GetEngine(), 30000), 1);
	int nWidth = 0, nHeight = 0;
	PNVideo_GetStreamResolution(pNext, &nWidth, &nHeight);
	EXPECT_EQ(nWidth * 10000 + nHeight, 640 * 10000 + 480);
}

// Holds the engine's event thread inside the first error-handle log line until opened.
struct SLogGate
{
	std::mutex m_Mutex;
	std::condition_variable m_Changed;
	bool m_bHeld = false, m_bOpen = false;

	static void Log(void *pContext, EPNVideoLog, const char *pszMessage)
	{
		auto *pSelf = static_cast<SLogGate *>(pContext);
		// Other lines return at once, so logging from other threads or for other events does not
		// stop at the gate.
		if (strcmp(pszMessage, "Got event MV_PE_EVENT_ERROR_HANDLE\n") != 0)
			return;
		std::unique_lock<std::mutex> lock(pSelf->m_Mutex);
		pSelf->m_bHeld = true;
		pSelf->m_Changed.notify_all();
		// Waiting releases the mutex, which lets BWaitHeld and Open take it while the engine's
		// thread is held here.
		pSelf->m_Changed.wait(lock, [&] { return pSelf->m_bOpen; });
	}
	bool BWaitHeld()
	{
		// Returns false if no matching line arrives within 30 seconds, so the test fails and does
		// not hang.
		std::unique_lock<std::mutex> lock(m_Mutex);
		return m_Changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_bHeld; });
	}
	void Open()
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		m_bOpen = true;
		m_Changed.notify_all();
	}
};

TEST_F(CStreamTest, EventsPostedWhileAnotherStreamIsFreedAllArrive)
{
	CPNVideoStream *pLive = CreateStream();
	ASSERT_NE(pLive, nullptr);
	uint32_t hLiveSource = 0;
	// Read while this is the only stream, so the source is known to be its own.
	ASSERT_EQ(PeControl_ListObjects(k_EPeObjectSource, &hLiveSource, 1), 1);
	CPNVideoStream *pOther = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	ASSERT_NE(pOther, nullptr);
	MV_PE_HANDLE hEngine = m_pContext->GetEngine();
	SLogGate gate;
	// The gate replaces the fixture's log recorder for as long as the engine's thread has to be
	// held.
	PNVideo_SetLogFunction(SLogGate::Log, &gate);

	// Another thread frees the other stream. Behind its drain the engine's thread is held in a
	// callback of the live stream, so the free's unregistering waits for that callback.
	std::thread freer([&] { PNVideo_FreeStream(pOther); });
	// Once the flush was called, the other stream's teardown is under way, and the event posted
	// next comes behind it.
	while (PeControl_CallCount("MV_PE_Flush") == 0)
		std::this_thread::yield();
	ASSERT_EQ(PeControl_PostEvent(hEngine, hLiveSource, MV_PE_EVENT_ERROR_HANDLE, nullptr, 0), 0u);
	ASSERT_TRUE(gate.BWaitHeld());
	// Queued behind the held callback: these reach the live stream only if its handlers stay.
	ASSERT_EQ(PeControl_PostEvent(hEngine, hLiveSource, MV_PE_EVENT_DRAINED, nullptr, 0), 0u);
	ASSERT_EQ(PeControl_PostEvent(hEngine, hLiveSource, MV_PE_EVENT_MB_ERROR, nullptr, 0), 0u);
	// Two streams hold ten callbacks, so nine means that the free has begun to unregister while
	// the engine's thread is still held. Opening the gate earlier would miss that overlap.
	while (PeControl_OpenCount(k_EPeObjectCallback) > 9)
		std::this_thread::yield();
	gate.Open();
	freer.join();
	ASSERT_EQ(PeControl_WaitEventsDelivered(hEngine, 30000), 1);
	// The gate is a local variable, so the recorder is put back before it goes out of scope.
	PNVideo_SetLogFunction(CLogRecorder::Record, &m_Log);
	// The live stream was never flushed. Both flags come from the events queued behind the held
	// callback, so they prove that its handlers stayed.
	EXPECT_TRUE(pLive->BDrained());
	EXPECT_TRUE(pLive->BMacroblockError());
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 5);
}

// The window is the screen scaled around its centre: 0.75 of 1920x1080 is 1440x810 at 240,135.
// 0.75 itself is accepted and 1.25 is refused.
TEST_F(CStreamTest, UnderscanWindowFromDisplayScale)
{
	struct SCase
	{
		const char *m_pszScale;
		bool m_bWindow;
		MV_PE_RECT m_Window;
		bool m_bInvalid;
	};
	const SCase k_rgCases[] = {
		{ "1.0", false, {}, false },
		{ "0.75", true, { 240, 135, 1440, 810 }, false },
		{ "0.9", true, { 96, 54, 1728, 972 }, false },
		{ "1.2", true, { -192, -108, 2304, 1296 }, false },
		{ "1.25", false, {}, true },
		{ "0.7", false, {}, true },
		{ "-1", false, {}, true },
	};
	for (const SCase &c : k_rgCases)
	{
		MV_PE_RECT window = {};
		bool bValid = false;
		float flScale = std::stof(c.m_pszScale);
		EXPECT_EQ(BUnderscanWindow(flScale, 1920, 1080, &window, &bValid), c.m_bWindow) << c.m_pszScale;
		// No window and an invalid scale are separate results: 1.0 is valid but needs no window.
		EXPECT_EQ(bValid, !c.m_bInvalid) << c.m_pszScale;
		if (c.m_bWindow)
		{
			EXPECT_EQ(memcmp(&window, &c.m_Window, sizeof(window)), 0)
			    << c.m_pszScale << ": " << window.sX << "," << window.sY << " " << window.sWidth << "x" << window.sHeight;
		}
	}

	// Through the engine: 0.75 and 1.2 (larger than the screen) set the window, 1.0 sets none,
	// 1.25 is refused with a warning.
	for (const char *pszScale : { "0.75", "1", "1.25", "1.2" })
	{
		// The old context goes before the engine is reset, and the scale is written before
		// CreateStream opens a new one. The reset also restarts the call counts, so they apply to
		// one scale each.
		PNVideo_FreeContext(m_pContext);
		m_pContext = nullptr;
		PeControl_Reset();
		WriteDisplayScale(pszScale);
		m_Log.Clear();
		CPNVideoStream *pStream = CreateStream();
		ASSERT_NE(pStream, nullptr) << pszScale;
		PeControlEngineInfo info;
		ASSERT_EQ(PeControl_GetEngineInfo(m_pContext->GetEngine(), &info), 0);
		std::string sScale = pszScale;
		EXPECT_EQ(info.bUnderscanSet, sScale == "0.75" || sScale == "1.2" ? 1 : 0) << pszScale;
		// Scale 1 also makes the engine call, yet the window counts as not set. The refused 1.25
		// makes no call at all, and the stream is still created.
		EXPECT_EQ(PeControl_CallCount("MV_PE_VideoSetUnderScanWindow"), sScale == "1.25" ? 0 : 1) << pszScale;
		if (sScale == "0.75")
		{
			EXPECT_EQ(info.underscanWindow.sX, 240);
			EXPECT_EQ(info.underscanWindow.sY, 135);
			EXPECT_EQ(info.underscanWindow.sWidth, 1440);
			EXPECT_EQ(info.underscanWindow.sHeight, 810);
		}
		if (sScale == "1.2")
		{
			EXPECT_EQ(info.underscanWindow.sX, -192);
			EXPECT_EQ(info.underscanWindow.sWidth, 2304);
		}
		EXPECT_EQ(m_Log.Count("Invalid display scale, must be in the range of 0.75 and 1.25\n"), sScale == "1.25" ? 1 : 0);
	}
}

TEST_F(CStreamTest, TransferMatrixRateAndBitrate)
{
	CPNVideoStream *pStream = CreateStream();
	ASSERT_NE(pStream, nullptr);
	const struct
	{
		// The codes do not follow the order of the enum: 0, 1 and 2 become 2, 0 and 1. Values
		// outside the enum must be logged and leave the encoder untouched.
		int m_eMatrix;
		int m_nCode; // -1: refused
	} k_rgCases[] = { { 0, 2 }, { 1, 0 }, { 2, 1 }, { 3, -1 }, { -1, -1 } };
	for (const auto &c : k_rgCases)
	{
		PNVideo_FreeContext(m_pContext);
		m_pContext = nullptr;
		PeControl_Reset();
		// The previous stream belonged to the freed context, so the pointer is replaced. A fresh
		// engine also shows that the format was set by this row and not by an earlier one.
		pStream = CreateStream();
		ASSERT_NE(pStream, nullptr);
		m_Log.Clear();
		PNVideo_SetStreamVideoTransferMatrix(pStream, (EPNVideoTransferMatrix)c.m_eMatrix);
		PeControlEngineInfo info;
		ASSERT_EQ(PeControl_GetEngineInfo(m_pContext->GetEngine(), &info), 0);
		EXPECT_EQ(info.bEncoderFormatSet, c.m_nCode >= 0 ? 1 : 0) << c.m_eMatrix;
		if (c.m_nCode >= 0)
		{
			EXPECT_EQ(info.uEncoderMatrix, (uint32_t)c.m_nCode) << c.m_eMatrix;
			EXPECT_EQ(info.uEncoderPlane, 1u);
		}
		else
			EXPECT_EQ(m_Log.Count("Unexpected video transfer matrix " + std::to_string(c.m_eMatrix) + "\n"), 1);
	}

	// Uses the stream left by the last row. The rate is passed on as a fraction, so 60000/1001 is
	// not rounded to 59.94.
	PNVideo_SetStreamTargetFramerate(pStream, 60000, 1001);
	PNVideo_SetStreamTargetBitrate(pStream, 12000000);
	PeControlStreamInfo info;
	ASSERT_EQ(PeControl_GetStreamInfo(pStream->GetEngineStream(), &info), 0);
	EXPECT_EQ(info.uRateNumerator, 60000u);
	EXPECT_EQ(info.uRateDenominator, 1001u);
	EXPECT_EQ(info.iBitRate, 12000000);
	m_Log.Clear();
	PeControl_FailNext("MV_PE_StreamSetVideoBitRate", MV_PE_ERROR_STATE, 1);
	PNVideo_SetStreamTargetBitrate(pStream, 5);
	EXPECT_EQ(m_Log.Count("MV_PE_StreamSetVideoBitRate() failed, error code 0x80007004\n"), 1);
}

// The result is the decoded but not yet shown time plus the submitted frames that were not taken
// yet, each counted at the current frame duration.
TEST_F(CStreamTest, QueuedVideoFromEngineStatistics)
{
	CPNVideoStream *pStream = CreateStream(false);
	ASSERT_NE(pStream, nullptr);
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(BSendFrame(pStream, 1000));
	MV_PE_RENDERER_STATISTICS renderer = {};
	MV_PE_DECODER_STATISTICS decoder = {};
	renderer.uShownPts = 9000;
	// Timestamps run at 90 per millisecond, so (18000 - 9000) / 90 = 100 ms. Spread over 4 pending
	// frames that is 25 ms each, and the 2 frames not taken add 50, which makes 150.
	decoder.uDecodedPts = 18000; // 100 ms ahead
	renderer.uPendingFrames = 4; // 25 ms per frame
	renderer.uTakenFrames = 1;   // two submitted frames not taken yet
	ASSERT_EQ(PeControl_SetStatistics(pStream->GetEngineStream(), &renderer, &decoder), 0);
	EXPECT_EQ(PNVideo_GetQueuedVideoMS(pStream), 150);
	// Without pending frames the last frame duration is kept.
	renderer.uPendingFrames = 0;
	// Sets the decoder 40 ms ahead. With no pending frames there is nothing to divide by, so the
	// 25 ms from before are used for the 2 waiting frames and the sum is 90.
	decoder.uDecodedPts = 9000 + 90 * 40;
	ASSERT_EQ(PeControl_SetStatistics(pStream->GetEngineStream(), &renderer, &decoder), 0);
	EXPECT_EQ(PNVideo_GetQueuedVideoMS(pStream), 40 + 25 * 2);
	PeControl_FailNext("MV_PE_GetDecoderStatistics", MV_PE_ERROR_STATE, 1);
	// If the statistics cannot be read, the answer is 0 and not the previous value.
	EXPECT_EQ(PNVideo_GetQueuedVideoMS(pStream), 0);

	CPNVideoStream *pLowLatency = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	ASSERT_NE(pLowLatency, nullptr);
	EXPECT_EQ(PNVideo_GetQueuedVideoMS(pLowLatency), 0);
}

} // namespace
