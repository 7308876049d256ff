#include "foundation/devicepath.h"

#include <benchmark/benchmark.h>

static void BM_DevicePath(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(DevicePath("/mnt/config/system/volume.txt"));
}
BENCHMARK(BM_DevicePath);
