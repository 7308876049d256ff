#include "foundation/tests/assert_watch.h"
#include "streaming/common/packetwindow.h"
#include "streaming/common/streampacket.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
class PacketWindow : public CStreamTransportTest
{
protected:
	// Inserts a packet with the id and send time and drops the creating reference, so
	// the window holds the only one.
	bool Insert(CStreamPacketWindow &w, uint16 id, uint32 ts = 1000)
	{
		CStreamPacket *p = CStreamPacket::Create();
		p->Init(k_EStreamPacketTypeReliableMessage, 1, 2, 0);
		p->SetPacketID(id);
		p->SetSendTimestamp(ts);
		const bool b = w.BInsertPacket(p);
		p->Release();
		return b;
	}
	static std::vector<uint8_t> Encode(const CStreamPacketWindow &w, uint16 first, int32 cub = 40)
	{
		std::vector<uint8_t> buf(size_t(cub > 0 ? cub : 1), 0xEE);
		buf.resize(size_t(w.EncodeWindowAsBitfield(buf.data(), cub, first)));
		return buf;
	}
};

TEST_F(PacketWindow, FirstInsertAllocatesAndFillsGapTimestamps)
{
	CStreamPacketWindow w;
	EXPECT_EQ(w.GetCapacity(), 0);
	EXPECT_FALSE(w.BHasPacketByID(0));
	EXPECT_EQ(w.AccessPacket(0), nullptr);
	EXPECT_TRUE(Insert(w, 5, 777));
	EXPECT_EQ(w.GetCapacity(), 64);
	EXPECT_EQ(w.GetNextOutboundPacketID(), 6);
	EXPECT_EQ(w.GetWindowSize(), 6);
	EXPECT_EQ(w.GetPacketCount(), 1);
	for (uint16 id = 0; id <= 5; ++id)
		EXPECT_EQ(w.GetWindowTimestampByID(id), 777u) << id;
	EXPECT_TRUE(w.BHasPacketByID(5));
	EXPECT_FALSE(w.BHasPacketByID(4));
	EXPECT_EQ(w.AccessPacketByID(5)->GetPacketID(), 5);
}

TEST_F(PacketWindow, GrowthAndRefusalByDistance)
{
	struct Case_t
	{
		uint16 unStart;
		uint16 unID;
		bool bStored;
		int32 nCapacity;
	} cases[] = {
	    {0, 63, true, 64},       {0, 64, true, 128},      {0, 70, true, 128},
	    {0, 16383, true, 16384}, {0, 16384, false, 0},    {0, 65535, false, 0}, // older than the start
	    {65530, 3, true, 64},    {65530, 65529, false, 0}, {100, 100 + 200, true, 256},
	};
	for (const Case_t &c : cases)
	{
		CStreamPacketWindow w;
		w.ClearAndRestartWindow(c.unStart);
		EXPECT_EQ(Insert(w, c.unID), c.bStored) << c.unStart << " " << c.unID;
		EXPECT_EQ(w.GetCapacity(), c.nCapacity) << c.unStart << " " << c.unID;
		EXPECT_EQ(w.GetPacketCount(), c.bStored ? 1 : 0);
		EXPECT_EQ(w.GetWindowSize(), c.bStored ? uint16(c.unID - c.unStart) + 1 : 0);
		EXPECT_EQ(w.BHasPacketByID(c.unID), c.bStored);
	}
}

TEST_F(PacketWindow, GrowthKeepsPacketsAcrossWrap)
{
	CStreamPacketWindow w;
	w.ClearAndRestartWindow(65500);
	for (uint16 id = 65500; id != 40; ++id)
		ASSERT_TRUE(Insert(w, id, 1000u + uint16(id - 65500)));
	EXPECT_EQ(w.GetCapacity(), 128);
	EXPECT_EQ(w.GetPacketCount(), 76);
	for (uint16 id = 65500; id != 40; ++id)
	{
		ASSERT_TRUE(w.BHasPacketByID(id)) << id;
		EXPECT_EQ(w.AccessPacketByID(id)->GetPacketID(), id);
		EXPECT_EQ(w.GetWindowTimestampByID(id), 1000u + uint16(id - 65500));
	}
}

TEST_F(PacketWindow, DuplicateRefusedWithoutReference)
{
	CStreamPacketWindow w;
	CStreamPacket *p1 = CStreamPacket::Create();
	CStreamPacket *p2 = CStreamPacket::Create();
	for (CStreamPacket *p : {p1, p2})
	{
		p->Init(k_EStreamPacketTypeReliableMessage, 0, 0, 0);
		p->SetPacketID(9);
		p->SetSendTimestamp(50);
	}
	EXPECT_TRUE(w.BInsertPacket(p1));
	EXPECT_FALSE(w.BInsertPacket(p2));
	EXPECT_EQ(p1->GetRefCount(), 2);
	EXPECT_EQ(p2->GetRefCount(), 1);
	EXPECT_EQ(w.GetPacketCount(), 1);
	p1->Release();
	p2->Release();
}

TEST_F(PacketWindow, TimestampsOfGapsCarryTheEarliestLaterSendTime)
{
	CStreamPacketWindow w;
	ASSERT_TRUE(Insert(w, 0, 100));
	ASSERT_TRUE(Insert(w, 4, 500));
	// Slots 1..3 take the later packet's time; slot 0 keeps its own.
	EXPECT_EQ(w.GetWindowTimestampByID(0), 100u);
	for (uint16 id = 1; id <= 4; ++id)
		EXPECT_EQ(w.GetWindowTimestampByID(id), 500u);
	// A slot whose time is not older than the packet's keeps every time as it was.
	ASSERT_TRUE(Insert(w, 2, 300));
	EXPECT_EQ(w.GetWindowTimestampByID(1), 500u);
	EXPECT_EQ(w.GetWindowTimestampByID(2), 500u);
	// A later-sent packet raises its own slot and the empty ones before it, up to a
	// slot that is not newer.
	ASSERT_TRUE(Insert(w, 7, 900));
	EXPECT_EQ(w.GetWindowTimestampByID(5), 900u);
	EXPECT_EQ(w.GetWindowTimestampByID(6), 900u);
	EXPECT_EQ(w.GetWindowTimestampByID(4), 500u);
	// Raising stops at the first slot with a time not newer than the packet's.
	ASSERT_TRUE(Insert(w, 3, 600));
	EXPECT_EQ(w.GetWindowTimestampByID(3), 600u);
	EXPECT_EQ(w.GetWindowTimestampByID(2), 500u);
	EXPECT_EQ(w.GetWindowTimestampByID(0), 100u);
}

TEST_F(PacketWindow, EncodeAsBitfield)
{
	CStreamPacketWindow w;
	w.ClearAndRestartWindow(10);
	ASSERT_TRUE(Insert(w, 10));
	ASSERT_TRUE(Insert(w, 13));
	EXPECT_EQ(Encode(w, 10), (std::vector<uint8_t>{0x09}));
	EXPECT_EQ(Encode(w, 13), (std::vector<uint8_t>{0x01}));
	EXPECT_EQ(Encode(w, 9), std::vector<uint8_t>{});  // before the start
	EXPECT_EQ(Encode(w, 10, 0), std::vector<uint8_t>{}); // no room

	// 12 ids: two bytes, the second's high four bits clear.
	CStreamPacketWindow w2;
	for (uint16 id : {0, 1, 8, 11})
		ASSERT_TRUE(Insert(w2, id));
	EXPECT_EQ(Encode(w2, 0), (std::vector<uint8_t>{0x03, 0x09}));

	// The buffer bounds what is described.
	CStreamPacketWindow w3;
	for (uint16 id = 0; id < 24; ++id)
		ASSERT_TRUE(Insert(w3, id));
	EXPECT_EQ(Encode(w3, 0, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST_F(PacketWindow, AdvanceAndRelease)
{
	// Window start 10, next 14, packets 10..13; 11 and 12 released.
	CStreamPacketWindow w;
	w.ClearAndRestartWindow(10);
	for (uint16 id = 10; id < 14; ++id)
		ASSERT_TRUE(Insert(w, id));
	w.ReleasePacketByID(11);
	w.ReleasePacketByID(12);
	w.ReleasePacketByID(12); // not held any more: nothing
	EXPECT_EQ(w.GetPacketCount(), 2);
	EXPECT_EQ(w.GetWindowStart(), 10);
	EXPECT_NE(w.GetWindowTimestampByID(11), 0u);
	w.AdvanceToFirstPacketAfterID(10);
	EXPECT_EQ(w.GetWindowStart(), 13);
	EXPECT_EQ(w.GetPacketCount(), 1);
	EXPECT_EQ(w.GetWindowTimestampByID(13), 1000u);

	// An id older than the start only skips empty slots.
	CStreamPacketWindow w2;
	w2.ClearAndRestartWindow(20);
	ASSERT_TRUE(Insert(w2, 22));
	w2.AdvanceToFirstPacketAfterID(5);
	EXPECT_EQ(w2.GetWindowStart(), 22);
	EXPECT_EQ(w2.GetPacketCount(), 1);
	// Past the end: empties the window, start and next meet.
	w2.AdvanceToFirstPacketAfterID(30);
	EXPECT_EQ(w2.GetWindowStart(), 23);
	EXPECT_EQ(w2.GetWindowSize(), 0);
	EXPECT_EQ(w2.GetPacketCount(), 0);

	// Advance beyond the window size drags the next id along.
	CStreamPacketWindow w3;
	for (uint16 id = 0; id < 3; ++id)
		ASSERT_TRUE(Insert(w3, id));
	w3.Advance(5);
	EXPECT_EQ(w3.GetWindowStart(), 5);
	EXPECT_EQ(w3.GetNextOutboundPacketID(), 5);
	EXPECT_EQ(w3.GetWindowSize(), 0);
	EXPECT_EQ(w3.GetPacketCount(), 0);
	EXPECT_EQ(w3.AccessPacket(-1), nullptr);
	EXPECT_EQ(w3.AccessPacket(64), nullptr);
}

TEST_F(PacketWindow, CapacityBeyondMaximumIsRefused)
{
	CAssertWatch watch;
	CStreamPacketWindow w;
	w.EnsureCapacity(16385);
	EXPECT_EQ(w.GetCapacity(), 0);
	ASSERT_EQ(watch.Get().size(), 1u);
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: nCapacity <= kMaxWindowSize");
}
} // namespace
