/*
 * Checks what a microphone encoder hands on for given float samples, by catching it at the three
 * virtual calls through which it starts a stream, sends bytes and stops. The recorded calls show
 * the order of set-up and tear-down, and the recorded bytes are either decoded with Opus or
 * compared one by one.
 */
#include "streaming/client/microphoneencoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
class CWatchedEncoder : public CMicrophoneAudioEncoder
{
public:
	CWatchedEncoder() : CMicrophoneAudioEncoder(nullptr) {}
	std::vector<std::string> m_vecCalls;
	std::vector<std::vector<uint8>> m_vecSent;

protected:
	void StartStream(EStreamAudioCodec eCodec, int nRate, int nChannels, const CUtlBuffer &buf) override
	{
		// The last number is the byte count of the codec data, 0 when there is none.
		m_vecCalls.push_back("Start(" + std::to_string(int(eCodec)) + ", " + std::to_string(nRate) + ", " +
		                     std::to_string(nChannels) + ", " + std::to_string(buf.TellPut()) + ")");
	}
	void SendData(const void *pubData, uint32 cubData) override
	{
		const uint8 *pub = static_cast<const uint8 *>(pubData);
		m_vecSent.emplace_back(pub, pub + cubData);
	}
	void StopStream() override { m_vecCalls.push_back("Stop"); }
};

// nOffset is the index of the first sample, so successive blocks join without a jump in phase.
std::vector<float> Sine(int nSamples, int nOffset)
{
	std::vector<float> v(static_cast<size_t>(nSamples));
	for (int i = 0; i < nSamples; ++i)
		v[size_t(i)] = 0.5f * float(std::sin(2 * M_PI * 1000 * (nOffset + i) / 48000.0));
	return v;
}

TEST(MicrophoneEncoder, OpusSendsOnePacketPerWholeFrameAndDecodesBackToTheSine)
{
	CWatchedEncoder encoder;
	ASSERT_TRUE(encoder.BInitialize(k_EStreamAudioCodecOpus, 48000, 1));
	// BInitialize stops before it starts, even on a fresh encoder.
	EXPECT_EQ(encoder.m_vecCalls, (std::vector<std::string>{"Stop", "Start(3, 48000, 1, 0)"}));
	int nOffset = 0;
	for (int i = 0; i < 20; ++i, nOffset += 480)
	{
		const std::vector<float> v = Sine(480, nOffset);
		ASSERT_TRUE(encoder.BEncodeAndSend(v.data(), 1920));
		EXPECT_EQ(encoder.m_vecSent.size(), size_t(i + 1));
	}
	// 1000 bytes are short of a frame; the next 1000 complete one.
	std::vector<float> v = Sine(500, nOffset);
	ASSERT_TRUE(encoder.BEncodeAndSend(v.data(), 1000));
	EXPECT_EQ(encoder.m_vecSent.size(), 20u);
	// 2000 bytes are now in: one frame of 1920 goes out and 80 stay behind.
	ASSERT_TRUE(encoder.BEncodeAndSend(v.data() + 250, 1000));
	EXPECT_EQ(encoder.m_vecSent.size(), 21u);

	// Decoded apart from the encoder, the sine comes back with its level.
	int nError = 0;
	OpusDecoder *pDecoder = opus_decoder_create(48000, 1, &nError);
	double flSum = 0;
	int nCount = 0;
	for (size_t i = 0; i < 20; ++i)
	{
		float rgfl[480];
		ASSERT_EQ(opus_decode_float(pDecoder, encoder.m_vecSent[i].data(), int(encoder.m_vecSent[i].size()), rgfl, 480, 0), 480);
		// The codec's start-up is left out.
		for (int j = 0; i >= 10 && j < 480; ++j)
			flSum += double(rgfl[j]) * rgfl[j], ++nCount;
	}
	opus_decoder_destroy(pDecoder);
	// A sine of peak 0.5 has an RMS of about 0.354. The level is compared, not the samples, since
	// Opus is lossy and delays the signal.
	EXPECT_NEAR(std::sqrt(flSum / nCount), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(MicrophoneEncoder, RawIsSixteenBitLittleEndianClamped)
{
	CWatchedEncoder encoder;
	ASSERT_TRUE(encoder.BInitialize(k_EStreamAudioCodecRaw, 48000, 2));
	// Scaled by 32767 and rounded: 0.5 gives 16384 (0x4000), -1.0 gives -32767 (0x8001). 1.5 and
	// -2.0 clamp to 0x7FFF and 0x8000, and NaN becomes 0.
	const float rgfl[] = {0.0f, 0.5f, -1.0f, 1.5f, -2.0f, NAN};
	ASSERT_TRUE(encoder.BEncodeAndSend(rgfl, int(sizeof(rgfl))));
	ASSERT_EQ(encoder.m_vecSent.size(), 1u);
	const std::vector<uint8> vecExpect = {0x00, 0x00, 0x00, 0x40, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00};
	EXPECT_EQ(encoder.m_vecSent[0], vecExpect);
}

TEST(MicrophoneEncoder, RefusedSetUpsAndShutdownWithoutAStream)
{
	CWatchedEncoder encoder;
	encoder.Shutdown();
	EXPECT_EQ(encoder.m_vecCalls, (std::vector<std::string>{"Stop"}));
	// A rate Opus refuses: no stream, and captured samples are dropped.
	EXPECT_FALSE(encoder.BInitialize(k_EStreamAudioCodecOpus, 44100, 2));
	const std::vector<float> v = Sine(960, 0);
	EXPECT_TRUE(encoder.BEncodeAndSend(v.data(), int(v.size() * sizeof(float))));
	EXPECT_FALSE(encoder.BInitialize(k_EStreamAudioCodecNone, 48000, 2));
	// After codec None encoding fails, while after the refused Opus rate it succeeded and dropped
	// the samples.
	EXPECT_FALSE(encoder.BEncodeAndSend(v.data(), int(v.size() * sizeof(float))));
	EXPECT_TRUE(encoder.m_vecSent.empty());
	// One Stop from Shutdown and one from each refused BInitialize, with no Start.
	EXPECT_EQ(encoder.m_vecCalls, (std::vector<std::string>{"Stop", "Stop", "Stop"}));
}
} // namespace
