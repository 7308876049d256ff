// Control messages sent from several threads at once while the main thread runs the network
// pass, as the microphone path does from audio threads.
#include "streaming/client/tests/sessiontest.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using CThreadedSessionTest = CSessionTest;
} // namespace

TEST_F(CThreadedSessionTest, ConcurrentSendersKeepSequenceOrder)
{
	ASSERT_TRUE(ConnectToStreaming());
	ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlNegotiationComplete); }));

	constexpr int k_nThreads = 3;
	constexpr int k_nPerThread = 40;
	std::atomic<int> nDone{0};
	std::vector<std::thread> senders;
	for (int t = 0; t < k_nThreads; ++t)
	{
		senders.emplace_back([this, &nDone] {
			for (int i = 0; i < k_nPerThread; ++i)
				m_pClient->SendControlMessage(k_EStreamControlKeepAlive, CKeepAliveMsg());
			++nDone;
		});
	}
	// The main thread keeps thinking meanwhile, as it does in the program.
	EXPECT_TRUE(RunUntil([&] { return nDone.load() == k_nThreads; }));
	for (std::thread &t : senders)
		t.join();
	ASSERT_TRUE(RunUntil(
	    [&] { return m_pHost->ControlMessages(k_EStreamControlKeepAlive).size() == size_t(k_nThreads * k_nPerThread); }));

	uint64_t unExpected = 0;
	for (const TestHostMessage_t &m : m_pHost->Messages())
	{
		if (m.m_unChannel != k_EStreamChannelControl || !m.m_bEncrypted)
			continue;
		EXPECT_TRUE(m.m_bDecrypted) << "sequence " << m.m_unSequence;
		EXPECT_EQ(m.m_unSequence, unExpected++);
	}
	EXPECT_EQ(unExpected, uint64_t(2 + k_nThreads * k_nPerThread));

	m_pHost->Disconnect();
	ASSERT_TRUE(RunUntil([&] { return InState(CStreamClient::k_ESessionStateIdle); }));
	EXPECT_EQ(m_pPlayer->Count("OnStreamStopped()"), 1);
}
