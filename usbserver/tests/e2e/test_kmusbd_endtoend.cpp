// The whole kmusbd program against its peers: a protocol client over loopback, a browsing
// client on a private multicast network, and the avahi service file.
#include "usbserver/tests/e2e/programrun.h"
#include "usbserver/tests/support/kmusbclient.h"
#include "usbserver/tests/support/mdnspeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using kmusbtest::ClientMessage;
using kmusbtest::DnsName;
using kmusbtest::DnsRecord;
using kmusbtest::Folder;
using kmusbtest::ProgramRun;
using kmusbtest::ReadAll;

namespace
{
const char *kRunning = "Kalimo USB Server is running...press CTRL-C to stop\n";

class KmusbEndToEnd : public ::testing::Test
{
protected:
	void SetUp() override { m_folder.Write("root/sys/class/net/eth0/address", "00:11:22:33:44:55\n"); }

	// Starts the program with the settings and waits until it serves.
	std::unique_ptr<ProgramRun> Start(const std::string &settings, rlim_t fileLimit = 0)
	{
		m_folder.Write("config.ini", settings + "TCPPort=0\nNetworkInterface=127.0.0.1\n");
		auto run = std::make_unique<ProgramRun>(
			std::vector<std::string>{"-c", m_folder.File("config.ini"), "-r", Log()}, m_folder.File("root"), 0,
			fileLimit);
		EXPECT_TRUE(run->WaitForOutput(kRunning)) << run->Err();
		return run;
	}

	// The port from the listener's log line.
	int ListenPort()
	{
		const std::string marker = "Listening on 127.0.0.1 at port ";
		std::string text = ReadAll(Log());
		size_t at = text.find(marker);
		return at == std::string::npos ? 0 : atoi(text.c_str() + at + marker.size());
	}

	// SIGTERM ends the program with status 0, and the shutdown line is the log's last.
	void StopAndCheck(ProgramRun &run)
	{
		run.Signal(SIGTERM);
		EXPECT_EQ(run.Wait(), 0);
		EXPECT_NE(run.Out().find("Stopping...\n"), std::string::npos);
		std::string text = ReadAll(Log());
		const std::string last = "LOG_INFO    >>> Shutdown <<<\n";
		ASSERT_GE(text.size(), last.size());
		EXPECT_EQ(text.substr(text.size() - last.size()), last) << text;
	}

	std::string Log() const { return m_folder.File("kmusbd.log"); }

	Folder m_folder;
};

TEST_F(KmusbEndToEnd, HelloOverLoopbackThenSigterm)
{
	auto run = Start("UseAVAHI=0\nServerName=Den\n");
	int port = ListenPort();
	ASSERT_GT(port, 0) << ReadAll(Log());

	kmusbtest::KmusbClient client;
	ASSERT_TRUE(client.Connect(port));
	std::vector<uint8_t> hello(128, 0);
	memcpy(hello.data(), "living-room-pc", 14);
	const uint32_t words[5] = {7, 0, 0, 0, 9};
	ASSERT_TRUE(client.Send(0, hello, 0, words));
	ClientMessage reply;
	ASSERT_TRUE(client.ReceiveType(1, reply));
	EXPECT_EQ(reply.words[0], 7u);
	EXPECT_EQ(reply.words[4], 9u);
	ASSERT_GE(reply.payload.size(), 166u);
	EXPECT_EQ(reply.Text(1, 128), "Den");
	EXPECT_EQ(reply.Text(129, 37), "001122334455");

	StopAndCheck(*run);
	EXPECT_TRUE(client.WaitClosed());
}

TEST_F(KmusbEndToEnd, ServiceFileLivesAsLongAsTheProgram)
{
	m_folder.Write("root/etc/avahi/services/.keep", "");
	auto run = Start("UseAVAHIServiceFile=1\n");
	std::string file = m_folder.File("root/etc/avahi/services/kmusbd.service");
	std::string text = ReadAll(file);
	EXPECT_NE(text.find("<name>Kalimo USB Sharing</name>"), std::string::npos) << text;
	EXPECT_NE(text.find("<port>" + std::to_string(ListenPort()) + "</port>"), std::string::npos) << text;
	EXPECT_NE(text.find("<txt-record>001122334455</txt-record>"), std::string::npos) << text;
	StopAndCheck(*run);
	EXPECT_EQ(access(file.c_str(), F_OK), -1);
}

TEST_F(KmusbEndToEnd, BrowsedOnAPrivateNetwork)
{
	kmusbtest::ScopedNetworkNamespace network;
	std::string why;
	if (!network.Enter(&why))
		GTEST_SKIP() << why;
	// The program starts from this thread and so lives in the namespace too.
	auto run = Start("DNSFriendlyName=Pontis Den\n");
	int port = ListenPort();
	kmusbtest::MdnsQueryClient client;
	ASSERT_TRUE(client.Open());
	std::vector<DnsRecord> records;
	const DnsName instance = {"Pontis Den", "_kmusb", "_tcp", "local"};
	ASSERT_TRUE(client.Ask(instance, kmusbtest::DNS_TYPE_SRV, records)) << ReadAll(Log());
	auto service = std::find_if(records.begin(), records.end(), [&](const DnsRecord &r) {
		return r.type == kmusbtest::DNS_TYPE_SRV && kmusbtest::DnsNameEqual(r.name, instance);
	});
	ASSERT_NE(service, records.end());
	EXPECT_EQ(service->port, port);
	StopAndCheck(*run);
	EXPECT_NE(ReadAll(Log()).find("Callback: Pontis\\032Den._kmusb._tcp.local Name Registered"), std::string::npos);
}

size_t CountOf(const std::string &text, const std::string &what)
{
	size_t count = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		++count;
	return count;
}

// A value in KiB from the process's status file ("VmRSS:", "VmHWM:"), or -1.
long StatusKiB(pid_t pid, const std::string &field)
{
	std::string text = ReadAll("/proc/" + std::to_string(pid) + "/status");
	size_t at = text.find("\n" + field);
	return at == std::string::npos ? -1 : atol(text.c_str() + at + 1 + field.size());
}

TEST_F(KmusbEndToEnd, BlocksClaimingFarMoreThanTheyHoldPinNoMemory)
{
	// Clients that send nothing more stay for the whole test.
	auto run = Start("UseAVAHI=0\nPingTimeout=600\n");
	int port = ListenPort();
	ASSERT_GT(port, 0) << ReadAll(Log());
	// A valid block of literals only, 37009 bytes, that claims the largest message (about 255
	// times its length) and decodes to 36863 bytes; one per client.
	std::vector<uint8_t> block = kmusbtest::KmusbClient::LiteralsBlock(37009);
	ASSERT_EQ(block.size(), 37009u);
	std::vector<uint8_t> frame(8);
	for (int i = 0; i < 4; ++i)
	{
		frame[i] = static_cast<uint8_t>(block.size() >> (8 * i));
		frame[4 + i] = static_cast<uint8_t>(9437184u >> (8 * i));
	}
	frame.insert(frame.end(), block.begin(), block.end());
	// The connections first, so that what their threads take is not counted.
	std::vector<std::unique_ptr<kmusbtest::KmusbClient>> clients;
	for (int i = 0; i < 20; ++i)
	{
		clients.push_back(std::make_unique<kmusbtest::KmusbClient>());
		ASSERT_TRUE(clients.back()->Connect(port));
		const uint32_t words[5] = {1, 0, 0, 0, 0};
		ASSERT_TRUE(clients.back()->Send(2, {}, 0, words));
		ClientMessage reply;
		ASSERT_TRUE(clients.back()->ReceiveType(17, reply));
	}
	pid_t pid = run->Pid();
	long before = StatusKiB(pid, "VmRSS:");
	ASSERT_GT(before, 0);
	// The peak from here on; where the kernel does not allow that, the resident size after.
	bool peakFromHere = static_cast<bool>(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5");
	for (auto &client : clients)
		ASSERT_TRUE(client->SendRaw(frame));
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (CountOf(ReadAll(Log()), "dropped a malformed message of 9437184 bytes") < 20)
	{
		ASSERT_LT(std::chrono::steady_clock::now(), until) << ReadAll(Log());
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	long after = StatusKiB(pid, "VmRSS:");
	long peak = peakFromHere ? StatusKiB(pid, "VmHWM:") : after;
	EXPECT_LE(peak - before, 64 * 1024) << "KiB at the peak";
	EXPECT_LT(after - before, 8 * 1024) << "KiB held";
	// Every connection goes on.
	for (auto &client : clients)
	{
		const uint32_t words[5] = {3, 0, 0, 0, 0};
		ASSERT_TRUE(client->Send(2, {}, 0, words));
		ClientMessage reply;
		ASSERT_TRUE(client->ReceiveType(17, reply));
	}
	StopAndCheck(*run);
}

TEST_F(KmusbEndToEnd, OutOfDescriptorsTheAcceptLoopWaitsAndLogsOncePerEpisode)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "out of descriptors the sanitizers' own memory check (it opens a pipe) fails and misreports";
#endif
	// Closed clients go after two silent seconds and give their descriptors back.
	auto run = Start("UseAVAHI=0\nPingInterval=1\nPingTimeout=2\n", 40);
	int port = ListenPort();
	ASSERT_GT(port, 0) << ReadAll(Log());
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Clients one after another, each given a moment to be taken in: a full listen queue
	// drops a connect until the kernel retries it.
	std::vector<int> peers;
	for (int i = 0; i < 45; ++i)
	{
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
		ASSERT_GE(fd, 0);
		int result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
		ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
		peers.push_back(fd);
		struct pollfd ready = {fd, POLLOUT, 0};
		poll(&ready, 1, 200);
	}
	// Each episode is one error line, ended by one line when accepting works again; an error
	// line more than that means the loop went round without waiting.
	const std::string error = "Error 24 accepting a new socket, Too many open files";
	const std::string again = "Accepting new sockets again";
	bool closed = false;
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	for (;;)
	{
		std::string text = ReadAll(Log());
		size_t errors = CountOf(text, error);
		size_t recoveries = CountOf(text, again);
		ASSERT_LE(errors, recoveries + 1) << "the accept loop spins";
		if (errors > 0 && !closed)
		{
			for (int fd : peers)
				close(fd);
			closed = true;
		}
		if (closed && recoveries > 0)
			break;
		ASSERT_LT(std::chrono::steady_clock::now(), until) << text.substr(text.size() > 4096 ? text.size() - 4096 : 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	// A new client is served once descriptors are back.
	kmusbtest::KmusbClient client;
	ASSERT_TRUE(client.Connect(port));
	const uint32_t words[5] = {5, 0, 0, 0, 0};
	ASSERT_TRUE(client.Send(2, {}, 0, words));
	ClientMessage reply;
	ASSERT_TRUE(client.ReceiveType(17, reply));
	std::string text = ReadAll(Log());
	EXPECT_LE(CountOf(text, error), CountOf(text, again) + 1);
	StopAndCheck(*run);
}
} // namespace
