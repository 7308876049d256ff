// Video output: which frames are shown, dropped and reported, the geometry between window
// and picture, the YV12 path, and the host's cursors.
#include "streaming/client/tests/player/playertest.h"

#include "streaming/client/streamdecodervideo.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streampacket.h"
#include "testing/transporttest.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Start of the fixed clock. Frame times in these tests are written relative to it, so whether a
// frame is due never depends on how fast the test runs.
constexpr uint32 k_unNow = 0x200000;

// Counts back from k_unNow, not from the current clock: after m_Clock has been advanced, the
// result lies further in the past than unMS.
uint32 MSBefore(uint32 unMS)
{
	return k_unNow - GetStreamTimestampFromMS(unMS);
}
} // namespace

class CPlayerVideoTest : public CPlayerTest
{
protected:
	void SetUp() override
	{
		CPlayerTest::SetUp();
		ASSERT_TRUE(m_pPlayer->Init());
		// Drops whatever Init() made the session record, so that exact comparisons of Calls() see
		// only what the test body causes.
		m_Session.Clear();
	}
	// Built with the fixture, before SetUp() runs, so Init() already sees the fixed time.
	CTestStreamClock m_Clock{k_unNow};
};

TEST_F(CPlayerVideoTest, OfThreeDueFramesOnlyTheNewestIsShown)
{
	// Due 30, 20 and 10 ms ago, oldest first, so one Update() finds all three waiting and has to
	// choose.
	CDummyFrame *pFrames[3] = {AccelFrame(1, MSBefore(30)), AccelFrame(2, MSBefore(20)), AccelFrame(3, MSBefore(10))};
	for (CDummyFrame *pFrame : pFrames)
		m_pPlayer->PutVideoFrame(pFrame);
	// Not yet due: stays queued.
	m_pPlayer->PutVideoFrame(AccelFrame(4, k_unNow + GetStreamTimestampFromMS(50)));

	EXPECT_TRUE(m_pPlayer->Update());
	// The order matters too: the two overtaken frames are completed first, with result 6 and no
	// events, then the shown frame gets its two events ahead of its completion with result 1.
	EXPECT_EQ(m_Session.Calls(), (std::vector<std::string>{
	                                 "RecordVideoFrameComplete(1, 6)",
	                                 "RecordVideoFrameComplete(2, 6)",
	                                 "RecordVideoFrameEvent(3, 16, 0)",
	                                 "RecordVideoFrameEvent(3, 17, 0)",
	                                 "RecordVideoFrameComplete(3, 1)",
	                             }));
	EXPECT_EQ(m_Accel.m_nRendered, 1);
	EXPECT_EQ(m_Accel.m_pLastRendered, pFrames[2]);
	// The shown frame is released within the same Update() as the two dropped ones; the fourth is
	// still queued and must not be among them.
	EXPECT_EQ(m_Accel.m_vecReleased.size(), 3u);
	EXPECT_EQ(m_Platform.m_nPresents, 1);
	EXPECT_EQ(m_pPlayer->m_eVideoFormat, k_EVideoFormatAccel);
	EXPECT_EQ(m_pPlayer->m_unLastVideoFrameID, 3);

	// Nothing due: no work.
	m_Session.Clear();
	EXPECT_FALSE(m_pPlayer->Update());
	EXPECT_TRUE(m_Session.Calls().empty());
	// Frame 4 is due 50 ms after the start, so a step of 60 ms brings it past its time.
	m_Clock.AdvanceMS(60);
	EXPECT_TRUE(m_pPlayer->Update());
	EXPECT_EQ(m_Session.Count("RecordVideoFrameComplete(4, 1)"), 1);
}

TEST_F(CPlayerVideoTest, DroppedFramesAreCountedInTheDisplayWindow)
{
	// Gives the session a statistics record for each id up front, including 6 and 7, whose frames
	// are never put.
	for (uint16 unID = 1; unID <= 8; ++unID)
		m_Session.m_mapVideoFrameStats[unID].SetFrameID(unID);
	// Two displayed frames first: a drop counts only with two samples in the window.
	for (uint16 unID = 1; unID <= 2; ++unID)
	{
		m_pPlayer->PutVideoFrame(AccelFrame(unID, MSBefore(5)));
		ASSERT_TRUE(m_pPlayer->Update());
	}
	// Ids 3, 4 and 5 come out 30, 20 and 10 ms before the start: all due at once, so 5 is shown
	// while 3 and 4 are dropped. With 1 and 2 from before, that makes 3 displayed and 2 dropped.
	for (uint16 unID = 3; unID <= 5; ++unID)
		m_pPlayer->PutVideoFrame(AccelFrame(unID, MSBefore(uint32(60 - 10 * unID))));
	ASSERT_TRUE(m_pPlayer->Update());
	EXPECT_EQ(m_pPlayer->m_DisplayFrameStats.GetDroppedCount(), 2);
	EXPECT_EQ(m_pPlayer->m_DisplayFrameStats.GetDisplayedCount(), 3);

	// Ids 6 and 7 never came: two more drops before 8 is reported.
	m_pPlayer->PutVideoFrame(AccelFrame(8, MSBefore(1)));
	ASSERT_TRUE(m_pPlayer->Update());
	EXPECT_EQ(m_pPlayer->m_DisplayFrameStats.GetDroppedCount(), 4);
	EXPECT_EQ(m_pPlayer->m_DisplayFrameStats.GetDisplayedCount(), 4);
	EXPECT_EQ(m_Session.Count("RecordVideoFrameComplete(8, 1)"), 1);
}

TEST_F(CPlayerVideoTest, AcceleratedFrameIsShownInTheLetterboxedRectangle)
{
	// The window follows the picture size; the whole picture goes to the whole window.
	m_pPlayer->PutVideoFrame(AccelFrame(1, MSBefore(5), 1280, 720));
	EXPECT_TRUE(m_pPlayer->Update());
	EXPECT_EQ(m_pPlayer->m_nVideoWidth, 1280u);
	EXPECT_EQ(m_Accel.m_LastSource.w, 1280);
	EXPECT_EQ(m_Accel.m_LastSource.h, 720);
	// Compared with the player's own rectangle instead of fixed numbers: what is checked is that
	// the renderer receives the computed output unchanged.
	EXPECT_EQ(m_Accel.m_LastOutput.x, m_pPlayer->m_rectVideoOutput.x);
	EXPECT_EQ(m_Accel.m_LastOutput.w, m_pPlayer->m_rectVideoOutput.w);
	EXPECT_EQ(m_Accel.m_LastOutput.h, m_pPlayer->m_rectVideoOutput.h);
}

TEST_F(CPlayerVideoTest, FrameIdGapsCountAsDroppedAndBackwardJumpsResync)
{
	// Ids are 16 bits and wrap: from 65534 to 1 the ids 65535 and 0 are missing, hence 2, while
	// 65535 to 0 is a direct successor. A repeated id or a step back gives 0, not the huge forward
	// distance that unsigned subtraction would yield.
	struct Case_t
	{
		uint16 m_unLast, m_unNext, m_unSkipped;
	} cases[] = {
		{3, 6, 2}, {0, 1, 0}, {65535, 0, 0}, {65534, 1, 2}, {5, 5, 0}, {7000, 5000, 0}, {7000, 6999, 0}, {100, 1100, 999},
	};
	for (const Case_t &c : cases)
		EXPECT_EQ(CountSkippedFrameIDs(c.m_unLast, c.m_unNext), c.m_unSkipped) << c.m_unLast << " -> " << c.m_unNext;

	// A jump back completes the frame once and takes its id as the new start.
	m_pPlayer->m_unLastVideoFrameID = 7000;
	m_pPlayer->PutVideoFrame(AccelFrame(5000, MSBefore(5)));
	EXPECT_TRUE(m_pPlayer->Update());
	// Counting by the bare name catches completions of any id. Read as a forward gap, 7000 to 5000
	// would span 63535 missing ids, and reports for those would show up here.
	EXPECT_EQ(m_Session.Count("RecordVideoFrameComplete"), 1);
	EXPECT_EQ(m_pPlayer->m_unLastVideoFrameID, 5000);
}

TEST_F(CPlayerVideoTest, FlushReleasesEveryFrameWithoutReports)
{
	m_pPlayer->PutVideoFrame(AccelFrame(1, MSBefore(5)));
	m_pPlayer->PutVideoFrame(AccelFrame(2, k_unNow + GetStreamTimestampFromMS(500)));
	// Takes frame 1 out of the queue and makes it the current one. The flush then has to cover
	// three places: the current frame, a queued frame that is due and a queued frame that is not.
	ASSERT_TRUE(m_pPlayer->GetNextVideoFrame());
	m_pPlayer->PutVideoFrame(AccelFrame(3, MSBefore(1)));
	m_pPlayer->FlushVideoStream();
	EXPECT_EQ(m_Accel.m_vecReleased.size(), 3u);
	EXPECT_EQ(m_pPlayer->m_pCurrentVideo, nullptr);
	EXPECT_TRUE(m_Session.Calls().empty());
}

TEST_F(CPlayerVideoTest, QuitCompletesTheCurrentFrameAndReleasesTheQueue)
{
	m_pPlayer->PutVideoFrame(AccelFrame(1, MSBefore(5)));
	m_pPlayer->PutVideoFrame(AccelFrame(2, k_unNow + GetStreamTimestampFromMS(500)));
	ASSERT_TRUE(m_pPlayer->GetNextVideoFrame());
	// Unlike a flush, quitting reports the current frame, with result 1, although no Update() ran
	// to draw it. Frame 2, still queued, is released without a report.
	m_pPlayer->Quit();
	EXPECT_EQ(m_Session.Calls(), std::vector<std::string>{"RecordVideoFrameComplete(1, 1)"});
	EXPECT_EQ(m_Accel.m_vecReleased.size(), 2u);
}

TEST_F(CPlayerVideoTest, SoftwareFramesAreUploadedToTheYV12Texture)
{
	const uint32 unWidth = 64, unHeight = 32;
	m_pPlayer->SetVideoFormat(k_EVideoFormatYV12, unWidth, unHeight);
	CVideoFrame *pFrame = m_pPlayer->GetVideoFrame(1, MSBefore(5));
	// A full-size luma plane and two chroma planes of a quarter each: 2048 + 512 + 512 = 3072
	// bytes for 64x32.
	const uint32 cub = unWidth * unHeight * 3 / 2;
	ASSERT_TRUE(pFrame->Resize(cub));
	memset(pFrame->GetFrameData(), 0x80, cub);
	m_pPlayer->PutVideoFrame(pFrame);
	EXPECT_TRUE(m_pPlayer->Update());
	EXPECT_EQ(m_pPlayer->m_eVideoFormat, k_EVideoFormatYV12);
	EXPECT_NE(m_pPlayer->m_pVideoTexture, nullptr);
	EXPECT_EQ(m_Session.Count("RecordVideoFrameComplete(1, 1)"), 1);
	// The accelerated renderer must stay out of the software path.
	EXPECT_EQ(m_Accel.m_nRendered, 0);
}

namespace
{
// What the raw decoder reports of the frames it drops.
class CDroppedFrames : public IVideoDecoderSession
{
public:
	// Receives only what the decoder itself rejects. Frames that reach the player are reported to
	// m_Session instead, which lets the test tell the two outcomes apart.
	void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		m_vecDropped.emplace_back(unFrameID, eResult);
	}
	void RecordVideoFrameEvent(uint16, EStreamFrameEvent, uint32) override {}
	CFastFrameStats *GetVideoFrameStats(uint16) override { return nullptr; }
	void SendVideoDataLost() override {}
	// Returned by reference, so the buffer has to be a member that lives as long as this object.
	const CUtlBuffer &GetAuthToken() override { return m_bufToken; }
	void SendVideoDecoderInfo(const char *, int) override {}
	void ResetVideoDecoder() override {}

	std::vector<std::pair<uint16, EStreamFrameResult>> m_vecDropped;
	CUtlBuffer m_bufToken;
};
} // namespace

// The host's picture through the raw decoder into the texture upload, in a packet whose
// buffer ends where the picture does: a read past it is an over-read the sanitizer sees.
TEST_F(CPlayerVideoTest, RawPicturesReachTheTextureOnlyWhenTheUploadStaysInsideThem)
{
	// Only sizes with both sides even are to be shown; one odd side is enough for a rejection, as
	// 641x480 and 640x481 check separately.
	struct Case_t
	{
		uint32 m_unWidth;
		uint32 m_unHeight;
		bool m_bShown;
	} cases[] = {
		{640, 480, true}, {2, 2, true}, {1, 1, false}, {641, 480, false}, {640, 481, false}, {1281, 721, false},
	};
	uint16 unFrameID = 1;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(std::to_string(c.m_unWidth) + "x" + std::to_string(c.m_unHeight));
		CVideoFormat format;
		format.set_format(k_EVideoFormatYV12);
		format.set_width(c.m_unWidth);
		format.set_height(c.m_unHeight);
		const std::string sRecord = format.SerializePartialAsString();
		// Chroma sides are rounded down here. For 641x480 that gives 307680 + 2 * 320 * 240 =
		// 461280 bytes, whereas chroma rounded up to 321 columns would take 480 bytes more than
		// the packet holds.
		const size_t cubPicture = size_t(c.m_unWidth) * c.m_unHeight + 2 * size_t(c.m_unWidth / 2) * (c.m_unHeight / 2);

		CStreamFrame frame;
		frame.SetMessage(0, k_EStreamDataPacket);
		frame.SetFrame(unFrameID, MSBefore(5));
		// Past the packet's own buffer: the data then gets a heap block of exactly its size.
		frame.SetFrameDataOffset(STREAM_PACKET_BUFFER_SIZE);
		ASSERT_TRUE(frame.Resize(uint32(1 + sRecord.size() + cubPicture)));
		// The precondition of the whole test: with spare capacity behind the data, a read past the
		// picture would stay inside the allocation and go unnoticed.
		ASSERT_EQ(frame.GetPacket()->GetCapacity(), frame.GetPacket()->GetDataSize());
		uint8 *pub = frame.GetFrameData();
		// The payload is one length byte, the serialized format record, then the picture. A single
		// byte limits the record to 255 bytes, which three small fields stay well below.
		pub[0] = uint8(sRecord.size());
		memcpy(pub + 1, sRecord.data(), sRecord.size());
		memset(pub + 1 + sRecord.size(), 0x80, cubPicture);

		CDroppedFrames dropped;
		CStreamDecoderRawVideo decoder(nullptr, m_pPlayer.get(), &dropped);
		decoder.DecodeFrame(frame);
		// The result is left unchecked because a rejected picture leaves nothing to show; the
		// recorded calls decide instead.
		m_pPlayer->Update();
		const std::string sShown = "RecordVideoFrameComplete(" + std::to_string(unFrameID) + ", 1)";
		if (c.m_bShown)
		{
			EXPECT_EQ(m_Session.Count(sShown), 1);
			EXPECT_TRUE(dropped.m_vecDropped.empty());
		}
		else
		{
			EXPECT_EQ(m_Session.Count(sShown), 0);
			EXPECT_EQ(dropped.m_vecDropped,
			          (std::vector<std::pair<uint16, EStreamFrameResult>>{{unFrameID, k_EStreamFrameResultDroppedDecodeCorrupt}}));
		}
		// m_Session is not cleared between cases, so each needs its own id, or an earlier
		// completion would satisfy or spoil a later count.
		++unFrameID;
	}
}

TEST_F(CPlayerVideoTest, LetterboxKeepsThePictureShapeCentred)
{
	// The smaller of the two window-to-picture ratios wins, and the remainder is split evenly.
	// 1280x1024 in 1280x720 is limited by height: 1280 * 720 / 1024 = 900 wide, leaving (1280 -
	// 900) / 2 = 190 on each side. The display scale then shrinks the fitted picture about the
	// centre: 0.5 turns 1280x720 into 640x360 at (320, 180).
	struct Case_t
	{
		int m_nVideoWidth, m_nVideoHeight;
		float m_flScale;
		SDL_Rect m_rectExpected;
	} cases[] = {
		{1920, 1080, 1.0f, {0, 0, 1280, 720}},
		{1280, 1024, 1.0f, {190, 0, 900, 720}},
		{640, 480, 1.0f, {160, 0, 960, 720}},
		{2560, 1080, 1.0f, {0, 90, 1280, 540}},
		{1920, 1080, 0.5f, {320, 180, 640, 360}},
	};
	SDL_SetWindowSize(m_pPlayer->m_pWindow, 1280, 720);
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.m_nVideoWidth << "x" << c.m_nVideoHeight << " scale " << c.m_flScale);
		m_Session.m_flDisplayScale = c.m_flScale;
		// Set directly, without sending a frame, because a frame's size would also change the
		// window, which has to stay at 1280x720 for the expected numbers.
		m_pPlayer->m_rectVideoSource = SDL_Rect{0, 0, c.m_nVideoWidth, c.m_nVideoHeight};
		m_pPlayer->OnSizeChanged();
		const SDL_Rect &r = m_pPlayer->m_rectVideoOutput;
		EXPECT_EQ(r.x, c.m_rectExpected.x);
		EXPECT_EQ(r.y, c.m_rectExpected.y);
		EXPECT_EQ(r.w, c.m_rectExpected.w);
		EXPECT_EQ(r.h, c.m_rectExpected.h);
		// The statistics draw on the whole overlay plane.
		EXPECT_EQ(m_pPlayer->m_rectStats.w, 1280);
		EXPECT_EQ(m_pPlayer->m_rectStats.h, 256);
	}
}

TEST_F(CPlayerVideoTest, WindowAndPictureCoordinatesMapBothWays)
{
	m_pPlayer->PutVideoFrame(AccelFrame(1, MSBefore(5), 1280, 720));
	ASSERT_TRUE(m_pPlayer->Update());
	// With window and picture both 1280x720 there are no bars, so window point (640, 360) must map
	// to the middle, 0.5 in both directions.
	SDL_SetWindowSize(m_pPlayer->m_pWindow, 1280, 720);
	m_pPlayer->OnSizeChanged();

	float flX = 0, flY = 0;
	m_pPlayer->ConvertScreenToVideo(640, 360, &flX, &flY);
	EXPECT_NEAR(flX, 0.5f, 0.01f);
	EXPECT_NEAR(flY, 0.5f, 0.01f);
	int nX = 0, nY = 0;
	m_pPlayer->ConvertVideoToScreen(flX, flY, &nX, &nY);
	// One pixel of tolerance, since the way back converts a fraction to whole pixels.
	EXPECT_NEAR(nX, 640, 1);
	EXPECT_NEAR(nY, 360, 1);

	// Values outside 0 to 1 must land where the nearest edge does: 1.5 like 1.0 and -2.0 like 0.0.
	int nClampedX = 0, nClampedY = 0, nEdgeX = 0, nEdgeY = 0;
	m_pPlayer->ConvertVideoToScreen(1.5f, -2.0f, &nClampedX, &nClampedY);
	m_pPlayer->ConvertVideoToScreen(1.0f, 0.0f, &nEdgeX, &nEdgeY);
	EXPECT_EQ(nClampedX, nEdgeX);
	EXPECT_EQ(nClampedY, nEdgeY);
}

// Uses the base fixture on purpose: CPlayerVideoTest would have called Init() and so created the
// window.
TEST_F(CPlayerTest, CoordinateConversionBeforeAnyWindowGivesTheOrigin)
{
	// Starting from -1 shows that the outputs are really written, not just left alone.
	float flX = -1, flY = -1;
	m_pPlayer->ConvertScreenToVideo(100, 100, &flX, &flY);
	EXPECT_EQ(flX, 0.0f);
	EXPECT_EQ(flY, 0.0f);
	int nX = -1, nY = -1;
	m_pPlayer->ConvertVideoToScreen(0.5f, 0.5f, &nX, &nY);
	EXPECT_EQ(nX, 0);
	EXPECT_EQ(nY, 0);
	// A one-pixel picture rectangle has no extent to divide by.
	m_pPlayer->m_rectVideoOutput = SDL_Rect{0, 0, 1, 1};
	m_pPlayer->ConvertScreenToVideo(100, 100, &flX, &flY);
	EXPECT_EQ(flX, 0.0f);
}

TEST_F(CPlayerVideoTest, UnknownCursorIsRequestedOnceAndSelectedWhenItsImageArrives)
{
	m_pPlayer->SetCursor(7);
	EXPECT_EQ(m_Session.Calls(), std::vector<std::string>{"SendGetCursorImage(7)"});
	EXPECT_EQ(m_pPlayer->m_ulCurrentCursorID, 7u);

	const std::vector<uint8> pixels(4 * 4 * 4, 0xFF);
	m_pPlayer->SetCursorImage(7, 4, 4, 1, 1, pixels.data());
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), 1);
	const int32 i = m_pPlayer->m_mapCursors.Find(7);
	ASSERT_NE(i, m_pPlayer->m_mapCursors.InvalidIndex());
	// The image was requested by an earlier SetCursor(7), so its arrival alone must select it,
	// without a second call.
	EXPECT_EQ(m_pPlayer->m_CurrentCursor.m_pCursor, m_pPlayer->m_mapCursors[i].m_pCursor);

	// Cached: no more requests; a new image replaces the old one.
	m_pPlayer->SetCursor(7);
	m_pPlayer->SetCursorImage(7, 4, 4, 0, 0, pixels.data());
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), 1);
	EXPECT_EQ(m_Session.Count("SendGetCursorImage"), 1);

	// Another unknown id asks again, for that id.
	m_pPlayer->SetCursor(9);
	EXPECT_EQ(m_Session.Count("SendGetCursorImage(9)"), 1);

	// Bad images and unknown deletes change nothing.
	m_pPlayer->SetCursorImage(11, 0, 4, 0, 0, pixels.data());
	m_pPlayer->SetCursorImage(11, 4, 4, 0, 0, nullptr);
	m_pPlayer->DeleteCursor(12345);
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), 1);
	// Id 9 was requested but its image never came, and both images for 11 were refused, so
	// removing 7 leaves the cache empty.
	m_pPlayer->DeleteCursor(7);
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), 0);
}

// The host picks cursor ids and sizes: the cache keeps a bounded number of cursors and
// bytes, drops the oldest first and never the selected one.
TEST_F(CPlayerVideoTest, CursorCacheIsBoundedOldestFirst)
{
	const std::vector<uint8> small(4 * 4 * 4, 0xFF);
	// Selected first and stored first: cursor 1 is the oldest entry throughout, so only its
	// selection can keep it in the cache.
	m_pPlayer->SetCursor(1);
	m_pPlayer->SetCursorImage(1, 4, 4, 0, 0, small.data());
	const uint64 ulLast = 1 + 3 * CStreamPlayer::k_nMaxCachedCursors;
	for (uint64 ul = 2; ul <= ulLast; ++ul)
		m_pPlayer->SetCursorImage(ul, 4, 4, 0, 0, small.data());
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), CStreamPlayer::k_nMaxCachedCursors);
	EXPECT_NE(m_pPlayer->m_mapCursors.Find(1), m_pPlayer->m_mapCursors.InvalidIndex()) << "the selected cursor";
	// The newest ones besides it.
	for (uint64 ul = 2; ul <= ulLast; ++ul)
	{
		// The selected cursor takes one slot, leaving the bound less one for the newest. With a
		// bound of 4, for example, ulLast is 13 and ids 11 to 13 stay.
		const bool bNewest = ul > ulLast - uint64(CStreamPlayer::k_nMaxCachedCursors - 1);
		ASSERT_EQ(m_pPlayer->m_mapCursors.Find(ul) != m_pPlayer->m_mapCursors.InvalidIndex(), bNewest) << ul;
	}

	// Large images: as many of the newest as the byte bound holds.
	const int32 nSide = 1024;
	const uint64 cubLarge = uint64(nSide) * nSide * 4;
	const std::vector<uint8> large(size_t(cubLarge), 0x80);
	const uint64 ulFirstLarge = 1000;
	for (uint64 ul = ulFirstLarge; ul < ulFirstLarge + 8; ++ul)
		m_pPlayer->SetCursorImage(ul, nSide, nSide, 0, 0, large.data());
	// The selected cursor's 64 bytes count against the bound as well; the rest is divided into
	// whole images of 4 MiB.
	const int32 nLargeKept = int32((CStreamPlayer::k_cubMaxCachedCursors - small.size()) / cubLarge);
	// Guards the test itself: with none or all eight images fitting, the checks below would not
	// show an eviction by size.
	ASSERT_GT(nLargeKept, 0);
	ASSERT_LT(nLargeKept, 8);
	// The other small cursors are older than the large ones, so they have to go first, leaving the
	// selected one and the large images that fit.
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), 1 + nLargeKept);
	for (uint64 ul = ulFirstLarge; ul < ulFirstLarge + 8; ++ul)
		EXPECT_EQ(m_pPlayer->m_mapCursors.Find(ul) != m_pPlayer->m_mapCursors.InvalidIndex(),
		          ul >= ulFirstLarge + 8 - uint64(nLargeKept))
		    << ul;
	EXPECT_NE(m_pPlayer->m_mapCursors.Find(1), m_pPlayer->m_mapCursors.InvalidIndex());

	// Deleting frees the room: a small one fits beside them again without a drop.
	m_pPlayer->DeleteCursor(ulFirstLarge + 7);
	m_pPlayer->SetCursorImage(2, 4, 4, 0, 0, small.data());
	EXPECT_EQ(m_pPlayer->m_mapCursors.Count(), 1 + nLargeKept);
	// An equal count alone could hide an eviction, so the oldest large image, which would be the
	// next to go, is looked up as well.
	EXPECT_NE(m_pPlayer->m_mapCursors.Find(ulFirstLarge + 8 - uint64(nLargeKept)), m_pPlayer->m_mapCursors.InvalidIndex());
}

TEST_F(CPlayerVideoTest, HideAndShowCursorSwitchTheShownFlag)
{
	m_pPlayer->HideCursor();
	EXPECT_FALSE(m_pPlayer->m_bCursorShown);
	m_pPlayer->ShowCursor(-1.0f, -1.0f);
	EXPECT_TRUE(m_pPlayer->m_bCursorShown);
	// SDL hides the cursor while relative mouse mode is on, so showing it requires that mode to be
	// off.
	EXPECT_FALSE(SDL_GetRelativeMouseMode());
}
