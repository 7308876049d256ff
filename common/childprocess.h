#pragma once
// Runs a shell command line in a child that inherits no descriptor above 0, 1 and 2, and
// waits for it. Used for device scripts, so that sockets and device handles of the caller
// never leak into the daemons those scripts start.
//
// The caller may be multi-threaded: between fork and exec the child only makes
// async-signal-safe calls (no allocation, no stdio).

// Returns the shell's wait status (exit code in bits 8..15), or -1 when the child could not
// be started or waited for, or the failing result of the signal set-up. For the duration of
// the call SIGINT and SIGQUIT are ignored process-wide and SIGCHLD is blocked for the
// calling thread.
int system_with_closed_file_descriptors(const char *pszCommand);

// Closes every descriptor above 2. Returns 0, or -1 when nothing could be closed.
// Async-signal-safe: meant for the child half of a fork.
int close_file_descriptors();
