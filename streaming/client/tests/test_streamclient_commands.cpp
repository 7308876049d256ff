// What the host sends while streaming: each stream command, media stream start and stop
// around the decoders, held data packets, image checks, the discovery ping.
#include "streaming/client/tests/recordingdecoder.h"
#include "streaming/client/tests/sessiontest.h"

#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/dbg.h"

#include "streaming/proto/messagename.h"
#include "testing/rawudppeer.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
// The assert observer is a plain function with no context argument, so the count has to be global;
// SetUp sets it to 0 for each test.
int g_nAsserts = 0;
void CountAssert(const char *, bool, const char *, int) { ++g_nAsserts; }

class CStreamClientCommandTest : public CSessionTest
{
protected:
	void SetUp() override
	{
		// The base comes first: m_pClient is used right after it, and the factory must be in place
		// before a stream starts for the decoders to be recorded.
		CSessionTest::SetUp();
		m_pClient->SetDecoderFactory(&m_Factory);
		g_nAsserts = 0;
		SetAssertObserver(CountAssert);
	}
	void TearDown() override
	{
		SetAssertObserver(nullptr);
		CSessionTest::TearDown();
	}

	// Sends a command and runs until the session has dispatched it.
	void Command(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg)
	{
		const std::string sLine = std::string("Got control packet ") + GetMessageName(k_EStreamChannelControl, eMessage);
		// The session's own log line is the sign that a command arrived. The count is taken before
		// sending because a test may send the same command more than once.
		const int nBefore = m_Log.Count(sLine);
		// A failed ASSERT in this helper leaves only the helper, and the calling test goes on.
		ASSERT_TRUE(m_pHost->SendControl(eMessage, msg));
		ASSERT_TRUE(RunUntil([&] { return m_Log.Count(sLine) > nBefore; })) << sLine;
	}

	// For the two commands the session does not log: runs until the player heard it.
	void QuietCommand(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg,
	                  const std::string &sCall)
	{
		// Waits on the player's record in place of the log, so sCall must be what the player
		// writes for this command.
		const int nBefore = m_pPlayer->Count(sCall);
		ASSERT_TRUE(m_pHost->SendControl(eMessage, msg));
		ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count(sCall) > nBefore; })) << sCall;
	}

	// Returns the player calls made since the last use and moves the mark to the end. The mark may
	// lie past the end if the player's record was cleared in between; min then gives an empty list
	// rather than an iterator out of range.
	std::vector<std::string> NewPlayerCalls()
	{
		std::vector<std::string> calls = m_pPlayer->Calls();
		std::vector<std::string> out(calls.begin() + std::min(m_nSeenCalls, calls.size()), calls.end());
		m_nSeenCalls = calls.size();
		return out;
	}

	CRecordingDecoderFactory m_Factory;
	size_t m_nSeenCalls = 0;
};

// A remote-HID message carrying a close request for device 2.
CRemoteHIDMsg RemoteHIDClose(uint32 unRequestID)
{
	// The request travels as serialized bytes inside an outer message, so the two are parsed
	// separately and the inner one can fail alone. The request id is what the player's record
	// shows.
	CHIDMessageToRemote hid;
	hid.set_request_id(unRequestID);
	hid.mutable_device_close()->set_device(2);
	CRemoteHIDMsg msg;
	msg.set_data(hid.SerializeAsString());
	return msg;
}

// A run of counting bytes from unSeed, wrapping at 256, so a shifted or mixed-up copy does not
// compare equal.
std::string Bytes(size_t cub, uint8_t unSeed)
{
	std::string s(cub, '\0');
	for (size_t i = 0; i < cub; ++i)
		s[i] = char(unSeed + i);
	return s;
}
} // namespace

TEST_F(CStreamClientCommandTest, EachStreamCommandReachesThePlayer)
{
	ASSERT_TRUE(ConnectToStreaming());
	// Throws away the calls made while connecting, so the first case is compared with its own
	// calls only.
	NewPlayerCalls();

	struct CommandCase_t
	{
		EStreamControlMessage m_eMessage;
		std::function<void(std::string *)> m_fnBuild; // serialized body
		std::vector<std::string> m_Calls;
	};
	// Turns a function that returns a message into one that writes its bytes, so that messages of
	// different types fit one table. SerializePartialAsString accepts a message whose required
	// fields are unset, so a case can fill in only what it tests.
	auto body = [](auto fill) {
		return [fill](std::string *p) { *p = fill().SerializePartialAsString(); };
	};
	// 0x1234567890 is more than 32 bits hold, so SetCursor(78187493520) shows that the id comes
	// through whole. An empty list means that no player call is allowed, not that the calls go
	// unchecked.
	const CommandCase_t cases[] = {
		{k_EStreamControlHideCursor, body([] { return CHideCursorMsg(); }), {"HideCursor()"}},
		{k_EStreamControlSetCursor, body([] { CSetCursorMsg m; m.set_cursor_id(0x1234567890ull); return m; }),
		 {"SetCursor(78187493520)"}},
		{k_EStreamControlSetCursorImage,
		 body([] {
			 CSetCursorImageMsg m;
			 m.set_cursor_id(7);
			 m.set_width(2);
			 m.set_height(3);
			 m.set_hot_x(1);
			 m.set_hot_y(2);
			 m.set_image(Bytes(24, 1));
			 return m;
		 }),
		 {"SetCursorImage(7, 2, 3, 1, 2)"}},
		{k_EStreamControlDeleteCursor, body([] { CDeleteCursorMsg m; m.set_cursor_id(7); return m; }),
		 {"DeleteCursor(7)"}},
		{k_EStreamControlSetTargetFramerate,
		 body([] {
			 CSetTargetFramerateMsg m;
			 // The player is given the fraction 60 / 1; this 99 does not reach it.
			 m.set_framerate(99);
			 m.set_framerate_numerator(60);
			 m.set_framerate_denominator(1);
			 m.set_reasons(k_EStreamFramerateSlowNetwork | k_EStreamFramerateSlowGame);
			 return m;
		 }),
		 {"SetTargetFramerate(60, 1, 40)"}},
		{k_EStreamControlOverlayEnabled, body([] { COverlayEnabledMsg m; m.set_enabled(true); return m; }),
		 {"OverlayEnabled(1)"}},
		{k_EStreamControlSetTitle, body([] { CSetTitleMsg m; m.set_text("Game"); return m; }), {"SetTitle(Game)"}},
		{k_EStreamControlSetIcon,
		 body([] {
			 CSetIconMsg m;
			 m.set_width(2);
			 m.set_height(2);
			 m.set_image(Bytes(16, 9));
			 return m;
		 }),
		 {"SetIcon(2, 2)"}},
		{k_EStreamControlSetQoS, body([] { CSetQoSMsg m; m.set_use_qos(true); return m; }), {}},
		{k_EStreamControlVideoEncoderInfo, body([] { CVideoEncoderInfoMsg m; m.set_info("enc 1.0"); return m; }), {}},
		{k_EStreamControlSetTargetBitrate, body([] { CSetTargetBitrateMsg m; m.set_bitrate(15000); return m; }), {}},
		{k_EStreamControlSetActivity, body([] { CSetActivityMsg m; m.set_activity(k_EStreamActivityDesktop); return m; }),
		 {"SetActivity(3)"}},
		{k_EStreamControlSetCastviewConfig,
		 body([] { CSetCastviewConfig m; m.mutable_config()->set_enable_performance_overlay(true); return m; }),
		 {"SetCastviewConfig(quality=2, hwdecode=1, overlay=1)"}},
		{k_EStreamControlSystemSuspend, body([] { return CSystemSuspendMsg(); }), {"SuspendSystem()"}},
		{k_EStreamControlKalimoReady, body([] { return CKalimoReadyMsg(); }), {"KalimoReady()"}},
		{k_EStreamControlSetSpectatorMode, body([] { CSetSpectatorModeMsg m; m.set_enabled(true); return m; }),
		 {"SetSpectatorMode(1)"}},
		{k_EStreamControlStopAudioData, body([] { return CStopAudioDataMsg(); }), {}},
		{k_EStreamControlStopVideoData, body([] { return CStopVideoDataMsg(); }), {}},
		// Not stream commands: logged as unexpected, nothing called.
		{k_EStreamControlStartNetworkTest, body([] { return CStartNetworkTestMsg(); }), {}},
		{k_EStreamControlKeepAlive, body([] { return CKeepAliveMsg(); }), {}},
		{k_EStreamControlServerHandshake,
		 body([] { CServerHandshakeMsg m; m.mutable_info()->set_mtu(600); return m; }), {}},
	};
	for (const CommandCase_t &c : cases)
	{
		SCOPED_TRACE(GetMessageName(k_EStreamChannelControl, c.m_eMessage));
		std::string sBody;
		c.m_fnBuild(&sBody);
		const std::string sLine = std::string("Got control packet ") + GetMessageName(k_EStreamChannelControl, c.m_eMessage);
		const int nBefore = m_Log.Count(sLine);
		ASSERT_TRUE(m_pHost->SendControlBody(c.m_eMessage, sBody));
		ASSERT_TRUE(RunUntil([&] { return m_Log.Count(sLine) > nBefore; }));
		// Compares the whole list, so an extra call fails as much as a missing one.
		EXPECT_EQ(NewPlayerCalls(), c.m_Calls);
	}
	EXPECT_EQ(m_Log.Count("Got unexpected packet k_EStreamControlStartNetworkTest in state Streaming"), 1);
	EXPECT_EQ(m_Log.Count("Got unexpected packet k_EStreamControlKeepAlive in state Streaming"), 1);
	EXPECT_EQ(m_Log.Count("Got unexpected packet k_EStreamControlServerHandshake in state Streaming"), 1);
	EXPECT_EQ(m_Log.Count("Got unexpected packet"), 3);
	EXPECT_EQ(m_pClient->GetConnection()->GetMTU(), 1200) << "a late server handshake changes nothing";
	EXPECT_STREQ(m_pClient->GetVideoEncoderDescription(), "enc 1.0");
	const std::string sIcon = Bytes(16, 9);
	EXPECT_EQ(m_pPlayer->LastImage(), std::vector<uint8_t>(sIcon.begin(), sIcon.end()));

	// The two frequent commands reach the player without a log line.
	QuietCommand(k_EStreamControlShowCursor, [] { CShowCursorMsg m; m.set_x_normalized(0.25f); m.set_y_normalized(0.5f); return m; }(),
	             "ShowCursor(0.25, 0.50)");
	QuietCommand(k_EStreamControlGamepadRumble,
	             [] { CGamepadRumbleMsg m; m.set_controller_id(1); m.set_left_motor_speed(100); m.set_right_motor_speed(200); return m; }(),
	             "SetGamepadRumble(1, 100, 200)");
	EXPECT_EQ(m_Log.Count("Got control packet k_EStreamControlShowCursor"), 0);
	EXPECT_EQ(m_Log.Count("Got control packet k_EStreamControlGamepadRumble"), 0);
}

TEST_F(CStreamClientCommandTest, GammaRampOfExactlyFullSizeOnly)
{
	ASSERT_TRUE(ConnectToStreaming());
	// 768 entries of two bytes, low byte first. Entry i holds 0x8000 + i, so entry 767 (0x2FF)
	// reads 0x82FF.
	std::string sRamp(1536, '\0');
	for (int i = 0; i < 768; ++i)
	{
		sRamp[2 * i] = char(i & 0xFF);
		sRamp[2 * i + 1] = char(0x80 | (i >> 8));
	}
	CSetGammaRampMsg ramp;
	ramp.set_gamma_ramp(sRamp.substr(0, 1535));
	Command(k_EStreamControlSetGammaRamp, ramp);
	// One byte short: the ramp is not passed on, and an assert is raised.
	EXPECT_EQ(m_pPlayer->Count("SetGammaRamp("), 0);
	EXPECT_EQ(g_nAsserts, 1);

	ramp.set_gamma_ramp(sRamp);
	Command(k_EStreamControlSetGammaRamp, ramp);
	ASSERT_EQ(m_pPlayer->Count("SetGammaRamp("), 1);
	const std::vector<uint16> got = m_pPlayer->LastGammaRamp();
	ASSERT_EQ(got.size(), 768u);
	EXPECT_EQ(got[0], 0x8000);
	EXPECT_EQ(got[256], 0x8100);
	EXPECT_EQ(got[767], 0x82FF);
}

TEST_F(CStreamClientCommandTest, ImagesThatDoNotFitAreDropped)
{
	ASSERT_TRUE(ConnectToStreaming());
	struct ImageCase_t
	{
		int32 m_nWidth, m_nHeight;
		size_t m_cubImage;
		bool m_bPass;
	};
	// A pass needs both sides from 1 to 4096 and four bytes for each pixel. -1 * -4 * 4 is 16 as
	// well, so checking the product alone would let it through, and 65536 * 65536 * 4 wraps to 0
	// in 32 bits. 4096 by 4096 is within the limit but would need 67108864 bytes.
	const ImageCase_t cases[] = {
		{2, 2, 16, true},        {2, 2, 15, false},      {0, 2, 16, false},     {-1, -4, 16, false},
		{4097, 1, 16388, false}, {4096, 4096, 64, false}, {1, 4096, 16384, true}, {65536, 65536, 16, false},
	};
	for (const ImageCase_t &c : cases)
	{
		SCOPED_TRACE(std::to_string(c.m_nWidth) + "x" + std::to_string(c.m_nHeight) + " " + std::to_string(c.m_cubImage));
		m_Log.Clear();
		m_pPlayer->Clear();
		CSetCursorImageMsg cursor;
		cursor.set_cursor_id(3);
		cursor.set_width(c.m_nWidth);
		cursor.set_height(c.m_nHeight);
		cursor.set_image(Bytes(c.m_cubImage, 3));
		Command(k_EStreamControlSetCursorImage, cursor);
		CSetIconMsg icon;
		icon.set_width(c.m_nWidth);
		icon.set_height(c.m_nHeight);
		icon.set_image(Bytes(c.m_cubImage, 5));
		Command(k_EStreamControlSetIcon, icon);
		EXPECT_EQ(m_pPlayer->Count("SetCursorImage("), c.m_bPass ? 1 : 0);
		EXPECT_EQ(m_pPlayer->Count("SetIcon("), c.m_bPass ? 1 : 0);
		EXPECT_EQ(m_Log.Count("Dropping cursor image of"), c.m_bPass ? 0 : 1);
		EXPECT_EQ(m_Log.Count("Dropping icon of"), c.m_bPass ? 0 : 1);
	}
}

TEST_F(CStreamClientCommandTest, MediaStreamsAroundTheDecoders)
{
	ASSERT_TRUE(ConnectToStreaming());
	// One log serves all decoders of the factory, so its lines also give the order between them.
	CDecoderLog &log = m_Factory.m_Log;

	// A target frame rate and bitrate before the video starts reach the new decoder.
	CSetTargetFramerateMsg framerate;
	framerate.set_framerate(60);
	framerate.set_framerate_numerator(60);
	framerate.set_framerate_denominator(1);
	Command(k_EStreamControlSetTargetFramerate, framerate);
	CSetTargetBitrateMsg bitrate;
	bitrate.set_bitrate(8000);
	Command(k_EStreamControlSetTargetBitrate, bitrate);

	// A video packet that comes before its stream starts is held, then delivered.
	const uint32 unNow = GetStreamTimestamp();
	ASSERT_TRUE(m_pHost->SendDataPacket(4, 11, unNow, std::vector<uint8_t>(100, 0xAB)));
	// The packet has to be held before the start command goes out; otherwise the command could
	// overtake it and the holding would go untested.
	ASSERT_TRUE(RunUntil([&] { return m_pClient->GetNumPendingDataPackets() == 1; }));
	EXPECT_TRUE(log.Lines().empty());

	CStartVideoDataMsg video;
	video.set_channel(4);
	video.set_codec(k_EStreamVideoCodecH264);
	video.set_codec_data("\x01\x02\x03");
	video.set_width(1280);
	video.set_height(720);
	Command(k_EStreamControlStartVideoData, video);
	// The order matters: the decoder is started and given its rate and bitrate before the held
	// frame, which would otherwise reach a decoder not yet set up.
	EXPECT_EQ(log.Lines(), (std::vector<std::string>{"create video 4", "video start 3", "video framerate 60/1",
	                                                 "video bitrate 8000", "video frame 11 bytes 100"}));
	EXPECT_EQ(m_pPlayer->Count("BStartVideoStream(1280, 720)"), 1);
	EXPECT_EQ(m_pClient->GetVideoChannel(), 4);
	ASSERT_NE(m_pClient->GetVideoFrameStats(11), nullptr) << "recorded when delivered";

	// Paused: dropped, not held.
	log.Clear();
	m_pClient->Pause();
	ASSERT_TRUE(m_pHost->SendDataPacket(4, 12, GetStreamTimestamp(), std::vector<uint8_t>(10, 1)));
	// The packet must be counted as dropped before Resume, or it could arrive after it and be
	// delivered.
	ASSERT_TRUE(RunUntil([&] { return m_pClient->GetDataPacketsDroppedWhilePaused() == 1; }));
	m_pClient->Resume();
	ASSERT_TRUE(m_pHost->SendDataPacket(4, 13, GetStreamTimestamp(), std::vector<uint8_t>(10, 1)));
	ASSERT_TRUE(RunUntil([&] { return log.Count("video frame 13 bytes 10") == 1; }));
	// Frame 13 has come through by now, so 12 is not merely late.
	EXPECT_EQ(log.Count("video frame 12 bytes 10"), 0);

	// A second audio start stops the first decoder before the new one is made.
	log.Clear();
	CStartAudioDataMsg audio;
	audio.set_channel(3);
	audio.set_frequency(48000);
	audio.set_channels(2);
	Command(k_EStreamControlStartAudioData, audio);
	audio.set_codec(k_EStreamAudioCodecRaw);
	Command(k_EStreamControlStartAudioData, audio);
	// Stop and delete come before the second create, so the two audio decoders do not exist at
	// once.
	EXPECT_EQ(log.Lines(), (std::vector<std::string>{"create audio 3 48000 2", "audio start 0", "audio stop",
	                                                 "audio deleted", "create audio 1 48000 2", "audio start 0"}));
	EXPECT_EQ(m_Log.Count("Stopped audio decoder"), 1);

	// A player that cannot open its output gets no decoder; the channel stays set.
	log.Clear();
	// With the player refusing, the start still removes the old decoder and takes over channel 5,
	// so the client ends with a channel and no decoder. A set channel is therefore no proof that a
	// decoder exists.
	m_pPlayer->m_bStartVideoStream = false;
	video.set_channel(5);
	Command(k_EStreamControlStartVideoData, video);
	EXPECT_EQ(log.Lines(), (std::vector<std::string>{"video stop", "video deleted"}));
	EXPECT_EQ(m_pClient->GetVideoDecoder(), nullptr);
	EXPECT_EQ(m_pClient->GetVideoChannel(), 5);

	// A pending reset without a decoder only clears the flag.
	m_pClient->ResetVideoDecoder();
	// Gives the session turns in which to use up the reset; a flag left standing would hit the
	// decoder made next.
	RunTurns(3);
	m_pPlayer->m_bStartVideoStream = true;
	log.Clear();
	Command(k_EStreamControlStartVideoData, video);
	m_pClient->ResetVideoDecoder();
	// With a decoder in place the reset is told to the host, as a k_EStreamDataLost with an empty
	// body on the video channel.
	ASSERT_TRUE(RunUntil([&] { return m_pHost->Messages().back().m_unMessage == k_EStreamDataLost; }));
	EXPECT_EQ(m_pHost->Messages().back().m_unChannel, 5);
	EXPECT_EQ(m_pHost->Messages().back().m_Body, "");

	// Stopping: decoders go, channels clear.
	log.Clear();
	Command(k_EStreamControlStopVideoData, CStopVideoDataMsg());
	Command(k_EStreamControlStopAudioData, CStopAudioDataMsg());
	EXPECT_EQ(log.Lines(), (std::vector<std::string>{"video stop", "video deleted", "audio stop", "audio deleted"}));
	EXPECT_EQ(m_pClient->GetVideoChannel(), 0);
	EXPECT_EQ(m_pClient->GetAudioChannel(), 0);
}

// Anyone who knows the host's address and the two connection ids can put a datagram on the
// control channel. One that does not decrypt is dropped and costs the genuine messages
// after it nothing.
TEST_F(CStreamClientCommandTest, ForgedControlDatagramLeavesTheSequenceAlone)
{
	ASSERT_TRUE(ConnectToStreaming());
	CStreamConnection *pConnection = m_pClient->GetConnection();
	ASSERT_NE(pConnection, nullptr);
	// The header carries the connection's real ids and the control channel, so the datagram gets
	// as far as decryption.
	RawStreamHeader_t h;
	h.m_unType = k_EStreamPacketTypeUnreliableMessage;
	h.m_unSrcID = pConnection->GetRemoteConnectionID();
	h.m_unDstID = pConnection->GetLocalConnectionID();
	h.m_unChannel = k_EStreamChannelControl;
	h.m_unSendTimestamp = GetStreamTimestamp();
	// One byte for the message type, then 48 bytes that are no valid ciphertext. The type stays
	// readable, which is why the log can name it.
	std::vector<uint8_t> forged(1 + 48, 0x5A);
	forged[0] = k_EStreamControlSetTitle;
	// The checksum is added when the connection asks for one; without it the datagram could be
	// dropped before decryption is tried.
	ASSERT_TRUE(m_pHost->GetRelay()->BInjectToClient(RawBuildDatagram(h, forged, pConnection->IsPacketCRCRequired())));
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Failed to decrypt packet k_EStreamControlSetTitle") == 1; }));

	// Decryption depends on a running sequence. If the failed datagram had moved it on, the titles
	// sent next would not decrypt.
	for (int i = 0; i < 3; ++i)
	{
		CSetTitleMsg msg;
		msg.set_text("title " + std::to_string(i));
		Command(k_EStreamControlSetTitle, msg);
		EXPECT_EQ(m_pPlayer->Count("SetTitle(title " + std::to_string(i) + ")"), 1);
	}
	EXPECT_EQ(m_Log.Count("Failed to decrypt packet"), 1);
	EXPECT_TRUE(m_pClient->IsStreaming());
}

TEST_F(CStreamClientCommandTest, RemoteHIDGoesToThePlayerAtOnce)
{
	TestHostScript_t script;
	script.m_bSupportsRemoteHID = true;
	ASSERT_TRUE(ConnectToStreaming(script));
	CRemoteHIDMsg msg = RemoteHIDClose(5);
	// Sent without Command(), which waits for a log line that remote HID does not produce.
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlRemoteHID, msg));
	ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count("OnRemoteHIDMessage(5)") == 1; }));
	// Replaces the inner bytes only: the outer message still parses, and the failure is reported
	// for CHIDMessageToRemote.
	msg.set_data("\x0f\xff");
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlRemoteHID, msg));
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Failed to parse CHIDMessageToRemote") == 1; }));
	EXPECT_EQ(m_pPlayer->Count("OnRemoteHIDMessage("), 1);
	EXPECT_EQ(m_Log.Count("Got control packet k_EStreamControlRemoteHID"), 0);
}

// Remote-HID requests reach the player only while streaming with remote HID negotiated;
// otherwise they are dropped (still decrypted, so the messages after them decrypt too).
TEST_F(CStreamClientCommandTest, RemoteHIDOnlyWhileStreamingWithItNegotiated)
{
	// Not negotiated: dropped while streaming.
	ASSERT_TRUE(ConnectToStreaming());
	ASSERT_FALSE(m_pClient->GetNegotiatedConfig().enable_remote_hid());
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlRemoteHID, RemoteHIDClose(5)));
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Dropping remote HID request") == 1; }));
	// Shows that decryption still works after the drop: had the request been skipped undecrypted,
	// this title would fail.
	Command(k_EStreamControlSetTitle, CSetTitleMsg());
	EXPECT_EQ(m_pPlayer->Count("OnRemoteHIDMessage("), 0);
	EXPECT_EQ(m_Log.Count("Failed to decrypt packet"), 0);
}

TEST_F(CStreamClientCommandTest, RemoteHIDBeforeStreamingIsDropped)
{
	const CRemoteHIDMsg msg = RemoteHIDClose(6);
	// The host sends it while the session still negotiates (its first NegotiationInit
	// does not parse, so the session waits in Negotiating).
	TestHostScript_t script;
	script.m_bSupportsRemoteHID = true;
	script.m_setMalformed = {k_EStreamControlNegotiationInit};
	ASSERT_TRUE(StartHost(script) && Connect());
	// Waiting for this line makes sure the session has taken in the bad message and is still
	// negotiating when the request is sent.
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Failed to parse k_EStreamControlNegotiationInit") == 1; }));
	ASSERT_TRUE(InState(CStreamClient::k_ESessionStateNegotiating));
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlRemoteHID, msg));
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("Dropping remote HID request") == 1; }));
	EXPECT_EQ(m_pPlayer->Count("OnRemoteHIDMessage("), 0);

	// The stream then starts as usual, and the same request now reaches the player.
	ASSERT_TRUE(m_pHost->SendSetupMessage(k_EStreamControlNegotiationInit));
	ASSERT_TRUE(RunUntil([&] { return InState(CStreamClient::k_ESessionStateStreaming); }));
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlRemoteHID, msg));
	ASSERT_TRUE(RunUntil([&] { return m_pPlayer->Count("OnRemoteHIDMessage(6)") == 1; }));
}

TEST_F(CStreamClientCommandTest, PingRepliesPaddedUpToOnePacket)
{
	ASSERT_TRUE(ConnectToStreaming());
	// The header plus the largest payload: a padded reply is held to this size.
	const uint32 unCap = uint32(STREAM_HEADER_SIZE + m_pClient->GetConnection()->GetMaxPayload());
	struct PingCase_t
	{
		uint32 m_unRequested;
		uint32 m_unExpectedSize; // 0: the unpadded reply
	};
	// 500 is met exactly, 0 and 10 leave the reply at its own length, and the two large values are
	// held to unCap. 0xFFFFFFFF also tests the top of the range, where a sum would wrap to a small
	// size.
	const PingCase_t cases[] = {{500, 500}, {0, 0}, {10, 0}, {1000000, unCap}, {0xFFFFFFFFu, unCap}};
	uint32 unSequence = 100;
	size_t nUnpadded = 0;
	for (const PingCase_t &c : cases)
	{
		SCOPED_TRACE(c.m_unRequested);
		const size_t nBefore = m_pHost->Pings().size();
		ASSERT_TRUE(m_pHost->SendPing(++unSequence, c.m_unRequested, 40));
		ASSERT_TRUE(RunUntil([&] { return m_pHost->Pings().size() > nBefore; }));
		const TestHostPing_t ping = m_pHost->Pings().back();
		ASSERT_TRUE(ping.m_bParsed);
		EXPECT_EQ(ping.m_unSequence, unSequence);
		EXPECT_EQ(ping.m_unSizeReceived, 40u) << "the request without its trailer";
		if (c.m_unExpectedSize)
		{
			EXPECT_EQ(ping.m_Datagram.size(), c.m_unExpectedSize);
			EXPECT_EQ(ping.m_Datagram.back(), 0xFE);
		}
		else
		{
			// The first unpadded reply sets the length that the later one must have too.
			if (nUnpadded == 0)
				nUnpadded = ping.m_Datagram.size();
			EXPECT_EQ(ping.m_Datagram.size(), nUnpadded);
			EXPECT_LT(ping.m_Datagram.size(), 40u);
		}
	}

	// Other datagrams outside the connection: one line, then quiet for a second.
	m_Log.Clear();
	// A reply type sent to the client. Answering it could set two peers replying to each other
	// without end.
	const std::vector<uint8_t> response = {k_EStreamDiscoveryPingResponse, 0, 0, 0, 0};
	for (int i = 0; i < 5; ++i)
		ASSERT_TRUE(m_pHost->SendUnconnectedPayload(response));
	// No reply is expected, so there is none to wait for; a fixed number of turns lets the five
	// datagrams be handled.
	RunTurns(30);
	EXPECT_EQ(m_Log.Count("Got unknown unconnected packet from address: 127.0.0.1:"), 1);
	EXPECT_EQ(m_pHost->Pings().size(), 5u) << "no answer to a response";
}

// Anyone can send a discovery ping from any address, and the answer may be a packet's
// size: the answers keep to a rate, a burst at once and more as time goes on.
TEST_F(CStreamClientCommandTest, PingAnswersKeepToARate)
{
	ASSERT_TRUE(ConnectToStreaming());
	// Stops the stream clock once connected, so the allowance cannot grow while the 40 pings come
	// in.
	CTestStreamClock clock(GetStreamTimestamp());
	constexpr int k_nPings = 40;
	for (int i = 0; i < k_nPings; ++i)
		ASSERT_TRUE(m_pHost->SendPing(uint32(i), 1000));
	// Refusals are logged at 1, 2, 4, 8 and 16 so far.
	ASSERT_TRUE(RunUntil([&] { return m_Log.Count("over the answer rate (16 so far)") == 1; }));
	ASSERT_TRUE(RunUntil([&] { return m_pHost->Pings().size() == 16u; }));
	// The 16th refusal means 32 pings were handled; these turns take the last 8, which must not be
	// answered either. The 24 refusals in all stay short of 32, so there are five log lines.
	RunTurns(30);
	EXPECT_EQ(m_pHost->Pings().size(), 16u);
	EXPECT_EQ(m_Log.Count("Not answering discovery ping from 127.0.0.1:"), 5);
	// The burst goes to the first pings in order of arrival, 0 to 15.
	for (size_t i = 0; i < 16; ++i)
		EXPECT_EQ(m_pHost->Pings()[i].m_unSequence, uint32(i));

	// A second later there is room again.
	clock.AdvanceMS(1000);
	ASSERT_TRUE(m_pHost->SendPing(100, 0));
	ASSERT_TRUE(RunUntil([&] { return m_pHost->Pings().size() == 17u; }));
	EXPECT_EQ(m_pHost->Pings().back().m_unSequence, 100u);
}

TEST_F(CStreamClientCommandTest, HeldDataPacketsAreBounded)
{
	ASSERT_TRUE(ConnectToStreaming());
	// Hands a packet straight to the client, so that the receive time can be chosen freely instead
	// of coming from a real transfer.
	auto deliver = [this](uint16 unFrameID, uint32 unRecvTime) {
		// 13 bytes of header, with the type first and then the frame id, low byte first, followed
		// by 8 bytes of data; those are the "bytes 8" in the decoder's log.
		const uint8_t payload[13 + 8] = {k_EStreamDataPacket, uint8_t(unFrameID), uint8_t(unFrameID >> 8)};
		CStreamPacket *pPacket = CStreamPacket::Create();
		pPacket->ResetData();
		pPacket->Init(k_EStreamPacketTypeReliableMessage, 0, 0, 9);
		pPacket->EnsureCapacity(STREAM_HEADER_SIZE + int32(sizeof(payload)));
		memcpy(pPacket->GetPayload(), payload, sizeof(payload));
		pPacket->SetPayloadSize(int32(sizeof(payload)));
		pPacket->SetRecvTimestamp(unRecvTime);
		pPacket->SetSendTimestamp(unRecvTime);
		m_pClient->OnStreamPacket(nullptr, pPacket);
		pPacket->Release();
	};
	const uint32 unNow = GetStreamTimestamp();
	deliver(1, unNow - 2 * TIMESTAMP_ONE_SECOND); // too old once the next one comes
	// 698 packets, ids 2 to 699. The last 512 are 188 to 699, so 186 are dropped from the front.
	for (uint16 id = 2; id < 700; ++id)
		deliver(id, unNow);
	// Two bursts: the old packet, then the overflow from packet 514 on (one line each).
	EXPECT_EQ(m_Log.Count("Dropping data packets held for a stream that has not started"), 2);

	CStartVideoDataMsg video;
	video.set_channel(9);
	// Starting a stream on channel 9, the one given to the packets, delivers what is still held.
	Command(k_EStreamControlStartVideoData, video);
	const std::vector<std::string> lines = m_Factory.m_Log.Lines();
	int nFrames = 0;
	// rfind at position 0 tests the start of the line; the blank after "frame" keeps "video
	// framerate" lines out.
	for (const std::string &line : lines)
		nFrames += line.rfind("video frame ", 0) == 0;
	EXPECT_EQ(nFrames, 512);
	EXPECT_EQ(m_Factory.m_Log.Count("video frame 188 bytes 8"), 1) << "the newest 512 stay";
	EXPECT_EQ(m_Factory.m_Log.Count("video frame 187 bytes 8"), 0);
}
