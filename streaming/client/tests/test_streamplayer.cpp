/*
 * Exercises what IStreamPlayer does by itself: keeping formats, registering with a CStreamClient,
 * making video frames, queueing them and reporting their completion. A bare subclass answers the
 * remaining operations with empty bodies and opens the video queue to the tests, so a frame can be
 * put in, taken out and completed on one thread. Releases are observed from outside, through a
 * counter, the fake accelerator's list or the number of packet pool blocks in use. Together these
 * show which step gives a frame up: completion does, while queueing and the end of the player do
 * not.
 */
#include "foundation/tests/assert_watch.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamplayer.h"
#include "streaming/client/tests/fakevideoaccel.h"
#include "testing/transporttest.h"

#include <utility>
#include <vector>

namespace
{

// The player's own operations do nothing here: only the base is under test.
class CBarePlayer : public IStreamPlayer
{
public:
	explicit CBarePlayer(CStreamClient *pClient = nullptr) : IStreamPlayer(pClient) {}
	bool BInitializeMicrophone(int32, int32) override { return false; }
	void RecordAudio(const uint8 *, int32) override {}
	void ShutdownMicrophone() override {}
	void OnStreamError(EStreamResult) override {}
	void OnStreamStarted() override {}
	void OnStreamStopped() override {}
	void GetVideoModes(CNegotiatedConfig *) override {}
	void SetActivity(EStreamActivity) override {}
	void SuspendSystem() override {}
	void SetCastviewConfig(const CCastviewConfig &) override {}
	void SetTargetFramerate(uint32, uint32, int32) override {}
	void SetTitle(const char *) override {}
	void SetIcon(int32, int32, const uint8 *) override {}
	void ShowCursor(float, float) override {}
	void HideCursor() override {}
	void SetCursor(uint64) override {}
	void SetCursorImage(uint64, int32, int32, int32, int32, const uint8 *) override {}
	void DeleteCursor(uint64) override {}
	void SetGamepadRumble(int32, int32, int32) override {}
	void OverlayEnabled(bool) override {}
	void SetGammaRamp(const uint16 *) override {}
	void KalimoReady() override {}
	void SetSpectatorMode(bool) override {}

	// Takes the head frame without completing it, so the caller still owes it a VideoFrameComplete
	// or a Release. The result is false when the queue is empty.
	bool TakeVideoFrame(IVideoFrame **ppFrame) { return m_VideoFrames.BRemoveFromHead(ppFrame); }
	int QueuedVideoFrames() const { return m_VideoFrames.Count(); }
	int32 QueuedVideoBytes() const { return m_VideoFrames.GetDataQueued(); }
};

class CRecordingReporter : public IStreamFrameReporter
{
public:
	void RecordAudioFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		// Entries are kept in call order, so comparing the whole vector also catches a missing or
		// a repeated report.
		m_vecAudio.emplace_back(unFrameID, eResult);
	}
	void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		m_vecVideo.emplace_back(unFrameID, eResult);
	}
	std::vector<std::pair<uint16, EStreamFrameResult>> m_vecAudio, m_vecVideo;
};

// An audio frame that can live on the stack: Release counts and deletes nothing, so one object can
// be completed several times.
class CCountedAudioFrame : public IAudioFrame
{
public:
	CCountedAudioFrame(uint16 unID, int *pnReleased) : m_unID(unID), m_pnReleased(pnReleased) {}
	uint16 GetFrameID() override { return m_unID; }
	uint32 GetFrameTimestamp() override { return 0; }
	void *GetFrameData() override { return nullptr; }
	int32 GetFrameDataSize() const override { return 480; }
	int32 Fill(uint8 **, int32 *, bool) override { return 0; }
	void Seek(uint32) override {}
	uint32 GetDataPos() const override { return 0; }
	bool IsEmpty() const override { return true; }
	void Release() override { ++*m_pnReleased; }

private:
	uint16 m_unID;
	// Belongs to the test and must outlive the frame, since each Release writes through it.
	int *m_pnReleased;
};

class StreamPlayerTest : public CStreamTransportTest
{
};

TEST_F(StreamPlayerTest, BaseStartsWithoutFormatsAndStoresWhatItIsGiven)
{
	CBarePlayer player;
	EXPECT_EQ(player.GetDataAudioFormat(), k_EAudioFormatNone);
	EXPECT_EQ(player.GetDataVideoFormat(), k_EVideoFormatNone);
	EXPECT_EQ(player.GetDataVideoWidth(), 0u);
	EXPECT_EQ(player.GetDisplayLatency(), 0);
	// CBarePlayer overrides neither start function, so both calls reach the base, which refuses.
	EXPECT_FALSE(player.BStartAudioStream(48000, 2));
	EXPECT_FALSE(player.BStartVideoStream(1280, 720));

	// Six channels, against the two passed to the refused start above, so the count read back can
	// only come from this setter.
	player.SetAudioFormat(k_EAudioFormatFloat, 48000, 6);
	player.SetVideoFormat(k_EVideoFormatYV12, 1280, 720);
	player.SetDisplayLatency(33);
	EXPECT_EQ(player.GetDataAudioFormat(), k_EAudioFormatFloat);
	EXPECT_EQ(player.GetDataAudioFrequency(), 48000u);
	EXPECT_EQ(player.GetDataAudioChannels(), 6u);
	EXPECT_EQ(player.GetDataVideoFormat(), k_EVideoFormatYV12);
	EXPECT_EQ(player.GetDataVideoWidth(), 1280u);
	EXPECT_EQ(player.GetDataVideoHeight(), 720u);
	EXPECT_EQ(player.GetDisplayLatency(), 33);
}

TEST_F(StreamPlayerTest, PlayerRegistersWithItsSession)
{
	CStreamClient client;
	EXPECT_EQ(client.GetPlayer(), nullptr);
	// Constructing the player is enough to link both sides. It is declared after the client and so
	// destroyed before it, which keeps its client pointer valid for its whole life.
	CBarePlayer player(&client);
	EXPECT_EQ(client.GetPlayer(), &player);
	EXPECT_EQ(player.GetClient(), &client);
}

TEST_F(StreamPlayerTest, VideoFrameIsADataFrameOfTheSessionsVideoChannelInTheCurrentFormat)
{
	// Collects assertion texts, so the failure expected below can be compared word for word.
	CAssertWatch watch;
	CStreamClient client;
	CBarePlayer player(&client);

	// Before any format: reported, and still a frame.
	CVideoFrame *pFrame = player.GetVideoFrame(12, 0x777);
	ASSERT_NE(pFrame, nullptr);
	EXPECT_EQ(CAssertWatch::Get(),
	          (std::vector<std::string>{"Assertion Failed: m_nDataVideoFormat != k_EVideoFormatNone"}));
	// The frame copies the player's format at creation; with none set that is no format and a size
	// of 0 x 0.
	EXPECT_EQ(pFrame->GetFormat(), k_EVideoFormatNone);
	EXPECT_EQ(pFrame->GetWidth(), 0u);
	EXPECT_EQ(pFrame->GetHeight(), 0u);
	EXPECT_EQ(pFrame->GetFrameID(), 12);
	EXPECT_EQ(pFrame->GetFrameTimestamp(), 0x777u);
	EXPECT_EQ(pFrame->GetChannel(), client.GetVideoChannel());
	EXPECT_EQ(pFrame->GetMessage(), k_EStreamDataPacket);
	// The frame header is there from creation but does not count as frame data, whose size stays 0
	// until Resize.
	EXPECT_TRUE(pFrame->BHasFrameHeader());
	EXPECT_EQ(pFrame->GetFrameDataSize(), 0);
	static_cast<IVideoFrame *>(pFrame)->Release();

	// Drops the expected assertion, so the empty check below speaks for the second frame alone.
	CAssertWatch::Clear();
	player.SetVideoFormat(k_EVideoFormatYV12, 320, 240);
	pFrame = player.GetVideoFrame(13, 0x778);
	EXPECT_TRUE(CAssertWatch::Get().empty());
	EXPECT_EQ(pFrame->GetFormat(), k_EVideoFormatYV12);
	EXPECT_EQ(pFrame->GetWidth(), 320u);
	EXPECT_EQ(pFrame->GetHeight(), 240u);
	// The decoder sizes the picture itself.
	ASSERT_TRUE(pFrame->Resize(320 * 240 * 3 / 2));
	// U lies behind both Y and V: 320 * 240 = 76800 bytes of Y plus 160 * 120 = 19200 bytes of V
	// put it 96000 bytes after Y.
	EXPECT_EQ(pFrame->GetUPlane() - pFrame->GetYPlane(), 320 * 240 + 160 * 120);
	static_cast<IVideoFrame *>(pFrame)->Release();
}

TEST_F(StreamPlayerTest, CompletionReportsTheFramesOwnIdThenReleasesIt)
{
	CBarePlayer player;
	CRecordingReporter reporter;
	player.SetFrameReporter(&reporter);
	CFakeVideoAccel accel(true);

	CDummyFrame *pDummy = new CDummyFrame(&accel);
	pDummy->SetFrame(501, 0);
	// Passing through the queue is not a completion: the reporter ends up with one video entry,
	// made by VideoFrameComplete below.
	player.PutVideoFrame(pDummy);
	IVideoFrame *pTaken = nullptr;
	ASSERT_TRUE(player.TakeVideoFrame(&pTaken));
	// The id has to be read before the release, because Release may destroy the frame.
	player.VideoFrameComplete(pTaken, k_EStreamFrameResultDisplayed);
	EXPECT_EQ(int(accel.m_vecReleased.size()), 1) << "a hardware frame goes back to its back-end";

	int nAudioReleased = 0;
	CCountedAudioFrame audio(77, &nAudioReleased);
	// Audio uses another id and another result than video, so a report sent to the wrong list or
	// with the wrong values would show.
	player.AudioFrameComplete(&audio, k_EStreamFrameResultDroppedLate);
	EXPECT_EQ(nAudioReleased, 1);

	using Report_t = std::pair<uint16, EStreamFrameResult>;
	EXPECT_EQ(reporter.m_vecVideo, (std::vector<Report_t>{{501, k_EStreamFrameResultDisplayed}}));
	EXPECT_EQ(reporter.m_vecAudio, (std::vector<Report_t>{{77, k_EStreamFrameResultDroppedLate}}));

	// Without a reporter the frame is still released.
	player.SetFrameReporter(nullptr);
	// Completes the same stack frame a second time, taking the counter from 1 to 2. A null
	// reporter must skip the report only, not the release.
	player.AudioFrameComplete(&audio, k_EStreamFrameResultDisplayed);
	EXPECT_EQ(nAudioReleased, 2);
}

TEST_F(StreamPlayerTest, QueuedFramesCountTheirBytesAndStayUnreleasedWhenThePlayerGoes)
{
	CFakeVideoAccel accel(true);
	std::vector<CDummyFrame *> frames;
	// Taken before the frame exists, so the later check measures only what this test adds to the
	// pool.
	const int32 nInUse = CStreamPacket::GetPoolBlocksInUse();
	CVideoFrame *pPixels = new CVideoFrame();
	pPixels->SetMessage(3, 1);
	ASSERT_TRUE(pPixels->Resize(6000));
	{
		// The inner scope ends the player while four frames are still queued. The queue does not
		// own them, so whoever queued them must still release them.
		CBarePlayer player;
		player.PutVideoFrame(pPixels);
		for (uint16 id = 0; id < 3; ++id)
		{
			frames.push_back(new CDummyFrame(&accel));
			player.PutVideoFrame(frames.back());
		}
		EXPECT_EQ(player.QueuedVideoFrames(), 4);
		// Only the frame with pixels adds bytes: a dummy reports a data size of 0, so three of
		// them leave the sum at 6000.
		EXPECT_EQ(player.QueuedVideoBytes(), 6000);
	}
	EXPECT_EQ(int(accel.m_vecReleased.size()), 0);
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nInUse + 1) << "the frame with pixels was not released";
	for (CDummyFrame *pFrame : frames)
		pFrame->Release();
	static_cast<IVideoFrame *>(pPixels)->Release();
	// Three dummies make three entries; the frame with pixels has no accelerator and adds none.
	EXPECT_EQ(int(accel.m_vecReleased.size()), 3);
}

TEST_F(StreamPlayerTest, CompletingNothingIsReported)
{
	CAssertWatch watch;
	CBarePlayer player;
	// There is no frame to read an id from or to release, so each of the two calls must raise one
	// assertion and return.
	player.VideoFrameComplete(nullptr, k_EStreamFrameResultDisplayed);
	player.AudioFrameComplete(nullptr, k_EStreamFrameResultDisplayed);
	EXPECT_EQ(CAssertWatch::Get().size(), 2u);
}

} // namespace
