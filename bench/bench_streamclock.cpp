/*
 * Times the stream clock and the frame statistics report that is stamped in its ticks. The
 * timestamp call and the fixed-point conversion each run beside a plain anchor, and both
 * conversion benchmarks walk the same generated inputs, so their times compare directly. The two
 * report benchmarks start from one scripted run of frames and end in the same serializing helper;
 * one folds the frames into accumulated values, the other saves a record for each frame.
 */
#include "streaming/common/framestats.h"
#include "streaming/common/streamclock.h"
#include "streaming/proto/stream.pb.h"

#include <benchmark/benchmark.h>

#include <time.h>
#include <vector>

static void BM_GetStreamTimestamp(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(GetStreamTimestamp());
}
BENCHMARK(BM_GetStreamTimestamp);

// Anchor: the bare clock read underneath.
static void BM_ClockGettimeAnchor(benchmark::State &state)
{
	timespec ts;
	for (auto _ : state)
	{
		clock_gettime(CLOCK_MONOTONIC, &ts);
		benchmark::DoNotOptimize(ts);
	}
}
BENCHMARK(BM_ClockGettimeAnchor);

// Nanosecond values as the clock produces them.
static std::vector<uint32> NanosecondInputs()
{
	std::vector<uint32> vec(4096);
	uint32 unSeed = 1;
	for (uint32 &n : vec)
	{
		// Unsigned wraparound is part of the generator, and the fixed seed gives the same list on
		// each call. From seed 1 the first state is 1015568748, which the modulo brings below one
		// second as 15568748.
		unSeed = unSeed * 1664525u + 1013904223u;
		n = unSeed % 1000000000u;
	}
	return vec;
}

static void BM_Mul65536Div1000000000(benchmark::State &state)
{
	const std::vector<uint32> vec = NanosecondInputs();
	for (auto _ : state)
	{
		uint32 unSum = 0;
		for (uint32 n : vec)
			unSum += Mul65536Div1000000000(n);
		benchmark::DoNotOptimize(unSum);
	}
	// Counts single conversions, so the rate is per value and not per pass over the 4096 inputs.
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Mul65536Div1000000000);

// Anchor: the plain 64-bit division.
static void BM_Div64Anchor(benchmark::State &state)
{
	const std::vector<uint32> vec = NanosecondInputs();
	uint64 unDivisor = 1000000000;
	benchmark::DoNotOptimize(unDivisor); // keep it a real division, not a multiply
	for (auto _ : state)
	{
		uint32 unSum = 0;
		// Widened before multiplying, since 999999999 * 65536 needs 46 bits. Each quotient is at
		// most 65535, so the sum of 4096 stays below 2^32.
		for (uint32 n : vec)
			unSum += uint32(uint64(n) * 65536 / unDivisor);
		benchmark::DoNotOptimize(unSum);
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(vec.size()));
}
BENCHMARK(BM_Div64Anchor);

// 240 completed video frames (4 s at 60 fps, or one second at 240) with every client event.
static std::vector<CFastFrameStats> ScriptedFrames()
{
	std::vector<CFastFrameStats> vecFrames(240);
	// Starts 65536 ticks before the 32-bit wrap, so the script crosses it: frame 60 starts at
	// 0xFFFFFFF0 and frame 61 at 1076.
	uint32 unStart = 0xFFFF0000u;
	uint32 unLastStart = 0, unLastComplete = 0;
	for (size_t i = 0; i < vecFrames.size(); ++i)
	{
		CFastFrameStats &f = vecFrames[i];
		f.SetFrameID(uint16(i));
		f.SetFrameSize(20000 + int32(i));
		// One frame in four carries input, with marks 1, 5, 9 and so on, never 0.
		if (i % 4 == 0)
		{
			f.SetInputMark(uint16(i + 1));
			f.SetEventTimestamp(k_EStreamInputEventStart, unStart - 2000);
			f.SetEventTimestamp(k_EStreamInputEventSend, unStart - 1900);
			f.SetEventTimestamp(k_EStreamInputEventRecv, unStart - 1500);
		}
		f.SetEventTimestamp(k_EStreamFrameEventStart, unStart);
		f.SetEventTimestamp(k_EStreamFrameEventSend, unStart + 300);
		f.SetEventTimestamp(k_EStreamFrameEventRecv, unStart + 600 + uint32(i % 7) * 10);
		f.SetEventTimestamp(k_EStreamFrameEventDecodeBegin, unStart + 620);
		f.SetEventTimestamp(k_EStreamFrameEventDecodeEnd, unStart + 700);
		f.SetEventTimestamp(k_EStreamFrameEventUploadBegin, unStart + 710);
		f.SetEventTimestamp(k_EStreamFrameEventUploadEnd, unStart + 720);
		f.SetEventTimestamp(k_EStreamFrameEventComplete, unStart + 800);
		// Frames 29, 59 and on to 239 are dropped late, 8 of the 240.
		f.SetFrameResult(i % 30 == 29 ? k_EStreamFrameResultDroppedLate : k_EStreamFrameResultDisplayed);
		// Zero means no earlier frame; no start or completion in this script lands on 0 when it
		// wraps.
		if (unLastStart)
			f.SetLastFrameTimestamp(unLastStart);
		if (unLastComplete)
			f.SetLastDisplayTimestamp(unLastComplete);
		unLastStart = unStart;
		// Only a displayed frame moves this on, so frame 30 refers back to frame 28's completion,
		// while its last start is frame 29's.
		if (f.IsDisplayed())
			unLastComplete = unStart + 800;
		// A second is 65536 ticks, and 65536 / 60 is 1092.27, cut to 1092.
		unStart += 1092; // 60 fps
	}
	return vecFrames;
}

// Sizes first, then the cached-size writer, as the frames do.
static size_t SerializeReport(const CFrameStatsListMsg &msg, std::vector<uint8> *pvecOut)
{
	// This call also caches the nested sizes the writer below relies on, so the message must not
	// change between the two. The buffer only grows, which is why the length is returned
	// separately.
	const size_t cb = msg.ByteSizeLong();
	if (cb > pvecOut->size())
		pvecOut->resize(cb);
	msg.SerializeWithCachedSizesToArray(pvecOut->data());
	benchmark::DoNotOptimize(pvecOut->data());
	return cb;
}

// The once-a-second report: accumulate, calculate, build and serialise the list message.
static void BM_FrameStatsReport240Accumulated(benchmark::State &state)
{
	const std::vector<CFastFrameStats> vecFrames = ScriptedFrames();
	std::vector<uint8> vecOut(4096);
	for (auto _ : state)
	{
		// Accumulator and message are new in each iteration, so their construction and growth are
		// part of the measured cost.
		CFrameStatsAccumulator acc;
		for (const CFastFrameStats &f : vecFrames)
			acc.AddFrameSample(f, CFrameStatsAccumulator::k_ESampleSourceClient);
		acc.AddNetworkSample(12.0f, 15000.0f, 150.0f, 80000.0f, 0.5f);
		acc.Calculate();
		CFrameStatsListMsg msg;
		msg.set_data_type(k_EStreamingVideoData);
		for (int nStat = 0; nStat < k_nFrameAccumulatedStatCount; ++nStat)
		{
			const EFrameAccumulatedStat eStat = static_cast<EFrameAccumulatedStat>(nStat);
			// Statistics without a sample are left out of the message, so its size depends on
			// which events the frames carry.
			if (acc.GetCount(eStat) < 1)
				continue;
			CFrameStatAccumulatedValue *pValue = msg.add_accumulated_stats();
			pValue->set_stat_type(eStat);
			pValue->set_count(acc.GetCount(eStat));
			pValue->set_average(acc.GetAverage(eStat));
			if (acc.GetStdDev(eStat) != 0.0f)
				pValue->set_stddev(acc.GetStdDev(eStat));
		}
		msg.set_latest_frame_id(239);
		SerializeReport(msg, &vecOut);
	}
}
BENCHMARK(BM_FrameStatsReport240Accumulated);

// The same report with one record per frame (the full-statistics switch).
static void BM_FrameStatsReport240Full(benchmark::State &state)
{
	const std::vector<CFastFrameStats> vecFrames = ScriptedFrames();
	// Room for about 273 bytes a frame before the helper has to grow it.
	std::vector<uint8> vecOut(65536);
	for (auto _ : state)
	{
		CFrameStatsListMsg msg;
		msg.set_data_type(k_EStreamingVideoData);
		for (const CFastFrameStats &f : vecFrames)
			f.Save(msg.add_stats(), true, 12345);
		msg.set_latest_frame_id(239);
		// Overwritten in each iteration with the size of the same report, so the last value stands
		// for all.
		state.counters["bytes"] = double(SerializeReport(msg, &vecOut));
	}
}
BENCHMARK(BM_FrameStatsReport240Full);
