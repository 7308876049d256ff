#pragma once
// The session's audio decoder for raw PCM and Opus: queues received packets,
// holds each until the jitter tracker says it is due, decodes or repacks it into
// fixed 10 ms frames of 16-bit PCM and plays them through libPNAudio. Keeps the
// library's queue short by flushing, skips silent packets and relays the
// library's microphone callbacks to the player.
//
// DecodeFrame, OnThink and the destructor run on one thread; the microphone
// callbacks come from the library's capture and device threads and share only
// the atomic microphone-active flag.
#include "foundation/utlbuffer.h"
#include "foundation/utlqueue.h"
#include "media/audio/PNAudio.h"
#include "streaming/client/networkjittertracker.h"
#include "streaming/client/streamdecoder.h"
#include "streaming/proto/stream.pb.h"

#include <atomic>

struct OpusMSDecoder;
class CFastFrameStats;

class CMarvellAudio : public IStreamDecoder
{
public:
	static constexpr int32 k_nOpusPacketSamples = 480;
	static constexpr int32 k_nMaximumQueuedAudioSamples = 2400;
	static constexpr int32 k_nFlushedQueuedAudioSamples = 480;
	static constexpr int32 k_nSilenceResumeSamples = 479;
	static constexpr int32 k_nOpusSilenceBytes = 16;

	CMarvellAudio(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamAudioCodec eCodec, int nSampleRate,
	              int nChannels);
	~CMarvellAudio() override;

	// Whether the start values a host sent can be played: 1 to 8 channels, and a
	// rate Opus accepts (raw: any positive rate).
	static bool BValidFormat(EStreamAudioCodec eCodec, int nSampleRate, int nChannels);
	// Opus multistream layout for 1 to 8 channels; false outside.
	static bool BGetOpusLayout(int nChannels, int *pnStreams, int *pnCoupled, const unsigned char **ppMapping);

	const char *GetName() override { return "CMarvellAudio"; }
	int32 OnThink() override;
	void StartDecoding(CUtlBuffer &bufCodecData) override;
	void DecodeFrame(CStreamFrame &frame) override;
	void StopDecoding() override {}

	int32 GetBytesPerPacket() const { return m_nChannels * k_nOpusPacketSamples * 2; }
	bool BProcessAudioFrame();

	void OnInputStreamChanged(int nChannels, int nFrequency);
	void OnInputData(const void *pSamples, int nBytes);

	bool BFlushing() const { return m_bFlushing; }
	uint32 GetFlushEnd() const { return m_unFlushEnd; }
	int32 QueuedPackets() const { return m_Queue.Count(); }
	int32 RemainderBytes() const { return m_bufPCMRemainder.TellPut(); }
	CNetworkJitterTracker &JitterTracker() { return m_JitterTracker; }

protected:
	// The session's statistics; virtual so that tests can watch them.
	virtual CFastFrameStats *GetFrameStats(uint16 unFrameID);
	virtual void RecordFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent);
	virtual void RecordFrameComplete(uint16 unFrameID, EStreamFrameResult eResult);

private:
	struct AudioData_t
	{
		uint16 m_unFrameID;
		uint32 m_unFrameTimestamp;
		const uint8 *m_pData;
		int32 m_nDataSize;
		CStreamPacket *m_pPacket;
	};

	bool BCheckOverrun(uint32 unHeadTimestamp, int32 nQueued);
	bool BIsSilent(const AudioData_t &data) const;
	void PlayRaw(const AudioData_t &data, bool bSilent);
	void PlayOpus(const AudioData_t &data, bool bSilent);
	void AppendRemainder(const uint8 *pData, int32 cub);

	EStreamAudioCodec m_eCodec;
	int32 m_nSampleRate;
	int32 m_nChannels;
	bool m_bValidFormat;
	OpusMSDecoder *m_pDecoder;
	uint16 m_unNextFrameID;
	CPNAudioContext *m_pAudioContext;
	CPNAudioStream *m_pAudioStream;
	CUtlBuffer m_bufPCMRemainder;
	uint32 m_unLastOverflowCheck;
	bool m_bOverLimitOnce;
	bool m_bFlushing;
	bool m_bPreviousSilent;
	uint32 m_unFlushEnd;
	CUtlQueue<AudioData_t> m_Queue;
	CNetworkJitterTracker m_JitterTracker;
	CPNAudioInputStream *m_pInputStream;
	std::atomic<bool> m_bMicrophoneActive;
};
