// Video output: the window and renderer, taking due frames from the queue, showing them
// (hardware plane or YV12 texture), the frame bookkeeping reported to the session, the
// geometry between window and picture, and the status icons.
#include "streaming/client/castviewplayer.h"

#include "foundation/dbg.h"
#include "foundation/threadtools.h"
#include "streaming/client/videoaccel.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamclock.h"

#include <SDL2/SDL_test_font.h>

#include <cmath>
#include <cstring>

namespace
{
constexpr int STATUS_ICON_WIDTH = 120;
constexpr int STATUS_ICON_HEIGHT = 112;
constexpr int k_nStatusIconY = 144;
// A BMP file with a BITMAPV5 header and 32-bit pixels.
constexpr int k_cubBMPFileHeader = 14;
constexpr int k_cubBMPV5Header = 124;
// This comes to 14 + 124 + 120 * 112 * 4 = 53898 bytes. Rows of 32-bit pixels are already
// multiples of four bytes, so the BMP format adds no row padding.
constexpr int k_cubStatusIconBMP = k_cubBMPFileHeader + k_cubBMPV5Header + STATUS_ICON_WIDTH * STATUS_ICON_HEIGHT * 4;
// Frames that wait beyond this are worth a log line.
constexpr int k_nVideoQueueWarning = 3;
// While minimized the picture is not drawn; the loop slows down instead.
constexpr uint32 k_unMinimizedSleepMS = 250;

uint8 s_arrNetworkWarningBMP[k_cubStatusIconBMP];
uint8 s_arrNetworkCriticalBMP[k_cubStatusIconBMP];

struct StatusIconImage_t
{
	const uint8 *m_pubData;
	int m_cubData;
};
// Indexed by the status icon number. Entry 0 has no image, yet OpenVideo still appends a null
// texture for it, so the texture list keeps the same indexes.
StatusIconImage_t s_arrStatusIconImages[3] = {
	{nullptr, 0},
	{s_arrNetworkWarningBMP, k_cubStatusIconBMP},
	{s_arrNetworkCriticalBMP, k_cubStatusIconBMP},
};

void PutLE16(uint8 *pub, uint16 un)
{
	pub[0] = uint8(un);
	pub[1] = uint8(un >> 8);
}

// Writes the lowest byte first whatever the machine's own byte order: 53898 (0xD28A) becomes 8A D2
// 00 00.
void PutLE32(uint8 *pub, uint32 un)
{
	for (int i = 0; i < 4; ++i)
		pub[i] = uint8(un >> (8 * i));
}

// A warning sign: a filled triangle with an exclamation mark, on a transparent ground.
void DrawStatusIconBMP(uint8 *pubBMP, uint8 r, uint8 g, uint8 b)
{
	// Header fields not written below rely on this zero fill, and so do the pixels outside the
	// triangle, whose zero alpha makes them transparent.
	memset(pubBMP, 0, k_cubStatusIconBMP);
	pubBMP[0] = 'B';
	pubBMP[1] = 'M';
	PutLE32(pubBMP + 2, k_cubStatusIconBMP);
	PutLE32(pubBMP + 10, k_cubBMPFileHeader + k_cubBMPV5Header);
	uint8 *pubV5 = pubBMP + k_cubBMPFileHeader;
	PutLE32(pubV5 + 0, k_cubBMPV5Header);
	PutLE32(pubV5 + 4, STATUS_ICON_WIDTH);
	PutLE32(pubV5 + 8, STATUS_ICON_HEIGHT); // bottom-up rows
	PutLE16(pubV5 + 12, 1);
	PutLE16(pubV5 + 14, 32);
	PutLE32(pubV5 + 16, 3); // bit fields
	PutLE32(pubV5 + 20, STATUS_ICON_WIDTH * STATUS_ICON_HEIGHT * 4);
	PutLE32(pubV5 + 24, 2835);
	PutLE32(pubV5 + 28, 2835);
	PutLE32(pubV5 + 40, 0x00FF0000);
	PutLE32(pubV5 + 44, 0x0000FF00);
	PutLE32(pubV5 + 48, 0x000000FF);
	PutLE32(pubV5 + 52, 0xFF000000);
	PutLE32(pubV5 + 56, 0x73524742); // sRGB
	PutLE32(pubV5 + 108, 4);         // picture rendering intent

	uint8 *pubPixels = pubBMP + k_cubBMPFileHeader + k_cubBMPV5Header;
	const float flApexX = STATUS_ICON_WIDTH / 2.0f;
	for (int y = 0; y < STATUS_ICON_HEIGHT; ++y)
	{
		// y counts from the top; the file stores the bottom row first.
		uint8 *pubRow = pubPixels + size_t(STATUS_ICON_HEIGHT - 1 - y) * STATUS_ICON_WIDTH * 4;
		// Half the triangle's width at the row's centre, (y + 0.5) * 60 / 112. Row 0 gives 0.27,
		// less than the 0.5 to the nearest pixel centre, so it stays empty; row 111 gives 59.7 and
		// fills all 120 pixels.
		const float flHalf = (float(y) + 0.5f) * (STATUS_ICON_WIDTH / 2.0f) / STATUS_ICON_HEIGHT;
		for (int x = 0; x < STATUS_ICON_WIDTH; ++x)
		{
			const float flDX = std::fabs(float(x) + 0.5f - flApexX);
			if (flDX > flHalf)
				continue;
			// The mark is 12 pixels wide, columns 54 to 65: a bar in rows 36 to 79 and a dot in
			// rows 88 to 99.
			const bool bMark = flDX < 6.0f && ((y >= 36 && y < 80) || (y >= 88 && y < 100));
			uint8 *pubPixel = pubRow + x * 4;
			// The byte order blue, green, red, alpha has to agree with the colour masks in the
			// header.
			pubPixel[0] = bMark ? 0 : b;
			pubPixel[1] = bMark ? 0 : g;
			pubPixel[2] = bMark ? 0 : r;
			pubPixel[3] = 255;
		}
	}
}

void DestroyTexture(SDL_Texture **ppTexture)
{
	if (*ppTexture)
		SDL_DestroyTexture(*ppTexture);
	*ppTexture = nullptr;
}

void MakeStatusIconImages()
{
	static bool s_bMade = false;
	if (s_bMade)
		return;
	DrawStatusIconBMP(s_arrNetworkWarningBMP, 255, 204, 0);
	DrawStatusIconBMP(s_arrNetworkCriticalBMP, 230, 40, 40);
	s_bMade = true;
}
} // namespace

// Frame ids skipped between the last completed id and the next one. An id at or behind the
// last one is a restart of the numbering (or a frame out of order), not 65535 lost frames.
uint16 CountSkippedFrameIDs(uint16 unLastFrameID, uint16 unFrameID)
{
	// The 16-bit difference read as signed survives the wrap: from 65534 to 2 the step is 4, so 3
	// ids were skipped (65535, 0 and 1). From 10 back to 5 the step is -5, which counts as none.
	const int16 nStep = int16(uint16(unFrameID - unLastFrameID));
	if (nStep <= 0)
		return 0;
	return uint16(nStep - 1);
}

// The picture format is not known yet, so the window opens without a video texture and shows a
// cleared screen. The first frame with a real format makes UpdateVideo call OpenVideo again.
// Without a window or renderer the session is disconnected.
bool CStreamPlayer::BStartVideoStream(uint32 unWidth, uint32 unHeight)
{
	if (!OpenVideo(k_EVideoFormatNone, unWidth, unHeight))
	{
		m_pSession->Disconnect();
		return false;
	}
	SetVideoFormat(k_EVideoFormatNone, unWidth, unHeight);
	ClearScreen();
	SDL_RenderPresent(m_pRenderer);
	return true;
}

// Runs at the start and again whenever a frame's format or size differs. The textures are made
// anew each time, while an existing window, renderer and icon textures are kept. A change of
// format alone leaves the window's size and position as they are. False means there is no window
// or no renderer.
bool CStreamPlayer::OpenVideo(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight)
{
	DestroyTexture(&m_pVideoTexture);
	DestroyTexture(&m_pStatsTexture);

	if (!m_pWindow)
	{
		// The window is created hidden so that its icon and PrepareWindow are done before it is
		// first shown.
		uint32 unFlags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
		if (m_bFullscreen)
			unFlags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
		m_pWindow = SDL_CreateWindow(m_strTitle.String(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(unWidth),
		                             int(unHeight), unFlags);
		if (!m_pWindow)
		{
			Error("Couldn't create window: %s\n", SDL_GetError());
			return false;
		}
		if (m_pIcon)
			SDL_SetWindowIcon(m_pWindow, m_pIcon);
		PrepareWindow(m_pWindow);
		SDL_ShowWindow(m_pWindow);
		m_bHasFocus = (SDL_GetWindowFlags(m_pWindow) & SDL_WINDOW_INPUT_FOCUS) != 0;
	}
	else if (m_nVideoWidth != unWidth || m_nVideoHeight != unHeight)
	{
		SDL_RestoreWindow(m_pWindow);
		SDL_SetWindowSize(m_pWindow, int(unWidth), int(unHeight));
		SDL_SetWindowPosition(m_pWindow, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
	}

	// With more than one display the grab keeps the mouse from leaving the fullscreen window for
	// another screen.
	if (m_bFullscreen && SDL_GetNumVideoDisplays() > 1)
		SDL_SetWindowGrab(m_pWindow, SDL_TRUE);

	// Relative mouse mode belongs to the window: a new one needs it again.
	if (!m_bCursorShown)
		HideCursor();

	if (!m_pRenderer)
	{
		// With an overlay, drawing goes by software into that surface, which UpdateVideo hands to
		// the platform after each present. Without one, or if that renderer can't be made, the
		// window gets an OpenGL renderer.
		if (m_pOverlay)
			m_pRenderer = SDL_CreateSoftwareRenderer(m_pOverlay);
		if (!m_pRenderer)
		{
			SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
			m_pRenderer = SDL_CreateRenderer(m_pWindow, -1, m_bSyncVBlank ? SDL_RENDERER_PRESENTVSYNC : 0);
		}
		if (!m_pRenderer)
		{
			OnStreamError(k_EStreamResultRendererFailed);
			return false;
		}
	}

	ClearScreen();
	// SDL reads this hint when a texture is created, so it must be set before the video texture
	// below.
	SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");

	if (eFormat == k_EVideoFormatYV12)
	{
		m_pVideoTexture =
			SDL_CreateTexture(m_pRenderer, SDL_PIXELFORMAT_YV12, SDL_TEXTUREACCESS_STREAMING, int(unWidth), int(unHeight));
		if (!m_pVideoTexture)
			Error("Couldn't create video texture: %s\n", SDL_GetError());
	}

	m_eVideoFormat = eFormat;
	m_nVideoWidth = unWidth;
	m_nVideoHeight = unHeight;
	m_rectVideoSource = SDL_Rect{0, 0, int(unWidth), int(unHeight)};
	m_flZoomScale = 1.0f;
	m_vecZoomOffset = vec2_origin;

	// Needs the source rectangle set above, and sets the statistics rectangle that the graph scale
	// below is computed from.
	OnSizeChanged();

	// The icon textures belong to the renderer and outlive changes of format. CloseVideo empties
	// the list, so the next renderer gets its own. An image that fails to load leaves a null
	// entry, which DrawStatusIcons handles.
	if (m_vecIconTextures.Count() == 0)
	{
		MakeStatusIconImages();
		for (const StatusIconImage_t &image : s_arrStatusIconImages)
		{
			SDL_Texture *pTexture = nullptr;
			if (image.m_pubData)
			{
				SDL_Surface *pSurface = SDL_LoadBMP_RW(SDL_RWFromConstMem(image.m_pubData, image.m_cubData), 1);
				if (pSurface)
				{
					pTexture = SDL_CreateTextureFromSurface(m_pRenderer, pSurface);
					SDL_FreeSurface(pSurface);
				}
				if (pTexture)
				{
					SDL_SetTextureBlendMode(pTexture, SDL_BLENDMODE_NONE);
					int nWidth = 0, nHeight = 0;
					SDL_QueryTexture(pTexture, nullptr, nullptr, &nWidth, &nHeight);
					Assert(nWidth == STATUS_ICON_WIDTH && nHeight == STATUS_ICON_HEIGHT);
				}
			}
			m_vecIconTextures.AddToTail(pTexture);
		}
	}

	// Half of the statistics area spans ten seconds of the graph.
	m_flGraphPixelsPerMS = float(m_rectStats.w / 2) / 10000.0f;

	ResetStatsRendering();
	m_bMinimized = (SDL_GetWindowFlags(m_pWindow) & SDL_WINDOW_MINIMIZED) != 0;
	return true;
}

// Fits the picture into the window with its aspect ratio kept, then centres it. A 1280x720 picture
// in a 1920x1200 window at display scale 1 is limited by the width: the output is 1920x1080,
// placed 60 pixels down. Without a picture the rectangles stay as they were.
void CStreamPlayer::OnSizeChanged()
{
	SDL_GetWindowSize(m_pWindow, &m_nWindowWidth, &m_nWindowHeight);
	m_nOutputWidth = m_nWindowWidth;
	m_nOutputHeight = m_nWindowHeight;

	const int w = m_rectVideoSource.w;
	const int h = m_rectVideoSource.h;
	if (w <= 0 || h <= 0)
		return;
	const double W = m_nOutputWidth;
	const double H = m_nOutputHeight;
	const double s = m_pSession->GetDisplayScale();
	int nOutWidth, nOutHeight;
	// W/H <= w/h, compared without a division.
	if (int64(m_nOutputWidth) * h <= int64(w) * m_nOutputHeight)
	{
		nOutWidth = int(std::ceil(W * s));
		nOutHeight = int(std::ceil(double(h) * s * W / double(w)));
	}
	else
	{
		nOutWidth = int(std::ceil(double(w) * s * H / double(h)));
		nOutHeight = int(std::ceil(H * s));
	}
	m_rectVideoOutput = SDL_Rect{(m_nOutputWidth - nOutWidth) / 2, (m_nOutputHeight - nOutHeight) / 2, nOutWidth,
	                             nOutHeight};
	if (m_pOverlay)
		m_rectStats = SDL_Rect{0, 0, m_pOverlay->w, m_pOverlay->h};
	else
		m_rectStats = m_rectVideoOutput;
	Log("Video size: %dx%d, output size: %dx%d\n", w, h, m_nOutputWidth, m_nOutputHeight);
}

void CStreamPlayer::ClearScreen()
{
	// Transparent: on the overlay plane the video behind shows through.
	SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 0);
	SDL_RenderClear(m_pRenderer);
}

// Moves newly arrived frames to the end of the display queue, keeping their order, so the timing
// checks have just one queue to look at.
void CStreamPlayer::GetReadyVideo()
{
	IVideoFrame *pFrame = nullptr;
	while (m_VideoFrames.BRemoveFromHead(&pFrame))
		m_queueVideo.AddToTail(pFrame);
}

// Looks at the head of the queue alone: a head that is not yet due holds back the frames behind
// it.
bool CStreamPlayer::HasVideoFrameOlderThan(uint32 unTimestamp)
{
	GetReadyVideo();
	if (m_queueVideo.IsEmpty())
		return false;
	return StreamTimestampIsOlder(m_queueVideo[m_queueVideo.Head()]->GetFrameTimestamp(), unTimestamp);
}

// Frames are due once they are older than now minus the display latency. If several are due, each
// replaces the one before it, which is completed as dropped late: of three due frames the last
// stays current. A frame already current is kept when nothing newer is due.
bool CStreamPlayer::GetNextVideoFrame()
{
	const uint32 unDue = GetStreamTimestamp() - GetStreamTimestampFromMS(uint32(GetDisplayLatency()));
	while (HasVideoFrameOlderThan(unDue))
	{
		if (m_pCurrentVideo)
		{
			m_DisplayFrameStats.RecordDroppedFrame();
			VideoFrameComplete(k_EStreamFrameResultDroppedLate);
		}
		m_queueVideo.BRemoveFromHead(&m_pCurrentVideo);
	}
	return m_pCurrentVideo != nullptr;
}

// Counts the ids missing since the last completed frame as dropped, then hands the frame to the
// base class with its result and lets go of it. After id 5, completing id 8 records two drops, for
// 6 and 7. A late frame's own drop is recorded by GetNextVideoFrame.
void CStreamPlayer::VideoFrameComplete(EStreamFrameResult eResult)
{
	if (!m_pCurrentVideo)
	{
		AssertMsg(false, "VideoFrameComplete without a current frame");
		return;
	}
	const uint16 unFrameID = m_pCurrentVideo->GetFrameID();
	for (uint16 unSkipped = CountSkippedFrameIDs(m_unLastVideoFrameID, unFrameID); unSkipped > 0; --unSkipped)
		m_DisplayFrameStats.RecordDroppedFrame();
	m_unLastVideoFrameID = unFrameID;
	IStreamPlayer::VideoFrameComplete(m_pCurrentVideo, eResult);
	m_pCurrentVideo = nullptr;
}

// Shows at most one frame per call and returns false when none is due. A frame that is taken is
// completed as displayed even while the window is minimized, so the queue keeps draining.
bool CStreamPlayer::UpdateVideo()
{
	if (!GetNextVideoFrame())
	{
		if (m_queueVideo.Count() > k_nVideoQueueWarning)
		{
			Log("Video queue getting large, current timestamp: %.3f, frame timestamp: %.3f\n",
			    double(GetStreamTimestampSeconds(GetStreamTimestamp())),
			    double(GetStreamTimestampSeconds(m_queueVideo[m_queueVideo.Head()]->GetFrameTimestamp())));
		}
		return false;
	}

	IVideoFrame *pFrame = m_pCurrentVideo;
	const uint16 unFrameID = pFrame->GetFrameID();
	if (pFrame->GetFormat() != m_eVideoFormat || pFrame->GetWidth() != m_nVideoWidth ||
	    pFrame->GetHeight() != m_nVideoHeight)
	{
		Assert(pFrame->GetWidth() != 0 && pFrame->GetHeight() != 0);
		OpenVideo(pFrame->GetFormat(), pFrame->GetWidth(), pFrame->GetHeight());
	}

	if (m_bMinimized)
	{
		ThreadSleep(k_unMinimizedSleepMS);
	}
	else
	{
		m_pSession->RecordVideoFrameEvent(unFrameID, k_EStreamFrameEventUploadBegin, 0);
		switch (pFrame->GetFormat())
		{
		case k_EVideoFormatYV12:
			SDL_UpdateYUVTexture(m_pVideoTexture, nullptr, pFrame->GetYPlane(), pFrame->GetYPitch(), pFrame->GetUPlane(),
			                     pFrame->GetUPitch(), pFrame->GetVPlane(), pFrame->GetVPitch());
			SDL_RenderCopy(m_pRenderer, m_pVideoTexture, &m_rectVideoSource, &m_rectVideoOutput);
			break;
		case k_EVideoFormatAccel:
			if (IVideoAccel *pAccel = pFrame->GetVideoAccel())
			{
				pAccel->RenderFrame(pFrame, m_rectVideoSource.x, m_rectVideoSource.y, m_rectVideoSource.w,
				                    m_rectVideoSource.h, m_rectVideoOutput.x, m_rectVideoOutput.y, m_rectVideoOutput.w,
				                    m_rectVideoOutput.h);
			}
			else
			{
				AssertMsg(false, "accelerated frame without a back-end");
			}
			break;
		default:
			SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 255);
			SDL_RenderClear(m_pRenderer);
			break;
		}
		m_pSession->RecordVideoFrameEvent(unFrameID, k_EStreamFrameEventUploadEnd, 0);

		// A mark of 0 means that no test is pending. The signed 16-bit difference allows for
		// wrapping: waiting for 65535, a frame marked 1 gives -2 and counts as an answer, while
		// waiting for 10, a frame marked 9 gives 1 and the wait goes on.
		if (m_unLatencyTestInputMark != 0)
		{
			const CFastFrameStats *pStats = m_pSession->GetVideoFrameStats(unFrameID);
			// The frame answers the colour request, or a later input.
			if (pStats && pStats->GetInputMark() != 0 &&
			    int16(uint16(m_unLatencyTestInputMark - pStats->GetInputMark())) <= 0)
			{
				if (m_LatencyTest.BWaitingForCalibration())
					m_LatencyTest.CalibrationReady();
				m_unLatencyTestInputMark = 0;
			}
		}

		// Drawn after the picture and before the present, so the icons and then the cursor lie on
		// top.
		DrawStats();
		DrawCursor();
		SDL_RenderPresent(m_pRenderer);
		m_pPlatform->PresentOverlay(m_pOverlay);
	}

	// This clears the current frame, so the code below works from the saved id and not from
	// pFrame.
	VideoFrameComplete(k_EStreamFrameResultDisplayed);

	if (const CFastFrameStats *pStats = m_pSession->GetVideoFrameStats(unFrameID))
	{
		m_DisplayFrameStats.Record(pStats);
		AccumulateGraphSample(pStats);
	}
	return true;
}

// Releases the current frame and the queued ones without reporting a result or counting drops. The
// arrived frames are fetched first so that they are released too.
void CStreamPlayer::FlushVideoStream()
{
	GetReadyVideo();
	if (m_pCurrentVideo)
	{
		m_pCurrentVideo->Release();
		m_pCurrentVideo = nullptr;
	}
	IVideoFrame *pFrame = nullptr;
	while (m_queueVideo.BRemoveFromHead(&pFrame))
		pFrame->Release();
}

// Textures go before the renderer that owns them, and the renderer before its window. The pointers
// are nulled and the icon list emptied, so a later OpenVideo builds everything again.
void CStreamPlayer::CloseVideo()
{
	DestroyTexture(&m_pVideoTexture);
	DestroyTexture(&m_pStatsTexture);
	for (int i = 0; i < m_vecIconTextures.Count(); ++i)
	{
		if (m_vecIconTextures[i])
			SDL_DestroyTexture(m_vecIconTextures[i]);
	}
	m_vecIconTextures.Purge();
	// The font's glyph textures belong to the renderer that goes next.
	if (m_pRenderer)
		SDLTest_CleanupTextDrawing();
	if (m_pRenderer)
	{
		SDL_DestroyRenderer(m_pRenderer);
		m_pRenderer = nullptr;
	}
	if (m_pWindow)
	{
		SDL_DestroyWindow(m_pWindow);
		m_pWindow = nullptr;
	}
	FlushVideoStream();
}

// Maps a window position to fractions of the whole picture. The result is not clamped: with the
// output at y 60 and 1080 high in a 1200 high window, y 60 gives 0, y 1139 gives 1 and y 0 gives
// about -0.056.
void CStreamPlayer::ConvertScreenToVideo(int nX, int nY, float *pflX, float *pflY)
{
	if (!pflX || !pflY)
	{
		AssertMsg(false, "ConvertScreenToVideo needs both outputs");
		return;
	}
	// Before a window and a picture there is nothing to map to.
	if (m_nWindowWidth <= 0 || m_nWindowHeight <= 0 || m_rectVideoOutput.w <= 1 || m_rectVideoOutput.h <= 1 ||
	    m_nVideoWidth == 0 || m_nVideoHeight == 0)
	{
		*pflX = 0.0f;
		*pflY = 0.0f;
		return;
	}
	const int nPX = nX * m_nOutputWidth / m_nWindowWidth;
	const int nPY = nY * m_nOutputHeight / m_nWindowHeight;
	// Dividing by the width less one makes the last output pixel exactly 1, which is why the check
	// above turns away sizes of 1 or less.
	float flX = float(nPX - m_rectVideoOutput.x) / float(m_rectVideoOutput.w - 1);
	float flY = float(nPY - m_rectVideoOutput.y) / float(m_rectVideoOutput.h - 1);
	flX = (flX * float(m_rectVideoSource.w) + float(m_rectVideoSource.x)) / float(m_nVideoWidth);
	flY = (flY * float(m_rectVideoSource.h) + float(m_rectVideoSource.y)) / float(m_nVideoHeight);
	*pflX = flX;
	*pflY = flY;
}

// The reverse of ConvertScreenToVideo, except that the input is first clamped to the picture.
void CStreamPlayer::ConvertVideoToScreen(float flX, float flY, int *pnX, int *pnY)
{
	if (!pnX || !pnY)
	{
		AssertMsg(false, "ConvertVideoToScreen needs both outputs");
		return;
	}
	if (m_rectVideoSource.w <= 0 || m_rectVideoSource.h <= 0 || m_nOutputWidth <= 0 || m_nOutputHeight <= 0)
	{
		*pnX = 0;
		*pnY = 0;
		return;
	}
	flX = SDL_clamp(flX, 0.0f, 1.0f);
	flY = SDL_clamp(flY, 0.0f, 1.0f);
	flX = (float(m_nVideoWidth) * flX - float(m_rectVideoSource.x)) / float(m_rectVideoSource.w);
	flY = (float(m_nVideoHeight) * flY - float(m_rectVideoSource.y)) / float(m_rectVideoSource.h);
	// Rounded up to a whole pixel: with the output at y 60 and 1080 high, 0.5 gives 539.5, then
	// 540, and so 600.
	int nX = m_rectVideoOutput.x + int(std::ceil(float(m_rectVideoOutput.w - 1) * flX));
	int nY = m_rectVideoOutput.y + int(std::ceil(float(m_rectVideoOutput.h - 1) * flY));
	*pnX = nX * m_nWindowWidth / m_nOutputWidth;
	*pnY = nY * m_nWindowHeight / m_nOutputHeight;
}

// Each request is used up by one call, so an icon that should stay must be set again before the
// next frame. A number without a texture clears the icon's area instead.
void CStreamPlayer::DrawStatusIcons()
{
	if (m_nStatusIcon == 0)
		return;
	const int nIcon = m_nStatusIcon;
	m_nStatusIcon = 0;
	// An odd width is rounded down to even before the icon is set against the right edge: 1281
	// gives 1280 - 120 = 1160.
	const SDL_Rect rect{(m_rectStats.w / 2) * 2 - STATUS_ICON_WIDTH, k_nStatusIconY, STATUS_ICON_WIDTH,
	                    STATUS_ICON_HEIGHT};
	SDL_SetRenderTarget(m_pRenderer, m_pStatsTexture);
	SDL_Texture *pTexture = m_vecIconTextures.IsValidIndex(nIcon) ? m_vecIconTextures[nIcon] : nullptr;
	if (pTexture)
	{
		SDL_RenderCopy(m_pRenderer, pTexture, nullptr, &rect);
	}
	else
	{
		SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 0);
		SDL_RenderFillRect(m_pRenderer, &rect);
	}
}
