/*
 * Pins down the memory layout of a YV12 CVideoFrame and the way each kind of frame ends. A
 * CVideoFrame keeps its pixels in a pooled packet, sized by Resize, and finds its planes from the
 * format and the start of the data. A CDummyFrame carries only id, timestamp, format and size, and
 * its Release hands it to the accelerator it was made with.
 */
#include "streaming/client/streamplayer.h"
#include "streaming/client/tests/fakevideoaccel.h"
#include "testing/transporttest.h"

#include <vector>

namespace
{

class VideoFrameTest : public CStreamTransportTest
{
};

// The expected offsets count bytes from the start of the Y plane and are written out as numbers,
// so they do not repeat the arithmetic under test.
struct PlaneCase_t
{
	uint32 unWidth;
	uint32 unHeight;
	size_t nVOffset;
	size_t nUOffset;
	int32 nYPitch;
	int32 nChromaPitch;
};

TEST_F(VideoFrameTest, YV12PlanesLieYThenVThenU)
{
	// Odd sizes round down for chroma. For 641 x 3, Y takes 641 * 3 = 1923 bytes and V one row of
	// 320, so U starts at 1923 + 320 = 2243.
	const PlaneCase_t rgCases[] = {
	    {1280, 720, 921600, 1152000, 1280, 640},
	    {1280, 721, 922880, 1153280, 1280, 640}, // 360 rows of V
	    {641, 3, 1923, 2243, 641, 320},
	};
	for (const PlaneCase_t &c : rgCases)
	{
		SCOPED_TRACE(testing::Message() << c.unWidth << "x" << c.unHeight);
		CVideoFrame frame;
		frame.SetMessage(3, 1);
		frame.SetFrame(7, 0x12345);
		frame.SetFormat(k_EVideoFormatYV12, c.unWidth, c.unHeight);
		// Each side is halved before multiplying: 641 x 3 gives 1923 + 2 * 1 * 320 = 2563, where
		// width * height * 3 / 2 would give 2884.
		const uint32 cub = c.unWidth * c.unHeight + 2 * (c.unHeight / 2) * (c.unWidth / 2);
		ASSERT_TRUE(frame.Resize(cub));
		uint8 *pubBase = frame.GetFrameData();
		ASSERT_NE(pubBase, nullptr);
		EXPECT_EQ(frame.GetYPlane(), pubBase);
		EXPECT_EQ(size_t(frame.GetVPlane() - pubBase), c.nVOffset);
		EXPECT_EQ(size_t(frame.GetUPlane() - pubBase), c.nUOffset);
		EXPECT_EQ(frame.GetYPitch(), c.nYPitch);
		EXPECT_EQ(frame.GetVPitch(), c.nChromaPitch);
		EXPECT_EQ(frame.GetUPitch(), c.nChromaPitch);
		EXPECT_EQ(frame.GetFrameDataSize(), int32(cub));
		EXPECT_EQ(frame.GetFrameID(), 7);
		EXPECT_EQ(frame.GetFrameTimestamp(), 0x12345u);
		// The last chroma byte is the last byte of the frame data.
		EXPECT_EQ(frame.GetUPlane() + (c.unHeight / 2) * frame.GetUPitch(), pubBase + cub);
	}
}

TEST_F(VideoFrameTest, FrameWithoutDataHasNoPlanes)
{
	CVideoFrame frame;
	// Setting a format allocates nothing. Until Resize the plane getters must return null, not an
	// offset added to a null base.
	frame.SetFormat(k_EVideoFormatYV12, 1280, 720);
	EXPECT_EQ(frame.GetYPlane(), nullptr);
	EXPECT_EQ(frame.GetVPlane(), nullptr);
	EXPECT_EQ(frame.GetUPlane(), nullptr);
	EXPECT_EQ(frame.GetFrameDataSize(), 0);
}

TEST_F(VideoFrameTest, DummyFrameGoesBackToItsBackEndAndVideoFrameIsDeleted)
{
	CFakeVideoAccel accel(false);
	CDummyFrame dummy(&accel);
	dummy.SetFrame(42, 0xABCD);
	dummy.SetFormat(k_EVideoFormatAccel, 1920, 1080);
	IVideoFrame *pDummy = &dummy;
	EXPECT_EQ(pDummy->GetVideoAccel(), &accel);
	EXPECT_EQ(pDummy->GetFrameID(), 42);
	EXPECT_EQ(pDummy->GetFrameTimestamp(), 0xABCDu);
	EXPECT_EQ(pDummy->GetFrameDataSize(), 0);
	EXPECT_EQ(pDummy->GetYPlane(), nullptr);
	EXPECT_EQ(pDummy->GetUPitch(), 0);
	EXPECT_EQ(pDummy->GetWidth(), 1920u);
	EXPECT_EQ(pDummy->GetFormat(), k_EVideoFormatAccel);
	// On the stack: a delete here would crash.
	pDummy->Release();
	EXPECT_EQ(accel.m_vecReleased, (std::vector<IVideoFrame *>{pDummy}));

	// A frame with pixels in memory is deleted, giving its packet back.
	const int32 nInUse = CStreamPacket::GetPoolBlocksInUse();
	CVideoFrame *pFrame = new CVideoFrame();
	pFrame->SetMessage(3, 1);
	ASSERT_TRUE(pFrame->Resize(1000));
	// The pixels take one pool block, which the release below has to give back.
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nInUse + 1);
	EXPECT_EQ(pFrame->GetVideoAccel(), nullptr);
	static_cast<IVideoFrame *>(pFrame)->Release();
	EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nInUse);
	// Still the dummy's entry alone: a frame without an accelerator does not pass through the
	// back-end.
	EXPECT_EQ(accel.m_vecReleased.size(), 1u);
}

} // namespace
