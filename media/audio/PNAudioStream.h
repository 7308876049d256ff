#pragma once
// One audio output stream: input buffers, source and stream of the engine, or the SDL device
// that the device manager picked.
#include "media/audio/PNAudioContext.h"

class CPNAudioStream : public CPNAudioStreamBase
{
public:
	explicit CPNAudioStream(CPNAudioContext *pContext);
	~CPNAudioStream() override;

	bool BInit(int nSampleRate, int nChannels, int nFrameBytes, bool bLowLatency);
	void *BeginFrame();
	void SubmitFrame();
	int GetQueuedAudioSamples();

	uint32_t GetInputBuffer() const { return m_hInputBuffer; }
	uint32_t GetEngineStream() const { return m_hStream; }

private:
	CPNAudioDeviceManager *m_pDeviceManager;
	uint32_t m_hEngine = 0;
	uint32_t m_hInputBuffer = 0;
	uint32_t m_hSideBuffer = 0;
	uint32_t m_hSource = 0;
	uint32_t m_hStream = 0;
	uint32_t m_nCurrentIBFree = 0;
	uint8_t *m_pWritePtr = nullptr;
	bool m_bFrameBegun = false;
	uint32_t m_unBytesPerSampleFrame = 0;
	uint32_t m_unFrameSize = 0;
	uint32_t m_unInputBufferSize = 0;
	int32_t m_nChannels = 0;
};
