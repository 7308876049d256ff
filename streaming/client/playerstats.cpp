/*
 * Keeps running statistics of displayed and dropped frames, and draws overlay text and a timing
 * graph through an SDL renderer, repainting only what changed. Frames enter the sample queue
 * through Record and RecordDroppedFrame; the queue's add and remove callbacks then maintain the
 * counts and sums that the getters use. BuildStatsLines only places and formats strings, while
 * DrawStatsTextCells paints a string and remembers it in the caller's map, which the graph scale
 * uses too. RenderStatsGraphColumn holds no state: the x it returns must be passed to the next
 * call.
 */
#include "streaming/client/playerstats.h"

#include <SDL2/SDL_test_font.h>

#include <algorithm>
#include <cstring>

#include "streaming/common/streamclock.h"

namespace {

// Graph colours of the stacked series.
const SDL_Color k_ServerColor = {0, 0, 255, 255};
const SDL_Color k_NetworkColor = {0, 255, 255, 255};
const SDL_Color k_ClientColor = {255, 0, 0, 255};
const SDL_Color k_White = {255, 255, 255, 255};

// Top of the graph's moving cursor.
const int k_nGraphCursorTop = 142;

void SetColor(SDL_Renderer *pRenderer, SDL_Color color) { SDL_SetRenderDrawColor(pRenderer, color.r, color.g, color.b, color.a); }

// Transparent pixels: the overlay plane shows the video behind them.
void ClearRect(SDL_Renderer *pRenderer, int x, int y, int w, int h)
{
	// Blending must be off: a blended fill with alpha 0 would leave the old pixels standing. The
	// renderer stays in this mode afterwards.
	SDL_SetRenderDrawBlendMode(pRenderer, SDL_BLENDMODE_NONE);
	SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 0);
	const SDL_Rect rect = {x, y, w, h};
	SDL_RenderFillRect(pRenderer, &rect);
}

// One pixel per millisecond, fractions cut off, held at the top row: 40.7 ms gives row 215, 300 ms
// gives row 0.
int GraphY(float flMS) { return std::max(k_nStatsTextBottom - int(flMS), 0); }

} // namespace

// --- CGraphSample

void CGraphSample::Reset()
{
	// Zero marks the column as empty, and RenderStatsGraphColumn draws no segment to or from such
	// a column.
	m_unTimestamp = 0;
	m_vecServerDurations.RemoveAll();
	m_vecNetworkDurations.RemoveAll();
	m_vecClientDurations.RemoveAll();
}

float CGraphSample::Mean(const CUtlVector<float> &vec)
{
	// Without this an empty column would yield 0/0, and GraphY would convert a NaN to int.
	if (vec.Count() == 0)
		return 0.0f;
	float flSum = 0.0f;
	for (int32 i = 0; i < vec.Count(); ++i)
		flSum += vec[i];
	return flSum / float(vec.Count());
}

// --- CDisplayFrameStats

CDisplayFrameStats::CDisplayFrameStats()
    : m_Samples(this), m_nDisplayed(0), m_nDropped(0), m_nRoundTrip(0), m_unInputLatencySum(0), m_unGameLatencySum(0),
      m_unDisplayLatencySum(0), m_unRoundTripLatencySum(0), m_flInputLatencyMS(0.0f), m_flGameLatencyMS(0.0f),
      m_flDisplayLatencyMS(0.0f), m_flRoundTripLatencyMS(0.0f)
{
}

void CDisplayFrameStats::Record(const CFastFrameStats *pStats)
{
	if (!pStats)
		return;
	FrameSample_t sample;
	sample.m_Stats = *pStats;
	sample.m_bDropped = false;
	m_Samples.AddSample(sample, GetStreamTimestamp());
}

void CDisplayFrameStats::RecordDroppedFrame()
{
	const CUtlQueue<Sample_t> &samples = m_Samples.GetSamples();
	if (samples.Count() < 2)
		return;
	FrameSample_t sample = samples[samples.Tail()].m_Sample;
	sample.m_bDropped = true;
	sample.m_Stats.Reset();
	m_Samples.AddSample(sample, GetStreamTimestamp());
}

// Each mean is an integer division in clock ticks, converted to milliseconds afterwards. The
// matching count has just been incremented, so the divisor is at least 1.
void CDisplayFrameStats::OnSampleAdded(const FrameSample_t *pSample, int32 nCount)
{
	(void)nCount;
	if (pSample->m_bDropped)
	{
		++m_nDropped;
		return;
	}
	++m_nDisplayed;
	m_unDisplayLatencySum += pSample->m_Stats.GetDisplayLatency();
	m_flDisplayLatencyMS = GetStreamTimestampMS(uint32(m_unDisplayLatencySum / uint64(m_nDisplayed)));
	// Input, game and round-trip means cover just the frames that have a round trip, hence their
	// own divisor: with 10 displayed frames of which 3 qualify, these sums are divided by 3 and
	// the display sum by 10.
	if (pSample->m_Stats.HasRoundTripLatency())
	{
		++m_nRoundTrip;
		m_unInputLatencySum += pSample->m_Stats.GetInputLatency();
		m_unGameLatencySum += pSample->m_Stats.GetGameLatency();
		m_unRoundTripLatencySum += pSample->m_Stats.GetRoundTripLatency();
		m_flInputLatencyMS = GetStreamTimestampMS(uint32(m_unInputLatencySum / uint64(m_nRoundTrip)));
		m_flGameLatencyMS = GetStreamTimestampMS(uint32(m_unGameLatencySum / uint64(m_nRoundTrip)));
		m_flRoundTripLatencyMS = GetStreamTimestampMS(uint32(m_unRoundTripLatencySum / uint64(m_nRoundTrip)));
	}
}

// Must mirror OnSampleAdded branch for branch, or the unsigned sums would drift and could wrap.
// The millisecond means are not touched here; they are refreshed when a later qualifying frame is
// added.
void CDisplayFrameStats::OnSampleRemoved(const FrameSample_t *pSample)
{
	if (pSample->m_bDropped)
	{
		--m_nDropped;
		return;
	}
	--m_nDisplayed;
	m_unDisplayLatencySum -= pSample->m_Stats.GetDisplayLatency();
	if (pSample->m_Stats.HasRoundTripLatency())
	{
		--m_nRoundTrip;
		m_unInputLatencySum -= pSample->m_Stats.GetInputLatency();
		m_unGameLatencySum -= pSample->m_Stats.GetGameLatency();
		m_unRoundTripLatencySum -= pSample->m_Stats.GetRoundTripLatency();
	}
}

float CDisplayFrameStats::GetFrameDropPercentage() const
{
	// For example, 57 displayed and 3 dropped frames give 300 / 60 = 5 percent.
	const int32 nTotal = m_nDisplayed + m_nDropped;
	if (nTotal <= 0)
		return 0.0f;
	return float(m_nDropped) * 100.0f / float(nTotal);
}

bool CDisplayFrameStats::BGetCaptureFramerate(float *pflFramerate) const
{
	const CUtlQueue<Sample_t> &samples = m_Samples.GetSamples();
	// Dropped samples carry no timestamps: the window is measured from the newest displayed
	// frame, and dropped ones are passed over rather than ending the walk.
	int32 iNewest = samples.Tail();
	while (iNewest >= 0 && samples[iNewest].m_Sample.m_bDropped)
		iNewest = samples.Previous(iNewest);
	if (iNewest < 0)
		return false;

	const uint32 unNewest = samples[iNewest].m_Sample.m_Stats.GetFrameTimestamp();
	float flSum = 0.0f;
	int nCount = 0;
	for (int32 i = iNewest; i >= 0; i = samples.Previous(i))
	{
		const FrameSample_t &sample = samples[i].m_Sample;
		if (sample.m_bDropped)
			continue;
		// The walk runs from newest to oldest, so the first frame more than a second older than
		// the newest ends it.
		if (GetStreamTimestampDeltaMS(sample.m_Stats.GetFrameTimestamp(), unNewest) > 1000.0f)
			break;
		flSum += sample.m_Stats.GetLastFrameTimestampDelta();
		++nCount;
	}
	if (nCount == 0)
		return false;
	// Deltas of 10, 20 and 30 ms have a mean of 20 ms, which gives 50 frames per second.
	const float flMean = flSum / float(nCount);
	// Written as a negated comparison so that NaN is refused along with zero and negative means;
	// the output is left unwritten then.
	if (!(flMean > 0.0f))
		return false;
	*pflFramerate = 1000.0f / flMean;
	return true;
}

// --- text

CUtlString FormatFramerateLimiters(int nLimiters)
{
	// Table order decides the order of the names: the network and game bits together read "Slow
	// game, network".
	static const struct
	{
		int m_nBit;
		const char *m_pszName;
	} s_rgLimiters[] = {
	    {k_EStreamFramerateSlowGame, "game"},       {k_EStreamFramerateSlowCapture, "capture"},
	    {k_EStreamFramerateSlowConvert, "convert"}, {k_EStreamFramerateSlowEncode, "encode"},
	    {k_EStreamFramerateSlowNetwork, "network"}, {k_EStreamFramerateSlowDecode, "decode"},
	    {k_EStreamFramerateSlowDisplay, "display"},
	};
	CUtlString s;
	if (nLimiters == 0)
		return s;
	s = "Slow ";
	bool bFirst = true;
	for (const auto &limiter : s_rgLimiters)
	{
		if (!(nLimiters & limiter.m_nBit))
			continue;
		if (!bFirst)
			s += ", ";
		s += limiter.m_pszName;
		bFirst = false;
	}
	return s;
}

int BuildStatsLines(const StatsFigures_t &f, bool bDetailed, StatsLine_t (&lines)[k_nMaxStatsLines])
{
	int n = 0;
	// Hands out the next line slot, working upwards: the first sits at row 243, the second at 231,
	// the eleventh at 123. The detailed view fills all eleven slots, so adding a line there means
	// raising k_nMaxStatsLines.
	auto Next = [&]() -> StatsLine_t & {
		StatsLine_t &line = lines[n];
		line.m_nY = k_nStatsTextBottom - k_nStatsLineHeight * (n + 1);
		line.m_bWarning = false;
		++n;
		return line;
	};

	if (!bDetailed)
	{
		Next().m_sText = "Press F6 or START+Y to toggle stats display";
		Next().m_sText.Format("STREAMING - %dx%d @ %2.2f", f.m_nVideoWidth, f.m_nVideoHeight, f.m_flCaptureFramerate);
	}
	else
	{
		Next().m_sText = "Press F8 or START+X to save snapshot on remote computer";
		Next().m_sText.Format("Packet loss: %2.2f%% (%2.2f%% frame loss)", f.m_flPacketLoss, f.m_flFrameDropPercentage);
		Next().m_sText.Format("Estimated bandwidth: %0.0fMbps", f.m_flBandwidthEstimate / 1000000.0f);
		Next().m_sText.Format("Outgoing bitrate: %0.0f kbit/s", f.m_flOutgoingBitrate * 0.001f);
		Next().m_sText.Format("Incoming bitrate: %0.0f kbit/s video: %0.0f kbit/s", f.m_flIncomingBitrate * 0.001f,
		                      f.m_flVideoBitrate * 0.001f);
		if (f.m_flPing < 1.0f)
			Next().m_sText = "Ping time: <1ms";
		else
			Next().m_sText.Format("Ping time: %2.2fms", f.m_flPing);
		// A latency of 0, the default of the figure, also reads as "<1ms".
		if (f.m_flInputLatencyMS < 1.0f)
			Next().m_sText.Format("Streaming Latency: <1ms input, %2.2fms display", f.m_flDisplayLatencyMS);
		else
			Next().m_sText.Format("Streaming Latency: %2.2fms input, %2.2fms display", f.m_flInputLatencyMS,
			                      f.m_flDisplayLatencyMS);
		Next().m_sText.Format("Decoder: %s", f.m_pszDecoder ? f.m_pszDecoder : "");
		Next().m_sText.Format("Encoder: %s", f.m_pszEncoder ? f.m_pszEncoder : "");
		Next().m_sText.Format("Capture %dx%d @ %2.2f", f.m_nVideoWidth, f.m_nVideoHeight, f.m_flCaptureFramerate);
	}
	// Emitted even when no limiter is set: drawing the empty text with DrawStatsTextCells erases a
	// warning shown earlier at this position.
	StatsLine_t &limiters = Next();
	limiters.m_sText = FormatFramerateLimiters(f.m_nFramerateLimiters);
	limiters.m_bWarning = true;
	return n;
}

void DrawStatsTextCells(SDL_Renderer *pRenderer, CUtlHashMap<uint32, CUtlString> &mapStatsText, int x, int y,
                        const char *pszText, SDL_Color color)
{
	if (!pszText)
		pszText = "";
	const uint32 unKey = StatsTextKey(x, y);
	const int32 iOld = mapStatsText.Find(unKey);
	const char *pszOld = mapStatsText.IsValidIndex(iOld) ? mapStatsText[iOld].String() : "";
	// Only characters are compared, so a change of colour alone repaints nothing.
	if (strcmp(pszOld, pszText) == 0)
		return;

	const int nOld = int(strlen(pszOld));
	const int nNew = int(strlen(pszText));
	// Covering the longer text clears leftover cells of a longer old one. Going from "60.00" to
	// "59.94" repaints four cells and leaves the point alone.
	const int nCells = std::max(nOld, nNew);
	for (int i = 0; i < nCells; ++i)
	{
		if (i < nOld && i < nNew && pszOld[i] == pszText[i])
			continue;
		const int cx = x + k_nStatsCharWidth * i;
		if (i < nOld)
			ClearRect(pRenderer, cx, y, k_nStatsCellSize, k_nStatsCellSize);
		if (i < nNew)
		{
			// Through unsigned char, since a signed char above 127 would otherwise extend to a
			// huge code.
			const Uint32 c = static_cast<unsigned char>(pszText[i]);
			// The shadow goes first, one pixel right and down, so that the glyph lies on top of
			// it.
			SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 255);
			SDLTest_DrawCharacter(pRenderer, cx + 1, y + 1, c);
			SDL_SetRenderDrawColor(pRenderer, color.r, color.g, color.b, 255);
			SDLTest_DrawCharacter(pRenderer, cx, y, c);
		}
	}
	// The old text may live in the map: replace it only after the drawing.
	mapStatsText.InsertOrReplace(unKey, CUtlString(pszText));
}

// --- graph

void DrawStatsGraphScale(SDL_Renderer *pRenderer, CUtlHashMap<uint32, CUtlString> &mapStatsText, int nStatsWidth)
{
	// With a width of 1280 this is 639, so the white ticks end just left of the half that the
	// graph columns clear.
	const int x0 = nStatsWidth / 2 - 1;
	SDL_SetRenderDrawBlendMode(pRenderer, SDL_BLENDMODE_NONE);
	for (int v = 10; v <= 100; v += 10)
	{
		// Same scale as GraphY, one pixel per millisecond: the 10 ms tick is at row 245, the 100
		// ms tick at row 155. The two must change together.
		const int y = k_nStatsTextBottom - v;
		SDL_SetRenderDrawColor(pRenderer, 0, 0, 0, 255);
		SDL_RenderDrawLine(pRenderer, x0 - 3, y + 1, x0 + 1, y + 1);
		SetColor(pRenderer, k_White);
		SDL_RenderDrawLine(pRenderer, x0 - 4, y, x0, y);
		char szValue[8];
		SDL_snprintf(szValue, sizeof(szValue), "%3d", v);
		DrawStatsTextCells(pRenderer, mapStatsText, x0 - 32, y - 4, szValue, k_White);
	}
	DrawStatsTextCells(pRenderer, mapStatsText, x0 - 24, k_nStatsTextBottom - 110 - 4, "ms", k_White);
}

// Expects nGraphX within the half's width, as returned by the previous call. The width is capped
// at one half, so a segment wraps at most once.
int RenderStatsGraphColumn(SDL_Renderer *pRenderer, const CGraphSample &previous, const CGraphSample &current,
                           int nGraphX, float flPixelsPerMS, int nStatsWidth)
{
	const int nHalf = nStatsWidth / 2;
	if (previous.GetTimestamp() == 0 || current.GetTimestamp() == 0 || nHalf <= 0)
		return nGraphX;

	// Timestamps that run backwards give width 0 instead of a segment drawn to the left.
	const float flMS = std::max(GetStreamTimestampDeltaMS(previous.GetTimestamp(), current.GetTimestamp()), 0.0f);
	// A long pause spans the whole graph at most once.
	const int nWidth = std::min(int(flMS * flPixelsPerMS), nHalf);
	const int x0 = nGraphX;
	const int x1 = x0 + nWidth;

	// From here x is relative to the right half, and drawing beyond its edges is clipped, which
	// the wrapped second copies rely on.
	const SDL_Rect viewport = {nHalf, 0, nHalf, k_nStatsOverlayHeight};
	SDL_RenderSetViewport(pRenderer, &viewport);

	// Clearing starts one past x0, keeping the end of the last segment and wiping the old cursor.
	// In a half of 640, x0 = 636 and width 10 clear 637 to 639 here, and the wrapped copy starting
	// at -3 clears 0 to 6; the cursor then stands at 7.
	ClearRect(pRenderer, x0 + 1, 0, nWidth, k_nStatsOverlayHeight);
	if (x1 >= nHalf)
		ClearRect(pRenderer, x0 + 1 - nHalf, 0, nWidth, k_nStatsOverlayHeight);

	SetColor(pRenderer, k_White);
	const int xCursor = (x1 + 1) % nHalf;
	SDL_RenderDrawLine(pRenderer, xCursor, k_nGraphCursorTop, xCursor, k_nStatsTextBottom);

	const float rgflPrevious[3] = {previous.GetServerDuration(), previous.GetNetworkDuration(),
	                               previous.GetClientDuration()};
	const float rgflCurrent[3] = {current.GetServerDuration(), current.GetNetworkDuration(),
	                              current.GetClientDuration()};
	const SDL_Color rgColors[3] = {k_ServerColor, k_NetworkColor, k_ClientColor};
	float flPrevious = 0.0f, flCurrent = 0.0f;
	for (int i = 0; i < 3; ++i)
	{
		// Running sums stack the series: 10, 5 and 8 ms draw lines at 10, 15 and 23 ms. The three
		// arrays must keep the same order.
		flPrevious += rgflPrevious[i];
		flCurrent += rgflCurrent[i];
		const int yP = GraphY(flPrevious), yC = GraphY(flCurrent);
		SetColor(pRenderer, rgColors[i]);
		SDL_RenderDrawLine(pRenderer, x0, yP, x1, yC);
		if (x1 >= nHalf)
			SDL_RenderDrawLine(pRenderer, x0 - nHalf, yP, x1 - nHalf, yC);
	}

	// Back to the whole target; otherwise later text, placed in full overlay coordinates, would be
	// shifted and clipped to the right half.
	SDL_RenderSetViewport(pRenderer, nullptr);
	return x1 % nHalf;
}
