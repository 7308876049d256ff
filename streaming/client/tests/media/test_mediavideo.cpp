// Video from the test host through the whole client over loopback and the lossy relay
// (fixed seed): session, H.264 decoder, hardware back-end over libPNVideo and the software
// engine, whose dump libavcodec must decode to every frame at the encoded size.
#include "testing/h264media.h"
#include "testing/testhost/clientrun.h"
#include "testing/testhost/hostmedia.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
constexpr int k_nWidth = 320;
constexpr int k_nHeight = 192;

struct FormCase_t
{
	const char *m_pszName;
	ETestVideoForm m_eForm;
	bool m_bGroups;
	bool m_bEncrypt;
};

class MediaVideo : public CClientRunTest
{
protected:
	TestVideoOptions_t SmallVideo() const
	{
		TestVideoOptions_t options;
		options.m_nWidth = k_nWidth;
		options.m_nHeight = k_nHeight;
		return options;
	}

	// Sends a frame and turns until the engine has it (or, with a stop condition, until
	// that holds instead).
	void SendFrame(CTestHostVideo &video, const std::function<bool()> &stop = {})
	{
		ASSERT_TRUE(video.BSendFrame());
		const int nBefore = CountEngineVideoFrames();
		RunUntil([&] { return CountEngineVideoFrames() > nBefore || (stop && stop()); }, 10);
	}
};

class MediaVideoForms : public MediaVideo, public ::testing::WithParamInterface<FormCase_t>
{
};

TEST_P(MediaVideoForms, ThreeHundredFramesDecodeAtTheEncodedSize)
{
	constexpr int k_nFrames = 300;
	ASSERT_TRUE(ConnectToStreaming(TestHostScript_t()));
	TestVideoOptions_t options = SmallVideo();
	options.m_eForm = GetParam().m_eForm;
	options.m_bGroupOrdering = GetParam().m_bGroups;
	options.m_bReverseGroups = GetParam().m_bGroups;
	options.m_bEncrypt = GetParam().m_bEncrypt;
	CTestHostVideo video(m_pHost.get(), options);
	ASSERT_TRUE(video.BStart());
	for (int i = 0; i < k_nFrames; ++i)
		SendFrame(video);
	EXPECT_EQ(CountEngineVideoFrames(), k_nFrames);
	EXPECT_EQ(video.GetSyncPointsSent(), k_nFrames / 30);
	EXPECT_EQ(m_pHost->GetDataLostCount(options.m_unChannel), 0);
	EXPECT_GT(m_pHost->GetRelay()->Counters(k_ERelayToClient).m_nSeen, video.GetPacketsSent())
	    << "packets above the MTU go out in fragments";
	ASSERT_TRUE(m_pHost->BReceived(k_EStreamControlVideoDecoderInfo));

	m_pClient->Disconnect();
	RunUntil([&] { return m_pClient->GetSessionState() == CStreamClient::k_ESessionStateIdle; });
	PeControl_Reset(); // closes the dump
	const H264DecodeResult_t result = DecodeH264Dump(m_sVideoDump);
	EXPECT_EQ(result.m_nFrames, k_nFrames);
	EXPECT_EQ(result.m_nWidth, k_nWidth);
	EXPECT_EQ(result.m_nHeight, k_nHeight);
	EXPECT_EQ(result.m_nErrors, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MediaVideoForms,
    ::testing::Values(FormCase_t{"AnnexB", k_ETestVideoFormAnnexB, false, false},
                      FormCase_t{"Rebuilt", k_ETestVideoFormRebuilt, false, false},
                      FormCase_t{"AlternateGroupsReversedEncrypted", k_ETestVideoFormAlternate, true, true}),
    [](const ::testing::TestParamInfo<FormCase_t> &info) { return std::string(info.param.m_pszName); });

TEST_F(MediaVideo, SkippedSequenceNumberBringsAnIDRAndFramesFlowAgain)
{
	ASSERT_TRUE(ConnectToStreaming(TestHostScript_t()));
	const TestVideoOptions_t options = SmallVideo();
	CTestHostVideo video(m_pHost.get(), options);
	ASSERT_TRUE(video.BStart());
	for (int i = 0; i < 40; ++i)
		SendFrame(video);
	ASSERT_EQ(CountEngineVideoFrames(), 40);
	EXPECT_EQ(video.GetSyncPointsSent(), 2);

	video.SkipSequenceNumber();
	SendFrame(video, [&] { return m_pHost->GetDataLostCount(options.m_unChannel) > 0; });
	EXPECT_EQ(m_pHost->GetDataLostCount(options.m_unChannel), 1);
	EXPECT_EQ(CountEngineVideoFrames(), 40) << "the frame after the gap is dropped";
	EXPECT_EQ(m_Log.Count("sending lost data notification"), 1);

	// The host answers with an IDR carrying a sync point, and frames flow again.
	for (int i = 0; i < 10; ++i)
		SendFrame(video);
	EXPECT_EQ(video.GetDataLostAnswered(), 1);
	EXPECT_EQ(video.GetSyncPointsSent(), 3);
	EXPECT_EQ(CountEngineVideoFrames(), 50);

	m_pClient->Disconnect();
	RunUntil([&] { return m_pClient->GetSessionState() == CStreamClient::k_ESessionStateIdle; });
	PeControl_Reset();
	const H264DecodeResult_t result = DecodeH264Dump(m_sVideoDump);
	EXPECT_EQ(result.m_nFrames, 50);
	EXPECT_EQ(result.m_nErrors, 0);
}

TEST_F(MediaVideo, HEVCStartedAnywayDropsEveryFrameAsCorrupt)
{
	TestHostScript_t script;
	script.m_VideoCodecs = {k_EStreamVideoCodecHEVC, k_EStreamVideoCodecH264};
	ASSERT_TRUE(ConnectToStreaming(script));
	TestVideoOptions_t options = SmallVideo();
	options.m_eCodec = k_EStreamVideoCodecHEVC;
	CTestHostVideo video(m_pHost.get(), options);
	ASSERT_TRUE(video.BStart());
	constexpr int k_nFrames = 20;
	for (int i = 0; i < k_nFrames; ++i)
	{
		ASSERT_TRUE(video.BSendFrame());
		RunFor(5);
	}
	// Every frame is reported to the frame statistics as corrupt (the report to the host
	// goes only as far as the last displayed frame, so the log is where it shows).
	auto corrupt = [&] { return m_Log.Count("complete with status k_EStreamFrameResultDroppedDecodeCorrupt"); };
	EXPECT_TRUE(RunUntil([&] { return corrupt() >= k_nFrames; }));
	EXPECT_EQ(corrupt(), k_nFrames);
	EXPECT_EQ(m_Log.Count("complete with status"), k_nFrames);
	EXPECT_EQ(CountEngineVideoFrames(), 0);
	EXPECT_EQ(m_pPlayer->GetFramesDisplayed(), 0);
	EXPECT_EQ(m_Log.Count("Couldn't create HEVC hardware decoder"), 1);
	EXPECT_FALSE(m_pHost->BReceived(k_EStreamControlVideoDecoderInfo));
}

TEST_F(MediaVideo, RawPicturesReachThePlayerAtTheirSize)
{
	TestHostScript_t script;
	script.m_VideoCodecs = {k_EStreamVideoCodecRaw};
	ASSERT_TRUE(ConnectToStreaming(script));
	TestVideoOptions_t options;
	options.m_eCodec = k_EStreamVideoCodecRaw;
	options.m_nWidth = 96;
	options.m_nHeight = 64;
	CTestHostVideo video(m_pHost.get(), options);
	ASSERT_TRUE(video.BStart());
	for (int i = 0; i < 10; ++i)
	{
		ASSERT_TRUE(video.BSendFrame());
		ASSERT_TRUE(RunUntil([&] { return m_pPlayer->GetFramesDisplayed() == i + 1; }));
	}
	EXPECT_EQ(m_pPlayer->GetLastFrameWidth(), 96u);
	EXPECT_EQ(m_pPlayer->GetLastFrameHeight(), 64u);
}
} // namespace
