/*
 * Ties one microphone stream to the device manager for exactly its lifetime and passes the
 * manager's reports on to the caller's two callbacks, either of which may be null.
 */
#include "media/audio/PNAudioInputStream.h"

CPNAudioInputStream::CPNAudioInputStream(CPNAudioContext *pContext, PNAudioInputStreamChangedFunction pfnChanged,
                                         PNAudioInputStreamDataFunction pfnData, void *pUser)
    : CPNAudioStreamBase(pContext), m_pDeviceManager(&pContext->GetDeviceManager()), m_pUser(pUser),
      m_pfnChanged(pfnChanged), m_pfnData(pfnData)
{
	// Comes last because the manager reports the format from inside this call.
	m_pDeviceManager->SetAudioInputStream(this);
}

CPNAudioInputStream::~CPNAudioInputStream()
{
	// Takes the manager's input lock, so no capture callback is still inside this stream
	// afterwards.
	m_pDeviceManager->RemoveAudioInputStream(this);
}

void CPNAudioInputStream::OnChanged(int nChannels, int nFrequency)
{
	if (m_pfnChanged)
		m_pfnChanged(m_pUser, this, nChannels, nFrequency);
}

void CPNAudioInputStream::OnData(const void *pSamples, int nBytes)
{
	if (m_pfnData)
		m_pfnData(m_pUser, this, pSamples, nBytes);
}
