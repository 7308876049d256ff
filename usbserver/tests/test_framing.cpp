#include "usbserver/protocol.h"
#include "usbserver/tcpserver.h"
#include "usbserver/tests/support/kmusbclient.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <algorithm>
#include <random>
#include <string>

using kmusbtest::KmusbClient;

namespace
{
uint8_t *Message(uint8_t type, const std::vector<uint8_t> &payload)
{
	uint8_t *message = Protocol_allocMessage(type, static_cast<uint32_t>(payload.size()));
	if (!payload.empty())
		memcpy(Protocol_payload(message), payload.data(), payload.size());
	return message;
}

TEST(KmusbFraming, EncodeUsesTheSpareBytesOrOneLz4Block)
{
	std::vector<uint8_t> buffer;
	const uint8_t *frame = nullptr;
	size_t length = 0;

	uint8_t *empty = Message(17, {});
	ASSERT_TRUE(TCPServer_encodeFrame(empty, 384, buffer, &frame, &length));
	EXPECT_EQ(frame, empty - FRAME_HEADER_SIZE); // no copy
	ASSERT_EQ(length, 41u);
	EXPECT_EQ(Protocol_getU32(frame), 0u);
	EXPECT_EQ(Protocol_getU32(frame + 4), 33u);
	EXPECT_EQ(frame[8], 17);
	Protocol_freeMessage(empty);

	uint8_t *zeros = Message(16, std::vector<uint8_t>(352, 0));
	ASSERT_TRUE(TCPServer_encodeFrame(zeros, 384, buffer, &frame, &length));
	uint32_t compressed = Protocol_getU32(frame);
	ASSERT_GT(compressed, 0u);
	EXPECT_EQ(Protocol_getU32(frame + 4), 385u);
	EXPECT_EQ(length, 8u + compressed);
	std::vector<uint8_t> decoded(385);
	ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(frame + 8), reinterpret_cast<char *>(decoded.data()),
				  static_cast<int>(compressed), 385),
		385);
	EXPECT_EQ(memcmp(decoded.data(), zeros, 385), 0);
	// The same message at a higher limit goes out raw.
	ASSERT_TRUE(TCPServer_encodeFrame(zeros, 385, buffer, &frame, &length));
	EXPECT_EQ(Protocol_getU32(frame), 0u);
	Protocol_freeMessage(zeros);

	// Incompressible bytes (no zero header run: a non-zero unused field and words) stay raw.
	std::mt19937 random(3);
	uint8_t *noise = Protocol_allocMessage(16, 1000);
	for (uint32_t i = 1; i < 29; ++i)
		noise[i] = static_cast<uint8_t>(random());
	for (uint32_t i = 0; i < 1000; ++i)
		Protocol_payload(noise)[i] = static_cast<uint8_t>(random());
	ASSERT_TRUE(TCPServer_encodeFrame(noise, 384, buffer, &frame, &length));
	EXPECT_EQ(Protocol_getU32(frame), 0u);
	EXPECT_EQ(length, 8u + 1033u);
	Protocol_freeMessage(noise);
}

// Room given back when the test ends, also after a failed assertion: the pool must not keep
// an idle room that is gone.
struct ScopedRoom : DecodeRoom
{
	~ScopedRoom() { TCPServer_freeDecodeRoom(*this); }
};

// A message of zeros of the given size, and the same as one LZ4 block.
std::vector<uint8_t> Zeros(uint32_t size)
{
	return KmusbClient::BuildMessage(7, std::vector<uint8_t>(size - MSG_HEADER_SIZE, 0), 0, nullptr);
}

std::vector<uint8_t> PackedZeros(uint32_t size)
{
	return KmusbClient::Lz4Block(Zeros(size));
}

TEST(KmusbFraming, DecodedLengthComesFromTheBlockAlone)
{
	std::mt19937 random(5);
	std::vector<uint8_t> noise(70000);
	for (auto &b : noise)
		b = static_cast<uint8_t>(random());
	std::string text;
	while (text.size() < 100000)
		text += "interrupt transfer on endpoint " + std::to_string(text.size() % 977) + "; ";
	for (const auto &bytes : {std::vector<uint8_t>(1, 9), std::vector<uint8_t>(9437184, 0), noise,
			 std::vector<uint8_t>(text.begin(), text.end())})
	{
		std::vector<uint8_t> block = KmusbClient::Lz4Block(bytes);
		ASSERT_FALSE(block.empty());
		EXPECT_EQ(TCPServer_lz4DecodedLength(block.data(), block.size(), 9437184), static_cast<int64_t>(bytes.size()));
		// One byte short of the claim, and the block's last byte cut off.
		EXPECT_EQ(TCPServer_lz4DecodedLength(block.data(), block.size(), bytes.size() - 1), -1);
		EXPECT_EQ(TCPServer_lz4DecodedLength(block.data(), block.size() - 1, 9437184), -1);
	}
	struct
	{
		std::vector<uint8_t> block;
		int64_t length;
	} cases[] = {
		{KmusbClient::LiteralsBlock(37009), 36863},
		{{0x00}, 0},
		{{}, -1},
		{{0x10, 'a', 0x00, 0x00}, -1}, // a match at offset 0
		{{0x10, 'a', 0x02, 0x00}, -1}, // a match reaching before the start
		{{0x10, 'a', 0x01}, -1}, // offset cut short
		{{0x1F, 'a', 0x01, 0x00, 0xFF}, -1}, // match length cut short
		{{0x1F, 'a', 0x01, 0x00, 0xFF, 0x05, 0x00}, 1 + 15 + 255 + 5 + 4},
		{{0xF0, 0xFF}, -1}, // literal length cut short
	};
	for (const auto &c : cases)
		EXPECT_EQ(TCPServer_lz4DecodedLength(c.block.data(), c.block.size(), 9437184), c.length) << c.block.size();
}

TEST(KmusbFraming, DecodeChecksSizesAndBlocks)
{
	ScopedRoom room;
	uint8_t *message = nullptr;
	uint8_t *ok = Message(2, {1, 2, 3});
	EXPECT_EQ(TCPServer_decodeFrame(0, 0, 36, ok, room, &message), FRAME_OK);
	EXPECT_EQ(message, ok);
	EXPECT_EQ(TCPServer_decodeFrame(0, 0, 37, ok, room, &message), FRAME_MALFORMED); // length field disagrees
	EXPECT_EQ(TCPServer_decodeFrame(0, 0, 32, ok, room, &message), FRAME_MALFORMED); // shorter than a header
	EXPECT_EQ(room.capacity, 0u);

	std::vector<uint8_t> block = KmusbClient::Lz4Block(std::vector<uint8_t>(ok, ok + 36));
	ASSERT_FALSE(block.empty());
	uint32_t compressed = static_cast<uint32_t>(block.size());
	EXPECT_EQ(TCPServer_decodeFrame(0, compressed, 36, block.data(), room, &message), FRAME_OK);
	EXPECT_EQ(memcmp(message, ok, 36), 0);
	EXPECT_EQ(message, room.data);
	TCPServer_frameDone(room);
	// Announced larger than the block holds: dropped, not handed on short; smaller: undecodable.
	EXPECT_EQ(TCPServer_decodeFrame(0, compressed, 40, block.data(), room, &message), FRAME_MALFORMED);
	EXPECT_EQ(TCPServer_decodeFrame(0, compressed, 35, block.data(), room, &message), FRAME_UNDECODABLE);
	uint8_t garbage[4] = {0xFF, 0xFF, 0xFF, 0xFF};
	EXPECT_EQ(TCPServer_decodeFrame(0, 4, 36, garbage, room, &message), FRAME_UNDECODABLE);
	TCPServer_freeDecodeRoom(room);
	Protocol_freeMessage(ok);

	// The best LZ4 does: the largest message of zeros still decodes.
	std::vector<uint8_t> packed = PackedZeros(9437184);
	EXPECT_EQ(TCPServer_decodeFrame(0, static_cast<uint32_t>(packed.size()), 9437184, packed.data(), room, &message),
		FRAME_OK);
	EXPECT_EQ(memcmp(message, Zeros(9437184).data(), 9437184), 0);
	TCPServer_freeDecodeRoom(room);

	uint8_t *original = Message(5, {9, 9});
	uint8_t *copy = Protocol_copyMessage(original);
	EXPECT_EQ(memcmp(copy - FRAME_HEADER_SIZE, original - FRAME_HEADER_SIZE, FRAME_HEADER_SIZE + 35), 0);
	Protocol_freeMessage(original);
	Protocol_freeMessage(copy);
}

TEST(KmusbFraming, RoomFollowsWhatTheBlockDecodesToAndIsGivenBack)
{
	ScopedRoom room;
	uint8_t *message = nullptr;
	// Valid blocks of literals only that claim 255 times their length (37008 bytes exactly, and
	// 37009 bytes the largest message, just under): no room is made for the claim. A small
	// claim goes no further than the connection's own room.
	for (size_t length : {37008, 37009, 23})
	{
		std::vector<uint8_t> block = KmusbClient::LiteralsBlock(length);
		ASSERT_EQ(block.size(), length);
		uint32_t claim = static_cast<uint32_t>(std::min<size_t>(length * 255, 9437184));
		EXPECT_EQ(TCPServer_decodeFrame(0, static_cast<uint32_t>(length), claim, block.data(), room, &message),
			FRAME_MALFORMED);
		EXPECT_EQ(room.capacity, claim > DECODE_ROOM_OWN ? 0u : claim);
		EXPECT_EQ(TCPServer_sharedDecodeRoom(), 0u);
		TCPServer_freeDecodeRoom(room);
	}

	// A real large message takes shared room, keeps it for the next frame, and a malformed
	// frame gives it back.
	std::vector<uint8_t> packed = PackedZeros(4u << 20);
	uint32_t compressed = static_cast<uint32_t>(packed.size());
	ASSERT_EQ(TCPServer_decodeFrame(0, compressed, 4u << 20, packed.data(), room, &message), FRAME_OK);
	EXPECT_TRUE(room.shared);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), 4u << 20);
	TCPServer_frameDone(room);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), 4u << 20);
	ASSERT_EQ(TCPServer_decodeFrame(0, compressed, 4u << 20, packed.data(), room, &message), FRAME_OK);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), 4u << 20); // the same room again
	TCPServer_frameDone(room);
	EXPECT_EQ(TCPServer_decodeFrame(0, compressed, (4u << 20) + 1, packed.data(), room, &message), FRAME_MALFORMED);
	TCPServer_freeDecodeRoom(room);
	EXPECT_EQ(room.capacity, 0u);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), 0u);

	// Small messages decode into the connection's own room.
	std::vector<uint8_t> small = PackedZeros(1000);
	ASSERT_EQ(TCPServer_decodeFrame(0, static_cast<uint32_t>(small.size()), 1000, small.data(), room, &message),
		FRAME_OK);
	EXPECT_FALSE(room.shared);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), 0u);
	TCPServer_freeDecodeRoom(room);
}

TEST(KmusbFraming, SharedRoomStaysWithinItsBudget)
{
	std::vector<uint8_t> packed = PackedZeros(9437184);
	uint32_t compressed = static_cast<uint32_t>(packed.size());
	const size_t fits = DECODE_ROOM_SHARED / 9437184;
	ASSERT_GE(fits, 1u);
	// One room more than the budget holds, each idle after its frame: the oldest idle room is
	// taken back for the newest.
	std::vector<ScopedRoom> rooms(fits + 1);
	uint8_t *message = nullptr;
	for (auto &room : rooms)
	{
		ASSERT_EQ(TCPServer_decodeFrame(0, compressed, 9437184, packed.data(), room, &message), FRAME_OK);
		EXPECT_LE(TCPServer_sharedDecodeRoom(), static_cast<size_t>(DECODE_ROOM_SHARED));
		TCPServer_frameDone(room);
	}
	EXPECT_EQ(rooms.front().capacity, 0u);
	EXPECT_EQ(rooms.back().capacity, 9437184u);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), fits * 9437184);
	// The room taken back is made again when its connection needs it (taking the next oldest).
	ASSERT_EQ(TCPServer_decodeFrame(0, compressed, 9437184, packed.data(), rooms.front(), &message), FRAME_OK);
	EXPECT_EQ(rooms[1].capacity, 0u);
	TCPServer_frameDone(rooms.front());

	// Busy rooms are not taken back: with the whole budget in use, a connection that would
	// have to wait and is closing (an unknown id reads as closed) gets no room and leaves the
	// line.
	for (size_t i = 0; i < rooms.size(); ++i)
	{
		if (rooms[i].capacity)
		{
			ASSERT_EQ(TCPServer_decodeFrame(0, compressed, 9437184, packed.data(), rooms[i], &message), FRAME_OK);
		}
	}
	ScopedRoom late;
	EXPECT_EQ(TCPServer_decodeFrame(65000, compressed, 9437184, packed.data(), late, &message), FRAME_NO_ROOM);
	EXPECT_EQ(late.capacity, 0u);
	EXPECT_EQ(TCPServer_decodeRoomWaitersForTest(), 0u);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), fits * 9437184);
	for (auto &room : rooms)
		TCPServer_freeDecodeRoom(room);
	EXPECT_EQ(TCPServer_sharedDecodeRoom(), 0u);
}
} // namespace
