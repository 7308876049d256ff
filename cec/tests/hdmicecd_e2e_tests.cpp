// hdmicecd as a process, driven by signals and by the CEC service stand-in's control FIFO.
#include "cec/tests/daemonrun.h"

using namespace hdmicecd_test;

namespace {

class HdmicecdE2E : public ::testing::TestWithParam<int>
{
};

TEST_P(HdmicecdE2E, OneTouchPlayOnSigusr1AndOrderlyStop)
{
	const int nStop = GetParam();
	CDaemon daemon;
	ASSERT_TRUE(daemon.BStart());
	ASSERT_TRUE(daemon.BWaitReady());
	EXPECT_EQ(daemon.Out(), (std::vector<std::string>{ k_szActiveFalse, "CEC initialized" }));

	// The television selects port 1, then switches to the device: it answers with that port.
	ASSERT_TRUE(daemon.BCommand("select 1"));
	ASSERT_TRUE(daemon.BCommand("active"));
	ASSERT_TRUE(BWaitFor([&] { return Count(daemon.Out(), k_szActiveTrue) == 1; }));
	// The service logs the answer once the callback has returned, which can be after the output.
	ASSERT_TRUE(BWaitFor([&] { return Count(daemon.CecLog(), "callback CurrentActiveSwitch() = 0, answer 1") == 1; }));
	EXPECT_EQ(Count(daemon.Out(), "portID = 1"), 1);

	ASSERT_TRUE(daemon.BCommand("inactive"));
	ASSERT_TRUE(BWaitFor([&] { return Count(daemon.Out(), k_szActiveFalse) == 2; }));
	daemon.Signal(SIGUSR1);
	ASSERT_TRUE(BWaitFor([&] { return Count(daemon.CecLog(), k_szOtpCall) == 1; }));
	ASSERT_TRUE(BWaitFor([&] { return Count(daemon.Out(), k_szActiveTrue) == 2; }));
	EXPECT_EQ(daemon.Out().back(), k_szActiveTrue);

	daemon.Signal(nStop);
	EXPECT_EQ(daemon.WaitExit(), 0);
	std::vector<std::string> out = daemon.Out();
	ASSERT_GE(out.size(), 3u);
	std::string sStop = "void HandleSignals(int) " + std::to_string(nStop) + " (SIGINT || SIGTERM) ";
	EXPECT_EQ(std::vector<std::string>(out.end() - 3, out.end()),
	          (std::vector<std::string>{ sStop, ">>>> BQuitCEC()", k_szActiveFalse }));
	ExpectOrderlyEnd(daemon);
}

INSTANTIATE_TEST_SUITE_P(StopSignals, HdmicecdE2E, ::testing::Values(SIGTERM, SIGINT));

// A request that lands between the loop's look at the flags and its wait still wakes it.
TEST(HdmicecdE2ELoop, EveryOneTouchPlayRequestIsNoticed)
{
	CDaemon daemon;
	ASSERT_TRUE(daemon.BStart());
	ASSERT_TRUE(daemon.BWaitReady());
	for (int i = 1; i <= 100; i++)
	{
		ASSERT_TRUE(daemon.BCommand("standby"));
		ASSERT_TRUE(BWaitFor([&] { return Count(daemon.Out(), k_szActiveFalse) == i + 1; })) << i;
		daemon.Signal(SIGUSR1);
		ASSERT_TRUE(BWaitFor([&] { return Count(daemon.CecLog(), k_szOtpCall) == i; })) << i;
	}
	daemon.Signal(SIGTERM);
	EXPECT_EQ(daemon.WaitExit(), 0);
	ExpectOrderlyEnd(daemon);
}

TEST(HdmicecdE2ELoop, InitFailureEndsWithStatusZeroAndTheEngineRemoved)
{
	CDaemon daemon;
	ASSERT_TRUE(daemon.BStart({ "PONTIS_CEC_RESULTS=BDP_CEC_SRV_API_ENABLE#3=0x80009001" }));
	EXPECT_EQ(daemon.WaitExit(), 0);
	std::vector<std::string> out = daemon.Out();
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out.back(), "BDP_CEC_SRV_API_ENABLE() failed, rc = 0x80009001");
	ExpectOrderlyEnd(daemon);
}

} // namespace
