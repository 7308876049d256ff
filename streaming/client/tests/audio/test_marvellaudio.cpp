/*
 * Tests the audio back-end from packet to output frame without threads or a sound device. Start
 * builds it against the fake library, Feed passes one packet to DecodeFrame, and OnThink plays
 * what is due; the results are then read from the fake's submitted frames and from the frame ids
 * that CWatchedAudio records. At 48000 Hz stereo an output frame is 10 ms, which is 480 samples of
 * 2 channels and 2 bytes, or 1920 bytes. Many tests report 480 queued samples so that no extra
 * frame of zeros is played first.
 */
#include "fakepnaudio.h"
#include "streaming/client/marvellaudio.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/streamclock.h"
#include "testing/fakeplayer.h"

#include <gtest/gtest.h>
#include <opus_multistream.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace
{
// The back-end with the session's statistics recorded instead.
class CWatchedAudio : public CMarvellAudio
{
public:
	using CMarvellAudio::CMarvellAudio;
	std::vector<uint16> m_vecLost;
	std::vector<uint16> m_vecDisplayed;

protected:
	CFastFrameStats *GetFrameStats(uint16) override { return nullptr; }
	void RecordFrameEvent(uint16, EStreamFrameEvent) override {}
	// Keeps the ids in the order they are reported, so the tests check order and repeats as well
	// as presence. Other results are ignored.
	void RecordFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		if (eResult == k_EStreamFrameResultDroppedNetworkLost)
			m_vecLost.push_back(unFrameID);
		else if (eResult == k_EStreamFrameResultDisplayed)
			m_vecDisplayed.push_back(unFrameID);
	}
};

// Far enough from zero that a test can step back from it without the timestamp wrapping.
constexpr uint32 k_unStart = 0x10000000u;

class MarvellAudio : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ResetFakePNAudio();
		m_pClient = std::make_unique<CStreamClient>();
		m_pPlayer = std::make_unique<CRecordingStreamPlayer>(m_pClient.get());
	}
	void TearDown() override
	{
		// The back-end goes first: it holds a plain pointer to the player, and its handles must be
		// freed before the live count is checked.
		m_pAudio.reset();
		// The session talks to its player as it goes.
		m_pClient.reset();
		m_pPlayer.reset();
		EXPECT_EQ(FakePNAudio().m_nLiveHandles, 0);
	}

	// The reference is good until m_pAudio is reset or Start is called again. Canned answers of
	// the fake that matter at start-up, such as the input format, have to be set before this call.
	CWatchedAudio &Start(EStreamAudioCodec eCodec, int nRate = 48000, int nChannels = 2)
	{
		m_pAudio = std::make_unique<CWatchedAudio>(nullptr, m_pPlayer.get(), eCodec, nRate, nChannels);
		// Decoded and thought on the test's thread.
		m_pAudio->SetUseThreads(false);
		CUtlBuffer buf;
		m_pAudio->OnStreamStarted(buf);
		return *m_pAudio;
	}

	// A timestamp of 0 stands for the default, k_unStart plus the id. The frame is a local, so
	// DecodeFrame has to take what it needs before it returns.
	void Feed(uint16 unID, const std::vector<uint8> &data, uint32 unTimestamp = 0)
	{
		CStreamFrame frame;
		frame.SetMessage(3, 1);
		frame.SetFrame(unID, unTimestamp ? unTimestamp : k_unStart + unID);
		ASSERT_TRUE(frame.Resize(uint32(data.size())));
		// An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
		if (!data.empty())
			memcpy(frame.GetFrameData(), data.data(), data.size());
		m_pAudio->DecodeFrame(frame);
	}

	// Returns a copy, so a result kept by a test does not change when more frames are submitted.
	std::vector<std::vector<unsigned char>> Submitted() { return FakePNAudio().m_vecSubmitted; }

	std::unique_ptr<CStreamClient> m_pClient;
	std::unique_ptr<CRecordingStreamPlayer> m_pPlayer;
	std::unique_ptr<CWatchedAudio> m_pAudio;
};

// The final OR makes each byte odd and therefore never zero, so a pattern cannot be taken for
// silence. Seed 10 starts with 11, 19, 25.
std::vector<uint8> Pattern(size_t cub, uint8 ubSeed)
{
	std::vector<uint8> v(cub);
	for (size_t i = 0; i < cub; ++i)
		v[i] = uint8(ubSeed + i * 7 + 1) | 1;
	return v;
}

// The expected id starts at 0, so a stream that begins with 3 has lost 0, 1 and 2. Going from 5
// back to 2, or repeating 1, reports no loss, and the packet is still played. Ids wrap at 16 bits:
// 0 follows 65535 without a gap, and the jump to 2 then loses only 1.
TEST_F(MarvellAudio, GapsAreReportedLostOnceAndBackwardsIsARestart)
{
	struct Case_t
	{
		std::vector<uint16> m_vecIDs;
		std::vector<uint16> m_vecLost;
	};
	const Case_t rgCases[] = {
		{{0, 1, 2, 3, 4, 5, 6, 9}, {7, 8}},
		{{3}, {0, 1, 2}},
		{{0, 1, 2, 3, 4, 5, 2, 3}, {}},
		{{65534, 65535, 0, 2}, {1}},
		{{0, 1, 1}, {}},
	};
	for (const Case_t &c : rgCases)
	{
		ResetFakePNAudio();
		CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
		std::vector<uint16> vecExpectLost = c.m_vecLost;
		for (uint16 unID : c.m_vecIDs)
			Feed(unID, Pattern(16, 1));
		// Checked before OnThink, so the losses have to be reported while the packets are being
		// fed.
		EXPECT_EQ(audio.m_vecLost, vecExpectLost) << "first id " << c.m_vecIDs[0];
		EXPECT_EQ(audio.OnThink(), -1);
		EXPECT_EQ(audio.m_vecDisplayed, c.m_vecIDs);
		// Freed before the next ResetFakePNAudio; otherwise its frees would be counted against the
		// zeroed live count and TearDown would see a negative number.
		m_pAudio.reset();
	}
}

// The frame size of 5760 bytes is 480 samples of 6 channels and 2 bytes. The fake announces the
// input format from inside CreateInputStream, which is why the microphone is already initialized
// when Start returns.
TEST_F(MarvellAudio, StartCreatesTheLibraryObjectsAndAnnouncesTheFormat)
{
	FakePNAudio().m_nInputChannels = 1;
	FakePNAudio().m_nInputFrequency = 16000;
	Start(k_EStreamAudioCodecOpus, 48000, 6);
	const std::vector<std::string> vecExpect = {"SetLogFunction", "CreateContext", "CreateStream(48000, 6, 5760, 1)",
	                                            "CreateInputStream"};
	EXPECT_EQ(FakePNAudio().m_vecCalls, vecExpect);
	EXPECT_EQ(m_pPlayer->GetDataAudioFormat(), k_EAudioFormatFloat);
	EXPECT_EQ(m_pPlayer->CallsStartingWith("BInitializeMicrophone(16000, 1)").size(), 1u);
}

// The rate 44100 is refused for Opus but accepted for raw audio, so the rate check depends on the
// codec. The channel cases lie on both sides of the range 1 to 8 for Opus.
TEST_F(MarvellAudio, HostileStartValuesAreRefused)
{
	struct Case_t
	{
		EStreamAudioCodec m_eCodec;
		int m_nRate;
		int m_nChannels;
		bool m_bValid;
	};
	const Case_t rgCases[] = {
		{k_EStreamAudioCodecOpus, 48000, 0, false},   {k_EStreamAudioCodecOpus, 48000, 9, false},
		{k_EStreamAudioCodecOpus, 48000, -1, false},  {k_EStreamAudioCodecOpus, 0, 2, false},
		{k_EStreamAudioCodecOpus, 44100, 2, false},   {k_EStreamAudioCodecOpus, 8000, 1, true},
		{k_EStreamAudioCodecOpus, 48000, 8, true},    {k_EStreamAudioCodecRaw, 0, 2, false},
		{k_EStreamAudioCodecRaw, -48000, 2, false},   {k_EStreamAudioCodecRaw, 44100, 2, true},
		{k_EStreamAudioCodecRaw, 48000, 0, false},    {k_EStreamAudioCodecNone, 48000, 2, false},
	};
	for (const Case_t &c : rgCases)
	{
		EXPECT_EQ(CMarvellAudio::BValidFormat(c.m_eCodec, c.m_nRate, c.m_nChannels), c.m_bValid)
			<< int(c.m_eCodec) << " " << c.m_nRate << " " << c.m_nChannels;
		if (c.m_bValid)
			continue;
		// Built anyway (as a test may), it opens nothing and plays nothing.
		ResetFakePNAudio();
		// The empty call list below means that not even the log function is set for a refused
		// format.
		CWatchedAudio &audio = Start(c.m_eCodec, c.m_nRate, c.m_nChannels);
		Feed(0, Pattern(32, 2));
		EXPECT_EQ(audio.OnThink(), -1);
		EXPECT_TRUE(FakePNAudio().m_vecCalls.empty());
		m_pAudio.reset();
	}
}

TEST_F(MarvellAudio, OpusLayoutCoversOneToEightChannels)
{
	for (int nChannels = 1; nChannels <= 8; ++nChannels)
	{
		int nStreams = 0, nCoupled = 0;
		const unsigned char *pMapping = nullptr;
		ASSERT_TRUE(CMarvellAudio::BGetOpusLayout(nChannels, &nStreams, &nCoupled, &pMapping));
		// A coupled stream carries two channels and any other stream one, so the channels add up
		// to streams plus coupled streams. For example, 4 streams of which 2 are coupled carry 6
		// channels.
		EXPECT_EQ(nStreams + nCoupled, nChannels);
		int nError = 0;
		// The library checks the mapping table itself and returns null if an entry does not fit
		// the stream counts.
		OpusMSDecoder *pDecoder =
			opus_multistream_decoder_create(48000, nChannels, nStreams, nCoupled, pMapping, &nError);
		EXPECT_NE(pDecoder, nullptr) << nChannels;
		opus_multistream_decoder_destroy(pDecoder);
	}
	int nStreams = 0, nCoupled = 0;
	const unsigned char *pMapping = nullptr;
	EXPECT_FALSE(CMarvellAudio::BGetOpusLayout(0, &nStreams, &nCoupled, &pMapping));
	EXPECT_FALSE(CMarvellAudio::BGetOpusLayout(9, &nStreams, &nCoupled, &pMapping));
}

// Packets need not match the output frame size: what does not fill a frame is kept and put in
// front of the next packet. The first 3000 bytes give one frame of 1920 and leave 1080.
TEST_F(MarvellAudio, RawStereoIsRepackedIntoWholeFrames)
{
	FakePNAudio().m_nQueuedSamples = 480; // no lead-in frame
	CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
	const std::vector<uint8> first = Pattern(3000, 10), second = Pattern(3000, 90);
	Feed(0, first);
	audio.OnThink();
	ASSERT_EQ(Submitted().size(), 1u);
	EXPECT_EQ(audio.RemainderBytes(), 1080);
	EXPECT_TRUE(std::equal(first.begin(), first.begin() + 1920, Submitted()[0].begin()));

	// The first 840 bytes complete the 1080 kept ones to a frame. Of the other 2160, the bytes 840
	// to 2759 make a second frame and the last 240 are kept.
	Feed(1, second);
	audio.OnThink();
	ASSERT_EQ(Submitted().size(), 3u);
	EXPECT_EQ(audio.RemainderBytes(), 240);
	std::vector<uint8> joined(first.begin() + 1920, first.end());
	joined.insert(joined.end(), second.begin(), second.begin() + 840);
	EXPECT_EQ(Submitted()[1], std::vector<unsigned char>(joined.begin(), joined.end()));
	EXPECT_TRUE(std::equal(second.begin() + 840, second.begin() + 2760, Submitted()[2].begin()));
}

// A packet counts as silence only if the kept bytes are zero too; otherwise sound still waiting in
// the remainder would be lost.
TEST_F(MarvellAudio, RawSilenceCountsTheRemainder)
{
	FakePNAudio().m_nQueuedSamples = 480;
	CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
	Feed(0, Pattern(1000, 3));
	audio.OnThink();
	EXPECT_EQ(audio.RemainderBytes(), 1000);
	// Zeros after non-zero buffered bytes are sound: they complete a frame.
	Feed(1, std::vector<uint8>(1000, 0));
	audio.OnThink();
	ASSERT_EQ(Submitted().size(), 1u);
	// Of 2000 bytes 1920 were played. The 80 left over all come from the zero packet, which is
	// what makes the next packet silence.
	EXPECT_EQ(audio.RemainderBytes(), 80);
	// Zeros after zeros are silence: the remainder is emptied and nothing is played.
	Feed(2, std::vector<uint8>(4000, 0));
	audio.OnThink();
	EXPECT_EQ(Submitted().size(), 1u);
	EXPECT_EQ(audio.RemainderBytes(), 0);
	// Silent packets are reported as displayed too, although they submit nothing.
	EXPECT_EQ(audio.m_vecDisplayed, (std::vector<uint16>{0, 1, 2}));
}

// Checks that a refused frame loses sound but not the position within the packet, and that the
// remainder does not grow while there is no room.
TEST_F(MarvellAudio, RawWithoutRoomDropsWholeFramesAndStaysBounded)
{
	FakePNAudio().m_nQueuedSamples = 480;
	CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
	Feed(0, Pattern(1000, 3));
	audio.OnThink();
	// No room for the remainder's frame nor the packet's: both go, the tail stays aligned.
	FakePNAudio().m_nBeginFrameRefusals = 2;
	Feed(1, Pattern(1920 * 3 + 100, 4));
	audio.OnThink();
	EXPECT_TRUE(Submitted().empty());
	// The packet has 5860 bytes, three frames and 100 more. The 1000 kept bytes are dropped on
	// their own, without taking the 920 bytes that would have completed them; had these gone too,
	// 1100 would be left over.
	EXPECT_EQ(audio.RemainderBytes(), 100);
	EXPECT_EQ(audio.m_vecDisplayed, (std::vector<uint16>{0, 1}));
	// 100 kept bytes and 1820 new ones make exactly one frame, so nothing remains.
	Feed(2, Pattern(1820, 5));
	audio.OnThink();
	EXPECT_EQ(Submitted().size(), 1u);
	EXPECT_EQ(audio.RemainderBytes(), 0);
}

// A real Opus packet of 10 ms stereo padded to exactly cub bytes.
std::vector<uint8> OpusStereoPacket(int cub)
{
	// One stream that is coupled carries both channels, left as 0 and right as 1.
	int nError = 0;
	const unsigned char rgMapping[2] = {0, 1};
	OpusMSEncoder *pEncoder =
		opus_multistream_encoder_create(48000, 2, 1, 1, rgMapping, OPUS_APPLICATION_AUDIO, &nError);
	std::vector<opus_int16> pcm(480 * 2);
	for (int i = 0; i < 480; ++i)
		pcm[2 * i] = pcm[2 * i + 1] = opus_int16(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
	std::vector<uint8> packet(size_t(cub) + 64);
	// The limit of cub bytes makes the encoder fit the size; padding then lengthens the packet to
	// exactly cub without changing its sound. On failure the result is empty, so callers check the
	// size.
	int nLen = opus_multistream_encode(pEncoder, pcm.data(), 480, packet.data(), cub);
	opus_multistream_encoder_destroy(pEncoder);
	if (nLen < 0 || nLen > cub || opus_multistream_packet_pad(packet.data(), nLen, cub, 1) != OPUS_OK)
		return {};
	packet.resize(size_t(cub));
	return packet;
}

// The same packet is used on both sides of the limit: cut to 15 bytes it plays nothing, at 16 it
// is decoded to a full frame. Both are reported as displayed.
TEST_F(MarvellAudio, OpusBelowSixteenBytesIsSilence)
{
	FakePNAudio().m_nQueuedSamples = 480;
	CWatchedAudio &audio = Start(k_EStreamAudioCodecOpus);
	const std::vector<uint8> packet = OpusStereoPacket(16);
	ASSERT_EQ(packet.size(), 16u);
	Feed(0, std::vector<uint8>(packet.begin(), packet.begin() + 15));
	audio.OnThink();
	EXPECT_TRUE(Submitted().empty());
	Feed(1, packet);
	audio.OnThink();
	ASSERT_EQ(Submitted().size(), 1u);
	EXPECT_EQ(Submitted()[0].size(), 1920u);
	EXPECT_EQ(audio.m_vecDisplayed, (std::vector<uint16>{0, 1}));
}

// The 40 bytes are above the silence limit, so the packet does reach the decoder. It still takes
// up its 10 ms, and the zeros have to be written: an untouched frame would show the fake's fill
// bytes.
TEST_F(MarvellAudio, UndecodableOpusPlaysZeros)
{
	FakePNAudio().m_nQueuedSamples = 480;
	CWatchedAudio &audio = Start(k_EStreamAudioCodecOpus);
	// A code-3 packet header claiming more frames than 10 ms holds does not decode.
	std::vector<uint8> garbage(40, 0xFF);
	Feed(0, garbage);
	audio.OnThink();
	ASSERT_EQ(Submitted().size(), 1u);
	EXPECT_EQ(Submitted()[0], std::vector<unsigned char>(1920, 0));
}

// The limit is one output frame: with 479 samples queued a frame of zeros goes out ahead of the
// packet, with 480 the packet goes out alone.
TEST_F(MarvellAudio, LeadInFrameOnlyWhenTheQueueIsNearlyEmpty)
{
	for (int nQueued : {479, 480})
	{
		ResetFakePNAudio();
		FakePNAudio().m_nQueuedSamples = nQueued;
		CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
		Feed(0, Pattern(1920, 6));
		audio.OnThink();
		const auto vecSubmitted = Submitted();
		ASSERT_EQ(vecSubmitted.size(), nQueued == 479 ? 2u : 1u) << nQueued;
		if (nQueued == 479)
		{
			EXPECT_EQ(vecSubmitted[0], std::vector<unsigned char>(1920, 0));
		}
		m_pAudio.reset();
	}
}

// The jitter tracker given a steady delivery delay for a whole window.
void SetDeliveryDelay(CMarvellAudio &audio, int nMS)
{
	for (int i = 0; i < 100; ++i)
	{
		CFastFrameStats stats;
		stats.Reset();
		// Timestamps count 1/65536 of a second, so 40 ms is 2621.44 units. 2621 units would be
		// just under 40 ms; the extra unit lifts the delay above it, so that it reads back as 40
		// and not 39.
		stats.SetEventTimestamp(k_EStreamFrameEventRecv, k_unStart + GetStreamTimestampFromMS(uint32(nMS)) + 1);
		audio.JitterTracker().Update(&stats, k_unStart);
	}
}

// The limit is strict: 6240 queued samples, or 130 ms, are still allowed, and 6241 are over it.
// One long reading is not enough; flushing needs a second one at the next check, a second later.
TEST_F(MarvellAudio, FlushingStartsAfterTwoChecksOverTheLimit)
{
	for (int nQueued : {6240, 6241, 7000})
	{
		ResetFakePNAudio();
		CScopedFakeStreamTimestamp clock(k_unStart);
		FakePNAudio().m_nQueuedSamples = nQueued;
		CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
		SetDeliveryDelay(audio, 40);
		ASSERT_EQ(audio.JitterTracker().GetDeliveryDelay(), 40);
		const uint32 unSecond = GetStreamTimestampFromSeconds(1);
		// The first check, one half a second later (no check), one a second after the first.
		const uint32 rgTimestamps[] = {k_unStart, k_unStart + unSecond / 2, k_unStart + unSecond};
		for (int i = 0; i < 3; ++i)
		{
			Feed(uint16(i), Pattern(1920, 7), rgTimestamps[i]);
			// One millisecond past the delivery delay of 40, so the packet is due when OnThink
			// runs.
			clock.Set(rgTimestamps[i] + GetStreamTimestampFromMS(41));
			audio.OnThink();
			EXPECT_EQ(audio.BFlushing(), nQueued > 6240 && i == 2) << nQueued << " packet " << i;
		}
		EXPECT_EQ(audio.QueuedPackets(), 0);
		// The packet that starts the flushing is itself dropped, hence two frames instead of
		// three.
		EXPECT_EQ(Submitted().size(), nQueued > 6240 ? 2u : 3u) << nQueued;
		if (nQueued == 7000)
		{
			EXPECT_EQ(audio.GetFlushEnd(), GetStreamTimestamp() + GetStreamTimestampFromMS(135));
		}
		m_pAudio.reset();
	}
}

// Both ways out of flushing are tried from the same state, and in both the packet that ends it is
// played again.
TEST_F(MarvellAudio, FlushingStopsWhenDrainedOrWhenItsTimeIsOver)
{
	for (bool bDrain : {true, false})
	{
		ResetFakePNAudio();
		CScopedFakeStreamTimestamp clock(k_unStart);
		FakePNAudio().m_nQueuedSamples = 7000;
		CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
		SetDeliveryDelay(audio, 40);
		const uint32 unSecond = GetStreamTimestampFromSeconds(1);
		uint16 unID = 0;
		// Feeds a packet and moves the clock to 41 ms after its timestamp, so each call plays or
		// drops exactly that packet.
		auto Play = [&](uint32 unTimestamp) {
			Feed(unID++, Pattern(1920, 8), unTimestamp);
			clock.Set(unTimestamp + GetStreamTimestampFromMS(41));
			audio.OnThink();
		};
		Play(k_unStart);
		// The clock now stands 41 ms after the full second, and flushing may last 135 ms more,
		// until 176 ms.
		Play(k_unStart + unSecond);
		ASSERT_TRUE(audio.BFlushing());
		const size_t nBefore = Submitted().size();
		// Within the flush end and still long: dropped.
		Play(k_unStart + unSecond + GetStreamTimestampFromMS(10));
		EXPECT_TRUE(audio.BFlushing());
		EXPECT_EQ(Submitted().size(), nBefore);
		// The drained case runs at 61 ms, before the flush end, so only the short queue can stop
		// the flushing. The other case keeps the long queue and runs at 241 ms, so only the time
		// can.
		if (bDrain)
		{
			FakePNAudio().m_nQueuedSamples = 480;
			Play(k_unStart + unSecond + GetStreamTimestampFromMS(20));
		}
		else
			Play(k_unStart + unSecond + GetStreamTimestampFromMS(200));
		EXPECT_FALSE(audio.BFlushing()) << bDrain;
		EXPECT_EQ(Submitted().size(), nBefore + 1) << bDrain;
		m_pAudio.reset();
	}
}

// An input format of 0 channels and 0 Hz shuts the microphone down, and samples that arrive
// afterwards must not reach the player. That is why two data callbacks give a single RecordAudio,
// with 16 bytes for 4 floats.
TEST_F(MarvellAudio, MicrophoneCallbacksReachThePlayerWhileActive)
{
	FakePNAudio().m_nInputChannels = 2;
	FakePNAudio().m_nInputFrequency = 48000;
	Start(k_EStreamAudioCodecOpus);
	const float rgSamples[4] = {};
	FakePNAudio().m_pfnData(FakePNAudio().m_pUser, nullptr, rgSamples, int(sizeof(rgSamples)));
	FakePNAudio().m_pfnChanged(FakePNAudio().m_pUser, nullptr, 0, 0);
	FakePNAudio().m_pfnData(FakePNAudio().m_pUser, nullptr, rgSamples, int(sizeof(rgSamples)));
	const std::vector<std::string> vecExpect = {"BInitializeMicrophone(48000, 2)", "RecordAudio(16)",
	                                            "ShutdownMicrophone()"};
	// The player records other calls as well, so only the microphone ones are compared, in their
	// order.
	std::vector<std::string> vecMic;
	for (const std::string &s : m_pPlayer->Calls())
		if (s.rfind("BInit", 0) == 0 || s.rfind("RecordAudio", 0) == 0 || s.rfind("Shutdown", 0) == 0)
			vecMic.push_back(s);
	EXPECT_EQ(vecMic, vecExpect);
}

// Packet 0 is due 40 ms after the start. Packet 1 has a timestamp 100 ms earlier and is overdue,
// but it may not overtake the packet in front of it.
TEST_F(MarvellAudio, WaitingPacketBlocksTheQueueAndThinkAsksAgainSoon)
{
	CScopedFakeStreamTimestamp clock(k_unStart);
	FakePNAudio().m_nQueuedSamples = 480;
	CWatchedAudio &audio = Start(k_EStreamAudioCodecRaw);
	SetDeliveryDelay(audio, 40);
	Feed(0, Pattern(1920, 9), k_unStart);
	Feed(1, Pattern(1920, 9), k_unStart - GetStreamTimestampFromMS(100));
	// The result 1 asks for another call soon because a packet is waiting; -1 comes back once the
	// queue is empty.
	EXPECT_EQ(audio.OnThink(), 1);
	EXPECT_TRUE(Submitted().empty());
	clock.AdvanceMS(41);
	EXPECT_EQ(audio.OnThink(), -1);
	EXPECT_EQ(Submitted().size(), 2u);
}
} // namespace
