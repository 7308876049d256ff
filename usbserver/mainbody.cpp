/*
 * Takes the process from command line to exit status: options are parsed into the statics below,
 * the configuration is loaded, and the server runs until SIGTERM or SIGINT posts a semaphore.
 * Main_runServer keeps a strict order: semaphore, signal handlers, daemon switch, then server and
 * save thread. Threads must start after the switch because fork carries only the calling thread
 * into the child. Main_body saves the configuration after a run or a failed load, and detaches the
 * log stream before closing it.
 */
#include "usbserver/mainbody.h"

#include "usbserver/config.h"
#include "usbserver/log.h"
#include "usbserver/server.h"
#include "usbserver/util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
bool s_preferIpv6 = false;
bool s_daemon = false;
// Points into argv through optarg, so it is not freed; null when -c was not given.
const char *s_configPath = nullptr;
const char *s_deviceNodeDir = nullptr;
FILE *s_logStream = nullptr;
bool s_onlyStartAndStop = false;

sem_t s_stopSemaphore;

// Where fatal-signal lines go; formatted before any signal can arrive.
constexpr const char *kSupportAddress = "support@example.invalid";
int s_fatalLogFd = -1;
char s_fatalLines[4][512];
const int s_fatalSignals[4] = {SIGSEGV, SIGILL, SIGBUS, SIGABRT};

const char *programName(const char *argv0)
{
	const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
	return slash ? slash + 1 : (argv0 ? argv0 : "kmusbd");
}

// Formats one line per fatal signal in advance, since snprintf and strsignal may not be called
// from a signal handler. The log descriptor stays -1 when the stream is stderr, because the
// handler writes to stderr anyway and the line would appear twice. The stream must therefore be
// chosen before this runs.
void prepareFatalLines()
{
	for (int i = 0; i < 4; ++i)
	{
		snprintf(s_fatalLines[i], sizeof(s_fatalLines[i]),
			"Kalimo %d.%d.%d caught signal %d (%s) and must exit. Sorry for the inconvenience, please contact %s for "
			"help\n",
			KMUSBD_VERSION_MAJOR, KMUSBD_VERSION_MINOR, KMUSBD_VERSION_PATCH, s_fatalSignals[i],
			strsignal(s_fatalSignals[i]), kSupportAddress);
	}
	FILE *stream = Log_getStream();
	s_fatalLogFd = (stream && stream != stderr) ? fileno(stream) : -1;
}

void resetSignals(std::initializer_list<int> signals)
{
	for (int signal : signals)
	{
		struct sigaction action;
		memset(&action, 0, sizeof(action));
		action.sa_handler = SIG_DFL;
		sigemptyset(&action.sa_mask);
		sigaction(signal, &action, nullptr);
	}
}

// Installs one handler; on failure it puts the signals in undo back to their default action, so a
// failed start leaves no earlier handler active. The zeroed flags mean no SA_RESTART: a blocking
// call that a signal interrupts can fail with EINTR.
bool setHandler(int signal, void (*handler)(int), const char *name, std::initializer_list<int> undo)
{
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	if (sigaction(signal, &action, nullptr) == 0)
		return true;
	int error = errno;
	// errno was copied first because fprintf may overwrite it.
	fprintf(stderr, "Error %d setting %s, %s", error, name, strerror(error));
	resetSignals(undo);
	return false;
}
} // namespace

bool Main_preferIpv6()
{
	return s_preferIpv6;
}

const char *Main_deviceNodeDir()
{
	return s_deviceNodeDir;
}

void Main_printUsage(const char *argv0)
{
	const char *name = programName(argv0);
	printf("%s v%d.%d.%d\n", name, KMUSBD_VERSION_MAJOR, KMUSBD_VERSION_MINOR, KMUSBD_VERSION_PATCH);
	printf("Share USB Devices over the network\n");
	printf("\n");
	printf("usage: %s [-bhiqnu] [-c <configuration file>] [-r <log file>]\n", name);
	printf("\n");
	printf("options:\n");
	printf("   -b run as daemon in the background\n");
	printf("   -c configuration file\n");
	printf("   -h display this usage\n");
	printf("   -i prefer ipv6 (dual/stack)\n");
	printf("   -r log to file instead of syslog\n");
	printf("\n");
	fflush(stdout);
}

int Main_parseOptions(int argc, char **argv)
{
	// A leading ':' makes a missing operand its own case.
	optind = 1;
	// Silences getopt's own messages; the ':' and default cases print theirs using optopt.
	opterr = 0;
	int option;
	while ((option = getopt(argc, argv, ":bc:d:hior:su")) != -1)
	{
		switch (option)
		{
		case 'h':
			Main_printUsage(argv[0]);
			return 1;
		case 'b': s_daemon = true; break;
		case 'c': s_configPath = optarg; break;
		case 'd': s_deviceNodeDir = optarg; break;
		case 'i': s_preferIpv6 = true; break;
		// -o and -s are accepted without effect, so command lines that carry them still start.
		case 'o': break;
		case 's': break;
		case 'u': s_onlyStartAndStop = true; break;
		case 'r':
			if (strcmp(optarg, "stdout") == 0)
			{
				s_logStream = stdout;
			}
			else if (strcmp(optarg, "stderr") == 0)
			{
				s_logStream = stderr;
			}
			else
			{
				// Append mode keeps earlier log lines, and 'e' sets close-on-exec so that executed
				// child programs do not inherit the file.
				FILE *file = fopen(optarg, "ae");
				if (!file)
				{
					int error = errno;
					fprintf(stderr, "ERROR, Cannot write to log file %s, error %d (%s)\n\n", optarg, error,
						strerror(error));
					Main_printUsage(argv[0]);
					return 0;
				}
				s_logStream = file;
			}
			Log_setStream(s_logStream);
			break;
		case ':':
			fprintf(stderr, "ERROR, Option -%c requires an operand\n\n", optopt);
			Main_printUsage(argv[0]);
			return 0;
		default:
			fprintf(stderr, "ERROR, Unrecognized option: -%c\n\n", optopt);
			Main_printUsage(argv[0]);
			return 0;
		}
	}
	return 2;
}

void Main_onStopSignal(int)
{
	// Only wakes the main thread's wait, whichever thread the signal landed on.
	int saved = errno;
	sem_post(&s_stopSemaphore);
	// The interrupted code may be about to read errno, which sem_post can change.
	errno = saved;
}

// Writes the prepared line with plain write, then restores the default action and raises the
// signal again. The signal is blocked while its handler runs, so the raised one takes effect on
// return and the process ends with the true signal as its cause, including a core dump where
// enabled.
void Main_onFatalSignal(int signal)
{
	for (int i = 0; i < 4; ++i)
	{
		if (s_fatalSignals[i] != signal)
			continue;
		size_t length = strlen(s_fatalLines[i]);
		if (write(STDERR_FILENO, s_fatalLines[i], length) < 0)
		{
		}
		if (s_fatalLogFd >= 0 && write(s_fatalLogFd, s_fatalLines[i], length) < 0)
		{
		}
	}
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	sigaction(signal, &action, nullptr);
	raise(signal);
}

bool Main_installSignalHandlers()
{
	prepareFatalLines();
	if (!setHandler(SIGTERM, Main_onStopSignal, "SIGTERM", {}))
		return false;
	if (!setHandler(SIGINT, Main_onStopSignal, "SIGINT", {SIGTERM}))
		return false;
	if (!setHandler(SIGSEGV, Main_onFatalSignal, "SIGSEGV", {SIGTERM, SIGINT}) ||
		!setHandler(SIGILL, Main_onFatalSignal, "SIGSEGV", {SIGTERM, SIGINT, SIGSEGV}) ||
		!setHandler(SIGBUS, Main_onFatalSignal, "SIGSEGV", {SIGTERM, SIGINT, SIGSEGV, SIGILL}))
		return false;
	if (!setHandler(SIGABRT, Main_onFatalSignal, "SIGABRT", {SIGTERM, SIGINT, SIGABRT}))
		return false;
	// With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
	// of ending the process.
	if (!setHandler(SIGPIPE, SIG_IGN, "SIGPIPE", {SIGTERM, SIGINT, SIGABRT, SIGPIPE}))
		return false;
	return true;
}

// The parent leaves by _exit, which skips exit handlers and stdio flushing, so buffered output is
// not written twice. The child is not a process group leader, which setsid requires. True is
// returned only in the child.
bool Main_daemonise()
{
	pid_t pid = fork();
	if (pid < 0)
	{
		int error = errno;
		fprintf(stderr, "Error %d creating daemon (pid), %s\n", error, strerror(error));
		return false;
	}
	if (pid > 0)
		_exit(0);
	// Files the daemon creates (the configuration among them) are not world-writable.
	umask(022);
	if (setsid() < 0)
	{
		int error = errno;
		fprintf(stderr, "Error %d, setting sid, failed to continue daemon execution, %s\n", error, strerror(error));
		return false;
	}
	if (chdir("/") < 0)
	{
		int error = errno;
		fprintf(stderr, "Error %d setting working path in daemon, %s\n", error, strerror(error));
		return false;
	}
	close(STDIN_FILENO);
	close(STDOUT_FILENO);
	close(STDERR_FILENO);
	const struct
	{
		int flags;
		const char *name;
	} streams[3] = {{O_RDONLY, "stdin"}, {O_WRONLY, "stdout"}, {O_RDWR, "stderr"}};
	// open returns the lowest free descriptor, so with 0, 1 and 2 just closed the order of this
	// table decides which stream each one becomes.
	for (const auto &stream : streams)
	{
		// Not CLOEXEC: these are the process's standard streams.
		if (open("/dev/null", stream.flags) < 0)
		{
			int error = errno;
			// stderr is already closed here, so the error goes to the log.
			Log_print(KMUSB_LOG_ERR, "Error %d reopening %s while daemonising, %s", error, stream.name,
				strerror(error));
			return false;
		}
	}
	return true;
}

// Tests the first device node of the two usbfs locations for read and write permission for others:
// mode 0666 gives 6 and passes, while 0664 gives 4 and falls through to the root check. With
// neither node present, only root passes.
static bool usbfsAccessible()
{
	struct stat st;
	std::string path = Util_systemPath("/dev/bus/usb/001/001");
	bool exists = stat(path.c_str(), &st) == 0;
	if (!exists)
	{
		path = Util_systemPath("/proc/bus/usb/001/001");
		exists = stat(path.c_str(), &st) == 0;
	}
	if (exists && (st.st_mode & 0006) == 0006)
		return true;
	return Util_isRoot();
}

// Returns the exit status: 0 after a normal stop, 2 no USB access, 8 signal handlers, 7 daemon
// switch, 9 server initialisation, 5 server start. The semaphore has to exist before the handlers
// that post it are installed.
int Main_runServer()
{
	if (!usbfsAccessible())
	{
		fprintf(stderr, "Permission denied, did you run with sudo?\n");
		return 2;
	}
	sem_init(&s_stopSemaphore, 0, 0);
	if (!Main_installSignalHandlers())
		return 8;
	if (s_daemon && !Main_daemonise())
		return 7;
	if (!Server_init())
		return 9;
	if (!Server_start())
	{
		Server_teardown();
		return 5;
	}
	Config_startSaveThread();
	if (!s_daemon)
	{
		printf("Kalimo USB Server is running...press CTRL-C to stop\n");
		fflush(stdout);
	}
	// Any handled signal can interrupt the wait, so EINTR just waits again. A stop signal that
	// arrived during startup is not lost, because the semaphore keeps its count.
	while (sem_wait(&s_stopSemaphore) != 0 && errno == EINTR)
	{
	}
	if (!s_daemon)
	{
		printf("Stopping...\n");
		fflush(stdout);
	}
	Server_stop();
	Server_teardown();
	return 0;
}

// Statuses decided here are 6 for bad options, 0 for help or -u, and 1 for a configuration that
// fails to load; otherwise Main_runServer's result is returned. With -u the configuration is not
// even loaded.
int Main_body(int argc, char **argv)
{
	// Defaults of ServerName ("Pontis") and AutoAttachToKernel ("1") are the getters' defaults.
	int parsed = Main_parseOptions(argc, argv);
	Log_print(KMUSB_LOG_INFO, ">>> Starting %s v%u.%u.%u (Built: %s, %s)<<<", "Kalimo USB Server",
		KMUSBD_VERSION_MAJOR, KMUSBD_VERSION_MINOR, KMUSBD_VERSION_PATCH, __DATE__, __TIME__);
	int status = 0;
	if (parsed == 0)
		status = 6;
	else if (parsed == 1 || s_onlyStartAndStop)
		status = 0;
	else if (!Config_load(s_configPath, true))
	{
		fprintf(stderr, "Failed to load configuration");
		status = 1;
		Config_stopAndSave();
	}
	else
	{
		status = Main_runServer();
		Config_stopAndSave();
	}
	Log_print(KMUSB_LOG_INFO, ">>> Shutdown <<<");
	if (s_logStream)
	{
		// Detached first, so that a later log call cannot write to a closed stream; it would go to
		// the system log instead.
		Log_setStream(nullptr);
		fclose(s_logStream);
		s_logStream = nullptr;
	}
	Log_close();
	return status;
}
