#include "streaming/common/streamchannel.h"
#include "streaming/common/streamconnection.h"
#include "testing/connectionhandler.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// The handlers live in the fixture: the network thread calls into them until TearDown has
// stopped it, however a test ends (a failed ASSERT returns from the middle of it).
class StreamConnectionThreads : public CStreamTransportTest
{
protected:
	CTestConnectionHandler m_ServerHandler, m_ClientHandler;
};

template <typename F> bool WaitFor(F fnDone, int nSeconds = 30)
{
	const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
	while (!fnDone())
	{
		if (std::chrono::steady_clock::now() > tEnd)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// A server on loopback and a client connecting to it, waited for until both ends stand.
// bPump: the test thread runs the passes itself while it waits.
bool BConnectPair(CTestConnectionHandler &serverHandler, CTestConnectionHandler &clientHandler, bool bPump,
	CStreamConnection **ppServer, CStreamConnection **ppClient)
{
	netadr_t adrLocal;
	adrLocal.SetIP(127, 0, 0, 1);
	adrLocal.SetPort(0);
	CStreamConnection *pServer = CStreamConnection::CreateAccepting(adrLocal, &serverHandler);
	if (!pServer)
		return false;
	CStreamConnection *pClient = CStreamConnection::Create();
	pClient->SetConnectionHandler(&clientHandler);
	*ppServer = pServer;
	*ppClient = pClient;
	netadr_t adrServer = adrLocal;
	adrServer.SetPort(pServer->GetLocalPort());
	return pClient->Connect(adrServer) && WaitFor([&] {
		if (bPump)
			StreamProcessNetwork();
		return clientHandler.m_nConnected.load() == 1 && !serverHandler.Accepted().empty();
	});
}

// The manager's thread runs the passes while two threads send on their own channels and
// the test thread reads figures and changes priorities.
TEST_F(StreamConnectionThreads, SendersBesideTheNetworkThread)
{
	CStreamConnection *pServer = nullptr, *pClient = nullptr;
	ASSERT_TRUE(BConnectPair(m_ServerHandler, m_ClientHandler, false, &pServer, &pClient));
	EXPECT_TRUE(StreamSocketManager().BThreadRunning());

	constexpr uint32_t k_nPerSender = 150;
	auto sender = [&](uint8 unChannel, bool bReliable) {
		for (uint32_t i = 0; i < k_nPerSender; ++i)
		{
			CStreamPacket *p = NewMessagePacket(TestMessageBytes(i, i % 7 == 0 ? 3000 : 300));
			const EStreamSendResult e = bReliable ? pClient->Send(p, unChannel) : pClient->SendUnreliable(p, unChannel);
			EXPECT_EQ(e, k_EStreamSendOK);
			p->Release();
			if (i % 16 == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	};
	std::thread reliable(sender, 1, true);
	std::thread unreliable(sender, 4, false);
	for (int i = 0; i < 50; ++i)
	{
		pClient->SetChannelPriority(uint8(i % 6), i);
		(void)pClient->GetRTT();
		(void)pClient->GetOutgoingBitrate();
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	reliable.join();
	unreliable.join();

	auto reliableCount = [&] {
		size_t n = 0;
		for (const TestMessage_t &m : m_ServerHandler.Messages())
			n += m.m_bReliable ? 1 : 0;
		return n;
	};
	ASSERT_TRUE(WaitFor([&] { return reliableCount() == k_nPerSender; }));
	uint32_t unNextReliable = 0;
	int64_t nLastUnreliable = -1;
	for (const TestMessage_t &m : m_ServerHandler.Messages())
	{
		const uint32_t n = TestMessageIndex(m.m_Payload);
		ASSERT_EQ(m.m_Payload, TestMessageBytes(n, n % 7 == 0 ? 3000 : 300));
		if (m.m_bReliable)
		{
			EXPECT_EQ(m.m_unChannel, 1);
			EXPECT_EQ(n, unNextReliable++);
		}
		else
		{
			EXPECT_EQ(m.m_unChannel, 4);
			EXPECT_GT(int64_t(n), nLastUnreliable);
			nLastUnreliable = n;
		}
	}

	// Closing from the test thread while the network thread runs.
	CStreamConnection *pAccepted = m_ServerHandler.Accepted().front();
	StreamLockNetworkProcessing();
	pClient->Close();
	pAccepted->Close();
	pServer->Close();
	StreamUnlockNetworkProcessing();
	EXPECT_TRUE(WaitFor([] { return StreamSocketManager().GetSocketCount() == 0; }));
}

// Priorities change on another thread while passes put the channels in order: a pass
// orders them by one reading of the priorities, so every order holds each channel once,
// and the last priorities set decide the next order.
TEST_F(StreamConnectionThreads, PrioritiesChangeWhilePassesOrderTheChannels)
{
	StreamSetThreadedNetworkProcessing(false);
	// The clock stands still: no timeout ends the connection however long the passes take,
	// and a pass woken for now does not wait.
	CTestStreamClock clock;
	CStreamConnection *pServer = nullptr, *pClient = nullptr;
	ASSERT_TRUE(BConnectPair(m_ServerHandler, m_ClientHandler, true, &pServer, &pClient));

	// Channels 0-2 keep 2, 1, 0; channel 3 jumps between below them all and above them all.
	for (uint8 i = 0; i < 3; ++i)
		pClient->SetChannelPriority(i, 2 - i);
	pClient->SetChannelPriority(3, -1);
	constexpr int k_nPasses = 50000;
	std::atomic<int> nPassesDone{0};
	std::atomic<bool> bChanging{false};
	std::thread changer([&] {
		for (int i = 0; nPassesDone.load() < k_nPasses; ++i)
		{
			pClient->SetChannelPriority(3, i % 2 ? 3 : -1);
			bChanging.store(true);
		}
	});
	while (!bChanging.load())
		std::this_thread::yield();
	int nBadOrders = 0;
	for (int i = 0; i < k_nPasses; ++i)
	{
		StreamWakeNetworkBy(clock.Now());
		StreamProcessNetwork();
		uint8 rgOrder[STREAM_MAX_CHANNELS];
		const int32 n = pClient->GetChannelOrder(rgOrder, STREAM_MAX_CHANNELS);
		std::sort(rgOrder, rgOrder + n);
		if (std::vector<uint8>(rgOrder, rgOrder + n) != std::vector<uint8>{0, 1, 2, 3})
			++nBadOrders;
		nPassesDone.store(i + 1);
	}
	changer.join();
	EXPECT_EQ(nBadOrders, 0);

	// Ties keep the channel order.
	pClient->SetChannelPriority(3, 1);
	StreamProcessNetwork();
	uint8 rgOrder[STREAM_MAX_CHANNELS];
	const int32 n = pClient->GetChannelOrder(rgOrder, STREAM_MAX_CHANNELS);
	EXPECT_EQ(std::vector<uint8>(rgOrder, rgOrder + n), (std::vector<uint8>{0, 1, 3, 2}));

	pClient->Close();
	m_ServerHandler.Accepted().front()->Close();
	pServer->Close();
	EXPECT_TRUE(WaitFor([] {
		StreamProcessNetwork();
		return StreamSocketManager().GetSocketCount() == 0;
	}));
}

// A send on another thread is inside the channel when the owner closes the connection and
// passes go on: the connection, its channels and its socket outlive the send.
TEST_F(StreamConnectionThreads, CloseWhileAnotherThreadSends)
{
	StreamSetThreadedNetworkProcessing(false);
	CStreamConnection *pServer = nullptr, *pClient = nullptr;
	ASSERT_TRUE(BConnectPair(m_ServerHandler, m_ClientHandler, true, &pServer, &pClient));
	ASSERT_EQ(StreamSocketManager().GetSocketCount(), 2);

	// Thousands of fragments: the sender is inside Send while they are made.
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	std::atomic<bool> bSent{false};
	std::thread sender([&] {
		CStreamPacket *p = NewMessagePacket(TestMessageBytes(1, 4u << 20));
		const EStreamSendResult e = pClient->Send(p, 1);
		EXPECT_TRUE(e == k_EStreamSendOK || e == k_EStreamSendInvalid) << int(e);
		p->Release();
		bSent.store(true);
	});
	// Close, then passes at once, while the sender is still making fragments.
	std::thread closer([&] {
		while (!bSent.load() && CStreamPacket::GetPoolBlocksInUse() <= nBaseline + 100)
			std::this_thread::yield();
		pClient->Close();
		const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!(bSent.load() && StreamSocketManager().GetSocketCount() == 1) && std::chrono::steady_clock::now() < tEnd)
			StreamProcessNetwork();
	});
	sender.join();
	closer.join();
	EXPECT_EQ(StreamSocketManager().GetSocketCount(), 1);

	m_ServerHandler.Accepted().front()->Close();
	pServer->Close();
	EXPECT_TRUE(WaitFor([] {
		StreamProcessNetwork();
		return StreamSocketManager().GetSocketCount() == 0;
	}));
}
} // namespace
