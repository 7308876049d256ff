// Real H.264 from libx264 through the H.264 decoder, the hardware back-end and the
// software engine; the engine's dump must decode with libavcodec to every frame.
#include "platform/pe/pe_control.h"
#include "streaming/client/streamdecodervideo.h"
#include "streaming/client/tests/videodecodertest.h"
#include "testing/h264media.h"
#include "testing/logcapture.h"
#include "testing/transporttest.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

// Both dimensions are multiples of 16, the macroblock size, so the decoded picture needs no
// cropping to match them.
constexpr int k_nWidth = 320;
constexpr int k_nHeight = 192;
constexpr int k_nFrames = 60;
constexpr size_t k_cubMaxPayload = 1000;

enum EForm
{
	k_EFormAnnexB,  // plain Annex B bytes, appended as they are
	k_EFormRebuilt, // NAL units without start code or escapes, rebuilt by the decoder
};

class VideoH264Test : public CStreamTransportTest, public ::testing::WithParamInterface<EForm>
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		setenv("SDL_VIDEODRIVER", "dummy", 0);
		char szRoot[] = "/tmp/videoh264_test.XXXXXX";
		ASSERT_NE(mkdtemp(szRoot), nullptr);
		m_sRoot = szRoot;
		m_sDump = m_sRoot + "/video.h264";
		setenv("PONTIS_ROOT", szRoot, 1);
		// Names the file in which the engine stores the stream it receives; the test decodes that
		// file at the end.
		setenv("PONTIS_PE_VIDEO_DUMP", m_sDump.c_str(), 1);
		PeControl_Reset();
	}
	void TearDown() override
	{
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0) << "engine objects left open";
		unsetenv("PONTIS_PE_VIDEO_DUMP");
		PeControl_Reset();
		unsetenv("PONTIS_ROOT");
		std::filesystem::remove_all(m_sRoot);
		CStreamTransportTest::TearDown();
	}

	// Copies the bytes into one packet and gives it the next sequence number, which runs on across
	// frames so that the decoder sees no gap.
	void Send(IStreamDecoder &decoder, uint16 unFrameID, uint8 unFlags, const uint8 *p, size_t cub)
	{
		FeedVideoPacket(decoder, unFrameID, GetStreamTimestamp(),
		                { m_unSequence++, unFlags, 0, 0, H264Bytes_t(p, p + cub) });
	}

	// One access unit as packets of at most k_cubMaxPayload bytes.
	void SendFrame(IStreamDecoder &decoder, uint16 unFrameID, bool bIDR, const std::vector<H264Bytes_t> &nals,
	               EForm eForm)
	{
		// Packets are collected before any is sent, because the frame end flag belongs to the last
		// one and the count is not known until all are cut.
		std::vector<std::pair<uint8, H264Bytes_t>> packets;
		if (eForm == k_EFormAnnexB)
		{
			const H264Bytes_t bytes = ToAnnexB(nals);
			// Cuts without regard to NAL unit borders: 2500 bytes become packets of 1000, 1000 and
			// 500.
			for (size_t i = 0; i < bytes.size(); i += k_cubMaxPayload)
				packets.emplace_back(0, H264Bytes_t(bytes.begin() + std::ptrdiff_t(i),
				                                    bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), i + k_cubMaxPayload))));
		}
		else
		{
			for (const H264Bytes_t &nal : nals)
			{
				// Removes the escape bytes that the decoder must put back. Only the first piece of
				// a unit has the NAL header flag, which marks where a start code belongs, while
				// every piece has the escape flag. An escape sequence may therefore straddle two
				// packets.
				const H264Bytes_t raw = RemoveEmulationPrevention(nal);
				for (size_t i = 0; i < raw.size(); i += k_cubMaxPayload)
					packets.emplace_back(
						uint8(i == 0 ? CStreamDecoderVideo::k_VideoFlagNALHeader | CStreamDecoderVideo::k_VideoFlagEscape
						             : CStreamDecoderVideo::k_VideoFlagEscape),
						H264Bytes_t(raw.begin() + std::ptrdiff_t(i),
						            raw.begin() + std::ptrdiff_t(std::min(raw.size(), i + k_cubMaxPayload))));
			}
		}
		// The sync point goes on the first packet of an IDR frame and the frame end on the last
		// packet; a frame of one packet gets both.
		for (size_t i = 0; i < packets.size(); ++i)
		{
			uint8 unFlags = packets[i].first;
			if (i == 0 && bIDR)
				unFlags |= CStreamDecoderVideo::k_VideoFlagSyncPoint;
			if (i + 1 == packets.size())
				unFlags |= CStreamDecoderVideo::k_VideoFlagFrameEnd;
			Send(decoder, unFrameID, unFlags, packets[i].second.data(), packets[i].second.size());
		}
		while (decoder.OnThink() == 1)
		{
		}
	}

	std::string m_sRoot;
	std::string m_sDump;
	CLogCapture m_Log;
	CRecordingVideoSession m_Session;
	uint16 m_unSequence = 0;
};

TEST_P(VideoH264Test, EncodedFramesReachTheEngineAndDecode)
{
	CTestH264Encoder encoder(k_nWidth, k_nHeight);
	ASSERT_TRUE(encoder.BValid());
	CVideoTestPlayer player;
	CStreamDecoderH264Standalone decoder(nullptr, &player, false, &m_Session);
	CUtlBuffer bufCodec;
	decoder.StartDecoding(bufCodec);
	ASSERT_NE(decoder.GetVideoAccel(), nullptr);

	int nIDRs = 0;
	for (int i = 0; i < k_nFrames; ++i)
	{
		std::vector<H264Bytes_t> nals;
		bool bIDR = false;
		ASSERT_TRUE(encoder.BEncodeFrame(&nals, &bIDR));
		nIDRs += bIDR;
		SendFrame(decoder, uint16(i), bIDR, nals, GetParam());
		// Gives the frame back at once; otherwise the player would hold up to 60 of them and the
		// back-end could run out.
		player.FlushVideoStream();
	}
	// One IDR frame per 30 frames, so 2 in 60.
	EXPECT_EQ(nIDRs, k_nFrames / 30);
	EXPECT_EQ(m_Session.m_nResets, 0);
	EXPECT_TRUE(m_Session.CompletedWith(k_EStreamFrameResultDroppedReset).empty());
	EXPECT_TRUE(m_Session.CompletedWith(k_EStreamFrameResultDroppedDecodeCorrupt).empty());
	// The order matters: the decoder stops, the reset closes the file, and only then is it read.
	// Reading sooner could miss the last frames.
	decoder.StopDecoding();
	PeControl_Reset(); // closes the dump

	const H264DecodeResult_t result = DecodeH264Dump(m_sDump);
	EXPECT_EQ(result.m_nFrames, k_nFrames);
	EXPECT_EQ(result.m_nWidth, k_nWidth);
	EXPECT_EQ(result.m_nHeight, k_nHeight);
	// No errors over the full frame count shows that start codes and escapes were rebuilt
	// correctly, not merely that bytes arrived.
	EXPECT_EQ(result.m_nErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, VideoH264Test, ::testing::Values(k_EFormAnnexB, k_EFormRebuilt));

} // namespace
