#pragma once
// The player's device seam for tests: an overlay plane that is a plain 1280x256 ARGB
// surface in memory, counted presents and frees, and a thread priority that is only
// recorded (tests never run at real-time priority). Main thread only.
#include "streaming/client/playerplatform.h"

#include <vector>

class CFakePlayerPlatform : public IStreamPlayerPlatform
{
public:
	~CFakePlayerPlatform();

	// Set before the player's Init: CreateOverlay answers null.
	bool m_bOverlayFails = false;

	int m_nOverlaysCreated = 0;
	int m_nOverlaysDestroyed = 0;
	int m_nPresents = 0;
	std::vector<int> m_vecPriorities;
	SDL_Surface *m_pOverlay = nullptr; // the live one, if any

	SDL_Surface *CreateOverlay(int nWidth, int nHeight) override;
	void PresentOverlay(SDL_Surface *pSurface) override;
	void DestroyOverlay(SDL_Surface *pSurface) override;
	void SetThreadPriority(int nPriority) override { m_vecPriorities.push_back(nPriority); }
};
