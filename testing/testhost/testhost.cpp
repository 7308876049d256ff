/*
 * Plays the host's end of the streaming protocol for one client, following a script that can
 * refuse, stay silent or send broken replies. BStart opens the accepting connection, and the first
 * connection accepted gets the server handshake. From then on OnStreamPacket decrypts and records
 * what arrives and hands control messages to React, which answers the authentication request and
 * the client's configuration through SendSetupMessage. Control replies end in SendControlBody,
 * which numbers and encrypts them under m_SendLock. Records are kept under m_RecordLock and handed
 * out as copies.
 */
#include "testing/testhost/testhost.h"

#include "streaming/common/streamframe.h"
#include "streaming/common/streamprotocol.h"
#include "testing/rawudppeer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace
{
// The handshake and authentication messages travel in plain form; other control messages are
// encrypted. Both directions use this test to decide whether a message takes a sequence number, so
// a change here shifts the numbering of everything after it.
bool BHostEncrypts(uint8_t unMessage)
{
	return unMessage != k_EStreamControlAuthenticationRequest && unMessage != k_EStreamControlAuthenticationResponse &&
	       unMessage != k_EStreamControlClientHandshake && unMessage != k_EStreamControlServerHandshake;
}

// Field 1 of an input message is its input mark: tag 0x08 and a varint, read by hand.
uint16_t InputMarkOf(const std::string &body)
{
	if (body.size() < 2 || uint8_t(body[0]) != 0x08)
		return 0;
	uint32_t unValue = 0;
	// Seven bits per byte, lowest first, for at most five bytes. The body 08 AC 02 gives 0x2C + (2
	// << 7) = 300. A varint that does not end in time gives 0, which callers take as no mark, and
	// a larger value keeps its low 16 bits.
	for (size_t i = 1; i < body.size() && i < 6; ++i)
	{
		unValue |= uint32_t(uint8_t(body[i]) & 0x7F) << (7 * (i - 1));
		if ((uint8_t(body[i]) & 0x80) == 0)
			return uint16_t(unValue);
	}
	return 0;
}

// Appends the low cub bytes, lowest first: 0x1234 with cub 2 becomes 34 12.
void PutLE(std::vector<uint8_t> &v, uint32_t unValue, int cub)
{
	for (int i = 0; i < cub; ++i)
		v.push_back(uint8_t(unValue >> (8 * i)));
}

// A body no set-up message parses from: a field with wire type 7, which does not exist.
const std::string k_sMalformedBody("\x0f\xff\xff", 3);
} // namespace

CTestHost::CTestHost(const TestHostScript_t &script) : m_Script(script) {}

CTestHost::~CTestHost()
{
	// Close detaches this handler under the network lock, so no pass calls it afterwards.
	if (CStreamConnection *pClient = m_pClient.exchange(nullptr))
		pClient->Close();
	if (m_pAccepting)
		m_pAccepting->Close();
}

// With m_bDirect the client talks to the accepting port itself. Otherwise a relay is put in front
// of it, which needs Pump to be called and provides the datagram records that BFirstConnectValid
// reads.
bool CTestHost::BStart()
{
	netadr_t adrLocal;
	adrLocal.SetIP(127, 0, 0, 1);
	adrLocal.SetPort(m_Script.m_unPort);
	m_pAccepting = CStreamConnection::CreateAccepting(adrLocal, this);
	if (!m_pAccepting)
		return false;
	if (m_Script.m_bDirect)
		return m_pAccepting->GetLocalPort() != 0;
	m_pRelay = std::make_unique<CLossyRelay>(m_pAccepting->GetLocalPort(), 1);
	return m_pRelay->BValid();
}

netadr_t CTestHost::GetAddress() const
{
	netadr_t adr;
	adr.SetIP(127, 0, 0, 1);
	// With a relay the client must be given the relay's port, or its datagrams would bypass the
	// records.
	adr.SetPort(m_pRelay ? m_pRelay->GetPort() : GetHostPort());
	return adr;
}

uint16_t CTestHost::GetHostPort() const
{
	return m_pAccepting ? m_pAccepting->GetLocalPort() : 0;
}

bool CTestHost::BStreamAllowConnection(const netadr_t &)
{
	// Counted before the decision, so refused attempts show up as well.
	++m_nConnectAttempts;
	return !m_Script.m_bRefuseConnections;
}

void CTestHost::Pump()
{
	if (m_pRelay)
		m_pRelay->Pump();
}

void CTestHost::OnStreamAcceptedConnection(CStreamConnection *pConnection)
{
	// One client per host; a second one is turned away.
	CStreamConnection *pExpected = nullptr;
	// The exchange succeeds only while no client is set. OnStreamDisconnected just counts and
	// leaves the pointer in place, so a connection made after the first client has left is turned
	// away too.
	if (!m_pClient.compare_exchange_strong(pExpected, pConnection))
	{
		pConnection->Close();
		return;
	}
	// The handler is set before the handshake goes out, so that the client's answer finds it in
	// place.
	pConnection->SetConnectionHandler(this);
	if (!BSilentFor(k_EStreamControlServerHandshake))
		SendSetupMessage(k_EStreamControlServerHandshake);
}

void CTestHost::OnStreamDisconnected(CStreamConnection *)
{
	++m_nDisconnects;
}

void CTestHost::OnStreamPacket(CStreamConnection *, CStreamPacket *pPacket)
{
	CStreamFrame frame(pPacket);
	TestHostMessage_t message;
	message.m_unChannel = frame.GetChannel();
	message.m_unMessage = frame.GetMessage();
	message.m_unFrameID = frame.GetFrameID();
	bool bPlain = true;
	if (message.m_unChannel == k_EStreamChannelControl && BHostEncrypts(message.m_unMessage))
	{
		message.m_bEncrypted = true;
		// The number is used up even when decryption fails, which keeps the count in step with the
		// client's for the next message. Messages must therefore be handled in the order the
		// client encrypted them.
		message.m_unSequence = m_unRecvSequence++;
		message.m_bDecrypted =
		    frame.BDecrypt(message.m_unSequence, m_Script.m_Token.data(), uint32(m_Script.m_Token.size()));
		bPlain = message.m_bDecrypted;
		if (!bPlain)
			++m_nDecryptFailures;
	}
	if (message.m_unChannel >= k_EStreamChannelDataChannelStart && message.m_unChannel < k_nChannels &&
	    message.m_unMessage == k_EStreamDataLost)
		++m_rgnDataLost[message.m_unChannel];
	// A message that could not be decrypted is still recorded, with an empty body and m_bDecrypted
	// unset.
	if (bPlain && frame.GetFrameData())
		message.m_Body.assign(reinterpret_cast<const char *>(frame.GetFrameData()), frame.GetFrameDataSize());
	{
		// Recorded before React answers, so whoever sees the answer also finds its cause in the
		// records. The lock ends with this block and is not held while sending.
		std::lock_guard<std::mutex> lock(m_RecordLock);
		m_vecMessages.push_back(message);
	}
	if (bPlain && message.m_unChannel == k_EStreamChannelControl)
	{
		// Input marks are read from the mouse-to-gamepad range, without the gamepad-attached
		// message, and from the latency test. The newest mark replaces one that has not been
		// echoed yet.
		const bool bInput = (message.m_unMessage >= k_EStreamControlInputMouseMotion &&
		                     message.m_unMessage <= k_EStreamControlInputGamepadEvent &&
		                     message.m_unMessage != k_EStreamControlInputGamepadAttached) ||
		                    message.m_unMessage == k_EStreamControlInputLatencyTest;
		if (const uint16_t unMark = bInput ? InputMarkOf(message.m_Body) : 0)
		{
			m_unLastInputMark.store(unMark);
			m_unUnechoedInputMark.store(unMark);
		}
		React(message);
	}
}

void CTestHost::OnStreamUnconnectedPacket(CStreamConnection *, CStreamPacket *pPacket)
{
	++m_nUnconnected;
	const uint8_t *p = pPacket->GetData();
	const int32 cub = pPacket->GetDataSize();
	// Header (13), channel 0 message 2, then a size-prefixed CDiscoveryPingResponse.
	if (cub < 13 + 1 + 4 || p[4] != 0 || p[13] != k_EStreamDiscoveryPingResponse)
		return;
	TestHostPing_t ping;
	ping.m_Datagram.assign(p, p + cub);
	// Byte 13 is the message, bytes 14 to 17 the body size and the body starts at 18, hence the
	// minimum of 18 bytes. In a 30-byte datagram the size may be at most 12. A ping with a larger
	// size or an unparsable body is still recorded, with m_bParsed unset.
	const uint32_t cubBody = uint32_t(p[14]) | uint32_t(p[15]) << 8 | uint32_t(p[16]) << 16 | uint32_t(p[17]) << 24;
	CDiscoveryPingResponse response;
	if (cubBody <= uint32_t(cub - 18) && response.ParseFromArray(p + 18, int(cubBody)))
	{
		ping.m_bParsed = true;
		ping.m_unSequence = response.sequence();
		ping.m_unSizeReceived = response.packet_size_received();
	}
	std::lock_guard<std::mutex> lock(m_RecordLock);
	m_vecPings.push_back(ping);
}

std::vector<TestHostPing_t> CTestHost::Pings() const
{
	std::lock_guard<std::mutex> lock(m_RecordLock);
	return m_vecPings;
}

bool CTestHost::SendDataPacket(uint8_t unChannel, uint16_t unFrameID, uint32_t unFrameTimestamp,
                               const std::vector<uint8_t> &data, uint16_t unInputMark, uint32_t unInputRecvTimestamp,
                               bool bReliable)
{
	CStreamConnection *pClient = m_pClient.load();
	if (!pClient)
		return false;
	// A caller without a mark of its own sends the pending one. The exchange takes it out, so one
	// received mark is echoed by one packet here; a mark given by the caller leaves the pending
	// one for later.
	if (unInputMark == 0)
		unInputMark = m_unUnechoedInputMark.exchange(0);
	std::vector<uint8_t> payload;
	// The data header is 1 + 2 + 4 + 2 + 4 = 13 bytes, in this order, followed by the caller's
	// data.
	payload.push_back(k_EStreamDataPacket);
	PutLE(payload, unFrameID, 2);
	PutLE(payload, unFrameTimestamp, 4);
	PutLE(payload, unInputMark, 2);
	PutLE(payload, unInputRecvTimestamp, 4);
	payload.insert(payload.end(), data.begin(), data.end());
	CStreamPacket *pPacket = CStreamPacket::Create();
	if (!pPacket)
		return false;
	pPacket->ResetData();
	pPacket->EnsureCapacity(STREAM_HEADER_SIZE + int32(payload.size()));
	memcpy(pPacket->GetPayload(), payload.data(), payload.size());
	pPacket->SetPayloadSize(int32(payload.size()));
	const EStreamSendResult eResult =
	    bReliable ? pClient->Send(pPacket, unChannel) : pClient->SendUnreliable(pPacket, unChannel);
	// Released whether or not the send worked, because the packet was created here.
	pPacket->Release();
	return eResult == k_EStreamSendOK;
}

bool CTestHost::SendUnconnectedPayload(const std::vector<uint8_t> &payload)
{
	CStreamConnection *pClient = m_pClient.load();
	if (!pClient || !m_pAccepting)
		return false;
	CStreamPacket *pPacket = CStreamPacket::Create();
	if (!pPacket)
		return false;
	pPacket->ResetData();
	pPacket->Init(k_EStreamPacketTypeUnconnected, 0, 0, 0);
	pPacket->EnsureCapacity(STREAM_HEADER_SIZE + int32(payload.size()));
	if (!payload.empty())
		memcpy(pPacket->GetPayload(), payload.data(), payload.size());
	pPacket->SetPayloadSize(int32(payload.size()));
	// Goes out through the accepting connection, to the address the client is connected from;
	// without a client there is no address to send to.
	const EStreamSendResult eResult = m_pAccepting->SendUnconnected(pClient->GetRemoteAddress(), pPacket);
	pPacket->Release();
	return eResult == k_EStreamSendOK;
}

bool CTestHost::SendPing(uint32_t unSequence, uint32_t unSizeRequested, uint32_t cubPacket)
{
	CDiscoveryPingRequest request;
	request.set_sequence(unSequence);
	request.set_packet_size_requested(unSizeRequested);
	const std::string body = request.SerializeAsString();
	std::vector<uint8_t> payload;
	payload.push_back(k_EStreamDiscoveryPingRequest);
	PutLE(payload, uint32_t(body.size()), 4);
	payload.insert(payload.end(), body.begin(), body.end());
	// Zero bytes fill the packet up to cubPacket, header included. The size in front of the body
	// tells the reader where the padding begins. If cubPacket is already reached, nothing is
	// added.
	while (STREAM_HEADER_SIZE + payload.size() < cubPacket)
		payload.push_back(0);
	return SendUnconnectedPayload(payload);
}

// Whether the script withholds this set-up reply. m_bSilent withholds all of them. Direct
// SendControl calls do not ask here and go out regardless.
bool CTestHost::BSilentFor(EStreamControlMessage eMessage) const
{
	if (m_bSilent.load())
		return true;
	if (m_Script.m_eSilentFrom == 0)
		return false;
	// Set-up order: ServerHandshake, AuthenticationResponse, NegotiationInit, SetConfig.
	auto rank = [](EStreamControlMessage e) {
		switch (e)
		{
		case k_EStreamControlServerHandshake: return 0;
		case k_EStreamControlAuthenticationResponse: return 1;
		case k_EStreamControlNegotiationInit: return 2;
		case k_EStreamControlNegotiationSetConfig: return 3;
		default: return 4;
		}
	};
	// Silence covers the named step and those after it: from NegotiationInit (2), the handshake
	// (0) and the authentication response (1) still go, while NegotiationInit and SetConfig (3) do
	// not.
	return rank(eMessage) >= rank(m_Script.m_eSilentFrom);
}

bool CTestHost::SendMalformed(EStreamControlMessage eMessage)
{
	if (m_Script.m_setMalformed.count(eMessage) == 0)
		return false;
	// Erased before sending, so each message is malformed once and goes out properly if it is due
	// again. True means the malformed body took the reply's place, even if the send itself failed.
	m_Script.m_setMalformed.erase(eMessage);
	SendControlBody(eMessage, k_sMalformedBody);
	return true;
}

void CTestHost::React(const TestHostMessage_t &message)
{
	switch (message.m_unMessage)
	{
	case k_EStreamControlAuthenticationRequest:
	{
		CAuthenticationRequestMsg request;
		if (!request.ParseFromString(message.m_Body))
			return;
		uint8_t rgubExpected[32];
		unsigned int cubExpected = 0;
		// The expected proof is the HMAC-SHA256 of STREAM_AUTH_TEXT keyed with the token, 32 bytes
		// long.
		HMAC(EVP_sha256(), m_Script.m_Token.data(), int(m_Script.m_Token.size()),
		     reinterpret_cast<const unsigned char *>(STREAM_AUTH_TEXT), STREAM_AUTH_TEXT_LEN, rgubExpected,
		     &cubExpected);
		// The size is compared first because CRYPTO_memcmp reads 32 bytes from the client's token
		// field.
		const bool bProofGood = request.version() == k_EStreamVersionCurrent && request.token().size() == 32 &&
		                        CRYPTO_memcmp(request.token().data(), rgubExpected, 32) == 0;
		++(bProofGood ? m_nAcceptedProofs : m_nRefusedProofs);
		if (BSilentFor(k_EStreamControlAuthenticationResponse))
			return;
		// A bad proof changes the reply only when the script would have accepted. The other
		// scripted replies go out as they are, whatever the proof was.
		if (!bProofGood && m_Script.m_eAuthReply == k_ETestHostAuthSucceeded)
		{
			CAuthenticationResponseMsg refusal;
			refusal.set_version(k_EStreamVersionCurrent);
			refusal.set_result(CAuthenticationResponseMsg::FAILED);
			SendControl(k_EStreamControlAuthenticationResponse, refusal);
			return;
		}
		// Negotiation starts only after a genuine success reply. SendSetupMessage returns false
		// when a malformed body was sent instead, which stops the sequence here.
		if (SendSetupMessage(k_EStreamControlAuthenticationResponse) &&
		    m_Script.m_eAuthReply == k_ETestHostAuthSucceeded && !BSilentFor(k_EStreamControlNegotiationInit))
			SendSetupMessage(k_EStreamControlNegotiationInit);
		return;
	}
	case k_EStreamControlNegotiationSetConfig:
	{
		CNegotiationSetConfigMsg config;
		if (!config.ParseFromString(message.m_Body))
			return;
		// Stored before replying, since SendSetupMessage builds its answer from m_ClientConfig.
		m_ClientConfig = config.config();
		if (!BSilentFor(k_EStreamControlNegotiationSetConfig))
			SendSetupMessage(k_EStreamControlNegotiationSetConfig);
		return;
	}
	default:
		return;
	}
}

bool CTestHost::SendSetupMessage(EStreamControlMessage eMessage)
{
	if (SendMalformed(eMessage))
		return false;
	switch (eMessage)
	{
	case k_EStreamControlServerHandshake:
	{
		CServerHandshakeMsg msg;
		msg.mutable_info()->set_mtu(m_Script.m_nMTU);
		return SendControl(eMessage, msg);
	}
	case k_EStreamControlAuthenticationResponse:
	{
		CAuthenticationResponseMsg msg;
		msg.set_result(CAuthenticationResponseMsg::SUCCEEDED);
		switch (m_Script.m_eAuthReply)
		{
		case k_ETestHostAuthSucceeded: msg.set_version(k_EStreamVersionCurrent); break;
		case k_ETestHostAuthVersion2: msg.set_version(EStreamVersion(2)); break;
		// The version field stays unset here, unlike the next case, which sends an explicit
		// k_EStreamVersionNone.
		case k_ETestHostAuthNoVersion: break;
		case k_ETestHostAuthVersion0: msg.set_version(k_EStreamVersionNone); break;
		case k_ETestHostAuthResultFailed:
			msg.set_version(k_EStreamVersionCurrent);
			msg.set_result(CAuthenticationResponseMsg::FAILED);
			break;
		}
		return SendControl(eMessage, msg);
	}
	case k_EStreamControlNegotiationInit:
	{
		CNegotiationInitMsg msg;
		msg.set_reliable_data(m_Script.m_bReliableData);
		for (EStreamAudioCodec e : m_Script.m_AudioCodecs)
			msg.add_supported_audio_codecs(e);
		for (EStreamVideoCodec e : m_Script.m_VideoCodecs)
			msg.add_supported_video_codecs(e);
		msg.set_supports_remote_hid(m_Script.m_bSupportsRemoteHID);
		return SendControl(eMessage, msg);
	}
	case k_EStreamControlNegotiationSetConfig:
	{
		// The host takes the client's choice as it stands.
		CNegotiationSetConfigMsg msg;
		*msg.mutable_config() = m_ClientConfig;
		return SendControl(eMessage, msg);
	}
	default:
		return false;
	}
}

bool CTestHost::SendControl(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg)
{
	// Partial serialisation skips the check for required fields, so a message with fields left out
	// on purpose can still be sent.
	return SendControlBody(eMessage, msg.SerializePartialAsString());
}

bool CTestHost::SendControlBody(EStreamControlMessage eMessage, const std::string &body)
{
	CStreamConnection *pClient = m_pClient.load();
	if (!pClient)
		return false;
	CStreamFrame frame(k_EStreamChannelControl, uint8(eMessage));
	if (!frame.Resize(uint32(body.size())))
		return false;
	if (!body.empty())
		memcpy(frame.GetFrameData(), body.data(), body.size());
	// Held over both the numbering and the send, so that messages from different threads leave in
	// the order of their sequence numbers. Otherwise the client could receive number 6 before 5
	// and fail to decrypt.
	std::lock_guard<std::mutex> lock(m_SendLock);
	// Plain messages stop at the first condition and use no sequence number.
	if (BHostEncrypts(uint8(eMessage)) &&
	    !frame.BEncrypt(m_unSendSequence++, m_Script.m_Token.data(), uint32(m_Script.m_Token.size())))
		return false;
	return frame.Send(pClient, true) == k_EStreamSendOK;
}

void CTestHost::Disconnect()
{
	if (CStreamConnection *pClient = m_pClient.load())
		pClient->Disconnect();
}

std::vector<TestHostMessage_t> CTestHost::Messages() const
{
	// The copy is made under the lock, so the caller can walk it while new messages arrive.
	std::lock_guard<std::mutex> lock(m_RecordLock);
	return m_vecMessages;
}

std::vector<TestHostMessage_t> CTestHost::ChannelMessages(uint8_t unChannel, uint8_t unMessage) const
{
	std::vector<TestHostMessage_t> out;
	std::lock_guard<std::mutex> lock(m_RecordLock);
	for (const TestHostMessage_t &m : m_vecMessages)
	{
		if (m.m_unChannel == unChannel && m.m_unMessage == unMessage)
			out.push_back(m);
	}
	return out;
}

std::vector<TestHostMessage_t> CTestHost::ControlMessages(EStreamControlMessage eMessage) const
{
	std::vector<TestHostMessage_t> out;
	std::lock_guard<std::mutex> lock(m_RecordLock);
	for (const TestHostMessage_t &m : m_vecMessages)
	{
		if (m.m_unChannel == k_EStreamChannelControl && m.m_unMessage == eMessage)
			out.push_back(m);
	}
	return out;
}

// Checks the first datagram sent towards the host byte by byte, so it needs the relay (m_bDirect
// off). The first mismatch goes to pReason, which may be null and is left untouched on success.
bool CTestHost::BFirstConnectValid(std::string *pReason) const
{
	auto fail = [pReason](const char *psz) {
		if (pReason)
			*pReason = psz;
		return false;
	};
	if (!m_pRelay)
		return fail("no relay");
	const RelayRecord_t *pFirst = nullptr;
	for (const RelayRecord_t &record : m_pRelay->Records())
	{
		if (record.m_eDirection == k_ERelayToServer)
		{
			pFirst = &record;
			break;
		}
	}
	if (!pFirst)
		return fail("no datagram from the client");
	const std::vector<uint8_t> &d = pFirst->m_Datagram;
	// Header: type|CRC flag, send count, source id, destination id, protocol version
	// (channel byte), fragment (2), packet id (2), send time (4); then the check value and
	// the CRC-32C trailer over everything before it.
	if (d.size() != 13 + 4 + 4)
		return fail("not 21 bytes");
	// The top bit is the CRC flag and the low seven are the type, so a Connect with a CRC starts
	// with 0x81.
	if ((d[0] & 0x7F) != 1)
		return fail("not a Connect");
	if ((d[0] & 0x80) == 0)
		return fail("CRC flag not set");
	if (d[3] != 0)
		return fail("destination id not 0");
	if (d[4] != 0)
		return fail("protocol version not 0");
	const uint32_t unCheck = uint32_t(d[13]) | uint32_t(d[14]) << 8 | uint32_t(d[15]) << 16 | uint32_t(d[16]) << 24;
	if (unCheck != STREAM_CONNECT_CHECK_VALUE)
		return fail("wrong check value");
	const uint32_t unTrailer = uint32_t(d[17]) | uint32_t(d[18]) << 8 | uint32_t(d[19]) << 16 | uint32_t(d[20]) << 24;
	// The CRC covers the 13 header bytes and the 4 bytes of the check value; the trailer at 17 to
	// 20 is little-endian and not part of it.
	if (unTrailer != RawCRC32C(d.data(), 17))
		return fail("bad CRC-32C trailer");
	return true;
}
