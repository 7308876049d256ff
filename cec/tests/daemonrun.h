#pragma once
// hdmicecd as a child process for end-to-end tests: its own folder with standard output and
// error, the CEC service stand-in's call log and control FIFO; the engine stand-in traces its
// calls on standard error. Waits are for conditions, with a generous limit.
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

namespace hdmicecd_test {

const char k_szActiveTrue[] = "m_bCECIsActiveSource = true";
const char k_szActiveFalse[] = "m_bCECIsActiveSource = false";
const char k_szOtpCall[] = "BDP_CEC_SRV_API_SendOTP() = 0x0";
const char k_szTermCall[] = "BDP_CEC_SRV_Term() = 0x0";
const auto k_tPatience = std::chrono::seconds(60);

inline std::vector<std::string> ReadLines(const std::string &sPath)
{
	std::ifstream f(sPath);
	std::vector<std::string> lines;
	for (std::string s; std::getline(f, s);)
		lines.push_back(s);
	return lines;
}

inline int Count(const std::vector<std::string> &lines, const std::string &sLine)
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
	// Never kill(-1, ...): once the daemon is reaped there is nothing left to signal.
	void Signal(int nSignal)
	{
		if (m_pid > 0)
			kill(m_pid, nSignal);
	}
	// For failure messages: how it ended and what it wrote.
	std::string Describe()
	{
		std::string s = "status " + std::to_string(m_nStatus) + "\n--- stdout\n";
		for (const std::string &sLine : Out())
			s += sLine + "\n";
		s += "--- stderr\n";
		for (const std::string &sLine : ReadLines(m_sDir + "/err"))
			s += sLine + "\n";
		return s;
	}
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
inline void ExpectOrderlyEnd(CDaemon &daemon)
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

} // namespace hdmicecd_test
