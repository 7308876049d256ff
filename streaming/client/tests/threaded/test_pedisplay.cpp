// The software engine shows what it decodes: H.264 given to a video stream through
// libPNVideo is decoded, the picture-size event carries the stream's size, and PNG
// snapshots hold the picture with the overlay plane on top.
#include "media/video/PNVideo.h"
#include "platform/pe/pe_control.h"
#include "testing/fakedevice.h"
#include "testing/h264media.h"

#include <gtest/gtest.h>

#include <png.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace
{
// Pixels are four bytes each, R, G, B, A, in rows without padding. At does no range check: at
// width 1920, (100, 100) is byte (100 * 1920 + 100) * 4 = 768400.
struct CRGBAImage
{
	uint32_t m_uWidth = 0, m_uHeight = 0;
	std::vector<uint8_t> m_Bytes;
	const uint8_t *At(uint32_t x, uint32_t y) const { return &m_Bytes[(size_t(y) * m_uWidth + x) * 4]; }
};

// Uses libpng's simplified API in two steps: the header gives the size, then the pixels are
// converted to RGBA. On false, pImage may already hold the new size.
bool BReadPNG(const std::string &sPath, CRGBAImage *pImage)
{
	png_image image;
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, sPath.c_str()))
		return false;
	// Must be set before PNG_IMAGE_SIZE, which works out the buffer size from it.
	image.format = PNG_FORMAT_RGBA;
	pImage->m_uWidth = image.width;
	pImage->m_uHeight = image.height;
	pImage->m_Bytes.resize(PNG_IMAGE_SIZE(image));
	// A row stride of 0 means tightly packed rows, as At expects. No background colour is needed
	// because the format keeps alpha.
	bool bOk = png_image_finish_read(&image, nullptr, pImage->m_Bytes.data(), 0, nullptr) != 0;
	png_image_free(&image);
	return bOk;
}

class PeDisplay : public testing::Test
{
protected:
	void SetUp() override
	{
		// The final 0 keeps a video driver already chosen by the caller; the snapshot settings
		// below overwrite.
		setenv("SDL_VIDEODRIVER", "dummy", 0);
		ASSERT_TRUE(m_Root.BMakeDir("/snapshots"));
		setenv("PONTIS_PE_SNAPSHOT_DIR", m_Root.PathOf("/snapshots").c_str(), 1);
		setenv("PONTIS_PE_SNAPSHOT_EVERY", "4", 1);
		PeControl_Reset();
	}
	void TearDown() override
	{
		unsetenv("PONTIS_PE_SNAPSHOT_DIR");
		unsetenv("PONTIS_PE_SNAPSHOT_EVERY");
		PeControl_Reset();
	}
	CFakeDeviceRoot m_Root;
};

TEST_F(PeDisplay, DecodesReportsTheRealSizeAndSnapshotsWithTheOverlay)
{
	CPNVideoContext *pContext = PNVideo_CreateContext();
	ASSERT_NE(pContext, nullptr);
	// An opaque red block in the top-left corner of a transparent overlay over the whole screen.
	CPNVideoOverlay *pOverlay = PNVideo_CreateOverlay(pContext, 64, 32);
	ASSERT_NE(pOverlay, nullptr);
	uint32_t *pPixels = nullptr;
	int nPitch = 0;
	PNVideo_GetOverlayPixels(pOverlay, &pPixels, &nPitch);
	ASSERT_NE(pPixels, nullptr);
	// The pitch is in bytes, hence the division by 4. The red block fills a quarter of the width
	// and half of the height, so stretched to 1920x1080 it covers x below 480 and y below 540.
	for (int y = 0; y < 32; ++y)
		for (int x = 0; x < 64; ++x)
			pPixels[size_t(y) * size_t(nPitch / 4) + size_t(x)] = (x < 16 && y < 16) ? 0xFFFF0000u : 0u;
	PNVideo_SetOverlayDisplayFullscreen(pOverlay);
	PNVideo_ShowOverlay(pOverlay);

	CPNVideoStream *pStream = PNVideo_CreateStream(pContext, k_EPNVideoFormatH264, true);
	ASSERT_NE(pStream, nullptr);
	CTestH264Encoder encoder(320, 240);
	ASSERT_TRUE(encoder.BValid());
	constexpr int k_nFrames = 9;
	for (int i = 0; i < k_nFrames; ++i)
	{
		std::vector<H264Bytes_t> nals;
		bool bIDR = false;
		ASSERT_TRUE(encoder.BEncodeFrame(&nals, &bIDR));
		H264Bytes_t au = ToAnnexB(nals);
		// The size announced is that of the whole Annex B access unit, which then follows in a
		// single write.
		ASSERT_EQ(PNVideo_BeginFrame(pStream, int(au.size())), 0);
		ASSERT_EQ(PNVideo_WriteFrameData(pStream, au.data(), int(au.size())), 0);
		ASSERT_EQ(PNVideo_SubmitFrame(pStream), 0);
	}
	// Generous: only what must hold, however slow the machine.
	ASSERT_EQ(PeControl_WaitVideoDecoded(k_nFrames, 60000), 1);
	int nWidth = 0, nHeight = 0;
	// The size may arrive after the pictures are counted as decoded, so it is polled for up to
	// 6000 * 10 ms, a minute.
	for (int i = 0; i < 6000 && nWidth == 0; ++i)
	{
		PNVideo_GetStreamResolution(pStream, &nWidth, &nHeight);
		if (nWidth == 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_EQ(nWidth, 320);
	EXPECT_EQ(nHeight, 240);

	PeControlVideoDecodeStats stats;
	PeControl_GetVideoDecodeStats(&stats);
	EXPECT_EQ(stats.m_uDecoded, uint32_t(k_nFrames));
	EXPECT_EQ(stats.m_uErrors, 0u);
	EXPECT_EQ(stats.m_uWidth, 320u);
	EXPECT_EQ(stats.m_uSnapshots, 3u); // pictures 0, 4 and 8

	CRGBAImage image;
	// The number in the name is the picture's index, so this is the second snapshot.
	ASSERT_TRUE(BReadPNG(m_Root.PathOf("/snapshots/frame-000004.png"), &image));
	ASSERT_EQ(image.m_uWidth, 1920u); // the display's size
	ASSERT_EQ(image.m_uHeight, 1080u);
	const uint8_t *pRed = image.At(100, 100);
	EXPECT_EQ(pRed[0], 255);
	EXPECT_EQ(pRed[1], 0);
	EXPECT_EQ(pRed[2], 0);
	// Outside the block the picture shows: not all one colour.
	std::vector<uint32_t> samples;
	// Fourteen samples from x = 600 to 1861 on row 900, to the right of and below the red block.
	for (uint32_t x = 600; x < 1900; x += 97)
	{
		const uint8_t *p = image.At(x, 900);
		samples.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
	}
	// One sample unlike the first is enough; a blank or evenly filled picture would give 0.
	EXPECT_GT(std::count_if(samples.begin(), samples.end(), [&](uint32_t v) { return v != samples[0]; }), 0);

	// The stream and the overlay were created from the context, so they are freed before it.
	PNVideo_FreeStream(pStream);
	PNVideo_FreeOverlay(pOverlay);
	PNVideo_FreeContext(pContext);
}
} // namespace
