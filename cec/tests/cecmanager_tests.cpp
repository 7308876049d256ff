// The manager in process, against the CEC service and engine stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cec/cecmanager.h"
#include "platform/cec/cec_control.h"
#include "platform/pe/pe_control.h"

namespace {

const char k_szActiveTrue[] = "m_bCECIsActiveSource = true";
const char k_szActiveFalse[] = "m_bCECIsActiveSource = false";

std::vector<std::string> CecLines()
{
	std::vector<std::string> lines;
	char szBuf[512];
	for (int i = 0; CecControl_GetLine(i, szBuf, sizeof(szBuf)) >= 0; i++)
		lines.push_back(szBuf);
	return lines;
}

std::string LastPeCall()
{
	int n = PeControl_CallCount(nullptr);
	char szBuf[256] = "";
	PeControl_GetCallLine(n - 1, szBuf, sizeof(szBuf));
	return szBuf;
}

// Polls every 2 ms. The condition is tested before the deadline, so only a condition still false
// after 60 seconds gives false.
template <class F> bool BWaitFor(F pred)
{
	auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!pred())
	{
		if (std::chrono::steady_clock::now() > tEnd)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

class CecManagerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		unsetenv("PONTIS_CEC_LOG");
		unsetenv("PONTIS_CEC_CONTROL");
		unsetenv("PONTIS_CEC_RESULTS");
		PeControl_Reset();
		CecControl_Reset();
		CCECManager::ResetSignalFlagsForTest();
		char szDir[] = "/tmp/cec_manager_XXXXXX";
		ASSERT_NE(mkdtemp(szDir), nullptr);
		m_sDir = szDir;
		m_pLog = fopen((m_sDir + "/out.txt").c_str(), "we");
		ASSERT_NE(m_pLog, nullptr);
		CCECManager::SetLogOutputForTest(m_pLog);
	}
	void TearDown() override
	{
		CecControl_Reset();
		PeControl_Reset();
		// The log leaves this stream before fclose, or a later Log call would write to a closed
		// one.
		CCECManager::SetLogOutputForTest(nullptr);
		CCECManager::ResetSignalFlagsForTest();
		fclose(m_pLog);
		unlink((m_sDir + "/out.txt").c_str());
		rmdir(m_sDir.c_str());
	}

	// What the manager logged so far, one entry per line.
	std::vector<std::string> Out()
	{
		std::ifstream f(m_sDir + "/out.txt");
		std::vector<std::string> lines;
		for (std::string s; std::getline(f, s);)
			lines.push_back(s);
		return lines;
	}
	// Lines logged since the last call.
	std::vector<std::string> NewOut()
	{
		std::vector<std::string> all = Out();
		// The min keeps the start within the vector. With 2 lines seen and 4 in the file, the last
		// 2 come back.
		std::vector<std::string> fresh(all.begin() + (long)std::min(m_cSeen, all.size()), all.end());
		m_cSeen = all.size();
		return fresh;
	}
	long CountOut(const std::string &sLine)
	{
		std::vector<std::string> out = Out();
		return std::count(out.begin(), out.end(), sLine);
	}
	bool BOutHas(const std::string &sLine) { return CountOut(sLine) > 0; }

	std::string m_sDir;
	FILE *m_pLog = nullptr;
	size_t m_cSeen = 0;
};

// The inner scope separates two steps: BQuitPE removes the engine but leaves the OSAL up, and the
// destructor then exits it. Hence an exit count of 0 inside the scope and 1 after it.
TEST_F(CecManagerTest, InitSequenceAndOrderlyStop)
{
	{
		CCECManager manager;
		EXPECT_EQ(PeControl_OsalInitCount(), 1);
		ASSERT_TRUE(manager.BInitPE());
		MV_PE_HANDLE hPE = manager.HPE();
		ASSERT_NE(hPE, 0u);
		char szArgs[64];
		PeControl_GetLastCallArgs("MV_PE_Init", szArgs, sizeof(szArgs));
		EXPECT_STREQ(szArgs, "ptr, 0, 1");

		ASSERT_TRUE(manager.BInitCEC());
		EXPECT_TRUE(manager.BCECInitialized());
		EXPECT_TRUE(manager.BInitCEC()); // already up: nothing more
		std::string sInit = "BDP_CEC_SRV_Init(" + std::to_string(hPE) + ") = 0x0";
		// The first three calls are the reset step, which clears a service left running; the
		// second init is the one that stays. ENABLE(0) comes again after the registrations, so
		// ENABLE(1) is the third ENABLE call, a number the failure cases below rely on.
		std::vector<std::string> expected = {
			sInit,
			"BDP_CEC_SRV_API_ENABLE(0) = 0x0",
			"BDP_CEC_SRV_Term() = 0x0",
			sInit,
			"BDP_CEC_SRV_API_MapPortID({0, 0x100}, {1, 0x1100}, 2) = 0x0",
			"BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(ptr, ptr) = 0x0",
			"BDP_CEC_SRV_API_RegisterCurrentActiveSwitchCallback(ptr, ptr) = 0x0",
			"BDP_CEC_SRV_API_RegisterStopBeingActiveSourceCallback(ptr, ptr) = 0x0",
			"BDP_CEC_SRV_API_RegisterStandbyCallback(ptr, ptr) = 0x0",
			"BDP_CEC_SRV_API_RegisterPlayMediaCallback(ptr, ptr) = 0x0",
			"BDP_CEC_SRV_API_RegisterGetStandbyStatusCallback(ptr, ptr) = 0x0",
			"BDP_CEC_SRV_API_ENABLE(0) = 0x0",
			"BDP_CEC_SRV_API_ENABLE(1) = 0x0",
			"BDP_CEC_SRV_API_SendOSDName({0, 0}, \"Pontis\") = 0x0",
		};
		EXPECT_EQ(CecLines(), expected);
		CecControlState st;
		CecControl_GetState(&st);
		EXPECT_TRUE(st.bEnabled);
		EXPECT_EQ(st.hPE, hPE);
		// The service holds the manager's own address for every callback, so it must be terminated
		// before the manager goes away.
		for (int e = 0; e < k_ECecCallbackCount; e++)
			EXPECT_EQ(st.apContext[e], &manager) << e;
		EXPECT_EQ(NewOut(), (std::vector<std::string>{ k_szActiveFalse, "CEC initialized" }));

		// BQuitPE quits CEC by itself while it is up, so the service ends before the engine it was
		// given is removed.
		ASSERT_TRUE(manager.BQuitPE());
		EXPECT_EQ(manager.HPE(), 0u);
		EXPECT_FALSE(manager.BCECInitialized());
		EXPECT_EQ(CecLines().back(), "BDP_CEC_SRV_Term() = 0x0");
		EXPECT_EQ(LastPeCall(), "MV_PE_Remove(" + std::to_string(hPE) + ") = 0x0");
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 0);
		EXPECT_EQ(NewOut(), (std::vector<std::string>{ ">>>> BQuitCEC()", k_szActiveFalse }));
		EXPECT_EQ(PeControl_OsalExitCount(), 0);
	}
	EXPECT_EQ(PeControl_OsalExitCount(), 1);
}

// No loop runs here. The test calls HandleAllEvents itself and can so look at the state between a
// callback's answer and the handling of its event.
TEST_F(CecManagerTest, CallbacksAnswerAtOnceAndTheLoopHandlesTheirEvents)
{
	CCECManager manager;
	ASSERT_TRUE(manager.BInitPE());
	ASSERT_TRUE(manager.BInitCEC());
	NewOut();

	struct SStep
	{
		ECecCallback eCallback;
		int nArg;
		int nAnswer; // expected answer of the asking callbacks
		std::vector<std::string> callbackLines; // logged by the callback itself
		std::vector<std::string> handlerLines;  // logged by the loop's pass
		bool bActiveAfter;
	};
	// The steps share one manager, so each starts from the state the one before left. Play media
	// only logs the active flag: true in step 2, false in step 4. Selecting port 1 in step 5 turns
	// the active switch's answer from -1 in step 1 to 1 in step 6.
	const SStep steps[] = {
		// No port selected yet: the active switch answers -1.
		{ k_ECecCallbackCurrentActiveSwitch, 0, -1, {}, { k_szActiveTrue }, true },
		{ k_ECecCallbackPlayMedia, 0, 0, {}, { k_szActiveTrue }, true },
		{ k_ECecCallbackStopBeingActiveSource, 0, 0, {}, { k_szActiveFalse }, false },
		{ k_ECecCallbackPlayMedia, 0, 0, {}, { k_szActiveFalse }, false },
		{ k_ECecCallbackSelectHDMIPort, 1, 0, { "portID = 1" }, { "void CCECManager::HandleCECSelectHDMIPort()" }, false },
		{ k_ECecCallbackCurrentActiveSwitch, 0, 1, {}, { k_szActiveTrue }, true },
		{ k_ECecCallbackStandby, 0, 0, {}, { k_szActiveFalse }, false },
		{ k_ECecCallbackStandby, 0, 0, {}, { k_szActiveFalse }, false },
		{ k_ECecCallbackGetStandbyStatus, 0, 0, {}, { "void CCECManager::HandleCECGetStandbyStatus()" }, false },
	};
	for (const SStep &step : steps)
	{
		SCOPED_TRACE(step.eCallback);
		// No callback is expected to answer with this value, so an answer that was never written
		// fails the comparison.
		int nAnswer = 12345;
		ASSERT_EQ(CecControl_Fire(step.eCallback, step.nArg, &nAnswer), 1);
		if (step.eCallback == k_ECecCallbackCurrentActiveSwitch || step.eCallback == k_ECecCallbackGetStandbyStatus)
		{
			EXPECT_EQ(nAnswer, step.nAnswer);
		}
		EXPECT_EQ(manager.CQueuedEvents(), 1u);
		EXPECT_EQ(NewOut(), step.callbackLines);
		manager.HandleAllEvents();
		EXPECT_EQ(NewOut(), step.handlerLines);
		EXPECT_EQ(manager.BCECIsActiveSource(), step.bActiveAfter);
		EXPECT_EQ(manager.CQueuedEvents(), 0u);
	}
	EXPECT_EQ(manager.NHDMIPortID(), 1);
	EXPECT_EQ(CecControl_OtpCount(), 0);
	ASSERT_TRUE(manager.BQuitPE());
}

TEST_F(CecManagerTest, SeveralCallbacksAreHandledInArrivalOrderInOnePass)
{
	CCECManager manager;
	ASSERT_TRUE(manager.BInitPE());
	ASSERT_TRUE(manager.BInitCEC());
	NewOut();
	CecControl_Post(k_ECecCallbackSelectHDMIPort, 0);
	CecControl_Post(k_ECecCallbackCurrentActiveSwitch, 0);
	CecControl_Post(k_ECecCallbackGetStandbyStatus, 0);
	CecControl_Post(k_ECecCallbackStandby, 0);
	ASSERT_EQ(CecControl_WaitIdle(60000), 1);
	EXPECT_EQ(manager.CQueuedEvents(), 4u);
	// Drops the line the select callback logged itself, leaving the handlers' lines for the
	// comparison.
	NewOut();
	manager.HandleAllEvents();
	EXPECT_EQ(NewOut(), (std::vector<std::string>{ "void CCECManager::HandleCECSelectHDMIPort()", k_szActiveTrue,
	                                               "void CCECManager::HandleCECGetStandbyStatus()", k_szActiveFalse }));
	std::vector<std::string> lines = CecLines();
	// The active switch was the second of four callbacks, so its line is third from the end. Its
	// answer is 0, not -1, although no event had been handled yet: the port is stored in the
	// select callback, not in its handler.
	EXPECT_EQ(lines[lines.size() - 3], "callback CurrentActiveSwitch() = 0, answer 0");
	ASSERT_TRUE(manager.BQuitPE());
}

TEST_F(CecManagerTest, OneTouchPlayOncePerTransitionIntoTheActiveState)
{
	CCECManager manager;
	ASSERT_TRUE(manager.BInitPE());
	// raise returns only after the handler has run, so the flag is set before the next pass. The
	// manager must exist first: its constructor installs the handler, and by default SIGUSR1 ends
	// the process.
	raise(SIGUSR1); // CEC down: the request is consumed, nothing sent
	manager.HandleAllEvents();
	EXPECT_EQ(CecControl_CallCount("BDP_CEC_SRV_API_SendOTP"), 0);
	manager.HandleAllEvents();
	ASSERT_TRUE(manager.BInitCEC());
	NewOut();

	raise(SIGUSR1);
	raise(SIGUSR1); // two before the pass: one request
	manager.HandleAllEvents();
	EXPECT_EQ(CecControl_OtpCount(), 1);
	EXPECT_EQ(CecLines().back(), "BDP_CEC_SRV_API_SendOTP() = 0x0");
	EXPECT_EQ(NewOut(), (std::vector<std::string>{ k_szActiveTrue }));
	EXPECT_TRUE(manager.BCECIsActiveSource());

	raise(SIGUSR1); // already active: forgotten
	manager.HandleAllEvents();
	EXPECT_EQ(CecControl_OtpCount(), 1);
	EXPECT_TRUE(NewOut().empty());

	// The pass looks at the request while the manager still counts as active and drops it; only
	// then does the queued event clear the state. In the other order the request would find an
	// inactive device and the count would be 2.
	ASSERT_EQ(CecControl_Fire(k_ECecCallbackStopBeingActiveSource, 0, nullptr), 1);
	raise(SIGUSR1);
	manager.HandleAllEvents(); // the request first, then the queued event
	EXPECT_EQ(CecControl_OtpCount(), 1);
	EXPECT_EQ(NewOut(), (std::vector<std::string>{ k_szActiveFalse }));
	raise(SIGUSR1);
	manager.HandleAllEvents();
	EXPECT_EQ(CecControl_OtpCount(), 2);
	EXPECT_EQ(NewOut(), (std::vector<std::string>{ k_szActiveTrue }));
	ASSERT_TRUE(manager.BQuitPE());
}

// Each checked step of the start-up fails in turn; Run ends with 0 and removes the engine.
TEST_F(CecManagerTest, InitFailuresEndRunWithTheEngineRemoved)
{
	struct SCase
	{
		const char *pszCall;
		int nCall;
		std::string sLine;
		std::string sLastCall; // the service's last line (empty: no service call at all)
	};
	// The numbers pass over the reset step, whose results are ignored: the second init is the real
	// one, and the third ENABLE is ENABLE(1). The % stands for the engine's handle, known only
	// after the run.
	const SCase cases[] = {
		{ "MV_PE_Init", 1, "MV_PE_Init() failed, rc = 0x80007003", "" },
		{ "BDP_CEC_SRV_Init", 2, "BDP_CEC_SRV_Init() failed, rc = 0x80009abc", "BDP_CEC_SRV_Init(%) = 0x80009abc" },
		// After the service is up, it is ended again, so that no callback outlives Run.
		{ "BDP_CEC_SRV_API_MapPortID", 1, "BDP_CEC_SRV_API_MapPortID() failed, rc = 0x80009abc", "BDP_CEC_SRV_Term() = 0x0" },
		{ "BDP_CEC_SRV_API_ENABLE", 3, "BDP_CEC_SRV_API_ENABLE() failed, rc = 0x80009abc", "BDP_CEC_SRV_Term() = 0x0" },
	};
	for (const SCase &c : cases)
	{
		SCOPED_TRACE(c.pszCall);
		PeControl_Reset();
		CecControl_Reset();
		if (std::string(c.pszCall) == "MV_PE_Init")
			PeControl_FailNext("MV_PE_Init", 0x80007003u, 1);
		else
			ASSERT_EQ(CecControl_SetCallResult(c.pszCall, c.nCall, 0x80009abcu), 0);
		NewOut();
		{
			// The handle is checked while the manager still exists, which shows that Run removes
			// the engine itself. The closing brace then runs the destructor, which accounts for
			// the one OSAL exit.
			CCECManager manager;
			EXPECT_EQ(manager.Run(), 0);
			EXPECT_FALSE(manager.BCECInitialized());
			EXPECT_EQ(manager.HPE(), 0u);
		}
		std::vector<std::string> out = NewOut();
		ASSERT_FALSE(out.empty());
		EXPECT_EQ(out.back(), c.sLine);
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 0);
		EXPECT_EQ(PeControl_OsalExitCount(), 1);
		std::vector<std::string> lines = CecLines();
		if (c.sLastCall.empty())
		{
			EXPECT_TRUE(lines.empty());
			continue;
		}
		EXPECT_EQ(PeControl_CallCount("MV_PE_Remove"), 1);
		std::string sLast = c.sLastCall;
		// The manager is gone, so the handle is taken from the engine's removal, whose only
		// argument it is. With handle 5 the line becomes "BDP_CEC_SRV_Init(5) = 0x80009abc".
		if (size_t i = sLast.find('%'); i != std::string::npos)
		{
			char szArgs[32]; // the engine's handle
			PeControl_GetLastCallArgs("MV_PE_Remove", szArgs, sizeof(szArgs));
			sLast.replace(i, 1, szArgs);
		}
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.back(), sLast);
		CecControlState st;
		CecControl_GetState(&st);
		EXPECT_FALSE(st.bInitialized);
		EXPECT_EQ(CecControl_Fire(k_ECecCallbackStandby, 0, nullptr), 0);
	}
}

// The reset step's results are not examined: a service left up by an earlier run, or a
// failing first init or disable, still lets CEC come up.
TEST_F(CecManagerTest, ResetStepResultsAreIgnored)
{
	// The null entry is the case of a service already up; the others name a call whose first use,
	// in the reset step, fails.
	const char *const apszCalls[] = { nullptr, "BDP_CEC_SRV_Init", "BDP_CEC_SRV_API_ENABLE" };
	for (const char *pszCall : apszCalls)
	{
		SCOPED_TRACE(pszCall ? pszCall : "left up");
		PeControl_Reset();
		CecControl_Reset();
		CCECManager manager;
		ASSERT_TRUE(manager.BInitPE());
		if (pszCall)
		{
			ASSERT_EQ(CecControl_SetCallResult(pszCall, 1, 0x80009001u), 0);
		}
		else
		{
			// Starts the service behind the manager's back, so that the reset step meets one
			// already running.
			ASSERT_EQ(BDP_CEC_SRV_Init(manager.HPE()), 0u);
		}
		EXPECT_TRUE(manager.BInitCEC());
		EXPECT_TRUE(manager.BCECInitialized());
		EXPECT_EQ(CecLines().back(), "BDP_CEC_SRV_API_SendOSDName({0, 0}, \"Pontis\") = 0x0");
		EXPECT_TRUE(manager.BQuitPE());
	}
}

TEST_F(CecManagerTest, FailedTerminationIsTriedOnceMoreAndMayLeaveTheEngineOpen)
{
	// With one failure, BQuitCEC fails but the retry inside BQuitPE succeeds and the engine is
	// removed. With two, the retry fails as well, and BQuitPE returns false and keeps the engine
	// the service was started on.
	for (int nFailures : { 1, 2 })
	{
		SCOPED_TRACE(nFailures);
		PeControl_Reset();
		CecControl_Reset();
		CCECManager manager;
		ASSERT_TRUE(manager.BInitPE());
		ASSERT_TRUE(manager.BInitCEC());
		raise(SIGUSR1);
		manager.HandleAllEvents();
		ASSERT_TRUE(manager.BCECIsActiveSource());
		// This result holds for later calls too until it is set again, unlike SetCallResult, which
		// picks one call by number.
		ASSERT_EQ(CecControl_SetResult("BDP_CEC_SRV_Term", 0x80009002u), 0);
		NewOut();
		EXPECT_FALSE(manager.BQuitCEC());
		EXPECT_TRUE(manager.BCECInitialized()); // both flags unchanged
		EXPECT_TRUE(manager.BCECIsActiveSource());
		if (nFailures == 1)
		{
			ASSERT_EQ(CecControl_SetResult("BDP_CEC_SRV_Term", 0), 0);
		}
		EXPECT_EQ(manager.BQuitPE(), nFailures == 1);
		std::vector<std::string> out = NewOut();
		if (nFailures == 1)
		{
			EXPECT_EQ(out, (std::vector<std::string>{ ">>>> BQuitCEC()", "BDP_CEC_SRV_Term() failed, rc = 0x80009002",
			                                          ">>>> BQuitCEC()", k_szActiveFalse }));
			EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 0);
		}
		else
		{
			EXPECT_EQ(out.back(), "BDP_CEC_SRV_Term() failed, rc = 0x80009002");
			EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 1);
			EXPECT_NE(manager.HPE(), 0u);
		}
		EXPECT_EQ(CecControl_CallCount("BDP_CEC_SRV_Term"), 3); // reset step, then two attempts
		CecControl_Reset(); // the service still holds the manager: forget it first
	}
}

// Requests made before the loop: One Touch Play in the first pass, then the stop without a wait.
TEST_F(CecManagerTest, RequestsDuringStartUpAreServedBeforeTheLoop)
{
	{
		CCECManager manager; // installs the handlers
		// Both requests are flags before Run starts, so Run can be called on this thread: it
		// returns without anyone waking it.
		raise(SIGUSR1);
		raise(SIGTERM);
		EXPECT_EQ(manager.Run(), 0);
	}
	std::vector<std::string> out = Out();
	std::vector<std::string> tail(out.end() - 5, out.end());
	EXPECT_EQ(tail, (std::vector<std::string>{ "CEC initialized", k_szActiveTrue,
	                                           "void HandleSignals(int) 15 (SIGINT || SIGTERM) ", ">>>> BQuitCEC()",
	                                           k_szActiveFalse }));
	std::vector<std::string> lines = CecLines();
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[lines.size() - 2], "BDP_CEC_SRV_API_SendOTP() = 0x0");
	EXPECT_EQ(lines.back(), "BDP_CEC_SRV_Term() = 0x0");
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 0);
}

// The loop on its own thread: callbacks and signals wake it, SIGINT stops it.
TEST_F(CecManagerTest, RunLoopWakesForCallbacksAndSignals)
{
	CCECManager manager;
	int nResult = -1;
	std::thread loop([&] { nResult = manager.Run(); });
	// Callbacks can be fired only once they are registered, and this line is logged at the end of
	// the start-up.
	ASSERT_TRUE(BWaitFor([&] { return BOutHas("CEC initialized"); }));
	for (int i = 0; i < 20; i++)
	{
		// The loop has left the active state before the request comes.
		ASSERT_EQ(CecControl_Fire(k_ECecCallbackStandby, 0, nullptr), 1);
		// Start-up logs the inactive state once and each standby adds one line, so round 0 waits
		// for 2 lines and round 19 for 21.
		ASSERT_TRUE(BWaitFor([&] { return CountOut(k_szActiveFalse) == i + 2; })) << i;
		// kill addresses the process, so the handler may run on either thread; its eventfd write
		// wakes the loop in both cases.
		kill(getpid(), SIGUSR1);
		ASSERT_TRUE(BWaitFor([&] { return CecControl_OtpCount() == i + 1; })) << i;
	}
	ASSERT_EQ(CecControl_Fire(k_ECecCallbackSelectHDMIPort, 1, nullptr), 1);
	ASSERT_TRUE(BWaitFor([&] { return BOutHas("void CCECManager::HandleCECSelectHDMIPort()"); }));
	kill(getpid(), SIGINT);
	loop.join();
	EXPECT_EQ(nResult, 0);
	std::vector<std::string> out = Out();
	std::vector<std::string> tail(out.end() - 3, out.end());
	EXPECT_EQ(tail, (std::vector<std::string>{ "void HandleSignals(int) 2 (SIGINT || SIGTERM) ", ">>>> BQuitCEC()",
	                                           k_szActiveFalse }));
	EXPECT_EQ(CecLines().back(), "BDP_CEC_SRV_Term() = 0x0");
	// The manager still exists here, so the single removal comes from Run and not from the
	// destructor.
	EXPECT_EQ(PeControl_CallCount("MV_PE_Remove"), 1);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectEngine), 0);
}

} // namespace
