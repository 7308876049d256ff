// Message frame: encryption and decryption of control messages (with the heap allocations
// of each round, ours through operator new and OpenSSL's through its allocator hooks), the
// same work straight on EVP with reused contexts, and the header parse of a data packet.
#include "common/crypto.h"
#include "streaming/common/streamframe.h"
#include "streaming/proto/stream.pb.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Allocation counters

static std::atomic<uint64> s_nNew{0};
static std::atomic<uint64> s_nOpenSSLAlloc{0};

// Out of line, so the compiler does not pair the malloc here with the frees below.
__attribute__((noinline)) static void *CountedAlloc(size_t cub)
{
	s_nNew.fetch_add(1, std::memory_order_relaxed);
	return malloc(cub ? cub : 1);
}
__attribute__((noinline)) static void CountedFree(void *p) { free(p); }

void *operator new(size_t cub)
{
	if (void *p = CountedAlloc(cub))
		return p;
	throw std::bad_alloc();
}
void operator delete(void *p) noexcept { CountedFree(p); }
void operator delete(void *p, size_t) noexcept { CountedFree(p); }

static void *CountingMalloc(size_t cub, const char *, int)
{
	s_nOpenSSLAlloc.fetch_add(1, std::memory_order_relaxed);
	return malloc(cub);
}
static void *CountingRealloc(void *p, size_t cub, const char *, int)
{
	s_nOpenSSLAlloc.fetch_add(1, std::memory_order_relaxed);
	return realloc(p, cub);
}
static void CountingFree(void *p, const char *, int) { free(p); }

// Must run before OpenSSL allocates anything; false leaves its count out.
static const bool s_bOpenSSLHooked = CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree) == 1;

static void ReportAllocations(benchmark::State &state, uint64 nNew0, uint64 nSSL0)
{
	const double nIter = double(state.iterations());
	state.counters["new/op"] = double(s_nNew.load() - nNew0) / nIter;
	state.counters["openssl_alloc/op"] = s_bOpenSSLHooked ? double(s_nOpenSSLAlloc.load() - nSSL0) / nIter : -1;
}

static std::vector<uint8> Pattern(size_t cub, uint8 seed)
{
	std::vector<uint8> v(cub);
	for (size_t i = 0; i < cub; ++i)
		v[i] = uint8(seed + i * 13);
	return v;
}

// ---------------------------------------------------------------------------------------------
// Encrypt + decrypt of one control message body: args are body size and key size.

static void BM_FrameEncryptDecrypt(benchmark::State &state)
{
	const uint32 cubBody = uint32(state.range(0));
	const std::vector<uint8> key = Pattern(size_t(state.range(1)), 0x5A);
	const std::vector<uint8> body = Pattern(cubBody, 1);
	CStreamFrame frame(k_EStreamChannelControl, k_EStreamControlNegotiationSetConfig);
	memcpy(frame.GetWriteArea(cubBody), body.data(), cubBody);

	// Warm: the scratch space and OpenSSL's fetched algorithms exist from here on.
	uint64 unSequence = 0;
	if (!frame.BEncrypt(unSequence, key.data(), uint32(key.size())) ||
	    !frame.BDecrypt(unSequence, key.data(), uint32(key.size())))
	{
		state.SkipWithError("round trip failed");
		return;
	}

	const uint64 nNew0 = s_nNew.load(), nSSL0 = s_nOpenSSLAlloc.load();
	for (auto _ : state)
	{
		++unSequence;
		bool bOK = frame.BEncrypt(unSequence, key.data(), uint32(key.size()));
		bOK = frame.BDecrypt(unSequence, key.data(), uint32(key.size())) && bOK;
		benchmark::DoNotOptimize(bOK);
	}
	ReportAllocations(state, nNew0, nSSL0);
	if (frame.GetFrameDataSize() != cubBody || memcmp(frame.GetFrameData(), body.data(), cubBody) != 0)
		state.SkipWithError("body changed");
	state.SetBytesProcessed(int64(state.iterations()) * cubBody);
}
BENCHMARK(BM_FrameEncryptDecrypt)->ArgsProduct({{8, 64, 512, 1007}, {16, 32}});

// The same work straight on EVP, contexts made once: HMAC-MD5 of P, AES-CBC with EVP's
// padding, decrypt, HMAC again and compare.
static void BM_DirectEVPEncryptDecrypt(benchmark::State &state)
{
	const uint32 cubBody = uint32(state.range(0));
	const std::vector<uint8> key = Pattern(size_t(state.range(1)), 0x5A);
	const EVP_CIPHER *pAES = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
	EVP_CIPHER_CTX *pCipher = EVP_CIPHER_CTX_new();
	EVP_MAC *pMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	EVP_MAC_CTX *pMacCtx = EVP_MAC_CTX_new(pMac);
	char szDigest[] = "MD5";
	OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, szDigest, 0),
	                       OSSL_PARAM_construct_end()};
	EVP_MAC_CTX_set_params(pMacCtx, params);
	auto HMAC = [&](const uint8 *pub, size_t cub, uint8 *pDigest) {
		size_t cubOut = 0;
		EVP_MAC_init(pMacCtx, key.data(), key.size(), nullptr);
		EVP_MAC_update(pMacCtx, pub, cub);
		EVP_MAC_final(pMacCtx, pDigest, &cubOut, 16);
	};

	std::vector<uint8> plain = Pattern(8 + cubBody, 1);
	std::vector<uint8> cipher(16 + plain.size() + 16), back(plain.size() + 16);
	const uint64 nNew0 = s_nNew.load(), nSSL0 = s_nOpenSSLAlloc.load();
	for (auto _ : state)
	{
		int n1 = 0, n2 = 0, m1 = 0, m2 = 0;
		HMAC(plain.data(), plain.size(), cipher.data());
		EVP_CipherInit_ex2(pCipher, pAES, key.data(), cipher.data(), 1, nullptr);
		EVP_CipherUpdate(pCipher, cipher.data() + 16, &n1, plain.data(), int(plain.size()));
		EVP_CipherFinal_ex(pCipher, cipher.data() + 16 + n1, &n2);
		EVP_CipherInit_ex2(pCipher, pAES, key.data(), cipher.data(), 0, nullptr);
		EVP_CipherUpdate(pCipher, back.data(), &m1, cipher.data() + 16, n1 + n2);
		EVP_CipherFinal_ex(pCipher, back.data() + m1, &m2);
		uint8 rgubMAC[16];
		HMAC(back.data(), size_t(m1 + m2), rgubMAC);
		benchmark::DoNotOptimize(CRYPTO_memcmp(rgubMAC, cipher.data(), 16));
	}
	ReportAllocations(state, nNew0, nSSL0);
	state.SetBytesProcessed(int64(state.iterations()) * cubBody);
	EVP_MAC_CTX_free(pMacCtx);
	EVP_MAC_free(pMac);
	EVP_CIPHER_CTX_free(pCipher);
}
BENCHMARK(BM_DirectEVPEncryptDecrypt)->ArgsProduct({{8, 64, 512, 1007}, {16, 32}});

// ---------------------------------------------------------------------------------------------
// Header parse of a received data packet: message byte, 12-byte frame header, body.

static void BM_FrameParseDataPacket(benchmark::State &state)
{
	CStreamPacket *pPacket = CStreamPacket::Create();
	pPacket->Init(k_EStreamPacketTypeUnreliableMessage, 1, 2, k_EStreamChannelDataChannelStart);
	pPacket->SetPayloadSize(1 + 12 + 1000);
	uint8 *pPayload = pPacket->GetPayload();
	pPayload[0] = k_EStreamDataPacket;
	for (int i = 1; i < 13; ++i)
		pPayload[i] = uint8(i * 17);

	CStreamFrame frame;
	const uint64 nNew0 = s_nNew.load(), nSSL0 = s_nOpenSSLAlloc.load();
	for (auto _ : state)
	{
		frame.SetPacket(pPacket);
		benchmark::DoNotOptimize(frame.GetFrameID());
		benchmark::DoNotOptimize(frame.GetFrameDataSize());
	}
	ReportAllocations(state, nNew0, nSSL0);
	if (!frame.BHasFrameHeader())
		state.SkipWithError("no frame header parsed");
	frame.SetPacket(nullptr);
	pPacket->Release();
}
BENCHMARK(BM_FrameParseDataPacket);
