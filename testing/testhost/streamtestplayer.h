#pragma once
// A player for runs of the whole client against the test host: it records calls like the
// recording player, counts every video frame it is given as displayed (the engine shows
// decoded pictures by itself), and runs the real microphone encoder when the audio
// back-end reports a capture device.
//
// Threads: video frames arrive on the decoder's thread, the microphone calls on audio
// threads (device events, capture); counters are atomic and the encoder locks itself.
#include "streaming/client/microphoneencoder.h"
#include "testing/fakeplayer.h"

#include <atomic>

class CStreamTestPlayer : public CRecordingStreamPlayer
{
public:
	explicit CStreamTestPlayer(CStreamClient *pClient);
	~CStreamTestPlayer() override;

	// Whether BInitializeMicrophone starts the encoder (off by default).
	std::atomic<bool> m_bMicrophone{false};

	int GetFramesDisplayed() const { return m_nFramesDisplayed.load(); }
	uint32 GetLastFrameWidth() const { return m_unLastWidth.load(); }
	uint32 GetLastFrameHeight() const { return m_unLastHeight.load(); }
	int GetMicrophoneBlocks() const { return m_nMicrophoneBlocks.load(); }

	void PutVideoFrame(IVideoFrame *pFrame) override;
	bool BInitializeMicrophone(int32 nSampleRate, int32 nChannels) override;
	void RecordAudio(const uint8 *pSamples, int32 cubSamples) override;
	void ShutdownMicrophone() override;

private:
	CMicrophoneAudioEncoder m_Microphone;
	std::atomic<int> m_nFramesDisplayed{0};
	std::atomic<uint32> m_unLastWidth{0};
	std::atomic<uint32> m_unLastHeight{0};
	std::atomic<int> m_nMicrophoneBlocks{0};
};
