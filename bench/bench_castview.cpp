// The whole client pipeline over loopback with the software engine: the test host sends
// 1920x1080 H.264 (encoded once beforehand with libx264, an IDR every 30 frames) through its
// relay on 127.0.0.1; the real session, H.264 decoder and hardware back-end take each frame
// through libPNVideo to the engine's commit. One iteration is one frame: the host sends its
// packets, then the loop turns (relay, session think step) until the engine has the frame.
//
// Figures: the frames per second the pipeline sustains when the host sends each frame as
// soon as the last one was submitted (above 60 means 1080p60 is kept with room to spare),
// and the latency from the host's send of a frame's first packet to its commit in the
// engine (packet to submit), p50 and p99. The paced variant sends at 60 frames per second
// and reports how many frames fell behind their slot.
#include "platform/pe/pe_control.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/streamclock.h"
#include "testing/h264media.h"
#include "testing/testhost/hostmedia.h"
#include "testing/testhost/streamtestplayer.h"
#include "testing/testhost/testhost.h"

#include <benchmark/benchmark.h>

#include <SDL2/SDL_log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr int k_nWidth = 1920, k_nHeight = 1080, k_nFPS = 60;
constexpr int k_nEncodedFrames = 120;

struct EncodedFrame_t
{
	std::vector<TestVideoPacket_t> m_Packets;
};

const std::vector<EncodedFrame_t> &EncodedFrames()
{
	static const std::vector<EncodedFrame_t> s_Frames = [] {
		std::vector<EncodedFrame_t> frames;
		CTestH264Encoder encoder(k_nWidth, k_nHeight, k_nFPS);
		TestVideoOptions_t options;
		options.m_nWidth = k_nWidth;
		options.m_nHeight = k_nHeight;
		options.m_nFramesPerSecond = k_nFPS;
		for (int i = 0; encoder.BValid() && i < k_nEncodedFrames; ++i)
		{
			std::vector<H264Bytes_t> nals;
			bool bIDR = false;
			if (!encoder.BEncodeFrame(&nals, &bIDR))
				break;
			frames.push_back({PacketiseH264Frame(nals, bIDR, false, options)});
		}
		return frames;
	}();
	return s_Frames;
}

void DropLog(void *, int, SDL_LogPriority, const char *)
{
}

// Frames the engine took into its video buffers so far.
uint32_t EngineFrames()
{
	uint32_t rgh[64];
	int n = std::min(PeControl_ListObjects(k_EPeObjectBuffer, rgh, 64), 64);
	uint32_t uFrames = 0;
	for (int i = 0; i < n; ++i)
	{
		PeControlBufferInfo info;
		if (PeControl_GetBufferInfo(rgh[i], &info) == 0)
			uFrames += info.uFrames;
	}
	return uFrames;
}

// One session streaming from the host, in a fresh device root.
class CPipeline
{
public:
	bool BStart()
	{
		char szRoot[] = "/tmp/bench_castview.XXXXXX";
		if (!mkdtemp(szRoot))
			return false;
		m_sRoot = szRoot;
		std::filesystem::create_directories(m_sRoot + "/mnt/config/system");
		setenv("SDL_VIDEODRIVER", "dummy", 0);
		setenv("PONTIS_ROOT", szRoot, 1);
		PeControl_Reset();
		m_pClient = std::make_unique<CStreamClient>();
		m_pPlayer = std::make_unique<CStreamTestPlayer>(m_pClient.get());
		if (!m_pClient->Init(false))
			return false;
		TestHostScript_t script;
		script.m_Token = {0x3c, 0x11, 0x7a, 0x42, 0x95, 0x06, 0xd7, 0x28, 0x19, 0x6a, 0x2b, 0xfc, 0x4d, 0x8e, 0x5f, 0x30};
		m_pClient->SetAuthToken(script.m_Token.data(), int(script.m_Token.size()));
		m_pHost = std::make_unique<CTestHost>(script);
		if (!m_pHost->BStart() || !m_pClient->Connect(m_pHost->GetAddress()))
			return false;
		if (!BTurnUntil([&] { return m_pHost->BReceived(k_EStreamControlNegotiationComplete); }))
			return false;
		TestVideoOptions_t options;
		options.m_nWidth = k_nWidth;
		options.m_nHeight = k_nHeight;
		options.m_nFramesPerSecond = k_nFPS;
		m_pVideo = std::make_unique<CTestHostVideo>(m_pHost.get(), options);
		m_unChannel = options.m_unChannel;
		return m_pVideo->BStart();
	}

	~CPipeline()
	{
		if (m_pClient)
			m_pClient->Quit();
		m_pVideo.reset();
		m_pHost.reset();
		// The player's microphone encoder is built on the session: it goes first.
		m_pPlayer.reset();
		m_pClient.reset();
		PeControl_Reset();
		unsetenv("PONTIS_ROOT");
		if (!m_sRoot.empty())
			std::filesystem::remove_all(m_sRoot);
	}

	void Turn()
	{
		m_pHost->Pump();
		m_pClient->OnThink();
	}

	template <class F> bool BTurnUntil(F pred, int nSeconds = 30)
	{
		const auto deadline = Clock::now() + std::chrono::seconds(nSeconds);
		while (!pred())
		{
			if (Clock::now() > deadline)
				return false;
			Turn();
		}
		return true;
	}

	// Sends the next encoded frame; returns its send time.
	Clock::time_point SendFrame()
	{
		const std::vector<EncodedFrame_t> &frames = EncodedFrames();
		const EncodedFrame_t &frame = frames[m_nNext++ % frames.size()];
		const uint16_t unFrameID = m_unFrameID++;
		const uint32_t unTimestamp = GetStreamTimestamp();
		const Clock::time_point t = Clock::now();
		for (const TestVideoPacket_t &packet : frame.m_Packets)
			m_pHost->SendDataPacket(m_unChannel, unFrameID, unTimestamp, BuildVideoPacketData(m_unSequence++, packet), 0,
			                        0, false);
		return t;
	}

private:
	std::string m_sRoot;
	std::unique_ptr<CStreamClient> m_pClient;
	std::unique_ptr<CStreamTestPlayer> m_pPlayer;
	std::unique_ptr<CTestHost> m_pHost;
	std::unique_ptr<CTestHostVideo> m_pVideo;
	uint8_t m_unChannel = 0;
	size_t m_nNext = 0;
	uint16_t m_unFrameID = 0;
	uint16_t m_unSequence = 0;
};

double Percentile(std::vector<double> v, double fl)
{
	if (v.empty())
		return 0.0;
	std::sort(v.begin(), v.end());
	return v[std::min(v.size() - 1, size_t(fl * double(v.size() - 1) + 0.5))];
}

// Keeps the log quiet while it lives.
class CQuietLog
{
public:
	CQuietLog()
	{
		SDL_LogGetOutputFunction(&m_pfnOld, &m_pOld);
		SDL_LogSetOutputFunction(DropLog, nullptr);
	}
	~CQuietLog() { SDL_LogSetOutputFunction(m_pfnOld, m_pOld); }

private:
	SDL_LogOutputFunction m_pfnOld = nullptr;
	void *m_pOld = nullptr;
};

void BM_Pipeline1080p(benchmark::State &state, bool bPaced)
{
	CQuietLog quiet;
	if (EncodedFrames().size() != size_t(k_nEncodedFrames))
	{
		state.SkipWithError("no H.264 encoder");
		return;
	}
	CPipeline pipeline;
	if (!pipeline.BStart())
	{
		state.SkipWithError("the stream did not start");
		return;
	}
	std::vector<double> latencies;
	const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / k_nFPS));
	Clock::time_point tSlot = Clock::now();
	int nLate = 0;
	const Clock::time_point tBegin = Clock::now();
	for (auto _ : state)
	{
		if (bPaced)
		{
			while (Clock::now() < tSlot)
				pipeline.Turn();
			tSlot += period;
		}
		const uint32_t uBefore = EngineFrames();
		const Clock::time_point tSent = pipeline.SendFrame();
		if (!pipeline.BTurnUntil([&] { return EngineFrames() > uBefore; }, 10))
		{
			state.SkipWithError("a frame did not reach the engine");
			break;
		}
		const Clock::time_point tDone = Clock::now();
		nLate += bPaced && tDone > tSlot;
		const double flSeconds = std::chrono::duration<double>(tDone - tSent).count();
		latencies.push_back(flSeconds * 1000.0);
		state.SetIterationTime(flSeconds);
	}
	const double flWall = std::chrono::duration<double>(Clock::now() - tBegin).count();
	state.counters["fps"] = double(latencies.size()) / flWall;
	state.counters["p50_ms"] = Percentile(latencies, 0.50);
	state.counters["p99_ms"] = Percentile(latencies, 0.99);
	if (bPaced)
		state.counters["late"] = nLate;
}
} // namespace

BENCHMARK_CAPTURE(BM_Pipeline1080p, unpaced, false)->UseManualTime()->Iterations(600)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline1080p, paced60, true)->UseManualTime()->Iterations(600)->Unit(benchmark::kMillisecond);
