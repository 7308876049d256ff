// kmusbd transfers end to end: the protocol test client over loopback TCP or TLS, the whole
// server in process, the fake bus completing every URB at once. Control round trips (p50/p99
// with 1 and 8 outstanding) and bulk IN/OUT of 16 KiB, 512 KiB and 4 MiB, compressible
// (zeros) and random; OUT zeros also as the client's LZ4 block. Anchor: the same bytes as one request and answer over a bare loopback
// TCP socket pair, the least any transfer over the network can cost.
#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/server.h"
#include "usbserver/tcpserver.h"
#include "usbserver/tests/support/fakeusbbus.h"
#include "usbserver/tests/support/kmusbclient.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr uint32_t kAddress = 113;

// Writes the value low byte first, whatever the host's byte order: 512 KiB, 0x00080000, becomes 00
// 00 08 00. The vector must already hold offset + 4 bytes, as nothing is resized here.
void Put32(std::vector<uint8_t> &out, size_t offset, uint32_t value)
{
	for (int i = 0; i < 4; ++i)
		out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The fixed seed gives the same "random" bytes on every run, so results from different runs stay
// comparable.
std::vector<uint8_t> Data(size_t size, bool random)
{
	std::vector<uint8_t> bytes(size, 0);
	if (random)
	{
		std::mt19937 generator(42);
		for (auto &b : bytes)
			b = static_cast<uint8_t>(generator());
	}
	return bytes;
}

void WriteFile(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
}

// The server in process with one bound device, over plain TCP or TLS.
class BenchServer
{
public:
	// Builds a small file tree, starts the server on it, attaches one fake device and has the
	// client send message 25 for it. m_ok ends up true only if every checked step worked, up to a
	// reply of type 39 whose first word is 1.
	explicit BenchServer(bool tls) : m_tls(tls)
	{
		char pattern[] = "/tmp/kmusbd-bench-XXXXXX";
		m_root = mkdtemp(pattern) ? pattern : "";
		setenv("PONTIS_ROOT", m_root.c_str(), 1);
		// mkdir makes one level at a time, so each parent stands before its children.
		for (const char *dir : {"/sys", "/sys/class", "/sys/class/net", "/sys/class/net/eth0", "/proc", "/proc/sys",
				 "/proc/sys/kernel"})
			mkdir((m_root + dir).c_str(), 0755);
		WriteFile(m_root + "/sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
		WriteFile(m_root + "/proc/sys/kernel/osrelease", "4.9.0\n");
		// Port 0 leaves the choice of a free port to the system; the client below asks
		// TCPServer_getListenPort for the real one.
		std::string config = "UseAVAHI=0\nTCPPort=0\nSSLPort=0\nNetworkInterface=127.0.0.1\nPingTimeout=100000\n";
		if (tls && kmusbtest::MakeTlsFixtures(m_root, m_tlsFiles))
			config += "SSLCert=" + m_tlsFiles.serverPem + "\n";
		WriteFile(m_root + "/config.ini", config);
		m_logFile = fopen((m_root + "/kmusbd.log").c_str(), "we");
		Log_setStream(m_logFile);
		Usbfs_setIo(&m_bus);
		m_ok = Config_load((m_root + "/config.ini").c_str(), false) && Server_init() && Server_start();
		// The object still counts as constructed after this return, so the destructor runs the
		// whole teardown, with m_fd still -1 and the client never connected.
		if (!m_ok)
			return;
		m_fd = m_bus.AddDevice(1);
		m_bus.SetRecordUrbs(false);
		std::vector<uint8_t> descriptors = kmusbtest::MakeDescriptors(0x1209, 0x0001, 1, 0xff, 0, 0);
		UsbDevice *device = DeviceManager_newDevice(kAddress, "/sys/devices/platform/usb1/1-1/1-1.3", "Maker",
			"Loop", 2, descriptors.data(), "", 3);
		Usbfs_attachDevice(device, m_fd, -1, 0, "");
		DeviceManager_onEnumeration(device);
		// These 18 bytes for endpoint 0 are the answer to the control request; BM_ControlRoundTrip
		// rejects a reply whose length word is not 18.
		m_bus.SetSource(m_fd, 0, Data(18, true));
		kmusbtest::ClientTls none;
		// A pointer to an empty ClientTls selects TLS, and a null pointer selects plain TCP.
		m_ok = m_client.Connect(TCPServer_getListenPort(), tls ? &none : nullptr) && m_client.Send(25, {}, kAddress);
		kmusbtest::ClientMessage result;
		m_ok = m_ok && m_client.ReceiveType(39, result) && result.U32(0) == 1;
	}
	// The client goes first, then the server. The bus and the log stream are unhooked before they
	// die: m_bus is destroyed only after this body, and the log file is closed just below.
	~BenchServer()
	{
		m_client.Close();
		Server_stop();
		Server_teardown();
		Config_stopAndSave();
		Usbfs_setIo(nullptr);
		Log_setStream(nullptr);
		if (m_logFile)
			fclose(m_logFile);
		std::string command = "rm -rf '" + m_root + "'";
		// The empty branch only consumes the result; a failed removal is ignored.
		if (system(command.c_str()) != 0)
		{
		}
		unsetenv("PONTIS_ROOT");
	}
	bool Ok() const { return m_ok; }
	bool Tls() const { return m_tls; }
	kmusbtest::KmusbClient &Client() { return m_client; }
	kmusbtest::FakeUsbBus &Bus() { return m_bus; }
	int Fd() const { return m_fd; }

private:
	bool m_tls;
	bool m_ok = false;
	std::string m_root;
	FILE *m_logFile = nullptr;
	kmusbtest::TlsFixtures m_tlsFiles;
	kmusbtest::FakeUsbBus m_bus;
	int m_fd = -1;
	kmusbtest::KmusbClient m_client;
};

// Shared by successive benchmarks, so its start-up cost is paid once per transport and not per
// run.
std::unique_ptr<BenchServer> s_server;

// Returns the running server, or replaces it when the transport changes. A server that failed to
// start is kept, so later benchmarks on that transport are skipped too without another attempt.
BenchServer *Server(benchmark::State &state, bool tls)
{
	if (!s_server || s_server->Tls() != tls)
	{
		// The old server must be gone before the new one is built. With a plain assignment its
		// destructor would run last and undo the new server's global state: the bus, the log
		// stream and PONTIS_ROOT.
		s_server.reset();
		s_server = std::make_unique<BenchServer>(tls);
	}
	if (!s_server->Ok())
	{
		state.SkipWithError("the server did not start");
		return nullptr;
	}
	return s_server.get();
}

// The USB setup packet fills the last 8 of the 16 bytes, as 80 06 00 01 00 00 40 00. Its 16-bit
// fields are little-endian: value 0x0100 asks for the device descriptor, length 0x0040 for 64
// bytes.
std::vector<uint8_t> ControlPayload()
{
	// GET_DESCRIPTOR of the device, 64 bytes asked, 18 answered.
	std::vector<uint8_t> p(16, 0);
	p[8] = 0x80;
	p[9] = 6;
	p[11] = 1;
	p[14] = 64;
	return p;
}

// A 13-byte header with the endpoint at offset 0 and the length at offset 9, then the data. The
// length is passed separately because an IN request carries no data but still has to say how much
// it wants.
std::vector<uint8_t> BulkPayload(uint8_t endpoint, uint32_t length, const std::vector<uint8_t> &out)
{
	std::vector<uint8_t> p(13 + out.size(), 0);
	Put32(p, 0, endpoint);
	p[5] = 3;
	Put32(p, 9, length);
	if (!out.empty())
		memcpy(p.data() + 13, out.data(), out.size());
	return p;
}

// Keeps a fixed number of requests in flight: the first loop fills every slot, then each reply is
// timed and its slot sent again. The slot number travels in the first header word and returns in
// the reply, so replies may arrive in any order.
void BM_ControlRoundTrip(benchmark::State &state, bool tls)
{
	BenchServer *server = Server(state, tls);
	if (!server)
		return;
	kmusbtest::KmusbClient &client = server->Client();
	int outstanding = static_cast<int>(state.range(0));
	std::vector<uint8_t> payload = ControlPayload();
	std::vector<Clock::time_point> sentAt(static_cast<size_t>(outstanding));
	std::vector<double> latencies;
	auto send = [&](uint32_t slot) {
		const uint32_t words[5] = {slot, 0, 0, 0, 0};
		// The clock is read before the send, so the latency includes the time spent sending.
		sentAt[slot] = Clock::now();
		return client.Send(13, payload, kAddress, words);
	};
	for (int slot = 0; slot < outstanding; ++slot)
		send(static_cast<uint32_t>(slot));
	for (auto _ : state)
	{
		kmusbtest::ClientMessage reply;
		// The slot is checked against the table size before it is used as an index below.
		if (!client.ReceiveType(14, reply) || reply.U32(12) != 18 || reply.words[0] >= sentAt.size())
		{
			state.SkipWithError("control reply missing or wrong");
			break;
		}
		uint32_t slot = reply.words[0];
		latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[slot]).count());
		send(slot);
	}
	// Each timed reply was followed by a new send, so a full set is still outstanding. The client
	// is shared, and replies left unread here would reach the next benchmark.
	for (int slot = 0; slot < outstanding; ++slot)
	{
		kmusbtest::ClientMessage reply;
		client.ReceiveType(14, reply);
	}
	std::sort(latencies.begin(), latencies.end());
	if (!latencies.empty())
	{
		// Picks by index from the sorted list: of 200 samples, p50 is index 100 and p99 index 198.
		// The index stays below the size, even with one sample.
		state.counters["p50_us"] = latencies[latencies.size() / 2];
		state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Sends one transfer at a time and waits for its answer. For IN the request is just the 13-byte
// header and the data comes back; for OUT the data follows the header. Either way the first word
// of the reply must equal the full size.
void BM_Bulk(benchmark::State &state, bool tls, bool in, bool random, bool compress = false)
{
	BenchServer *server = Server(state, tls);
	if (!server)
		return;
	uint32_t size = static_cast<uint32_t>(state.range(0));
	std::vector<uint8_t> payload;
	if (in)
	{
		server->Bus().SetSource(server->Fd(), 0x81, Data(1 << 20, random));
		payload = BulkPayload(0x81, size, {});
	}
	else
	{
		payload = BulkPayload(0x02, size, Data(size, random));
	}
	kmusbtest::KmusbClient &client = server->Client();
	for (auto _ : state)
	{
		kmusbtest::ClientMessage reply;
		if (!client.Send(18, payload, kAddress, nullptr, compress) || !client.ReceiveType(19, reply) ||
			reply.U32(0) != size)
		{
			state.SkipWithError("bulk reply missing or wrong");
			break;
		}
	}
	// Counts the transfer size without headers, and the uncompressed size when LZ4 is on, so all
	// variants share one scale.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

// Anchor: one request and its answer over a bare loopback TCP connection. OUT: the bytes go,
// 4 bytes come back; IN: 8 bytes go, the bytes come back.
class AnchorPeer
{
public:
	// Sets up both ends of the connection on one thread. This works because the listen backlog
	// completes the connect before accept4 is called. The address has port 0, so bind picks a free
	// port and getsockname reads it back for the connect.
	AnchorPeer()
	{
		int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
		listen(listener, 1);
		getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
		m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int on = 1;
		// Set on both ends, so that the 8-byte requests and 4-byte answers are not held back to be
		// merged with later data.
		setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
		m_ok = connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
		int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		close(listener);
		setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
		// Serves requests until told to stop. Byte 0 of the header is 0 for OUT, 1 for IN and 2
		// for stop; bytes 4 to 7 hold the length, low byte first. The thread has its own copy of
		// the descriptor and closes it on the way out.
		m_thread = std::thread([peer] {
			std::vector<uint8_t> buffer(8 << 20);
			uint8_t header[8];
			while (ReadAll(peer, header, 8))
			{
				uint32_t in = header[0];
				// The top byte is made unsigned before its shift, since a value of 0x80 or more
				// shifted by 24 would not fit an int.
				uint32_t length = static_cast<uint32_t>(header[4] | header[5] << 8 | header[6] << 16) |
								  static_cast<uint32_t>(header[7]) << 24;
				if (in == 2 || length > buffer.size())
					break;
				// For OUT the data is read in full before the 4 length bytes go back as the
				// answer.
				if (in ? !WriteAll(peer, buffer.data(), length)
					   : !ReadAll(peer, buffer.data(), length) || !WriteAll(peer, header + 4, 4))
					break;
			}
			close(peer);
		});
	}
	// The thread normally sits waiting for a header, so the stop request has to go out before the
	// join, or the join would not return.
	~AnchorPeer()
	{
		uint8_t stop[8] = {2};
		WriteAll(m_fd, stop, sizeof(stop));
		m_thread.join();
		close(m_fd);
	}
	bool Ok() const { return m_ok; }
	int Fd() const { return m_fd; }

	// recv may deliver only part of the data, so this loops until count bytes are in. An error or
	// a closed connection gives false; a count of 0 succeeds at once.
	static bool ReadAll(int fd, uint8_t *p, size_t count)
	{
		while (count)
		{
			ssize_t got = recv(fd, p, count, 0);
			if (got <= 0)
				return false;
			p += got;
			count -= static_cast<size_t>(got);
		}
		return true;
	}
	static bool WriteAll(int fd, const uint8_t *p, size_t count)
	{
		while (count)
		{
			// With MSG_NOSIGNAL a closed peer shows up as a failed send and not as a SIGPIPE that
			// would end the process.
			ssize_t sent = send(fd, p, count, MSG_NOSIGNAL);
			if (sent <= 0)
				return false;
			p += sent;
			count -= static_cast<size_t>(sent);
		}
		return true;
	}

private:
	int m_fd = -1;
	bool m_ok = false;
	std::thread m_thread;
};

void BM_TcpAnchor(benchmark::State &state, bool in)
{
	AnchorPeer peer;
	if (!peer.Ok())
	{
		state.SkipWithError("no loopback connection");
		return;
	}
	uint32_t size = static_cast<uint32_t>(state.range(0));
	std::vector<uint8_t> request(8, 0);
	request[0] = in ? 1 : 0;
	Put32(request, 4, size);
	std::vector<uint8_t> data = Data(size, true);
	// Room for either answer: size bytes for IN, 4 bytes for OUT.
	std::vector<uint8_t> answer(size + 4);
	for (auto _ : state)
	{
		bool ok = AnchorPeer::WriteAll(peer.Fd(), request.data(), request.size()) &&
				  (in ? AnchorPeer::ReadAll(peer.Fd(), answer.data(), size)
					  : AnchorPeer::WriteAll(peer.Fd(), data.data(), size) &&
							AnchorPeer::ReadAll(peer.Fd(), answer.data(), 4));
		if (!ok)
		{
			state.SkipWithError("anchor connection broke");
			break;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void Sizes(benchmark::internal::Benchmark *b)
{
	for (int64_t size : {16 << 10, 512 << 10, 4 << 20})
		b->Arg(size);
	// Much of the work happens on other threads, so wall time is measured; the CPU time of the
	// benchmark thread would miss it.
	b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void Outstanding(benchmark::internal::Benchmark *b)
{
	b->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
}
} // namespace

BENCHMARK_CAPTURE(BM_ControlRoundTrip, tcp, false)->Apply(Outstanding);
BENCHMARK_CAPTURE(BM_Bulk, tcp_in_zeros, false, true, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tcp_in_random, false, true, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tcp_out_zeros, false, false, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tcp_out_random, false, false, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tcp_out_zeros_lz4, false, false, false, true)->Apply(Sizes);
// The TLS runs are registered together after the TCP ones, so a full run in this order changes
// servers only once.
BENCHMARK_CAPTURE(BM_ControlRoundTrip, tls, true)->Apply(Outstanding);
BENCHMARK_CAPTURE(BM_Bulk, tls_in_zeros, true, true, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tls_in_random, true, true, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tls_out_zeros, true, false, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tls_out_random, true, false, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Bulk, tls_out_zeros_lz4, true, false, false, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_TcpAnchor, in, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_TcpAnchor, out, false)->Apply(Sizes);

// The server stops before the program's static objects go.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// Servers are created on first use, so leaving here has nothing to stop.
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	s_server.reset();
	benchmark::Shutdown();
	return 0;
}
