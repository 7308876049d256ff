// Export layer, log, context, speaker count and the output stream over the engine stand-in.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/audio/PNAudioContext.h"
#include "media/audio/PNAudioStream.h"
#include "media/audio/tests/fakeaudiosystem.h"
#include "platform/pe/pe_control.h"

using namespace pnaudio;

namespace {

uint16_t Get16(const uint8_t *p, size_t nOffset)
{
	uint16_t us;
	// Copying the bytes allows an offset of any alignment into the raw record; the value is read
	// in the host's byte order.
	memcpy(&us, p + nOffset, sizeof(us));
	return us;
}

uint32_t Get32(const uint8_t *p, size_t nOffset)
{
	uint32_t un;
	memcpy(&un, p + nOffset, sizeof(un));
	return un;
}

class CAudioOutputTest : public CAudioTest
{
protected:
	// Freeing a null context is silent, so tests that never made one need no special case. A test
	// that frees the context itself must also null m_pContext, or it would be freed a second time
	// here.
	void TearDown() override
	{
		PNAudio_FreeContext(m_pContext);
		m_pContext = nullptr;
		CAudioTest::TearDown();
	}

	// The defaults describe 10 ms of sound: 1920 bytes are 480 samples of two 16-bit channels, at
	// 48000 per second. Only the first call makes a context, so later calls add streams to the
	// same engine.
	CPNAudioStream *Create(int nChannels = 2, int nFrameBytes = 1920, int nRate = 48000, bool bLowLatency = true)
	{
		if (!m_pContext)
			m_pContext = PNAudio_CreateContext();
		EXPECT_NE(m_pContext, nullptr);
		return PNAudio_CreateStream(m_pContext, nRate, nChannels, nFrameBytes, bLowLatency);
	}

	// Passing the kind count in place of a kind asks for the total over the kinds. With a living
	// context and no stream the result is 1, the engine itself.
	int OpenEngineObjects() { return PeControl_OpenCount(k_EPeObjectKindCount); }

	CPNAudioContext *m_pContext = nullptr;
};

// The speaker mode is not simply the channel count: 4 channels give mode 6 without a subwoofer,
// while 6 give mode 7 with one. Counts of 5, 7, 9, 0 and -1 must be refused with an error.
TEST_F(CAudioOutputTest, ChannelCountsMapToSpeakerModesInTheAttributeRecord)
{
	struct
	{
		int nChannels;
		bool bLowLatency;
		uint16_t usSpeakerMode; // 0: refused
		uint16_t usSubWoofer;
	} const cases[] = {
		{ 1, true, 1, 0 }, { 2, false, 2, 0 }, { 3, true, 3, 0 }, { 4, true, 6, 0 }, { 5, true, 0, 0 },
		{ 6, true, 7, 1 }, { 7, true, 0, 0 },  { 8, false, 8, 1 }, { 9, true, 0, 0 }, { 0, true, 0, 0 },
		{ -1, true, 0, 0 },
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.nChannels);
		// Clearing first keeps a message from an earlier row from satisfying this row's check.
		ClearLogs();
		CPNAudioStream *pStream = Create(c.nChannels, 960, 44100, c.bLowLatency);
		if (c.usSpeakerMode == 0)
		{
			EXPECT_EQ(pStream, nullptr);
			EXPECT_TRUE(BLogged("3 Unsupported channel count " + std::to_string(c.nChannels) + "\n"));
			EXPECT_EQ(OpenEngineObjects(), 1) << "only the context's engine stays";
			continue;
		}
		ASSERT_NE(pStream, nullptr);
		PeControlStreamInfo info;
		ASSERT_EQ(PeControl_GetStreamInfo(pStream->GetEngineStream(), &info), 0);
		EXPECT_EQ(info.uType, MV_PE_ATTRIB_TYPE_AUDIO);
		EXPECT_TRUE(info.bPlaying);
		// The record is checked by byte offset rather than by field name, so a shifted or resized
		// field fails here even if the code that fills it still compiles.
		EXPECT_EQ(Get16(info.aucAttrib, 6), 5);
		EXPECT_EQ(Get16(info.aucAttrib, 8), 0);
		EXPECT_EQ(Get32(info.aucAttrib, 12), 9u);
		EXPECT_EQ(Get16(info.aucSubRecord, 0), 16);
		EXPECT_EQ(Get16(info.aucSubRecord, 2), 16);
		EXPECT_EQ(Get32(info.aucSubRecord, 4), 44100u);
		EXPECT_EQ(Get16(info.aucSubRecord, 8), c.usSpeakerMode);
		EXPECT_EQ(Get16(info.aucSubRecord, 10), c.usSubWoofer);
		// Of the values checked, this is the only one that depends on the latency flag; the rows
		// with 2 and 8 channels cover the false case.
		EXPECT_EQ(Get32(info.aucSubRecord, 84), c.bLowLatency ? 3u : 0u);
		EXPECT_EQ(info.uChannels, (uint32_t)c.nChannels);
		PeControlEngineInfo engine;
		ASSERT_EQ(PeControl_GetEngineInfo(m_pContext->GetEngine(), &engine), 0);
		EXPECT_EQ(engine.uHDMIFormat, 8u);
		EXPECT_EQ(engine.uHDMIEnable, 1u);
		EXPECT_EQ(engine.uSpkPath, 5u);
		EXPECT_EQ(engine.uSpkMode, c.usSpeakerMode);
		EXPECT_EQ(engine.uSubWooferPath, 5u);
		EXPECT_EQ(engine.uSubWooferOn, c.usSubWoofer);
		// The attribute set is needed only while the stream is being created, so it must be closed
		// after success too, not just on the failure paths.
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectAttribSet), 0);
		PNAudio_FreeStream(pStream);
		EXPECT_EQ(OpenEngineObjects(), 1);
	}
}

TEST_F(CAudioOutputTest, InputBufferHoldsTwoHundredFiftySixFramesBesideTheSideBuffer)
{
	CPNAudioStream *pStream = Create(2, 1920);
	ASSERT_NE(pStream, nullptr);
	PeControlBufferInfo main, side;
	ASSERT_EQ(PeControl_GetBufferInfo(pStream->GetInputBuffer(), &main), 0);
	// 256 frames of 1920 bytes make 491520 bytes.
	EXPECT_EQ(main.uSize, 491520u);
	// The side buffer is reached through the main buffer's association, so this also proves that
	// the two were linked.
	ASSERT_EQ(PeControl_GetBufferInfo(main.hAssociated, &side), 0);
	EXPECT_EQ(side.uSize, 0xE000u);
}

// The oversized row guards the multiplication by 256: 16777217 * 256 is 4294967552, which would
// wrap to 256 in 32 bits and pass for a small valid buffer.
TEST_F(CAudioOutputTest, UnusableArgumentsAreRefusedBeforeTheEngineIsAsked)
{
	struct
	{
		int nRate, nFrameBytes;
		const char *pszLog;
	} const cases[] = {
		{ 48000, 0, "3 Unsupported frame size 0\n" },
		{ 48000, -1920, "3 Unsupported frame size -1920\n" },
		{ 48000, 16777217, "3 Unsupported frame size 16777217\n" }, // 256 frames overflow 32 bits
		{ 0, 1920, "3 Unsupported sample rate 0\n" },
		{ -48000, 1920, "3 Unsupported sample rate -48000\n" },
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszLog);
		EXPECT_EQ(Create(2, c.nFrameBytes, c.nRate), nullptr);
		EXPECT_TRUE(BLogged(c.pszLog));
		// The call count accumulates over the rows, so a single allocation attempt in any row
		// breaks this check.
		EXPECT_EQ(PeControl_CallCount("MV_PE_InputBufAllocate"), 0);
	}
}

// Each row makes one engine call fail and expects creation to undo the steps before it. The
// context has to survive, because the next row creates its stream on the same one.
TEST_F(CAudioOutputTest, EngineFailuresEndCreationAndReleaseWhatWasObtained)
{
	struct
	{
		const char *pszCall;
		uint32_t uCode;
		const char *pszLog;
	} const cases[] = {
		{ "MV_PE_InputBufAllocate", 0x80007003, "3 MV_PE_InputBufAllocate() failed, error code 0x80007003\n" },
		{ "MV_PE_InputBufAssociate", 0x80007002, "3 MV_PE_InputBufAssociate() failed, error code 0x80007002\n" },
		{ "MV_PE_SourceOpen", 0x80007006, "3 MV_PE_SourceOpen() failed, error code 0x80007006\n" },
		{ "MV_PE_StreamAllocateAttribSet", 1, "3 MV_PE_StreamAllocateAttribSet() failed\n" },
		{ "MV_PE_StreamCreate", 0x80007004, "3 MV_PE_StreamCreate() failed, error code 0x80007004\n" },
		{ "MV_PE_AOutSetHDMIFormat", 0x80007002, "3 MV_PE_AOutSetHDMIFormat() failed, error code 0x80007002\n" },
		{ "MV_PE_AOutSetSpkMode", 0x80007002, "3 MV_PE_AOutSetSpkMode() failed, error code 0x80007002\n" },
		{ "MV_PE_AOutSetSubWooferMode", 0x80007002, "3 MV_PE_AOutSetSubWooferMode() failed, error code 0x80007002\n" },
		{ "MV_PE_Play", 0x80007004, "3 MV_PE_Play() failed, error code 0x80007004\n" },
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszCall);
		// The context is made before the fault is armed, so that only the calls of stream creation
		// can use the fault up.
		if (!m_pContext)
			m_pContext = PNAudio_CreateContext();
		PeControl_FailNext(c.pszCall, c.uCode, 1);
		EXPECT_EQ(Create(), nullptr);
		EXPECT_TRUE(BLogged(c.pszLog));
		EXPECT_EQ(OpenEngineObjects(), 1) << "buffers, source, stream and record are all released";
	}
}

// Nine busy answers still leave the tenth attempt to succeed; ten use up all the attempts and
// creation fails with the busy code.
TEST_F(CAudioOutputTest, BusyStreamCreationIsTriedTenTimes)
{
	m_pContext = PNAudio_CreateContext();
	PeControl_SetStreamCreateBusy(9);
	EXPECT_NE(Create(), nullptr);
	EXPECT_EQ(PeControl_CallCount("MV_PE_StreamCreate"), 10);
	// This also frees the stream of the first half, whose pointer was not kept, and lets the
	// second half start with a new context.
	PNAudio_FreeContext(m_pContext);
	m_pContext = nullptr;

	PeControl_SetStreamCreateBusy(10);
	EXPECT_EQ(Create(), nullptr);
	// The counter was not reset, so this is 10 attempts from the first half plus 10 from the
	// second.
	EXPECT_EQ(PeControl_CallCount("MV_PE_StreamCreate"), 20);
	EXPECT_TRUE(BLogged("3 MV_PE_StreamCreate() failed, error code 0x80007065\n"));
}

TEST_F(CAudioOutputTest, HdmiFramesCommitExactlyTheFrameBytes)
{
	// The setting is written before Create makes the context and the stream, so it is in place
	// whenever either of them reads it.
	WriteSetting("audio_driver.txt", "marvell\n");
	CPNAudioStream *pStream = Create(2, 1920);
	ASSERT_NE(pStream, nullptr);
	void *pPrevious = nullptr;
	for (int nFrame = 0; nFrame < 3; ++nFrame)
	{
		uint8_t *p = static_cast<uint8_t *>(PNAudio_BeginFrame(pStream));
		ASSERT_NE(p, nullptr);
		EXPECT_NE(p, pPrevious) << "each committed frame moves the write pointer";
		pPrevious = p;
		// The pattern starts at 0, 31 and 62 for the three frames, so a repeated, swapped or
		// shifted frame shows up in the comparison below.
		for (int i = 0; i < 1920; ++i)
			p[i] = (uint8_t)(nFrame * 31 + i);
		PNAudio_SubmitFrame(pStream);
	}
	ASSERT_EQ(PeControl_GetCommitCount(pStream->GetInputBuffer()), 3);
	for (int nFrame = 0; nFrame < 3; ++nFrame)
	{
		// The room beyond 1920 bytes lets an overlong commit show its real size instead of being
		// cut to the expected one.
		std::vector<uint8_t> commit(4096);
		ASSERT_EQ(PeControl_GetCommit(pStream->GetInputBuffer(), nFrame, commit.data(), commit.size()), 1920);
		for (int i = 0; i < 1920; ++i)
			ASSERT_EQ(commit[i], (uint8_t)(nFrame * 31 + i));
	}
	EXPECT_EQ(m_pFake->CallCount("AudioInit"), 0) << "marvell never starts SDL audio";
}

TEST_F(CAudioOutputTest, FullBufferGivesNullAndSubmitWithoutFrameDoesNothing)
{
	CPNAudioStream *pStream = Create(2, 1920);
	ASSERT_NE(pStream, nullptr);

	PNAudio_SubmitFrame(pStream);
	EXPECT_TRUE(BLogged("3 PNAudio_SubmitFrame: no frame begun\n"));
	EXPECT_EQ(PeControl_GetCommitCount(pStream->GetInputBuffer()), 0);

	// 256 frames of 1920 bytes fill the 491520 bytes exactly, so the next request must find 0
	// bytes free.
	for (int i = 0; i < 256; ++i)
	{
		ASSERT_NE(PNAudio_BeginFrame(pStream), nullptr) << i;
		PNAudio_SubmitFrame(pStream);
	}
	ClearLogs();
	EXPECT_EQ(PNAudio_BeginFrame(pStream), nullptr);
	EXPECT_EQ(Logs(), std::vector<std::string>{ "3 MV_PE_InputBufGetWritePtr() m_nCurrentIBFree = 0, m_unFrameSize = 1920\n" });
	// A refused begin leaves no frame pending, so this submit is handled like one without any
	// begin and the commit count stays at 256.
	PNAudio_SubmitFrame(pStream);
	EXPECT_TRUE(BLogged("3 PNAudio_SubmitFrame: no frame begun\n"));
	PeControlBufferInfo info;
	ASSERT_EQ(PeControl_GetBufferInfo(pStream->GetInputBuffer(), &info), 0);
	EXPECT_EQ(info.uCommits, 256u);

	// Once the engine took a frame there is room again.
	EXPECT_EQ(PeControl_Consume(pStream->GetInputBuffer(), 1920), 1920u);
	EXPECT_NE(PNAudio_BeginFrame(pStream), nullptr);

	// A failing write-pointer query gives no frame either.
	PeControl_FailNext("MV_PE_InputBufGetWritePtr", 0x80007004, 1);
	EXPECT_EQ(PNAudio_BeginFrame(pStream), nullptr);
	EXPECT_TRUE(BLogged("3 MV_PE_InputBufGetWritePtr() failed, error code 0x80007004\n"));
	// The frame begun after the consume was never submitted. The failed begin must drop it,
	// otherwise this submit would commit it and the count would reach 257.
	PNAudio_SubmitFrame(pStream);
	ASSERT_EQ(PeControl_GetBufferInfo(pStream->GetInputBuffer(), &info), 0);
	EXPECT_EQ(info.uCommits, 256u);
}

// The buffered bytes are the buffer size minus the free space, divided by 4 bytes per two-channel
// sample. Three frames give 5760 / 4 = 1440, and 100 held samples make 1540. When one query fails
// or reports nonsense, its part counts as 0 and the other part is still returned.
TEST_F(CAudioOutputTest, QueuedSamplesCountTheBufferAndTheEngine)
{
	struct
	{
		const char *pszName;
		int nFrames;
		uint32_t uHeld;
		std::function<void(uint32_t hBuf)> fault;
		int nExpected;
		const char *pszLog;
	} const cases[] = {
		{ "empty", 0, 0, nullptr, 0, nullptr },
		{ "three frames and held samples", 3, 100, nullptr, 3 * 480 + 100, nullptr },
		{ "free space above the buffer size", 3, 100,
		  [](uint32_t hBuf) { PeControl_SetReportedFree(hBuf, 491521, 1); }, 100,
		  "3 Bad value: nIBFree=491521, m_unInputBufferSize=491520\n" },
		{ "free space query fails", 3, 100,
		  [](uint32_t) { PeControl_FailNext("MV_PE_InputBufCheckSpace", 0x80007001, 1); }, 100,
		  "3 MV_PE_InputBufCheckSpace() failed, error code 0x80007001\n" },
		{ "held samples query fails", 3, 100,
		  [](uint32_t) { PeControl_FailNext("MV_PE_StreamGetAudioSampleRateEx", 0x80007001, 1); }, 3 * 480,
		  "3 MV_PE_StreamGetAudioSampleRateEx() failed, error code 0x80007001\n" },
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		CPNAudioStream *pStream = Create(2, 1920);
		ASSERT_NE(pStream, nullptr);
		for (int i = 0; i < c.nFrames; ++i)
		{
			ASSERT_NE(PNAudio_BeginFrame(pStream), nullptr);
			PNAudio_SubmitFrame(pStream);
		}
		PeControl_SetHeldSamples(pStream->GetEngineStream(), c.uHeld);
		// The fault is armed after the frames are queued, so that the one-shot failure is left for
		// the query under test. A free space of 491521 is one byte above the buffer size and would
		// otherwise give a negative fill.
		if (c.fault)
			c.fault(pStream->GetInputBuffer());
		ClearLogs();
		EXPECT_EQ(PNAudio_GetQueuedAudioSamples(pStream), c.nExpected);
		if (c.pszLog)
		{
			EXPECT_EQ(Logs(), std::vector<std::string>{ c.pszLog });
		}
		// Freeing the stream gives the next row an empty buffer of its own.
		PNAudio_FreeStream(pStream);
	}
}

// A usable number in the file wins without a question to the television; 0 and text that is no
// number count as no setting. In the allocation rows, 0x0F gives 6, 0x0B and 0x09 give 4, and 0x07
// and 0x03 give 2. Unknown capabilities give 2 whatever the allocation says.
TEST_F(CAudioOutputTest, SpeakerCountFromTheSettingsFileElseTheTelevision)
{
	struct
	{
		const char *pszFile; // null: no file
		int bCapsKnown;
		uint8_t ubAllocation;
		int nExpected;
		bool bAsksTelevision;
	} const cases[] = {
		{ "8\n", 1, 0x0F, 8, false },  { "3", 1, 0x0F, 3, false },   { "0\n", 1, 0x0F, 6, true },
		{ "many", 1, 0x0F, 6, true },  { nullptr, 1, 0x0B, 4, true }, { nullptr, 1, 0x03, 2, true },
		{ nullptr, 1, 0x09, 4, true }, { nullptr, 1, 0x07, 2, true }, { nullptr, 0, 0x0F, 2, true },
	};
	m_pContext = PNAudio_CreateContext();
	ASSERT_NE(m_pContext, nullptr);
	for (const auto &c : cases)
	{
		SCOPED_TRACE(testing::Message() << (c.pszFile ? c.pszFile : "no file") << " caps " << (int)c.ubAllocation);
		// The file and the capabilities change under a living context, so the rows pass only if
		// both are looked up at each call.
		SetSettingFile("speaker_configuration.txt", c.pszFile);
		PeControl_SetSinkCaps(c.bCapsKnown, c.ubAllocation);
		// The counter runs on across the rows, so the difference shows whether this row asked.
		int nAsked = PeControl_CallCount("MV_PE_VOutHDMIGetSinkCaps");
		EXPECT_EQ(PNAudio_GetSpeakerCount(m_pContext), c.nExpected);
		EXPECT_EQ(PeControl_CallCount("MV_PE_VOutHDMIGetSinkCaps") - nAsked, c.bAsksTelevision ? 1 : 0);
	}
	char szArgs[128];
	ASSERT_GT(PeControl_GetLastCallArgs("MV_PE_VOutHDMIGetSinkCaps", szArgs, sizeof(szArgs)), 0);
	EXPECT_EQ(std::string(szArgs), std::to_string(m_pContext->GetEngine()) + ", 1, ptr");
}

TEST_F(CAudioOutputTest, NullHandlesAreLoggedWithTheExportsName)
{
	struct
	{
		const char *pszLog;
		std::function<void()> call;
	} const cases[] = {
		{ "3 PNAudio_GetSpeakerCount: passed NULL context\n", [] { EXPECT_EQ(PNAudio_GetSpeakerCount(nullptr), 0); } },
		{ "3 PNAudio_CreateStream: passed NULL context\n",
		  [] { EXPECT_EQ(PNAudio_CreateStream(nullptr, 48000, 2, 1920, true), nullptr); } },
		{ "3 PNAudio_CreateInputStream: passed NULL context\n",
		  [] { EXPECT_EQ(PNAudio_CreateInputStream(nullptr, nullptr, nullptr, nullptr), nullptr); } },
		{ "3 PNAudio_BeginFrame: passed NULL stream\n", [] { EXPECT_EQ(PNAudio_BeginFrame(nullptr), nullptr); } },
		{ "3 PNAudio_SubmitFrame: passed NULL stream\n", [] { PNAudio_SubmitFrame(nullptr); } },
		{ "3 PNAudio_GetQueuedAudioSamples: passed NULL stream\n",
		  [] { EXPECT_EQ(PNAudio_GetQueuedAudioSamples(nullptr), 0); } },
		{ "3 PNAudio_FreeStream: passed NULL stream\n", [] { PNAudio_FreeStream(nullptr); } },
	};
	for (const auto &c : cases)
	{
		ClearLogs();
		c.call();
		// Comparing the whole log proves that a null handle causes exactly one message and nothing
		// after it.
		EXPECT_EQ(Logs(), std::vector<std::string>{ c.pszLog });
	}
	ClearLogs();
	// Unlike the other exports, freeing a null context is accepted without a message.
	PNAudio_FreeContext(nullptr);
	EXPECT_TRUE(Logs().empty());

	// A pointer that is no stream of the library is refused, not freed.
	int nNotAStream = 0;
	PNAudio_FreeStream(&nNotAStream);
	EXPECT_TRUE(BLogged("is no stream of this library\n"));
}

TEST_F(CAudioOutputTest, LogLevelFunctionAndLength)
{
	// A device name longer than a message may be arrives cut to 1023 characters.
	CPNAudioStream *pStream = Create();
	ASSERT_NE(pStream, nullptr);
	ClearLogs();
	m_pFake->AddOutputDevice(std::string(2000, 'n'));
	// A new device is opened on the caller's next call into the library, so this query is what
	// triggers the long message.
	PNAudio_GetQueuedAudioSamples(pStream);
	ASSERT_EQ(LogCount("opening audio device nnn"), 1);
	for (const std::string &s : Logs())
	{
		if (s.find("opening audio device") != std::string::npos)
		{
			// The collected line starts with the level digit and a space, which come on top of the
			// 1023 characters of the message.
			EXPECT_EQ(s.size(), 2 + 1023u);
		}
	}

	// Level 0 details pass at the load level, not above it.
	CPNAudioInputStream *pInput = PNAudio_CreateInputStream(m_pContext, nullptr, nullptr, nullptr);
	EXPECT_TRUE(BLogged("0 SetAudioInputStream "));
	PNAudio_FreeStream(pInput);
	ClearLogs();
	PNAudio_SetLogLevel(k_EPNAudioLogWarning);
	pInput = PNAudio_CreateInputStream(m_pContext, nullptr, nullptr, nullptr);
	PNAudio_BeginFrame(nullptr);
	// The same creation that logged at level 0 before is now silent, and only the level 3 message
	// remains.
	EXPECT_EQ(Logs(), std::vector<std::string>{ "3 PNAudio_BeginFrame: passed NULL stream\n" });
	PNAudio_FreeStream(pInput);

	// A null function silences every level.
	ClearLogs();
	PNAudio_SetLogFunction(nullptr, nullptr);
	PNAudio_BeginFrame(nullptr);
	EXPECT_TRUE(Logs().empty());
}

TEST_F(CAudioOutputTest, ContextStartAndEnd)
{
	PeControl_FailNext("MV_PE_Init", 0x80007003, 1);
	EXPECT_EQ(PNAudio_CreateContext(), nullptr);
	EXPECT_TRUE(BLogged("3 MV_PE_Init() failed, error code 80007003\n"));
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 0);
	// Read after the failed start, so that the difference below counts the successful start alone.
	int nOsal = PeControl_OsalInitCount();

	CPNAudioStream *pStream = Create();
	ASSERT_NE(pStream, nullptr);
	EXPECT_EQ(PeControl_OsalInitCount(), nOsal + 1);
	// The input stream's pointer is dropped on purpose: freeing the context has to release it.
	ASSERT_NE(PNAudio_CreateInputStream(m_pContext, nullptr, nullptr, nullptr), nullptr);
	PNAudio_FreeContext(m_pContext);
	m_pContext = nullptr;
	EXPECT_EQ(OpenEngineObjects(), 0) << "streams and engine go with the context";
	std::vector<std::string> calls = m_pFake->Calls();
	ASSERT_GE(calls.size(), 3u);
	// The order matters: the event watch goes first, so no device event can reach the library
	// while SDL audio is shut down. 16 is SDL_INIT_AUDIO.
	EXPECT_EQ(calls[calls.size() - 3], "DelEventWatch");
	EXPECT_EQ(calls[calls.size() - 2], "AudioQuit");
	EXPECT_EQ(calls[calls.size() - 1], "QuitSubSystem(16)");
	EXPECT_FALSE(m_pFake->BWatching());
	// The stream's handle is gone with its context.
	PNAudio_FreeStream(pStream);
	EXPECT_TRUE(BLogged("is no stream of this library\n"));
}

} // namespace
