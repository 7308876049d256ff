// The statistics overlay's pieces: incremental text cells, the text of the two views, the
// ten-second window of displayed frames and the timing graph.
#include <gtest/gtest.h>

#include <string>

#include "streaming/client/playerstats.h"
// After SDL.h, which it needs.
#include <SDL2/SDL_test_font.h>
#include "streaming/common/streamclock.h"

namespace {

const uint32 k_unMagenta = 0xFFFF00FFu; // ARGB marker: "not touched"

// A 1280x256 ARGB surface with a software renderer, as the overlay plane is drawn.
class COverlaySurface
{
public:
	// Leaves the renderer null if either step fails, so the tests need only check m_pRenderer.
	COverlaySurface()
	{
		m_pSurface = SDL_CreateRGBSurfaceWithFormat(0, k_nStatsOverlayWidth, k_nStatsOverlayHeight, 32,
		                                            SDL_PIXELFORMAT_ARGB8888);
		m_pRenderer = m_pSurface ? SDL_CreateSoftwareRenderer(m_pSurface) : nullptr;
	}
	~COverlaySurface()
	{
		// The font's glyph cache belongs to the renderer.
		SDLTest_CleanupTextDrawing();
		// The software renderer draws into the surface, so it is destroyed first.
		if (m_pRenderer)
			SDL_DestroyRenderer(m_pRenderer);
		if (m_pSurface)
			SDL_FreeSurface(m_pSurface);
	}
	uint32 Pixel(int x, int y) const
	{
		// pitch is in bytes and may exceed the width, so a row is pitch / 4 pixels of 32 bits. The
		// position is not checked against the surface's bounds.
		return static_cast<const uint32 *>(m_pSurface->pixels)[y * (m_pSurface->pitch / 4) + x];
	}
	// Bypasses the text map, so the drawing code still takes its earlier text to be on the
	// surface. The tests rely on this to see which pixels a later call touches.
	void Fill(uint32 unARGB) { SDL_FillRect(m_pSurface, nullptr, unARGB); }
	// Pixels that are not the colour, outside the rectangle / inside it.
	int CountOutside(const SDL_Rect &rect, uint32 unARGB) const { return Count(rect, unARGB, false); }
	// With bEqual the pixels of the colour are counted, without it those of another colour.
	int CountInside(const SDL_Rect &rect, uint32 unARGB, bool bEqual) const
	{
		int n = 0;
		for (int y = rect.y; y < rect.y + rect.h; ++y)
			for (int x = rect.x; x < rect.x + rect.w; ++x)
				n += (Pixel(x, y) == unARGB) == bEqual;
		return n;
	}

	SDL_Surface *m_pSurface = nullptr;
	SDL_Renderer *m_pRenderer = nullptr;

private:
	// Walks the whole surface. An empty rectangle holds no pixel, so CountOutside with {0, 0, 0,
	// 0} checks the complete surface.
	int Count(const SDL_Rect &rect, uint32 unARGB, bool bInside) const
	{
		int n = 0;
		for (int y = 0; y < m_pSurface->h; ++y)
			for (int x = 0; x < m_pSurface->w; ++x)
			{
				const bool bIn = x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
				n += bIn == bInside && Pixel(x, y) != unARGB;
			}
		return n;
	}
};

const SDL_Color k_White = {255, 255, 255, 255};

TEST(StatsTextCells, OneChangedCharacterRedrawsOneCellAndTheSameTextNothing)
{
	COverlaySurface overlay;
	ASSERT_NE(nullptr, overlay.m_pRenderer);
	// Remembers the text last drawn at each place; the calls below compare against it to decide
	// which cells to redraw.
	CUtlHashMap<uint32, CUtlString> map;
	const int x = 100, y = 50;
	DrawStatsTextCells(overlay.m_pRenderer, map, x, y, "12", k_White);
	EXPECT_GT(overlay.CountInside({x, y, 8, 8}, 0xFFFFFFFFu, true), 0) << "the first glyph is drawn in white";

	// Everything is marked; only the cell of the changed character may lose the mark.
	overlay.Fill(k_unMagenta);
	DrawStatsTextCells(overlay.m_pRenderer, map, x, y, "13", k_White);
	// The second character starts 8 pixels on. Its cell is 9 by 9 because the glyph of 8 has a
	// shadow reaching one pixel beyond it.
	const SDL_Rect cell = {x + 8, y, 9, 9};
	EXPECT_EQ(0, overlay.CountOutside(cell, k_unMagenta));
	EXPECT_GT(overlay.CountInside(cell, 0xFFFFFFFFu, true), 0) << "the new glyph";
	EXPECT_GT(overlay.CountInside(cell, 0xFF000000u, true), 0) << "its shadow";

	overlay.Fill(k_unMagenta);
	DrawStatsTextCells(overlay.m_pRenderer, map, x, y, "13", k_White);
	EXPECT_EQ(0, overlay.CountOutside({0, 0, 0, 0}, k_unMagenta)) << "the same text draws nothing";

	// Shorter: the second cell is cleared to transparent, nothing else is touched.
	DrawStatsTextCells(overlay.m_pRenderer, map, x, y, "1", k_White);
	EXPECT_EQ(0, overlay.CountOutside(cell, k_unMagenta));
	// 81 is the full 9 by 9 cell, shadow included.
	EXPECT_EQ(81, overlay.CountInside(cell, 0x00000000u, true));

	// Another place keeps its own text.
	DrawStatsTextCells(overlay.m_pRenderer, map, x, y + 12, "1", k_White);
	EXPECT_STREQ("1", map[map.Find(StatsTextKey(x, y + 12))].String());
	// One entry per place, however often its text was drawn.
	EXPECT_EQ(2, map.Count());
}

TEST(StatsText, LinesOfTheTwoViews)
{
	StatsFigures_t f;
	// Ping and input latency under 1 ms read "<1ms"; the display latency keeps its figure, as
	// 0.00ms below shows.
	f.m_flPing = 0.4f;
	f.m_nVideoWidth = 1280;
	f.m_nVideoHeight = 720;
	f.m_flCaptureFramerate = 59.94f;
	f.m_pszDecoder = "dec";
	f.m_pszEncoder = nullptr;
	StatsLine_t lines[k_nMaxStatsLines];

	// The short view has three lines, set from the bottom upwards: y starts at 243 and falls by 12
	// a line.
	ASSERT_EQ(3, BuildStatsLines(f, false, lines));
	EXPECT_EQ(243, lines[0].m_nY);
	EXPECT_STREQ("Press F6 or START+Y to toggle stats display", lines[0].m_sText.String());
	EXPECT_STREQ("STREAMING - 1280x720 @ 59.94", lines[1].m_sText.String());
	EXPECT_EQ(219, lines[2].m_nY);
	// An empty line is still emitted, so that drawing it at its place clears any text that stood
	// there.
	EXPECT_STREQ("", lines[2].m_sText.String()) << "no limiters: the line is erased";
	EXPECT_TRUE(lines[2].m_bWarning);

	ASSERT_EQ(11, BuildStatsLines(f, true, lines));
	const char *rgpszExpected[] = {
	    "Press F8 or START+X to save snapshot on remote computer",
	    "Packet loss: 0.00% (0.00% frame loss)",
	    "Estimated bandwidth: 0Mbps",
	    "Outgoing bitrate: 0 kbit/s",
	    "Incoming bitrate: 0 kbit/s video: 0 kbit/s",
	    "Ping time: <1ms",
	    "Streaming Latency: <1ms input, 0.00ms display",
	    "Decoder: dec",
	    "Encoder: ",
	    "Capture 1280x720 @ 59.94",
	    "",
	};
	for (int i = 0; i < 11; ++i)
	{
		EXPECT_EQ(243 - 12 * i, lines[i].m_nY);
		EXPECT_STREQ(rgpszExpected[i], lines[i].m_sText.String());
	}

	// Rates come in bits per second: 300000000 reads 300Mbps and 25400000 reads 25400 kbit/s. The
	// percentages are already scaled, so 1.5 reads 1.50%.
	f.m_flPing = 12.5f;
	f.m_flInputLatencyMS = 20.25f;
	f.m_flDisplayLatencyMS = 8.5f;
	f.m_flPacketLoss = 1.5f;
	f.m_flFrameDropPercentage = 25.0f;
	f.m_flBandwidthEstimate = 300000000.0f;
	f.m_flIncomingBitrate = 25400000.0f;
	f.m_flVideoBitrate = 24000000.0f;
	f.m_nFramerateLimiters = 0x09;
	BuildStatsLines(f, true, lines);
	EXPECT_STREQ("Packet loss: 1.50% (25.00% frame loss)", lines[1].m_sText.String());
	EXPECT_STREQ("Estimated bandwidth: 300Mbps", lines[2].m_sText.String());
	EXPECT_STREQ("Incoming bitrate: 25400 kbit/s video: 24000 kbit/s", lines[4].m_sText.String());
	EXPECT_STREQ("Ping time: 12.50ms", lines[5].m_sText.String());
	EXPECT_STREQ("Streaming Latency: 20.25ms input, 8.50ms display", lines[6].m_sText.String());
	EXPECT_STREQ("Slow capture, network", lines[10].m_sText.String());
}

// 0x5F is 0x7F without 0x20, and only "game" disappears. That flag is named first although its bit
// is among the highest, so the order of the names is not the order of the bits.
TEST(StatsText, LimiterNamesInTheirOrder)
{
	const struct
	{
		int m_nFlags;
		const char *m_pszText;
	} rgCases[] = {
	    {0, ""},
	    {0x09, "Slow capture, network"},
	    {0x7F, "Slow game, capture, convert, encode, network, decode, display"},
	    {0x5F, "Slow capture, convert, encode, network, decode, display"},
	    {0x40, "Slow display"},
	};
	for (const auto &c : rgCases)
		EXPECT_STREQ(c.m_pszText, FormatFramerateLimiters(c.m_nFlags).String()) << c.m_nFlags;
}

// A displayed frame's statistics: started at unStart, with the given input, server, network
// and client times in milliseconds (input 0: no round trip).
CFastFrameStats DisplayedFrame(uint32 unStart, float flInputMS, float flServerMS, float flNetworkMS, float flClientMS,
                               float flFrameDeltaMS)
{
	// 65.536 ticks make a millisecond and the fraction is cut, so 5 ms becomes 327 ticks. Times
	// read back can fall a little short, which the tolerances in the tests allow for.
	auto Ticks = [](float flMS) { return uint32(flMS * 65.536f); };
	CFastFrameStats stats;
	if (flInputMS > 0.0f)
		stats.SetEventTimestamp(k_EStreamInputEventStart, unStart - Ticks(flInputMS));
	// The stages follow one another: for server 5, network 5 and client 8 ms the events lie at 0,
	// 327, 654, 916 and 1178 ticks after unStart.
	stats.SetEventTimestamp(k_EStreamFrameEventStart, unStart);
	const uint32 unSend = unStart + Ticks(flServerMS);
	const uint32 unRecv = unSend + Ticks(flNetworkMS);
	stats.SetEventTimestamp(k_EStreamFrameEventSend, unSend);
	stats.SetEventTimestamp(k_EStreamFrameEventRecv, unRecv);
	stats.SetEventTimestamp(k_EStreamFrameEventUploadBegin, unRecv + Ticks(flClientMS / 2));
	stats.SetEventTimestamp(k_EStreamFrameEventComplete, unRecv + Ticks(flClientMS));
	stats.SetFrameResult(k_EStreamFrameResultDisplayed);
	// With a delta of 0 no previous frame is set, so the frame carries no interval for a frame
	// rate.
	if (flFrameDeltaMS > 0.0f)
		stats.SetLastFrameTimestamp(unStart - Ticks(flFrameDeltaMS));
	return stats;
}

TEST(DisplayFrameStats, CountsDropsLatenciesAndExpiry)
{
	// The window goes by the stream clock, so a fake one lets ten seconds pass at once.
	CScopedFakeStreamTimestamp clock(5000u * TIMESTAMP_ONE_SECOND);
	CDisplayFrameStats stats;
	EXPECT_EQ(0.0f, stats.GetFrameDropPercentage()) << "no samples: 0, not 0/0";
	float flFramerate = -1.0f;
	EXPECT_FALSE(stats.BGetCaptureFramerate(&flFramerate));

	const uint32 unStart = GetStreamTimestamp();
	CFastFrameStats first = DisplayedFrame(unStart, 10.0f, 5.0f, 5.0f, 8.0f, 16.0f);
	stats.Record(&first);
	stats.RecordDroppedFrame();
	EXPECT_EQ(1, stats.GetSampleCount()) << "a drop with one sample in the window is not counted";

	clock.AdvanceMS(16);
	// No input time here, so this frame has no round trip and must stay out of the input latency.
	CFastFrameStats second = DisplayedFrame(unStart + GetStreamTimestampFromMS(16), 0.0f, 5.0f, 5.0f, 8.0f, 16.0f);
	stats.Record(&second);
	stats.RecordDroppedFrame();
	EXPECT_EQ(3, stats.GetSampleCount());
	EXPECT_EQ(2, stats.GetDisplayedCount());
	EXPECT_EQ(1, stats.GetDroppedCount());
	EXPECT_NEAR(100.0f / 3.0f, stats.GetFrameDropPercentage(), 0.01f);
	EXPECT_NEAR(first.GetDisplayLatency() / 65.536f, stats.GetDisplayLatencyMS(), 0.1f);
	// Averaging the second frame in as 0 would halve this.
	EXPECT_NEAR(first.GetInputLatency() / 65.536f, stats.GetInputLatencyMS(), 0.1f) << "only the round-trip frame";

	// The dropped sample at the tail does not hide the displayed frames before it.
	ASSERT_TRUE(stats.BGetCaptureFramerate(&flFramerate));
	EXPECT_NEAR(1000.0f / 16.0f, flFramerate, 0.5f);

	// Ten seconds later the old samples leave as a new one comes; the counts follow.
	clock.AdvanceMS(10500);
	CFastFrameStats late = DisplayedFrame(GetStreamTimestamp(), 0.0f, 5.0f, 5.0f, 8.0f, 20.0f);
	// Record is what expires old samples: all three are older than ten seconds by now, and the
	// counts drop with them.
	stats.Record(&late);
	EXPECT_EQ(1, stats.GetSampleCount());
	EXPECT_EQ(1, stats.GetDisplayedCount());
	EXPECT_EQ(0, stats.GetDroppedCount());
	EXPECT_EQ(0.0f, stats.GetFrameDropPercentage());
	ASSERT_TRUE(stats.BGetCaptureFramerate(&flFramerate));
	EXPECT_NEAR(50.0f, flFramerate, 0.5f);
}

TEST(DisplayFrameStats, CaptureFramerateUsesTheLastSecondOnly)
{
	CScopedFakeStreamTimestamp clock(100u * TIMESTAMP_ONE_SECOND);
	CDisplayFrameStats stats;
	const uint32 unStart = GetStreamTimestamp();
	// An old frame 2 s before, with a very different delta, must not count.
	CFastFrameStats old = DisplayedFrame(unStart, 0.0f, 1.0f, 1.0f, 1.0f, 100.0f);
	// Still inside the ten-second window, so only the one-second limit leaves it out. If it
	// counted, the mean delta would be 300 / 11 = 27.3 ms, or about 37 frames per second.
	stats.Record(&old);
	for (int i = 0; i < 10; ++i)
	{
		// The clock stands still; the last second is reckoned from the frames' own timestamps,
		// here 2000 to 2180 ms after the old one.
		CFastFrameStats frame = DisplayedFrame(unStart + GetStreamTimestampFromMS(2000 + 20 * i), 0.0f, 1.0f, 1.0f, 1.0f, 20.0f);
		stats.Record(&frame);
	}
	float flFramerate = 0.0f;
	ASSERT_TRUE(stats.BGetCaptureFramerate(&flFramerate));
	EXPECT_NEAR(50.0f, flFramerate, 0.5f);
}

TEST(StatsGraph, FramesOfOnePixelShareAColumnAndTheGraphWraps)
{
	COverlaySurface overlay;
	ASSERT_NE(nullptr, overlay.m_pRenderer);
	overlay.Fill(0);
	// The graph half of 640 pixels spans ten seconds, 0.064 pixels per millisecond.
	const float flPixelsPerMS = (k_nStatsOverlayWidth / 2) / 10000.0f; // 15.6 ms per pixel
	// The state of the graph between calls: the samples, the index of the one being filled and the
	// x inside the graph half.
	CGraphSample rgSamples[2];
	int iCurrent = 0, nGraphX = 0;
	const uint32 unStart = 200u * TIMESTAMP_ONE_SECOND;
	auto Add = [&](uint32 unMS, float flServerMS) {
		CFastFrameStats frame = DisplayedFrame(unStart + GetStreamTimestampFromMS(unMS), 0.0f, flServerMS, 10.0f, 10.0f, 0.0f);
		AccumulateStatsGraphSample(overlay.m_pRenderer, rgSamples, iCurrent, nGraphX, flPixelsPerMS,
		                           k_nStatsOverlayWidth, frame);
	};

	Add(0, 20.0f);  // completes at 40 ms
	Add(10, 10.0f); // and so does this one
	EXPECT_EQ(2, rgSamples[iCurrent].m_vecServerDurations.Count()) << "within one pixel: one column";
	// The mean of 20 and 10 ms, with room for the ticks cut off.
	EXPECT_NEAR(15.0f, rgSamples[iCurrent].GetServerDuration(), 0.2f);
	EXPECT_EQ(0, overlay.CountOutside({0, 0, 0, 0}, 0)) << "nothing drawn before two columns exist";

	CFastFrameStats dropped = DisplayedFrame(unStart, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f);
	dropped.SetFrameResult(k_EStreamFrameResultDroppedLate);
	AccumulateStatsGraphSample(overlay.m_pRenderer, rgSamples, iCurrent, nGraphX, flPixelsPerMS, k_nStatsOverlayWidth,
	                           dropped);
	EXPECT_EQ(2, rgSamples[iCurrent].m_vecServerDurations.Count()) << "frames not displayed are passed over";

	// Completes at 70 ms, 30 ms or about 1.9 pixels after the first column.
	Add(40, 10.0f); // a new column
	// Completes at 110 ms, which closes the second column; only then are there two to join.
	Add(80, 10.0f); // draws the first column to the second
	EXPECT_GT(nGraphX, 0);
	const int nHalf = k_nStatsOverlayWidth / 2;
	EXPECT_EQ(0, overlay.CountOutside({nHalf, 0, nHalf, k_nStatsOverlayHeight}, 0)) << "only the graph half";
	EXPECT_GT(overlay.CountInside({nHalf, 0, nHalf, k_nStatsOverlayHeight}, 0xFFFF0000u, true), 0) << "client series";
	EXPECT_GT(overlay.CountInside({nHalf, 0, nHalf, k_nStatsOverlayHeight}, 0xFF0000FFu, true), 0) << "server series";

	// A column that runs past the end of the half continues at its start.
	overlay.Fill(0);
	CGraphSample previous, current;
	previous.SetTimestamp(unStart);
	current.SetTimestamp(unStart + GetStreamTimestampFromMS(160)); // 10 pixels
	// Equal values in both samples make flat lines, so a height can be read anywhere along the
	// column.
	for (CGraphSample *pSample : {&previous, &current})
	{
		pSample->AddServerDuration(50.0f);
		pSample->AddNetworkDuration(20.0f);
		pSample->AddClientDuration(20.0f);
	}
	// Starts at 636 of 640 and is 10 pixels long (160 * 0.064 = 10.24): 4 fit before the edge and
	// 6 carry on from the start of the half.
	const int nNewX = RenderStatsGraphColumn(overlay.m_pRenderer, previous, current, nHalf - 4, flPixelsPerMS,
	                                         k_nStatsOverlayWidth);
	EXPECT_EQ(6, nNewX);
	// Heights are one pixel per millisecond up from row 255, and the series are stacked: 50, 50 +
	// 20 and 50 + 20 + 20.
	EXPECT_EQ(0xFF0000FFu, overlay.Pixel(nHalf + 2, 255 - 50)) << "start of the half, shifted";
	EXPECT_EQ(0xFF0000FFu, overlay.Pixel(k_nStatsOverlayWidth - 2, 255 - 50)) << "end of the half";
	EXPECT_EQ(0xFF00FFFFu, overlay.Pixel(nHalf + 2, 255 - 70)) << "server + network";
	EXPECT_EQ(0xFFFF0000u, overlay.Pixel(nHalf + 2, 255 - 90)) << "server + network + client";
	EXPECT_EQ(0xFFFFFFFFu, overlay.Pixel(nHalf + 7, 150)) << "the cursor after the column";
}

} // namespace
