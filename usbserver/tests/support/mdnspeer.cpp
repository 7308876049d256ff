/*
 * Plays the other side of multicast DNS on the loopback interface: a client that asks questions
 * and a holder that claims a name, with their own DNS writer and parser. Both get their sockets
 * from MulticastSocket and read packets through ParseDnsMessage, which walks them with Reader and
 * ParseRecord. The holder answers from its own thread between Start and Stop.
 * ScopedNetworkNamespace moves the calling thread into a private network, so Enter has to come
 * before the sockets and threads that are to live there.
 */
#include "usbserver/tests/support/mdnspeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kmusbtest
{
namespace
{
const char *kGroup = "224.0.0.251";
const uint16_t kMdnsPort = 5353;

// --- writing -----------------------------------------------------------------------------

void Put16(std::vector<uint8_t> &out, uint16_t value)
{
	// DNS fields are big-endian: 5353 (hex 14E9) goes out as 14, then E9.
	out.push_back(static_cast<uint8_t>(value >> 8));
	out.push_back(static_cast<uint8_t>(value));
}

void Put32(std::vector<uint8_t> &out, uint32_t value)
{
	Put16(out, static_cast<uint16_t>(value >> 16));
	Put16(out, static_cast<uint16_t>(value));
}

void PutName(std::vector<uint8_t> &out, const DnsName &name)
{
	// Each label follows its length byte, and a zero byte ends the name: {"a", "local"} takes 9
	// bytes. Labels must stay below 64 bytes, because the two top bits of the length mark a
	// pointer. Names are written out in full, without compression.
	for (const auto &label : name)
	{
		out.push_back(static_cast<uint8_t>(label.size()));
		out.insert(out.end(), label.begin(), label.end());
	}
	out.push_back(0);
}

std::vector<uint8_t> Question(uint16_t id, const DnsName &name, uint16_t type)
{
	std::vector<uint8_t> out;
	Put16(out, id);
	Put16(out, 0); // a standard query
	// One question, then zero counts for the answer, authority and additional sections.
	Put16(out, 1);
	Put16(out, 0);
	Put16(out, 0);
	Put16(out, 0);
	PutName(out, name);
	Put16(out, type);
	Put16(out, 1); // IN
	return out;
}

// --- reading -----------------------------------------------------------------------------

struct Reader
{
	const uint8_t *data;
	size_t length;
	size_t at = 0;

	bool Get16(uint16_t &value)
	{
		// The cursor never passes length, so this subtraction cannot wrap.
		if (length - at < 2)
			return false;
		value = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
		at += 2;
		return true;
	}
	bool Get32(uint32_t &value)
	{
		uint16_t high, low;
		if (!Get16(high) || !Get16(low))
			return false;
		value = static_cast<uint32_t>(high) << 16 | low;
		return true;
	}
	// A name with compression pointers; each pointer must lead backwards, so no loops.
	bool GetName(DnsName &name)
	{
		name.clear();
		size_t position = at;
		bool jumped = false;
		for (;;)
		{
			if (position >= length)
				return false;
			uint8_t size = data[position];
			if ((size & 0xC0) == 0xC0)
			{
				if (position + 1 >= length)
					return false;
				// The low 14 bits are an offset from the start of the message: C0 0C points to 12,
				// the first byte after the header.
				size_t target = static_cast<size_t>(size & 0x3F) << 8 | data[position + 1];
				if (target >= position)
					return false;
				// In the record the name ends with its first pointer, so the cursor is set just
				// past that one and further jumps leave it alone.
				if (!jumped)
					at = position + 2;
				jumped = true;
				position = target;
				continue;
			}
			// Top bits 01 and 10 are neither a plain length nor a pointer.
			if (size & 0xC0)
				return false;
			if (size == 0)
			{
				if (!jumped)
					at = position + 1;
				return true;
			}
			if (length - position - 1 < size)
				return false;
			name.emplace_back(reinterpret_cast<const char *>(data + position + 1), size);
			position += 1 + size;
		}
	}
};

bool ParseRecord(Reader &reader, DnsRecord &record)
{
	uint16_t type, klass, dataLength;
	if (!reader.GetName(record.name) || !reader.Get16(type) || !reader.Get16(klass) || !reader.Get32(record.ttl) ||
		!reader.Get16(dataLength))
		return false;
	record.type = type;
	if (reader.length - reader.at < dataLength)
		return false;
	size_t end = reader.at + dataLength;
	// The inner reader keeps the start of the whole message, since pointers inside the data count
	// from there, but ends with this record, so a field cannot run into the next one.
	Reader inner{reader.data, end, reader.at};
	switch (type)
	{
	case DNS_TYPE_PTR:
		if (!inner.GetName(record.target))
			return false;
		break;
	case DNS_TYPE_SRV:
	{
		// Priority and weight are read only to reach the port and are then dropped.
		uint16_t priority, weight;
		if (!inner.Get16(priority) || !inner.Get16(weight) || !inner.Get16(record.port) ||
			!inner.GetName(record.target))
			return false;
		break;
	}
	case DNS_TYPE_TXT:
		// The data is a run of strings, each after its own length byte; a string that would cross
		// the record's end fails the parse.
		while (inner.at < end)
		{
			uint8_t size = inner.data[inner.at];
			if (end - inner.at - 1 < size)
				return false;
			record.texts.emplace_back(reinterpret_cast<const char *>(inner.data + inner.at + 1), size);
			inner.at += 1 + size;
		}
		break;
	case DNS_TYPE_A:
		if (dataLength != 4)
			return false;
		char text[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, reader.data + reader.at, text, sizeof(text));
		record.address = text;
		break;
	// Other types keep their name, type and TTL; their data is skipped.
	default: break;
	}
	// Moves on by the announced length, however much of the data the case above read.
	reader.at = end;
	return true;
}

int MulticastSocket(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	int on = 1;
	// Both options let the name holder bind port 5353 while another responder on this host has it
	// open with the same options. Their results are not checked; a conflict shows up in bind.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_port = htons(port);
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	in_addr loopback{};
	inet_pton(AF_INET, "127.0.0.1", &loopback);
	// Multicast loop must be on for other sockets on this host to get what is sent here. A port of
	// 0 lets the kernel choose one.
	unsigned char ttl = 255, loop = 1;
	if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)) != 0 ||
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
		setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0)
	{
		close(fd);
		return -1;
	}
	return fd;
}

bool SendToGroup(int fd, const std::vector<uint8_t> &message)
{
	sockaddr_in group{};
	group.sin_family = AF_INET;
	group.sin_port = htons(kMdnsPort);
	inet_pton(AF_INET, kGroup, &group.sin_addr);
	return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof(group)) ==
		static_cast<ssize_t>(message.size());
}

bool SetLoopbackFlags()
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	ifreq request{};
	strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
	// The present flags are read first so that setting the two new ones keeps the rest. A fresh
	// namespace starts with its loopback down.
	bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
	request.ifr_flags |= IFF_UP | IFF_MULTICAST;
	ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
	close(fd);
	return ok;
}
} // namespace

std::string DnsNameText(const DnsName &name)
{
	std::string text;
	for (const auto &label : name)
		text += label + ".";
	return text;
}

bool DnsNameEqual(const DnsName &a, const DnsName &b)
{
	// Equal label lengths are required first; the letters are then compared without regard to
	// case, as DNS names are.
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
	{
		if (a[i].size() != b[i].size() || strncasecmp(a[i].data(), b[i].data(), a[i].size()) != 0)
			return false;
	}
	return true;
}

bool ParseDnsMessage(const uint8_t *data, size_t length, std::vector<DnsRecord> &records,
	std::vector<DnsName> *questions, bool *isResponse)
{
	Reader reader{data, length};
	uint16_t id, flags, counts[4];
	if (!reader.Get16(id) || !reader.Get16(flags))
		return false;
	for (auto &count : counts)
	{
		if (!reader.Get16(count))
			return false;
	}
	// The top flag bit tells a response from a query. It is reported before the body is parsed, so
	// it is set even when a later record fails.
	if (isResponse)
		*isResponse = (flags & 0x8000) != 0;
	for (unsigned i = 0; i < counts[0]; ++i)
	{
		DnsName name;
		uint16_t type, klass;
		if (!reader.GetName(name) || !reader.Get16(type) || !reader.Get16(klass))
			return false;
		if (questions)
			questions->push_back(name);
	}
	// Answer, authority and additional records share one form and are appended to one list. When
	// one is malformed, those before it stay in records although the result is false.
	for (unsigned i = 0; i < unsigned(counts[1]) + counts[2] + counts[3]; ++i)
	{
		DnsRecord record;
		if (!ParseRecord(reader, record))
			return false;
		records.push_back(record);
	}
	return true;
}

// --- namespace ---------------------------------------------------------------------------

ScopedNetworkNamespace::~ScopedNetworkNamespace()
{
	if (m_saved >= 0)
	{
		// setns acts on the calling thread only, so this object must be destroyed on the thread
		// that called Enter.
		if (setns(m_saved, CLONE_NEWNET) != 0)
			perror("setns back");
		close(m_saved);
	}
}

bool ScopedNetworkNamespace::Enter(std::string *why)
{
	if (geteuid() != 0)
	{
		*why = "needs root to make a private network namespace";
		return false;
	}
	// Opened before unshare, as this descriptor is the way back. A network namespace belongs to a
	// thread, hence thread-self and not self.
	m_saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	if (m_saved < 0)
	{
		*why = std::string("cannot open the own network namespace: ") + strerror(errno);
		return false;
	}
	// Only this thread moves. Threads it starts later inherit the new namespace, while those
	// already running stay in the old one.
	if (unshare(CLONE_NEWNET) != 0)
	{
		*why = std::string("cannot make a network namespace: ") + strerror(errno);
		close(m_saved);
		m_saved = -1;
		return false;
	}
	// From here on a failure leaves m_saved set, because the thread has already moved and the
	// destructor must bring it back.
	if (!SetLoopbackFlags())
	{
		*why = std::string("cannot bring the namespace's loopback up: ") + strerror(errno);
		return false;
	}
	// Every multicast peer here picks its interface; user-mode emulators (qemu 7) lack the option.
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// The zero address just selects the default interface, so the call tests for the option
	// without changing anything that lasts.
	in_addr any{};
	bool selectable = fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof(any)) == 0;
	// Kept at once, since close may overwrite errno.
	int error = errno;
	if (fd >= 0)
		close(fd);
	if (!selectable)
	{
		*why = std::string("setsockopt(IP_MULTICAST_IF) fails here: ") + strerror(error) +
			" (user-mode emulation lacks it)";
		return false;
	}
	return true;
}

bool ScopedNetworkNamespace::AddLoopbackAddress(const char *address, int prefixLength)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0)
		return false;
	// A netlink request is one block: message header, address info, then the attributes. The two
	// attributes need 16 of the 64 bytes.
	struct
	{
		nlmsghdr header;
		ifaddrmsg info;
		char attributes[64];
	} request{};
	request.header.nlmsg_type = RTM_NEWADDR;
	// NLM_F_EXCL makes an address that is already present an error, and NLM_F_ACK makes the kernel
	// reply on success too, so the recv below has something to read.
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
	request.header.nlmsg_seq = 1;
	request.info.ifa_family = AF_INET;
	request.info.ifa_prefixlen = static_cast<unsigned char>(prefixLength);
	request.info.ifa_index = if_nametoindex("lo");
	// Starts at 24 bytes (16 of header, 8 of info). Each pass appends an 8-byte attribute, 4 of
	// header and 4 of address, giving 32 and then 40.
	size_t length = NLMSG_LENGTH(sizeof(ifaddrmsg));
	in_addr value{};
	inet_pton(AF_INET, address, &value);
	for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS})
	{
		auto *attribute = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(length));
		attribute->rta_type = type;
		attribute->rta_len = RTA_LENGTH(sizeof(value));
		memcpy(RTA_DATA(attribute), &value, sizeof(value));
		length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
	}
	request.header.nlmsg_len = static_cast<uint32_t>(length);
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	bool ok = sendto(fd, &request, length, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof(kernel)) ==
		static_cast<ssize_t>(length);
	alignas(nlmsghdr) char reply[1024];
	ssize_t got = ok ? recv(fd, reply, sizeof(reply), 0) : -1;
	close(fd);
	if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))))
		return false;
	auto *header = reinterpret_cast<nlmsghdr *>(reply);
	auto *error = static_cast<nlmsgerr *>(NLMSG_DATA(header));
	// An acknowledgement is itself an NLMSG_ERROR message, with error 0.
	return header->nlmsg_type == NLMSG_ERROR && error->error == 0;
}

// --- query client ------------------------------------------------------------------------

MdnsQueryClient::~MdnsQueryClient()
{
	if (m_fd >= 0)
		close(m_fd);
}

bool MdnsQueryClient::Open()
{
	// This socket has a port of its own and joins no group, so it receives only replies sent
	// directly to that port.
	m_fd = MulticastSocket(0);
	return m_fd >= 0;
}

bool MdnsQueryClient::Ask(const DnsName &name, uint16_t type, std::vector<DnsRecord> &out, int timeoutMs)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	while (std::chrono::steady_clock::now() < until)
	{
		if (!SendToGroup(m_fd, Question(m_id++, name, type)))
			return false;
		// The question is repeated every second, because UDP may lose it. Each round listens for
		// its full second even after a match, which gathers the answers of several responders; a
		// timeout of 3000 allows about three rounds.
		auto resend = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		bool found = false;
		for (;;)
		{
			auto now = std::chrono::steady_clock::now();
			if (now >= resend || now >= until)
				break;
			int waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(resend - now).count());
			pollfd ready = {m_fd, POLLIN, 0};
			if (poll(&ready, 1, waitMs) <= 0)
				continue;
			uint8_t packet[9000];
			ssize_t got = recv(m_fd, packet, sizeof(packet), 0);
			std::vector<DnsRecord> records;
			bool response = false;
			if (got <= 0 || !ParseDnsMessage(packet, static_cast<size_t>(got), records, nullptr, &response) ||
				!response)
				continue;
			for (const auto &record : records)
			{
				// The match decides only the result. Other records of a response are handed over
				// too, and repeated rounds can add the same record again.
				found = found || (record.type == type && DnsNameEqual(record.name, name));
				out.push_back(record);
			}
		}
		if (found)
			return true;
	}
	return false;
}

// --- name holder -------------------------------------------------------------------------

MdnsNameHolder::~MdnsNameHolder()
{
	Stop();
}

bool MdnsNameHolder::Start(const DnsName &heldName)
{
	// Name and socket must be in place before the thread starts, since Run uses both without a
	// lock.
	m_name = heldName;
	m_fd = MulticastSocket(kMdnsPort);
	if (m_fd < 0)
		return false;
	ip_mreq membership{};
	inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
	inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
	// Without the membership on the loopback interface, questions sent to the group there would
	// not be sure to arrive. On failure the socket stays open until Stop closes it.
	if (setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
		return false;
	m_thread = std::thread([this] { Run(); });
	return true;
}

void MdnsNameHolder::Stop()
{
	// Flag, join, close, in this order: closing first would take the descriptor away while Run
	// still polls it.
	m_stop = true;
	if (m_thread.joinable())
		m_thread.join();
	if (m_fd >= 0)
		close(m_fd);
	m_fd = -1;
}

void MdnsNameHolder::Run()
{
	while (!m_stop)
	{
		pollfd ready = {m_fd, POLLIN, 0};
		// The 100 ms limit bounds how long Stop waits for an idle thread to see the flag.
		if (poll(&ready, 1, 100) <= 0)
			continue;
		uint8_t packet[9000];
		ssize_t got = recv(m_fd, packet, sizeof(packet), 0);
		std::vector<DnsRecord> records;
		std::vector<DnsName> questions;
		bool response = true;
		// Responses are ignored; among them are this holder's own answers, which the group sends
		// back to it.
		if (got <= 0 || !ParseDnsMessage(packet, static_cast<size_t>(got), records, &questions, &response) || response)
			continue;
		bool asked = false;
		for (const auto &question : questions)
			asked = asked || DnsNameEqual(question, m_name);
		if (!asked)
			continue;
		// Our own service record, unique (cache-flush bit), on another host and port.
		std::vector<uint8_t> answer;
		Put16(answer, 0);
		// Hex 8000 marks a response and 0400 an authoritative one. The counts that follow announce
		// a single answer and no question.
		Put16(answer, 0x8400);
		Put16(answer, 0);
		Put16(answer, 1);
		Put16(answer, 0);
		Put16(answer, 0);
		PutName(answer, m_name);
		Put16(answer, DNS_TYPE_SRV);
		// The cache-flush bit 8000 together with class IN, 1.
		Put16(answer, 0x8001);
		Put32(answer, 120);
		// Built separately because its length goes before it: 6 bytes of priority, weight and port
		// plus a 17-byte name make 23.
		std::vector<uint8_t> data;
		Put16(data, 0);
		Put16(data, 0);
		Put16(data, 9);
		PutName(data, {"elsewhere", "local"});
		Put16(answer, static_cast<uint16_t>(data.size()));
		answer.insert(answer.end(), data.begin(), data.end());
		// Only answers that were sent whole are counted.
		if (SendToGroup(m_fd, answer))
			++m_answered;
	}
}
} // namespace kmusbtest
