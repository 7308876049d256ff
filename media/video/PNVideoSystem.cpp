/*
 * Hands out the SDL function table through one atomic pointer, stored with release and loaded with
 * acquire, so a reader sees a swapped table whole.
 */
#include "media/video/PNVideoSystem.h"

#include <atomic>

namespace pnvideo {

namespace {

const CSDLFunctions s_RealSDL = {
	SDL_InitSubSystem,
	SDL_QuitSubSystem,
	SDL_GetError,
};

std::atomic<const CSDLFunctions *> s_pSDL{ &s_RealSDL };

} // namespace

const CSDLFunctions &SDL()
{
	return *s_pSDL.load(std::memory_order_acquire);
}

void SetSDLFunctions(const CSDLFunctions *pFunctions)
{
	s_pSDL.store(pFunctions ? pFunctions : &s_RealSDL, std::memory_order_release);
}

} // namespace pnvideo
