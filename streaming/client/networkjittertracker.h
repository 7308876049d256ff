#pragma once
// Estimates how late the frames of one media stream arrive (receive time minus
// the frame's own timestamp, both on the local stream clock) and says when a
// frame has waited long enough to be played. One window of samples gives
// D = mean + 2 x deviation; the estimate averages with the previous one.
// Used by one thread at a time; no locks.
#include "foundation/basetypes.h"
#include "foundation/utlstring.h"
#include "streaming/common/framestats.h"

class CNetworkJitterTracker
{
public:
	CNetworkJitterTracker(const char *pszName, int32 nSamplesPerWindow);
	~CNetworkJitterTracker() = default;
	CNetworkJitterTracker(const CNetworkJitterTracker &) = delete;
	CNetworkJitterTracker &operator=(const CNetworkJitterTracker &) = delete;

	// Adds the delivery delay of a received frame.
	void Update(CFastFrameStats *pStats, uint32 unFrameTimestamp);
	// Whether a frame with this timestamp has waited at least the delivery delay.
	bool BReady(uint32 unFrameTimestamp) const;
	// Milliseconds; 0 while there is no estimate.
	int32 GetDeliveryDelay() const { return m_nDeliveryDelay; }
	const char *GetName() const { return m_sName.String(); }

	// Samples above this start the window again.
	static constexpr float k_flMaxSampleMS = 150.0f;

private:
	CUtlString m_sName;
	int32 m_nSamples;
	int32 m_nSamplesPerWindow;
	CFrameStatsAccumulator::CStatValue m_Delays;
	int32 m_nDeliveryDelay;
};
