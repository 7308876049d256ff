// The overlay surface against a recording stand-in of the PNVideo_ exports it uses,
// compiled into this program so that it takes the place of the library's.
#include "media/video/PNVideo.h"
#include "streaming/client/overlaysurface.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// State shared by the fake exports and the tests: settings the exports obey and records they
// leave. Each test assigns a fresh one first, so no calls or counts carry over.
struct FakeVideo_t
{
	bool m_bContextFails = false;
	bool m_bOverlayFails = false;
	int m_nDisplayWidth = 1920, m_nDisplayHeight = 1080;
	float m_rgflArea[4] = {};
	std::vector<std::string> m_vecCalls;
	std::vector<uint32_t> m_vecPixels;
	// Contexts and overlays created minus those freed; it must be back at 0 once the surface is
	// gone.
	int m_nLive = 0;
};
FakeVideo_t s_Fake;
// Only the two addresses are used, as distinct non-null handles; the fakes never read through
// them.
char s_rgHandles[2];
} // namespace

extern "C" {
CPNVideoContext *PNVideo_CreateContext(void)
{
	// Logged before the failure check, so a failed attempt is on record as well.
	s_Fake.m_vecCalls.push_back("CreateContext");
	if (s_Fake.m_bContextFails)
		return nullptr;
	++s_Fake.m_nLive;
	return reinterpret_cast<CPNVideoContext *>(&s_rgHandles[0]);
}
void PNVideo_FreeContext(CPNVideoContext *pContext)
{
	s_Fake.m_vecCalls.push_back("FreeContext");
	// Freeing null is logged but leaves the count alone, since nothing was created for it.
	if (pContext)
		--s_Fake.m_nLive;
}
void PNVideo_GetDisplayResolution(CPNVideoContext *, int *pnWidth, int *pnHeight)
{
	*pnWidth = s_Fake.m_nDisplayWidth;
	*pnHeight = s_Fake.m_nDisplayHeight;
}
CPNVideoOverlay *PNVideo_CreateOverlay(CPNVideoContext *, int nWidth, int nHeight)
{
	s_Fake.m_vecCalls.push_back("CreateOverlay(" + std::to_string(nWidth) + "x" + std::to_string(nHeight) + ")");
	if (s_Fake.m_bOverlayFails)
		return nullptr;
	++s_Fake.m_nLive;
	// One zeroed 32-bit pixel per position. The pointer handed out for drawing holds until this
	// vector is reassigned or s_Fake is reset.
	s_Fake.m_vecPixels.assign(size_t(nWidth) * size_t(nHeight), 0);
	return reinterpret_cast<CPNVideoOverlay *>(&s_rgHandles[1]);
}
// The pitch is in bytes: 1280 pixels of 4 bytes, matching the 1280-wide overlays the tests create.
void PNVideo_GetOverlayPixels(CPNVideoOverlay *, uint32_t **ppPixels, int *pnPitch)
{
	*ppPixels = s_Fake.m_vecPixels.data();
	*pnPitch = 1280 * 4;
}
void PNVideo_SetOverlayDisplayArea(CPNVideoOverlay *, float flX, float flY, float flWidth, float flHeight)
{
	s_Fake.m_rgflArea[0] = flX;
	s_Fake.m_rgflArea[1] = flY;
	s_Fake.m_rgflArea[2] = flWidth;
	s_Fake.m_rgflArea[3] = flHeight;
}
void PNVideo_ShowOverlay(CPNVideoOverlay *) { s_Fake.m_vecCalls.push_back("ShowOverlay"); }
void PNVideo_FreeOverlay(CPNVideoOverlay *pOverlay)
{
	s_Fake.m_vecCalls.push_back("FreeOverlay");
	if (pOverlay)
		--s_Fake.m_nLive;
}
}

namespace
{
TEST(OverlaySurface, CoversTheBottomOfAFullWidthWindowAndDrawsInPlace)
{
	s_Fake = FakeVideo_t();
	SDL_Surface *pSurface = CreateOverlay(1280, 256);
	ASSERT_NE(pSurface, nullptr);
	// A 1280-wide window stretched over 1920 display pixels scales by 1.5, so 256 rows cover 384
	// of 1080, about 0.356 of the height. The top edge then lies near 0.644, as the area must end
	// at 1.
	EXPECT_FLOAT_EQ(s_Fake.m_rgflArea[3], 256.0f * 1.5f / 1080.0f);
	EXPECT_NEAR(s_Fake.m_rgflArea[3] * 1080.0f, 384.0f, 0.01f);
	EXPECT_FLOAT_EQ(s_Fake.m_rgflArea[0], 0.0f);
	EXPECT_FLOAT_EQ(s_Fake.m_rgflArea[1] + s_Fake.m_rgflArea[3], 1.0f);
	EXPECT_FLOAT_EQ(s_Fake.m_rgflArea[2], 1.0f);
	// Drawing lands in the overlay's own pixels.
	SDL_Rect rect = {10, 20, 1, 1};
	SDL_FillRect(pSurface, &rect, SDL_MapRGBA(pSurface->format, 0x12, 0x34, 0x56, 0xFF));
	// Row 20, column 10 is index 25610. The value also pins the pixel layout: alpha in the top
	// byte, then red, green and blue.
	EXPECT_EQ(s_Fake.m_vecPixels[20 * 1280 + 10], 0xFF123456u);
	PresentOverlay(pSurface);
	DestroyOverlay(pSurface);
	EXPECT_EQ(s_Fake.m_nLive, 0);
	// The order matters at the end: the overlay goes before the context it was created from.
	const std::vector<std::string> vecExpect = {"CreateContext", "CreateOverlay(1280x256)", "ShowOverlay", "FreeOverlay",
	                                            "FreeContext"};
	EXPECT_EQ(s_Fake.m_vecCalls, vecExpect);
}

TEST(OverlaySurface, FailedCreationFreesWhatWasMade)
{
	// The overlay is set to fail in both rounds, but in the first the context fails earlier and
	// its message is the one printed. In the second a context already exists, so the count reaches
	// 0 only if it is freed.
	for (bool bContextFails : {true, false})
	{
		s_Fake = FakeVideo_t();
		s_Fake.m_bContextFails = bContextFails;
		s_Fake.m_bOverlayFails = true;
		testing::internal::CaptureStdout();
		EXPECT_EQ(CreateOverlay(1280, 256), nullptr);
		const std::string sOut = testing::internal::GetCapturedStdout();
		EXPECT_EQ(sOut, bContextFails ? "PNVideo_CreateContext failed\n" : "PNVideo_CreateOverlay failed\n");
		EXPECT_EQ(s_Fake.m_nLive, 0);
		// Destroying a null surface must not free a handle again, which would take the count to
		// -1.
		DestroyOverlay(nullptr);
		EXPECT_EQ(s_Fake.m_nLive, 0);
	}
}
} // namespace
