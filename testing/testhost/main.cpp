// testhost: the host's side of one stream on 127.0.0.1, for runs of the real client.
//
//   testhost [--port N] [--token HEX] [--scenario NAME] [--seconds S] [--width W]
//            [--height H] [--fps F] [--wait S]
//
// Prints "port <n>" and "token <hex>" (flushed) before it waits for the client, runs the
// scenario, then prints one "stats key=value ..." line and "PASS" or "FAIL <reason>".
// Exit status: 0 PASS, 1 FAIL, 2 bad usage. Scenarios:
//   stream  set-up, H.264 and Opus stereo (moving picture, 1 kHz tone) for S seconds, a few
//           commands, the microphone when the client offers it, then disconnect. PASS when
//           the client sent statistics and decoder info, reported frames displayed, and
//           every encrypted message decrypted.
//   silent  Connects are counted and never answered. PASS once one came, after S seconds.
// Diagnostics go to standard error (the transport's log).
#include "foundation/strtools.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamsocket.h"
#include "testing/testhost/hostmedia.h"
#include "testing/testhost/hoststream.h"

#include <sys/random.h>
#include <pthread.h>
#include <sched.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

struct Options_t
{
	int m_nPort = 0;
	std::vector<uint8_t> m_Token;
	std::string m_sScenario = "stream";
	double m_flSeconds = 10.0;
	int m_nWidth = 1280;
	int m_nHeight = 720;
	int m_nFPS = 30;
	double m_flWaitSeconds = 30.0;
};

void PrintUsage()
{
	fprintf(stderr, "Usage: testhost [--port N] [--token HEX] [--scenario stream|silent] [--seconds S] "
	                "[--width W] [--height H] [--fps F] [--wait S]\n");
}

bool BParseInt(const char *psz, long nMin, long nMax, int *pn)
{
	char *pEnd = nullptr;
	errno = 0;
	const long n = strtol(psz, &pEnd, 10);
	if (errno != 0 || pEnd == psz || *pEnd != '\0' || n < nMin || n > nMax)
		return false;
	*pn = int(n);
	return true;
}

bool BParseSeconds(const char *psz, double *pfl)
{
	char *pEnd = nullptr;
	const double fl = strtod(psz, &pEnd);
	if (pEnd == psz || *pEnd != '\0' || !(fl > 0.0) || fl > 24 * 3600.0)
		return false;
	*pfl = fl;
	return true;
}

bool BParseHex(const char *psz, std::vector<uint8_t> *pOut)
{
	const size_t cch = strlen(psz);
	if (cch == 0 || cch % 2 != 0 || cch > 2 * 64)
		return false;
	for (size_t i = 0; i < cch; ++i)
	{
		if (!isxdigit(static_cast<unsigned char>(psz[i])))
			return false;
	}
	pOut->assign(cch / 2, 0);
	D_hextobinary(psz, int(cch), pOut->data(), int(pOut->size()));
	return true;
}

// False on a bad command line.
bool BParseArgs(int argc, char **argv, Options_t *pOptions)
{
	for (int i = 1; i < argc; ++i)
	{
		const std::string sArg = argv[i];
		if (i + 1 >= argc)
			return false;
		const char *pszValue = argv[++i];
		bool bOK = true;
		if (sArg == "--port")
			bOK = BParseInt(pszValue, 0, 65535, &pOptions->m_nPort);
		else if (sArg == "--token")
			bOK = BParseHex(pszValue, &pOptions->m_Token);
		else if (sArg == "--scenario")
		{
			pOptions->m_sScenario = pszValue;
			bOK = pOptions->m_sScenario == "stream" || pOptions->m_sScenario == "silent";
		}
		else if (sArg == "--seconds")
			bOK = BParseSeconds(pszValue, &pOptions->m_flSeconds);
		else if (sArg == "--width")
			bOK = BParseInt(pszValue, 16, 4096, &pOptions->m_nWidth) && pOptions->m_nWidth % 2 == 0;
		else if (sArg == "--height")
			bOK = BParseInt(pszValue, 16, 4096, &pOptions->m_nHeight) && pOptions->m_nHeight % 2 == 0;
		else if (sArg == "--fps")
			bOK = BParseInt(pszValue, 1, 240, &pOptions->m_nFPS);
		else if (sArg == "--wait")
			bOK = BParseSeconds(pszValue, &pOptions->m_flWaitSeconds);
		else
			bOK = false;
		if (!bOK)
			return false;
	}
	return true;
}

std::string ToHex(const std::vector<uint8_t> &bytes)
{
	static const char k_rgchHex[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : bytes)
	{
		s += k_rgchHex[b >> 4];
		s += k_rgchHex[b & 15];
	}
	return s;
}

// The loop sends the audio on its capture clock. On a busy machine a thread of normal
// priority can be kept off the processor for a tenth of a second, and the audio would then
// leave in a burst that the client keeps queued; so the loop runs at real-time priority
// where the system allows it, as castview's main thread does. It mostly sleeps.
void RaiseLoopPriority()
{
	sched_param param = {};
	param.sched_priority = 10;
	const int nError = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
	if (nError != 0)
		fprintf(stderr, "testhost: no real-time priority (%s); on a busy machine audio may leave late\n",
		        strerror(nError));
}

double SecondsSince(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

class CHostRun
{
public:
	explicit CHostRun(const Options_t &options) : m_Options(options) {}

	// Exit status.
	int Run()
	{
		TestHostScript_t script;
		script.m_Token = m_Options.m_Token;
		script.m_bDirect = true;
		script.m_unPort = uint16_t(m_Options.m_nPort);
		script.m_bRefuseConnections = m_Options.m_sScenario == "silent";
		m_pHost = std::make_unique<CTestHost>(script);
		if (!m_pHost->BStart())
			return Finish("cannot bind 127.0.0.1");
		printf("port %u\n", unsigned(m_pHost->GetHostPort()));
		printf("token %s\n", ToHex(m_Options.m_Token).c_str());
		fflush(stdout);

		// The client's first Connect.
		const Clock::time_point tWait = Clock::now();
		while (m_pHost->GetConnectAttempts() == 0)
		{
			if (SecondsSince(tWait) > m_Options.m_flWaitSeconds)
				return Finish("no client connected");
			Turn();
		}
		if (m_Options.m_sScenario == "silent")
		{
			RunFor(m_Options.m_flSeconds);
			return Finish(m_pHost->BClientConnected() ? "a connection was accepted" : nullptr);
		}
		return RunStream();
	}

private:
	void Turn(bool bSleep = true)
	{
		StreamProcessNetwork();
		if (bSleep)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	void RunFor(double flSeconds)
	{
		const Clock::time_point t = Clock::now();
		while (SecondsSince(t) < flSeconds)
			Turn();
	}

	bool BClientGone() const { return m_pHost->GetDisconnects() > 0; }

	int RunStream()
	{
		const Clock::time_point tSetUp = Clock::now();
		while (!m_pHost->BReceived(k_EStreamControlNegotiationComplete))
		{
			if (BClientGone() || SecondsSince(tSetUp) > 15.0)
				return Finish("set-up did not complete");
			Turn();
		}

		TestVideoOptions_t video;
		video.m_nWidth = m_Options.m_nWidth;
		video.m_nHeight = m_Options.m_nHeight;
		video.m_nFramesPerSecond = m_Options.m_nFPS;
		video.m_eForm = k_ETestVideoFormAlternate;
		video.m_bGroupOrdering = true;
		m_pVideo = std::make_unique<CTestHostVideo>(m_pHost.get(), video);
		TestAudioOptions_t audio;
		m_pAudio = std::make_unique<CTestHostAudio>(m_pHost.get(), audio);
		CVideoEncoderInfoMsg encoderInfo;
		encoderInfo.set_info("test host x264 baseline");
		m_pHost->SendControl(k_EStreamControlVideoEncoderInfo, encoderInfo);
		if (!m_pVideo->BStart() || !m_pAudio->BStart())
			return Finish("cannot start the media streams");

		CTestHostStream stream(m_pVideo.get(), m_pAudio.get(), m_Options.m_nFPS, m_Options.m_flSeconds);
		stream.Start();
		int nCommands = 0;
		while (!stream.BDone())
		{
			if (BClientGone())
				return Finish("the client disconnected early");
			const bool bBusy = stream.BTurn();
			if (stream.GetElapsedSeconds() >= 1.0 + nCommands && nCommands < 3)
				SendCommand(nCommands++);
			Turn(!bBusy);
		}
		stream.Finish();
		Turn(false);
		m_pVideo->Stop();
		m_pAudio->Stop();
		// The client reports its frames once a second.
		RunFor(1.5);
		if (BClientGone())
			return Finish("the client disconnected early");
		m_pHost->Disconnect();
		RunFor(0.3);

		if (ReadTestHostClientStats(*m_pHost).m_nStatsMessages == 0)
			return Finish("no statistics received");
		if (!m_pHost->BReceived(k_EStreamControlVideoDecoderInfo))
			return Finish("no decoder info received");
		if (m_pHost->GetDecryptFailures() != 0)
			return Finish("decryption failures");
		if (ReadTestHostClientStats(*m_pHost).m_nVideoDisplayed == 0)
			return Finish("the client displayed no frames");
		return Finish(nullptr);
	}

	void SendCommand(int nIndex)
	{
		switch (nIndex)
		{
		case 0:
		{
			CSetTitleMsg title;
			title.set_text("Pontis test host");
			m_pHost->SendControl(k_EStreamControlSetTitle, title);
			break;
		}
		case 1:
		{
			CShowCursorMsg show;
			show.set_x_normalized(0.5f);
			show.set_y_normalized(0.5f);
			m_pHost->SendControl(k_EStreamControlShowCursor, show);
			break;
		}
		default: m_pHost->SendControl(k_EStreamControlHideCursor, CHideCursorMsg()); break;
		}
	}

	// Prints the statistics and the verdict; pszFailure null is a pass.
	int Finish(const char *pszFailure)
	{
		const TestHostClientStats_t stats = m_pHost ? ReadTestHostClientStats(*m_pHost) : TestHostClientStats_t();
		CStreamConnection *pClient = m_pHost ? m_pHost->GetClientConnection() : nullptr;
		std::string sLine = "stats";
		char rgch[256];
		snprintf(rgch, sizeof(rgch),
		         " frames_sent=%d sync_points=%d data_lost=%d audio_seconds=%.2f rtt_ms=%.3f client_ping_ms=%.3f"
		         " frames_displayed=%d stats_messages=%d decoder_info=%d decrypt_failures=%d connects=%d",
		         m_pVideo ? m_pVideo->GetFramesSent() : 0, m_pVideo ? m_pVideo->GetSyncPointsSent() : 0,
		         m_pVideo ? m_pVideo->GetDataLostAnswered() : 0, m_pAudio ? m_pAudio->GetSecondsSent() : 0.0,
		         pClient ? double(pClient->GetRTT()) : 0.0, double(stats.m_flPingMS), stats.m_nVideoDisplayed,
		         stats.m_nStatsMessages, m_pHost && m_pHost->BReceived(k_EStreamControlVideoDecoderInfo) ? 1 : 0,
		         m_pHost ? m_pHost->GetDecryptFailures() : 0, m_pHost ? m_pHost->GetConnectAttempts() : 0);
		sLine += rgch;
		if (m_pHost)
		{
			const TestHostMicrophone_t mic = DecodeTestHostMicrophone(*m_pHost);
			const size_t nFrames = mic.m_nChannels > 0 ? mic.m_Samples.size() / size_t(mic.m_nChannels) : 0;
			snprintf(rgch, sizeof(rgch), " mic_packets=%d mic_hz=%.1f", mic.m_nPackets,
			         nFrames ? ToneFrequency(mic.m_Samples.data(), nFrames, mic.m_nChannels, mic.m_nFrequency) : 0.0);
			sLine += rgch;
		}
		printf("%s\n", sLine.c_str());
		if (pszFailure)
			printf("FAIL %s\n", pszFailure);
		else
			printf("PASS\n");
		fflush(stdout);
		return pszFailure ? 1 : 0;
	}

	Options_t m_Options;
	std::unique_ptr<CTestHost> m_pHost;
	std::unique_ptr<CTestHostVideo> m_pVideo;
	std::unique_ptr<CTestHostAudio> m_pAudio;
};
} // namespace

int main(int argc, char **argv)
{
	Options_t options;
	if (!BParseArgs(argc, argv, &options))
	{
		PrintUsage();
		return 2;
	}
	if (options.m_Token.empty())
	{
		options.m_Token.resize(32);
		if (getrandom(options.m_Token.data(), options.m_Token.size(), 0) != ssize_t(options.m_Token.size()))
		{
			fprintf(stderr, "testhost: no random bytes for the token\n");
			return 1;
		}
	}
	StreamSetThreadedNetworkProcessing(false);
	RaiseLoopPriority();
	CHostRun run(options);
	return run.Run();
}
