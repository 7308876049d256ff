/*
 * Runs one streaming session with a host, from connecting to stopping. Transport callbacks and the
 * host's messages move the session state forward, and OnThink dispatches queued packets, runs the
 * decoders and then acts on the state it finds. Set-up runs through handshake, a keyed proof of
 * the token, and codec negotiation, after which the stream is started by OnThink and not by the
 * message handler. Senders on several threads share the connection pointer and the send sequence
 * under m_SendLock. ResetConnection undoes all per-connection state and ends in Idle, the state in
 * which the player and decoder factory are to be set.
 */
#include "streaming/client/streamclient.h"

#include "common/crypto.h"
#include "foundation/dbg.h"
#include "streaming/client/marvellaudio.h"
#include "streaming/client/streamclientlocks.h"
#include "streaming/client/streamdecoder.h"
#include "streaming/client/streamdecodervideo.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streamchannel.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamframe.h"
#include "streaming/common/streamprotocol.h"
#include "streaming/common/streamsocket.h"

#include <google/protobuf/unknown_field_set.h>

namespace
{
// A codec without a decoder here leaves the session running without that stream.
class CBuiltInDecoderFactory : public IStreamDecoderFactory
{
public:
	IStreamDecoder *CreateAudioDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamAudioCodec eCodec,
	                                   int nSampleRate, int nChannels) override
	{
		// The start values come from the host.
		if (!CMarvellAudio::BValidFormat(eCodec, nSampleRate, nChannels))
		{
			Warning("No audio decoder for codec %d, %d Hz, %d channels\n", int(eCodec), nSampleRate, nChannels);
			return nullptr;
		}
		return new CMarvellAudio(pClient, pPlayer, eCodec, nSampleRate, nChannels);
	}
	IStreamDecoder *CreateVideoDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamVideoCodec eCodec) override
	{
		switch (eCodec)
		{
		// One class serves both H.264 and HEVC; its last argument is true for HEVC.
		case k_EStreamVideoCodecH264: return new CStreamDecoderH264Standalone(pClient, pPlayer, false);
		case k_EStreamVideoCodecHEVC: return new CStreamDecoderH264Standalone(pClient, pPlayer, true);
		case k_EStreamVideoCodecRaw: return new CStreamDecoderRawVideo(pClient, pPlayer);
		default: break;
		}
		Warning("No video decoder available for codec %d\n", int(eCodec));
		return nullptr;
	}
};

CBuiltInDecoderFactory s_BuiltInDecoderFactory;

// The schema names versions 0 and 1 only, so a newer host's version number lands among the
// unknown fields; it is read from there, so that a newer host is told apart from an older.
int ResponseVersion(const CAuthenticationResponseMsg &msg)
{
	// A version the schema knows is parsed into the field itself, so the unknown fields matter
	// only when this test fails.
	if (msg.has_version())
		return int(msg.version());
	const google::protobuf::UnknownFieldSet &unknown = msg.GetReflection()->GetUnknownFields(msg);
	// Walks backwards so that the last occurrence wins, as protobuf does for a repeated singular
	// field on the wire.
	for (int i = unknown.field_count() - 1; i >= 0; --i)
	{
		const google::protobuf::UnknownField &field = unknown.field(i);
		if (field.number() == CAuthenticationResponseMsg::kVersionFieldNumber &&
		    field.type() == google::protobuf::UnknownField::TYPE_VARINT)
			return int(field.varint());
	}
	// No version in either place counts as 0, which OnAuthenticationResponse's below-2 test puts
	// on the side of the older host.
	return 0;
}

// Indexed by ESessionState, so the order must follow the enum. The size comes from the enum too: a
// state added there without a name here would leave a null pointer in the last slot.
const char *const s_rgpszSessionStateNames[CStreamClient::k_ENumSessionStates] = {
	"Idle", "Connecting", "Handshake", "Authenticating", "Negotiating", "StreamStarting", "Streaming", "StreamStopping",
};
} // namespace

CStreamClient::CStreamClient()
	: m_bThreadedNetworking(false), m_bPaused(false), m_pAudioDecoder(nullptr), m_pVideoDecoder(nullptr),
	  m_pPlayer(nullptr), m_unSendSequence(0), m_unRecvSequence(0), m_flDisplayScale(1.0f),
	  m_eSessionState(k_ESessionStateIdle), m_pConnection(nullptr), m_bEncryptFailureLogged(false),
	  m_nNextDataChannel(0), m_nAudioChannel(0), m_nVideoChannel(0), m_nMicrophoneChannel(0),
	  m_bSendFullFrameStats(false), m_sVideoEncoderDescription("UNKNOWN"), m_sVideoDecoderDescription("UNKNOWN"),
	  m_bResetVideoDecoder(false), m_nTargetFramerateNumerator(0), m_nTargetFramerateDenominator(0),
	  m_nTargetBitrate(0), m_flLinkBandwidthEstimate(100000000.0f), m_nLastFrameEventsTime(0), m_nLastInputMark(0),
	  m_nMicrophoneFrameID(0), m_pDecoderFactory(nullptr), m_bPendingDropBurst(false),
	  m_unLastUnknownUnconnectedLog(0), m_nUnknownUnconnectedSuppressed(0), m_unPingAnswerClock(0),
	  m_bPingAnswered(false), m_nPingsOverRate(0)
{
	// There is no connection to close yet and the queues are empty; the call gives the
	// per-connection fields the same start values that they get after every session.
	ResetConnection();
}

// Quit does its clean-up through Disconnect, which returns at once when there is no connection.
// The steps after it are therefore repeated here, so that decoders, uploads and packets left
// without a connection are still let go.
CStreamClient::~CStreamClient()
{
	Quit();
	StopDecoders();
	AbandonLogUploads();
	// Nothing may stay queued past the packet pool's owner.
	ReleaseQueuedPackets();
}

bool CStreamClient::Init(bool bThreadedNetworkProcessing)
{
	m_bThreadedNetworking = bThreadedNetworkProcessing;
	StreamSetThreadedNetworkProcessing(bThreadedNetworkProcessing);
	return true;
}

void CStreamClient::SetPlayer(IStreamPlayer *pPlayer)
{
	// Decoders receive the player pointer when they are created, so a change during a session
	// would leave them with the old one.
	AssertMsg(GetSessionState() == k_ESessionStateIdle, "m_eSessionState == k_ESessionStateIdle");
	m_pPlayer = pPlayer;
	if (pPlayer)
		pPlayer->SetFrameReporter(this);
}

void CStreamClient::AddServer(const netadr_t &adr)
{
	CSpinLockGuard lock(m_ServerLock);
	// Search and append happen under one hold of the lock, so two threads adding the same address
	// cannot both append it.
	for (const netadr_t &known : m_Servers)
	{
		if (known == adr)
			return;
	}
	char rgchAdr[64];
	Log("Server available at address: %s\n", adr.ToString_safe(rgchAdr));
	m_Servers.AddToTail(adr);
}

int CStreamClient::GetNumServers()
{
	CSpinLockGuard lock(m_ServerLock);
	return m_Servers.Count();
}

bool CStreamClient::GetServer(netadr_t *pAdr, int iServer)
{
	CSpinLockGuard lock(m_ServerLock);
	// A null pointer or an index out of range gives false and leaves the caller's address
	// untouched.
	if (!pAdr || !m_Servers.IsValidIndex(iServer))
		return false;
	*pAdr = m_Servers[iServer];
	return true;
}

void CStreamClient::SetAuthToken(const void *pubToken, int cubToken)
{
	// Cleared first, so a null pointer or a length of zero or less leaves an empty token rather
	// than the previous one.
	m_AuthToken.Clear();
	if (pubToken && cubToken > 0)
		m_AuthToken.Put(pubToken, cubToken);
	// The token is the AES key of every control message: any other length stalls the
	// session at the first encrypted message, so say so now. The token itself is secret.
	const int32 cub = m_AuthToken.TellPut();
	// This only warns; the token is kept. A 20-byte token, for example, still works as the HMAC
	// key in StartAuthentication, because HMAC takes keys of any length, but BEncrypt needs an AES
	// key size.
	if (cub != 16 && cub != 24 && cub != 32)
		Warning("Authentication token of %d bytes is not an AES key size (16, 24 or 32 bytes); "
		        "encrypted messages cannot be sent\n",
		        int(cub));
}

const char *CStreamClient::GetSessionStateName(ESessionState eSessionState)
{
	// The cast to unsigned turns a negative value into a very large one, so a single comparison
	// catches both ends of the range.
	if (uint32(eSessionState) >= uint32(k_ENumSessionStates))
	{
		AssertMsg(false, "eSessionState < k_ENumSessionStates");
		return "UNKNOWN";
	}
	return s_rgpszSessionStateNames[eSessionState];
}

void CStreamClient::SetSessionState(ESessionState eState)
{
	const ESessionState eOld = m_eSessionState.load();
	if (eOld == eState)
		return;
	Log("Session state %s -> %s\n", GetSessionStateName(eOld), GetSessionStateName(eState));
	m_eSessionState.store(eState);
	// A pause belongs to the stream that is ending; left set, it would carry over into the next
	// one.
	if (eState == k_ESessionStateStreamStopping)
		m_bPaused.store(false);
}

void CStreamClient::SetDecoderFactory(IStreamDecoderFactory *pFactory)
{
	AssertMsg(GetSessionState() == k_ESessionStateIdle, "m_eSessionState == k_ESessionStateIdle");
	m_pDecoderFactory = pFactory;
}

IStreamDecoderFactory *CStreamClient::DecoderFactory()
{
	// The fallback is chosen at each call, so a null factory pointer needs no special case in the
	// code that starts decoders.
	return m_pDecoderFactory ? m_pDecoderFactory : &s_BuiltInDecoderFactory;
}

bool CStreamClient::IsSupportedAudioCodec(EStreamAudioCodec eCodec)
{
	return eCodec == k_EStreamAudioCodecRaw || eCodec == k_EStreamAudioCodecOpus;
}

bool CStreamClient::IsSupportedVideoCodec(EStreamVideoCodec eCodec)
{
	// The hardware back-end decodes H.264; HEVC is not available on this device.
	return eCodec == k_EStreamVideoCodecRaw || eCodec == k_EStreamVideoCodecH264;
}

// ---------------------------------------------------------------------------------------------
// Connection

bool CStreamClient::Connect(const netadr_t &adr)
{
	char rgchAdr[64];
	Log("Connecting to server at address: %s\n", adr.ToString_safe(rgchAdr));
	AssertMsg(!m_pConnection.load(), "!m_pConnection");
	// One connection at a time: the current session has to be ended through Disconnect before a
	// new one can begin.
	if (m_pConnection.load())
		return false;
	CStreamConnection *pConnection = CStreamConnection::Create();
	if (!pConnection)
		return false;
	// The handler is in place before Connect is called, so the first callback already reaches this
	// object.
	pConnection->SetConnectionHandler(this);
	{
		// Other threads read the pointer under m_SendLock, so they see either null or a connection
		// whose handler is set.
		CMutexGuard lock(m_SendLock);
		m_pConnection.store(pConnection);
	}
	// Set before the transport starts. Set afterwards, it could overwrite the Handshake state that
	// OnStreamConnected stores once the link is up.
	SetSessionState(k_ESessionStateConnecting);
	return pConnection->Connect(adr);
}

void CStreamClient::Disconnect()
{
	CStreamConnection *pConnection = m_pConnection.load();
	if (!pConnection)
		return;
	pConnection->Disconnect();
	const ESessionState eState = GetSessionState();
	// OnStreamDisconnected may already have turned Streaming into StreamStopping, hence both
	// states. The stop is handled here and not left to the next OnThink, because ResetConnection
	// moves to Idle and the player would then never get OnStreamStopped.
	if (eState == k_ESessionStateStreaming || eState == k_ESessionStateStreamStopping)
		HandleStreamStopping();
	ResetConnection();
}

void CStreamClient::Quit()
{
	Disconnect();
	CMutexGuard lock(m_SendLock);
	m_pConnection.store(nullptr);
}

void CStreamClient::ReleaseQueuedPackets()
{
	// Each queued packet holds a reference that its reader would have released; with no reader
	// left, it is released here. Log messages further down are plain owned objects and are deleted
	// instead.
	CStreamPacket *pPacket = nullptr;
	while (m_IncomingPackets.PopItem(&pPacket))
		pPacket->Release();
	for (CStreamPacket *pPending : m_PendingDataPackets)
		pPending->Release();
	m_PendingDataPackets.RemoveAll();
	CLogMsg *pLog = nullptr;
	while (m_LogMessages.PopItem(&pLog))
		delete pLog;
}

void CStreamClient::ResetConnection()
{
	CStreamConnection *pConnection = nullptr;
	{
		CMutexGuard lock(m_SendLock);
		// Taking the pointer out under the lock shuts senders out. SendControlMessage and
		// SendStatsMessage hold m_SendLock from reading the pointer until the frame is sent, so
		// once this block ends neither is still using the connection, and later calls find null
		// and return.
		pConnection = m_pConnection.exchange(nullptr);
		// Sequence numbers count per connection and start again at 0, together with
		// m_unRecvSequence below.
		m_unSendSequence = 0;
		m_bEncryptFailureLogged = false;
	}
	// Close takes the network lock, which comes before m_SendLock.
	if (pConnection)
		pConnection->Close();
	m_bPaused.store(false);
	m_unRecvSequence = 0;
	m_nNextDataChannel.store(0);
	m_nAudioChannel = 0;
	m_nVideoChannel = 0;
	m_nMicrophoneChannel.store(0);
	m_bResetVideoDecoder = false;
	m_nTargetFramerateNumerator = 0;
	m_nTargetFramerateDenominator = 0;
	m_nTargetBitrate = 0;
	// A stream start handled before Streaming has decoders that no stream stop will end.
	StopDecoders();
	AbandonLogUploads();
	ReleaseQueuedPackets();
	SetSessionState(k_ESessionStateIdle);
}

void CStreamClient::OnStreamConnected(CStreamConnection *)
{
	SetSessionState(k_ESessionStateHandshake);
	CClientHandshakeMsg msg;
	// Marks the info submessage as present although none of its fields is set.
	msg.mutable_info();
	SendControlMessage(k_EStreamControlClientHandshake, msg);
}

void CStreamClient::OnStreamDisconnected(CStreamConnection *)
{
	// A running stream goes through StreamStopping, so that OnThink stops the decoders and tells
	// the player. From any other state there is no started stream to report, and the Idle branch
	// of OnThink cleans up decoders that may exist already.
	SetSessionState(GetSessionState() == k_ESessionStateStreaming ? k_ESessionStateStreamStopping
	                                                              : k_ESessionStateIdle);
}

void CStreamClient::TellPlayerError(int nResult)
{
	if (m_pPlayer)
		m_pPlayer->OnStreamError(EStreamResult(nResult));
}

// ---------------------------------------------------------------------------------------------
// Think step

void CStreamClient::OnThink()
{
	// The network pass comes first, so packets it receives are dispatched by HandleIncomingPackets
	// in this same step. With threaded networking the transport's own thread fills the queue.
	if (!m_bThreadedNetworking)
		StreamProcessNetwork();
	HandleIncomingPackets();
	if (m_pAudioDecoder)
		m_pAudioDecoder->OnMainThreadThink();
	if (m_pVideoDecoder)
		m_pVideoDecoder->OnMainThreadThink();
	// Decoders get the same flag through SetUseThreads. Without threads their regular work has to
	// be driven from here, or nothing would be decoded.
	if (!m_bThreadedNetworking)
	{
		if (m_pAudioDecoder)
			m_pAudioDecoder->OnThink();
		if (m_pVideoDecoder)
			m_pVideoDecoder->OnThink();
	}
	HandlePendingResets();
	// The state is read only now, after the packets were handled. A negotiation answer that sets
	// StreamStarting in this step therefore starts the stream in this step as well.
	switch (GetSessionState())
	{
	case k_ESessionStateStreamStarting:
		HandleStreamStarting();
		break;
	case k_ESessionStateStreaming:
		HandleStreaming();
		break;
	case k_ESessionStateStreamStopping:
		HandleStreamStopping();
		break;
	case k_ESessionStateIdle:
		// The host's stream starts may be dispatched after its connection went.
		StopDecoders();
		break;
	// The states from Connecting to Negotiating, which move on only through callbacks and the
	// host's messages.
	default:
		break;
	}
	SendPendingLogMessages();
	ContinueLogUploads();
}

void CStreamClient::HandleStreamStarting()
{
	// Taken before SendControlMessage takes m_SendLock, which keeps the lock order given in the
	// header.
	CNetworkLockGuard lock;
	// Set before the player is told, so IsStreaming is already true inside OnStreamStarted.
	SetSessionState(k_ESessionStateStreaming);
	if (CStreamConnection *pConnection = m_pConnection.load())
	{
		pConnection->SetChannelPriority(k_EStreamChannelControl, 2);
		pConnection->SetChannelPriority(k_EStreamChannelStats, -1);
	}
	SendControlMessage(k_EStreamControlNegotiationComplete, CNegotiationCompleteMsg());
	if (m_pPlayer)
		m_pPlayer->OnStreamStarted();
}

void CStreamClient::HandleStreaming()
{
	const uint32 unNow = GetStreamTimestamp();
	// Zero means that no events were sent yet, so the first pass sends at once. After that, events
	// go out only when more than a second has passed; at exactly one second the test still waits.
	if (m_nLastFrameEventsTime != 0 &&
	    GetStreamTimestampDelta(m_nLastFrameEventsTime, unNow) <= int32(TIMESTAMP_ONE_SECOND))
		return;
	SendFrameEvents(k_EStreamingAudioData);
	SendFrameEvents(k_EStreamingVideoData);
	m_nLastFrameEventsTime = unNow;
}

void CStreamClient::HandleStreamStopping()
{
	// The decoders hold the player pointer, so they are stopped and deleted before the player
	// hears that the stream is over.
	StopAudioDecoding();
	StopVideoDecoding();
	if (m_pPlayer)
		m_pPlayer->OnStreamStopped();
	SetSessionState(k_ESessionStateIdle);
}

// ---------------------------------------------------------------------------------------------
// Decoders

void CStreamClient::StartAudioDecoding(EStreamAudioCodec eCodec, int nSampleRate, int nChannels,
                                       CUtlBuffer &bufCodecData)
{
	AssertMsg(!m_pAudioDecoder, "!m_pAudioDecoder");
	// A start that arrives while a decoder runs is ignored. The running decoder keeps its format
	// until StopAudioDecoding deletes it.
	if (m_pAudioDecoder)
		return;
	if (!IsSupportedAudioCodec(eCodec))
	{
		AssertMsg(false, "Unsupported codec");
		return;
	}
	m_pAudioDecoder = DecoderFactory()->CreateAudioDecoder(this, m_pPlayer, eCodec, nSampleRate, nChannels);
	// Null is a normal result for a format the factory refuses: the session goes on without audio,
	// and OnThink skips the missing decoder.
	if (!m_pAudioDecoder)
		return;
	m_pAudioDecoder->SetUseThreads(m_bThreadedNetworking);
	m_pAudioDecoder->OnStreamStarted(bufCodecData);
	Log("Initialized audio decoder: codec=%d, sample rate=%d, channels=%d\n", int(eCodec), nSampleRate, nChannels);
}

void CStreamClient::StopAudioDecoding()
{
	// Cleared before the test for a decoder, so the channel is also given up when creating its
	// decoder had failed.
	m_nAudioChannel = 0;
	if (!m_pAudioDecoder)
		return;
	m_pAudioDecoder->OnStreamStopped();
	delete m_pAudioDecoder;
	m_pAudioDecoder = nullptr;
	Log("Stopped audio decoder\n");
}

void CStreamClient::StopDecoders()
{
	// OnThink calls this on every step while Idle; the early return saves taking the network lock
	// when there is nothing to stop.
	if (!m_pAudioDecoder && !m_pVideoDecoder)
		return;
	CNetworkLockGuard lock;
	StopAudioDecoding();
	StopVideoDecoding();
}

void CStreamClient::StartVideoDecoding(EStreamVideoCodec eCodec, CUtlBuffer &bufCodecData)
{
	AssertMsg(!m_pVideoDecoder, "!m_pVideoDecoder");
	if (m_pVideoDecoder)
		return;
	// Wider than IsSupportedVideoCodec: HEVC is not picked during negotiation, but a host that
	// starts it anyway still gets as far as the factory.
	if (eCodec != k_EStreamVideoCodecH264 && eCodec != k_EStreamVideoCodecHEVC && eCodec != k_EStreamVideoCodecRaw)
	{
		AssertMsg(false, "Unsupported codec");
		return;
	}
	m_pVideoDecoder = DecoderFactory()->CreateVideoDecoder(this, m_pPlayer, eCodec);
	if (!m_pVideoDecoder)
		return;
	m_pVideoDecoder->SetUseThreads(m_bThreadedNetworking);
	m_pVideoDecoder->OnStreamStarted(bufCodecData);
	// Targets are kept in members, so a value known before the decoder existed can be handed over
	// now. Zero means no target; ResetConnection puts both back to zero.
	if (m_nTargetFramerateNumerator != 0)
		m_pVideoDecoder->SetTargetFramerate(m_nTargetFramerateNumerator, m_nTargetFramerateDenominator);
	if (m_nTargetBitrate != 0)
		m_pVideoDecoder->SetTargetBitrate(m_nTargetBitrate);
}

void CStreamClient::StopVideoDecoding()
{
	m_nVideoChannel = 0;
	if (!m_pVideoDecoder)
		return;
	m_pVideoDecoder->OnStreamStopped();
	delete m_pVideoDecoder;
	m_pVideoDecoder = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Send paths

bool CStreamClient::BEncryptedControlMessage(EStreamControlMessage eMessage)
{
	// The four messages of handshake and authentication travel in the clear, since they come
	// before the host has accepted the token. Whatever is not listed is encrypted, so a new
	// message type is encrypted by default.
	switch (eMessage)
	{
	case k_EStreamControlAuthenticationRequest:
	case k_EStreamControlAuthenticationResponse:
	case k_EStreamControlClientHandshake:
	case k_EStreamControlServerHandshake:
		return false;
	default:
		return true;
	}
}

void CStreamClient::SendControlMessage(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg)
{
	// The message is serialized before the lock is taken, which keeps that work out of the time
	// other senders must wait.
	CStreamFrame frame(k_EStreamChannelControl, uint8(eMessage));
	if (!frame.Put(msg))
		return;
	CMutexGuard lock(m_SendLock);
	CStreamConnection *pConnection = m_pConnection.load();
	if (!pConnection)
		return;
	if (BEncryptedControlMessage(eMessage))
	{
		// Number, encryption and sending share one hold of the lock, so messages leave in the
		// order of their numbers. Clear messages use none: if nothing else is sent during set-up,
		// the handshake and the authentication request take no number, NegotiationSetConfig gets 0
		// and NegotiationComplete gets 1.
		const uint64 unSequence = m_unSendSequence++;
		if (!frame.BEncrypt(unSequence, m_AuthToken.Base(), uint32(m_AuthToken.TellPut())))
		{
			// Otherwise every encrypted message would vanish without a trace.
			if (!m_bEncryptFailureLogged)
				Error("Failed to encrypt %s; encrypted control messages are not sent\n", frame.GetMessageName());
			// ResetConnection clears the flag, so the error is logged at most once per connection.
			m_bEncryptFailureLogged = true;
			return;
		}
	}
	frame.Send(pConnection, true);
}

EStreamSendResult CStreamClient::SendStatsMessage(EStreamStatsMessage eMessage,
                                                  const google::protobuf::MessageLite &msg, int32 *pnNextID)
{
	// Set first, so that every failing path below leaves the id marked as unknown.
	if (pnNextID)
		*pnNextID = -1;
	// Statistics are not encrypted here and do not use up a control sequence number.
	CStreamFrame frame(k_EStreamChannelStats, uint8(eMessage));
	if (!frame.Put(msg))
		return k_EStreamSendError;
	CMutexGuard lock(m_SendLock);
	CStreamConnection *pConnection = m_pConnection.load();
	if (!pConnection)
		return k_EStreamSendInvalid;
	const EStreamSendResult eResult = frame.Send(pConnection, true);
	// Read under the send lock, so that no other message got ids in between.
	CStreamChannel *pChannel = pnNextID ? pConnection->FindChannel(k_EStreamChannelStats) : nullptr;
	if (eResult == k_EStreamSendOK && pChannel)
		*pnNextID = pChannel->GetReliableNextOutgoingID();
	return eResult;
}

// ---------------------------------------------------------------------------------------------
// Set-up

bool CStreamClient::OnServerHandshake(CStreamFrame &frame)
{
	CServerHandshakeMsg msg;
	// A message that does not parse is dropped and the state stays as it is. The result is still
	// true, because it says that the message type was handled, not that it succeeded. The other
	// set-up handlers do the same.
	if (!frame.Get(msg))
		return true;
	// The host's word before authentication: it holds for this connection only.
	if (CStreamConnection *pConnection = m_pConnection.load())
		pConnection->SetMTU(msg.info().mtu());
	StartAuthentication();
	return true;
}

void CStreamClient::StartAuthentication()
{
	SetSessionState(k_ESessionStateAuthenticating);
	uint8 rgubProof[k_cubSHA256Digest];
	// The proof is an HMAC-SHA256 of a fixed text with the token as key. A host that has the same
	// token can compute it too and compare, so the token itself is never put into the message.
	CCrypto::GenerateHMAC256(reinterpret_cast<const uint8 *>(STREAM_AUTH_TEXT), STREAM_AUTH_TEXT_LEN,
	                         m_AuthToken.Base(), uint32(m_AuthToken.TellPut()), rgubProof);
	CAuthenticationRequestMsg msg;
	msg.set_version(k_EStreamVersionCurrent);
	msg.set_token(rgubProof, sizeof(rgubProof));
	// set_token has copied the bytes into the message, so the copy on the stack is no longer
	// needed.
	SecureZeroMemory(rgubProof, sizeof(rgubProof));
	SendControlMessage(k_EStreamControlAuthenticationRequest, msg);
	// The message holds the proof too; wipe its copy before it is freed.
	std::string *pToken = msg.mutable_token();
	SecureZeroMemory(pToken->data(), pToken->size());
}

bool CStreamClient::OnAuthenticationResponse(CStreamFrame &frame)
{
	CAuthenticationResponseMsg msg;
	if (!frame.Get(msg))
		return true;
	const int nVersion = ResponseVersion(msg);
	// Checked before the result, so a host of another version is reported as a version mismatch
	// even when it also refused the authentication.
	if (nVersion != k_EStreamVersionCurrent)
	{
		Warning("Expected version %d, got version %d\n", int(k_EStreamVersionCurrent), nVersion);
		// The session is taken down before the player is told, so OnStreamError does not run in
		// the middle of a live connection.
		Disconnect();
		// Below 2 the host is older than this client, otherwise this client is.
		TellPlayerError(nVersion < 2 ? 6 : 5);
		return true;
	}
	if (msg.result() != CAuthenticationResponseMsg::SUCCEEDED)
	{
		Warning("Authentication failed.\n");
		Disconnect();
		TellPlayerError(7);
		return true;
	}
	SetSessionState(k_ESessionStateNegotiating);
	return true;
}

bool CStreamClient::OnNegotiationInit(CStreamFrame &frame)
{
	CNegotiationInitMsg msg;
	if (!frame.Get(msg))
		return true;
	m_NegotiatedConfig.set_reliable_data(msg.reliable_data());

	// Starts from None, so a codec from an earlier negotiation cannot remain when the host offers
	// nothing usable.
	m_NegotiatedConfig.set_selected_audio_codec(k_EStreamAudioCodecNone);
	// The first supported entry wins, so the order of the host's list decides.
	for (int i = 0; i < msg.supported_audio_codecs_size(); ++i)
	{
		const EStreamAudioCodec eCodec = msg.supported_audio_codecs(i);
		if (IsSupportedAudioCodec(eCodec))
		{
			m_NegotiatedConfig.set_selected_audio_codec(eCodec);
			break;
		}
	}
	// Only a log line: the reply is still sent with None selected, and negotiation goes on. The
	// video check below works the same way.
	if (m_CastviewConfig.enable_audio_streaming() &&
	    m_NegotiatedConfig.selected_audio_codec() == k_EStreamAudioCodecNone)
		Log("WARNING: No supported audio codec, will not stream audio\n");

	m_NegotiatedConfig.set_selected_video_codec(k_EStreamVideoCodecNone);
	// If the host offers HEVC, H.264 and Raw in that order, HEVC is passed over, H.264 is selected
	// and Raw is not looked at.
	for (int i = 0; i < msg.supported_video_codecs_size(); ++i)
	{
		const EStreamVideoCodec eCodec = msg.supported_video_codecs(i);
		if (IsSupportedVideoCodec(eCodec))
		{
			m_NegotiatedConfig.set_selected_video_codec(eCodec);
			break;
		}
	}
	if (m_CastviewConfig.enable_video_streaming() &&
	    m_NegotiatedConfig.selected_video_codec() == k_EStreamVideoCodecNone)
		Log("WARNING: No supported video codec, will not stream video\n");

	// m_NegotiatedConfig outlives the connection, so modes from an earlier negotiation are removed
	// before the player is asked for its own.
	m_NegotiatedConfig.clear_available_video_modes();
	if (m_pPlayer)
		m_pPlayer->GetVideoModes(&m_NegotiatedConfig);
	m_CastviewCaps.set_supports_video_hevc(IsSupportedVideoCodec(k_EStreamVideoCodecHEVC));
	if (msg.supports_remote_hid())
		m_NegotiatedConfig.set_enable_remote_hid(true);

	CNegotiationSetConfigMsg reply;
	*reply.mutable_config() = m_NegotiatedConfig;
	*reply.mutable_castview_caps() = m_CastviewCaps;
	*reply.mutable_castview_config() = m_CastviewConfig;
	// In the set-up exchange this is the first message sent encrypted, so a token of the wrong
	// length first shows its effect here.
	SendControlMessage(k_EStreamControlNegotiationSetConfig, reply);
	return true;
}

bool CStreamClient::OnNegotiationSetConfig(CStreamFrame &frame)
{
	CNegotiationSetConfigMsg msg;
	if (!frame.Get(msg))
		return true;
	AssertMsg(msg.config().selected_audio_codec() == m_NegotiatedConfig.selected_audio_codec(),
	          "msg.config().selected_audio_codec() == m_NegotiatedConfig.selected_audio_codec()");
	AssertMsg(msg.config().selected_video_codec() == m_NegotiatedConfig.selected_video_codec(),
	          "msg.config().selected_video_codec() == m_NegotiatedConfig.selected_video_codec()");
	// The host's configuration replaces the local one as a whole, including fields the client
	// filled in before.
	m_NegotiatedConfig = msg.config();
	// Only the state changes here; HandleStreamStarting, run by OnThink, sends NegotiationComplete
	// and informs the player.
	SetSessionState(k_ESessionStateStreamStarting);
	return true;
}
