#pragma once
// Main_: program entry, options, signals and the daemon switch. Everything here runs on the
// main thread; the stop-signal handler only wakes the main thread's wait.

int Main_body(int argc, char **argv);
// 0: stop with status 6, 1: stop with status 0, 2: go on.
int Main_parseOptions(int argc, char **argv);
void Main_printUsage(const char *argv0);
int Main_runServer();
bool Main_installSignalHandlers();
void Main_onStopSignal(int signal);
void Main_onFatalSignal(int signal);
bool Main_daemonise();

// Values of the command line for the other modules.
bool Main_preferIpv6();
const char *Main_deviceNodeDir();
