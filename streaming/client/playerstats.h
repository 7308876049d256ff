#pragma once
// The player's statistics overlay: the ten-second window of displayed frames
// (CDisplayFrameStats), the columns of the timing graph (CGraphSample), and the drawing
// pieces the player's overlay code is built from. The overlay is a 1280x256 plane along the
// bottom of the screen, drawn incrementally: text only in the cells whose character changed,
// the graph one column at a time, the scale once.
//
// Everything here runs on the player's (main) thread and takes no lock.
#include <SDL2/SDL.h>

#include "foundation/basetypes.h"
#include "foundation/utlhashmap.h"
#include "foundation/utlstring.h"
#include "foundation/utlvector.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamstats.h"

// Size of the overlay plane.
constexpr int k_nStatsOverlayWidth = 1280;
constexpr int k_nStatsOverlayHeight = 256;
// Glyphs of the 8x8 font; a cell is cleared 9x9 so that the shadow goes with it.
constexpr int k_nStatsCharWidth = 8;
constexpr int k_nStatsCellSize = 9;
constexpr int k_nStatsLineHeight = 12;
constexpr int k_nStatsTextX = 4;
// Baseline row of the text lines: the first line is drawn one line above it.
constexpr int k_nStatsTextBottom = 255;

// One column of the timing graph: the frames completed within one pixel's worth of time.
class CGraphSample
{
public:
	CGraphSample() : m_unTimestamp(0) {}

	void SetTimestamp(uint32 unTimestamp) { m_unTimestamp = unTimestamp; }
	uint32 GetTimestamp() const { return m_unTimestamp; }
	void AddServerDuration(float flMS) { m_vecServerDurations.AddToTail(flMS); }
	void AddNetworkDuration(float flMS) { m_vecNetworkDurations.AddToTail(flMS); }
	void AddClientDuration(float flMS) { m_vecClientDurations.AddToTail(flMS); }
	// Means in milliseconds; 0 for a column without frames.
	float GetServerDuration() const { return Mean(m_vecServerDurations); }
	float GetNetworkDuration() const { return Mean(m_vecNetworkDurations); }
	float GetClientDuration() const { return Mean(m_vecClientDurations); }
	// Timestamp 0 and no values; the storage is kept.
	void Reset();

	// Completion time of the column's first frame; 0 = no frame yet.
	uint32 m_unTimestamp;
	CUtlVector<float> m_vecServerDurations;
	CUtlVector<float> m_vecNetworkDurations;
	CUtlVector<float> m_vecClientDurations;

private:
	static float Mean(const CUtlVector<float> &vec);
};

// The frames the player displayed or dropped in the last ten seconds, with counts and mean
// latencies kept up to date as samples come and go.
class CDisplayFrameStats
{
public:
	struct FrameSample_t
	{
		CFastFrameStats m_Stats;
		bool m_bDropped;
	};
	using SampleQueue_t = CStreamSampleQueue<CDisplayFrameStats, FrameSample_t, 10, false>;
	using Sample_t = SampleQueue_t::Sample_t;

	CDisplayFrameStats();
	CDisplayFrameStats(const CDisplayFrameStats &) = delete;
	CDisplayFrameStats &operator=(const CDisplayFrameStats &) = delete;

	// A displayed frame, timestamped now.
	void Record(const CFastFrameStats *pStats);
	// A frame dropped before display: a copy of the newest sample with its statistics
	// cleared. Needs two samples in the window; with fewer it is not counted.
	void RecordDroppedFrame();

	// Oldest first.
	const CUtlQueue<Sample_t> &GetSamples() const { return m_Samples.GetSamples(); }
	int32 GetSampleCount() const { return m_Samples.GetCount(); }

	float GetInputLatencyMS() const { return m_flInputLatencyMS; }
	float GetGameLatencyMS() const { return m_flGameLatencyMS; }
	float GetDisplayLatencyMS() const { return m_flDisplayLatencyMS; }
	float GetRoundTripLatencyMS() const { return m_flRoundTripLatencyMS; }
	int32 GetDisplayedCount() const { return m_nDisplayed; }
	int32 GetDroppedCount() const { return m_nDropped; }
	// Dropped share of the frames in the window, in percent; 0 without frames.
	float GetFrameDropPercentage() const;
	// Frames per second at which the host captured the displayed frames of the last second
	// before the newest one: 1000 over the mean frame-start delta. False when no displayed
	// frame of that second has a delta.
	bool BGetCaptureFramerate(float *pflFramerate) const;

	// Accumulator of the sample queue.
	void OnSampleAdded(const FrameSample_t *pSample, int32 nCount);
	void OnSampleRemoved(const FrameSample_t *pSample);

private:
	SampleQueue_t m_Samples;
	int32 m_nDisplayed;
	int32 m_nDropped;
	int32 m_nRoundTrip;
	// Stream-clock ticks; 64-bit so that absurd latencies cannot wrap the means.
	uint64 m_unInputLatencySum;
	uint64 m_unGameLatencySum;
	uint64 m_unDisplayLatencySum;
	uint64 m_unRoundTripLatencySum;
	float m_flInputLatencyMS;
	float m_flGameLatencyMS;
	float m_flDisplayLatencyMS;
	float m_flRoundTripLatencyMS;
};

// The figures the text of the overlay shows.
struct StatsFigures_t
{
	float m_flPing = 0.0f;              // ms
	float m_flIncomingBitrate = 0.0f;   // bit/s
	float m_flBandwidthEstimate = 0.0f; // bit/s
	float m_flVideoBitrate = 0.0f;      // bit/s
	float m_flOutgoingBitrate = 0.0f;   // bit/s
	float m_flPacketLoss = 0.0f;        // percent
	float m_flCaptureFramerate = 0.0f;
	float m_flFrameDropPercentage = 0.0f;
	float m_flInputLatencyMS = 0.0f;
	float m_flDisplayLatencyMS = 0.0f;
	int m_nVideoWidth = 0;
	int m_nVideoHeight = 0;
	int m_nFramerateLimiters = 0;
	const char *m_pszDecoder = "";
	const char *m_pszEncoder = "";
};

// One line of the overlay's text; a warning line is drawn in the warning colour.
struct StatsLine_t
{
	int m_nY = 0;
	CUtlString m_sText;
	bool m_bWarning = false;
};
constexpr int k_nMaxStatsLines = 11;

// The lines of the compact or the detailed view, from the bottom up; returns the count.
int BuildStatsLines(const StatsFigures_t &figures, bool bDetailed, StatsLine_t (&lines)[k_nMaxStatsLines]);
// "Slow " and the names of the set limiter bits, or "" when none is set.
CUtlString FormatFramerateLimiters(int nLimiters);

// Key of the text drawn at (x, y) in the player's text map.
inline uint32 StatsTextKey(int x, int y) { return (uint32(x) << 16) | (uint32(y) & 0xFFFF); }

// Draws the text at (x, y), touching only the cells that differ from the text last drawn
// there (which the map remembers): a changed cell is cleared to transparent and drawn again
// with a black shadow and the colour.
void DrawStatsTextCells(SDL_Renderer *pRenderer, CUtlHashMap<uint32, CUtlString> &mapStatsText, int x, int y,
                        const char *pszText, SDL_Color color);

// The graph's millisecond scale (10 to 100 ms) at the left edge of the graph half.
void DrawStatsGraphScale(SDL_Renderer *pRenderer, CUtlHashMap<uint32, CUtlString> &mapStatsText, int nStatsWidth);

// Draws the column from the previous sample to the current one into the right half of the
// statistics area, starting at graph x; returns the new graph x. Nothing is drawn (and the
// graph x is returned unchanged) unless both samples have timestamps.
int RenderStatsGraphColumn(SDL_Renderer *pRenderer, const CGraphSample &previous, const CGraphSample &current,
                           int nGraphX, float flPixelsPerMS, int nStatsWidth);
