#include "foundation/tests/assert_watch.h"
#include "streaming/common/streamsocket.h"
#include "testing/fakesocketconnection.h"
#include "testing/logcapture.h"
#include "testing/rawudppeer.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

namespace
{
// One socket with one fake connection, pumped by hand, and a raw peer that knows its port.
class StreamSocket : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		StreamSetThreadedNetworkProcessing(false);
		ASSERT_TRUE(m_Peer.BValid());
		m_pSocket = new CStreamSocket();
		m_pConnection = new CFakeSocketConnection();
		m_pSocket->AddConnection(m_pConnection);
		m_unSocketPort = BindSocketByFirstSend(m_pSocket, m_Peer);
		ASSERT_EQ(m_unSocketPort, m_pSocket->GetLocalPort());
	}

	CStreamPacket *NewPacket(EStreamPacketType eType, int32 cubPayload = 0)
	{
		CStreamPacket *p = CStreamPacket::Create();
		p->Init(eType, 0, 0, 0);
		p->SetPayloadSize(cubPayload);
		p->SetAddress(LoopbackAdr(m_Peer.GetPort()));
		return p;
	}

	// Runs passes until the condition holds (at most about a second).
	bool PumpUntil(const std::function<bool()> &fnDone)
	{
		for (int i = 0; i < 500; ++i)
		{
			StreamProcessNetwork();
			if (fnDone())
				return true;
		}
		return false;
	}

	CRawUdpPeer m_Peer;
	CStreamSocket *m_pSocket = nullptr;             // owned by the manager
	CFakeSocketConnection *m_pConnection = nullptr; // owned by the socket
	uint16 m_unSocketPort = 0;
};

std::vector<uint8_t> Datagram(uint8_t unType, size_t cubPayload, bool bCRC, uint8_t unChannel = 0)
{
	RawStreamHeader_t h;
	h.m_unType = unType;
	h.m_unSrcID = 7;
	h.m_unDstID = 9;
	h.m_unChannel = unChannel;
	h.m_unPacketID = 0x1234;
	h.m_unSendTimestamp = 0xCAFEBABE;
	std::vector<uint8_t> payload(cubPayload);
	for (size_t i = 0; i < cubPayload; ++i)
		payload[i] = uint8_t(i * 7 + 1);
	return RawBuildDatagram(h, payload, bCRC);
}

TEST_F(StreamSocket, ReceivedDatagramsAreCheckedBeforeDispatch)
{
	struct Case_t
	{
		const char *pszName;
		std::vector<uint8_t> datagram;
		int32 nDelivered;      // data size handed to the connection, -1 for a drop
		bool bUnconnected;     // went to the unconnected path
		const char *pszLog;    // the drop's log line
	};
	std::vector<uint8_t> crcFlagOnly = Datagram(3, 3, false);
	crcFlagOnly[0] |= 0x80; // 16 bytes with the flag
	std::vector<uint8_t> corrupt = Datagram(5, 40, true);
	corrupt[20] ^= 0x01;
	std::vector<uint8_t> badTrailer = Datagram(5, 0, true);
	badTrailer.back() ^= 0x80;
	std::vector<uint8_t> twelve = Datagram(3, 0, false);
	twelve.pop_back();
	const Case_t cases[] = {
	    {"12 bytes", twelve, -1, false, "Short message received from 127.0.0.1:"},
	    {"1 byte", {0x05}, -1, false, "Short message received from"},
	    {"13 bytes, no CRC", Datagram(3, 0, false), 13, false, nullptr},
	    {"flag with 16 bytes", crcFlagOnly, -1, false, "Bad CRC on message received from 127.0.0.1:"},
	    {"17 bytes, good CRC", Datagram(5, 0, true), 13, false, nullptr},
	    {"good CRC with payload", Datagram(5, 1000, true), 1013, false, nullptr},
	    {"corrupt payload", corrupt, -1, false, "Bad CRC on message received from"},
	    {"corrupt trailer", badTrailer, -1, false, "Bad CRC on message received from"},
	    {"ACK of 3 bytes", Datagram(7, 3, false), -1, false, "Short acknowledgement received from"},
	    {"ACK of 4 bytes", Datagram(7, 4, true), 17, false, nullptr},
	    {"unconnected version 1", Datagram(0, 10, false, 1), -1, false, "unknown version 1"},
	    {"unconnected version 0", Datagram(0, 10, false, 0), -1, true, nullptr},
	    {"longer than the buffer, cut", Datagram(3, 3000, false), 2272, false, nullptr},
	};
	for (const Case_t &c : cases)
	{
		CLogCapture log;
		const int nHandled = m_pConnection->m_nHandled;
		const int nUnconnected = m_pConnection->m_nUnconnected;
		ASSERT_TRUE(m_Peer.BSendTo(m_unSocketPort, c.datagram)) << c.pszName;
		const bool bDone = PumpUntil([&] {
			return m_pConnection->m_nHandled != nHandled || m_pConnection->m_nUnconnected != nUnconnected ||
			       (c.pszLog && log.Count(c.pszLog) > 0);
		});
		EXPECT_TRUE(bDone) << c.pszName;
		EXPECT_EQ(m_pConnection->m_nUnconnected - nUnconnected, c.bUnconnected ? 1 : 0) << c.pszName;
		if (c.nDelivered >= 0)
		{
			ASSERT_EQ(m_pConnection->m_nHandled - nHandled, 1) << c.pszName;
			const FakeReceived_t r = m_pConnection->Received().back();
			EXPECT_EQ(int32(r.m_Data.size()), c.nDelivered) << c.pszName;
			EXPECT_TRUE(std::equal(r.m_Data.begin(), r.m_Data.end(), c.datagram.begin())) << c.pszName;
			EXPECT_EQ(r.m_unFromPort, m_Peer.GetPort()) << c.pszName;
		}
		else
		{
			EXPECT_EQ(m_pConnection->m_nHandled - nHandled, 0) << c.pszName;
		}
		if (c.pszLog)
		{
			EXPECT_EQ(log.Count(c.pszLog), 1) << c.pszName;
		}
		// A dropped datagram is never answered.
		EXPECT_EQ(m_Peer.DrainWaiting(), 0) << c.pszName;
	}
}

// A datagram carries the clock read after it was read, never the time of an earlier pass:
// a reply must not seem to arrive before the request it answers left.
TEST_F(StreamSocket, DatagramsCarryTheTimeTheyWereRead)
{
	CTestStreamClock clock(0x500000);
	StreamProcessNetwork();
	clock.AdvanceMS(3);
	ASSERT_TRUE(m_Peer.BSendTo(m_unSocketPort, Datagram(3, 5, false)));
	ASSERT_TRUE(PumpUntil([&] { return m_pConnection->m_nHandled > 0; }));
	EXPECT_EQ(m_pConnection->Received().back().m_unRecvTimestamp, clock.Now());
}

TEST_F(StreamSocket, PacketsOfUnknownConnectionsAreAnswered)
{
	m_pConnection->m_bTake = false;
	struct Case_t
	{
		const char *pszName;
		std::vector<uint8_t> datagram;
		bool bAnswered;
	} cases[] = {
	    {"ACK of an unknown id", Datagram(7, 4, false), true},
	    {"data with CRC", Datagram(5, 30, true), true},
	    {"Connect of another version", Datagram(1, 0, false, 1), true},
	    {"Connect of version 0", Datagram(1, 4, false, 0), false},
	    {"Disconnected", Datagram(9, 0, false), false},
	};
	for (const Case_t &c : cases)
	{
		const int nHandled = m_pConnection->m_nHandled;
		ASSERT_TRUE(m_Peer.BSendTo(m_unSocketPort, c.datagram));
		ASSERT_TRUE(PumpUntil([&] { return m_pConnection->m_nHandled != nHandled; })) << c.pszName;
		std::vector<uint8_t> answer;
		const bool bGot = m_Peer.BReceive(&answer, 50);
		EXPECT_EQ(bGot, c.bAnswered) << c.pszName;
		if (!bGot || !c.bAnswered)
			continue;
		RawStreamDatagram_t d;
		ASSERT_TRUE(RawParseDatagram(answer, &d));
		EXPECT_EQ(answer.size(), 13u) << c.pszName;
		EXPECT_EQ(d.m_Header.m_unType, 9) << c.pszName;
		EXPECT_FALSE(d.m_Header.m_bCRCFlag) << c.pszName;
		EXPECT_EQ(d.m_Header.m_unSrcID, 9) << c.pszName; // the received destination id
		EXPECT_EQ(d.m_Header.m_unDstID, 7) << c.pszName; // the received source id
		EXPECT_EQ(d.m_Header.m_unChannel, 0) << c.pszName;
		EXPECT_EQ(d.m_Header.m_unPacketID, 0) << c.pszName;
	}
}

TEST_F(StreamSocket, SendAddsTrailerAndRecordsStatistics)
{
	CTestStreamClock clock(0x123456);
	struct Case_t
	{
		bool bCRC;
		int32 cubPayload;
	} cases[] = {{false, 0}, {false, 100}, {true, 0}, {true, 100}, {true, 2272 - 13}};
	for (const Case_t &c : cases)
	{
		m_pConnection->m_bCRC = c.bCRC;
		const int nBytes = m_pConnection->m_nOutgoingBytes;
		CStreamPacket *p = NewPacket(k_EStreamPacketTypeUnreliableMessage, c.cubPayload);
		for (int32 i = 0; i < c.cubPayload; ++i)
			p->GetPayload()[i] = uint8(i);
		ASSERT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendOK);
		EXPECT_EQ(p->GetDataSize(), 13 + c.cubPayload); // the trailer is not counted
		EXPECT_EQ(p->GetSendTimestamp(), clock.Now());
		p->Release();

		std::vector<uint8_t> got;
		ASSERT_TRUE(m_Peer.BReceive(&got, 1000));
		RawStreamDatagram_t d;
		ASSERT_TRUE(RawParseDatagram(got, &d));
		EXPECT_EQ(got.size(), size_t(13 + c.cubPayload + (c.bCRC ? 4 : 0)));
		EXPECT_EQ(d.m_Header.m_bCRCFlag, c.bCRC);
		EXPECT_EQ(d.m_bCRCGood, c.bCRC);
		EXPECT_EQ(d.m_Header.m_unSendTimestamp, clock.Now());
		EXPECT_EQ(d.m_Payload.size(), size_t(c.cubPayload));
		EXPECT_EQ(m_pConnection->m_nOutgoingBytes - nBytes, 13 + c.cubPayload);
	}

	// Without a connection: no trailer and no statistics; a stray flag is cleared.
	CAssertWatch watch;
	const int nRecords = m_pConnection->m_nOutgoingRecords;
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeUnreliableMessage, 4);
	p->SetCRCFlag(true);
	ASSERT_EQ(m_pSocket->Send(nullptr, p), k_EStreamSendOK);
	p->Release();
	EXPECT_EQ(watch.Get().size(), 1u);
	std::vector<uint8_t> got;
	ASSERT_TRUE(m_Peer.BReceive(&got, 1000));
	EXPECT_EQ(got.size(), 17u);
	EXPECT_EQ(got[0], 0x03);
	EXPECT_EQ(m_pConnection->m_nOutgoingRecords, nRecords);
}

// A batch goes out in order under the single send's rules: trailers, statistics, more
// datagrams than one system call takes, and a stop where the shaper holds reliable data.
TEST_F(StreamSocket, BatchSendsInOrderAndStopsAtTheShaper)
{
	// The shaper last refilled on the real clock; a test clock an hour behind it refills
	// nothing, whatever the machine's uptime.
	CTestStreamClock clock(GetStreamTimestamp() - GetStreamTimestampFromMS(3600 * 1000));
	StreamProcessNetwork(); // the shaper's clock moves to the test clock
	ASSERT_EQ(m_pSocket->GetShaper().GetReliableBudget(), 0);
	m_pConnection->m_bCRC = true;
	const int32 nPackets = CStreamSocket::k_nMaxDatagramsPerBatch + 6;
	std::vector<CStreamPacket *> vecPackets;
	for (int32 i = 0; i < nPackets; ++i)
	{
		const bool bReliable = i == nPackets - 2;
		CStreamPacket *p = NewPacket(bReliable ? k_EStreamPacketTypeReliableMessage : k_EStreamPacketTypeUnreliableMessage,
		                             (i * 37) % 1200);
		p->SetPacketID(uint16(i));
		vecPackets.push_back(p);
	}
	const int nRecords = m_pConnection->m_nOutgoingRecords;
	int32 nSent = -1;
	// The reliable packet finds the budget empty: everything before it leaves.
	EXPECT_EQ(m_pSocket->SendBatch(m_pConnection, vecPackets.data(), nPackets, &nSent), k_EStreamSendBusy);
	EXPECT_EQ(nSent, nPackets - 2);
	EXPECT_TRUE(m_pSocket->BWaitingForShaper());
	EXPECT_EQ(m_pConnection->m_nOutgoingRecords - nRecords, nPackets - 2);
	clock.AdvanceMS(10);
	StreamProcessNetwork();
	EXPECT_EQ(m_pSocket->SendBatch(m_pConnection, vecPackets.data() + nSent, 2, &nSent), k_EStreamSendOK);
	EXPECT_EQ(nSent, 2);
	EXPECT_FALSE(m_pSocket->BWaitingForShaper());

	for (int32 i = 0; i < nPackets; ++i)
	{
		std::vector<uint8_t> got;
		ASSERT_TRUE(m_Peer.BReceive(&got, 1000)) << i;
		RawStreamDatagram_t d;
		ASSERT_TRUE(RawParseDatagram(got, &d)) << i;
		EXPECT_EQ(d.m_Header.m_unPacketID, i);
		EXPECT_TRUE(d.m_bHasTrailer && d.m_bCRCGood) << i;
		EXPECT_EQ(d.m_Payload.size(), size_t((i * 37) % 1200)) << i;
		EXPECT_EQ(vecPackets[size_t(i)]->GetSendTimestamp(), d.m_Header.m_unSendTimestamp) << i;
	}
	for (CStreamPacket *p : vecPackets)
		p->Release();
}

// A refused send marks the socket busy; if the writable edge that would clear the mark
// was taken by a pass before the mark was set, the socket must not stay busy for good.
TEST_F(StreamSocket, BusyMarkSetAfterTheWritableEdgeDoesNotStick)
{
	for (int i = 0; i < 3; ++i)
		StreamProcessNetwork(); // the writable edge of the registration is taken
	m_pSocket->NoteSendWouldBlock();
	for (int i = 0; i < 3; ++i)
		StreamProcessNetwork();
	EXPECT_FALSE(m_pSocket->WasBusy());
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeUnreliableMessage, 4);
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendOK);
	p->Release();
	std::vector<uint8_t> got;
	EXPECT_TRUE(m_Peer.BReceive(&got, 1000));
}

// A packet resent after the CRC mode was switched off loses the flag of its earlier send
// quietly; only a fresh packet that carries it is a caller's mistake.
TEST_F(StreamSocket, ResentPacketDropsTheFlagOfAnEarlierMode)
{
	CAssertWatch watch;
	m_pConnection->m_bCRC = true;
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeReliableAck, 4);
	ASSERT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendOK);
	p->IncrementRetransmits();
	m_pConnection->m_bCRC = false;
	ASSERT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendOK);
	p->Release();
	EXPECT_TRUE(watch.Get().empty());
	std::vector<uint8_t> first, resent;
	ASSERT_TRUE(m_Peer.BReceive(&first, 1000));
	ASSERT_TRUE(m_Peer.BReceive(&resent, 1000));
	EXPECT_EQ(first.size(), 21u);
	EXPECT_EQ(first[0], 0x87);
	EXPECT_EQ(resent.size(), 17u);
	EXPECT_EQ(resent[0], 0x07);
}

// A reliable packet queued while the MTU was larger is let through by a full budget.
TEST_F(StreamSocket, PacketLargerThanTheBudgetPassesWhenTheBudgetIsFull)
{
	CTestStreamClock clock;
	CStreamPacket::SetMTU(512);
	StreamProcessNetwork();
	clock.AdvanceMS(10);
	StreamProcessNetwork();
	EXPECT_EQ(m_pSocket->GetShaper().GetReliableBudget(), 512);
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeReliableMessage, 1000);
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendOK);
	EXPECT_EQ(m_pSocket->GetShaper().GetReliableBudget(), 512 - 1013);
	// Paid back before the next one.
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendBusy);
	p->Release();
	std::vector<uint8_t> got;
	ASSERT_TRUE(m_Peer.BReceive(&got, 1000));
	EXPECT_EQ(got.size(), 1013u);
}

// Once nothing waits for the shaper any more, the next pass waits for data again.
TEST_F(StreamSocket, ShaperWaitEndsWhenNothingIsLeftToSend)
{
	CTestStreamClock clock;
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeReliableMessage, 600);
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendBusy);
	p->Release();
	EXPECT_TRUE(m_pSocket->BWaitingForShaper());
	StreamProcessNetwork();
	EXPECT_FALSE(m_pSocket->BWaitingForShaper());
}

TEST_F(StreamSocket, OversizedDatagramFailsWithItsSize)
{
	CLogCapture log;
	m_pConnection->m_bCRC = true;
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeUnreliableMessage);
	p->EnsureCapacity(70000);
	ASSERT_TRUE(p->SetDataSize(70000));
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendTooLarge);
	p->Release();
	const std::string expected = "Send to 127.0.0.1:" + std::to_string(m_Peer.GetPort()) + " with size 70004 failed (90)";
	EXPECT_EQ(log.Count(expected), 1) << (log.Lines().empty() ? "" : log.Lines()[0]);
	EXPECT_EQ(m_pConnection->m_nOutgoingRecords, 0);
}

TEST_F(StreamSocket, ShaperHoldsReliableDataBack)
{
	CStreamPacket *p = NewPacket(k_EStreamPacketTypeReliableMessage, 500);
	// The budget starts at 0 and refills only in a pass.
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendBusy);
	EXPECT_TRUE(m_pSocket->BWaitingForShaper());
	CStreamPacket *pAck = NewPacket(k_EStreamPacketTypeReliableAck, 4);
	EXPECT_EQ(m_pSocket->Send(m_pConnection, pAck), k_EStreamSendOK);
	EXPECT_FALSE(m_pSocket->BWaitingForShaper());
	pAck->Release();
	ThreadSleep(2);
	StreamProcessNetwork();
	EXPECT_GE(m_pSocket->GetShaper().GetReliableBudget(), 513);
	EXPECT_EQ(m_pSocket->Send(m_pConnection, p), k_EStreamSendOK);
	p->Release();
	EXPECT_EQ(m_Peer.DrainWaiting(), 2);
}

TEST_F(StreamSocket, QOSMarksTheSocket)
{
	auto tos = [&] {
		int v = -1;
		socklen_t len = sizeof(v);
		getsockopt(m_pSocket->GetSocket(), IPPROTO_IP, IP_TOS, &v, &len);
		return v;
	};
	auto priority = [&] {
		int v = -1;
		socklen_t len = sizeof(v);
		getsockopt(m_pSocket->GetSocket(), SOL_SOCKET, SO_PRIORITY, &v, &len);
		return v;
	};
	EXPECT_EQ(tos(), 0);
	m_pSocket->SetQOS(k_EStreamQOSType2, LoopbackAdr(1));
	EXPECT_EQ(tos(), 160);
	EXPECT_EQ(priority(), 5);
	// The same type again changes nothing on the socket.
	const int nOther = 32;
	setsockopt(m_pSocket->GetSocket(), IPPROTO_IP, IP_TOS, &nOther, sizeof(nOther));
	m_pSocket->SetQOS(k_EStreamQOSType2, LoopbackAdr(1));
	EXPECT_EQ(tos(), 32);
	// Back to none: TOS 0 (the kernel derives the priority from the TOS byte itself).
	m_pSocket->SetQOS(k_EStreamQOSTypeNone, LoopbackAdr(1));
	EXPECT_EQ(tos(), 0);
	m_pSocket->SetQOS(k_EStreamQOSType3, LoopbackAdr(1));
	EXPECT_EQ(tos(), 192);
	EXPECT_EQ(priority(), 6);
	EXPECT_EQ(m_pSocket->GetQOSType(), k_EStreamQOSType3);
	// An unknown type is refused and leaves the marks.
	CLogCapture log;
	m_pSocket->SetQOS(EStreamQOSType(9), LoopbackAdr(1));
	EXPECT_EQ(tos(), 192);
	EXPECT_EQ(m_pSocket->GetQOSType(), k_EStreamQOSType3);
	EXPECT_EQ(log.Count("Unknown QoS type 9"), 1);
}

// A flood is read in bounded slices: the rest waits for the next pass.
TEST_F(StreamSocket, OnePassReadsABoundedNumberOfDatagrams)
{
	m_pConnection->m_bKeep = false;
	const int nSent = CStreamSocket::k_nMaxDatagramsPerPass + 44;
	for (int i = 0; i < nSent; ++i)
		ASSERT_TRUE(m_Peer.BSendTo(m_unSocketPort, Datagram(3, 0, false)));
	ThreadSleep(5);
	ASSERT_TRUE(PumpUntil([&] { return m_pConnection->m_nHandled > 0; }));
	EXPECT_EQ(m_pConnection->m_nHandled, CStreamSocket::k_nMaxDatagramsPerPass);
	StreamProcessNetwork();
	EXPECT_EQ(m_pConnection->m_nHandled, nSent);
}

TEST_F(StreamSocket, ClosedConnectionTakesItsSocketAlong)
{
	std::atomic<bool> bDestroyed{false};
	m_pConnection->m_pbDestroyed = &bDestroyed;
	EXPECT_EQ(StreamSocketManager().GetSocketCount(), 1);
	EXPECT_TRUE(StreamProcessNetwork());
	m_pConnection->m_bAlive = false;
	EXPECT_TRUE(StreamProcessNetwork());
	EXPECT_TRUE(bDestroyed.load());
	EXPECT_EQ(StreamSocketManager().GetSocketCount(), 0);
	EXPECT_FALSE(StreamProcessNetwork());
}

TEST(StreamSocketManager, NoSocketMeansNoPass)
{
	StreamResetTransportForTest();
	StreamSetThreadedNetworkProcessing(false);
	EXPECT_FALSE(StreamProcessNetwork());
	EXPECT_FALSE(StreamSocketManager().BThreadRunning());
	StreamResetTransportForTest();
}

// The pass's wait for data, cut short by a caller's WakeBy time.
TEST(StreamSocketManager, WaitEndsByTheWakeTime)
{
	const uint64 unSet = CStreamSocketManager::k_unWakeBySet;
	const uint32 unNow = 0xFFFFFF00; // the wake times below wrap past 2^32
	struct Case_t
	{
		bool bShaper;
		uint64 unWakeBy;
		int64 nNS;
	} cases[] = {
	    {false, 0, 2000000},                         // nothing due: the full 2 ms
	    {true, 0, 0},                                // a socket waits for the shaper
	    {true, unSet | uint32(unNow + 65), 0},       //
	    {false, unSet | uint32(unNow + 65), 991822}, // 65 ticks, rounded up
	    {false, unSet | uint32(unNow + 1), 15259},   //
	    {false, unSet | unNow, 0},                   // due now
	    {false, unSet | uint32(unNow - 10), 0},      // past
	    {false, unSet | uint32(unNow + 65536), 2000000},
	};
	for (const Case_t &c : cases)
		EXPECT_EQ(CStreamSocketManager::WaitNanoseconds(c.bShaper, c.unWakeBy, unNow), c.nNS) << c.unWakeBy;

}

// The earliest of several wake times counts, and one pass uses it up.
TEST_F(StreamSocket, EarliestWakeTimeCountsOnce)
{
	CTestStreamClock clock(0x10000);
	CStreamSocketManager &manager = StreamSocketManager();
	StreamWakeNetworkBy(0x10000 + 100);
	StreamWakeNetworkBy(0x10000 - 5);
	StreamWakeNetworkBy(0x10000 + 50);
	EXPECT_EQ(manager.PeekWakeByForTest(), CStreamSocketManager::k_unWakeBySet | (0x10000 - 5));
	EXPECT_TRUE(StreamProcessNetwork());
	EXPECT_EQ(manager.PeekWakeByForTest(), 0u);
}

TEST(TrafficShaper, BudgetRefillsAtRateCappedByMTU)
{
	StreamResetTransportForTest();
	CTestStreamClock clock(0x40000);
	CTrafficShaper shaper;
	CStreamPacket *pReliable = CStreamPacket::Create();
	pReliable->Init(k_EStreamPacketTypeReliableMessageFragment, 0, 0, 0);
	pReliable->SetPayloadSize(600);
	CStreamPacket *pOther = CStreamPacket::Create();
	pOther->Init(k_EStreamPacketTypeUnreliableMessage, 0, 0, 0);
	pOther->SetPayloadSize(2000);

	EXPECT_EQ(shaper.GetReliableBudget(), 0);
	EXPECT_FALSE(shaper.BCanSendPacket(pReliable));
	EXPECT_TRUE(shaper.BCanSendPacket(pOther));
	clock.AdvanceTicks(66); // 1.007 ms: 629 bytes
	shaper.Update();
	EXPECT_EQ(shaper.GetReliableBudget(), 629);
	EXPECT_TRUE(shaper.BCanSendPacket(pReliable));
	shaper.SentPacket(pReliable);
	EXPECT_EQ(shaper.GetReliableBudget(), 16);
	shaper.SentPacket(pOther); // not shaped
	EXPECT_EQ(shaper.GetReliableBudget(), 16);
	clock.AdvanceMS(100);
	shaper.Update();
	EXPECT_EQ(shaper.GetReliableBudget(), 1024);
	// A very long gap neither overflows nor exceeds the MTU.
	clock.AdvanceTicks(0x7FFFFFFF);
	shaper.Update();
	EXPECT_EQ(shaper.GetReliableBudget(), 1024);
	pReliable->Release();
	pOther->Release();
}
} // namespace
