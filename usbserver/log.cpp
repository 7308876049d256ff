#include "usbserver/log.h"

#include "usbserver/util.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <syslog.h>

namespace
{
std::mutex s_logMutex;
FILE *s_logStream = nullptr;
bool s_syslogOpen = false;
char s_syslogIdent[256];
#ifdef PONTIS_TEST_HOOKS
LogHookFn s_hook = nullptr;
void *s_hookArg = nullptr;
#endif
} // namespace

void Log_init()
{
	// The mutexes are static; the identifier counter starts at 0 with the process.
}

const char *Log_levelName(int level)
{
	switch (level)
	{
	case KMUSB_LOG_ERR: return "LOG_ERR    ";
	case KMUSB_LOG_WARNING: return "LOG_WARNING";
	case KMUSB_LOG_INFO: return "LOG_INFO   ";
	case KMUSB_LOG_DEBUG: return "LOG_DEBUG  ";
	default: return "LOG_       ";
	}
}

void Log_setStream(FILE *stream)
{
	std::lock_guard<std::mutex> lock(s_logMutex);
	s_logStream = stream;
}

FILE *Log_getStream()
{
	std::lock_guard<std::mutex> lock(s_logMutex);
	return s_logStream;
}

#ifdef PONTIS_TEST_HOOKS
void Log_setTestHook(LogHookFn hook, void *arg)
{
	std::lock_guard<std::mutex> lock(s_logMutex);
	s_hook = hook;
	s_hookArg = arg;
}
#endif

void Log_print(int level, const char *format, ...)
{
	// Longer messages are cut to the buffer; one call stays one line.
	char message[2048];
	va_list args;
	va_start(args, format);
	vsnprintf(message, sizeof(message), format, args);
	va_end(args);

	std::lock_guard<std::mutex> lock(s_logMutex);
#ifdef PONTIS_TEST_HOOKS
	if (s_hook)
		s_hook(level, message, s_hookArg);
#endif
	if (s_logStream)
	{
		// Texts from the network must not forge extra lines or terminal controls in a file.
		for (char *p = message; *p; ++p)
		{
			if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
				*p = '?';
		}
		char timeText[64] = "";
		time_t now = time(nullptr);
		struct tm local;
		if (localtime_r(&now, &local))
			strftime(timeText, sizeof(timeText), "%c", &local);
		fprintf(s_logStream, "%s %s %s\n", timeText, Log_levelName(level), message);
		fflush(s_logStream);
		return;
	}
	if (!s_syslogOpen)
	{
		char exePath[1024];
		const char *ident = "kmusbd";
		if (Util_readExePath(exePath, sizeof(exePath)) > 0)
		{
			const char *slash = strrchr(exePath, '/');
			ident = slash ? slash + 1 : exePath;
		}
		// openlog keeps the pointer, so the identity lives in static storage.
		Util_copyText(s_syslogIdent, sizeof(s_syslogIdent), ident);
		openlog(s_syslogIdent, LOG_PID | LOG_CONS, LOG_USER);
		s_syslogOpen = true;
	}
	syslog(level, "%s", message);
}

void Log_close()
{
	std::lock_guard<std::mutex> lock(s_logMutex);
	if (s_syslogOpen)
	{
		closelog();
		s_syslogOpen = false;
	}
}
