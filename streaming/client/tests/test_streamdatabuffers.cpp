/*
 * Checks how the data of one video frame is collected, either as a list of packets that the object
 * takes over or as one contiguous buffer, and how it is read back by piece or through a moving
 * cursor. Test packets carry bytes that count up, so a lost, swapped or shifted piece shows in a
 * plain comparison. The total size is set by FinishFrame, so the tests append, finish, and then
 * gather or read. The number of pool blocks in use tells whether every packet reference went back.
 */
#include "foundation/tests/assert_watch.h"
#include "streaming/client/streamdatabuffers.h"
#include "testing/transporttest.h"

#include <string>
#include <vector>

namespace
{

// Where the video payload starts in the test packets.
constexpr int32 k_nOffset = STREAM_HEADER_SIZE + 20;

// A packet whose payload behind k_nOffset is cub bytes counting up from ubFirst.
CStreamPacket *MakePacket(int32 cub, uint8 ubFirst, int32 nOffset = k_nOffset)
{
	CStreamPacket *pPacket = CStreamPacket::Create();
	EXPECT_NE(pPacket, nullptr);
	pPacket->Init(k_EStreamPacketTypeUnreliableMessage, 1, 2, 3);
	// The buffer has to hold everything up to nOffset as well as the payload, since nOffset is
	// counted from the start of the packet.
	pPacket->EnsureCapacity(nOffset + cub);
	EXPECT_TRUE(pPacket->SetDataSize(nOffset + cub));
	// The stretch between the stream header and the offset gets a filler value, so a read that
	// starts too early is noticed.
	memset(pPacket->GetData() + STREAM_HEADER_SIZE, 0xEE, size_t(nOffset - STREAM_HEADER_SIZE));
	// The value wraps after 255, so a piece of 1000 bytes from 0 runs through 0 to 255 nearly four
	// times.
	for (int32 i = 0; i < cub; ++i)
		pPacket->GetData()[nOffset + i] = uint8(ubFirst + i);
	// The caller owns one reference, which AppendPacketTakeOwnership takes over.
	return pPacket;
}

// Builds the bytes that MakePacket would produce for the same pairs, joined in order: {2, 5} and
// {1, 9} give 5, 6, 9.
std::vector<uint8> Expected(const std::vector<std::pair<int32, uint8>> &pieces)
{
	std::vector<uint8> out;
	for (auto [cub, ubFirst] : pieces)
		for (int32 i = 0; i < cub; ++i)
			out.push_back(uint8(ubFirst + i));
	return out;
}

class StreamDataBuffersTest : public CStreamTransportTest
{
protected:
	// The pool check of the base runs before the members go.
	void TearDown() override
	{
		m_buffers.Clear();
		CStreamTransportTest::TearDown();
	}

	// The frame of three pieces: 1000, 1200 and 300 payload bytes.
	void AppendThreePieces()
	{
		// Taken before the first packet is made, so later comparisons count only the blocks of
		// this frame.
		m_nBaseline = CStreamPacket::GetPoolBlocksInUse();
		for (auto [cub, ubFirst] : m_pieces)
			ASSERT_TRUE(m_buffers.AppendPacketTakeOwnership(MakePacket(cub, ubFirst), k_nOffset));
	}

	// Size and first byte of each piece, 2500 bytes in all. The first bytes differ, so pieces in
	// the wrong order are noticed.
	const std::vector<std::pair<int32, uint8>> m_pieces = {{1000, 0}, {1200, 100}, {300, 200}};
	CStreamDataBuffersVideoFrame m_buffers;
	int32 m_nBaseline = 0;
};

TEST_F(StreamDataBuffersTest, PacketFormCountsPiecesAndTotals)
{
	AppendThreePieces();
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nBaseline + 3);
	EXPECT_EQ(m_buffers.GetBufferCount(), 3);
	EXPECT_EQ(m_buffers.GetTotalSize(), 0) << "computed by FinishFrame";
	EXPECT_EQ(m_buffers.FinishFrame(), 2500);
	EXPECT_EQ(m_buffers.GetTotalSize(), 2500);

	std::vector<uint8> all;
	for (int32 i = 0; i < 3; ++i)
	{
		int32 cub = -1;
		// The size starts at -1, so the check also proves that the call writes it.
		const uint8 *pub = m_buffers.GetBuffer(i, &cub);
		ASSERT_NE(pub, nullptr);
		EXPECT_EQ(cub, m_pieces[size_t(i)].first);
		all.insert(all.end(), pub, pub + cub);
	}
	EXPECT_EQ(all, Expected(m_pieces));
	// One past the end, negative and far outside: each gives null, and the size is set to 0 and
	// not left as it was.
	for (int32 iBad : {3, -1, 1000})
	{
		int32 cub = -1;
		EXPECT_EQ(m_buffers.GetBuffer(iBad, &cub), nullptr);
		EXPECT_EQ(cub, 0);
	}

	m_buffers.Clear();
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nBaseline) << "every packet reference returned";
	// Without packets the object is back in its contiguous form, which counts as one piece even
	// when empty.
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
	EXPECT_EQ(m_buffers.GetTotalSize(), 0);
}

TEST_F(StreamDataBuffersTest, ReadCrossesPiecesAndEndsAtPieceBoundaries)
{
	AppendThreePieces();
	m_buffers.FinishFrame();
	const std::vector<uint8> all = Expected(m_pieces);
	std::vector<uint8> out(3000, 0x55);

	EXPECT_EQ(m_buffers.Read(out.data(), 1500), 1500); // 1000 + 500: piece 1, offset 500
	EXPECT_EQ(m_buffers.Read(out.data() + 1500, 700), 700); // to the end of piece 1: piece 2, offset 0
	int32 cubPiece2 = 0;
	// Looking at a piece does not move the read cursor: the next Read goes on at byte 2200.
	const uint8 *pubPiece2 = m_buffers.GetBuffer(2, &cubPiece2);
	EXPECT_EQ(m_buffers.Read(out.data() + 2200, 1), 1);
	EXPECT_EQ(out[2200], pubPiece2[0]) << "the cursor stood at the start of piece 2";
	// 1000 bytes are asked for, but 2500 - 2201 = 299 remain.
	EXPECT_EQ(m_buffers.Read(out.data() + 2201, 1000), 299) << "only what is left";
	EXPECT_EQ(m_buffers.Read(out.data(), 10), 0);
	out.resize(2500);
	EXPECT_EQ(out, all);

	m_buffers.ResetRead();
	std::vector<uint8> again(2500);
	EXPECT_EQ(m_buffers.Read(again.data(), 2500), 2500);
	EXPECT_EQ(again, all);
	EXPECT_EQ(m_buffers.Read(nullptr, 5), 0);
}

TEST_F(StreamDataBuffersTest, MakeContiguousGathersThePiecesBeforeZeroPadding)
{
	AppendThreePieces();
	m_buffers.FinishFrame();
	m_buffers.MakeContiguous();
	// The bytes were copied, so the packets are no longer needed and are released at once.
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nBaseline) << "the packets went back";
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
	EXPECT_EQ(m_buffers.GetTotalSize(), 2500);

	int32 cub = 0;
	const uint8 *pub = m_buffers.GetBuffer(0, &cub);
	ASSERT_EQ(cub, 2500);
	EXPECT_EQ(std::vector<uint8>(pub, pub + cub), Expected(m_pieces));
	// The 32 zero bytes lie behind the reported size, inside the buffer's capacity, and are not
	// counted in the total.
	EXPECT_EQ(std::vector<uint8>(pub + cub, pub + cub + 32), std::vector<uint8>(32, 0));

	CUtlBuffer *pContiguous = m_buffers.AccessContiguousBuffer();
	ASSERT_NE(pContiguous, nullptr);
	// 2500 + 32 bytes of padding fit into one step of 64 KiB.
	EXPECT_EQ(pContiguous->Capacity(), 65536);
	EXPECT_EQ(pContiguous->TellPut(), 2500);

	std::vector<uint8> out(2500);
	EXPECT_EQ(m_buffers.Read(out.data(), 2500), 2500);
	EXPECT_EQ(out, Expected(m_pieces));
}

TEST_F(StreamDataBuffersTest, ContiguousCapacityGrowsInWhole64KiBStepsWithRoomForThePadding)
{
	// The capacity is the total plus 32 bytes of padding, rounded up to a multiple of 65536. 65504
	// + 32 fills one step exactly, and one byte more needs a second; 131040 + 32 fills two. 200000
	// + 32 is more than three steps (196608), so it takes four.
	const struct
	{
		int32 cubTotal;
		int32 cubCapacity;
	} rgCases[] = {{1, 65536}, {65504, 65536}, {65505, 131072}, {131040, 131072}, {200000, 262144}};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.cubTotal);
		const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
		CStreamDataBuffersVideoFrame buffers;
		// Two pieces, so that the gathering really copies.
		const int32 cubFirst = c.cubTotal / 2;
		// For a total of 1 the first half is 0 bytes; that packet is refused and released, and the
		// second one carries the single byte.
		buffers.AppendPacketTakeOwnership(MakePacket(cubFirst, 1), k_nOffset);
		buffers.AppendPacketTakeOwnership(MakePacket(c.cubTotal - cubFirst, 2), k_nOffset);
		EXPECT_EQ(buffers.FinishFrame(), c.cubTotal);
		buffers.MakeContiguous();
		CUtlBuffer *pContiguous = buffers.AccessContiguousBuffer();
		ASSERT_NE(pContiguous, nullptr);
		EXPECT_EQ(pContiguous->Capacity(), c.cubCapacity);
		EXPECT_EQ(pContiguous->TellPut(), c.cubTotal);
		const uint8 *pubPad = pContiguous->Base() + c.cubTotal;
		EXPECT_EQ(std::vector<uint8>(pubPad, pubPad + 32), std::vector<uint8>(32, 0));
		EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline);
	}
}

TEST_F(StreamDataBuffersTest, ContiguousFormOnlyGetsItsPadding)
{
	CUtlBuffer *pContiguous = m_buffers.AccessContiguousBuffer();
	ASSERT_NE(pContiguous, nullptr);
	const std::string sGarbage(100, '\xFF');
	pContiguous->Put(sGarbage.data(), int32(sGarbage.size()));
	// Going back to 5 leaves bytes 5 to 99 at 0xFF in memory, so the zeros found there later can
	// only have been written by MakeContiguous.
	pContiguous->SeekPut(CUtlBuffer::SEEK_HEAD, 5);
	EXPECT_EQ(m_buffers.FinishFrame(), 5);
	const int32 cubCapacity = pContiguous->Capacity();

	m_buffers.MakeContiguous();
	EXPECT_EQ(pContiguous->TellPut(), 5);
	EXPECT_EQ(pContiguous->Capacity(), cubCapacity);
	const uint8 *pub = pContiguous->Base();
	EXPECT_EQ(std::vector<uint8>(pub, pub + 5), std::vector<uint8>(5, 0xFF));
	EXPECT_EQ(std::vector<uint8>(pub + 5, pub + 37), std::vector<uint8>(32, 0));
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
	int32 cub = 0;
	// Data that is already contiguous is not moved, so pointers into the buffer stay good.
	EXPECT_EQ(m_buffers.GetBuffer(0, &cub), pub);
	EXPECT_EQ(cub, 5);

	// Clear keeps the memory for the next frame.
	m_buffers.Clear();
	EXPECT_EQ(pContiguous->TellPut(), 0);
	EXPECT_EQ(pContiguous->Capacity(), cubCapacity);
}

TEST_F(StreamDataBuffersTest, EmptyFrameIsOneEmptyPiece)
{
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
	int32 cub = -1;
	m_buffers.GetBuffer(0, &cub);
	EXPECT_EQ(cub, 0);
	// A value that must survive, since a read of nothing may not touch the destination.
	uint8 ub = 0x77;
	EXPECT_EQ(m_buffers.Read(&ub, 1), 0);
	EXPECT_EQ(ub, 0x77);
	EXPECT_EQ(m_buffers.FinishFrame(), 0);
	m_buffers.MakeContiguous();
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
}

TEST_F(StreamDataBuffersTest, PacketWithoutPayloadIsReleasedAtOnce)
{
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	// The packet ends at k_nOffset + 10, so the first offset leaves no payload, the second lies
	// past the end and the third is negative. Ownership passes even when the packet is refused, so
	// the caller must not release it again.
	for (int32 nOffset : {k_nOffset + 10, k_nOffset + 11, -1})
	{
		CStreamPacket *pPacket = MakePacket(10, 0);
		EXPECT_FALSE(m_buffers.AppendPacketTakeOwnership(pPacket, nOffset)) << nOffset;
		EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline);
	}
	EXPECT_FALSE(m_buffers.AppendPacketTakeOwnership(nullptr, 0));
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
	EXPECT_EQ(m_buffers.FinishFrame(), 0);

	// One byte behind the offset is a piece.
	EXPECT_TRUE(m_buffers.AppendPacketTakeOwnership(MakePacket(10, 0), k_nOffset + 9));
	EXPECT_EQ(m_buffers.FinishFrame(), 1);
}

TEST_F(StreamDataBuffersTest, FrameThatWouldMixTheFormsIsRefused)
{
	// Records failed assertions, so the test can compare their text.
	CAssertWatch watch;
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	// Packets held: no contiguous buffer.
	ASSERT_TRUE(m_buffers.AppendPacketTakeOwnership(MakePacket(10, 0), k_nOffset));
	EXPECT_EQ(m_buffers.AccessContiguousBuffer(), nullptr);
	EXPECT_EQ(CAssertWatch::Get(), (std::vector<std::string>{"Assertion Failed: m_vecPackets.Count() == 0"}));
	// Releasing the packets takes the object back to the contiguous form, which the second half
	// needs.
	m_buffers.Clear();

	// Contiguous data: no packet.
	CAssertWatch::Clear();
	m_buffers.AccessContiguousBuffer()->Put("abc", 3);
	EXPECT_FALSE(m_buffers.AppendPacketTakeOwnership(MakePacket(10, 0), k_nOffset));
	EXPECT_EQ(CAssertWatch::Get(), (std::vector<std::string>{"Assertion Failed: m_bufContiguous.TellPut() == 0"}));
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline);
	// The refused packet left the three bytes already written as they were.
	EXPECT_EQ(m_buffers.FinishFrame(), 3);
	EXPECT_EQ(m_buffers.GetBufferCount(), 1);
}

TEST_F(StreamDataBuffersTest, DestructorReleasesHeldPackets)
{
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	{
		// There is no Clear here: the end of the scope alone has to give the 40 packets back.
		CStreamDataBuffersVideoFrame buffers;
		for (int i = 0; i < 40; ++i)
			buffers.AppendPacketTakeOwnership(MakePacket(100, uint8(i)), k_nOffset);
		EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline + 40);
	}
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline);
}

} // namespace
