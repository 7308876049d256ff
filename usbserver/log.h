#pragma once
// Log_: one line per call, to the system log or to the stream chosen with -r. All output is
// serialised by one mutex, so lines of different threads never interleave.
#include <cstdio>

enum
{
	KMUSB_LOG_ERR = 3,
	KMUSB_LOG_WARNING = 4,
	KMUSB_LOG_INFO = 6,
	KMUSB_LOG_DEBUG = 7,
};

void Log_init();
void Log_print(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log_close();

// The stream chosen with -r; null sends lines to the system log. The caller owns the stream.
void Log_setStream(FILE *stream);
FILE *Log_getStream();

// The 11-character level name used in log files.
const char *Log_levelName(int level);

#ifdef PONTIS_TEST_HOOKS
// Tests see every line (level, message) before it is written; null removes the hook.
typedef void (*LogHookFn)(int level, const char *message, void *arg);
void Log_setTestHook(LogHookFn hook, void *arg);
#endif
