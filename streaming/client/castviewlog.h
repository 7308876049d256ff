#pragma once
// castview's SDL log output: every line goes to "/tmp/castview.log" (under PONTIS_ROOT), is
// forwarded to the session for the host, and is handed on to the output function SDL had
// before. The first line of a run moves the previous log to "/tmp/castview.log.last".
// While the file cannot be opened its lines are lost; the first such line says so on stderr.
//
// Threads: the output function runs on whatever thread logs. Writing the file (and the
// first-line rotation) is under one mutex; forwarding is guarded per thread, so a line that
// the session logs while it forwards a line is written but not forwarded again.
// The hook must be removed before the session it names is destroyed.
#include <SDL2/SDL_log.h>

class CStreamClient;

// Remembers SDL's current output function (unless it is ours) and puts SpewOutputSDL in its
// place with the session as user data.
void InstallLogHook(CStreamClient *pClient);
// Puts back the output function SDL had before InstallLogHook.
void RemoveLogHook();

void SpewOutputSDL(void *pUserData, int nCategory, SDL_LogPriority ePriority, const char *pszMessage);
void SendLogMessage(void *pUserData, int nCategory, SDL_LogPriority ePriority, const char *pszMessage);
void LogSpewToFile(const char *pszMessage);

#ifdef PONTIS_TEST_HOOKS
// Closes the log file and makes the next line the first of a run again.
void ResetLogFileForTest();
// Where forwarded lines go in place of CStreamClient::SendLogMessage (null: the session).
typedef void (*PFNLogForwarder)(void *pUserData, int nType, const char *pszMessage);
void SetLogForwarderForTest(PFNLogForwarder pfn);
#endif
