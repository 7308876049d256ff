// The kmusbd program run as a child process: options, usage, exit statuses, signals.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const char *kUsage = "kmusbd v3.4.3\n"
					 "Share USB Devices over the network\n"
					 "\n"
					 "usage: kmusbd [-bhiqnu] [-c <configuration file>] [-r <log file>]\n"
					 "\n"
					 "options:\n"
					 "   -b run as daemon in the background\n"
					 "   -c configuration file\n"
					 "   -h display this usage\n"
					 "   -i prefer ipv6 (dual/stack)\n"
					 "   -r log to file instead of syslog\n"
					 "\n";

std::string ReadAll(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

class Folder
{
public:
	Folder()
	{
		char pattern[] = "/tmp/kmusbd-e2e-XXXXXX";
		m_path = mkdtemp(pattern);
		chmod(m_path.c_str(), 0755);
	}
	~Folder()
	{
		std::string command = "rm -rf '" + m_path + "'";
		if (system(command.c_str()) != 0)
		{
		}
	}
	std::string File(const std::string &name) const { return m_path + "/" + name; }
	void Write(const std::string &relative, const std::string &content, mode_t mode = 0644) const
	{
		std::string full = File(relative);
		for (size_t slash = full.find('/', m_path.size() + 1); slash != std::string::npos;
			 slash = full.find('/', slash + 1))
			mkdir(full.substr(0, slash).c_str(), 0755);
		std::ofstream(full, std::ios::trunc) << content;
		chmod(full.c_str(), mode);
	}
	const std::string &Path() const { return m_path; }

private:
	std::string m_path;
};

// One run of the program with its standard output and error collected.
class ProgramRun
{
public:
	ProgramRun(const std::vector<std::string> &args, const std::string &root = "", uid_t uid = 0)
	{
		int out[2], err[2];
		EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
		EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
		m_pid = fork();
		if (m_pid == 0)
		{
			dup2(out[1], STDOUT_FILENO);
			dup2(err[1], STDERR_FILENO);
			if (!root.empty())
				setenv("PONTIS_ROOT", root.c_str(), 1);
			else
				unsetenv("PONTIS_ROOT");
			if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0))
				_exit(100);
			std::vector<char *> argv;
			argv.push_back(const_cast<char *>(KMUSBD_PATH));
			for (const auto &arg : args)
				argv.push_back(const_cast<char *>(arg.c_str()));
			argv.push_back(nullptr);
			execv(KMUSBD_PATH, argv.data());
			_exit(101);
		}
		close(out[1]);
		close(err[1]);
		m_out = out[0];
		m_err = err[0];
	}
	~ProgramRun()
	{
		if (m_pid > 0)
		{
			kill(m_pid, SIGKILL);
			Wait();
		}
	}

	// Waits generously until standard output holds the text.
	bool WaitForOutput(const std::string &text)
	{
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (m_stdout.find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
		{
			if (!Pump(100))
				break;
		}
		return m_stdout.find(text) != std::string::npos;
	}

	void Signal(int signal) { kill(m_pid, signal); }

	int Wait()
	{
		while (Pump(100))
		{
		}
		int status = 0;
		if (m_pid > 0)
		{
			waitpid(m_pid, &status, 0);
			m_pid = -1;
			m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		return m_status;
	}
	const std::string &Out() const { return m_stdout; }
	const std::string &Err() const { return m_stderr; }

private:
	// Reads what is there; false once both pipes are closed.
	bool Pump(int timeoutMs)
	{
		struct pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
		int open = (m_out >= 0) + (m_err >= 0);
		if (open == 0)
			return false;
		if (poll(fds, 2, timeoutMs) <= 0)
			return true;
		char buffer[4096];
		std::string *targets[2] = {&m_stdout, &m_stderr};
		int *fdsRef[2] = {&m_out, &m_err};
		for (int i = 0; i < 2; ++i)
		{
			if (*fdsRef[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
				continue;
			ssize_t got = read(*fdsRef[i], buffer, sizeof(buffer));
			if (got > 0)
			{
				targets[i]->append(buffer, static_cast<size_t>(got));
			}
			else
			{
				close(*fdsRef[i]);
				*fdsRef[i] = -1;
			}
		}
		return true;
	}

	pid_t m_pid = -1;
	int m_out = -1;
	int m_err = -1;
	int m_status = -1;
	std::string m_stdout;
	std::string m_stderr;
};

TEST(KmusbProgram, UsageAndOptionErrors)
{
	Folder folder;
	std::string log = folder.File("usage.log");
	{
		ProgramRun run({"-r", log, "-h"});
		EXPECT_EQ(run.Wait(), 0);
		EXPECT_EQ(run.Out(), kUsage);
		std::string logText = ReadAll(log);
		EXPECT_NE(logText.find("LOG_INFO    >>> Starting Kalimo USB Server v3.4.3 (Built: "), std::string::npos);
		EXPECT_NE(logText.find("LOG_INFO    >>> Shutdown <<<"), std::string::npos);
	}
	struct
	{
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{{"-q"}, "ERROR, Unrecognized option: -q\n\n"},
		{{"-n"}, "ERROR, Unrecognized option: -n\n\n"},
		{{"-c"}, "ERROR, Option -c requires an operand\n\n"},
		{{"-r"}, "ERROR, Option -r requires an operand\n\n"},
		{{"-r", "/nonexistent-dir/x/kmusbd.log"},
			"ERROR, Cannot write to log file /nonexistent-dir/x/kmusbd.log, error 2 (No such file or directory)\n\n"},
	};
	for (const auto &c : cases)
	{
		ProgramRun run(c.args);
		EXPECT_EQ(run.Wait(), 6) << c.error;
		EXPECT_EQ(run.Err(), c.error);
		EXPECT_EQ(run.Out(), kUsage);
	}
}

TEST(KmusbProgram, OnlyStartAndStopWithTheLogOnStandardError)
{
	ProgramRun run({"-u", "-o", "-s", "-r", "stderr"});
	EXPECT_EQ(run.Wait(), 0);
	EXPECT_NE(run.Err().find(">>> Starting Kalimo USB Server v3.4.3"), std::string::npos);
	EXPECT_NE(run.Err().find(">>> Shutdown <<<"), std::string::npos);
	EXPECT_EQ(run.Out(), "");
}

TEST(KmusbProgram, UnreadableConfigurationEndsWithStatusOne)
{
	Folder folder;
	folder.Write("plain", "x");
	ProgramRun run({"-c", folder.File("plain/config.ini"), "-r", "stderr"});
	EXPECT_EQ(run.Wait(), 1);
	EXPECT_NE(run.Err().find("Failed to load configuration"), std::string::npos);
}

class KmusbProgramRunning : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_folder.Write("root/sys/class/net/eth0/address", "00:11:22:33:44:55\n");
		m_folder.Write("config.ini", "UseAVAHI=0\nTCPPort=0\nNetworkInterface=127.0.0.1\n", 0644);
	}
	Folder m_folder;
};

TEST_F(KmusbProgramRunning, StopsOnSigtermAndSavesItsConfiguration)
{
	std::string log = m_folder.File("run.log");
	for (int signal : {SIGTERM, SIGINT})
	{
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", log}, m_folder.File("root"));
		ASSERT_TRUE(run.WaitForOutput("Kalimo USB Server is running...press CTRL-C to stop\n")) << run.Err();
		run.Signal(signal);
		EXPECT_EQ(run.Wait(), 0);
		EXPECT_NE(run.Out().find("Stopping...\n"), std::string::npos);
	}
	std::string logText = ReadAll(log);
	EXPECT_NE(logText.find("Using configuration " + m_folder.File("config.ini")), std::string::npos);
	EXPECT_NE(logText.find(">>> Shutdown <<<"), std::string::npos);
}

TEST_F(KmusbProgramRunning, FailedInitAndStartGiveTheirStatuses)
{
	{
		Folder empty;
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, empty.Path());
		EXPECT_EQ(run.Wait(), 9); // no network interface gives no serial
	}
	{
		m_folder.Write("config.ini", "UseAVAHI=0\nTCPPort=0\nAutoAttachToKernel=0\n");
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, m_folder.File("root"));
		EXPECT_EQ(run.Wait(), 5);
		EXPECT_NE(run.Err().find("opening auto_probe"), std::string::npos);
	}
}

TEST_F(KmusbProgramRunning, UsbfsPermissionCheckForOtherUsers)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the program as another user";
	const uid_t nobody = 65534;
	{
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stdout"}, m_folder.File("root"), nobody);
		EXPECT_EQ(run.Wait(), 2);
		EXPECT_EQ(run.Err(), "Permission denied, did you run with sudo?\n");
	}
	m_folder.Write("root/dev/bus/usb/001/001", "", 0666);
	{
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, m_folder.File("root"), nobody);
		ASSERT_TRUE(run.WaitForOutput("is running")) << run.Err();
		run.Signal(SIGTERM);
		EXPECT_EQ(run.Wait(), 0);
	}
}
} // namespace
