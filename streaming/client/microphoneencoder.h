#pragma once
// Turns captured microphone samples (32-bit floats) into the client's microphone stream:
// 16-bit raw samples, or Opus packets of 480 samples per channel. Set-up and shutdown
// (device-event thread) and encoding (capture thread) share one mutex.
#include "foundation/utlbuffer.h"
#include "streaming/proto/stream.pb.h"

#include <mutex>

struct OpusEncoder;
class CStreamClient;

class CMicrophoneAudioEncoder
{
public:
	explicit CMicrophoneAudioEncoder(CStreamClient *pClient);
	virtual ~CMicrophoneAudioEncoder();
	CMicrophoneAudioEncoder(const CMicrophoneAudioEncoder &) = delete;
	CMicrophoneAudioEncoder &operator=(const CMicrophoneAudioEncoder &) = delete;

	bool BInitialize(EStreamAudioCodec eCodec, int nSampleRate, int nChannels);
	bool BEncodeAndSend(const void *pSamples, int cubSamples);
	// Always ends the session's microphone stream, also when none was started.
	void Shutdown();

protected:
	// The session's microphone stream; virtual so that tests can watch it.
	virtual void StartStream(EStreamAudioCodec eCodec, int nSampleRate, int nChannels, const CUtlBuffer &bufCodecData);
	virtual void SendData(const void *pubData, uint32 cubData);
	virtual void StopStream();

private:
	void ShutdownLocked();

	std::mutex m_Mutex;
	CStreamClient *m_pClient;
	EStreamAudioCodec m_eCodec;
	int32 m_nSampleRate;
	int32 m_nChannels;
	OpusEncoder *m_pEncoder;
	CUtlBuffer m_bufInput;
	CUtlBuffer m_bufPacket;
};
