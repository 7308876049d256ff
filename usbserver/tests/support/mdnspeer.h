#pragma once
// Multicast DNS peers for the advertisement tests, written apart from the server's responder:
// their own DNS message code. They speak on the loopback interface only and are meant for a
// private network namespace (see ScopedNetworkNamespace).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kmusbtest
{
enum
{
	DNS_TYPE_A = 1,
	DNS_TYPE_PTR = 12,
	DNS_TYPE_TXT = 16,
	DNS_TYPE_SRV = 33,
	DNS_TYPE_ANY = 255,
};

// A name as its labels, so that a label may hold dots and blanks.
typedef std::vector<std::string> DnsName;
std::string DnsNameText(const DnsName &name);
bool DnsNameEqual(const DnsName &a, const DnsName &b);

struct DnsRecord
{
	DnsName name;
	uint16_t type = 0;
	uint32_t ttl = 0;
	DnsName target; // PTR, SRV
	uint16_t port = 0; // SRV
	std::vector<std::string> texts; // TXT strings
	std::string address; // A, dotted
};

// Moves the calling thread into a fresh network namespace with the loopback interface up and
// multicast on; threads it starts afterwards live there too. The destructor moves it back.
class ScopedNetworkNamespace
{
public:
	ScopedNetworkNamespace() = default;
	~ScopedNetworkNamespace();
	ScopedNetworkNamespace(const ScopedNetworkNamespace &) = delete;
	ScopedNetworkNamespace &operator=(const ScopedNetworkNamespace &) = delete;

	// False with the reason when the namespace cannot be made (no root, no support) or a socket
	// cannot choose its multicast interface.
	bool Enter(std::string *why);
	// Adds an IPv4 address to the loopback interface of the namespace.
	static bool AddLoopbackAddress(const char *address, int prefixLength);

private:
	int m_saved = -1;
};

// Asks questions the way a browsing client does, from its own port, and collects the
// records of every answer (answer and additional sections).
class MdnsQueryClient
{
public:
	~MdnsQueryClient();
	bool Open();
	// Repeats the question about once a second until an answer holds a record of the name and
	// type, or the time ends. out gets every record received.
	bool Ask(const DnsName &name, uint16_t type, std::vector<DnsRecord> &out, int timeoutMs = 30000);

private:
	int m_fd = -1;
	uint16_t m_id = 1;
};

// Another responder on the network that already holds a service name: it answers every
// question about the name with its own service record, which the server must yield to.
class MdnsNameHolder
{
public:
	~MdnsNameHolder();
	bool Start(const DnsName &heldName);
	void Stop();
	// Number of questions about the name that were answered.
	int Answered() const { return m_answered; }

private:
	void Run();

	int m_fd = -1;
	DnsName m_name;
	std::atomic<bool> m_stop{false};
	std::atomic<int> m_answered{0};
	std::thread m_thread;
};

// Parses one DNS message into its records; false when it is malformed.
bool ParseDnsMessage(const uint8_t *data, size_t length, std::vector<DnsRecord> &records,
	std::vector<DnsName> *questions = nullptr, bool *isResponse = nullptr);
} // namespace kmusbtest
