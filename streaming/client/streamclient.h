#pragma once
// The client side of one streaming session with one host: the session state machine, the
// set-up exchanges (handshake, authentication with the token, negotiation of codecs and
// settings), the control and statistics send paths with their encryption, and the client
// configuration with its settings file.
//
// Ownership: the session owns its connection (closed through ResetConnection) and its
// audio and video decoders; the player is not owned. One object lives for the whole run.
//
// Threads: OnThink and the handlers run on the main thread. The transport callbacks run
// inside StreamProcessNetwork: on the main thread, or on the transport's thread when network
// processing is threaded, which is why received packets pass through a lock-free queue.
// SendControlMessage is also called from audio threads (microphone start and stop): taking
// the sequence number, encrypting and sending is one step under m_SendLock, and the
// connection pointer is read under it from those threads.
//
// Lock order: the network lock, then m_SendLock, then the transport's own locks.
#include "foundation/basetypes.h"
#include "foundation/netadr.h"
#include "foundation/threadtools.h"
#include "foundation/tslist.h"
#include "foundation/utlbuffer.h"
#include "foundation/utlstring.h"
#include "foundation/utlvector.h"
#include "streaming/client/playersession.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/framestats.h"
#include "streaming/common/streamconnection.h"
#include "streaming/common/streamstats.h"
#include "streaming/proto/stream.pb.h"

#include <atomic>

class CStreamClient;
class IStreamDecoder;
class IStreamPlayer;
class CStreamFrame;
class CHIDMessageFromRemote;

namespace google::protobuf
{
class MessageLite;
}

// Where the session gets its decoders. The built-in factory makes the product's decoders;
// tests put their own in place.
class IStreamDecoderFactory
{
public:
	virtual ~IStreamDecoderFactory() {}
	// Null when no decoder exists for the codec.
	virtual IStreamDecoder *CreateAudioDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer,
	                                           EStreamAudioCodec eCodec, int nSampleRate, int nChannels) = 0;
	virtual IStreamDecoder *CreateVideoDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer,
	                                           EStreamVideoCodec eCodec) = 0;
};

// Frame records of one data type: frame id f lives in slot f % k_nFrameStatsRecords.
constexpr int k_nFrameStatsRecords = 128;
struct ClientFrameStats_t
{
	uint32 m_nLastFrameTimestamp = 0;   // frame start of the last completed frame that had one
	uint32 m_nLastDisplayTimestamp = 0; // completion of the last displayed frame
	uint16 m_nLastDisplayedFrameID = 0;
	uint16 m_nLastReportedFrameID = 0;
	CFastFrameStats m_Frames[k_nFrameStatsRecords];
};

// How busy the video stream keeps the link: per frame, the time from its first send to its
// last receive (busy), to the next frame's first send (idle), and its bytes.
struct VideoBandwidthSample_t
{
	int32 m_nBusy;
	int32 m_nIdle;
	uint32 m_unBytes;
	VideoBandwidthSample_t &operator+=(const VideoBandwidthSample_t &o)
	{
		m_nBusy += o.m_nBusy;
		m_nIdle += o.m_nIdle;
		m_unBytes += o.m_unBytes;
		return *this;
	}
	VideoBandwidthSample_t &operator-=(const VideoBandwidthSample_t &o)
	{
		m_nBusy -= o.m_nBusy;
		m_nIdle -= o.m_nIdle;
		m_unBytes -= o.m_unBytes;
		return *this;
	}
};

// Packets are recorded on the thread of the network pass; the bitrate may be read anywhere.
class VideoBitrateStats
{
public:
	VideoBitrateStats();
	void RecordPacket(uint32 unSendTime, uint32 unRecvTime, uint16 unFrameID, int32 cubBytes);
	// bit/s; 0 until ten frames lie within three seconds.
	float GetVideoBitrate() const { return m_flVideoBitrate.load(); }

	// The sample queue's accumulator callbacks (under the queue's lock).
	void OnSampleAdded(const VideoBandwidthSample_t *pSample, int32 nCount);
	void OnSampleRemoved(const VideoBandwidthSample_t *pSample);

private:
	CStreamSampleQueue<VideoBitrateStats, VideoBandwidthSample_t, 3, true> m_Samples;
	uint16 m_unFrameID;
	uint32 m_unFirstSendTime;
	uint32 m_unLastRecvTime;
	int32 m_nBytes;
	VideoBandwidthSample_t m_Sum;
	std::atomic<float> m_flVideoBitrate;
};

class CStreamClient : public IStreamConnectionHandler, public IStreamPlayerSession
{
public:
	enum ESessionState
	{
		k_ESessionStateIdle = 0,
		k_ESessionStateConnecting = 1,
		k_ESessionStateHandshake = 2,
		k_ESessionStateAuthenticating = 3,
		k_ESessionStateNegotiating = 4,
		k_ESessionStateStreamStarting = 5,
		k_ESessionStateStreaming = 6,
		k_ESessionStateStreamStopping = 7,
		k_ENumSessionStates = 8,
	};

	CStreamClient();
	~CStreamClient() override;
	CStreamClient(const CStreamClient &) = delete;
	CStreamClient &operator=(const CStreamClient &) = delete;

	// Life cycle and state.
	bool Init(bool bThreadedNetworkProcessing);
	void SetPlayer(IStreamPlayer *pPlayer);
	IStreamPlayer *GetPlayer() const { return m_pPlayer; }
	void AddServer(const netadr_t &adr);
	int GetNumServers();
	bool GetServer(netadr_t *pAdr, int iServer) override;
	void SetAuthToken(const void *pubToken, int cubToken);
	const CUtlBuffer &GetAuthToken() const { return m_AuthToken; }
	bool Connect(const netadr_t &adr);
	// The connection of the current session, or null.
	CStreamConnection *GetConnection() const { return m_pConnection.load(); }
	void Disconnect() override;
	void Quit();
	void OnThink();
	void Pause() override { m_bPaused.store(true); }
	void Resume() override { m_bPaused.store(false); }
	// Data packets dropped because the stream was paused.
	int64 GetDataPacketsDroppedWhilePaused() const { return m_nDroppedWhilePaused.load(); }
	// Data packets held for a stream that has not started yet; only on the thread that
	// runs the network passes.
	int GetNumPendingDataPackets() const { return m_PendingDataPackets.Count(); }
	ESessionState GetSessionState() const { return m_eSessionState.load(); }
	static const char *GetSessionStateName(ESessionState eSessionState);
	bool IsStreaming() const override { return GetSessionState() == k_ESessionStateStreaming; }
	const CNegotiatedConfig &GetNegotiatedConfig() const override { return m_NegotiatedConfig; }
	bool IsReliableData() const { return m_NegotiatedConfig.reliable_data(); }
	EStreamAudioCodec GetSelectedAudioCodec() const override { return m_NegotiatedConfig.selected_audio_codec(); }
	uint8 GetAudioChannel() const { return m_nAudioChannel; }
	uint8 GetVideoChannel() const { return m_nVideoChannel; }
	uint8 GetMicrophoneChannel() const { return m_nMicrophoneChannel.load(); }
	bool IsStreamingMicrophone() const { return GetMicrophoneChannel() != 0; }
	void SetDisplayScale(float flScale) { m_flDisplayScale = flScale; }
	float GetDisplayScale() const override { return m_flDisplayScale; }
	const char *GetVideoEncoderDescription() const override { return m_sVideoEncoderDescription.String(); }
	const char *GetVideoDecoderDescription() const override { return m_sVideoDecoderDescription.String(); }
	static bool IsSupportedAudioCodec(EStreamAudioCodec eCodec);
	static bool IsSupportedVideoCodec(EStreamVideoCodec eCodec);

	// Null puts the built-in factory back. Not owned; only while Idle.
	void SetDecoderFactory(IStreamDecoderFactory *pFactory);
	IStreamDecoder *GetAudioDecoder() const { return m_pAudioDecoder; }
	IStreamDecoder *GetVideoDecoder() const { return m_pVideoDecoder; }

	// Control and statistics channels.
	static bool BEncryptedControlMessage(EStreamControlMessage eMessage);
	void SendControlMessage(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg);
	// The transport's result; 3 without a connection, 4 for a message that cannot be framed.
	// With pnNextID, a message taken also gives the channel's next reliable packet id (-1 when
	// unknown): the message is acknowledged once every packet before that id is.
	EStreamSendResult SendStatsMessage(EStreamStatsMessage eMessage, const google::protobuf::MessageLite &msg,
	                                   int32 *pnNextID = nullptr);

	// Configuration and settings file.
	CCastviewConfig &AccessCastviewConfig() { return m_CastviewConfig; }
	CCastviewCaps &AccessCastviewCaps() override { return m_CastviewCaps; }
	void SetPerformanceOverlay(bool bEnabled) { m_CastviewConfig.set_enable_performance_overlay(bEnabled); }
	void SetDecoderAcceleration(bool bEnabled) { m_CastviewConfig.set_enable_hardware_decoding(bEnabled); }
	bool GetPerformanceOverlay() const override { return m_CastviewConfig.enable_performance_overlay(); }
	bool GetDecoderAcceleration() const override { return m_CastviewConfig.enable_hardware_decoding(); }
	void SetSettingsFile(const char *pszPath);
	const char *GetSettingsFile() const { return m_sSettingsFile.String(); }
	void LoadCastviewConfig();
	void SaveCastviewConfig();

	// Decoders (started by the host's stream start messages).
	void StartAudioDecoding(EStreamAudioCodec eCodec, int nSampleRate, int nChannels, CUtlBuffer &bufCodecData);
	void StopAudioDecoding();
	void StartVideoDecoding(EStreamVideoCodec eCodec, CUtlBuffer &bufCodecData);
	void StopVideoDecoding();
	// Both, under the network lock; nothing when there are none.
	void StopDecoders();

	// Dispatch of what the host sends (called by OnThink and the transport).
	void HandleIncomingPackets();
	void HandlePendingDataPackets();
	void HandlePendingResets();
	// A video decoder reset at the next think (the back-end or the player asks for it).
	void ResetVideoDecoder() override;

	// Input and requests. The time of an input operation is the stream time of its event.
	void SendMouseMotion(uint32 unTime, float flX, float flY, int nDX, int nDY) override;
	void SendMouseWheel(uint32 unTime, EStreamMouseWheelDirection eDirection) override;
	void SendMouseDown(uint32 unTime, EStreamMouseButton eButton) override;
	void SendMouseUp(uint32 unTime, EStreamMouseButton eButton) override;
	void SendKeyDown(uint32 unTime, int nScancode) override;
	void SendKeyUp(uint32 unTime, int nScancode) override;
	void SendGamepadAttached(int nControllerID, uint8 unType, uint8 unSubtype) override;
	void SendGamepadEvent(uint32 unTime, int nControllerID, EStreamGamepadInputType eInput, float flValue) override;
	void SendGamepadDetached(int nControllerID) override;
	// The input mark sent, or 0 when nothing was sent.
	uint16 SendLatencyTest(uint32 unTime, uint8 c1, uint8 c2, uint8 c3, uint8 c4) override;
	void SendGetCursorImage(uint64 unCursorID) override;
	void SendRemoteHIDMessage(const CHIDMessageFromRemote &message) override;
	void SendKalimoRequest() override;
	void SendKalimoShareDevice(const char *pszDeviceAddress) override;
	void SendVideoDecoderInfo(const char *pszInfo, int nThreads);
	void SendQuitRequest() override;
	void SendDataLost(EStreamingDataType eType, const CUtlVector<uint16> &vecPackets);
	void SendAudioDataLost(const CUtlVector<uint16> &vecPackets);
	void SendAudioDataLost();
	void SendVideoDataLost(const CUtlVector<uint16> &vecPackets);
	void SendVideoDataLost();
	// Microphone: start and stop on the device-event thread, data on the capture thread.
	void StartMicrophoneStream(EStreamAudioCodec eCodec, int nFrequency, int nChannels, const CUtlBuffer *pCodecData) override;
	void SendMicrophoneData(const void *pubData, uint32 cubData) override;
	void StopMicrophoneStream() override;
	uint8 GetNextDataChannel();
	uint16 CreateInputMark(uint32 unInputTime);
	static int GetInputMarkIndex(uint16 unMark) { return unMark % k_nInputMarks; }
	uint16 GetLastInputMark() const { return m_nLastInputMark; }

	// Frame statistics and logs.
	void RecordFrameReceived(CStreamFrame *pFrame);
	void RecordFrameEvent(EStreamingDataType eType, uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp = 0);
	void RecordAudioFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp = 0)
	{
		RecordFrameEvent(k_EStreamingAudioData, unFrameID, eEvent, unTimestamp);
	}
	void RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp = 0) override
	{
		RecordFrameEvent(k_EStreamingVideoData, unFrameID, eEvent, unTimestamp);
	}
	void RecordFrameComplete(EStreamingDataType eType, uint16 unFrameID, EStreamFrameResult eResult);
	void RecordAudioFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		RecordFrameComplete(k_EStreamingAudioData, unFrameID, eResult);
	}
	void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override
	{
		RecordFrameComplete(k_EStreamingVideoData, unFrameID, eResult);
	}
	// Null when the slot holds another frame.
	CFastFrameStats *GetFrameStats(EStreamingDataType eType, uint16 unFrameID);
	CFastFrameStats *GetAudioFrameStats(uint16 unFrameID) { return GetFrameStats(k_EStreamingAudioData, unFrameID); }
	CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) override { return GetFrameStats(k_EStreamingVideoData, unFrameID); }
	void FinishInputMark(uint16 unInputMark, uint32 unInputRecvTime, CFastFrameStats *pRecord);
	void SendFrameEvents(EStreamingDataType eType);
	void SetSendFullFrameStats(bool bFull) override { m_bSendFullFrameStats.store(bFull); }
	void TriggerDebugDump(const CUtlBuffer *pScreenshot) override;
	float GetRTT() const override;
	float GetIncomingBitrate() const override;
	float GetOutgoingBitrate() const override;
	float GetPacketLossPercentage() const override;
	float GetLinkBandwithEstimate() const override { return m_flLinkBandwidthEstimate; }
	float GetVideoBitrate() const override { return m_VideoBitrateStats.GetVideoBitrate(); }
	// Any thread: queues a log line for the host while Streaming.
	void SendLogMessage(int nType, const char *pszMessage);
	void SendPendingLogMessages();
	bool UploadLog(ELogFileType eType, const char *pszPath, bool bRemoveWhenSent) override;
	// Uploads under way: begun or waiting for the ones before them.
	int32 GetLogUploadCount() const { return m_vecLogUploads.Count(); }

	// IStreamConnectionHandler
	void OnStreamUnconnectedPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override;
	void OnStreamConnected(CStreamConnection *pConnection) override;
	void OnStreamPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override;
	void OnStreamDisconnected(CStreamConnection *pConnection) override;

private:
	void SetSessionState(ESessionState eState);
	void ResetConnection();
	void ReleaseQueuedPackets();
	void HandleStreamStarting();
	void HandleStreaming();
	void HandleStreamStopping();
	void TellPlayerError(int nResult);

	// Set-up handlers; each returns true when it handled the message.
	bool OnServerHandshake(CStreamFrame &frame);
	void StartAuthentication();
	bool OnAuthenticationResponse(CStreamFrame &frame);
	bool OnNegotiationInit(CStreamFrame &frame);
	bool OnNegotiationSetConfig(CStreamFrame &frame);
	// Stream commands, dispatched in the states other than the set-up ones.
	bool HandleStreamCommand(CStreamFrame &frame);
	bool OnStartAudioData(CStreamFrame &frame);
	bool OnStopAudioData(CStreamFrame &frame);
	bool OnStartVideoData(CStreamFrame &frame);
	bool OnStopVideoData(CStreamFrame &frame);
	bool OnShowCursor(CStreamFrame &frame);
	bool OnHideCursor(CStreamFrame &frame);
	bool OnSetCursor(CStreamFrame &frame);
	bool OnSetCursorImage(CStreamFrame &frame);
	bool OnDeleteCursor(CStreamFrame &frame);
	bool OnSetTargetFramerate(CStreamFrame &frame);
	bool OnGamepadRumble(CStreamFrame &frame);
	bool OnOverlayEnabled(CStreamFrame &frame);
	bool OnSetTitle(CStreamFrame &frame);
	bool OnSetIcon(CStreamFrame &frame);
	bool OnSetQoS(CStreamFrame &frame);
	bool OnSetGammaRamp(CStreamFrame &frame);
	bool OnVideoEncoderInfo(CStreamFrame &frame);
	bool OnSetTargetBitrate(CStreamFrame &frame);
	bool OnSetActivity(CStreamFrame &frame);
	bool OnSetCastviewConfig(CStreamFrame &frame);
	bool OnSystemSuspend(CStreamFrame &frame);
	bool OnKalimoReady(CStreamFrame &frame);
	bool OnSetSpectatorMode(CStreamFrame &frame);
	bool OnRemoteHIDMessage(CStreamFrame &frame);
	void OnDataPacket(CStreamFrame &frame);
	void HoldPendingDataPacket(CStreamPacket *pPacket);
	bool OnPingRequest(CStreamFrame &frame, const netadr_t &adrSender, CStreamConnection *pConnection);
	// Whether one more discovery ping may be answered now.
	bool BPingAnswerAllowed();
	bool BInputAllowed() const;
	// Data channel frames (microphone, data lost): unencrypted, under m_SendLock.
	void SendDataFrame(CStreamFrame &frame, bool bReliable);

	IStreamDecoderFactory *DecoderFactory();

	// Log uploads go out as the statistics channel's window allows, over several passes.
	struct LogUpload_t;
	enum ELogUploadStep
	{
		k_ELogUploadDone,
		k_ELogUploadWait,
		k_ELogUploadFailed,
	};
	void ContinueLogUploads();
	ELogUploadStep ContinueLogUpload(LogUpload_t &upload, int32 *pnBudget);
	bool BLogUploadRoom() const;
	bool BLogUploadAcknowledged(const LogUpload_t &upload) const;
	// Closes every upload and keeps its file.
	void AbandonLogUploads();

	bool m_bThreadedNetworking;
	std::atomic<bool> m_bPaused;
	std::atomic<int64> m_nDroppedWhilePaused{0};
	IStreamDecoder *m_pAudioDecoder;
	IStreamDecoder *m_pVideoDecoder;
	IStreamPlayer *m_pPlayer;
	CUtlBuffer m_AuthToken;
	uint64 m_unSendSequence; // under m_SendLock
	uint64 m_unRecvSequence; // transport callback thread
	CUtlString m_sSettingsFile;
	float m_flDisplayScale;
	KorvaThreadTools::CThreadSpinLock m_ServerLock;
	CUtlVector<netadr_t> m_Servers;
	std::atomic<ESessionState> m_eSessionState;
	std::atomic<CStreamConnection *> m_pConnection;
	KorvaThreadTools::CThreadMutex m_SendLock;
	bool m_bEncryptFailureLogged; // under m_SendLock
	CNegotiatedConfig m_NegotiatedConfig;
	CCastviewCaps m_CastviewCaps;
	CCastviewConfig m_CastviewConfig;
	std::atomic<uint8> m_nNextDataChannel;
	uint8 m_nAudioChannel;
	uint8 m_nVideoChannel;
	std::atomic<uint8> m_nMicrophoneChannel;
	std::atomic<bool> m_bSendFullFrameStats;
	CUtlString m_sVideoEncoderDescription;
	CUtlString m_sVideoDecoderDescription;
	bool m_bResetVideoDecoder;
	uint32 m_nTargetFramerateNumerator;
	uint32 m_nTargetFramerateDenominator;
	int32 m_nTargetBitrate;
	CTSQueue<CStreamPacket *> m_IncomingPackets;
	CUtlVector<CStreamPacket *> m_PendingDataPackets;
	CTSQueue<CLogMsg *> m_LogMessages;
	CUtlVector<LogUpload_t *> m_vecLogUploads; // owned, main thread, oldest first
	VideoBitrateStats m_VideoBitrateStats;
	float m_flLinkBandwidthEstimate;
	ClientFrameStats_t m_FrameStats[3];
	uint32 m_nLastFrameEventsTime;
	struct InputMark_t
	{
		uint16 m_unMark = 0; // 0: empty
		uint32 m_unInputTime = 0;
		uint32 m_unSendTime = 0;
	};
	static constexpr int k_nInputMarks = 1024;
	InputMark_t m_InputMarks[k_nInputMarks];
	uint16 m_nLastInputMark;
	std::atomic<uint16> m_nMicrophoneFrameID;
	// Start and stop of the microphone stream (device-event thread), before m_SendLock.
	KorvaThreadTools::CThreadMutex m_MicrophoneLock;
	IStreamDecoderFactory *m_pDecoderFactory;
	bool m_bPendingDropBurst;
	uint32 m_unLastUnknownUnconnectedLog;
	int m_nUnknownUnconnectedSuppressed;
	// Discovery ping answers (network pass): the time the answers sent so far have used
	// up, at one interval each, and how many pings went unanswered for the rate.
	uint32 m_unPingAnswerClock;
	bool m_bPingAnswered;
	int64 m_nPingsOverRate;
};
