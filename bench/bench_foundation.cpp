/*
 * Times DevicePath on one fixed path, and three ways to format the same text: D_snprintf and
 * snprintf into a 64-byte stack buffer, and CUtlString::Format on one string kept across passes.
 * Results go through DoNotOptimize, so the compiler can't drop the calls.
 */
#include "foundation/devicepath.h"

#include <benchmark/benchmark.h>

static void BM_DevicePath(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(DevicePath("/mnt/config/system/volume.txt"));
}
BENCHMARK(BM_DevicePath);

#include "foundation/strtools.h"
#include "foundation/utlstring.h"

static void BM_D_snprintf(benchmark::State &state)
{
	char buf[64];
	// Counts up so that the formatted number changes on each pass.
	int i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(D_snprintf(buf, sizeof(buf), "frame %d of %s at %.2f ms", ++i, "video", 16.67));
}
BENCHMARK(BM_D_snprintf);

static void BM_CUtlStringFormat(benchmark::State &state)
{
	CUtlString s;
	int i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(s.Format("frame %d of %s at %.2f ms", ++i, "video", 16.67));
}
BENCHMARK(BM_CUtlStringFormat);

static void BM_std_snprintf(benchmark::State &state)
{
	char buf[64];
	int i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(snprintf(buf, sizeof(buf), "frame %d of %s at %.2f ms", ++i, "video", 16.67));
}
BENCHMARK(BM_std_snprintf);
