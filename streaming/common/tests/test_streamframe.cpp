/*
 * Checks CStreamFrame from the byte layout up to delivery over a local socket. Small helpers build
 * packets by hand and read frame data back as plain vectors, so expectations are written as
 * literal bytes. The encryption tests compare against a second implementation made from OpenSSL
 * calls, in both directions, so an error shared by BEncrypt and BDecrypt would still show. The
 * last tests run a client and an accepting connection in one process: CFrameReceiver records what
 * its callbacks get, and Pump drives the network until a recorded value appears. Both ends of an
 * encrypted exchange must use the same key and count sequences from the same start.
 */
#include "foundation/tests/assert_watch.h"
#include "streaming/common/streamconnection.h"
#include "streaming/common/streamframe.h"
#include "streaming/proto/stream.pb.h"
#include "testing/logcapture.h"
#include "testing/transporttest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
typedef std::vector<uint8_t> Bytes;

// Common tail of the log line for a refused message. The decryption test compares the line's
// beginning up to and including this text, so different causes of failure must not be worded
// differently before it ends.
const char k_szDropLine[] = "dropped, failed decryption.";

// A received packet: the given channel and payload behind a zeroed header.
CStreamPacket *MakePacket(uint8 unChannel, const Bytes &payload)
{
	// The new packet carries one reference, which passes to the caller; whoever calls this must
	// Release it.
	CStreamPacket *p = CStreamPacket::Create();
	p->Init(k_EStreamPacketTypeReliableMessage, 1, 2, unChannel);
	// Capacity is counted from the start of the header, while SetPayloadSize takes the payload
	// alone, hence the header size is added only here.
	p->EnsureCapacity(STREAM_HEADER_SIZE + int32(payload.size()));
	p->SetPayloadSize(int32(payload.size()));
	// An empty vector may return a null data pointer, which memcpy must not be given even for zero
	// bytes.
	if (!payload.empty())
		memcpy(p->GetPayload(), payload.data(), payload.size());
	return p;
}

// A frame over a fresh packet; the frame holds the only reference.
void Attach(CStreamFrame &frame, uint8 unChannel, const Bytes &payload)
{
	CStreamPacket *p = MakePacket(unChannel, payload);
	frame.SetPacket(p);
	// SetPacket took a reference of its own, so dropping the one from MakePacket leaves the packet
	// alive for as long as the frame holds it.
	p->Release();
}

// The same with a message byte in front of the frame data.
void AttachMessage(CStreamFrame &frame, uint8 unChannel, uint8 unMessage, const Bytes &data)
{
	Bytes payload = {unMessage};
	payload.insert(payload.end(), data.begin(), data.end());
	Attach(frame, unChannel, payload);
}

// Copies the frame data out, so the result stays valid after the frame is encrypted, decrypted or
// resized. A frame without a packet and one with zero bytes of data both give an empty vector; a
// test that must tell them apart has to look at GetPacket.
Bytes FrameData(const CStreamFrame &frame)
{
	const uint8 *p = frame.GetFrameData();
	return p ? Bytes(p, p + frame.GetFrameDataSize()) : Bytes();
}

// Repeatable filler: Pattern(3) is 1, 8, 15. Values wrap at 256, and since the step 7 is odd, no
// value repeats within 256 bytes, which makes shifted or swapped data visible in a comparison.
Bytes Pattern(size_t n, uint8_t seed = 1)
{
	Bytes v(n);
	for (size_t i = 0; i < n; ++i)
		v[i] = uint8_t(seed + i * 7);
	return v;
}

// ---------------------------------------------------------------------------------------------
// Reference encryption with OpenSSL alone: HMAC() and EVP with its own PKCS#7 padding.

const EVP_CIPHER *RefCipher(size_t cubKey)
{
	// Any length other than 16 selects AES-256, which reads 32 key bytes, so callers must pass
	// keys of exactly 16 or 32 bytes.
	return cubKey == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
}

// Builds the plaintext P that gets encrypted: the sequence as eight bytes, lowest first, then the
// body. Sequence 5 becomes 05 followed by seven zero bytes.
Bytes RefPlain(uint64 unSequence, const Bytes &body)
{
	Bytes p;
	for (int i = 0; i < 8; ++i)
		p.push_back(uint8_t(unSequence >> (8 * i)));
	p.insert(p.end(), body.begin(), body.end());
	return p;
}

// IV || AES-CBC(P) with IV = HMAC-MD5(P).
Bytes RefEncryptPlain(const Bytes &key, const Bytes &plain)
{
	uint8_t iv[EVP_MAX_MD_SIZE];
	unsigned int cubIV = 0;
	HMAC(EVP_md5(), key.data(), int(key.size()), plain.data(), plain.size(), iv, &cubIV);
	EXPECT_EQ(cubIV, 16u);
	Bytes out(iv, iv + 16);
	// Leaves one block of slack for the padding, which adds 1 to 16 bytes: 24 bytes of plaintext
	// grow to 32, and 16 also grow to 32. The surplus is cut off below once the real length is
	// known.
	out.resize(16 + plain.size() + 16);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n1 = 0, n2 = 0;
	EXPECT_TRUE(EVP_EncryptInit_ex(ctx, RefCipher(key.size()), nullptr, key.data(), iv));
	EXPECT_TRUE(EVP_EncryptUpdate(ctx, out.data() + 16, &n1, plain.data(), int(plain.size())));
	// The final call writes the last padded block, so it has to continue right after the n1 bytes
	// already produced.
	EXPECT_TRUE(EVP_EncryptFinal_ex(ctx, out.data() + 16 + n1, &n2));
	EVP_CIPHER_CTX_free(ctx);
	out.resize(16 + size_t(n1 + n2));
	return out;
}

// P of an encrypted frame data, or false when the padding or the IV does not hold.
bool RefDecrypt(const Bytes &key, const Bytes &data, Bytes *pPlain)
{
	// The shortest valid input is a 16-byte IV plus one cipher block, because even an empty
	// plaintext is padded to a full block. The check also keeps the subtraction of 16 below from
	// wrapping.
	if (data.size() < 32)
		return false;
	Bytes plain(data.size());
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n1 = 0, n2 = 0;
	// The chain stops at the first failing step. The final step fails when the ciphertext is not a
	// multiple of 16 bytes or the padding is malformed; the context is freed on either outcome
	// before the result is looked at.
	bool bOK = EVP_DecryptInit_ex(ctx, RefCipher(key.size()), nullptr, key.data(), data.data()) &&
	           EVP_DecryptUpdate(ctx, plain.data(), &n1, data.data() + 16, int(data.size() - 16)) &&
	           EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2);
	EVP_CIPHER_CTX_free(ctx);
	if (!bOK)
		return false;
	plain.resize(size_t(n1 + n2));
	uint8_t mac[EVP_MAX_MD_SIZE];
	unsigned int cubMAC = 0;
	// The IV doubles as the authentication code: it is computed again over the decrypted plaintext
	// and must equal the first 16 bytes of the data. The output parameter is written only after
	// this comparison holds.
	HMAC(EVP_md5(), key.data(), int(key.size()), plain.data(), plain.size(), mac, &cubMAC);
	if (cubMAC != 16 || memcmp(mac, data.data(), 16) != 0)
		return false;
	*pPlain = plain;
	return true;
}

class StreamFrame : public CStreamTransportTest
{
};

// ---------------------------------------------------------------------------------------------
// Parsing and building the payload

TEST_F(StreamFrame, ParsesPayloadHeaders)
{
	// Four little-endian fields of 2, 4, 2 and 4 bytes: frame ID 0x1234, timestamp 0x12345678,
	// input mark 0xABCD and input receive timestamp 0x01020304.
	Bytes header12 = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB, 0x04, 0x03, 0x02, 0x01};
	auto Join = [](std::initializer_list<Bytes> parts) {
		Bytes v;
		for (const Bytes &p : parts)
			v.insert(v.end(), p.begin(), p.end());
		return v;
	};
	// The cases fix when the 12 bytes count as a frame header: message 1 on a data channel with at
	// least 12 bytes after the message byte. Otherwise they stay frame data, so 1 + 12 + 9 bytes
	// on channel 1 leave 21, while 1 + 12 + 5 on channel 7 leave 5.
	struct Case_t
	{
		const char *name;
		uint8 channel;
		Bytes payload;
		bool bMessage, bFrameHeader;
		uint8 message;
		uint32 cubData;
	} cases[] = {
	    {"empty payload", 3, {}, false, false, 0, 0},
	    {"data packet, exactly a frame header", 3, Join({{1}, header12}), true, true, 1, 0},
	    {"data packet, one short of a frame header", 3, Join({{1}, Pattern(11)}), true, false, 1, 11},
	    {"data packet with body", 7, Join({{1}, header12, Pattern(5)}), true, true, 1, 5},
	    {"control message 1 never has one", 1, Join({{1}, header12, Pattern(9)}), true, false, 1, 21},
	    {"stats channel", 2, Join({{1}, header12}), true, false, 1, 12},
	    {"data channel, other message", 3, Join({{2}, header12}), true, false, 2, 12},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.name);
		CStreamFrame frame;
		Attach(frame, c.channel, c.payload);
		EXPECT_EQ(frame.GetChannel(), c.channel);
		EXPECT_EQ(frame.BHasMessage(), c.bMessage);
		EXPECT_EQ(frame.BHasFrameHeader(), c.bFrameHeader);
		EXPECT_EQ(frame.GetMessage(), c.message);
		// The size includes the 13 bytes in front of the payload, so the possible results are 13
		// for an empty payload, 14 with a message byte and 26 with a frame header too.
		EXPECT_EQ(frame.GetHeaderSize(), 13 + (c.bMessage ? 1 : 0) + (c.bFrameHeader ? 12 : 0));
		EXPECT_EQ(frame.GetFrameDataSize(), c.cubData);
		EXPECT_EQ(FrameData(frame), Bytes(c.payload.end() - c.cubData, c.payload.end()));
		if (c.bFrameHeader)
		{
			EXPECT_EQ(frame.GetFrameID(), 0x1234);
			EXPECT_EQ(frame.GetFrameTimestamp(), 0x12345678u);
			EXPECT_EQ(frame.GetInputMark(), 0xABCD);
			EXPECT_EQ(frame.GetInputRecvTimestamp(), 0x01020304u);
		}
	}
}

TEST_F(StreamFrame, BuiltPayloadIsLittleEndianAndParsesBack)
{
	CStreamFrame out(k_EStreamChannelDataChannelStart + 2, k_EStreamDataPacket);
	out.SetFrame(0xA1B2, 0xC1D2E3F4);
	out.SetInputRecvTimestamp(0x0A0B0C0D);
	const Bytes body = Pattern(20);
	// Successive write areas follow each other, so the 12 and 8 bytes must end up as one body of
	// 20. Each pointer is used up before the next area is requested.
	memcpy(out.GetWriteArea(12), body.data(), 12);
	memcpy(out.GetWriteArea(8), body.data() + 12, 8);
	ASSERT_TRUE(out.BWritePayloadHeader());

	CStreamPacket *p = out.GetPacket();
	ASSERT_NE(p, nullptr);
	// The message byte comes first, then the frame header with each field lowest byte first. The
	// two zero bytes are the input mark, which this test does not set.
	const Bytes expectHeader = {1, 0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A};
	EXPECT_EQ(Bytes(p->GetPayload(), p->GetPayload() + 13), expectHeader);
	EXPECT_EQ(p->GetPayloadSize(), 13 + 20);

	// Parsing starts from the packet that the first frame still holds, so the count of 2 shows
	// that the second frame added its own reference.
	CStreamFrame in(p);
	EXPECT_EQ(p->GetRefCount(), 2);
	EXPECT_TRUE(in.BHasFrameHeader());
	EXPECT_EQ(in.GetFrameID(), 0xA1B2);
	EXPECT_EQ(in.GetFrameTimestamp(), 0xC1D2E3F4u);
	EXPECT_EQ(in.GetInputRecvTimestamp(), 0x0A0B0C0Du);
	EXPECT_EQ(FrameData(in), body);

	// Header flags are fixed once the body lies in the packet.
	CAssertWatch watch;
	// Both setters must raise one assert and leave the old values in place, which the next checks
	// confirm for channel and frame ID. Changing them now could alter how many header bytes are
	// needed in front of a body already laid down.
	out.SetMessage(1, 1);
	out.SetFrame(1, 1);
	EXPECT_EQ(watch.Get().size(), 2u);
	EXPECT_EQ(out.GetChannel(), k_EStreamChannelDataChannelStart + 2);
	EXPECT_EQ(out.GetFrameID(), 0xA1B2);
}

TEST_F(StreamFrame, PacketReferencesAndOffsets)
{
	// Four bytes after the message byte are too few for a frame header, so all four count as frame
	// data although this is message 1 on a data channel.
	CStreamPacket *p = MakePacket(3, {1, 9, 9, 9, 9});
	{
		// The frames live in an inner scope so that their destructors have run, and given back
		// their references, before the count is expected to be 1 again.
		CStreamFrame a(p);
		a.SetPacket(p); // the same packet again must not free it on the way
		EXPECT_EQ(p->GetRefCount(), 2);
		CStreamFrame b;
		b.SetFrame(a);
		// Assigning a frame to itself must neither lose nor add a reference: the test's own, the
		// one in a and the one in b make 3.
		b.SetFrame(b);
		EXPECT_EQ(p->GetRefCount(), 3);
		EXPECT_EQ(b.GetMessage(), 1);
		EXPECT_EQ(b.GetFrameDataSize(), 4u);

		// An offset beyond the data leaves no frame data rather than a wrapped size.
		b.SetFrameDataOffset(3);
		EXPECT_EQ(FrameData(b), Bytes{9});
		b.SetFrameDataOffset(40);
		EXPECT_EQ(b.GetFrameDataSize(), 0u);
		EXPECT_EQ(b.GetFrameData(), p->GetData() + p->GetDataSize());
		CAssertWatch watch;
		// A negative offset asserts and is replaced by 0 instead of moving the data pointer back
		// into the header.
		b.SetFrameDataOffset(-2);
		EXPECT_EQ(b.GetFrameDataOffset(), 0);
		EXPECT_EQ(watch.Get().size(), 1u);
	}
	EXPECT_EQ(p->GetRefCount(), 1);
	p->Release();

	CStreamFrame empty;
	EXPECT_EQ(empty.GetFrameData(), nullptr);
	EXPECT_EQ(empty.GetFrameDataSize(), 0u);
	EXPECT_FALSE(empty.BWritePayloadHeader());
}

TEST_F(StreamFrame, CursorHelpersStayInsideThePacket)
{
	CStreamFrame frame(1, 9);
	ASSERT_TRUE(frame.Resize(6));
	CStreamPacket *p = frame.GetPacket();
	uint8 *pEnd = p->GetData() + p->GetDataSize();

	CAssertWatch watch;
	// Three bytes remain where four are needed. A refused write must leave the cursor where it
	// was, so the caller can tell that nothing was consumed.
	uint8 *pCursor = pEnd - 3;
	const uint32 u32 = 0x01020304;
	EXPECT_FALSE(frame.Put(pCursor, &u32));
	EXPECT_EQ(pCursor, pEnd - 3);
	const int32 n = -2;
	// The lower bound is checked as well: a cursor one byte ahead of the packet data is refused.
	// Together with the write past the end this gives the two asserts.
	uint8 *pBefore = p->GetData() - 1;
	EXPECT_FALSE(frame.Put(pBefore, &n));
	EXPECT_EQ(watch.Get().size(), 2u);

	// Exactly four bytes remain, the tightest fit that must succeed, and the cursor ends on the
	// end pointer. The two-byte read tried from there later has no room left.
	pCursor = pEnd - 4;
	EXPECT_TRUE(frame.Put(pCursor, &n));
	EXPECT_EQ(pCursor, pEnd);
	const uint8 *pRead = pEnd - 4;
	int32 nBack = 0;
	EXPECT_TRUE(frame.Get(pRead, &nBack));
	EXPECT_EQ(nBack, -2);
	uint16 u16 = 0;
	EXPECT_FALSE(frame.Get(pRead, &u16));
	EXPECT_EQ(pRead, pEnd);

	uint8 rgub[16];
	for (int i = 0; i < 16; ++i)
		rgub[i] = uint8(i);
	pCursor = frame.GetFrameData();
	EXPECT_FALSE(frame.Put(pCursor, &rgub)); // 6 bytes of room only
	ASSERT_TRUE(frame.Resize(16));
	// The cursor is fetched again after the resize rather than reusing the one taken when the
	// frame had 6 bytes.
	pCursor = frame.GetFrameData();
	EXPECT_TRUE(frame.Put(pCursor, &rgub));
	EXPECT_EQ(FrameData(frame), Bytes(rgub, rgub + 16));
}

// ---------------------------------------------------------------------------------------------
// Messages

TEST_F(StreamFrame, PutAndGetMessages)
{
	for (bool bSized : {false, true})
	{
		SCOPED_TRACE(bSized ? "sized" : "unsized");
		CDiscoveryPingRequest ping;
		ping.set_sequence(300);
		ping.set_packet_size_requested(1000);
		CStreamFrame out(k_EStreamChannelDiscovery, k_EStreamDiscoveryPingRequest);
		ASSERT_TRUE(out.Put(ping, bSized));
		const uint32 cubMsg = uint32(ping.ByteSizeLong());
		// The sized form puts a four-byte little-endian count in front of the message, and that
		// count does not include itself.
		ASSERT_EQ(out.GetFrameDataSize(), cubMsg + (bSized ? 4 : 0));
		if (bSized)
		{
			EXPECT_EQ(CStreamPacket::ReadU32(out.GetFrameData()), cubMsg);
		}

		CDiscoveryPingRequest back;
		ASSERT_TRUE(out.Get(back, bSized));
		EXPECT_EQ(back.sequence(), 300u);
		EXPECT_EQ(back.packet_size_requested(), 1000u);

		// An empty message still gets a packet.
		CStreamFrame empty(k_EStreamChannelDiscovery, k_EStreamDiscoveryPingRequest);
		// With no field set the message serializes to zero bytes, so the sized form consists of
		// just a count of 0 and the unsized form has no data at all.
		ASSERT_TRUE(empty.Put(CDiscoveryPingRequest(), bSized));
		EXPECT_NE(empty.GetPacket(), nullptr);
		EXPECT_EQ(FrameData(empty), bSized ? Bytes(4, 0) : Bytes());
	}

	// A message that lacks a required field is written, and refused when read.
	CClientHandshakeMsg handshake;
	CStreamFrame out(k_EStreamChannelControl, k_EStreamControlClientHandshake);
	ASSERT_TRUE(out.Put(handshake, false));
	CLogCapture log;
	EXPECT_FALSE(out.Get(handshake, false));
	EXPECT_EQ(log.Count("Failed to parse k_EStreamControlClientHandshake"), 1);
}

TEST_F(StreamFrame, SizedGetChecksTheCount)
{
	CDiscoveryPingResponse resp;
	resp.set_sequence(7);
	std::string msg;
	ASSERT_TRUE(resp.SerializeToString(&msg));
	// Writes the count independently of how many message bytes follow, which lets a case claim a
	// length that does not match its data.
	auto Sized = [&](uint32 count, size_t cubMsg) {
		Bytes v = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
		v.insert(v.end(), msg.begin(), msg.begin() + cubMsg);
		return v;
	};
	const uint32 n = uint32(msg.size());
	struct Case_t
	{
		const char *name;
		Bytes data;
		bool bOK;
	} cases[] = {
	    {"count equals the bytes after it", Sized(n, n), true},
	    {"count one larger", Sized(n + 1, n), false},
	    {"negative count", Sized(0x80000000u, n), false},
	    {"three bytes", {2, 0, 0}, false},
	    {"count short of the message", Sized(n - 1, n), false}, // the cut message fails to parse
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.name);
		CStreamFrame frame;
		AttachMessage(frame, k_EStreamChannelDiscovery, k_EStreamDiscoveryPingResponse, c.data);
		CLogCapture log;
		CDiscoveryPingResponse back;
		EXPECT_EQ(frame.Get(back, true), c.bOK);
		if (c.bOK)
		{
			EXPECT_EQ(back.sequence(), 7u);
		}
		else
		{
			// A wrong count can be caught by the size check or by the parser that gets the cut
			// message. Either line is accepted, but exactly one of them must appear.
			EXPECT_EQ(log.Count("Invalid message size in k_EStreamDiscoveryPingResponse") +
			              log.Count("Failed to parse k_EStreamDiscoveryPingResponse"),
			          1);
		}
	}
}

// ---------------------------------------------------------------------------------------------
// Encryption

TEST_F(StreamFrame, EncryptionMatchesOpenSSLBothWays)
{
	for (size_t cubKey : {16u, 32u})
	{
		const Bytes key = Pattern(cubKey, 0x40);
		// With the eight sequence bytes in front, these bodies give plaintexts of 8, 16 and 1015
		// bytes: a partial block, an exact block that needs a whole block of padding, and many
		// blocks with a partial end.
		for (size_t cubBody : {0u, 8u, 1007u})
		{
			SCOPED_TRACE("key " + std::to_string(cubKey) + ", body " + std::to_string(cubBody));
			const Bytes body = Pattern(cubBody, uint8_t(cubBody));
			// The eight bytes of the sequence all differ, so a wrong byte order or a truncation to
			// 32 bits would change the plaintext.
			const uint64 unSeq = 0x0102030405060708ull + cubBody;

			// Here -> OpenSSL.
			CStreamFrame out(k_EStreamChannelControl, k_EStreamControlKeepAlive);
			// For the empty body no write area is requested, so BEncrypt also has to work on a
			// frame that was given no data.
			if (cubBody)
				memcpy(out.GetWriteArea(uint32(cubBody)), body.data(), cubBody);
			ASSERT_TRUE(out.BEncrypt(unSeq, key.data(), uint32(cubKey)));
			EXPECT_EQ(out.GetFrameDataSize(), CStreamFrame::GetEncryptedSize(cubBody));
			Bytes plain;
			ASSERT_TRUE(RefDecrypt(key, FrameData(out), &plain));
			EXPECT_EQ(plain, RefPlain(unSeq, body));
			// Deterministic: the reference produces the same bytes.
			EXPECT_EQ(FrameData(out), RefEncryptPlain(key, RefPlain(unSeq, body)));

			// OpenSSL -> here.
			CStreamFrame in;
			AttachMessage(in, k_EStreamChannelControl, k_EStreamControlKeepAlive,
			              RefEncryptPlain(key, RefPlain(unSeq, body)));
			// Decryption must remove the IV, the sequence and the padding, leaving just the body
			// as frame data, and must not touch the message byte, which travels unencrypted.
			ASSERT_TRUE(in.BDecrypt(unSeq, key.data(), uint32(cubKey)));
			EXPECT_EQ(FrameData(in), body);
			EXPECT_EQ(in.GetMessage(), k_EStreamControlKeepAlive);
		}
	}
}

TEST_F(StreamFrame, EncryptedSizeFormula)
{
	// The size is 16 for the IV plus 8 + n rounded up to the next multiple of 16, with at least
	// one byte of padding. For 7 that is 16 + 16 = 32; for 8 the 16 bytes fill a block, so another
	// is added and the result is 48. The pairs 7/8 and 23/24 sit on either side of such a step.
	const std::pair<uint32, uint32> cases[] = {{0, 32}, {7, 32}, {8, 48}, {23, 48}, {24, 64}, {1007, 1040}};
	const Bytes key = Pattern(16);
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.first);
		EXPECT_EQ(CStreamFrame::GetEncryptedSize(c.first), c.second);
		CStreamFrame frame(k_EStreamChannelControl, k_EStreamControlKeepAlive);
		ASSERT_TRUE(frame.Resize(c.first));
		ASSERT_TRUE(frame.BEncrypt(3, key.data(), 16));
		EXPECT_EQ(frame.GetFrameDataSize(), c.second);
	}
}

TEST_F(StreamFrame, EncryptRefusesBadKeysAndLeavesTheBody)
{
	const Bytes body = Pattern(21);
	const Bytes key = Pattern(20);
	CAssertWatch watch;
	// Neither length is an AES key size. The refusal has to come before the body is changed, so
	// the caller still holds the plaintext afterwards.
	for (uint32 cubKey : {0u, 20u})
	{
		CStreamFrame frame(k_EStreamChannelControl, k_EStreamControlKeepAlive);
		memcpy(frame.GetWriteArea(21), body.data(), 21);
		EXPECT_FALSE(frame.BEncrypt(1, key.data(), cubKey));
		EXPECT_EQ(FrameData(frame), body);
	}
}

// Every way a received message can fail is dropped with one and the same line, and the
// caller's expected sequence still takes the genuine message afterwards.
TEST_F(StreamFrame, DecryptFailuresAreDroppedAlike)
{
	const Bytes key = Pattern(32, 0x99);
	const Bytes body = Pattern(40);
	const uint64 unSeq = 5;
	// The plaintext is 8 + 40 = 48 bytes, which pads to 64, so this is 80 bytes with the IV. The
	// cut cases below therefore keep 64, 79, 16 and 15 bytes.
	const Bytes good = RefEncryptPlain(key, RefPlain(unSeq, body));
	auto Flip = [&](size_t i) {
		Bytes v = good;
		v[i] ^= 0x01;
		return v;
	};
	// Each case passes its own expected sequence and key. The last one is encrypted correctly
	// under the right key, so padding and IV both hold, and only a check that the plaintext can
	// contain a sequence will refuse it.
	struct Case_t
	{
		const char *name;
		Bytes data;
		uint64 unExpected;
		Bytes key;
	} cases[] = {
	    {"older sequence (replay)", good, unSeq + 1, key},
	    {"newer sequence", good, unSeq - 1, key},
	    {"flipped IV byte", Flip(3), unSeq, key},
	    {"flipped first cipher byte", Flip(16), unSeq, key},
	    {"flipped last cipher byte", Flip(good.size() - 1), unSeq, key},
	    {"last block cut off", Bytes(good.begin(), good.end() - 16), unSeq, key},
	    {"one byte cut off", Bytes(good.begin(), good.end() - 1), unSeq, key},
	    {"IV only", Bytes(good.begin(), good.begin() + 16), unSeq, key},
	    {"shorter than an IV", Bytes(good.begin(), good.begin() + 15), unSeq, key},
	    {"empty", {}, unSeq, key},
	    {"other key", good, unSeq, Pattern(32, 0x98)},
	    {"authentic but shorter than a sequence", RefEncryptPlain(key, {5, 0, 0, 0}), unSeq, key},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.name);
		CStreamFrame frame;
		AttachMessage(frame, k_EStreamChannelControl, k_EStreamControlKeepAlive, c.data);
		// A fresh capture per case, started after the packet is attached, so the single line
		// expected below comes from BDecrypt.
		CLogCapture log;
		EXPECT_FALSE(frame.BDecrypt(c.unExpected, c.key.data(), uint32(c.key.size())));
		const std::vector<std::string> lines = log.Lines();
		ASSERT_EQ(lines.size(), 1u);
		// Searching backwards from position 0 can match only at the very start, so this is a
		// prefix test; whatever follows the common text is left open.
		EXPECT_EQ(lines[0].rfind("Received packet with expected sequence " + std::to_string(c.unExpected) + ", " +
		                             k_szDropLine,
		                         0),
		          0u)
		    << lines[0];
	}

	// The drops moved nothing: the genuine message still decrypts with the same expectation.
	CStreamFrame frame;
	AttachMessage(frame, k_EStreamChannelControl, k_EStreamControlKeepAlive, good);
	ASSERT_TRUE(frame.BDecrypt(unSeq, key.data(), 32));
	EXPECT_EQ(FrameData(frame), body);
}

TEST_F(StreamFrame, EncryptDecryptRoundTripThroughAPacket)
{
	const Bytes key = Pattern(16, 3);
	CStreamFrame out(k_EStreamChannelControl, k_EStreamControlNegotiationComplete);
	CStreamingServerHandshakeInfo info;
	info.set_mtu(1200);
	ASSERT_TRUE(out.Put(info, false));
	// Taken as a copy before encryption, since BEncrypt replaces the frame data.
	const Bytes plain = FrameData(out);
	ASSERT_TRUE(out.BEncrypt(0, key.data(), 16));
	// The header goes into the packet after encryption, because the second frame learns the
	// message by parsing the payload.
	ASSERT_TRUE(out.BWritePayloadHeader());
	EXPECT_NE(FrameData(out), plain);

	// Both frames now refer to the same packet, so the first one is not read again once the second
	// has decrypted.
	CStreamFrame in(out.GetPacket());
	ASSERT_TRUE(in.BDecrypt(0, key.data(), 16));
	CStreamingServerHandshakeInfo back;
	ASSERT_TRUE(in.Get(back, false));
	EXPECT_EQ(back.mtu(), 1200);
}
// ---------------------------------------------------------------------------------------------
// Over 127.0.0.1

// Keeps what the peer sent: an accepted connection, decrypted control bodies (its own
// receive sequence), sized discovery pings.
class CFrameReceiver : public IStreamConnectionHandler
{
public:
	explicit CFrameReceiver(const Bytes &key) : m_key(key) {}

	void OnStreamAcceptedConnection(CStreamConnection *pConnection) override { m_pAccepted = pConnection; }
	void OnStreamConnected(CStreamConnection *) override { m_bConnected = true; }
	void OnStreamPacket(CStreamConnection *, CStreamPacket *pPacket) override
	{
		CStreamFrame frame(pPacket);
		// Other channels are turned away before decryption is tried. A message that fails to
		// decrypt returns without advancing the sequence, so the next genuine one is still
		// accepted.
		if (frame.GetChannel() != k_EStreamChannelControl ||
		    !frame.BDecrypt(m_unRecvSequence, m_key.data(), uint32(m_key.size())))
			return;
		++m_unRecvSequence;
		m_vecControl.push_back(frame.GetMessage());
		// Cleared so that no field of an earlier message remains. The info and the parsed flag
		// thus describe the latest control message, whatever its type.
		m_Info.Clear();
		m_bInfoParsed = frame.Get(m_Info, false);
	}
	void OnStreamUnconnectedPacket(CStreamConnection *, CStreamPacket *pPacket) override
	{
		CStreamFrame frame(pPacket);
		CDiscoveryPingRequest ping;
		if (frame.GetChannel() == k_EStreamChannelDiscovery && frame.GetMessage() == k_EStreamDiscoveryPingRequest &&
		    frame.Get(ping, true))
			m_vecPings.push_back(ping.sequence());
	}

	Bytes m_key;
	CStreamConnection *m_pAccepted = nullptr;
	bool m_bConnected = false;
	// Sequence expected next. It starts at 0, as the sending test does, and equals the number of
	// control messages decrypted so far.
	uint64 m_unRecvSequence = 0;
	std::vector<uint8> m_vecControl;
	CStreamingServerHandshakeInfo m_Info;
	bool m_bInfoParsed = false;
	std::vector<uint32> m_vecPings;
};

// Holds an accepting server on the loopback address and a handler for each side; the tests create
// the client connection themselves.
class StreamFrameLoopback : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		// Without a network thread, packets move during the passes made by Pump, so the tests can
		// read the receivers' fields without locking.
		StreamSetThreadedNetworkProcessing(false);
		netadr_t adrLocal;
		adrLocal.SetIP(127, 0, 0, 1);
		// Port 0 lets the system choose a free port; the real number is read back from the
		// connection below, which avoids clashes with other programs.
		adrLocal.SetPort(0);
		m_pServer = CStreamConnection::CreateAccepting(adrLocal, &m_Server);
		ASSERT_NE(m_pServer, nullptr);
		m_adrServer = adrLocal;
		m_adrServer.SetPort(m_pServer->GetLocalPort());
	}

	// Network passes on this thread until the condition holds or two seconds pass.
	static bool Pump(const std::function<bool()> &fnDone)
	{
		// A steady clock keeps the time limit unaffected by changes to the system time.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		// The condition is tested before the first pass, so nothing is processed if it already
		// holds. A timeout returns false, which callers must assert on.
		while (!fnDone())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			StreamProcessNetwork();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return true;
	}

	// Must stay declared ahead of the two receivers: members are initialized in declaration order,
	// and both copy this key while being built.
	const Bytes m_key = Pattern(32, 0x21);
	CFrameReceiver m_Server{m_key};
	CFrameReceiver m_Client{m_key};
	CStreamConnection *m_pServer = nullptr;
	netadr_t m_adrServer;
};

TEST_F(StreamFrameLoopback, EncryptedControlFrameReachesThePeer)
{
	CStreamConnection *pClient = CStreamConnection::Create();
	pClient->SetConnectionHandler(&m_Client);
	ASSERT_TRUE(pClient->Connect(m_adrServer));
	// Waits for both sides, since the client's connected callback and the server's accepted
	// callback need not come in the same pass.
	ASSERT_TRUE(Pump([&] { return m_Client.m_bConnected && m_Server.m_pAccepted; }));

	uint64 unSendSequence = 0;
	CStreamFrame frame(k_EStreamChannelControl, k_EStreamControlNegotiationComplete);
	CStreamingServerHandshakeInfo info;
	info.set_mtu(1300);
	ASSERT_TRUE(frame.Put(info, false));
	ASSERT_TRUE(frame.BEncrypt(unSendSequence++, m_key.data(), uint32(m_key.size())));
	// No separate BWritePayloadHeader call is made here; the server can still read the message
	// byte, so Send has to see to the header itself.
	EXPECT_EQ(frame.Send(pClient, true), k_EStreamSendOK);

	ASSERT_TRUE(Pump([&] { return !m_Server.m_vecControl.empty(); }));
	EXPECT_EQ(m_Server.m_vecControl, std::vector<uint8>{k_EStreamControlNegotiationComplete});
	EXPECT_TRUE(m_Server.m_bInfoParsed);
	EXPECT_EQ(m_Server.m_Info.mtu(), 1300);
	EXPECT_EQ(m_Server.m_unRecvSequence, 1u);
}

TEST_F(StreamFrameLoopback, SizedDiscoveryPingSentUnconnected)
{
	// Connect is not called on this connection, so the ping reaches the server through the
	// unconnected callback, which reads it with its size count.
	CStreamConnection *pClient = CStreamConnection::Create();
	pClient->SetConnectionHandler(&m_Client);

	CStreamFrame frame(k_EStreamChannelDiscovery, k_EStreamDiscoveryPingRequest);
	CDiscoveryPingRequest ping;
	ping.set_sequence(41);
	ping.set_packet_size_requested(600);
	ASSERT_TRUE(frame.Put(ping, true));
	EXPECT_EQ(frame.SendUnconnected(pClient, m_adrServer), k_EStreamSendOK);
	ASSERT_TRUE(Pump([&] { return !m_Server.m_vecPings.empty(); }));
	EXPECT_EQ(m_Server.m_vecPings, std::vector<uint32>{41});

	// Without a body or a connection nothing leaves.
	CLogCapture log;
	// Nothing was put into this frame, so it has no packet to send. The second refusal uses a
	// filled frame with a null connection; both frames carry the same message, hence the same log
	// line twice.
	CStreamFrame empty(k_EStreamChannelDiscovery, k_EStreamDiscoveryPingRequest);
	EXPECT_EQ(empty.SendUnconnected(pClient, m_adrServer), k_EStreamSendInvalid);
	EXPECT_EQ(frame.Send(nullptr, true), k_EStreamSendInvalid);
	EXPECT_EQ(log.Count("Nothing sent for k_EStreamDiscoveryPingRequest"), 2);
}
} // namespace
