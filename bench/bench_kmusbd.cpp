// kmusbd framing: encode and decode of one message with and without LZ4, beside bare LZ4
// calls and memcpy of the same bytes. Payloads of zeros (compressible) and random bytes.
#include "usbserver/protocol.h"
#include "usbserver/tcpserver.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
constexpr uint32_t kNoCompression = 0xFFFFFFFFu;

uint8_t *MakeMessage(uint32_t payload, bool random)
{
	uint8_t *message = Protocol_allocMessage(18, payload);
	if (random)
	{
		std::mt19937 generator(42);
		for (uint32_t i = 0; i < payload; ++i)
			Protocol_payload(message)[i] = static_cast<uint8_t>(generator());
	}
	return message;
}

void SetBytes(benchmark::State &state, size_t bytes)
{
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// Encode then decode, as the send and receive threads do; limit 384 compresses, the
// maximum limit sends raw.
void BM_FrameRoundTrip(benchmark::State &state, bool compress, bool random)
{
	uint32_t payload = static_cast<uint32_t>(state.range(0));
	uint8_t *message = MakeMessage(payload, random);
	std::vector<uint8_t> compressBuffer;
	DecodeRoom room;
	std::vector<uint8_t> receiveBuffer(payload + MSG_HEADER_SIZE + FRAME_HEADER_SIZE);
	for (auto _ : state)
	{
		const uint8_t *frame = nullptr;
		size_t length = 0;
		TCPServer_encodeFrame(message, compress ? 384 : kNoCompression, compressBuffer, &frame, &length);
		// The receive side reads the body into its own buffer.
		memcpy(receiveBuffer.data(), frame + FRAME_HEADER_SIZE, length - FRAME_HEADER_SIZE);
		uint8_t *decoded = nullptr;
		FrameDecodeResult result = TCPServer_decodeFrame(0, Protocol_getU32(frame), Protocol_getU32(frame + 4),
			receiveBuffer.data(), room, &decoded);
		benchmark::DoNotOptimize(result);
		benchmark::DoNotOptimize(decoded);
		TCPServer_frameDone(room);
	}
	TCPServer_freeDecodeRoom(room);
	SetBytes(state, payload + MSG_HEADER_SIZE);
	Protocol_freeMessage(message);
}

// Anchor: the same bytes through the bare LZ4 calls (compress, then decompress).
void BM_Lz4Anchor(benchmark::State &state, bool random)
{
	uint32_t payload = static_cast<uint32_t>(state.range(0));
	uint8_t *message = MakeMessage(payload, random);
	int size = static_cast<int>(payload + MSG_HEADER_SIZE);
	std::vector<char> block(static_cast<size_t>(size) + FRAME_HEADER_SIZE);
	std::vector<char> out(static_cast<size_t>(size));
	std::vector<char> received(static_cast<size_t>(size));
	for (auto _ : state)
	{
		int compressed = LZ4_compress_default(reinterpret_cast<const char *>(message), block.data(), size, size);
		const char *body = reinterpret_cast<const char *>(message);
		int bodySize = size;
		if (compressed > 0)
		{
			body = block.data();
			bodySize = compressed;
		}
		memcpy(received.data(), body, static_cast<size_t>(bodySize));
		if (compressed > 0)
			benchmark::DoNotOptimize(LZ4_decompress_safe(received.data(), out.data(), compressed, size));
		benchmark::ClobberMemory();
	}
	SetBytes(state, static_cast<size_t>(size));
	Protocol_freeMessage(message);
}

// Anchor: memcpy of the message, as a raw frame costs at the least.
void BM_MemcpyAnchor(benchmark::State &state)
{
	size_t size = static_cast<size_t>(state.range(0)) + MSG_HEADER_SIZE;
	std::vector<uint8_t> from(size, 1);
	std::vector<uint8_t> to(size);
	for (auto _ : state)
	{
		memcpy(to.data(), from.data(), size);
		benchmark::ClobberMemory();
	}
	SetBytes(state, size);
}

void Sizes(benchmark::internal::Benchmark *b)
{
	for (int64_t size : {0, 352, 4096, 65536, 1 << 20})
		b->Arg(size);
}
} // namespace

BENCHMARK_CAPTURE(BM_FrameRoundTrip, lz4_zeros, true, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_FrameRoundTrip, lz4_random, true, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_FrameRoundTrip, raw_zeros, false, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_FrameRoundTrip, raw_random, false, true)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Lz4Anchor, zeros, false)->Apply(Sizes);
BENCHMARK_CAPTURE(BM_Lz4Anchor, random, true)->Apply(Sizes);
BENCHMARK(BM_MemcpyAnchor)->Apply(Sizes);
