#include "usbserver/protocol.h"
#include "usbserver/tcpserver.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <random>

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

TEST(KmusbFraming, DecodeChecksSizesAndBlocks)
{
	std::vector<uint8_t> buffer;
	uint8_t *message = nullptr;
	uint8_t *ok = Message(2, {1, 2, 3});
	EXPECT_EQ(TCPServer_decodeFrame(0, 36, ok, buffer, &message), FRAME_OK);
	EXPECT_EQ(message, ok);
	EXPECT_EQ(TCPServer_decodeFrame(0, 37, ok, buffer, &message), FRAME_MALFORMED); // length field disagrees
	EXPECT_EQ(TCPServer_decodeFrame(0, 32, ok, buffer, &message), FRAME_MALFORMED); // shorter than a header

	std::vector<uint8_t> block(LZ4_compressBound(36));
	int compressed = LZ4_compress_default(reinterpret_cast<const char *>(ok), reinterpret_cast<char *>(block.data()),
		36, static_cast<int>(block.size()));
	ASSERT_GT(compressed, 0);
	EXPECT_EQ(TCPServer_decodeFrame(static_cast<uint32_t>(compressed), 36, block.data(), buffer, &message), FRAME_OK);
	EXPECT_EQ(memcmp(message, ok, 36), 0);
	// Announced larger than the block holds: dropped, not handed on short.
	EXPECT_EQ(TCPServer_decodeFrame(static_cast<uint32_t>(compressed), 40, block.data(), buffer, &message),
		FRAME_MALFORMED);
	uint8_t garbage[4] = {0xFF, 0xFF, 0xFF, 0xFF};
	EXPECT_EQ(TCPServer_decodeFrame(4, 36, garbage, buffer, &message), FRAME_UNDECODABLE);
	Protocol_freeMessage(ok);

	// A block may claim only what LZ4 can expand it to, and a refused claim makes no room.
	std::vector<uint8_t> fresh;
	std::vector<uint8_t> lying(23, 'A');
	lying[0] = 0xF0; // a valid block of 21 literals
	lying[1] = 6;
	EXPECT_EQ(TCPServer_decodeFrame(23, 9437184, lying.data(), fresh, &message), FRAME_MALFORMED);
	EXPECT_LT(fresh.size(), 1u << 20);
	// The best LZ4 does: the largest message of zeros still decodes.
	uint8_t *zeros = Message(7, std::vector<uint8_t>(9437184 - MSG_HEADER_SIZE, 0));
	std::vector<uint8_t> packed(LZ4_compressBound(9437184));
	int packedSize = LZ4_compress_default(reinterpret_cast<const char *>(zeros), reinterpret_cast<char *>(packed.data()),
		9437184, static_cast<int>(packed.size()));
	ASSERT_GT(packedSize, 0);
	EXPECT_EQ(TCPServer_decodeFrame(static_cast<uint32_t>(packedSize), 9437184, packed.data(), fresh, &message),
		FRAME_OK);
	Protocol_freeMessage(zeros);

	uint8_t *original = Message(5, {9, 9});
	uint8_t *copy = Protocol_copyMessage(original);
	EXPECT_EQ(memcmp(copy - FRAME_HEADER_SIZE, original - FRAME_HEADER_SIZE, FRAME_HEADER_SIZE + 35), 0);
	Protocol_freeMessage(original);
	Protocol_freeMessage(copy);
}
} // namespace
