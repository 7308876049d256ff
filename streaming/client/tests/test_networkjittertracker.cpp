/*
 * Feeds a tracker frames with a chosen gap between timestamp and receive event, and checks the
 * delay it derives and which frames it calls ready. The results follow the mean plus twice the
 * sample deviation of a full window, cut to whole milliseconds; a later window is averaged with
 * the estimate before it unless that is 0. Until the first window fills, the estimate stays 0.
 * Readiness compares the stream clock, which the tests set, with a frame's timestamp.
 */
#include "streaming/client/networkjittertracker.h"
#include "streaming/common/streamclock.h"
#include "testing/transporttest.h"

#include <cmath>
#include <vector>

namespace
{

// 80 s on the clock, so a receive time set before it does not wrap below zero.
constexpr uint32 k_unFrameTimestamp = 0x00500000;

// Stream-clock ticks of at least flMS milliseconds (the clock's unit is 1/65536 s).
uint32 TicksAtLeast(double flMS)
{
	// Rounded up so that truncation cannot lose a millisecond: 10 ms is 655.36 ticks, and 655
	// would read as 9.
	return uint32(std::ceil(flMS * 65536.0 / 1000.0));
}
uint32 TicksBelow(double flMS)
{
	return uint32(std::floor(flMS * 65536.0 / 1000.0));
}

// One received frame whose receive event lies flDelayMS after its timestamp
// (negative: before it).
void Feed(CNetworkJitterTracker &tracker, double flDelayMS)
{
	CFastFrameStats stats;
	const uint32 unDelay = TicksAtLeast(std::fabs(flDelayMS));
	const uint32 unRecv = flDelayMS < 0 ? k_unFrameTimestamp - unDelay : k_unFrameTimestamp + unDelay;
	stats.SetEventTimestamp(k_EStreamFrameEventRecv, unRecv);
	tracker.Update(&stats, k_unFrameTimestamp);
}

void FeedN(CNetworkJitterTracker &tracker, int n, double flDelayMS)
{
	for (int i = 0; i < n; ++i)
		Feed(tracker, flDelayMS);
}

TEST(NetworkJitterTracker, EveryFrameIsReadyBeforeTheFirstFullWindow)
{
	CTestStreamClock clock(0x01000000);
	CNetworkJitterTracker tracker("Video", 60);
	EXPECT_STREQ(tracker.GetName(), "Video");
	FeedN(tracker, 59, 30.0);
	EXPECT_EQ(tracker.GetDeliveryDelay(), 0);
	EXPECT_TRUE(tracker.BReady(clock.Now()));
	EXPECT_TRUE(tracker.BReady(clock.Now() + TicksAtLeast(500))) << "also a frame from the future";
}

// One full window of delays and the estimate expected after it. The windows of a case share a
// tracker, so earlier ones affect the result.
struct Window_t
{
	std::vector<double> vecSamples;
	int32 nExpectedDelay;
};

TEST(NetworkJitterTracker, EstimateTable)
{
	// Half the window at mean - a, half at mean + a gives a sample deviation of
	// a * sqrt(60 / 59).
	std::vector<double> vecSpread;
	const double flA = 2.2 * std::sqrt(59.0 / 60.0);
	for (int i = 0; i < 30; ++i)
	{
		vecSpread.push_back(10.7 - flA);
		vecSpread.push_back(10.7 + flA);
	}
	std::vector<double> vecJustUnder(59, 0.0);
	// Mean 2.5 plus twice 19.36 gives 41.2, so 41.
	vecJustUnder.push_back(149.99);
	const struct
	{
		const char *pszName;
		std::vector<Window_t> vecWindows;
	} rgCases[] = {
	    {"10 then 20 ms", {{std::vector<double>(60, 10.0), 10}, {std::vector<double>(60, 20.0), 15}}},
	    {"mean 10.7, deviation 2.2: 15.1 truncated", {{vecSpread, 15}}},
	    {"estimate 1, a window of 0 ms, then 20 ms directly",
	     {{std::vector<double>(60, 1.0), 1}, {std::vector<double>(60, 0.0), 0}, {std::vector<double>(60, 20.0), 20}}},
	    // One sample x among zeros: mean x / 60, deviation x / sqrt (60).
	    {"a sample just under 150 ms counts", {{vecJustUnder, 41}}},
	};
	for (const auto &c : rgCases)
	{
		SCOPED_TRACE(c.pszName);
		CNetworkJitterTracker tracker("Video", 60);
		for (const Window_t &w : c.vecWindows)
		{
			for (double flDelay : w.vecSamples)
				Feed(tracker, flDelay);
			EXPECT_EQ(tracker.GetDeliveryDelay(), w.nExpectedDelay);
		}
	}
}

TEST(NetworkJitterTracker, NegativeSamplesAreNotCounted)
{
	CNetworkJitterTracker tracker("Audio", 100);
	FeedN(tracker, 99, 10.0);
	// Had these counted, the first would have filled the window of 100.
	FeedN(tracker, 20, -5.0);
	EXPECT_EQ(tracker.GetDeliveryDelay(), 0);
	Feed(tracker, 10.0);
	EXPECT_EQ(tracker.GetDeliveryDelay(), 10);
}

TEST(NetworkJitterTracker, SampleAbove150msStartsTheWindowAgainAndKeepsTheEstimate)
{
	CNetworkJitterTracker tracker("Video", 60);
	FeedN(tracker, 60, 10.0);
	ASSERT_EQ(tracker.GetDeliveryDelay(), 10);
	FeedN(tracker, 59, 100.0);
	Feed(tracker, 150.5);
	EXPECT_EQ(tracker.GetDeliveryDelay(), 10);
	// The 59 samples of 100 ms are gone: a fresh window of 20 ms gives (10 + 20) / 2.
	FeedN(tracker, 59, 20.0);
	// Still 10, so the 150.5 ms sample did not count towards the new window either.
	EXPECT_EQ(tracker.GetDeliveryDelay(), 10);
	Feed(tracker, 20.0);
	EXPECT_EQ(tracker.GetDeliveryDelay(), 15);
}

TEST(NetworkJitterTracker, FrameIsReadyOnceItHasWaitedTheDelay)
{
	CTestStreamClock clock(0x01000000);
	CNetworkJitterTracker tracker("Video", 60);
	FeedN(tracker, 60, 40.0);
	ASSERT_EQ(tracker.GetDeliveryDelay(), 40);
	EXPECT_FALSE(tracker.BReady(clock.Now() - TicksBelow(39.9)));
	EXPECT_FALSE(tracker.BReady(clock.Now() - TicksBelow(40.0)));
	EXPECT_TRUE(tracker.BReady(clock.Now() - TicksAtLeast(40.0)));
	EXPECT_TRUE(tracker.BReady(clock.Now() - TicksAtLeast(1000.0)));
	// A frame from the future has to wait once there is a delay, unlike before the first window.
	EXPECT_FALSE(tracker.BReady(clock.Now() + TicksAtLeast(40.0)));
	// Across the clock's wrap.
	clock.Set(TicksAtLeast(10.0));
	// The age is 656 + 1967 = 2623 ticks, just over the 2622 that 40 ms needs; with 29 ms it is
	// 2557. Unsigned subtraction keeps this right across the wrap.
	EXPECT_TRUE(tracker.BReady(0u - TicksAtLeast(30.0)));
	EXPECT_FALSE(tracker.BReady(0u - TicksAtLeast(29.0)));
}

TEST(NetworkJitterTracker, WindowThatCouldNeverFillBecomesOneSample)
{
	CNetworkJitterTracker tracker("Audio", 0);
	Feed(tracker, 12.0);
	// A single sample has no deviation to add, so the estimate is the sample itself.
	EXPECT_EQ(tracker.GetDeliveryDelay(), 12);
}

TEST(NetworkJitterTracker, MissingStatsChangeNothing)
{
	// A window of one would complete on the first sample counted.
	CNetworkJitterTracker tracker("Video", 1);
	tracker.Update(nullptr, k_unFrameTimestamp);
	EXPECT_EQ(tracker.GetDeliveryDelay(), 0);
}

} // namespace
