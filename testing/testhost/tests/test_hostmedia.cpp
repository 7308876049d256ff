// The host's own media code: video packets in both forms with their flags and group
// numbering, payload encryption, the Opus layout and the tone measures.
#include "testing/testhost/hostmedia.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cmath>

namespace
{
// The units are 5, 2500 and 4 bytes long. At the 1000-byte payload limit the tests set, the middle
// one alone needs more than one packet; the flag and index tables below rest on these sizes.
std::vector<H264Bytes_t> ThreeUnits()
{
	// Header bytes of a parameter set, a slice with bytes that need escaping, an SEI.
	H264Bytes_t big(2500);
	// Neighbouring bytes differ by 7 modulo 256, so the fill never puts two zeros side by side and
	// the sequence planted at 100 is the unit's only escape.
	for (size_t i = 0; i < big.size(); ++i)
		big[i] = uint8_t(i * 7);
	big[0] = 0x65;
	big[100] = 0x00, big[101] = 0x00, big[102] = 0x03, big[103] = 0x01; // an escaped 00 00 01
	return {H264Bytes_t{0x67, 0x42, 0x00, 0x1f, 0x00}, big, H264Bytes_t{0x06, 0x05, 0x01, 0x80}};
}

TEST(HostVideoPackets, AnnexBFormCarriesTheStreamUnchanged)
{
	TestVideoOptions_t options;
	options.m_cubMaxPayload = 1000;
	// The second argument marks the frame as a sync point, the third picks the rebuilt form.
	const std::vector<TestVideoPacket_t> packets = PacketiseH264Frame(ThreeUnits(), true, false, options);
	H264Bytes_t joined;
	for (size_t i = 0; i < packets.size(); ++i)
	{
		EXPECT_LE(packets[i].m_Payload.size(), 1000u);
		uint8_t unExpected = 0;
		if (i == 0)
			unExpected |= k_ETestVideoFlagSyncPoint;
		if (i + 1 == packets.size())
			unExpected |= k_ETestVideoFlagFrameEnd;
		EXPECT_EQ(packets[i].m_unFlags, unExpected) << "packet " << i;
		// This test does not turn on group ordering, so the index stays 0; with ordering on,
		// numbering starts at 1.
		EXPECT_EQ(packets[i].m_unPacketIndex, 0);
		joined.insert(joined.end(), packets[i].m_Payload.begin(), packets[i].m_Payload.end());
	}
	EXPECT_EQ(joined, ToAnnexB(ThreeUnits()));
}

TEST(HostVideoPackets, RebuiltFormSendsBareUnitsWithHeaderAndEscapeFlags)
{
	TestVideoOptions_t options;
	options.m_cubMaxPayload = 1000;
	const std::vector<H264Bytes_t> nals = ThreeUnits();
	const std::vector<TestVideoPacket_t> packets = PacketiseH264Frame(nals, false, true, options);
	// 1 + 3 + 1 packets; each unit starts with header and escape flags, goes on with escape.
	const std::vector<uint8_t> expectedFlags = {0x03, 0x03, 0x02, 0x02, 0x03 | k_ETestVideoFlagFrameEnd};
	// An assert, since the loop indexes the expected flags by packet number.
	ASSERT_EQ(packets.size(), expectedFlags.size());
	H264Bytes_t big;
	for (size_t i = 0; i < packets.size(); ++i)
	{
		EXPECT_EQ(packets[i].m_unFlags, expectedFlags[i]) << "packet " << i;
		// Packets 1 to 3 hold the middle unit: 2500 bytes less one escape byte are 2499, which
		// need three payloads of at most 1000.
		if (i >= 1 && i <= 3)
			big.insert(big.end(), packets[i].m_Payload.begin(), packets[i].m_Payload.end());
	}
	EXPECT_EQ(big, RemoveEmulationPrevention(nals[1]));
	// 00 00 03 01 must have become 00 00 01. The size check also catches a
	// RemoveEmulationPrevention that changes nothing, which the comparison above would let
	// through.
	EXPECT_EQ(big.size(), nals[1].size() - 1) << "the escape byte is left to the receiver";
	EXPECT_EQ(packets[0].m_Payload, nals[0]);
}

TEST(HostVideoPackets, GroupsAreNumberedPerUnitAndReversedOnlyWithoutSyncPoint)
{
	TestVideoOptions_t options;
	options.m_cubMaxPayload = 1000;
	options.m_bGroupOrdering = true;
	// Set for both calls below: the sync-point frame has to ignore it.
	options.m_bReverseGroups = true;
	struct Expected_t
	{
		// The group start is the index of the group's first packet, so the middle unit's packets
		// 2, 3 and 4 all carry 2.
		uint16_t m_unGroupStart, m_unIndex;
		uint8_t m_unFlags;
	};
	const std::vector<Expected_t> inOrder = {
	    {0, 1, k_ETestVideoFlagGroupEnd | k_ETestVideoFlagSyncPoint},
	    {2, 2, 0},
	    {2, 3, 0},
	    {2, 4, k_ETestVideoFlagGroupEnd},
	    {5, 5, k_ETestVideoFlagGroupEnd | k_ETestVideoFlagFrameEnd},
	};
	const std::vector<TestVideoPacket_t> sync = PacketiseH264Frame(ThreeUnits(), true, false, options);
	ASSERT_EQ(sync.size(), inOrder.size());
	for (size_t i = 0; i < sync.size(); ++i)
	{
		EXPECT_EQ(sync[i].m_unGroupStart, inOrder[i].m_unGroupStart) << i;
		EXPECT_EQ(sync[i].m_unPacketIndex, inOrder[i].m_unIndex) << i;
		EXPECT_EQ(sync[i].m_unFlags, inOrder[i].m_unFlags) << i;
	}
	// Without a sync point the last group goes first, the first one last.
	const std::vector<TestVideoPacket_t> plain = PacketiseH264Frame(ThreeUnits(), false, false, options);
	// Only the order of the groups flips. Packets inside a group stay in ascending order and keep
	// the indices they have in the unreversed frame.
	const std::vector<uint16_t> indices = {5, 2, 3, 4, 1};
	ASSERT_EQ(plain.size(), indices.size());
	for (size_t i = 0; i < plain.size(); ++i)
		EXPECT_EQ(plain[i].m_unPacketIndex, indices[i]) << i;
}

TEST(HostVideoPackets, HeaderIsLittleEndianAndPayloadEncryptsWithPadding)
{
	TestVideoPacket_t packet;
	packet.m_unFlags = 0x29;
	packet.m_unGroupStart = 0x0304;
	packet.m_unPacketIndex = 0x0506;
	packet.m_Payload = {0xAA, 0xBB};
	const std::vector<uint8_t> data = BuildVideoPacketData(0x0102, packet);
	// Seven header bytes come before the payload: the 0x0102 argument, the flags byte, the group
	// start and the packet index. The bytes all differ, so swapped fields or byte order would
	// show.
	const std::vector<uint8_t> expected = {0x02, 0x01, 0x29, 0x04, 0x03, 0x06, 0x05, 0xAA, 0xBB};
	EXPECT_EQ(data, expected);

	const std::vector<uint8_t> token(16, 0x5C);
	// An empty payload, a partial block and an exact block are the edge cases of the padding.
	for (size_t cub : {0u, 12u, 16u})
	{
		std::vector<uint8_t> payload(cub, 0x11);
		ASSERT_TRUE(EncryptVideoPayload(token, &payload));
		// Padding adds 1 to 16 bytes even to a full block: 0 and 12 bytes become 16, and 16 bytes
		// become 32.
		EXPECT_EQ(payload.size(), 16 * (cub / 16 + 1)) << cub;
		// Back with OpenSSL's own padding check.
		EVP_CIPHER_CTX *pCtx = EVP_CIPHER_CTX_new();
		const uint8_t rgubIV[16] = {};
		std::vector<uint8_t> plain(payload.size());
		int n1 = 0, n2 = 0;
		ASSERT_EQ(EVP_DecryptInit_ex(pCtx, EVP_aes_128_cbc(), nullptr, token.data(), rgubIV), 1);
		ASSERT_EQ(EVP_DecryptUpdate(pCtx, plain.data(), &n1, payload.data(), int(payload.size())), 1);
		// The final call fails on bad padding. OpenSSL holds back the last block until here, so a
		// 16-byte payload gives n1 = 16 and n2 = 0, a 12-byte one n1 = 0 and n2 = 12.
		ASSERT_EQ(EVP_DecryptFinal_ex(pCtx, plain.data() + n1, &n2), 1);
		EVP_CIPHER_CTX_free(pCtx);
		plain.resize(size_t(n1 + n2));
		EXPECT_EQ(plain, std::vector<uint8_t>(cub, 0x11));
	}
	std::vector<uint8_t> payload(4);
	EXPECT_FALSE(EncryptVideoPayload(std::vector<uint8_t>(20), &payload)) << "no AES key of 20 bytes";
}

TEST(HostAudio, OpusLayoutAndToneMeasures)
{
	int nStreams = 0, nCoupled = 0;
	uint8_t rgMapping[8] = {};
	ASSERT_TRUE(GetOpusLayout(6, &nStreams, &nCoupled, rgMapping));
	EXPECT_EQ(nStreams, 4);
	EXPECT_EQ(nCoupled, 2);
	// Values 0 to 3 are the left and right halves of the two coupled streams, 4 and 5 the mono
	// streams. So channels 0 and 2 form one pair, 3 and 4 the other, and 1 and 5 stand alone.
	EXPECT_EQ(std::vector<uint8_t>(rgMapping, rgMapping + 6), (std::vector<uint8_t>{0, 4, 1, 2, 3, 5}));
	ASSERT_TRUE(GetOpusLayout(8, &nStreams, &nCoupled, rgMapping));
	EXPECT_EQ(nStreams, 5);
	EXPECT_EQ(nCoupled, 3);
	EXPECT_FALSE(GetOpusLayout(0, &nStreams, &nCoupled, rgMapping));
	EXPECT_FALSE(GetOpusLayout(9, &nStreams, &nCoupled, rgMapping));

	// One second of interleaved stereo. The channels differ in pitch and level, so a measure that
	// ignores the stride or reads the wrong channel fails.
	std::vector<int16_t> stereo(2 * 48000);
	for (size_t i = 0; i < 48000; ++i)
	{
		stereo[2 * i] = int16_t(std::lrint(16384.0 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0)));
		stereo[2 * i + 1] = int16_t(std::lrint(8192.0 * std::sin(2 * M_PI * 250.0 * double(i) / 48000.0)));
	}
	EXPECT_NEAR(ToneFrequency(stereo.data(), 48000, 2, 48000), 1000.0, 0.5);
	EXPECT_NEAR(ToneFrequency(stereo.data() + 1, 48000, 2, 48000), 250.0, 0.5);
	// Levels are relative to full scale: 16384 / 32768 is 0.5, and a sine's RMS is its peak over
	// the square root of 2, about 0.354.
	EXPECT_NEAR(ToneRMS(stereo.data(), 48000, 2), 0.5 / std::sqrt(2.0), 0.001);
	EXPECT_NEAR(ToneRMS(stereo.data() + 1, 48000, 2), 0.25 / std::sqrt(2.0), 0.001);
	// No samples must give exactly 0, not a division by zero.
	EXPECT_EQ(ToneFrequency(stereo.data(), 0, 2, 48000), 0.0);
}
} // namespace
