// Log filter, null handles, display scale, output-format sizes and context creation.
#include <SDL.h>

#include <functional>
#include <string>
#include <vector>

#include "media/video/PNVideoContext.h"
#include "media/video/PNVideoSystem.h"
#include "media/video/tests/pnvideo_fixture.h"

using namespace pnvideo;

namespace {

using CContextTest = CPNVideoTest;

// Log drops a message whose level is numerically below the threshold, so the test sends the same
// kinds of message under different thresholds and then removes the callback altogether.
TEST_F(CContextTest, LogLevelCallbackAndCut)
{
	PNVideo_SetLogLevel(k_EPNVideoLogError);
	Log(k_EPNVideoLogDebug, "detail\n");
	Log(k_EPNVideoLogWarning, "warning\n");
	Log(k_EPNVideoLogError, "error %d\n", 3);
	// The unknown-format warning of the resolution query stays below the load-time level.
	PeControl_SetOutputFormat(0);
	ASSERT_NE(CreateContext(), nullptr);
	int nWidth = 0, nHeight = 0;
	PNVideo_GetDisplayResolution(m_pContext, &nWidth, &nHeight);
	// One line is left out of four candidates: the debug and warning lines and the resolution
	// warning all rank below the error threshold.
	ASSERT_EQ(m_Log.Lines().size(), 1u);
	EXPECT_EQ(m_Log.Lines()[0].m_eLevel, k_EPNVideoLogError);
	EXPECT_EQ(m_Log.Lines()[0].m_sText, "error 3\n");

	PNVideo_SetLogLevel(k_EPNVideoLogWarning);
	PNVideo_GetDisplayResolution(m_pContext, &nWidth, &nHeight);
	// The same query that was silent above now logs once, which shows that the threshold is read
	// on each call.
	EXPECT_EQ(m_Log.Count("Unknown screen format 0, assuming 1080p\n"), 1);

	m_Log.Clear();
	PNVideo_SetLogLevel(k_EPNVideoLogDebug);
	// The 2000 letters and the newline overflow the message buffer. vsnprintf keeps what fits, so
	// 1023 letters arrive and the trailing newline is cut off with the rest.
	std::string sLong(2000, 'x');
	Log(k_EPNVideoLogError, "%s\n", sLong.c_str());
	ASSERT_EQ(m_Log.Lines().size(), 1u);
	EXPECT_EQ(m_Log.Lines()[0].m_sText, std::string(1023, 'x'));

	m_Log.Clear();
	// With a null callback Log returns before it formats anything. The threshold is still at debug
	// here, so the silence comes from the missing callback and not from the filter.
	PNVideo_SetLogFunction(nullptr, nullptr);
	for (int eLevel = 0; eLevel <= 3; eLevel++)
		Log((EPNVideoLog)eLevel, "silenced\n");
	// The null stream takes the error path, and the null out pointers must survive it as well.
	PNVideo_GetStreamResolution(nullptr, nullptr, nullptr);
	EXPECT_TRUE(m_Log.Lines().empty());
}

// Pins the contract for null handles: one error line that names the export, and a fixed result.
// The out parameters differ by call, so each case folds them into a single int to compare.
TEST_F(CContextTest, NullHandlesLogTheirNameAndReturn)
{
	// Non-zero starting values make a write of zero visible; had they started at 0, an untouched
	// output would pass as a cleared one.
	int nW = 7, nH = 7, nPitch = 7;
	uint32_t uPixel = 0;
	uint32_t *pPixels = &uPixel;
	struct SCase
	{
		const char *m_pszLine;
		std::function<int()> m_Call; // the call's result, or 0 when it has none
		int m_nResult;
	};
	// Sizes are packed as width * 10 + height. A call that clears both gives 0, where untouched
	// sevens would give 77. The stream resolution query must leave its outputs alone, so 4 and 5
	// come back as 45. The overlay pixel case gives 0 when the pointer is null and the pitch is 0.
	const SCase k_rgCases[] = {
		{ "PNVideo_GetDisplayResolution: passed NULL context\n",
		  [&] { PNVideo_GetDisplayResolution(nullptr, &nW, &nH); return nW * 10 + nH; }, 0 },
		{ "PNVideo_CreateOverlay: passed NULL context\n", [] { return PNVideo_CreateOverlay(nullptr, 8, 8) ? 1 : 0; }, 0 },
		{ "PNVideo_CreateStream: passed NULL context\n",
		  [] { return PNVideo_CreateStream(nullptr, k_EPNVideoFormatH264, true) ? 1 : 0; }, 0 },
		{ "PNVideo_GetOverlaySize: passed NULL overlay\n",
		  [&] { nW = nH = 7; PNVideo_GetOverlaySize(nullptr, &nW, &nH); return nW * 10 + nH; }, 0 },
		{ "PNVideo_GetOverlayPixels: passed NULL overlay\n",
		  [&] { PNVideo_GetOverlayPixels(nullptr, &pPixels, &nPitch); return (pPixels ? 1 : 0) + nPitch; }, 0 },
		{ "PNVideo_SetOverlayDisplayFullscreen: passed NULL overlay\n", [] { PNVideo_SetOverlayDisplayFullscreen(nullptr); return 0; }, 0 },
		{ "PNVideo_SetOverlayDisplayArea: passed NULL overlay\n", [] { PNVideo_SetOverlayDisplayArea(nullptr, 0, 0, 1, 1); return 0; }, 0 },
		{ "PNVideo_ShowOverlay: passed NULL overlay\n", [] { PNVideo_ShowOverlay(nullptr); return 0; }, 0 },
		{ "PNVideo_HideOverlay: passed NULL overlay\n", [] { PNVideo_HideOverlay(nullptr); return 0; }, 0 },
		{ "PNVideo_FreeOverlay: passed NULL overlay\n", [] { PNVideo_FreeOverlay(nullptr); return 0; }, 0 },
		{ "PNVideo_SetStreamVideoTransferMatrix: passed NULL stream\n",
		  [] { PNVideo_SetStreamVideoTransferMatrix(nullptr, k_EPNVideoTransferMatrix1); return 0; }, 0 },
		{ "PNVideo_SetStreamTargetFramerate: passed NULL stream\n", [] { PNVideo_SetStreamTargetFramerate(nullptr, 60, 1); return 0; }, 0 },
		{ "PNVideo_SetStreamTargetBitrate: passed NULL stream\n", [] { PNVideo_SetStreamTargetBitrate(nullptr, 1000); return 0; }, 0 },
		{ "PNVideo_GetStreamResolution: passed NULL stream\n",
		  [&] { nW = 4; nH = 5; PNVideo_GetStreamResolution(nullptr, &nW, &nH); return nW * 10 + nH; }, 45 },
		{ "PNVideo_BeginFrame: passed NULL stream\n", [] { return PNVideo_BeginFrame(nullptr, 10); }, -1 },
		{ "PNVideo_WriteFrameData: passed NULL stream\n", [] { return PNVideo_WriteFrameData(nullptr, "x", 1); }, -1 },
		{ "PNVideo_SubmitFrame: passed NULL stream\n", [] { return PNVideo_SubmitFrame(nullptr); }, -1 },
		{ "PNVideo_GetQueuedVideoMS: passed NULL stream\n", [] { return PNVideo_GetQueuedVideoMS(nullptr); }, 0 },
		{ "PNVideo_FreeStream: passed NULL stream\n", [] { PNVideo_FreeStream(nullptr); return 0; }, 0 },
	};
	for (const SCase &c : k_rgCases)
	{
		// Clearing per case lets the count below demand exactly one line from this call.
		m_Log.Clear();
		EXPECT_EQ(c.m_Call(), c.m_nResult) << c.m_pszLine;
		auto lines = m_Log.Lines();
		ASSERT_EQ(lines.size(), 1u) << c.m_pszLine;
		EXPECT_EQ(lines[0].m_sText, c.m_pszLine);
		EXPECT_EQ(lines[0].m_eLevel, k_EPNVideoLogError);
	}
	m_Log.Clear();
	// Freeing a null context is silent, unlike freeing a null overlay or stream, so cleanup code
	// may call it without a check.
	PNVideo_FreeContext(nullptr);
	EXPECT_TRUE(m_Log.Lines().empty());
	EXPECT_EQ(PeControl_CallCount(nullptr), 0);
}

TEST_F(CContextTest, DisplayScaleFile)
{
	struct SCase
	{
		const char *m_pszContent; // null: no file
		float m_flScale;
	};
	// Missing, empty, zero, non-numeric and non-finite content all fall back to 1.0. Parsing stops
	// at the first line: "1.1 and more" gives 1.1 and the 0.8 after it is ignored, while an empty
	// first line gives 1.0 even though 0.8 follows. A value of 2 comes back unclamped.
	const SCase k_rgCases[] = {
		{ nullptr, 1.0f }, { "", 1.0f }, { "0\n", 1.0f }, { "abc\n", 1.0f }, { "0.9\n", 0.9f }, { "2", 2.0f },
		{ "1.1 and more\n0.8\n", 1.1f }, { "nan\n", 1.0f }, { "inf\n", 1.0f }, { "\n0.8\n", 1.0f },
	};
	std::string sPath = m_sRoot + "/scale.txt";
	for (const SCase &c : k_rgCases)
	{
		// Removes the previous case's file, so that the null case really finds none.
		std::filesystem::remove(sPath);
		if (c.m_pszContent)
			std::ofstream(sPath) << c.m_pszContent;
		EXPECT_FLOAT_EQ(ReadDisplayScale(sPath.c_str()), c.m_flScale) << (c.m_pszContent ? c.m_pszContent : "(none)");
	}
	// The context reads it under the device root.
	WriteDisplayScale("0.9\n");
	// The scale file is written before the context is created, under the root that SetUp exported
	// in PONTIS_ROOT.
	ASSERT_NE(CreateContext(), nullptr);
	EXPECT_FLOAT_EQ(m_pContext->GetDisplayScale(), 0.9f);
}

// Sweeps the full range of the 8-bit format code, so gaps between known codes, such as 11, 20 and
// 24, are checked too.
TEST_F(CContextTest, OutputFormatSizes)
{
	ASSERT_NE(CreateContext(), nullptr);
	// Returns the size for a known code and 0 x 0 for an unknown one. The zero width is the marker
	// that the loop turns into the 1080p fallback plus a warning.
	auto expected = [](int nCode) -> std::pair<int, int> {
		for (int c : { 5, 6, 8, 9 })
			if (c == nCode)
				return { 720, 480 };
		for (int c : { 7, 10 })
			if (c == nCode)
				return { 720, 576 };
		for (int c : { 12, 13, 14, 15, 16, 32 })
			if (c == nCode)
				return { 1280, 720 };
		for (int c : { 17, 18, 19, 21, 22, 23, 25, 26, 27, 33 })
			if (c == nCode)
				return { 1920, 1080 };
		return { 0, 0 };
	};
	for (int nCode = 0; nCode <= 255; nCode++)
	{
		m_Log.Clear();
		PeControl_SetOutputFormat((uint8_t)nCode);
		// Starts at -1 so that a query which writes nothing fails the comparison.
		int nWidth = -1, nHeight = -1;
		PNVideo_GetDisplayResolution(m_pContext, &nWidth, &nHeight);
		auto size = expected(nCode);
		bool bKnown = size.first != 0;
		if (!bKnown)
			size = { 1920, 1080 };
		EXPECT_EQ(nWidth, size.first) << nCode;
		EXPECT_EQ(nHeight, size.second) << nCode;
		// A known 1080p code and an unknown code yield the same 1920 x 1080, so the warning alone
		// tells them apart: code 17 must log none, code 20 exactly one.
		EXPECT_EQ(m_Log.Count("Unknown screen format " + std::to_string(nCode) + ", assuming 1080p\n"), bKnown ? 0 : 1)
		    << nCode;
	}
	// A failed query keeps the code it preset (0) and still yields a size.
	PeControl_SetOutputFormat(12);
	// Code 12 would give 1280 x 720 if the query succeeded. Getting 1920 x 1080 therefore shows
	// that the failed call's preset 0 went through the unknown-format fallback.
	PeControl_FailNext("MV_PE_VOutGetCPCBResolution", MV_PE_ERROR_STATE, 1);
	m_Log.Clear();
	int nWidth = 0, nHeight = 0;
	PNVideo_GetDisplayResolution(m_pContext, &nWidth, &nHeight);
	EXPECT_EQ(nWidth, 1920);
	EXPECT_EQ(nHeight, 1080);
	EXPECT_EQ(m_Log.Count("MV_PE_VOutGetResolution() failed, error code 0x80007004\n"), 1);
}

// Fails creation at one step per case and checks that whatever the earlier steps acquired has been
// released again.
TEST_F(CContextTest, CreateFailureAtEachStepLeavesNothingOpen)
{
	struct SCase
	{
		const char *m_pszFail; // engine call to fail, or null to fail SDL
		const char *m_pszLine;
	};
	const SCase k_rgCases[] = {
		{ nullptr, "Couldn't initialize SDL: " },
		{ "MV_PE_Init", "MV_PE_Init() failed, error code 80007003\n" },
		{ "MV_PE_GFX_Open", "MV_PE_GFX_Open(MV_PE_CHANNEL_GRAPHICS) failed, error code 0x80007003\n" },
	};
	// Copied into a string because a later setenv may invalidate the pointer that getenv returned.
	std::string sDriver = getenv("SDL_VIDEODRIVER") ? getenv("SDL_VIDEODRIVER") : "";
	for (const SCase &c : k_rgCases)
	{
		PeControl_Reset();
		m_Log.Clear();
		if (c.m_pszFail)
			PeControl_FailNext(c.m_pszFail, MV_PE_ERROR_NO_MEMORY, 1);
		else
			setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
		EXPECT_EQ(PNVideo_CreateContext(), nullptr);
		// Restored right after the attempt, so the driver name that cannot load affects neither
		// the next cases nor the good context at the end.
		setenv("SDL_VIDEODRIVER", sDriver.c_str(), 1);
		auto lines = m_Log.Lines();
		ASSERT_EQ(lines.size(), 1u);
		// rfind from position 0 is a prefix test. SDL appends its own error text to the first
		// case's line, so an exact match is not possible there.
		EXPECT_EQ(lines[0].m_sText.rfind(c.m_pszLine, 0), 0u) << lines[0].m_sText;
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0) << c.m_pszLine;
		// SDL counts references to a subsystem, so 0 here means the start was matched by a stop
		// even when a later engine step failed.
		EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u) << c.m_pszLine;
	}
	// And a good context afterwards still comes up.
	ASSERT_NE(CreateContext(), nullptr);
	EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// Records the library's SDL calls; the start fails while m_bFailInit is set.
struct SFakeSDL
{
	// The members are static because the table holds plain function pointers, which carry no
	// object to record into. Tests must therefore clear them before use.
	static inline std::vector<std::string> s_Calls;
	static inline bool s_bFailInit = false;
	static int InitSubSystem(Uint32 unFlags)
	{
		s_Calls.push_back("Init(" + std::to_string(unFlags) + ")");
		return s_bFailInit ? -1 : 0;
	}
	static void QuitSubSystem(Uint32 unFlags) { s_Calls.push_back("Quit(" + std::to_string(unFlags) + ")"); }
	static const char *GetError() { return "no display"; }
	// Static storage keeps the table alive for as long as the library may hold its address.
	static constexpr CSDLFunctions k_Functions = { InitSubSystem, QuitSubSystem, GetError };
};

// Each context makes its own start and stop call, leaving the reference counting to SDL. The 32 in
// the expected strings is SDL_INIT_VIDEO.
TEST_F(CContextTest, VideoSubsystemStartsAndStopsOncePerContext)
{
	SFakeSDL::s_Calls.clear();
	SFakeSDL::s_bFailInit = false;
	SetSDLFunctions(&SFakeSDL::k_Functions);
	// Both contexts stay in locals and are freed below, so m_pContext remains null and TearDown
	// has nothing to free.
	CPNVideoContext *pFirst = PNVideo_CreateContext();
	CPNVideoContext *pSecond = PNVideo_CreateContext();
	ASSERT_NE(pFirst, nullptr);
	ASSERT_NE(pSecond, nullptr);
	PNVideo_FreeContext(pFirst);
	PNVideo_FreeContext(pSecond);
	EXPECT_EQ(SFakeSDL::s_Calls, (std::vector<std::string>{ "Init(32)", "Init(32)", "Quit(32)", "Quit(32)" }));

	SFakeSDL::s_Calls.clear();
	SFakeSDL::s_bFailInit = true;
	m_Log.Clear();
	EXPECT_EQ(PNVideo_CreateContext(), nullptr);
	// A start that failed must not be followed by a stop, which would unbalance SDL's count for
	// other users of the subsystem.
	EXPECT_EQ(SFakeSDL::s_Calls, std::vector<std::string>{ "Init(32)" });
	EXPECT_EQ(m_Log.Count("Couldn't initialize SDL: no display\n"), 1);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
	// The table pointer is shared by the whole process, so the real functions go back before the
	// next test runs.
	SetSDLFunctions(nullptr);
}

// Frees the context while its overlay and stream are still alive, without freeing either one
// first; the context has to tear both down itself.
TEST_F(CContextTest, FreeWithShownOverlayAndRunningStream)
{
	ASSERT_NE(CreateContext(), nullptr);
	// Kept aside because the context is gone by the time the arguments of the screen clear are
	// compared.
	MV_PE_HANDLE hEngine = m_pContext->GetEngine();
	CPNVideoOverlay *pOverlay = PNVideo_CreateOverlay(m_pContext, 64, 32);
	CPNVideoStream *pStream = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	ASSERT_NE(pOverlay, nullptr);
	ASSERT_NE(pStream, nullptr);
	PNVideo_ShowOverlay(pOverlay);
	PeControlLayerInfo layer;
	ASSERT_EQ(PeControl_GetShownLayer(0, &layer), 1);

	PeControlEngineInfo info;
	ASSERT_EQ(PeControl_GetEngineInfo(hEngine, &info), 0);
	PNVideo_FreeContext(m_pContext);
	// Cleared so that TearDown does not free the same context twice.
	m_pContext = nullptr;
	EXPECT_EQ(PeControl_GetShownLayer(0, &layer), 0);
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_CommitLayer"), 1); // the overlay hid itself
	// One flush and one removal show that the stream went through its orderly shutdown once.
	EXPECT_EQ(PeControl_CallCount("MV_PE_Flush"), 1);
	EXPECT_EQ(PeControl_CallCount("MV_PE_StreamRemove"), 1);
	char szArgs[64];
	ASSERT_GT(PeControl_GetLastCallArgs("MV_PE_ClearScreen", szArgs, sizeof(szArgs)), 0);
	EXPECT_EQ(std::string(szArgs), std::to_string(hEngine) + ", 1");
	EXPECT_EQ(PeControl_CallCount("MV_PE_Remove"), 1);
	// Counts objects of every kind, so a leftover buffer, source, stream or layer would show here.
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
	EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

} // namespace
