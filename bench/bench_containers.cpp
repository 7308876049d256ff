/*
 * Times CUtlHashMap and CUtlVector against std::unordered_map and std::vector, and checks that a
 * reused CUtlBuffer stops reallocating. Both halves of a pair run the same loop over the same keys
 * or counts, so their rows compare directly. The insert and append loops build a new container in
 * each iteration, which puts growth and destruction into the time; the find loops fill the map
 * once beforehand and time lookups alone.
 */
#include "foundation/utlbuffer.h"
#include "foundation/utlhashmap.h"
#include "foundation/utlvector.h"

#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

// The fixed seed gives both maps the same keys in every run. Keys may be negative, and nothing
// removes duplicates, so a map can end up with slightly fewer entries than n.
static std::vector<int> RandomKeys(int n)
{
	std::mt19937 rng(7);
	std::vector<int> keys(static_cast<size_t>(n));
	for (int &k : keys)
		k = int(rng());
	return keys;
}

static void BM_HashMapInsert_Utl(benchmark::State &state)
{
	const std::vector<int> keys = RandomKeys(int(state.range(0)));
	for (auto _ : state)
	{
		CUtlHashMap<int, int> map;
		for (int k : keys)
			map.Insert(k, k);
		benchmark::DoNotOptimize(map.Count());
	}
	state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(BM_HashMapInsert_Utl)->Arg(1000)->Arg(100000);

static void BM_HashMapInsert_Std(benchmark::State &state)
{
	const std::vector<int> keys = RandomKeys(int(state.range(0)));
	for (auto _ : state)
	{
		std::unordered_map<int, int> map;
		for (int k : keys)
			map[k] = k;
		benchmark::DoNotOptimize(map.size());
	}
	state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(BM_HashMapInsert_Std)->Arg(1000)->Arg(100000);

static void BM_HashMapFind_Utl(benchmark::State &state)
{
	const std::vector<int> keys = RandomKeys(int(state.range(0)));
	CUtlHashMap<int, int> map;
	for (int k : keys)
		map.Insert(k, k);
	for (auto _ : state)
	{
		// Summing the results keeps the lookups from being optimised away; 64 bits hold 100000 int
		// values without overflow.
		int64_t sum = 0;
		for (int k : keys)
			sum += map.Find(k);
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(BM_HashMapFind_Utl)->Arg(1000)->Arg(100000);

static void BM_HashMapFind_Std(benchmark::State &state)
{
	const std::vector<int> keys = RandomKeys(int(state.range(0)));
	std::unordered_map<int, int> map;
	for (int k : keys)
		map[k] = k;
	// Every key looked up was inserted above, so find never returns end() and its result can be
	// dereferenced unchecked.
	for (auto _ : state)
	{
		int64_t sum = 0;
		for (int k : keys)
			sum += map.find(k)->second;
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * int64_t(keys.size()));
}
BENCHMARK(BM_HashMapFind_Std)->Arg(1000)->Arg(100000);

static void BM_VectorAppend_Utl(benchmark::State &state)
{
	const int n = int(state.range(0));
	for (auto _ : state)
	{
		// No capacity is reserved, here or in the std variant, so the cost of repeated growth is
		// part of the figure.
		CUtlVector<int> v;
		for (int i = 0; i < n; ++i)
			v.AddToTail(i);
		benchmark::DoNotOptimize(v.Base());
	}
	state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorAppend_Utl)->Arg(1000)->Arg(100000);

static void BM_VectorAppend_Std(benchmark::State &state)
{
	const int n = int(state.range(0));
	for (auto _ : state)
	{
		std::vector<int> v;
		for (int i = 0; i < n; ++i)
			v.push_back(i);
		benchmark::DoNotOptimize(v.data());
	}
	state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VectorAppend_Std)->Arg(1000)->Arg(100000);

// One video frame assembled from 1200-byte pieces up to 200 KB, the buffer
// reused with Clear: after the first frame nothing is reallocated.
static void BM_BufferFrameAssembly(benchmark::State &state)
{
	const int nPiece = 1200;
	const int nFrame = 200 * 1024;
	std::vector<unsigned char> piece(nPiece, 0x5A);
	CUtlBuffer buf;
	// Starts at -1 so that the first frame's allocation brings it to 0 and only later changes
	// count.
	int64_t nReallocs = -1;
	const unsigned char *pLastBase = nullptr;
	int32 nLastCapacity = 0;
	for (auto _ : state)
	{
		buf.Clear();
		// 204800 bytes take 170 full pieces (204000 bytes) and a last one of 800.
		for (int nDone = 0; nDone < nFrame; nDone += nPiece)
			buf.Put(piece.data(), nDone + nPiece <= nFrame ? nPiece : nFrame - nDone);
		// Checked once per frame, so several growth steps within one frame count as one. Capacity
		// is compared too because a buffer can grow without its address changing.
		if (buf.Base() != pLastBase || buf.Capacity() != nLastCapacity)
		{
			++nReallocs;
			pLastBase = buf.Base();
			nLastCapacity = buf.Capacity();
		}
		benchmark::DoNotOptimize(buf.Base());
	}
	state.SetBytesProcessed(state.iterations() * int64_t(nFrame));
	state.counters["steady_reallocs"] = double(nReallocs);
	state.counters["capacity"] = double(buf.Capacity());
}
BENCHMARK(BM_BufferFrameAssembly);
