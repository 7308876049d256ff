// Connection costs over loopback: unreliable delivery of 1 KB and 64 KB messages over 1, 4
// and 16 connections (against ENet with unreliable packets of the same sizes, both sides
// busy-polled, checksummed and one datagram per 1 KB message), one connection's
// share of a network pass with many unacknowledged reliable packets, and an idle connection
// with 32 channels.
#include "streaming/common/streamchannel.h"
#include "streaming/common/streamconnection.h"
#include "testing/connectionhandler.h"
#include "testing/fakesocketconnection.h"
#include "testing/rawudppeer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#if __has_include(<enet/enet.h>)
#include <enet/enet.h>
#define PONTIS_BENCH_ENET 1
#endif

namespace
{
// Counts what arrives without keeping it.
class CCountingHandler : public IStreamConnectionHandler
{
public:
	void OnStreamAcceptedConnection(CStreamConnection *pConnection) override { m_pAccepted = pConnection; }
	void OnStreamPacket(CStreamConnection *, CStreamPacket *pPacket) override
	{
		++m_nMessages;
		m_nBytes += pPacket->GetPayloadSize();
	}
	CStreamConnection *m_pAccepted = nullptr;
	int64 m_nMessages = 0;
	int64 m_nBytes = 0;
};

// Messages in flight per round over all connections, kept below what the receiving
// socket's buffer holds so that the kernel drops nothing on either side.
int32 BatchPerConnection(size_t cubMessage, int32 nConnections)
{
	const int32 nTotal = cubMessage > 4096 ? 2 : 64;
	return nTotal / nConnections > 0 ? nTotal / nConnections : 1;
}

double ProcessCPUSeconds()
{
	timespec ts = {};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Rounds for a while before measuring, so that pools, buffers and windows have reached the
// size the traffic needs: at least 400 ms (the unreliable window keeps what it sent for
// about 200 ms), and on while fnSize (what the side holds, if it says) still grows.
template <typename F, typename S> void WarmUp(F &&fnRound, S &&fnSize)
{
	using Clock = std::chrono::steady_clock;
	const auto tStart = Clock::now();
	auto tCheck = tStart + std::chrono::milliseconds(400);
	int64 nLast = fnSize();
	for (;;)
	{
		fnRound();
		const auto tNow = Clock::now();
		if (tNow < tCheck)
			continue;
		const int64 nSize = fnSize();
		if (nSize <= nLast + nLast / 50 || tNow - tStart > std::chrono::seconds(4))
			break;
		nLast = nSize;
		tCheck = tNow + std::chrono::milliseconds(250);
	}
}

// Both sides report the same figures: wall throughput, CPU per delivered message, the
// share delivered and the sends refused.
void ReportDelivery(benchmark::State &state, int64 nSent, int64 nDelivered, int64 nBytes, int64 nRefused,
                    double flCPUSeconds)
{
	state.SetItemsProcessed(nDelivered);
	state.SetBytesProcessed(nBytes);
	state.counters["msgs_per_s"] = benchmark::Counter(double(nDelivered), benchmark::Counter::kIsRate);
	state.counters["cpu_ns_per_msg"] = nDelivered > 0 ? flCPUSeconds * 1e9 / double(nDelivered) : 0.0;
	state.counters["delivered_share"] = nSent > 0 ? double(nDelivered) / double(nSent) : 0.0;
	state.counters["refused"] = double(nRefused);
}

// Args: message size, connections. Each client has a socket of its own, all talk to one
// accepting socket; MTU 1472, so a 1 KB message is one datagram as on the other side, and
// CRC trailers on, as the other side's checksums are. Passes are pumped without pause.
void BM_UnreliableDelivery(benchmark::State &state)
{
	const size_t cubMessage = size_t(state.range(0));
	const int32 nConnections = int32(state.range(1));
	StreamResetTransportForTest();
	StreamSetThreadedNetworkProcessing(false);
	CStreamPacket::SetMTU(STREAM_MAX_MTU);
	CCountingHandler server;
	std::vector<CCountingHandler> clientHandlers(static_cast<size_t>(nConnections));
	std::vector<CStreamConnection *> clients;
	CStreamConnection *pServer = CStreamConnection::CreateAccepting(LoopbackAdr(0), &server);
	for (int32 i = 0; i < nConnections; ++i)
	{
		CStreamConnection *pClient = CStreamConnection::Create();
		pClient->SetConnectionHandler(&clientHandlers[size_t(i)]);
		pClient->Connect(LoopbackAdr(pServer->GetLocalPort()));
		clients.push_back(pClient);
	}
	auto allConnected = [&] {
		for (CStreamConnection *p : clients)
			if (!p->IsConnected())
				return false;
		return true;
	};
	for (int i = 0; i < 5000 && !allConnected(); ++i)
		StreamProcessNetwork();
	if (!allConnected() || !clients[0]->IsPacketCRCRequired())
	{
		state.SkipWithError("no connection with CRCs");
		StreamResetTransportForTest();
		return;
	}
	const int32 nBatch = BatchPerConnection(cubMessage, nConnections);
	int64 nSent = 0, nRefused = 0;
	int64 nStartMessages = server.m_nMessages, nStartBytes = server.m_nBytes;
	auto round = [&] {
		for (int32 i = 0; i < nBatch; ++i)
		{
			for (CStreamConnection *pClient : clients)
			{
				// The message is written straight into its packet.
				CStreamPacket *p = CStreamPacket::Create();
				p->EnsureCapacity(int32(STREAM_HEADER_SIZE + cubMessage + STREAM_CRC_SIZE));
				p->SetPayloadSize(int32(cubMessage));
				memset(p->GetPayload(), i, cubMessage);
				++nSent;
				if (pClient->SendUnreliable(p, 0) != k_EStreamSendOK)
					++nRefused;
				p->Release();
			}
		}
		const int64 nTarget = nStartMessages + nSent - nRefused;
		const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
		while (server.m_nMessages < nTarget && std::chrono::steady_clock::now() < tEnd)
			StreamProcessNetwork();
	};
	WarmUp(round, [] { return int64(CStreamPacket::GetPoolBlocksInUse()); });
	nSent = nRefused = 0;
	nStartMessages = server.m_nMessages;
	nStartBytes = server.m_nBytes;
	const double flCPU0 = ProcessCPUSeconds();
	for (auto _ : state)
		round();
	ReportDelivery(state, nSent, server.m_nMessages - nStartMessages, server.m_nBytes - nStartBytes, nRefused,
	               ProcessCPUSeconds() - flCPU0);
	StreamResetTransportForTest();
}
BENCHMARK(BM_UnreliableDelivery)
    ->Args({1024, 1})
    ->Args({1024, 4})
    ->Args({1024, 16})
    ->Args({65536, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

#ifdef PONTIS_BENCH_ENET
// The same rounds through ENet: one host per client, checksums on, every host serviced
// without a timeout.
void BM_ENetUnreliableDelivery(benchmark::State &state)
{
	const size_t cubMessage = size_t(state.range(0));
	const int32 nConnections = int32(state.range(1));
	if (enet_initialize() != 0)
	{
		state.SkipWithError("enet_initialize failed");
		return;
	}
	ENetAddress adr;
	enet_address_set_host(&adr, "127.0.0.1");
	adr.port = 0;
	ENetHost *pServer = enet_host_create(&adr, size_t(nConnections), 1, 0, 0);
	if (!pServer)
	{
		state.SkipWithError("enet_host_create failed");
		enet_deinitialize();
		return;
	}
	pServer->checksum = enet_crc32;
	ENetAddress adrServer;
	enet_socket_get_address(pServer->socket, &adrServer);
	enet_address_set_host(&adrServer, "127.0.0.1");
	std::vector<ENetHost *> hosts;
	std::vector<ENetPeer *> peers;
	for (int32 i = 0; i < nConnections; ++i)
	{
		ENetHost *pClient = enet_host_create(nullptr, 1, 1, 0, 0);
		if (!pClient)
			break;
		pClient->checksum = enet_crc32;
		hosts.push_back(pClient);
		peers.push_back(enet_host_connect(pClient, &adrServer, 1, 0));
	}
	int32 nConnected = 0;
	int64 nMessages = 0, nBytes = 0;
	ENetEvent ev;
	auto serviceAll = [&] {
		while (enet_host_service(pServer, &ev, 0) > 0)
		{
			if (ev.type == ENET_EVENT_TYPE_RECEIVE)
			{
				++nMessages;
				nBytes += int64(ev.packet->dataLength);
				enet_packet_destroy(ev.packet);
			}
		}
		for (ENetHost *pClient : hosts)
			while (enet_host_service(pClient, &ev, 0) > 0)
				nConnected += ev.type == ENET_EVENT_TYPE_CONNECT ? 1 : 0;
	};
	const auto tConnect = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (nConnected < nConnections && std::chrono::steady_clock::now() < tConnect)
		serviceAll();
	if (nConnected < nConnections)
	{
		state.SkipWithError("no ENet connection");
	}
	else
	{
		const int32 nBatch = BatchPerConnection(cubMessage, nConnections);
		int64 nSent = 0, nRefused = 0, nStartMessages = 0;
		std::vector<uint8_t> bytes(cubMessage, 0x5A);
		auto round = [&] {
			for (int32 i = 0; i < nBatch; ++i)
			{
				for (ENetPeer *pPeer : peers)
				{
					ENetPacket *p = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
					++nSent;
					if (enet_peer_send(pPeer, 0, p) != 0)
					{
						++nRefused;
						enet_packet_destroy(p);
					}
				}
			}
			for (ENetHost *pClient : hosts)
				enet_host_flush(pClient);
			const int64 nTarget = nStartMessages + nSent - nRefused;
			const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
			while (nMessages < nTarget && std::chrono::steady_clock::now() < tEnd)
				serviceAll();
		};
		WarmUp(round, [] { return int64(0); });
		nSent = nRefused = 0;
		nStartMessages = nMessages;
		const int64 nStartBytes = nBytes;
		const double flCPU0 = ProcessCPUSeconds();
		for (auto _ : state)
			round();
		ReportDelivery(state, nSent, nMessages - nStartMessages, nBytes - nStartBytes, nRefused,
		               ProcessCPUSeconds() - flCPU0);
	}
	for (ENetPeer *pPeer : peers)
		enet_peer_reset(pPeer);
	for (ENetHost *pClient : hosts)
		enet_host_destroy(pClient);
	enet_host_destroy(pServer);
	enet_deinitialize();
}
BENCHMARK(BM_ENetUnreliableDelivery)
    ->Args({1024, 1})
    ->Args({1024, 4})
    ->Args({1024, 16})
    ->Args({65536, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

// A client connected to a raw peer that never acknowledges, on the test clock.
struct RawHostRig_t
{
	RawHostRig_t()
	{
		StreamResetTransportForTest();
		StreamSetThreadedNetworkProcessing(false);
		SetFakeStreamTimestamp(0x10000);
		pConnection = CStreamConnection::Create();
		pConnection->SetConnectionHandler(&handler);
		pConnection->Connect(LoopbackAdr(host.GetPort()));
		std::vector<uint8_t> d;
		uint16_t unPort = 0;
		RawStreamDatagram_t connect;
		if (!host.BReceive(&d, 1000, &unPort) || !RawParseDatagram(d, &connect))
			return;
		std::vector<uint8_t> echo;
		RawPutU32(echo, connect.m_Header.m_unSendTimestamp);
		RawStreamHeader_t h;
		h.m_unType = k_EStreamPacketTypeConnected;
		h.m_unSrcID = 42;
		h.m_unDstID = connect.m_Header.m_unSrcID;
		host.BSendTo(unPort, RawBuildDatagram(h, echo, true));
		for (int i = 0; i < 500 && !pConnection->IsConnected(); ++i)
		{
			StreamProcessNetwork();
			AdvanceFakeStreamTimestamp(65);
		}
	}
	~RawHostRig_t()
	{
		StreamResetTransportForTest();
		ClearFakeStreamTimestamp();
	}

	CRawUdpPeer host;
	CCountingHandler handler;
	CStreamConnection *pConnection = nullptr;
};

// Arg: unacknowledged reliable packets. Measures the connection's update in one pass.
void BM_PassWithUnackedReliable(benchmark::State &state)
{
	const int32 nPackets = int32(state.range(0));
	RawHostRig_t rig;
	if (!rig.pConnection->IsConnected())
	{
		state.SkipWithError("no connection");
		return;
	}
	// Queue and send everything: the test clock swings between two times 1 ms apart, so the
	// shaper refills on every other pass while nothing sent grows old enough for a resend
	// (which would always come first and hold the rest back).
	const uint32 unFirst = GetStreamTimestamp();
	for (int32 i = 0; i < nPackets; ++i)
	{
		CStreamPacket *p = NewMessagePacket(std::vector<uint8_t>(100, 1));
		rig.pConnection->Send(p, 0);
		p->Release();
	}
	CStreamChannel *pChannel = rig.pConnection->FindChannel(0);
	const CStreamPacket *pLast = pChannel->GetReliableState().m_OutgoingWindow.AccessPacket(nPackets - 1);
	for (int i = 0; i < 1000000 && !pLast->WasSent(); ++i)
	{
		SetFakeStreamTimestamp(unFirst + (i % 2 ? TIMESTAMP_ONE_MILLISECOND : 0));
		StreamSocketManager().CheckSockets();
		rig.host.DrainWaiting();
	}
	SetFakeStreamTimestamp(unFirst);
	const uint32 unPassTime = unFirst;
	for (auto _ : state)
	{
		StreamLockNetworkProcessing();
		rig.pConnection->Update(unPassTime);
		StreamUnlockNetworkProcessing();
	}
	state.counters["unacked"] = double(pChannel->GetReliableOutgoingCount());
	state.counters["ns_per_pass"] = benchmark::Counter(double(state.iterations()) / 1e9,
	                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassWithUnackedReliable)->Arg(2000)->Arg(16000)->Unit(benchmark::kMicrosecond);

void BM_IdleConnection32Channels(benchmark::State &state)
{
	RawHostRig_t rig;
	if (!rig.pConnection->IsConnected())
	{
		state.SkipWithError("no connection");
		return;
	}
	rig.pConnection->SetChannelPriority(STREAM_LAST_VALID_CHANNEL_ID, 1);
	const uint32 unPassTime = GetStreamTimestamp();
	for (auto _ : state)
	{
		StreamLockNetworkProcessing();
		rig.pConnection->Update(unPassTime);
		StreamUnlockNetworkProcessing();
	}
	state.counters["ns_per_pass"] = benchmark::Counter(double(state.iterations()) / 1e9,
	                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleConnection32Channels);
} // namespace
