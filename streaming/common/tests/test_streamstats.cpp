/*
 * Checks the sliding-window statistics of a stream connection against figures worked out by hand.
 * Time is a 32-bit tick count with 65536 ticks to the second, so 1 ms is about 65 ticks and
 * differences must survive the wrap. The first test drives a sample queue alone through a counting
 * accumulator; the later ones feed traffic, losses and echoed timestamps in and read back bitrate,
 * loss, round trip and clock offset. Every time is passed in as an argument, so no test has to
 * wait.
 */
#include "streaming/common/streamstats.h"

#include <gtest/gtest.h>

namespace
{
// Counts what the queue tells its accumulator.
struct CountingAccumulator
{
	int64 m_nSum = 0;
	int32 m_nLastCount = 0;
	int32 m_nRemoved = 0;
	// The count already includes the new sample and excludes those that expired to make way for
	// it.
	void OnSampleAdded(const int32 *p, int32 n)
	{
		m_nSum += *p;
		m_nLastCount = n;
	}
	// Subtracting here keeps the sum equal to that of the samples still queued.
	void OnSampleRemoved(const int32 *p)
	{
		m_nSum -= *p;
		++m_nRemoved;
	}
};

TEST(StreamSampleQueue, SamplesExpireOnlyBeyondTheLifetime)
{
	// A lifetime of 3 s is 196608 ticks: a sample exactly that old stays, one tick more drops it.
	// 0xFFFFFFFF puts the second sample one tick before the first, which then counts as hugely old
	// because ages are unsigned.
	struct Case_t
	{
		uint32 unLater; // ticks after the first sample
		int32 nCount;   // samples left after the second one
	} cases[] = {{196608, 2}, {196609, 1}, {0, 2}, {0xFFFFFFFF, 1}};
	for (const Case_t &c : cases)
	{
		CountingAccumulator acc;
		CStreamSampleQueue<CountingAccumulator, int32, 3, false> q(&acc);
		// Starting 65536 ticks below the wrap makes the 196608 case end at 0x20000, past zero.
		q.AddSample(10, 0xFFFF0000);
		q.AddSample(5, 0xFFFF0000 + c.unLater);
		EXPECT_EQ(q.GetCount(), c.nCount) << c.unLater;
		EXPECT_EQ(acc.m_nSum, c.nCount == 2 ? 15 : 5);
		EXPECT_EQ(acc.m_nLastCount, c.nCount);
	}

	CountingAccumulator acc;
	CStreamSampleQueue<CountingAccumulator, int32, 3, true> q(&acc);
	EXPECT_EQ(q.GetSampleLifetime(), 3);
	// With 1 s, the sample at 0 survives the addition at 65536 and goes at 65537, when it is 65537
	// ticks old.
	q.SetSampleLifetime(1);
	q.AddSample(1, 0);
	q.AddSample(2, 65536);
	q.AddSample(3, 65537);
	EXPECT_EQ(q.GetCount(), 2);
	EXPECT_EQ(acc.m_nRemoved, 1);
	q.RemoveOldSamples(65537 + 65537);
	EXPECT_EQ(q.GetCount(), 0);
	EXPECT_EQ(acc.m_nSum, 0);
}

TEST(StreamConnectionStats, Figures)
{
	const uint32 t0 = 0x100000;
	{
		CStreamConnectionStats::PingStats ping;
		ping.AddSample(0, t0);
		ping.AddSample(32768, t0 + 100);
		// The mean of 0 and 32768 is 16384 ticks, a quarter of a second.
		EXPECT_FLOAT_EQ(ping.GetRTT(), 250.0f);
	}
	{
		CStreamConnectionStats stats(t0);
		for (int i = 0; i < 3; ++i)
			stats.RecordOutgoingData(t0 + uint32(i) * 65536, 1000);
		// 3000 bytes are 24000 bits, spread over the 3 s window.
		EXPECT_FLOAT_EQ(stats.GetOutgoingBitrate(), 8000.0f);
		EXPECT_FLOAT_EQ(stats.GetIncomingBitrate(), 0.0f);
	}
	{
		CStreamConnectionStats stats(t0);
		// With nothing recorded the loss is 0, not a division by zero.
		EXPECT_FLOAT_EQ(stats.GetPacketLossPercentage(), 0.0f);
		for (int i = 0; i < 97; ++i)
			stats.RecordIncomingData(t0, 100);
		stats.RecordPacketStats(t0, 3, true);
		// 3 lost out of 97 received plus 3 lost.
		EXPECT_FLOAT_EQ(stats.GetPacketLossPercentage(), 3.0f);
		EXPECT_FLOAT_EQ(stats.GetIncomingBitrate(), 97 * 100 * 8 / 3.0f);
	}
	{
		// Value read later is the one of the last addition.
		CStreamConnectionStats stats(t0);
		stats.RecordPacketStats(t0, 1, true);
		stats.RecordIncomingData(t0 + 4 * 65536, 10);
		// The loss is 4 s old when the packet arrives, so it has left the window.
		EXPECT_FLOAT_EQ(stats.GetPacketLossPercentage(), 0.0f);
	}
}

// ProcessTimestamp(echo, remote send, local receive), step by step.
TEST(StreamConnectionStats, RoundTripAndOffset)
{
	const uint32 t0 = 0x200000;
	struct Step_t
	{
		uint32 unEcho, unRemoteSend, unRecv;
		int32 nPingCount, nOffsetCount;
		// The packet round trip moves halfway to each new value: 585, then (585 + 600) / 2 = 592,
		// then (592 + 700) / 2 = 646.
		uint32 unMinRTT, unPacketRTT;
		// Mean of the offset samples, each being remote send minus echo minus half the signed
		// round trip: 5000 - 50 = 4950. An echo 100 ticks in the future gives 900 + 50 = 950,
		// though its round trip counts as 0.
		int32 nOffset;
	};
	struct Case_t
	{
		const char *pszName;
		std::vector<Step_t> steps;
	} cases[] = {
	    // The minimum may creep at the first larger round trip after creation.
	    {"packet round trip 100 then 301",
	     {{t0, t0 + 5000, t0 + 100, 1, 1, 100, 100, 4950}, {t0 + 1000, t0 + 5000, t0 + 1301, 2, 1, 165, 200, 4950}}},
	    {"echo more than 2 ms older than the last is ignored",
	     {{t0, t0, t0 + 100, 1, 1, 100, 100, -50},
	      {t0 - 131, t0, t0 + 200, 1, 1, 100, 100, -50},
	      {t0 - 130, t0, t0 + 200, 2, 1, 165, 215, -50}}},
	    {"within 1 ms of the minimum gives an offset sample",
	     {{t0, t0, t0 + 585, 1, 1, 585, 585, -292},
	      {t0 + 10, t0 + 10, t0 + 10 + 600, 2, 2, 650, 592, -296},
	      {t0 + 20, t0 + 20, t0 + 20 + 700, 3, 3, 650, 646, -314},
	      {t0 + 30, t0 + 30, t0 + 30 + 716, 4, 3, 650, 681, -314}}},
	    {"echo newer than the receive time",
	     {{t0 + 100, t0 + 1000, t0, 1, 1, 0, 0, 950}}},
	};
	for (const Case_t &c : cases)
	{
		CStreamConnectionStats stats(t0);
		int i = 0;
		for (const Step_t &s : c.steps)
		{
			stats.ProcessTimestamp(s.unEcho, s.unRemoteSend, s.unRecv);
			EXPECT_EQ(stats.GetPingStats().GetCount(), s.nPingCount) << c.pszName << " step " << i;
			EXPECT_EQ(stats.GetTimeOffsetStats().GetCount(), s.nOffsetCount) << c.pszName << " step " << i;
			EXPECT_EQ(stats.GetMinRTT(), s.unMinRTT) << c.pszName << " step " << i;
			EXPECT_EQ(stats.GetPacketRTT(), s.unPacketRTT) << c.pszName << " step " << i;
			EXPECT_EQ(stats.GetRemoteTimestampOffset(), s.nOffset) << c.pszName << " step " << i;
			++i;
		}
	}
}

TEST(StreamConnectionStats, MinimumCreepsAtMostEvery250ms)
{
	const uint32 t0 = 0x300000;
	CStreamConnectionStats stats(t0);
	stats.ProcessTimestamp(t0, t0, t0 + 650); // minimum 650, creep time still t0
	EXPECT_EQ(stats.GetMinRTT(), 650u);
	// Larger round trip after the creep time: up by 1 ms, next creep 250 ms later.
	uint32 unRecv = t0 + 251 * 65;
	stats.ProcessTimestamp(unRecv - 800, unRecv, unRecv);
	EXPECT_EQ(stats.GetMinRTT(), 715u);
	// Again before the next creep time: unchanged.
	unRecv += 100 * 65;
	stats.ProcessTimestamp(unRecv - 800, unRecv, unRecv);
	EXPECT_EQ(stats.GetMinRTT(), 715u);
	// Now 300 * 65 = 19500 ticks after the last creep, more than the 16384 that make 250 ms.
	unRecv += 200 * 65;
	stats.ProcessTimestamp(unRecv - 800, unRecv, unRecv);
	EXPECT_EQ(stats.GetMinRTT(), 780u);
	// A new smaller round trip takes over at once.
	unRecv += 10;
	stats.ProcessTimestamp(unRecv - 300, unRecv, unRecv);
	EXPECT_EQ(stats.GetMinRTT(), 300u);
}

TEST(StreamConnectionStats, RemoteAndLocalTimestampsInvert)
{
	const uint32 t0 = 0xFFFFFF00; // across the wrap
	CStreamConnectionStats stats(t0);
	stats.ProcessTimestamp(t0, t0 - 70000, t0 + 40);
	EXPECT_EQ(stats.GetRemoteTimestampOffset(), -70020);
	for (uint32 t : {0u, 1u, t0, 0x7FFFFFFFu})
	{
		// Both conversions wrap modulo 2^32, so 0 and 1 also come back unchanged.
		EXPECT_EQ(stats.GetLocalTimestamp(stats.GetRemoteTimestamp(t)), t);
		EXPECT_EQ(stats.GetRemoteTimestamp(t), t - 70020u);
	}
}

// Huge round trips from a broken peer must not wrap the running sum of the mean.
TEST(StreamConnectionStats, HugeRoundTripsKeepTheMean)
{
	CStreamConnectionStats::PingStats ping;
	// Three of these add up to more than 32 bits can hold, and one tick apart they all stay in the
	// window.
	ping.AddSample(0x7FFFFFFF, 1000);
	ping.AddSample(0x7FFFFFFF, 1001);
	ping.AddSample(0x7FFFFFFF, 1002);
	EXPECT_FLOAT_EQ(ping.GetRTT(), GetStreamTimestampMS(0x7FFFFFFF));
}
} // namespace
