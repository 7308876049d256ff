#pragma once
// A stand-in for a connection on a transport socket: it records what the socket hands it
// and answers with settings the test chooses. Safe to read from the test thread while a
// network thread runs.
#include "streaming/common/streamsocket.h"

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
