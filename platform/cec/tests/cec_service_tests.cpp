/*
 * Exercises the CEC service as a client would and checks each step from outside, through return
 * codes, the recorded state, the call log and what the callbacks saw. The fixture opens a
 * presentation engine whose handle the tests pass to Init; the control functions then inject
 * failures, raise bus events and read back the log. Callbacks run on the service's thread, so they
 * report through atomics or a mutex-guarded struct handed over as the context pointer. Log checks
 * compare exact text and order, so an added or moved service call in a test also changes its
 * expected lines.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cec/cec_control.h"
#include "platform/cec/cecsrv.h"
#include "platform/pe/pe_control.h"

// Defined in the C test source and declared by hand here. C linkage carries no parameter types, so
// a changed signature must be changed in both places or it still links.
extern "C" unsigned int CecTest_InitFromC(MV_PE_HANDLE hPE);

namespace {

// Reads the call log by index from the oldest line until a negative length marks the end.
std::vector<std::string> LogLines()
{
	std::vector<std::string> lines;
	char szBuf[512];
	for (int i = 0; CecControl_GetLine(i, szBuf, sizeof(szBuf)) >= 0; i++)
		lines.push_back(szBuf);
	return lines;
}

// Polls every 2 ms for up to 30 s. The condition is tested before the deadline, so a condition
// that has become true counts even if the time has just run out.
template <class F> bool BWaitFor(F pred)
{
	auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!pred())
	{
		if (std::chrono::steady_clock::now() > tEnd)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// What the callbacks report to the test. They write on the service thread while the test reads on
// its own, hence the atomics.
struct SSeen
{
	// Starts at a port that no test sends, so an untouched value can't pass for a delivered one.
	std::atomic<int> m_nPort{ -100 };
	std::atomic<int> m_nCalls{ 0 };
	// Starts true and is only ever cleared, so one call on a wrong thread is remembered whatever
	// follows.
	std::atomic<bool> m_bOnServiceThread{ true };
};

int OnSelect(void *pContext, int nPort)
{
	SSeen *p = static_cast<SSeen *>(pContext);
	p->m_nPort = nPort;
	p->m_nCalls++;
	if (!CecControl_IsServiceThread())
		p->m_bOnServiceThread = false;
	// The service makes no use of this result; a distinct value lets the log lines show "= 7".
	return 7;
}

// Writes an answer through the pointer, which the firing test gets back and finds in the log as
// "answer 42".
int OnAsk(void *pContext, int *pnAnswer)
{
	*pnAnswer = 42;
	static_cast<SSeen *>(pContext)->m_nCalls++;
	return 0;
}

class CecServiceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The environment must be clean before CecControl_Reset, which takes its settings from it;
		// otherwise variables set in the shell would alter the results.
		unsetenv("PONTIS_CEC_LOG");
		unsetenv("PONTIS_CEC_CONTROL");
		unsetenv("PONTIS_CEC_RESULTS");
		PeControl_Reset();
		CecControl_Reset();
		ASSERT_EQ(MV_PE_Init(&m_hPE, 0, 1), 0u);
	}
	// Runs after a failed ASSERT too, so variables set by a test that stopped early don't reach
	// the next one.
	void TearDown() override
	{
		unsetenv("PONTIS_CEC_LOG");
		unsetenv("PONTIS_CEC_CONTROL");
		unsetenv("PONTIS_CEC_RESULTS");
		CecControl_Reset();
		PeControl_Reset();
	}
	MV_PE_HANDLE m_hPE = 0;
};

TEST_F(CecServiceTest, CallsAreRecordedInOrderAndKeepTheirState)
{
	EXPECT_EQ(BDP_CEC_SRV_API_ENABLE(1), BDP_CEC_SRV_ERROR_STATE);
	// A handle that no engine was opened under. The failed Init leaves the service uninitialised,
	// so the next one can succeed.
	EXPECT_EQ(BDP_CEC_SRV_Init(m_hPE + 1000), BDP_CEC_SRV_ERROR_BAD_ENGINE);
	ASSERT_EQ(BDP_CEC_SRV_Init(m_hPE), 0u);
	EXPECT_EQ(BDP_CEC_SRV_Init(m_hPE), BDP_CEC_SRV_ERROR_STATE);
	const BDP_CEC_SRV_PORT_MAP aPorts[2] = { { 0, 0x0100 }, { 1, 0x1100 } };
	EXPECT_EQ(BDP_CEC_SRV_API_MapPortID(aPorts, 2), 0u);
	SSeen seen;
	EXPECT_EQ(BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(OnSelect, &seen), 0u);
	EXPECT_EQ(BDP_CEC_SRV_API_SendOTP(), BDP_CEC_SRV_ERROR_STATE); // not enabled yet
	EXPECT_EQ(BDP_CEC_SRV_API_ENABLE(2), BDP_CEC_SRV_ERROR_BAD_ARGUMENT);
	EXPECT_EQ(BDP_CEC_SRV_API_ENABLE(1), 0u);
	const BDP_CEC_SRV_OSD_INFO info = {};
	// The name has 15 characters, one above the limit of 14 without terminator.
	EXPECT_EQ(BDP_CEC_SRV_API_SendOSDName(&info, "A name too long"), BDP_CEC_SRV_ERROR_BAD_ARGUMENT);
	EXPECT_EQ(BDP_CEC_SRV_API_SendOSDName(&info, "Box"), 0u);
	EXPECT_EQ(BDP_CEC_SRV_API_SendOTP(), 0u);

	CecControlState st;
	CecControl_GetState(&st);
	EXPECT_TRUE(st.bInitialized);
	EXPECT_TRUE(st.bEnabled);
	EXPECT_EQ(st.hPE, m_hPE);
	ASSERT_EQ(st.uPorts, 2u);
	EXPECT_EQ(st.aPorts[1].iPortID, 1);
	EXPECT_EQ(st.aPorts[1].uAddress, 0x1100u);
	EXPECT_STREQ(st.szOSDName, "Box");
	EXPECT_TRUE(st.abRegistered[k_ECecCallbackSelectHDMIPort]);
	EXPECT_EQ(st.apContext[k_ECecCallbackSelectHDMIPort], &seen);
	EXPECT_FALSE(st.abRegistered[k_ECecCallbackStandby]);
	// Two SendOTP calls were made, but the one refused before ENABLE(1) isn't counted.
	EXPECT_EQ(CecControl_OtpCount(), 1);

	EXPECT_EQ(BDP_CEC_SRV_Term(), 0u);
	CecControl_GetState(&st);
	EXPECT_FALSE(st.bInitialized);
	EXPECT_FALSE(st.abRegistered[k_ECecCallbackSelectHDMIPort]);

	std::string sInit = "BDP_CEC_SRV_Init(" + std::to_string(m_hPE) + ") = 0x0";
	// Refused calls are logged like the others, with their error code. Addresses print without
	// leading zeros, so 0x0100 appears as 0x100.
	std::vector<std::string> expected = {
		"BDP_CEC_SRV_API_ENABLE(1) = 0x80009002",
		"BDP_CEC_SRV_Init(" + std::to_string(m_hPE + 1000) + ") = 0x80009003",
		sInit,
		"BDP_CEC_SRV_Init(" + std::to_string(m_hPE) + ") = 0x80009002",
		"BDP_CEC_SRV_API_MapPortID({0, 0x100}, {1, 0x1100}, 2) = 0x0",
		"BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(ptr, ptr) = 0x0",
		"BDP_CEC_SRV_API_SendOTP() = 0x80009002",
		"BDP_CEC_SRV_API_ENABLE(2) = 0x80009001",
		"BDP_CEC_SRV_API_ENABLE(1) = 0x0",
		"BDP_CEC_SRV_API_SendOSDName({0, 0}, \"A name too long\") = 0x80009001",
		"BDP_CEC_SRV_API_SendOSDName({0, 0}, \"Box\") = 0x0",
		"BDP_CEC_SRV_API_SendOTP() = 0x0",
		"BDP_CEC_SRV_Term() = 0x0",
	};
	EXPECT_EQ(LogLines(), expected);
	EXPECT_EQ(CecControl_CallCount("BDP_CEC_SRV_Init"), 3);
	EXPECT_EQ(CecControl_CallCount(nullptr), 13);
	// Comes after the counts because it adds three calls of its own. It ORs their results, so 0
	// means that all three succeeded, and Init works again after Term.
	EXPECT_EQ(CecTest_InitFromC(m_hPE), 0u);
}

TEST_F(CecServiceTest, InjectedResultsPerFunctionAndPerCall)
{
	EXPECT_EQ(CecControl_SetResult("NoSuchCall", 1), -1);
	// Calls are counted per function from 1, so this touches neither the first nor the third Init
	// below.
	ASSERT_EQ(CecControl_SetCallResult("BDP_CEC_SRV_Init", 2, 0x1234), 0);
	ASSERT_EQ(CecControl_SetResult("BDP_CEC_SRV_API_ENABLE", 0x55), 0);
	EXPECT_EQ(BDP_CEC_SRV_Init(m_hPE), 0u);
	EXPECT_EQ(BDP_CEC_SRV_Term(), 0u);
	EXPECT_EQ(BDP_CEC_SRV_Init(m_hPE), 0x1234u); // the second call only, and it does nothing
	CecControlState st;
	CecControl_GetState(&st);
	EXPECT_FALSE(st.bInitialized);
	EXPECT_EQ(BDP_CEC_SRV_Init(m_hPE), 0u);
	EXPECT_EQ(BDP_CEC_SRV_API_ENABLE(1), 0x55u);
	EXPECT_EQ(BDP_CEC_SRV_API_ENABLE(1), 0x55u);
	CecControl_GetState(&st);
	EXPECT_FALSE(st.bEnabled);
	// Setting 0 ends the standing failure, and ENABLE does its work again.
	ASSERT_EQ(CecControl_SetResult("BDP_CEC_SRV_API_ENABLE", 0), 0);
	EXPECT_EQ(BDP_CEC_SRV_API_ENABLE(1), 0u);
	// A failed Term leaves the service as it was.
	ASSERT_EQ(CecControl_SetCallResult("BDP_CEC_SRV_Term", 2, 0x99), 0);
	// The second Term of this test, after the one that followed the first Init.
	EXPECT_EQ(BDP_CEC_SRV_Term(), 0x99u);
	CecControl_GetState(&st);
	EXPECT_TRUE(st.bInitialized);
	EXPECT_EQ(BDP_CEC_SRV_Term(), 0u);
}

TEST_F(CecServiceTest, CallbacksRunOnTheServiceThreadOnlyWhileRegistered)
{
	SSeen seen;
	int nAnswer = 0;
	EXPECT_EQ(CecControl_Fire(k_ECecCallbackSelectHDMIPort, 3, nullptr), 0); // nothing registered
	ASSERT_EQ(BDP_CEC_SRV_Init(m_hPE), 0u);
	ASSERT_EQ(BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(OnSelect, &seen), 0u);
	ASSERT_EQ(BDP_CEC_SRV_API_RegisterGetStandbyStatusCallback(OnAsk, &seen), 0u);
	// The next line reads the port without waiting, so this relies on Fire returning after the
	// callback has run.
	EXPECT_EQ(CecControl_Fire(k_ECecCallbackSelectHDMIPort, 3, nullptr), 1);
	EXPECT_EQ(seen.m_nPort, 3);
	EXPECT_TRUE(seen.m_bOnServiceThread);
	EXPECT_EQ(CecControl_Fire(k_ECecCallbackGetStandbyStatus, 0, &nAnswer), 1);
	EXPECT_EQ(nAnswer, 42);
	EXPECT_EQ(CecControl_Fire(k_ECecCallbackStandby, 0, nullptr), 0);
	// Post doesn't wait for the callbacks, so WaitIdle must come before the check. Ports 10 to 14
	// are sent, and 14 being last shows that the order was kept.
	for (int i = 0; i < 5; i++)
		CecControl_Post(k_ECecCallbackSelectHDMIPort, 10 + i);
	EXPECT_EQ(CecControl_WaitIdle(30000), 1);
	EXPECT_EQ(seen.m_nPort, 14); // in order
	ASSERT_EQ(BDP_CEC_SRV_Term(), 0u);
	EXPECT_EQ(CecControl_Fire(k_ECecCallbackSelectHDMIPort, 4, nullptr), 0);
	// One fired select, one standby question and five posted selects make 7; the dropped events
	// add nothing.
	EXPECT_EQ(seen.m_nCalls, 7);

	std::vector<std::string> lines = LogLines();
	EXPECT_EQ(lines[0], "callback SelectHDMIPort(3) dropped");
	ASSERT_GE(lines.size(), 7u);
	EXPECT_EQ(lines[4], "callback SelectHDMIPort(3) = 7");
	EXPECT_EQ(lines[5], "callback GetStandbyStatus() = 0, answer 42");
	EXPECT_EQ(lines[6], "callback Standby() dropped");
	EXPECT_EQ(lines.back(), "callback SelectHDMIPort(4) dropped");
}

// Term from another thread returns only after a running callback has returned.
TEST_F(CecServiceTest, TermWaitsForARunningCallback)
{
	// Handshake between the test and the blocked callback. The flags are plain bools, so they are
	// touched only under m.
	struct SGate
	{
		std::mutex m;
		std::condition_variable cv;
		bool bEntered = false, bRelease = false, bReturned = false;
	} gate;
	auto pfnBlock = [](void *pContext) -> int {
		SGate *g = static_cast<SGate *>(pContext);
		std::unique_lock<std::mutex> lock(g->m);
		g->bEntered = true;
		g->cv.notify_all();
		// Waiting releases the mutex, which lets the test see bEntered and later set bRelease
		// while the callback is still running.
		g->cv.wait(lock, [&] { return g->bRelease; });
		g->bReturned = true;
		return 0;
	};
	ASSERT_EQ(BDP_CEC_SRV_Init(m_hPE), 0u);
	ASSERT_EQ(BDP_CEC_SRV_API_RegisterStandbyCallback(pfnBlock, &gate), 0u);
	// Posted, not fired: a call that waited for the callback would hang here, since only this
	// thread releases it.
	CecControl_Post(k_ECecCallbackStandby, 0);
	{
		std::unique_lock<std::mutex> lock(gate.m);
		// The callback must be running before Term starts, or Term would have nothing to wait for.
		ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate.bEntered; }));
	}
	std::atomic<bool> bTermReturned{ false };
	std::thread term([&] {
		EXPECT_EQ(BDP_CEC_SRV_Term(), 0u);
		std::lock_guard<std::mutex> lock(gate.m);
		EXPECT_TRUE(gate.bReturned);
		bTermReturned = true;
	});
	// Term has started once the service reports itself uninitialised.
	ASSERT_TRUE(BWaitFor([] {
		CecControlState st;
		CecControl_GetState(&st);
		return !st.bInitialized;
	}));
	EXPECT_FALSE(bTermReturned);
	{
		std::lock_guard<std::mutex> lock(gate.m);
		gate.bRelease = true;
	}
	gate.cv.notify_all();
	// Joined before gate and bTermReturned go out of scope, as the thread uses both by reference.
	term.join();
	EXPECT_TRUE(bTermReturned);
}

// A file that can't be opened gives an empty string, which then fails the comparison.
std::string ReadFile(const std::string &sPath)
{
	std::ifstream f(sPath);
	return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs by hand: results from the environment, commands through the FIFO, lines in the file.
TEST_F(CecServiceTest, EnvironmentFifoAndLogFile)
{
	char szDir[] = "/tmp/cec_srv_XXXXXX";
	ASSERT_NE(mkdtemp(szDir), nullptr);
	std::string sDir = szDir, sLog = sDir + "/calls.log", sFifo = sDir + "/control";
	setenv("PONTIS_CEC_LOG", sLog.c_str(), 1);
	setenv("PONTIS_CEC_CONTROL", sFifo.c_str(), 1);
	// A plain name applies to each call of that function, while "#2" picks its second call only.
	setenv("PONTIS_CEC_RESULTS", "BDP_CEC_SRV_API_MapPortID=0x77,BDP_CEC_SRV_Init#2=5,bogus", 1);
	CecControl_Reset(); // complains about "bogus" on standard error and goes on

	const BDP_CEC_SRV_PORT_MAP aPorts[1] = { { 0, 0x0100 } };
	SSeen seen;
	ASSERT_EQ(BDP_CEC_SRV_Init(m_hPE), 0u);
	EXPECT_EQ(BDP_CEC_SRV_API_MapPortID(aPorts, 1), 0x77u);
	ASSERT_EQ(BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(OnSelect, &seen), 0u);

	// A non-blocking open for writing fails when nobody has the FIFO open for reading, so a valid
	// descriptor shows that the service is listening.
	int fd = open(sFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	// The unknown command, the select without a port and the comment line leave nothing in the
	// call log, and reading goes on after them.
	std::string sCommands = "select 5\nfrobnicate\nselect\n# comment\nresult BDP_CEC_SRV_Term 0x66\nstandby\n"
	                        "result BDP_CEC_SRV_Term#2 0\nselect 6\n";
	ASSERT_EQ(write(fd, sCommands.data(), sCommands.size()), (ssize_t)sCommands.size());
	close(fd);
	// Port 6 comes from the last command, so by then the earlier ones, including both results for
	// Term, have been taken in.
	ASSERT_TRUE(BWaitFor([&] { return seen.m_nPort == 6; }));
	ASSERT_EQ(CecControl_WaitIdle(30000), 1);
	EXPECT_EQ(BDP_CEC_SRV_Term(), 0x66u);
	EXPECT_EQ(BDP_CEC_SRV_Term(), 0u); // the second call was set back to normal
	EXPECT_EQ(BDP_CEC_SRV_Init(m_hPE), 5u);

	std::string sExpected = "BDP_CEC_SRV_Init(" + std::to_string(m_hPE) +
	                        ") = 0x0\n"
	                        "BDP_CEC_SRV_API_MapPortID({0, 0x100}, 1) = 0x77\n"
	                        "BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(ptr, ptr) = 0x0\n"
	                        "callback SelectHDMIPort(5) = 7\n"
	                        "callback Standby() dropped\n"
	                        "callback SelectHDMIPort(6) = 7\n"
	                        "BDP_CEC_SRV_Term() = 0x66\n"
	                        "BDP_CEC_SRV_Term() = 0x0\n"
	                        "BDP_CEC_SRV_Init(" +
	                        std::to_string(m_hPE) + ") = 0x5\n";
	// Read before the next reset, so each line has to reach the file as it is made.
	EXPECT_EQ(ReadFile(sLog), sExpected);

	unsetenv("PONTIS_CEC_LOG");
	unsetenv("PONTIS_CEC_CONTROL");
	unsetenv("PONTIS_CEC_RESULTS");
	// Follows the unsetenv calls, so that the reset doesn't take up the paths that are about to be
	// removed.
	CecControl_Reset();
	unlink(sLog.c_str());
	unlink(sFifo.c_str());
	rmdir(szDir);
}

} // namespace
