#pragma once
// A stand-in for a connection on a transport socket: it records what the socket hands it
// and answers with settings the test chooses. Safe to read from the test thread while a
// network thread runs.
#include "streaming/common/streamsocket.h"
#include "streaming/common/streamstats.h"
#include "testing/rawudppeer.h"

#include <atomic>
#include <mutex>
#include <vector>

struct FakeReceived_t
{
	std::vector<uint8_t> m_Data; // header and payload, no trailer
	uint32 m_unRecvTimestamp;
	uint16 m_unFromPort;
};

class CFakeSocketConnection : public IStreamSocketConnection
{
public:
	~CFakeSocketConnection() override
	{
		if (m_pbDestroyed)
			m_pbDestroyed->store(true);
	}

	bool HandlePacket(CStreamPacket *pPacket, uint32) override
	{
		if (m_pbNetworkLockedByTest && m_pbNetworkLockedByTest->load())
			m_nHandledWhileLocked++;
		++m_nHandled;
		if (m_bKeep.load())
		{
			std::lock_guard<std::mutex> lock(m_lock);
			m_Received.push_back({std::vector<uint8_t>(pPacket->GetData(), pPacket->GetData() + pPacket->GetDataSize()),
			                      pPacket->GetRecvTimestamp(), pPacket->GetAddress().GetPort()});
		}
		return m_bTake.load();
	}
	void HandleUnconnectedPacket(CStreamPacket *) override { ++m_nUnconnected; }
	bool Update(uint32) override
	{
		++m_nUpdates;
		return m_bAlive.load();
	}
	bool IsPacketCRCRequired() const override { return m_bCRC.load(); }
	void RecordOutgoingData(uint32, int32 cubData) override
	{
		m_nOutgoingBytes += cubData;
		++m_nOutgoingRecords;
	}

	std::vector<FakeReceived_t> Received()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_Received;
	}

	std::atomic<bool> m_bTake{true};
	std::atomic<bool> m_bKeep{true};
	std::atomic<bool> m_bAlive{true};
	std::atomic<bool> m_bCRC{false};
	std::atomic<int> m_nHandled{0};
	std::atomic<int> m_nHandledWhileLocked{0};
	std::atomic<int> m_nUnconnected{0};
	std::atomic<int> m_nUpdates{0};
	std::atomic<int> m_nOutgoingBytes{0};
	std::atomic<int> m_nOutgoingRecords{0};
	std::atomic<bool> *m_pbDestroyed = nullptr;
	std::atomic<bool> *m_pbNetworkLockedByTest = nullptr;

private:
	std::mutex m_lock;
	std::vector<FakeReceived_t> m_Received;
};

// A fake whose received and sent datagrams also feed real connection statistics.
class CStatsSocketConnection : public CFakeSocketConnection
{
public:
	CStatsSocketConnection() : m_Stats(GetStreamTimestamp()) {}
	bool HandlePacket(CStreamPacket *pPacket, uint32 unPassTime) override
	{
		m_Stats.RecordIncomingData(unPassTime, pPacket->GetDataSize());
		return CFakeSocketConnection::HandlePacket(pPacket, unPassTime);
	}
	void RecordOutgoingData(uint32 unTime, int32 cubData) override
	{
		CFakeSocketConnection::RecordOutgoingData(unTime, cubData);
		m_Stats.RecordOutgoingData(unTime, cubData);
	}
	CStreamConnectionStats m_Stats;
};

inline netadr_t LoopbackAdr(uint16 unPort)
{
	netadr_t adr;
	adr.SetIP(127, 0, 0, 1);
	adr.SetPort(unPort);
	return adr;
}

// A transport socket is not bound: its first send gives it a port. Sends one Unconnected
// packet to the peer and returns the port the peer saw it from (0 when nothing came).
inline uint16 BindSocketByFirstSend(CStreamSocket *pSocket, CRawUdpPeer &peer)
{
	CStreamPacket *p = CStreamPacket::Create();
	p->Init(k_EStreamPacketTypeUnconnected, 0, 0, 0);
	p->SetAddress(LoopbackAdr(peer.GetPort()));
	const EStreamSendResult eResult = pSocket->Send(nullptr, p);
	p->Release();
	std::vector<uint8_t> d;
	uint16 unPort = 0;
	if (eResult != k_EStreamSendOK || !peer.BReceive(&d, 2000, &unPort))
		return 0;
	return unPort;
}
