#include "foundation/tests/assert_watch.h"
#include "streaming/common/streamchannel.h"
#include "streaming/common/streamconnection.h"
#include "testing/connectionhandler.h"
#include "testing/fakesocketconnection.h"
#include "testing/logcapture.h"
#include "testing/lossyrelay.h"
#include "testing/rawudppeer.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace
{
constexpr uint8_t k_unHostID = 42;
// The connection whose MTU the size-check hook changes.
CStreamConnection *s_pMTUConnection = nullptr;

// A client connection against a raw peer that plays the host, on the test clock; passes
// are pumped by hand and the clock moves 1 ms per pass unless a test says otherwise.
class StreamConnectionRaw : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		StreamSetThreadedNetworkProcessing(false);
		ASSERT_TRUE(m_Host.BValid());
		m_pClock = std::make_unique<CTestStreamClock>();
		m_unHostClockBase = m_unHostClock - m_pClock->Now();
		m_pConnection = CStreamConnection::Create();
		m_pConnection->SetConnectionHandler(&m_Handler);
	}
	void TearDown() override
	{
		m_pClock.reset();
		CStreamTransportTest::TearDown();
	}

	// Pumps passes until the condition holds (at most n passes).
	bool Pump(const std::function<bool()> &fnDone, int nPasses = 200, uint32 unStepMS = 1)
	{
		for (int i = 0; i < nPasses; ++i)
		{
			if (fnDone())
				return true;
			StreamProcessNetwork();
			m_pClock->AdvanceMS(unStepMS);
		}
		return fnDone();
	}

	// Next datagram from the client that is not a Connect (nor a resend, when asked);
	// false when none came.
	bool ReceiveFromClient(RawStreamDatagram_t *pOut, int nTimeoutMS = 500, bool bSkipResends = false)
	{
		std::vector<uint8_t> d;
		for (;;)
		{
			if (!m_Host.BReceive(&d, nTimeoutMS, &m_unClientPort))
				return false;
			if (!RawParseDatagram(d, pOut))
				return false;
			if (pOut->m_Header.m_unType != k_EStreamPacketTypeConnect && !(bSkipResends && pOut->m_Header.m_unSendCount > 0))
				return true;
		}
	}

	// Any next datagram from the client, without waiting; false when none is there.
	bool ReceiveFromClientAny(RawStreamDatagram_t *pOut)
	{
		std::vector<uint8_t> d;
		return m_Host.BReceive(&d, 0) && RawParseDatagram(d, pOut);
	}

	void SendToClient(uint8_t unType, uint16_t unPacketID, const std::vector<uint8_t> &payload, uint8_t unChannel = 0,
	                  uint16_t unFragment = 0, uint8_t unSendCount = 0)
	{
		RawStreamHeader_t h;
		h.m_unType = unType;
		h.m_unSendCount = unSendCount;
		h.m_unSrcID = k_unHostID;
		h.m_unDstID = m_pConnection->GetLocalConnectionID();
		h.m_unChannel = unChannel;
		h.m_unFragment = unFragment;
		h.m_unPacketID = unPacketID;
		h.m_unSendTimestamp = HostClock();
		m_Host.BSendTo(m_unClientPort, RawBuildDatagram(h, payload, m_bHostCRC));
	}

	// The host's clock runs with the test clock, and a tick on for every datagram so that
	// each is newer than the one before; a test may set it ahead (m_unHostClock).
	uint32_t HostClock()
	{
		const uint32_t unNow = m_unHostClockBase + m_pClock->Now();
		m_unHostClock = StreamTimestampIsNewer(unNow, m_unHostClock) ? unNow : m_unHostClock + 1;
		return m_unHostClock;
	}

	// Packet k of an n-packet message whose first packet has id unFirst; its payload is k,
	// two bytes.
	void SendMessagePacketToClient(bool bReliable, uint8_t unChannel, uint16_t unFirst, int n, int k,
	                               uint8_t unSendCount = 0)
	{
		const uint8_t unType = bReliable ? (k == 0 ? k_EStreamPacketTypeReliableMessage
		                                           : k_EStreamPacketTypeReliableMessageFragment)
		                                 : (k == 0 ? k_EStreamPacketTypeUnreliableMessage
		                                           : k_EStreamPacketTypeUnreliableMessageFragment);
		SendToClient(unType, uint16_t(unFirst + k), {uint8_t(k), uint8_t(k >> 8)}, unChannel,
		             uint16_t(k == 0 ? n - 1 : k - 1), unSendCount);
	}

	// Connect; the host receives the first Connect.
	void StartConnect(RawStreamDatagram_t *pConnect)
	{
		ASSERT_TRUE(m_pConnection->Connect(LoopbackAdr(m_Host.GetPort())));
		std::vector<uint8_t> d;
		ASSERT_TRUE(m_Host.BReceive(&d, 1000, &m_unClientPort));
		ASSERT_TRUE(RawParseDatagram(d, pConnect));
		ASSERT_EQ(pConnect->m_Header.m_unType, k_EStreamPacketTypeConnect);
	}

	// Connect, answer the Connect as the host, pump until connected.
	void ConnectClient(bool bCRC)
	{
		m_bHostCRC = bCRC;
		RawStreamDatagram_t connect;
		ASSERT_NO_FATAL_FAILURE(StartConnect(&connect));
		SendConnected(connect, bCRC);
		ASSERT_TRUE(Pump([&] { return m_pConnection->IsConnected(); }));
		m_Host.DrainWaiting();
	}

	// The host's answer to the client's Connect.
	void SendConnected(const RawStreamDatagram_t &connect, bool bCRC)
	{
		std::vector<uint8_t> echo;
		RawPutU32(echo, connect.m_Header.m_unSendTimestamp);
		RawStreamHeader_t h;
		h.m_unType = k_EStreamPacketTypeConnected;
		h.m_unSrcID = k_unHostID;
		h.m_unDstID = connect.m_Header.m_unSrcID;
		h.m_unSendTimestamp = m_unHostClock;
		m_Host.BSendTo(m_unClientPort, RawBuildDatagram(h, echo, bCRC));
	}

	CRawUdpPeer m_Host;
	std::unique_ptr<CTestStreamClock> m_pClock;
	CTestConnectionHandler m_Handler;
	CStreamConnection *m_pConnection = nullptr; // owned by its socket
	uint16_t m_unClientPort = 0;
	uint32_t m_unHostClock = 0x500000; // the newest time the host sent
	uint32_t m_unHostClockBase = 0;
	bool m_bHostCRC = false;
};

TEST_F(StreamConnectionRaw, MessagesAreFragmentedOnTheWire)
{
	ConnectClient(false);
	struct Case_t
	{
		int32 cubMessage;
		std::vector<std::pair<uint16_t, size_t>> packets; // fragment field, payload size
	};
	const Case_t cases[] = {
	    {1007, {{0, 1007}}},
	    {1008, {{1, 1007}, {0, 1}}},
	    {3000, {{2, 1007}, {0, 1007}, {1, 986}}},
	};
	uint16_t unNextID = 0;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.cubMessage);
		const std::vector<uint8_t> bytes = TestMessageBytes(uint32_t(c.cubMessage), size_t(c.cubMessage));
		CStreamPacket *p = NewMessagePacket(bytes);
		EXPECT_EQ(m_pConnection->Send(p, 2), k_EStreamSendOK);
		p->Release();
		std::vector<uint8_t> joined;
		uint32_t unSendTime = 0;
		for (size_t i = 0; i < c.packets.size(); ++i)
		{
			RawStreamDatagram_t d;
			// The shaper lets one MTU out per pass; unacknowledged packets are resent.
			Pump([] { return false; }, 3, 10);
			ASSERT_TRUE(ReceiveFromClient(&d, 500, true));
			EXPECT_EQ(d.m_Header.m_unType,
			          i == 0 ? k_EStreamPacketTypeReliableMessage : k_EStreamPacketTypeReliableMessageFragment);
			EXPECT_EQ(d.m_Header.m_unChannel, 2);
			EXPECT_EQ(d.m_Header.m_unSendCount, 0);
			EXPECT_EQ(d.m_Header.m_unSrcID, m_pConnection->GetLocalConnectionID());
			EXPECT_EQ(d.m_Header.m_unDstID, k_unHostID);
			EXPECT_EQ(d.m_Header.m_unPacketID, unNextID++);
			EXPECT_EQ(d.m_Header.m_unFragment, c.packets[i].first);
			EXPECT_EQ(d.m_Payload.size(), c.packets[i].second);
			EXPECT_FALSE(d.m_bHasTrailer);
			if (i == 0)
				unSendTime = d.m_Header.m_unSendTimestamp;
			joined.insert(joined.end(), d.m_Payload.begin(), d.m_Payload.end());
		}
		EXPECT_NE(unSendTime, 0u);
		EXPECT_EQ(joined, bytes);
		// Acknowledged, so nothing of it comes again.
		std::vector<uint8_t> echo;
		RawPutU32(echo, unSendTime);
		SendToClient(k_EStreamPacketTypeReliableAck, uint16_t(unNextID - 1), echo, 2);
		CStreamChannel *pChannel = m_pConnection->FindChannel(2);
		ASSERT_TRUE(Pump([&] { return pChannel->GetReliableOutgoingCount() == 0; }, 20, 0));
		m_Host.DrainWaiting();
	}
}

TEST_F(StreamConnectionRaw, ReliableGapIsReportedWithTheNackRecord)
{
	ConnectClient(false);
	for (uint16_t id : {0, 1, 3, 4})
		SendToClient(k_EStreamPacketTypeReliableMessage, id, {uint8_t(id)});
	const uint32_t unLatestSend = m_unHostClock;

	// The ACK for 1 goes out first; once 3 and 4 are more than 1 ms old, the NACK.
	std::vector<RawStreamDatagram_t> got;
	for (int i = 0; i < 20 && got.size() < 2; ++i)
	{
		StreamProcessNetwork();
		m_pClock->AdvanceMS(2);
		RawStreamDatagram_t d;
		while (ReceiveFromClient(&d, 5))
			got.push_back(d);
	}
	ASSERT_GE(got.size(), 2u);
	EXPECT_EQ(got[0].m_Header.m_unType, k_EStreamPacketTypeReliableAck);
	EXPECT_EQ(got[0].m_Header.m_unPacketID, 1);

	const RawStreamDatagram_t &nack = got[1];
	RawStreamHeader_t h;
	h.m_unType = k_EStreamPacketTypeReliableNack;
	h.m_unSrcID = m_pConnection->GetLocalConnectionID();
	h.m_unDstID = k_unHostID;
	h.m_unPacketID = 3;
	h.m_unSendTimestamp = nack.m_Header.m_unSendTimestamp;
	std::vector<uint8_t> payload;
	RawPutU32(payload, unLatestSend);
	RawPutU16(payload, 1);
	RawPutU8(payload, 0x03);
	std::vector<uint8_t> nackBytes = RawBuildDatagram(nack.m_Header, nack.m_Payload, false);
	EXPECT_EQ(nackBytes, RawBuildDatagram(h, payload, false));

	// Only 0 and 1 are delivered; 2 fills the gap and releases 3 and 4.
	EXPECT_EQ(m_Handler.MessageCount(), 2u);
	SendToClient(k_EStreamPacketTypeReliableMessage, 2, {2});
	ASSERT_TRUE(Pump([&] { return m_Handler.MessageCount() == 5; }));
	const auto messages = m_Handler.Messages();
	for (size_t i = 0; i < messages.size(); ++i)
		EXPECT_EQ(messages[i].m_Payload, std::vector<uint8_t>{uint8_t(i)});
}

// Past the deadline a gap is skipped and counted, together with an incomplete message at
// the window start and fragments whose first packet is gone; messages that did arrive
// behind the gap are still delivered.
TEST_F(StreamConnectionRaw, UnreliableGapIsSkippedAndLaterMessagesDelivered)
{
	ConnectClient(false);
	// Sent "in the future" of the first pass, so nothing is past the deadline yet.
	m_unHostClock = m_pConnection->GetRemoteTimestamp(m_pClock->Now()) + GetStreamTimestampFromMS(100);
	const uint8_t k_unFirst = k_EStreamPacketTypeUnreliableMessage;
	const uint8_t k_unFragment = k_EStreamPacketTypeUnreliableMessageFragment;
	// id 1 missing; 4 announces a fragment (5) that is missing; 7 is a missing first packet
	// of the fragment 8.
	SendToClient(k_unFirst, 0, {'a'}, 1);
	SendToClient(k_unFirst, 2, {'b'}, 1);
	SendToClient(k_unFirst, 3, {'c'}, 1);
	SendToClient(k_unFirst, 4, {'d'}, 1, 1);
	SendToClient(k_unFirst, 6, {'e'}, 1);
	SendToClient(k_unFragment, 8, {'x'}, 1, 0);
	SendToClient(k_unFirst, 9, {'f'}, 1);
	ASSERT_TRUE(Pump([&] { return m_Handler.MessageCount() == 1; }, 50, 0));
	Pump([] { return false; }, 3, 0);
	EXPECT_EQ(m_Handler.MessageCount(), 1u);

	// A second later everything is past the deadline; what is held is delivered without
	// waiting for more data.
	m_pClock->AdvanceMS(1000);
	EXPECT_TRUE(Pump([&] { return m_Handler.MessageCount() == 5; }, 50, 0));
	m_unHostClock += GetStreamTimestampFromMS(1000);
	SendToClient(k_unFirst, 10, {'g'}, 1);
	EXPECT_TRUE(Pump([&] { return m_Handler.MessageCount() == 6; }, 50, 0));
	std::string delivered;
	for (const TestMessage_t &m : m_Handler.Messages())
	{
		ASSERT_EQ(m.m_Payload.size(), 1u);
		EXPECT_FALSE(m.m_bReliable);
		delivered += char(m.m_Payload[0]);
	}
	EXPECT_EQ(delivered, "abcefg");
	EXPECT_GT(m_pConnection->GetPacketLossPercentage(), 0.0f);

	// A straggler behind the skipped ids is ignored.
	SendToClient(k_unFirst, 1, {'z'}, 1);
	Pump([] { return false; }, 5, 0);
	EXPECT_EQ(m_Handler.MessageCount(), 6u);
}

// A repeated Connect from the peer is answered, but a live connection keeps the CRC mode
// it was set up with, whatever the Connect asks for.
TEST_F(StreamConnectionRaw, RepeatedConnectKeepsTheCRCMode)
{
	ConnectClient(true);
	std::vector<uint8_t> check;
	RawPutU32(check, STREAM_CONNECT_CHECK_VALUE);
	for (const std::vector<uint8_t> &payload : {std::vector<uint8_t>{}, check})
	{
		SCOPED_TRACE(payload.size());
		m_bHostCRC = !payload.empty();
		SendToClient(k_EStreamPacketTypeConnect, 0, payload);
		RawStreamDatagram_t d;
		ASSERT_TRUE(Pump([&] { return ReceiveFromClientAny(&d); }, 50));
		EXPECT_EQ(d.m_Header.m_unType, k_EStreamPacketTypeConnected);
		EXPECT_TRUE(d.m_bHasTrailer && d.m_bCRCGood);
		EXPECT_TRUE(m_pConnection->IsPacketCRCRequired());
		EXPECT_TRUE(m_pConnection->IsConnected());
	}
	// Data without the trailer is still refused.
	CLogCapture log;
	m_bHostCRC = false;
	SendToClient(k_EStreamPacketTypeReliableMessage, 0, {1});
	EXPECT_TRUE(Pump([&] { return log.Count("Unexpected no-CRC message") == 1; }, 50));
}

// A Connect that reaches a side which is connecting itself is not taken, whatever id it
// carries and though it comes from the host's address: the handshake ends with the host's
// Connected, in the mode that one settles.
TEST_F(StreamConnectionRaw, ConnectWhileConnectingIsNotTaken)
{
	RawStreamDatagram_t connect;
	ASSERT_NO_FATAL_FAILURE(StartConnect(&connect));

	// The forger asks for no CRCs, with an id of its own.
	RawStreamHeader_t forged;
	forged.m_unType = k_EStreamPacketTypeConnect;
	forged.m_unSrcID = 99;
	forged.m_unSendTimestamp = 1234;
	m_Host.BSendTo(m_unClientPort, RawBuildDatagram(forged, {}, false));
	Pump([] { return false; }, 5);
	EXPECT_EQ(m_pConnection->GetConnectionState(), k_EStreamConnectionConnecting);
	EXPECT_EQ(m_pConnection->GetRemoteConnectionID(), 0);
	EXPECT_EQ(m_Handler.m_nConnected.load(), 0);
	RawStreamDatagram_t any;
	while (ReceiveFromClientAny(&any))
		EXPECT_EQ(any.m_Header.m_unType, k_EStreamPacketTypeConnect) << "answered the forger";

	SendConnected(connect, true);
	ASSERT_TRUE(Pump([&] { return m_pConnection->IsConnected(); }));
	EXPECT_EQ(m_pConnection->GetRemoteConnectionID(), k_unHostID);
	EXPECT_TRUE(m_pConnection->IsPacketCRCRequired());
	EXPECT_EQ(m_Handler.m_nConnected.load(), 1);
}

// Every repeated Connect of the peer is answered, but none moves the clock offset or the
// echo state: its sample would have no round trip and always count as a best one.
TEST_F(StreamConnectionRaw, RepeatedConnectsLeaveTheClockAlone)
{
	ConnectClient(true);
	const CStreamConnectionStats &stats = m_pConnection->GetStats();
	const int32 nOffset = stats.GetRemoteTimestampOffset();
	const uint32 unLastEcho = stats.GetLastEcho();
	const int32 nOffsetSamples = stats.GetTimeOffsetStats().GetCount();
	const int32 nPingSamples = stats.GetPingStats().GetCount();
	const uint32 unPacketRTT = stats.GetPacketRTT();

	std::vector<uint8_t> check;
	RawPutU32(check, STREAM_CONNECT_CHECK_VALUE);
	constexpr int k_nConnects = 200;
	int nAnswered = 0;
	for (int i = 0; i < k_nConnects; ++i)
	{
		// Each claims a clock 18 s further on: an hour over all of them.
		m_unHostClock += 18 * TIMESTAMP_ONE_SECOND;
		SendToClient(k_EStreamPacketTypeConnect, 0, check);
		StreamProcessNetwork();
		m_pClock->AdvanceMS(1);
		RawStreamDatagram_t d;
		while (ReceiveFromClientAny(&d))
			nAnswered += d.m_Header.m_unType == k_EStreamPacketTypeConnected;
	}
	Pump([&] {
		RawStreamDatagram_t d;
		while (ReceiveFromClientAny(&d))
			nAnswered += d.m_Header.m_unType == k_EStreamPacketTypeConnected;
		return nAnswered == k_nConnects;
	});
	EXPECT_EQ(nAnswered, k_nConnects);
	EXPECT_TRUE(m_pConnection->IsConnected());
	EXPECT_EQ(stats.GetRemoteTimestampOffset(), nOffset);
	EXPECT_EQ(stats.GetLastEcho(), unLastEcho);
	EXPECT_EQ(stats.GetTimeOffsetStats().GetCount(), nOffsetSamples);
	EXPECT_EQ(stats.GetPingStats().GetCount(), nPingSamples);
	EXPECT_EQ(stats.GetPacketRTT(), unPacketRTT);
}

// The MTU changes between a send's check that the message fits the window and its
// fragmentation: the message is still queued whole, cut with the size it was checked with.
TEST_F(StreamConnectionRaw, MTUChangeDuringASendQueuesTheWholeMessage)
{
	ConnectClient(false);
	m_pConnection->SetMTU(STREAM_MAX_MTU);
	const int32 nFill = CStreamPacketWindow::kMaxWindowSize - 2;
	for (int32 i = 0; i < nFill; ++i)
	{
		CStreamPacket *p = NewMessagePacket({uint8_t(i)});
		ASSERT_EQ(m_pConnection->Send(p, 1), k_EStreamSendOK);
		p->Release();
	}
	CStreamChannel *pChannel = m_pConnection->FindChannel(1);
	ASSERT_EQ(pChannel->GetReliableOutgoingCount(), nFill);

	// Two packets at the largest MTU, five at the smallest.
	CAssertWatch watch;
	s_pMTUConnection = m_pConnection;
	CStreamChannel::s_pfnAfterSizeCheckForTest = [] { s_pMTUConnection->SetMTU(STREAM_MIN_MTU); };
	CStreamPacket *p = NewMessagePacket(TestMessageBytes(7, 2000));
	const EStreamSendResult eResult = m_pConnection->Send(p, 1);
	CStreamChannel::s_pfnAfterSizeCheckForTest = nullptr;
	p->Release();
	EXPECT_EQ(eResult, k_EStreamSendOK);
	EXPECT_EQ(pChannel->GetReliableOutgoingCount(), nFill + 2);
	EXPECT_TRUE(watch.Get().empty());
}

// A peer sending ids beyond what a window spans cannot make it hold packets there: they are
// dropped and counted, and what is held stays bounded; the farthest id it spans is kept.
// (Only a first send newer than all before it moves an unreliable window on; resends do not.)
TEST_F(StreamConnectionRaw, FarAheadIdsAreDroppedAndCounted)
{
	ConnectClient(false);
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	constexpr int k_nFar = 300;
	const uint16_t unBound = uint16_t(CStreamPacketWindow::kMaxWindowSize);
	for (int i = 0; i < k_nFar; ++i)
	{
		SendToClient(k_EStreamPacketTypeReliableMessage, uint16_t(unBound + i), {1}, 1);
		SendToClient(k_EStreamPacketTypeUnreliableMessage, uint16_t(20000 + 3 * i), {1}, 1, 0, 1);
	}
	SendToClient(k_EStreamPacketTypeReliableMessage, uint16_t(unBound - 1), {2}, 1);
	CStreamChannel *pChannel = nullptr;
	EXPECT_TRUE(Pump([&] {
		pChannel = m_pConnection->FindChannel(1);
		return pChannel && pChannel->GetDroppedFarAheadCount() == 2 * k_nFar;
	}));
	Pump([] { return false; }, 5);
	// The near one is held (waiting for ids 0 ..), the far ones are not.
	EXPECT_LE(CStreamPacket::GetPoolBlocksInUse(), nBaseline + 1);
	EXPECT_EQ(m_Handler.MessageCount(), 0u);
}

// After a long loss (a stall, or packets dropped for want of room) the sender's ids lie
// beyond the unreliable window's reach, ahead of it or, after 32768 ids, seemingly behind
// it: the window follows the sender, the ids passed count as lost, and what comes after
// the loss is delivered in order.
TEST_F(StreamConnectionRaw, UnreliableWindowFollowsTheSenderAfterALongLoss)
{
	ConnectClient(false);
	constexpr uint8_t k_unChannel = 4;
	constexpr uint16_t k_nLater = 250;
	uint16_t unChannelNext = 1;
	for (uint16_t unLost : {uint16_t(16384), uint16_t(40000)})
	{
		SCOPED_TRACE(unLost);
		const size_t nBefore = m_Handler.MessageCount();
		const uint16_t unFirst = unChannelNext;
		SendToClient(k_EStreamPacketTypeUnreliableMessage, uint16_t(unFirst - 1), {0xAA}, k_unChannel);
		ASSERT_TRUE(Pump([&] { return m_Handler.MessageCount() == nBefore + 1; }));
		// Ids unFirst .. unFirst + unLost - 1 never arrive.
		const uint16_t unResume = uint16_t(unFirst + unLost);
		for (uint16_t i = 0; i < k_nLater; ++i)
		{
			SendToClient(k_EStreamPacketTypeUnreliableMessage, uint16_t(unResume + i), {uint8_t(i), uint8_t(i >> 8)},
			             k_unChannel);
			if (i % 32 == 31)
				StreamProcessNetwork();
		}
		EXPECT_TRUE(Pump([&] { return m_Handler.MessageCount() == nBefore + 1 + k_nLater; }, 2000));
		const auto messages = m_Handler.Messages();
		ASSERT_EQ(messages.size(), nBefore + 1 + k_nLater);
		for (uint16_t i = 0; i < k_nLater; ++i)
			ASSERT_EQ(messages[nBefore + 1 + i].m_Payload, (std::vector<uint8_t>{uint8_t(i), uint8_t(i >> 8)}));
		EXPECT_EQ(m_pConnection->FindChannel(k_unChannel)->GetDroppedFarAheadCount(), 0);
		EXPECT_GT(m_pConnection->GetPacketLossPercentage(), 0.0f);
		unChannelNext = uint16_t(unResume + k_nLater + 1);
	}
	EXPECT_EQ(m_pConnection->GetIncomingPacketsHeld(), 0);
}

// Send times and send counts are header fields anyone on the path can write. A forged
// unreliable datagram, with a time far ahead of the host's clock or a plausible one, and
// behind the window start (so that it looks like the sender after a long loss) or inside
// the window, cannot make the window skip what the host then sends: the host's messages
// arrive, with at most the forged ones delivered as junk, the gap the host left is skipped
// on time, and after a long loss the window still follows the host.
TEST_F(StreamConnectionRaw, ForgedDatagramsCannotSilenceAnUnreliableChannel)
{
	ConnectClient(false);
	constexpr uint16_t k_nBefore = 10;
	constexpr uint16_t k_nMessages = 2000;
	constexpr uint16_t k_nMissing = 90; // the host's own loss, among the messages
	constexpr uint16_t k_nLost = 40000;
	constexpr uint16_t k_nAfter = 250;
	const std::vector<uint8_t> junk = {0xEE, 0xEE, 0xEE};
	struct Case_t
	{
		const char *pszName;
		int nForged;        // consecutive datagrams
		int32_t nIDOffset;  // of the last one, from the window start
		uint32_t unAhead;   // ticks ahead of the host's clock
	};
	const Case_t cases[] = {
	    {"far ahead, behind the start", 1, -1, 0x7FFF0000},
	    {"plausible, behind the start", 1, -1, 1},
	    {"a handful of plausible ones, behind the start", 5, -1, 1},
	    {"far ahead, inside the window", 1, 3000, 0x7FFF0000},
	};
	uint8_t unChannel = 3;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		const uint8_t ch = unChannel++;
		int nSent = 0;
		auto send = [&](uint16_t unID, const std::vector<uint8_t> &payload) {
			SendToClient(k_EStreamPacketTypeUnreliableMessage, unID, payload, ch);
			if (++nSent % 32 == 0)
			{
				StreamProcessNetwork();
				m_pClock->AdvanceMS(1);
			}
		};
		auto index = [](uint16_t i) { return std::vector<uint8_t>{uint8_t(i), uint8_t(i >> 8)}; };
		// The host's messages delivered on the channel, after the first nSkip of them.
		auto genuine = [&](size_t nSkip = 0) {
			std::vector<uint16_t> v;
			for (const TestMessage_t &m : m_Handler.Messages())
			{
				if (m.m_unChannel == ch && m.m_Payload != junk)
					v.push_back(uint16_t(m.m_Payload[0] | m.m_Payload[1] << 8));
			}
			v.erase(v.begin(), v.begin() + long(std::min(nSkip, v.size())));
			return v;
		};
		for (uint16_t i = 0; i < k_nBefore; ++i)
			send(i, index(i));
		ASSERT_TRUE(Pump([&] { return genuine().size() == k_nBefore; }));

		const uint16_t unLast = uint16_t(k_nBefore + c.nIDOffset);
		for (int i = c.nForged - 1; i >= 0; --i)
		{
			m_unHostClock += c.unAhead;
			SendToClient(k_EStreamPacketTypeUnreliableMessage, uint16_t(unLast - i), junk, ch);
			m_unHostClock -= c.unAhead;
		}
		std::vector<uint16_t> expected;
		for (uint16_t i = k_nBefore; i < k_nBefore + k_nMessages; ++i)
		{
			if (i == k_nBefore + k_nMissing)
				continue;
			send(i, index(i));
			expected.push_back(i);
		}
		Pump([] { return false; }, 20);
		EXPECT_EQ(genuine(k_nBefore), expected);

		const uint16_t unResume = uint16_t(k_nBefore + k_nMessages + k_nLost);
		expected.clear();
		for (uint16_t i = 0; i < k_nAfter; ++i)
		{
			send(uint16_t(unResume + i), index(i));
			expected.push_back(i);
		}
		Pump([] { return false; }, 20);
		EXPECT_EQ(genuine(k_nBefore + k_nMessages - 1), expected) << "the window follows the host after a long loss";
	}
}

// A reliable data packet with a forged send time is delivered as junk, but its time is not
// echoed to the peer in the ACKs that follow (the peer would take it as the newest echo and
// ignore its real round trips for as long as it lies ahead).
TEST_F(StreamConnectionRaw, ForgedSendTimeIsNotEchoed)
{
	ConnectClient(false);
	auto echoOfAckFor = [&](uint16_t unID, uint32_t *punEcho) {
		for (int i = 0; i < 50; ++i)
		{
			StreamProcessNetwork();
			m_pClock->AdvanceMS(1);
			RawStreamDatagram_t d;
			while (ReceiveFromClientAny(&d))
			{
				if (d.m_Header.m_unType == k_EStreamPacketTypeReliableAck && d.m_Header.m_unPacketID == unID &&
				    d.m_Payload.size() == 4)
				{
					*punEcho = RawGetU32(d.m_Payload.data());
					return true;
				}
			}
		}
		return false;
	};
	SendToClient(k_EStreamPacketTypeReliableMessage, 0, {0});
	uint32_t unEcho = 0;
	ASSERT_TRUE(echoOfAckFor(0, &unEcho));
	m_unHostClock += 0x40000000;
	SendToClient(k_EStreamPacketTypeReliableMessage, 1, {1});
	m_unHostClock -= 0x40000000;
	ASSERT_TRUE(echoOfAckFor(1, &unEcho));
	SendToClient(k_EStreamPacketTypeReliableMessage, 2, {2});
	const uint32_t unSent = m_unHostClock;
	ASSERT_TRUE(echoOfAckFor(2, &unEcho));
	// The host's send time moved on by how long the packet waited at the client.
	EXPECT_GE(int32_t(unEcho - unSent), 0);
	EXPECT_LT(int32_t(unEcho - unSent), int32_t(GetStreamTimestampFromMS(100)));
	EXPECT_EQ(m_Handler.MessageCount(), 3u);
}

// Two channels the session never uses, each waiting for an id 0 that never comes, cannot
// take the room every other window is given: a burst of one-packet unreliable messages
// and a run of reliable messages on other channels arrive whole, and what the windows
// hold stays within the budget.
TEST_F(StreamConnectionRaw, WindowsThatNeverDrainLeaveRoomForTheOthers)
{
	ConnectClient(false);
	const int32 nBudget = m_pConnection->GetIncomingPacketBudget();
	int32 nMostHeld = 0;
	auto pass = [&] {
		StreamProcessNetwork();
		nMostHeld = std::max(nMostHeld, m_pConnection->GetIncomingPacketsHeld());
	};
	for (uint8_t ch : {uint8_t(20), uint8_t(21)})
	{
		for (uint16_t id = 1; id < CStreamPacketWindow::kMaxWindowSize; ++id)
		{
			SendToClient(k_EStreamPacketTypeReliableMessage, id, {ch}, ch);
			if (id % 32 == 0)
				pass();
		}
		pass();
	}
	pass();
	EXPECT_EQ(m_Handler.MessageCount(), 0u);
	// The two hold no more than leaves every other window its share.
	const int32 nShares = (CStreamConnection::k_nIncomingWindows - 2) * m_pConnection->GetIncomingWindowShare();
	EXPECT_GT(nShares, 0);
	EXPECT_LE(m_pConnection->GetIncomingPacketsHeld(), nBudget - nShares);

	constexpr uint16_t k_nBurst = 20;
	for (uint16_t i = 0; i < k_nBurst; ++i)
	{
		SendToClient(k_EStreamPacketTypeUnreliableMessage, i, {1, uint8_t(i)}, 1);
		SendToClient(k_EStreamPacketTypeReliableMessage, i, {2, uint8_t(i)}, 2);
	}
	Pump([&] {
		nMostHeld = std::max(nMostHeld, m_pConnection->GetIncomingPacketsHeld());
		return m_Handler.MessageCount() == 2u * k_nBurst;
	});
	std::vector<uint8_t> rgnNext(3, 0);
	for (const TestMessage_t &m : m_Handler.Messages())
	{
		ASSERT_EQ(m.m_Payload.size(), 2u);
		ASSERT_EQ(m.m_Payload[0], m.m_unChannel);
		EXPECT_EQ(m.m_Payload[1], rgnNext[m.m_unChannel]++) << "channel " << int(m.m_unChannel);
	}
	EXPECT_EQ(rgnNext[1], k_nBurst) << "unreliable messages delivered";
	EXPECT_EQ(rgnNext[2], k_nBurst) << "reliable messages delivered";
	EXPECT_LE(nMostHeld, nBudget);
	EXPECT_EQ(m_pConnection->FindChannel(1)->GetDroppedFarAheadCount(), 0);
	EXPECT_EQ(m_pConnection->FindChannel(2)->GetDroppedFarAheadCount(), 0);
}

// The incoming windows of a connection share one budget: beyond it packets are dropped
// (and counted), a window still takes what lies near its start while the others leave
// room, and everything dropped is delivered once it comes again.
TEST_F(StreamConnectionRaw, IncomingWindowsShareTheConnectionsBudget)
{
	ConnectClient(false);
	constexpr int32 k_nBudget = 100;
	m_pConnection->SetIncomingPacketBudgetForTest(k_nBudget);
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	constexpr uint16_t k_nIDs = 61;
	// Ids 1 .. 60 on three channels; each waits for its id 0.
	for (uint8_t ch = 1; ch <= 3; ++ch)
	{
		for (uint16_t id = 1; id < k_nIDs; ++id)
			SendToClient(k_EStreamPacketTypeReliableMessage, id, {ch, uint8_t(id)}, ch);
	}
	auto dropped = [&] {
		int64 n = 0;
		for (uint8_t ch = 1; ch <= 3; ++ch)
		{
			if (CStreamChannel *pChannel = m_pConnection->FindChannel(ch))
				n += pChannel->GetDroppedFarAheadCount();
		}
		return n;
	};
	// Channel 1 takes its 60 (charged 61 ids: its missing id 0 counts), channel 2 the 38
	// that fit beside them, channel 3 none.
	ASSERT_TRUE(Pump([&] { return m_pConnection->GetIncomingPacketsHeld() + dropped() == 3 * (k_nIDs - 1); }));
	EXPECT_EQ(m_pConnection->GetIncomingPacketsHeld(), 98);
	EXPECT_EQ(dropped(), 82);
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline + 98);
	EXPECT_EQ(m_Handler.MessageCount(), 0u);

	// The peer sends again what nothing acknowledged, the missing first ids included.
	for (uint8_t ch = 1; ch <= 3; ++ch)
	{
		for (uint16_t id = 0; id < k_nIDs; ++id)
		{
			SendToClient(k_EStreamPacketTypeReliableMessage, id, {ch, uint8_t(id)}, ch, 0, 1);
			StreamProcessNetwork();
			EXPECT_LE(m_pConnection->GetIncomingPacketsHeld(), k_nBudget);
		}
	}
	ASSERT_TRUE(Pump([&] { return m_Handler.MessageCount() == 3u * k_nIDs; }));
	std::vector<uint8_t> rgnNext(4, 0);
	for (const TestMessage_t &m : m_Handler.Messages())
	{
		ASSERT_EQ(m.m_Payload.size(), 2u);
		EXPECT_EQ(m.m_Payload[0], m.m_unChannel);
		EXPECT_EQ(m.m_Payload[1], rgnNext[m.m_unChannel]++) << "channel " << int(m.m_unChannel);
	}
	EXPECT_EQ(m_pConnection->GetIncomingPacketsHeld(), 0);
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline);
}

// Two reliable messages that together need more than the room the connection leaves open:
// the first of one channel loses its last 1000 packets once, the second of another channel
// arrives whole, and the peer resends, round after round, what the client has not
// acknowledged. Both arrive within a few rounds, one after the other, without the held
// packets ever passing the budget. A 1000-packet unreliable message (a keyframe) that comes
// between the rounds arrives meanwhile. A forged first packet whose fragment count reserves
// most of the open room on a channel where nothing else arrives holds it only until the
// reservation has been idle for a while; one whose count reaches beyond the window gets
// no room at all.
TEST_F(StreamConnectionRaw, LargeReliableMessagesOnTwoChannelsAreBothDelivered)
{
	ConnectClient(false);
	constexpr int k_nPackets = 9000;
	constexpr int k_nKeyframe = 1000;
	constexpr int k_nMaxRounds = 4;
	struct Case_t
	{
		const char *pszName;
		uint8_t unFirst, unSecond;
		uint8_t unVideo;  // 0: no keyframe
		uint8_t unForged; // 0: no forged packets; else on this channel and the next
		uint32_t unRoundMS; // between the peer's resend rounds
		int nMaxRounds;     // resend rounds until both are delivered
	};
	// The forged reservation is idle after two rounds. (The second message takes a round
	// more than the first: its packets that arrive before the first is delivered are
	// dropped.)
	const uint32_t unSlowRoundMS = RESERVATION_IDLE_TICKS / TIMESTAMP_ONE_MILLISECOND * 3 / 5;
	const Case_t cases[] = {{"two reliable messages", 5, 6, 0, 0, 5, 2},
	                        {"with a keyframe", 7, 8, 9, 0, 5, 2},
	                        {"with forged fragment counts", 10, 11, 0, 12, unSlowRoundMS, 3}};
	const int32 nBudget = m_pConnection->GetIncomingPacketBudget();
	int32 nMostHeld = 0;
	int nSent = 0;
	auto pass = [&] {
		StreamProcessNetwork();
		nMostHeld = std::max(nMostHeld, m_pConnection->GetIncomingPacketsHeld());
	};
	auto send = [&](bool bReliable, uint8_t ch, int n, int k, uint8_t unSendCount) {
		SendMessagePacketToClient(bReliable, ch, 0, n, k, unSendCount);
		if (++nSent % 32 == 0)
			pass();
	};
	auto received = [&](uint8_t ch) {
		size_t n = 0;
		for (const TestMessage_t &m : m_Handler.Messages())
			n += m.m_unChannel == ch;
		return n;
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		if (c.unForged != 0)
		{
			const uint16_t unBeyondShare = uint16_t(m_pConnection->GetIncomingWindowShare() + 44);
			SendToClient(k_EStreamPacketTypeReliableMessage, unBeyondShare, {0xEE}, c.unForged, 15000);
			SendToClient(k_EStreamPacketTypeReliableMessage, unBeyondShare, {0xEE}, uint8_t(c.unForged + 1), 40000);
			pass();
		}
		// What the client acknowledged of each channel, read from its ACKs.
		std::map<uint8_t, int> mapAcked = {{c.unFirst, -1}, {c.unSecond, -1}};
		auto readAcks = [&] {
			RawStreamDatagram_t d;
			while (ReceiveFromClientAny(&d))
			{
				auto it = mapAcked.find(d.m_Header.m_unChannel);
				if (d.m_Header.m_unType == k_EStreamPacketTypeReliableAck && it != mapAcked.end() &&
				    int16_t(d.m_Header.m_unPacketID) > it->second)
					it->second = int16_t(d.m_Header.m_unPacketID);
			}
		};
		for (int k = 0; k < k_nPackets - 1000; ++k)
			send(true, c.unFirst, k_nPackets, k, 0);
		for (int k = 0; k < k_nPackets; ++k)
			send(true, c.unSecond, k_nPackets, k, 0);
		pass();
		if (c.unVideo != 0)
		{
			for (int k = 0; k < k_nKeyframe; ++k)
				send(false, c.unVideo, k_nKeyframe, k, 0);
			pass();
			EXPECT_EQ(received(c.unVideo), 1u) << "the keyframe arrived";
		}
		int nRounds = 0;
		for (; nRounds < k_nMaxRounds && (received(c.unFirst) == 0 || received(c.unSecond) == 0); ++nRounds)
		{
			// The peer's resend timer: everything after what was acknowledged comes again.
			Pump([] { return false; }, 5, c.unRoundMS / 5);
			readAcks();
			for (uint8_t ch : {c.unFirst, c.unSecond})
			{
				for (int k = mapAcked[ch] + 1; k < k_nPackets; ++k)
					send(true, ch, k_nPackets, k, uint8_t(nRounds + 1));
			}
			pass();
			readAcks();
		}
		EXPECT_LE(nRounds, c.nMaxRounds);
		for (uint8_t ch : {c.unFirst, c.unSecond, c.unVideo})
		{
			if (ch == 0)
				continue;
			const int n = ch == c.unVideo ? k_nKeyframe : k_nPackets;
			std::vector<uint8_t> expected;
			for (int k = 0; k < n; ++k)
				expected.insert(expected.end(), {uint8_t(k), uint8_t(k >> 8)});
			EXPECT_EQ(received(ch), 1u) << "channel " << int(ch);
			for (const TestMessage_t &m : m_Handler.Messages())
			{
				if (m.m_unChannel == ch)
				{
					EXPECT_EQ(m.m_Payload, expected) << "channel " << int(ch);
				}
			}
		}
		EXPECT_LE(nMostHeld, nBudget);
		// Only the forged packet that waits for the ids before it is still held.
		EXPECT_EQ(m_pConnection->GetIncomingPacketsHeld(), c.unForged != 0 ? 1 : 0);
	}
}

TEST_F(StreamConnectionRaw, NackReleasesWhatArrivedAndResendsTheGap)
{
	ConnectClient(false);
	for (int i = 0; i < 5; ++i)
	{
		CStreamPacket *p = NewMessagePacket({uint8_t(i)});
		ASSERT_EQ(m_pConnection->Send(p, 0), k_EStreamSendOK);
		p->Release();
	}
	// One pass refills the shaper and sends all five.
	m_pClock->AdvanceMS(1);
	StreamProcessNetwork();
	uint32_t unLastSent = 0;
	for (int i = 0; i < 5; ++i)
	{
		RawStreamDatagram_t d;
		ASSERT_TRUE(ReceiveFromClient(&d));
		EXPECT_EQ(d.m_Header.m_unPacketID, i);
		unLastSent = d.m_Header.m_unSendTimestamp;
	}
	CStreamChannel *pChannel = m_pConnection->FindChannel(0);
	ASSERT_NE(pChannel, nullptr);
	EXPECT_EQ(pChannel->GetReliableOutgoingCount(), 5);

	// Before the retransmit timeout (1.25 ms at the least) the peer reports 2 missing.
	m_pClock->AdvanceMS(1);
	std::vector<uint8_t> payload;
	RawPutU32(payload, unLastSent);
	RawPutU16(payload, 1);
	RawPutU8(payload, 0x03);
	SendToClient(k_EStreamPacketTypeReliableNack, 3, payload);
	ASSERT_TRUE(Pump([&] { return pChannel->GetReliableOutgoingCount() == 1; }, 50, 0));
	RawStreamDatagram_t d;
	ASSERT_TRUE(ReceiveFromClient(&d));
	EXPECT_EQ(d.m_Header.m_unPacketID, 2);
	EXPECT_EQ(d.m_Header.m_unSendCount, 1);
	EXPECT_FALSE(ReceiveFromClient(&d, 20));
}

// On the unreliable side the peer's NACK releases what arrived and the gap is resent in
// the next low-priority round, once.
TEST_F(StreamConnectionRaw, UnreliableNackResendsTheGapOnce)
{
	ConnectClient(false);
	for (int i = 0; i < 5; ++i)
	{
		CStreamPacket *p = NewMessagePacket({uint8_t(i)});
		ASSERT_EQ(m_pConnection->SendUnreliable(p, 3), k_EStreamSendOK);
		p->Release();
	}
	uint32_t unLastSent = 0;
	for (int i = 0; i < 5; ++i)
	{
		RawStreamDatagram_t d;
		ASSERT_TRUE(ReceiveFromClient(&d));
		EXPECT_EQ(d.m_Header.m_unPacketID, i);
		unLastSent = d.m_Header.m_unSendTimestamp;
	}
	CStreamChannel *pChannel = m_pConnection->FindChannel(3);
	ASSERT_EQ(pChannel->GetUnreliableOutgoingCount(), 5);

	m_pClock->AdvanceMS(1);
	std::vector<uint8_t> payload;
	RawPutU32(payload, unLastSent);
	RawPutU16(payload, 1);
	RawPutU8(payload, 0x03); // 3 and 4 arrived, 2 did not
	SendToClient(k_EStreamPacketTypeUnreliableNack, 3, payload, 3);
	ASSERT_TRUE(Pump([&] { return pChannel->GetUnreliableOutgoingCount() == 1; }, 50, 0));
	RawStreamDatagram_t d;
	ASSERT_TRUE(Pump([&] { return ReceiveFromClientAny(&d); }, 10, 0));
	EXPECT_EQ(d.m_Header.m_unType, k_EStreamPacketTypeUnreliableMessage);
	EXPECT_EQ(d.m_Header.m_unPacketID, 2);
	EXPECT_EQ(d.m_Header.m_unSendCount, 1);
	Pump([] { return false; }, 10, 1);
	EXPECT_FALSE(ReceiveFromClientAny(&d));
}

// A NACK's bitfield can show a gap above the last id received in one of its bytes (a burst
// lost in its high bits); every gap below the last id received is resent, on both sides.
TEST_F(StreamConnectionRaw, NackResendsGapsInTheHighBitsOfABitfieldByte)
{
	ConnectClient(false);
	struct Case_t
	{
		bool bReliable;
		uint8_t unChannel;
	};
	for (const Case_t &c : {Case_t{true, 0}, Case_t{false, 3}})
	{
		SCOPED_TRACE(c.bReliable ? "reliable" : "unreliable");
		constexpr int k_nSent = 12;
		for (int i = 0; i < k_nSent; ++i)
		{
			CStreamPacket *p = NewMessagePacket({uint8_t(i)});
			ASSERT_EQ(c.bReliable ? m_pConnection->Send(p, c.unChannel) : m_pConnection->SendUnreliable(p, c.unChannel),
			          k_EStreamSendOK);
			p->Release();
		}
		m_pClock->AdvanceMS(1);
		StreamProcessNetwork();
		uint32_t unLastSent = 0;
		for (int i = 0; i < k_nSent; ++i)
		{
			RawStreamDatagram_t d;
			ASSERT_TRUE(ReceiveFromClient(&d));
			ASSERT_EQ(d.m_Header.m_unPacketID, i);
			unLastSent = d.m_Header.m_unSendTimestamp;
		}

		// Received 0, 2, 10 and 11: from id 2 on the bitfield is 0x01 0x03, so ids 3 to 9
		// lie above the first byte's last set bit.
		m_pClock->AdvanceMS(1);
		std::vector<uint8_t> payload;
		RawPutU32(payload, unLastSent);
		RawPutU16(payload, 0);
		RawPutU8(payload, 0x01);
		RawPutU8(payload, 0x03);
		SendToClient(c.bReliable ? k_EStreamPacketTypeReliableNack : k_EStreamPacketTypeUnreliableNack, 2, payload,
		             c.unChannel);
		std::set<uint16_t> setResent;
		Pump([&] {
			RawStreamDatagram_t d;
			while (ReceiveFromClientAny(&d))
			{
				EXPECT_EQ(d.m_Header.m_unSendCount, 1);
				setResent.insert(d.m_Header.m_unPacketID);
			}
			return false;
		}, 20, 0);
		EXPECT_EQ(setResent, (std::set<uint16_t>{1, 3, 4, 5, 6, 7, 8, 9}));
		CStreamChannel *pChannel = m_pConnection->FindChannel(c.unChannel);
		EXPECT_EQ(c.bReliable ? pChannel->GetReliableOutgoingCount() : pChannel->GetUnreliableOutgoingCount(), 8);

		// Acknowledged (reliable) or given up (unreliable), so the next case starts clean.
		if (c.bReliable)
		{
			std::vector<uint8_t> echo;
			RawPutU32(echo, unLastSent);
			SendToClient(k_EStreamPacketTypeReliableAck, k_nSent - 1, echo, c.unChannel);
			ASSERT_TRUE(Pump([&] { return pChannel->GetReliableOutgoingCount() == 0; }, 20, 0));
		}
		m_Host.DrainWaiting();
	}
}

// A full unreliable window makes room by dropping its oldest sent packets, which are kept
// only for a NACK, instead of refusing new messages; the clock stands still, so none of
// them has aged out.
TEST_F(StreamConnectionRaw, FullUnreliableWindowDropsItsOldestSentPackets)
{
	ConnectClient(false);
	const int32 nFull = CStreamPacketWindow::kMaxWindowSize;
	CLogCapture log;
	for (int32 i = 0; i < nFull + 3; ++i)
	{
		CStreamPacket *p = NewMessagePacket({uint8_t(i)});
		ASSERT_EQ(m_pConnection->SendUnreliable(p, 2), k_EStreamSendOK) << i;
		p->Release();
	}
	CStreamChannel *pChannel = m_pConnection->FindChannel(2);
	EXPECT_EQ(pChannel->GetUnreliableOutgoingCount(), nFull);
	EXPECT_EQ(pChannel->GetUnreliableState().m_OutgoingWindow.GetWindowStart(), 3);
	EXPECT_EQ(log.Count("does not fit"), 0);
	m_Host.DrainWaiting();
}

// Without any NACK, reliable packets unacknowledged for RTO x 1.25 are sent again, oldest
// first, and not before; an ACK ends the resends.
TEST_F(StreamConnectionRaw, UnacknowledgedReliablePacketsAreResentAfterTheTimeout)
{
	ConnectClient(false);
	// No round trip measured beyond the handshake: the RTO is at its 1 ms floor or a bit
	// above; 3 ms covers it, and resends by the 50 ms ceiling at the latest.
	for (int i = 0; i < 3; ++i)
	{
		CStreamPacket *p = NewMessagePacket({uint8_t(i)});
		ASSERT_EQ(m_pConnection->Send(p, 0), k_EStreamSendOK);
		p->Release();
	}
	m_pClock->AdvanceMS(1);
	StreamProcessNetwork();
	std::vector<uint16_t> vecFirst;
	RawStreamDatagram_t d;
	while (ReceiveFromClient(&d, 50))
		vecFirst.push_back(d.m_Header.m_unPacketID);
	ASSERT_EQ(vecFirst, (std::vector<uint16_t>{0, 1, 2}));

	// Resent in id order once the timeout has passed, each with its send count.
	std::vector<std::pair<uint16_t, uint8_t>> vecResent;
	for (int i = 0; i < 60 && vecResent.size() < 3; ++i)
	{
		m_pClock->AdvanceMS(1);
		StreamProcessNetwork();
		while (ReceiveFromClient(&d, 0))
			vecResent.push_back({d.m_Header.m_unPacketID, d.m_Header.m_unSendCount});
	}
	ASSERT_EQ(vecResent, (std::vector<std::pair<uint16_t, uint8_t>>{{0, 1}, {1, 1}, {2, 1}}));

	// Acknowledged: nothing more comes.
	std::vector<uint8_t> echo;
	RawPutU32(echo, d.m_Header.m_unSendTimestamp);
	SendToClient(k_EStreamPacketTypeReliableAck, 2, echo, 0);
	CStreamChannel *pChannel = m_pConnection->FindChannel(0);
	ASSERT_TRUE(Pump([&] { return pChannel->GetReliableOutgoingCount() == 0; }, 20, 0));
	Pump([] { return false; }, 60, 1);
	EXPECT_FALSE(ReceiveFromClient(&d, 0));
}

// The round trip runs to the time the ACK was read: a pass that began before the ACK
// arrived must not make it seem to come back at once.
TEST_F(StreamConnectionRaw, RoundTripRunsToTheTimeTheAckWasRead)
{
	ConnectClient(false);
	// The handshake's sample expires with the next one.
	m_pClock->AdvanceMS(4000);
	StreamProcessNetwork();
	CStreamPacket *p = NewMessagePacket({1});
	ASSERT_EQ(m_pConnection->Send(p, 0), k_EStreamSendOK);
	p->Release();
	RawStreamDatagram_t d;
	ASSERT_TRUE(ReceiveFromClient(&d));
	StreamProcessNetwork();
	m_pClock->AdvanceMS(3);
	std::vector<uint8_t> echo;
	RawPutU32(echo, d.m_Header.m_unSendTimestamp);
	SendToClient(k_EStreamPacketTypeReliableAck, d.m_Header.m_unPacketID, echo, 0);
	CStreamChannel *pChannel = m_pConnection->FindChannel(0);
	ASSERT_TRUE(Pump([&] { return pChannel->GetReliableOutgoingCount() == 0; }, 20, 0));
	EXPECT_EQ(m_pConnection->GetStats().GetPingStats().GetCount(), 1);
	EXPECT_FLOAT_EQ(m_pConnection->GetRTT(), GetStreamTimestampMS(GetStreamTimestampFromMS(3)));
}

TEST_F(StreamConnectionRaw, MalformedInputIsLoggedAndDropped)
{
	ConnectClient(true);
	CLogCapture log;
	struct Case_t
	{
		const char *pszLog;
		std::function<void()> fnSend;
	};
	const std::vector<uint8_t> one = {1};
	const Case_t cases[] = {
	    {"Invalid channel number 32", [&] { SendToClient(k_EStreamPacketTypeReliableMessage, 0, one, 32); }},
	    {"Unexpected no-CRC message",
	     [&] {
		     m_bHostCRC = false;
		     SendToClient(k_EStreamPacketTypeReliableMessage, 0, one);
		     m_bHostCRC = true;
	     }},
	    {"NACK with 47 payload bytes", [&] { SendToClient(k_EStreamPacketTypeReliableNack, 0, std::vector<uint8_t>(47)); }},
	    {"Unknown packet type 100", [&] { SendToClient(100, 0, one); }},
	    // A first packet that announces 2 fragments, followed by a non-fragment.
	    {"Malformed fragmented message (2 fragments announced)",
	     [&] {
		     SendToClient(k_EStreamPacketTypeReliableMessage, 0, one, 0, 2);
		     SendToClient(k_EStreamPacketTypeReliableMessage, 1, one, 0, 0);
		     SendToClient(k_EStreamPacketTypeReliableMessageFragment, 2, one, 0, 1);
	     }},
	    // Fragment indices out of place.
	    {"Malformed fragmented message (1 fragments announced)",
	     [&] {
		     SendToClient(k_EStreamPacketTypeReliableMessage, 3, one, 0, 1);
		     SendToClient(k_EStreamPacketTypeReliableMessageFragment, 4, one, 0, 5);
	     }},
	    {"Malformed fragmented message (40000 fragments announced)",
	     [&] { SendToClient(k_EStreamPacketTypeUnreliableMessage, 0, one, 1, 40000); }},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszLog);
		c.fnSend();
		EXPECT_TRUE(Pump([&] { return log.Count(c.pszLog) == 1; }, 50));
		EXPECT_TRUE(m_pConnection->IsConnected());
	}
	// Of the reliable data only the lone packet 1 made a whole message; the stream goes on
	// after the malformed ones.
	EXPECT_EQ(m_Handler.MessageCount(), 1u);
	SendToClient(k_EStreamPacketTypeReliableMessage, 5, {9});
	ASSERT_TRUE(Pump([&] { return m_Handler.MessageCount() == 2; }));
	EXPECT_EQ(m_Handler.Messages().back().m_Payload, std::vector<uint8_t>{9});
}

TEST_F(StreamConnectionRaw, SendsAreRefusedCleanly)
{
	CStreamPacket *p = NewMessagePacket({1, 2, 3});
	// Not connected yet.
	EXPECT_EQ(m_pConnection->Send(p, 0), k_EStreamSendInvalid);
	EXPECT_EQ(m_pConnection->SendUnreliable(p, 0), k_EStreamSendInvalid);
	ConnectClient(false);
	EXPECT_FALSE(m_pConnection->Connect(LoopbackAdr(m_Host.GetPort())));

	// A message that needs more ids than the outgoing window holds is refused whole.
	m_pConnection->SetMTU(512);
	const int32 cubHuge = (CStreamPacketWindow::kMaxWindowSize + 1) * m_pConnection->GetMaxPayload();
	CStreamPacket *pHuge = NewMessagePacket(std::vector<uint8_t>(size_t(cubHuge), 7));
	EXPECT_EQ(m_pConnection->Send(pHuge, 1), k_EStreamSendTooLarge);
	EXPECT_EQ(m_pConnection->SendUnreliable(pHuge, 1), k_EStreamSendTooLarge);
	pHuge->Release();
	EXPECT_EQ(m_pConnection->FindChannel(1)->GetReliableOutgoingCount(), 0);
	EXPECT_EQ(m_pConnection->Send(p, 1), k_EStreamSendOK);
	EXPECT_EQ(m_pConnection->FindChannel(1)->GetReliableOutgoingCount(), 1);
	p->Release();
}

TEST_F(StreamConnectionRaw, ChannelsRunInPriorityOrder)
{
	ConnectClient(false);
	m_pConnection->SetChannelPriority(5, 1);
	EXPECT_NE(m_pConnection->FindChannel(0), nullptr);
	for (int i = 0; i <= 3; ++i)
		m_pConnection->SetChannelPriority(uint8(i), std::vector<int>{0, 2, -1, 0}[size_t(i)]);
	StreamProcessNetwork();
	uint8 rgOrder[32];
	const int32 n = m_pConnection->GetChannelOrder(rgOrder, 32);
	EXPECT_EQ(std::vector<uint8>(rgOrder, rgOrder + n), (std::vector<uint8>{1, 5, 0, 3, 4, 2}));
}

TEST_F(StreamConnectionRaw, SilenceDisconnectsAndCloseFreesEverything)
{
	ConnectClient(true);
	CLogCapture log;
	// Data in flight when the peer goes silent.
	CStreamPacket *p = NewMessagePacket(TestMessageBytes(1, 3000));
	EXPECT_EQ(m_pConnection->Send(p, 0), k_EStreamSendOK);
	p->Release();

	m_pClock->AdvanceMS(14990);
	StreamProcessNetwork();
	EXPECT_TRUE(m_pConnection->IsConnected());
	m_pClock->AdvanceMS(20);
	ASSERT_TRUE(Pump([&] { return m_Handler.m_nDisconnected.load() == 1; }, 5));
	EXPECT_EQ(log.Count("Disconnecting due to inactivity, has the network failed or the remote side crashed?"), 1);
	EXPECT_EQ(m_pConnection->GetConnectionState(), k_EStreamConnectionDisconnected);
	m_Host.DrainWaiting();

	m_pConnection->Close();
	EXPECT_TRUE(Pump([] { return StreamSocketManager().GetSocketCount() == 0; }, 5));
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nPoolBaseline);
	EXPECT_EQ(m_Handler.m_nDisconnected.load(), 1);
}

TEST_F(StreamConnectionRaw, DisconnectIsAnsweredAndReported)
{
	ConnectClient(false);
	const uint8 unOldID = m_pConnection->GetLocalConnectionID();
	SendToClient(k_EStreamPacketTypeDisconnected, 0, {});
	RawStreamDatagram_t d;
	ASSERT_TRUE(Pump([&] { return m_Handler.m_nDisconnected.load() == 1; }));
	ASSERT_TRUE(ReceiveFromClient(&d));
	EXPECT_EQ(d.m_Header.m_unType, k_EStreamPacketTypeDisconnected);
	EXPECT_EQ(d.m_Header.m_unDstID, k_unHostID);
	EXPECT_NE(m_pConnection->GetLocalConnectionID(), unOldID);
	m_pConnection->Close();
}

// Client and accepting server over the relay, on the test clock.
class StreamConnectionRelay : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		StreamSetThreadedNetworkProcessing(false);
	}
	// After the test has chosen its clock: connections take their start time from it.
	void Start()
	{
		m_pServer = CStreamConnection::CreateAccepting(LoopbackAdr(0), &m_ServerHandler);
		ASSERT_NE(m_pServer, nullptr);
		ASSERT_TRUE(m_pServer->GetAcceptingConnections());
		m_pRelay = std::make_unique<CLossyRelay>(m_pServer->GetLocalPort(), 1234);
		ASSERT_TRUE(m_pRelay->BValid());
		m_pClient = CStreamConnection::Create();
		m_pClient->SetConnectionHandler(&m_ClientHandler);
	}
	void TearDown() override
	{
		m_pRelay.reset();
		CStreamTransportTest::TearDown();
	}

	void PumpOnce()
	{
		m_pRelay->Pump();
		StreamProcessNetwork();
		m_pRelay->Pump();
	}
	bool Pump(const std::function<bool()> &fnDone, int nPasses, CTestStreamClock *pClock = nullptr, uint32 unStepMS = 0)
	{
		for (int i = 0; i < nPasses; ++i)
		{
			if (fnDone())
				return true;
			PumpOnce();
			if (pClock)
				pClock->AdvanceMS(unStepMS);
		}
		return fnDone();
	}
	CStreamConnection *Accepted()
	{
		const auto v = m_ServerHandler.Accepted();
		return v.empty() ? nullptr : v.front();
	}

	CTestConnectionHandler m_ServerHandler;
	CTestConnectionHandler m_ClientHandler;
	CStreamConnection *m_pServer = nullptr;
	CStreamConnection *m_pClient = nullptr;
	std::unique_ptr<CLossyRelay> m_pRelay;
};

TEST_F(StreamConnectionRelay, HandshakeWithCRCSurvivesLostConnects)
{
	CTestStreamClock clock;
	ASSERT_NO_FATAL_FAILURE(Start());
	m_pRelay->Impairment(k_ERelayToServer).m_mapDropFirstOfType[k_EStreamPacketTypeConnect] = 3;
	std::vector<uint32_t> vecConnectTimes;
	ASSERT_TRUE(m_pClient->Connect(LoopbackAdr(m_pRelay->GetPort())));
	for (int i = 0; i < 400 && m_ClientHandler.m_nConnected.load() == 0; ++i)
	{
		const size_t nBefore = m_pRelay->Records().size();
		PumpOnce();
		for (size_t r = nBefore; r < m_pRelay->Records().size(); ++r)
		{
			if ((m_pRelay->Records()[r].m_Datagram[0] & 0x7F) == k_EStreamPacketTypeConnect)
				vecConnectTimes.push_back(clock.Now());
		}
		clock.AdvanceMS(1);
	}
	ASSERT_EQ(m_ClientHandler.m_nConnected.load(), 1);
	ASSERT_EQ(vecConnectTimes.size(), 4u);
	// Two back to back, then one every 100 ms.
	EXPECT_LE(vecConnectTimes[1] - vecConnectTimes[0], GetStreamTimestampFromMS(2));
	for (size_t i = 2; i < 4; ++i)
	{
		EXPECT_GE(vecConnectTimes[i] - vecConnectTimes[i - 1], CONNECT_ACK_TIMEOUT_TICKS);
		EXPECT_LE(vecConnectTimes[i] - vecConnectTimes[i - 1], CONNECT_ACK_TIMEOUT_TICKS + GetStreamTimestampFromMS(2));
	}
	CStreamConnection *pAccepted = Accepted();
	ASSERT_NE(pAccepted, nullptr);
	EXPECT_EQ(m_ServerHandler.Accepted().size(), 1u);
	EXPECT_TRUE(pAccepted->IsConnected());
	EXPECT_TRUE(pAccepted->IsPacketCRCRequired());
	EXPECT_TRUE(m_pClient->IsPacketCRCRequired());
	EXPECT_EQ(m_pClient->GetRemoteConnectionID(), pAccepted->GetLocalConnectionID());
	EXPECT_EQ(pAccepted->GetRemoteConnectionID(), m_pClient->GetLocalConnectionID());

	// Messages both ways; then every datagram the relay saw carried a good trailer.
	CStreamPacket *p = NewMessagePacket(TestMessageBytes(1, 2000));
	EXPECT_EQ(m_pClient->Send(p, 0), k_EStreamSendOK);
	p->Release();
	p = NewMessagePacket(TestMessageBytes(2, 10));
	EXPECT_EQ(pAccepted->SendUnreliable(p, 3), k_EStreamSendOK);
	p->Release();
	ASSERT_TRUE(Pump([&] { return m_ServerHandler.MessageCount() == 1 && m_ClientHandler.MessageCount() == 1; }, 200,
	                 &clock, 5));
	Pump([] { return false; }, 20, &clock, 5);
	int rgnSeen[2] = {0, 0};
	for (const RelayRecord_t &r : m_pRelay->Records())
	{
		RawStreamDatagram_t d;
		ASSERT_TRUE(RawParseDatagram(r.m_Datagram, &d));
		EXPECT_TRUE(d.m_bHasTrailer && d.m_bCRCGood) << "type " << int(d.m_Header.m_unType);
		++rgnSeen[r.m_eDirection];
	}
	EXPECT_GE(rgnSeen[k_ERelayToClient], 3); // Connected, ACK, message
	EXPECT_EQ(m_ClientHandler.m_nConnected.load(), 1);
	EXPECT_EQ(m_ServerHandler.m_nConnected.load(), 0);
	EXPECT_EQ(m_ServerHandler.Messages()[0].m_Payload, TestMessageBytes(1, 2000));
	EXPECT_EQ(m_ClientHandler.Messages()[0].m_Payload, TestMessageBytes(2, 10));

	m_pClient->Close();
	pAccepted->Close();
	m_pServer->Close();
	EXPECT_TRUE(Pump([] { return StreamSocketManager().GetSocketCount() == 0; }, 10));
}

TEST_F(StreamConnectionRelay, AcceptingSideChecksTheConnect)
{
	ASSERT_NO_FATAL_FAILURE(Start());
	CRawUdpPeer peer;
	CLogCapture log;
	struct Case_t
	{
		const char *pszName;
		std::vector<uint8_t> payload;
		bool bAllow;
		const char *pszLog;     // null: accepted
		bool bCRCAnswer;
	};
	std::vector<uint8_t> check, wrong;
	RawPutU32(check, STREAM_CONNECT_CHECK_VALUE);
	RawPutU32(wrong, STREAM_CONNECT_CHECK_VALUE ^ 1);
	const Case_t cases[] = {
	    {"short", {1, 2}, true, "Bad size for Connect received from", false},
	    {"wrong check", wrong, true, "Bad CRC for Connect received from", false},
	    {"not allowed", check, false, "not allowed, dropping", false},
	    {"empty", {}, true, nullptr, false},
	    {"check value", check, true, nullptr, true},
	};
	uint8_t unSrc = 10;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		m_ServerHandler.m_bAllow = c.bAllow;
		const size_t nAcceptedBefore = m_ServerHandler.Accepted().size();
		RawStreamHeader_t h;
		h.m_unType = k_EStreamPacketTypeConnect;
		h.m_unSrcID = ++unSrc;
		h.m_unSendTimestamp = 777;
		peer.BSendTo(m_pServer->GetLocalPort(), RawBuildDatagram(h, c.payload, false));
		std::vector<uint8_t> answer;
		bool bAnswered = false;
		for (int i = 0; i < 100 && !bAnswered; ++i)
		{
			StreamProcessNetwork();
			bAnswered = peer.BReceive(&answer, 0);
			if (c.pszLog && log.Count(c.pszLog) > 0)
				break;
		}
		if (c.pszLog)
		{
			EXPECT_FALSE(bAnswered);
			EXPECT_EQ(log.Count(c.pszLog), 1);
			EXPECT_EQ(m_ServerHandler.Accepted().size(), nAcceptedBefore);
			continue;
		}
		ASSERT_TRUE(bAnswered);
		RawStreamDatagram_t d;
		ASSERT_TRUE(RawParseDatagram(answer, &d));
		EXPECT_EQ(d.m_Header.m_unType, k_EStreamPacketTypeConnected);
		EXPECT_EQ(d.m_Header.m_unDstID, unSrc);
		EXPECT_EQ(d.m_bHasTrailer, c.bCRCAnswer);
		EXPECT_EQ(d.m_Payload, (std::vector<uint8_t>{0x09, 0x03, 0, 0})); // the Connect's send time
		ASSERT_EQ(m_ServerHandler.Accepted().size(), nAcceptedBefore + 1);
		CStreamConnection *pAccepted = m_ServerHandler.Accepted().back();
		EXPECT_EQ(pAccepted->GetLocalConnectionID(), d.m_Header.m_unSrcID);
		// A repeated Connect is answered by the same connection.
		peer.BSendTo(m_pServer->GetLocalPort(), RawBuildDatagram(h, c.payload, false));
		ASSERT_TRUE(Pump([&] { return peer.BReceive(&answer, 0); }, 100));
		EXPECT_EQ(m_ServerHandler.Accepted().size(), nAcceptedBefore + 1);
	}
}

// The largest reliable message a sender may queue (a debug screenshot on the statistics
// channel, a large raw video frame) is delivered whole: the receiver takes every packet
// of it, within its connection's budget.
TEST_F(StreamConnectionRelay, LargestReliableMessageIsDelivered)
{
	CTestStreamClock clock;
	// The smallest MTU keeps the bytes down; what counts is the number of packets.
	CStreamPacket::SetMTU(STREAM_MIN_MTU);
	ASSERT_NO_FATAL_FAILURE(Start());
	// Straight to the server: one pass per packet is the whole cost of this test.
	ASSERT_TRUE(m_pClient->Connect(LoopbackAdr(m_pServer->GetLocalPort())));
	auto pass = [&] {
		StreamProcessNetwork();
		clock.AdvanceMS(2);
	};
	for (int i = 0; i < 500 && !(m_pClient->IsConnected() && Accepted()); ++i)
		pass();
	ASSERT_TRUE(m_pClient->IsConnected() && Accepted());
	CStreamConnection *pAccepted = Accepted();

	const size_t cubMessage = size_t(CStreamPacketWindow::kMaxWindowSize) * size_t(CStreamPacket::GetMaxPayload());
	const std::vector<uint8_t> bytes = TestMessageBytes(7, cubMessage);
	CStreamPacket *p = NewMessagePacket(bytes);
	ASSERT_EQ(m_pClient->Send(p, 2), k_EStreamSendOK);
	p->Release();
	CStreamChannel *pChannel = m_pClient->FindChannel(2);
	ASSERT_EQ(pChannel->GetReliableOutgoingCount(), CStreamPacketWindow::kMaxWindowSize);
	int32 nMostHeld = 0;
	// One packet per pass through the shaper, with room for resends.
	for (int i = 0; i < 4 * CStreamPacketWindow::kMaxWindowSize && m_ServerHandler.MessageCount() == 0; ++i)
	{
		pass();
		nMostHeld = std::max(nMostHeld, pAccepted->GetIncomingPacketsHeld());
	}
	ASSERT_EQ(m_ServerHandler.MessageCount(), 1u);
	EXPECT_EQ(m_ServerHandler.Messages()[0].m_Payload, bytes);
	EXPECT_LE(nMostHeld, pAccepted->GetIncomingPacketBudget());
	EXPECT_EQ(pAccepted->GetIncomingPacketsHeld(), 0);
	for (int i = 0; i < 100 && pChannel->GetReliableOutgoingCount() > 0; ++i)
		pass();
	EXPECT_EQ(pChannel->GetReliableOutgoingCount(), 0);

	m_pClient->Close();
	pAccepted->Close();
	m_pServer->Close();
	for (int i = 0; i < 10 && StreamSocketManager().GetSocketCount() > 0; ++i)
		pass();
	EXPECT_EQ(StreamSocketManager().GetSocketCount(), 0);
}

// Burst loss on a path with some delay: losses that a NACK's bitfield shows above the last
// id received in one of its bytes are resent in the same round as the first gap, in time
// for the receive deadline; one more round would come too late.
TEST_F(StreamConnectionRelay, UnreliableBurstLossIsResentInOneRound)
{
	CTestStreamClock clock;
	ASSERT_NO_FATAL_FAILURE(Start());
	m_pRelay->Impairment(k_ERelayToServer).m_unDelayMS = 10;
	m_pRelay->Impairment(k_ERelayToClient).m_unDelayMS = 10;
	ASSERT_TRUE(m_pClient->Connect(LoopbackAdr(m_pRelay->GetPort())));
	ASSERT_TRUE(Pump([&] { return m_pClient->IsConnected() && Accepted(); }, 500, &clock, 1));
	CStreamConnection *pAccepted = Accepted();
	// A round (NACK there, resend back) takes 20 ms; the deadline is 30 ms plus what the
	// path's delay adds to the clock offset.
	pAccepted->SetChannelMaxRecvDelay(3, GetStreamTimestampFromMS(30));

	// Of ids 0 .. 47: 3 is the first gap; the NACK's bitfield starts at 4, and 9 .. 11 and
	// 17 .. 19 are the high bits of its first two bytes.
	const uint32_t unBase = uint32_t(m_pRelay->Counters(k_ERelayToServer).m_nSeen);
	const std::set<uint16_t> setLost = {3, 9, 10, 11, 17, 18, 19};
	for (uint16_t id : setLost)
		m_pRelay->Impairment(k_ERelayToServer).m_setDropIndices.insert(unBase + id);
	constexpr uint32_t k_nMessages = 48;
	for (uint32_t i = 0; i < k_nMessages; ++i)
	{
		CStreamPacket *p = NewMessagePacket(TestMessageBytes(i, 100));
		ASSERT_EQ(m_pClient->SendUnreliable(p, 3), k_EStreamSendOK);
		p->Release();
	}
	Pump([&] { return m_ServerHandler.MessageCount() == k_nMessages; }, 200, &clock, 1);
	Pump([] { return false; }, 50, &clock, 1);
	EXPECT_EQ(m_pRelay->Counters(k_ERelayToServer).m_nDropped, int(setLost.size()));
	std::vector<uint32_t> vecDelivered;
	for (const TestMessage_t &m : m_ServerHandler.Messages())
		vecDelivered.push_back(TestMessageIndex(m.m_Payload));
	std::vector<uint32_t> vecAll(k_nMessages);
	for (uint32_t i = 0; i < k_nMessages; ++i)
		vecAll[i] = i;
	EXPECT_EQ(vecDelivered, vecAll);

	m_pClient->Close();
	pAccepted->Close();
	m_pServer->Close();
	EXPECT_TRUE(Pump([] { return StreamSocketManager().GetSocketCount() == 0; }, 50, &clock, 1));
}

// The long run: 10% loss, reordering and duplication both ways. On the test clock, one
// millisecond per pass, so the outcome does not depend on how fast the machine pumps.
TEST_F(StreamConnectionRelay, MessagesSurviveALossyPath)
{
	CTestStreamClock clock;
	ASSERT_NO_FATAL_FAILURE(Start());
	for (ERelayDirection e : {k_ERelayToServer, k_ERelayToClient})
	{
		RelayImpairment_t &imp = m_pRelay->Impairment(e);
		imp.m_flDrop = 0.10;
		imp.m_flReorder = 0.05;
		imp.m_flDuplicate = 0.02;
	}
	m_pRelay->SetRecording(false);
	ASSERT_TRUE(m_pClient->Connect(LoopbackAdr(m_pRelay->GetPort())));
	ASSERT_TRUE(Pump([&] { return m_pClient->IsConnected() && Accepted(); }, 5000, &clock, 1));
	CStreamConnection *pAccepted = Accepted();

	const size_t rgSizes[] = {1, 1007, 1008, 3000, 65536};
	constexpr uint32_t k_nReliable = 200;
	for (uint32_t i = 0; i < k_nReliable; ++i)
	{
		CStreamPacket *p = NewMessagePacket(TestMessageBytes(i, rgSizes[i % 5]));
		ASSERT_EQ(m_pClient->Send(p, 1), k_EStreamSendOK);
		p->Release();
	}
	// About 2.8 MB through the shaper's 625 kB/s, with resends: well under 60 s.
	CStreamChannel *pChannel = m_pClient->FindChannel(1);
	Pump([&] { return m_ServerHandler.MessageCount() >= k_nReliable && pChannel->GetReliableOutgoingCount() == 0; },
	     60000, &clock, 1);
	const auto messages = m_ServerHandler.Messages();
	ASSERT_EQ(messages.size(), size_t(k_nReliable));
	for (uint32_t i = 0; i < k_nReliable; ++i)
	{
		ASSERT_TRUE(messages[i].m_bReliable);
		ASSERT_EQ(messages[i].m_Payload, TestMessageBytes(i, rgSizes[i % 5])) << "message " << i;
	}
	EXPECT_EQ(pChannel->GetReliableOutgoingCount(), 0);
	EXPECT_GT(m_pRelay->Counters(k_ERelayToServer).m_nDropped, 0);
	EXPECT_GT(m_pRelay->Counters(k_ERelayToServer).m_nDuplicated, 0);
	EXPECT_GT(m_pRelay->Counters(k_ERelayToServer).m_nReordered, 0);

	// Unreliable: what arrives arrives once and in order, and the losses are counted. With
	// the receiver's NACKs lost, nothing is resent and every drop leaves a gap.
	m_pRelay->Impairment(k_ERelayToClient).m_mapDropFirstOfType[k_EStreamPacketTypeUnreliableNack] = 1 << 30;
	m_pRelay->SetRecording(true);
	constexpr uint32_t k_nUnreliable = 400;
	for (uint32_t i = 0; i < k_nUnreliable; ++i)
	{
		CStreamPacket *p = NewMessagePacket(TestMessageBytes(i, i % 10 == 0 ? 2500 : 200));
		ASSERT_EQ(m_pClient->SendUnreliable(p, 2), k_EStreamSendOK);
		p->Release();
		PumpOnce();
		clock.AdvanceMS(1);
	}
	Pump([] { return false; }, 500, &clock, 1);
	std::vector<uint32_t> vecIndices;
	for (const TestMessage_t &m : m_ServerHandler.Messages())
	{
		if (m.m_bReliable)
			continue;
		const uint32_t n = TestMessageIndex(m.m_Payload);
		ASSERT_EQ(m.m_Payload, TestMessageBytes(n, n % 10 == 0 ? 2500 : 200));
		vecIndices.push_back(n);
	}
	// Every message whose packets all got through the relay is delivered: complete messages
	// held behind a skipped gap are not skipped with it. (About 88% of them at 10% loss.)
	std::set<uint16_t> setForwarded;
	for (const RelayRecord_t &r : m_pRelay->Records())
	{
		RawStreamDatagram_t d;
		if (r.m_eDirection == k_ERelayToServer && r.m_eFate == k_ERelayForwarded && RawParseDatagram(r.m_Datagram, &d) &&
		    d.m_Header.m_unChannel == 2 &&
		    (d.m_Header.m_unType == k_EStreamPacketTypeUnreliableMessage ||
		     d.m_Header.m_unType == k_EStreamPacketTypeUnreliableMessageFragment))
			setForwarded.insert(d.m_Header.m_unPacketID);
	}
	std::vector<uint32_t> vecComplete;
	uint16_t unID = 0;
	for (uint32_t i = 0; i < k_nUnreliable; ++i)
	{
		const uint16_t nPackets = i % 10 == 0 ? 3 : 1;
		bool bAll = true;
		for (uint16_t k = 0; k < nPackets; ++k)
			bAll &= setForwarded.count(uint16_t(unID + k)) > 0;
		if (bAll)
			vecComplete.push_back(i);
		unID = uint16_t(unID + nPackets);
	}
	EXPECT_EQ(vecIndices, vecComplete);
	ASSERT_GT(vecIndices.size(), size_t(k_nUnreliable * 3 / 4)) << "unreliable messages delivered";
	EXPECT_LT(vecIndices.size(), size_t(k_nUnreliable));
	for (size_t i = 1; i < vecIndices.size(); ++i)
		ASSERT_LT(vecIndices[i - 1], vecIndices[i]);
	EXPECT_GT(pAccepted->GetPacketLossPercentage(), 0.0f);

	m_pClient->Close();
	pAccepted->Close();
	m_pServer->Close();
	EXPECT_TRUE(Pump([] { return StreamSocketManager().GetSocketCount() == 0; }, 10, &clock, 1));
}

// The first connection id of a run comes from the system's random source, not from the C
// library's generator (which a start-time seed makes guessable); later ids follow it and
// skip 0.
using StreamConnectionIDs = CStreamTransportTest;
TEST_F(StreamConnectionIDs, FirstIdIsRandomAndLaterOnesFollow)
{
	StreamSetThreadedNetworkProcessing(false);
	std::set<uint8_t> setFirst;
	for (int i = 0; i < 8; ++i)
	{
		CStreamConnection::ResetConnectionIDsForTest();
		srand(1); // the same seed each time: rand () would give the same id each time
		CStreamConnection *pFirst = CStreamConnection::Create();
		CStreamConnection *pSecond = CStreamConnection::Create();
		const uint8_t unFirst = pFirst->GetLocalConnectionID();
		EXPECT_NE(unFirst, 0);
		EXPECT_EQ(pSecond->GetLocalConnectionID(), unFirst == 255 ? 1 : unFirst + 1);
		setFirst.insert(unFirst);
		pFirst->Close();
		pSecond->Close();
		StreamProcessNetwork();
	}
	EXPECT_GT(setFirst.size(), 1u);
}

TEST(LossyRelay, ImpairmentsAreAppliedAndRepeatable)
{
	struct Case_t
	{
		const char *pszName;
		std::function<void(RelayImpairment_t &)> fnSet;
		std::function<void(const std::vector<std::vector<uint8_t>> &)> fnCheck;
		size_t nExpected;        // datagrams that reach the server
		uint32_t unFirstAfterMS; // none arrives earlier (test clock)
	};
	auto sent = [](int i) { return std::vector<uint8_t>(size_t(20 + i), uint8_t(i)); };
	const Case_t cases[] = {
	    {"index and type",
	     [](RelayImpairment_t &imp) {
		     imp.m_setDropIndices = {0, 5};
		     imp.m_mapDropFirstOfType[7] = 1;
	     },
	     [](const std::vector<std::vector<uint8_t>> &got) {
		     EXPECT_EQ(got.size(), 17u);
		     for (const auto &d : got)
			     EXPECT_TRUE(d[0] != 0 && d[0] != 5 && d[0] != 7);
	     },
	     17, 0},
	    {"black hole", [](RelayImpairment_t &imp) { imp.m_bBlackHole = true; },
	     [](const std::vector<std::vector<uint8_t>> &got) { EXPECT_TRUE(got.empty()); }, 0, 0},
	    {"duplicate", [](RelayImpairment_t &imp) { imp.m_flDuplicate = 1.0; },
	     [](const std::vector<std::vector<uint8_t>> &got) { EXPECT_EQ(got.size(), 40u); }, 40, 0},
	    {"reorder", [](RelayImpairment_t &imp) { imp.m_flReorder = 1.0; },
	     [&](const std::vector<std::vector<uint8_t>> &got) {
		     ASSERT_EQ(got.size(), 20u);
		     EXPECT_EQ(got[0], sent(1));
		     EXPECT_EQ(got[1], sent(0));
	     },
	     20, 0},
	    {"corrupt and truncate",
	     [](RelayImpairment_t &imp) {
		     imp.m_flCorrupt = 1.0;
		     imp.m_flTruncate = 1.0;
	     },
	     [&](const std::vector<std::vector<uint8_t>> &got) {
		     ASSERT_EQ(got.size(), 20u);
		     for (size_t i = 0; i < got.size(); ++i)
			     EXPECT_LT(got[i].size(), sent(int(i)).size());
	     },
	     20, 0},
	    {"delay", [](RelayImpairment_t &imp) { imp.m_unDelayMS = 30; },
	     [](const std::vector<std::vector<uint8_t>> &got) { EXPECT_EQ(got.size(), 20u); }, 20, 30},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		CTestStreamClock clock;
		CRawUdpPeer client, server;
		CLossyRelay relay(server.GetPort(), 99);
		c.fnSet(relay.Impairment(k_ERelayToServer));
		for (int i = 0; i < 20; ++i)
			client.BSendTo(relay.GetPort(), sent(i));
		ASSERT_TRUE(server.BValid() && client.BValid());
		// One test millisecond per round, past every hold and delay; the real-clock limit
		// only ends a broken run.
		std::vector<std::vector<uint8_t>> got;
		const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		for (uint32_t unMS = 0; std::chrono::steady_clock::now() < tGiveUp; ++unMS, clock.AdvanceMS(1))
		{
			relay.Pump();
			std::vector<uint8_t> d;
			while (server.BReceive(&d, got.size() < c.nExpected ? 1 : 0))
			{
				EXPECT_GE(unMS, c.unFirstAfterMS);
				got.push_back(d);
			}
			if (unMS >= 100 && got.size() >= c.nExpected && relay.PendingCount() == 0)
				break;
		}
		c.fnCheck(got);
	}
}
} // namespace
