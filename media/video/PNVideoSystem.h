#pragma once
// The SDL calls the library makes, through a table that tests replace.
#include <SDL.h>

namespace pnvideo {

struct CSDLFunctions
{
	int (*m_pfnInitSubSystem)(Uint32 unFlags);
	void (*m_pfnQuitSubSystem)(Uint32 unFlags);
	const char *(*m_pfnGetError)(void);
};

const CSDLFunctions &SDL();
// Tests put fakes in place; null puts the real functions back. The table must outlive its use.
void SetSDLFunctions(const CSDLFunctions *pFunctions);

} // namespace pnvideo
