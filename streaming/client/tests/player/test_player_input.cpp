// The player's input pass against a recording session, with SDL's dummy video driver,
// events pushed into SDL's queue and virtual game controllers.
#include "streaming/client/tests/player/playertest.h"
#include "streaming/common/streamclock.h"
#include "testing/virtualpad.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Stands in for the millisecond ticks of the gamepad manager, apart from m_Clock, which paces the
// input pass. It is static and keeps its value from one test to the next, so AttachPad sets it to
// a fixed number rather than adding to what is there.
uint32 s_unTicks = 0;
uint32 TestTicks() { return s_unTicks; }

// The player's input members in reach of the tests.
class CInputProbe : public CPlayerProbe
{
public:
	using CPlayerProbe::CPlayerProbe;
	using CStreamPlayer::SendPendingMouseMotion;
	using CStreamPlayer::UpdateInput;
	using CStreamPlayer::WarpMouse;
	using CStreamPlayer::m_bLocalMouseMotion;
	using CStreamPlayer::m_bQuitRequested;
	using CStreamPlayer::m_bShowStats;
	using CStreamPlayer::m_bSpectatorMode;
	using CStreamPlayer::m_bStatsEnabled;
	using CStreamPlayer::m_GamepadManager;
};

// Fixture for the input tests. The helpers put SDL events into the queue, Pass moves the fake
// clock on and lets UpdateInput drain them, and m_Session keeps the resulting host calls as text
// for comparison. Nothing reaches the session until a pass runs, so a test can queue several
// events and check how they are merged and ordered.
class PlayerInputTest : public CPlayerTest
{
protected:
	void SetUp() override
	{
		CPlayerTest::SetUp();
		// The joystick settings come before Init, so they are already in place when the player
		// starts up.
		setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
		SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
		m_pPlayer.reset(new CInputProbe(&m_Session));
		m_pPlayer->SetPlatform(&m_Platform);
		ASSERT_TRUE(m_pPlayer->Init());
		m_Session.m_bStreaming = true;
		// The start's window events, and every periodic step once.
		Pass();
		// Drops the calls made by the start, because most tests compare the whole recorded list
		// and would otherwise find them in it.
		m_Session.Clear();
	}

	// The unchecked cast relies on SetUp having put a CInputProbe into m_pPlayer. A test that
	// replaces the player must put the same type there.
	CInputProbe &Player() { return static_cast<CInputProbe &>(*m_pPlayer); }

	// Writes the flags directly, so nothing is recorded; toggling through F6 or the pad would add
	// a SetSendFullFrameStats call.
	void SetStats(bool bEnabled, bool bShown)
	{
		Player().m_bStatsEnabled = bEnabled;
		Player().m_bShowStats = bShown;
	}

	// One input pass, due now.
	void Pass()
	{
		// UpdateInput does nothing until its interval has passed, so without this step a second
		// pass at the same time would leave the events in the queue.
		m_Clock.AdvanceMS(4);
		Player().UpdateInput();
	}

	void Push(const SDL_Event &event)
	{
		// SDL_PushEvent takes a non-const pointer and stamps the time into the event, so it gets a
		// copy. It returns 1 only when the event was queued; 0 means a filter dropped it. A failed
		// ASSERT here leaves just this helper, and the calling test runs on.
		SDL_Event copy = event;
		ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
	}

	uint32 WindowID() { return SDL_GetWindowID(Player().m_pWindow); }

	// Only the scancode and the modifiers are filled in; the key symbol stays 0. The modifiers are
	// those carried by this event, so a chord needs no earlier press of the modifier key.
	void Key(SDL_Scancode eScancode, bool bDown, uint16 unMod = 0)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = bDown ? SDL_KEYDOWN : SDL_KEYUP;
		event.key.state = bDown ? SDL_PRESSED : SDL_RELEASED;
		event.key.keysym.scancode = eScancode;
		event.key.keysym.mod = unMod;
		event.key.windowID = WindowID();
		Push(event);
	}

	// The position is absolute and the deltas are free of it: the tests choose deltas that don't
	// match the distance between positions, which shows that the player sums the event's own
	// deltas.
	void Motion(int nX, int nY, int nDX, int nDY)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = SDL_MOUSEMOTION;
		event.motion.windowID = WindowID();
		event.motion.x = nX;
		event.motion.y = nY;
		event.motion.xrel = nDX;
		event.motion.yrel = nDY;
		Push(event);
	}

	void MouseButton(uint8 unButton, bool bDown)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = bDown ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
		event.button.windowID = WindowID();
		event.button.button = unButton;
		event.button.state = bDown ? SDL_PRESSED : SDL_RELEASED;
		Push(event);
	}

	void Wheel(int nX, int nY)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = SDL_MOUSEWHEEL;
		event.wheel.windowID = WindowID();
		event.wheel.x = nX;
		event.wheel.y = nY;
		Push(event);
	}

	// For events where the type alone matters; every other field, the window id included, stays 0.
	void Simple(uint32 unType)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = unType;
		Push(event);
	}

	// The id is SDL's instance id, as in the pad's real events, not the device index.
	void PadAxis(SDL_JoystickID nID, uint8 unAxis, int16 nValue)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = SDL_CONTROLLERAXISMOTION;
		event.caxis.which = nID;
		event.caxis.axis = unAxis;
		event.caxis.value = nValue;
		Push(event);
	}

	void PadButton(SDL_JoystickID nID, uint8 unButton, bool bDown)
	{
		SDL_Event event;
		SDL_zero(event);
		event.type = bDown ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
		event.cbutton.which = nID;
		event.cbutton.button = unButton;
		event.cbutton.state = bDown ? SDL_PRESSED : SDL_RELEASED;
		Push(event);
	}

	// Attaches the pad through its device event and moves past its quiet period.
	void AttachPad(const CVirtualPad &pad)
	{
		ASSERT_GE(pad.m_nInstance, 0) << SDL_GetError();
		// The fake ticks go in before the pass that attaches the pad, so both sides of the quiet
		// period are on one clock: attached at 5000, used from 6000 on. The pass is also needed
		// for the manager to see the device event at all.
		s_unTicks = 5000;
		Player().m_GamepadManager.SetTickSource(TestTicks);
		Pass();
		ASSERT_TRUE(Player().m_GamepadManager.HasGamepad(pad.m_nInstance));
		s_unTicks += 1000;
		m_Session.Clear();
	}

	// Builds the text the session records for a motion. The position goes through the player's own
	// conversion, so the expectation holds for whatever window size is in use, but it checks
	// merging and order, not the conversion itself. The format has to match the session's text
	// exactly, down to the three decimals.
	std::string MotionTo(int nX, int nY, int nDX, int nDY)
	{
		float flX, flY;
		Player().ConvertScreenToVideo(nX, nY, &flX, &flY);
		char sz[128];
		snprintf(sz, sizeof(sz), "SendMouseMotion(%.3f, %.3f, %d, %d)", double(flX), double(flY), nDX, nDY);
		return sz;
	}

	// As a member it exists before SetUp runs, so the player is created and started on fake time.
	CScopedFakeStreamTimestamp m_Clock{0x10000};
};

typedef std::vector<std::string> Calls_t;
} // namespace

TEST(PlayerInputHelpers, ButtonsAndModifiers)
{
	// Beyond the three main buttons the number's parity decides: even gives X1, odd gives X2. So 6
	// and 7 act like 4 and 5, and the ends of the range, 0 and 255, still give a valid button.
	const struct
	{
		uint8 unSDL;
		EStreamMouseButton eStream;
	} buttons[] = {{1, k_EStreamMouseButtonLeft},  {2, k_EStreamMouseButtonMiddle}, {3, k_EStreamMouseButtonRight},
	               {4, k_EStreamMouseButtonX1},    {5, k_EStreamMouseButtonX2},     {6, k_EStreamMouseButtonX1},
	               {7, k_EStreamMouseButtonX2},    {0, k_EStreamMouseButtonX1},     {255, k_EStreamMouseButtonX2}};
	for (const auto &b : buttons)
		EXPECT_EQ(ConvertSDLButtonToStreamButton(b.unSDL), b.eStream) << int(b.unSDL);
	// The modifiers are the eight scancodes 224 to 231; 223 and 232 pin both ends.
	EXPECT_FALSE(BIsModifierScancode(SDL_Scancode(223)));
	for (int s = 224; s <= 231; ++s)
		EXPECT_TRUE(BIsModifierScancode(SDL_Scancode(s))) << s;
	EXPECT_FALSE(BIsModifierScancode(SDL_Scancode(232)));
	EXPECT_EQ(ConvertSDLScancodeToStreamScancode(SDL_SCANCODE_A), 4);
}

TEST_F(PlayerInputTest, KeyTable)
{
	enum EConfig
	{
		k_Plain,
		k_Stats,      // statistics allowed, hidden
		k_StatsShown, // statistics allowed and shown
		k_Spectator,
	};
	// Each row presses and releases one key. A key the player takes for itself must send neither
	// half, since a lone release would confuse the host. F6 is taken once statistics are allowed,
	// F8 only while they are shown. Escape in spectator mode still sends its press, and the
	// release becomes the disconnect.
	const struct
	{
		EConfig eConfig;
		SDL_Scancode eScancode;
		Calls_t calls;
	} cases[] = {
		{k_Plain, SDL_SCANCODE_A, {"SendKeyDown(4)", "SendKeyUp(4)"}},
		{k_Plain, SDL_SCANCODE_F6, {"SendKeyDown(63)", "SendKeyUp(63)"}},
		{k_Plain, SDL_SCANCODE_F8, {"SendKeyDown(65)", "SendKeyUp(65)"}},
		{k_Stats, SDL_SCANCODE_F6, {"SetSendFullFrameStats(1)"}},
		{k_Stats, SDL_SCANCODE_F8, {"SendKeyDown(65)", "SendKeyUp(65)"}},
		{k_StatsShown, SDL_SCANCODE_F6, {"SetSendFullFrameStats(0)"}},
		{k_StatsShown, SDL_SCANCODE_F8, {"TriggerDebugDump"}},
		{k_Plain, SDL_SCANCODE_ESCAPE, {"SendKeyDown(41)", "SendKeyUp(41)"}},
		{k_Spectator, SDL_SCANCODE_ESCAPE, {"SendKeyDown(41)", "Disconnect()"}},
		{k_Spectator, SDL_SCANCODE_F6, {"SendKeyDown(63)", "SendKeyUp(63)"}},
	};
	for (const auto &c : cases)
	{
		// Set again for every row, because the F6 rows toggle the statistics and would change the
		// next row's starting point.
		SetStats(c.eConfig == k_Stats || c.eConfig == k_StatsShown, c.eConfig == k_StatsShown);
		Player().m_bSpectatorMode = (c.eConfig == k_Spectator);
		m_Session.Clear();
		Key(c.eScancode, true);
		Key(c.eScancode, false);
		Pass();
		Calls_t calls = m_Session.Calls();
		// The dump's size depends on the picture; only its presence matters here.
		for (std::string &s : calls)
		{
			// Searching backwards from position 0 can only match at the start, so this is a prefix
			// test.
			if (s.rfind("TriggerDebugDump", 0) == 0)
				s = "TriggerDebugDump";
		}
		EXPECT_EQ(calls, c.calls) << "config " << int(c.eConfig) << ", scancode " << int(c.eScancode);
	}
}

TEST_F(PlayerInputTest, SecondCloseDisconnectsUnlessPlainInputCameBetween)
{
	Simple(SDL_QUIT);
	Pass();
	EXPECT_EQ(m_Session.Calls(), Calls_t{"SendQuitRequest()"});
	EXPECT_TRUE(Player().m_bQuitRequested);

	// A modifier alone, or a chord, keeps the request; a plain key (lock states aside) clears it.
	Key(SDL_SCANCODE_LSHIFT, true);
	// Control is given in the event's modifiers, which makes A a chord although no Control press
	// was queued.
	Key(SDL_SCANCODE_A, true, KMOD_LCTRL);
	Pass();
	EXPECT_TRUE(Player().m_bQuitRequested);
	Key(SDL_SCANCODE_A, true, KMOD_NUM);
	Pass();
	EXPECT_FALSE(Player().m_bQuitRequested);

	// All four events run in one pass: the first close sends a request, the click clears it, the
	// next close counts as a first one again and sends another request, and the last one
	// disconnects.
	Simple(SDL_QUIT);
	MouseButton(SDL_BUTTON_LEFT, true); // a click clears it too
	Simple(SDL_QUIT);
	Simple(SDL_QUIT);
	m_Session.Clear();
	Pass();
	// The prefix leaves Disconnect() out of the list, so it is counted separately below.
	EXPECT_EQ(m_Session.CallsStartingWith("S"), (Calls_t{"SendQuitRequest()", "SendMouseDown(1)", "SendQuitRequest()"}));
	EXPECT_EQ(m_Session.Count("Disconnect()"), 1);
}

TEST_F(PlayerInputTest, MotionIsCoalescedAndFlushedBeforeButtonsAndWheel)
{
	Motion(10, 20, 1, 2);
	Motion(30, 40, 3, 4);
	Motion(50, 60, 5, 6);
	Pass();
	// One message carries the last position and the summed deltas: 1+3+5 = 9 and 2+4+6 = 12.
	EXPECT_EQ(m_Session.Calls(), Calls_t{MotionTo(50, 60, 9, 12)});
	EXPECT_TRUE(Player().m_bLocalMouseMotion);

	// Wheel: y first, then x; each flushes the pending motion.
	m_Session.Clear();
	// The first wheel event sends this motion before itself; the second finds none pending. Each
	// wheel event gives two calls: y as -120 or 120, then x as 4 for +1 or 3 for -1. The later
	// motion goes out before button 6, which the host gets as 32, and the release of button 7 as
	// 64.
	Motion(70, 80, 1, 1);
	Wheel(1, -1);
	Wheel(-1, 1);
	Motion(90, 100, 2, 2);
	MouseButton(6, true);
	MouseButton(7, false);
	Pass();
	EXPECT_EQ(m_Session.Calls(), (Calls_t{MotionTo(70, 80, 1, 1), "SendMouseWheel(-120)", "SendMouseWheel(4)",
	                                      "SendMouseWheel(120)", "SendMouseWheel(3)", MotionTo(90, 100, 2, 2),
	                                      "SendMouseDown(32)", "SendMouseUp(64)"}));
}

TEST_F(PlayerInputTest, LocalMotionLapses200msAfterTheLastMotion)
{
	Motion(10, 10, 1, 1);
	Pass();
	ASSERT_TRUE(Player().m_bLocalMouseMotion);
	// Calls SendPendingMouseMotion directly, since Pass would add 4 ms of its own and miss the
	// exact limit. The next step is a single clock unit, the smallest time that counts as over 200
	// ms.
	m_Clock.Advance(GetStreamTimestampFromMS(200));
	Player().SendPendingMouseMotion();
	EXPECT_TRUE(Player().m_bLocalMouseMotion) << "exactly 200 ms is still recent";
	m_Clock.Advance(1);
	Player().SendPendingMouseMotion();
	EXPECT_FALSE(Player().m_bLocalMouseMotion);
}

TEST_F(PlayerInputTest, WarpEchoIsSwallowed)
{
	// The warp makes one motion event of its own (the echo); a second motion in the same
	// pass is local motion, also kept from the host.
	Player().WarpMouse(100, 100);
	// Queued behind the echo, so the pass meets the echo first and this motion second.
	Motion(120, 120, 20, 20);
	Pass();
	EXPECT_EQ(m_Session.Count("SendMouseMotion"), 0);
	EXPECT_TRUE(Player().m_bLocalMouseMotion);

	// The next pass forwards motion again.
	Motion(130, 130, 10, 10);
	// The deltas are 10 and not 30: motion kept from the host is dropped, not carried over into
	// the next message.
	Pass();
	EXPECT_EQ(m_Session.Calls(), Calls_t{MotionTo(130, 130, 10, 10)});
}

TEST_F(PlayerInputTest, PassRunsAtMostEvery4ms)
{
	Key(SDL_SCANCODE_A, true);
	// The interval runs from the pass in SetUp. One unit short of it the key stays queued; the
	// early call must not restart the interval, or the single unit added next would not be enough.
	m_Clock.Advance(INPUT_IDLE_UPDATE_INTERVAL - 1);
	Player().UpdateInput();
	EXPECT_TRUE(m_Session.Calls().empty());
	m_Clock.Advance(1);
	Player().UpdateInput();
	EXPECT_EQ(m_Session.Calls(), Calls_t{"SendKeyDown(4)"});
}

TEST_F(PlayerInputTest, WindowAndAppEvents)
{
	Simple(SDL_APP_WILLENTERBACKGROUND);
	Simple(SDL_APP_DIDENTERFOREGROUND);
	Simple(SDL_USEREVENT);
	SDL_Event text;
	SDL_zero(text);
	text.type = SDL_TEXTINPUT;
	strcpy(text.text.text, "a");
	Push(text);
	Pass();
	// The user event is what disconnects. The text event behind it leaves no call.
	EXPECT_EQ(m_Session.Calls(), (Calls_t{"Pause()", "Resume()", "Disconnect()"}));

	// These go straight to BHandleEvent, past the queue and the interval, because its return
	// value, whether the event was consumed, can't be seen through a pass.
	SDL_Event event;
	SDL_zero(event);
	event.type = SDL_TEXTINPUT;
	EXPECT_FALSE(Player().BHandleEvent(event)) << "text is not consumed";
	event.type = SDL_CONTROLLERDEVICEADDED;
	EXPECT_FALSE(Player().BHandleEvent(event));
	event.type = SDL_AUDIODEVICEADDED;
	EXPECT_FALSE(Player().BHandleEvent(event));
	event.type = SDL_FINGERDOWN;
	EXPECT_TRUE(Player().BHandleEvent(event));
}

TEST_F(PlayerInputTest, GamepadAxesAreCoalescedAndPrecedeButtons)
{
	CVirtualPad pad;
	AttachPad(pad);
	const SDL_JoystickID id = pad.m_nInstance;
	const std::string sID = std::to_string(id);

	// Of several values for one axis only the last is sent, so 1000 and -32768 never reach the
	// host, while the final 0 of left Y does. Button A first flushes both axes, Y (131072) ahead
	// of X (65536). The trigger moves after the button and so goes out last, at the end of the
	// pass.
	PadAxis(id, SDL_CONTROLLER_AXIS_LEFTX, 1000);
	PadAxis(id, SDL_CONTROLLER_AXIS_LEFTX, 32767);
	PadAxis(id, SDL_CONTROLLER_AXIS_LEFTY, -32768);
	PadAxis(id, SDL_CONTROLLER_AXIS_LEFTY, 0);
	PadButton(id, SDL_CONTROLLER_BUTTON_A, true);
	PadAxis(id, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
	Pass();
	EXPECT_EQ(m_Session.Calls(), (Calls_t{"SendGamepadEvent(" + sID + ", 131072, 0.000)",
	                                      "SendGamepadEvent(" + sID + ", 65536, 1.000)",
	                                      "SendGamepadEvent(" + sID + ", 4096, 1.000)",
	                                      "SendGamepadEvent(" + sID + ", 1048576, 1.000)"}));
}

TEST_F(PlayerInputTest, DebugButtonsAndDeferredDisconnect)
{
	CVirtualPad pad;
	AttachPad(pad);
	const SDL_JoystickID id = pad.m_nInstance;

	// Start held with statistics allowed: Y toggles them, X dumps, nothing reaches the host.
	SetStats(true, false);
	// Start itself is forwarded as 16; only the buttons pressed while it is held are taken.
	PadButton(id, SDL_CONTROLLER_BUTTON_START, true);
	PadButton(id, SDL_CONTROLLER_BUTTON_Y, true);
	PadButton(id, SDL_CONTROLLER_BUTTON_Y, false);
	PadButton(id, SDL_CONTROLLER_BUTTON_X, true);
	PadButton(id, SDL_CONTROLLER_BUTTON_X, false);
	Pass();
	Calls_t calls = m_Session.Calls();
	// Fatal on a mismatch, because the lines below index the list.
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls[0], "SendGamepadEvent(" + std::to_string(id) + ", 16, 1.000)");
	EXPECT_EQ(calls[1], "SetSendFullFrameStats(1)");
	EXPECT_EQ(calls[2].rfind("TriggerDebugDump", 0), 0u);
	EXPECT_TRUE(Player().m_bShowStats);
	// Consumed changes still count: with Y and X released behind the host's back, releasing
	// Start and pressing A are sent as they are.
	m_Session.Clear();
	PadButton(id, SDL_CONTROLLER_BUTTON_START, false);
	PadButton(id, SDL_CONTROLLER_BUTTON_A, true);
	Pass();
	EXPECT_EQ(m_Session.Calls(), (Calls_t{"SendGamepadEvent(" + std::to_string(id) + ", 16, 0.000)",
	                                      "SendGamepadEvent(" + std::to_string(id) + ", 4096, 1.000)"}));
	// Only A is left. Had the consumed releases of X and Y been skipped in the pad's state as
	// well, their bits would still be set here. The 0 is the manager's index, not the instance id.
	EXPECT_EQ(Player().m_GamepadManager.GetGamepad(0)->m_unButtons, uint32(k_EStreamGamepadInputA));

	// Spectator: releasing B disconnects after every event of the pass was handled.
	SetStats(false, false);
	// The press of B is sent as 8192, its release is not. The key was queued after that release
	// and still goes out before Disconnect().
	Player().m_bSpectatorMode = true;
	m_Session.Clear();
	PadButton(id, SDL_CONTROLLER_BUTTON_B, true);
	PadButton(id, SDL_CONTROLLER_BUTTON_B, false);
	Key(SDL_SCANCODE_A, true);
	Pass();
	EXPECT_EQ(m_Session.Calls(), (Calls_t{"SendGamepadEvent(" + std::to_string(id) + ", 8192, 1.000)", "SendKeyDown(4)",
	                                      "Disconnect()"}));
}

TEST_F(PlayerInputTest, IgnoredPadIsDetachedAndStaysOut)
{
	CVirtualPad pad;
	AttachPad(pad);
	// The pair has to match the ids of the virtual pad. The detach is recorded at once, with no
	// pass in between.
	Player().m_GamepadManager.IgnoreDevice(0x1234, 0x5678);
	EXPECT_EQ(m_Session.Calls(), Calls_t{"SendGamepadDetached(" + std::to_string(pad.m_nInstance) + ")"});
	// For this event SDL reads the zeroed field as device index 0, not as an instance id. The
	// announcement must not bring the ignored pad back.
	Simple(SDL_JOYDEVICEADDED);
	Pass();
	EXPECT_FALSE(Player().m_GamepadManager.HasGamepad(pad.m_nInstance));
}

TEST_F(PlayerInputTest, DebugDumpPNGDecodesToTheRenderedPixels)
{
	SDL_Renderer *pRenderer = Player().m_pRenderer;
	ASSERT_NE(pRenderer, nullptr);
	// The renderer's output: here the stand-in overlay plane.
	int nWidth = 0, nHeight = 0;
	ASSERT_EQ(SDL_GetRendererOutputSize(pRenderer, &nWidth, &nHeight), 0);
	ASSERT_GT(nWidth, 0);
	ASSERT_GT(nHeight, 0);
	SDL_SetRenderDrawColor(pRenderer, 10, 20, 30, 255);
	SDL_RenderClear(pRenderer);
	SDL_SetRenderDrawColor(pRenderer, 200, 100, 50, 255);
	// Covers x 5 to 44 and y 7 to 36, as 5+40 and 7+30 are already outside. The checks below take
	// both inner corners, the pixel diagonally past the last one, and the picture's own corners.
	const SDL_Rect rect = {5, 7, 40, 30};
	SDL_RenderFillRect(pRenderer, &rect);

	// F8 dumps only while statistics are allowed and shown; otherwise it would go to the host as a
	// key and leave no screenshot.
	SetStats(true, true);
	Key(SDL_SCANCODE_F8, true);
	Key(SDL_SCANCODE_F8, false);
	Pass();
	const std::vector<uint8_t> vecPNG = m_Session.LastScreenshot();
	ASSERT_FALSE(vecPNG.empty());

	png_image image;
	memset(&image, 0, sizeof(image));
	// libpng's simplified reader wants the struct zeroed and the version set before the first
	// call.
	image.version = PNG_IMAGE_VERSION;
	ASSERT_TRUE(png_image_begin_read_from_memory(&image, vecPNG.data(), vecPNG.size())) << image.message;
	ASSERT_EQ(int(image.width), nWidth);
	ASSERT_EQ(int(image.height), nHeight);
	// Chosen after the header is read and before the buffer is sized, because PNG_IMAGE_SIZE
	// depends on the format: four bytes a pixel here. The row stride of 0 passed below means
	// tightly packed rows, which Pixel relies on.
	image.format = PNG_FORMAT_RGBA;
	std::vector<uint8_t> vecDecoded(PNG_IMAGE_SIZE(image));
	ASSERT_TRUE(png_image_finish_read(&image, nullptr, vecDecoded.data(), 0, nullptr)) << image.message;

	auto Pixel = [&](int x, int y) {
		const uint8_t *p = &vecDecoded[size_t(y * nWidth + x) * 4];
		return std::vector<int>{p[0], p[1], p[2], p[3]};
	};
	EXPECT_EQ(Pixel(0, 0), (std::vector<int>{10, 20, 30, 255}));
	EXPECT_EQ(Pixel(5, 7), (std::vector<int>{200, 100, 50, 255}));
	EXPECT_EQ(Pixel(44, 36), (std::vector<int>{200, 100, 50, 255}));
	EXPECT_EQ(Pixel(45, 37), (std::vector<int>{10, 20, 30, 255}));
	EXPECT_EQ(Pixel(nWidth - 1, nHeight - 1), (std::vector<int>{10, 20, 30, 255}));

	// Every pixel as the renderer holds it.
	std::vector<uint8_t> vecRendered(size_t(nWidth) * nHeight * 4);
	// SDL names this format by its packed value; on a little-endian machine the bytes lie in
	// memory as R, G, B, A, the same order as the decoded PNG, so the buffers can be compared
	// whole.
	ASSERT_EQ(SDL_RenderReadPixels(pRenderer, nullptr, SDL_PIXELFORMAT_ABGR8888, vecRendered.data(), nWidth * 4), 0);
	EXPECT_TRUE(vecRendered == vecDecoded);
}
