// The session's set-up over loopback against the test host: states, encryption counters,
// authentication outcomes, codec choice and malformed set-up messages.
#include "streaming/client/tests/sessiontest.h"

#include "foundation/dbg.h"

#include <gtest/gtest.h>

namespace
{
// Runs the client's connection set-up against a scripted test host and judges it by the client's
// state, its log, the calls made to the player and what the host received. The script decides how
// the host answers, so a test changes one answer and watches where the session ends up. Tests that
// loop over a table rebuild the fixture and clear the log for each row, so that rows do not see
// each other's results. Failed assertions are collected in this global list, which the recorder
// below empties and exposes.
std::vector<std::string> g_vecAsserts;
// The observer is a plain function with no context argument, so it can only reach a global. It
// keeps the message and drops the rest.
void RecordAssert(const char *pszMsg, bool, const char *, int) { g_vecAsserts.push_back(pszMsg); }

// Collects assertions for as long as it lives. The list is emptied before the observer goes in, so
// earlier assertions do not count. The destructor sets the observer to null rather than putting
// back a previous one, so use one recorder at a time.
class CAssertRecorder
{
public:
	CAssertRecorder()
	{
		g_vecAsserts.clear();
		SetAssertObserver(RecordAssert);
	}
	~CAssertRecorder() { SetAssertObserver(nullptr); }
	const std::vector<std::string> &Asserts() const { return g_vecAsserts; }
};
} // namespace

using CStreamClientSetupTest = CSessionTest;

TEST_F(CStreamClientSetupTest, ReachesStreamingWithCountersOnBothSides)
{
	ASSERT_TRUE(ConnectToStreaming());
	// The client being in Streaming does not mean that the host has read its last message yet, and
	// the checks below look at the host's side.
	ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlNegotiationComplete); }));

	const std::vector<std::string> expected = {
		"Session state Idle -> Connecting",
		"Session state Connecting -> Handshake",
		"Session state Handshake -> Authenticating",
		"Session state Authenticating -> Negotiating",
		"Session state Negotiating -> StreamStarting",
		"Session state StreamStarting -> Streaming",
	};
	// Compares the whole list, so a skipped, repeated or additional transition fails too.
	EXPECT_EQ(StateLines(), expected);

	std::string sReason;
	EXPECT_TRUE(m_pHost->BFirstConnectValid(&sReason)) << sReason;
	// The host's MTU holds for this connection only.
	ASSERT_NE(m_pClient->GetConnection(), nullptr);
	EXPECT_EQ(m_pClient->GetConnection()->GetMTU(), 1200);
	EXPECT_EQ(CStreamPacket::GetMTU(), STREAM_DEFAULT_MTU);
	EXPECT_EQ(m_pHost->GetAcceptedProofs(), 1);
	EXPECT_EQ(m_pPlayer->Count("OnStreamStarted()"), 1);
	EXPECT_EQ(m_pPlayer->Count("GetVideoModes()"), 1);

	// A third encrypted message after NegotiationSetConfig and NegotiationComplete.
	m_pClient->SendControlMessage(k_EStreamControlKeepAlive, CKeepAliveMsg());
	ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlKeepAlive); }));

	std::vector<uint8_t> vecMessages;
	std::vector<uint64_t> vecSequences;
	for (const TestHostMessage_t &m : m_pHost->Messages())
	{
		if (m.m_unChannel != k_EStreamChannelControl)
			continue;
		vecMessages.push_back(m.m_unMessage);
		// What came encrypted must also have decrypted on the host, and a plain message must have
		// neither flag set.
		EXPECT_EQ(m.m_bEncrypted, m.m_bDecrypted) << "message " << int(m.m_unMessage);
		if (m.m_bEncrypted)
			vecSequences.push_back(m.m_unSequence);
	}
	const std::vector<uint8_t> expectedMessages = {
		k_EStreamControlClientHandshake, k_EStreamControlAuthenticationRequest, k_EStreamControlNegotiationSetConfig,
		k_EStreamControlNegotiationComplete, k_EStreamControlKeepAlive};
	EXPECT_EQ(vecMessages, expectedMessages);
	// Five messages but three counters: the handshake and the authentication request go out plain
	// and use none, so NegotiationSetConfig starts at 0.
	EXPECT_EQ(vecSequences, (std::vector<uint64_t>{0, 1, 2}));

	// What the client offered in the negotiation.
	CNegotiationSetConfigMsg setConfig;
	ASSERT_TRUE(setConfig.ParseFromString(m_pHost->ControlMessages(k_EStreamControlNegotiationSetConfig)[0].m_Body));
	EXPECT_EQ(setConfig.config().selected_video_codec(), k_EStreamVideoCodecH264);
	EXPECT_EQ(setConfig.config().selected_audio_codec(), k_EStreamAudioCodecOpus);
	ASSERT_EQ(setConfig.config().available_video_modes_size(), 1);
	EXPECT_EQ(setConfig.config().available_video_modes(0).width(), 1920u);
	// The field must be present and false: an explicit no, which a default value alone could not
	// be told from.
	EXPECT_TRUE(setConfig.castview_caps().has_supports_video_hevc());
	EXPECT_FALSE(setConfig.castview_caps().supports_video_hevc());
	EXPECT_TRUE(setConfig.has_castview_config());

	// The token and the proof never reach the log.
	for (const std::string &line : m_Log.Lines())
		EXPECT_EQ(line.find("token="), std::string::npos) << line;
}

// One refusing reply and the error number the player must get for it. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct AuthCase_t
{
	const char *m_pszName;
	ETestHostAuthReply m_eReply;
	int m_nPlayerError;
};

class CStreamClientAuthTest : public CSessionTest, public ::testing::WithParamInterface<AuthCase_t>
{
};

// The host accepts the client's proof in each of these cases, so the refusal comes from the
// client's own reading of the reply.
TEST_P(CStreamClientAuthTest, RefusedResponseEndsIdleWithPlayerError)
{
	TestHostScript_t script;
	script.m_eAuthReply = GetParam().m_eReply;
	ASSERT_TRUE(StartHost(script));
	ASSERT_TRUE(Connect());
	// Waits for the player's error and not for Idle, because Idle is also the state a session has
	// before it connects.
	ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count("OnStreamError(") > 0; }));

	EXPECT_TRUE(InState(CStreamClient::k_ESessionStateIdle));
	// Comparing the list of error calls also catches a second error for the same failure.
	EXPECT_EQ(m_pPlayer->CallsStartingWith("OnStreamError("),
	          std::vector<std::string>{"OnStreamError(" + std::to_string(GetParam().m_nPlayerError) + ")"});
	EXPECT_EQ(m_pHost->GetAcceptedProofs(), 1);
	// The session said goodbye: the host hears the disconnect.
	EXPECT_TRUE(RunUntil([&] { return m_pHost->GetDisconnects() > 0; }));
	EXPECT_FALSE(m_pHost->BReceived(k_EStreamControlNegotiationSetConfig));
	EXPECT_EQ(m_pPlayer->Count("OnStreamStarted()"), 0);
}

// A missing version counts like version 0: both give error 6, while version 2 gives 5.
INSTANTIATE_TEST_SUITE_P(Responses, CStreamClientAuthTest,
                         ::testing::Values(AuthCase_t{"Version2", k_ETestHostAuthVersion2, 5},
                                           AuthCase_t{"NoVersion", k_ETestHostAuthNoVersion, 6},
                                           AuthCase_t{"Version0", k_ETestHostAuthVersion0, 6},
                                           AuthCase_t{"ResultFailed", k_ETestHostAuthResultFailed, 7}),
                         [](const ::testing::TestParamInfo<AuthCase_t> &info) { return info.param.m_pszName; });

TEST_F(CStreamClientSetupTest, WrongProofIsRefusedByTheHost)
{
	// The two sides now hold different tokens, so the proof the client computes cannot match the
	// host's. The player sees error 7, the same as for a failed result.
	const std::vector<uint8_t> wrongToken = SessionTestToken(0x99);
	ASSERT_TRUE(StartHost(TestHostScript_t(), &wrongToken));
	ASSERT_TRUE(Connect());
	ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count("OnStreamError(") > 0; }));
	EXPECT_EQ(m_pHost->GetRefusedProofs(), 1);
	EXPECT_EQ(m_pHost->GetAcceptedProofs(), 0);
	EXPECT_EQ(m_pPlayer->Calls().back(), "OnStreamError(7)");
	EXPECT_TRUE(InState(CStreamClient::k_ESessionStateIdle));
	EXPECT_EQ(m_Log.Count("Authentication failed."), 1);
}

// What the host offers, then the choice expected from it and how often each warning must be
// logged. An expected None goes with one warning.
struct CodecCase_t
{
	const char *m_pszName;
	std::vector<EStreamAudioCodec> m_Audio;
	std::vector<EStreamVideoCodec> m_Video;
	EStreamAudioCodec m_eAudio;
	EStreamVideoCodec m_eVideo;
	int m_nAudioWarnings;
	int m_nVideoWarnings;
};

// An empty choice does not stop the session: each row has to reach Streaming, even the ones that
// end without audio or without video.
TEST_F(CStreamClientSetupTest, CodecChoiceTable)
{
	// Unsupported entries are passed over. HEVC, H264 gives H264, in line with the client
	// reporting no HEVC support, and AAC, Opus, Raw gives Opus. An offer of VP8 alone leaves None
	// and a warning.
	const CodecCase_t cases[] = {
		{"HEVC first", {k_EStreamAudioCodecOpus}, {k_EStreamVideoCodecHEVC, k_EStreamVideoCodecH264},
		 k_EStreamAudioCodecOpus, k_EStreamVideoCodecH264, 0, 0},
		{"VP8 only", {k_EStreamAudioCodecOpus}, {k_EStreamVideoCodecVP8}, k_EStreamAudioCodecOpus,
		 k_EStreamVideoCodecNone, 0, 1},
		{"AAC Opus Raw", {k_EStreamAudioCodecAAC, k_EStreamAudioCodecOpus, k_EStreamAudioCodecRaw},
		 {k_EStreamVideoCodecRaw}, k_EStreamAudioCodecOpus, k_EStreamVideoCodecRaw, 0, 0},
		{"no audio", {k_EStreamAudioCodecMP3}, {k_EStreamVideoCodecH264}, k_EStreamAudioCodecNone,
		 k_EStreamVideoCodecH264, 1, 0},
	};
	for (const CodecCase_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszName);
		TearDown();
		SetUp();
		// Cleared after the rebuild, so that the warning counts below belong to this row alone.
		m_Log.Clear();
		TestHostScript_t script;
		script.m_AudioCodecs = c.m_Audio;
		script.m_VideoCodecs = c.m_Video;
		ASSERT_TRUE(ConnectToStreaming(script));
		EXPECT_EQ(m_pClient->GetNegotiatedConfig().selected_audio_codec(), c.m_eAudio);
		EXPECT_EQ(m_pClient->GetNegotiatedConfig().selected_video_codec(), c.m_eVideo);
		EXPECT_EQ(m_pClient->GetSelectedAudioCodec(), c.m_eAudio);
		EXPECT_EQ(m_Log.Count("WARNING: No supported audio codec, will not stream audio"), c.m_nAudioWarnings);
		EXPECT_EQ(m_Log.Count("WARNING: No supported video codec, will not stream video"), c.m_nVideoWarnings);
	}
}

// For each set-up message the host first sends one that does not parse. The client must log it and
// stay in the state where it waits for that message, so that a good copy can still arrive.
TEST_F(CStreamClientSetupTest, MalformedSetupMessageIsDroppedWithoutStateChange)
{
	struct MalformedCase_t
	{
		EStreamControlMessage m_eMessage;
		CStreamClient::ESessionState m_eStateDuring;
	};
	// The last two share a state: Negotiating lasts until both NegotiationInit and the host's
	// NegotiationSetConfig have been handled.
	const MalformedCase_t cases[] = {
		{k_EStreamControlServerHandshake, CStreamClient::k_ESessionStateHandshake},
		{k_EStreamControlAuthenticationResponse, CStreamClient::k_ESessionStateAuthenticating},
		{k_EStreamControlNegotiationInit, CStreamClient::k_ESessionStateNegotiating},
		{k_EStreamControlNegotiationSetConfig, CStreamClient::k_ESessionStateNegotiating},
	};
	for (const MalformedCase_t &c : cases)
	{
		SCOPED_TRACE(int(c.m_eMessage));
		TearDown();
		SetUp();
		m_Log.Clear();
		TestHostScript_t script;
		script.m_setMalformed = {c.m_eMessage};
		ASSERT_TRUE(StartHost(script));
		ASSERT_TRUE(Connect());
		ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Failed to parse") > 0; }));
		// Extra turns after the parse failure, so that a late change of state would still be
		// noticed.
		RunTurns(20);
		EXPECT_TRUE(InState(c.m_eStateDuring)) << CStreamClient::GetSessionStateName(m_pClient->GetSessionState());
		// The message came at the right time and only its content was bad, so it must not be
		// reported as unexpected.
		EXPECT_EQ(m_Log.Count("Got unexpected packet"), 0);

		// The real message still moves the session on.
		m_pHost->SendSetupMessage(c.m_eMessage);
		// A good authentication response brings the session only as far as Negotiating. It needs
		// NegotiationInit to go further, so this case sends both.
		if (c.m_eMessage == k_EStreamControlAuthenticationResponse)
			m_pHost->SendSetupMessage(k_EStreamControlNegotiationInit);
		EXPECT_TRUE(RunUntil([&] { return InState(CStreamClient::k_ESessionStateStreaming); }));
	}
}

TEST_F(CStreamClientSetupTest, TokenOfNoKeySizeWarnsAndTheFirstEncryptionFailureIsLogged)
{
	// Five bytes, while AES takes keys of 16, 24 or 32.
	const std::vector<uint8_t> shortToken = SessionTestToken(0x10, 5);
	TestHostScript_t script;
	script.m_Token = shortToken;
	ASSERT_TRUE(StartHost(script));
	// The warning comes when the token is set, before there is a connection.
	EXPECT_EQ(m_Log.Count("is not an AES key size"), 1);
	ASSERT_TRUE(Connect());
	// Authentication needs no key size; the first encrypted message is where it ends.
	ASSERT_TRUE(RunUntil([&] { return InState(CStreamClient::k_ESessionStateNegotiating); }));
	EXPECT_EQ(m_Log.Count("Failed to encrypt"), 0);
	// Sent twice because only the first failure may be logged: two sends, one line.
	m_pClient->SendControlMessage(k_EStreamControlKeepAlive, CKeepAliveMsg());
	m_pClient->SendControlMessage(k_EStreamControlKeepAlive, CKeepAliveMsg());
	RunTurns(10);
	EXPECT_EQ(m_Log.Count("Failed to encrypt k_EStreamControlKeepAlive"), 1);
	// A message that cannot be encrypted is dropped, not sent in plain form.
	EXPECT_FALSE(m_pHost->BReceived(k_EStreamControlKeepAlive));
}

TEST_F(CStreamClientSetupTest, SilentHostLeavesTheSessionWaiting)
{
	TestHostScript_t script;
	script.m_eSilentFrom = k_EStreamControlAuthenticationResponse;
	ASSERT_TRUE(StartHost(script));
	ASSERT_TRUE(Connect());
	// Once the host has the request, the next move is the host's, so the turns that follow test
	// the waiting itself.
	ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlAuthenticationRequest); }));
	RunTurns(20);
	EXPECT_TRUE(InState(CStreamClient::k_ESessionStateAuthenticating));
}

// Losing the connection must take the same way through StreamStopping as an ordered end, so that
// the player is told exactly once that the stream stopped.
TEST_F(CStreamClientSetupTest, HostDisconnectWhileStreamingStopsTheStream)
{
	ASSERT_TRUE(ConnectToStreaming());
	m_pHost->Disconnect();
	ASSERT_TRUE(RunUntil([&] { return InState(CStreamClient::k_ESessionStateIdle); }));
	const std::vector<std::string> lines = StateLines();
	// Guards the index below: with fewer than two lines, size() - 2 would wrap to a huge unsigned
	// value.
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[lines.size() - 2], "Session state Streaming -> StreamStopping");
	EXPECT_EQ(lines.back(), "Session state StreamStopping -> Idle");
	EXPECT_EQ(m_pPlayer->Count("OnStreamStopped()"), 1);
}

TEST_F(CStreamClientSetupTest, ServersTokenAndLifeCycleCalls)
{
	netadr_t adr;
	adr.SetIP(127, 0, 0, 1);
	adr.SetPort(27031);
	m_pClient->AddServer(adr);
	// The same address again adds no entry and logs no second line.
	m_pClient->AddServer(adr);
	EXPECT_EQ(m_pClient->GetNumServers(), 1);
	EXPECT_EQ(m_Log.Count("Server available at address: 127.0.0.1:27031"), 1);
	netadr_t out;
	EXPECT_TRUE(m_pClient->GetServer(&out, 0));
	EXPECT_TRUE(out == adr);
	// One server makes 0 the only valid index, so 1 and -1 test both sides of the range.
	EXPECT_FALSE(m_pClient->GetServer(&out, 1));
	EXPECT_FALSE(m_pClient->GetServer(&out, -1));

	// The remaining 13 bytes are zero. Only the length matters here, and 16 is a valid AES key
	// size.
	const uint8_t token[16] = {1, 2, 3};
	m_pClient->SetAuthToken(token, 16);
	EXPECT_EQ(m_pClient->GetAuthToken().TellPut(), 16);
	EXPECT_EQ(m_Log.Count("is not an AES key size"), 0);

	// Without a connection these do nothing, and twice is harmless.
	m_Log.Clear();
	m_pClient->Disconnect();
	m_pClient->Quit();
	m_pClient->Quit();
	EXPECT_TRUE(StateLines().empty());
	EXPECT_TRUE(m_pPlayer->Calls().empty());

	CAssertRecorder asserts;
	EXPECT_STREQ(CStreamClient::GetSessionStateName(CStreamClient::k_ESessionStateStreamStopping), "StreamStopping");
	// The eight session states take 0 to 7, so 8 is the first value that trips the assertion. With
	// the observer in place the call still returns.
	CStreamClient::GetSessionStateName(CStreamClient::ESessionState(8));
	ASSERT_EQ(asserts.Asserts().size(), 1u);
	EXPECT_EQ(asserts.Asserts()[0], "Assertion Failed: eSessionState < k_ENumSessionStates");

	for (int e = 0; e < 120; ++e)
	{
		// These four numbers are the plain exceptions. Any other number up to 119 counts as
		// encrypted, so a new message is encrypted unless it is excluded by name.
		const bool bPlain = e == 1 || e == 2 || e == 6 || e == 7;
		EXPECT_EQ(CStreamClient::BEncryptedControlMessage(EStreamControlMessage(e)), !bPlain) << e;
	}
}

