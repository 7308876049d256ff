// The statistics overlay as the player draws it on the overlay plane: the compact and the
// detailed text from the session's figures, the graph rebuilt from the frame window.
#include "streaming/client/tests/player/playertest.h"

#include <string>

#include "streaming/common/streamclock.h"

namespace {

class CStatsProbe : public CPlayerProbe
{
public:
	using CPlayerProbe::CPlayerProbe;

	using CStreamPlayer::AccumulateGraphSample;
	using CStreamPlayer::DrawStats;
	using CStreamPlayer::RenderStatsText;
	using CStreamPlayer::ResetStatsRendering;
	using CStreamPlayer::UpdateStats;

	using CStreamPlayer::m_bGraphScaleDrawn;
	using CStreamPlayer::m_bShowStats;
	using CStreamPlayer::m_bStatsEnabled;
	using CStreamPlayer::m_flCaptureFramerate;
	using CStreamPlayer::m_mapStatsText;
	using CStreamPlayer::m_nFramerateLimiters;
	using CStreamPlayer::m_nGraphX;

	// The text last drawn at (x, y); "" when none.
	std::string TextAt(int x, int y)
	{
		const int32 i = m_mapStatsText.Find(StatsTextKey(x, y));
		return m_mapStatsText.IsValidIndex(i) ? m_mapStatsText[i].String() : "";
	}
	// Text-coloured pixels in the 8x8 cell of character nChar of the line at y.
	int InkAt(int nChar, int y, Uint32 unARGB)
	{
		int n = 0;
		const Uint32 *pPixels = static_cast<const Uint32 *>(m_pOverlay->pixels);
		for (int yy = y; yy < y + 8; ++yy)
			for (int xx = 4 + 8 * nChar; xx < 4 + 8 * nChar + 8; ++xx)
				n += pPixels[yy * (m_pOverlay->pitch / 4) + xx] == unARGB;
		return n;
	}
	// Pixels that are not transparent in the graph half.
	int GraphInk()
	{
		int n = 0;
		const Uint32 *pPixels = static_cast<const Uint32 *>(m_pOverlay->pixels);
		for (int y = 0; y < m_pOverlay->h; ++y)
			for (int x = m_pOverlay->w / 2; x < m_pOverlay->w; ++x)
				n += pPixels[y * (m_pOverlay->pitch / 4) + x] != 0;
		return n;
	}
};

const Uint32 k_unWhite = 0xFFFFFFFFu;

class CPlayerStatsTest : public CPlayerTest
{
protected:
	void SetUp() override
	{
		CPlayerTest::SetUp();
		m_pPlayer = std::make_unique<CStatsProbe>(&m_Session);
		m_pPlayer->SetPlatform(&m_Platform);
		ASSERT_TRUE(m_pPlayer->Init());
		ASSERT_NE(nullptr, m_pPlayer->m_pOverlay);
		ASSERT_EQ(1280, Player().m_rectStats.w);
	}
	CStatsProbe &Player() { return static_cast<CStatsProbe &>(*m_pPlayer); }

	// A displayed frame started at unStart taking 8 ms on the host, 4 on the network and 6
	// here, 16 ms after the frame before it.
	static CFastFrameStats Frame(uint32 unStart)
	{
		CFastFrameStats stats;
		stats.SetEventTimestamp(k_EStreamFrameEventStart, unStart);
		stats.SetEventTimestamp(k_EStreamFrameEventSend, unStart + GetStreamTimestampFromMS(8));
		stats.SetEventTimestamp(k_EStreamFrameEventRecv, unStart + GetStreamTimestampFromMS(12));
		stats.SetEventTimestamp(k_EStreamFrameEventComplete, unStart + GetStreamTimestampFromMS(18));
		stats.SetFrameResult(k_EStreamFrameResultDisplayed);
		stats.SetLastFrameTimestamp(unStart - GetStreamTimestampFromMS(16));
		return stats;
	}
};

TEST_F(CPlayerStatsTest, CompactThenDetailedTextFromTheSessionFigures)
{
	CStatsProbe &p = Player();
	p.m_bStatsEnabled = true;
	p.m_bShowStats = false;
	p.ResetStatsRendering();
	EXPECT_EQ("Press F6 or START+Y to toggle stats display", p.TextAt(4, 243));
	char szStreaming[64];
	snprintf(szStreaming, sizeof(szStreaming), "STREAMING - %ux%u @ 0.00", p.m_nVideoWidth, p.m_nVideoHeight);
	EXPECT_EQ(szStreaming, p.TextAt(4, 231));
	EXPECT_GT(p.InkAt(0, 243, k_unWhite), 0) << "the hint is on the overlay plane";
	EXPECT_EQ(0, p.InkAt(5, 243, k_unWhite)) << "a blank between words";
	EXPECT_EQ(0, p.GraphInk());

	m_Session.m_flRTT = 0.4f;
	m_Session.m_flPacketLoss = 2.0f;
	m_Session.m_sDecoderDescription = "hw dec";
	p.m_bShowStats = true;
	p.ResetStatsRendering();
	p.UpdateStats();
	p.RenderStatsText();
	EXPECT_EQ("Press F8 or START+X to save snapshot on remote computer", p.TextAt(4, 243));
	EXPECT_EQ("Packet loss: 2.00% (0.00% frame loss)", p.TextAt(4, 231)) << "no frames: no drops, not nan";
	EXPECT_EQ("Ping time: <1ms", p.TextAt(4, 183));
	EXPECT_EQ("Decoder: hw dec", p.TextAt(4, 159));
	EXPECT_EQ("Encoder: test encoder", p.TextAt(4, 147));
	EXPECT_TRUE(p.m_bGraphScaleDrawn);
	EXPECT_EQ("ms", p.TextAt(639 - 24, 255 - 110 - 4));

	m_Session.m_flRTT = 12.5f;
	p.m_nFramerateLimiters = 0x09;
	p.UpdateStats();
	p.RenderStatsText();
	EXPECT_EQ("Ping time: 12.50ms", p.TextAt(4, 183));
	EXPECT_EQ("Slow capture, network", p.TextAt(4, 123));
	EXPECT_GT(p.InkAt(0, 123, 0xFFFFCC00u), 0) << "the limiter line in the warning colour";

	// Switched off, nothing more is drawn.
	p.m_bStatsEnabled = false;
	m_Session.m_flRTT = 50.0f;
	p.UpdateStats();
	p.RenderStatsText();
	EXPECT_EQ("Ping time: 12.50ms", p.TextAt(4, 183));
}

TEST_F(CPlayerStatsTest, DrawStatsRendersOnlyWhenEnabled)
{
	CStatsProbe &p = Player();
	p.m_bStatsEnabled = false;
	p.DrawStats();
	EXPECT_EQ(0, p.m_mapStatsText.Count());

	p.m_bStatsEnabled = true;
	p.m_bShowStats = false;
	p.DrawStats();
	EXPECT_EQ("Press F6 or START+Y to toggle stats display", p.TextAt(4, 243));
}

TEST_F(CPlayerStatsTest, GraphIsRebuiltFromTheFrameWindowInTheDetailedViewOnly)
{
	CScopedFakeStreamTimestamp clock(3000u * TIMESTAMP_ONE_SECOND);
	CStatsProbe &p = Player();
	const uint32 unStart = GetStreamTimestamp();
	for (int i = 0; i < 120; ++i)
	{
		CFastFrameStats frame = Frame(unStart + GetStreamTimestampFromMS(uint32(16 * i)));
		p.m_DisplayFrameStats.Record(&frame);
		clock.AdvanceMS(16);
	}
	p.m_bStatsEnabled = true;
	p.m_bShowStats = false;
	p.ResetStatsRendering();
	EXPECT_EQ(0, p.GraphInk());
	EXPECT_EQ(0, p.m_nGraphX);
	CFastFrameStats extra = Frame(GetStreamTimestamp());
	p.AccumulateGraphSample(&extra);
	EXPECT_EQ(0, p.GraphInk()) << "the compact view has no graph";

	p.m_bShowStats = true;
	p.ResetStatsRendering();
	EXPECT_GT(p.GraphInk(), 0);
	// A frame every 16 ms is a whole pixel each (1.024 rounded down): one column per frame,
	// less the first (nothing before it) and the last (still open).
	EXPECT_EQ(118, p.m_nGraphX);

	p.UpdateStats();
	EXPECT_NEAR(1000.0f / 16.0f, p.m_flCaptureFramerate, 0.5f);
}

} // namespace
