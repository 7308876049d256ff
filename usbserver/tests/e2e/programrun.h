#pragma once
// The kmusbd program run as a child process for the process-level tests: a temp folder, and
// one run with its standard output and error collected.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kmusbtest
{
inline std::string ReadAll(const std::string &path)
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
	// fileLimit, when not 0, caps the program's open descriptors.
	ProgramRun(const std::vector<std::string> &args, const std::string &root = "", uid_t uid = 0, rlim_t fileLimit = 0)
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
			struct rlimit limit = {fileLimit, fileLimit};
			if (fileLimit != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
				_exit(102);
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

	// Never kill(-1, ...): once the program is reaped there is nothing left to signal.
	void Signal(int signal)
	{
		if (m_pid > 0)
			kill(m_pid, signal);
	}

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
	pid_t Pid() const { return m_pid; }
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
} // namespace kmusbtest
