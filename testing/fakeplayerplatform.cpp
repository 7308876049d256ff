/*
 * Backs the overlay plane with SDL surfaces in memory and counts what the player does with them;
 * m_pOverlay holds the latest one, so the destructor frees it if the player never gave it back.
 */
#include "testing/fakeplayerplatform.h"

#include <SDL2/SDL.h>

CFakePlayerPlatform::~CFakePlayerPlatform()
{
	if (m_pOverlay)
		SDL_FreeSurface(m_pOverlay);
}

SDL_Surface *CFakePlayerPlatform::CreateOverlay(int nWidth, int nHeight)
{
	if (m_bOverlayFails)
		return nullptr;
	SDL_Surface *pSurface = SDL_CreateRGBSurfaceWithFormat(0, nWidth, nHeight, 32, SDL_PIXELFORMAT_ARGB8888);
	if (!pSurface)
		return nullptr;
	++m_nOverlaysCreated;
	m_pOverlay = pSurface;
	return pSurface;
}

void CFakePlayerPlatform::PresentOverlay(SDL_Surface *pSurface)
{
	if (pSurface && pSurface == m_pOverlay)
		++m_nPresents;
}

void CFakePlayerPlatform::DestroyOverlay(SDL_Surface *pSurface)
{
	if (!pSurface)
		return;
	++m_nOverlaysDestroyed;
	// Forgetting the live surface here keeps the destructor from freeing it a second time.
	if (pSurface == m_pOverlay)
		m_pOverlay = nullptr;
	SDL_FreeSurface(pSurface);
}
