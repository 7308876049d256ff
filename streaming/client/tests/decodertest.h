#pragma once
// A decoder that records what the framework does to it, and helpers for frames
// that carry pooled packets. Records are locked: a decode thread writes them.
#include "streaming/client/streamdecoder.h"
#include "streaming/common/streamframe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A data frame of the given size, filled with one byte value.
inline void MakeDataFrame(CStreamFrame &frame, uint16 unFrameID, uint32 cub, uint8 ubFill = 0xA5)
{
	frame.SetMessage(3, 1);
	frame.SetFrame(unFrameID, 1000u + unFrameID);
	ASSERT_TRUE(frame.Resize(cub));
	memset(frame.GetFrameData(), ubFill, cub);
}

// Named apart from the session tests' recording decoder, which links into the same binary.
namespace decodertest
{
class CRecordingDecoder : public IStreamDecoder
{
public:
	CRecordingDecoder() : IStreamDecoder(nullptr, nullptr) {}
	~CRecordingDecoder() override = default;

	const char *GetName() override { return "CRecordingDecoder"; }

	void StartDecoding(CUtlBuffer &bufCodecData) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_vecStarts.emplace_back(reinterpret_cast<const char *>(bufCodecData.Base()), size_t(bufCodecData.TellPut()));
	}
	void StopDecoding() override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		++m_nStops;
	}
	void DecodeFrame(CStreamFrame &frame) override
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_vecDecoded.push_back(frame.GetFrameID());
		m_vecDecodeThreads.push_back(std::this_thread::get_id());
		m_cond.notify_all();
	}
	int32 OnThink() override
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		++m_nThinks;
		m_bInThink = true;
		m_cond.notify_all();
		// A closed gate holds the decode thread here.
		m_cond.wait(lock, [this] { return m_bThinkGateOpen; });
		m_bInThink = false;
		return m_nThinkResult;
	}

	// Waits (generously) for a condition on the records.
	template <class Pred>
	bool WaitFor(Pred pred)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		return m_cond.wait_for(lock, std::chrono::seconds(30), [&] { return pred(*this); });
	}
	void SetThinkGate(bool bOpen)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_bThinkGateOpen = bOpen;
		m_cond.notify_all();
	}

	std::vector<uint16> Decoded()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_vecDecoded;
	}
	std::vector<std::thread::id> DecodeThreads()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_vecDecodeThreads;
	}
	std::vector<std::string> Starts()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_vecStarts;
	}
	int Stops()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_nStops;
	}
	int QueuedFrames() const { return m_FrameQueue.Count(); }
	int64 PoolInUse() const { return m_Pool.CubSizeInUse(); }

	// Fields read under m_mutex inside WaitFor predicates.
	std::vector<uint16> m_vecDecoded;
	int m_nThinks = 0;
	bool m_bInThink = false;
	bool m_bThinkGateOpen = true;
	int32 m_nThinkResult = -1;

private:
	std::mutex m_mutex;
	std::condition_variable m_cond;
	std::vector<std::thread::id> m_vecDecodeThreads;
	std::vector<std::string> m_vecStarts;
	int m_nStops = 0;
};
} // namespace decodertest
using decodertest::CRecordingDecoder;
