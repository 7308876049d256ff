#pragma once
// The test host's media: video and audio streams it sends to the client, and the client's
// microphone stream it receives. Written from the wire format alone, apart from the
// client's decoders, so that one misreading cannot hide on both ends.
//
// Video packets carry a 7-byte header (sequence, flags, group start, packet index, all
// little-endian) in front of the payload. H.264 goes out in one of two forms per frame:
// plain Annex B bytes, or NAL units without start code and emulation-prevention bytes,
// which the client rebuilds (first packet of a unit: NAL-header and escape flags; later
// ones: escape flag). Raw video is one YV12 picture per packet behind a size-prefixed
// format record. Audio packets are 10 ms of Opus (multistream, the client's channel
// layout) or 16-bit PCM.
//
// Threads: every call runs on the thread that drives the host (the test thread or the
// program's loop), except CTestHostVideo::BEncodeFrame, which may run on a thread of its
// own (one call at a time) and shares only the host's atomic data-lost counts with the
// rest; the host's records are read under its own lock.
#include "streaming/proto/stream.pb.h"
#include "testing/h264media.h"
#include "testing/testhost/testhost.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OpusMSEncoder;

// Flags of the video header.
enum ETestVideoFlag : uint8_t
{
	k_ETestVideoFlagNALHeader = 0x01,
	k_ETestVideoFlagEscape = 0x02,
	k_ETestVideoFlagGroupEnd = 0x04,
	k_ETestVideoFlagFrameEnd = 0x08,
	k_ETestVideoFlagSyncPoint = 0x10,
	k_ETestVideoFlagEncrypted = 0x20,
};

enum ETestVideoForm
{
	k_ETestVideoFormAnnexB,    // start codes and escapes in place; appended as they come
	k_ETestVideoFormRebuilt,   // bare NAL units; the client writes start codes and escapes
	k_ETestVideoFormAlternate, // the two forms frame by frame (never mixed inside a frame)
};

struct TestVideoOptions_t
{
	EStreamVideoCodec m_eCodec = k_EStreamVideoCodecH264; // HEVC sends the same H.264 anyway
	int m_nWidth = 1280;
	int m_nHeight = 720;
	int m_nFramesPerSecond = 30;
	uint8_t m_unChannel = 4;
	ETestVideoForm m_eForm = k_ETestVideoFormAnnexB;
	// Packets carry group start and packet index (one group per NAL unit); with
	// m_bReverseGroups the groups of a frame without sync point go out last first.
	bool m_bGroupOrdering = false;
	bool m_bReverseGroups = false;
	bool m_bEncrypt = false;
	// Bytes of payload per packet; above the MTU the transport fragments them.
	size_t m_cubMaxPayload = 3000;
	bool m_bReliable = false;
};

struct TestVideoPacket_t
{
	uint8_t m_unFlags = 0;
	uint16_t m_unGroupStart = 0;
	uint16_t m_unPacketIndex = 0;
	std::vector<uint8_t> m_Payload;
};

// One access unit (NAL units without start codes, as the encoder gives them) as video
// packets in sending order, without sequence numbers and before encryption.
std::vector<TestVideoPacket_t> PacketiseH264Frame(const std::vector<H264Bytes_t> &nals, bool bSyncPoint,
                                                  bool bRebuiltForm, const TestVideoOptions_t &options);
// The frame data of one video packet: the header and the payload.
std::vector<uint8_t> BuildVideoPacketData(uint16_t unSequence, const TestVideoPacket_t &packet);
// AES-CBC with a zero IV and PKCS#7 padding, keyed with the whole token (16, 24 or 32
// bytes); false for another key size.
bool EncryptVideoPayload(const std::vector<uint8_t> &token, std::vector<uint8_t> *pPayload);
// The frame data of a raw video packet: format record and a moving YV12 picture.
std::vector<uint8_t> BuildRawVideoPacketData(int nWidth, int nHeight, int nFrame);

// One encoded video frame on its way from the encoder to the sender.
struct TestVideoFrame_t
{
	uint32_t m_unTimestamp = 0; // stream time the encoder was done
	bool m_bSyncPoint = false;
	bool m_bAnswersLoss = false;
	std::vector<H264Bytes_t> m_Nals; // H.264
	std::vector<uint8_t> m_Raw;      // raw video: the packet's frame data
};

class CTestHostVideo
{
public:
	CTestHostVideo(CTestHost *pHost, const TestVideoOptions_t &options);
	~CTestHostVideo();
	CTestHostVideo(const CTestHostVideo &) = delete;
	CTestHostVideo &operator=(const CTestHostVideo &) = delete;

	// StartVideoData; false without a client or an encoder.
	bool BStart();
	// Encodes and sends the next frame; a data-lost message from the client since the
	// last frame makes it an IDR with a sync point.
	bool BSendFrame();
	// BSendFrame's two halves, so that the encoding can run apart from the sending.
	bool BEncodeFrame(TestVideoFrame_t *pFrame);
	bool BSendEncodedFrame(const TestVideoFrame_t &frame);
	void Stop();
	// The next packet carries a sequence number one further than due.
	void SkipSequenceNumber() { m_bSkipSequence = true; }

	int GetFramesSent() const { return m_nFramesSent; }
	int GetSyncPointsSent() const { return m_nSyncPoints; }
	int GetDataLostAnswered() const { return m_nDataLostAnswered; }
	int GetPacketsSent() const { return m_nPacketsSent; }
	// Sequence number of the last packet sent and the stream time it left.
	uint16_t GetLastSequence() const { return uint16_t(m_unSequence - 1); }
	const TestVideoOptions_t &GetOptions() const { return m_Options; }

private:
	bool BSendPacket(uint16_t unFrameID, uint32_t unTimestamp, const std::vector<uint8_t> &data);

	CTestHost *m_pHost;
	TestVideoOptions_t m_Options;
	std::unique_ptr<CTestH264Encoder> m_pEncoder;
	uint16_t m_unSequence = 0;
	uint16_t m_unFrameID = 0;
	bool m_bSkipSequence = false;
	int m_nDataLostSeen = 0;  // encoding side
	int m_nFramesEncoded = 0; // encoding side
	int m_nFramesSent = 0;
	int m_nSyncPoints = 0;
	int m_nDataLostAnswered = 0;
	int m_nPacketsSent = 0;
};

struct TestAudioOptions_t
{
	EStreamAudioCodec m_eCodec = k_EStreamAudioCodecOpus;
	int m_nChannels = 2;
	int m_nSampleRate = 48000;
	uint8_t m_unChannel = 3;
	double m_flToneHz = 1000.0;
	// Peak of channel c: m_flAmplitude * (1 - m_flAmplitudeStep * c), so that channels
	// can be told apart at the far end.
	double m_flAmplitude = 0.5;
	double m_flAmplitudeStep = 0.0;
	// Raw only: bytes per packet (0: 10 ms).
	int m_cubRawPacket = 0;
};

class CTestHostAudio
{
public:
	CTestHostAudio(CTestHost *pHost, const TestAudioOptions_t &options);
	~CTestHostAudio();
	CTestHostAudio(const CTestHostAudio &) = delete;
	CTestHostAudio &operator=(const CTestHostAudio &) = delete;

	// StartAudioData; false without a client, or when the encoder cannot be made.
	bool BStart();
	// The next packet (10 ms of Opus, or the raw packet size).
	bool BSendPacket();
	void Stop();
	int GetPacketsSent() const { return m_nPacketsSent; }
	double GetSecondsSent() const { return double(m_nSamplesSent) / m_Options.m_nSampleRate; }

private:
	CTestHost *m_pHost;
	TestAudioOptions_t m_Options;
	OpusMSEncoder *m_pEncoder = nullptr;
	int64_t m_nSamplesSent = 0; // per channel
	uint16_t m_unFrameID = 0;
	int m_nPacketsSent = 0;
};

// Opus multistream layout of the client for 1..8 channels; false otherwise.
bool GetOpusLayout(int nChannels, int *pnStreams, int *pnCoupled, uint8_t *pMapping);

struct TestHostMicrophone_t
{
	int m_nStarts = 0;
	int m_nStops = 0;
	EStreamAudioCodec m_eCodec = k_EStreamAudioCodecNone;
	int m_nFrequency = 0;
	int m_nChannels = 0;
	int m_nPackets = 0;
	int m_nUndecodable = 0;
	std::vector<int16_t> m_Samples; // interleaved
};

// Follows the client's microphone streams in the host's records (start, data on the
// announced channel, stop) and decodes the data.
TestHostMicrophone_t DecodeTestHostMicrophone(const CTestHost &host);

// Tone measures over interleaved 16-bit samples of one channel: frequency from the
// zero crossings, and RMS as a fraction of full scale.
double ToneFrequency(const int16_t *pSamples, size_t nFrames, int nStride, int nSampleRate);
double ToneRMS(const int16_t *pSamples, size_t nFrames, int nStride);

struct TestHostClientStats_t
{
	int m_nStatsMessages = 0;    // frame-event lists of any data type
	int m_nVideoDisplayed = 0;   // video frames the client reported displayed
	std::vector<std::pair<uint32_t, EStreamFrameResult>> m_VideoResults; // full statistics only
	float m_flPingMS = 0.0f;     // the client's last ping average, 0 when none
};

// What the client's frame statistics (stats channel) said so far.
TestHostClientStats_t ReadTestHostClientStats(const CTestHost &host);
