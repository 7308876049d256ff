// Audio and microphone hooks. The host's sound plays through the session's audio back-end,
// so the player keeps only the stream's format and an (unfed) frame queue; captured
// microphone samples go to the microphone encoder when the user enabled the microphone.
#include "streaming/client/castviewplayer.h"

#include "foundation/dbg.h"

bool CStreamPlayer::BStartAudioStream(uint32 unFrequency, uint32 unChannels)
{
	Log("Starting audio stream: frequency=%u, channels=%u\n", unFrequency, unChannels);
	OpenAudio(k_EAudioFormatFloat, unFrequency, unChannels);
	SetAudioFormat(k_EAudioFormatFloat, unFrequency, unChannels);
	return true;
}

bool CStreamPlayer::OpenAudio(EAudioFormat eFormat, uint32 unFrequency, uint32 unChannels)
{
	// The audio back-end plays the sound; no SDL device is opened here.
	(void)eFormat;
	(void)unFrequency;
	(void)unChannels;
	return true;
}

bool CStreamPlayer::OpenMicrophone()
{
	// The capture device belongs to the audio library.
	return true;
}

void CStreamPlayer::GetReadyAudio()
{
	IAudioFrame *pFrame = nullptr;
	while (m_AudioFrames.BRemoveFromHead(&pFrame))
	{
		m_queueAudio.AddToTail(pFrame);
		m_nAudioBytesQueued += pFrame->GetFrameDataSize();
	}
}

void CStreamPlayer::FlushAudioStream()
{
	GetReadyAudio();
	if (m_pCurrentAudio)
	{
		m_pCurrentAudio->Release();
		m_pCurrentAudio = nullptr;
	}
	IAudioFrame *pFrame = nullptr;
	while (m_queueAudio.BRemoveFromHead(&pFrame))
		pFrame->Release();
	m_nAudioBytesQueued = 0;
}

bool CStreamPlayer::UpdateAudio()
{
	return false;
}

void CStreamPlayer::AudioFrameComplete(EStreamFrameResult eResult)
{
	if (!m_pCurrentAudio)
	{
		AssertMsg(false, "AudioFrameComplete without a current frame");
		return;
	}
	const uint16 unFrameID = m_pCurrentAudio->GetFrameID();
	if (m_unLastAudioFrameID != 0)
	{
		const uint16 unSkipped = CountSkippedFrameIDs(m_unLastAudioFrameID, unFrameID);
		for (uint16 i = 1; i <= unSkipped; ++i)
			m_pSession->RecordAudioFrameComplete(uint16(m_unLastAudioFrameID + i), k_EStreamFrameResultDroppedNetworkLost);
	}
	m_unLastAudioFrameID = unFrameID;
	IStreamPlayer::AudioFrameComplete(m_pCurrentAudio, eResult);
	m_pCurrentAudio = nullptr;
}

void CStreamPlayer::CloseAudio()
{
	m_AudioFrames.Set();
	if (m_nAudioDevice)
	{
		SDL_CloseAudioDevice(m_nAudioDevice);
		m_nAudioDevice = 0;
	}
	FlushAudioStream();
	m_eAudioFormat = k_EAudioFormatNone;
}

bool CStreamPlayer::BInitializeMicrophone(int32 nSampleRate, int32 nChannels)
{
	if (!m_bMicrophoneEnabled)
		return false;
	return m_MicrophoneEncoder.BInitialize(m_pSession->GetSelectedAudioCodec(), nSampleRate, nChannels);
}

void CStreamPlayer::RecordAudio(const uint8 *pubSamples, int32 cubSamples)
{
	if (m_bMicrophoneEnabled)
		m_MicrophoneEncoder.BEncodeAndSend(pubSamples, cubSamples);
}

void CStreamPlayer::ShutdownMicrophone()
{
	m_MicrophoneEncoder.Shutdown();
}

void CStreamPlayer::CloseMicrophone()
{
	ShutdownMicrophone();
}
