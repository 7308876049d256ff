#pragma once
// A connection to the presentation engine: engine instance, graphics channel, display scale,
// and the streams and overlays created on it.
#include <cstdint>
#include <vector>

#include "media/video/PNVideo.h"
#include "platform/pe/peagent.h"

namespace pnvideo {

// Size of an output-format code of the engine; false for a code the table does not know.
bool BDisplaySizeOfFormat(uint8_t ucFormat, int *pnWidth, int *pnHeight);

// The display scale written in a display_scale.txt at pszPath: 1.0 when the file is missing,
// its first line holds no number, or the number is 0 or not finite.
float ReadDisplayScale(const char *pszPath);

// Rectangle values are 16-bit: out-of-range values (and NaN, as 0) are clamped first.
int16_t ClampToInt16(double flValue);

} // namespace pnvideo

class CPNVideoContext
{
public:
	CPNVideoContext() = default;
	~CPNVideoContext();
	CPNVideoContext(const CPNVideoContext &) = delete;
	CPNVideoContext &operator=(const CPNVideoContext &) = delete;

	bool BInit();
	// Frees every overlay and stream, closes the graphics channel and the engine, stops
	// the video subsystem; may be called again.
	void Quit();

	float GetDisplayScale() const { return m_flDisplayScale; }
	void GetDisplayResolution(int *pnWidth, int *pnHeight) const;
	MV_PE_HANDLE GetEngine() const { return m_hEngine; }
	MV_PE_GFX_HANDLE GetGraphics() const { return m_hGraphics; }

	CPNVideoOverlay *CreateOverlay(int nWidth, int nHeight);
	void FreeOverlay(CPNVideoOverlay *pOverlay);
	CPNVideoStream *CreateStream(EPNVideoFormat eFormat, bool bLowLatency);
	void FreeStream(CPNVideoStream *pStream);

	const std::vector<CPNVideoOverlay *> &Overlays() const { return m_Overlays; }
	const std::vector<CPNVideoStream *> &Streams() const { return m_Streams; }

private:
	MV_PE_HANDLE m_hEngine = 0;
	MV_PE_GFX_HANDLE m_hGraphics = 0;
	bool m_bStartedVideo = false;
	float m_flDisplayScale = 1.0f;
	std::vector<CPNVideoOverlay *> m_Overlays;
	std::vector<CPNVideoStream *> m_Streams;
};
