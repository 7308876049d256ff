// Overlay plane: sizes, placement, fullscreen fitting, show and hide, freeing.
#include <cmath>
#include <cstring>

#include "media/video/PNVideoContext.h"
#include "media/video/PNVideoOverlay.h"
#include "media/video/tests/pnvideo_fixture.h"

using namespace pnvideo;

namespace {

// The context is made on the first CreateOverlay call and not in a setup step, so a test can
// change the display scale or the output format before the engine is opened.
class COverlayTest : public CPNVideoTest
{
protected:
	CPNVideoOverlay *CreateOverlay(int nWidth, int nHeight)
	{
		if (!m_pContext && !CreateContext())
			return nullptr;
		return PNVideo_CreateOverlay(m_pContext, nWidth, nHeight);
	}

	// Passes 0 where AnOverlayOfAnotherContextReplacesTheShownOne passes one context's graphics
	// handle. The layer's details go to pLayer, and a return of 1 means that a layer is on screen.
	static bool BShown(PeControlLayerInfo *pLayer)
	{
		return PeControl_GetShownLayer(0, pLayer) == 1;
	}
};

// Uses EXPECT and not ASSERT, so one run reports each wrong edge of the rectangle. sWhat names the
// table row in the failure text.
void ExpectRect(const MV_PE_RECT &rect, int nX, int nY, int nWidth, int nHeight, const std::string &sWhat)
{
	EXPECT_EQ(rect.sX, nX) << sWhat;
	EXPECT_EQ(rect.sY, nY) << sWhat;
	EXPECT_EQ(rect.sWidth, nWidth) << sWhat;
	EXPECT_EQ(rect.sHeight, nHeight) << sWhat;
}

TEST_F(COverlayTest, SizesPitchAndMemory)
{
	struct SCase
	{
		int m_nWidth, m_nHeight;
		// Four bytes per pixel, rounded up to a multiple of 64: width 100 needs 400 bytes and gets
		// 448, width 17 needs 68 and gets 128.
		int m_nPitch; // 0: refused
		// Pitch times the height rounded up to a multiple of 4: 100x10 takes 448 * 12 = 5376
		// bytes, and 17x5 takes 128 * 8 = 1024.
		uint32_t m_cbSize;
	};
	// The limits are tested from both sides: a width of 65535 is accepted and 65536 is refused.
	// 65535x65535 passes the limit on each side, but its memory size does not fit.
	const SCase k_rgCases[] = {
		{ 1280, 256, 5120, 1310720 }, { 100, 10, 448, 5376 }, { 1, 1, 64, 256 }, { 17, 5, 128, 1024 },
		{ 65535, 4, 262144, 1048576 }, { 0, 10, 0, 0 }, { 10, 0, 0, 0 }, { -1, 5, 0, 0 }, { 65536, 1, 0, 0 },
		{ 1, 70000, 0, 0 }, { 65535, 65535, 0, 0 }, // 16 GB would not fit the cel's 32-bit size
	};
	for (const SCase &c : k_rgCases)
	{
		std::string sWhat = std::to_string(c.m_nWidth) + "x" + std::to_string(c.m_nHeight);
		m_Log.Clear();
		CPNVideoOverlay *pOverlay = CreateOverlay(c.m_nWidth, c.m_nHeight);
		// A refused size must give null and exactly one log line naming that size. There is no
		// overlay to measure or free, so the rest of the loop body is skipped.
		if (c.m_nPitch == 0)
		{
			EXPECT_EQ(pOverlay, nullptr) << sWhat;
			EXPECT_EQ(m_Log.Count("Invalid overlay size " + sWhat + "\n"), 1) << sWhat;
			continue;
		}
		ASSERT_NE(pOverlay, nullptr) << sWhat;
		int nWidth = 0, nHeight = 0, nPitch = 0;
		uint32_t *pPixels = nullptr;
		PNVideo_GetOverlaySize(pOverlay, &nWidth, &nHeight);
		PNVideo_GetOverlayPixels(pOverlay, &pPixels, &nPitch);
		EXPECT_EQ(nWidth, c.m_nWidth);
		EXPECT_EQ(nHeight, c.m_nHeight);
		EXPECT_EQ(nPitch, c.m_nPitch) << sWhat;
		EXPECT_NE(pPixels, nullptr);
		char szArgs[64];
		// The engine's record of the last allocation shows the size asked for, which the overlay's
		// own getters do not reveal.
		ASSERT_GT(PeControl_GetLastCallArgs("MV_SHM_Malloc", szArgs, sizeof(szArgs)), 0);
		EXPECT_EQ(std::string(szArgs), std::to_string(c.m_cbSize) + ", 32") << sWhat;
		// The whole block is ours to write.
		memset(pPixels, 0x5A, c.m_cbSize);
		// Freed inside the loop so that the open counts below cover this size alone, and a leak is
		// reported with the size that caused it.
		PNVideo_FreeOverlay(pOverlay);
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectShm) + PeControl_OpenCount(k_EPeObjectCel), 0) << sWhat;
	}
	EXPECT_TRUE(m_pContext->Overlays().empty());
}

// Each row makes one engine call fail during creation. The steps that had already succeeded must
// be undone, whichever call it was.
TEST_F(COverlayTest, CreateFailureAtEachStepLeavesNothingOpen)
{
	const struct
	{
		const char *m_pszCall;
		const char *m_pszLine;
	} k_rgCases[] = {
		{ "MV_PE_GFX_CreateCel", "MV_PE_GFX_CreateCel() failed, error code 0x80007003\n" },
		{ "MV_SHM_Malloc", "MV_SHM_Malloc(5376) failed\n" },
		{ "MV_PE_GFX_SetCelInfo", "MV_PE_GFX_SetCelInfo() failed, error code 0x80007003\n" },
		{ "MV_PE_GFX_GetCelInfo", "MV_PE_GFX_GetCelInfo() failed, error code 0x80007003\n" },
		{ "MV_SHM_GetCacheVirtAddr", "MV_SHM_GetCacheVirtAddr(" },
	};
	ASSERT_NE(CreateContext(), nullptr);
	for (const auto &c : k_rgCases)
	{
		m_Log.Clear();
		// The fault is armed for one call, so it is used up by this creation and the next row
		// starts without it.
		PeControl_FailNext(c.m_pszCall, MV_PE_ERROR_NO_MEMORY, 1);
		EXPECT_EQ(PNVideo_CreateOverlay(m_pContext, 100, 10), nullptr) << c.m_pszCall;
		auto lines = m_Log.Lines();
		ASSERT_EQ(lines.size(), 1u) << c.m_pszCall;
		// rfind with position 0 tests for a prefix, which lets the row with the shortened text
		// match too.
		EXPECT_EQ(lines[0].m_sText.rfind(c.m_pszLine, 0), 0u) << lines[0].m_sText;
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectShm) + PeControl_OpenCount(k_EPeObjectCel), 0) << c.m_pszCall;
	}
	EXPECT_TRUE(m_pContext->Overlays().empty());
}

// DisplayRect scales the screen around its centre and then places the area inside the result. With
// 0.9 on 1920x1080 the window is 1728x972 at 96,54, so an area starting at 0.75 of the height has
// y = 54 + 729 = 783.
TEST_F(COverlayTest, DisplayAreas)
{
	struct SCase
	{
		float m_flScale;
		int m_nWidth, m_nHeight;
		float m_rgflArea[4];
		MV_PE_RECT m_Rect;
	};
	const float k_flNaN = std::nanf("");
	// The last two rows cover values beyond 16 bits: results saturate at 32767 and -32768, and NaN
	// becomes 0. With scale 1e30 the width saturates first and the margin follows from it: (1920 -
	// 32767) / 2 gives -15423.
	const SCase k_rgCases[] = {
		{ 1.0f, 1920, 1080, { 0, 0.75f, 1, 0.25f }, { 0, 810, 1920, 270 } },
		{ 1.0f, 1920, 1080, { 0, 0, 1, 1 }, { 0, 0, 1920, 1080 } },
		{ 0.9f, 1920, 1080, { 0, 0, 1, 1 }, { 96, 54, 1728, 972 } },
		{ 0.9f, 1920, 1080, { 0, 0.75f, 1, 0.25f }, { 96, 783, 1728, 243 } },
		{ 0.9f, 1280, 720, { 0.5f, 0.5f, 0.5f, 0.5f }, { 640, 360, 576, 324 } },
		{ 2.0f, 1920, 1080, { 0, 0, 1, 1 }, { -960, -540, 3840, 2160 } },
		{ 1.0f, 1920, 1080, { -0.5f, 1.5f, 2, 0.1f }, { -960, 1620, 3840, 108 } }, // not clamped to 0..1
		{ 1.0f, 1920, 1080, { 1e9f, -1e9f, k_flNaN, 100 }, { 32767, -32768, 0, 32767 } },
		{ 1e30f, 1920, 1080, { 0, 0, 1, 1 }, { -15423, -15843, 32767, 32767 } },
	};
	for (const SCase &c : k_rgCases)
	{
		MV_PE_RECT rect = DisplayRect(c.m_flScale, c.m_nWidth, c.m_nHeight, c.m_rgflArea[0], c.m_rgflArea[1],
		                              c.m_rgflArea[2], c.m_rgflArea[3]);
		ExpectRect(rect, c.m_Rect.sX, c.m_Rect.sY, c.m_Rect.sWidth, c.m_Rect.sHeight,
		           std::to_string(c.m_flScale) + " " + std::to_string(c.m_rgflArea[1]));
	}

	// Through the engine with scale 0.9: the area covers the window exactly.
	WriteDisplayScale("0.9");
	// No context exists yet in this test, so the one created here comes after the scale of 0.9 was
	// written.
	CPNVideoOverlay *pOverlay = CreateOverlay(1280, 256);
	ASSERT_NE(pOverlay, nullptr);
	PNVideo_SetOverlayDisplayArea(pOverlay, 0, 0, 1, 1);
	PNVideo_ShowOverlay(pOverlay);
	PeControlLayerInfo layer;
	ASSERT_TRUE(BShown(&layer));
	ExpectRect(layer.dst, 96, 54, 1728, 972, "shown");
	// The scale changes the destination alone; the source stays the whole overlay in its own
	// pixels.
	ExpectRect(layer.src, 0, 0, 1280, 256, "source");
}

TEST_F(COverlayTest, FullscreenFitting)
{
	struct SCase
	{
		uint8_t m_ucFormat;
		int m_nWidth, m_nHeight;
		MV_PE_RECT m_Rect;
	};
	// The side that fills the screen first sets the size and the other is centred. 1280x256 on
	// 1920x1080 becomes 1920 * 256 / 1280 = 384 high, with (1080 - 384) / 2 = 348 above it.
	const SCase k_rgCases[] = {
		{ 12, 1920, 1080, { 0, 0, 1280, 720 } },   // same aspect
		{ 25, 1280, 256, { 0, 348, 1920, 384 } },  // letterboxed
		{ 25, 256, 256, { 420, 0, 1080, 1080 } },  // pillarboxed
		{ 5, 720, 480, { 0, 0, 720, 480 } },
	};
	for (const SCase &c : k_rgCases)
	{
		// The context from the first row lives on through the others, so the expected rectangles
		// need the new output size to be picked up without a new context.
		PeControl_SetOutputFormat(c.m_ucFormat);
		CPNVideoOverlay *pOverlay = CreateOverlay(c.m_nWidth, c.m_nHeight);
		ASSERT_NE(pOverlay, nullptr);
		// Creation already placed it full screen; placing it elsewhere and back gives the same.
		PNVideo_SetOverlayDisplayArea(pOverlay, 0, 0, 0.5f, 0.5f);
		PNVideo_SetOverlayDisplayFullscreen(pOverlay);
		PNVideo_ShowOverlay(pOverlay);
		PeControlLayerInfo layer;
		ASSERT_TRUE(BShown(&layer));
		std::string sWhat = std::to_string(c.m_nWidth) + "x" + std::to_string(c.m_nHeight);
		ExpectRect(layer.dst, c.m_Rect.sX, c.m_Rect.sY, c.m_Rect.sWidth, c.m_Rect.sHeight, sWhat);
		PNVideo_FreeOverlay(pOverlay);
	}
	float flX, flY, flW, flH;
	// The area is in fractions of the screen: 16/9 divided by the overlay's aspect of 5 is about
	// 0.356, which is 384 of 1080 lines.
	FullscreenArea(1920, 1080, 1280, 256, &flX, &flY, &flW, &flH);
	EXPECT_FLOAT_EQ(flH, (16.0f / 9.0f) / 5.0f);
	EXPECT_FLOAT_EQ(flY, (1.0f - flH) / 2.0f);
}

TEST_F(COverlayTest, ShowAndHideBookkeeping)
{
	CPNVideoOverlay *pA = CreateOverlay(1280, 256);
	CPNVideoOverlay *pB = CreateOverlay(64, 64);
	ASSERT_NE(pA, nullptr);
	ASSERT_NE(pB, nullptr);
	PeControlLayerInfo layer;

	PNVideo_ShowOverlay(pA);
	// Showing the current overlay again makes no engine call, so the count stays at 1. The counts
	// in this test run on from step to step.
	PNVideo_ShowOverlay(pA);
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_DispImg"), 1);
	EXPECT_EQ(CPNVideoOverlay::GetCurrent(), pA);

	PNVideo_ShowOverlay(pB); // replaces A on screen
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_DispImg"), 2);
	ASSERT_TRUE(BShown(&layer));
	EXPECT_EQ(layer.uWidth, 64u);
	PNVideo_HideOverlay(pA); // A is not current: nothing happens
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_CommitLayer"), 0);
	EXPECT_TRUE(BShown(&layer));

	PNVideo_HideOverlay(pB);
	// The first hide clears the current overlay, so the second finds nothing to do and the count
	// stays at 1.
	PNVideo_HideOverlay(pB);
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_CommitLayer"), 1);
	EXPECT_FALSE(BShown(&layer));
	EXPECT_EQ(CPNVideoOverlay::GetCurrent(), nullptr);

	// A failed show is logged and the overlay still counts as current.
	m_Log.Clear();
	PeControl_FailNext("MV_PE_GFX_DispImg", MV_PE_ERROR_STATE, 1);
	PNVideo_ShowOverlay(pA);
	EXPECT_EQ(m_Log.Count("MV_PE_GFX_CommitLayer() failed, error code 0x80007004\n"), 1);
	EXPECT_EQ(CPNVideoOverlay::GetCurrent(), pA);
	PNVideo_ShowOverlay(pA);
	// The third call is the one that failed. Since the overlay is current already, showing it
	// again does not retry.
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_DispImg"), 3);
}

// The current overlay is one static value shared by all contexts, so a show in one context must
// take down what another has on screen.
TEST_F(COverlayTest, AnOverlayOfAnotherContextReplacesTheShownOne)
{
	CPNVideoOverlay *pFirst = CreateOverlay(1280, 256);
	CPNVideoContext *pOtherContext = PNVideo_CreateContext();
	ASSERT_NE(pFirst, nullptr);
	ASSERT_NE(pOtherContext, nullptr);
	CPNVideoOverlay *pSecond = PNVideo_CreateOverlay(pOtherContext, 64, 64);
	ASSERT_NE(pSecond, nullptr);
	auto bOnScreen = [](CPNVideoContext *pContext) {
		return PeControl_GetShownLayer(pContext->GetGraphics(), nullptr) == 1;
	};

	PNVideo_ShowOverlay(pFirst);
	PNVideo_ShowOverlay(pSecond);
	EXPECT_FALSE(bOnScreen(m_pContext));
	EXPECT_TRUE(bOnScreen(pOtherContext));
	// The first overlay is no longer current, so hiding it must not touch the second one.
	PNVideo_HideOverlay(pFirst);
	EXPECT_FALSE(bOnScreen(m_pContext));
	EXPECT_TRUE(bOnScreen(pOtherContext));
	PNVideo_HideOverlay(pSecond);
	PeControlLayerInfo layer;
	EXPECT_FALSE(BShown(&layer)) << "nothing on screen";
	// The fixture's m_pContext is the other context, so this one is freed here.
	PNVideo_FreeContext(pOtherContext);
}

TEST_F(COverlayTest, PixelsReachTheScreenAndFreeWhileShown)
{
	CPNVideoOverlay *pOverlay = CreateOverlay(100, 10);
	ASSERT_NE(pOverlay, nullptr);
	uint32_t *pPixels = nullptr;
	int nPitch = 0;
	// The pitch for width 100 is 448 bytes and not 400, so rows are stepped in bytes through a
	// uint8_t pointer before the cast back to pixels.
	PNVideo_GetOverlayPixels(pOverlay, &pPixels, &nPitch);
	ASSERT_NE(pPixels, nullptr);
	for (int y = 0; y < 10; y++)
		for (int x = 0; x < 100; x++)
			((uint32_t *)((uint8_t *)pPixels + y * nPitch))[x] = 0xFF000000u | (uint32_t)(y << 8 | x);
	PNVideo_ShowOverlay(pOverlay);
	std::vector<uint32_t> shown(100 * 10);
	// The read-back has no row padding: 100 * 10 * 4 = 4000 bytes. Row 9, column 99 is therefore
	// at index 999 and holds 0xFF000963.
	ASSERT_EQ(PeControl_ReadShownPixels(0, shown.data(), shown.size() * 4), 4000);
	EXPECT_EQ(shown[0], 0xFF000000u);
	EXPECT_EQ(shown[9 * 100 + 99], 0xFF000000u | (9 << 8 | 99));

	PNVideo_FreeOverlay(pOverlay);
	PeControlLayerInfo layer;
	EXPECT_FALSE(BShown(&layer));
	EXPECT_EQ(PeControl_CallCount("MV_PE_GFX_CommitLayer"), 1); // hidden before its memory went
	EXPECT_EQ(CPNVideoOverlay::GetCurrent(), nullptr);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectShm) + PeControl_OpenCount(k_EPeObjectCel), 0);
	EXPECT_TRUE(m_pContext->Overlays().empty());
}

} // namespace
