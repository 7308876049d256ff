/*
 * Produces the media a streaming host sends in tests and evaluates what the client sends back.
 * CTestHostVideo encodes a frame, cuts it into packets, encrypts them if asked and passes them to
 * the CTestHost; CTestHostAudio does without the cutting and sends a computed sine tone as Opus or
 * raw samples. BStart announces each stream, and for Opus it also creates the encoder, so it must
 * come before the first audio packet. The remaining functions read the messages the host recorded,
 * or measure the pitch and level of samples, so that a test can compare them with what was sent.
 */
#include "testing/testhost/hostmedia.h"

#include "streaming/common/streamclock.h"

#include <opus.h>
#include <opus_multistream.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
constexpr int k_nPacketSamples = 480; // 10 ms at 48 kHz, per channel
constexpr int k_cubMaxOpusPacket = 4000;

void PutLE16(std::vector<uint8_t> &v, uint16_t unValue)
{
	v.push_back(uint8_t(unValue));
	v.push_back(uint8_t(unValue >> 8));
}

// The packets of one run of bytes, cut at the payload limit. The first packet gets
// unFirstFlags, the others unRestFlags.
void AppendChunks(std::vector<TestVideoPacket_t> *pOut, const uint8_t *p, size_t cub, size_t cubMax,
                  uint8_t unFirstFlags, uint8_t unRestFlags)
{
	// A limit of zero would keep the loop below from advancing, so it becomes one byte per packet.
	if (cubMax == 0)
		cubMax = 1;
	// With a limit of 1000, a run of 2500 bytes gives packets of 1000, 1000 and 500. An empty run
	// gives none.
	for (size_t i = 0; i < cub; i += cubMax)
	{
		TestVideoPacket_t packet;
		packet.m_unFlags = i == 0 ? unFirstFlags : unRestFlags;
		packet.m_Payload.assign(p + i, p + std::min(cub, i + cubMax));
		pOut->push_back(std::move(packet));
	}
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Video packets

std::vector<TestVideoPacket_t> PacketiseH264Frame(const std::vector<H264Bytes_t> &nals, bool bSyncPoint,
                                                  bool bRebuiltForm, const TestVideoOptions_t &options)
{
	std::vector<TestVideoPacket_t> packets;
	std::vector<size_t> groupStarts; // index into packets where each NAL unit's group begins
	for (const H264Bytes_t &nal : nals)
	{
		// Skipped before a group is recorded, because the numbering below relies on every group
		// holding a packet.
		if (nal.empty())
			continue;
		groupStarts.push_back(packets.size());
		if (bRebuiltForm)
		{
			// This form carries no start code and has the escaping removed. The flags tell the
			// receiver so: each packet has the escape flag, and the first one of the unit also has
			// the header flag.
			const H264Bytes_t raw = RemoveEmulationPrevention(nal);
			AppendChunks(&packets, raw.data(), raw.size(), options.m_cubMaxPayload,
			             k_ETestVideoFlagNALHeader | k_ETestVideoFlagEscape, k_ETestVideoFlagEscape);
		}
		else
		{
			// The start code counts towards the payload limit: with a limit of 1000, a unit of 998
			// bytes becomes packets of 1000 and 2.
			H264Bytes_t bytes = {0, 0, 0, 1};
			bytes.insert(bytes.end(), nal.begin(), nal.end());
			AppendChunks(&packets, bytes.data(), bytes.size(), options.m_cubMaxPayload, 0, 0);
		}
	}
	// front() and back() below need at least one packet.
	if (packets.empty())
		return packets;
	if (bSyncPoint)
		packets.front().m_unFlags |= k_ETestVideoFlagSyncPoint;
	// In a frame of one packet this is also the front packet, so flags are added with OR and never
	// assigned.
	packets.back().m_unFlags |= k_ETestVideoFlagFrameEnd;
	if (!options.m_bGroupOrdering)
		return packets;

	// Packet indices count from 1 in each frame; the first group's start is 0, a later
	// group's start is the index of its first packet.
	for (size_t g = 0; g < groupStarts.size(); ++g)
	{
		// Two groups starting at positions 0 and 3 in a frame of five packets give indices 1 to 5,
		// with group start 0 for the first three packets and 4 for the last two.
		const size_t iBegin = groupStarts[g];
		const size_t iEnd = g + 1 < groupStarts.size() ? groupStarts[g + 1] : packets.size();
		for (size_t i = iBegin; i < iEnd; ++i)
		{
			packets[i].m_unPacketIndex = uint16_t(i + 1);
			packets[i].m_unGroupStart = g == 0 ? 0 : uint16_t(iBegin + 1);
		}
		packets[iEnd - 1].m_unFlags |= k_ETestVideoFlagGroupEnd;
	}
	// Done after the numbering, so packets keep their indices and flags as they move: groups 1-3
	// and 4-5 go out as 4, 5, 1, 2, 3. The frame-end flag therefore no longer sits on the last
	// packet sent.
	if (options.m_bReverseGroups && !bSyncPoint)
	{
		// The receiver must put the groups back in order; a sync point would flush what
		// came before it, so frames with one keep their order.
		std::vector<TestVideoPacket_t> reordered;
		reordered.reserve(packets.size());
		for (size_t g = groupStarts.size(); g-- > 0;)
		{
			const size_t iEnd = g + 1 < groupStarts.size() ? groupStarts[g + 1] : packets.size();
			for (size_t i = groupStarts[g]; i < iEnd; ++i)
				reordered.push_back(std::move(packets[i]));
		}
		packets.swap(reordered);
	}
	return packets;
}

std::vector<uint8_t> BuildVideoPacketData(uint16_t unSequence, const TestVideoPacket_t &packet)
{
	std::vector<uint8_t> data;
	// Seven header bytes: sequence (2), flags (1), group start (2) and packet index (2).
	data.reserve(7 + packet.m_Payload.size());
	PutLE16(data, unSequence);
	data.push_back(packet.m_unFlags);
	PutLE16(data, packet.m_unGroupStart);
	PutLE16(data, packet.m_unPacketIndex);
	data.insert(data.end(), packet.m_Payload.begin(), packet.m_Payload.end());
	return data;
}

bool EncryptVideoPayload(const std::vector<uint8_t> &token, std::vector<uint8_t> *pPayload)
{
	const EVP_CIPHER *pCipher = nullptr;
	// The token is the AES key, and its length selects the variant. Any other length fails and
	// leaves the payload as it was.
	switch (token.size())
	{
	case 16: pCipher = EVP_aes_128_cbc(); break;
	case 24: pCipher = EVP_aes_192_cbc(); break;
	case 32: pCipher = EVP_aes_256_cbc(); break;
	default: return false;
	}
	EVP_CIPHER_CTX *pCtx = EVP_CIPHER_CTX_new();
	if (!pCtx)
		return false;
	// Every payload starts from the same IV and is encrypted on its own, so losing one packet does
	// not stop the others from being decrypted.
	const uint8_t rgubIV[16] = {};
	// Padding adds 1 to 16 bytes: 1000 bytes become 1008, and 1008 become 1024. An encrypted
	// payload can thus exceed m_cubMaxPayload, which was applied before.
	std::vector<uint8_t> out(pPayload->size() + 16);
	int cubOut = 0, cubFinal = 0;
	// OpenSSL's own padding is PKCS#7.
	const bool bOK = EVP_EncryptInit_ex(pCtx, pCipher, nullptr, token.data(), rgubIV) == 1 &&
	                 EVP_EncryptUpdate(pCtx, out.data(), &cubOut, pPayload->data(), int(pPayload->size())) == 1 &&
	                 EVP_EncryptFinal_ex(pCtx, out.data() + cubOut, &cubFinal) == 1;
	EVP_CIPHER_CTX_free(pCtx);
	if (!bOK)
		return false;
	out.resize(size_t(cubOut + cubFinal));
	pPayload->swap(out);
	return true;
}

std::vector<uint8_t> BuildRawVideoPacketData(int nWidth, int nHeight, int nFrame)
{
	CVideoFormat format;
	format.set_format(k_EVideoFormatYV12);
	format.set_width(uint32_t(nWidth));
	format.set_height(uint32_t(nHeight));
	const std::string record = format.SerializePartialAsString();
	// Y: a gradient that moves with the frame; V and U: flat.
	const size_t cubY = size_t(nWidth) * size_t(nHeight);
	// Each chroma plane has half the width and half the height, rounded down. At 320x240 that is
	// 76800 bytes of Y and 19200 each for V and U.
	const size_t cubC = size_t(nWidth / 2) * size_t(nHeight / 2);
	std::vector<uint8_t> data(1 + record.size() + cubY + 2 * cubC);
	// The record's length travels in one byte, so the record must stay below 256 bytes.
	data[0] = uint8_t(record.size());
	memcpy(data.data() + 1, record.data(), record.size());
	uint8_t *pY = data.data() + 1 + record.size();
	// The sum wraps at 256: x 200, y 100 in frame 1 gives 304, stored as 48. Afterwards pY points
	// just past the Y plane, where V begins.
	for (int y = 0; y < nHeight; ++y)
		for (int x = 0; x < nWidth; ++x)
			*pY++ = uint8_t(x + y + 4 * nFrame);
	memset(pY, 140, cubC);
	memset(pY + cubC, 100, cubC);
	return data;
}

CTestHostVideo::CTestHostVideo(CTestHost *pHost, const TestVideoOptions_t &options) : m_pHost(pHost), m_Options(options)
{
	// Raw video has no encoder, so a null m_pEncoder is normal and BStart accepts it.
	if (m_Options.m_eCodec != k_EStreamVideoCodecRaw)
		m_pEncoder = std::make_unique<CTestH264Encoder>(options.m_nWidth, options.m_nHeight, options.m_nFramesPerSecond);
}

CTestHostVideo::~CTestHostVideo() = default;

bool CTestHostVideo::BStart()
{
	if (m_pEncoder && !m_pEncoder->BValid())
		return false;
	// Losses reported before the start are taken as seen, so they do not mark the first frame as
	// an answer to a loss.
	m_nDataLostSeen = m_pHost->GetDataLostCount(m_Options.m_unChannel);
	CStartVideoDataMsg msg;
	msg.set_channel(m_Options.m_unChannel);
	msg.set_codec(m_Options.m_eCodec);
	msg.set_width(uint32_t(m_Options.m_nWidth));
	msg.set_height(uint32_t(m_Options.m_nHeight));
	return m_pHost->SendControl(k_EStreamControlStartVideoData, msg);
}

void CTestHostVideo::Stop()
{
	m_pHost->SendControl(k_EStreamControlStopVideoData, CStopVideoDataMsg());
}

bool CTestHostVideo::BSendPacket(uint16_t unFrameID, uint32_t unTimestamp, const std::vector<uint8_t> &data)
{
	// Counts attempts, including sends that fail.
	++m_nPacketsSent;
	return m_pHost->SendDataPacket(m_Options.m_unChannel, unFrameID, unTimestamp, data, 0, 0, m_Options.m_bReliable);
}

bool CTestHostVideo::BSendFrame()
{
	TestVideoFrame_t frame;
	// Encoding and sending are separate steps, so a caller can also hold a frame back or drop it.
	// A dropped frame uses up no frame ID, because IDs are given out on sending.
	return BEncodeFrame(&frame) && BSendEncodedFrame(frame);
}

bool CTestHostVideo::BEncodeFrame(TestVideoFrame_t *pFrame)
{
	*pFrame = TestVideoFrame_t();
	if (m_Options.m_eCodec == k_EStreamVideoCodecRaw)
	{
		pFrame->m_Raw = BuildRawVideoPacketData(m_Options.m_nWidth, m_Options.m_nHeight, ++m_nFramesEncoded);
		pFrame->m_unTimestamp = GetStreamTimestamp();
		return true;
	}
	// Compares the host's loss count with the one seen at the previous frame. Several losses
	// between two frames are answered by a single frame, and the encoder is told through its last
	// argument.
	const int nDataLost = m_pHost->GetDataLostCount(m_Options.m_unChannel);
	pFrame->m_bAnswersLoss = nDataLost != m_nDataLostSeen;
	m_nDataLostSeen = nDataLost;
	if (!m_pEncoder->BEncodeFrame(&pFrame->m_Nals, &pFrame->m_bSyncPoint, pFrame->m_bAnswersLoss))
		return false;
	++m_nFramesEncoded;
	// Stamped when the encoder is done, so that the encoding time does not count as delay
	// on the way.
	pFrame->m_unTimestamp = GetStreamTimestamp();
	return true;
}

bool CTestHostVideo::BSendEncodedFrame(const TestVideoFrame_t &frame)
{
	const uint16_t unFrameID = m_unFrameID++;
	if (m_Options.m_eCodec == k_EStreamVideoCodecRaw)
	{
		++m_nFramesSent;
		return BSendPacket(unFrameID, frame.m_unTimestamp, frame.m_Raw);
	}

	m_nDataLostAnswered += frame.m_bAnswersLoss;
	m_nSyncPoints += frame.m_bSyncPoint;
	bool bRebuilt = m_Options.m_eForm == k_ETestVideoFormRebuilt;
	// Alternates by frames sent, beginning with the start-code form: frames 0, 2, 4 use it and 1,
	// 3, 5 the rebuilt one.
	if (m_Options.m_eForm == k_ETestVideoFormAlternate)
		bRebuilt = (m_nFramesSent & 1) != 0;
	std::vector<TestVideoPacket_t> packets = PacketiseH264Frame(frame.m_Nals, frame.m_bSyncPoint, bRebuilt, m_Options);
	bool bOK = true;
	for (TestVideoPacket_t &packet : packets)
	{
		if (m_Options.m_bEncrypt)
		{
			// Only the payload is encrypted. The sequence number, flags and group fields are put
			// in front afterwards, so the receiver can read the encrypted flag before it decrypts.
			if (!EncryptVideoPayload(m_pHost->GetToken(), &packet.m_Payload))
				return false;
			packet.m_unFlags |= k_ETestVideoFlagEncrypted;
		}
		// Leaves out one sequence number, once, so that the receiver sees a gap as if a packet
		// were lost: after 41 comes 43. The sequence runs on across frames.
		if (m_bSkipSequence)
		{
			++m_unSequence;
			m_bSkipSequence = false;
		}
		// The send stands before the && so that one failure does not keep the remaining packets
		// from going out.
		bOK = BSendPacket(unFrameID, frame.m_unTimestamp, BuildVideoPacketData(m_unSequence++, packet)) && bOK;
	}
	++m_nFramesSent;
	return bOK;
}

// ---------------------------------------------------------------------------------------------
// Audio

bool GetOpusLayout(int nChannels, int *pnStreams, int *pnCoupled, uint8_t *pMapping)
{
	// Number of stereo pairs for 1 to 8 channels. A pair shares one stream and each other channel
	// has its own, so streams are channels minus pairs: 6 channels with 2 pairs need 4 streams.
	static const uint8_t k_rgCoupled[8] = {0, 1, 1, 2, 2, 2, 2, 3};
	// Gives each channel its place among the coded ones, where the pairs come first. In the row
	// for 6 channels, channels 0 and 2 form the first pair (0, 1), channels 3 and 4 the second (2,
	// 3), and channels 1 and 5 are single (4, 5).
	static const uint8_t k_rgMapping[8][8] = {
	    {0},
	    {0, 1},
	    {0, 2, 1},
	    {0, 1, 2, 3},
	    {0, 4, 1, 2, 3},
	    {0, 4, 1, 2, 3, 5},
	    {0, 4, 1, 2, 3, 5, 6},
	    {0, 6, 1, 2, 3, 4, 5, 7},
	};
	if (nChannels < 1 || nChannels > 8)
		return false;
	*pnCoupled = k_rgCoupled[nChannels - 1];
	*pnStreams = nChannels - *pnCoupled;
	memcpy(pMapping, k_rgMapping[nChannels - 1], size_t(nChannels));
	return true;
}

CTestHostAudio::CTestHostAudio(CTestHost *pHost, const TestAudioOptions_t &options) : m_pHost(pHost), m_Options(options) {}

CTestHostAudio::~CTestHostAudio()
{
	if (m_pEncoder)
		opus_multistream_encoder_destroy(m_pEncoder);
}

bool CTestHostAudio::BStart()
{
	// The encoder outlives Stop, so a second BStart goes on with the same one; the destructor
	// frees it.
	if (m_Options.m_eCodec == k_EStreamAudioCodecOpus && !m_pEncoder)
	{
		int nStreams = 0, nCoupled = 0;
		uint8_t rgMapping[8];
		if (!GetOpusLayout(m_Options.m_nChannels, &nStreams, &nCoupled, rgMapping))
			return false;
		int nError = 0;
		m_pEncoder = opus_multistream_encoder_create(m_Options.m_nSampleRate, m_Options.m_nChannels, nStreams, nCoupled,
		                                             rgMapping, OPUS_APPLICATION_AUDIO, &nError);
		if (!m_pEncoder)
			return false;
		// The bitrate grows with the streams: 4 streams get 256000 bits per second.
		opus_multistream_encoder_ctl(m_pEncoder, OPUS_SET_BITRATE(64000 * nStreams));
	}
	CStartAudioDataMsg msg;
	msg.set_channel(m_Options.m_unChannel);
	msg.set_codec(m_Options.m_eCodec);
	msg.set_frequency(uint32_t(m_Options.m_nSampleRate));
	msg.set_channels(uint32_t(m_Options.m_nChannels));
	return m_pHost->SendControl(k_EStreamControlStartAudioData, msg);
}

void CTestHostAudio::Stop()
{
	m_pHost->SendControl(k_EStreamControlStopAudioData, CStopAudioDataMsg());
}

bool CTestHostAudio::BSendPacket()
{
	const int nChannels = m_Options.m_nChannels;
	// Keeps a packet at 10 ms for other rates: 44100 Hz gives 441 frames.
	int nFrames = k_nPacketSamples * m_Options.m_nSampleRate / 48000;
	// A raw packet may have a size in bytes instead, rounded down to whole frames but never below
	// one: 1000 bytes in stereo are 250 frames, and with 6 channels 83 frames, or 996 bytes.
	if (m_Options.m_eCodec == k_EStreamAudioCodecRaw && m_Options.m_cubRawPacket > 0)
		nFrames = std::max(1, m_Options.m_cubRawPacket / (2 * nChannels));
	std::vector<int16_t> pcm(size_t(nFrames) * size_t(nChannels));
	const double flStep = 2.0 * M_PI * m_Options.m_flToneHz / m_Options.m_nSampleRate;
	for (int i = 0; i < nFrames; ++i)
	{
		// The phase follows from all samples sent so far, so the tone runs on across packets
		// without a jump.
		const double flSine = std::sin(flStep * double(m_nSamplesSent + i));
		for (int c = 0; c < nChannels; ++c)
		{
			// Each channel is quieter than the one before by a fixed share, so channels can be
			// told apart by level. Amplitude 0.5 with step 0.25 gives channel 2 a peak of 0.25.
			const double flPeak = m_Options.m_flAmplitude * (1.0 - m_Options.m_flAmplitudeStep * c);
			pcm[size_t(i) * size_t(nChannels) + size_t(c)] = int16_t(std::lrint(flSine * flPeak * 32767.0));
		}
	}
	std::vector<uint8_t> data;
	if (m_Options.m_eCodec == k_EStreamAudioCodecOpus)
	{
		data.resize(k_cubMaxOpusPacket);
		const int cub = opus_multistream_encode(m_pEncoder, pcm.data(), nFrames, data.data(), int(data.size()));
		if (cub < 0)
			return false;
		data.resize(size_t(cub));
	}
	else
	{
		data.resize(pcm.size() * 2);
		for (size_t i = 0; i < pcm.size(); ++i)
		{
			// The conversion to unsigned keeps the two's complement bytes of negative samples: -2
			// becomes FE FF.
			data[2 * i] = uint8_t(uint16_t(pcm[i]));
			data[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
		}
	}
	// Counts frames, not values of single channels. It advances even when the send below fails, so
	// a lost packet leaves a hole in the tone and later packets keep their timing.
	m_nSamplesSent += nFrames;
	++m_nPacketsSent;
	return m_pHost->SendDataPacket(m_Options.m_unChannel, m_unFrameID++, GetStreamTimestamp(), data, 0, 0, false);
}

// ---------------------------------------------------------------------------------------------
// Microphone

TestHostMicrophone_t DecodeTestHostMicrophone(const CTestHost &host)
{
	// Replays the recorded messages in order. Data counts only on the channel named by the latest
	// start message, and a stop ends that. Samples of several runs are joined in one list, while
	// the format fields describe the last start.
	TestHostMicrophone_t mic;
	OpusDecoder *pDecoder = nullptr;
	int nChannel = -1;
	std::vector<int16_t> pcm;
	for (const TestHostMessage_t &m : host.Messages())
	{
		if (m.m_unChannel == k_EStreamChannelControl && m.m_unMessage == k_EStreamControlStartMicrophoneData)
		{
			CStartAudioDataMsg start;
			if (!start.ParseFromString(m.m_Body))
				continue;
			++mic.m_nStarts;
			nChannel = int(start.channel());
			mic.m_eCodec = start.codec();
			mic.m_nFrequency = int(start.frequency());
			mic.m_nChannels = int(start.channels());
			// A new start gets a fresh decoder, so no state of the earlier run reaches its
			// samples.
			if (pDecoder)
				opus_decoder_destroy(pDecoder);
			pDecoder = nullptr;
			if (mic.m_eCodec == k_EStreamAudioCodecOpus && mic.m_nChannels >= 1 && mic.m_nChannels <= 2)
			{
				int nError = 0;
				pDecoder = opus_decoder_create(mic.m_nFrequency, mic.m_nChannels, &nError);
			}
			// 5760 frames are 120 ms at 48 kHz, the longest Opus packet, so any valid packet fits.
			pcm.assign(size_t(5760) * size_t(std::max(1, mic.m_nChannels)), 0);
		}
		else if (m.m_unChannel == k_EStreamChannelControl && m.m_unMessage == k_EStreamControlStopMicrophoneData)
		{
			++mic.m_nStops;
			nChannel = -1;
		}
		else if (int(m.m_unChannel) == nChannel && m.m_unMessage == k_EStreamDataPacket)
		{
			++mic.m_nPackets;
			if (mic.m_eCodec == k_EStreamAudioCodecRaw)
			{
				// An odd last byte is ignored. The casts to uint8_t prevent a negative char from
				// spreading its sign into the high byte.
				for (size_t i = 0; i + 1 < m.m_Body.size(); i += 2)
					mic.m_Samples.push_back(int16_t(uint16_t(uint8_t(m.m_Body[i])) | uint16_t(uint8_t(m.m_Body[i + 1])) << 8));
				continue;
			}
			// Without a decoder the result is -1, so the packet is counted as undecodable.
			const int nFrames =
			    pDecoder ? opus_decode(pDecoder, reinterpret_cast<const unsigned char *>(m.m_Body.data()),
			                           int(m.m_Body.size()), pcm.data(), 5760, 0)
			             : -1;
			if (nFrames < 0)
			{
				++mic.m_nUndecodable;
				continue;
			}
			// opus_decode returns frames per channel, hence the multiplication.
			mic.m_Samples.insert(mic.m_Samples.end(), pcm.begin(), pcm.begin() + nFrames * mic.m_nChannels);
		}
	}
	if (pDecoder)
		opus_decoder_destroy(pDecoder);
	return mic;
}

double ToneFrequency(const int16_t *pSamples, size_t nFrames, int nStride, int nSampleRate)
{
	// Rising crossings between the first and the last one, over the time between them.
	size_t iFirst = 0, iLast = 0;
	int nCrossings = 0;
	for (size_t i = 1; i < nFrames; ++i)
	{
		// Looks at one channel of interleaved samples, the one pSamples points at. A step from
		// negative to zero or above occurs once per period of a clean tone.
		if (pSamples[(i - 1) * size_t(nStride)] < 0 && pSamples[i * size_t(nStride)] >= 0)
		{
			if (nCrossings == 0)
				iFirst = i;
			iLast = i;
			++nCrossings;
		}
	}
	// One crossing spans no period, and the division below would be by zero. Crossings at frames
	// 48, 96 and 144 at 48000 Hz are two periods in 96 frames, so 1000 Hz.
	if (nCrossings < 2)
		return 0.0;
	return double(nCrossings - 1) * nSampleRate / double(iLast - iFirst);
}

double ToneRMS(const int16_t *pSamples, size_t nFrames, int nStride)
{
	if (nFrames == 0)
		return 0.0;
	double flSum = 0.0;
	for (size_t i = 0; i < nFrames; ++i)
	{
		// Scaled so that full scale is 1.0; a sine with peak 0.5 gives about 0.354.
		const double fl = pSamples[i * size_t(nStride)] / 32768.0;
		flSum += fl * fl;
	}
	return std::sqrt(flSum / double(nFrames));
}

// ---------------------------------------------------------------------------------------------
// Client statistics

TestHostClientStats_t ReadTestHostClientStats(const CTestHost &host)
{
	TestHostClientStats_t out;
	for (const TestHostMessage_t &m : host.ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents))
	{
		CFrameStatsListMsg list;
		if (!list.ParsePartialFromString(m.m_Body))
			continue;
		++out.m_nStatsMessages;
		for (const CFrameStatAccumulatedValue &value : list.accumulated_stats())
		{
			// Displayed frames are reported both as accumulated counts and as single results
			// further down; the total adds up the two.
			if (list.data_type() == k_EStreamingVideoData && value.stat_type() == k_EFrameStatDisplayDurationMS)
				out.m_nVideoDisplayed += value.count();
			// Read from lists of any data type, which is why the video check comes after this
			// loop. The last value reported stays.
			if (value.stat_type() == k_EFrameStatPingTimeMS)
				out.m_flPingMS = value.average();
		}
		if (list.data_type() != k_EStreamingVideoData)
			continue;
		for (const CFrameStats &stats : list.stats())
		{
			out.m_VideoResults.emplace_back(stats.frame_id(), stats.result());
			out.m_nVideoDisplayed += stats.result() == k_EStreamFrameResultDisplayed;
		}
	}
	return out;
}
