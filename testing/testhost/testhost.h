#pragma once
// The test host: the host's side of the stream protocol on 127.0.0.1, for tests of the
// client session. It accepts one client over the project's transport and answers the
// set-up exchange as its script says: ServerHandshake, the authentication check and
// response, NegotiationInit, the echo of the client's NegotiationSetConfig. It decrypts
// every client control message with its own receive counter and records what arrived, in
// order. A lossy relay (left without impairments) stands between client and host so that
// the client's very first Connect datagram can be decoded by hand, apart from the
// transport's own code.
//
// Threads: the transport calls the host inside the network pass (the client's OnThink, or
// the transport's thread when network processing is threaded); Pump, the senders and the
// readers run on the test thread. Records are under one mutex, the send counter under
// another.
#include "foundation/netadr.h"
#include "streaming/common/streamconnection.h"
#include "streaming/proto/stream.pb.h"
#include "testing/lossyrelay.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace google::protobuf
{
class MessageLite;
}

enum ETestHostAuthReply
{
	k_ETestHostAuthSucceeded,   // version 1, result SUCCEEDED (FAILED when the proof is wrong)
	k_ETestHostAuthVersion2,    // version 2, result SUCCEEDED
	k_ETestHostAuthNoVersion,   // no version field, result SUCCEEDED
	k_ETestHostAuthVersion0,    // version 0, result SUCCEEDED
	k_ETestHostAuthResultFailed // version 1, result FAILED
};

struct TestHostScript_t
{
	std::vector<uint8_t> m_Token; // the key the host expects the client to hold
	int32_t m_nMTU = 1200;
	ETestHostAuthReply m_eAuthReply = k_ETestHostAuthSucceeded;
	bool m_bReliableData = false;
	bool m_bSupportsRemoteHID = false;
	std::vector<EStreamAudioCodec> m_AudioCodecs = {k_EStreamAudioCodecOpus};
	std::vector<EStreamVideoCodec> m_VideoCodecs = {k_EStreamVideoCodecH264};
	// Set-up messages (ServerHandshake, AuthenticationResponse, NegotiationInit,
	// NegotiationSetConfig) that go out with a body that does not parse, in place of the
	// real one; the host then waits, and the test sends the real one with SendSetupMessage.
	std::set<EStreamControlMessage> m_setMalformed;
	// The host answers nothing once this set-up message would be due (0: never silent).
	EStreamControlMessage m_eSilentFrom = EStreamControlMessage(0);
	// The client talks to the host's socket itself, with no relay in between.
	bool m_bDirect = false;
	// Port of the host's socket (0: any).
	uint16_t m_unPort = 0;
	// Connects are counted and dropped: the client never gets an answer.
	bool m_bRefuseConnections = false;
};

struct TestHostPing_t
{
	std::vector<uint8_t> m_Datagram; // the reply as received, without a trailer
	uint32_t m_unSequence = 0;
	uint32_t m_unSizeReceived = 0;
	bool m_bParsed = false;
};

struct TestHostMessage_t
{
	uint8_t m_unChannel = 0;
	uint8_t m_unMessage = 0;
	bool m_bEncrypted = false;   // carried an encrypted body
	uint64_t m_unSequence = 0;   // the host's receive counter used for it
	bool m_bDecrypted = false;   // the body decrypted with that counter
	std::string m_Body;          // plain body (after decryption)
	uint16_t m_unFrameID = 0;    // data packets: the frame header's frame id
};

class CTestHost : public IStreamConnectionHandler
{
public:
	explicit CTestHost(const TestHostScript_t &script);
	~CTestHost() override;
	CTestHost(const CTestHost &) = delete;
	CTestHost &operator=(const CTestHost &) = delete;

	// Opens the accepting socket and the relay; false when either cannot be had.
	bool BStart();
	// Where the client connects (the relay).
	netadr_t GetAddress() const;
	// Moves datagrams through the relay. Call once per turn of the test's loop.
	void Pump();

	// The host's side of the set-up messages, built from the script (also to finish a
	// step whose first message the script sent malformed).
	// True when the real message left (false: sent malformed, as scripted, or not sent).
	bool SendSetupMessage(EStreamControlMessage eMessage);
	// A control message with the host's own send counter when the type is encrypted.
	bool SendControl(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg);
	// A control message with this exact plain body (encrypted when the type is).
	bool SendControlBody(EStreamControlMessage eMessage, const std::string &body);
	// A data packet on a data channel with the frame header written byte by byte. An input
	// mark of 0 takes the newest mark the client sent since the last echo (0 if none).
	bool SendDataPacket(uint8_t unChannel, uint16_t unFrameID, uint32_t unFrameTimestamp,
	                    const std::vector<uint8_t> &data, uint16_t unInputMark = 0,
	                    uint32_t unInputRecvTimestamp = 0, bool bReliable = true);
	// A discovery ping outside the connection, padded to cubPacket bytes when that is more.
	bool SendPing(uint32_t unSequence, uint32_t unSizeRequested, uint32_t cubPacket = 0);
	// Any datagram outside the connection, payload as given.
	bool SendUnconnectedPayload(const std::vector<uint8_t> &payload);
	void Disconnect();
	// No more answers from now on.
	void GoSilent() { m_bSilent.store(true); }

	// Observations.
	std::vector<TestHostMessage_t> Messages() const;
	// The messages of one channel and type, in order.
	std::vector<TestHostMessage_t> ChannelMessages(uint8_t unChannel, uint8_t unMessage) const;
	// The control messages of one type, in order.
	std::vector<TestHostMessage_t> ControlMessages(EStreamControlMessage eMessage) const;
	bool BReceived(EStreamControlMessage eMessage) const { return !ControlMessages(eMessage).empty(); }
	int GetRefusedProofs() const { return m_nRefusedProofs.load(); }
	int GetAcceptedProofs() const { return m_nAcceptedProofs.load(); }
	bool BClientConnected() const { return m_pClient.load() != nullptr; }
	int GetDisconnects() const { return m_nDisconnects.load(); }
	// Connects seen by the accepting socket (refused ones included).
	int GetConnectAttempts() const { return m_nConnectAttempts.load(); }
	// Data-lost messages the client sent on a data channel.
	int GetDataLostCount(uint8_t unChannel) const
	{
		return unChannel < k_nChannels ? m_rgnDataLost[unChannel].load() : 0;
	}
	// Encrypted control messages from the client that did not decrypt.
	int GetDecryptFailures() const { return m_nDecryptFailures.load(); }
	// Port the host's own socket is bound to.
	uint16_t GetHostPort() const;
	// Checks the client's first datagram byte by byte: a Connect of protocol version 0
	// with the check value and a good CRC-32C trailer. False with the reason otherwise.
	bool BFirstConnectValid(std::string *pReason) const;
	CLossyRelay *GetRelay() { return m_pRelay.get(); }
	std::vector<TestHostPing_t> Pings() const;
	int GetUnconnectedReceived() const { return m_nUnconnected.load(); }
	// The newest input mark the client sent (0: none).
	uint16_t GetLastClientInputMark() const { return m_unLastInputMark.load(); }
	CStreamConnection *GetClientConnection() const { return m_pClient.load(); }
	const std::vector<uint8_t> &GetToken() const { return m_Script.m_Token; }

	// IStreamConnectionHandler
	bool BStreamAllowConnection(const netadr_t &adrRemote) override;
	void OnStreamAcceptedConnection(CStreamConnection *pConnection) override;
	void OnStreamPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override;
	void OnStreamDisconnected(CStreamConnection *pConnection) override;
	void OnStreamUnconnectedPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) override;

private:
	void React(const TestHostMessage_t &message);
	bool BSilentFor(EStreamControlMessage eMessage) const;
	bool SendMalformed(EStreamControlMessage eMessage);

	TestHostScript_t m_Script;
	CStreamConnection *m_pAccepting = nullptr;
	std::atomic<CStreamConnection *> m_pClient{nullptr};
	std::unique_ptr<CLossyRelay> m_pRelay;
	std::atomic<bool> m_bSilent{false};
	std::atomic<int> m_nRefusedProofs{0};
	std::atomic<int> m_nAcceptedProofs{0};
	std::atomic<int> m_nDisconnects{0};
	std::atomic<int> m_nUnconnected{0};
	std::atomic<int> m_nConnectAttempts{0};
	std::atomic<int> m_nDecryptFailures{0};
	static constexpr int k_nChannels = 32;
	std::atomic<int> m_rgnDataLost[k_nChannels] = {};
	std::atomic<uint16_t> m_unLastInputMark{0};
	std::atomic<uint16_t> m_unUnechoedInputMark{0};
	std::vector<TestHostPing_t> m_vecPings; // under m_RecordLock

	mutable std::mutex m_RecordLock;
	std::vector<TestHostMessage_t> m_vecMessages;
	uint64_t m_unRecvSequence = 0; // network pass only

	std::mutex m_SendLock;
	uint64_t m_unSendSequence = 0;
	CNegotiatedConfig m_ClientConfig; // the client's last NegotiationSetConfig (network pass)
};
