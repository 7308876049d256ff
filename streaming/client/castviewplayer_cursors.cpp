// The host's cursors: a cache of SDL colour cursors by the host's cursor id, the choice
// between absolute and relative mouse mode, and the pointer moved to the host's position.
#include "streaming/client/castviewplayer.h"

#include "foundation/dbg.h"

#include <cstring>

void CStreamPlayer::FreeLocalCursor(const LocalCursor_t &cursor)
{
	if (cursor.m_pCursor)
		SDL_FreeCursor(cursor.m_pCursor);
	else if (cursor.m_pTexture)
		SDL_DestroyTexture(cursor.m_pTexture);
}

void CStreamPlayer::ShowCursor(float flX, float flY)
{
	// The user's own motion wins over the host's position.
	if (m_bCursorShown && m_bLocalMouseMotion)
		return;
	m_bCursorShown = true;
	SDL_SetRelativeMouseMode(SDL_FALSE);
	if (flX >= 0.0f && flY >= 0.0f && m_bHasFocus)
	{
		int nX = 0, nY = 0;
		ConvertVideoToScreen(flX, flY, &nX, &nY);
		WarpMouse(nX, nY);
	}
}

void CStreamPlayer::HideCursor()
{
	m_bCursorShown = false;
	SDL_SetRelativeMouseMode(SDL_TRUE);
}

void CStreamPlayer::SetCursor(uint64 ulCursorID)
{
	const int32 i = m_mapCursors.Find(ulCursorID);
	if (i == m_mapCursors.InvalidIndex())
	{
		// The selection waits for the image; SetCursorImage selects it on arrival.
		m_pSession->SendGetCursorImage(ulCursorID);
	}
	else
	{
		const LocalCursor_t &cursor = m_mapCursors[i];
		if (cursor.m_pCursor)
			SDL_SetCursor(cursor.m_pCursor);
		m_CurrentCursor = cursor;
	}
	m_ulCurrentCursorID = ulCursorID;
}

void CStreamPlayer::SetCursorImage(uint64 ulCursorID, int32 nWidth, int32 nHeight, int32 nHotX, int32 nHotY,
                                   const uint8 *pubImage)
{
	if (!pubImage || nWidth <= 0 || nHeight <= 0 || nWidth > SDL_MAX_SINT32 / 4)
		return;
	// The pixels stay the caller's: the surface only borrows them.
	SDL_Surface *pSurface = SDL_CreateRGBSurfaceFrom(const_cast<uint8 *>(pubImage), nWidth, nHeight, 32, nWidth * 4,
	                                                 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
	if (!pSurface)
		return;

	DeleteCursor(ulCursorID);
	const uint64 cubImage = uint64(nWidth) * uint64(nHeight) * 4u;
	DropOldestCursors(cubImage);
	LocalCursor_t cursor;
	memset(&cursor, 0, sizeof(cursor));
	cursor.m_pCursor = SDL_CreateColorCursor(pSurface, nHotX, nHotY);
	m_mapCursors.Insert(ulCursorID, cursor);
	m_vecCursorAge.AddToTail({ulCursorID, cubImage});
	m_cubCachedCursors += cubImage;
	SDL_FreeSurface(pSurface);

	if (ulCursorID == m_ulCurrentCursorID)
		SetCursor(ulCursorID);
}

void CStreamPlayer::DeleteCursor(uint64 ulCursorID)
{
	const int32 i = m_mapCursors.Find(ulCursorID);
	if (i == m_mapCursors.InvalidIndex())
		return;
	FreeLocalCursor(m_mapCursors[i]);
	m_mapCursors.RemoveAt(i);
	for (int32 iAge = 0; iAge < m_vecCursorAge.Count(); ++iAge)
	{
		if (m_vecCursorAge[iAge].m_ulCursorID == ulCursorID)
		{
			m_cubCachedCursors -= m_vecCursorAge[iAge].m_cubImage;
			m_vecCursorAge.Remove(iAge);
			break;
		}
	}
}

void CStreamPlayer::DropOldestCursors(uint64 cubNew)
{
	int32 iAge = 0;
	while (iAge < m_vecCursorAge.Count() &&
	       (m_vecCursorAge.Count() >= k_nMaxCachedCursors || m_cubCachedCursors + cubNew > k_cubMaxCachedCursors))
	{
		// The selected cursor stays: SDL may be showing it.
		if (m_vecCursorAge[iAge].m_ulCursorID == m_ulCurrentCursorID)
			++iAge;
		else
			DeleteCursor(m_vecCursorAge[iAge].m_ulCursorID);
	}
}

void CStreamPlayer::DrawCursor()
{
	if (!m_bCursorShown || !m_CurrentCursor.m_pTexture)
		return;
	int nX = 0, nY = 0;
	SDL_GetMouseState(&nX, &nY);
	const SDL_Rect rect{nX - m_CurrentCursor.m_nOffsetX, nY - m_CurrentCursor.m_nOffsetY, m_CurrentCursor.m_nWidth,
	                    m_CurrentCursor.m_nHeight};
	SDL_RenderCopy(m_pRenderer, m_CurrentCursor.m_pTexture, nullptr, &rect);
}
