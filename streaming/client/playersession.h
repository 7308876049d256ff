#pragma once
// What the castview player asks of the streaming session: input and requests sent to the
// host, frame events and statistics, and the session's settings and figures. CStreamClient
// is the one implementation in the product; player tests put a recording stand-in here
// (testing/fakeplayersession.h).
//
// Threads: everything is called on the main thread, except the microphone stream calls,
// which the player's microphone encoder makes on the audio capture thread.
#include "foundation/basetypes.h"
#include "streaming/client/streamplayer.h"
#include "streaming/proto/stream.pb.h"

class CFastFrameStats;
class CHIDMessageFromRemote;
class CUtlBuffer;
struct netadr_t;

class IStreamPlayerSession : public IStreamFrameReporter
{
public:
	virtual bool IsStreaming() const = 0;

	// Input; the session drops it unless it is streaming with input enabled.
	virtual void SendMouseMotion(uint32 unTime, float flX, float flY, int nDX, int nDY) = 0;
	virtual void SendMouseWheel(uint32 unTime, EStreamMouseWheelDirection eDirection) = 0;
	virtual void SendMouseDown(uint32 unTime, EStreamMouseButton eButton) = 0;
	virtual void SendMouseUp(uint32 unTime, EStreamMouseButton eButton) = 0;
	virtual void SendKeyDown(uint32 unTime, int nScancode) = 0;
	virtual void SendKeyUp(uint32 unTime, int nScancode) = 0;
	virtual void SendGamepadAttached(int nControllerID, uint8 unType, uint8 unSubtype) = 0;
	virtual void SendGamepadEvent(uint32 unTime, int nControllerID, EStreamGamepadInputType eInput, float flValue) = 0;
	virtual void SendGamepadDetached(int nControllerID) = 0;

	// Requests to the host.
	virtual void SendGetCursorImage(uint64 unCursorID) = 0;
	// The input mark sent, or 0 when nothing was sent.
	virtual uint16 SendLatencyTest(uint32 unTime, uint8 c1, uint8 c2, uint8 c3, uint8 c4) = 0;
	virtual void SendQuitRequest() = 0;
	virtual void SendKalimoRequest() = 0;
	virtual void SendKalimoShareDevice(const char *pszDeviceAddress) = 0;
	virtual void SendRemoteHIDMessage(const CHIDMessageFromRemote &message) = 0;
	// Null sends the dump without a screenshot.
	virtual void TriggerDebugDump(const CUtlBuffer *pScreenshot) = 0;
	// Sends the file to the host over the next think steps, as the statistics channel takes
	// it; with bRemoveWhenSent the file is deleted once all of it went, and kept otherwise.
	// False when nothing will be sent (not streaming, or the file cannot be opened).
	virtual bool UploadLog(ELogFileType eType, const char *pszPath, bool bRemoveWhenSent) = 0;

	// Session control.
	virtual void Disconnect() = 0;
	virtual void Pause() = 0;
	virtual void Resume() = 0;
	virtual void SetSendFullFrameStats(bool bFull) = 0;
	virtual void ResetVideoDecoder() = 0;

	// Frame events and statistics (the completions come from IStreamFrameReporter).
	virtual void RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp = 0) = 0;
	// Null when the session holds no record of that frame.
	virtual CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) = 0;

	// The microphone stream, as the player's microphone encoder feeds it.
	virtual void StartMicrophoneStream(EStreamAudioCodec eCodec, int nFrequency, int nChannels,
	                                   const CUtlBuffer *pCodecData) = 0;
	virtual void SendMicrophoneData(const void *pubData, uint32 cubData) = 0;
	virtual void StopMicrophoneStream() = 0;

	// Settings and figures.
	virtual float GetDisplayScale() const = 0;
	virtual const CNegotiatedConfig &GetNegotiatedConfig() const = 0;
	virtual bool GetPerformanceOverlay() const = 0;
	virtual bool GetDecoderAcceleration() const = 0;
	virtual const char *GetVideoEncoderDescription() const = 0;
	virtual const char *GetVideoDecoderDescription() const = 0;
	virtual EStreamAudioCodec GetSelectedAudioCodec() const = 0;
	virtual float GetVideoBitrate() const = 0;
	virtual float GetRTT() const = 0;
	virtual float GetIncomingBitrate() const = 0;
	virtual float GetOutgoingBitrate() const = 0;
	virtual float GetLinkBandwithEstimate() const = 0;
	virtual float GetPacketLossPercentage() const = 0;
	virtual CCastviewCaps &AccessCastviewCaps() = 0;
	// False when there is no host of that index.
	virtual bool GetServer(netadr_t *pAdr, int iServer) = 0;

protected:
	~IStreamPlayerSession() = default;
};
