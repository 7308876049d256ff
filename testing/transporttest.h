#pragma once
// Base fixture of transport tests: the process-wide transport state (socket manager,
// packet pool, MTU) starts and ends each test in its initial form, and a test fails when
// packet-pool blocks it took are not back once everything it made has been torn down.
#include "streaming/common/streamclock.h"
#include "streaming/common/streampacket.h"
#include "streaming/common/streamsocket.h"

#include <gtest/gtest.h>

class CStreamTransportTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		StreamResetTransportForTest();
		m_nPoolBaseline = CStreamPacket::GetPoolBlocksInUse();
	}
	void TearDown() override
	{
		StreamResetTransportForTest();
		ClearFakeStreamTimestamp();
		EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), m_nPoolBaseline) << "packets leaked by this test";
	}

	int32 m_nPoolBaseline = 0;
};

// The test clock, moved in the units tests think in.
class CTestStreamClock
{
public:
	explicit CTestStreamClock(uint32 unStart = 0x10000) { SetFakeStreamTimestamp(unStart); }
	~CTestStreamClock() { ClearFakeStreamTimestamp(); }
	CTestStreamClock(const CTestStreamClock &) = delete;
	CTestStreamClock &operator=(const CTestStreamClock &) = delete;

	uint32 Now() const { return GetStreamTimestamp(); }
	void Set(uint32 unNow) { SetFakeStreamTimestamp(unNow); }
	void AdvanceTicks(uint32 unTicks) { AdvanceFakeStreamTimestamp(unTicks); }
	void AdvanceMS(uint32 unMS) { AdvanceFakeStreamTimestamp(GetStreamTimestampFromMS(unMS)); }
};
