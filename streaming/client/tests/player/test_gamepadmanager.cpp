/*
 * Feeds a gamepad manager with virtual SDL controllers and hand-made events, and compares the text
 * of the calls that reach a recording session. SDL is started once for the suite, while every test
 * gets its own session and manager, joined in SetUp and closed in TearDown. Time comes from a
 * counter the tests move by hand, so the quiet period after an attach can be checked to the
 * millisecond. A test scans to attach pads, moves the clock on, then sends events: buttons reach
 * the session at once, while axis moves wait in the manager until they are flushed.
 */
#include "streaming/client/gamepadmanager.h"
#include "testing/virtualpad.h"
#include "testing/fakeplayersession.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// The tick source is a plain function with no context argument, so its counter lives outside the
// fixture and SetUp must put it back for each test.
uint32 s_unTicks = 0;
uint32 TestTicks() { return s_unTicks; }

class GamepadManagerTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// SDL picks its drivers while it starts, so the environment and the hint must be in place
		// before SDL_Init. The dummy video driver lets the suite run without a display.
		setenv("SDL_VIDEODRIVER", "dummy", 1);
		// Only the test's virtual pads: none of the machine's controllers.
		SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
		setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
		ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
	}
	static void TearDownTestSuite() { SDL_Quit(); }

	void SetUp() override
	{
		// Starts above zero because a pad's attach time reads 0 once its quiet period is over; a
		// scan at tick 0 could not be told from that.
		s_unTicks = 1000;
		m_session.m_bStreaming = true;
		m_manager.SetTickSource(TestTicks);
		m_manager.Init(&m_session, nullptr);
	}
	void TearDown() override
	{
		m_manager.Close();
		// SDL stays up for the whole suite, so events left in its global queue would otherwise
		// reach the next test.
		SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
	}

	// Attaches the pads present and moves past their quiet period.
	void ScanAndSettle()
	{
		m_manager.ScanForGamepads();
		// 1000 ms is well past the 200 ms during which a newly attached pad's input is dropped.
		s_unTicks += 1000;
	}

	void Axis(SDL_JoystickID nID, uint8 unAxis, int16 nValue)
	{
		SDL_ControllerAxisEvent event;
		SDL_zero(event);
		event.type = SDL_CONTROLLERAXISMOTION;
		// SDL's controller events carry the instance id here, not the device index, so tests pass
		// the pad's m_nInstance.
		event.which = nID;
		event.axis = unAxis;
		event.value = nValue;
		m_manager.QueueGamepadAxisEvent(event);
	}

	void Button(SDL_JoystickID nID, uint8 unButton, bool bPressed)
	{
		SDL_ControllerButtonEvent event;
		SDL_zero(event);
		event.type = bPressed ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
		event.which = nID;
		event.button = unButton;
		event.state = bPressed ? SDL_PRESSED : SDL_RELEASED;
		m_manager.SendGamepadButtonEvent(event);
	}

	std::string Event(SDL_JoystickID nID, int nInput, const char *pszValue)
	{
		return "SendGamepadEvent(" + std::to_string(nID) + ", " + std::to_string(nInput) + ", " + pszValue + ")";
	}

	CRecordingPlayerSession m_session;
	CGamepadManager m_manager;
};
} // namespace

TEST_F(GamepadManagerTest, AttachesOnlyWhileStreamingAndDetachesOnClose)
{
	CVirtualPad pad;
	m_session.m_bStreaming = false;
	m_manager.ScanForGamepads();
	EXPECT_EQ(m_manager.GetGamepadCount(), 0);

	m_session.m_bStreaming = true;
	m_manager.ScanForGamepads();
	// The full call list is compared below, so a second attach message would fail the test even if
	// the count stayed at 1.
	m_manager.ScanForGamepads(); // a second scan attaches nothing again
	ASSERT_EQ(m_manager.GetGamepadCount(), 1);
	EXPECT_TRUE(m_manager.HasGamepad(pad.m_nInstance));
	const std::string sID = std::to_string(pad.m_nInstance);
	EXPECT_EQ(m_session.Calls(), std::vector<std::string>{"SendGamepadAttached(" + sID + ", 1, 1)"});

	// Closed: detached with a message, and later scans do nothing.
	m_manager.Close();
	EXPECT_EQ(m_session.CallsStartingWith("SendGamepadDetached"), std::vector<std::string>{"SendGamepadDetached(" + sID + ")"});
	// SDL finds a controller by instance id only while it is open, so null proves that the manager
	// gave its handle back.
	EXPECT_EQ(SDL_GameControllerFromInstanceID(pad.m_nInstance), nullptr) << "the handle is closed";
	// The pad is still plugged in and the session still streams, so only the earlier Close can
	// keep this scan from attaching it.
	m_manager.ScanForGamepads();
	EXPECT_EQ(m_manager.GetGamepadCount(), 0);
}

TEST_F(GamepadManagerTest, ScanDetachesVanishedPads)
{
	CVirtualPad pad;
	m_manager.ScanForGamepads();
	ASSERT_EQ(m_manager.GetGamepadCount(), 1);
	pad.Detach();
	m_manager.ScanForGamepads();
	EXPECT_EQ(m_manager.GetGamepadCount(), 0);
	EXPECT_EQ(m_session.Count("SendGamepadDetached(" + std::to_string(pad.m_nInstance) + ")"), 1);
}

TEST_F(GamepadManagerTest, MakersOwnControllerIsNeverAttachedAndKeepsNoHandle)
{
	CVirtualPad makers(0x28DE, 0x1102);
	m_manager.ScanForGamepads();
	EXPECT_EQ(m_manager.GetGamepadCount(), 0);
	EXPECT_EQ(m_session.Count("SendGamepadAttached"), 0);
	EXPECT_EQ(SDL_GameControllerFromInstanceID(makers.m_nInstance), nullptr);
}

TEST_F(GamepadManagerTest, IgnoreDetachesMatchingPadsOnceAndKeepsThemOut)
{
	CVirtualPad ignored(0x1111, 0x2222);
	CVirtualPad kept(0x3333, 0x4444);
	m_manager.ScanForGamepads();
	ASSERT_EQ(m_manager.GetGamepadCount(), 2);
	m_session.Clear();

	// Takes effect at once: the detach message and the closed handle are checked without a scan in
	// between.
	m_manager.IgnoreDevice(0x1111, 0x2222);
	EXPECT_TRUE(m_manager.BShouldIgnoreDevice(0x1111, 0x2222));
	EXPECT_EQ(m_session.Calls(), std::vector<std::string>{"SendGamepadDetached(" + std::to_string(ignored.m_nInstance) + ")"});
	EXPECT_EQ(SDL_GameControllerFromInstanceID(ignored.m_nInstance), nullptr);
	ASSERT_EQ(m_manager.GetGamepadCount(), 1);
	EXPECT_EQ(m_manager.GetGamepad(0)->m_nID, kept.m_nInstance);

	m_manager.IgnoreDevice(0x1111, 0x2222);
	m_manager.ScanForGamepads();
	// The list was last cleared before the first ignore, so the one entry is that first detach.
	EXPECT_EQ(m_session.Calls().size(), 1u) << "a second ignore and a new scan change nothing";
}

TEST_F(GamepadManagerTest, FourAxisMovesMakeTwoEventsNewestFirst)
{
	CVirtualPad pad;
	ScanAndSettle();
	m_session.Clear();
	const SDL_JoystickID id = pad.m_nInstance;
	Axis(id, SDL_CONTROLLER_AXIS_LEFTX, 100);
	Axis(id, SDL_CONTROLLER_AXIS_LEFTX, -32768);
	Axis(id, SDL_CONTROLLER_AXIS_LEFTX, 32767);
	Axis(id, SDL_CONTROLLER_AXIS_LEFTY, 0);
	m_manager.SendPendingAxisEvents();
	// The flush walks from the newest move back and sends one value per axis: LEFTY 0 first, then
	// LEFTX 32767. The older LEFTX values -32768 and 100 are superseded and never sent.
	EXPECT_EQ(m_session.Calls(), (std::vector<std::string>{Event(id, k_EStreamGamepadInputLeftThumbY, "0.000"),
	                                                       Event(id, k_EStreamGamepadInputLeftThumbX, "1.000")}));

	// The queue is empty after a flush; the scale of each end and the trigger map.
	m_session.Clear();
	m_manager.SendPendingAxisEvents();
	EXPECT_TRUE(m_session.Calls().empty());
	Axis(id, SDL_CONTROLLER_AXIS_RIGHTY, -32768);
	Axis(id, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
	Axis(id, SDL_CONTROLLER_AXIS_MAX, 5); // unknown axis: reported and dropped
	Axis(id + 1000, SDL_CONTROLLER_AXIS_LEFTX, 5); // unknown pad: dropped
	m_manager.SendPendingAxisEvents();
	// The trigger was queued after the stick, so it comes out first. Full range maps to 1.000 and
	// -1.000 at three decimals.
	EXPECT_EQ(m_session.Calls(), (std::vector<std::string>{Event(id, k_EStreamGamepadInputRightTrigger, "1.000"),
	                                                       Event(id, k_EStreamGamepadInputRightThumbY, "-1.000")}));
}

TEST_F(GamepadManagerTest, QuietPeriodEndsAfter200ms)
{
	CVirtualPad pad;
	m_manager.ScanForGamepads(); // attached at tick 1000
	m_session.Clear();
	// The limit is inclusive: 1200 - 1000 = 200 is still quiet, and 201 is the first tick that
	// passes.
	s_unTicks = 1200;
	Button(pad.m_nInstance, SDL_CONTROLLER_BUTTON_A, true);
	Axis(pad.m_nInstance, SDL_CONTROLLER_AXIS_LEFTX, 32767);
	m_manager.SendPendingAxisEvents();
	EXPECT_TRUE(m_session.Calls().empty()) << "200 ms after attach is still quiet";

	s_unTicks = 1201;
	Button(pad.m_nInstance, SDL_CONTROLLER_BUTTON_A, false);
	// The press made at tick 1200 is lost, not delayed: the release arrives with no press before
	// it.
	EXPECT_EQ(m_session.Calls(), std::vector<std::string>{Event(pad.m_nInstance, k_EStreamGamepadInputA, "0.000")});
	EXPECT_EQ(m_manager.GetGamepad(0)->m_unAttachTime, 0u);
}

TEST_F(GamepadManagerTest, ButtonMapAndState)
{
	CVirtualPad pad;
	ScanAndSettle();
	m_session.Clear();
	// The index is SDL's button number and the value is the input bit sent to the host, so the
	// order of this table matters: index 0 (A) gives 4096, index 6 (START) gives 16.
	const int rgExpected[] = {4096, 8192, 16384, 32768, 32, 1024, 16, 64, 128, 256, 512, 1, 2, 4, 8};
	std::vector<std::string> vecExpected;
	for (int i = 0; i < int(SDL_arraysize(rgExpected)); ++i)
	{
		Button(pad.m_nInstance, uint8(i), true);
		vecExpected.push_back(Event(pad.m_nInstance, rgExpected[i], "1.000"));
	}
	// The fifteen bits together make 0xF7FF; 0x800 is the one bit of the low sixteen that no
	// button here sets.
	EXPECT_EQ(m_manager.GetGamepad(0)->m_unButtons, 0xF7FFu);
	Button(pad.m_nInstance, SDL_CONTROLLER_BUTTON_START, false);
	vecExpected.push_back(Event(pad.m_nInstance, 16, "0.000"));
	Button(pad.m_nInstance, SDL_CONTROLLER_BUTTON_MAX, true); // unknown button: reported and dropped
	EXPECT_EQ(m_session.Calls(), vecExpected);
	// Releasing START clears its bit, 0xF7FF - 0x10 = 0xF7EF, and the unknown button leaves the
	// state alone.
	EXPECT_EQ(m_manager.GetGamepad(0)->m_unButtons, 0xF7EFu);
}

TEST_F(GamepadManagerTest, RumbleReachesThePad)
{
	CVirtualPad pad;
	CVirtualPad silent(0x1234, 0x9999, false, "Silent Pad");
	ScanAndSettle();
	ASSERT_EQ(m_manager.GetGamepadCount(), 2);

	m_manager.SetRumble(pad.m_nInstance, 0x1234, 0x15678); // kept to the low 16 bits
	EXPECT_EQ(pad.m_nRumbleCalls, 1);
	EXPECT_EQ(pad.m_unLow, 0x1234);
	EXPECT_EQ(pad.m_unHigh, 0x5678);
	// Zero strength must reach the pad too, since that is how a running rumble is stopped.
	m_manager.SetRumble(pad.m_nInstance, 0, 0);
	EXPECT_EQ(pad.m_nRumbleCalls, 2);
	EXPECT_EQ(pad.m_unLow, 0);
	EXPECT_EQ(pad.m_unHigh, 0);

	// An id that is not attached, and a pad without motors: nothing, and no crash.
	m_manager.SetRumble(pad.m_nInstance + 1000, 1, 1);
	m_manager.SetRumble(silent.m_nInstance, 1, 1);
	EXPECT_EQ(pad.m_nRumbleCalls, 2);

	// A pad that refuses once is not asked again during its attachment.
	pad.m_nRumbleResult = -1;
	// This request still reaches the pad and fails, making the third call; the next one stops in
	// the manager, so the count stays at 3.
	m_manager.SetRumble(pad.m_nInstance, 7, 7);
	m_manager.SetRumble(pad.m_nInstance, 8, 8);
	EXPECT_EQ(pad.m_nRumbleCalls, 3);
}
