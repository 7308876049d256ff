// One player Update per displayed frame: an accelerated frame due, the statistics overlay on
// (detailed view), a fake session that only counts, SDL's dummy video driver and an overlay
// plane in memory. Heap allocations of the steady state are counted with an allocation hook.
#include "streaming/client/castviewplayer.h"
#include "streaming/client/videoaccel.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamclock.h"
#include "testing/fakeplayerplatform.h"
#include "testing/fakeplayersession.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

namespace
{
std::atomic<bool> s_bCountAllocations{false};
std::atomic<int64_t> s_nAllocations{0};

void CountAllocation()
{
	if (s_bCountAllocations.load(std::memory_order_relaxed))
		s_nAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

void *operator new(size_t cub)
{
	CountAllocation();
	if (void *p = malloc(cub ? cub : 1))
		return p;
	throw std::bad_alloc();
}

void *operator new[](size_t cub)
{
	CountAllocation();
	if (void *p = malloc(cub ? cub : 1))
		return p;
	throw std::bad_alloc();
}

void operator delete(void *p) noexcept
{
	free(p);
}

void operator delete[](void *p) noexcept
{
	free(p);
}

void operator delete(void *p, size_t) noexcept
{
	free(p);
}

void operator delete[](void *p, size_t) noexcept
{
	free(p);
}

namespace
{
// Hands out frames from a fixed pool and takes them back, as the hardware back-end does.
class CPooledVideoAccel : public IVideoAccel
{
public:
	static constexpr int k_nFrames = 8;
	CPooledVideoAccel()
	{
		for (int i = 0; i < k_nFrames; ++i)
		{
			m_rgpFree[i] = new CDummyFrame(this);
			m_rgpFree[i]->SetFormat(k_EVideoFormatAccel, 1920, 1080);
		}
		m_nFree = k_nFrames;
	}
	~CPooledVideoAccel() override
	{
		for (int i = 0; i < m_nFree; ++i)
			delete m_rgpFree[i];
	}

	CDummyFrame *Take(uint16 unFrameID, uint32 unTimestamp)
	{
		if (m_nFree == 0)
			return nullptr;
		CDummyFrame *pFrame = m_rgpFree[--m_nFree];
		pFrame->SetFrame(unFrameID, unTimestamp);
		return pFrame;
	}

	bool BInit() override { return true; }
	void Quit() override {}
	void GetInfo(CUtlString *) override {}
	void RenderFrame(IVideoFrame *pFrame, int, int, int, int, int, int, int, int) override
	{
		benchmark::DoNotOptimize(pFrame);
	}
	void ReleaseFrame(IVideoFrame *pFrame) override
	{
		if (m_nFree < k_nFrames)
			m_rgpFree[m_nFree++] = static_cast<CDummyFrame *>(pFrame);
	}

private:
	CDummyFrame *m_rgpFree[k_nFrames];
	int m_nFree = 0;
};

// Every frame has statistics: displayed, with all durations set.
class CBenchSession : public CRecordingPlayerSession
{
public:
	CBenchSession()
	{
		SetRecording(false);
		m_bPerformanceOverlay = true;
	}
	CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) override
	{
		m_Stats.Reset();
		m_Stats.SetFrameID(unFrameID);
		const uint32 unNow = GetStreamTimestamp();
		for (int e = k_EStreamFrameEventStart; e <= k_EStreamFrameEventComplete; ++e)
			m_Stats.SetEventTimestamp(e, unNow - GetStreamTimestampFromMS(uint32(40 - e)));
		m_Stats.SetFrameResult(k_EStreamFrameResultDisplayed);
		return &m_Stats;
	}

private:
	CFastFrameStats m_Stats;
};

// Opens the statistics switches that the stream start would set.
class CBenchPlayer : public CStreamPlayer
{
public:
	using CStreamPlayer::CStreamPlayer;
	void ShowStatistics()
	{
		m_bStatsEnabled = true;
		m_bShowStats = false;
		ToggleStatsDisplay();
		m_bShowStats = true;
	}
};

void BM_PlayerUpdateAccelFrame(benchmark::State &state)
{
	char szTemplate[] = "/tmp/pontis-bench-player-XXXXXX";
	const char *pszRoot = mkdtemp(szTemplate);
	if (!pszRoot)
	{
		state.SkipWithError("mkdtemp failed");
		return;
	}
	const std::string sRoot = pszRoot;
	std::filesystem::create_directories(sRoot + "/mnt/config/system");
	setenv("PONTIS_ROOT", sRoot.c_str(), 1);
	setenv("SDL_VIDEODRIVER", "dummy", 1);
	setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sRoot + "/no-bus").c_str(), 1);

	uint32 unNow = 0x100000;
	SetFakeStreamTimestamp(unNow);
	{
		CBenchSession session;
		CFakePlayerPlatform platform;
		CPooledVideoAccel accel;
		CBenchPlayer player(&session);
		player.SetPlatform(&platform);
		if (!player.Init())
		{
			state.SkipWithError("player Init failed");
			ClearFakeStreamTimestamp();
			return;
		}
		player.ShowStatistics();

		uint16 unFrameID = 0;
		const uint32 unFrameTime = GetStreamTimestampFromMS(16) + GetStreamTimestampFromMS(1) * 2 / 3;
		auto OneFrame = [&]() -> bool {
			unNow += unFrameTime;
			SetFakeStreamTimestamp(unNow);
			player.PutVideoFrame(accel.Take(++unFrameID, unNow - GetStreamTimestampFromMS(1)));
			return player.Update();
		};
		// Warm up: the first frame opens the video at the frame's size, queues and maps grow.
		for (int i = 0; i < 600; ++i)
			OneFrame();

		int64_t nFrames = 0, nDisplayed = 0;
		s_nAllocations.store(0);
		s_bCountAllocations.store(true);
		for (auto _ : state)
		{
			nDisplayed += OneFrame() ? 1 : 0;
			++nFrames;
		}
		s_bCountAllocations.store(false);
		state.counters["frames_displayed"] = double(nDisplayed);
		state.counters["allocs_per_frame"] = nFrames ? double(s_nAllocations.load()) / double(nFrames) : 0.0;
		state.counters["allocs_total"] = double(s_nAllocations.load());
		player.Quit();
	}
	ClearFakeStreamTimestamp();
	std::error_code ec;
	std::filesystem::remove_all(sRoot, ec);
}
BENCHMARK(BM_PlayerUpdateAccelFrame)->Unit(benchmark::kMicrosecond);
} // namespace
