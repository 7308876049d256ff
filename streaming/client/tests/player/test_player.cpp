// The player object: Init, Update and Quit, the refresh rate and the system description.
#include "streaming/client/tests/player/playertest.h"

#include "foundation/platform.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/streamclock.h"
#include "testing/transporttest.h"

#include <cstdio>

namespace
{
// A second holder of SDL's video sub-system, so that its state can be read after the
// player's Quit; SDL counts starts, so the player's own start must be given back alone.
class CSDLVideoHolder
{
public:
	CSDLVideoHolder() { m_bStarted = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0; }
	~CSDLVideoHolder()
	{
		// A failed start took no count, so giving one back here would take away somebody else's.
		if (m_bStarted)
			SDL_QuitSubSystem(SDL_INIT_VIDEO);
	}
	bool m_bStarted;
};
} // namespace

TEST_F(CPlayerTest, InitOpensTheWindowAndQuitTwiceFreesEverythingOnce)
{
	CLogCapture log;
	ASSERT_TRUE(m_pPlayer->Init());
	EXPECT_TRUE(m_pPlayer->IsVideoPlaying());
	EXPECT_NE(m_pPlayer->m_pRenderer, nullptr);
	EXPECT_EQ(m_pPlayer->m_pOverlay, m_Platform.m_pOverlay);
	EXPECT_EQ(m_pPlayer->m_vecIconTextures.Count(), 3);
	// Slot 0 is kept empty on purpose of the layout: code that walks the icon list has to expect a
	// null entry there and real textures in slots 1 and 2.
	EXPECT_EQ(m_pPlayer->m_vecIconTextures[0], nullptr);
	EXPECT_NE(m_pPlayer->m_vecIconTextures[1], nullptr);
	EXPECT_NE(m_pPlayer->m_vecIconTextures[2], nullptr);
	// The display mode now carries the output size offered to the host.
	EXPECT_EQ(m_pPlayer->m_DisplayMode.w, m_pPlayer->m_nOutputWidth);
	EXPECT_EQ(m_pPlayer->m_DisplayMode.h, m_pPlayer->m_nOutputHeight);
	EXPECT_GT(m_pPlayer->m_nOutputWidth, 0);
	// Exactly one priority request, with the value 10, is made during the whole of Init.
	EXPECT_EQ(m_Platform.m_vecPriorities, std::vector<int>{10});
	EXPECT_EQ(log.Count("Initializing player"), 1);
	// 59.94 is 5994 / 100, the rate offered when STREAM_REFRESH_RATE gives no other.
	EXPECT_EQ(log.Count("Refresh rate: 59.94"), 1);
	EXPECT_EQ(log.Count("Initialized player"), 1);
	// No power-manager service: the host is told the box cannot suspend.
	EXPECT_TRUE(m_Session.m_Caps.has_system_can_suspend());
	EXPECT_FALSE(m_Session.m_Caps.system_can_suspend());

	m_pPlayer->Quit();
	EXPECT_FALSE(m_pPlayer->IsVideoPlaying());
	EXPECT_EQ(m_pPlayer->m_pRenderer, nullptr);
	EXPECT_EQ(m_Platform.m_nOverlaysDestroyed, 1);
	// Nobody else holds the video sub-system in this test, so the player's Quit brings SDL's count
	// down to zero.
	EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
	m_pPlayer->Quit();
	EXPECT_EQ(m_Platform.m_nOverlaysCreated, 1);
	EXPECT_EQ(m_Platform.m_nOverlaysDestroyed, 1);
	// The destructor quits a third time.
	m_pPlayer.reset();
	// The player is gone by now, so only the platform's counters can show that the destructor
	// destroyed nothing again.
	EXPECT_EQ(m_Platform.m_nOverlaysDestroyed, 1);
}

TEST_F(CPlayerTest, QuitGivesBackOnlyTheSDLStartOfInit)
{
	CSDLVideoHolder holder;
	ASSERT_TRUE(holder.m_bStarted);
	ASSERT_TRUE(m_pPlayer->Init());
	m_pPlayer->Quit();
	m_pPlayer->Quit();
	// The holder makes SDL's count 1, Init makes it 2 and the first Quit brings it back to 1. If
	// the second Quit gave a start back as well, the count would reach 0 and the holder would lose
	// its video.
	EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(CPlayerTest, ScreenSaverIsRestoredOnlyWhenInitDisabledIt)
{
	struct Case_t
	{
		const char *m_pszAllowScreenSaver;
		bool m_bEnabledBefore;
	} cases[] = {{"1", true}, {"0", false}};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszAllowScreenSaver);
		// SDL reads this hint when the video sub-system starts, so it must be set before the
		// holder is built. That is also why each case builds a holder of its own.
		SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, c.m_pszAllowScreenSaver);
		// Keeps video running after the player's Quit, so that the screen saver state can still be
		// read. Declared before the player, it is also destroyed after it.
		CSDLVideoHolder holder;
		ASSERT_TRUE(holder.m_bStarted);
		ASSERT_EQ(bool(SDL_IsScreenSaverEnabled()), c.m_bEnabledBefore);

		CPlayerProbe player(&m_Session);
		player.SetPlatform(&m_Platform);
		ASSERT_TRUE(player.Init());
		EXPECT_FALSE(SDL_IsScreenSaverEnabled());
		EXPECT_EQ(player.m_bScreenSaverWasEnabled, c.m_bEnabledBefore);
		player.Quit();
		// With \"1\" the state goes on, off, on. With \"0\" it was off from the start, and Quit
		// must not switch on what Init did not switch off.
		EXPECT_EQ(bool(SDL_IsScreenSaverEnabled()), c.m_bEnabledBefore);
	}
}

TEST_F(CPlayerTest, InitFailsWithAnUnknownVideoDriver)
{
	setenv("SDL_VIDEODRIVER", "no-such-driver", 1);
	CLogCapture log;
	EXPECT_FALSE(m_pPlayer->Init());
	EXPECT_EQ(log.Count("Couldn't initialize SDL: "), 1);
	EXPECT_FALSE(m_pPlayer->IsVideoPlaying());
	// Init stops at the SDL failure, before it asks the platform for an overlay.
	EXPECT_EQ(m_Platform.m_nOverlaysCreated, 0);
	// Quit must also be allowed after a failed Init, and must not give back a start that never
	// succeeded.
	m_pPlayer->Quit();
	EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(CPlayerTest, WithoutAnOverlayPlaneTheRendererDrawsIntoTheWindow)
{
	// A missing overlay plane is no failure: Init still succeeds, with a null m_pOverlay that
	// later code has to expect.
	m_Platform.m_bOverlayFails = true;
	ASSERT_TRUE(m_pPlayer->Init());
	EXPECT_EQ(m_pPlayer->m_pOverlay, nullptr);
	EXPECT_NE(m_pPlayer->m_pRenderer, nullptr);
	// The statistics area is then the picture's rectangle.
	EXPECT_EQ(m_pPlayer->m_rectStats.w, m_pPlayer->m_rectVideoOutput.w);
	EXPECT_EQ(m_pPlayer->m_rectStats.h, m_pPlayer->m_rectVideoOutput.h);
}

TEST(CPlayerRefreshRate, OfferedRateFollowsTheEnvironmentOnly)
{
	// The rate is offered in hundredths over a fixed denominator of 100, so \"50\" gives 5000 /
	// 100. Text that is no number, zero, negative, far too large or nan falls back to 5994, as
	// does an unset variable.
	struct Case_t
	{
		const char *m_pszValue; // null: unset
		uint32 m_unNumerator;
	} cases[] = {
		{nullptr, 5994}, {"50", 5000}, {"abc", 5994}, {"59.94", 5994}, {"120", 12000},
		{"-5", 5994},    {"0", 5994},  {"1e30", 5994}, {"nan", 5994},
	};
	SDL_DisplayMode mode{};
	mode.w = 1920;
	mode.h = 1080;
	mode.refresh_rate = 50; // the display's own rate plays no part
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszValue ? c.m_pszValue : "(unset)");
		if (c.m_pszValue)
			setenv("STREAM_REFRESH_RATE", c.m_pszValue, 1);
		else
			unsetenv("STREAM_REFRESH_RATE");
		// Cleared for each case, so that a result left over from the case before cannot pass.
		uint32 unNumerator = 0, unDenominator = 0;
		CStreamPlayer::GetDisplayRefreshRate(mode, &unNumerator, &unDenominator);
		EXPECT_EQ(unNumerator, c.m_unNumerator);
		EXPECT_EQ(unDenominator, 100u);
	}
	// The environment belongs to the whole process: a value left here would change the rate in
	// later tests that call Init.
	unsetenv("STREAM_REFRESH_RATE");
}

TEST_F(CPlayerTest, InitOffersTheRefreshRateOfTheEnvironment)
{
	setenv("STREAM_REFRESH_RATE", "50", 1);
	ASSERT_TRUE(m_pPlayer->Init());
	EXPECT_EQ(m_pPlayer->m_nRefreshRateNumerator, 5000u);
	EXPECT_EQ(m_pPlayer->m_nRefreshRateDenominator, 100u);
	unsetenv("STREAM_REFRESH_RATE");
}

TEST_F(CPlayerTest, SystemInfoTextIsExactAndKeptWhenAlreadySet)
{
	ASSERT_TRUE(m_pPlayer->Init());
	const ProcessorInfo_t &cpu = GetCPUInformation();
	char szGhz[64];
	// Repeats the conversion step by step, because the text must match to the last digit: whole
	// millions first, then single precision times 0.001, then six decimals. An m_Speed of
	// 2400000000 becomes 2400 and then \"2.400000\".
	snprintf(szGhz, sizeof(szGhz), "%f", double(float(int64(cpu.m_Speed / 1000000)) * 0.001f));
	// The text is compared exactly, tabs included: two follow \"OSType\" but one follows
	// \"PhysicalCPUCount\". A null processor id is written as an empty value. The output size and
	// the display name are only valid after Init, so the text is built before Quit.
	const std::string sExpected = std::string("\"SystemInfo\"\n{\n") +                          //
	                              "\t\"OSType\"\t\t\"" + std::to_string(int(GetOSType())) + "\"\n" + //
	                              "\t\"CPUID\"\t\t\"" + (cpu.m_szProcessorID ? cpu.m_szProcessorID : "") + "\"\n" +
	                              "\t\"CPUGhz\"\t\t\"" + szGhz + "\"\n" +
	                              "\t\"PhysicalCPUCount\"\t\"" + std::to_string(int(cpu.m_nPhysicalProcessors)) + "\"\n" +
	                              "\t\"LogicalCPUCount\"\t\"" + std::to_string(int(cpu.m_nLogicalProcessors)) + "\"\n" +
	                              "\t\"SystemRAM\"\t\t\"" + std::to_string(int(GetInstalledRAM())) + "\"\n" +
	                              "\t\"VideoVendorID\"\t\"0\"\n" +
	                              "\t\"VideoDeviceID\"\t\"0\"\n" +
	                              "\t\"VideoRevision\"\t\"0\"\n" +
	                              "\t\"VideoRAM\"\t\t\"0\"\n" +
	                              "\t\"VideoDisplayX\"\t\"" + std::to_string(m_pPlayer->m_nOutputWidth) + "\"\n" +
	                              "\t\"VideoDisplayY\"\t\"" + std::to_string(m_pPlayer->m_nOutputHeight) + "\"\n" +
	                              "\t\"VideoDisplayNameID\"\t\"" + SDL_GetDisplayName(0) + "\"\n" + "}\n";
	EXPECT_EQ(m_Session.m_Caps.system_info(), sExpected);

	m_pPlayer->Quit();
	// The capabilities belong to the session and outlive the player's Quit, so the second Init
	// finds a text already set and must leave it alone.
	m_Session.m_Caps.set_system_info("kept");
	ASSERT_TRUE(m_pPlayer->Init());
	EXPECT_EQ(m_Session.m_Caps.system_info(), "kept");
}

TEST_F(CPlayerTest, AudioAndMicrophoneHooksReachTheSessionInOrder)
{
	CLogCapture log;
	EXPECT_TRUE(m_pPlayer->BStartAudioStream(48000, 2));
	EXPECT_EQ(log.Count("Starting audio stream: frequency=48000, channels=2"), 1);
	EXPECT_EQ(m_pPlayer->GetDataAudioFormat(), k_EAudioFormatFloat);
	EXPECT_EQ(m_pPlayer->GetDataAudioFrequency(), 48000u);
	EXPECT_EQ(m_pPlayer->GetDataAudioChannels(), 2u);

	// Disabled: nothing reaches the encoder or the session.
	const float rgflSamples[4] = {0.0f, 0.5f, -0.5f, 1.0f};
	// The microphone is off until SetMicrophoneEnabled(true), so starting it is refused and
	// samples recorded meanwhile are dropped without an error.
	EXPECT_FALSE(m_pPlayer->BInitializeMicrophone(48000, 1));
	m_pPlayer->RecordAudio(reinterpret_cast<const uint8 *>(rgflSamples), int32(sizeof(rgflSamples)));
	EXPECT_TRUE(m_Session.Calls().empty());

	m_pPlayer->SetMicrophoneEnabled(true);
	// The encoder is chosen from the negotiated codec when the microphone starts, so the codec has
	// to be set before that call.
	m_Session.m_NegotiatedConfig.set_selected_audio_codec(k_EStreamAudioCodecRaw);
	EXPECT_TRUE(m_pPlayer->BInitializeMicrophone(48000, 1));
	m_pPlayer->RecordAudio(reinterpret_cast<const uint8 *>(rgflSamples), int32(sizeof(rgflSamples)));
	m_pPlayer->ShutdownMicrophone();
	const std::vector<std::string> calls = m_Session.Calls();
	ASSERT_EQ(calls.size(), 4u);
	// A new encoder ends any earlier stream first.
	EXPECT_EQ(calls[0], "StopMicrophoneStream()");
	// Finding the text at position 0 makes this a prefix test; the last argument of the call is
	// left open.
	EXPECT_EQ(calls[1].rfind("StartMicrophoneStream(" + std::to_string(int(k_EStreamAudioCodecRaw)) + ", 48000, 1, ", 0),
	          0u);
	// RecordAudio takes a size in bytes: 16 bytes of float samples go in, and 4 samples of 2 bytes
	// each come out as 8.
	EXPECT_EQ(calls[2], "SendMicrophoneData(8)"); // four 16-bit samples
	EXPECT_EQ(calls[3], "StopMicrophoneStream()");

	// An encoder that cannot start says so.
	m_Session.Clear();
	m_Session.m_NegotiatedConfig.set_selected_audio_codec(k_EStreamAudioCodecNone);
	EXPECT_FALSE(m_pPlayer->BInitializeMicrophone(48000, 1));
	// The refusal comes before the session is told of a new stream, so the host never waits for
	// data that cannot come.
	EXPECT_EQ(m_Session.Count("StartMicrophoneStream"), 0);
}

namespace
{
// An audio frame that counts its release in a counter owned by the test. It deletes itself, so it
// must be made with new and handed over to exactly one owner.
class CCountingAudioFrame : public IAudioFrame
{
public:
	CCountingAudioFrame(uint16 unFrameID, int *pnReleased) : m_unFrameID(unFrameID), m_pnReleased(pnReleased) {}
	uint16 GetFrameID() override { return m_unFrameID; }
	uint32 GetFrameTimestamp() override { return 0; }
	void *GetFrameData() override { return nullptr; }
	int32 GetFrameDataSize() const override { return 16; }
	int32 Fill(uint8 **, int32 *, bool) override { return 0; }
	void Seek(uint32) override {}
	uint32 GetDataPos() const override { return 0; }
	bool IsEmpty() const override { return true; }
	void Release() override
	{
		// Counts before deleting, since the members are gone afterwards; the counter itself lives
		// in the test and can still be read.
		++*m_pnReleased;
		delete this;
	}

private:
	uint16 m_unFrameID;
	int *m_pnReleased;
};
} // namespace

TEST_F(CPlayerTest, AudioFramesReportSkippedIdsAsLostAndFlushReleasesTheRest)
{
	int nReleased = 0;
	// Sets up a gap: 5 was the last frame finished and 8 is the current one, so 6 and 7 never
	// arrived.
	m_pPlayer->m_unLastAudioFrameID = 5;
	m_pPlayer->m_pCurrentAudio = new CCountingAudioFrame(8, &nReleased);
	m_pPlayer->AudioFrameComplete(k_EStreamFrameResultDisplayed);
	// The missing ids go first, in rising order, each with result 3; then the current frame with
	// the result passed in.
	EXPECT_EQ(m_Session.Calls(), (std::vector<std::string>{"RecordAudioFrameComplete(6, 3)", "RecordAudioFrameComplete(7, 3)",
	                                                       "RecordAudioFrameComplete(8, 1)"}));
	EXPECT_EQ(nReleased, 1);
	EXPECT_EQ(m_pPlayer->m_pCurrentAudio, nullptr);

	// Queued frames are released without a report.
	m_Session.Clear();
	m_pPlayer->PutAudioFrame(new CCountingAudioFrame(9, &nReleased));
	m_pPlayer->PutAudioFrame(new CCountingAudioFrame(10, &nReleased));
	m_pPlayer->FlushAudioStream();
	// One frame released by its completion and two by the flush. PutAudioFrame takes ownership, so
	// the test deletes nothing itself.
	EXPECT_EQ(nReleased, 3);
	EXPECT_TRUE(m_Session.Calls().empty());
}

TEST_F(CPlayerTest, RealSessionDrivesInitUpdateAndQuit)
{
	// The transport state is shared by the process, so it is reset before and after. The inner
	// block makes sure that client and player are destroyed before the second reset.
	StreamResetTransportForTest();
	{
		CStreamClient client;
		CStreamPlayer player(&client);
		player.SetPlatform(&m_Platform);
		ASSERT_TRUE(player.Init());
		EXPECT_TRUE(player.IsVideoPlaying());
		// The player fills in the client's capabilities during its own Init, before client.Init
		// runs.
		EXPECT_TRUE(client.AccessCastviewCaps().has_system_info());
		client.Init(false);
		for (int i = 0; i < 5; ++i)
		{
			client.OnThink();
			EXPECT_FALSE(player.Update());
		}
		client.Quit();
		player.Quit();
		// The player was declared last and is destroyed first, so the client must drop its pointer
		// before the block ends.
		client.SetPlayer(nullptr);
	}
	StreamResetTransportForTest();
}
