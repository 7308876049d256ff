/*
 * Update collects receive delays until a window is full, folds them into the delivery delay and
 * starts over; BReady compares a frame's age with that delay. Until a first non-zero estimate
 * exists, frames are ready at once.
 */
#include "streaming/client/networkjittertracker.h"

#include "foundation/dbg.h"
#include "streaming/common/streamclock.h"

CNetworkJitterTracker::CNetworkJitterTracker(const char *pszName, int32 nSamplesPerWindow)
    : m_sName(pszName), m_nSamples(0), m_nSamplesPerWindow(nSamplesPerWindow), m_nDeliveryDelay(0)
{
	// A window that can never fill would collect samples for ever.
	if (m_nSamplesPerWindow < 1)
	{
		Warning("Jitter tracker %s: window of %d samples, using 1\n", m_sName.String(), nSamplesPerWindow);
		m_nSamplesPerWindow = 1;
	}
	m_Delays.Reset();
}

void CNetworkJitterTracker::Update(CFastFrameStats *pStats, uint32 unFrameTimestamp)
{
	if (!pStats)
		return;
	const float flDelayMS = GetStreamTimestampDeltaMS(unFrameTimestamp, pStats->GetTimestamp(k_EStreamFrameEventRecv));
	// A receive time before the frame's timestamp gives no usable delay; the window keeps its
	// earlier samples.
	if (flDelayMS < 0.0f)
		return;
	if (flDelayMS > k_flMaxSampleMS)
	{
		m_nSamples = 0;
		m_Delays.Reset();
		return;
	}

	m_Delays.AddSample(flDelayMS);
	if (++m_nSamples != m_nSamplesPerWindow)
		return;

	m_Delays.Calculate();
	// A mean of 20 and a deviation of 5 give 30; with an earlier delay of 40 the result is 35.
	const int32 nDelay = int32(2.0f * m_Delays.GetStdDev() + m_Delays.GetAverage());
	if (m_nDeliveryDelay == 0)
		m_nDeliveryDelay = nDelay;
	else
		m_nDeliveryDelay = (m_nDeliveryDelay + nDelay) / 2;
	m_nSamples = 0;
	m_Delays.Reset();
}

bool CNetworkJitterTracker::BReady(uint32 unFrameTimestamp) const
{
	if (m_nDeliveryDelay == 0)
		return true;
	const float flWaitedMS = GetStreamTimestampDeltaMS(unFrameTimestamp, GetStreamTimestamp());
	return !(flWaitedMS < float(m_nDeliveryDelay));
}
