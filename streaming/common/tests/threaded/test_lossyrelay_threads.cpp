// The lossy relay against a peer that sends without pause: one Pump reads a bounded number
// of datagrams of each side, forwards them and serves the other direction too, so a flood
// slows the relay's forwarding but never holds it.
#include "testing/lossyrelay.h"
#include "testing/rawudppeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
// Datagrams waiting at a peer now (it stops at the first gap the kernel shows).
int Drain(CRawUdpPeer &peer, std::vector<std::vector<uint8_t>> *pGot = nullptr)
{
	int n = 0;
	std::vector<uint8_t> d;
	while (peer.BReceive(&d, 0))
	{
		++n;
		if (pGot)
			pGot->push_back(d);
	}
	return n;
}

TEST(LossyRelayFlood, OnePumpReadsABoundedNumberAndForwardsIt)
{
	CRawUdpPeer client, server;
	ASSERT_TRUE(client.BValid() && server.BValid());
	CLossyRelay relay(server.GetPort(), 5);
	ASSERT_TRUE(relay.BValid());
	relay.SetRecording(false);

	// The client floods the relay for a second.
	std::atomic<int> nFlooded{0};
	std::atomic<bool> bFloodOver{false};
	std::thread flood([&] {
		const std::vector<uint8_t> datagram(200, 0x5A);
		const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
		while (std::chrono::steady_clock::now() < tEnd)
		{
			if (client.BSendTo(relay.GetPort(), datagram))
				++nFlooded;
		}
		bFloodOver = true;
	});
	// A machine too loaded to send this many in the second goes on with what was sent.
	while (nFlooded.load() < 1000 && !bFloodOver.load())
		std::this_thread::yield();

	// One Pump: a bounded number read, and all of it forwarded.
	int nSeen = relay.Counters(k_ERelayToServer).m_nSeen;
	relay.Pump();
	int nRead = relay.Counters(k_ERelayToServer).m_nSeen - nSeen;
	EXPECT_GE(nRead, 1);
	EXPECT_LE(nRead, CLossyRelay::k_nMaxReadsPerSide);
	std::vector<std::vector<uint8_t>> got;
	std::vector<uint8_t> d;
	uint16_t unRelayPort = 0;
	while (int(got.size()) < nRead && server.BReceive(&d, 10000, &unRelayPort))
		got.push_back(d);
	Drain(server, &got);
	EXPECT_EQ(int(got.size()), nRead) << "what one Pump read, it forwarded";

	// The other direction is served in the same Pump while the flood goes on.
	ASSERT_NE(unRelayPort, 0);
	const std::vector<uint8_t> reply = {1, 2, 3};
	ASSERT_TRUE(server.BSendTo(unRelayPort, reply));
	nSeen = relay.Counters(k_ERelayToServer).m_nSeen;
	const int nSeenBack = relay.Counters(k_ERelayToClient).m_nSeen;
	relay.Pump();
	nRead = relay.Counters(k_ERelayToServer).m_nSeen - nSeen;
	EXPECT_LE(nRead, CLossyRelay::k_nMaxReadsPerSide);
	EXPECT_EQ(relay.Counters(k_ERelayToClient).m_nSeen - nSeenBack, 1);
	bool bReply = false;
	while (!bReply && client.BReceive(&d, 10000))
		bReply = d == reply;
	EXPECT_TRUE(bReply);
	flood.join();

	// Once the flood is over, the relay drains everything it read.
	while (relay.Pump() > 0 || Drain(server) > 0)
	{
	}
	EXPECT_EQ(relay.Counters(k_ERelayToServer).m_nDropped, 0);
	EXPECT_EQ(relay.PendingCount(), 0u);
}
} // namespace
