/*
 * Collects the times at which one frame passed each stage, turns them into durations, rates and
 * latencies, and packs them into a wire record or into summary series. A CFastFrameStats is filled
 * event by event and then given its result; the latency getters answer 0 until that result says
 * the frame was displayed. AddFrameSample copies the derived values into the accumulator's series,
 * where they stay raw samples until Calculate reduces each series to count, mean and deviation.
 * After that a series takes new samples only once it has been reset.
 */
#include "streaming/common/framestats.h"

#include "foundation/dbg.h"
#include "streaming/common/streamclock.h"

#include <cmath>

static bool BValidEvent(int nEvent)
{
	return nEvent >= 0 && nEvent < k_nStreamFrameEventCount;
}

void CFastFrameStats::Reset()
{
	m_unFrameID = 0;
	m_nFrameSize = 0;
	m_unInputMark = 0;
	for (uint32 &unTimestamp : m_rgunTimestamps)
		unTimestamp = 0;
	m_eResult = k_EStreamFrameResultPending;
	m_flFrameStartDelta = 0.0f;
	m_flFrameDisplayDelta = 0.0f;
	m_flPingTime = 0.0f;
	m_flServerBitrate = 0.0f;
	m_flClientBitrate = 0.0f;
	m_flLinkBandwidth = 0.0f;
	m_flPacketLoss = 0.0f;
}

void CFastFrameStats::SetEventTimestamp(int nEvent, uint32 unTimestamp)
{
	if (!BValidEvent(nEvent))
		return;
	// A measured 0 must not read as "not recorded".
	if (unTimestamp == 0)
		unTimestamp = 1;
	// Send and decode begin are reported for every packet; the first one counts.
	if ((nEvent == k_EStreamFrameEventSend || nEvent == k_EStreamFrameEventDecodeBegin) && m_rgunTimestamps[nEvent] != 0)
		return;
	m_rgunTimestamps[nEvent] = unTimestamp;
}

uint32 CFastFrameStats::GetTimestamp(int nEvent) const
{
	// A bad id asserts, then reads as 0, so HasEvent answers false for it instead of reading past
	// the array.
	AssertMsg(BValidEvent(nEvent), "frame event id out of range");
	if (!BValidEvent(nEvent))
		return 0;
	return m_rgunTimestamps[nEvent];
}

// Equal or backward times become 0.001 ms because the FPS getters take a delta of exactly 0 as
// "not set". Two frames with the same start therefore read as 1000 / 0.001 = 1,000,000 FPS, not as
// 0.
static float PositiveDeltaMS(uint32 unFrom, uint32 unTo)
{
	float flDelta = GetStreamTimestampDeltaMS(unFrom, unTo);
	return flDelta > 0.0f ? flDelta : 0.001f;
}

// Call this after the start event has been recorded: without it the delta keeps its old value, 0
// after Reset. The previous start is used as given, with no check that it was recorded.
void CFastFrameStats::SetLastFrameTimestamp(uint32 unPreviousStart)
{
	if (m_rgunTimestamps[k_EStreamFrameEventStart] != 0)
		m_flFrameStartDelta = PositiveDeltaMS(unPreviousStart, m_rgunTimestamps[k_EStreamFrameEventStart]);
}

void CFastFrameStats::SetLastDisplayTimestamp(uint32 unPreviousComplete)
{
	if (m_rgunTimestamps[k_EStreamFrameEventComplete] != 0)
		m_flFrameDisplayDelta = PositiveDeltaMS(unPreviousComplete, m_rgunTimestamps[k_EStreamFrameEventComplete]);
}

// Indexes the array unchecked, so pass event constants only. An unrecorded event enters the
// difference as time 0, which is why callers test HasEvent or the frame result first.
float CFastFrameStats::DurationMS(int nBegin, int nEnd) const
{
	return GetStreamTimestampDeltaMS(m_rgunTimestamps[nBegin], m_rgunTimestamps[nEnd]);
}

uint32 CFastFrameStats::GetInputLatency() const
{
	const uint32 *t = m_rgunTimestamps;
	// The order is tested before subtracting because the result is unsigned: a start of 1000 and a
	// receive time of 990 would give 4294967286 ticks instead of 0.
	if (!HasRoundTripLatency() || !StreamTimestampIsNewer(t[k_EStreamInputEventRecv], t[k_EStreamInputEventStart]))
		return 0;
	return t[k_EStreamInputEventRecv] - t[k_EStreamInputEventStart];
}

uint32 CFastFrameStats::GetGameLatency() const
{
	if (!HasRoundTripLatency())
		return 0;
	return m_rgunTimestamps[k_EStreamFrameEventStart] - m_rgunTimestamps[k_EStreamInputEventRecv];
}

uint32 CFastFrameStats::GetDisplayLatency() const
{
	if (!IsDisplayed())
		return 0;
	// Unsigned subtraction stays right when the clock wraps between the two events: 0x00000010 -
	// 0xFFFFFFF0 is 32 ticks. Unlike the round trip, this needs no input event.
	return m_rgunTimestamps[k_EStreamFrameEventComplete] - m_rgunTimestamps[k_EStreamFrameEventStart];
}

uint32 CFastFrameStats::GetRoundTripLatency() const
{
	if (!HasRoundTripLatency())
		return 0;
	return m_rgunTimestamps[k_EStreamFrameEventComplete] - m_rgunTimestamps[k_EStreamInputEventStart];
}

// Events at 1000, 1200 and 1500 with an offset of 50 are written as 1050, 200 and 300, so a reader
// restores the times with a running sum. Differences are taken modulo 2^32, and a negative offset
// works the same way through the cast.
void CFastFrameStats::Save(CFrameStats *pMsg, bool bClientEventsOnly, int32 nTimestampOffset) const
{
	pMsg->set_frame_id(m_unFrameID);
	if (!bClientEventsOnly)
		pMsg->set_frame_size(uint32(m_nFrameSize));
	if (m_unInputMark != 0)
		pMsg->set_input_mark(m_unInputMark);

	bool bFirst = true;
	uint32 unPrevious = 0;
	for (int nEvent = 0; nEvent < k_nStreamFrameEventCount; ++nEvent)
	{
		const uint32 unTimestamp = m_rgunTimestamps[nEvent];
		if (unTimestamp == 0)
			continue;
		// Skipping before unPrevious is updated matters: the next difference must count from the
		// last event written, as the reader never sees the ones left out.
		if (bClientEventsOnly && nEvent >= k_EStreamInputEventRecv && nEvent <= k_EStreamFrameEventSend)
			continue;
		CFrameEvent *pEvent = pMsg->add_events();
		pEvent->set_event_id(static_cast<EStreamFrameEvent>(nEvent));
		pEvent->set_timestamp(bFirst ? unTimestamp + uint32(nTimestampOffset) : unTimestamp - unPrevious);
		bFirst = false;
		unPrevious = unTimestamp;
	}

	pMsg->set_result(m_eResult);
	// From here on a measurement of 0 means "not set" and its field is left out, while the result
	// above is written even when still pending.
	if (m_flFrameStartDelta != 0.0f)
		pMsg->set_frame_start_delta(m_flFrameStartDelta);
	if (m_flFrameDisplayDelta != 0.0f)
		pMsg->set_frame_display_delta(m_flFrameDisplayDelta);
	if (m_flPingTime != 0.0f)
		pMsg->set_ping_time(m_flPingTime);
	if (m_flServerBitrate != 0.0f)
		pMsg->set_server_bitrate(m_flServerBitrate);
	if (m_flClientBitrate != 0.0f)
		pMsg->set_client_bitrate(m_flClientBitrate);
	if (m_flLinkBandwidth != 0.0f)
		pMsg->set_link_bandwidth(m_flLinkBandwidth);
	if (m_flPacketLoss != 0.0f)
		pMsg->set_packet_loss(m_flPacketLoss);
}

void CFrameStatsAccumulator::CStatValue::Reset()
{
	m_bCalculated = false;
	m_nCount = 0;
	m_flAverage = 0.0f;
	m_flStdDev = 0.0f;
	m_flSum = 0.0f;
	m_vecSamples.clear();
}

void CFrameStatsAccumulator::CStatValue::AddSample(float flValue)
{
	// Calculate returns early on a series that is already calculated, so a sample added now would
	// not reach the mean.
	AssertMsg(!m_bCalculated, "sample added to a calculated series without Reset");
	m_flSum += flValue;
	m_vecSamples.push_back(flValue);
}

void CFrameStatsAccumulator::CStatValue::Calculate()
{
	if (m_bCalculated)
		return;
	const int32 nSamples = int32(m_vecSamples.size());
	if (nSamples < 2)
	{
		// With one sample the sum is the mean, and with none it is 0. This branch also keeps the
		// divisions by nSamples and nSamples - 1 below away from zero.
		m_flAverage = m_flSum;
		m_flStdDev = 0.0f;
	}
	else
	{
		m_flAverage = m_flSum / float(nSamples);
		float flSquares = 0.0f;
		for (float flSample : m_vecSamples)
		{
			const float flDiff = flSample - m_flAverage;
			flSquares += flDiff * flDiff;
		}
		// Sample deviation, dividing by n - 1: for 2, 4 and 6 the mean is 4, the squares add up to
		// 8, and the root of 8 / 2 gives 2.
		m_flStdDev = float(std::sqrt(double(flSquares / float(nSamples - 1))));
	}
	m_nCount = nSamples;
	m_bCalculated = true;
	m_flSum = 0.0f;
	m_vecSamples.clear();
}

// Installs results worked out elsewhere. Marking the series calculated keeps a later Calculate
// from overwriting them with the figures of its own samples.
void CFrameStatsAccumulator::CStatValue::Set(int nCount, float flAverage, float flStdDev)
{
	m_nCount = nCount;
	m_flAverage = flAverage;
	m_flStdDev = flStdDev;
	m_bCalculated = true;
}

void CFrameStatsAccumulator::Reset()
{
	for (CStatValue &stat : m_rgStats)
		stat.Reset();
}

// nSources may combine both bits. Stages are sampled only when their marker event was recorded, so
// the series can end up with different counts for the same set of frames.
void CFrameStatsAccumulator::AddFrameSample(const CFastFrameStats &stats, int nSources)
{
	if (nSources & k_ESampleSourceServer)
	{
		if (stats.HasEvent(k_EStreamFrameEventCaptureEnd))
			m_rgStats[k_EFrameStatCaptureDurationMS].AddSample(stats.GetCaptureDurationMS());
		if (stats.HasEvent(k_EStreamFrameEventConvertEnd))
			m_rgStats[k_EFrameStatConvertDurationMS].AddSample(stats.GetConvertDurationMS());
		if (stats.HasEvent(k_EStreamFrameEventEncodeEnd))
			m_rgStats[k_EFrameStatEncodeDurationMS].AddSample(stats.GetEncodeDurationMS());
		if (stats.HasEvent(k_EStreamFrameEventConvertBegin))
			m_rgStats[k_EFrameStatKorvaDurationMS].AddSample(stats.GetKorvaDurationMS());
		if (stats.HasEvent(k_EStreamFrameEventSend))
			m_rgStats[k_EFrameStatServerDurationMS].AddSample(stats.GetServerDurationMS());
	}
	if (!(nSources & k_ESampleSourceClient))
		return;

	if (stats.HasEvent(k_EStreamFrameEventRecv))
		m_rgStats[k_EFrameStatNetworkDurationMS].AddSample(stats.GetNetworkDurationMS());
	if (stats.HasEvent(k_EStreamFrameEventDecodeEnd))
		m_rgStats[k_EFrameStatDecodeDurationMS].AddSample(stats.GetDecodeDurationMS());

	if (stats.IsDisplayed())
	{
		m_rgStats[k_EFrameStatDisplayDurationMS].AddSample(stats.GetDisplayDurationMS());
		m_rgStats[k_EFrameStatClientDurationMS].AddSample(stats.GetClientDurationMS());
		m_rgStats[k_EFrameStatFrameDurationMS].AddSample(stats.GetFrameDurationMS());

		// The display rate, unless it is far off the frame rate: then the lower of the two.
		const float flFrameFPS = stats.GetFrameFPS();
		const float flDisplayFPS = stats.GetDisplayFPS();
		const float flDiff = flFrameFPS - flDisplayFPS;
		float flFPS = flDisplayFPS;
		// The squared limit means more than 100 FPS apart in either direction. Frame 60 and
		// display 75 differ by 15, so 75 is used; frame 60 and display 250 differ by 190, so 60 is
		// used.
		if (flDiff * flDiff > 10000.0f)
			flFPS = flFrameFPS < flDisplayFPS ? flFrameFPS : flDisplayFPS;
		m_rgStats[k_EFrameStatFPS].AddSample(flFPS);
	}

	if (stats.HasRoundTripLatency())
	{
		// The latency getters return clock ticks, unlike the duration getters used above, so they
		// are converted to milliseconds here.
		m_rgStats[k_EFrameStatInputLatencyMS].AddSample(GetStreamTimestampMS(stats.GetInputLatency()));
		m_rgStats[k_EFrameStatGameLatencyMS].AddSample(GetStreamTimestampMS(stats.GetGameLatency()));
		m_rgStats[k_EFrameStatRoundTripLatencyMS].AddSample(GetStreamTimestampMS(stats.GetRoundTripLatency()));
	}
}

// Feeds five series at once, so between resets their counts stay equal as long as samples come
// only through here. Zeros are added like any other value and pull the mean down.
void CFrameStatsAccumulator::AddNetworkSample(float flPingMS, float flServerKbitPerSec, float flClientKbitPerSec,
                                              float flLinkBandwidthKbitPerSec, float flPacketLossPercent)
{
	m_rgStats[k_EFrameStatPingTimeMS].AddSample(flPingMS);
	m_rgStats[k_EFrameStatServerBitrateKbitPerSec].AddSample(flServerKbitPerSec);
	m_rgStats[k_EFrameStatClientBitrateKbitPerSec].AddSample(flClientKbitPerSec);
	m_rgStats[k_EFrameStatLinkBandwidthKbitPerSec].AddSample(flLinkBandwidthKbitPerSec);
	m_rgStats[k_EFrameStatPacketLossPercentage].AddSample(flPacketLossPercent);
}

// Must run before the results are read: AddSample touches only the sum and the sample list, so
// after a Reset count, mean and deviation stay 0 until now.
void CFrameStatsAccumulator::Calculate()
{
	for (CStatValue &stat : m_rgStats)
		stat.Calculate();
}

const CFrameStatsAccumulator::CStatValue *CFrameStatsAccumulator::GetStat(EFrameAccumulatedStat eStat) const
{
	const int nStat = int(eStat);
	AssertMsg(nStat >= 0 && nStat < k_nFrameAccumulatedStatCount, "accumulated stat index out of range");
	if (nStat < 0 || nStat >= k_nFrameAccumulatedStatCount)
		return nullptr;
	// The pointer refers to the accumulator's own array and is valid only as long as the
	// accumulator is.
	return &m_rgStats[nStat];
}

int32 CFrameStatsAccumulator::GetCount(EFrameAccumulatedStat eStat) const
{
	const CStatValue *pStat = GetStat(eStat);
	return pStat ? pStat->GetCount() : 0;
}

float CFrameStatsAccumulator::GetAverage(EFrameAccumulatedStat eStat) const
{
	const CStatValue *pStat = GetStat(eStat);
	return pStat ? pStat->GetAverage() : 0.0f;
}

float CFrameStatsAccumulator::GetStdDev(EFrameAccumulatedStat eStat) const
{
	const CStatValue *pStat = GetStat(eStat);
	return pStat ? pStat->GetStdDev() : 0.0f;
}
