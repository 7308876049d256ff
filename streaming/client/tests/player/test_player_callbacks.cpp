// The session's callbacks into the player, against the recording session: host requests,
// stream start and stop, the USB sharing flow with a stand-in "usb_sharing.sh", errors.
#include "streaming/client/tests/player/playertest.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/netadr.h"
#include "streaming/client/playercallbacks.h"
#include "streaming/common/streamclock.h"
#include "testing/fakedevice.h"

namespace {

// Makes inner state of the player public by using-declarations, so the tests can read it and set
// it up directly.
class CCallbackProbe : public CPlayerProbe
{
public:
	using CPlayerProbe::CPlayerProbe;

	using CStreamPlayer::m_bHardwareDecoding;
	using CStreamPlayer::m_bKalimoReady;
	using CStreamPlayer::m_bKalimoRequested;
	using CStreamPlayer::m_bShowStats;
	using CStreamPlayer::m_bSpectatorMode;
	using CStreamPlayer::m_bStatsEnabled;
	using CStreamPlayer::m_KalimoManager;
	using CStreamPlayer::m_nFramerateLimiters;
	using CStreamPlayer::m_pIcon;
	using CStreamPlayer::m_strTitle;
	using CStreamPlayer::m_tStreamStart;
	using CStreamPlayer::m_unLatencyTestInputMark;
};

// Gives the name that starts each shared device's id, with the same fallback text when the system
// has no name to give.
std::string HostName()
{
	// Zeroed, with the last byte kept out of the call, because gethostname need not end a
	// shortened name with a zero.
	char sz[128] = {};
	if (gethostname(sz, sizeof(sz) - 1) != 0 || !sz[0])
		return "pontis";
	return sz;
}

// Calls except those of the statistics toggle, which belong to the input code.
std::vector<std::string> CallsWithoutStatsToggle(const CRecordingPlayerSession &session)
{
	std::vector<std::string> calls;
	for (const std::string &s : session.Calls())
		if (s.rfind("SetSendFullFrameStats", 0) != 0)
			calls.push_back(s);
	return calls;
}

class CPlayerCallbackTest : public CPlayerTest
{
protected:
	void SetUp() override
	{
		CPlayerTest::SetUp();
		// The sharing preferences and the USB devices live in a root of their own, read when
		// the player is built: start afresh there.
		m_pPlayer.reset();
		// Has to be set while no player exists: the base SetUp has already built one that read its
		// preferences elsewhere, so that one is dropped first and a new one is made at the end.
		setenv("PONTIS_ROOT", m_Root.Path().c_str(), 1);
		ASSERT_TRUE(m_Root.BWriteFile("/mnt/config/system/kalimo_devices.txt", "0x046d 0xc294 1\n"));
		ASSERT_TRUE(m_Tools.BAddRecordingTool("usb_sharing.sh"));
		m_pPlayer = std::make_unique<CCallbackProbe>(&m_Session);
		// The platform was given to the player just thrown away, so the new one needs it again.
		m_pPlayer->SetPlatform(&m_Platform);
	}
	// The cast holds only because SetUp stored a CCallbackProbe in m_pPlayer; a test that puts
	// another type there must not call this.
	CCallbackProbe &Player() { return static_cast<CCallbackProbe &>(*m_pPlayer); }
	bool BAddDevice(const std::string &name, const char *pszVendor, const char *pszProduct)
	{
		// The device's address follows from its name, as the tests below rely on: \"1-2\" becomes
		// 12 and \"1-4\" becomes 14.
		return m_Root.BAddUsbDevice(name, {{"idVendor", pszVendor},
		                                   {"idProduct", pszProduct},
		                                   {"bDeviceClass", "00"},
		                                   {"manufacturer", "Maker"},
		                                   {"product", "Wheel " + name}});
	}

	CFakeDeviceRoot m_Root;
	CFakeToolDir m_Tools;
};

TEST_F(CPlayerCallbackTest, HostRequestsTable)
{
	CScopedFakeStreamTimestamp clock(1234u * TIMESTAMP_ONE_SECOND);
	m_Session.m_unLatencyTestMark = 77;
	// Read once before the table runs, because the second row switches the player to the other
	// value.
	const bool bDecoding = Player().m_bHardwareDecoding;

	// One step: an action, the exact session calls it must cause, and an optional check of the
	// player's state. A null m_fnCheck means that the calls alone are checked.
	struct Row_t
	{
		const char *m_pszName;
		std::function<void(CCallbackProbe &)> m_fnAct;
		std::vector<std::string> m_vecCalls;
		std::function<void(CCallbackProbe &)> m_fnCheck;
	};
	// The rows share one player and run in order, so state carries over and moving a row can break
	// later ones. The limiter rows show bit 0x20 being removed: 0x21 leaves 0x01 and 0x7F leaves
	// 0x5F.
	const Row_t rgRows[] = {
	    {"configuration with the same decoding",
	     [&](CCallbackProbe &p) {
		     CCastviewConfig config;
		     config.set_enable_hardware_decoding(bDecoding);
		     p.SetCastviewConfig(config);
	     },
	     {},
	     [&](CCallbackProbe &p) { EXPECT_EQ(bDecoding, p.m_bHardwareDecoding); }},
	    {"configuration with other decoding",
	     [&](CCallbackProbe &p) {
		     CCastviewConfig config;
		     config.set_enable_hardware_decoding(!bDecoding);
		     p.SetCastviewConfig(config);
	     },
	     {"ResetVideoDecoder()"},
	     [&](CCallbackProbe &p) { EXPECT_EQ(!bDecoding, p.m_bHardwareDecoding); }},
	    {"configuration switching the overlay on",
	     [&](CCallbackProbe &p) {
		     CCastviewConfig config;
		     // Repeats the decoding value the row before has set, so this configuration changes
		     // the overlay only and no decoder reset is expected.
		     config.set_enable_hardware_decoding(!bDecoding);
		     config.set_enable_performance_overlay(true);
		     p.SetCastviewConfig(config);
	     },
	     {},
	     [](CCallbackProbe &p) { EXPECT_TRUE(p.m_bStatsEnabled); }},
	    {"target framerate keeps every limiter but the game's",
	     [](CCallbackProbe &p) { p.SetTargetFramerate(60, 1, 0x21); },
	     {},
	     [](CCallbackProbe &p) { EXPECT_EQ(0x01, p.m_nFramerateLimiters); }},
	    {"target framerate without a denominator", [](CCallbackProbe &p) { p.SetTargetFramerate(60, 0, 0x7F); }, {},
	     [](CCallbackProbe &p) { EXPECT_EQ(0x5F, p.m_nFramerateLimiters); }},
	    {"calibration colour", [](CCallbackProbe &p) { p.OVRCalibrateColor(OVR::Color(255, 255, 255, 255)); },
	     {"SendLatencyTest(255, 255, 255, 255)"},
	     [](CCallbackProbe &p) { EXPECT_EQ(77, p.m_unLatencyTestInputMark); }},
	    {"test colour",
	     [](CCallbackProbe &p) {
		     // The row before left 77 here, so it is cleared to show that this call sets the mark
		     // itself.
		     p.m_unLatencyTestInputMark = 0;
		     p.OVRStartLatencyTest(OVR::Color(1, 2, 3, 4));
	     },
	     {"SendLatencyTest(1, 2, 3, 4)"},
	     [](CCallbackProbe &p) { EXPECT_EQ(77, p.m_unLatencyTestInputMark); }},
	    {"latency result",
	     [](CCallbackProbe &p) {
		     p.m_unLatencyTestInputMark = 5;
		     p.OVRLatencyTestResult(87);
	     },
	     {"SendLatencyTest(0, 0, 0, 0)"},
	     [](CCallbackProbe &p) { EXPECT_EQ(5, p.m_unLatencyTestInputMark) << "the mark is not replaced"; }},
	    {"spectator mode", [](CCallbackProbe &p) { p.SetSpectatorMode(true); }, {},
	     [](CCallbackProbe &p) { EXPECT_TRUE(p.m_bSpectatorMode); }},
	    {"title with format characters", [](CCallbackProbe &p) { p.SetTitle("%s%n%d"); }, {},
	     [](CCallbackProbe &p) { EXPECT_STREQ("%s%n%d [Streaming]", p.m_strTitle.String()); }},
	    {"title null", [](CCallbackProbe &p) { p.SetTitle(nullptr); }, {},
	     [](CCallbackProbe &p) { EXPECT_STREQ(" [Streaming]", p.m_strTitle.String()); }},
	    {"icon of no size", [](CCallbackProbe &p) { p.SetIcon(0, 4, nullptr); }, {},
	     [](CCallbackProbe &p) { EXPECT_EQ(nullptr, p.m_pIcon); }},
	    {"video modes",
	     [](CCallbackProbe &p) {
		     CNegotiatedConfig config;
		     p.m_DisplayMode.w = 1280;
		     p.m_DisplayMode.h = 720;
		     p.m_nRefreshRateNumerator = 5994;
		     p.m_nRefreshRateDenominator = 100;
		     p.GetVideoModes(&config);
		     // A failed ASSERT inside a lambda leaves only the lambda; the loop goes on with the
		     // remaining checks and rows.
		     ASSERT_EQ(1, config.available_video_modes_size());
		     const CStreamVideoMode &mode = config.available_video_modes(0);
		     EXPECT_EQ(1280u, mode.width());
		     EXPECT_EQ(720u, mode.height());
		     EXPECT_EQ(5994u, mode.refresh_rate_numerator());
		     EXPECT_EQ(100u, mode.refresh_rate_denominator());
	     },
	     {}, nullptr},
	    {"overlay, rumble, gamma without a window, activity and suspend without a bus",
	     [](CCallbackProbe &p) {
		     // Init has not run, so there is no window or renderer. Each of these calls must
		     // return quietly and send nothing to the session.
		     p.OverlayEnabled(true);
		     p.SetGamepadRumble(0, 100, 200);
		     // Three colour channels of 256 entries each.
		     uint16 rgunRamp[768] = {};
		     p.SetGammaRamp(rgunRamp);
		     p.SetActivity(k_EStreamActivityIdle);
		     p.SuspendSystem();
		     p.PrepareWindow(nullptr);
		     p.OnDeviceRemoved(nullptr);
	     },
	     {}, nullptr},
	};
	for (const Row_t &row : rgRows)
	{
		SCOPED_TRACE(row.m_pszName);
		// Each row is judged by its own calls alone, although the player's state is kept.
		m_Session.Clear();
		row.m_fnAct(Player());
		EXPECT_EQ(row.m_vecCalls, CallsWithoutStatsToggle(m_Session));
		if (row.m_fnCheck)
			row.m_fnCheck(Player());
	}
}

TEST_F(CPlayerCallbackTest, WindowTitleAndIconFollowTheHost)
{
	ASSERT_TRUE(Player().Init());
	// A percent sign in a title must come through unchanged, so the title may not be used as a
	// format string.
	Player().SetTitle("Game 100%");
	EXPECT_STREQ("Game 100% [Streaming]", SDL_GetWindowTitle(Player().m_pWindow));

	// 2x1 pixels, BGRA in memory (ARGB words).
	const uint8 rgubImage[8] = {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0x80};
	Player().SetIcon(2, 1, rgubImage);
	SDL_Surface *pIcon = Player().m_pIcon;
	ASSERT_NE(nullptr, pIcon);
	EXPECT_EQ(2, pIcon->w);
	Uint8 r, g, b, a;
	// The second pixel's bytes 40 50 60 80 form the little-endian word 0x80605040: alpha 0x80, red
	// 0x60, green 0x50, blue 0x40. With a single row, index 1 needs no regard for the pitch.
	SDL_GetRGBA(static_cast<const Uint32 *>(pIcon->pixels)[1], pIcon->format, &r, &g, &b, &a);
	EXPECT_EQ(0x60, r);
	EXPECT_EQ(0x50, g);
	EXPECT_EQ(0x40, b);
	EXPECT_EQ(0x80, a);
	Player().SetIcon(1, 1, rgubImage);
	EXPECT_NE(pIcon, Player().m_pIcon) << "a new icon replaces the old";

	uint16 rgunRamp[768];
	// A straight ramp for each channel: entry 0 is 0 and entry 255 is 255 * 257 = 65535.
	for (int i = 0; i < 768; ++i)
		rgunRamp[i] = uint16((i % 256) * 257);
	Player().SetGammaRamp(rgunRamp); // the dummy display has no gamma: ignored
	Player().Quit();
}

TEST_F(CPlayerCallbackTest, StreamStartUploadsAndRemovesTheSystemLogs)
{
	ASSERT_TRUE(m_Root.BWriteFile("/var/log/system_reset.log", "reset\n"));
	ASSERT_TRUE(m_Root.BWriteFile("/var/log/system_debug.log", "debug\n"));
	// Set beforehand to show that a stream start clears it.
	Player().SetSpectatorMode(true);
	// The session's overlay setting is what makes the start switch the statistics on.
	m_Session.m_bPerformanceOverlay = true;

	// Taken in whole seconds before the start, so the comparison below holds even when both fall
	// in the same second.
	const int32 tBefore = int32(time(nullptr));
	Player().OnStreamStarted();
	const std::vector<std::string> uploads = {"UploadLog(1, " + m_Root.PathOf("/var/log/system_reset.log") + ", 1)",
	                                          "UploadLog(2, " + m_Root.PathOf("/var/log/system_debug.log") + ", 1)"};
	EXPECT_EQ(uploads, m_Session.CallsStartingWith("UploadLog"));
	// The session removes each once the host has all of it.
	EXPECT_TRUE(m_Root.BExists("/var/log/system_reset.log"));
	EXPECT_TRUE(m_Root.BExists("/var/log/system_debug.log"));
	EXPECT_FALSE(Player().m_bSpectatorMode);
	EXPECT_TRUE(Player().m_bStatsEnabled);
	EXPECT_GE(Player().m_tStreamStart, tBefore);

	// Missing logs: the upload is still asked for (the session skips what it cannot open).
	m_Session.Clear();
	Player().OnStreamStarted();
	EXPECT_EQ(2, m_Session.Count("UploadLog"));
}

TEST_F(CPlayerCallbackTest, UsbSharingIsRequestedOnceAndEachSharedDeviceOfferedInOrder)
{
	ASSERT_TRUE(BAddDevice("1-1", "046d", "c294"));
	ASSERT_TRUE(BAddDevice("1-2", "1234", "5678")); // not marked for sharing
	ASSERT_TRUE(BAddDevice("1-3", "046d", "c29a")); // shared through its equivalence
	const std::string host = HostName();

	Player().OnStreamStarted();
	// Drops the log uploads of the stream start, so that only the sharing calls remain to be
	// compared.
	m_Session.Clear();
	Player().m_KalimoManager.CheckDevices();
	EXPECT_EQ(std::vector<std::string>{"SendKalimoRequest()"}, m_Session.Calls()) << "one request per stream";
	// The script must wait for the host's answer; asking alone does not start the sharing server.
	EXPECT_TRUE(m_Tools.Calls("usb_sharing.sh").empty());

	m_Session.Clear();
	// The host's answer starts the server and then offers every shared device found so far.
	Player().KalimoReady();
	EXPECT_EQ(std::vector<std::string>{"start"}, m_Tools.Calls("usb_sharing.sh"));
	// In the order of the manager's list, which is the order the scan found them.
	std::vector<std::string> shared;
	const CUtlVector<KalimoDevice_t> &devices = Player().m_KalimoManager.GetDeviceList();
	// The list holds all devices found, shared or not, so the loop below leaves out address 12,
	// the unmarked \"1-2\".
	ASSERT_EQ(3, devices.Count());
	for (int i = 0; i < devices.Count(); ++i)
		if (devices[i].m_nAddress != 12)
			shared.push_back("SendKalimoShareDevice(" + host + "." + std::to_string(devices[i].m_nAddress) + ")");
	EXPECT_EQ(shared, m_Session.Calls());

	// Plugged in while sharing: offered at once, no second request.
	ASSERT_TRUE(BAddDevice("1-4", "046d", "c294"));
	m_Session.Clear();
	Player().m_KalimoManager.CheckDevices();
	// Only the new device is named: 11 and 13 were offered before and are not offered twice.
	EXPECT_EQ(std::vector<std::string>{"SendKalimoShareDevice(" + host + ".14)"}, m_Session.Calls());

	Player().OnStreamStopped();
	EXPECT_EQ((std::vector<std::string>{"start", "stop"}), m_Tools.Calls("usb_sharing.sh"));

	// The next stream asks again.
	Player().OnStreamStarted();
	// The start clears both flags but sends no request itself; that comes with the next device
	// check.
	EXPECT_FALSE(Player().m_bKalimoRequested);
	EXPECT_FALSE(Player().m_bKalimoReady);
	m_Session.Clear();
	Player().m_KalimoManager.CheckDevices();
	EXPECT_EQ(1, m_Session.Count("SendKalimoRequest"));
	// Shared devices are already known, but they are held back until the host has answered the new
	// request.
	EXPECT_EQ(0, m_Session.Count("SendKalimoShareDevice"));
}

TEST_F(CPlayerCallbackTest, NoSharedDeviceNoRequest)
{
	ASSERT_TRUE(BAddDevice("2-1", "1234", "5678"));
	Player().OnStreamStarted();
	Player().m_KalimoManager.CheckDevices();
	EXPECT_EQ(0, m_Session.Count("SendKalimoRequest"));
	// Ready without a request: the sharing server is not started.
	Player().KalimoReady();
	EXPECT_EQ(0, m_Session.Count("SendKalimoShareDevice"));
	EXPECT_TRUE(m_Tools.Calls("usb_sharing.sh").empty());
	// An answer nobody asked for is ignored altogether, so the flag stays down and cannot let a
	// later device through.
	EXPECT_FALSE(Player().m_bKalimoReady);
}

TEST(PlayerStreamError, MessagesByResult)
{
	CRecordingPlayerSession session;
	netadr_t host;
	host.SetIP(10, 0, 0, 5);
	host.SetPort(27031);
	// Rendered at run time, so the test does not depend on how an unset address is written. It
	// must stay alive as long as the table, which keeps a pointer to its text.
	const std::string unset = std::string("Couldn't connect to ") + CUtlNetAdrRender(netadr_t()).String();
	const struct
	{
		EStreamResult m_eResult;
		bool m_bServer;
		const char *m_pszMessage; // null: nothing shown
	} rgCases[] = {
	    {k_EStreamResultNone, false, nullptr},
	    {k_EStreamResultUnexpectedError, false, "Unexpected error"},
	    {k_EStreamResultNoHostFound, false, "Couldn't find a streaming game for your account on the local network."},
	    {k_EStreamResultConnectionFailed, true, "Couldn't connect to 10.0.0.5:27031"},
	    {k_EStreamResultConnectionFailed, false, unset.c_str()},
	    {k_EStreamResultClientOutOfDate, false, "The castview is out of date."},
	    {k_EStreamResultHostOutOfDate, false, "The streaming server is out of date."},
	    {k_EStreamResultAuthenticationFailed, false, "Authentication failed."},
	    {EStreamResult(0), false, nullptr},
	    {EStreamResult(15), false, nullptr}, // the largest value the enumeration holds
	};
	for (const auto &c : rgCases)
	{
		// The server list decides which address the connection message shows, so a host from the
		// case before must not remain.
		session.m_vecServers.clear();
		if (c.m_bServer)
			session.m_vecServers.push_back(host);
		CUtlString sMessage;
		const bool bShown = BGetStreamErrorMessage(c.m_eResult, &session, &sMessage);
		// The return value tells whether there is anything to show; results without a message, and
		// values the table of messages does not know, give false.
		EXPECT_EQ(c.m_pszMessage != nullptr, bShown) << int(c.m_eResult);
		if (c.m_pszMessage)
		{
			EXPECT_STREQ(c.m_pszMessage, sMessage.String()) << int(c.m_eResult);
		}
	}

	// The renderer message ends with SDL's current error text, so that text is set just before the
	// call and the case stands outside the table.
	SDL_SetError("no renderer here");
	CUtlString sMessage;
	ASSERT_TRUE(BGetStreamErrorMessage(k_EStreamResultRendererFailed, &session, &sMessage));
	EXPECT_STREQ("Couldn't create renderer: no renderer here", sMessage.String());
}

} // namespace
