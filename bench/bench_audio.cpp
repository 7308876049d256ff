// Audio back-end cost per 10 ms packet against a bare multistream decode of the same
// packets. The library's exports are stubbed here so that only the back-end is measured.
#include "media/audio/PNAudio.h"
#include "streaming/client/marvellaudio.h"
#include "streaming/client/microphoneencoder.h"
#include "streaming/common/streamframe.h"

#include <benchmark/benchmark.h>
#include <opus.h>
#include <opus_multistream.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
// Shared output buffer: the stubbed PNAudio_BeginFrame hands it to the back-end and the bare
// decode writes to it too. Its 7680 bytes hold 480 16-bit samples for up to 8 channels; the
// six-channel runs need 480 * 6 * 2 = 5760. The alignment also makes the cast to opus_int16 valid.
alignas(16) unsigned char s_rgFrame[8 * 960];
// Only the addresses of these bytes are used, as distinct non-null handles; the stubs never read
// through them.
char s_rgHandles[3];
} // namespace

extern "C" {
void PNAudio_SetLogLevel(EPNAudioLog) {}
void PNAudio_SetLogFunction(PNAudioLogFunction, void *) {}
CPNAudioContext *PNAudio_CreateContext(void) { return reinterpret_cast<CPNAudioContext *>(&s_rgHandles[0]); }
int PNAudio_GetSpeakerCount(CPNAudioContext *) { return 2; }
CPNAudioStream *PNAudio_CreateStream(CPNAudioContext *, int, int, int, bool)
{
	return reinterpret_cast<CPNAudioStream *>(&s_rgHandles[1]);
}
void *PNAudio_BeginFrame(CPNAudioStream *) { return s_rgFrame; }
// The clobber makes the compiler treat the samples in s_rgFrame as read, so it cannot drop the
// writes that produced them.
void PNAudio_SubmitFrame(CPNAudioStream *) { benchmark::ClobberMemory(); }
// A constant level of two 480-sample packets, so the queue looks the same to the back-end in every
// iteration.
int PNAudio_GetQueuedAudioSamples(CPNAudioStream *) { return 960; }
void PNAudio_FreeStream(void *) {}
void PNAudio_FreeContext(CPNAudioContext *) {}
CPNAudioInputStream *PNAudio_CreateInputStream(CPNAudioContext *, PNAudioInputStreamChangedFunction, PNAudioInputStreamDataFunction,
                                               void *)
{
	return nullptr;
}
}

namespace
{
constexpr int k_nPackets = 100;

// One second of a 1 kHz sine, encoded in 10 ms packets.
std::vector<std::vector<unsigned char>> EncodeSine(int nChannels)
{
	// The stream layout comes from the back-end itself, and BM_BareOpusDecode asks for it the same
	// way, so encoder and decoder agree on the channel mapping.
	int nStreams = 0, nCoupled = 0;
	const unsigned char *pMapping = nullptr;
	CMarvellAudio::BGetOpusLayout(nChannels, &nStreams, &nCoupled, &pMapping);
	int nError = 0;
	OpusMSEncoder *pEncoder = opus_multistream_encoder_create(48000, nChannels, nStreams, nCoupled, pMapping,
	                                                          OPUS_APPLICATION_AUDIO, &nError);
	std::vector<std::vector<unsigned char>> vecPackets;
	std::vector<opus_int16> pcm(size_t(480 * nChannels));
	for (int p = 0; p < k_nPackets; ++p)
	{
		// The phase runs on across packets through p * 480 + i. One period is 48 samples, so a
		// packet holds 10 whole periods, and each channel carries the same interleaved sample.
		for (int i = 0; i < 480; ++i)
			for (int c = 0; c < nChannels; ++c)
				pcm[size_t(i * nChannels + c)] = opus_int16(8000 * std::sin(2 * M_PI * 1000 * (p * 480 + i) / 48000.0));
		std::vector<unsigned char> packet(4000);
		const int nLen = opus_multistream_encode(pEncoder, pcm.data(), 480, packet.data(), int(packet.size()));
		// A negative result is an encoder error; it becomes an empty packet, so the vector still
		// has k_nPackets entries.
		packet.resize(size_t(nLen > 0 ? nLen : 0));
		vecPackets.push_back(packet);
	}
	opus_multistream_encoder_destroy(pEncoder);
	return vecPackets;
}

std::vector<std::unique_ptr<CStreamFrame>> MakeFrames(const std::vector<std::vector<unsigned char>> &vecPackets)
{
	std::vector<std::unique_ptr<CStreamFrame>> vecFrames;
	for (size_t i = 0; i < vecPackets.size(); ++i)
	{
		auto pFrame = std::make_unique<CStreamFrame>();
		pFrame->SetMessage(3, 1);
		// The frame number is the packet's index, 0 to 99. The benchmarks reuse these frames, so
		// the back-end sees the number go from 99 back to 0.
		pFrame->SetFrame(uint16(i), 0);
		// The frame must have its size before GetFrameData is used as the copy target.
		pFrame->Resize(uint32(vecPackets[i].size()));
		memcpy(pFrame->GetFrameData(), vecPackets[i].data(), vecPackets[i].size());
		vecFrames.push_back(std::move(pFrame));
	}
	return vecFrames;
}

void BM_BackEndOpus(benchmark::State &state)
{
	const int nChannels = int(state.range(0));
	const auto vecFrames = MakeFrames(EncodeSine(nChannels));
	CMarvellAudio audio(nullptr, nullptr, k_EStreamAudioCodecOpus, 48000, nChannels);
	// Set before the stream starts. The benchmark's CPU time covers its own thread by default, so
	// decoding on another thread would be missing from that figure.
	audio.SetUseThreads(false);
	CUtlBuffer buf;
	audio.OnStreamStarted(buf);
	size_t i = 0;
	for (auto _ : state)
	{
		CStreamFrame &frame = *vecFrames[i];
		audio.DecodeFrame(frame);
		audio.OnThink();
		i = (i + 1) % vecFrames.size();
	}
}

// Baseline for BM_BackEndOpus: the same packets and layout, without frames or back-end. One
// decoder lives through the whole run, so its state carries over from packet to packet, also when
// the index wraps.
void BM_BareOpusDecode(benchmark::State &state)
{
	const int nChannels = int(state.range(0));
	const auto vecPackets = EncodeSine(nChannels);
	int nStreams = 0, nCoupled = 0;
	const unsigned char *pMapping = nullptr;
	CMarvellAudio::BGetOpusLayout(nChannels, &nStreams, &nCoupled, &pMapping);
	int nError = 0;
	OpusMSDecoder *pDecoder = opus_multistream_decoder_create(48000, nChannels, nStreams, nCoupled, pMapping, &nError);
	size_t i = 0;
	for (auto _ : state)
	{
		// 480 is the room per channel in samples, not bytes, and the final 0 leaves FEC decoding
		// off.
		benchmark::DoNotOptimize(opus_multistream_decode(pDecoder, vecPackets[i].data(), int(vecPackets[i].size()),
		                                                 reinterpret_cast<opus_int16 *>(s_rgFrame), 480, 0));
		benchmark::ClobberMemory();
		i = (i + 1) % vecPackets.size();
	}
	opus_multistream_decoder_destroy(pDecoder);
}

void BM_BackEndRaw(benchmark::State &state)
{
	const int nChannels = int(state.range(0));
	// 960 bytes per channel are 480 16-bit samples, so a stereo packet has 1920 bytes. Both bytes
	// of a sample are 0x11, which gives the same non-zero value in either byte order.
	std::vector<std::vector<unsigned char>> vecPackets(k_nPackets, std::vector<unsigned char>(size_t(nChannels * 960), 0x11));
	const auto vecFrames = MakeFrames(vecPackets);
	CMarvellAudio audio(nullptr, nullptr, k_EStreamAudioCodecRaw, 48000, nChannels);
	audio.SetUseThreads(false);
	CUtlBuffer buf;
	audio.OnStreamStarted(buf);
	size_t i = 0;
	for (auto _ : state)
	{
		audio.DecodeFrame(*vecFrames[i]);
		audio.OnThink();
		i = (i + 1) % vecFrames.size();
	}
}
// 10 ms of mono microphone floats per call, without a session to send to.
std::vector<float> MicrophoneSine()
{
	// One second, 48000 floats, which the callers walk in 100 steps of 480; the last step starts
	// at 47520 and ends exactly at the end of the vector.
	std::vector<float> v(480 * 100);
	for (size_t i = 0; i < v.size(); ++i)
		v[i] = 0.5f * float(std::sin(2 * M_PI * 1000 * double(i) / 48000.0));
	return v;
}

void BM_MicrophoneEncodeAndSend(benchmark::State &state)
{
	const std::vector<float> v = MicrophoneSine();
	CMicrophoneAudioEncoder encoder(nullptr);
	encoder.BInitialize(k_EStreamAudioCodecOpus, 48000, 1);
	size_t i = 0;
	for (auto _ : state)
	{
		// The length is in bytes, 480 * 4 = 1920, while the offset into v counts floats.
		benchmark::DoNotOptimize(encoder.BEncodeAndSend(v.data() + i * 480, 480 * int(sizeof(float))));
		i = (i + 1) % 100;
	}
}

// Baseline for BM_MicrophoneEncodeAndSend on the same samples: a mono VOIP encoder with in-band
// FEC and otherwise default settings. Each call overwrites rgPacket, whose size also caps the
// packet length.
void BM_BareOpusEncodeFloat(benchmark::State &state)
{
	const std::vector<float> v = MicrophoneSine();
	int nError = 0;
	OpusEncoder *pEncoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &nError);
	opus_encoder_ctl(pEncoder, OPUS_SET_INBAND_FEC(1));
	unsigned char rgPacket[1920];
	size_t i = 0;
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(opus_encode_float(pEncoder, v.data() + i * 480, 480, rgPacket, int(sizeof(rgPacket))));
		i = (i + 1) % 100;
	}
	opus_encoder_destroy(pEncoder);
}
} // namespace

BENCHMARK(BM_BareOpusEncodeFloat);
BENCHMARK(BM_MicrophoneEncodeAndSend);
// The argument is the channel count read through state.range(0). The three decode-side benchmarks
// share the values 2 and 6 so that their rows can be compared.
BENCHMARK(BM_BareOpusDecode)->Arg(2)->Arg(6);
BENCHMARK(BM_BackEndOpus)->Arg(2)->Arg(6);
BENCHMARK(BM_BackEndRaw)->Arg(2)->Arg(6);
