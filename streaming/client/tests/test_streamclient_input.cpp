// Input and requests to the host, checked on the host's side: conditions, input marks,
// the latency colour, the microphone stream and data-lost messages.
#include "streaming/client/tests/recordingdecoder.h"
#include "streaming/client/tests/sessiontest.h"

#include "common/korvamessages_hiddevices.pb.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
// Drives the client's send operations against a test host and checks the messages that host
// recorded, so a pass shows that they arrived and parse, not just that the calls returned. A test
// brings the session to Streaming, calls the client, then waits with RunUntil for the host's list
// to show the result. Waiting matters because sending and receiving are separate steps.
// SendEverything produces one batch, and ReceivedAfterComplete reduces the host's list to what
// followed the negotiation.
class CStreamClientInputTest : public CSessionTest
{
protected:
	// Outlives the session's decoders (the fixture quits the session first).
	CRecordingDecoderFactory m_Factory;

	// Every input and request operation once.
	void SendEverything()
	{
		CStreamClient &c = *m_pClient;
		c.SendMouseMotion(1, 0.5f, 0.5f, 1, -1);
		c.SendMouseWheel(1, k_EStreamMouseWheelUp);
		c.SendMouseDown(1, k_EStreamMouseButtonLeft);
		c.SendMouseUp(1, k_EStreamMouseButtonLeft);
		c.SendKeyDown(1, 4);
		c.SendKeyUp(1, 4);
		c.SendGamepadAttached(0, 1, 2);
		c.SendGamepadEvent(1, 0, k_EStreamGamepadInputA, 1.0f);
		c.SendGamepadDetached(0);
		c.SendLatencyTest(1, 1, 2, 3, 4);
		c.SendGetCursorImage(9);
		CHIDMessageFromRemote hid;
		hid.mutable_response()->set_request_id(3);
		c.SendRemoteHIDMessage(hid);
		c.SendKalimoRequest();
		c.SendKalimoShareDevice("box.1-2");
		c.SendVideoDecoderInfo("decoder", 2);
		// Has to stay last: the conditions test takes the arrival of the quit request as the sign
		// that the rest of the batch has come in.
		c.SendQuitRequest();
	}

	// Repeats collapse into one entry, and without a NegotiationComplete in the list the result is
	// empty.
	std::set<int> ReceivedAfterComplete()
	{
		std::set<int> out;
		bool bAfter = false;
		for (const TestHostMessage_t &m : m_pHost->Messages())
		{
			if (m.m_unChannel != k_EStreamChannelControl)
				continue;
			if (bAfter)
				out.insert(m.m_unMessage);
			// Updated after the insert, so NegotiationComplete itself stays out: SetConfig,
			// Complete, QuitRequest gives just QuitRequest.
			bAfter = bAfter || m.m_unMessage == k_EStreamControlNegotiationComplete;
		}
		return out;
	}
};
} // namespace

TEST_F(CStreamClientInputTest, ConditionsOfEachOperation)
{
	// The six operations that do not depend on input streaming.
	const std::set<int> always = {k_EStreamControlInputLatencyTest, k_EStreamControlGetCursorImage,
	                              k_EStreamControlKalimoRequest, k_EStreamControlKalimoShareDevice,
	                              k_EStreamControlVideoDecoderInfo, k_EStreamControlQuitRequest};
	std::set<int> all = always;
	// Ten more that need input streaming. With the six above they account for the sixteen calls in
	// SendEverything.
	for (int e : {54, 55, 56, 57, 58, 59, 60, 61, 62, 106})
		all.insert(e);
	for (bool bInput : {false, true})
	{
		SCOPED_TRACE(bInput);
		// Each pass needs a new session and host, or messages and marks from the pass before would
		// count. The framework's own SetUp and TearDown still pair up around the loop.
		TearDown();
		SetUp();
		m_pClient->AccessCastviewConfig().set_enable_input_streaming(bInput);
		// Before Streaming only the Always ones would go, and they need a connection.
		SendEverything();
		EXPECT_EQ(m_pClient->GetLastInputMark(), 0);
		ASSERT_TRUE(ConnectToStreaming());
		ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlNegotiationComplete); }));
		SendEverything();
		ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlQuitRequest); }));
		// The sets must be equal, so a message that should have been held back fails the test just
		// as a missing one does.
		EXPECT_EQ(ReceivedAfterComplete(), bInput ? all : always);
		EXPECT_STREQ(m_pClient->GetVideoDecoderDescription(), "decoder");
	}

	// Unknown button and scancode 0 send nothing and take no mark.
	const uint16 unMark = m_pClient->GetLastInputMark();
	// The loop's last pass left input streaming on, so the arguments and not the setting hold
	// these calls back.
	m_pClient->SendMouseDown(1, k_EStreamMouseButtonUnknown);
	m_pClient->SendMouseUp(1, k_EStreamMouseButtonUnknown);
	m_pClient->SendKeyDown(1, 0);
	m_pClient->SendKeyUp(1, 0);
	m_pClient->SendGamepadAttached(1, 0, 0);
	EXPECT_EQ(m_pClient->GetLastInputMark(), unMark);

	CKalimoRequestMsg request;
	ASSERT_TRUE(request.ParseFromString(m_pHost->ControlMessages(k_EStreamControlKalimoRequest).back().m_Body));
	EXPECT_FALSE(request.hostname().empty());
}

TEST_F(CStreamClientInputTest, MarksWrapPastZeroAndLatencyColour)
{
	ASSERT_TRUE(ConnectToStreaming());
	const uint16 unFirst = m_pClient->CreateInputMark(7);
	EXPECT_EQ(unFirst, 1);
	// Mark 1 is already taken, so these 65534 calls end on 65535, the largest uint16.
	for (int i = 2; i <= 65535; ++i)
		m_pClient->CreateInputMark(7);
	EXPECT_EQ(m_pClient->GetLastInputMark(), 65535);
	// Marks 1024 apart share an index, so 5 and 1029 collide and an index alone does not identify
	// a mark.
	EXPECT_EQ(CStreamClient::GetInputMarkIndex(5), CStreamClient::GetInputMarkIndex(5 + 1024));

	const uint16 unMark = m_pClient->SendLatencyTest(1234, 0x11, 0x22, 0x33, 0x44);
	EXPECT_EQ(unMark, 1) << "after 65535 comes 1, never 0";
	ASSERT_TRUE(RunUntil([&] { return m_pHost->BReceived(k_EStreamControlInputLatencyTest); }));
	CInputLatencyTestMsg latency;
	ASSERT_TRUE(latency.ParseFromString(m_pHost->ControlMessages(k_EStreamControlInputLatencyTest)[0].m_Body));
	// The last of the four colour arguments becomes the top byte and the others follow in order.
	// Four different values make a swap visible.
	EXPECT_EQ(latency.color(), 0x44112233u);
	EXPECT_EQ(latency.input_mark(), 1u);
	EXPECT_EQ(m_pHost->GetLastClientInputMark(), 1);
}

TEST_F(CStreamClientInputTest, MicrophoneChannelsCycleAndFrameIDsRestart)
{
	ASSERT_TRUE(ConnectToStreaming());
	const uint8_t payload[3] = {1, 2, 3};
	m_pClient->SendMicrophoneData(payload, 3); // before any start: nothing
	std::vector<int> vecChannels;
	for (int i = 0; i < 30; ++i)
	{
		m_pClient->StartMicrophoneStream(k_EStreamAudioCodecOpus, 48000, 1, nullptr);
		vecChannels.push_back(m_pClient->GetMicrophoneChannel());
		// Only the first two streams carry data. Channel 3 comes round again on the last start,
		// but without data, so its packet count stays at two.
		if (i < 2)
		{
			m_pClient->SendMicrophoneData(payload, 3);
			m_pClient->SendMicrophoneData(payload, 3);
		}
		m_pClient->StopMicrophoneStream();
	}
	m_pClient->StopMicrophoneStream(); // without a stream: still the stop message
	m_pClient->SendMicrophoneData(payload, 3);

	std::vector<int> expected;
	// Channels run from 3 to 31: i = 28 gives 31 and i = 29 wraps to 3, which is why there are 30
	// starts.
	for (int i = 0; i < 30; ++i)
		expected.push_back(3 + i % 29);
	EXPECT_EQ(vecChannels, expected);
	// Thirty stops from the loop and the extra one after it.
	ASSERT_TRUE(RunUntil([&] { return m_pHost->ControlMessages(k_EStreamControlStopMicrophoneData).size() == 31; }));
	const std::vector<TestHostMessage_t> starts = m_pHost->ControlMessages(k_EStreamControlStartMicrophoneData);
	ASSERT_EQ(starts.size(), 30u);
	for (size_t i = 0; i < starts.size(); ++i)
	{
		CStartAudioDataMsg start;
		ASSERT_TRUE(start.ParseFromString(starts[i].m_Body));
		EXPECT_EQ(int(start.channel()), expected[i]);
		EXPECT_EQ(start.codec(), k_EStreamAudioCodecOpus);
		EXPECT_EQ(start.frequency(), 48000u);
	}
	for (uint8_t unChannel : {3, 4})
	{
		// Data travels on its own channel, so the stop messages having arrived does not show that
		// the data has.
		ASSERT_TRUE(RunUntil([&] { return m_pHost->ChannelMessages(unChannel, k_EStreamDataPacket).size() == 2; }));
		const std::vector<TestHostMessage_t> data = m_pHost->ChannelMessages(unChannel, k_EStreamDataPacket);
		EXPECT_EQ(data[0].m_unFrameID, 0);
		EXPECT_EQ(data[1].m_unFrameID, 1);
		EXPECT_EQ(data[0].m_Body, std::string("\x01\x02\x03"));
	}
	// Gives a stray packet time to show up before the total is taken. Two streams with two packets
	// each make four, so the sends before the first start and after the last stop added nothing.
	RunTurns(10);
	size_t nData = 0;
	for (const TestHostMessage_t &m : m_pHost->Messages())
		nData += m.m_unChannel > 2 && m.m_unMessage == k_EStreamDataPacket;
	EXPECT_EQ(nData, 4u);
}

TEST_F(CStreamClientInputTest, DataLostOnTheStreamsChannel)
{
	// Must be set before the start message arrives, because handling that message is what creates
	// the decoder.
	m_pClient->SetDecoderFactory(&m_Factory);
	ASSERT_TRUE(ConnectToStreaming());
	CStartVideoDataMsg video;
	video.set_channel(6);
	ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlStartVideoData, video));
	ASSERT_TRUE(RunUntil([&] { return m_pClient->GetVideoChannel() == 6; }));
	CUtlVector<uint16> vecLost;
	vecLost.AddToTail(7);
	// The top of the uint16 range must come through unchanged in the message's wider field.
	vecLost.AddToTail(65535);
	m_pClient->SendVideoDataLost(vecLost);
	m_pClient->SendVideoDataLost();
	ASSERT_TRUE(RunUntil([&] { return m_pHost->ChannelMessages(6, k_EStreamDataLost).size() == 2; }));
	const std::vector<TestHostMessage_t> lost = m_pHost->ChannelMessages(6, k_EStreamDataLost);
	CStreamDataLostMsg first, second;
	ASSERT_TRUE(first.ParseFromString(lost[0].m_Body));
	ASSERT_TRUE(second.ParseFromString(lost[1].m_Body));
	ASSERT_EQ(first.packets_size(), 2);
	EXPECT_EQ(first.packets(0), 7u);
	EXPECT_EQ(first.packets(1), 65535u);
	// Without a list the message is still sent, just with no packet numbers in it.
	EXPECT_EQ(second.packets_size(), 0);
	EXPECT_FALSE(lost[0].m_bEncrypted);
}
