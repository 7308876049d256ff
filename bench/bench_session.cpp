// The streaming session: set-up time over loopback, and the control send path against the
// encryption it is built on.
#include "streaming/client/streamclient.h"
#include "streaming/common/streamframe.h"
#include "streaming/common/streamsocket.h"
#include "testing/fakeplayer.h"
#include "testing/testhost/testhost.h"

#include <SDL2/SDL_log.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace
{
// The session's log lines would only slow the drains down.
struct CQuietLog
{
	CQuietLog()
	{
		SDL_LogSetOutputFunction([](void *, int, SDL_LogPriority, const char *) {}, nullptr);
	}
} s_QuietLog;

std::vector<uint8_t> BenchToken()
{
	std::vector<uint8_t> token(16);
	for (size_t i = 0; i < token.size(); ++i)
		token[i] = uint8_t(0x31 + 5 * i);
	return token;
}

// One session with a recording player against a test host, on loopback.
struct BenchSession_t
{
	BenchSession_t()
	{
		StreamResetTransportForTest();
		client = std::make_unique<CStreamClient>();
		player = std::make_unique<CRecordingStreamPlayer>(client.get());
		client->Init(false);
		TestHostScript_t script;
		script.m_Token = BenchToken();
		client->SetAuthToken(script.m_Token.data(), int(script.m_Token.size()));
		host = std::make_unique<CTestHost>(script);
		bStarted = host->BStart();
	}
	~BenchSession_t()
	{
		client->Quit();
		host.reset();
		client.reset();
		player.reset();
		StreamResetTransportForTest();
	}
	bool RunToStreaming()
	{
		if (!bStarted || !client->Connect(host->GetAddress()))
			return false;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (client->GetSessionState() != CStreamClient::k_ESessionStateStreaming)
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			client->OnThink();
			host->Pump();
		}
		return true;
	}

	std::unique_ptr<CStreamClient> client;
	std::unique_ptr<CRecordingStreamPlayer> player;
	std::unique_ptr<CTestHost> host;
	bool bStarted = false;
};

CInputMouseMotionMsg BenchMessage()
{
	CInputMouseMotionMsg msg;
	msg.set_input_mark(1234);
	msg.set_x_normalized(0.25f);
	msg.set_y_normalized(0.75f);
	msg.set_dx(-3);
	msg.set_dy(7);
	return msg;
}

constexpr int k_nSendIterations = 10000;
} // namespace

// Connect to Streaming, each iteration a fresh session and host; median reported.
static void BM_SessionSetupToStreaming(benchmark::State &state)
{
	std::vector<double> vecMS;
	for (auto _ : state)
	{
		BenchSession_t session;
		const auto start = std::chrono::steady_clock::now();
		const bool bOK = session.RunToStreaming();
		const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
		if (!bOK)
		{
			state.SkipWithError("set-up did not reach Streaming");
			break;
		}
		state.SetIterationTime(elapsed.count());
		vecMS.push_back(elapsed.count() * 1000.0);
	}
	if (!vecMS.empty())
	{
		std::sort(vecMS.begin(), vecMS.end());
		state.counters["median_ms"] = vecMS[vecMS.size() / 2];
	}
}
BENCHMARK(BM_SessionSetupToStreaming)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// Lets the network passes send and the host acknowledge what was queued, outside the
// timing, so that the reliable queue stays as short as in the program.
void Drain(benchmark::State &state, BenchSession_t &session)
{
	state.PauseTiming();
	for (int i = 0; i < 8; ++i)
	{
		StreamProcessNetwork();
		session.host->Pump();
	}
	state.ResumeTiming();
}

constexpr int k_nDrainEvery = 32;

// Ours: SendControlMessage (frame, serialize, sequence, encrypt, reliable send) on a
// streaming session.
static void BM_SendControlMessage(benchmark::State &state)
{
	BenchSession_t session;
	if (!session.RunToStreaming())
	{
		state.SkipWithError("set-up did not reach Streaming");
		return;
	}
	const CInputMouseMotionMsg msg = BenchMessage();
	int64_t n = 0;
	for (auto _ : state)
	{
		session.client->SendControlMessage(k_EStreamControlInputMouseMotion, msg);
		if (++n % k_nDrainEvery == 0)
			Drain(state, session);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendControlMessage)->Iterations(k_nSendIterations)->Repetitions(5)->ReportAggregatesOnly(true);

// Anchor: the same frame built, serialized and encrypted, not sent.
static void BM_AnchorFrameEncrypt(benchmark::State &state)
{
	const std::vector<uint8_t> token = BenchToken();
	const CInputMouseMotionMsg msg = BenchMessage();
	uint64 unSequence = 0;
	int64_t nFailures = 0;
	for (auto _ : state)
	{
		CStreamFrame frame(k_EStreamChannelControl, k_EStreamControlInputMouseMotion);
		frame.Put(msg);
		if (!frame.BEncrypt(unSequence++, token.data(), uint32(token.size())))
			++nFailures;
		benchmark::DoNotOptimize(frame.GetFrameData());
	}
	state.counters["failures"] = double(nFailures);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorFrameEncrypt)->Iterations(k_nSendIterations)->Repetitions(5)->ReportAggregatesOnly(true);

// Second anchor: encrypted and handed to the transport directly on the same kind of
// connection, drained alike; what SendControlMessage adds is the difference.
static void BM_AnchorFrameEncryptTransportSend(benchmark::State &state)
{
	BenchSession_t session;
	if (!session.RunToStreaming())
	{
		state.SkipWithError("set-up did not reach Streaming");
		return;
	}
	CStreamConnection *pConnection = session.host->GetClientConnection();
	const std::vector<uint8_t> token = BenchToken();
	const CInputMouseMotionMsg msg = BenchMessage();
	uint64 unSequence = 1000;
	int64_t nRefused = 0;
	int64_t n = 0;
	for (auto _ : state)
	{
		CStreamFrame frame(k_EStreamChannelControl, k_EStreamControlInputMouseMotion);
		frame.Put(msg);
		if (!frame.BEncrypt(unSequence++, token.data(), uint32(token.size())) ||
		    frame.Send(pConnection, true) != k_EStreamSendOK)
			++nRefused;
		if (++n % k_nDrainEvery == 0)
			Drain(state, session);
	}
	state.counters["refused"] = double(nRefused);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorFrameEncryptTransportSend)->Iterations(k_nSendIterations)->Repetitions(5)->ReportAggregatesOnly(true);
