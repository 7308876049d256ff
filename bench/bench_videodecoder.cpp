// Video decoder costs: the NAL escaping copy on 100 KB frames (random bytes and the
// zero-heavy worst case, both copiers) beside memcpy of the same bytes, and DecodeFrame +
// OnThink per 1 KB packet in order, reordered within groups and encrypted.
#include "common/crypto.h"
#include "streaming/client/streamdecodervideo.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamframe.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace
{
constexpr int32 k_cubFrame = 100 * 1024;

// The fixed seed gives every run the same bytes. In the zero-heavy case about one byte in three is
// 0x01 and the rest are 0x00, so runs such as 00 00 01 are frequent; H.264 requires these to be
// broken up, here as 00 00 03 01.
std::vector<uint8> MakeSource(bool bZeroHeavy)
{
	std::mt19937 rng(42);
	std::vector<uint8> src(k_cubFrame);
	for (uint8 &ub : src)
		ub = bZeroHeavy ? (rng() % 3 == 2 ? 0x01 : 0x00) : uint8(rng());
	return src;
}

void BM_Escape(benchmark::State &state, bool bZeroHeavy, bool bSIMD)
{
	const std::vector<uint8> src = MakeSource(bZeroHeavy);
	// Escaping inserts bytes, so the output can be longer than the source and the buffer is sized
	// by the decoder's own reserve function.
	std::vector<uint8> dst(size_t(CStreamDecoderH264::EscapeReserveSize(k_cubFrame)));
	for (auto _ : state)
	{
		uint8 *pEnd = bSIMD ? CStreamDecoderH264::CopyAndEscapeNALFrom_SIMD(dst.data(), src.data(), k_cubFrame, 0)
		                    : CStreamDecoderH264::CopyAndEscapeNALFrom(dst.data(), src.data(), k_cubFrame, 0);
		benchmark::DoNotOptimize(pEnd);
		benchmark::ClobberMemory();
	}
	// Counts source bytes, not escaped ones, so the rate compares directly with the memcpy
	// benchmark.
	state.SetBytesProcessed(int64_t(state.iterations()) * k_cubFrame);
}

void BM_Memcpy(benchmark::State &state, bool bZeroHeavy)
{
	const std::vector<uint8> src = MakeSource(bZeroHeavy);
	std::vector<uint8> dst(src.size());
	for (auto _ : state)
	{
		memcpy(dst.data(), src.data(), src.size());
		benchmark::DoNotOptimize(dst.data());
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * k_cubFrame);
}

// The captured values are bZeroHeavy, then bSIMD.
BENCHMARK_CAPTURE(BM_Escape, random_plain, false, false);
BENCHMARK_CAPTURE(BM_Escape, random_simd, false, true);
BENCHMARK_CAPTURE(BM_Memcpy, random, false);
BENCHMARK_CAPTURE(BM_Escape, zeroheavy_plain, true, false);
BENCHMARK_CAPTURE(BM_Escape, zeroheavy_simd, true, true);
BENCHMARK_CAPTURE(BM_Memcpy, zeroheavy, true);

class CBenchSession : public IVideoDecoderSession
{
public:
	void RecordVideoFrameComplete(uint16, EStreamFrameResult) override {}
	void RecordVideoFrameEvent(uint16, EStreamFrameEvent, uint32) override {}
	CFastFrameStats *GetVideoFrameStats(uint16) override { return nullptr; }
	void SendVideoDataLost() override { ++m_nLost; }
	const CUtlBuffer &GetAuthToken() override { return m_bufToken; }
	void SendVideoDecoderInfo(const char *, int) override {}
	void ResetVideoDecoder() override {}
	CUtlBuffer m_bufToken;
	int m_nLost = 0;
};

// Adds up the bytes that reach the final decode instead of decoding them, so the timing covers
// packet handling without a codec.
class CBenchDecoder : public CStreamDecoderH264
{
public:
	explicit CBenchDecoder(IVideoDecoderSession *pSession) : CStreamDecoderH264(nullptr, nullptr, pSession) {}
	const char *GetName() override { return "CBenchDecoder"; }
	void FinalDecode(uint16, uint32, IStreamDataBuffers *pBuffers) override { m_cubDecoded += pBuffers->GetTotalSize(); }
	int64 m_cubDecoded = 0;
};

enum EMode
{
	k_EInOrder,
	k_EReordered,
	k_EEncrypted
};

// Frames of nPackets 1 KB packets.
void BM_DecodePackets(benchmark::State &state, EMode eMode)
{
	const int nPackets = int(state.range(0));
	const int32 cubPayload = 1024;
	CBenchSession session;
	const uint8 rgubKey[16] = { 9, 8, 7, 6, 5, 4, 3, 2, 1 };
	session.m_bufToken.Put(rgubKey, sizeof(rgubKey));
	CBenchDecoder decoder(&session);
	std::vector<uint8> payload(cubPayload, 0x5A);
	std::vector<uint8> cipher(cubPayload + 16);
	// Goes in as the capacity of the buffer; after the call it is used as the length of the
	// encrypted body.
	uint32 cubCipher = uint32(cipher.size());
	const uint8 rgubIV[16] = {};
	// Encrypted once, ahead of the loop, so the measured time holds the decoder's work and not the
	// encryption.
	CCrypto::SymmetricEncryptWithIV(payload.data(), uint32(payload.size()), rgubIV, 16, cipher.data(), &cubCipher,
	                                rgubKey, sizeof(rgubKey));
	const std::vector<uint8> &body = eMode == k_EEncrypted ? cipher : payload;
	const size_t cubBody = eMode == k_EEncrypted ? cubCipher : payload.size();

	uint16 unSequence = 0;
	uint16 unFrameID = 0;
	// Builds one packet and feeds it to the decoder. The 7-byte header holds the sequence, flags,
	// group start and index, with 16-bit values low byte first: sequence 258 is stored as 02 01.
	// The sequence follows sending order in every mode, so reordering shows only in the group
	// start and index. The frame number is captured by reference and is read at each call.
	auto send = [&](int iPacket, uint8 unFlags, uint16 unGroupStart, uint16 unIndex) {
		CStreamFrame frame;
		frame.SetMessage(3, k_EStreamDataPacket);
		frame.SetFrame(unFrameID, GetStreamTimestamp());
		frame.Resize(uint32(7 + cubBody));
		uint8 *p = frame.GetFrameData();
		p[0] = uint8(unSequence);
		p[1] = uint8(unSequence >> 8);
		p[2] = unFlags;
		p[3] = uint8(unGroupStart);
		p[4] = uint8(unGroupStart >> 8);
		p[5] = uint8(unIndex);
		p[6] = uint8(unIndex >> 8);
		memcpy(p + 7, body.data(), cubBody);
		++unSequence;
		(void)iPacket;
		decoder.DecodeFrame(frame);
		decoder.OnThink();
	};
	// A synchronisation point first.
	send(0, CStreamDecoderVideo::k_VideoFlagSyncPoint | CStreamDecoderVideo::k_VideoFlagFrameEnd |
	            (eMode == k_EEncrypted ? CStreamDecoderVideo::k_VideoFlagEncrypted : 0),
	     0, 0);
	++unFrameID;

	// Reordered: groups of two packets (indices 2k+1, 2k+2), each pair of groups sent
	// later group first.
	std::vector<int> order;
	for (int i = 0; i < nPackets; ++i)
	{
		const int nGroup = i / 2;
		// Flipping the low bit of the group number swaps neighbouring groups, while i & 1 keeps
		// the order inside a group. Four packets go out as 2, 3, 0, 1. A packet whose swapped
		// place lies beyond the frame keeps its own.
		const int nSwapped = (nGroup ^ 1) * 2 + (i & 1);
		order.push_back(eMode == k_EReordered && nSwapped < nPackets ? nSwapped : i);
	}
	int64 nPacketsDone = 0;
	for (auto _ : state)
	{
		for (int i = 0; i < nPackets; ++i)
		{
			const int iPacket = order[size_t(i)];
			// Marks the highest packet number, not the last one sent: in a reordered frame of
			// four, packet 3 goes out second and carries the frame end flag.
			const bool bLast = iPacket == nPackets - 1;
			uint8 unFlags = bLast ? CStreamDecoderVideo::k_VideoFlagFrameEnd : 0;
			uint16 unGroupStart = 0;
			uint16 unIndex = 0;
			if (eMode == k_EReordered)
			{
				unIndex = uint16(iPacket + 1);
				// Packet 5 gets index 6 and group start 5, the first index of its pair. Packets 0
				// and 1 use group start 0 instead of 1.
				unGroupStart = iPacket < 2 ? 0 : uint16((iPacket & ~1) + 1);
				// The odd packet closes its pair; bLast also closes a group that an odd packet
				// count leaves with one member.
				if ((iPacket & 1) || bLast)
					unFlags |= CStreamDecoderVideo::k_VideoFlagGroupEnd;
			}
			if (eMode == k_EEncrypted)
				unFlags |= CStreamDecoderVideo::k_VideoFlagEncrypted;
			send(iPacket, unFlags, unGroupStart, unIndex);
		}
		// send() thinks once per packet. This loop finishes what is left, so a frame's cost stays
		// in its own iteration.
		while (decoder.OnThink() == 1)
		{
		}
		++unFrameID;
		nPacketsDone += nPackets;
	}
	state.counters["ns_per_packet"] =
		benchmark::Counter(double(nPacketsDone), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
	state.counters["lost"] = session.m_nLost;
	// Stops a run in which nothing reached FinalDecode from passing as a fast result.
	if (decoder.m_cubDecoded == 0)
		state.SkipWithError("nothing decoded");
}

BENCHMARK_CAPTURE(BM_DecodePackets, in_order, k_EInOrder)->Arg(1)->Arg(64)->Arg(512);
// Starts at 4 because a smaller frame has no second full group to swap with.
BENCHMARK_CAPTURE(BM_DecodePackets, reordered, k_EReordered)->Arg(4)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(BM_DecodePackets, encrypted, k_EEncrypted)->Arg(1)->Arg(64)->Arg(512);
} // namespace

BENCHMARK_MAIN();
