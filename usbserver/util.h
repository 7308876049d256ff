#pragma once
// Util_: small text, file and identifier helpers shared by the server's modules.
#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <sys/socket.h>

// The next identifier after the last one given: 1 .. 65535, then 1 again, never 0. Ids for
// which inUse answers true are skipped, so a wrapped counter never hands out a live one; 0
// when every id is in use. inUse runs under the counter's lock and may take the lock of the
// list it looks in (lock order: counter, then that list).
uint16_t Util_nextId(bool (*inUse)(uint16_t id) = nullptr);
void Util_readUuid(uint8_t uuid[16]);
void Util_addressToText(const struct sockaddr *address, char *text, size_t size);
char *Util_replaceAll(const char *text, const char *pattern, const char *replacement);
void Util_replaceChar(char *text, char oldChar, char newChar);
void Util_cutAtLineEnd(char *text);
void Util_cutAtNewline(char *text);
bool Util_endsWith(const char *text, const char *suffix);
void Util_toUpper(char *text);
bool Util_isAllZeros(const char *text);
bool Util_fileExists(const char *path);
// Length of the link text, or -1.
long Util_readExePath(char *buffer, size_t size);
bool Util_isRoot();

// The fields of a comma-separated text, empty fields skipped.
std::vector<std::string> Util_splitCommas(const char *text);

// Counts detached workers, so that a stop can wait until none runs.
struct UtilWorkerCount
{
	std::mutex mutex;
	std::condition_variable cv;
	int count = 0;
	bool saturated = false; // the limit of Util_runWorker was met and not yet left
};
void Util_workerBegin(UtilWorkerCount &workers);
void Util_workerEnd(UtilWorkerCount &workers);
void Util_waitWorkers(UtilWorkerCount &workers);
// Runs body on a detached worker while fewer than limit of the kind run; otherwise, or when
// no thread can be made, on the caller's thread, so a flood of requests holds up only the
// connection that sends it instead of adding threads. The first run on the caller's thread
// of each such episode logs a warning naming the kind.
void Util_runWorker(UtilWorkerCount &workers, int limit, const char *kind, std::function<void()> body);

// A fixed system path ("/sys/...", "/dev/...") with the test root in front.
std::string Util_systemPath(const char *absolutePath);
// Copies at most size - 1 characters and always terminates (size > 0).
void Util_copyText(char *dst, size_t size, const char *src);

#ifdef PONTIS_TEST_HOOKS
void Util_resetIdForTest();
// The next Util_nextId continues after this id.
void Util_setLastIdForTest(uint16_t id);
#endif
