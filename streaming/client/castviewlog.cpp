/*
 * Acts as SDL's log output function: each line is written to the file, then forwarded to the
 * session given as user data, then passed to the function that was installed before. Installing
 * saves that earlier function and its user data, and removing puts them back. The file is opened
 * lazily by the first line and stays open between lines, with its state shared by all logging
 * threads under one mutex.
 */
#include "streaming/client/castviewlog.h"

#include "foundation/devicepath.h"
#include "foundation/platform.h"
#include "foundation/threadtools.h"
#include "streaming/client/streamclient.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
SDL_LogOutputFunction s_pDefaultLogOutputFunction = nullptr;
void *s_pDefaultLogOutputUserdata = nullptr;

std::mutex s_LogFileLock;
bool s_bFirstLogEntry = true;     // under s_LogFileLock
FILE *s_pLogFile = nullptr;       // under s_LogFileLock
bool s_bOpenFailureShown = false; // under s_LogFileLock

std::atomic<PFNLogForwarder> s_pfnForwarder{nullptr};

// The log path is fixed under /tmp: refuse to follow a link planted there.
FILE *OpenLogFile(const std::string &sPath, bool bTruncate)
{
	int nFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (bTruncate ? O_TRUNC : O_APPEND);
	int fd = open(sPath.c_str(), nFlags, 0644);
	if (fd < 0)
		return nullptr;
	// The stream takes over the descriptor; only when fdopen fails does it still have to be closed
	// by hand.
	FILE *pFile = fdopen(fd, bTruncate ? "w" : "a");
	if (!pFile)
		close(fd);
	return pFile;
}

KorvaThreadTools::CThreadLocalInt<int> &AlreadySending()
{
	// Created on first use; never destroyed, since logging may go on until the process ends.
	static auto *s_pAlreadySending = new KorvaThreadTools::CThreadLocalInt<int>;
	return *s_pAlreadySending;
}
} // namespace

void LogSpewToFile(const char *pszMessage)
{
	std::lock_guard<std::mutex> lock(s_LogFileLock);
	const std::string sPath = DevicePath("/tmp/castview.log");
	if (s_bFirstLogEntry)
	{
		// Neither call is checked: on a first run there is no old log to delete or move, and
		// logging goes on regardless.
		const std::string sLast = sPath + ".last";
		unlink(sLast.c_str());
		rename(sPath.c_str(), sLast.c_str());
		s_pLogFile = OpenLogFile(sPath, true);
		// Cleared even if the open failed, so later attempts append and do not rotate again, which
		// would push the previous run's log out of ".last".
		s_bFirstLogEntry = false;
	}
	else if (!s_pLogFile)
		s_pLogFile = OpenLogFile(sPath, false);
	if (!s_pLogFile)
	{
		// Lines are lost until the file can be opened; say so once, where a user looks.
		if (!s_bOpenFailureShown)
		{
			s_bOpenFailureShown = true;
			fprintf(stderr, "castview: the log %s could not be opened (%s); going on without it\n", sPath.c_str(),
			        strerror(errno));
		}
		return;
	}

	char szTime[128];
	time_t now = time(nullptr);
	struct tm tmNow;
	// A time that cannot be converted leaves an empty stamp; the message is still written.
	if (!Plat_gmtime(&now, &tmNow) || !strftime(szTime, sizeof(szTime), "%a %b %d %H:%M:%S %Y UTC", &tmNow))
		szTime[0] = '\0';
	fprintf(s_pLogFile, "%s - SDL: %s\n", szTime, pszMessage ? pszMessage : "");
	// Flushed per line, so a crash does not take buffered lines with it.
	fflush(s_pLogFile);
}

void SendLogMessage(void *pUserData, int, SDL_LogPriority ePriority, const char *pszMessage)
{
	KorvaThreadTools::CThreadLocalStackCounter<int> counter(AlreadySending());
	// The count is 1 for a line logged normally and 2 for one logged while that line is being
	// forwarded; the second stops here, or forwarding would recurse. Null user data means there is
	// no session to reach.
	if (counter.Get() > 1 || !pUserData)
		return;
	if (PFNLogForwarder pfn = s_pfnForwarder.load())
		pfn(pUserData, int(ePriority), pszMessage);
	else
		static_cast<CStreamClient *>(pUserData)->SendLogMessage(int(ePriority), pszMessage);
}

void SpewOutputSDL(void *pUserData, int nCategory, SDL_LogPriority ePriority, const char *pszMessage)
{
	LogSpewToFile(pszMessage);
	SendLogMessage(pUserData, nCategory, ePriority, pszMessage);
	if (s_pDefaultLogOutputFunction)
		s_pDefaultLogOutputFunction(s_pDefaultLogOutputUserdata, nCategory, ePriority, pszMessage);
}

void InstallLogHook(CStreamClient *pClient)
{
	SDL_LogOutputFunction pfn = nullptr;
	void *pUser = nullptr;
	SDL_LogGetOutputFunction(&pfn, &pUser);
	// On a second install SDL already reports our own function; saving it would make SpewOutputSDL
	// call itself without end. The session is still replaced below.
	if (pfn != SpewOutputSDL)
	{
		s_pDefaultLogOutputFunction = pfn;
		s_pDefaultLogOutputUserdata = pUser;
	}
	SDL_LogSetOutputFunction(SpewOutputSDL, pClient);
}

void RemoveLogHook()
{
	SDL_LogOutputFunction pfn = nullptr;
	void *pUser = nullptr;
	SDL_LogGetOutputFunction(&pfn, &pUser);
	// Someone else has put in another function since; leave theirs in place.
	if (pfn != SpewOutputSDL)
		return;
	// With no earlier function remembered, keep writing the file but reach no session.
	if (s_pDefaultLogOutputFunction)
		SDL_LogSetOutputFunction(s_pDefaultLogOutputFunction, s_pDefaultLogOutputUserdata);
	else
		SDL_LogSetOutputFunction(SpewOutputSDL, nullptr);
}

#ifdef PONTIS_TEST_HOOKS
void ResetLogFileForTest()
{
	std::lock_guard<std::mutex> lock(s_LogFileLock);
	if (s_pLogFile)
		fclose(s_pLogFile);
	s_pLogFile = nullptr;
	s_bFirstLogEntry = true;
	s_bOpenFailureShown = false;
}

void SetLogForwarderForTest(PFNLogForwarder pfn)
{
	s_pfnForwarder.store(pfn);
}
#endif
