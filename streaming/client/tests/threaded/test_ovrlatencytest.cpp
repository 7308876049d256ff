// Display latency test against the kit stand-in: the tester's messages arrive on the kit's
// device thread, the transitions and callbacks happen on the owner's thread in OnThink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ovr/ovr_control.h"
#include "streaming/client/ovrlatencytest.h"

namespace {

// One callback as it arrived. The thread id is kept so the test can check afterwards where the
// callback ran.
struct Call_t
{
	std::string m_sName;
	OVR::Color m_Color;
	int m_nValue;
	std::thread::id m_Thread;
};

// The vector has no lock. That works because callbacks are expected inside OnThink, on the same
// thread that reads m_Calls; the recorded ids check this.
class CRecordingCallbacks : public IOVRLatencyTestCallbacks
{
public:
	void OVRCalibrateColor(const OVR::Color &color) override { m_Calls.push_back({"calibrate", color, 0, std::this_thread::get_id()}); }
	void OVRStartLatencyTest(const OVR::Color &color) override { m_Calls.push_back({"start", color, 0, std::this_thread::get_id()}); }
	void OVRLatencyTestResult(int nElapsed) override { m_Calls.push_back({"result", OVR::Color(), nElapsed, std::this_thread::get_id()}); }
	std::vector<Call_t> m_Calls;
};

const OVR::Color WHITE(255, 255, 255, 255);
const OVR::Color BLACK(0, 0, 0, 255);

// Returns the kit's log from raw index nFirst until OVRControl_GetLine gives a negative result.
// Lines beginning with "message " are dropped, so the expected lists hold just the calls made on
// the kit. A mark from OVRControl_LineCount counts the unfiltered log, which is the index wanted
// here.
std::vector<std::string> KitLogFrom(int nFirst)
{
	std::vector<std::string> lines;
	char sz[256];
	for (int i = nFirst; OVRControl_GetLine(i, sz, sizeof(sz)) >= 0; ++i)
		if (std::string(sz).rfind("message ", 0) != 0)
			lines.push_back(sz);
	return lines;
}

class OVRLatencyTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The environment is inherited from whoever runs the tests, so these go before each test
		// and the values set below apply.
		unsetenv("PONTIS_OVR_TESTER");
		unsetenv("PONTIS_OVR_CONTROL");
		unsetenv("PONTIS_OVR_LOG");
		OVRControl_Reset();
		OVRControl_SetTesterPresent(1);
		// Every deadline in the full sequence counts from this start: settling ends at 1000 + 500
		// = 1500, calibrating at 1500 + 200 = 1700.
		OVRControl_SetTicksMs(1000);
	}
	// The test body's locals are gone by now, so a COVRLatencyTest has already been destroyed when
	// the kit is reset.
	void TearDown() override { OVRControl_Reset(); }

	// The tester's messages have been handed over; the owner's next turn acts on them.
	void Think(COVRLatencyTest &test)
	{
		// On a timeout the assertion leaves this helper before OnThink, but the calling test
		// carries on to its own checks.
		ASSERT_EQ(1, OVRControl_WaitIdle(10000));
		test.OnThink();
	}
	// uTicks is an absolute clock value, not a step. There is no wait for the device thread, so
	// this suits transitions driven by time alone.
	void AtTicks(COVRLatencyTest &test, uint32_t uTicks)
	{
		OVRControl_SetTicksMs(uTicks);
		test.OnThink();
	}
	CRecordingCallbacks m_Callbacks;
};

TEST_F(OVRLatencyTest, FullSequenceCalibratesTestsAndReportsOnTheOwnersThread)
{
	COVRLatencyTest test;
	test.SetCallbacks(&m_Callbacks);
	ASSERT_TRUE(test.BInitialize());
	EXPECT_TRUE(test.BHasDevice());
	OVRControlState state;
	OVRControl_GetState(&state);
	EXPECT_EQ(512u, state.uLogMask);
	EXPECT_TRUE(state.bHandlerSet);
	const std::vector<std::string> setup = {"System(mask 512)", "DeviceManager::Create", "CreateDevice",
	                                        "SetMessageHandler(set)", "SetConfiguration(128 255 255 255, 0, wait)",
	                                        "SetDisplay(2, 0x40400040, nowait)"};
	EXPECT_EQ(setup, KitLogFrom(0));
	int nMark = OVRControl_LineCount();

	// Button: white is asked for, on this thread and only when the owner thinks.
	OVRControl_PressButton();
	// The two halves of Think are done by hand here, to look at the callbacks between delivery and
	// the owner's turn.
	ASSERT_EQ(1, OVRControl_WaitIdle(10000));
	EXPECT_TRUE(m_Callbacks.m_Calls.empty()) << "the device thread only queues";
	test.OnThink();
	ASSERT_EQ(1u, m_Callbacks.m_Calls.size());
	EXPECT_EQ("calibrate", m_Callbacks.m_Calls[0].m_sName);
	EXPECT_TRUE(m_Callbacks.m_Calls[0].m_Color == WHITE);
	EXPECT_EQ(k_EOVRLatencyTestWaitingForWhite, test.GetState());
	EXPECT_TRUE(test.BWaitingForCalibration());

	// White shown: settle 500 ms, calibrate 200 ms.
	test.CalibrationReady();
	EXPECT_EQ(k_EOVRLatencyTestSettlingWhite, test.GetState());
	// One millisecond short: 1499 - 1000 = 499. The step at 1500 shows that the limit itself
	// counts as elapsed.
	AtTicks(test, 1499);
	EXPECT_EQ(k_EOVRLatencyTestSettlingWhite, test.GetState());
	AtTicks(test, 1500);
	EXPECT_EQ(k_EOVRLatencyTestCalibratingWhite, test.GetState());
	// Calibrating began at 1500, so this is 199 ms in; the new state's timer starts at its own
	// entry.
	AtTicks(test, 1699);
	EXPECT_EQ(k_EOVRLatencyTestCalibratingWhite, test.GetState());
	AtTicks(test, 1700);
	EXPECT_EQ(k_EOVRLatencyTestWaitingForBlack, test.GetState());
	ASSERT_EQ(2u, m_Callbacks.m_Calls.size());
	EXPECT_TRUE(m_Callbacks.m_Calls[1].m_Color == BLACK);

	// Black shown: the same, then the test starts.
	test.CalibrationReady();
	// The clock still stood at 1700 when black was reported ready, so settling ends at 2200 and
	// calibrating at 2400.
	AtTicks(test, 2200);
	EXPECT_EQ(k_EOVRLatencyTestCalibratingBlack, test.GetState());
	AtTicks(test, 2400);
	EXPECT_EQ(k_EOVRLatencyTestTesting, test.GetState());
	const std::vector<std::string> commands = {"SetDisplay(2, 0x40400040, nowait)", "SetCalibrate(255 255 255 255, nowait)",
	                                           "SetCalibrate(0 0 0 255, nowait)", "SetStartTest(255 255 255 255, nowait)"};
	EXPECT_EQ(commands, KitLogFrom(nMark));
	nMark = OVRControl_LineCount();

	// Reaching the testing state has made no callback yet; the start callback comes once the
	// tester's own message is handled.
	OVRControl_TestStarted();
	Think(test);
	ASSERT_EQ(3u, m_Callbacks.m_Calls.size());
	EXPECT_EQ("start", m_Callbacks.m_Calls[2].m_sName);
	EXPECT_TRUE(m_Callbacks.m_Calls[2].m_Color == WHITE);

	OVRControl_ColorDetected(87);
	Think(test);
	ASSERT_EQ(4u, m_Callbacks.m_Calls.size());
	EXPECT_EQ("result", m_Callbacks.m_Calls[3].m_sName);
	EXPECT_EQ(87, m_Callbacks.m_Calls[3].m_nValue);
	EXPECT_EQ(k_EOVRLatencyTestIdle, test.GetState());
	// The measured time also goes to the tester's display: 87 is 0x57.
	EXPECT_EQ(std::vector<std::string>{"SetDisplay(1, 0x00000057, nowait)"}, KitLogFrom(nMark));

	for (const Call_t &call : m_Callbacks.m_Calls)
		EXPECT_EQ(std::this_thread::get_id(), call.m_Thread);
}

TEST_F(OVRLatencyTest, WithoutATesterNothingHappens)
{
	OVRControl_SetTesterPresent(0);
	COVRLatencyTest test(&m_Callbacks);
	EXPECT_FALSE(test.BInitialize());
	EXPECT_FALSE(test.BHasDevice());
	OVRControlState state;
	OVRControl_GetState(&state);
	EXPECT_EQ(0, state.nManagers) << "the manager is released again";

	// Without a device each of these calls must leave the object idle and make no callback.
	OVRControl_PressButton();
	test.OnThink();
	test.CalibrationReady();
	EXPECT_FALSE(test.BWaitingForCalibration());
	EXPECT_EQ(k_EOVRLatencyTestIdle, test.GetState());
	EXPECT_TRUE(m_Callbacks.m_Calls.empty());
}

TEST_F(OVRLatencyTest, CalibrationReadyOnlyMovesTheWaitingStates)
{
	COVRLatencyTest test(&m_Callbacks);
	ASSERT_TRUE(test.BInitialize());
	// These are the states other than the two waiting ones. The clock stands still and OnThink is
	// not called, so a change of state could come only from CalibrationReady.
	for (EOVRLatencyTestState eState :
	     {k_EOVRLatencyTestIdle, k_EOVRLatencyTestSettlingWhite, k_EOVRLatencyTestCalibratingWhite,
	      k_EOVRLatencyTestSettlingBlack, k_EOVRLatencyTestCalibratingBlack, k_EOVRLatencyTestTesting})
	{
		test.SetState(eState);
		test.CalibrationReady();
		EXPECT_EQ(eState, test.GetState());
		EXPECT_FALSE(test.BWaitingForCalibration());
	}
	test.SetState(k_EOVRLatencyTestWaitingForBlack);
	test.CalibrationReady();
	EXPECT_EQ(k_EOVRLatencyTestSettlingBlack, test.GetState());
}

TEST_F(OVRLatencyTest, TimersRunAcrossTheTickWrap)
{
	COVRLatencyTest test(&m_Callbacks);
	ASSERT_TRUE(test.BInitialize());
	// As uint32_t, uEntry + 499 wraps round to 199. The unsigned difference 199 - uEntry is still
	// 499, so a timer that subtracts ticks keeps counting correctly across the wrap.
	const uint32_t uEntry = 0xFFFFFFFFu - 299; // 300 ms before the wrap
	OVRControl_SetTicksMs(uEntry);
	test.SetState(k_EOVRLatencyTestSettlingWhite);
	AtTicks(test, uEntry + 499);
	EXPECT_EQ(k_EOVRLatencyTestSettlingWhite, test.GetState());
	AtTicks(test, uEntry + 500);
	EXPECT_EQ(k_EOVRLatencyTestCalibratingWhite, test.GetState());

	// The clock is put back before SetState because the new state's 200 ms are measured from the
	// tick at which it is entered.
	OVRControl_SetTicksMs(uEntry);
	test.SetState(k_EOVRLatencyTestCalibratingBlack);
	AtTicks(test, uEntry + 199);
	EXPECT_EQ(k_EOVRLatencyTestCalibratingBlack, test.GetState());
	AtTicks(test, uEntry + 200);
	EXPECT_EQ(k_EOVRLatencyTestTesting, test.GetState());
}

TEST_F(OVRLatencyTest, MessagesOutsideTheTestAreIgnoredAndTheButtonRestarts)
{
	COVRLatencyTest test(&m_Callbacks);
	ASSERT_TRUE(test.BInitialize());
	// The state is forced, with no button press or calibration before it, so that both messages
	// arrive while no measurement is running.
	test.SetState(k_EOVRLatencyTestSettlingBlack);
	OVRControl_TestStarted();
	OVRControl_ColorDetected(50);
	Think(test);
	EXPECT_EQ(k_EOVRLatencyTestSettlingBlack, test.GetState());
	EXPECT_TRUE(m_Callbacks.m_Calls.empty());

	const int nMark = OVRControl_LineCount();
	// A press in the middle of a run drops its progress and begins again at white.
	OVRControl_PressButton();
	Think(test);
	EXPECT_EQ(k_EOVRLatencyTestWaitingForWhite, test.GetState());
	ASSERT_EQ(1u, m_Callbacks.m_Calls.size());
	EXPECT_TRUE(m_Callbacks.m_Calls[0].m_Color == WHITE);
	// A restart repeats only the display command; the handler and configuration from
	// initialization stay in place.
	EXPECT_EQ(std::vector<std::string>{"SetDisplay(2, 0x40400040, nowait)"}, KitLogFrom(nMark));
}

TEST_F(OVRLatencyTest, DestructionDetachesAndStopsTheKit)
{
	{
		// The inner scope ends the object's life before the checks, while m_Callbacks, a fixture
		// member, lives on to show any late callback.
		COVRLatencyTest test(&m_Callbacks);
		ASSERT_TRUE(test.BInitialize());
		OVRControl_PressButton(); // may still be queued when the object goes
	}
	// Waiting lets a leftover button message finish first; otherwise the empty callback list below
	// would prove little.
	ASSERT_EQ(1, OVRControl_WaitIdle(10000));
	OVRControlState state;
	OVRControl_GetState(&state);
	EXPECT_FALSE(state.bSystemStarted);
	EXPECT_EQ(0, state.nManagers);
	EXPECT_FALSE(state.bDeviceOpen);
	EXPECT_TRUE(m_Callbacks.m_Calls.empty());
}

} // namespace
