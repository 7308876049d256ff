/*
 * Turns echoed timestamps, received datagrams and loss reports into the running sums and published
 * figures of one connection. A sample enters a queue that first expires old entries through
 * OnSampleRemoved, then calls OnSampleAdded, which updates the sum and stores the figure for
 * lock-free readers. A figure therefore changes only when a sample arrives; after silence the last
 * one stands.
 */
#include "streaming/common/streamstats.h"

void CStreamConnectionStats::PingStats::OnSampleAdded(const PingSample_t *pSample, int32 nCount)
{
	m_unSum += pSample->m_unRTT;
	// nCount already includes the new sample, so the division never meets zero.
	m_flMean.store(GetStreamTimestampMS(uint32(m_unSum / uint64(nCount))), std::memory_order_relaxed);
}

void CStreamConnectionStats::TimeOffsetStats::OnSampleAdded(const TimeOffsetSample_t *pSample, int32 nCount)
{
	m_nSum += pSample->m_nOffset;
	m_nOffset.store(int32(m_nSum / nCount), std::memory_order_relaxed);
}

void CStreamConnectionStats::BitrateStats::OnSampleAdded(const int32 *pSample, int32)
{
	m_nSum += *pSample;
	// The divisor is the whole 3-second lifetime, so 37500 bytes read as 100000 bit/s even when
	// they came in one burst.
	m_flBitrate.store(float(m_nSum * 8) / float(m_Queue.GetSampleLifetime()), std::memory_order_relaxed);
}

void CStreamConnectionStats::PacketStats::OnSampleAdded(const PacketSample_t *pSample, int32)
{
	m_nPackets += pSample->m_nCount;
	if (pSample->m_bLost)
		m_nLost += pSample->m_nCount;
	m_flLoss.store(m_nPackets > 0 ? float(m_nLost) * 100.0f / float(m_nPackets) : 0.0f, std::memory_order_relaxed);
}

void CStreamConnectionStats::PacketStats::OnSampleRemoved(const PacketSample_t *pSample)
{
	m_nPackets -= pSample->m_nCount;
	if (pSample->m_bLost)
		m_nLost -= pSample->m_nCount;
}

CStreamConnectionStats::CStreamConnectionStats(uint32 unNow)
    : m_unNextCreepTime(unNow), m_unMinRTT(0), m_unPacketRTT(0), m_unLastEcho(unNow)
{
}

void CStreamConnectionStats::ProcessTimestamp(uint32 unEcho, uint32 unRemoteSendTime, uint32 unLocalRecvTime)
{
	// An echo of a time already superseded.
	if (StreamTimestampIsOlder(unEcho, m_unLastEcho - 2 * OUT_OF_ORDER_PACKET_WAIT_TICKS))
		return;
	m_unLastEcho = unEcho;

	const int32 nDelta = int32(unLocalRecvTime - unEcho);
	// Assumes the trip splits evenly: echo 1000, receipt 1200 and remote time 5100 give a delta of
	// 200 and an offset of 5100 - 1100 = 4000.
	const int32 nOffset = int32(unRemoteSendTime - (unEcho + uint32(nDelta / 2)));
	const uint32 unRTT = nDelta > 0 ? uint32(nDelta) : 0;
	m_PingStats.AddSample(unRTT, unLocalRecvTime);

	// The minimum follows a rising path by at most 1 ms every 250 ms.
	if (unRTT > 0 && (m_unMinRTT == 0 || unRTT < m_unMinRTT))
	{
		// 0 means no minimum yet, so a zero round trip is never stored here.
		m_unMinRTT = unRTT;
	}
	else if (m_unMinRTT != 0 && StreamTimestampIsNewer(unLocalRecvTime, m_unNextCreepTime))
	{
		m_unMinRTT += TIMESTAMP_ONE_MILLISECOND;
		m_unNextCreepTime = unLocalRecvTime + TIMESTAMP_ONE_SECOND / 4;
	}

	// Only measurements close to the least delayed one estimate the offset.
	if (int64(m_unMinRTT) + MAX_RTT_VARIANCE >= int64(unRTT))
		m_TimeOffsetStats.AddSample(nOffset, unLocalRecvTime);

	const uint32 unPacketRTT = m_unPacketRTT.load(std::memory_order_relaxed);
	// Half old, half new: 100 followed by 200 gives 150.
	m_unPacketRTT.store(unPacketRTT != 0 ? uint32((int64(unPacketRTT) + int64(unRTT)) / 2) : unRTT,
	                    std::memory_order_relaxed);
}

void CStreamConnectionStats::RecordIncomingData(uint32 unTime, int32 cubData)
{
	m_PacketStats.AddSample(1, false, unTime);
	m_IncomingBitrate.AddSample(cubData, unTime);
}

void CStreamConnectionStats::RecordPacketStats(uint32 unTime, int32 nCount, bool bLost)
{
	m_PacketStats.AddSample(nCount, bLost, unTime);
}
