// Video pipeline over loopback: the time from the arrival of a frame's packets at the
// client's socket to the end of its final decode (PNVideo_SubmitFrame into the software
// engine), per frame. H.264 1280x720 from the test host;
// the manual time is the per-frame mean, the counters give p50 and p99 in milliseconds.
#include "platform/pe/pe_control.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamsocket.h"
#include "testing/testhost/hostmedia.h"
#include "testing/testhost/streamtestplayer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace
{
template <typename TPred> bool RunUntil(CStreamClient &client, TPred pred, int nSeconds = 10)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
	while (!pred())
	{
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		client.OnThink();
	}
	return true;
}

void BM_PacketArrivalToSubmit(benchmark::State &state, int nWidth, int nHeight, ETestVideoForm eForm)
{
	char szRoot[] = "/tmp/bench_videopipeline.XXXXXX";
	if (!mkdtemp(szRoot))
	{
		state.SkipWithError("no temp folder");
		return;
	}
	setenv("PONTIS_ROOT", szRoot, 1);
	PeControl_Reset();
	{
		auto pClient = std::make_unique<CStreamClient>();
		CStreamTestPlayer player(pClient.get());
		pClient->Init(false);
		TestHostScript_t script;
		script.m_Token.assign(16, 0x3C);
		script.m_bDirect = true;
		pClient->SetAuthToken(script.m_Token.data(), int(script.m_Token.size()));
		CTestHost host(script);
		TestVideoOptions_t options;
		options.m_nWidth = nWidth;
		options.m_nHeight = nHeight;
		options.m_nFramesPerSecond = 60;
		options.m_eForm = eForm;
		CTestHostVideo video(&host, options);
		if (!host.BStart() || !pClient->Connect(host.GetAddress()) ||
		    !RunUntil(*pClient, [&] { return host.BReceived(k_EStreamControlNegotiationComplete); }) ||
		    !video.BStart() || !RunUntil(*pClient, [&] { return pClient->GetVideoDecoder() != nullptr; }))
		{
			state.SkipWithError("no stream");
		}
		else
		{
			std::vector<double> vecMS, vecPredictedMS; // all frames; frames without sync point
			for (auto _ : state)
			{
				const int nBefore = CountEngineVideoFrames();
				const uint16 unFrameID = uint16(video.GetFramesSent());
				const int nSyncBefore = video.GetSyncPointsSent();
				const bool bSent = video.BSendFrame();
				const uint32 unSent = GetStreamTimestamp();
				if (!bSent || !RunUntil(*pClient, [&] { return CountEngineVideoFrames() > nBefore; }))
				{
					state.SkipWithError("frame did not reach the engine");
					break;
				}
				// Arrival: the host has written every packet of the frame to the loopback socket
				// (same thread); the client reads them in its next pass.
				const CFastFrameStats *pStats = pClient->GetVideoFrameStats(unFrameID);
				double flMS = 0.0;
				if (pStats && pStats->HasEvent(k_EStreamFrameEventDecodeEnd))
					flMS = double(GetStreamTimestampDeltaMS(unSent, pStats->GetTimestamp(k_EStreamFrameEventDecodeEnd)));
				vecMS.push_back(flMS);
				if (video.GetSyncPointsSent() == nSyncBefore)
					vecPredictedMS.push_back(flMS);
				state.SetIterationTime(flMS / 1000.0);
			}
			if (!vecMS.empty())
			{
				std::sort(vecMS.begin(), vecMS.end());
				state.counters["p50_ms"] = vecMS[vecMS.size() / 2];
				state.counters["p99_ms"] = vecMS[std::min(vecMS.size() - 1, vecMS.size() * 99 / 100)];
				state.counters["max_ms"] = vecMS.back();
				std::sort(vecPredictedMS.begin(), vecPredictedMS.end());
				if (!vecPredictedMS.empty())
					state.counters["p99_p_frames_ms"] =
					    vecPredictedMS[std::min(vecPredictedMS.size() - 1, vecPredictedMS.size() * 99 / 100)];

			}
		}
		pClient->Quit();
	}
	PeControl_Reset();
	unsetenv("PONTIS_ROOT");
	std::filesystem::remove_all(szRoot);
}

// The first 59 frames, before the jitter tracker has its first estimate: the gate is
// open, so this is the client's own work from arrival to submit.
BENCHMARK_CAPTURE(BM_PacketArrivalToSubmit, h264_720p_annexb_gate_open, 1280, 720, k_ETestVideoFormAnnexB)
    ->UseManualTime()
    ->Iterations(59)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketArrivalToSubmit, h264_720p_rebuilt_gate_open, 1280, 720, k_ETestVideoFormRebuilt)
    ->UseManualTime()
    ->Iterations(59)
    ->Unit(benchmark::kMillisecond);
// 300 frames: the jitter gate holds each frame until the delivery delay it measured has
// passed since the frame's timestamp, as it does in a stream.
BENCHMARK_CAPTURE(BM_PacketArrivalToSubmit, h264_720p_annexb, 1280, 720, k_ETestVideoFormAnnexB)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketArrivalToSubmit, h264_720p_rebuilt, 1280, 720, k_ETestVideoFormRebuilt)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
} // namespace
