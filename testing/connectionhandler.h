#pragma once
// A connection handler for transport tests: it records what its connections report, and
// helpers to build and read numbered test messages. Safe to read from the test thread
// while a network thread delivers.
#include "streaming/common/streamconnection.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

struct TestMessage_t
{
	CStreamConnection *m_pConnection;
	uint8 m_unChannel;
	bool m_bReliable;
	std::vector<uint8_t> m_Payload;
};

class CTestConnectionHandler : public IStreamConnectionHandler
{
public:
	bool BStreamAllowConnection(const netadr_t &) override { return m_bAllow.load(); }
	void OnStreamAcceptedConnection(CStreamConnection *pConnection) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_vecAccepted.push_back(pConnection);
	}
	void OnStreamUnconnectedPacket(CStreamConnection *, CStreamPacket *) override { ++m_nUnconnected; }
	void OnStreamConnected(CStreamConnection *) override { ++m_nConnected; }
	void OnStreamPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override
	{
		const EStreamPacketType eType = pPacket->GetPacketType();
		std::lock_guard<std::mutex> lock(m_lock);
		m_vecMessages.push_back({pConnection, pPacket->GetChannelID(), eType == k_EStreamPacketTypeReliableMessage,
		                         std::vector<uint8_t>(pPacket->GetPayload(), pPacket->GetPayload() + pPacket->GetPayloadSize())});
	}
	void OnStreamDisconnected(CStreamConnection *) override { ++m_nDisconnected; }

	std::vector<TestMessage_t> Messages()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_vecMessages;
	}
	size_t MessageCount()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_vecMessages.size();
	}
	std::vector<CStreamConnection *> Accepted()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_vecAccepted;
	}

	std::atomic<bool> m_bAllow{true};
	std::atomic<int> m_nConnected{0};
	std::atomic<int> m_nDisconnected{0};
	std::atomic<int> m_nUnconnected{0};

private:
	std::mutex m_lock;
	std::vector<TestMessage_t> m_vecMessages;
	std::vector<CStreamConnection *> m_vecAccepted;
};

// Content of test message n of cub bytes: the index in the first bytes, then a pattern
// that depends on both, so a misplaced fragment shows.
inline std::vector<uint8_t> TestMessageBytes(uint32_t unIndex, size_t cub)
{
	std::vector<uint8_t> v(cub);
	uint32_t x = unIndex * 2654435761u + 1;
	for (size_t i = 0; i < cub; ++i)
	{
		x = x * 1103515245u + 12345u;
		v[i] = uint8_t(x >> 16);
	}
	for (size_t i = 0; i < cub && i < 4; ++i)
		v[i] = uint8_t(unIndex >> (8 * i));
	return v;
}

inline uint32_t TestMessageIndex(const std::vector<uint8_t> &v)
{
	uint32_t n = 0;
	for (size_t i = 0; i < v.size() && i < 4; ++i)
		n |= uint32_t(v[i]) << (8 * i);
	return n;
}

// A packet whose payload is the bytes (grown beyond one datagram where needed); the caller
// releases it after the send.
inline CStreamPacket *NewMessagePacket(const std::vector<uint8_t> &bytes)
{
	CStreamPacket *p = CStreamPacket::Create();
	p->ResetData();
	p->EnsureCapacity(STREAM_HEADER_SIZE + int32(bytes.size()));
	if (!bytes.empty())
		memcpy(p->GetPayload(), bytes.data(), bytes.size());
	p->SetPayloadSize(int32(bytes.size()));
	return p;
}
