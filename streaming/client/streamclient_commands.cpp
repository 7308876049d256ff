// The receiving half of the session: routing of what the transport delivers, dispatch of
// control messages by state, the stream commands, decoder start and stop, the discovery
// ping.
#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamclientlocks.h"
#include "streaming/client/streamdecoder.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamframe.h"
#include "streaming/common/streamsocket.h"

#include <cstring>

namespace
{
// Longest receive delay the transport tolerates on a media channel before it skips
// missing packets.
const int32 MAX_AUDIO_NETWORK_DELAY = int32(GetStreamTimestampFromMS(100));
const int32 MAX_VIDEO_NETWORK_DELAY = int32(GetStreamTimestampFromMS(100));

// Data of a stream the host has not started yet is held this long at most.
constexpr int32 k_nMaxPendingDataPackets = 512;
const uint32 k_unMaxPendingDataAge = TIMESTAMP_ONE_SECOND;

// Discovery pings come from anyone, and an answer may be as large as a packet: at most
// this many answers a second, this many at once.
constexpr uint32 k_unPingAnswersPerSecond = 16;
constexpr uint32 k_unPingAnswerBurst = 16;

// The player's image slots carry no length: the session checks before calling.
constexpr int32 k_nMaxImageSide = 4096;

// Gives the player calls a size they can rely on: both sides must lie in 1 to k_nMaxImageSide and
// the buffer must hold four bytes per pixel. A 32 x 32 cursor needs 4096 bytes, so 4095 are
// refused; surplus bytes are accepted. A refusal is logged here, so the callers just skip the
// player call.
bool BImageFits(const char *pszWhat, int32 nWidth, int32 nHeight, size_t cubImage)
{
	// The sign tests come first because a negative side cast to uint64 would become huge. At the
	// limit the product is 4 * 4096 * 4096 = 67108864 bytes.
	if (nWidth > 0 && nHeight > 0 && nWidth <= k_nMaxImageSide && nHeight <= k_nMaxImageSide &&
	    uint64(4) * uint64(nWidth) * uint64(nHeight) <= cubImage)
		return true;
	Warning("Dropping %s of %d x %d with %zu image bytes\n", pszWhat, nWidth, nHeight, cubImage);
	return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Routing

void CStreamClient::OnStreamPacket(CStreamConnection *, CStreamPacket *pPacket)
{
	// Splits traffic in two: media data is handled at once on the calling thread, while control
	// messages are queued for HandleIncomingPackets. Remote HID is the exception, being decrypted
	// and handed on right here. Other messages on a data channel fall through to the queue too,
	// where they end up logged as unexpected.
	CStreamFrame frame(pPacket);
	const uint8 unChannel = frame.GetChannel();
	if (unChannel > k_EStreamChannelStats && frame.GetMessage() == k_EStreamDataPacket)
	{
		// Data that arrives before the streaming state is dropped, not held. Holding is only for a
		// session that already streams but has not been told which channel the data belongs to.
		if (!IsStreaming())
			return;
		// Paused data is counted but reaches neither the frame statistics nor a decoder, and it is
		// not kept for later.
		if (m_bPaused.load())
			++m_nDroppedWhilePaused;
		else
			OnDataPacket(frame);
		return;
	}
	if (unChannel == k_EStreamChannelControl && BEncryptedControlMessage(EStreamControlMessage(frame.GetMessage())))
	{
		// Counted only once it decrypts: anyone who knows the addresses and ids can put a
		// datagram on the channel, and a number it used up would make every genuine
		// message after it fail.
		if (!frame.BDecrypt(m_unRecvSequence, m_AuthToken.Base(), uint32(m_AuthToken.TellPut())))
		{
			Log("Failed to decrypt packet %s, discarding\n", frame.GetMessageName());
			return;
		}
		++m_unRecvSequence;
		if (frame.GetMessage() == k_EStreamControlRemoteHID)
		{
			// The player's devices are the host's only within a stream that agreed to it.
			// The negotiated configuration is read only once streaming: it no longer
			// changes then.
			const ESessionState eState = GetSessionState();
			if (eState != k_ESessionStateStreaming)
				Log("Dropping remote HID request in state %s\n", GetSessionStateName(eState));
			else if (!m_NegotiatedConfig.enable_remote_hid())
				Log("Dropping remote HID request: remote HID was not negotiated\n");
			else
				OnRemoteHIDMessage(frame);
			return;
		}
	}
	// The queue needs its own reference before the push, since a consumer could pop and release
	// the packet right after it. If the push is refused, that reference is given back, otherwise
	// the packet would leak.
	pPacket->AddRef();
	if (!m_IncomingPackets.PushItem(pPacket))
		pPacket->Release();
}

// Takes one media packet to its decoder. The channel number alone decides: one that matches
// neither started stream goes to the hold, and HandlePendingDataPackets brings it back through
// OnStreamPacket once a start message has named a channel.
void CStreamClient::OnDataPacket(CStreamFrame &frame)
{
	const uint8 unChannel = frame.GetChannel();
	// This test comes before the timestamps are touched, so a held packet is translated once, when
	// it is replayed, and not a second time.
	if (unChannel != m_nAudioChannel && unChannel != m_nVideoChannel)
	{
		HoldPendingDataPacket(frame.GetPacket());
		return;
	}
	// The timestamps in the frame are translated by the connection before the statistics and the
	// decoder see them, so both work with the same local times.
	if (CStreamConnection *pConnection = m_pConnection.load())
	{
		// Zero means that the frame carries no input time. Translating it would turn that marker
		// into an ordinary timestamp.
		if (frame.GetInputRecvTimestamp() != 0)
			frame.SetInputRecvTimestamp(pConnection->GetLocalTimestamp(frame.GetInputRecvTimestamp()));
		frame.SetFrameTimestamp(pConnection->GetLocalTimestamp(frame.GetFrameTimestamp()));
		frame.SetSendTimestamp(pConnection->GetLocalTimestamp(frame.GetSendTimestamp()));
	}
	RecordFrameReceived(&frame);
	// Only the two stream channels get this far, so whatever is not video is audio. Without a
	// decoder, for example because the player refused the stream, the frame still counts as
	// received and then goes no further.
	IStreamDecoder *pDecoder = unChannel == m_nVideoChannel ? m_pVideoDecoder : m_pAudioDecoder;
	if (pDecoder)
		pDecoder->OnReceiveFrame(frame);
}

void CStreamClient::HoldPendingDataPacket(CStreamPacket *pPacket)
{
	// Bounded, oldest first out: a host that never starts its stream must not fill memory.
	const uint32 unNow = GetStreamTimestamp();
	// Counts how many of the oldest packets must go before one is added. With 512 fresh packets
	// held, one is dropped, 511 stay and the new one makes 512 again. The scan stops at the first
	// packet that is young enough, which relies on the list being in arrival order. The unsigned
	// subtraction keeps the age right when the timestamp wraps.
	int nDropped = 0;
	const int nCount = m_PendingDataPackets.Count();
	while (nDropped < nCount &&
	       (nCount - nDropped >= k_nMaxPendingDataPackets ||
	        uint32(unNow - m_PendingDataPackets[nDropped]->GetRecvTimestamp()) > k_unMaxPendingDataAge))
		++nDropped;
	// The list owns one reference to each packet, so these must be released before their entries
	// are removed.
	for (int i = 0; i < nDropped; ++i)
		m_PendingDataPackets[i]->Release();
	m_PendingDataPackets.RemoveMultiple(0, nDropped);
	// One warning per burst: the flag stays set while each new packet pushes out old ones, and is
	// cleared by the first packet that fits without a drop.
	if (nDropped == 0)
		m_bPendingDropBurst = false;
	else if (!m_bPendingDropBurst)
	{
		m_bPendingDropBurst = true;
		Warning("Dropping data packets held for a stream that has not started\n");
	}
	pPacket->AddRef();
	m_PendingDataPackets.AddToTail(pPacket);
}

// Replays held packets in arrival order through the normal route, so pausing and the session state
// are checked again. The start handlers call it last, when the channel number and, if the player
// agreed, the decoder are in place.
void CStreamClient::HandlePendingDataPackets()
{
	// The list is emptied before the loop because OnStreamPacket may add to it again: a packet for
	// the other stream, still not started, goes straight back into the hold.
	CUtlVector<CStreamPacket *> vecPending(std::move(m_PendingDataPackets));
	m_PendingDataPackets.RemoveAll();
	for (CStreamPacket *pPacket : vecPending)
	{
		OnStreamPacket(m_pConnection.load(), pPacket);
		// Gives up the reference taken when the packet was held. If the packet was held again, the
		// new entry has taken its own.
		pPacket->Release();
	}
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void CStreamClient::HandleIncomingPackets()
{
	// Drains the queue and offers each control message to the handlers that fit the current state.
	// During handshake, authentication and negotiation only the messages named here are accepted,
	// so a stream command that comes early is logged and discarded.
	CStreamPacket *pPacket = nullptr;
	while (m_IncomingPackets.PopItem(&pPacket))
	{
		CStreamFrame frame(pPacket);
		pPacket->Release(); // the frame holds its own reference
		bool bHandled = false;
		if (frame.GetChannel() == k_EStreamChannelControl)
		{
			const uint8 unMessage = frame.GetMessage();
			// The state is read afresh for each packet because a handler may move the session on.
			// A handshake reply and the message after it can then be handled in the same drain,
			// each under its own state.
			switch (GetSessionState())
			{
			case k_ESessionStateHandshake:
				if (unMessage == k_EStreamControlServerHandshake)
					bHandled = OnServerHandshake(frame);
				break;
			case k_ESessionStateAuthenticating:
				if (unMessage == k_EStreamControlAuthenticationResponse)
					bHandled = OnAuthenticationResponse(frame);
				break;
			case k_ESessionStateNegotiating:
				if (unMessage == k_EStreamControlNegotiationInit)
					bHandled = OnNegotiationInit(frame);
				else if (unMessage == k_EStreamControlNegotiationSetConfig)
					bHandled = OnNegotiationSetConfig(frame);
				break;
			default:
				bHandled = HandleStreamCommand(frame);
				break;
			}
			// Cursor moves and rumble come many times a second.
			if (!bHandled || (unMessage != k_EStreamControlShowCursor && unMessage != k_EStreamControlGamepadRumble))
				Log("Got control packet %s\n", frame.GetMessageName());
		}
		// Also catches packets outside the control channel, since nothing above handles those.
		if (!bHandled)
			Log("Got unexpected packet %s in state %s\n", frame.GetMessageName(),
			    GetSessionStateName(GetSessionState()));
	}
}

// Returns false only for a message it has no handler for. The handlers shown here return true even
// when the payload does not parse, so a damaged message is not reported as unexpected. Remote HID
// has no case because OnStreamPacket deals with it directly.
bool CStreamClient::HandleStreamCommand(CStreamFrame &frame)
{
	switch (frame.GetMessage())
	{
	case k_EStreamControlStartAudioData: return OnStartAudioData(frame);
	case k_EStreamControlStopAudioData: return OnStopAudioData(frame);
	case k_EStreamControlStartVideoData: return OnStartVideoData(frame);
	case k_EStreamControlStopVideoData: return OnStopVideoData(frame);
	case k_EStreamControlShowCursor: return OnShowCursor(frame);
	case k_EStreamControlHideCursor: return OnHideCursor(frame);
	case k_EStreamControlSetCursor: return OnSetCursor(frame);
	case k_EStreamControlSetCursorImage: return OnSetCursorImage(frame);
	case k_EStreamControlDeleteCursor: return OnDeleteCursor(frame);
	case k_EStreamControlSetTargetFramerate: return OnSetTargetFramerate(frame);
	case k_EStreamControlGamepadRumble: return OnGamepadRumble(frame);
	case k_EStreamControlOverlayEnabled: return OnOverlayEnabled(frame);
	case k_EStreamControlSetTitle: return OnSetTitle(frame);
	case k_EStreamControlSetIcon: return OnSetIcon(frame);
	case k_EStreamControlSetQoS: return OnSetQoS(frame);
	case k_EStreamControlSetGammaRamp: return OnSetGammaRamp(frame);
	case k_EStreamControlVideoEncoderInfo: return OnVideoEncoderInfo(frame);
	case k_EStreamControlSetTargetBitrate: return OnSetTargetBitrate(frame);
	case k_EStreamControlSetActivity: return OnSetActivity(frame);
	case k_EStreamControlSetCastviewConfig: return OnSetCastviewConfig(frame);
	case k_EStreamControlSystemSuspend: return OnSystemSuspend(frame);
	case k_EStreamControlKalimoReady: return OnKalimoReady(frame);
	case k_EStreamControlSetSpectatorMode: return OnSetSpectatorMode(frame);
	default: return false;
	}
}

// ---------------------------------------------------------------------------------------------
// Media streams

bool CStreamClient::OnStartAudioData(CStreamFrame &frame)
{
	// A start message also serves as a restart: the old decoder is stopped, the channel is
	// switched, and a new decoder is started if the player accepts the format. A message that does
	// not parse changes nothing, so a running stream goes on.
	CStartAudioDataMsg msg;
	if (!frame.Get(msg))
		return true;
	CNetworkLockGuard lock;
	// The old decoder must stop before the channel changes, or it could be fed data of the new
	// stream.
	StopAudioDecoding();
	m_nAudioChannel = uint8(msg.channel());
	if (CStreamConnection *pConnection = m_pConnection.load())
		pConnection->SetChannelMaxRecvDelay(m_nAudioChannel, MAX_AUDIO_NETWORK_DELAY);
	if (m_pPlayer && m_pPlayer->BStartAudioStream(msg.frequency(), msg.channels()))
	{
		// A codec named in the message wins; without one, the codec agreed in negotiation is used.
		const EStreamAudioCodec eCodec = msg.has_codec() ? msg.codec() : m_NegotiatedConfig.selected_audio_codec();
		CUtlBuffer bufCodecData;
		if (msg.has_codec_data())
			bufCodecData.Put(msg.codec_data().data(), int32(msg.codec_data().size()));
		StartAudioDecoding(eCodec, int(msg.frequency()), int(msg.channels()), bufCodecData);
	}
	// Runs even if the player refused the stream. The held packets now match the channel, so they
	// are counted and discarded instead of waiting to age out.
	HandlePendingDataPackets();
	return true;
}

bool CStreamClient::OnStopAudioData(CStreamFrame &frame)
{
	CStopAudioDataMsg msg;
	if (!frame.Get(msg))
		return true;
	CNetworkLockGuard lock;
	StopAudioDecoding();
	return true;
}

bool CStreamClient::OnStartVideoData(CStreamFrame &frame)
{
	CStartVideoDataMsg msg;
	// The stop has to parse before it takes effect on the start path as well: on failure the
	// current decoder, channel and held packets stay as they are.
	if (!frame.Get(msg))
		return true;
	CNetworkLockGuard lock;
	// Same order as for audio: stop, switch the channel, start the decoder, then replay what was
	// held. Replaying before the decoder exists would lose the first frames of the stream.
	StopVideoDecoding();
	m_nVideoChannel = uint8(msg.channel());
	if (CStreamConnection *pConnection = m_pConnection.load())
		pConnection->SetChannelMaxRecvDelay(m_nVideoChannel, MAX_VIDEO_NETWORK_DELAY);
	if (m_pPlayer && m_pPlayer->BStartVideoStream(msg.width(), msg.height()))
	{
		const EStreamVideoCodec eCodec = msg.has_codec() ? msg.codec() : m_NegotiatedConfig.selected_video_codec();
		CUtlBuffer bufCodecData;
		if (msg.has_codec_data())
			bufCodecData.Put(msg.codec_data().data(), int32(msg.codec_data().size()));
		StartVideoDecoding(eCodec, bufCodecData);
	}
	HandlePendingDataPackets();
	return true;
}

bool CStreamClient::OnStopVideoData(CStreamFrame &frame)
{
	CStopVideoDataMsg msg;
	if (!frame.Get(msg))
		return true;
	CNetworkLockGuard lock;
	StopVideoDecoding();
	return true;
}

// Only leaves a request; the decoder is reset later by HandlePendingResets. Several requests
// before that call result in a single reset.
void CStreamClient::ResetVideoDecoder()
{
	m_bResetVideoDecoder = true;
}

// After the reset the host is sent a data-lost message without packet numbers. The flag is cleared
// even when there is no decoder, so an old request does not reset one that is started later.
void CStreamClient::HandlePendingResets()
{
	if (m_bResetVideoDecoder && m_pVideoDecoder)
	{
		m_pVideoDecoder->Reset();
		SendVideoDataLost();
	}
	m_bResetVideoDecoder = false;
}

// ---------------------------------------------------------------------------------------------
// Player commands

bool CStreamClient::OnShowCursor(CStreamFrame &frame)
{
	CShowCursorMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->ShowCursor(msg.x_normalized(), msg.y_normalized());
	return true;
}

bool CStreamClient::OnHideCursor(CStreamFrame &frame)
{
	CHideCursorMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->HideCursor();
	return true;
}

bool CStreamClient::OnSetCursor(CStreamFrame &frame)
{
	CSetCursorMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->SetCursor(msg.cursor_id());
	return true;
}

bool CStreamClient::OnSetCursorImage(CStreamFrame &frame)
{
	CSetCursorImageMsg msg;
	if (!frame.Get(msg) || !m_pPlayer)
		return true;
	// The player gets a bare pointer without a length, so the pixels must be proven to be there
	// before the call. A refused image leaves the player as it was.
	if (BImageFits("cursor image", msg.width(), msg.height(), msg.image().size()))
		m_pPlayer->SetCursorImage(msg.cursor_id(), msg.width(), msg.height(), msg.hot_x(), msg.hot_y(),
		                          reinterpret_cast<const uint8 *>(msg.image().data()));
	return true;
}

bool CStreamClient::OnDeleteCursor(CStreamFrame &frame)
{
	CDeleteCursorMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->DeleteCursor(msg.cursor_id());
	return true;
}

bool CStreamClient::OnSetTargetFramerate(CStreamFrame &frame)
{
	CSetTargetFramerateMsg msg;
	if (!frame.Get(msg))
		return true;
	// The rate is stored before it is passed on, so the session keeps it even when there is
	// neither a player nor a video decoder at this moment.
	m_nTargetFramerateNumerator = msg.framerate_numerator();
	m_nTargetFramerateDenominator = msg.framerate_denominator();
	if (m_pPlayer)
		m_pPlayer->SetTargetFramerate(m_nTargetFramerateNumerator, m_nTargetFramerateDenominator,
		                              int32(msg.reasons()));
	if (m_pVideoDecoder)
		m_pVideoDecoder->SetTargetFramerate(m_nTargetFramerateNumerator, m_nTargetFramerateDenominator);
	return true;
}

bool CStreamClient::OnGamepadRumble(CStreamFrame &frame)
{
	CGamepadRumbleMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->SetGamepadRumble(msg.controller_id(), msg.left_motor_speed(), msg.right_motor_speed());
	return true;
}

bool CStreamClient::OnOverlayEnabled(CStreamFrame &frame)
{
	COverlayEnabledMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->OverlayEnabled(msg.enabled());
	return true;
}

bool CStreamClient::OnSetTitle(CStreamFrame &frame)
{
	CSetTitleMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->SetTitle(msg.text().c_str());
	return true;
}

bool CStreamClient::OnSetIcon(CStreamFrame &frame)
{
	CSetIconMsg msg;
	if (!frame.Get(msg) || !m_pPlayer)
		return true;
	if (BImageFits("icon", msg.width(), msg.height(), msg.image().size()))
		m_pPlayer->SetIcon(msg.width(), msg.height(), reinterpret_cast<const uint8 *>(msg.image().data()));
	return true;
}

bool CStreamClient::OnSetQoS(CStreamFrame &frame)
{
	CSetQoSMsg msg;
	if (!frame.Get(msg))
		return true;
	// The setting applies to the present connection only. Without one the message has no effect,
	// as nothing here remembers it.
	if (CStreamConnection *pConnection = m_pConnection.load())
		pConnection->SetQOS(msg.use_qos() ? k_EStreamQOSType2 : k_EStreamQOSTypeNone);
	return true;
}

bool CStreamClient::OnSetGammaRamp(CStreamFrame &frame)
{
	CSetGammaRampMsg msg;
	if (!frame.Get(msg))
		return true;
	uint16 arrGammaRamp[768];
	const std::string &sGammaRamp = msg.gamma_ramp();
	// The size must match exactly: 768 entries of two bytes are 1536 bytes. The loop reads up to
	// index 1535 without further checks, so a shorter string would be read past its end.
	if (sGammaRamp.size() != sizeof(arrGammaRamp))
	{
		AssertMsg(false, "sGammaRamp.size() == sizeof( arrGammaRamp )");
		return true;
	}
	// Each entry is built from its low byte followed by its high byte, which gives the same value
	// on any processor: 0x34, 0x12 becomes 0x1234. Reading through unsigned bytes keeps values
	// from 0x80 up from being sign-extended.
	const uint8 *pubRamp = reinterpret_cast<const uint8 *>(sGammaRamp.data());
	for (int i = 0; i < 768; ++i)
		arrGammaRamp[i] = uint16(pubRamp[2 * i] | (pubRamp[2 * i + 1] << 8));
	if (m_pPlayer)
		m_pPlayer->SetGammaRamp(arrGammaRamp);
	return true;
}

bool CStreamClient::OnVideoEncoderInfo(CStreamFrame &frame)
{
	CVideoEncoderInfoMsg msg;
	if (frame.Get(msg))
		m_sVideoEncoderDescription.Set(msg.info().c_str());
	return true;
}

bool CStreamClient::OnSetTargetBitrate(CStreamFrame &frame)
{
	CSetTargetBitrateMsg msg;
	if (!frame.Get(msg))
		return true;
	// Kept in the session first, then handed to a running decoder; with no decoder, only the
	// stored value changes.
	m_nTargetBitrate = msg.bitrate();
	if (m_pVideoDecoder)
		m_pVideoDecoder->SetTargetBitrate(m_nTargetBitrate);
	return true;
}

bool CStreamClient::OnSetActivity(CStreamFrame &frame)
{
	CSetActivityMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->SetActivity(msg.activity());
	return true;
}

bool CStreamClient::OnSystemSuspend(CStreamFrame &frame)
{
	CSystemSuspendMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->SuspendSystem();
	return true;
}

bool CStreamClient::OnKalimoReady(CStreamFrame &frame)
{
	CKalimoReadyMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->KalimoReady();
	return true;
}

bool CStreamClient::OnSetSpectatorMode(CStreamFrame &frame)
{
	CSetSpectatorModeMsg msg;
	if (frame.Get(msg) && m_pPlayer)
		m_pPlayer->SetSpectatorMode(msg.enabled());
	return true;
}

bool CStreamClient::OnRemoteHIDMessage(CStreamFrame &frame)
{
	// The message has two layers: the outer one carries bytes that are themselves a serialized
	// CHIDMessageToRemote. OnStreamPacket calls this after decryption and its checks on state and
	// configuration, so the player is called on the thread that delivers packets, not from the
	// queue.
	CRemoteHIDMsg msg;
	if (!frame.Get(msg) || !m_pPlayer)
		return true;
	CHIDMessageToRemote hid;
	if (!hid.ParseFromString(msg.data()))
	{
		Error("Failed to parse CHIDMessageToRemote\n");
		return true;
	}
	// The message lives on this stack frame, so the pointer is valid only until the call returns.
	m_pPlayer->OnRemoteHIDMessage(&hid);
	return true;
}

// ---------------------------------------------------------------------------------------------
// Outside the connection

void CStreamClient::OnStreamUnconnectedPacket(CStreamConnection *pConnection, CStreamPacket *pPacket)
{
	CStreamFrame frame(pPacket);
	if (frame.GetChannel() == k_EStreamChannelDiscovery && frame.GetMessage() == k_EStreamDiscoveryPingRequest)
	{
		OnPingRequest(frame, pPacket->GetAddress(), pConnection);
		return;
	}
	// Anyone can send these, and each line also goes to the host: at most one a second.
	const uint32 unNow = GetStreamTimestamp();
	// Zero means that nothing has been logged yet, so the first unknown packet is reported at
	// once. The unsigned difference stays correct across a wrap of the timestamp.
	if (m_unLastUnknownUnconnectedLog != 0 &&
	    uint32(unNow - m_unLastUnknownUnconnectedLog) < TIMESTAMP_ONE_SECOND)
	{
		++m_nUnknownUnconnectedSuppressed;
		return;
	}
	// A real timestamp of 0 is stored as 1, because 0 would read as never logged and let the next
	// packet through.
	m_unLastUnknownUnconnectedLog = unNow ? unNow : 1;
	char rgchAdr[64];
	Log("Got unknown unconnected packet from address: %s\n", pPacket->GetAddress().ToString_safe(rgchAdr));
	// The count of skipped packets appears only with the next line that is logged. If no further
	// packet arrives, it stays unreported.
	if (m_nUnknownUnconnectedSuppressed > 0)
		Log("(%d more unknown unconnected packets not logged)\n", m_nUnknownUnconnectedSuppressed);
	m_nUnknownUnconnectedSuppressed = 0;
}

// Limits answers with a single clock that moves ahead by one interval, a sixteenth of a second,
// for each answer. After a quiet spell it starts at now: the 16th answer finds it 15 intervals
// ahead and passes, the 17th finds it 16 ahead and is refused. From then on one answer becomes
// possible each time an interval goes by. A refusal does not move the clock, so a flood of pings
// does not prolong the wait.
bool CStreamClient::BPingAnswerAllowed()
{
	const uint32 unInterval = TIMESTAMP_ONE_SECOND / k_unPingAnswersPerSecond;
	const uint32 unNow = GetStreamTimestamp();
	// A clock behind now has nothing left to use up: the full burst is there again.
	if (!m_bPingAnswered || StreamTimestampIsOlder(m_unPingAnswerClock, unNow))
		m_unPingAnswerClock = unNow;
	if (GetStreamTimestampDelta(unNow, m_unPingAnswerClock) >= int32(k_unPingAnswerBurst * unInterval))
		return false;
	m_unPingAnswerClock += unInterval;
	m_bPingAnswered = true;
	return true;
}

bool CStreamClient::OnPingRequest(CStreamFrame &frame, const netadr_t &adrSender, CStreamConnection *pConnection)
{
	CDiscoveryPingRequest request;
	// Parsing comes before the rate check, so a packet that is not a proper request uses up none
	// of the allowance.
	if (!frame.Get(request, true))
		return true;
	if (!BPingAnswerAllowed())
	{
		const int64 nRefused = ++m_nPingsOverRate;
		// True only for powers of two, so refusals 1, 2, 4, 8 and so on are logged. For 6, 6 & 5
		// is 4 and nothing is written; for 8, 8 & 7 is 0. A long flood thus yields just a few
		// lines.
		if ((nRefused & (nRefused - 1)) == 0)
		{
			char rgchAdr[64];
			Log("Not answering discovery ping from %s: over the answer rate (%lld so far)\n",
			    adrSender.ToString_safe(rgchAdr), (long long)nRefused);
		}
		return true;
	}
	CDiscoveryPingResponse response;
	response.set_sequence(request.sequence());
	// Reports the size as it arrived, header included, so the sender can compare it with what it
	// sent.
	response.set_packet_size_received(uint32(frame.GetHeaderSize()) + frame.GetFrameDataSize());

	CStreamFrame reply(k_EStreamChannelDiscovery, k_EStreamDiscoveryPingResponse);
	if (!reply.Put(response, true))
		return true;
	// The connection passed in is preferred; the session's own is the fallback. It supplies both
	// the payload limit and the way out for the reply.
	if (!pConnection)
		pConnection = m_pConnection.load();
	if (!pConnection)
		return true;
	// The request is unauthenticated and may ask for up to 4 GiB: the padding stops at what
	// one unfragmented packet carries.
	const uint64 unMaxSize = uint64(STREAM_HEADER_SIZE) + uint64(pConnection->GetMaxPayload());
	const uint64 unWanted = std::min<uint64>(request.packet_size_requested(), unMaxSize);
	const uint64 unHave = uint64(reply.GetHeaderSize()) + reply.GetFrameDataSize();
	// Padding brings the whole reply, header included, to the wanted size: with 1000 wanted and 40
	// present, 960 bytes are added. A request for 0, or for less than the reply already has, gets
	// it unpadded. The comparison also keeps the subtraction below from going under zero.
	if (request.packet_size_requested() != 0 && unWanted > unHave)
	{
		const uint32 cubPad = uint32(unWanted - unHave);
		if (uint8 *pPad = reply.GetWriteArea(cubPad))
			memset(pPad, 0xFE, cubPad);
	}
	reply.SendUnconnected(pConnection, adrSender);
	return true;
}
