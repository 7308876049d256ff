/*
 * Draws the statistics overlay from fixed figures and saves the picture as PNG.
 * CreateStatsOverlayPreview makes a surface with a software renderer on it, has
 * RenderStatsOverlayPreview draw the text and, in the detailed view, the graph, then hands the
 * finished surface to the caller. BWriteOverlayPNG takes such a surface, leaves it unchanged and
 * writes a converted copy. The input never varies, so a test can compare the picture with the same
 * figures.
 */
#include "tools/statsoverlay/statsoverlaypreview.h"

#include <SDL2/SDL_test_font.h>
#include <png.h>

#include <cstdio>
#include <vector>

#include "foundation/utlhashmap.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamclock.h"

StatsFigures_t StatsPreviewFigures()
{
	StatsFigures_t f;
	f.m_flPing = 12.5f;
	f.m_flIncomingBitrate = 25400000.0f;
	f.m_flBandwidthEstimate = 300000000.0f;
	f.m_flVideoBitrate = 24000000.0f;
	f.m_flOutgoingBitrate = 350000.0f;
	f.m_flPacketLoss = 0.25f;
	f.m_flCaptureFramerate = 59.94f;
	f.m_flFrameDropPercentage = 1.5f;
	f.m_flInputLatencyMS = 18.3f;
	f.m_flDisplayLatencyMS = 9.7f;
	f.m_nVideoWidth = 1920;
	f.m_nVideoHeight = 1080;
	// Two limiter bits are set so that the view has a warning line to show.
	f.m_nFramerateLimiters = k_EStreamFramerateSlowCapture | k_EStreamFramerateSlowNetwork;
	f.m_pszDecoder = "hardware H.264";
	f.m_pszEncoder = "host H.264";
	return f;
}

void RenderStatsOverlayPreview(SDL_Renderer *pRenderer, bool bDetailed)
{
	// With blending off a drawn primitive replaces the pixel together with its alpha, and the
	// clear leaves alpha 0 as the starting background.
	SDL_SetRenderDrawBlendMode(pRenderer, SDL_BLENDMODE_NONE);
	SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 0);
	SDL_RenderClear(pRenderer);

	CUtlHashMap<uint32, CUtlString> mapStatsText;
	const SDL_Color white = {255, 255, 255, 255};
	DrawStatsLines(pRenderer, mapStatsText, StatsPreviewFigures(), bDetailed, white);
	if (!bDetailed)
		return;

	DrawStatsGraphScale(pRenderer, mapStatsText, k_nStatsOverlayWidth);
	// These carry the graph's state from one frame to the next, so they live outside the loop.
	CGraphSample rgSamples[2];
	int iCurrent = 0, nGraphX = 0;
	// Half the width stands for 10000 ms: 640 / 10000 = 0.064 pixels per ms, so a 16.67 ms frame
	// moves the graph by about 1.07 pixels.
	const float flPixelsPerMS = (k_nStatsOverlayWidth / 2) / 10000.0f;
	// Ten seconds of frames, 16.7 ms apart, with slowly varying stage times and a spike.
	const uint32 unStart = 1000u * TIMESTAMP_ONE_SECOND;
	for (int i = 0; i < 600; ++i)
	{
		const uint32 unFrame = unStart + uint32(i) * 1092u; // about 16.67 ms
		const float flServer = 8.0f + float(i % 60) / 10.0f;
		// Frames 301 to 329 form the spike. Their total peaks at 10.9 + 35 + 12 = 57.9 ms; the
		// other frames stay at or below 33.7 ms.
		const float flNetwork = (i > 300 && i < 330) ? 35.0f : 4.0f + float(i % 20) / 5.0f;
		const float flClient = 12.0f;
		CFastFrameStats stats;
		stats.SetEventTimestamp(k_EStreamFrameEventStart, unFrame);
		// 65.536 ticks make a millisecond, so 8 ms becomes 524 ticks. Each stage starts where the
		// one before ended, which keeps the event times in order.
		const uint32 unSend = unFrame + uint32(flServer * 65.536f);
		const uint32 unRecv = unSend + uint32(flNetwork * 65.536f);
		stats.SetEventTimestamp(k_EStreamFrameEventSend, unSend);
		stats.SetEventTimestamp(k_EStreamFrameEventRecv, unRecv);
		stats.SetEventTimestamp(k_EStreamFrameEventComplete, unRecv + uint32(flClient * 65.536f));
		stats.SetFrameResult(k_EStreamFrameResultDisplayed);
		AccumulateStatsGraphSample(pRenderer, rgSamples, iCurrent, nGraphX, flPixelsPerMS, k_nStatsOverlayWidth, stats);
	}
}

SDL_Surface *CreateStatsOverlayPreview(bool bDetailed)
{
	SDL_Surface *pSurface =
	    SDL_CreateRGBSurfaceWithFormat(0, k_nStatsOverlayWidth, k_nStatsOverlayHeight, 32, SDL_PIXELFORMAT_ARGB8888);
	if (!pSurface)
		return nullptr;
	SDL_Renderer *pRenderer = SDL_CreateSoftwareRenderer(pSurface);
	if (!pRenderer)
	{
		SDL_FreeSurface(pSurface);
		return nullptr;
	}
	RenderStatsOverlayPreview(pRenderer, bDetailed);
	// Makes the renderer carry out its queued drawing, so the surface holds the pixels before the
	// renderer is destroyed.
	SDL_RenderPresent(pRenderer);
	// The font's glyph textures belong to this renderer.
	SDLTest_CleanupTextDrawing();
	SDL_DestroyRenderer(pRenderer);
	return pSurface;
}

bool BWriteOverlayPNG(SDL_Surface *pSurface, const char *pszPath, bool bBackdrop)
{
	if (!pSurface || !pszPath)
		return false;
	// RGBA32 fixes the byte order in memory as r, g, b, a on any machine; the loops below and
	// PNG_FORMAT_RGBA rely on it.
	SDL_Surface *pRGBA = SDL_ConvertSurfaceFormat(pSurface, SDL_PIXELFORMAT_RGBA32, 0);
	if (!pRGBA)
	{
		fprintf(stderr, "Couldn't convert the overlay: %s\n", SDL_GetError());
		return false;
	}
	const int w = pRGBA->w, h = pRGBA->h;
	std::vector<uint8> pixels(size_t(w) * size_t(h) * 4);
	for (int y = 0; y < h; ++y)
	{
		// Source rows are pitch bytes apart, which can be more than w * 4; the output rows are
		// packed.
		const uint8 *pRow = static_cast<const uint8 *>(pRGBA->pixels) + size_t(y) * size_t(pRGBA->pitch);
		uint8 *pOut = &pixels[size_t(y) * size_t(w) * 4];
		for (int x = 0; x < w * 4; x += 4)
		{
			const uint8 a = pRow[x + 3];
			if (!bBackdrop)
			{
				for (int c = 0; c < 4; ++c)
					pOut[x + c] = pRow[x + c];
				continue;
			}
			const uint8 backdrop = 48;
			// Mixes by alpha: 255 keeps the colour, 0 gives 48, and white at alpha 128 gives (255
			// * 128 + 48 * 127) / 255 = 151.
			for (int c = 0; c < 3; ++c)
				pOut[x + c] = uint8((pRow[x + c] * a + backdrop * (255 - a)) / 255);
			pOut[x + 3] = 255;
		}
	}
	SDL_FreeSurface(pRGBA);

	png_image image = {};
	image.version = PNG_IMAGE_VERSION;
	image.width = uint32(w);
	image.height = uint32(h);
	image.format = PNG_FORMAT_RGBA;
	if (!png_image_write_to_file(&image, pszPath, 0, pixels.data(), w * 4, nullptr))
	{
		fprintf(stderr, "Couldn't write %s: %s\n", pszPath, image.message);
		return false;
	}
	return true;
}
