#pragma once
// A session for player tests: it records every call the player makes on IStreamPlayerSession
// as one line of text, in order, and answers the accessors with values the test sets. Calls
// may come from the audio capture thread (the microphone stream); the record is locked.
// Recording can be switched off (benchmarks): the calls are then only counted.
#include "foundation/netadr.h"
#include "streaming/client/playersession.h"
#include "streaming/common/framestats.h"
#include "testing/callrecord.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CRecordingPlayerSession : public IStreamPlayerSession
{
public:
	CRecordingPlayerSession();

	// Answers; set them before the player asks.
	std::atomic<bool> m_bStreaming{false};
	float m_flDisplayScale = 1.0f;
	bool m_bPerformanceOverlay = false;
	bool m_bDecoderAcceleration = true;
	std::string m_sEncoderDescription = "test encoder";
	std::string m_sDecoderDescription = "test decoder";
	float m_flVideoBitrate = 0.0f, m_flRTT = 0.0f, m_flIncomingBitrate = 0.0f, m_flOutgoingBitrate = 0.0f;
	float m_flLinkBandwidth = 0.0f, m_flPacketLoss = 0.0f;
	uint16 m_unLatencyTestMark = 0;
	CNegotiatedConfig m_NegotiatedConfig;
	CCastviewCaps m_Caps;
	// Host addresses for GetServer, index order.
	std::vector<netadr_t> m_vecServers;
	// Frame records for GetVideoFrameStats; an id without a record answers null.
	std::map<uint16, CFastFrameStats> m_mapVideoFrameStats;

	// The calls so far, each as "Name(arg, arg, ...)".
	std::vector<std::string> Calls() const { return m_Record.Calls(); }
	std::vector<std::string> CallsStartingWith(const std::string &sPrefix) const { return m_Record.StartingWith(sPrefix); }
	int Count(const std::string &sPrefix) const { return int(CallsStartingWith(sPrefix).size()); }
	int TotalCalls() const { return m_Record.Total(); }
	void Clear() { m_Record.Clear(); }
	void SetRecording(bool bRecording) { m_Record.SetRecording(bRecording); }

	// IStreamFrameReporter
	void RecordAudioFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override;
	void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override;

	// IStreamPlayerSession
	bool IsStreaming() const override { return m_bStreaming.load(); }
	void SendMouseMotion(uint32 unTime, float flX, float flY, int nDX, int nDY) override;
	void SendMouseWheel(uint32 unTime, EStreamMouseWheelDirection eDirection) override;
	void SendMouseDown(uint32 unTime, EStreamMouseButton eButton) override;
	void SendMouseUp(uint32 unTime, EStreamMouseButton eButton) override;
	void SendKeyDown(uint32 unTime, int nScancode) override;
	void SendKeyUp(uint32 unTime, int nScancode) override;
	void SendGamepadAttached(int nControllerID, uint8 unType, uint8 unSubtype) override;
	void SendGamepadEvent(uint32 unTime, int nControllerID, EStreamGamepadInputType eInput, float flValue) override;
	void SendGamepadDetached(int nControllerID) override;
	void SendGetCursorImage(uint64 unCursorID) override;
	uint16 SendLatencyTest(uint32 unTime, uint8 c1, uint8 c2, uint8 c3, uint8 c4) override;
	void SendQuitRequest() override;
	void SendKalimoRequest() override;
	void SendKalimoShareDevice(const char *pszDeviceAddress) override;
	void SendRemoteHIDMessage(const CHIDMessageFromRemote &message) override;
	void TriggerDebugDump(const CUtlBuffer *pScreenshot) override;
	bool UploadLog(ELogFileType eType, const char *pszPath, bool bRemoveWhenSent) override;
	void Disconnect() override;
	void Pause() override;
	void Resume() override;
	void SetSendFullFrameStats(bool bFull) override;
	void ResetVideoDecoder() override;
	void RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp = 0) override;
	CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) override;
	void StartMicrophoneStream(EStreamAudioCodec eCodec, int nFrequency, int nChannels,
	                           const CUtlBuffer *pCodecData) override;
	void SendMicrophoneData(const void *pubData, uint32 cubData) override;
	void StopMicrophoneStream() override;
	float GetDisplayScale() const override { return m_flDisplayScale; }
	const CNegotiatedConfig &GetNegotiatedConfig() const override { return m_NegotiatedConfig; }
	bool GetPerformanceOverlay() const override { return m_bPerformanceOverlay; }
	bool GetDecoderAcceleration() const override { return m_bDecoderAcceleration; }
	const char *GetVideoEncoderDescription() const override { return m_sEncoderDescription.c_str(); }
	const char *GetVideoDecoderDescription() const override { return m_sDecoderDescription.c_str(); }
	EStreamAudioCodec GetSelectedAudioCodec() const override { return m_NegotiatedConfig.selected_audio_codec(); }
	float GetVideoBitrate() const override { return m_flVideoBitrate; }
	float GetRTT() const override { return m_flRTT; }
	float GetIncomingBitrate() const override { return m_flIncomingBitrate; }
	float GetOutgoingBitrate() const override { return m_flOutgoingBitrate; }
	float GetLinkBandwithEstimate() const override { return m_flLinkBandwidth; }
	float GetPacketLossPercentage() const override { return m_flPacketLoss; }
	CCastviewCaps &AccessCastviewCaps() override { return m_Caps; }
	bool GetServer(netadr_t *pAdr, int iServer) override;

	// The bytes of the last remote-HID message and of the last debug-dump screenshot.
	std::string LastRemoteHIDMessage() const;
	std::vector<uint8_t> LastScreenshot() const;

private:
	CCallRecord m_Record;
	mutable std::mutex m_lock;
	std::string m_sLastRemoteHID;
	std::vector<uint8_t> m_LastScreenshot;
};
