#include "foundation/tests/assert_watch.h"
#include "streaming/common/streamsocket.h"
#include "streaming/common/streamstats.h"
#include "testing/fakesocketconnection.h"
#include "testing/rawudppeer.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace
{
// Generous: on a loaded machine the socket thread can be held off the CPU for seconds.
bool WaitFor(const std::function<bool()> &fnDone, int nMS = 30000)
{
	for (int i = 0; i < nMS; ++i)
	{
		if (fnDone())
			return true;
		ThreadSleep(1);
	}
	return fnDone();
}

// What the network thread reaches lives in the fixture, and threads a test starts are
// joined however it ends: TearDown stops the network thread before the fixture goes.
class ThreadedNetwork : public CStreamTransportTest
{
protected:
	std::atomic<bool> m_bLocked{false};
};

// Joins the threads when the scope ends, also when a failed ASSERT leaves it early.
class CJoinOnExit
{
public:
	explicit CJoinOnExit(std::vector<std::thread> &vecThreads) : m_vecThreads(vecThreads) {}
	~CJoinOnExit()
	{
		for (std::thread &t : m_vecThreads)
		{
			if (t.joinable())
				t.join();
		}
	}
	CJoinOnExit(const CJoinOnExit &) = delete;
	CJoinOnExit &operator=(const CJoinOnExit &) = delete;

private:
	std::vector<std::thread> &m_vecThreads;
};

// The manager's thread runs passes while other threads send on the same socket and read
// the statistics; the thread ends by itself with the last socket and starts again with
// the next one.
TEST_F(ThreadedNetwork, PassesRunOnTheManagerThreadBesideSenders)
{
	CRawUdpPeer peer;
	ASSERT_TRUE(peer.BValid());
	ASSERT_TRUE(StreamSocketManager().BThreadedNetworkProcessing());

	CStreamSocket *pSocket = new CStreamSocket();
	CStatsSocketConnection *pConnection = new CStatsSocketConnection();
	pConnection->m_bCRC = true;
	pSocket->AddConnection(pConnection);
	EXPECT_TRUE(StreamSocketManager().BThreadRunning());

	constexpr int k_nSenders = 2;
	constexpr int k_nPerSender = 200;
	std::atomic<int> nSent{0};
	std::vector<std::thread> senders;
	CJoinOnExit joinSenders(senders);
	for (int s = 0; s < k_nSenders; ++s)
	{
		senders.emplace_back([&] {
			for (int i = 0; i < k_nPerSender; ++i)
			{
				CStreamPacket *p = CStreamPacket::Create();
				p->Init(k_EStreamPacketTypeUnreliableMessage, 1, 2, 0);
				p->SetPayloadSize(100);
				p->SetAddress(LoopbackAdr(peer.GetPort()));
				while (pSocket->Send(pConnection, p) == k_EStreamSendBusy)
					ThreadSleep(1);
				p->Release();
				++nSent;
				(void)pConnection->m_Stats.GetOutgoingBitrate();
			}
		});
	}
	// Answer from the peer once the socket has a port; the pass delivers on its thread.
	const uint16 unPort = BindSocketByFirstSend(pSocket, peer);
	ASSERT_NE(unPort, 0);
	RawStreamHeader_t h;
	h.m_unType = 3;
	for (int i = 0; i < 50; ++i)
		ASSERT_TRUE(peer.BSendTo(unPort, RawBuildDatagram(h, {1, 2, 3}, true)));
	EXPECT_TRUE(WaitFor([&] { return pConnection->m_nHandled >= 50; }));
	for (std::thread &t : senders)
		t.join();
	EXPECT_EQ(nSent.load(), k_nSenders * k_nPerSender);
	EXPECT_EQ(pConnection->m_nOutgoingRecords.load(), k_nSenders * k_nPerSender);
	EXPECT_GT(pConnection->m_Stats.GetOutgoingBitrate(), 0.0f);

	// Closing the last connection ends the thread.
	pConnection->m_bAlive = false;
	EXPECT_TRUE(WaitFor([] { return !StreamSocketManager().BThreadRunning(); }));
	EXPECT_EQ(StreamSocketManager().GetSocketCount(), 0);

	// The next socket starts a new thread.
	CStreamSocket *pSocket2 = new CStreamSocket();
	CFakeSocketConnection *pConnection2 = new CFakeSocketConnection();
	pSocket2->AddConnection(pConnection2);
	EXPECT_TRUE(StreamSocketManager().BThreadRunning());
	EXPECT_TRUE(WaitFor([&] { return pConnection2->m_nUpdates > 0; }));
}

// While a session holds the network lock no pass delivers anything.
TEST_F(ThreadedNetwork, NetworkLockKeepsPassesOut)
{
	CRawUdpPeer peer;
	ASSERT_TRUE(peer.BValid());
	CStreamSocket *pSocket = new CStreamSocket();
	CFakeSocketConnection *pConnection = new CFakeSocketConnection();
	pConnection->m_pbNetworkLockedByTest = &m_bLocked;
	pSocket->AddConnection(pConnection);

	const uint16 unPort = BindSocketByFirstSend(pSocket, peer);
	ASSERT_NE(unPort, 0);

	RawStreamHeader_t h;
	h.m_unType = 5;
	for (int round = 0; round < 5; ++round)
	{
		int nBefore = 0;
		{
			CNetworkLockGuard lock;
			CNetworkLockGuard lockAgain; // recursive
			m_bLocked = true;
			nBefore = pConnection->m_nHandled;
			const bool bSent = peer.BSendTo(unPort, RawBuildDatagram(h, {}, false));
			if (bSent)
				ThreadSleep(10);
			EXPECT_EQ(pConnection->m_nHandled.load(), nBefore);
			m_bLocked = false;
			ASSERT_TRUE(bSent);
		}
		EXPECT_TRUE(WaitFor([&] { return pConnection->m_nHandled > nBefore; }));
	}
	EXPECT_EQ(pConnection->m_nHandledWhileLocked.load(), 0);
}

// A send held back by the shaper, and nothing sent after it: the thread's passes go
// back to waiting on the sockets instead of polling without a timeout.
TEST_F(ThreadedNetwork, IdleSocketAfterAShaperRefusalLetsThePassSleep)
{
	CRawUdpPeer peer;
	ASSERT_TRUE(peer.BValid());
	CStreamSocket *pSocket = new CStreamSocket();
	CFakeSocketConnection *pConnection = new CFakeSocketConnection();
	pSocket->AddConnection(pConnection);
	bool bRefused = false;
	for (int i = 0; i < 1000 && !bRefused; ++i)
	{
		CStreamPacket *p = CStreamPacket::Create();
		p->Init(k_EStreamPacketTypeReliableMessage, 1, 2, 0);
		p->SetPayloadSize(600);
		p->SetAddress(LoopbackAdr(peer.GetPort()));
		bRefused = pSocket->Send(pConnection, p) == k_EStreamSendBusy;
		p->Release();
	}
	ASSERT_TRUE(bRefused);

	// Each pass waits up to 2 ms for data; none comes. Counted over a stretch of the real
	// clock, a sleeping pass cannot run more often than that allows, however loaded the
	// machine is; a polling one runs thousands of times.
	ASSERT_TRUE(WaitFor([&] { return pConnection->m_nUpdates > 2; }));
	const auto t0 = std::chrono::steady_clock::now();
	const int nBefore = pConnection->m_nUpdates;
	ThreadSleep(300);
	const int nPasses = pConnection->m_nUpdates - nBefore;
	const auto nElapsedMS =
	    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
	EXPECT_LE(nPasses, nElapsedMS / 2 + 5) << "passes in " << nElapsedMS << " ms";
	EXPECT_FALSE(pSocket->BWaitingForShaper());
}

TEST_F(ThreadedNetwork, SwitchingModeWhileTheThreadRunsIsReported)
{
	CStreamSocket *pSocket = new CStreamSocket();
	pSocket->AddConnection(new CFakeSocketConnection());
	ASSERT_TRUE(StreamSocketManager().BThreadRunning());
	CAssertWatch watch;
	StreamSetThreadedNetworkProcessing(false);
	EXPECT_EQ(watch.Get(), std::vector<std::string>{"Assertion Failed: !m_bThreadRunning"});
}
} // namespace
