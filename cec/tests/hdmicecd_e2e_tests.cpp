// hdmicecd as a process, driven by signals and by the CEC service stand-in's control FIFO.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const char k_szActiveTrue[] = "m_bCECIsActiveSource = true";
const char k_szActiveFalse[] = "m_bCECIsActiveSource = false";
const char k_szOtpCall[] = "BDP_CEC_SRV_API_SendOTP() = 0x0";
const char k_szTermCall[] = "BDP_CEC_SRV_Term() = 0x0";
const auto k_tPatience = std::chrono::seconds(60);

std::vector<std::string> ReadLines(const std::string &sPath)
{
	std::ifstream f(sPath);
	std::vector<std::string> lines;
	for (std::string s; std::getline(f, s);)
		lines.push_back(s);
	return lines;
}

int Count(const std::vector<std::string> &lines, const std::string &sLine)
{
	return (int)std::count(lines.begin(), lines.end(), sLine);
}

template <class F> bool BWaitFor(F pred)
{
	auto tEnd = std::chrono::steady_clock::now() + k_tPatience;
	while (!pred())
	{
		if (std::chrono::steady_clock::now() > tEnd)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// One daemon in a folder of its own: standard output and error, the service's call log and
// its control FIFO. The engine stand-in traces its calls on standard error.
class CDaemon
{
public:
	CDaemon()
	{
		char szDir[] = "/tmp/hdmicecd_XXXXXX";
		if (mkdtemp(szDir))
			m_sDir = szDir;
	}
	~CDaemon()
	{
		if (m_pid > 0)
		{
			kill(m_pid, SIGKILL);
			waitpid(m_pid, nullptr, 0);
		}
		if (m_fdFifo >= 0)
			close(m_fdFifo);
		for (const char *psz : { "/out", "/err", "/cec.log", "/control" })
			unlink((m_sDir + psz).c_str());
		rmdir(m_sDir.c_str());
	}

	bool BStart(const std::vector<std::string> &extraEnv = {})
	{
		if (m_sDir.empty() || mkfifo((m_sDir + "/control").c_str(), 0600) != 0)
			return false;
		// Read and write: writes never block, whether or not the daemon has opened it yet.
		m_fdFifo = open((m_sDir + "/control").c_str(), O_RDWR | O_CLOEXEC);
		if (m_fdFifo < 0)
			return false;
		std::vector<std::string> env;
		for (char **pp = environ; *pp; pp++)
			if (strncmp(*pp, "PONTIS_CEC_", 11) != 0 && strncmp(*pp, "PONTIS_PE_", 10) != 0)
				env.push_back(*pp);
		env.push_back("PONTIS_CEC_LOG=" + m_sDir + "/cec.log");
		env.push_back("PONTIS_CEC_CONTROL=" + m_sDir + "/control");
		env.push_back("PONTIS_PE_TRACE=1");
		env.insert(env.end(), extraEnv.begin(), extraEnv.end());
		std::vector<char *> envp;
		for (std::string &s : env)
			envp.push_back(s.data());
		envp.push_back(nullptr);

		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, (m_sDir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		posix_spawn_file_actions_addopen(&actions, 2, (m_sDir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		char szPath[] = HDMICECD_PATH;
		char *argv[] = { szPath, nullptr };
		int r = posix_spawn(&m_pid, szPath, &actions, nullptr, argv, envp.data());
		posix_spawn_file_actions_destroy(&actions);
		if (r != 0)
			m_pid = -1;
		return r == 0;
	}

	// Signal handlers are in place once CEC is up.
	bool BWaitReady()
	{
		return BWaitFor([&] { return Count(Out(), "CEC initialized") == 1 || BExited(); }) && !BExited();
	}
	bool BExited()
	{
		if (m_pid <= 0)
			return true;
		int nStatus = 0;
		if (waitpid(m_pid, &nStatus, WNOHANG) != m_pid)
			return false;
		m_nStatus = nStatus;
		m_pid = -1;
		return true;
	}
	// The exit status, or -1 when the daemon was killed by a signal or did not end in time.
	int WaitExit()
	{
		if (!BWaitFor([&] { return BExited(); }))
			return -1;
		return WIFEXITED(m_nStatus) ? WEXITSTATUS(m_nStatus) : -1;
	}
	void Signal(int nSignal) { kill(m_pid, nSignal); }
	bool BCommand(const std::string &sLine)
	{
		std::string s = sLine + "\n";
		return write(m_fdFifo, s.data(), s.size()) == (ssize_t)s.size();
	}

	std::vector<std::string> Out() { return ReadLines(m_sDir + "/out"); }
	std::vector<std::string> CecLog() { return ReadLines(m_sDir + "/cec.log"); }
	std::vector<std::string> PeTrace()
	{
		std::vector<std::string> lines;
		for (std::string &s : ReadLines(m_sDir + "/err"))
			if (s.compare(0, 4, "pe: ") == 0)
				lines.push_back(s.substr(4));
		return lines;
	}

private:
	std::string m_sDir;
	pid_t m_pid = -1;
	int m_nStatus = 0;
	int m_fdFifo = -1;
};

// The end of an orderly run: the service terminated last, then the engine removed.
void ExpectOrderlyEnd(CDaemon &daemon)
{
	std::vector<std::string> cec = daemon.CecLog();
	ASSERT_FALSE(cec.empty());
	EXPECT_EQ(cec.back(), k_szTermCall);
	std::vector<std::string> pe = daemon.PeTrace();
	ASSERT_GE(pe.size(), 2u);
	EXPECT_EQ(pe[pe.size() - 2].compare(0, 13, "MV_PE_Remove("), 0) << pe[pe.size() - 2];
	EXPECT_EQ(pe[pe.size() - 2].substr(pe[pe.size() - 2].size() - 6), " = 0x0");
	EXPECT_EQ(pe.back(), "MV_OSAL_Exit() = 0x0");
}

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
	EXPECT_EQ(Count(daemon.CecLog(), "callback CurrentActiveSwitch() = 0, answer 1"), 1);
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
		ASSERT_EQ(daemon.WaitExit(), 0);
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
