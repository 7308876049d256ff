/*
 * Carries decoded frames from the decoders to the player and ends them. The formats given to
 * SetAudioFormat and SetVideoFormat are kept for the stream, and GetVideoFrame stamps the video
 * one on each new frame, so it has to be set first. PutAudioFrame and PutVideoFrame queue frames
 * for the derived player; the two Complete calls report a result if a reporter is set and then
 * release the frame.
 */
#include "streaming/client/streamplayer.h"

#include "streaming/client/streamclient.h"
#include "streaming/client/videoaccel.h"

// A frame with a back-end is handed to it and not deleted here; a frame without one must come from
// new. Either way the caller must not touch the pointer afterwards.
void IVideoFrame::Release()
{
	if (m_pVideoAccel)
	{
		m_pVideoAccel->ReleaseFrame(this);
		return;
	}
	delete this;
}

uint8 *CVideoFrame::GetYPlane()
{
	return GetFrameData();
}

uint8 *CVideoFrame::GetVPlane()
{
	uint8 *pubData = GetFrameData();
	if (!pubData)
		return nullptr;
	// For 1280x720, V starts after 720 rows of 1280 bytes, at 921600; U follows after 360 rows of
	// 640 bytes, at 1152000.
	return pubData + size_t(m_nHeight) * size_t(GetYPitch());
}

uint8 *CVideoFrame::GetUPlane()
{
	uint8 *pubV = GetVPlane();
	if (!pubV)
		return nullptr;
	return pubV + size_t(m_nHeight / 2) * size_t(GetVPitch());
}

bool IStreamPlayer::BStartAudioStream(uint32 unFrequency, uint32 unChannels)
{
	(void)unFrequency;
	(void)unChannels;
	return false;
}

void IStreamPlayer::SetAudioFormat(EAudioFormat eFormat, uint32 unFrequency, uint32 unChannels)
{
	m_nDataAudioFormat = eFormat;
	m_nDataAudioFrequency = unFrequency;
	m_nDataAudioChannels = unChannels;
}

bool IStreamPlayer::BStartVideoStream(uint32 unWidth, uint32 unHeight)
{
	(void)unWidth;
	(void)unHeight;
	return false;
}

void IStreamPlayer::SetVideoFormat(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight)
{
	m_nDataVideoFormat = eFormat;
	m_nDataVideoWidth = unWidth;
	m_nDataVideoHeight = unHeight;
}

void IStreamPlayer::PutAudioFrame(IAudioFrame *pFrame)
{
	m_AudioFrames.AddToTail(pFrame);
}

void IStreamPlayer::PutVideoFrame(IVideoFrame *pFrame)
{
	m_VideoFrames.AddToTail(pFrame);
}

IStreamPlayer::IStreamPlayer(CStreamClient *pClient)
    : m_pClient(pClient), m_nDataAudioFormat(k_EAudioFormatNone), m_nDataAudioFrequency(0), m_nDataAudioChannels(0),
      m_nDataVideoFormat(k_EVideoFormatNone), m_nDataVideoWidth(0), m_nDataVideoHeight(0), m_nDisplayLatency(0), m_pFrameReporter(nullptr)
{
	// SetPlayer runs while only the base part exists, so a virtual call made from it would not
	// reach the derived player.
	if (m_pClient)
		m_pClient->SetPlayer(this);
}

IStreamPlayer::~IStreamPlayer() = default;

void IStreamPlayer::AudioFrameComplete(IAudioFrame *pFrame, EStreamFrameResult eResult)
{
	if (!pFrame)
	{
		AssertMsg(false, "AudioFrameComplete without a frame");
		return;
	}
	if (m_pFrameReporter)
		m_pFrameReporter->RecordAudioFrameComplete(pFrame->GetFrameID(), eResult);
	pFrame->Release();
}

void IStreamPlayer::VideoFrameComplete(IVideoFrame *pFrame, EStreamFrameResult eResult)
{
	if (!pFrame)
	{
		AssertMsg(false, "VideoFrameComplete without a frame");
		return;
	}
	// The id is read before Release: a hardware frame goes back to its back-end.
	if (m_pFrameReporter)
		m_pFrameReporter->RecordVideoFrameComplete(pFrame->GetFrameID(), eResult);
	pFrame->Release();
}

CVideoFrame *IStreamPlayer::GetVideoFrame(uint16 unFrameID, uint32 unFrameTimestamp)
{
	Assert(m_nDataVideoFormat != k_EVideoFormatNone);
	CVideoFrame *pFrame = new CVideoFrame();
	// Without a session the frame is put on channel 0.
	pFrame->SetMessage(m_pClient ? m_pClient->GetVideoChannel() : 0, k_EStreamDataPacket);
	pFrame->SetFrame(unFrameID, unFrameTimestamp);
	pFrame->SetFormat(m_nDataVideoFormat, m_nDataVideoWidth, m_nDataVideoHeight);
	return pFrame;
}
