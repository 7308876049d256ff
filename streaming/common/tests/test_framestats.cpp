/*
 * Checks the per-frame timing record and the accumulator that averages many of them, using
 * scripted event times instead of a real clock. FullJourney builds a list of event ids and times,
 * MakeFrame replays it into a record, and the tests compare durations, latencies, rates and the
 * saved message with values worked out by hand. The script starts just below the 32-bit wrap, so
 * the differences must be taken modulo 2^32. Misuse is observed through a counter of failed
 * checks, which the fixture clears before each test.
 */
#include "foundation/dbg.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamclock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

namespace {

// 1024 ticks = 15.625 ms, exact in float, so durations compare exactly.
constexpr uint32 U = 1024;
// One U in milliseconds: 1024 / 65536 s = 15.625 ms. Expected durations are written as multiples
// of it.
constexpr float UMS = 15.625f;
// Close below the 65536 s wrap; no event of the script lands on 0.
constexpr uint32 k_unBase = 0xFFFFF100u;

// Shared by the tests because the observer is a plain function; SetUp must clear it or counts
// would carry over from the previous test.
int s_nFailedChecks;
void CountFailedCheck(const char *, bool, const char *, int)
{
	++s_nFailedChecks;
}

// Installs the counting observer for the length of one test and removes it afterwards, so that
// later suites do not report into this counter.
class FrameStats : public ::testing::Test
{
protected:
	void SetUp() override
	{
		s_nFailedChecks = 0;
		SetAssertObserver(CountFailedCheck);
	}
	void TearDown() override { SetAssertObserver(nullptr); }
};

typedef std::vector<std::pair<int, uint32>> EventScript;

// A frame's whole journey: input (0-2), host stages (5-12) and client stages (13-18), each
// offset scaled by nScale.
EventScript FullJourney(uint32 nScale, bool bWithInput)
{
	// Pairs of event id and offset in units of U. Ids 3 and 4 are left out. The base lies 3840
	// ticks below the wrap, so at scale 1 the input events stay below it, while event 5 at offset
	// 4 (4096 ticks) lands 256 ticks past it.
	EventScript script = {{5, 4}, {6, 4}, {7, 5}, {8, 5}, {9, 6}, {10, 6}, {11, 8}, {12, 9},
	                      {13, 11}, {14, 11}, {15, 12}, {16, 13}, {17, 13}, {18, 14}};
	if (bWithInput)
		script.insert(script.begin(), {{0, 0}, {1, 1}, {2, 2}});
	// Unsigned arithmetic wraps here on purpose. A scale of 2 doubles each gap, which gives the
	// accumulator test a second frame with different but predictable durations.
	for (auto &e : script)
		e.second = k_unBase + e.second * nScale * U;
	return script;
}

// Replays the script through the public setter, so the rules for repeated and zero timestamps
// apply to test frames as well.
CFastFrameStats MakeFrame(const EventScript &script, EStreamFrameResult eResult)
{
	CFastFrameStats stats;
	for (const auto &e : script)
		stats.SetEventTimestamp(e.first, e.second);
	stats.SetFrameResult(eResult);
	return stats;
}

} // namespace

// Covers what a write does to an event slot: which of two writes wins, how a time of 0 is kept
// apart from "no event", what a bad id does, and what Reset clears.
TEST_F(FrameStats, RecordingEvents)
{
	struct
	{
		const char *pszName;
		int nEvent;
		// Written in this order into one slot of a fresh record. The receive event ends with the
		// second value, the send and decode-begin events with the first.
		std::vector<uint32> writes;
		uint32 unExpected;
	} rgCases[] = {
		{"receive takes the latest", k_EStreamFrameEventRecv, {100, 200}, 200},
		{"send keeps the first", k_EStreamFrameEventSend, {100, 200}, 100},
		{"decode begin keeps the first", k_EStreamFrameEventDecodeBegin, {100, 200}, 100},
		{"0 is stored as 1", k_EStreamFrameEventComplete, {0}, 1},
		{"send keeps a first 0 as 1", k_EStreamFrameEventSend, {0, 200}, 1},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		CFastFrameStats stats;
		for (uint32 unWrite : c.writes)
			stats.SetEventTimestamp(c.nEvent, unWrite);
		EXPECT_EQ(stats.GetTimestamp(c.nEvent), c.unExpected);
		// The reason for storing 0 as 1: a frame stamped exactly at tick 0 must still count as
		// having the event.
		EXPECT_TRUE(stats.HasEvent(c.nEvent));
	}

	CFastFrameStats stats;
	stats.SetEventTimestamp(-1, 5);
	stats.SetEventTimestamp(19, 5);
	// Writing to a bad id is ignored silently, while reading one fails a check. The order of these
	// lines matters: the count is still 0 after the two writes and becomes 2 after one HasEvent
	// and one GetTimestamp.
	EXPECT_EQ(s_nFailedChecks, 0);
	EXPECT_FALSE(stats.HasEvent(19));
	EXPECT_EQ(stats.GetTimestamp(-1), 0u);
	EXPECT_EQ(s_nFailedChecks, 2);
	// The ignored writes must not have landed in a neighbouring valid slot.
	for (int nEvent = 0; nEvent < k_nStreamFrameEventCount; ++nEvent)
		EXPECT_FALSE(stats.HasEvent(nEvent)) << nEvent;

	// Starts from a fully filled record, so that each field Reset forgets would show up below.
	stats = MakeFrame(FullJourney(1, true), k_EStreamFrameResultDisplayed);
	stats.SetFrameID(7);
	stats.SetInputMark(3);
	stats.Reset();
	EXPECT_EQ(stats.GetFrameID(), 0);
	EXPECT_EQ(stats.GetInputMark(), 0);
	EXPECT_FALSE(stats.IsComplete());
	for (int nEvent = 0; nEvent < k_nStreamFrameEventCount; ++nEvent)
		EXPECT_FALSE(stats.HasEvent(nEvent)) << nEvent;
}

// Checks the intervals of one complete frame whose events lie on both sides of the wrap, then the
// conditions under which a latency reads 0.
TEST_F(FrameStats, DurationsAndLatenciesAcrossTheWrap)
{
	const CFastFrameStats stats = MakeFrame(FullJourney(1, true), k_EStreamFrameResultDisplayed);
	struct
	{
		// Expected values are differences of script offsets. The server time runs from 4 to 9,
		// giving 5 units, the network time from 9 to 11, giving 2, and the whole frame from 4 to
		// 14, giving 10.
		const char *pszName;
		float flValue, flExpected;
	} rgDurations[] = {
		{"capture", stats.GetCaptureDurationMS(), 1 * UMS}, {"convert", stats.GetConvertDurationMS(), 1 * UMS},
		{"encode", stats.GetEncodeDurationMS(), 2 * UMS},   {"korva", stats.GetKorvaDurationMS(), 4 * UMS},
		{"server", stats.GetServerDurationMS(), 5 * UMS},   {"network", stats.GetNetworkDurationMS(), 2 * UMS},
		{"decode", stats.GetDecodeDurationMS(), 1 * UMS},   {"display", stats.GetDisplayDurationMS(), 1 * UMS},
		{"client", stats.GetClientDurationMS(), 3 * UMS},   {"frame", stats.GetFrameDurationMS(), 10 * UMS},
	};
	for (const auto &c : rgDurations)
		EXPECT_FLOAT_EQ(c.flValue, c.flExpected) << c.pszName;

	EXPECT_TRUE(stats.HasRoundTripLatency());
	EXPECT_EQ(stats.GetInputLatency(), 2 * U);
	EXPECT_EQ(stats.GetGameLatency(), 2 * U);
	EXPECT_EQ(stats.GetDisplayLatency(), 10 * U);
	// The three parts add up to the round trip: 2 + 2 + 10 = 14 units, from the input at offset 0
	// to completion at offset 14.
	EXPECT_EQ(stats.GetRoundTripLatency(), 14 * U);

	// Latencies only where their conditions hold.
	const CFastFrameStats noInput = MakeFrame(FullJourney(1, false), k_EStreamFrameResultDisplayed);
	const CFastFrameStats dropped = MakeFrame(FullJourney(1, true), k_EStreamFrameResultDroppedLate);
	CFastFrameStats recvBeforeStart = stats;
	// Puts the host's receipt one unit before the input began. The input latency would be -1 unit
	// and must read 0, not a huge unsigned number; the game latency grows to 4 - (-1) = 5, and the
	// round trip, which does not use this event, stays 14.
	recvBeforeStart.SetEventTimestamp(k_EStreamInputEventRecv, k_unBase - U);
	struct
	{
		const char *pszName;
		// A reference, so the frames must be named locals that outlive the table.
		const CFastFrameStats &frame;
		uint32 unInput, unGame, unDisplay, unRoundTrip;
	} rgLatencies[] = {
		{"no input", noInput, 0, 0, 10 * U, 0},
		{"dropped", dropped, 0, 0, 0, 0},
		{"host received before the input", recvBeforeStart, 0, 5 * U, 10 * U, 14 * U},
	};
	for (const auto &c : rgLatencies)
	{
		SCOPED_TRACE(c.pszName);
		EXPECT_EQ(c.frame.GetInputLatency(), c.unInput);
		EXPECT_EQ(c.frame.GetGameLatency(), c.unGame);
		EXPECT_EQ(c.frame.GetDisplayLatency(), c.unDisplay);
		EXPECT_EQ(c.frame.GetRoundTripLatency(), c.unRoundTrip);
	}
}

// Checks the gaps to the previous frame and previous display, and the rates derived from them. An
// unknown gap reads 0 and so does its rate.
TEST_F(FrameStats, DeltasAndFrameRates)
{
	CFastFrameStats stats;
	stats.SetLastFrameTimestamp(100); // no frame start yet: stays unknown
	stats.SetLastDisplayTimestamp(100);
	EXPECT_EQ(stats.GetLastFrameTimestampDelta(), 0.0f);
	EXPECT_EQ(stats.GetFrameFPS(), 0.0f);
	EXPECT_EQ(stats.GetDisplayFPS(), 0.0f);

	// The start and completion must be recorded first, since the setters below measure back from
	// them.
	stats.SetEventTimestamp(k_EStreamFrameEventStart, 0x10);
	stats.SetEventTimestamp(k_EStreamFrameEventComplete, 0x10 + 4 * U);
	stats.SetLastFrameTimestamp(0x10 - 4 * U); // across the wrap
	stats.SetLastDisplayTimestamp(0x10 + 2 * U);
	EXPECT_FLOAT_EQ(stats.GetLastFrameTimestampDelta(), 4 * UMS);
	// A gap of 4 units is 62.5 ms, hence 16 frames per second; the display gap of 2 units is 31.25
	// ms, hence 32.
	EXPECT_FLOAT_EQ(stats.GetFrameFPS(), 1000.0f / (4 * UMS));
	EXPECT_FLOAT_EQ(stats.GetLastDisplayTimestampDelta(), 2 * UMS);
	EXPECT_FLOAT_EQ(stats.GetDisplayFPS(), 1000.0f / (2 * UMS));

	// A delta of 0 or below is kept as 0.001 ms, never as "unknown".
	stats.SetLastFrameTimestamp(0x10);
	EXPECT_FLOAT_EQ(stats.GetLastFrameTimestampDelta(), 0.001f);
	EXPECT_FLOAT_EQ(stats.GetFrameFPS(), 1000.0f / 0.001f);
	// The previous display lies one unit after this frame's completion, so the raw difference is
	// negative and the floor applies.
	stats.SetLastDisplayTimestamp(0x10 + 5 * U);
	EXPECT_FLOAT_EQ(stats.GetLastDisplayTimestampDelta(), 0.001f);
}

// Checks which events and fields reach the message, and how times are packed: the first written
// event carries its own time plus the offset, each later one the distance from the event written
// before it.
TEST_F(FrameStats, SaveWritesTheWireRecord)
{
	CFastFrameStats stats;
	stats.SetFrameID(513);
	stats.SetFrameSize(4000);
	stats.SetInputMark(9);
	// Events 2, 5 and 12 belong to the host and are dropped from a client-only record, so event 13
	// is then measured from event 1: 3000 - 1100 = 1900. With all events written it is measured
	// from event 12: 3000 - 2500 = 500.
	const uint32 rgunEvents[][2] = {{0, 1000}, {1, 1100}, {2, 1500}, {5, 2000}, {12, 2500}, {13, 3000}, {18, 3600}};
	for (const auto &e : rgunEvents)
		stats.SetEventTimestamp(int(e[0]), e[1]);
	stats.SetFrameResult(k_EStreamFrameResultDisplayed);
	stats.SetLastFrameTimestamp(2000 - U);

	struct
	{
		const char *pszName;
		bool bClientOnly;
		// Added to the first event only, because the others are relative. 1000 + 500 gives 1500,
		// and 1000 - 1001 gives -1, which wraps to 0xFFFFFFFF.
		int32 nOffset;
		std::vector<std::pair<int, uint32>> events;
		bool bHasSize;
	} rgCases[] = {
		{"client events only", true, 500, {{0, 1500}, {1, 100}, {13, 1900}, {18, 600}}, false},
		{"negative offset wraps", true, -1001, {{0, 0xFFFFFFFFu}, {1, 100}, {13, 1900}, {18, 600}}, false},
		{"all events", false, 0,
		 {{0, 1000}, {1, 100}, {2, 400}, {5, 500}, {12, 500}, {13, 500}, {18, 600}}, true},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		CFrameStats msg;
		stats.Save(&msg, c.bClientOnly, c.nOffset);
		EXPECT_TRUE(msg.IsInitialized());
		EXPECT_EQ(msg.frame_id(), 513u);
		EXPECT_EQ(msg.has_frame_size(), c.bHasSize);
		if (c.bHasSize)
		{
			EXPECT_EQ(msg.frame_size(), 4000u);
		}
		EXPECT_EQ(msg.input_mark(), 9u);
		EXPECT_EQ(msg.result(), k_EStreamFrameResultDisplayed);
		// Stops the test on a wrong count, since the loop below indexes both lists by position.
		ASSERT_EQ(msg.events_size(), int(c.events.size()));
		for (int i = 0; i < msg.events_size(); ++i)
		{
			EXPECT_EQ(msg.events(i).event_id(), c.events[i].first) << i;
			EXPECT_EQ(msg.events(i).timestamp(), c.events[i].second) << i;
		}
		EXPECT_FLOAT_EQ(msg.frame_start_delta(), UMS);
		// No previous display was set, so the field must be absent rather than written as 0.
		EXPECT_FALSE(msg.has_frame_display_delta());
		EXPECT_FALSE(msg.has_ping_time() || msg.has_server_bitrate() || msg.has_client_bitrate() ||
		             msg.has_link_bandwidth() || msg.has_packet_loss());
	}

	// A fresh record writes only the required fields, and they are enough to serialise.
	CFrameStats msg;
	CFastFrameStats().Save(&msg, true, 0);
	EXPECT_TRUE(msg.IsInitialized());
	EXPECT_FALSE(msg.has_input_mark());
	EXPECT_FALSE(msg.has_frame_start_delta());
	EXPECT_EQ(msg.events_size(), 0);
}

// Checks one series of samples through its cycle: add samples, calculate, read, and reset before
// adding again.
TEST_F(FrameStats, StatValueSeries)
{
	struct
	{
		const char *pszName;
		std::vector<float> samples;
		int32 nCount;
		// The deviation divides by count - 1. For 1 and 3 the squared distances sum to 2 and are
		// divided by 1; for the eight samples they sum to 32 and are divided by 7. A single sample
		// gives 0 instead of a division by zero.
		float flAverage, flStdDev;
	} rgCases[] = {
		{"empty", {}, 0, 0.0f, 0.0f},
		{"one sample", {5.0f}, 1, 5.0f, 0.0f},
		{"two samples", {1.0f, 3.0f}, 2, 2.0f, float(std::sqrt(2.0))},
		{"eight samples", {2, 4, 4, 4, 5, 5, 7, 9}, 8, 5.0f, float(std::sqrt(32.0 / 7.0))},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		CFrameStatsAccumulator::CStatValue value;
		for (float flSample : c.samples)
			value.AddSample(flSample);
		EXPECT_FALSE(value.BCalculated());
		value.Calculate();
		EXPECT_TRUE(value.BCalculated());
		value.Calculate(); // a second Calculate changes nothing
		EXPECT_EQ(value.GetCount(), c.nCount);
		EXPECT_FLOAT_EQ(value.GetAverage(), c.flAverage);
		EXPECT_FLOAT_EQ(value.GetStdDev(), c.flStdDev);
	}

	// Samples after Calculate are a caller error: the results stand until Reset.
	CFrameStatsAccumulator::CStatValue value;
	value.AddSample(5.0f);
	value.Calculate();
	// The late sample fails one check and is left out: count 1 and average 5 survive the next
	// Calculate.
	value.AddSample(100.0f);
	EXPECT_EQ(s_nFailedChecks, 1);
	value.Calculate();
	EXPECT_EQ(value.GetCount(), 1);
	EXPECT_FLOAT_EQ(value.GetAverage(), 5.0f);
	value.Reset();
	EXPECT_FALSE(value.BCalculated());
	EXPECT_EQ(value.GetCount(), 0);
	value.AddSample(7.0f);
	value.Calculate();
	EXPECT_FLOAT_EQ(value.GetAverage(), 7.0f); // nothing left over from before the Reset

	// Stores finished results directly, so the series counts as calculated without any samples.
	value.Set(3, 1.5f, 0.25f);
	EXPECT_TRUE(value.BCalculated());
	EXPECT_EQ(value.GetCount(), 3);
	EXPECT_FLOAT_EQ(value.GetStdDev(), 0.25f);
}

// Checks how the frame rate and the display rate combine into one sample. Within a difference of
// 100 the display rate is used, as 59/60 shows; 30/140 differs by 110 and takes 30.
TEST_F(FrameStats, FpsSampleTakesTheLowerRateWhenTheyDifferByMoreThan100)
{
	struct
	{
		// A display rate of 0 means no previous display is set. The pair 60/0 differs by only 60,
		// so the display rate of 0 is taken and still counts as a sample.
		float flFrameFPS, flDisplayFPS, flExpected;
	} rgCases[] = {{30, 140, 30}, {59, 60, 60}, {200, 60, 60}, {60, 0, 0}};
	for (const auto &c : rgCases)
	{
		CFastFrameStats stats;
		stats.SetEventTimestamp(k_EStreamFrameEventStart, 1000000);
		stats.SetEventTimestamp(k_EStreamFrameEventComplete, 2000000);
		stats.SetFrameResult(k_EStreamFrameResultDisplayed);
		// Converts a rate to whole ticks: 65536 / 30 rounds to 2185, which reads back as about
		// 29.99. The tolerance of 0.1 below absorbs this rounding.
		stats.SetLastFrameTimestamp(1000000 - uint32(std::lround(65536.0 / c.flFrameFPS)));
		if (c.flDisplayFPS != 0)
			stats.SetLastDisplayTimestamp(2000000 - uint32(std::lround(65536.0 / c.flDisplayFPS)));
		CFrameStatsAccumulator acc;
		acc.AddFrameSample(stats, CFrameStatsAccumulator::k_ESampleSourceClient);
		acc.Calculate();
		EXPECT_EQ(acc.GetCount(k_EFrameStatFPS), 1);
		EXPECT_NEAR(acc.GetAverage(k_EFrameStatFPS), c.flExpected, 0.1f) << c.flFrameFPS << "/" << c.flDisplayFPS;
	}
}

// Feeds three frames and one network sample through the accumulator and checks count, mean and
// deviation of all its series. The frames differ in which events they hold, so the counts show
// that a series skips frames lacking its data.
TEST_F(FrameStats, AccumulatorOverAScriptedSequence)
{
	const int nBoth = CFrameStatsAccumulator::k_ESampleSourceServer | CFrameStatsAccumulator::k_ESampleSourceClient;
	CFastFrameStats a = MakeFrame(FullJourney(1, true), k_EStreamFrameResultDisplayed);
	CFastFrameStats b = MakeFrame(FullJourney(2, false), k_EStreamFrameResultDisplayed);
	CFastFrameStats c;
	// The script without input begins at id 5, so an id's position is the id minus 5: event 12
	// sits at index 7.
	for (int nEvent : {12, 13, 14, 15})
		c.SetEventTimestamp(nEvent, FullJourney(1, false)[size_t(nEvent) - 5].second);
	c.SetFrameResult(k_EStreamFrameResultDroppedLate);
	for (CFastFrameStats *p : {&a, &b})
	{
		// Both gaps are 4 units whatever the frame's scale, so frame and display rates are 16 for
		// both frames and the FPS deviation is 0.
		p->SetLastFrameTimestamp(p->GetFrameTimestamp() - 4 * U);
		p->SetLastDisplayTimestamp(p->GetCompleteTimestamp() - 4 * U);
	}

	CFrameStatsAccumulator acc;
	acc.AddFrameSample(a, nBoth);
	acc.AddFrameSample(b, nBoth);
	acc.AddFrameSample(c, CFrameStatsAccumulator::k_ESampleSourceClient);
	acc.AddNetworkSample(20.0f, 5000.0f, 100.0f, 20000.0f, 1.5f);
	acc.Calculate();

	const float flRate = 1000.0f / (4 * UMS);
	struct
	{
		EFrameAccumulatedStat eStat;
		int32 nCount;
		// With durations of 1 and 2 units the mean is 1.5 and the deviation 0.5 * sqrt(2). The
		// network series also gets the dropped frame: 2, 4 and 2 units have mean 8/3 and squared
		// distances summing to 8/3, which divided by 2 gives 4/3 under the root.
		float flAverage, flStdDev;
	} rgExpected[] = {
		{k_EFrameStatFPS, 2, flRate, 0},
		{k_EFrameStatCaptureDurationMS, 2, 1.5f * UMS, 0.5f * UMS * float(M_SQRT2)},
		{k_EFrameStatConvertDurationMS, 2, 1.5f * UMS, 0.5f * UMS * float(M_SQRT2)},
		{k_EFrameStatEncodeDurationMS, 2, 3 * UMS, UMS * float(M_SQRT2)},
		{k_EFrameStatKorvaDurationMS, 2, 6 * UMS, 2 * UMS * float(M_SQRT2)},
		{k_EFrameStatServerDurationMS, 2, 7.5f * UMS, 2.5f * UMS * float(M_SQRT2)},
		{k_EFrameStatNetworkDurationMS, 3, 8 * UMS / 3, float(std::sqrt(4.0 / 3.0)) * UMS},
		{k_EFrameStatDecodeDurationMS, 3, 4 * UMS / 3, float(std::sqrt(1.0 / 3.0)) * UMS},
		{k_EFrameStatDisplayDurationMS, 2, 1.5f * UMS, 0.5f * UMS * float(M_SQRT2)},
		{k_EFrameStatClientDurationMS, 2, 4.5f * UMS, 1.5f * UMS * float(M_SQRT2)},
		{k_EFrameStatFrameDurationMS, 2, 15 * UMS, 5 * UMS * float(M_SQRT2)},
		{k_EFrameStatInputLatencyMS, 1, 2 * UMS, 0},
		{k_EFrameStatGameLatencyMS, 1, 2 * UMS, 0},
		{k_EFrameStatRoundTripLatencyMS, 1, 14 * UMS, 0},
		{k_EFrameStatPingTimeMS, 1, 20.0f, 0},
		{k_EFrameStatServerBitrateKbitPerSec, 1, 5000.0f, 0},
		{k_EFrameStatClientBitrateKbitPerSec, 1, 100.0f, 0},
		{k_EFrameStatLinkBandwidthKbitPerSec, 1, 20000.0f, 0},
		{k_EFrameStatPacketLossPercentage, 1, 1.5f, 0},
	};
	// Makes the test fail when a series is added without an expected row here.
	ASSERT_EQ(D_ARRAYSIZE(rgExpected), size_t(k_nFrameAccumulatedStatCount));
	for (const auto &e : rgExpected)
	{
		SCOPED_TRACE(EFrameAccumulatedStat_Name(e.eStat));
		EXPECT_EQ(acc.GetCount(e.eStat), e.nCount);
		EXPECT_NEAR(acc.GetAverage(e.eStat), e.flAverage, 1e-3f);
		EXPECT_NEAR(acc.GetStdDev(e.eStat), e.flStdDev, 1e-3f);
	}

	// An out-of-range series reads as empty and fails a check.
	EXPECT_EQ(acc.GetCount(static_cast<EFrameAccumulatedStat>(19)), 0);
	EXPECT_EQ(acc.GetAverage(static_cast<EFrameAccumulatedStat>(-1)), 0.0f);
	EXPECT_EQ(s_nFailedChecks, 2);

	// Reset empties every series.
	acc.Reset();
	// Calculating with no samples is allowed and leaves the counts at 0.
	acc.Calculate();
	for (int nStat = 0; nStat < k_nFrameAccumulatedStatCount; ++nStat)
		EXPECT_EQ(acc.GetCount(static_cast<EFrameAccumulatedStat>(nStat)), 0) << nStat;
}

// Checks that the source flags decide which series a frame feeds, so host and client can each
// contribute only what they measured.
TEST_F(FrameStats, SampleSourcesSelectTheSeries)
{
	const CFastFrameStats frame = MakeFrame(FullJourney(1, true), k_EStreamFrameResultDisplayed);
	struct
	{
		const char *pszName;
		int nSources;
		int nFirst, nLast; // series that get a sample; the others stay empty
	} rgCases[] = {
		{"server only", CFrameStatsAccumulator::k_ESampleSourceServer, 1, 5},
		{"client only", CFrameStatsAccumulator::k_ESampleSourceClient, 6, 13},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		CFrameStatsAccumulator acc;
		acc.AddFrameSample(frame, c.nSources);
		acc.Calculate();
		for (int nStat = 0; nStat < k_nFrameAccumulatedStatCount; ++nStat)
		{
			// FPS belongs to the client source but lies outside the client's range of 6 to 13, so
			// it needs its own condition. It counts even though this frame has no previous
			// timestamps. Series past 13 stay empty because no network sample is added.
			const bool bSampled = (nStat >= c.nFirst && nStat <= c.nLast) ||
			                      (nStat == k_EFrameStatFPS && (c.nSources & CFrameStatsAccumulator::k_ESampleSourceClient));
			EXPECT_EQ(acc.GetCount(static_cast<EFrameAccumulatedStat>(nStat)), bSampled ? 1 : 0) << nStat;
		}
	}
}
