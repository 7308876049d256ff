/*
 * Exercises a pooled, reference-counted packet buffer and the 13-byte header at its front. The
 * packet tests create a packet, change it through typed accessors, compare the raw bytes or sizes,
 * and release it. Refused operations are observed through an assertion watch, which has to exist
 * before the bad call is made. Pool usage is compared with a baseline from the fixture, so a
 * missing release shows up as an extra block. The MTU is static state shared by all packets, and
 * packet ids are compared modulo 65536.
 */
#include "foundation/tests/assert_watch.h"
#include "streaming/common/streampacket.h"
#include "testing/rawudppeer.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
class StreamPacket : public CStreamTransportTest
{
protected:
	// The caller owns the single reference this returns and must release it, or the block stays
	// counted as in use.
	CStreamPacket *Make()
	{
		CStreamPacket *p = CStreamPacket::Create();
		// A fatal ASSERT would not compile here because gtest allows it only in functions
		// returning void; after a null result the test therefore runs on.
		EXPECT_NE(p, nullptr);
		return p;
	}
	// Copies the header out, so the result stays valid after the packet's buffer moves or is
	// released.
	static std::vector<uint8_t> HeaderBytes(const CStreamPacket *p)
	{
		return std::vector<uint8_t>(p->GetHeader(), p->GetHeader() + 13);
	}
};

TEST_F(StreamPacket, FreshPacketState)
{
	CStreamPacket *p = Make();
	EXPECT_EQ(p->GetRefCount(), 1);
	EXPECT_EQ(p->GetDataSize(), 13);
	EXPECT_EQ(p->GetPayloadSize(), 0);
	EXPECT_EQ(p->GetCapacity(), 2272);
	EXPECT_EQ(p->GetRecvTimestamp(), 0u);
	EXPECT_EQ(p->GetAddress().GetType(), k_ENetAdrIP);
	EXPECT_EQ(p->GetAddress().GetIP(), 0u);
	EXPECT_EQ(p->GetHeader(), p->GetData());
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nPoolBaseline + 1);
	p->Release();
}

// Byte-exact header layout against an independent writer.
TEST_F(StreamPacket, HeaderBytesMatchIndependentLayout)
{
	// Multi-byte values such as 0xBEEF and 0x01020304 have differing bytes, so a swapped byte
	// order cannot pass unnoticed.
	struct Case_t
	{
		EStreamPacketType eType;
		uint8 src, dst, channel;
		uint16 frag, id;
		uint32 ts;
	} cases[] = {
	    {k_EStreamPacketTypeReliableMessage, 12, 34, 3, 0, 0, 0},
	    {k_EStreamPacketTypeUnreliableNack, 255, 1, 31, 0xBEEF, 0xFFFF, 0x89ABCDEF},
	    {k_EStreamPacketTypeConnected, 0, 0, 0, 1, 0x0102, 0x01020304},
	};
	for (const Case_t &c : cases)
	{
		CStreamPacket *p = Make();
		p->Init(c.eType, c.src, c.dst, c.channel);
		p->SetFragmentCount(c.frag);
		p->SetPacketID(c.id);
		p->SetSendTimestamp(c.ts);
		RawStreamHeader_t h;
		h.m_unType = uint8_t(c.eType);
		h.m_unSrcID = c.src;
		h.m_unDstID = c.dst;
		h.m_unChannel = c.channel;
		h.m_unFragment = c.frag;
		h.m_unPacketID = c.id;
		h.m_unSendTimestamp = c.ts;
		// With an empty payload and no CRC the independent writer yields just the 13 header bytes,
		// so whole vectors can be compared.
		EXPECT_EQ(HeaderBytes(p), RawBuildDatagram(h, {}, false)) << int(c.eType);
		EXPECT_EQ(p->GetPacketType(), c.eType);
		EXPECT_EQ(p->GetSrcConnectionID(), c.src);
		EXPECT_EQ(p->GetDstConnectionID(), c.dst);
		EXPECT_EQ(p->GetChannelID(), c.channel);
		EXPECT_EQ(p->GetFragmentCount(), c.frag);
		EXPECT_EQ(p->GetPacketID(), c.id);
		EXPECT_EQ(p->GetSendTimestamp(), c.ts);
		p->Release();
	}

	CStreamPacket *p = Make();
	p->Init(k_EStreamPacketTypeReliableMessage, 12, 34, 3);
	// Literal bytes catch a mistake that packet and writer might share: 12 is 0x0C, 34 is 0x22,
	// and the second byte is the send count, still 0.
	EXPECT_EQ(HeaderBytes(p), (std::vector<uint8_t>{0x05, 0, 0x0C, 0x22, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}));
	p->Release();
}

TEST_F(StreamPacket, HeaderFieldRules)
{
	CStreamPacket *p = Make();
	p->Init(k_EStreamPacketTypeReliableAck, 1, 2, 0);
	p->SetCRCFlag(true);
	// The CRC flag is the top bit of the type byte: 0x07 becomes 0x87, and GetPacketType masks it
	// out again.
	EXPECT_EQ(p->GetHeader()[0], 0x87);
	EXPECT_EQ(p->GetPacketType(), k_EStreamPacketTypeReliableAck);
	EXPECT_TRUE(p->GetCRCFlag());
	p->SetCRCFlag(false);
	EXPECT_EQ(p->GetHeader()[0], 0x07);
	EXPECT_EQ(p->GetPacketType(), k_EStreamPacketTypeReliableAck);
	// Setting the type rewrites the whole byte and so drops the flag.
	p->SetCRCFlag(true);
	p->SetPacketType(k_EStreamPacketTypeReliableNack);
	EXPECT_EQ(p->GetHeader()[0], 0x08);

	// Fragment count and fragment id are one field.
	p->SetFragmentCount(2);
	p->SetFragmentID(1);
	EXPECT_EQ(p->GetFragmentCount(), 1);

	// The send count stops at 255.
	EXPECT_FALSE(p->WasSent());
	p->IncrementRetransmits();
	EXPECT_TRUE(p->WasSent());
	// Header byte 1 holds the send count. Starting from 254, the first increment gives 255 and the
	// second leaves it there instead of wrapping to 0, the value of an unsent packet.
	p->GetHeader()[1] = 254;
	p->IncrementRetransmits();
	p->IncrementRetransmits();
	EXPECT_EQ(p->GetRetransmitCount(), 255);

	// Init clears everything it does not set.
	p->Init(k_EStreamPacketTypeReliableMessageFragment, 0, 0, 0);
	EXPECT_EQ(p->GetRetransmitCount(), 0);
	EXPECT_EQ(p->GetFragmentCount(), 0);
	EXPECT_FALSE(p->GetCRCFlag());
	EXPECT_TRUE(p->IsFragment());
	p->SetPacketType(k_EStreamPacketTypeUnreliableMessageFragment);
	EXPECT_TRUE(p->IsFragment());
	p->SetPacketType(k_EStreamPacketTypeReliableMessage);
	EXPECT_FALSE(p->IsFragment());

	// The protocol version belongs to Unconnected and Connect only.
	CAssertWatch watch;
	p->Init(k_EStreamPacketTypeConnect, 0, 0, 0);
	EXPECT_EQ(p->GetProtocolVersion(), 0);
	EXPECT_TRUE(watch.Get().empty());
	// The version shares the channel byte, so the 4 passed as channel comes back as the version;
	// for this packet type the read also raises one assertion.
	p->Init(k_EStreamPacketTypeReliableAck, 0, 0, 4);
	EXPECT_EQ(p->GetProtocolVersion(), 4);
	EXPECT_EQ(watch.Get().size(), 1u);
	p->Release();
}

TEST_F(StreamPacket, PutWritesLittleEndianAndGetReadsBack)
{
	CStreamPacket *p = Make();
	p->Init(k_EStreamPacketTypeReliableAck, 0, 0, 0);
	uint8 *pCursor = p->GetPayload();
	const uint32 unValue = 0x11223344;
	const uint16 usValue = 0xA1B2;
	// Put advances the cursor and extends the payload size to cover what was written: 4 bytes
	// after this call, 6 after the next.
	EXPECT_TRUE(p->Put(pCursor, &unValue));
	EXPECT_EQ(p->GetPayloadSize(), 4);
	EXPECT_TRUE(p->Put(pCursor, &usValue));
	EXPECT_EQ(p->GetPayloadSize(), 6);
	EXPECT_EQ(std::vector<uint8_t>(p->GetPayload(), p->GetPayload() + 6),
	          (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1}));

	const uint8 *pRead = p->GetPayload();
	uint32 unBack = 0;
	uint8 ubBack = 0;
	CStreamPacket::Get(pRead, &unBack);
	// Reads a single byte at offset 4, which is the low byte of 0xA1B2 because that is stored
	// first.
	CStreamPacket::Get(pRead, &ubBack);
	EXPECT_EQ(unBack, unValue);
	EXPECT_EQ(ubBack, 0xB2);

	// A write past the buffer is refused and changes nothing.
	CAssertWatch watch;
	// Only 2 bytes remain before the end of the buffer, so a 4-byte write would overrun it by 2.
	uint8 *pEnd = p->GetData() + p->GetCapacity() - 2;
	EXPECT_FALSE(p->Put(pEnd, &unValue));
	EXPECT_EQ(p->GetPayloadSize(), 6);
	EXPECT_EQ(watch.Get().size(), 1u);
	p->Release();
}

TEST_F(StreamPacket, DataSizeLimits)
{
	CStreamPacket *p = Make();
	CAssertWatch watch;
	EXPECT_TRUE(p->SetDataSize(2272));
	EXPECT_FALSE(p->SetDataSize(2273));
	// Fatal on purpose, since the next line indexes the first message.
	ASSERT_FALSE(watch.Get().empty());
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: nDataSize <= m_nCapacity");
	EXPECT_EQ(p->GetDataSize(), 2272);
	// A payload of -1 would mean 12 bytes of data, less than the header itself.
	EXPECT_FALSE(p->SetPayloadSize(-1));
	EXPECT_EQ(p->GetDataSize(), 2272);
	EXPECT_TRUE(p->SetPayloadSize(0));
	EXPECT_EQ(p->GetDataSize(), 13);
	p->Release();
}

TEST_F(StreamPacket, GrowingMovesDataToHeapAndResetReturnsInline)
{
	CStreamPacket *p = Make();
	p->Init(k_EStreamPacketTypeReliableMessage, 12, 34, 3);
	uint8 *pInline = p->GetData();
	// A request below the current capacity neither moves the buffer nor shrinks it.
	p->EnsureCapacity(100);
	EXPECT_EQ(p->GetData(), pInline);
	EXPECT_EQ(p->GetCapacity(), 2272);

	// Growing moves the data, so pointers taken earlier no longer refer to the live buffer; the
	// header content is carried over.
	p->EnsureCapacity(5000);
	EXPECT_NE(p->GetData(), pInline);
	EXPECT_EQ(p->GetHeader(), p->GetData());
	EXPECT_EQ(p->GetCapacity(), 5000);
	EXPECT_EQ(HeaderBytes(p), (std::vector<uint8_t>{0x05, 0, 0x0C, 0x22, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_TRUE(p->SetPayloadSize(4900));

	p->ResetData();
	EXPECT_EQ(p->GetData(), pInline);
	EXPECT_EQ(p->GetCapacity(), 2272);
	EXPECT_EQ(p->GetDataSize(), 13);

	// A grown packet's last release frees the heap buffer (ASan checks) and the block.
	p->EnsureCapacity(10000);
	p->Release();
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nPoolBaseline);
}

TEST_F(StreamPacket, ReferenceCounting)
{
	CStreamPacket *p = Make();
	p->AddRef();
	EXPECT_EQ(p->GetRefCount(), 2);
	p->Release();
	// The first release only drops the count from 2 to 1, so the block must still be in use.
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nPoolBaseline + 1);
	p->Release();
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nPoolBaseline);
}

TEST_F(StreamPacket, MTUClampsAndDerivedLimits)
{
	struct Case_t
	{
		// The MTU is clamped to 512..1472, and the payload limit is 17 bytes less, for the 13-byte
		// header and a 4-byte CRC trailer: 1200 gives 1183.
		int32 nSet, nMTU, nMaxPayload;
	} cases[] = {{100, 512, 495}, {511, 512, 495}, {512, 512, 495}, {1200, 1200, 1183},
	             {1472, 1472, 1455}, {1473, 1472, 1455}, {9000, 1472, 1455}, {-5, 512, 495}};
	// Must run before the loop, which changes the shared MTU and leaves it at 512.
	EXPECT_EQ(CStreamPacket::GetMTU(), 1024);
	EXPECT_EQ(CStreamPacket::GetMaxPayload(), 1007);
	EXPECT_EQ(CStreamPacket::GetMaxPayloadTotal(), 65993745);
	for (const Case_t &c : cases)
	{
		CStreamPacket::SetMTU(c.nSet);
		EXPECT_EQ(CStreamPacket::GetMTU(), c.nMTU) << c.nSet;
		EXPECT_EQ(CStreamPacket::GetMaxPayload(), c.nMaxPayload) << c.nSet;
		EXPECT_EQ(CStreamPacket::GetMaxPayloadTotal(), 65535 * int64(c.nMaxPayload)) << c.nSet;
	}
}

TEST(StreamPacketID, WrapAroundComparison)
{
	struct Case_t
	{
		// Order follows the shorter way round the 16-bit circle: 65535 is one step before 0, hence
		// older, while 0 to 32769 is shorter backwards, which makes 0 the newer. Equal ids are
		// neither.
		uint16 a, b;
		bool bOlder, bNewer;
	} cases[] = {{65535, 0, true, false}, {0, 65535, false, true}, {0, 32767, true, false},
	             {0, 32769, false, true}, {5, 5, false, false},   {100, 99, false, true}};
	for (const Case_t &c : cases)
	{
		EXPECT_EQ(STREAM_OLDER_PACKET_ID(c.a, c.b), c.bOlder) << c.a << " " << c.b;
		EXPECT_EQ(STREAM_NEWER_PACKET_ID(c.a, c.b), c.bNewer) << c.a << " " << c.b;
	}
}
} // namespace
