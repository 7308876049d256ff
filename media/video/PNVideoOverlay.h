#pragma once
// A 32-bit pixel surface in shared memory, shown by the engine on its graphics plane.
#include <cstdint>

#include "media/video/PNVideo.h"
#include "platform/pe/peagent.h"
#include "platform/pe/shm.h"

namespace pnvideo {

constexpr int k_nOverlaySizeMax = 65535;

// Row pitch in bytes and memory size of a width x height surface; false when the size is
// out of range or the memory would not fit 32 bits.
bool BOverlayGeometry(int nWidth, int nHeight, uint32_t *puPitch, uint32_t *puSize);
// The display rectangle of an area (fractions of the display-scale window) on a W x H output.
MV_PE_RECT DisplayRect(float flScale, int nWidth, int nHeight, float flX, float flY, float flW, float flH);
// The area that fits a surface of the given aspect on the display, letter- or pillarboxed.
void FullscreenArea(int nDisplayWidth, int nDisplayHeight, int nWidth, int nHeight, float *pflX, float *pflY,
                    float *pflW, float *pflH);

} // namespace pnvideo

class CPNVideoOverlay
{
public:
	CPNVideoOverlay() = default;
	~CPNVideoOverlay();
	CPNVideoOverlay(const CPNVideoOverlay &) = delete;
	CPNVideoOverlay &operator=(const CPNVideoOverlay &) = delete;

	bool BInit(CPNVideoContext *pContext, int nWidth, int nHeight);
	void Quit();

	CPNVideoContext *GetContext() const { return m_pContext; }
	void GetSize(int *pnWidth, int *pnHeight) const;
	void GetPixels(uint32_t **ppPixels, int *pnPitch) const;
	void SetDisplayFullscreen();
	void SetDisplayArea(float flX, float flY, float flWidth, float flHeight);
	void Show();
	void Hide();

	const MV_PE_RECT &GetSourceRect() const { return m_SrcRect; }
	const MV_PE_RECT &GetDisplayRect() const { return m_DstRect; }
	static CPNVideoOverlay *GetCurrent() { return s_pCurrentOverlay; }

private:
	CPNVideoContext *m_pContext = nullptr;
	MV_PE_HANDLE m_hEngine = 0;
	MV_PE_GFX_HANDLE m_hGraphics = 0;
	MV_PE_CEL_HANDLE m_hCel = 0;
	MV_PE_CEL_INFO m_CelInfo = {};
	// The pixels' CPU address and block, each in a field of its own size.
	uint32_t *m_pPixels = nullptr;
	MV_SHM_HANDLE m_hShm = -1;
	int32_t m_nWidth = 0, m_nHeight = 0;
	MV_PE_RECT m_SrcRect = {};
	MV_PE_RECT m_DstRect = {};

	// The overlay on screen in this process; only one is shown at a time.
	static CPNVideoOverlay *s_pCurrentOverlay;
};
