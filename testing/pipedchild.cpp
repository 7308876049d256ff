/*
 * Starts a program with its standard input and output on two pipes and exchanges newline-ended
 * text with it. BStart ends any earlier child before it makes a new one. Reads collect raw bytes
 * in m_buffer, where whatever follows the first newline waits for the next call. Stop drops the
 * pipes and the pid, so a second Stop finds nothing to do and a new BStart can follow.
 */
#include "testing/pipedchild.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool CPipedChild::BStart(const std::vector<std::string> &argv)
{
	Stop();
	if (argv.empty())
		return false;
	int fdsIn[2], fdsOut[2];
	// Without close-on-exec the child would keep the write end of its own input and never see it
	// end. The copies dup2 makes on 0 and 1 do not carry the flag.
	if (pipe2(fdsIn, O_CLOEXEC) != 0)
		return false;
	if (pipe2(fdsOut, O_CLOEXEC) != 0)
	{
		close(fdsIn[0]);
		close(fdsIn[1]);
		return false;
	}

	std::vector<char *> args;
	for (const std::string &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	// The child dies with the test: a test that ends abruptly (a sanitizer stop) must not
	// leave a service behind that holds the test runner's output pipes open.
	const pid_t parent = getpid();
	const pid_t pid = fork();
	if (pid == 0)
	{
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// If the test died before prctl took effect, no signal would come, so a changed parent id
		// ends the child here.
		if (getppid() != parent)
			_exit(127);
		if (dup2(fdsIn[0], 0) < 0 || dup2(fdsOut[1], 1) < 0)
			_exit(127);
		// A failed exec shows only as the end of output, since BStart returns true once the fork
		// succeeds.
		execve(args[0], args.data(), environ);
		_exit(127);
	}
	const int nErr = pid < 0 ? errno : 0;
	close(fdsIn[0]);
	close(fdsOut[1]);
	if (nErr != 0)
	{
		close(fdsIn[1]);
		close(fdsOut[0]);
		return false;
	}
	m_pid = pid;
	m_fdIn = fdsIn[1];
	m_fdOut = fdsOut[0];
	m_buffer.clear();
	m_vecSkipped.clear();
	return true;
}

bool CPipedChild::BWriteLine(const std::string &line)
{
	if (m_fdIn < 0)
		return false;
	const std::string data = line + "\n";
	size_t off = 0;
	while (off < data.size())
	{
		const ssize_t n = write(m_fdIn, data.data() + off, data.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		off += size_t(n);
	}
	return true;
}

bool CPipedChild::BReadLine(std::string *pLine, int nTimeoutMS)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMS);
	for (;;)
	{
		// Looking in the buffer first still hands out complete lines after the output was closed.
		const size_t nl = m_buffer.find('\n');
		if (nl != std::string::npos)
		{
			*pLine = m_buffer.substr(0, nl);
			m_buffer.erase(0, nl + 1);
			return true;
		}
		if (m_fdOut < 0)
			return false;
		// A wait of 0 still takes what is already there.
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		struct pollfd pfd = {m_fdOut, POLLIN, 0};
		const int nReady = poll(&pfd, 1, left > 0 ? int(left) : 0);
		if (nReady < 0 && errno == EINTR)
			continue;
		if (nReady <= 0)
			return false;
		char buf[4096];
		const ssize_t n = read(m_fdOut, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
		{
			close(m_fdOut);
			m_fdOut = -1;
			continue;
		}
		m_buffer.append(buf, size_t(n));
	}
}

bool CPipedChild::BWaitForLine(const std::string &line, int nTimeoutMS)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMS);
	for (;;)
	{
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		std::string got;
		if (left <= 0 || !BReadLine(&got, int(left)))
			return false;
		if (got == line)
			return true;
		m_vecSkipped.push_back(got);
	}
}

int CPipedChild::Stop(int nSignal)
{
	int nStatus = -1;
	if (m_fdIn >= 0)
	{
		close(m_fdIn);
		m_fdIn = -1;
	}
	if (m_pid > 0)
	{
		kill(m_pid, nSignal);
		// Waits without a limit, so the signal must be one that ends the child.
		while (waitpid(m_pid, &nStatus, 0) < 0 && errno == EINTR)
		{
		}
		m_pid = -1;
	}
	if (m_fdOut >= 0)
	{
		close(m_fdOut);
		m_fdOut = -1;
	}
	return nStatus;
}
