// The statistics overlay (compact and detailed text, the timing graph), drawn on the
// renderer's default target, which is the overlay plane: m_pStatsTexture is never made.
#include "streaming/client/castviewplayer.h"

#include "streaming/client/playerstats.h"

namespace {

// Text renders at most this often, and only while frames are drawn.
const uint32 k_unStatsTextIntervalMS = 100;

} // namespace

void CStreamPlayer::DrawStats()
{
	if (!m_bShowStats)
		DrawStatusIcons();
	if (!m_bStatsEnabled)
		return;
	const uint32 unTicks = SDL_GetTicks();
	if (m_unLastStatsTicks == 0 || unTicks - m_unLastStatsTicks > k_unStatsTextIntervalMS)
	{
		UpdateStats();
		RenderStatsText();
		m_unLastStatsTicks = unTicks;
	}
}

void CStreamPlayer::UpdateStats()
{
	IStreamPlayerSession *pSession = GetSession();
	m_flPing = pSession->GetRTT();
	m_flIncomingBitrate = pSession->GetIncomingBitrate();
	m_flBandwidthEstimate = pSession->GetLinkBandwithEstimate();
	m_flVideoBitrate = pSession->GetVideoBitrate();
	m_flOutgoingBitrate = pSession->GetOutgoingBitrate();
	m_flPacketLoss = pSession->GetPacketLossPercentage();
	float flFramerate;
	if (m_DisplayFrameStats.BGetCaptureFramerate(&flFramerate))
		m_flCaptureFramerate = flFramerate;
}

void CStreamPlayer::RenderStatsText()
{
	if (!m_bStatsEnabled || !m_pRenderer)
		return;
	SDL_SetRenderTarget(m_pRenderer, m_pStatsTexture);
	SetTextColor(255, 255, 255);

	StatsFigures_t figures;
	figures.m_flPing = m_flPing;
	figures.m_flIncomingBitrate = m_flIncomingBitrate;
	figures.m_flBandwidthEstimate = m_flBandwidthEstimate;
	figures.m_flVideoBitrate = m_flVideoBitrate;
	figures.m_flOutgoingBitrate = m_flOutgoingBitrate;
	figures.m_flPacketLoss = m_flPacketLoss;
	figures.m_flCaptureFramerate = m_flCaptureFramerate;
	figures.m_flFrameDropPercentage = m_DisplayFrameStats.GetFrameDropPercentage();
	figures.m_flInputLatencyMS = m_DisplayFrameStats.GetInputLatencyMS();
	figures.m_flDisplayLatencyMS = m_DisplayFrameStats.GetDisplayLatencyMS();
	figures.m_nVideoWidth = int(m_nVideoWidth);
	figures.m_nVideoHeight = int(m_nVideoHeight);
	figures.m_nFramerateLimiters = m_nFramerateLimiters;
	figures.m_pszDecoder = GetSession()->GetVideoDecoderDescription();
	figures.m_pszEncoder = GetSession()->GetVideoEncoderDescription();
	const SDL_Color textColor = {m_TextColor[0], m_TextColor[1], m_TextColor[2], 255};
	DrawStatsLines(m_pRenderer, m_mapStatsText, figures, m_bShowStats, textColor);

	if (m_bShowStats && !m_bGraphScaleDrawn)
	{
		DrawStatsGraphScale(m_pRenderer, m_mapStatsText, m_rectStats.w);
		m_bGraphScaleDrawn = true;
	}
	SDL_SetRenderTarget(m_pRenderer, nullptr);
}

void CStreamPlayer::ResetStatsRendering()
{
	if (m_pRenderer)
	{
		SDL_SetRenderTarget(m_pRenderer, m_pStatsTexture);
		SDL_SetRenderDrawBlendMode(m_pRenderer, SDL_BLENDMODE_NONE);
		SDL_SetRenderDrawColor(m_pRenderer, 0, 0, 0, 0);
		SDL_RenderClear(m_pRenderer);
		SDL_SetRenderTarget(m_pRenderer, nullptr);
	}
	m_mapStatsText.RemoveAll();
	m_bGraphScaleDrawn = false;
	m_nStatusIcon = 0;
	RenderStatsText();

	m_GraphSamples[0].Reset();
	m_GraphSamples[1].Reset();
	m_nCurrentGraphSample = 0;
	m_nGraphX = 0;
	if (!m_bShowStats)
		return;
	// The graph is rebuilt from the window of displayed frames.
	const CUtlQueue<CDisplayFrameStats::Sample_t> &samples = m_DisplayFrameStats.GetSamples();
	for (int32 i = samples.Head(); i >= 0; i = samples.Next(i))
		AccumulateGraphSample(&samples[i].m_Sample.m_Stats);
}

void CStreamPlayer::SetTextColor(uint8 r, uint8 g, uint8 b)
{
	m_TextColor[0] = r;
	m_TextColor[1] = g;
	m_TextColor[2] = b;
}

void CStreamPlayer::DrawStatsText(int nX, int nY, const char *pszText)
{
	const SDL_Color color = {m_TextColor[0], m_TextColor[1], m_TextColor[2], 255};
	DrawStatsTextCells(m_pRenderer, m_mapStatsText, nX, nY, pszText, color);
}

void CStreamPlayer::AccumulateGraphSample(const CFastFrameStats *pStats)
{
	if (!m_bShowStats || !pStats)
		return;
	AccumulateStatsGraphSample(m_pRenderer, m_GraphSamples, m_nCurrentGraphSample, m_nGraphX, m_flGraphPixelsPerMS,
	                           m_rectStats.w, *pStats);
}

void CStreamPlayer::RenderGraphSamples()
{
	const int iCurrent = m_nCurrentGraphSample & 1;
	m_nGraphX = RenderStatsGraphColumn(m_pRenderer, m_GraphSamples[1 - iCurrent], m_GraphSamples[iCurrent], m_nGraphX,
	                                   m_flGraphPixelsPerMS, m_rectStats.w);
}
