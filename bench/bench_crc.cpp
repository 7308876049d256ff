// CRC-32 and CRC-32C (the kernels chosen at run time, and the table kernel) against zlib's
// crc32 on the same buffers.
#include "foundation/checksum_crc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

// Repeatable, non-constant contents: the bytes start 17, 148, 23 (279 modulo 256). As 131 is odd,
// all 256 values occur before the pattern repeats.
static std::vector<uint8> MakeBuffer(size_t cub)
{
	std::vector<uint8> buf(cub);
	for (size_t i = 0; i < cub; ++i)
		buf[i] = uint8(i * 131 + 17);
	return buf;
}

// The buffer is filled before the timed loop, and DoNotOptimize keeps the otherwise unused
// checksum from being discarded.
static void BM_CRC32_Ours(benchmark::State &state)
{
	const std::vector<uint8> buf = MakeBuffer(size_t(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(CRC32_ProcessSingleBuffer(buf.data(), int32(buf.size())));
	state.SetBytesProcessed(int64(state.iterations()) * state.range(0));
}

// zlib takes 0 as the starting value and does the inversions itself, unlike the table kernel
// below, which is handed 0xFFFFFFFF.
static void BM_CRC32_Zlib(benchmark::State &state)
{
	const std::vector<uint8> buf = MakeBuffer(size_t(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32(0L, buf.data(), uInt(buf.size())));
	state.SetBytesProcessed(int64(state.iterations()) * state.range(0));
}

static void BM_CRC32C_Ours(benchmark::State &state)
{
	const std::vector<uint8> buf = MakeBuffer(size_t(state.range(0)));
	for (auto _ : state)
		benchmark::DoNotOptimize(CRC32PolyC_ProcessSingleBuffer(buf.data(), int32(buf.size())));
	state.SetBytesProcessed(int64(state.iterations()) * state.range(0));
}

static void BM_CRC32_Table(benchmark::State &state)
{
	const std::vector<uint8> buf = MakeBuffer(size_t(state.range(0)));
	for (auto _ : state)
	{
		// The kernel updates c through the pointer, so it is seeded again for each pass; otherwise
		// a pass would continue from the previous result.
		uint32 c = 0xFFFFFFFFu;
		CRC32_ProcessBuffer_Internal_SliceBy4(&c, buf.data(), int32(buf.size()), s_rgCRCTable_Standard);
		benchmark::DoNotOptimize(c);
	}
	state.SetBytesProcessed(int64(state.iterations()) * state.range(0));
}

// Same kernel and seed as BM_CRC32_Table; only the table passed in differs.
static void BM_CRC32C_Table(benchmark::State &state)
{
	const std::vector<uint8> buf = MakeBuffer(size_t(state.range(0)));
	for (auto _ : state)
	{
		uint32 c = 0xFFFFFFFFu;
		CRC32_ProcessBuffer_Internal_SliceBy4(&c, buf.data(), int32(buf.size()), s_rgCRCTable_Castagnoli);
		benchmark::DoNotOptimize(c);
	}
	state.SetBytesProcessed(int64(state.iterations()) * state.range(0));
}

// All five run on the same three sizes: at 64 bytes the fixed cost per call weighs most, at 65536
// the throughput of the inner loop.
BENCHMARK(BM_CRC32_Ours)->Arg(64)->Arg(1200)->Arg(65536);
BENCHMARK(BM_CRC32_Table)->Arg(64)->Arg(1200)->Arg(65536);
BENCHMARK(BM_CRC32_Zlib)->Arg(64)->Arg(1200)->Arg(65536);
BENCHMARK(BM_CRC32C_Ours)->Arg(64)->Arg(1200)->Arg(65536);
BENCHMARK(BM_CRC32C_Table)->Arg(64)->Arg(1200)->Arg(65536);
