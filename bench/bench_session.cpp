// The streaming session: set-up time over loopback, and the control send path against the
// encryption it is built on.
#include "streaming/client/streamclient.h"
#include "streaming/client/streamdecoder.h"
#include "streaming/common/streamframe.h"
#include "streaming/common/streamsocket.h"
#include "testing/fakeplayer.h"
#include "testing/fakesocketconnection.h"
#include "testing/rawudppeer.h"
#include "testing/testhost/testhost.h"

#include <SDL2/SDL_log.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// Counts the frames it is given; the cheapest decoder there is.
class CCountingDecoder : public IStreamDecoder
{
public:
	CCountingDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer) : IStreamDecoder(pClient, pPlayer) {}
	const char *GetName() override { return "CCountingDecoder"; }
	void DecodeFrame(CStreamFrame &frame) override { m_nBytes += frame.GetFrameDataSize(); ++m_nFrames; }
	int64_t m_nFrames = 0;
	int64_t m_nBytes = 0;
};

class CCountingDecoderFactory : public IStreamDecoderFactory
{
public:
	IStreamDecoder *CreateAudioDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamAudioCodec, int,
	                                   int) override
	{
		return new CCountingDecoder(pClient, pPlayer);
	}
	IStreamDecoder *CreateVideoDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamVideoCodec) override
	{
		return new CCountingDecoder(pClient, pPlayer);
	}
} s_CountingFactory;

// One session with a recording player against a test host, on loopback.
struct BenchSession_t
{
	BenchSession_t()
	{
		StreamResetTransportForTest();
		client = std::make_unique<CStreamClient>();
		client->SetDecoderFactory(&s_CountingFactory);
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

	// Streaming, then the host starts its video on channel 4.
	bool RunToVideo()
	{
		if (!RunToStreaming())
			return false;
		CStartVideoDataMsg video;
		video.set_channel(4);
		video.set_codec(k_EStreamVideoCodecH264);
		if (!host->SendControl(k_EStreamControlStartVideoData, video))
			return false;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!client->GetVideoDecoder())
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

namespace
{
// A delivered data packet of the video channel: message byte, frame header, cubData bytes.
CStreamPacket *NewVideoPacket(uint16 unFrameID, uint32 cubData)
{
	CStreamPacket *pPacket = CStreamPacket::Create();
	pPacket->ResetData();
	pPacket->Init(k_EStreamPacketTypeReliableMessage, 0, 0, 4);
	const uint32 cubPayload = 1 + 12 + cubData;
	pPacket->EnsureCapacity(STREAM_HEADER_SIZE + int32(cubPayload));
	uint8 *p = pPacket->GetPayload();
	memset(p, 0x5A, cubPayload);
	p[0] = k_EStreamDataPacket;
	p[1] = uint8(unFrameID);
	p[2] = uint8(unFrameID >> 8);
	memset(p + 3, 0, 10); // frame time, input mark, input receive time
	pPacket->SetPayloadSize(int32(cubPayload));
	const uint32 unNow = GetStreamTimestamp();
	pPacket->SetSendTimestamp(unNow);
	pPacket->SetRecvTimestamp(unNow);
	return pPacket;
}
} // namespace

// Ours: one received 1 KB video packet, in order, from OnStreamPacket to the decoder's
// OnReceiveFrame (frame record and bandwidth sample included).
static void BM_RouteDataPacket(benchmark::State &state)
{
	BenchSession_t session;
	if (!session.RunToVideo())
	{
		state.SkipWithError("video did not start");
		return;
	}
	CStreamPacket *pPacket = NewVideoPacket(0, 1024);
	uint16 unFrameID = 0;
	for (auto _ : state)
	{
		++unFrameID;
		pPacket->GetPayload()[1] = uint8(unFrameID);
		pPacket->GetPayload()[2] = uint8(unFrameID >> 8);
		session.client->OnStreamPacket(nullptr, pPacket);
	}
	const CCountingDecoder *pDecoder = static_cast<const CCountingDecoder *>(session.client->GetVideoDecoder());
	state.counters["delivered"] = double(pDecoder->m_nFrames);
	state.counters["ns_per_packet"] =
	    benchmark::Counter(double(state.iterations()) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	pPacket->Release();
}
BENCHMARK(BM_RouteDataPacket);

// Anchor: the transport's own receive cost for a 1 KB datagram with trailer, read and
// dispatched by the network pass to a connection, batches of 64.
static void BM_AnchorTransportReceive(benchmark::State &state)
{
	StreamResetTransportForTest();
	StreamSetThreadedNetworkProcessing(false);
	CRawUdpPeer peer;
	CStreamSocket *pSocket = new CStreamSocket();
	CStatsSocketConnection *pConnection = new CStatsSocketConnection();
	pConnection->m_bKeep = false;
	pSocket->AddConnection(pConnection);
	const uint16 unPort = BindSocketByFirstSend(pSocket, peer);
	RawStreamHeader_t h;
	h.m_unType = k_EStreamPacketTypeUnreliableMessage;
	const std::vector<uint8_t> d = RawBuildDatagram(h, std::vector<uint8_t>(1024 - 13 - 4, 0x5A), true);
	int64_t nTotal = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		for (int i = 0; i < 64; ++i)
			peer.BSendTo(unPort, d);
		const int nStart = pConnection->m_nHandled;
		state.ResumeTiming();
		while (pConnection->m_nHandled < nStart + 64)
		{
			const int nBefore = pConnection->m_nHandled;
			StreamProcessNetwork();
			if (pConnection->m_nHandled == nBefore)
				break;
		}
		nTotal += pConnection->m_nHandled - nStart;
	}
	state.counters["ns_per_packet"] =
	    benchmark::Counter(double(nTotal) / 1e9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	StreamResetTransportForTest();
}
BENCHMARK(BM_AnchorTransportReceive);

// One SendFrameEvents report of 128 displayed frames; arg: full statistics on (1) or off.
static void BM_SendFrameEvents128(benchmark::State &state)
{
	BenchSession_t session;
	if (!session.RunToVideo())
	{
		state.SkipWithError("video did not start");
		return;
	}
	session.client->SetSendFullFrameStats(state.range(0) != 0);
	CStreamPacket *pPacket = NewVideoPacket(0, 64);
	uint16 unFrameID = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		for (int i = 0; i < 128; ++i)
		{
			++unFrameID;
			pPacket->GetPayload()[1] = uint8(unFrameID);
			pPacket->GetPayload()[2] = uint8(unFrameID >> 8);
			CStreamFrame frame(pPacket);
			session.client->RecordFrameReceived(&frame);
			session.client->RecordVideoFrameComplete(unFrameID, k_EStreamFrameResultDisplayed);
		}
		for (int i = 0; i < 4; ++i)
		{
			StreamProcessNetwork();
			session.host->Pump();
		}
		state.ResumeTiming();
		session.client->SendFrameEvents(k_EStreamingVideoData);
	}
	pPacket->Release();
}
BENCHMARK(BM_SendFrameEvents128)->Arg(1)->Arg(0)->Iterations(300)->Unit(benchmark::kMicrosecond);
