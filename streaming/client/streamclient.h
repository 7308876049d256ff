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
#include "streaming/common/streamconnection.h"
#include "streaming/proto/stream.pb.h"

#include <atomic>

class CStreamClient;
class IStreamDecoder;
class IStreamPlayer;
class CStreamFrame;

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

class CStreamClient : public IStreamConnectionHandler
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
	bool GetServer(netadr_t *pAdr, int iServer);
	void SetAuthToken(const void *pubToken, int cubToken);
	const CUtlBuffer &GetAuthToken() const { return m_AuthToken; }
	bool Connect(const netadr_t &adr);
	void Disconnect();
	void Quit();
	void OnThink();
	void Pause() { m_bPaused.store(true); }
	void Resume() { m_bPaused.store(false); }
	ESessionState GetSessionState() const { return m_eSessionState.load(); }
	static const char *GetSessionStateName(ESessionState eSessionState);
	bool IsStreaming() const { return GetSessionState() == k_ESessionStateStreaming; }
	const CNegotiatedConfig &GetNegotiatedConfig() const { return m_NegotiatedConfig; }
	bool IsReliableData() const { return m_NegotiatedConfig.reliable_data(); }
	EStreamAudioCodec GetSelectedAudioCodec() const { return m_NegotiatedConfig.selected_audio_codec(); }
	uint8 GetAudioChannel() const { return m_nAudioChannel; }
	uint8 GetVideoChannel() const { return m_nVideoChannel; }
	uint8 GetMicrophoneChannel() const { return m_nMicrophoneChannel.load(); }
	bool IsStreamingMicrophone() const { return GetMicrophoneChannel() != 0; }
	void SetDisplayScale(float flScale) { m_flDisplayScale = flScale; }
	float GetDisplayScale() const { return m_flDisplayScale; }
	const char *GetVideoEncoderDescription() const { return m_sVideoEncoderDescription.String(); }
	const char *GetVideoDecoderDescription() const { return m_sVideoDecoderDescription.String(); }
	static bool IsSupportedAudioCodec(EStreamAudioCodec eCodec);
	static bool IsSupportedVideoCodec(EStreamVideoCodec eCodec);

	// Null puts the built-in factory back. Not owned; only while Idle.
	void SetDecoderFactory(IStreamDecoderFactory *pFactory);
	IStreamDecoder *GetAudioDecoder() const { return m_pAudioDecoder; }
	IStreamDecoder *GetVideoDecoder() const { return m_pVideoDecoder; }

	// Control and statistics channels.
	static bool BEncryptedControlMessage(EStreamControlMessage eMessage);
	void SendControlMessage(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg);
	void SendStatsMessage(EStreamStatsMessage eMessage, const google::protobuf::MessageLite &msg);

	// Configuration and settings file.
	CCastviewConfig &AccessCastviewConfig() { return m_CastviewConfig; }
	CCastviewCaps &AccessCastviewCaps() { return m_CastviewCaps; }
	void SetPerformanceOverlay(bool bEnabled) { m_CastviewConfig.set_enable_performance_overlay(bEnabled); }
	void SetDecoderAcceleration(bool bEnabled) { m_CastviewConfig.set_enable_hardware_decoding(bEnabled); }
	bool GetPerformanceOverlay() const { return m_CastviewConfig.enable_performance_overlay(); }
	bool GetDecoderAcceleration() const { return m_CastviewConfig.enable_hardware_decoding(); }
	void SetSettingsFile(const char *pszPath);
	const char *GetSettingsFile() const { return m_sSettingsFile.String(); }
	void LoadCastviewConfig();
	void SaveCastviewConfig();

	// Decoders (started by the host's stream start messages).
	void StartAudioDecoding(EStreamAudioCodec eCodec, int nSampleRate, int nChannels, CUtlBuffer &bufCodecData);
	void StopAudioDecoding();
	void StartVideoDecoding(EStreamVideoCodec eCodec, CUtlBuffer &bufCodecData);
	void StopVideoDecoding();

	// IStreamConnectionHandler
	void OnStreamUnconnectedPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override;
	void OnStreamConnected(CStreamConnection *pConnection) override;
	void OnStreamPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override;
	void OnStreamDisconnected(CStreamConnection *pConnection) override;

private:
	void SetSessionState(ESessionState eState);
	void ResetConnection();
	void ReleaseQueuedPackets();
	void HandleIncomingPackets();
	void HandlePendingResets();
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
	bool OnSetCastviewConfig(CStreamFrame &frame);

	IStreamDecoderFactory *DecoderFactory();

	bool m_bThreadedNetworking;
	std::atomic<bool> m_bPaused;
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
	bool m_bSendFullFrameStats;
	CUtlString m_sVideoEncoderDescription;
	CUtlString m_sVideoDecoderDescription;
	bool m_bResetVideoDecoder;
	uint32 m_nTargetFramerateNumerator;
	uint32 m_nTargetFramerateDenominator;
	int32 m_nTargetBitrate;
	CTSQueue<CStreamPacket *> m_IncomingPackets;
	CUtlVector<CStreamPacket *> m_PendingDataPackets;
	uint32 m_nLastFrameEventsTime;
	IStreamDecoderFactory *m_pDecoderFactory;
};
