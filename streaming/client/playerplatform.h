#pragma once
// What the castview player needs of the device besides SDL: the overlay plane it draws
// statistics and cursors into, and the real-time priority of the main thread. The device's
// own is DevicePlayerPlatform(); tests put a stand-in in its place before the player's Init.
// Main thread only.
struct SDL_Surface;

class IStreamPlayerPlatform
{
public:
	// Null when the plane cannot be made.
	virtual SDL_Surface *CreateOverlay(int nWidth, int nHeight) = 0;
	virtual void PresentOverlay(SDL_Surface *pSurface) = 0;
	virtual void DestroyOverlay(SDL_Surface *pSurface) = 0;
	// Real-time round robin for the calling thread; failures are ignored.
	virtual void SetThreadPriority(int nPriority) = 0;

protected:
	~IStreamPlayerPlatform() = default;
};

// The libPNVideo overlay plane and the thread scheduler; one object for the process.
IStreamPlayerPlatform *DevicePlayerPlatform();
