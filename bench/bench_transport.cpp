// Transport costs over loopback: a received datagram through the network pass (checks,
// CRC, dispatch) against a bare recvfrom loop, and a sent datagram with its statistics
// record.
#include "streaming/common/streamsocket.h"
#include "streaming/common/streamstats.h"
#include "testing/fakesocketconnection.h"
#include "testing/rawudppeer.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
constexpr int k_nBatch = 64;

// A pumped socket with one connection that a raw peer can reach.
struct Rig_t
{
	Rig_t()
	{
		StreamResetTransportForTest();
		StreamSetThreadedNetworkProcessing(false);
		pSocket = new CStreamSocket();
		pConnection = new CStatsSocketConnection();
		pConnection->m_bKeep = false;
		pSocket->AddConnection(pConnection);
		unSocketPort = BindSocketByFirstSend(pSocket, peer);
	}
	~Rig_t() { StreamResetTransportForTest(); }

	CRawUdpPeer peer;
	CStreamSocket *pSocket = nullptr;
	CStatsSocketConnection *pConnection = nullptr;
	uint16 unSocketPort = 0;
};

void SetRates(benchmark::State &state, int64 nDatagrams)
{
	state.SetItemsProcessed(nDatagrams);
	state.counters["datagrams_per_s"] = benchmark::Counter(double(nDatagrams), benchmark::Counter::kIsRate);
	state.counters["ns_per_datagram"] =
	    benchmark::Counter(double(nDatagrams) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: datagram size on the wire, trailer (0/1).
void BM_ReceiveThroughPass(benchmark::State &state)
{
	const size_t cubWire = size_t(state.range(0));
	const bool bCRC = state.range(1) != 0;
	Rig_t rig;
	RawStreamHeader_t h;
	h.m_unType = k_EStreamPacketTypeUnreliableMessage;
	const std::vector<uint8_t> d = RawBuildDatagram(h, std::vector<uint8_t>(cubWire - 13 - (bCRC ? 4 : 0), 0x5A), bCRC);
	int64 nTotal = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		for (int i = 0; i < k_nBatch; ++i)
			rig.peer.BSendTo(rig.unSocketPort, d);
		const int nStart = rig.pConnection->m_nHandled;
		state.ResumeTiming();
		// One pass reads the whole batch; a second one finds nothing and waits out its 2 ms
		// only if something was lost, so that case stops the loop rather than hanging it.
		while (rig.pConnection->m_nHandled < nStart + k_nBatch)
		{
			const int nBefore = rig.pConnection->m_nHandled;
			StreamProcessNetwork();
			if (rig.pConnection->m_nHandled == nBefore)
				break;
		}
		nTotal += rig.pConnection->m_nHandled - nStart;
	}
	SetRates(state, nTotal);
}
BENCHMARK(BM_ReceiveThroughPass)->Args({1024, 0})->Args({1024, 1})->Args({1472, 0})->Args({1472, 1});

// The floor: the same datagrams read by a bare recvfrom loop.
void BM_ReceiveBareRecvfrom(benchmark::State &state)
{
	const size_t cubWire = size_t(state.range(0));
	CRawUdpPeer sender, receiver;
	RawStreamHeader_t h;
	const std::vector<uint8_t> d = RawBuildDatagram(h, std::vector<uint8_t>(cubWire - 13, 0x5A), false);
	std::vector<uint8_t> buf(2272);
	int64 nTotal = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		for (int i = 0; i < k_nBatch; ++i)
			sender.BSendTo(receiver.GetPort(), d);
		state.ResumeTiming();
		for (int i = 0; i < k_nBatch; ++i)
		{
			// The sender's address is fetched too, as the pass does.
			sockaddr_in sin = {};
			socklen_t len = sizeof(sin);
			if (recvfrom(receiver.GetSocket(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sin),
			             &len) <= 0)
				break;
			++nTotal;
		}
	}
	SetRates(state, nTotal);
}
BENCHMARK(BM_ReceiveBareRecvfrom)->Arg(1024)->Arg(1472);

// Args: payload bytes, trailer (0/1), statistics (0: sent without a connection).
void BM_Send(benchmark::State &state)
{
	Rig_t rig;
	rig.pConnection->m_bCRC = state.range(1) != 0;
	const bool bStats = state.range(2) != 0;
	CStreamPacket *p = CStreamPacket::Create();
	p->Init(k_EStreamPacketTypeUnreliableMessage, 1, 2, 0);
	p->SetPayloadSize(int32(state.range(0)));
	p->SetAddress(LoopbackAdr(rig.peer.GetPort()));
	int64 nTotal = 0;
	for (auto _ : state)
	{
		// Nobody reads the peer: the kernel drops what its buffer cannot hold.
		benchmark::DoNotOptimize(rig.pSocket->Send(bStats ? rig.pConnection : nullptr, p));
		++nTotal;
	}
	p->Release();
	SetRates(state, nTotal);
}
BENCHMARK(BM_Send)->Args({1007, 0, 1})->Args({1007, 1, 1})->Args({1007, 0, 0})->Args({1455, 1, 1});

// The statistics record alone, as every send pays it.
void BM_RecordOutgoingData(benchmark::State &state)
{
	CStreamConnectionStats stats(GetStreamTimestamp());
	int64 nTotal = 0;
	for (auto _ : state)
	{
		stats.RecordOutgoingData(GetStreamTimestamp(), 1020);
		++nTotal;
	}
	SetRates(state, nTotal);
}
BENCHMARK(BM_RecordOutgoingData);
} // namespace
