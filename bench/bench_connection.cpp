// Connection costs over loopback: unreliable delivery of 1 KB and 64 KB messages between two
// connections (against ENet with unreliable packets of the same sizes), one connection's
// share of a network pass with many unacknowledged reliable packets, and an idle connection
// with 32 channels.
#include "streaming/common/streamchannel.h"
#include "streaming/common/streamconnection.h"
#include "testing/connectionhandler.h"
#include "testing/fakesocketconnection.h"
#include "testing/rawudppeer.h"

#include <benchmark/benchmark.h>

#include <chrono>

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

int32 BatchFor(size_t cubMessage)
{
	// Kept below the socket buffers so that the kernel drops nothing.
	return cubMessage > 4096 ? 2 : 64;
}

void SetRates(benchmark::State &state, int64 nMessages, int64 nBytes)
{
	state.SetItemsProcessed(nMessages);
	state.SetBytesProcessed(nBytes);
	state.counters["msgs_per_s"] = benchmark::Counter(double(nMessages), benchmark::Counter::kIsRate);
	state.counters["MB_per_s"] = benchmark::Counter(double(nBytes) / 1e6, benchmark::Counter::kIsRate);
}

// Arg: message size.
void BM_UnreliableDelivery(benchmark::State &state)
{
	const size_t cubMessage = size_t(state.range(0));
	StreamResetTransportForTest();
	StreamSetThreadedNetworkProcessing(false);
	CCountingHandler server, client;
	CStreamConnection *pServer = CStreamConnection::CreateAccepting(LoopbackAdr(0), &server);
	CStreamConnection *pClient = CStreamConnection::Create();
	pClient->SetConnectionHandler(&client);
	pClient->Connect(LoopbackAdr(pServer->GetLocalPort()));
	for (int i = 0; i < 1000 && !(pClient->IsConnected() && server.m_pAccepted); ++i)
		StreamProcessNetwork();
	if (!pClient->IsConnected())
	{
		state.SkipWithError("no connection");
		StreamResetTransportForTest();
		return;
	}
	const int32 nBatch = BatchFor(cubMessage);
	for (auto _ : state)
	{
		const int64 nTarget = server.m_nMessages + nBatch;
		for (int32 i = 0; i < nBatch; ++i)
		{
			// The message is queued by reference: a fresh copy per send.
			CStreamPacket *p = NewMessagePacket(std::vector<uint8_t>(cubMessage, uint8_t(i)));
			pClient->SendUnreliable(p, 0);
			p->Release();
		}
		const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
		while (server.m_nMessages < nTarget && std::chrono::steady_clock::now() < tEnd)
			StreamProcessNetwork();
	}
	SetRates(state, server.m_nMessages, server.m_nBytes);
	state.counters["delivered_share"] = double(server.m_nMessages) / double(state.iterations() * nBatch);
	StreamResetTransportForTest();
}
BENCHMARK(BM_UnreliableDelivery)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);

#ifdef PONTIS_BENCH_ENET
void BM_ENetUnreliableDelivery(benchmark::State &state)
{
	const size_t cubMessage = size_t(state.range(0));
	if (enet_initialize() != 0)
	{
		state.SkipWithError("enet_initialize failed");
		return;
	}
	ENetAddress adr;
	enet_address_set_host(&adr, "127.0.0.1");
	adr.port = 0;
	ENetHost *pServer = enet_host_create(&adr, 4, 1, 0, 0);
	ENetHost *pClient = enet_host_create(nullptr, 1, 1, 0, 0);
	if (!pServer || !pClient)
	{
		state.SkipWithError("enet_host_create failed");
		return;
	}
	ENetAddress adrServer;
	enet_socket_get_address(pServer->socket, &adrServer);
	enet_address_set_host(&adrServer, "127.0.0.1");
	ENetPeer *pPeer = enet_host_connect(pClient, &adrServer, 1, 0);
	bool bConnected = false;
	ENetEvent ev;
	for (int i = 0; i < 1000 && !bConnected; ++i)
	{
		while (enet_host_service(pServer, &ev, 0) > 0) {}
		while (enet_host_service(pClient, &ev, 1) > 0)
			bConnected |= ev.type == ENET_EVENT_TYPE_CONNECT;
	}
	if (!bConnected)
	{
		state.SkipWithError("no ENet connection");
		return;
	}
	const int32 nBatch = BatchFor(cubMessage);
	int64 nMessages = 0, nBytes = 0;
	std::vector<uint8_t> bytes(cubMessage, 0x5A);
	for (auto _ : state)
	{
		const int64 nTarget = nMessages + nBatch;
		for (int32 i = 0; i < nBatch; ++i)
		{
			ENetPacket *p = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
			enet_peer_send(pPeer, 0, p);
		}
		enet_host_flush(pClient);
		const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
		while (nMessages < nTarget && std::chrono::steady_clock::now() < tEnd)
		{
			while (enet_host_service(pServer, &ev, 1) > 0)
			{
				if (ev.type == ENET_EVENT_TYPE_RECEIVE)
				{
					++nMessages;
					nBytes += int64(ev.packet->dataLength);
					enet_packet_destroy(ev.packet);
				}
			}
			enet_host_service(pClient, &ev, 0);
		}
	}
	SetRates(state, nMessages, nBytes);
	state.counters["delivered_share"] = double(nMessages) / double(state.iterations() * nBatch);
	enet_peer_reset(pPeer);
	enet_host_destroy(pClient);
	enet_host_destroy(pServer);
	enet_deinitialize();
}
BENCHMARK(BM_ENetUnreliableDelivery)->Arg(1024)->Arg(65536)->UseRealTime()->Unit(benchmark::kMicrosecond);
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
