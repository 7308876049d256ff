#pragma once
// Per-frame timelines (CFastFrameStats) and their summary series (CFrameStatsAccumulator).
// All timestamps are stream-clock values; 0 means the event was not recorded. Nothing here
// locks: a user that shares a record or series between threads serialises that itself.
#include "foundation/basetypes.h"
#include "streaming/proto/stream.pb.h"

#include <vector>

enum
{
	k_nStreamFrameEventCount = k_EStreamFrameEventComplete + 1,
	k_nFrameAccumulatedStatCount = k_EFrameStatPacketLossPercentage + 1,
};

class CFastFrameStats
{
public:
	CFastFrameStats() { Reset(); }
	void Reset();

	void SetFrameID(uint16 unFrameID) { m_unFrameID = unFrameID; }
	uint16 GetFrameID() const { return m_unFrameID; }
	void SetFrameSize(int32 nFrameSize) { m_nFrameSize = nFrameSize; }
	int32 GetFrameSize() const { return m_nFrameSize; }
	void SetInputMark(uint16 unInputMark) { m_unInputMark = unInputMark; }
	uint16 GetInputMark() const { return m_unInputMark; }
	void SetFrameResult(EStreamFrameResult eResult) { m_eResult = eResult; }
	EStreamFrameResult GetFrameResult() const { return m_eResult; }

	// Ignores ids outside the event range; stores 0 as 1; events 12 (send) and 14 (decode
	// begin) keep their first value, all others take the latest.
	void SetEventTimestamp(int nEvent, uint32 unTimestamp);
	uint32 GetTimestamp(int nEvent) const;
	bool HasEvent(int nEvent) const { return GetTimestamp(nEvent) != 0; }
	uint32 GetFrameTimestamp() const { return m_rgunTimestamps[k_EStreamFrameEventStart]; }
	uint32 GetCompleteTimestamp() const { return m_rgunTimestamps[k_EStreamFrameEventComplete]; }

	bool IsComplete() const { return m_eResult != k_EStreamFrameResultPending; }
	bool IsDisplayed() const { return m_eResult == k_EStreamFrameResultDisplayed; }
	bool HasRoundTripLatency() const { return m_rgunTimestamps[k_EStreamInputEventStart] != 0 && IsDisplayed(); }

	// Milliseconds from the previous frame's start / previous displayed frame's completion;
	// set only when this frame has that event, never to 0 or below (0.001 instead).
	void SetLastFrameTimestamp(uint32 unPreviousStart);
	void SetLastDisplayTimestamp(uint32 unPreviousComplete);
	float GetLastFrameTimestampDelta() const { return m_flFrameStartDelta; }
	float GetLastDisplayTimestampDelta() const { return m_flFrameDisplayDelta; }
	float GetFrameFPS() const { return m_flFrameStartDelta != 0.0f ? 1000.0f / m_flFrameStartDelta : 0.0f; }
	float GetDisplayFPS() const { return m_flFrameDisplayDelta != 0.0f ? 1000.0f / m_flFrameDisplayDelta : 0.0f; }

	// Signed milliseconds between two events, whether or not they were recorded.
	float GetCaptureDurationMS() const { return DurationMS(k_EStreamFrameEventCaptureBegin, k_EStreamFrameEventCaptureEnd); }
	float GetConvertDurationMS() const { return DurationMS(k_EStreamFrameEventConvertBegin, k_EStreamFrameEventConvertEnd); }
	float GetEncodeDurationMS() const { return DurationMS(k_EStreamFrameEventEncodeBegin, k_EStreamFrameEventEncodeEnd); }
	float GetKorvaDurationMS() const { return DurationMS(k_EStreamFrameEventConvertBegin, k_EStreamFrameEventSend); }
	float GetServerDurationMS() const { return DurationMS(k_EStreamFrameEventStart, k_EStreamFrameEventSend); }
	float GetNetworkDurationMS() const { return DurationMS(k_EStreamFrameEventSend, k_EStreamFrameEventRecv); }
	float GetDecodeDurationMS() const { return DurationMS(k_EStreamFrameEventDecodeBegin, k_EStreamFrameEventDecodeEnd); }
	float GetDisplayDurationMS() const { return DurationMS(k_EStreamFrameEventUploadBegin, k_EStreamFrameEventComplete); }
	float GetClientDurationMS() const { return DurationMS(k_EStreamFrameEventRecv, k_EStreamFrameEventComplete); }
	float GetFrameDurationMS() const { return DurationMS(k_EStreamFrameEventStart, k_EStreamFrameEventComplete); }

	// Stream-clock ticks; 0 when the frame has no such latency.
	uint32 GetInputLatency() const;
	uint32 GetGameLatency() const;
	uint32 GetDisplayLatency() const;
	uint32 GetRoundTripLatency() const;

	// Fills a wire record. With bClientEventsOnly the host's own events (2 to 12) and the
	// frame size are left out. The first event carries its time plus nTimestampOffset, each
	// later one the difference from the event before it.
	void Save(CFrameStats *pMsg, bool bClientEventsOnly, int32 nTimestampOffset) const;

private:
	float DurationMS(int nBegin, int nEnd) const;

	uint16 m_unFrameID;
	int32 m_nFrameSize;
	uint16 m_unInputMark;
	uint32 m_rgunTimestamps[k_nStreamFrameEventCount];
	EStreamFrameResult m_eResult;
	float m_flFrameStartDelta;
	float m_flFrameDisplayDelta;
	float m_flPingTime;
	float m_flServerBitrate;
	float m_flClientBitrate;
	float m_flLinkBandwidth;
	float m_flPacketLoss;
};

class CFrameStatsAccumulator
{
public:
	// Bits for AddFrameSample.
	enum ESampleSource
	{
		k_ESampleSourceServer = 1, // durations measured on the host's events
		k_ESampleSourceClient = 2, // network, decode, display, FPS and latencies
	};

	// One series: samples are collected until Calculate fixes count, mean and deviation.
	class CStatValue
	{
	public:
		CStatValue() { Reset(); }
		void Reset();
		void AddSample(float flValue);
		void Calculate();
		void Set(int nCount, float flAverage, float flStdDev);
		int32 GetCount() const { return m_nCount; }
		float GetAverage() const { return m_flAverage; }
		float GetStdDev() const { return m_flStdDev; }
		bool BCalculated() const { return m_bCalculated; }

	private:
		bool m_bCalculated;
		int32 m_nCount;
		float m_flAverage;
		float m_flStdDev;
		float m_flSum;
		std::vector<float> m_vecSamples;
	};

	CFrameStatsAccumulator() { Reset(); }
	void Reset();
	void AddFrameSample(const CFastFrameStats &stats, int nSources);
	void AddNetworkSample(float flPingMS, float flServerKbitPerSec, float flClientKbitPerSec,
	                      float flLinkBandwidthKbitPerSec, float flPacketLossPercent);
	void Calculate();

	// An index outside EFrameAccumulatedStat fails a check and reads as an empty series.
	int32 GetCount(EFrameAccumulatedStat eStat) const;
	float GetAverage(EFrameAccumulatedStat eStat) const;
	float GetStdDev(EFrameAccumulatedStat eStat) const;

private:
	const CStatValue *GetStat(EFrameAccumulatedStat eStat) const;

	CStatValue m_rgStats[k_nFrameAccumulatedStatCount];
};
