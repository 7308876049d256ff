/*
 * Converts captured float samples into the codec chosen at set-up and hands the result to the
 * session's microphone stream. BInitialize ends any earlier stream, prepares the codec and
 * announces the new one; BEncodeAndSend then either converts each block straight to 16-bit samples
 * or collects bytes until whole Opus frames can be encoded. One mutex covers the public calls, and
 * the stream hooks run while it is held, so an override that calls back into a public method would
 * deadlock.
 */
#include "streaming/client/microphoneencoder.h"

#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"

#include <opus.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
constexpr int k_nOpusFrameSamples = 480;
}

CMicrophoneAudioEncoder::CMicrophoneAudioEncoder(CStreamClient *pClient)
	: m_pClient(pClient), m_eCodec(k_EStreamAudioCodecNone), m_nSampleRate(0), m_nChannels(0), m_pEncoder(nullptr)
{
}

CMicrophoneAudioEncoder::~CMicrophoneAudioEncoder()
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	if (m_pEncoder)
		opus_encoder_destroy(m_pEncoder);
	m_pEncoder = nullptr;
	// StopStream is virtual: a derived part is gone here, so the session is told directly.
	if (m_pClient)
		m_pClient->StopMicrophoneStream();
}

void CMicrophoneAudioEncoder::Shutdown()
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	ShutdownLocked();
}

// Expects m_Mutex to be held: BInitialize calls it under its own lock, and std::mutex cannot be
// locked twice by one thread. Dropping the buffered input keeps a tail in the old format out of
// the next stream.
void CMicrophoneAudioEncoder::ShutdownLocked()
{
	if (m_pEncoder)
		opus_encoder_destroy(m_pEncoder);
	m_pEncoder = nullptr;
	m_bufInput.Clear();
	StopStream();
}

bool CMicrophoneAudioEncoder::BInitialize(EStreamAudioCodec eCodec, int nSampleRate, int nChannels)
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	ShutdownLocked();
	m_eCodec = eCodec;
	m_nSampleRate = nSampleRate;
	m_nChannels = nChannels;
	CUtlBuffer bufCodecData;
	if (eCodec == k_EStreamAudioCodecRaw)
	{
		CAudioFormat format;
		format.set_format(k_EAudioFormat16BitLittleEndian);
		format.set_channels(uint32(nChannels));
		format.set_frequency(uint32(nSampleRate));
		const std::string s = format.SerializeAsString();
		bufCodecData.Put(s.data(), int32(s.size()));
	}
	else if (eCodec == k_EStreamAudioCodecOpus)
	{
		int nError = OPUS_OK;
		m_pEncoder = opus_encoder_create(nSampleRate, nChannels, OPUS_APPLICATION_VOIP, &nError);
		if (!m_pEncoder)
		{
			Log("Couldn't create Opus encoder: %d", nError);
			// The codec is already stored as Opus while the encoder is null, so BEncodeAndSend
			// drops later data and still returns true.
			return false;
		}
		opus_encoder_ctl(m_pEncoder, OPUS_SET_INBAND_FEC(1));
	}
	else
	{
		Log("Codec %d unsupported in audio encoder\n", int(eCodec));
		return false;
	}
	// Announced only once the codec is ready; the Opus path sends empty codec data.
	StartStream(eCodec, nSampleRate, nChannels, bufCodecData);
	return true;
}

bool CMicrophoneAudioEncoder::BEncodeAndSend(const void *pSamples, int cubSamples)
{
	std::lock_guard<std::mutex> lock(m_Mutex);
	if (cubSamples < 0 || (cubSamples > 0 && !pSamples))
		return false;
	if (m_eCodec == k_EStreamAudioCodecRaw)
	{
		// The stream announces 16-bit little-endian samples; capture gives floats.
		const int nSamples = cubSamples / int(sizeof(float));
		std::vector<uint8> vecOut(size_t(nSamples) * 2);
		for (int i = 0; i < nSamples; ++i)
		{
			float fl;
			memcpy(&fl, static_cast<const uint8 *>(pSamples) + size_t(i) * sizeof(float), sizeof(fl));
			// NaN fails both range comparisons below, so it is turned into silence before lrint
			// sees it. Under default rounding 0.5 gives 16383.5, then 16384, stored as bytes 00
			// 40.
			float flScaled = std::isnan(fl) ? 0.0f : fl * 32767.0f;
			flScaled = flScaled > 32767.0f ? 32767.0f : (flScaled < -32768.0f ? -32768.0f : flScaled);
			const int16 n = int16(std::lrint(flScaled));
			vecOut[size_t(i) * 2] = uint8(uint16(n) & 0xFF);
			vecOut[size_t(i) * 2 + 1] = uint8(uint16(n) >> 8);
		}
		SendData(vecOut.data(), uint32(vecOut.size()));
		return true;
	}
	if (m_eCodec == k_EStreamAudioCodecOpus)
	{
		if (!m_pEncoder)
			return true;
		m_bufInput.Put(pSamples, cubSamples);
		// Bytes of one interleaved frame: 1920 for mono, 3840 for stereo.
		const int32 cubFrame = m_nChannels * k_nOpusFrameSamples * int32(sizeof(float));
		m_bufPacket.EnsureCapacity(cubFrame);
		int32 nRead = 0;
		while (m_bufInput.TellPut() - nRead >= cubFrame)
		{
			const int nEncoded =
				opus_encode_float(m_pEncoder, reinterpret_cast<const float *>(m_bufInput.Base() + nRead),
			                      k_nOpusFrameSamples, m_bufPacket.Base(), cubFrame);
			AssertMsg(nEncoded > 0, "nEncodedBytes > 0");
			if (nEncoded > 0)
				SendData(m_bufPacket.Base(), uint32(nEncoded));
			nRead += cubFrame;
		}
		// With 5000 mono bytes buffered, two frames use 3840 and the remaining 1160 move to the
		// front for the next call.
		const int32 cubLeft = m_bufInput.TellPut() - nRead;
		if (nRead > 0)
		{
			memmove(m_bufInput.Base(), m_bufInput.Base() + nRead, size_t(cubLeft));
			m_bufInput.SeekPut(CUtlBuffer::SEEK_HEAD, cubLeft);
		}
		return true;
	}
	Log("Codec %d unsupported in audio encoder\n", int(m_eCodec));
	return false;
}

void CMicrophoneAudioEncoder::StartStream(EStreamAudioCodec eCodec, int nSampleRate, int nChannels,
                                          const CUtlBuffer &bufCodecData)
{
	if (m_pClient)
		m_pClient->StartMicrophoneStream(eCodec, nSampleRate, nChannels, &bufCodecData);
}

void CMicrophoneAudioEncoder::SendData(const void *pubData, uint32 cubData)
{
	if (m_pClient)
		m_pClient->SendMicrophoneData(pubData, cubData);
}

void CMicrophoneAudioEncoder::StopStream()
{
	if (m_pClient)
		m_pClient->StopMicrophoneStream();
}
