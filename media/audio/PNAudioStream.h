#pragma once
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

	uint32 GetInputBuffer() const { return m_hInputBuffer; }
	uint32 GetEngineStream() const { return m_hStream; }

private:
	CPNAudioDeviceManager *m_pDeviceManager;
	uint32 m_hEngine = 0;
	uint32 m_hInputBuffer = 0;
	uint32 m_hSideBuffer = 0;
	uint32 m_hSource = 0;
	uint32 m_hStream = 0;
	uint32 m_nCurrentIBFree = 0;
	uint8 *m_pWritePtr = nullptr;
	bool m_bFrameBegun = false;
	uint32 m_unBytesPerSampleFrame = 0;
	uint32 m_unFrameSize = 0;
	uint32 m_unInputBufferSize = 0;
	int32 m_nChannels = 0;
};
