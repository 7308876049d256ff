// Decoders that a host starts outside a running stream end with the session's way back to
// Idle, not with the process.
#include "streaming/client/tests/recordingdecoder.h"
#include "streaming/client/tests/sessiontest.h"

#include <gtest/gtest.h>

namespace
{
// A control message as the transport hands it over, encrypted with the session's token.
CStreamPacket *EncryptedControlPacket(EStreamControlMessage eMessage, const google::protobuf::MessageLite &msg,
                                      uint64 unSequence, const std::vector<uint8_t> &token)
{
	CStreamFrame frame(k_EStreamChannelControl, uint8(eMessage));
	if (!frame.Put(msg) || !frame.BEncrypt(unSequence, token.data(), uint32(token.size())) ||
	    !frame.BWritePayloadHeader())
		return nullptr;
	CStreamPacket *pPacket = frame.GetPacket();
	pPacket->AddRef();
	return pPacket;
}
} // namespace

using CStreamClientIdleTest = CSessionTest;

TEST_F(CStreamClientIdleTest, StreamStartsHandledWhileIdleLeaveNoDecoderBehind)
{
	CRecordingDecoderFactory factory;
	m_pClient->SetDecoderFactory(&factory);
	const std::vector<uint8_t> token = SessionTestToken();
	m_pClient->SetAuthToken(token.data(), int(token.size()));
	ASSERT_TRUE(InState(CStreamClient::k_ESessionStateIdle));

	// What a host's last messages look like when they are dispatched after its connection
	// went: the stream commands are handled in Idle.
	CStartAudioDataMsg audio;
	audio.set_channel(3);
	audio.set_frequency(48000);
	audio.set_channels(2);
	audio.set_codec(k_EStreamAudioCodecOpus);
	CStartVideoDataMsg video;
	video.set_channel(4);
	video.set_codec(k_EStreamVideoCodecH264);
	uint64 unSequence = 0;
	for (CStreamPacket *pPacket : {EncryptedControlPacket(k_EStreamControlStartAudioData, audio, unSequence++, token),
	                               EncryptedControlPacket(k_EStreamControlStartVideoData, video, unSequence++, token)})
	{
		ASSERT_NE(pPacket, nullptr);
		m_pClient->OnStreamPacket(nullptr, pPacket);
		pPacket->Release();
	}
	m_pClient->OnThink();
	ASSERT_EQ(factory.m_Log.Count("create audio 3 48000 2"), 1);
	ASSERT_EQ(factory.m_Log.Count("create video 4"), 1);

	m_pClient->OnThink();
	EXPECT_EQ(m_pClient->GetAudioDecoder(), nullptr);
	EXPECT_EQ(m_pClient->GetVideoDecoder(), nullptr);
	EXPECT_EQ(factory.m_Log.Count("audio stop"), 1);
	EXPECT_EQ(factory.m_Log.Count("audio deleted"), 1);
	EXPECT_EQ(factory.m_Log.Count("video stop"), 1);
	EXPECT_EQ(factory.m_Log.Count("video deleted"), 1);
	EXPECT_TRUE(InState(CStreamClient::k_ESessionStateIdle));
}
