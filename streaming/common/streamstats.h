#pragma once
// Time-limited sample queues with running sums, and the per-connection figures built on
// them: round trip, clock offset to the peer, bitrate each way and packet loss.
#include "foundation/basetypes.h"
#include "foundation/threadtools.h"
#include "foundation/utlqueue.h"
#include "streaming/common/streamclock.h"

#include <atomic>

// Stream-clock ticks (1/65536 s).
constexpr uint32 TIMESTAMP_ONE_MILLISECOND = 65;
constexpr uint32 TIMESTAMP_ONE_SECOND = 65536;
constexpr uint32 MAX_RTT_VARIANCE = TIMESTAMP_ONE_MILLISECOND;
constexpr uint32 OUT_OF_ORDER_PACKET_WAIT_TICKS = TIMESTAMP_ONE_MILLISECOND;

struct PacketSample_t
{
	int32 m_nCount;
	bool m_bLost;
};

// Sample merging for CStreamSampleQueue::AddOrMergeSample; false keeps the two apart.
inline bool BMergeStreamSample(int32 &nInto, const int32 &nSample)
{
	nInto += nSample;
	return true;
}
inline bool BMergeStreamSample(PacketSample_t &into, const PacketSample_t &sample)
{
	if (into.m_bLost != sample.m_bLost)
		return false;
	into.m_nCount += sample.m_nCount;
	return true;
}

// Samples older than the lifetime expire when a newer one is added; the accumulator A is
// told of every sample added (OnSampleAdded(const T*, int32 count)) and removed
// (OnSampleRemoved(const T*)).
template <class A, typename T, int32 nLifetimeSeconds, bool bThreadSafe> class CStreamSampleQueue
{
public:
	struct Sample_t
	{
		uint32 m_unTime;
		T m_Sample;
	};

	explicit CStreamSampleQueue(A *pAccumulator = nullptr)
	    : m_unLifetime(uint32(nLifetimeSeconds) * TIMESTAMP_ONE_SECOND), m_pAccumulator(pAccumulator)
	{
	}
	CStreamSampleQueue(const CStreamSampleQueue &) = delete;
	CStreamSampleQueue &operator=(const CStreamSampleQueue &) = delete;

	void SetAccumulator(A *pAccumulator) { m_pAccumulator = pAccumulator; }
	void SetSampleLifetime(int32 nSeconds) { m_unLifetime = uint32(nSeconds) * TIMESTAMP_ONE_SECOND; }
	int32 GetSampleLifetime() const { return int32(m_unLifetime / TIMESTAMP_ONE_SECOND); }

	void AddSample(const T &sample, uint32 unTime)
	{
		if constexpr (bThreadSafe)
			m_lock.Lock();
		RemoveOldSamples(unTime);
		const int32 i = m_Samples.AddToTail(Sample_t{unTime, sample});
		if (m_pAccumulator)
			m_pAccumulator->OnSampleAdded(&m_Samples[i].m_Sample, m_Samples.Count());
		if constexpr (bThreadSafe)
			m_lock.Unlock();
	}

	// For accumulators that only sum: a sample taken at the newest sample's time is added
	// to it (when BMergeStreamSample allows), so a burst costs one entry. The accumulator
	// is told of the added part; the merged entry expires as one.
	void AddOrMergeSample(const T &sample, uint32 unTime)
	{
		if constexpr (bThreadSafe)
			m_lock.Lock();
		RemoveOldSamples(unTime);
		Sample_t *pTail = m_Samples.IsEmpty() ? nullptr : &m_Samples[m_Samples.Tail()];
		if (pTail && pTail->m_unTime == unTime && BMergeStreamSample(pTail->m_Sample, sample))
		{
			if (m_pAccumulator)
				m_pAccumulator->OnSampleAdded(&sample, m_Samples.Count());
		}
		else
		{
			const int32 i = m_Samples.AddToTail(Sample_t{unTime, sample});
			if (m_pAccumulator)
				m_pAccumulator->OnSampleAdded(&m_Samples[i].m_Sample, m_Samples.Count());
		}
		if constexpr (bThreadSafe)
			m_lock.Unlock();
	}

	void RemoveOldSamples(uint32 unTime)
	{
		while (!m_Samples.IsEmpty() && uint32(unTime - m_Samples[m_Samples.Head()].m_unTime) > m_unLifetime)
		{
			if (m_pAccumulator)
				m_pAccumulator->OnSampleRemoved(&m_Samples[m_Samples.Head()].m_Sample);
			m_Samples.BRemoveFromHead();
		}
	}

	int32 GetCount() const { return m_Samples.Count(); }
	const CUtlQueue<Sample_t> &GetSamples() const { return m_Samples; }

private:
	KorvaThreadTools::CThreadMutex m_lock;
	CUtlQueue<Sample_t> m_Samples;
	uint32 m_unLifetime;
	A *m_pAccumulator;
};

struct PingSample_t
{
	uint32 m_unRTT; // ticks
};

struct TimeOffsetSample_t
{
	int32 m_nOffset; // ticks, peer minus local
};


// The figures of one connection. Values are recomputed when a sample is added and read
// without a lock from any thread.
class CStreamConnectionStats
{
public:
	class PingStats
	{
	public:
		PingStats() : m_Queue(this) {}
		void AddSample(uint32 unRTT, uint32 unTime) { m_Queue.AddSample(PingSample_t{unRTT}, unTime); }
		void OnSampleAdded(const PingSample_t *pSample, int32 nCount);
		void OnSampleRemoved(const PingSample_t *pSample) { m_unSum -= pSample->m_unRTT; }
		float GetRTT() const { return m_flMean.load(std::memory_order_relaxed); }
		int32 GetCount() const { return m_Queue.GetCount(); }

	private:
		CStreamSampleQueue<PingStats, PingSample_t, 3, false> m_Queue;
		uint64 m_unSum = 0; // 64-bit: a few huge round trips must not wrap the mean
		std::atomic<float> m_flMean{0.0f};
	};

	class TimeOffsetStats
	{
	public:
		TimeOffsetStats() : m_Queue(this) {}
		void AddSample(int32 nOffset, uint32 unTime) { m_Queue.AddSample(TimeOffsetSample_t{nOffset}, unTime); }
		void OnSampleAdded(const TimeOffsetSample_t *pSample, int32 nCount);
		void OnSampleRemoved(const TimeOffsetSample_t *pSample) { m_nSum -= pSample->m_nOffset; }
		int32 GetRemoteTimestampOffset() const { return m_nOffset.load(std::memory_order_relaxed); }
		int32 GetCount() const { return m_Queue.GetCount(); }

	private:
		CStreamSampleQueue<TimeOffsetStats, TimeOffsetSample_t, 10, false> m_Queue;
		int64 m_nSum = 0;
		std::atomic<int32> m_nOffset{0};
	};

	class BitrateStats
	{
	public:
		BitrateStats() : m_Queue(this) {}
		void AddSample(int32 cubData, uint32 unTime) { m_Queue.AddOrMergeSample(cubData, unTime); }
		void OnSampleAdded(const int32 *pSample, int32 nCount);
		void OnSampleRemoved(const int32 *pSample) { m_nSum -= *pSample; }
		float GetBitrate() const { return m_flBitrate.load(std::memory_order_relaxed); }

	private:
		CStreamSampleQueue<BitrateStats, int32, 3, true> m_Queue;
		int64 m_nSum = 0;
		std::atomic<float> m_flBitrate{0.0f};
		friend class CStreamConnectionStats;
	};

	class PacketStats
	{
	public:
		PacketStats() : m_Queue(this) {}
		void AddSample(int32 nCount, bool bLost, uint32 unTime)
		{
			m_Queue.AddOrMergeSample(PacketSample_t{nCount, bLost}, unTime);
		}
		void OnSampleAdded(const PacketSample_t *pSample, int32 nCount);
		void OnSampleRemoved(const PacketSample_t *pSample);
		float GetPacketLossPercentage() const { return m_flLoss.load(std::memory_order_relaxed); }

	private:
		CStreamSampleQueue<PacketStats, PacketSample_t, 3, false> m_Queue;
		int32 m_nPackets = 0;
		int32 m_nLost = 0;
		std::atomic<float> m_flLoss{0.0f};
	};

	explicit CStreamConnectionStats(uint32 unNow);
	CStreamConnectionStats(const CStreamConnectionStats &) = delete;
	CStreamConnectionStats &operator=(const CStreamConnectionStats &) = delete;

	// Network pass only (the connection calls these inside the pass).
	void ProcessTimestamp(uint32 unEcho, uint32 unRemoteSendTime, uint32 unLocalRecvTime);
	void RecordIncomingData(uint32 unTime, int32 cubData);
	void RecordPacketStats(uint32 unTime, int32 nCount, bool bLost);
	// Any thread: every datagram a socket sends for the connection.
	void RecordOutgoingData(uint32 unTime, int32 cubData) { m_OutgoingBitrate.AddSample(cubData, unTime); }

	float GetRTT() const { return m_PingStats.GetRTT(); }
	uint32 GetPacketRTT() const { return m_unPacketRTT.load(std::memory_order_relaxed); }
	uint32 GetMinRTT() const { return m_unMinRTT; }
	int32 GetRemoteTimestampOffset() const { return m_TimeOffsetStats.GetRemoteTimestampOffset(); }
	uint32 GetRemoteTimestamp(uint32 unLocalTime) const { return unLocalTime + uint32(GetRemoteTimestampOffset()); }
	uint32 GetLocalTimestamp(uint32 unRemoteTime) const { return unRemoteTime - uint32(GetRemoteTimestampOffset()); }
	float GetOutgoingBitrate() const { return m_OutgoingBitrate.GetBitrate(); }
	float GetIncomingBitrate() const { return m_IncomingBitrate.GetBitrate(); }
	float GetPacketLossPercentage() const { return m_PacketStats.GetPacketLossPercentage(); }
	uint32 GetLastEcho() const { return m_unLastEcho; }

	const PingStats &GetPingStats() const { return m_PingStats; }
	const TimeOffsetStats &GetTimeOffsetStats() const { return m_TimeOffsetStats; }

private:
	PingStats m_PingStats;
	uint32 m_unNextCreepTime;
	uint32 m_unMinRTT;
	std::atomic<uint32> m_unPacketRTT;
	TimeOffsetStats m_TimeOffsetStats;
	BitrateStats m_OutgoingBitrate;
	BitrateStats m_IncomingBitrate;
	PacketStats m_PacketStats;
	uint32 m_unLastEcho;
};
