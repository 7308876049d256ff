#include "streaming/common/streamclock.h"

#include <atomic>
#include <time.h>

#ifdef PONTIS_TEST_HOOKS
// Bit 32 set: a fake "now" is active and sits in the low 32 bits. One word, so readers
// never see the flag without its value.
static std::atomic<uint64> s_unFakeNow{0};
static constexpr uint64 k_unFakeActive = uint64(1) << 32;

void SetFakeStreamTimestamp(uint32 unNow)
{
	s_unFakeNow.store(k_unFakeActive | unNow, std::memory_order_relaxed);
}

void AdvanceFakeStreamTimestamp(uint32 unDelta)
{
	uint64 unCur = s_unFakeNow.load(std::memory_order_relaxed);
	while ((unCur & k_unFakeActive) &&
	       !s_unFakeNow.compare_exchange_weak(unCur, k_unFakeActive | uint32(uint32(unCur) + unDelta),
	                                          std::memory_order_relaxed))
	{
	}
}

void ClearFakeStreamTimestamp()
{
	s_unFakeNow.store(0, std::memory_order_relaxed);
}

bool BFakeStreamTimestampActive()
{
	return (s_unFakeNow.load(std::memory_order_relaxed) & k_unFakeActive) != 0;
}
#endif

uint32 GetStreamTimestamp()
{
#ifdef PONTIS_TEST_HOOKS
	uint64 unFake = s_unFakeNow.load(std::memory_order_relaxed);
	if (unFake & k_unFakeActive)
		return uint32(unFake);
#endif
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint32(uint64(ts.tv_sec) << 16) + Mul65536Div1000000000(uint32(ts.tv_nsec));
}

uint32 Mul65536Div1000000000(uint32 n)
{
	// n * C / 2^63 with C = ceil(2^79 / 10^9) = 2305843009 * 2^18 + 56019; the error of C
	// is too small to move any 32-bit n across an integer.
	const uint64 p = uint64(n) * 2305843009u;
	const uint64 q = uint64(n) * 56019u;
	const uint64 unLow = ((p & ((uint64(1) << 45) - 1)) << 18) + q;
	return uint32((p >> 45) + (unLow >> 63));
}

uint32 GetStreamTimestampFromSeconds(uint32 unSeconds)
{
	return unSeconds << 16;
}

uint32 GetStreamTimestampFromMS(uint32 unMS)
{
	return (((unMS / 1000) % 65536) << 16) + (unMS % 1000) * 65536 / 1000;
}

float GetStreamTimestampSeconds(uint32 unTimestamp)
{
	return float(unTimestamp >> 16) + float(unTimestamp & 0xFFFF) / 65536.0f;
}

float GetStreamTimestampMS(uint32 unTimestamp)
{
	return float((unTimestamp >> 16) * 1000u) + float(unTimestamp & 0xFFFF) * 1000.0f / 65536.0f;
}

int32 GetStreamTimestampDelta(uint32 a, uint32 b)
{
	return int32(b - a);
}

float GetStreamTimestampDeltaMS(uint32 a, uint32 b)
{
	const uint32 unDiff = b - a;
	if (int32(unDiff) >= 0)
		return GetStreamTimestampMS(unDiff);
	// Negated unsigned, so the most negative difference stays defined.
	return -GetStreamTimestampMS(0u - unDiff);
}

bool StreamTimestampIsOlder(uint32 a, uint32 b)
{
	return int32(a - b) < 0;
}

bool StreamTimestampIsNewer(uint32 a, uint32 b)
{
	return int32(b - a) < 0;
}
