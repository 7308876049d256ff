#pragma once
// Pictures of the statistics overlay for people to look at: the compact and the detailed
// view of the 1280x256 plane with fixed sample figures and ten seconds of graph, drawn by the
// player's own overlay pieces into a software renderer, and written to PNG.
#include <SDL2/SDL.h>

#include "streaming/client/playerstats.h"

// The figures the preview shows.
StatsFigures_t StatsPreviewFigures();

// Clears the renderer's target and draws the view; the detailed view adds the graph's scale
// and ten seconds of 60 Hz frames. The glyph cache of the 8x8 font belongs to this renderer
// until SDLTest_CleanupTextDrawing.
void RenderStatsOverlayPreview(SDL_Renderer *pRenderer, bool bDetailed);

// A 1280x256 ARGB surface with the view drawn; null on failure. Free with SDL_FreeSurface.
SDL_Surface *CreateStatsOverlayPreview(bool bDetailed);

// Writes the surface as an RGBA PNG; with bBackdrop the overlay is laid over an opaque dark
// grey, as it looks over a dark picture. False (with a message on standard error) on failure.
bool BWriteOverlayPNG(SDL_Surface *pSurface, const char *pszPath, bool bBackdrop);
