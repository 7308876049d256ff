/*
 * Runs a shell command much as system() does, but in a child that keeps only descriptors 0 to 2.
 * The parent ignores SIGINT and SIGQUIT and blocks SIGCHLD before it forks, waits for the child,
 * then puts all three back. Between fork and exec the child sticks to plain system calls and a
 * stack buffer, since another thread may have held the allocator's or stdio's lock at the fork.
 */
#include "common/childprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Highest descriptor the bounded close loop visits when close_range is missing.
constexpr long k_nFallbackMaxFD = 65536;

// Appends a decimal number; async-signal-safe stand-in for printf in the child.
char *AppendInt(char *p, char *pEnd, long n)
{
	char digits[24];
	int c = 0;
	// Negating in unsigned arithmetic gives the right magnitude even for the smallest long, where
	// -n would overflow.
	unsigned long u = n < 0 ? 0ul - (unsigned long)n : (unsigned long)n;
	do
	{
		digits[c++] = char('0' + u % 10);
		u /= 10;
	} while (u && c < int(sizeof(digits)));
	if (n < 0 && p < pEnd)
		*p++ = '-';
	while (c > 0 && p < pEnd)
		*p++ = digits[--c];
	return p;
}

char *AppendText(char *p, char *pEnd, const char *psz)
{
	while (*psz && p < pEnd)
		*p++ = *psz++;
	return p;
}

void ChildReportExecFailure(int nRet, int nErrno)
{
	char buf[128];
	char *pEnd = buf + sizeof(buf);
	char *p = AppendText(buf, pEnd, "ERROR: execv is not supposed to return! ret=");
	p = AppendInt(p, pEnd, nRet);
	p = AppendText(p, pEnd, ", errno=");
	p = AppendInt(p, pEnd, nErrno);
	p = AppendText(p, pEnd, "\n");
	ssize_t nIgnored = write(STDOUT_FILENO, buf, size_t(p - buf));
	(void)nIgnored;
}
} // namespace

int close_file_descriptors()
{
	if (close_range(3u, ~0u, 0) == 0)
		return 0;
	// Older kernels: walk the descriptor table up to its limit, bounded.
	struct rlimit rl;
	long nMax = k_nFallbackMaxFD;
	// The soft limit can only lower the bound: with 1024 the loop closes 3 to 1023, with no limit
	// it stops at 65535.
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && long(rl.rlim_cur) < nMax)
		nMax = long(rl.rlim_cur);
	for (long fd = 3; fd < nMax; ++fd)
		close(int(fd));
	return 0;
}

int system_with_closed_file_descriptors(const char *pszCommand)
{
	int nResult = -1;

	struct sigaction saIgnore;
	memset(&saIgnore, 0, sizeof(saIgnore));
	saIgnore.sa_handler = SIG_IGN;
	sigemptyset(&saIgnore.sa_mask);

	struct sigaction saOldInt, saOldQuit;
	int nRet = sigaction(SIGINT, &saIgnore, &saOldInt);
	if (nRet != 0)
		return nRet;
	nRet = sigaction(SIGQUIT, &saIgnore, &saOldQuit);
	if (nRet != 0)
	{
		sigaction(SIGINT, &saOldInt, nullptr);
		return nRet;
	}

	sigset_t setChld, setOld;
	sigemptyset(&setChld);
	sigaddset(&setChld, SIGCHLD);
	// Keeps a SIGCHLD handler from running on this thread and reaping the child before waitpid
	// does.
	nRet = pthread_sigmask(SIG_BLOCK, &setChld, &setOld);
	if (nRet != 0)
	{
		sigaction(SIGQUIT, &saOldQuit, nullptr);
		sigaction(SIGINT, &saOldInt, nullptr);
		return -1;
	}

	// Built before fork: the child must not allocate.
	char szSh[] = "sh";
	char szDashC[] = "-c";
	char *argv[] = {szSh, szDashC, const_cast<char *>(pszCommand ? pszCommand : ""), nullptr};

	const pid_t pid = fork();
	if (pid == 0)
	{
		close_file_descriptors();
		// Ignored signals stay ignored across exec, so the command would otherwise be deaf to
		// Ctrl-C.
		sigaction(SIGINT, &saOldInt, nullptr);
		sigaction(SIGQUIT, &saOldQuit, nullptr);
		sigprocmask(SIG_SETMASK, &setOld, nullptr);
		const int nExec = execv("/bin/sh", argv);
		ChildReportExecFailure(nExec, errno);
		_exit(127);
	}
	else if (pid < 0)
	{
		printf("ERROR: Fork failed\n");
	}
	else
	{
		int nStatus = 0;
		pid_t waited;
		// A signal handler elsewhere in the program must not cost us the child's status.
		do
		{
			waited = waitpid(pid, &nStatus, 0);
		} while (waited < 0 && errno == EINTR);
		// The caller gets the raw wait status, not the exit code: on Linux, exit 3 arrives as 768.
		// A failed fork or wait leaves -1.
		if (waited == pid)
			nResult = nStatus;
		else
			printf("ERROR: Waitpid returned with %d, errno=%d\n", int(waited), errno);
	}

	pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
	sigaction(SIGQUIT, &saOldQuit, nullptr);
	sigaction(SIGINT, &saOldInt, nullptr);
	return nResult;
}
