/*
 * Stands in for a real player: each video frame is measured, counted and completed as displayed at
 * once, and captured audio goes to the microphone encoder while m_bMicrophone is set.
 */
#include "testing/testhost/streamtestplayer.h"

#include "streaming/client/streamclient.h"

CStreamTestPlayer::CStreamTestPlayer(CStreamClient *pClient) : CRecordingStreamPlayer(pClient), m_Microphone(pClient) {}

CStreamTestPlayer::~CStreamTestPlayer() = default;

void CStreamTestPlayer::PutVideoFrame(IVideoFrame *pFrame)
{
	if (!pFrame)
		return;
	m_unLastWidth.store(pFrame->GetWidth());
	m_unLastHeight.store(pFrame->GetHeight());
	++m_nFramesDisplayed;
	VideoFrameComplete(pFrame, k_EStreamFrameResultDisplayed);
}

bool CStreamTestPlayer::BInitializeMicrophone(int32 nSampleRate, int32 nChannels)
{
	CRecordingStreamPlayer::BInitializeMicrophone(nSampleRate, nChannels);
	// Returning false here leaves the encoder uninitialised. The codec is read from the client at
	// this call, so it has to be selected before the microphone is set up.
	if (!m_bMicrophone.load() || !GetClient())
		return false;
	return m_Microphone.BInitialize(GetClient()->GetSelectedAudioCodec(), nSampleRate, nChannels);
}

void CStreamTestPlayer::RecordAudio(const uint8 *pSamples, int32 cubSamples)
{
	// Not recorded as a call: a capture thread makes a hundred a second.
	++m_nMicrophoneBlocks;
	if (m_bMicrophone.load())
		m_Microphone.BEncodeAndSend(pSamples, cubSamples);
}

void CStreamTestPlayer::ShutdownMicrophone()
{
	CRecordingStreamPlayer::ShutdownMicrophone();
	// Only the encoder depends on the switch; the base class sees the shutdown either way.
	if (m_bMicrophone.load())
		m_Microphone.Shutdown();
}
