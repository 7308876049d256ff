/*
 * Stands in for a stream player in tests: each callback adds one line of text to the call record.
 * Callbacks that return a value answer from a flag, and GetVideoModes answers from the mode
 * fields. Pictures and gamma ramps are also copied whole under m_lock, for LastImage and
 * LastGammaRamp to read.
 */
#include "testing/fakeplayer.h"

#include "common/korvamessages_hiddevices.pb.h"
#include "streaming/client/streamclient.h"

#include <cstdarg>
#include <cstdio>

CRecordingStreamPlayer::CRecordingStreamPlayer(CStreamClient *pClient) : IStreamPlayer(pClient)
{
	// Harmless when the base registers the player already; decoder tests run without a session.
	if (pClient)
		pClient->SetPlayer(this);
}

// Hands the variable arguments on as a va_list, since they cannot be passed to another variadic
// function directly. Text over 511 characters is cut in the record, and with recording switched
// off only the call count grows.
void CRecordingStreamPlayer::Record(const char *pszFormat, ...)
{
	va_list args;
	va_start(args, pszFormat);
	m_Record.AddV(pszFormat, args);
	va_end(args);
}

std::vector<uint8_t> CRecordingStreamPlayer::LastImage() const
{
	// The return value is copied before the lock is released, so a callback on another thread
	// cannot change it halfway.
	std::lock_guard<std::mutex> lock(m_lock);
	return m_LastImage;
}

std::vector<uint16> CRecordingStreamPlayer::LastGammaRamp() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_LastGammaRamp;
}

bool CRecordingStreamPlayer::BStartAudioStream(uint32 unFrequency, uint32 unChannels)
{
	// Recorded before the answer is read, so a refused start shows in the record too.
	Record("BStartAudioStream(%u, %u)", unFrequency, unChannels);
	return m_bStartAudioStream.load();
}

bool CRecordingStreamPlayer::BStartVideoStream(uint32 unWidth, uint32 unHeight)
{
	Record("BStartVideoStream(%u, %u)", unWidth, unHeight);
	return m_bStartVideoStream.load();
}

void CRecordingStreamPlayer::OnRemoteHIDMessage(const CHIDMessageToRemote *pMessage)
{
	// A null message and one with request id 0 give the same line.
	Record("OnRemoteHIDMessage(%u)", pMessage ? pMessage->request_id() : 0u);
}

bool CRecordingStreamPlayer::BInitializeMicrophone(int32 nSampleRate, int32 nChannels)
{
	Record("BInitializeMicrophone(%d, %d)", nSampleRate, nChannels);
	return m_bInitializeMicrophone.load();
}

// Only the size is recorded; the samples are not read or kept.
void CRecordingStreamPlayer::RecordAudio(const uint8 *, int32 cubSamples) { Record("RecordAudio(%d)", cubSamples); }
void CRecordingStreamPlayer::ShutdownMicrophone() { Record("ShutdownMicrophone()"); }
void CRecordingStreamPlayer::OnStreamError(EStreamResult eResult) { Record("OnStreamError(%d)", int(eResult)); }
void CRecordingStreamPlayer::OnStreamStarted() { Record("OnStreamStarted()"); }
void CRecordingStreamPlayer::OnStreamStopped() { Record("OnStreamStopped()"); }

void CRecordingStreamPlayer::GetVideoModes(CNegotiatedConfig *pConfig)
{
	Record("GetVideoModes()");
	// Appends one mode to the config, which owns it. The refresh rate is a fraction over 1, so 60
	// is given as 60/1.
	CStreamVideoMode *pMode = pConfig->add_available_video_modes();
	pMode->set_width(m_unModeWidth);
	pMode->set_height(m_unModeHeight);
	pMode->set_refresh_rate_numerator(m_unModeRefresh);
	pMode->set_refresh_rate_denominator(1);
}

void CRecordingStreamPlayer::SetActivity(EStreamActivity eActivity) { Record("SetActivity(%d)", int(eActivity)); }
void CRecordingStreamPlayer::SuspendSystem() { Record("SuspendSystem()"); }

void CRecordingStreamPlayer::SetCastviewConfig(const CCastviewConfig &config)
{
	Record("SetCastviewConfig(quality=%d, hwdecode=%d, overlay=%d)", int(config.quality()),
	       int(config.enable_hardware_decoding()), int(config.enable_performance_overlay()));
}

void CRecordingStreamPlayer::SetTargetFramerate(uint32 unNumerator, uint32 unDenominator, int32 nReasons)
{
	Record("SetTargetFramerate(%u, %u, %d)", unNumerator, unDenominator, nReasons);
}

// Passing null to %s is undefined, hence the substitute text.
void CRecordingStreamPlayer::SetTitle(const char *pszTitle) { Record("SetTitle(%s)", pszTitle ? pszTitle : "(null)"); }

void CRecordingStreamPlayer::SetIcon(int32 nWidth, int32 nHeight, const uint8 *pImage)
{
	Record("SetIcon(%d, %d)", nWidth, nHeight);
	// Reads all 4 * w * h bytes, as the real player does, so that a short image shows
	// under the address sanitizer.
	std::lock_guard<std::mutex> lock(m_lock);
	// Each pixel takes 4 bytes, so a 32 by 32 icon copies 4096. Widening to size_t first keeps the
	// product out of 32-bit int arithmetic.
	m_LastImage.assign(pImage, pImage + size_t(4) * size_t(nWidth) * size_t(nHeight));
}

void CRecordingStreamPlayer::ShowCursor(float flX, float flY) { Record("ShowCursor(%.2f, %.2f)", flX, flY); }
void CRecordingStreamPlayer::HideCursor() { Record("HideCursor()"); }
// The cast makes the argument match %llu whatever type uint64 is built on.
void CRecordingStreamPlayer::SetCursor(uint64 unCursorID) { Record("SetCursor(%llu)", (unsigned long long)unCursorID); }

void CRecordingStreamPlayer::SetCursorImage(uint64 unCursorID, int32 nWidth, int32 nHeight, int32 nHotX, int32 nHotY,
                                            const uint8 *pImage)
{
	Record("SetCursorImage(%llu, %d, %d, %d, %d)", (unsigned long long)unCursorID, nWidth, nHeight, nHotX, nHotY);
	std::lock_guard<std::mutex> lock(m_lock);
	// Shares the buffer with SetIcon, so LastImage returns whichever picture came last.
	m_LastImage.assign(pImage, pImage + size_t(4) * size_t(nWidth) * size_t(nHeight));
}

void CRecordingStreamPlayer::DeleteCursor(uint64 unCursorID)
{
	Record("DeleteCursor(%llu)", (unsigned long long)unCursorID);
}

void CRecordingStreamPlayer::SetGamepadRumble(int32 nController, int32 nLeft, int32 nRight)
{
	Record("SetGamepadRumble(%d, %d, %d)", nController, nLeft, nRight);
}

void CRecordingStreamPlayer::OverlayEnabled(bool bEnabled) { Record("OverlayEnabled(%d)", int(bEnabled)); }

void CRecordingStreamPlayer::SetGammaRamp(const uint16 *pRamp)
{
	// The ramp must hold 768 entries; the line shows the first, entry 256 and the last.
	Record("SetGammaRamp(%u, %u, %u)", pRamp[0], pRamp[256], pRamp[767]);
	std::lock_guard<std::mutex> lock(m_lock);
	m_LastGammaRamp.assign(pRamp, pRamp + 768);
}

void CRecordingStreamPlayer::KalimoReady() { Record("KalimoReady()"); }
void CRecordingStreamPlayer::SetSpectatorMode(bool bEnabled) { Record("SetSpectatorMode(%d)", int(bEnabled)); }
