/*
 * Keeps one video context and one overlay in file-level pointers and wraps the overlay's pixel
 * memory in an SDL surface. CreateOverlay builds context, overlay and surface in that order and
 * shows the overlay last; DestroyOverlay undoes them in reverse and also cleans up partial
 * set-ups. CreateOverlay overwrites both pointers, so an earlier overlay must be destroyed first.
 */
#include "streaming/client/overlaysurface.h"

#include "media/video/PNVideo.h"

#include <SDL2/SDL.h>

#include <cstdio>

namespace
{
CPNVideoContext *s_pContext = nullptr;
CPNVideoOverlay *s_pOverlay = nullptr;

void Report(const char *pszLine)
{
	fputs(pszLine, stdout);
	fflush(stdout);
}
} // namespace

SDL_Surface *CreateOverlay(int nWidth, int nHeight)
{
	s_pContext = PNVideo_CreateContext();
	if (!s_pContext)
	{
		Report("PNVideo_CreateContext failed\n");
		DestroyOverlay(nullptr);
		return nullptr;
	}
	s_pOverlay = PNVideo_CreateOverlay(s_pContext, nWidth, nHeight);
	if (!s_pOverlay)
	{
		Report("PNVideo_CreateOverlay failed\n");
		DestroyOverlay(nullptr);
		return nullptr;
	}
	int nDisplayWidth = 0, nDisplayHeight = 0;
	PNVideo_GetDisplayResolution(s_pContext, &nDisplayWidth, &nDisplayHeight);
	// Stretched to the full width with its aspect kept, this share of the height.
	float flHeight = 0.0f;
	if (nWidth > 0 && nDisplayHeight > 0)
		flHeight = float(nHeight) * (float(nDisplayWidth) / float(nWidth)) / float(nDisplayHeight);
	// Position and size are fractions of the screen. A 1280 by 80 overlay on 1920 by 1080 is
	// scaled to 120 lines, so the height is about 0.111 and the top about 0.889.
	PNVideo_SetOverlayDisplayArea(s_pOverlay, 0.0f, 1.0f - flHeight, 1.0f, flHeight);

	uint32_t *pPixels = nullptr;
	int nPitch = 0;
	PNVideo_GetOverlayPixels(s_pOverlay, &pPixels, &nPitch);
	SDL_Surface *pSurface = SDL_CreateRGBSurfaceFrom(pPixels, nWidth, nHeight, 32, nPitch, 0x00FF0000, 0x0000FF00,
	                                                 0x000000FF, 0xFF000000);
	if (!pSurface)
	{
		printf("SDL_CreateRGBSurfaceFrom() failed: %s\n", SDL_GetError());
		fflush(stdout);
		DestroyOverlay(nullptr);
		return nullptr;
	}
	PNVideo_ShowOverlay(s_pOverlay);
	return pSurface;
}

void PresentOverlay(SDL_Surface *) {}

void DestroyOverlay(SDL_Surface *pSurface)
{
	// The surface borrows the overlay's pixels: it goes first.
	if (pSurface)
		SDL_FreeSurface(pSurface);
	if (s_pOverlay)
		PNVideo_FreeOverlay(s_pOverlay);
	s_pOverlay = nullptr;
	if (s_pContext)
		PNVideo_FreeContext(s_pContext);
	s_pContext = nullptr;
}
