// Signal-then-stop races against hdmicecd as a process.
#include "cec/tests/daemonrun.h"

using namespace hdmicecd_test;

namespace {

// One Touch Play asked for and the stop right behind it: whichever the loop sees first, the
// daemon ends with status 0, the service terminated and the engine removed, and it sends One
// Touch Play at most once, exactly when it logs itself active.
TEST(HdmicecdE2ERace, SignalThenStop200Rounds)
{
	int nSent = 0;
	for (int nRound = 0; nRound < 200; nRound++)
	{
		SCOPED_TRACE(nRound);
		CDaemon daemon;
		ASSERT_TRUE(daemon.BStart());
		ASSERT_TRUE(daemon.BWaitReady());
		daemon.Signal(SIGUSR1);
		daemon.Signal(SIGTERM);
		ASSERT_EQ(daemon.WaitExit(), 0) << daemon.Describe();
		ExpectOrderlyEnd(daemon);
		std::vector<std::string> out = daemon.Out();
		int nOtp = Count(daemon.CecLog(), k_szOtpCall);
		EXPECT_LE(nOtp, 1);
		EXPECT_EQ(Count(out, k_szActiveTrue), nOtp);
		EXPECT_EQ(Count(out, "void HandleSignals(int) 15 (SIGINT || SIGTERM) "), 1);
		nSent += nOtp;
		if (HasFailure())
			break;
	}
	RecordProperty("OneTouchPlaySent", nSent);
}

} // namespace
