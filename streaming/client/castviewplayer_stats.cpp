// The statistics overlay. Stub bodies until the overlay code lands.
#include "streaming/client/castviewplayer.h"

// Draws just the status icons and keeps the text colour; the other statistics hooks are empty, so
// the video code can call them at their proper points while no statistics text or graph appears.
void CStreamPlayer::DrawStats()
{
	DrawStatusIcons();
}

void CStreamPlayer::UpdateStats()
{
}

void CStreamPlayer::RenderStatsText()
{
}

void CStreamPlayer::ResetStatsRendering()
{
}

void CStreamPlayer::SetTextColor(uint8 r, uint8 g, uint8 b)
{
	m_TextColor[0] = r;
	m_TextColor[1] = g;
	m_TextColor[2] = b;
}

void CStreamPlayer::DrawStatsText(int nX, int nY, const char *pszText)
{
	(void)nX;
	(void)nY;
	(void)pszText;
}

void CStreamPlayer::AccumulateGraphSample(const CFastFrameStats *pStats)
{
	(void)pStats;
}

void CStreamPlayer::RenderGraphSamples()
{
}
