#pragma once
// The stream clock: unsigned 32-bit 16.16 fixed-point seconds of the monotonic clock.
// It wraps every 65536 s; differences and comparisons are taken modulo 2^32 and read as
// signed, so two timestamps compare correctly while they are less than 2^31 units apart.
// 0 is an ordinary value. Everything here is free of shared state except the test clock.
#include "foundation/basetypes.h"

// Now on the stream clock (or the test clock while one is set).
uint32 GetStreamTimestamp();

// floor(n * 65536 / 10^9) for every 32-bit n, without a 64-bit division.
uint32 Mul65536Div1000000000(uint32 n);

// A duration as a timestamp difference.
uint32 GetStreamTimestampFromSeconds(uint32 unSeconds);
uint32 GetStreamTimestampFromMS(uint32 unMS);

// A timestamp (or a non-negative difference) in float seconds or milliseconds.
float GetStreamTimestampSeconds(uint32 unTimestamp);
float GetStreamTimestampMS(uint32 unTimestamp);

// b - a as a signed 32-bit number of 1/65536 s, and the same in float milliseconds.
int32 GetStreamTimestampDelta(uint32 a, uint32 b);
float GetStreamTimestampDeltaMS(uint32 a, uint32 b);

// a lies before b / a lies after b. Both are true for arguments exactly 2^31 apart.
bool StreamTimestampIsOlder(uint32 a, uint32 b);
bool StreamTimestampIsNewer(uint32 a, uint32 b);

#ifdef PONTIS_TEST_HOOKS
// Test clock. While set, GetStreamTimestamp returns the fake "now" instead of reading the
// monotonic clock, so timeouts and the 65536 s wrap can be tested without sleeping.
// Process-wide and thread-safe; tests that set it clear it when they end (or use the scope).
void SetFakeStreamTimestamp(uint32 unNow);
void AdvanceFakeStreamTimestamp(uint32 unDelta); // only while a fake "now" is set
void ClearFakeStreamTimestamp();
bool BFakeStreamTimestampActive();

// Sets the fake "now" for the lifetime of the object, then goes back to the real clock.
class CScopedFakeStreamTimestamp
{
public:
	explicit CScopedFakeStreamTimestamp(uint32 unNow) { SetFakeStreamTimestamp(unNow); }
	~CScopedFakeStreamTimestamp() { ClearFakeStreamTimestamp(); }
	CScopedFakeStreamTimestamp(const CScopedFakeStreamTimestamp &) = delete;
	CScopedFakeStreamTimestamp &operator=(const CScopedFakeStreamTimestamp &) = delete;

	void Set(uint32 unNow) { SetFakeStreamTimestamp(unNow); }
	void Advance(uint32 unDelta) { AdvanceFakeStreamTimestamp(unDelta); }
	void AdvanceMS(uint32 unMS) { AdvanceFakeStreamTimestamp(GetStreamTimestampFromMS(unMS)); }
};
#endif
