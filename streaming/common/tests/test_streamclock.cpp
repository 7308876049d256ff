/*
 * Checks the stream clock, whose timestamps are 32-bit counts of 1/65536 s that wrap after 65536
 * s. The first tests hold the integer conversions against fixed values and 64-bit arithmetic, and
 * the next covers signed differences and order across the wrap. The last two read the current
 * time, once against CLOCK_MONOTONIC and once through a scoped fake, which must have ended before
 * the real clock can be read again.
 */
#include "streaming/common/streamclock.h"

#include <gtest/gtest.h>

#include <climits>
#include <time.h>

TEST(StreamClock, Mul65536Div1000000000AtItsEdges)
{
	struct
	{
		uint32 n, unExpected;
	} rgCases[] = {
		{0, 0}, {15258, 0}, {15259, 1}, {500000000, 32768}, {999999999, 65535}, {1000000000, 65536}, {4294967295u, 281474},
	};
	for (const auto &c : rgCases)
		EXPECT_EQ(Mul65536Div1000000000(c.n), c.unExpected) << c.n;
}

TEST(StreamClock, Mul65536Div1000000000MatchesA64BitDivision)
{
	auto Reference = [](uint32 n) { return uint32(uint64(n) * 65536 / 1000000000); };
	// Every step of the result, from both sides: the places where a rounding error would show.
	for (uint64 k = 1; k <= 281474; ++k)
	{
		// Rounds up to the smallest n whose result is k, so n - 1 still gives k - 1: for k = 1
		// these are 15259 and 15258. The loop ends at 281474, the result for the largest uint32.
		const uint32 n = uint32((k * 1000000000 + 65535) / 65536);
		ASSERT_EQ(Mul65536Div1000000000(n), Reference(n)) << n;
		ASSERT_EQ(Mul65536Div1000000000(n - 1), Reference(n - 1)) << n - 1;
	}
	uint32 unSeed = 12345;
	for (int i = 0; i < 1000000; ++i)
	{
		// The fixed seed and the unsigned wraparound make the same million values come up in every
		// run.
		unSeed = unSeed * 1664525u + 1013904223u;
		ASSERT_EQ(Mul65536Div1000000000(unSeed), Reference(unSeed)) << unSeed;
	}
}

TEST(StreamClock, Conversions)
{
	struct
	{
		// Fractions are cut off, so 1 ms (65.536 ticks) gives 65. In 65536005 ms the first 65536 s
		// wrap to 0 and the remaining 5 ms give 327.
		uint32 unMS, unExpected;
	} rgFromMS[] = {
		{0, 0}, {1, 65}, {999, 65470}, {1000, 65536}, {1500, 98304}, {65536005, 327}, {UINT_MAX, 2302102405u},
	};
	for (const auto &c : rgFromMS)
		EXPECT_EQ(GetStreamTimestampFromMS(c.unMS), c.unExpected) << c.unMS;

	EXPECT_EQ(GetStreamTimestampFromSeconds(1), 65536u);
	EXPECT_EQ(GetStreamTimestampFromSeconds(65537), 65536u);

	EXPECT_FLOAT_EQ(GetStreamTimestampMS(98304), 1500.0f);
	EXPECT_FLOAT_EQ(GetStreamTimestampMS(0xFFFFFFFF), 65535000.0f + 65535.0f * 1000.0f / 65536.0f);
	EXPECT_FLOAT_EQ(GetStreamTimestampSeconds(98304), 1.5f);
	EXPECT_FLOAT_EQ(GetStreamTimestampSeconds(0xFFFF8000), 65535.5f);
}

TEST(StreamClock, DeltasAndOrderAcrossTheWrap)
{
	const uint32 a = 65535u * 65536u; // 65535.0 s
	const uint32 b = 65536u;          // 1.0 s, two seconds later across the wrap
	struct
	{
		const char *pszName;
		uint32 a, b;
		// The delta is b minus a modulo 2^32, read as signed. At exactly 2^31 it is INT_MIN in
		// both directions, so each time counts as both older and newer.
		int32 nDelta;
		float flDeltaMS;
		bool bOlder, bNewer;
	} rgCases[] = {
		{"across the wrap", a, b, 131072, 2000.0f, true, false},
		{"across the wrap, swapped", b, a, -131072, -2000.0f, false, true},
		{"equal", a, a, 0, 0.0f, false, false},
		{"2^31 apart", 0, 0x80000000u, INT_MIN, -32768000.0f, true, true},
		{"2^31 apart, swapped", 0x80000000u, 0, INT_MIN, -32768000.0f, true, true},
		{"one tick", 0xFFFFFFFFu, 0, 1, 1000.0f / 65536.0f, true, false},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		EXPECT_EQ(GetStreamTimestampDelta(c.a, c.b), c.nDelta);
		EXPECT_FLOAT_EQ(GetStreamTimestampDeltaMS(c.a, c.b), c.flDeltaMS);
		EXPECT_EQ(StreamTimestampIsOlder(c.a, c.b), c.bOlder);
		EXPECT_EQ(StreamTimestampIsNewer(c.a, c.b), c.bNewer);
	}
}

static uint32 MonotonicNow()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// The seconds are widened before multiplying, and the final cast drops whole multiples of
	// 65536 s, as the timestamps do.
	return uint32(uint64(ts.tv_sec) * 65536 + uint64(ts.tv_nsec) * 65536 / 1000000000);
}

TEST(StreamClock, ReadsTheMonotonicClock)
{
	ASSERT_FALSE(BFakeStreamTimestampActive());
	const uint32 unBefore = MonotonicNow();
	const uint32 unNow = GetStreamTimestamp();
	const uint32 unAfter = MonotonicNow();
	// Equal ticks pass, and the wrap-aware comparisons hold even if the counter wraps between the
	// readings.
	EXPECT_FALSE(StreamTimestampIsOlder(unNow, unBefore));
	EXPECT_FALSE(StreamTimestampIsNewer(unNow, unAfter));
}

TEST(StreamClock, FakeNowStandsInForTheClockUntilCleared)
{
	{
		CScopedFakeStreamTimestamp fake(0xFFFFFF00u);
		EXPECT_TRUE(BFakeStreamTimestampActive());
		EXPECT_EQ(GetStreamTimestamp(), 0xFFFFFF00u);
		EXPECT_EQ(GetStreamTimestamp(), 0xFFFFFF00u);
		// 0xFFFFFF00 + 0x200 passes 2^32 and leaves 0x100.
		fake.Advance(0x200);
		EXPECT_EQ(GetStreamTimestamp(), 0x100u);
		fake.AdvanceMS(1500);
		EXPECT_EQ(GetStreamTimestamp(), 0x100u + 98304u);
		fake.Set(0);
		EXPECT_EQ(GetStreamTimestamp(), 0u); // 0 is an ordinary fake value too
	}
	EXPECT_FALSE(BFakeStreamTimestampActive());
	AdvanceFakeStreamTimestamp(5); // no fake clock: nothing to advance
	EXPECT_FALSE(BFakeStreamTimestampActive());
	const uint32 unBefore = MonotonicNow();
	EXPECT_FALSE(StreamTimestampIsOlder(GetStreamTimestamp(), unBefore));
}
