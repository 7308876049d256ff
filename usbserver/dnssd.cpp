/*
 * Advertises the server's name, service type, port and serial over multicast DNS. DnsSd_start
 * either writes a service file for the avahi daemon or starts the advertisement thread, which
 * keeps one responder object and takes it through rounds of Init, registration, pumping,
 * Deregister and Exit, with a pause after each. The address watcher and the status callback end a
 * round by setting the shared s_reregister flag, while s_stop ends both the round and the pause.
 * DnsSd_stop joins the advertisement thread, which stops and joins its own watcher before it
 * returns.
 */
#include "usbserver/dnssd.h"

#include "usbserver/config.h"
#include "usbserver/log.h"
#include "usbserver/server.h"
#include "usbserver/tcpserver.h"
#include "usbserver/util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
const char *const kServiceFile = "/etc/avahi/services/kmusbd.service";
const int kPumpMs = 1000; // the rounds look at their flags at least this often

std::string s_instanceName; // written by DnsSd_start before the thread exists
std::thread s_advertiseThread;
bool s_threadStarted = false; // main thread only
std::atomic<bool> s_stop{false};
std::atomic<bool> s_registered{false};
std::atomic<bool> s_reregister{false};
std::atomic<bool> s_watcherStop{false};
std::atomic<bool> s_watching{false};
std::mutex s_pauseMutex;
std::condition_variable s_pauseWake;
// Waited after a finished round, also one that an address change ended. Further changes during the
// pause are covered by the next round, so a burst does not cause one round per change.
std::atomic<int> s_retryPauseMs{5000};
std::atomic<IDnsSdResponder *(*)()> s_factory{&DnsSd_newAvahiResponder};

// Returns a string the caller frees. Without a setting, a configured TLS certificate path selects
// the _ssl_ type.
char *readServiceType()
{
	bool tls = Server_getIdentity()->tlsCertPath != nullptr;
	return Config_getString("MDNSServiceName", tls ? "_ssl_kmusb._tcp" : "_kmusb._tcp", true);
}

std::string readInstanceName()
{
	bool tls = Server_getIdentity()->tlsCertPath != nullptr;
	char *name = Config_getString("DNSFriendlyName", tls ? "Kalimo USB Sharing (SSL)" : "Kalimo USB Sharing", true);
	std::string clipped = DnsSd_clipName(name ? name : "");
	free(name);
	return clipped;
}

// Sets s_reregister when an IPv4 address appears. A socket that cannot be opened or bound ends
// only this thread: the advertisement goes on, but no longer notices address changes.
void DnsSd_ipChangeThread()
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_WARNING, "Could not open NETLINK_ROUTE, ip-change detection wont work, %d (%s)", error,
			strerror(error));
		return;
	}
	struct sockaddr_nl address{};
	address.nl_family = AF_NETLINK;
	address.nl_groups = RTMGRP_IPV4_IFADDR;
	if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_WARNING, "Could not bind NETLINK_ROUTE, ip-change detection wont work, %d (%s)", error,
			strerror(error));
		close(fd);
		return;
	}
	s_watching = true;
	alignas(struct nlmsghdr) uint8_t buffer[4096];
	while (!s_watcherStop)
	{
		struct pollfd ready = {fd, POLLIN, 0};
		// The timeout lets the loop see s_watcherStop within about a second when no address
		// changes; the join in the advertisement thread relies on it.
		int result = poll(&ready, 1, kPumpMs);
		if (result < 0)
		{
			int error = errno;
			if (error == EINTR)
				continue;
			Log_print(KMUSB_LOG_ERR, "ipChange select error %d (%s)", error, strerror(error));
			break;
		}
		if (result == 0)
			continue;
		struct sockaddr_nl sender{};
		socklen_t senderLength = sizeof(sender);
		ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<struct sockaddr *>(&sender),
			&senderLength);
		if (got <= 0)
			continue;
		// Only the kernel speaks for the addresses; another process on the group is ignored.
		if (senderLength < sizeof(sender) || sender.nl_pid != 0)
		{
			Log_print(KMUSB_LOG_DEBUG, "Ignored an address message from netlink port %u", sender.nl_pid);
			continue;
		}
		if (DnsSd_addressAdded(buffer, static_cast<size_t>(got)))
			s_reregister = true;
	}
	s_watching = false;
	close(fd);
}

// A failing Init leaves the loop, and no further round follows. A failing registration still goes
// through Exit and the pause and is tried again.
void DnsSd_advertiseThread()
{
	char *type = readServiceType();
	// Cleared before the watcher exists: the previous run left it true, and a new watcher would
	// end at once.
	s_watcherStop = false;
	std::thread watcher(DnsSd_ipChangeThread);
	std::unique_ptr<IDnsSdResponder> responder(s_factory.load()());
	while (!s_stop)
	{
		int error = responder->Init();
		if (error != 0)
		{
			Log_print(KMUSB_LOG_ERR, "Error %d initializing the mDNS system", error);
			break;
		}
		// Cleared after Init but before registering: the fresh responder covers earlier changes,
		// while one that arrives from here on still ends this round.
		s_reregister = false;
		char serial[2 * DNSSD_TXT_STRING_MAX + 2];
		Server_copySerial(serial, sizeof(serial));
		if (DnsSd_registerService(responder.get(), type ? type : "", serial, TCPServer_getListenPort()) == 0)
		{
			while (!s_stop && !s_reregister)
			{
				if (responder->Pump(kPumpMs) < 0)
					break;
			}
			responder->Deregister();
			s_registered = false;
		}
		responder->Exit();
		std::unique_lock<std::mutex> lock(s_pauseMutex);
		// The predicate is checked before sleeping too, so a stop requested earlier skips the
		// pause.
		s_pauseWake.wait_for(lock, std::chrono::milliseconds(s_retryPauseMs.load()), [] { return s_stop.load(); });
	}
	responder.reset();
	s_watcherStop = true;
	watcher.join();
	free(type);
}
} // namespace

// name[63] is the first byte dropped. With 62 ASCII bytes and then a two-byte character, name[63]
// is a continuation byte, so the length steps back to 62 and the whole character goes. Names of up
// to 63 bytes come back unchanged.
std::string DnsSd_clipName(const char *name)
{
	size_t length = strlen(name);
	if (length <= DNSSD_NAME_MAX)
		return name;
	length = DNSSD_NAME_MAX;
	// Step back over continuation bytes to the start of the cut sequence.
	while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
		--length;
	return std::string(name, length);
}

std::string DnsSd_escapeXml(const char *text)
{
	std::string out;
	for (const char *p = text; *p; ++p)
	{
		switch (*p)
		{
		case '&': out += "&amp;"; break;
		case '<': out += "&lt;"; break;
		case '>': out += "&gt;"; break;
		case '"': out += "&quot;"; break;
		case '\'': out += "&apos;"; break;
		default: out += *p; break;
		}
	}
	return out;
}

// Walks the netlink messages of one read and, inside each new-address message, its attributes.
// Headers are copied out with memcpy, so data needs no alignment. A length that is too small or
// runs past its container ends that walk, which also keeps the loops from standing still on a zero
// length.
bool DnsSd_addressAdded(const uint8_t *data, size_t length)
{
	const size_t headerSize = NLMSG_HDRLEN;
	const size_t addressHeaderSize = NLMSG_ALIGN(sizeof(struct ifaddrmsg));
	size_t offset = 0;
	while (length - offset >= headerSize)
	{
		struct nlmsghdr header;
		memcpy(&header, data + offset, sizeof(header));
		if (header.nlmsg_len < headerSize || header.nlmsg_len > length - offset)
			break;
		if (header.nlmsg_type == NLMSG_DONE)
			break;
		if (header.nlmsg_type == RTM_NEWADDR && header.nlmsg_len >= headerSize + addressHeaderSize)
		{
			size_t end = offset + header.nlmsg_len;
			size_t at = offset + headerSize + addressHeaderSize;
			while (end - at >= sizeof(struct rtattr))
			{
				struct rtattr attribute;
				memcpy(&attribute, data + at, sizeof(attribute));
				if (attribute.rta_len < sizeof(attribute) || attribute.rta_len > end - at)
					break;
				if (attribute.rta_type == IFA_LOCAL)
					return true;
				at += RTA_ALIGN(attribute.rta_len);
				// The padding of the last attribute may pass the message end; going on would wrap
				// the unsigned end - at.
				if (at > end)
					break;
			}
		}
		// Messages start on 4-byte boundaries, so a length of 30 steps by 32. When that passes the
		// end of the read, this message was the last one.
		size_t step = NLMSG_ALIGN(header.nlmsg_len);
		if (step > length - offset)
			break;
		offset += step;
	}
	return false;
}

int DnsSd_registerService(IDnsSdResponder *responder, const char *type, const char *txt, int port)
{
	// One length-prefixed string; the length byte bounds it.
	uint8_t record[1 + DNSSD_TXT_STRING_MAX];
	// Text beyond 255 bytes is cut. "A12" becomes the four bytes 3, 'A', '1', '2'.
	size_t length = strnlen(txt, DNSSD_TXT_STRING_MAX);
	record[0] = static_cast<uint8_t>(length);
	memcpy(record + 1, txt, length);
	// The responder is passed as its own callback context so that DnsSd_callback can rename it.
	// Each round starts from s_instanceName again, so a name taken after a conflict lasts only for
	// its round.
	int result = responder->Register(s_instanceName.c_str(), type, "local.", static_cast<uint16_t>(port), record,
		1 + length, &DnsSd_callback, responder);
	if (result != 0)
		Log_print(KMUSB_LOG_ERR, "There was an error registering the dnssd service %ld", static_cast<long>(result));
	return result;
}

// Turns the responder's status into the two flags the advertisement loop and DnsSd_isRegistered
// read. It does not end the round itself: the loop sees s_reregister after the current Pump
// returns.
void DnsSd_callback(int status, const char *fullName, void *context)
{
	auto *responder = static_cast<IDnsSdResponder *>(context);
	switch (status)
	{
	case k_EDnsSdStatusNoError:
		s_registered = true;
		Log_print(KMUSB_LOG_INFO, "Callback: %s Name Registered", fullName);
		break;
	case k_EDnsSdStatusNameConflict:
	{
		s_registered = false;
		// The new name's outcome comes as a further callback, so s_registered stays false until
		// then.
		int result = responder->RenameAndReregister();
		if (result != 0)
		{
			Log_print(KMUSB_LOG_ERR, "Error %d renaming dnssd service", result);
			s_reregister = true; // nothing is advertised any more: a new round after the pause
		}
		break;
	}
	case k_EDnsSdStatusMemFree:
		break;
	default:
		// The responder dropped the service: a new round after the pause.
		Log_print(KMUSB_LOG_WARNING, "mdns callback: %s Unknown Status %ld", fullName, static_cast<long>(status));
		s_registered = false;
		s_reregister = true;
		break;
	}
}

// Replaces the service file with the current name, type, port and serial. False when the directory
// is missing or the file cannot be opened or fully written.
bool DnsSd_writeAvahiFile()
{
	std::string folder = Util_systemPath("/etc/avahi/services");
	struct stat info;
	if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
	{
		Log_print(KMUSB_LOG_ERR,
			"Cannot find /etc/avahi/services directory, avahi wont be used and client auto-find wont work");
		return false;
	}
	std::string path = Util_systemPath(kServiceFile);
	FILE *file = fopen(path.c_str(), "we");
	if (!file)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening %s, %s", error, kServiceFile, strerror(error));
		return false;
	}
	std::string name = readInstanceName();
	char *type = readServiceType();
	char serial[2 * DNSSD_TXT_STRING_MAX + 2];
	Server_copySerial(serial, sizeof(serial));
	// The daemon reads XML: values are escaped so that a name cannot break or add elements.
	std::string text = "<service-group>\n\t<name>" + DnsSd_escapeXml(name.c_str()) + "</name>\n\t<service>\n\t\t<type>" +
		DnsSd_escapeXml(type ? type : "") + "</type>\n\t\t<port>" + std::to_string(TCPServer_getListenPort()) +
		"</port>\n\t\t<txt-record>" + DnsSd_escapeXml(serial) + "</txt-record>\n\t</service>\n</service-group>";
	free(type);
	bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
	// Saved before fclose can change errno.
	int error = errno;
	// Buffered text may be written only by fclose, so its failure counts as a write failure too.
	// An earlier fwrite error is the one kept for the log.
	if (fclose(file) != 0 && written)
	{
		written = false;
		error = errno;
	}
	if (!written)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d writing %s, %s", error, kServiceFile, strerror(error));
		// A partial file would leave the daemon with broken XML.
		unlink(path.c_str());
		return false;
	}
	return true;
}

// In service file mode no thread is started and the result is that of the write. Otherwise a
// second call while the thread is held returns true without starting another.
bool DnsSd_start()
{
	s_instanceName = readInstanceName();
	if (Config_getBool("UseAVAHIServiceFile", "0"))
		return DnsSd_writeAvahiFile();
	if (s_threadStarted)
		return true;
	// The flags must be reset before the thread starts; a leftover s_stop would end it before its
	// first round.
	s_stop = false;
	s_registered = false;
	s_reregister = false;
	s_advertiseThread = std::thread(DnsSd_advertiseThread);
	s_threadStarted = true;
	return true;
}

void DnsSd_stop()
{
	{
		// Setting s_stop under the mutex keeps it from falling between the pause's check of the
		// predicate and its sleep, where the wake-up would be lost.
		std::lock_guard<std::mutex> lock(s_pauseMutex);
		s_stop = true;
	}
	s_pauseWake.notify_all();
	if (s_threadStarted)
	{
		// May take a Pump and then a watcher poll, each waiting up to kPumpMs.
		s_advertiseThread.join();
		s_threadStarted = false;
	}
}

// The configured name after clipping; a name the responder took after a conflict does not show
// here.
std::string DnsSd_getInstanceName()
{
	return s_instanceName;
}

bool DnsSd_isRegistered()
{
	return s_registered;
}

#ifdef PONTIS_TEST_HOOKS
// The advertisement thread reads the factory once when it starts, so set it before DnsSd_start.
void DnsSd_setResponderFactoryForTest(DnsSdResponderFactory factory)
{
	s_factory = factory ? factory : &DnsSd_newAvahiResponder;
}

void DnsSd_setRetryPauseForTest(int milliseconds)
{
	s_retryPauseMs = milliseconds;
}

void DnsSd_requestReregisterForTest()
{
	s_reregister = true;
}

bool DnsSd_isWatchingForTest()
{
	return s_watching;
}
#endif
