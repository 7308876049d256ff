// The testhost program against the real client in this process: the stream scenario ends
// with the host's disconnect and a PASS, the silent one never answers, bad usage is 2.
#include "testing/pipedchild.h"
#include "testing/testhost/clientrun.h"
#include "testing/testhost/hostmedia.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace
{
// Reads lines until one starts with the prefix; the rest of that line.
bool ReadLineStarting(CPipedChild &child, const std::string &sPrefix, std::string *pRest, int nTimeoutMS = 60000)
{
	// Lines that do not match are consumed and lost, so callers must ask for lines in the order
	// the program prints them. The timeout applies to each line, so the whole wait can be longer.
	std::string line;
	while (child.BReadLine(&line, nTimeoutMS))
	{
		// Searching backwards from position 0 can match only at the start of the line.
		if (line.rfind(sPrefix, 0) == 0)
		{
			*pRest = line.substr(sPrefix.size());
			return true;
		}
	}
	return false;
}

// Waits for the child to end by itself; its exit status, -1 when it did not.
int WaitForExit(CPipedChild &child, int nSeconds)
{
	// Polls without blocking, so that a hung program fails the test instead of stalling it.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
	while (std::chrono::steady_clock::now() < deadline)
	{
		int nStatus = 0;
		const pid_t pid = waitpid(child.Pid(), &nStatus, WNOHANG);
		// This waitpid also reaps the child, so a second call for the same child would run to its
		// deadline and return -1. Death by a signal gives -1 too.
		if (pid == child.Pid())
			return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return -1;
}

class TestHostProgram : public CClientRunTest
{
protected:
	// Starts the program and reads its port and token.
	bool StartProgram(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {TESTHOST_PATH};
		argv.insert(argv.end(), args.begin(), args.end());
		if (!m_Child.BStart(argv))
			return false;
		std::string sPort, sToken;
		// The port has to be read first: looking for the token first would throw the port line
		// away.
		if (!ReadLineStarting(m_Child, "port ", &sPort) || !ReadLineStarting(m_Child, "token ", &sToken))
			return false;
		m_adrHost.SetIP(127, 0, 0, 1);
		m_adrHost.SetPort(uint16(std::stoi(sPort)));
		m_Token.clear();
		// Two hex digits make one byte, so 32 digits give 16 bytes; an odd last digit would be
		// dropped.
		for (size_t i = 0; i + 1 < sToken.size(); i += 2)
			m_Token.push_back(uint8_t(std::stoi(sToken.substr(i, 2), nullptr, 16)));
		// The client gets the key the program printed, before any test calls Connect.
		m_pClient->SetAuthToken(m_Token.data(), int(m_Token.size()));
		return true;
	}

	CPipedChild m_Child;
	netadr_t m_adrHost;
	std::vector<uint8_t> m_Token;
};

TEST_F(TestHostProgram, StreamScenarioPassesAgainstTheClient)
{
	m_pPlayer->m_bMicrophone = true;
	ASSERT_TRUE(StartProgram({"--seconds", "3", "--width", "320", "--height", "192", "--wait", "30"}));
	EXPECT_EQ(m_Token.size(), 32u) << "a random 32-byte token when none is given";
	ASSERT_TRUE(m_pClient->Connect(m_adrHost));
	ASSERT_TRUE(RunUntil([&] { return m_pClient->IsStreaming(); }));
	// The host ends the stream by disconnecting.
	ASSERT_TRUE(RunUntil([&] { return m_pClient->GetSessionState() == CStreamClient::k_ESessionStateIdle; }, 60));
	std::string sStats, sVerdict;
	ASSERT_TRUE(ReadLineStarting(m_Child, "stats ", &sStats));
	// The verdict must be the very next line after the stats, so it is read without skipping
	// anything; on a mismatch the stats are shown as the reason.
	ASSERT_TRUE(m_Child.BReadLine(&sVerdict, 10000));
	EXPECT_EQ(sVerdict, "PASS") << sStats;
	EXPECT_NE(sStats.find("frames_sent="), std::string::npos);
	EXPECT_NE(sStats.find("audio_seconds="), std::string::npos);
	EXPECT_NE(sStats.find("rtt_ms="), std::string::npos);
	EXPECT_EQ(WaitForExit(m_Child, 30), 0);
	// A loose bound, just over 10 frames for each of the 3 seconds, so a slow machine still
	// passes.
	EXPECT_GT(m_pPlayer->GetFramesDisplayed(), 30);
}

TEST_F(TestHostProgram, SilentScenarioNeverAnswers)
{
	ASSERT_TRUE(StartProgram({"--scenario", "silent", "--seconds", "1", "--token", "00112233445566778899aabbccddeeff"}));
	EXPECT_EQ(m_Token.size(), 16u);
	ASSERT_TRUE(m_pClient->Connect(m_adrHost));
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
	while (std::chrono::steady_clock::now() < end)
	{
		Turn();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	// After half a second of turns the client must still be waiting, neither connected nor given
	// up.
	EXPECT_EQ(m_pClient->GetSessionState(), CStreamClient::k_ESessionStateConnecting);
	std::string sStats, sVerdict;
	ASSERT_TRUE(ReadLineStarting(m_Child, "stats ", &sStats));
	ASSERT_TRUE(m_Child.BReadLine(&sVerdict, 10000));
	// In this scenario a client left without an answer is the expected outcome, so the program
	// reports success.
	EXPECT_EQ(sVerdict, "PASS") << sStats;
	EXPECT_EQ(WaitForExit(m_Child, 30), 0);
}

TEST_F(TestHostProgram, NoClientAndBadUsage)
{
	// Nothing calls Connect here, so the 0.2-second wait for a client runs out.
	ASSERT_TRUE(StartProgram({"--wait", "0.2"}));
	std::string sVerdict;
	ASSERT_TRUE(ReadLineStarting(m_Child, "FAIL ", &sVerdict));
	EXPECT_EQ(sVerdict, "no client connected");
	EXPECT_EQ(WaitForExit(m_Child, 30), 1);

	// Covers a missing value, a port above 65535, a token with an odd digit count, one that is not
	// hex, an unknown scenario and option, zero where a positive number is needed, and a width
	// that is no number.
	const std::vector<std::vector<std::string>> badUsages = {
	    {"--port"}, {"--port", "70000"}, {"--token", "abc"}, {"--token", "zz"}, {"--scenario", "other"},
	    {"--seconds", "0"}, {"--width", "x"}, {"--fps", "0"}, {"--unknown", "1"}};
	for (const std::vector<std::string> &args : badUsages)
	{
		// Started directly, because StartProgram expects port and token lines and would report
		// failure without them.
		CPipedChild child;
		std::vector<std::string> argv = {TESTHOST_PATH};
		argv.insert(argv.end(), args.begin(), args.end());
		ASSERT_TRUE(child.BStart(argv));
		// Status 2 keeps bad usage apart from a failed run, which ends with 1.
		EXPECT_EQ(WaitForExit(child, 30), 2) << args[0];
	}
}
} // namespace
