/*
 * Brings up SDL video, the presentation engine and its graphics channel, in that order, and owns
 * the overlays and streams created on them. An object enters a list only after its own BInit
 * succeeded, and the free calls erase and delete it. Quit works backwards: the objects go first,
 * because they still use the engine handles, then the channel, the engine and SDL. The helpers at
 * the top turn an engine format code into pixels, read the display scale and clamp numbers for
 * 16-bit rectangles.
 */
#include "media/video/PNVideoContext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "foundation/devicepath.h"
#include "media/video/PNVideoLog.h"
#include "media/video/PNVideoOverlay.h"
#include "media/video/PNVideoStream.h"
#include "media/video/PNVideoSystem.h"
#include "platform/pe/osal.h"

namespace pnvideo {

namespace {

constexpr uint32_t k_uGraphicsChannel = MV_PE_CHANNEL_GRAPHICS;
constexpr uint32_t k_uClearScreenPlane = 1;

// Removes every entry of pItem and deletes it.
template <typename T>
void RemoveAndDelete(std::vector<T *> &list, T *pItem)
{
	// The entry leaves the list before the object dies, so the list never holds a dead pointer. An
	// item that is not listed is deleted all the same.
	list.erase(std::remove(list.begin(), list.end(), pItem), list.end());
	delete pItem;
}

} // namespace

bool BDisplaySizeOfFormat(uint8_t ucFormat, int *pnWidth, int *pnHeight)
{
	struct SFormatSize
	{
		std::initializer_list<uint8_t> m_Codes;
		int m_nWidth, m_nHeight;
	};
	// Format codes grouped by picture size: 12 gives 1280 x 720 and 33 gives 1920 x 1080. A code
	// in no group, such as 11, ends at the 1920 x 1080 fallback with false, so the outputs are set
	// in either case.
	static const SFormatSize k_rgSizes[] = {
		{ { 5, 6, 8, 9 }, 720, 480 },
		{ { 7, 10 }, 720, 576 },
		{ { 12, 13, 14, 15, 16, 32 }, 1280, 720 },
		{ { 17, 18, 19, 21, 22, 23, 25, 26, 27, 33 }, 1920, 1080 },
	};
	for (const SFormatSize &size : k_rgSizes)
	{
		if (std::find(size.m_Codes.begin(), size.m_Codes.end(), ucFormat) != size.m_Codes.end())
		{
			*pnWidth = size.m_nWidth;
			*pnHeight = size.m_nHeight;
			return true;
		}
	}
	*pnWidth = 1920;
	*pnHeight = 1080;
	return false;
}

float ReadDisplayScale(const char *pszPath)
{
	// The "e" in the mode opens the file close-on-exec, so child processes do not inherit it.
	FILE *f = fopen(pszPath, "re");
	if (!f)
		return 1.0f;
	char szLine[128];
	float flScale = 0.0f;
	bool bRead = fgets(szLine, sizeof(szLine), f) != nullptr && sscanf(szLine, "%f", &flScale) == 1;
	fclose(f);
	// Only 0 and non-finite numbers are refused here. The range of 0.75 to 1.25 concerns the video
	// window alone and is checked in BUnderscanWindow.
	if (!bRead || flScale == 0.0f || !std::isfinite(flScale))
		return 1.0f;
	return flScale;
}

int16_t ClampToInt16(double flValue)
{
	// NaN is the only value that differs from itself. std::clamp would hand it back unchanged, and
	// converting it to an integer is undefined.
	if (!(flValue == flValue))
		return 0;
	// Clamping has to come before the cast: 40000.0 becomes 32767, while 12.7 is simply cut to 12.
	return (int16_t)std::clamp(flValue, -32768.0, 32767.0);
}

} // namespace pnvideo

using namespace pnvideo;

CPNVideoContext::~CPNVideoContext()
{
	Quit();
}

bool CPNVideoContext::BInit()
{
	if (SDL().m_pfnInitSubSystem(SDL_INIT_VIDEO) < 0)
	{
		Log(k_EPNVideoLogError, "Couldn't initialize SDL: %s\n", SDL().m_pfnGetError());
		return false;
	}
	// Tells Quit that the SDL subsystem is up; without it a failed start would be matched by a
	// stop.
	m_bStartedVideo = true;

	MV_OSAL_Init();
	MV_PE_RESULT r = MV_PE_Init(&m_hEngine);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_Init() failed, error code %x\n", r);
		// Zeroed whatever the failed call left in it, so that Quit does not clear and remove an
		// engine that never started. The graphics handle below is treated likewise.
		m_hEngine = 0;
		return false;
	}

	r = MV_PE_GFX_Open(m_hEngine, k_uGraphicsChannel, "Overlay", &m_hGraphics);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNVideoLogError, "MV_PE_GFX_Open(MV_PE_CHANNEL_GRAPHICS) failed, error code 0x%x\n", r);
		m_hGraphics = 0;
		return false;
	}

	m_flDisplayScale = ReadDisplayScale(DevicePath("/mnt/config/system/display_scale.txt").c_str());
	return true;
}

void CPNVideoContext::Quit()
{
	// Takes the first entry until none is left, because each removal shifts the vector and would
	// invalidate an iterator held across it.
	while (!m_Overlays.empty())
		RemoveAndDelete(m_Overlays, m_Overlays.front());
	while (!m_Streams.empty())
		FreeStream(m_Streams.front());
	if (m_hGraphics)
	{
		MV_PE_GFX_Close(m_hGraphics);
		// Each handle and flag is reset once released, which makes a second Quit, such as the
		// destructor's, do nothing.
		m_hGraphics = 0;
	}
	if (m_hEngine)
	{
		MV_PE_ClearScreen(m_hEngine, k_uClearScreenPlane);
		MV_PE_Remove(m_hEngine);
		m_hEngine = 0;
	}
	if (m_bStartedVideo)
	{
		SDL().m_pfnQuitSubSystem(SDL_INIT_VIDEO);
		m_bStartedVideo = false;
	}
}

void CPNVideoContext::GetDisplayResolution(int *pnWidth, int *pnHeight) const
{
	uint8_t ucFormat = 0;
	uint8_t ucUnused = 0;
	// ucFormat starts at 0, a code outside the size table. If a failed call leaves it untouched,
	// the caller still gets 1920 x 1080.
	MV_PE_RESULT r = MV_PE_VOutGetCPCBResolution(m_hEngine, 0, &ucFormat, &ucUnused);
	if (r != MV_PE_SUCCESS)
		Log(k_EPNVideoLogError, "MV_PE_VOutGetResolution() failed, error code 0x%x\n", r);
	int nWidth, nHeight;
	if (!BDisplaySizeOfFormat(ucFormat, &nWidth, &nHeight))
		Log(k_EPNVideoLogWarning, "Unknown screen format %d, assuming 1080p\n", ucFormat);
	if (pnWidth)
		*pnWidth = nWidth;
	if (pnHeight)
		*pnHeight = nHeight;
}

CPNVideoOverlay *CPNVideoContext::CreateOverlay(int nWidth, int nHeight)
{
	CPNVideoOverlay *pOverlay = new (std::nothrow) CPNVideoOverlay;
	if (!pOverlay)
		return nullptr;
	// Listing comes after BInit, so Quit never meets a half-built overlay; deleting the failed one
	// releases any cel and memory it had obtained.
	if (!pOverlay->BInit(this, nWidth, nHeight))
	{
		delete pOverlay;
		return nullptr;
	}
	m_Overlays.push_back(pOverlay);
	return pOverlay;
}

void CPNVideoContext::FreeOverlay(CPNVideoOverlay *pOverlay)
{
	RemoveAndDelete(m_Overlays, pOverlay);
}

CPNVideoStream *CPNVideoContext::CreateStream(EPNVideoFormat eFormat, bool bLowLatency)
{
	CPNVideoStream *pStream = new (std::nothrow) CPNVideoStream;
	if (!pStream)
		return nullptr;
	// Same order as for overlays; a stream that fails here closes its own source and buffers in
	// its destructor.
	if (!pStream->BInit(this, eFormat, bLowLatency))
	{
		delete pStream;
		return nullptr;
	}
	m_Streams.push_back(pStream);
	return pStream;
}

void CPNVideoContext::FreeStream(CPNVideoStream *pStream)
{
	RemoveAndDelete(m_Streams, pStream);
}
