/*
 * Follows video packets from their arrival to the finished H.264 frame: synchronisation, gaps,
 * group order, escaping, decryption, the jitter delay and the backlog limits. Feed hands in one
 * packet and advances the sequence number, OnThink puts frames together from the waiting packets,
 * and the final step of the test decoder keeps the bytes. The recording session counts lost-data
 * requests and notes the result of each completed frame. Time comes from a test clock, so delays
 * pass only when a test moves it.
 */
#include "common/crypto.h"
#include "streaming/client/streamdecodervideo.h"
#include "streaming/client/tests/videodecodertest.h"
#include "testing/logcapture.h"
#include "testing/transporttest.h"

#include <random>
#include <string>
#include <vector>

namespace
{

typedef std::vector<uint8> Bytes;

// The H.264 rebuild with a final step that keeps each decoded frame's bytes.
class CTestVideoDecoder : public CStreamDecoderH264
{
public:
	explicit CTestVideoDecoder(IVideoDecoderSession *pSession) : CStreamDecoderH264(nullptr, nullptr, pSession) {}
	const char *GetName() override { return "CTestVideoDecoder"; }
	void FinalDecode(uint16 unFrameID, uint32, IStreamDataBuffers *pBuffers) override
	{
		Bytes bytes(size_t(pBuffers->GetTotalSize()));
		// Reads from the first byte wherever the cursor stands, so the record holds the whole
		// frame.
		pBuffers->ResetRead();
		const int32 cubRead = pBuffers->Read(bytes.data(), int32(bytes.size()));
		// Cuts the record to what was really read, and to nothing if the read fails, so a short
		// read shows up as a mismatch.
		bytes.resize(size_t(cubRead > 0 ? cubRead : 0));
		m_vecDecoded.emplace_back(unFrameID, bytes);
	}
	std::vector<uint16> DecodedIDs() const
	{
		std::vector<uint16> out;
		for (const auto &decoded : m_vecDecoded)
			out.push_back(decoded.first);
		return out;
	}
	std::vector<std::pair<uint16, Bytes>> m_vecDecoded;
};

constexpr uint8 k_Sync = CStreamDecoderVideo::k_VideoFlagSyncPoint;
constexpr uint8 k_End = CStreamDecoderVideo::k_VideoFlagFrameEnd;
constexpr uint8 k_GroupEnd = CStreamDecoderVideo::k_VideoFlagGroupEnd;

// A new decoder waits for a synchronisation point, so most tests begin with a packet that carries
// k_Sync.
class VideoDecoderTest : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		m_pClock = std::make_unique<CTestStreamClock>(0x100000);
		m_pDecoder = std::make_unique<CTestVideoDecoder>(&m_Session);
	}
	void TearDown() override
	{
		// The decoder may still hold packets, and the base checks the packet pool in its TearDown,
		// so the decoder has to go first.
		m_pDecoder.reset();
		m_pClock.reset();
		CStreamTransportTest::TearDown();
	}
	// One packet; the sequence runs on by itself.
	void Feed(uint16 unFrameID, uint8 unFlags, Bytes payload = { 0xAA }, uint16 unGroupStart = 0,
	          uint16 unIndex = 0, uint32 unTimestamp = 0)
	{
		// A timestamp of 0 stands for the current test time, so 0 itself cannot be passed on. The
		// sequence number is 16 bits wide and wraps from 65535 to 0.
		FeedVideoPacket(*m_pDecoder, unFrameID, unTimestamp ? unTimestamp : m_pClock->Now(),
		                { m_unSequence++, unFlags, unGroupStart, unIndex, std::move(payload) });
	}
	void ThinkAll()
	{
		// OnThink returns 1 as long as something is left to do. A frame held by the jitter delay
		// would keep it at 1 for ever while the test clock stands still, hence the limit of 100.
		for (int i = 0; i < 100 && m_pDecoder->OnThink() == 1; ++i)
		{
		}
	}

	CLogCapture m_Log;
	std::unique_ptr<CTestStreamClock> m_pClock;
	CRecordingVideoSession m_Session;
	std::unique_ptr<CTestVideoDecoder> m_pDecoder;
	// Number of the next packet; tests set it by hand to make a gap or to reach the wrap.
	uint16 m_unSequence = 0;
};

// ---------------------------------------------------------------------------------------------
// Escaping

struct EscapeCase_t
{
	const char *m_pszName;
	std::vector<std::pair<uint8, Bytes>> m_Packets; // flags (frame end added to the last), payload
	Bytes m_Expected;
};

TEST_F(VideoDecoderTest, RebuildsAndEscapesNALPayloads)
{
	// Flags 0x03 put the start code 00 00 00 01 in front and copy three bytes unchanged; 0x02 only
	// escapes. After two zeros, a byte of 3 or less gets a 03 in front of it. In the first case 65
	// 88 84 goes through as it is, then 00 00 01 02 becomes 00 00 03 01 02. The zeros may lie in
	// the raw bytes or in the packet before. The start code of a new NAL unit is never escaped, as
	// the last case shows.
	const std::vector<EscapeCase_t> cases = {
		{ "header, two raw bytes, escaped rest", { { 0x03, { 0x65, 0x88, 0x84, 0x00, 0x00, 0x01, 0x02 } } },
		  { 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01, 0x02 } },
		{ "00 00 00", { { 0x02, { 0x00, 0x00, 0x00 } } }, { 0x00, 0x00, 0x03, 0x00 } },
		{ "00 00 03", { { 0x02, { 0x00, 0x00, 0x03 } } }, { 0x00, 0x00, 0x03, 0x03 } },
		{ "00 00 04", { { 0x02, { 0x00, 0x00, 0x04 } } }, { 0x00, 0x00, 0x04 } },
		{ "one-byte payload", { { 0x03, { 0x67 } } }, { 0x00, 0x00, 0x00, 0x01, 0x67 } },
		{ "two-byte payload", { { 0x03, { 0x67, 0x00 } } }, { 0x00, 0x00, 0x00, 0x01, 0x67, 0x00 } },
		{ "raw bytes count for the look-back", { { 0x03, { 0x65, 0x00, 0x00, 0x00 } } },
		  { 0x00, 0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x03, 0x00 } },
		{ "continuation across packets",
		  { { 0x03, { 0x65, 0x11, 0x22, 0x00, 0x00 } }, { 0x02, { 0x01, 0x05 } } },
		  { 0x00, 0x00, 0x00, 0x01, 0x65, 0x11, 0x22, 0x00, 0x00, 0x03, 0x01, 0x05 } },
		{ "one zero each side of a packet edge", { { 0x02, { 0x00 } }, { 0x02, { 0x00, 0x02 } } },
		  { 0x00, 0x00, 0x03, 0x02 } },
		{ "escaped data then a new NAL unit", { { 0x02, { 0x00, 0x00 } }, { 0x03, { 0x41, 0x00 } } },
		  { 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41, 0x00 } },
	};
	uint16 unFrameID = 0;
	for (const EscapeCase_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszName);
		m_pDecoder->m_vecDecoded.clear();
		for (size_t i = 0; i < c.m_Packets.size(); ++i)
		{
			uint8 unFlags = c.m_Packets[i].first;
			// Each case is a frame of its own: its first packet is a synchronisation point, so it
			// does not depend on the case before, and its last one ends the frame.
			if (i == 0)
				unFlags |= k_Sync;
			if (i + 1 == c.m_Packets.size())
				unFlags |= k_End;
			Feed(unFrameID, unFlags, c.m_Packets[i].second);
		}
		ThinkAll();
		ASSERT_EQ(m_pDecoder->m_vecDecoded.size(), 1u);
		EXPECT_EQ(m_pDecoder->m_vecDecoded[0].second, c.m_Expected);
		++unFrameID;
	}
}

TEST(CopyAndEscapeNAL, ReserveSizeAndBothCopiersAgree)
{
	// Both values fit n + n / 2 + 5: 1000 + 500 + 5 = 1505. The half is for data that is all
	// zeros, where two source bytes become three.
	EXPECT_EQ(CStreamDecoderH264::EscapeReserveSize(1000), 1505);
	EXPECT_EQ(CStreamDecoderH264::EscapeReserveSize(0), 5);

	// Worst case output: every third byte escaped stays within the reserve.
	std::mt19937 rng(1234);
	for (int nZeroPercent : { 0, 50, 95, 100 })
	{
		// 15, 16 and 17 lie around a block of 16 bytes, and 4099 leaves a tail of 3, so a copier
		// that works in blocks has to get its edges right.
		for (int32 cub : { 1, 15, 16, 17, 100, 4099 })
		{
			Bytes src(static_cast<size_t>(cub));
			// The values that are not forced to zero run from 0 to 5, on both sides of the limit
			// of 3 for escaping.
			for (uint8 &ub : src)
				ub = int(rng() % 100) < nZeroPercent ? 0 : uint8(rng() % 6);
			// The number of zero bytes already written before this data; with 2, the very first
			// byte may need an escape.
			for (int nZerosBefore = 0; nZerosBefore <= 2; ++nZerosBefore)
			{
				Bytes plain(static_cast<size_t>(CStreamDecoderH264::EscapeReserveSize(cub)));
				Bytes simd(plain.size());
				const int32 cubPlain = int32(
					CStreamDecoderH264::CopyAndEscapeNALFrom(plain.data(), src.data(), cub, nZerosBefore) - plain.data());
				const int32 cubSimd = int32(
					CStreamDecoderH264::CopyAndEscapeNALFrom_SIMD(simd.data(), src.data(), cub, nZerosBefore) -
					simd.data());
				ASSERT_EQ(cubPlain, cubSimd);
				// Checks the size against the reserve before the bytes are compared.
				ASSERT_LE(cubPlain, int32(plain.size()));
				EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + cubPlain, simd.begin()));
			}
		}
	}
	// The pointer form reads the two bytes before the destination.
	uint8 rgub[8] = { 0x00, 0x00 };
	const uint8 rgubSrc[] = { 0x01 };
	// The two zeros in front make 01 need an escape, so one source byte becomes 03 01, and the
	// returned pointer stands behind both.
	EXPECT_EQ(CStreamDecoderH264::CopyAndEscapeNAL(rgub + 2, rgubSrc, 1), rgub + 4);
	EXPECT_EQ(rgub[2], 0x03);
	EXPECT_EQ(rgub[3], 0x01);
}

// ---------------------------------------------------------------------------------------------
// Synchronisation, sequences and lost data

TEST_F(VideoDecoderTest, DropsUntilFirstSyncPointAndReportsSkippedFrames)
{
	for (uint16 unID = 0; unID < 5; ++unID)
		Feed(unID, k_End);
	ThinkAll();
	EXPECT_TRUE(m_pDecoder->m_vecDecoded.empty());
	// While the decoder waits for its first synchronisation point, the dropped frames are not
	// reported yet; that happens when frame 5 arrives.
	EXPECT_TRUE(m_Session.m_vecComplete.empty());

	Feed(5, k_Sync | k_End);
	ThinkAll();
	EXPECT_EQ(m_Session.CompletedWith(k_EStreamFrameResultDroppedReset), (std::vector<uint16>{ 0, 1, 2, 3, 4 }));
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 5 }));
	EXPECT_EQ(m_Session.m_vecEvents.size(), 2u);
}

TEST_F(VideoDecoderTest, SequenceGapsAndWrap)
{
	m_unSequence = 65534;
	Feed(0, k_Sync | k_End);
	Feed(1, k_End); // 65535
	Feed(2, k_End); // 0: no gap
	ThinkAll();
	EXPECT_EQ(m_Session.m_nDataLost, 0);
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 0, 1, 2 }));

	m_unSequence = 5; // expected 1
	Feed(3, k_End);
	// The gap is noticed while the packet is handed in; no think step has run since.
	EXPECT_EQ(m_Session.m_nDataLost, 1);
	EXPECT_EQ(m_Log.Count("Got video sequence 5, expected 1, sending lost data notification"), 1);
	EXPECT_TRUE(m_pDecoder->BWaitingForKeyframe());
	// This packet follows the last one without a gap, but it is dropped all the same, because the
	// decoder now waits for a synchronisation point.
	Feed(4, k_End);
	ThinkAll();
	EXPECT_EQ(m_pDecoder->DecodedIDs().size(), 3u);

	// A gap just before a synchronisation point is not reported.
	m_unSequence = 40;
	Feed(6, k_Sync | k_End);
	ThinkAll();
	EXPECT_EQ(m_Session.m_nDataLost, 1);
	// No packet of frame 5 was ever fed. It is still reported, because every id between the last
	// decoded frame, 2, and the new start, 6, counts as dropped.
	EXPECT_EQ(m_Session.CompletedWith(k_EStreamFrameResultDroppedReset), (std::vector<uint16>{ 3, 4, 5 }));
	EXPECT_EQ(m_pDecoder->DecodedIDs().back(), 6);
}

TEST_F(VideoDecoderTest, RepeatsTheRequestAtMostEvery100msAndOnlyWhilePacketsArrive)
{
	m_pClock->Set(GetStreamTimestampFromMS(5000));
	m_pDecoder->StopDecoding(); // waiting, last request now
	for (int t = 0; t <= 350; t += 10)
	{
		Feed(1, k_End);
		m_pClock->AdvanceMS(10);
	}
	// Sent when more than 100 ms have passed: at 110, 220 and 330 ms after the stop.
	EXPECT_EQ(m_Session.m_nDataLost, 3);
	EXPECT_EQ(m_Log.Count("Didn't get keyframe, resending lost data notification"), 3);
	m_pClock->AdvanceMS(1000);
	// More than a second has passed, but a think step alone sends nothing; the next packet does.
	m_pDecoder->OnThink();
	EXPECT_EQ(m_Session.m_nDataLost, 3);
	Feed(1, k_End);
	EXPECT_EQ(m_Session.m_nDataLost, 4);
}

// ---------------------------------------------------------------------------------------------
// Group ordering

TEST_F(VideoDecoderTest, GroupOrdering)
{
	struct Packet_t
	{
		uint16 m_unGroupStart, m_unIndex;
		uint8 m_unFlags;
		uint8 m_ubByte;
	};
	struct Case_t
	{
		const char *m_pszName;
		std::vector<Packet_t> m_Packets;
		Bytes m_Expected; // one byte per packet as appended
	};
	// A group that ends at index 2 makes 3 the next expected group start, which is what the third
	// packet of the first case carries. The second case feeds the same packets in another order
	// and must give the same bytes.
	const std::vector<Case_t> cases = {
		{ "in order", { { 0, 1, 0, 1 }, { 0, 2, k_GroupEnd, 2 }, { 3, 3, k_GroupEnd | k_End, 3 } }, { 1, 2, 3 } },
		// A later group's packet that arrives first goes behind the earlier group.
		{ "out of order", { { 3, 3, k_GroupEnd | k_End, 3 }, { 0, 1, 0, 1 }, { 0, 2, k_GroupEnd, 2 } }, { 1, 2, 3 } },
		{ "index 0 takes no part", { { 0, 0, k_GroupEnd, 1 }, { 0, 0, 0, 2 }, { 0, 1, k_GroupEnd | k_End, 3 } },
		  { 1, 2, 3 } },
	};
	uint16 unFrameID = 10;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszName);
		m_pDecoder->m_vecDecoded.clear();
		// A frame of one byte that synchronises the decoder; it becomes entry 0 of the record, and
		// the frame under test entry 1.
		Feed(unFrameID++, k_Sync | k_End, { 0xEE });
		for (const Packet_t &p : c.m_Packets)
			Feed(unFrameID, p.m_unFlags, { p.m_ubByte }, p.m_unGroupStart, p.m_unIndex);
		ThinkAll();
		ASSERT_EQ(m_pDecoder->m_vecDecoded.size(), 2u);
		EXPECT_EQ(m_pDecoder->m_vecDecoded[1].second, c.m_Expected);
		// The next frame expects group start 0 again.
		Feed(++unFrameID, k_GroupEnd | k_End, { 9 }, 0, 1);
		ThinkAll();
		ASSERT_EQ(m_pDecoder->m_vecDecoded.size(), 3u);
		++unFrameID;
	}
}

TEST_F(VideoDecoderTest, WrongGroupStartStopsTheWalkUntilItsPredecessorsArrive)
{
	Feed(0, k_Sync | k_End);
	// Start 3 is not the expected 0, so the frame must not be finished, although its end flag is
	// already there.
	Feed(1, k_GroupEnd | k_End, { 3 }, 3, 3);
	ThinkAll();
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 0 }));
	// The packet is kept and not dropped, because those before it may still come.
	EXPECT_EQ(m_pDecoder->GetPartialFrameCount(), 1);

	Feed(1, 0, { 1 }, 0, 1);
	// This ends the group at index 2, so 3 is expected next, and the packet that has been waiting
	// fits.
	Feed(1, k_GroupEnd, { 2 }, 0, 2);
	ThinkAll();
	ASSERT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 0, 1 }));
	EXPECT_EQ(m_pDecoder->m_vecDecoded[1].second, (Bytes{ 1, 2, 3 }));
}

// ---------------------------------------------------------------------------------------------
// Jitter gate and overflow

void TrainDelay(CStreamDecoderVideo &decoder, uint32 unDelayMS)
{
	CFastFrameStats stats;
	// Any start will do, since only the distance to the receive time counts.
	const uint32 unStart = 0x1000;
	// One tick more, so the delay does not round down below whole milliseconds.
	stats.SetEventTimestamp(k_EStreamFrameEventRecv, unStart + GetStreamTimestampFromMS(unDelayMS) + 1);
	// The same delay is given 60 times so that the tracker settles on it; the check below makes
	// sure that it did, because the callers rely on the exact value.
	for (int i = 0; i < 60; ++i)
		decoder.GetJitterTracker().Update(&stats, unStart);
	ASSERT_EQ(decoder.GetJitterTracker().GetDeliveryDelay(), int32(unDelayMS));
}

TEST_F(VideoDecoderTest, JitterGateHoldsTheReadyFrameAndEverythingBehindIt)
{
	TrainDelay(*m_pDecoder, 40);
	const uint32 unStart = m_pClock->Now();
	Feed(0, k_Sync | k_End, { 1 }, 0, 0, unStart);
	Feed(1, k_End, { 2 }, 0, 0, unStart);
	EXPECT_EQ(m_pDecoder->OnThink(), 1);
	EXPECT_EQ(m_pDecoder->OnThink(), 1);
	EXPECT_TRUE(m_pDecoder->m_vecDecoded.empty());
	// Frame 0 has left the list and is ready, so only the packet of frame 1 is still in it.
	EXPECT_EQ(m_pDecoder->GetPartialFrameCount(), 1);

	// One millisecond past the trained delay of 40, counted from the timestamp that both frames
	// share.
	m_pClock->AdvanceMS(41);
	// Each think step decodes one frame at most. It returns 1 because frame 1 is still there, and
	// -1 below when nothing is left.
	EXPECT_EQ(m_pDecoder->OnThink(), 1);
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 0 }));
	EXPECT_EQ(m_pDecoder->OnThink(), -1);
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 0, 1 }));
}

TEST_F(VideoDecoderTest, SyncPointWhileAFrameWaitsReportsItDropped)
{
	TrainDelay(*m_pDecoder, 40);
	Feed(0, k_Sync | k_End);
	EXPECT_EQ(m_pDecoder->OnThink(), 1);
	ASSERT_TRUE(m_pDecoder->BFrameReady());
	Feed(1, k_Sync | k_End);
	// The waiting frame is given up as soon as the synchronisation point is handed in, before the
	// next think step.
	EXPECT_FALSE(m_pDecoder->BFrameReady());
	EXPECT_EQ(m_Session.CompletedWith(k_EStreamFrameResultDroppedReset), (std::vector<uint16>{ 0 }));
	// Goes past the delay, so frame 0 would be decoded here if it had only been hidden.
	m_pClock->AdvanceMS(50);
	ThinkAll();
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 1 }));
}

TEST_F(VideoDecoderTest, OverflowLimitFollowsTheDeliveryDelay)
{
	for (uint32 unDelay : { 0u, 40u })
	{
		SCOPED_TRACE(unDelay);
		// Each round needs a fresh decoder, since the first one ends in overflow and the second
		// needs its own trained delay.
		m_pDecoder = std::make_unique<CTestVideoDecoder>(&m_Session);
		m_Session.m_nDataLost = 0;
		if (unDelay)
			TrainDelay(*m_pDecoder, unDelay);
		// Gives 100 ms without a delay and 180 ms with a delay of 40.
		const uint32 unLimitMS = 2 * (unDelay + 50);
		const uint32 unBase = m_pClock->Now();
		Feed(0, k_Sync, { 1 }, 0, 0, unBase);
		// A packet that waits for a predecessor keeps the list from draining.
		Feed(1, k_End, { 1 }, 5, 6, unBase);
		// The timestamps in the list now span exactly the limit, which is still allowed; the
		// packet below lies 1 ms further and causes the overflow.
		Feed(2, k_End, { 1 }, 0, 0, unBase + GetStreamTimestampFromMS(unLimitMS));
		m_pDecoder->OnThink();
		EXPECT_FALSE(m_pDecoder->BOverflow());
		Feed(3, k_End, { 1 }, 0, 0, unBase + GetStreamTimestampFromMS(unLimitMS + 1));
		m_pDecoder->OnThink();
		EXPECT_TRUE(m_pDecoder->BOverflow());
		EXPECT_EQ(m_Session.m_nDataLost, 1);
		// The log is not cleared between the rounds, so the second one finds two lines.
		EXPECT_EQ(m_Log.Count("requesting keyframe synchronization"), unDelay ? 2 : 1);
	}
}

TEST_F(VideoDecoderTest, FullBacklogFlushesAndAsksForAKeyframe)
{
	// Waits for a group start that never comes, so nothing behind it can leave the list and each
	// further packet adds to the count.
	Feed(0, k_Sync, { 1 }, 5, 6);
	for (int i = 1; i < CStreamDecoderVideo::k_nMaxPartialPackets; ++i)
		Feed(0, 0, { 1 });
	EXPECT_EQ(m_pDecoder->GetPartialFrameCount(), CStreamDecoderVideo::k_nMaxPartialPackets);
	// A list that is exactly full is still accepted; only the packet after that flushes it.
	EXPECT_EQ(m_Session.m_nDataLost, 0);
	Feed(0, 0, { 1 });
	EXPECT_EQ(m_pDecoder->GetPartialFrameCount(), 0);
	EXPECT_TRUE(m_pDecoder->BWaitingForKeyframe());
	EXPECT_EQ(m_Session.m_nDataLost, 1);
	EXPECT_EQ(m_Log.Count("is full, requesting keyframe synchronization"), 1);
}

TEST_F(VideoDecoderTest, FullBacklogWhileAFrameWaitsReportsItDroppedAndDecodesNothing)
{
	TrainDelay(*m_pDecoder, 40);
	Feed(0, k_Sync | k_End);
	EXPECT_EQ(m_pDecoder->OnThink(), 1);
	ASSERT_TRUE(m_pDecoder->BFrameReady());
	// The loop runs to the limit inclusive: the list is filled first, and the last packet
	// overflows it. Frame 0 is not in the list any more, it stands ready behind the jitter delay.
	for (int i = 0; i <= CStreamDecoderVideo::k_nMaxPartialPackets; ++i)
		Feed(1, 0, { 1 });
	EXPECT_EQ(m_Log.Count("is full, requesting keyframe synchronization"), 1);
	EXPECT_FALSE(m_pDecoder->BFrameReady());
	EXPECT_EQ(m_Session.CompletedWith(k_EStreamFrameResultDroppedReset), (std::vector<uint16>{ 0 }));
	m_pClock->AdvanceMS(50);
	ThinkAll();
	EXPECT_TRUE(m_pDecoder->m_vecDecoded.empty()) << "an empty frame went to the final decode";
}

// ---------------------------------------------------------------------------------------------
// Encryption and hostile packets

TEST_F(VideoDecoderTest, DecryptsInPlace)
{
	const uint8 rgubKey[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
	// The decoder takes its key from the session, so the token must be there before the packet is
	// handed in.
	m_Session.m_bufToken.Put(rgubKey, sizeof(rgubKey));
	const Bytes plain = { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0 };
	Bytes cipher(32);
	// Holds the room in the output on entry and the encrypted size on return.
	uint32 cubCipher = uint32(cipher.size());
	const uint8 rgubIV[16] = {};
	ASSERT_TRUE(CCrypto::SymmetricEncryptWithIV(plain.data(), uint32(plain.size()), rgubIV, 16, cipher.data(),
	                                            &cubCipher, rgubKey, sizeof(rgubKey)));
	ASSERT_EQ(cubCipher, 16u); // 4 bytes of padding
	cipher.resize(cubCipher);

	CStreamFrame frame;
	MakeVideoFrame(frame, 0, m_pClock->Now(),
	               { 0, uint8(k_Sync | k_End | CStreamDecoderVideo::k_VideoFlagEncrypted), 0, 0, cipher });
	// Calls the decoder directly, so the test still has the frame and can look at it afterwards.
	m_pDecoder->DecodeFrame(frame);
	// 7 header bytes and 12 bytes of plain data: the frame shrinks by the 4 bytes of padding.
	EXPECT_EQ(frame.GetFrameDataSize(), 7u + 12u);
	ThinkAll();
	ASSERT_EQ(m_pDecoder->m_vecDecoded.size(), 1u);
	EXPECT_EQ(m_pDecoder->m_vecDecoded[0].second, plain);
}

TEST_F(VideoDecoderTest, HostilePacketsAreDroppedWithALogLine)
{
	const uint8 rgubKey[16] = { 7 };
	// With a token set, the encrypted cases get as far as the decryption and fail there.
	m_Session.m_bufToken.Put(rgubKey, sizeof(rgubKey));
	const uint8 unEnc = CStreamDecoderVideo::k_VideoFlagEncrypted;
	struct Case_t
	{
		const char *m_pszName;
		Bytes m_FrameData; // whole frame data, header included
		const char *m_pszLog;
		bool m_bKeyframeWanted;
	};
	// The header takes 7 bytes, with the flags in the third. The encrypted cases fail for three
	// reasons: no data at all, 3 bytes that do not make a block of 16, and a full block whose
	// padding is wrong.
	const std::vector<Case_t> cases = {
		{ "empty", {}, "shorter than its header", false },
		{ "six bytes", { 1, 0, k_Sync, 0, 0, 0 }, "shorter than its header", false },
		{ "encrypted, empty", { 0, 0, uint8(k_Sync | k_End | unEnc), 0, 0, 0, 0 }, "failed to decrypt", true },
		{ "encrypted, not a block", { 0, 0, uint8(k_Sync | k_End | unEnc), 0, 0, 0, 0, 1, 2, 3 }, "failed to decrypt",
		  true },
		{ "encrypted, bad padding",
		  { 0, 0, uint8(k_Sync | k_End | unEnc), 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 },
		  "failed to decrypt", true },
		{ "NAL header with no payload", { 0, 0, uint8(k_Sync | k_End | 0x03), 0, 0, 0, 0 }, "NAL header flag and no payload",
		  false },
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszName);
		m_pDecoder = std::make_unique<CTestVideoDecoder>(&m_Session);
		m_Session.m_nDataLost = 0;
		m_Log.Clear();
		CStreamFrame frame;
		frame.SetMessage(3, k_EStreamDataPacket);
		frame.SetFrame(0, m_pClock->Now());
		ASSERT_TRUE(frame.Resize(uint32(c.m_FrameData.size())));
		// An empty vector may return a null pointer, which must not be given to memcpy.
		if (!c.m_FrameData.empty())
			memcpy(frame.GetFrameData(), c.m_FrameData.data(), c.m_FrameData.size());
		m_pDecoder->DecodeFrame(frame);
		ThinkAll();
		EXPECT_EQ(m_Log.Count(c.m_pszLog), 1);
		EXPECT_EQ(m_Session.m_nDataLost, c.m_bKeyframeWanted ? 1 : 0);
		// Packets shorter than 7 bytes are dropped before their flags count, so the new decoder
		// goes on waiting as it did from the start. A failed decryption makes it wait again. The
		// NAL case has passed its synchronisation point, so it does not wait.
		EXPECT_EQ(m_pDecoder->BWaitingForKeyframe(), c.m_bKeyframeWanted || c.m_FrameData.size() < 7);
		// A frame may still be completed, but none of the dropped data may be in it.
		for (const auto &decoded : m_pDecoder->m_vecDecoded)
			EXPECT_TRUE(decoded.second.empty());
	}
}

TEST_F(VideoDecoderTest, AfterStopPacketsAreDroppedAndTheFirstRequestWaits100ms)
{
	Feed(0, k_Sync | k_End);
	ThinkAll();
	// Has no end flag, so the packet is still in the list when decoding stops, and the stop has to
	// remove it.
	Feed(1, 0);
	m_pDecoder->StopDecoding();
	EXPECT_EQ(m_pDecoder->GetPartialFrameCount(), 0);
	Feed(2, k_End);
	// Exactly 100 ms after the stop is not enough; the request goes out with the first packet
	// after more than 100, here at 101.
	m_pClock->AdvanceMS(100);
	Feed(3, k_End);
	ThinkAll();
	EXPECT_EQ(m_Session.m_nDataLost, 0);
	m_pClock->AdvanceMS(1);
	Feed(4, k_End);
	EXPECT_EQ(m_Session.m_nDataLost, 1);
	EXPECT_EQ(m_pDecoder->DecodedIDs(), (std::vector<uint16>{ 0 }));
}

} // namespace
