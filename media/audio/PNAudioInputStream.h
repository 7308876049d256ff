#pragma once
// The microphone: the device manager hands it the capture format and the captured samples.
#include "media/audio/PNAudioContext.h"

class CPNAudioInputStream : public CPNAudioStreamBase
{
public:
	// Registers itself with the context's device manager, which reports the capture format at once.
	CPNAudioInputStream(CPNAudioContext *pContext, PNAudioInputStreamChangedFunction pfnChanged,
	                    PNAudioInputStreamDataFunction pfnData, void *pUser);
	~CPNAudioInputStream() override;

	void OnChanged(int nChannels, int nFrequency);
	void OnData(const void *pSamples, int nBytes);

private:
	CPNAudioDeviceManager *m_pDeviceManager;
	void *m_pUser;
	PNAudioInputStreamChangedFunction m_pfnChanged;
	PNAudioInputStreamDataFunction m_pfnData;
};
