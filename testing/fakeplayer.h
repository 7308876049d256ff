#pragma once
// A player for session tests: it records every call the session makes on IStreamPlayer,
// with its arguments, as one line of text, and answers with canned values. Calls may come
// from any thread (the microphone ones from audio threads); the record is locked.
#include "foundation/dbg.h"
#include "streaming/client/streamplayer.h"
#include "testing/callrecord.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class CRecordingStreamPlayer : public IStreamPlayer
{
public:
	explicit CRecordingStreamPlayer(CStreamClient *pClient);

	// Canned answers.
	std::atomic<bool> m_bStartAudioStream{true};
	std::atomic<bool> m_bStartVideoStream{true};
	std::atomic<bool> m_bInitializeMicrophone{true};
	// Added by GetVideoModes.
	uint32 m_unModeWidth = 1920, m_unModeHeight = 1080, m_unModeRefresh = 60;

	// The calls so far, each as "Name(arg, arg, ...)".
	std::vector<std::string> Calls() const { return m_Record.Calls(); }
	// Calls whose text starts with the prefix.
	std::vector<std::string> CallsStartingWith(const std::string &sPrefix) const { return m_Record.StartingWith(sPrefix); }
	int Count(const std::string &sPrefix) const { return int(CallsStartingWith(sPrefix).size()); }
	void Clear() { m_Record.Clear(); }
	// The image bytes of the last SetCursorImage or SetIcon call (4 * width * height).
	std::vector<uint8_t> LastImage() const;
	// The last gamma ramp received.
	std::vector<uint16> LastGammaRamp() const;

	// IStreamPlayer
	bool BStartAudioStream(uint32 unFrequency, uint32 unChannels) override;
	bool BStartVideoStream(uint32 unWidth, uint32 unHeight) override;
	void OnRemoteHIDMessage(const CHIDMessageToRemote *pMessage) override;
	bool BInitializeMicrophone(int32 nSampleRate, int32 nChannels) override;
	void RecordAudio(const uint8 *pSamples, int32 cubSamples) override;
	void ShutdownMicrophone() override;
	void OnStreamError(EStreamResult eResult) override;
	void OnStreamStarted() override;
	void OnStreamStopped() override;
	void GetVideoModes(CNegotiatedConfig *pConfig) override;
	void SetActivity(EStreamActivity eActivity) override;
	void SuspendSystem() override;
	void SetCastviewConfig(const CCastviewConfig &config) override;
	void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator, int32 nReasons) override;
	void SetTitle(const char *pszTitle) override;
	void SetIcon(int32 nWidth, int32 nHeight, const uint8 *pImage) override;
	void ShowCursor(float flX, float flY) override;
	void HideCursor() override;
	void SetCursor(uint64 unCursorID) override;
	void SetCursorImage(uint64 unCursorID, int32 nWidth, int32 nHeight, int32 nHotX, int32 nHotY,
	                    const uint8 *pImage) override;
	void DeleteCursor(uint64 unCursorID) override;
	void SetGamepadRumble(int32 nController, int32 nLeft, int32 nRight) override;
	void OverlayEnabled(bool bEnabled) override;
	void SetGammaRamp(const uint16 *pRamp) override;
	void KalimoReady() override;
	void SetSpectatorMode(bool bEnabled) override;

private:
	void Record(const char *pszFormat, ...) PONTIS_PRINTF(2, 3);

	CCallRecord m_Record;
	mutable std::mutex m_lock;
	std::vector<uint8_t> m_LastImage;
	std::vector<uint16> m_LastGammaRamp;
};
