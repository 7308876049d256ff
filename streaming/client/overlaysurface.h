#pragma once
// The statistics overlay: an SDL surface whose pixels are a libPNVideo overlay along the
// bottom of the screen, so drawing into it shows without a copy. One at a time, main
// thread only.
struct SDL_Surface;

// Null on failure, with everything made so far freed.
SDL_Surface *CreateOverlay(int nWidth, int nHeight);
// The engine shows the pixels as they are drawn.
void PresentOverlay(SDL_Surface *pSurface);
// Frees the surface if given, then the overlay and its context if any.
void DestroyOverlay(SDL_Surface *pSurface);
