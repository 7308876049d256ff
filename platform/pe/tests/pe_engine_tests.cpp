/*
 * Drives the presentation-engine libraries through their public calls and checks the results with
 * the PeControl_ calls. The fixture resets the engine state and opens one engine for each test.
 * Tests then build streams with CPipe, overlays with CShownCel and event listeners with
 * CEventSink, and compare buffer counters, shown layers, dump files and return codes. Events
 * arrive on the engine's own thread, so a test waits for delivery before it reads a sink. Handles
 * live in the engine's shared state, so a test that leaves objects open relies on the reset in
 * TearDown.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/pe/osal.h"
#include "platform/pe/pe_control.h"
#include "platform/pe/peagent.h"
#include "platform/pe/shm.h"

// Defined in a C source, so it needs C linkage here or the linker would look for a C++ name.
extern "C" unsigned int PeTest_InitFromC(MV_PE_HANDLE *phOne, MV_PE_HANDLE *phThree);

namespace {

// The engine compares these bytes: the test that changes the fourth one from 0xFF to 0xFE gets a
// violation instead of a frame.
const uint8_t k_rgubPadHeader[16] = { 0x00, 0x00, 0x01, 0xFF, 0x81, 0x00, 0x00, 0x04,
                                      0x01, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88 };

// A frame as the video library writes it: payload, then 8192 - (size mod 4096) padding bytes.
std::vector<uint8_t> PaddedFrame(uint32_t uPayload, uint8_t ubFill)
{
	// The padding is 4097 to 8192 bytes, so the 16-byte header always fits and the total is a
	// multiple of 4096. A payload of 1 gets 8191 and totals 8192; a payload of 4096 gets a full
	// 8192 and totals 12288.
	uint32_t uPad = 8192 - uPayload % 4096;
	// The whole vector starts as 0x88, so only the payload and the header need writing; the rest
	// is already padding filler.
	std::vector<uint8_t> frame(uPayload + uPad, 0x88);
	memset(frame.data(), ubFill, uPayload);
	memcpy(frame.data() + uPayload, k_rgubPadHeader, sizeof(k_rgubPadHeader));
	return frame;
}

// Attribute records are filled by byte offset. Copying with memcpy puts no alignment demand on the
// offset and writes in the machine's own byte order.
void PutAt16(uint8_t *p, size_t off, uint16_t v) { memcpy(p + off, &v, sizeof(v)); }
void PutAt32(uint8_t *p, size_t off, uint32_t v) { memcpy(p + off, &v, sizeof(v)); }

// The record holds a pointer to a second record at a fixed offset. It is copied out rather than
// read through a cast, and must be fetched before anything overwrites that slot.
uint8_t *SubRecord(void *pAttrib)
{
	uint8_t *pSub = nullptr;
	memcpy(&pSub, (uint8_t *)pAttrib + MV_PE_ATTRIB_SUB_RECORD_OFFSET, sizeof(pSub));
	return pSub;
}

// One engine stream set up and torn down in the order the media libraries use.
struct CPipe
{
	MV_PE_HANDLE m_hPE = 0;
	MV_PE_BUFFER_HANDLE m_hBuf = 0, m_hSide = 0;
	MV_PE_SOURCE_HANDLE m_hSource = 0;
	MV_PE_STREAM_HANDLE m_hStream = 0;

	// Stream creation needs an open source, and the source needs its buffer, so the steps cannot
	// be swapped. A failed ASSERT leaves only this function: the test goes on with handles that
	// are still 0.
	void Open(MV_PE_HANDLE hPE, uint32_t uType, uint32_t uSize, uint32_t uRate = 48000, uint16_t usSpk = 2)
	{
		m_hPE = hPE;
		ASSERT_EQ(MV_PE_InputBufAllocate(hPE, uSize, &m_hBuf), 0u);
		// The second buffer is only associated with the first; Commit never writes to it, but it
		// counts as an open buffer and Close has to release it.
		ASSERT_EQ(MV_PE_InputBufAllocate(hPE, 0xE000, &m_hSide), 0u);
		ASSERT_EQ(MV_PE_InputBufAssociate(hPE, m_hBuf, m_hSide), 0u);
		ASSERT_EQ(MV_PE_SourceOpen(hPE, 4, m_hBuf, 0, &m_hSource), 0u);
		void *pAttrib = MV_PE_StreamAllocateAttribSet(uType, 0);
		ASSERT_NE(pAttrib, nullptr);
		uint8_t *p = (uint8_t *)pAttrib, *pSub = SubRecord(pAttrib);
		PutAt16(p, 6, 5);
		PutAt16(p, 8, 0);
		if (uType == MV_PE_ATTRIB_TYPE_VIDEO)
		{
			PutAt32(p, 12, 1);
			// Must equal the size the buffer was allocated with; StreamCreate refuses a video
			// record whose size differs.
			PutAt32(p, 16, uSize);
			PutAt16(pSub, 0, 1);
			PutAt32(pSub, 28, 3);
		}
		else
		{
			PutAt32(p, 12, 9);
			// Audio uses 16-bit samples, so the default two channels make 4 bytes per sample
			// frame, the figure the WAV test calculates with.
			PutAt16(pSub, 0, 16);
			PutAt16(pSub, 2, 16);
			PutAt32(pSub, 4, uRate);
			PutAt16(pSub, 8, usSpk);
			PutAt16(pSub, 10, 0);
		}
		ASSERT_EQ(MV_PE_StreamCreate(hPE, m_hSource, pAttrib, &m_hStream), 0u);
		// The record is freed right after creation, which is why no attribute set is counted as
		// open while a pipe runs.
		MV_PE_StreamFreeAttribSet(pAttrib);
		ASSERT_EQ(MV_PE_Play(hPE, m_hSource), 0u);
	}

	// Copies one block into the buffer and commits it in a single write. Returns the engine's
	// code, or MV_PE_ERROR_NO_SPACE before anything is copied if the block does not fit. A block
	// that is no valid frame still returns 0 and shows up only in the counters of Info.
	MV_PE_RESULT Commit(const std::vector<uint8_t> &bytes)
	{
		// Passed in as a large request and read back as the room at the write pointer, so it has
		// to be set again before every call.
		uint32_t uSpace = 0x800000;
		uint8_t *pWrite = nullptr;
		MV_PE_RESULT r = MV_PE_InputBufGetWritePtr(m_hPE, m_hBuf, &uSpace, &pWrite);
		if (r != 0)
			return r;
		if (uSpace < bytes.size())
			return MV_PE_ERROR_NO_SPACE;
		memcpy(pWrite, bytes.data(), bytes.size());
		return MV_PE_InputBufWrite(m_hPE, m_hBuf, 0, (uint32_t)bytes.size());
	}

	PeControlBufferInfo Info() const
	{
		PeControlBufferInfo info = {};
		// EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
		// returns void. On failure the caller gets the zeroed structure.
		EXPECT_EQ(PeControl_GetBufferInfo(m_hBuf, &info), 0);
		return info;
	}

	// Reverse order of Open. The source goes before the buffers because releasing a buffer that a
	// source still uses is refused with MV_PE_ERROR_STATE.
	void Close()
	{
		MV_PE_Stop(m_hPE, m_hSource);
		MV_PE_StreamRemove(m_hPE, m_hStream);
		MV_PE_SourceClose(m_hPE, m_hSource);
		MV_PE_InputBufRelease(m_hPE, m_hBuf);
		MV_PE_InputBufRelease(m_hPE, m_hSide);
	}
};

// Records the events a callback saw, and on which thread.
struct CEventSink
{
	MV_PE_HANDLE m_hPE = 0;
	// Atomic because the engine's thread writes these while the test thread reads them.
	std::atomic<int> m_nCalls{ 0 };
	std::atomic<int> m_nOffThread{ 0 };
	std::atomic<uint32_t> m_uLastId{ 0 };
	std::atomic<uint32_t> m_uLastData{ 0 };

	static int Callback(uint32_t uEventId, void *pData, void *pUser)
	{
		// pUser is dereferenced at once, so the sink must outlive the registration; tests
		// unregister before a local sink goes out of scope.
		CEventSink *pSink = (CEventSink *)pUser;
		if (!PeControl_IsEventThread(pSink->m_hPE))
			pSink->m_nOffThread++;
		uint32_t uData = 0;
		// Keeps the first four bytes of the event data, or 0 if there is none. Data that is not
		// null must be at least four bytes long.
		if (pData)
			memcpy(&uData, pData, sizeof(uData));
		pSink->m_uLastData = uData;
		pSink->m_uLastId = uEventId;
		// Counted last, so whoever sees the new count also sees the id and data of that event.
		pSink->m_nCalls++;
		return 0;
	}
};

class PeEngineTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Clears what an earlier test left behind, so call counts, injected failures and open
		// counts start from nothing.
		PeControl_Reset();
		ASSERT_EQ(MV_PE_Init(&m_hPE), 0u);
	}
	void TearDown() override
	{
		// The reset comes before the files are deleted, and the files before the directory, since
		// rmdir only removes an empty one.
		PeControl_Reset();
		for (const std::string &sPath : m_Cleanup)
			unlink(sPath.c_str());
		if (!m_sDir.empty())
			rmdir(m_sDir.c_str());
	}
	std::string TempPath(const char *pszName)
	{
		if (m_sDir.empty())
		{
			// A local array because mkdtemp writes the chosen name over the X characters. The
			// directory is made on first use and shared by later paths of the same test.
			char szDir[] = "/tmp/pe_test_XXXXXX";
			m_sDir = mkdtemp(szDir);
		}
		m_Cleanup.push_back(m_sDir + "/" + pszName);
		return m_Cleanup.back();
	}
	// A file that cannot be opened gives an empty vector, so a missing dump fails the comparison
	// in the caller.
	static std::vector<uint8_t> ReadFile(const std::string &sPath)
	{
		std::ifstream f(sPath, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
	}

	MV_PE_HANDLE m_hPE = 0;
	std::string m_sDir;
	std::vector<std::string> m_Cleanup;
};

TEST_F(PeEngineTest, CallbacksRunOnTheEngineThreadForTheirSource)
{
	CPipe a, b;
	a.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	b.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	CEventSink sink;
	sink.m_hPE = m_hPE;
	// The source is given by pointer and limits the callback to events of pipe a.
	ASSERT_EQ(MV_PE_RegisterEventCallBack(m_hPE, 85, CEventSink::Callback, &sink, &a.m_hSource), 0u);
	EXPECT_FALSE(PeControl_IsEventThread(m_hPE));

	MV_PE_FRAMERATE_CHANGE_DATA data = { 5994, 1, 2, 3 };
	ASSERT_EQ(PeControl_PostEvent(m_hPE, b.m_hSource, 85, &data, sizeof(data)), 0u);
	// Without this wait the zero below would prove nothing, as the event might still be queued.
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_hPE, 5000), 1);
	EXPECT_EQ(sink.m_nCalls, 0) << "an event of another source";

	ASSERT_EQ(PeControl_PostEvent(m_hPE, a.m_hSource, 85, &data, sizeof(data)), 0u);
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_hPE, 5000), 1);
	EXPECT_EQ(sink.m_nCalls, 1);
	EXPECT_EQ(sink.m_nOffThread, 0);
	EXPECT_EQ(sink.m_uLastId, 85u);
	// 5994 is the first field of the data, which is the part the sink keeps.
	EXPECT_EQ(sink.m_uLastData, 5994u);

	// Done before the local sink is destroyed; the fixture's reset would come too late for that.
	EXPECT_EQ(MV_PE_UnRegisterEventCallBack(m_hPE, 85, CEventSink::Callback), 0u);
	a.Close();
	b.Close();
	EXPECT_EQ(MV_PE_Remove(m_hPE), 0u);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
}

TEST_F(PeEngineTest, UnregisterWaitsForARunningCallback)
{
	// Static, because a lambda has to capture nothing to convert to a plain callback pointer. It
	// is set to 0 again below so that a repeated run in the same process starts clean.
	static std::atomic<int> s_nState{ 0 };
	s_nState = 0;
	auto slow = [](uint32_t, void *, void *) -> int {
		s_nState = 1;
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		s_nState = 2;
		return 0;
	};
	ASSERT_EQ(MV_PE_RegisterEventCallBack(m_hPE, 22, slow, nullptr, nullptr), 0u);
	ASSERT_EQ(PeControl_PostEvent(m_hPE, 0, 22, nullptr, 0), 0u);
	// Waits until the callback is running. Otherwise the unregister call could win the race and
	// have nothing to wait for.
	while (s_nState == 0)
		std::this_thread::yield();
	EXPECT_EQ(MV_PE_UnRegisterEventCallBack(m_hPE, 22, slow), 0u);
	// The callback sets 1, sleeps 100 ms and sets 2, so an unregister that returned early would
	// leave 1 here.
	EXPECT_EQ(s_nState, 2);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCallback), 0);
}

TEST_F(PeEngineTest, UnregisterWhileAnotherThreadRemovesTheEngine)
{
	// The callback holds the engine's thread until the gate opens; meanwhile one thread
	// unregisters (and waits for the callback) and another removes the engine.
	static std::atomic<int> s_nState{ 0 };
	static std::atomic<bool> s_bGateOpen{ false };
	s_nState = 0;
	s_bGateOpen = false;
	auto held = [](uint32_t, void *, void *) -> int {
		s_nState = 1;
		while (!s_bGateOpen)
			std::this_thread::yield();
		return 0;
	};
	ASSERT_EQ(MV_PE_RegisterEventCallBack(m_hPE, 22, held, nullptr, nullptr), 0u);
	ASSERT_EQ(PeControl_PostEvent(m_hPE, 0, 22, nullptr, 0), 0u);
	while (s_nState == 0)
		std::this_thread::yield();

	// Both start at 1, so a thread that never stored its result fails the checks for 0.
	std::atomic<MV_PE_RESULT> rUnregister{ 1 }, rRemove{ 1 };
	std::thread unregisterer([&] { rUnregister = MV_PE_UnRegisterEventCallBack(m_hPE, 22, held); });
	// The callback leaves the count while the unregister call is still waiting for it. Seeing 0
	// proves that call is under way before the removal starts.
	while (PeControl_OpenCount(k_EPeObjectCallback) != 0)
		std::this_thread::yield();
	std::thread remover([&] { rRemove = MV_PE_Remove(m_hPE); });
	// The engine also leaves the count before its removal returns, because its thread is still
	// held by the gate.
	while (PeControl_OpenCount(k_EPeObjectEngine) != 0)
		std::this_thread::yield();
	// Opened only once both calls are in progress; any earlier and they might not overlap. The
	// joins must follow, since both threads wait for the held callback.
	s_bGateOpen = true;
	unregisterer.join();
	remover.join();
	EXPECT_EQ(rUnregister, 0u);
	EXPECT_EQ(rRemove, 0u);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
}

// A graphics channel of an engine whose overlay image is ready to show.
struct CShownCel
{
	MV_PE_HANDLE m_hPE = 0;
	MV_PE_GFX_HANDLE m_hGfx = 0;
	MV_PE_CEL_HANDLE m_hCel = 0;
	MV_SHM_HANDLE m_hShm = -1;
	uint32_t m_uImageId = 0;
	// The source is the whole 16 by 4 image, and the destination enlarges it ten times each way.
	MV_PE_RECT m_Src = { 0, 0, 16, 4 }, m_Dst = { 0, 0, 160, 40 };

	void Open(MV_PE_HANDLE hPE)
	{
		m_hPE = hPE;
		MV_SHM_Init();
		ASSERT_EQ(MV_PE_GFX_Open(hPE, 3, "Overlay", &m_hGfx), 0u);
		// The size is packed with the width in the upper half: 16 by 4 gives 0x00100004.
		ASSERT_EQ(MV_PE_GFX_CreateCel(m_hGfx, -2, 0x8000, (16u << 16) | 4, &m_hCel), 0u);
		m_hShm = MV_SHM_Malloc(64 * 4, 32);
		ASSERT_NE(m_hShm, -1);
		MV_PE_CEL_INFO info = {};
		// The engine is given its own address of the block, not the CPU one. The pitch of 64 is 16
		// pixels of 4 bytes, and four rows make the 256 bytes allocated.
		info.uAddress = MV_SHM_GetCachePhysAddr(m_hShm);
		info.uSize = 64 * 4;
		info.uPitch = 64;
		ASSERT_EQ(MV_PE_GFX_SetCelInfo(m_hGfx, m_hCel, info), 0u);
		// Setting takes the structure by value, so the image id has to be read back; Show cannot
		// name the image without it.
		ASSERT_EQ(MV_PE_GFX_GetCelInfo(m_hGfx, m_hCel, &info), 0u);
		m_uImageId = info.uImageId;
	}
	MV_PE_RESULT Show() { return MV_PE_GFX_DispImg(m_hPE, m_uImageId, &m_Src, &m_Dst, 3, 0, 0); }
	// Asks about this channel only; null means the layer's details are not wanted.
	bool BShown() const { return PeControl_GetShownLayer(m_hGfx, nullptr) == 1; }
	void Close()
	{
		MV_SHM_Free(m_hShm);
		MV_PE_GFX_DestroyObject(m_hGfx, m_hCel);
		MV_PE_GFX_Close(m_hGfx);
	}
};

TEST_F(PeEngineTest, OneGraphicsPlaneForEveryEngine)
{
	MV_PE_HANDLE hOther = 0;
	ASSERT_EQ(MV_PE_Init(&hOther), 0u);
	CShownCel first, second;
	first.Open(m_hPE);
	second.Open(hOther);

	ASSERT_EQ(first.Show(), 0u);
	ASSERT_EQ(second.Show(), 0u);
	EXPECT_FALSE(first.BShown()) << "the second image replaces the first on the one plane";
	EXPECT_TRUE(second.BShown());
	PeControlLayerInfo layer;
	// Channel 0 asks what is on the plane, whichever channel or engine put it there.
	ASSERT_EQ(PeControl_GetShownLayer(0, &layer), 1);
	EXPECT_EQ(layer.hGfx, second.m_hGfx);

	// Taking the first channel's layer down leaves the other's image alone; so do clearing
	// and removing the first engine.
	ASSERT_EQ(MV_PE_GFX_CommitLayer(first.m_hGfx, 0, nullptr, nullptr, 0), 0u);
	EXPECT_FALSE(first.BShown());
	EXPECT_TRUE(second.BShown());
	// Clearing the first engine's screen must not touch the plane while the second engine's image
	// is on it.
	ASSERT_EQ(MV_PE_ClearScreen(m_hPE, 1), 0u);
	EXPECT_TRUE(second.BShown());

	ASSERT_EQ(first.Show(), 0u);
	EXPECT_TRUE(first.BShown());
	EXPECT_FALSE(second.BShown());
	ASSERT_EQ(MV_PE_GFX_CommitLayer(first.m_hGfx, 0, nullptr, nullptr, 0), 0u);
	// This time the first channel does own the plane, so taking its layer down empties it.
	EXPECT_EQ(PeControl_GetShownLayer(0, &layer), 0) << "nothing left on screen";

	first.Close();
	second.Close();
	EXPECT_EQ(MV_PE_Remove(hOther), 0u);
}

TEST_F(PeEngineTest, PaddedFramesAreCountedAndOthersAreViolations)
{
	CPipe pipe;
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	// Sizes on both sides of a 4096 boundary, where the padding jumps: 4095 gets 4097 bytes, 4096
	// gets 8192 and 4097 gets 8191.
	const uint32_t k_rgPayloads[] = { 1, 4095, 4096, 4097, 8192, 70000 };
	for (uint32_t uPayload : k_rgPayloads)
	{
		ASSERT_EQ(pipe.Commit(PaddedFrame(uPayload, 0x42)), 0u) << uPayload;
		EXPECT_EQ(pipe.Info().uLastFrameBytes, uPayload);
	}
	EXPECT_EQ(pipe.Info().uFrames, 6u);
	EXPECT_EQ(pipe.Info().uViolations, 0u);

	std::vector<uint8_t> shortPad = PaddedFrame(100, 0x42);
	// A payload of 100 pads to 8192 bytes in total; dropping one byte leaves 8191, so only the
	// length is wrong.
	shortPad.resize(shortPad.size() - 1);
	std::vector<uint8_t> brokenHeader = PaddedFrame(100, 0x42);
	brokenHeader[100 + 3] = 0xFE;
	// Four ways to miss the format: no padding, padding one byte short, a changed header byte, and
	// filler with no header at all.
	const std::vector<uint8_t> k_rgBad[] = { std::vector<uint8_t>(4096, 0x42), shortPad, brokenHeader,
	                                         std::vector<uint8_t>(8192, 0x88) };
	for (const auto &bad : k_rgBad)
		ASSERT_EQ(pipe.Commit(bad), 0u);
	EXPECT_EQ(pipe.Info().uFrames, 6u);
	EXPECT_EQ(pipe.Info().uViolations, 4u);

	PeControlStreamInfo info;
	ASSERT_EQ(PeControl_GetStreamInfo(pipe.m_hStream, &info), 0);
	// The stream counts commits taken, valid or not: 6 good and 4 bad make 10, while uFrames above
	// stays at 6.
	EXPECT_EQ(info.uFramesConsumed, 10u);
	pipe.Close();
}

TEST_F(PeEngineTest, PictureSizeIsPostedAfterTheFirstFrameOnly)
{
	PeControl_SetPictureSize(1280, 720);
	CPipe pipe;
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x400000);
	CEventSink sink;
	sink.m_hPE = m_hPE;
	ASSERT_EQ(MV_PE_RegisterEventCallBack(m_hPE, 76, CEventSink::Callback, &sink, &pipe.m_hSource), 0u);
	ASSERT_EQ(pipe.Commit(std::vector<uint8_t>(4096, 1)), 0u); // not a frame
	// Waits even though no event is expected, so that a wrongly posted one would have reached the
	// sink by now.
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_hPE, 5000), 1);
	EXPECT_EQ(sink.m_nCalls, 0);

	ASSERT_EQ(pipe.Commit(PaddedFrame(5000, 1)), 0u);
	ASSERT_EQ(pipe.Commit(PaddedFrame(5000, 1)), 0u);
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_hPE, 5000), 1);
	EXPECT_EQ(sink.m_nCalls, 1);
	EXPECT_EQ(sink.m_uLastId, 76u);
	// Width in the low 16 bits and height in the high ones: 1280 by 720 reads as 0x02D00500.
	EXPECT_EQ(sink.m_uLastData, 1280u | (720u << 16));
	MV_PE_UnRegisterEventCallBack(m_hPE, 76, CEventSink::Callback);
	pipe.Close();
}

TEST_F(PeEngineTest, ConsumeModesDecideWhenInputLeavesTheBuffer)
{
	const std::vector<uint8_t> frame = PaddedFrame(1000, 3);
	// A payload of 1000 pads to 8192 bytes, so three frames make 24576.
	const uint64_t k_cbThree = 3 * frame.size();
	const EPeConsumeMode k_rgModes[] = { k_EPeConsumeAtOnce, k_EPeConsumeDemand, k_EPeConsumePaced };
	for (EPeConsumeMode eMode : k_rgModes)
	{
		// Set before the stream is opened, and the pipe is rebuilt for each mode so the counters
		// start at 0.
		PeControl_SetConsumeMode(MV_PE_ATTRIB_TYPE_VIDEO, eMode);
		CPipe pipe;
		pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
		// At 100 frames a second three paced frames are due within about 30 ms, far below the
		// five-second limit of the loop that waits for them.
		ASSERT_EQ(MV_PE_StreamSetVideoNominalFrameRate(m_hPE, pipe.m_hStream, 100, 1), 0u);
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(pipe.Commit(frame), 0u);
		if (eMode == k_EPeConsumeAtOnce)
		{
			EXPECT_EQ(pipe.Info().ullConsumedBytes, k_cbThree);
		}
		if (eMode == k_EPeConsumeDemand)
		{
			EXPECT_EQ(pipe.Info().ullConsumedBytes, 0u);
			// Takes exactly one frame and returns the bytes taken. The larger request that follows
			// takes the remaining 16384.
			EXPECT_EQ(PeControl_Consume(pipe.m_hBuf, (uint32_t)frame.size()), frame.size());
			EXPECT_EQ(pipe.Info().ullConsumedBytes, frame.size());
			PeControl_Consume(pipe.m_hBuf, UINT32_MAX);
		}
		// Only the paced mode has to wait here; in the other two everything is already consumed
		// and the loop ends at once.
		for (int i = 0; i < 500 && pipe.Info().ullConsumedBytes < k_cbThree; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_EQ(pipe.Info().ullConsumedBytes, k_cbThree) << eMode;
		PeControlStreamInfo info;
		ASSERT_EQ(PeControl_GetStreamInfo(pipe.m_hStream, &info), 0);
		EXPECT_EQ(info.uFramesConsumed, 3u) << eMode;
		pipe.Close();
	}
}

TEST_F(PeEngineTest, FlushDropsPendingInputAndPostsDrained)
{
	// On demand, so the committed frame stays pending and the flush has something to drop.
	PeControl_SetConsumeMode(MV_PE_ATTRIB_TYPE_VIDEO, k_EPeConsumeDemand);
	CPipe pipe;
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	CEventSink sink;
	sink.m_hPE = m_hPE;
	ASSERT_EQ(MV_PE_RegisterEventCallBack(m_hPE, 15, CEventSink::Callback, &sink, &pipe.m_hSource), 0u);
	ASSERT_EQ(pipe.Commit(PaddedFrame(3000, 7)), 0u);
	// 3000 bytes of payload pad to 8192, all of which is taken from the free space.
	EXPECT_EQ(pipe.Info().uFree, 0x100000u - 8192u);

	ASSERT_EQ(MV_PE_Flush(m_hPE, pipe.m_hSource), 0u);
	EXPECT_EQ(pipe.Info().uFree, 0x100000u);
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_hPE, 5000), 1);
	EXPECT_EQ(sink.m_nCalls, 1);
	EXPECT_EQ(sink.m_uLastId, 15u);

	PeControl_SetNoDrain(1);
	ASSERT_EQ(MV_PE_Flush(m_hPE, pipe.m_hSource), 0u);
	ASSERT_EQ(PeControl_WaitEventsDelivered(m_hPE, 5000), 1);
	// The flush still succeeds but posts no event, so the count stays at 1 from the first flush.
	EXPECT_EQ(sink.m_nCalls, 1);
	MV_PE_UnRegisterEventCallBack(m_hPE, 15, CEventSink::Callback);
	pipe.Close();
}

TEST_F(PeEngineTest, FreeSpaceIsContiguousAtEveryRingPosition)
{
	PeControl_SetConsumeMode(MV_PE_ATTRIB_TYPE_AUDIO, k_EPeConsumeDemand);
	CPipe pipe;
	const uint32_t k_uSize = 10000; // not a page multiple
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_AUDIO, k_uSize);
	uint8_t ubNext = 0;
	for (int i = 0; i < 40; i++)
	{
		uint32_t uFree = 0, uSpace = 0x800000;
		uint8_t *pWrite = nullptr;
		ASSERT_EQ(MV_PE_InputBufCheckSpace(m_hPE, pipe.m_hBuf, &uFree), 0u);
		ASSERT_EQ(MV_PE_InputBufGetWritePtr(m_hPE, pipe.m_hBuf, &uSpace, &pWrite), 0u);
		// The room at the write pointer equals all the free space, even where it runs past the end
		// of the ring. Callers can therefore fill it with one copy.
		ASSERT_EQ(uSpace, uFree);
		// The sizes cycle from 1000 to 3262 so that writes start at many offsets. If none is cut
		// to the free space, 40 rounds write 83355 bytes, over eight times round the 10000-byte
		// ring.
		uint32_t n = 1000 + 377 * (i % 7);
		if (n > uFree)
			n = uFree;
		// One running byte counter across all writes, wrapping from 255 to 0, lets the check at
		// the end spot a lost, repeated or misplaced byte.
		for (uint32_t j = 0; j < n; j++)
			pWrite[j] = ubNext++;
		ASSERT_EQ(MV_PE_InputBufWrite(m_hPE, pipe.m_hBuf, 0, n), 0u);
		PeControl_Consume(pipe.m_hBuf, 3000);
	}
	// A commit larger than the free space is refused and changes nothing.
	uint32_t uFree = 0;
	MV_PE_InputBufCheckSpace(m_hPE, pipe.m_hBuf, &uFree);
	EXPECT_EQ(MV_PE_InputBufWrite(m_hPE, pipe.m_hBuf, 0, uFree + 1), MV_PE_ERROR_NO_SPACE);
	// What was kept is exactly what was written, in order.
	int nKept = PeControl_GetCommitCount(pipe.m_hBuf);
	std::vector<uint8_t> all;
	for (int i = 0; i < nKept; i++)
	{
		// The first call, with no destination, returns the size of the commit; the second fills
		// the vector.
		std::vector<uint8_t> commit(PeControl_GetCommit(pipe.m_hBuf, i, nullptr, 0));
		PeControl_GetCommit(pipe.m_hBuf, i, commit.data(), commit.size());
		all.insert(all.end(), commit.begin(), commit.end());
	}
	// Without this an empty result would pass, because the loop below would compare nothing.
	ASSERT_FALSE(all.empty());
	// Compares neighbours only, so it does not matter which byte value the kept data starts with.
	// The cast makes 0 follow 255.
	for (size_t i = 1; i < all.size(); i++)
		ASSERT_EQ((uint8_t)(all[i - 1] + 1), all[i]) << i;
	pipe.Close();
}

TEST_F(PeEngineTest, InjectedFailuresAreReturned)
{
	struct SCase
	{
		const char *m_pszName;
		// A plain function pointer, so the lambdas in the table capture nothing and get the engine
		// as an argument.
		MV_PE_RESULT (*m_pfnCall)(MV_PE_HANDLE);
	};
	const SCase k_rgCases[] = {
		{ "MV_PE_ClearScreen", [](MV_PE_HANDLE h) { return MV_PE_ClearScreen(h, 1); } },
		{ "MV_PE_VOutGetCPCBResolution",
		  [](MV_PE_HANDLE h) {
			  uint8_t uc = 0, ucOther = 0;
			  return MV_PE_VOutGetCPCBResolution(h, 0, &uc, &ucOther);
		  } },
		{ "MV_PE_InputBufAllocate",
		  [](MV_PE_HANDLE h) {
			  MV_PE_BUFFER_HANDLE hBuf = 0;
			  MV_PE_RESULT r = MV_PE_InputBufAllocate(h, 4096, &hBuf);
			  // The second call of each case succeeds, so its buffer is released here; the failed
			  // call has none to give back.
			  if (r == 0)
				  MV_PE_InputBufRelease(h, hBuf);
			  return r;
		  } },
		{ "MV_PE_AOutSetSpkMode", [](MV_PE_HANDLE h) { return MV_PE_AOutSetSpkMode(h, 5, 2); } },
	};
	for (const SCase &c : k_rgCases)
	{
		// Fails one call with the given code. The case is called twice to show that the failure is
		// returned and then used up.
		PeControl_FailNext(c.m_pszName, 0x1234, 1);
		EXPECT_EQ(c.m_pfnCall(m_hPE), 0x1234u) << c.m_pszName;
		EXPECT_EQ(c.m_pfnCall(m_hPE), 0u) << c.m_pszName;
	}

	// These calls return a pointer and a handle, so the injected code is not visible; failure
	// appears as null and -1.
	PeControl_FailNext("MV_PE_StreamAllocateAttribSet", 1, 1);
	EXPECT_EQ(MV_PE_StreamAllocateAttribSet(1, 0), nullptr);
	PeControl_FailNext("MV_SHM_Malloc", 1, 1);
	EXPECT_EQ(MV_SHM_Malloc(4096, 32), -1);

	PeControl_SetStreamCreateBusy(3);
	MV_PE_BUFFER_HANDLE hBuf = 0;
	MV_PE_SOURCE_HANDLE hSource = 0;
	MV_PE_STREAM_HANDLE hStream = 0;
	ASSERT_EQ(MV_PE_InputBufAllocate(m_hPE, 0x100000, &hBuf), 0u);
	ASSERT_EQ(MV_PE_SourceOpen(m_hPE, 4, hBuf, 0, &hSource), 0u);
	void *pAttrib = MV_PE_StreamAllocateAttribSet(1, 0);
	// The same offsets as in CPipe::Open, with the size at 16 matching the buffer. Busy replies
	// must leave the record usable, since all four attempts share it.
	PutAt16((uint8_t *)pAttrib, 6, 5);
	PutAt32((uint8_t *)pAttrib, 12, 1);
	PutAt32((uint8_t *)pAttrib, 16, 0x100000);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(MV_PE_StreamCreate(m_hPE, hSource, pAttrib, &hStream), MV_PE_ERROR_BUSY);
	EXPECT_EQ(MV_PE_StreamCreate(m_hPE, hSource, pAttrib, &hStream), 0u);
	// Refused attempts are counted as well: three busy ones and the one that succeeds.
	EXPECT_EQ(PeControl_CallCount("MV_PE_StreamCreate"), 4);
	MV_PE_StreamFreeAttribSet(pAttrib);

	PeControl_SetOutputFormat(12);
	PeControl_SetSinkCaps(1, 0x0B);
	uint8_t ucFormat = 0;
	MV_PE_HDMI_SINK_CAPS caps;
	// The second output may be null when only the format is wanted.
	EXPECT_EQ(MV_PE_VOutGetCPCBResolution(m_hPE, 0, &ucFormat, nullptr), 0u);
	EXPECT_EQ(ucFormat, 12);
	EXPECT_EQ(MV_PE_VOutHDMIGetSinkCaps(m_hPE, 1, &caps), 0u);
	EXPECT_EQ(caps.aucBytes[0], 1);
	EXPECT_EQ(caps.aucBytes[1261], 0x0B);
	PeControl_SetSinkCaps(0, 0);
	EXPECT_EQ(MV_PE_VOutHDMIGetSinkCaps(m_hPE, 1, &caps), 0u);
	EXPECT_EQ(caps.aucBytes[0], 0);
}

TEST_F(PeEngineTest, BadInputGetsAnErrorCode)
{
	MV_PE_BUFFER_HANDLE hBuf = 0;
	MV_PE_SOURCE_HANDLE hSource = 0;
	MV_PE_STREAM_HANDLE hStream = 0;
	uint32_t uSpace = 0;
	uint8_t *pWrite = nullptr;
	ASSERT_EQ(MV_PE_InputBufAllocate(m_hPE, 0x100000, &hBuf), 0u);
	ASSERT_EQ(MV_PE_SourceOpen(m_hPE, 4, hBuf, 0, &hSource), 0u);
	const MV_PE_HANDLE k_hNone = 999999;
	struct SCase
	{
		// The calls run while the table is built, from top to bottom, and the loop afterwards only
		// compares. Later rows use hBuf and hSource again, so a refused call has to leave its
		// output alone.
		const char *m_pszWhat;
		MV_PE_RESULT m_rGot, m_rWant;
	} k_rgCases[] = {
		{ "remove unknown engine", MV_PE_Remove(k_hNone), MV_PE_ERROR_BAD_HANDLE },
		{ "init without output", MV_PE_Init(nullptr), MV_PE_ERROR_BAD_ARGUMENT },
		{ "buffer of no engine", MV_PE_InputBufAllocate(k_hNone, 10, &hBuf), MV_PE_ERROR_BAD_HANDLE },
		{ "empty buffer", MV_PE_InputBufAllocate(m_hPE, 0, &hBuf), MV_PE_ERROR_BAD_ARGUMENT },
		{ "write pointer without outputs", MV_PE_InputBufGetWritePtr(m_hPE, hBuf, nullptr, &pWrite), MV_PE_ERROR_BAD_ARGUMENT },
		{ "unknown buffer", MV_PE_InputBufGetWritePtr(m_hPE, k_hNone, &uSpace, &pWrite), MV_PE_ERROR_BAD_HANDLE },
		{ "second source on a buffer", MV_PE_SourceOpen(m_hPE, 4, hBuf, 0, &hSource), MV_PE_ERROR_STATE },
		{ "other source kind", MV_PE_SourceOpen(m_hPE, 1, hBuf, 0, &hSource), MV_PE_ERROR_UNSUPPORTED },
		{ "record not from the engine", MV_PE_StreamCreate(m_hPE, hSource, &uSpace, &hStream), MV_PE_ERROR_BAD_ARGUMENT },
		{ "release of a buffer in use", MV_PE_InputBufRelease(m_hPE, hBuf), MV_PE_ERROR_STATE },
		{ "graphics on channel 1", MV_PE_GFX_Open(m_hPE, 1, "x", nullptr), MV_PE_ERROR_BAD_ARGUMENT },
		{ "unknown image", MV_PE_GFX_DispImg(m_hPE, 12345, nullptr, nullptr, 3, 0, 0), MV_PE_ERROR_BAD_HANDLE },
		{ "free of unknown block", (MV_PE_RESULT)MV_SHM_Free(424242), MV_PE_ERROR_BAD_HANDLE },
	};
	for (const SCase &c : k_rgCases)
		EXPECT_EQ(c.m_rGot, c.m_rWant) << c.m_pszWhat;

	// Malformed attribute records: wrong content, wrong buffer size, overwritten pointer.
	for (int nFault = 0; nFault < 3; nFault++)
	{
		// Each round spoils one thing and keeps the rest valid: 9 is the content value that goes
		// with audio, 4096 is not the buffer's size, and the third round zeroes the sub-record
		// pointer. The record is still freed afterwards, even with that pointer gone.
		void *pAttrib = MV_PE_StreamAllocateAttribSet(MV_PE_ATTRIB_TYPE_VIDEO, 0);
		uint8_t *p = (uint8_t *)pAttrib;
		PutAt16(p, 6, 5);
		PutAt32(p, 12, nFault == 0 ? 9 : 1);
		PutAt32(p, 16, nFault == 1 ? 4096 : 0x100000);
		if (nFault == 2)
			memset(p + MV_PE_ATTRIB_SUB_RECORD_OFFSET, 0, sizeof(void *));
		EXPECT_EQ(MV_PE_StreamCreate(m_hPE, hSource, pAttrib, &hStream), MV_PE_ERROR_BAD_ARGUMENT) << nFault;
		MV_PE_StreamFreeAttribSet(pAttrib);
	}
	// A refused creation must not leave a half-made stream in the count.
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectStream), 0);
	EXPECT_EQ(MV_SHM_GetCacheVirtAddr(424242), nullptr);
	EXPECT_EQ(MV_SHM_GetCachePhysAddr(424242), 0u);
}

TEST_F(PeEngineTest, OpenCountsReturnToZeroAndShowLeaks)
{
	MV_OSAL_Init();
	CPipe video, audio;
	video.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	audio.Open(m_hPE, MV_PE_ATTRIB_TYPE_AUDIO, 491520);
	MV_PE_GFX_HANDLE hGfx = 0;
	MV_PE_CEL_HANDLE hCel = 0;
	ASSERT_EQ(MV_PE_GFX_Open(m_hPE, 3, "Overlay", &hGfx), 0u);
	ASSERT_EQ(MV_PE_GFX_CreateCel(hGfx, -2, 0x8000, (16u << 16) | 4, &hCel), 0u);
	MV_SHM_HANDLE hShm = MV_SHM_Malloc(4096, 32);
	ASSERT_NE(hShm, -1);
	ASSERT_EQ(MV_PE_RegisterEventCallBack(m_hPE, 15, CEventSink::Callback, nullptr, &video.m_hSource), 0u);
	// Four buffers because each pipe has two; no attribute sets because CPipe::Open frees its
	// record.
	const struct { EPeObjectKind m_eKind; int m_nOpen; } k_rgOpen[] = {
		{ k_EPeObjectEngine, 1 }, { k_EPeObjectBuffer, 4 }, { k_EPeObjectSource, 2 }, { k_EPeObjectStream, 2 },
		{ k_EPeObjectAttribSet, 0 }, { k_EPeObjectCallback, 1 }, { k_EPeObjectGfx, 1 }, { k_EPeObjectCel, 1 },
		{ k_EPeObjectShm, 1 } };
	for (const auto &open : k_rgOpen)
		EXPECT_EQ(PeControl_OpenCount(open.m_eKind), open.m_nOpen) << open.m_eKind;

	MV_PE_UnRegisterEventCallBack(m_hPE, 15, CEventSink::Callback);
	video.Close();
	audio.Close();
	MV_SHM_Free(hShm);
	MV_PE_GFX_DestroyObject(hGfx, hCel);
	MV_PE_GFX_Close(hGfx);
	MV_PE_ClearScreen(m_hPE, 1);
	MV_PE_Remove(m_hPE);
	MV_OSAL_Exit();
	// With k_EPeObjectKindCount the check covers the kinds together, so one forgotten release of
	// any object above fails it.
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
	EXPECT_EQ(PeControl_OsalInitCount(), 1);
	EXPECT_EQ(PeControl_OsalExitCount(), 1);

	// An engine removed with a buffer still allocated leaves the buffer counted.
	MV_PE_HANDLE hPE = 0;
	MV_PE_BUFFER_HANDLE hBuf = 0;
	ASSERT_EQ(MV_PE_Init(&hPE, 0, 1), 0u);
	ASSERT_EQ(MV_PE_InputBufAllocate(hPE, 4096, &hBuf), 0u);
	MV_PE_Remove(hPE);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectBuffer), 1);
	// With its engine gone the buffer can no longer be released, so only the reset below clears it
	// from the count.
	EXPECT_EQ(MV_PE_InputBufRelease(hPE, hBuf), MV_PE_ERROR_BAD_HANDLE);
	PeControl_Reset();
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
}

TEST_F(PeEngineTest, VideoDumpHoldsExactlyTheCommittedBytes)
{
	std::string sDump = TempPath("video.bin");
	// The path is picked up by the reset, so it has to be set before and can be unset right after.
	// Left in place, the reset of the next test would start a dump too.
	setenv("PONTIS_PE_VIDEO_DUMP", sDump.c_str(), 1);
	PeControl_Reset();
	unsetenv("PONTIS_PE_VIDEO_DUMP");
	// The reset discarded the engine made in SetUp, so the fixture's handle is replaced.
	ASSERT_EQ(MV_PE_Init(&m_hPE), 0u);
	CPipe pipe;
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	std::vector<uint8_t> expected;
	for (uint32_t uPayload : { 100u, 4096u, 9000u })
	{
		std::vector<uint8_t> frame = PaddedFrame(uPayload, (uint8_t)uPayload);
		ASSERT_EQ(pipe.Commit(frame), 0u);
		// Whole frames are expected, padding included: 8192, 12288 and 16384 bytes, 36864 in
		// total.
		expected.insert(expected.end(), frame.begin(), frame.end());
	}
	// Read while the stream is still open, so each commit must have reached the file by the time
	// it returns.
	EXPECT_EQ(ReadFile(sDump), expected);
	EXPECT_EQ(pipe.Info().ullCommittedBytes, expected.size());
	pipe.Close();
}

TEST_F(PeEngineTest, AudioIsConsumedAtItsRateAndWrittenAsWav)
{
	std::string sWav = TempPath("hdmi.wav");
	setenv("PONTIS_PE_HDMI_WAV", sWav.c_str(), 1);
	PeControl_Reset();
	unsetenv("PONTIS_PE_HDMI_WAV");
	ASSERT_EQ(MV_PE_Init(&m_hPE), 0u);
	CPipe pipe;
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_AUDIO, 1920 * 256, 48000, 2);
	// 48000 sample frames a second at 4 bytes each, divided by 5, is 38400 bytes.
	std::vector<uint8_t> samples(48000 * 4 / 5); // 200 ms
	// Steps of 7 give a pattern that only repeats after 256 bytes, so shifted or swapped samples
	// do not compare equal.
	for (size_t i = 0; i < samples.size(); i++)
		samples[i] = (uint8_t)(i * 7);
	ASSERT_EQ(pipe.Commit(samples), 0u);
	// Checked right after the commit, well inside the 200 ms the samples should last.
	EXPECT_LT(pipe.Info().ullConsumedBytes, samples.size()) << "played out at once";
	for (int i = 0; i < 500 && pipe.Info().ullConsumedBytes < samples.size(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(pipe.Info().ullConsumedBytes, samples.size());
	// Consumption ends on a whole sample frame, so the channels cannot slip out of step.
	EXPECT_EQ(pipe.Info().ullConsumedBytes % 4, 0u);

	std::vector<uint8_t> wav = ReadFile(sWav);
	// A 44-byte header and then the samples. The file is read with the stream still open, so the
	// header must already hold the final data size.
	ASSERT_EQ(wav.size(), 44 + samples.size());
	EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
	uint32_t uRate, uData;
	uint16_t usChannels;
	// Offsets in the standard WAV header: channel count at 22, sample rate at 24, data size at 40.
	memcpy(&usChannels, wav.data() + 22, 2);
	memcpy(&uRate, wav.data() + 24, 4);
	memcpy(&uData, wav.data() + 40, 4);
	EXPECT_EQ(usChannels, 2);
	EXPECT_EQ(uRate, 48000u);
	EXPECT_EQ(uData, samples.size());
	EXPECT_TRUE(std::equal(samples.begin(), samples.end(), wav.begin() + 44));

	// Starts at 1 so that the 0 expected below can only come from the call.
	uint32_t uRateOut = 0, uHeld = 1;
	EXPECT_EQ(MV_PE_StreamGetAudioSampleRateEx(m_hPE, pipe.m_hStream, &uRateOut, &uHeld), 0u);
	EXPECT_EQ(uHeld, 0u);
	PeControlStreamInfo info;
	ASSERT_EQ(PeControl_GetStreamInfo(pipe.m_hStream, &info), 0);
	EXPECT_EQ(info.uChannels, 2u);
	EXPECT_EQ(info.uSampleRate, 48000u);
	pipe.Close();
}

TEST_F(PeEngineTest, ShownLayerKeepsRectanglesAndPixels)
{
	// 100 pixels need 400 bytes, so each row has 48 spare bytes, and the block has room for 12
	// rows although the image has 10. Code that ignores the pitch would read the wrong pixels.
	const uint32_t k_uWidth = 100, k_uHeight = 10, k_uPitch = 448, k_uSize = 448 * 12;
	MV_PE_GFX_HANDLE hGfx = 0;
	MV_PE_CEL_HANDLE hCel = 0;
	MV_SHM_Init();
	ASSERT_EQ(MV_PE_GFX_Open(m_hPE, 3, "Overlay", &hGfx), 0u);
	ASSERT_EQ(MV_PE_GFX_CreateCel(hGfx, -2, 0x8000, (k_uWidth << 16) | k_uHeight, &hCel), 0u);
	MV_SHM_HANDLE hShm = MV_SHM_Malloc(k_uSize, 32);
	ASSERT_NE(hShm, -1);
	MV_PE_CEL_INFO info = {};
	info.uAddress = MV_SHM_GetCachePhysAddr(hShm);
	info.uSize = k_uSize;
	info.uPitch = 4 * k_uWidth - 4; // too narrow
	EXPECT_EQ(MV_PE_GFX_SetCelInfo(hGfx, hCel, info), MV_PE_ERROR_BAD_ARGUMENT);
	info.uPitch = k_uPitch;
	ASSERT_EQ(MV_PE_GFX_SetCelInfo(hGfx, hCel, info), 0u);
	ASSERT_EQ(MV_PE_GFX_GetCelInfo(hGfx, hCel, &info), 0u);
	EXPECT_NE(info.uImageId, 0u);
	EXPECT_EQ(info.uPitch, k_uPitch);
	uint32_t *pPixels = (uint32_t *)MV_SHM_GetCacheVirtAddr(hShm);
	ASSERT_NE(pPixels, nullptr);
	EXPECT_EQ((uintptr_t)pPixels % 32, 0u);

	MV_PE_RECT src = { 0, 0, 100, 10 }, dst = { 0, 810, 1920, 270 };
	// Shown before the pixels are written; what is read back below must be the memory as it is
	// then, not a copy made at this call.
	ASSERT_EQ(MV_PE_GFX_DispImg(m_hPE, info.uImageId, &src, &dst, 3, 0, 0), 0u);
	for (uint32_t y = 0; y < k_uHeight; y++)
		for (uint32_t x = 0; x < k_uWidth; x++)
			pPixels[y * (k_uPitch / 4) + x] = 0xFF000000u | (y << 16) | x;
	PeControlLayerInfo layer;
	ASSERT_EQ(PeControl_GetShownLayer(0, &layer), 1);
	EXPECT_EQ(layer.hCel, hCel);
	EXPECT_EQ(layer.dst.sY, 810);
	EXPECT_EQ(layer.dst.sHeight, 270);
	// The pixels come back without the row padding, so pixel 7 of row 3 is at 3 * 100 + 7 = 307
	// here, but at 3 * 112 + 7 = 343 in the block.
	std::vector<uint32_t> shown(k_uWidth * k_uHeight);
	ASSERT_EQ(PeControl_ReadShownPixels(0, shown.data(), shown.size() * 4), (int)(shown.size() * 4));
	EXPECT_EQ(shown[3 * k_uWidth + 7], 0xFF030007u);

	std::string sPng = TempPath("overlay.png");
	ASSERT_EQ(PeControl_WriteShownImage(0, sPng.c_str()), 0);
	png_image image;
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	ASSERT_TRUE(png_image_begin_read_from_file(&image, sPng.c_str()));
	// Set after the header has been read, because beginning the read fills in the file's own
	// format. The buffer size below depends on it.
	image.format = PNG_FORMAT_RGBA;
	std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
	ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
	EXPECT_EQ(image.width, k_uWidth);
	const uint8_t *pPx = &rgba[(3 * k_uWidth + 7) * 4];
	// The word 0xFF030007 has alpha on top, then red, green and blue, so it must come out as 3, 0,
	// 7, 255 in RGBA order.
	EXPECT_EQ(pPx[0], 3);
	EXPECT_EQ(pPx[1], 0);
	EXPECT_EQ(pPx[2], 7);
	EXPECT_EQ(pPx[3], 255);

	ASSERT_EQ(MV_PE_GFX_CommitLayer(hGfx, 0, 0, 0, 0), 0u);
	EXPECT_EQ(PeControl_GetShownLayer(0, &layer), 0);
	// Freeing memory that is on screen takes it off the screen first.
	ASSERT_EQ(MV_PE_GFX_DispImg(m_hPE, info.uImageId, &src, &dst, 3, 0, 0), 0u);
	EXPECT_EQ(MV_SHM_Free(hShm), 0);
	EXPECT_EQ(PeControl_GetShownLayer(hGfx, &layer), 0);
	// The image id is still known but has no memory behind it, hence a state error and not a bad
	// handle.
	EXPECT_EQ(MV_PE_GFX_DispImg(m_hPE, info.uImageId, &src, &dst, 3, 0, 0), MV_PE_ERROR_STATE);
	MV_PE_GFX_DestroyObject(hGfx, hCel);
	MV_PE_GFX_Close(hGfx);
}

TEST_F(PeEngineTest, StatisticsAndSettingsAreRecorded)
{
	CPipe pipe;
	pipe.Open(m_hPE, MV_PE_ATTRIB_TYPE_VIDEO, 0x100000);
	EXPECT_EQ(MV_PE_StreamSetVideoNominalFrameRate(m_hPE, pipe.m_hStream, 60000, 1001), 0u);
	EXPECT_EQ(MV_PE_StreamSetVideoBitRate(m_hPE, pipe.m_hStream, 15000), 0u);
	MV_PE_RECT window = { 240, 135, 1440, 810 };
	EXPECT_EQ(MV_PE_VideoSetUnderScanWindow(m_hPE, 1, &window), 0u);
	EXPECT_EQ(MV_PE_Video_SetEncoderFormat(m_hPE, 1, 2), 0u);
	EXPECT_EQ(MV_PE_SetVideoErrorHandlingMode(m_hPE, 4), 0u);
	pipe.Commit(PaddedFrame(10, 1));
	pipe.Commit(PaddedFrame(10, 1));

	PeControlEngineInfo engine;
	ASSERT_EQ(PeControl_GetEngineInfo(m_hPE, &engine), 0);
	EXPECT_TRUE(engine.bUnderscanSet);
	EXPECT_EQ(engine.underscanWindow.sWidth, 1440);
	EXPECT_EQ(engine.uEncoderMatrix, 2u);
	EXPECT_EQ(engine.uErrorHandlingMode, 4u);
	// A null window clears the setting, which the flag then shows.
	EXPECT_EQ(MV_PE_VideoSetUnderScanWindow(m_hPE, 1, nullptr), 0u);
	PeControl_GetEngineInfo(m_hPE, &engine);
	EXPECT_FALSE(engine.bUnderscanSet);

	PeControlStreamInfo stream;
	ASSERT_EQ(PeControl_GetStreamInfo(pipe.m_hStream, &stream), 0);
	EXPECT_EQ(stream.uRateNumerator, 60000u);
	EXPECT_EQ(stream.iBitRate, 15000);
	uint32_t uContent, uBufferSize;
	// Reads back the engine's own copy of the record, since CPipe::Open freed the original.
	memcpy(&uContent, stream.aucAttrib + 12, 4);
	memcpy(&uBufferSize, stream.aucAttrib + 16, 4);
	EXPECT_EQ(uContent, 1u);
	EXPECT_EQ(uBufferSize, 0x100000u);

	MV_PE_RENDERER_STATISTICS r;
	MV_PE_DECODER_STATISTICS d;
	ASSERT_EQ(MV_PE_GetRendererStatistics(m_hPE, pipe.m_hStream, &r), 0u);
	ASSERT_EQ(MV_PE_GetDecoderStatistics(m_hPE, pipe.m_hStream, &d), 0u);
	EXPECT_EQ(r.uTakenFrames, 2u);
	// 90000 * 1001 / 60000 is 1501.5, cut to 1501. Two frames give one period because the first is
	// at time 0.
	EXPECT_EQ(d.uDecodedPts, 1501u); // one frame period at 59.94 Hz in 90 kHz units
	r.uPendingFrames = 9;
	ASSERT_EQ(PeControl_SetStatistics(pipe.m_hStream, &r, &d), 0);
	uint32_t uWord;
	MV_PE_RENDERER_STATISTICS r2;
	MV_PE_GetRendererStatistics(m_hPE, pipe.m_hStream, &r2);
	// Read by byte offset rather than by name, so the test also fails if the field moves within
	// the structure.
	memcpy(&uWord, (const uint8_t *)&r2 + 24, 4);
	EXPECT_EQ(uWord, 9u);
	pipe.Close();
}

TEST_F(PeEngineTest, CallLogAndBothStartForms)
{
	MV_PE_HANDLE hOne = 0, hThree = 0;
	ASSERT_EQ(PeTest_InitFromC(&hOne, &hThree), 0u);
	PeControlEngineInfo info;
	ASSERT_EQ(PeControl_GetEngineInfo(hThree, &info), 0);
	EXPECT_EQ(info.uInitArg1, 0u);
	EXPECT_EQ(info.uInitArg2, 1u);
	// The fixture's engine and the two started from C.
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 3);
	EXPECT_EQ(MV_PE_ClearScreen(hOne, 1), 0u);
	char szLine[128];
	// The log index starts at 0, so the last line is the total count less one. No engine call may
	// come between ClearScreen and this line.
	int nLast = PeControl_CallCount(nullptr) - 1;
	ASSERT_GT(PeControl_GetCallLine(nLast, szLine, sizeof(szLine)), 0);
	EXPECT_EQ(std::string(szLine), "MV_PE_ClearScreen(" + std::to_string(hOne) + ", 1) = 0x0");
	ASSERT_GT(PeControl_GetLastCallArgs("MV_PE_Init", szLine, sizeof(szLine)), 0);
	// Pointers are logged as a fixed word, so the text is the same in every run. The
	// three-argument start came last and is the one reported.
	EXPECT_STREQ(szLine, "ptr, 0, 1");
	EXPECT_EQ(PeControl_GetCallLine(nLast + 1, szLine, sizeof(szLine)), -1);
	EXPECT_EQ(MV_PE_Remove(hOne), 0u);
	EXPECT_EQ(MV_PE_Remove(hThree), 0u);
}

} // namespace
