/*
 * Stateless text, path and file helpers sit here beside two pieces of shared state that need
 * locking. One is the process-wide identifier counter, guarded by its own mutex; the other is a
 * caller-owned worker count, whose mutex and condition variable tie starting, finishing and
 * waiting together. A worker is counted before its thread exists and uncounted after its body
 * returns, so a wait cannot miss one that is still starting.
 */
#include "usbserver/util.h"

#include "foundation/devicepath.h"
#include "usbserver/log.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{
std::mutex s_idMutex;
uint16_t s_lastId = 0;
} // namespace

// The 65535 tries visit each nonzero id once, so 0 comes back only after inUse has refused them
// all. From 65534 the counter goes to 65535, then 1. Refused ids still advance it. inUse must not
// call back into this function, since the mutex is not recursive.
uint16_t Util_nextId(bool (*inUse)(uint16_t id))
{
	std::lock_guard<std::mutex> lock(s_idMutex);
	for (unsigned tries = 0; tries < 65535; ++tries)
	{
		s_lastId = (s_lastId == 65535) ? 1 : static_cast<uint16_t>(s_lastId + 1);
		if (!inUse || !inUse(s_lastId))
			return s_lastId;
	}
	return 0;
}

#ifdef PONTIS_TEST_HOOKS
void Util_resetIdForTest()
{
	Util_setLastIdForTest(0);
}

void Util_setLastIdForTest(uint16_t id)
{
	std::lock_guard<std::mutex> lock(s_idMutex);
	s_lastId = id;
}
#endif

static int hexValue(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Leaves uuid untouched on any failure, so callers should initialise it beforehand.
void Util_readUuid(uint8_t uuid[16])
{
	int fd = open("/proc/sys/kernel/random/uuid", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error opening uuid generator");
		return;
	}
	char text[37] = {};
	ssize_t got = read(fd, text, 36);
	close(fd);
	if (got != 36)
	{
		Log_print(KMUSB_LOG_ERR, "Error obtaining generated uuid");
		return;
	}
	uint8_t bytes[16];
	int count = 0;
	int high = -1;
	for (int i = 0; i < 36 && count < 16; ++i)
	{
		int value = hexValue(text[i]);
		if (value < 0)
			continue;
		// Dashes were skipped above, so digits pair up across them: '3' is held as high, then 'f'
		// completes the byte 0x3f. The 32 digits give 16 bytes in text order.
		if (high < 0)
		{
			high = value;
		}
		else
		{
			bytes[count++] = static_cast<uint8_t>(high << 4 | value);
			high = -1;
		}
	}
	if (count == 16)
		memcpy(uuid, bytes, 16);
	else
		Log_print(KMUSB_LOG_ERR, "Error obtaining generated uuid");
}

void Util_addressToText(const struct sockaddr *address, char *text, size_t size)
{
	if (!text || size == 0)
		return;
	// Cleared first so that a null address or another family yields an empty string.
	text[0] = 0;
	if (!address)
		return;
	if (address->sa_family == AF_INET)
	{
		const auto *in4 = reinterpret_cast<const sockaddr_in *>(address);
		inet_ntop(AF_INET, &in4->sin_addr, text, static_cast<socklen_t>(size));
	}
	else if (address->sa_family == AF_INET6)
	{
		const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
		// An IPv4 client on a dual-stack socket arrives in mapped form; its last four bytes are
		// printed as plain IPv4.
		if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
			inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, static_cast<socklen_t>(size));
		else
			inet_ntop(AF_INET6, &in6->sin6_addr, text, static_cast<socklen_t>(size));
	}
}

// Returns heap text the caller must free, or null for null text. Searching resumes after each hit
// in the source, so replacing "a" with "aa" ends. An empty pattern would match without advancing,
// hence the plain copy.
char *Util_replaceAll(const char *text, const char *pattern, const char *replacement)
{
	if (!text)
		return nullptr;
	if (!pattern || !*pattern || !replacement)
		return strdup(text);
	size_t patternLength = strlen(pattern);
	size_t replacementLength = strlen(replacement);
	std::string out;
	const char *p = text;
	while (const char *hit = strstr(p, pattern))
	{
		out.append(p, static_cast<size_t>(hit - p));
		out.append(replacement, replacementLength);
		p = hit + patternLength;
	}
	out.append(p);
	return strdup(out.c_str());
}

void Util_replaceChar(char *text, char oldChar, char newChar)
{
	for (; text && *text; ++text)
	{
		if (*text == oldChar)
			*text = newChar;
	}
}

void Util_cutAtLineEnd(char *text)
{
	// strcspn gives the full length when nothing matches, so the write then lands on the existing
	// terminator. A tab also ends the text here.
	if (text)
		text[strcspn(text, "\r\n\t")] = 0;
}

void Util_cutAtNewline(char *text)
{
	if (text)
		text[strcspn(text, "\n")] = 0;
}

bool Util_endsWith(const char *text, const char *suffix)
{
	if (!text || !suffix)
		return false;
	size_t textLength = strlen(text);
	size_t suffixLength = strlen(suffix);
	// The length test must come first, or the pointer would start before text. An empty suffix
	// matches.
	return suffixLength <= textLength && strcmp(text + textLength - suffixLength, suffix) == 0;
}

void Util_toUpper(char *text)
{
	// toupper is undefined for negative values other than EOF, which a signed char could supply.
	for (; text && *text; ++text)
		*text = static_cast<char>(toupper(static_cast<unsigned char>(*text)));
}

bool Util_isAllZeros(const char *text)
{
	if (!text || !*text)
		return false;
	for (; *text; ++text)
	{
		if (*text != '0')
			return false;
	}
	return true;
}

bool Util_fileExists(const char *path)
{
	struct stat st;
	return path && stat(path, &st) == 0;
}

long Util_readExePath(char *buffer, size_t size)
{
	if (!buffer || size == 0)
		return -1;
	// readlink adds no terminator, so one byte is kept for it; a longer path is cut silently.
	ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
	if (length < 0)
	{
		buffer[0] = 0;
		return -1;
	}
	buffer[length] = 0;
	return length;
}

bool Util_isRoot()
{
	return geteuid() == 0;
}

std::vector<std::string> Util_splitCommas(const char *text)
{
	std::vector<std::string> fields;
	std::string all = text ? text : "";
	size_t start = 0;
	// For "a,,b" start runs 0, 2, 3, 5: the empty field at 2 is dropped, and 5 passes the size of
	// 4 and ends the loop.
	while (start <= all.size())
	{
		size_t comma = all.find(',', start);
		if (comma == std::string::npos)
			comma = all.size();
		if (comma > start)
			fields.push_back(all.substr(start, comma - start));
		start = comma + 1;
	}
	return fields;
}

void Util_workerBegin(UtilWorkerCount &workers)
{
	std::lock_guard<std::mutex> lock(workers.mutex);
	++workers.count;
}

void Util_workerEnd(UtilWorkerCount &workers)
{
	std::lock_guard<std::mutex> lock(workers.mutex);
	--workers.count;
	// Notifying under the lock keeps a waiter from returning, and perhaps destroying the count,
	// before notify_all is done.
	workers.cv.notify_all();
}

// Does not bar new workers, so callers must stop starting them first.
void Util_waitWorkers(UtilWorkerCount &workers)
{
	std::unique_lock<std::mutex> lock(workers.mutex);
	workers.cv.wait(lock, [&workers] { return workers.count == 0; });
}

void Util_runWorker(UtilWorkerCount &workers, int limit, const char *kind, std::function<void()> body)
{
	bool threaded = false;
	bool warn = false;
	int running = 0;
	{
		// Testing the limit and taking the slot under one lock keeps concurrent callers from
		// overshooting. With limit 2 and two running, a third call warns and a fourth stays silent
		// until a slot is taken again.
		std::lock_guard<std::mutex> lock(workers.mutex);
		running = workers.count;
		if (workers.count < limit)
		{
			++workers.count;
			workers.saturated = false;
			threaded = true;
		}
		else if (!workers.saturated)
		{
			workers.saturated = true;
			warn = true;
		}
	}
	if (threaded)
	{
		try
		{
			// body is copied because the fallback below still needs it if the thread cannot start;
			// workers must outlive the detached thread.
			std::thread([&workers, body] {
				body();
				Util_workerEnd(workers);
			}).detach();
			return;
		}
		catch (const std::system_error &)
		{
			// Gives back the slot taken above, or Util_waitWorkers would never return.
			Util_workerEnd(workers);
			Log_print(KMUSB_LOG_WARNING, "Warning, no thread for %s, running one on the requesting thread", kind);
		}
	}
	if (warn)
		Log_print(KMUSB_LOG_WARNING, "Warning, %d %s already running, the next run on the requesting thread", running,
			kind);
	// Runs without the lock and uncounted, so Util_waitWorkers does not wait for it.
	body();
}

std::string Util_systemPath(const char *absolutePath)
{
	return DevicePath(absolutePath);
}

void Util_copyText(char *dst, size_t size, const char *src)
{
	if (!dst || size == 0)
		return;
	if (!src)
	{
		dst[0] = 0;
		return;
	}
	// Reads no further than size - 1 characters of src: with size 5, "abcdef" becomes "abcd". The
	// buffers must not overlap.
	size_t length = strnlen(src, size - 1);
	memcpy(dst, src, length);
	dst[length] = 0;
}
