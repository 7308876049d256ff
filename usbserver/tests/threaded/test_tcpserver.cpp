#include "usbserver/mainbody.h"
#include "usbserver/protocol.h"
#include "usbserver/tests/kmusbserverfixture.h"
#include "usbserver/util.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using kmusbtest::ClientMessage;
using kmusbtest::KmusbClient;

namespace
{
std::vector<uint8_t> FrameHeader(uint32_t compressed, uint32_t size)
{
	std::vector<uint8_t> bytes(8);
	for (int i = 0; i < 4; ++i)
	{
		bytes[i] = static_cast<uint8_t>(compressed >> (8 * i));
		bytes[4 + i] = static_cast<uint8_t>(size >> (8 * i));
	}
	return bytes;
}

// A request of type 2 answered with 17 proves the connection is served.
void ExpectServed(KmusbClient &client, uint32_t tag)
{
	const uint32_t words[5] = {tag, 2, 3, 4, 5};
	ASSERT_TRUE(client.Send(2, {}, 7, words));
	ClientMessage reply;
	ASSERT_TRUE(client.ReceiveType(17, reply));
	EXPECT_EQ(reply.words[0], tag);
}

// A listening socket on 127.0.0.1 at a free port, standing in for a reverse client.
int ListenOnLoopback(int *port)
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
		listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
	{
		if (listener >= 0)
			close(listener);
		return -1;
	}
	*port = ntohs(address.sin_port);
	return listener;
}

// Whether a connection waits on the listener, waiting up to timeoutMs for one.
bool ConnectionPending(int listener, int timeoutMs)
{
	struct pollfd pfd = {listener, POLLIN, 0};
	return poll(&pfd, 1, timeoutMs) == 1;
}

// Takes the server's reverse connection from the listener and checks it is served.
void AcceptServed(int listener, KmusbClient &reverse, uint32_t tag)
{
	ASSERT_TRUE(ConnectionPending(listener, 30000));
	int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	ASSERT_GE(fd, 0);
	reverse.Adopt(fd);
	ExpectServed(reverse, tag);
}

class KmusbTcpServer : public kmusbtest::ServerFixture
{
};

TEST_F(KmusbTcpServer, EmptyRequestsAreAnsweredWithTheirWords)
{
	StartServer();
	EXPECT_TRUE(m_log.Contains("Listening on 127.0.0.1 at port " + std::to_string(m_port)));
	auto client = Connect();
	const uint32_t words[5] = {11, 22, 33, 44, 55};
	struct
	{
		uint8_t request, reply;
		bool wordsCopied;
		size_t payload;
	} cases[] = {{2, 17, true, 0}, {10, 11, false, 0}, {33, 34, true, 12}};
	for (const auto &c : cases)
	{
		ASSERT_TRUE(client->Send(c.request, {1, 2, 3}, 113, words));
		ClientMessage reply;
		ASSERT_TRUE(client->ReceiveType(c.reply, reply));
		EXPECT_EQ(reply.unused, 0u);
		for (int i = 0; i < 5; ++i)
			EXPECT_EQ(reply.words[i], c.wordsCopied ? words[i] : 0u);
		EXPECT_EQ(reply.address, c.wordsCopied ? 113u : 0u);
		EXPECT_EQ(reply.payload, std::vector<uint8_t>(c.payload, 0));
		EXPECT_EQ(reply.frameCompressedSize, 0u);
	}
	// Unknown types and the ignored type get nothing; the connection goes on.
	for (uint8_t type : {200, 255, 1, 68})
		ASSERT_TRUE(client->Send(type));
	ExpectServed(*client, 9);
	EXPECT_TRUE(m_log.Contains("Warning, this server has received an unknown message of type 200"));
	EXPECT_TRUE(m_log.Contains("Warning, this server has received an unknown message of type 255"));
	EXPECT_TRUE(m_log.Contains("Warning, this server has received an unknown message of type 1"));
	EXPECT_FALSE(m_log.Contains("unknown message of type 68"));
}

TEST_F(KmusbTcpServer, CompressionBothWays)
{
	StartServer();
	auto client = Connect();
	// A compressed request of 385 bytes is taken as the message it holds.
	const uint32_t words[5] = {5, 0, 0, 0, 0};
	ASSERT_TRUE(client->Send(2, std::vector<uint8_t>(352, 0), 0, words, true));
	ClientMessage reply;
	ASSERT_TRUE(client->ReceiveType(17, reply));
	EXPECT_EQ(reply.words[0], 5u);
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_connectionCount() == 1; }));

	// Server to client: 385 bytes above the default limit of 384 go out compressed when that
	// helps, raw otherwise; the 384-byte message is never compressed.
	std::mt19937 random(7);
	std::vector<uint8_t> noise(352);
	for (auto &byte : noise)
		byte = static_cast<uint8_t>(random());
	struct
	{
		uint8_t type;
		std::vector<uint8_t> payload;
		bool compressed;
	} cases[] = {
		{90, std::vector<uint8_t>(352, 0xAB), true},
		{91, noise, true}, // the zero words of the header still compress
		{92, std::vector<uint8_t>(351, 0), false},
		{93, {}, false},
	};
	for (const auto &c : cases)
	{
		uint8_t *message = Protocol_allocMessage(c.type, static_cast<uint32_t>(c.payload.size()));
		if (!c.payload.empty())
			memcpy(Protocol_payload(message), c.payload.data(), c.payload.size());
		TCPServer_broadcastMessage(message);
		ASSERT_TRUE(client->ReceiveType(c.type, reply));
		EXPECT_EQ(reply.payload, c.payload);
		EXPECT_EQ(reply.frameCompressedSize != 0, c.compressed) << int(c.type);
	}
}

TEST_F(KmusbTcpServer, MalformedFramesAreDroppedAndBrokenOnesEndOnlyTheirConnection)
{
	StartServer();
	auto client = Connect();
	// Dropped with a warning; the connection goes on.
	std::vector<std::vector<uint8_t>> dropped;
	std::vector<uint8_t> shortFrame = FrameHeader(0, 20);
	shortFrame.resize(28, 0);
	dropped.push_back(shortFrame);
	std::vector<uint8_t> lying = FrameHeader(0, 40);
	std::vector<uint8_t> body = KmusbClient::BuildMessage(2, std::vector<uint8_t>(7, 0), 0, nullptr);
	body[29] = 200; // payload length says 200, 7 arrived
	lying.insert(lying.end(), body.begin(), body.end());
	dropped.push_back(lying);
	std::vector<uint8_t> emptyFrame = FrameHeader(0, 0);
	dropped.push_back(emptyFrame);
	for (const auto &frame : dropped)
		ASSERT_TRUE(client->SendRaw(frame));
	ExpectServed(*client, 1);
	EXPECT_TRUE(m_log.Contains("Warning, dropped a malformed message of 20 bytes"));
	EXPECT_TRUE(m_log.Contains("Warning, dropped a malformed message of 40 bytes"));

	// Oversize and undecodable frames end the receive thread of their connection only.
	struct
	{
		std::vector<uint8_t> frame;
		const char *line;
	} broken[] = {
		{FrameHeader(0, 9437185), "Error received message is too big (comp=0, uncomp=9437185)"},
		{FrameHeader(9437185, 40), "Error received message is too big (comp=9437185, uncomp=40)"},
		{[] {
			 auto frame = FrameHeader(4, 40);
			 frame.insert(frame.end(), {0xFF, 0xFF, 0xFF, 0xFF});
			 return frame;
		 }(),
			"Error decompressing message"},
	};
	for (const auto &b : broken)
	{
		auto victim = Connect();
		ASSERT_TRUE(victim->SendRaw(b.frame));
		EXPECT_TRUE(m_log.WaitFor(b.line)) << b.line;
		ExpectServed(*client, 2);
	}
	// Broken connections stay in the table until their watchdog removes them.
	EXPECT_EQ(TCPServer_connectionCount(), 4u) << m_log.Dump();
}

TEST_F(KmusbTcpServer, SilentClientIsRemovedAfterThePingTimeoutAndPingsCarryTheTime)
{
	StartServer("PingInterval=1\nPingTimeout=2\n");
	auto silent = Connect();
	ClientMessage ping;
	ASSERT_TRUE(silent->ReceiveType(12, ping));
	EXPECT_EQ(ping.payload.size(), 4u);
	EXPECT_NEAR(static_cast<double>(ping.U32(0)), static_cast<double>(time(nullptr)), 60.0);
	EXPECT_EQ(ping.words[0], 0u);
	EXPECT_TRUE(silent->WaitClosed());
	EXPECT_TRUE(m_log.WaitFor("successfully removed (reason:timeout)"));
	EXPECT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_connectionCount() == 0; }));
}

TEST_F(KmusbTcpServer, PeerCloseLinesAndConnectionIds)
{
	StartServer();
	auto first = Connect();
	ExpectServed(*first, 1);
	first->Close();
	EXPECT_TRUE(m_log.WaitFor("remotely disconnected gracefully (rx msg size)"));
	auto second = Connect();
	ExpectServed(*second, 2);
	// Half a body, then close.
	std::vector<uint8_t> half = FrameHeader(0, 60);
	half.resize(20, 0);
	ASSERT_TRUE(second->SendRaw(half));
	second->Close();
	EXPECT_TRUE(m_log.WaitFor("receiving msg data didnt complete") ||
				m_log.WaitFor("remotely disconnected abruptly (rx msg data)"));
	// The connection stays in the table until the watchdog removes it.
	EXPECT_EQ(TCPServer_connectionCount(), 2u);
}

TEST_F(KmusbTcpServer, WrappedIdsSkipConnectionsStillOpen)
{
	Util_resetIdForTest();
	StartServer();
	auto first = Connect();
	ASSERT_TRUE(m_log.WaitFor("connected as connection 1"));
	// The counter wraps to 1, which the first connection still holds.
	Util_setLastIdForTest(65535);
	auto second = Connect();
	EXPECT_TRUE(m_log.WaitFor("connected as connection 2"));
	ExpectServed(*first, 1);
	ExpectServed(*second, 2);
	EXPECT_EQ(TCPServer_connectionCount(), 2u);
}

TEST_F(KmusbTcpServer, ClientThatDoesNotReadItsMessagesIsDropped)
{
	StartServer("PingTimeout=600\n");
	auto sender = Connect();
	auto hoarder = Connect();
	ClientMessage hello;
	ASSERT_TRUE(hoarder->Send(0, std::vector<uint8_t>(128, 0)));
	ASSERT_TRUE(hoarder->ReceiveType(1, hello));
	// Messages forwarded to the hoarder, which reads no more: 1 MiB each, random so that
	// compression does not shrink them.
	std::vector<uint8_t> relay(hello.payload.begin() + 168, hello.payload.begin() + 184);
	std::mt19937 random(11);
	for (int i = 0; i < (1 << 20); ++i)
		relay.push_back(static_cast<uint8_t>(random()));
	for (int i = 0; i < 200 && !m_log.Contains("does not read its messages"); ++i)
		ASSERT_TRUE(sender->Send(45, relay));
	EXPECT_TRUE(m_log.WaitFor("does not read its messages (more than 33554432 bytes wait), dropping it"));
	EXPECT_TRUE(m_log.WaitFor("successfully removed (reason:send queue full)"));
	ExpectServed(*sender, 3);
	EXPECT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_connectionCount() == 1; }));
}

TEST_F(KmusbTcpServer, BodyBufferFollowsTheBytesThatArrive)
{
	StartServer();
	// A header claiming the largest message, then a little of it.
	auto liar = Connect();
	std::vector<uint8_t> claim = FrameHeader(0, 9437184);
	claim.resize(claim.size() + 1000, 0);
	ASSERT_TRUE(liar->SendRaw(claim));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_largestReceiveBufferForTest() > 0; }));
	EXPECT_LT(TCPServer_largestReceiveBufferForTest(), 1u << 20);
	// A large message still arrives whole as its buffer grows.
	auto client = Connect();
	const uint32_t words[5] = {77, 0, 0, 0, 0};
	ASSERT_TRUE(client->Send(2, std::vector<uint8_t>(3 << 20, 0x5A), 0, words));
	ClientMessage reply;
	ASSERT_TRUE(client->ReceiveType(17, reply));
	EXPECT_EQ(reply.words[0], 77u);
	EXPECT_GE(TCPServer_largestReceiveBufferForTest(), 3u << 20);
}

// A message of zeros of the given size as one LZ4 block.
std::vector<uint8_t> PackedZeros(uint32_t size)
{
	return KmusbClient::Lz4Block(KmusbClient::BuildMessage(2, std::vector<uint8_t>(size - 33, 0), 0, nullptr));
}

// The budget's worth of largest messages, decoded into rooms that stay busy.
struct BusyRooms
{
	BusyRooms() : packed(PackedZeros(9437184)), rooms(DECODE_ROOM_SHARED / 9437184)
	{
		for (auto &room : rooms)
		{
			uint8_t *message = nullptr;
			EXPECT_EQ(Decode(room, &message), FRAME_OK);
		}
	}
	~BusyRooms()
	{
		for (auto &room : rooms)
			TCPServer_freeDecodeRoom(room);
	}
	FrameDecodeResult Decode(DecodeRoom &room, uint8_t **message, uint16_t id = 0)
	{
		return TCPServer_decodeFrame(id, static_cast<uint32_t>(packed.size()), 9437184, packed.data(), room, message);
	}
	std::vector<uint8_t> packed;
	std::vector<DecodeRoom> rooms;
};

TEST(KmusbDecodeRoom, WaitersAreServedInTurnAsBusyRoomIsGivenBack)
{
	BusyRooms busy;
	ASSERT_GE(busy.rooms.size(), 1u);
	// The largest message waits for room; a smaller one that would fit waits behind it.
	DecodeRoom first, second;
	FrameDecodeResult firstResult = FRAME_NO_ROOM, secondResult = FRAME_NO_ROOM;
	std::thread firstThread([&] {
		uint8_t *message = nullptr;
		firstResult = busy.Decode(first, &message);
		TCPServer_frameDone(first);
	});
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_decodeRoomWaitersForTest() == 1; }));
	std::vector<uint8_t> small = PackedZeros(1u << 20);
	std::thread secondThread([&] {
		uint8_t *message = nullptr;
		secondResult = TCPServer_decodeFrame(0, static_cast<uint32_t>(small.size()), 1u << 20, small.data(), second,
			&message);
		TCPServer_frameDone(second);
	});
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_decodeRoomWaitersForTest() == 2; }));
	// A busy room's frame ends while others wait: its room goes to them at once.
	TCPServer_frameDone(busy.rooms.front());
	firstThread.join();
	secondThread.join();
	EXPECT_EQ(firstResult, FRAME_OK);
	EXPECT_EQ(secondResult, FRAME_OK);
	EXPECT_EQ(busy.rooms.front().capacity, 0u);
	EXPECT_LE(TCPServer_sharedDecodeRoom(), static_cast<size_t>(DECODE_ROOM_SHARED));
	TCPServer_freeDecodeRoom(first);
	TCPServer_freeDecodeRoom(second);
}

TEST_F(KmusbTcpServer, WithTheRoomBudgetSpentSmallMessagesGoOnAndTheStopEndsTheWait)
{
	StartServer();
	BusyRooms busy;
	auto small = Connect();
	auto large = Connect();
	const uint32_t words[5] = {31, 0, 0, 0, 0};
	ASSERT_TRUE(large->Send(2, std::vector<uint8_t>(9437184 - 33, 0), 0, words, true));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_decodeRoomWaitersForTest() == 1; }));
	// Messages that fit a connection's own room do not wait.
	ASSERT_TRUE(small->Send(2, std::vector<uint8_t>(60000, 0), 0, words, true));
	ClientMessage reply;
	ASSERT_TRUE(small->ReceiveType(17, reply));
	// The removal at the stop ends the wait.
	StopServer();
	EXPECT_EQ(TCPServer_decodeRoomWaitersForTest(), 0u);
}

TEST_F(KmusbTcpServer, LargeCompressedMessagesAreServedAndTheirRoomComesBack)
{
	StartServer();
	auto client = Connect();
	for (uint32_t tag : {41, 42})
	{
		const uint32_t words[5] = {tag, 0, 0, 0, 0};
		ASSERT_TRUE(client->Send(2, std::vector<uint8_t>(4u << 20, 0), 0, words, true));
		ClientMessage reply;
		ASSERT_TRUE(client->ReceiveType(17, reply));
		EXPECT_EQ(reply.words[0], tag);
		EXPECT_LE(TCPServer_sharedDecodeRoom(), static_cast<size_t>(DECODE_ROOM_SHARED));
	}
	// Once the connection is quiet its room goes back.
	EXPECT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_sharedDecodeRoom() == 0; }));
	ExpectServed(*client, 43);
	// A block that does not decode, right behind a large message, ends the receive thread,
	// which gives its room back.
	std::vector<uint8_t> packed = PackedZeros(4u << 20);
	std::vector<uint8_t> frames = FrameHeader(static_cast<uint32_t>(packed.size()), 4u << 20);
	frames.insert(frames.end(), packed.begin(), packed.end());
	std::vector<uint8_t> broken = FrameHeader(4, 40);
	broken.insert(broken.end(), {0xFF, 0xFF, 0xFF, 0xFF});
	frames.insert(frames.end(), broken.begin(), broken.end());
	ASSERT_TRUE(client->SendRaw(frames));
	EXPECT_TRUE(m_log.WaitFor("Error decompressing message"));
	EXPECT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_sharedDecodeRoom() == 0; }));
}

TEST_F(KmusbTcpServer, ReverseClientReachesATestListener)
{
	int port = 0;
	int listener = ListenOnLoopback(&port);
	ASSERT_GE(listener, 0);
	StartServer("ReverseClients=nonexistent.invalid,127.0.0.1:" + std::to_string(port) +
				"\nReverseClientsRetryPeriod=1\n");
	KmusbClient reverse;
	ASSERT_NO_FATAL_FAILURE(AcceptServed(listener, reverse, 3));
	EXPECT_TRUE(m_log.Contains("127.0.0.1 connected as connection"));
	EXPECT_TRUE(m_log.WaitFor("calling getaddrinfo for reverse client nonexistent.invalid:7573"));
	// Already connected: the retries make no second connection.
	EXPECT_TRUE(kmusbtest::WaitUntil(
		[&] { return m_log.CountOf("calling getaddrinfo for reverse client nonexistent.invalid:7573") >= 2; }));
	EXPECT_EQ(TCPServer_connectionCount(), 1u);
	close(listener);
}

TEST_F(KmusbTcpServer, ReverseClientPortsOutsideTheirRangeAreRefused)
{
	int wrappedPort = 0;
	int wrapped = ListenOnLoopback(&wrappedPort);
	ASSERT_GE(wrapped, 0);
	int port = 0;
	int listener = ListenOnLoopback(&port);
	ASSERT_GE(listener, 0);
	// The out-of-range ports would wrap to the first listener's port; the last entry is fine.
	std::string above = std::to_string(wrappedPort + 65536);
	std::string below = std::to_string(wrappedPort - 65536);
	std::string further = std::to_string(wrappedPort + 131072);
	StartServer("ReverseClients=127.0.0.1:" + above + ",127.0.0.1:" + below + ",127.0.0.1,127.0.0.1:" +
				std::to_string(port) + "\nReverseClientsPort=" + further + "\nReverseClientsRetryPeriod=1\n");
	KmusbClient reverse;
	ASSERT_NO_FATAL_FAILURE(AcceptServed(listener, reverse, 4));
	// The entries are tried in order, so the refused ones came before this connection.
	EXPECT_TRUE(m_log.Contains("Error, invalid value for property \"ReverseClientsPort\""));
	EXPECT_TRUE(m_log.Contains("Error, invalid port in reverse client 127.0.0.1:" + above));
	EXPECT_TRUE(m_log.Contains("Error, invalid port in reverse client 127.0.0.1:" + below));
	EXPECT_FALSE(ConnectionPending(wrapped, 0));
	EXPECT_EQ(TCPServer_connectionCount(), 1u);
	close(wrapped);
	close(listener);
}

TEST_F(KmusbTcpServer, ManyClientsComeAndGoWhileTheServerStops)
{
	StartServer();
	std::atomic<bool> stop{false};
	std::vector<std::thread> clients;
	for (int t = 0; t < 6; ++t)
	{
		clients.emplace_back([&, t] {
			while (!stop)
			{
				KmusbClient client;
				if (!client.Connect(m_port))
					continue;
				const uint32_t words[5] = {static_cast<uint32_t>(t), 0, 0, 0, 0};
				client.Send(2, {}, 0, words);
				ClientMessage reply;
				client.Receive(reply, 2000);
			}
		});
	}
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_connectionCount() >= 3; }));
	StopServer();
	stop = true;
	for (auto &thread : clients)
		thread.join();
	EXPECT_TRUE(m_log.Contains("successfully removed (reason:server shutdown)"));
}

TEST_F(KmusbTcpServer, DualStackListenerTakesIpv4Clients)
{
	char arg0[] = "kmusbd";
	char arg1[] = "-i";
	char *argv[] = {arg0, arg1, nullptr};
	ASSERT_EQ(Main_parseOptions(2, argv), 2);
	m_root.Write("sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
	m_root.Write("config.ini", "UseAVAHI=0\nTCPPort=0\n");
	ASSERT_TRUE(Config_load(m_root.File("config.ini").c_str(), false));
	ASSERT_TRUE(Server_init());
	ASSERT_TRUE(Server_start());
	m_started = true;
	m_port = TCPServer_getListenPort();
	if (!m_log.Contains("(IPv6 dual-stack)"))
		GTEST_SKIP() << "no IPv6 on this machine";
	EXPECT_TRUE(m_log.Contains("Listening on all network interfaces at port " + std::to_string(m_port)));
	auto client = Connect();
	ExpectServed(*client, 4);
	EXPECT_TRUE(m_log.Contains("127.0.0.1 connected as connection"));
}
} // namespace
