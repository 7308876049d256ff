/*
 * Works out surface and rectangle geometry and drives an overlay's life in the engine. BInit
 * creates a cel, gives it a shared-memory block for pixels and reads back the record whose image
 * id Show uses. SetDisplayArea and SetDisplayFullscreen only compute rectangles; nothing moves on
 * screen until Show sends them. One static pointer, shared by all overlays in the process, marks
 * the one on screen and decides whether Show, Hide and Quit have anything to do.
 */
#include "media/video/PNVideoOverlay.h"

#include <cmath>

#include "media/video/PNVideoContext.h"
#include "media/video/PNVideoLog.h"

namespace pnvideo {

namespace {

constexpr int32_t k_iCelFormat = -2;
constexpr uint32_t k_uCelFlags = 0x8000;
constexpr size_t k_cbShmAlign = 32;

// Integer division drops the remainder after the addition: 100 with a multiple of 16 gives 115 /
// 16 = 7, then 112. A value that is already a multiple stays as it is.
uint32_t RoundUp(uint32_t u, uint32_t uMultiple)
{
	return (u + uMultiple - 1) / uMultiple * uMultiple;
}

} // namespace

bool BOverlayGeometry(int nWidth, int nHeight, uint32_t *puPitch, uint32_t *puSize)
{
	if (nWidth < 1 || nWidth > k_nOverlaySizeMax || nHeight < 1 || nHeight > k_nOverlaySizeMax)
		return false;
	// Rows are padded to 16 pixels of 4 bytes and the row count to a multiple of 4. A 100 x 50
	// surface gets a pitch of 112 * 4 = 448 bytes and 448 * 52 = 23296 bytes in total.
	uint64_t cbPitch = (uint64_t)RoundUp((uint32_t)nWidth, 16) * 4;
	uint64_t cbSize = cbPitch * RoundUp((uint32_t)nHeight, 4);
	// Needs the 64-bit product: 65535 x 65535 comes to 262144 * 65536 = 17179869184 bytes, which
	// would wrap in 32 bits. The outputs are written only on success.
	if (cbSize > UINT32_MAX)
		return false;
	*puPitch = (uint32_t)cbPitch;
	*puSize = (uint32_t)cbSize;
	return true;
}

MV_PE_RECT DisplayRect(float flScale, int nWidth, int nHeight, float flX, float flY, float flW, float flH)
{
	// The window is the output times the scale, centred. At scale 0.9 on 1920 x 1080 it is 1728 x
	// 972 with offsets 96 and 54, so the area 0.25, 0, 0.5, 1 becomes x 528, y 54, width 864,
	// height 972. A scale above 1 makes the offsets negative.
	int16_t sWindowWidth = ClampToInt16(std::roundf(flScale * (float)nWidth));
	int16_t sWindowHeight = ClampToInt16(std::roundf(flScale * (float)nHeight));
	int nOffsetX = (int16_t)(nWidth - sWindowWidth) / 2;
	int nOffsetY = (int16_t)(nHeight - sWindowHeight) / 2;
	MV_PE_RECT rect;
	rect.sX = ClampToInt16((double)std::roundf(sWindowWidth * flX) + nOffsetX);
	rect.sY = ClampToInt16((double)std::roundf(sWindowHeight * flY) + nOffsetY);
	rect.sWidth = ClampToInt16(std::roundf(sWindowWidth * flW));
	rect.sHeight = ClampToInt16(std::roundf(sWindowHeight * flH));
	return rect;
}

void FullscreenArea(int nDisplayWidth, int nDisplayHeight, int nWidth, int nHeight, float *pflX, float *pflY,
                    float *pflW, float *pflH)
{
	float flDisplay = (float)nDisplayWidth / (float)nDisplayHeight;
	float flSurface = (float)nWidth / (float)nHeight;
	*pflX = 0.0f;
	*pflY = 0.0f;
	*pflW = 1.0f;
	*pflH = 1.0f;
	// The tolerance lets nearly equal shapes fill the display without thin bars: 1366 x 768
	// (1.7786) on 1920 x 1080 (1.7778) counts as equal.
	if (std::fabs(flDisplay - flSurface) <= 0.001f)
		return;
	// A surface wider than the display gets bars above and below, a narrower one at the sides. On
	// 1920 x 1080, a 640 x 480 surface gets width 1.3333 / 1.7778 = 0.75 and x 0.125.
	if (flDisplay < flSurface)
	{
		*pflH = flDisplay / flSurface;
		*pflY = (1.0f - *pflH) / 2.0f;
	}
	else
	{
		*pflW = flSurface / flDisplay;
		*pflX = (1.0f - *pflW) / 2.0f;
	}
}

} // namespace pnvideo

using namespace pnvideo;

CPNVideoOverlay *CPNVideoOverlay::s_pCurrentOverlay = nullptr;

CPNVideoOverlay::~CPNVideoOverlay()
{
	Quit();
}

bool CPNVideoOverlay::BInit(CPNVideoContext *pContext, int nWidth, int nHeight)
{
	uint32_t cbPitch = 0, cbSize = 0;
	if (!BOverlayGeometry(nWidth, nHeight, &cbPitch, &cbSize))
	{
		Log(k_EPNVideoLogError, "Invalid overlay size %dx%d\n", nWidth, nHeight);
		return false;
	}
	// Stored before any engine call, because after a failure the destructor's Quit needs the
	// graphics handle to destroy the cel.
	m_pContext = pContext;
	m_hEngine = pContext->GetEngine();
	m_hGraphics = pContext->GetGraphics();
	m_nWidth = nWidth;
	m_nHeight = nHeight;
	MV_SHM_Init();

	// Width sits in the upper 16 bits and height in the lower, which is why neither may exceed
	// 65535: 1280 x 720 packs to 0x050002D0.
	uint32_t uCelSize = (uint32_t)nWidth << 16 | (uint32_t)nHeight;
	MV_PE_RESULT r = MV_PE_GFX_CreateCel(m_hGraphics, k_iCelFormat, k_uCelFlags, uCelSize, &m_hCel);
	if (r != MV_PE_SUCCESS)
	{
		m_hCel = 0;
		Log(k_EPNVideoLogError, "MV_PE_GFX_CreateCel() failed, error code 0x%x\n", r);
		return false;
	}

	m_hShm = MV_SHM_Malloc(cbSize, k_cbShmAlign);
	// The handle value for no block is -1, so 0 counts as a real handle, here and in Quit.
	if (m_hShm == -1)
	{
		Log(k_EPNVideoLogError, "MV_SHM_Malloc(%d) failed\n", (int)cbSize);
		return false;
	}

	m_CelInfo = {};
	m_CelInfo.uShmHandle = 0;
	// The engine is given the block's physical address, while m_pPixels below is the CPU's address
	// of the same block.
	m_CelInfo.uAddress = MV_SHM_GetCachePhysAddr(m_hShm);
	m_CelInfo.uSize = cbSize;
	m_CelInfo.uPitch = cbPitch;
	r = MV_PE_GFX_SetCelInfo(m_hGraphics, m_hCel, m_CelInfo);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_GFX_SetCelInfo() failed, error code 0x%x\n", r);
		return false;
	}
	r = MV_PE_GFX_GetCelInfo(m_hGraphics, m_hCel, &m_CelInfo);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_GFX_GetCelInfo() failed, error code 0x%x\n", r);
		return false;
	}
	// The read-back went into the same record, so the block's handle is entered again afterwards.
	m_CelInfo.uShmHandle = (uint32_t)m_hShm;
	m_pPixels = (uint32_t *)MV_SHM_GetCacheVirtAddr(m_hShm);
	if (!m_pPixels)
	{
		Log(k_EPNVideoLogError, "MV_SHM_GetCacheVirtAddr(%d) failed\n", m_hShm);
		return false;
	}
	// Gives the overlay valid rectangles from the start; it relies on the context and size stored
	// above.
	SetDisplayFullscreen();
	return true;
}

void CPNVideoOverlay::Quit()
{
	// Hiding comes first, while the graphics handle is still set, so the plane is told to let go
	// before the pixel memory is freed.
	if (s_pCurrentOverlay == this)
		Hide();
	// Hide returns early without a graphics handle and leaves the pointer set; clearing it here
	// keeps it from outliving the object.
	if (s_pCurrentOverlay == this)
		s_pCurrentOverlay = nullptr;
	if (m_hShm != -1)
	{
		MV_SHM_Free(m_hShm);
		m_hShm = -1;
	}
	m_pPixels = nullptr;
	m_CelInfo = {};
	if (m_hCel)
	{
		MV_PE_GFX_DestroyObject(m_hGraphics, m_hCel);
		m_hCel = 0;
	}
	m_hGraphics = 0;
	m_hEngine = 0;
	m_pContext = nullptr;
}

void CPNVideoOverlay::GetSize(int *pnWidth, int *pnHeight) const
{
	if (pnWidth)
		*pnWidth = m_nWidth;
	if (pnHeight)
		*pnHeight = m_nHeight;
}

void CPNVideoOverlay::GetPixels(uint32_t **ppPixels, int *pnPitch) const
{
	if (ppPixels)
		*ppPixels = m_pPixels;
	// The pitch is reported only together with pixels, so after Quit both outputs are empty.
	if (pnPitch)
		*pnPitch = m_pPixels ? (int)m_CelInfo.uPitch : 0;
}

void CPNVideoOverlay::SetDisplayArea(float flX, float flY, float flWidth, float flHeight)
{
	if (!m_pContext)
		return;
	m_SrcRect = { 0, 0, ClampToInt16(m_nWidth), ClampToInt16(m_nHeight) };
	int nWidth = 0, nHeight = 0;
	m_pContext->GetDisplayResolution(&nWidth, &nHeight);
	m_DstRect = DisplayRect(m_pContext->GetDisplayScale(), nWidth, nHeight, flX, flY, flWidth, flHeight);
}

void CPNVideoOverlay::SetDisplayFullscreen()
{
	if (!m_pContext)
		return;
	int nWidth = 0, nHeight = 0;
	m_pContext->GetDisplayResolution(&nWidth, &nHeight);
	float flX, flY, flW, flH;
	// The fit is made on the unscaled output. SetDisplayArea then applies one scale to both axes,
	// which keeps the picture's shape.
	FullscreenArea(nWidth, nHeight, m_nWidth, m_nHeight, &flX, &flY, &flW, &flH);
	SetDisplayArea(flX, flY, flW, flH);
}

void CPNVideoOverlay::Show()
{
	// Showing the overlay already on screen does nothing, so a new area needs a Hide first, or
	// another overlay shown in between.
	if (!m_hGraphics || s_pCurrentOverlay == this)
		return;
	s_pCurrentOverlay = this;
	MV_PE_RESULT r = MV_PE_GFX_DispImg(m_hEngine, m_CelInfo.uImageId, &m_SrcRect, &m_DstRect, MV_PE_CHANNEL_GRAPHICS, 0, 0);
	if (r != MV_PE_SUCCESS)
		Log(k_EPNVideoLogError, "MV_PE_GFX_CommitLayer() failed, error code 0x%x\n", r);
}

void CPNVideoOverlay::Hide()
{
	// Only the overlay on screen may clear the plane; hiding one that another has replaced must
	// not blank its successor.
	if (!m_hGraphics || s_pCurrentOverlay != this)
		return;
	s_pCurrentOverlay = nullptr;
	MV_PE_RESULT r = MV_PE_GFX_CommitLayer(m_hGraphics, 0, nullptr, nullptr, 0);
	if (r != MV_PE_SUCCESS)
		Log(k_EPNVideoLogError, "MV_PE_GFX_CommitLayer() failed, error code 0x%x\n", r);
}
