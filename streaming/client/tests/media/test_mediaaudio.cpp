// Audio from the test host through the whole client: session, audio back-end, libPNAudio
// and the software engine's HDMI output, read back from its WAV file; and the client's
// microphone stream, decoded by the host back to the tone that was captured.
#include "testing/testhost/clientrun.h"
#include "testing/testhost/hostmedia.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

namespace
{
struct Wav_t
{
	int m_nChannels = 0;
	int m_nRate = 0;
	std::vector<int16_t> m_Samples;
};

// A 16-bit PCM WAV file read by hand: the "fmt " and "data" chunks.
bool BReadWav(const std::string &sPath, Wav_t *pWav)
{
	std::ifstream file(sPath, std::ios::binary);
	const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	auto u16 = [&](size_t i) { return uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8; };
	auto u32 = [&](size_t i) { return u16(i) | u16(i + 2) << 16; };
	if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0)
		return false;
	for (size_t i = 12; i + 8 <= bytes.size();)
	{
		const uint32_t cub = u32(i + 4);
		const size_t iBody = i + 8;
		if (memcmp(&bytes[i], "fmt ", 4) == 0 && iBody + 16 <= bytes.size())
		{
			if (u16(iBody) != 1 || u16(iBody + 14) != 16)
				return false;
			pWav->m_nChannels = int(u16(iBody + 2));
			pWav->m_nRate = int(u32(iBody + 4));
		}
		else if (memcmp(&bytes[i], "data", 4) == 0)
		{
			const size_t cubData = std::min<size_t>(cub, bytes.size() - iBody);
			for (size_t k = 0; k + 1 < cubData; k += 2)
				pWav->m_Samples.push_back(int16_t(u16(iBody + k)));
			return pWav->m_nChannels > 0;
		}
		i = iBody + cub + (cub & 1);
	}
	return false;
}

class MediaAudio : public CClientRunTest
{
protected:
	// Sends packets paced at real time (10 ms each) for the given seconds of audio.
	void SendPaced(CTestHostAudio &audio, double flSeconds)
	{
		const auto start = std::chrono::steady_clock::now();
		while (audio.GetSecondsSent() < flSeconds)
		{
			const double flElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
			if (flElapsed >= audio.GetSecondsSent())
			{
				ASSERT_TRUE(audio.BSendPacket());
			}
			Turn();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// The tone out of the HDMI WAV: every channel at the frequency, channel c at the
	// level the host gave it. The first and last 100 ms (lead-in, the stream's end) are
	// left out.
	void ExpectToneOnHDMI(const TestAudioOptions_t &options, double flSeconds)
	{
		const size_t nExpectedFrames = size_t(flSeconds * options.m_nSampleRate);
		size_t nFrames = 0;
		ASSERT_TRUE(RunUntil([&] {
			Wav_t wav;
			nFrames = BReadWav(m_sWav, &wav) ? wav.m_Samples.size() / size_t(wav.m_nChannels) : 0;
			return nFrames >= nExpectedFrames * 9 / 10;
		})) << nFrames << " of " << nExpectedFrames << " frames in the WAV";
		Wav_t wav;
		ASSERT_TRUE(BReadWav(m_sWav, &wav));
		ASSERT_EQ(wav.m_nChannels, options.m_nChannels);
		ASSERT_EQ(wav.m_nRate, options.m_nSampleRate);
		nFrames = wav.m_Samples.size() / size_t(wav.m_nChannels);
		EXPECT_GE(nFrames, nExpectedFrames * 9 / 10) << "audio lost on the way";
		EXPECT_LE(nFrames, nExpectedFrames * 11 / 10);
		const size_t nSkip = size_t(options.m_nSampleRate / 10);
		ASSERT_GT(nFrames, 3 * nSkip);
		const int16_t *p = wav.m_Samples.data() + nSkip * size_t(wav.m_nChannels);
		const size_t n = nFrames - 2 * nSkip;
		for (int c = 0; c < wav.m_nChannels; ++c)
		{
			const double flExpectedRMS = options.m_flAmplitude * (1.0 - options.m_flAmplitudeStep * c) / std::sqrt(2.0);
			EXPECT_NEAR(ToneFrequency(p + c, n, wav.m_nChannels, wav.m_nRate), options.m_flToneHz, 5.0) << "channel " << c;
			EXPECT_NEAR(ToneRMS(p + c, n, wav.m_nChannels), flExpectedRMS, 0.1 * flExpectedRMS) << "channel " << c;
		}
	}
};

struct AudioCase_t
{
	const char *m_pszName;
	EStreamAudioCodec m_eCodec;
	int m_nChannels;
	int m_cubRawPacket;
};

class MediaAudioTone : public MediaAudio, public ::testing::WithParamInterface<AudioCase_t>
{
};

TEST_P(MediaAudioTone, SineComesOutOfHDMIAtItsFrequencyAndLevel)
{
	TestHostScript_t script;
	script.m_AudioCodecs = {k_EStreamAudioCodecOpus, k_EStreamAudioCodecRaw};
	ASSERT_TRUE(ConnectToStreaming(script));
	TestAudioOptions_t options;
	options.m_eCodec = GetParam().m_eCodec;
	options.m_nChannels = GetParam().m_nChannels;
	options.m_cubRawPacket = GetParam().m_cubRawPacket;
	// Each channel at its own level, so that a channel out of place shows.
	options.m_flAmplitudeStep = 0.1;
	CTestHostAudio audio(m_pHost.get(), options);
	ASSERT_TRUE(audio.BStart());
	ASSERT_TRUE(RunUntil([&] { return m_pClient->GetAudioDecoder() != nullptr; }));
	constexpr double k_flSeconds = 1.0;
	SendPaced(audio, k_flSeconds);
	ExpectToneOnHDMI(options, audio.GetSecondsSent());
	EXPECT_EQ(m_Log.Count("Marking frame"), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaAudioTone,
                         ::testing::Values(AudioCase_t{"OpusStereo", k_EStreamAudioCodecOpus, 2, 0},
                                           AudioCase_t{"Opus51", k_EStreamAudioCodecOpus, 6, 0},
                                           AudioCase_t{"RawStereoOddPackets", k_EStreamAudioCodecRaw, 2, 3000}),
                         [](const ::testing::TestParamInfo<AudioCase_t> &info) { return std::string(info.param.m_pszName); });

// A microphone of one channel at 48 kHz, fed from this thread as the capture thread would.
void CaptureSine(CStreamTestPlayer &player, int nBlocks, double flHz, double flPeak, int64_t *pnSample)
{
	std::vector<float> block(480);
	for (int b = 0; b < nBlocks; ++b)
	{
		for (float &fl : block)
			fl = float(flPeak * std::sin(2.0 * M_PI * flHz * double((*pnSample)++) / 48000.0));
		player.RecordAudio(reinterpret_cast<const uint8 *>(block.data()), int32(block.size() * sizeof(float)));
	}
}

TEST_F(MediaAudio, MicrophoneDecodesBackToTheCapturedSine)
{
	ASSERT_TRUE(ConnectToStreaming(TestHostScript_t()));
	m_pPlayer->m_bMicrophone = true;
	// The back-end reports a capture device as the library does: the player starts the
	// encoder, which starts the stream; then a second of captured samples, then the close.
	ASSERT_TRUE(m_pPlayer->BInitializeMicrophone(48000, 1));
	int64_t nSample = 0;
	for (int i = 0; i < 10; ++i)
	{
		CaptureSine(*m_pPlayer, 10, 440.0, 0.5, &nSample);
		Turn();
	}
	m_pPlayer->ShutdownMicrophone();
	// The set-up ends whatever stream ran before it, so two stops in all.
	ASSERT_TRUE(RunUntil([&] { return m_pHost->ControlMessages(k_EStreamControlStopMicrophoneData).size() == 2; }));
	ASSERT_TRUE(RunUntil([&] { return DecodeTestHostMicrophone(*m_pHost).m_nPackets >= 100; }));

	const TestHostMicrophone_t mic = DecodeTestHostMicrophone(*m_pHost);
	EXPECT_EQ(mic.m_nStarts, 1);
	EXPECT_EQ(mic.m_nStops, 2);
	EXPECT_EQ(mic.m_eCodec, k_EStreamAudioCodecOpus);
	EXPECT_EQ(mic.m_nFrequency, 48000);
	ASSERT_EQ(mic.m_nChannels, 1);
	EXPECT_EQ(mic.m_nPackets, 100);
	EXPECT_EQ(mic.m_nUndecodable, 0);
	ASSERT_GT(mic.m_Samples.size(), 9600u);
	// The encoder's look-ahead delays the start; the middle is the tone.
	const int16_t *p = mic.m_Samples.data() + 4800;
	const size_t n = mic.m_Samples.size() - 9600;
	EXPECT_NEAR(ToneFrequency(p, n, 1, 48000), 440.0, 3.0);
	EXPECT_NEAR(ToneRMS(p, n, 1), 0.5 / std::sqrt(2.0), 0.05);
	EXPECT_EQ(m_pHost->GetDecryptFailures(), 0);
}

// Capture and device events on their own threads while the main thread runs the session:
// the encoder's set-up and shutdown race its encoding, as with a headset plugged in and out.
TEST_F(MediaAudio, CaptureAgainstDeviceEventsKeepsTheStreamWhole)
{
	ASSERT_TRUE(ConnectToStreaming(TestHostScript_t()));
	m_pPlayer->m_bMicrophone = true;
	constexpr int k_nPlugs = 20;
	std::atomic<bool> bStop{false};
	std::atomic<int> nPlugs{0};
	std::thread capture([&] {
		int64_t nSample = 0;
		while (!bStop.load())
		{
			CaptureSine(*m_pPlayer, 1, 440.0, 0.5, &nSample);
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	});
	std::thread events([&] {
		for (int i = 0; i < k_nPlugs; ++i)
		{
			m_pPlayer->BInitializeMicrophone(48000, 1);
			std::this_thread::sleep_for(std::chrono::milliseconds(3));
			m_pPlayer->ShutdownMicrophone();
			++nPlugs;
		}
	});
	EXPECT_TRUE(RunUntil([&] { return nPlugs.load() == k_nPlugs; }));
	events.join();
	bStop.store(true);
	capture.join();
	// Every set-up ends a stream that may run before it starts its own, so each plug sends
	// a stop, a start and a stop.
	ASSERT_TRUE(RunUntil([&] {
		return m_pHost->ControlMessages(k_EStreamControlStopMicrophoneData).size() == size_t(2 * k_nPlugs);
	}));
	RunFor(100);

	const TestHostMicrophone_t mic = DecodeTestHostMicrophone(*m_pHost);
	EXPECT_EQ(mic.m_nStarts, k_nPlugs);
	EXPECT_EQ(mic.m_nStops, 2 * k_nPlugs);
	EXPECT_EQ(mic.m_nUndecodable, 0);
	EXPECT_EQ(m_pHost->GetDecryptFailures(), 0) << "control messages from several threads keep their order";
	EXPECT_EQ(m_pClient->GetMicrophoneChannel(), 0);
}
} // namespace
