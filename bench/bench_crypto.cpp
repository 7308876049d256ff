// Control-message crypto (HMAC-MD5 IV + AES-CBC of 200 bytes) and video-frame decryption,
// through CCrypto and directly through EVP in the same run.
#include "common/crypto.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

// The raw key, 32 bytes for AES-256. Both paths also use it as the HMAC key, so their results are
// comparable.
static const uint8 k_rgubKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                    0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                    0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
constexpr uint32 k_cubControl = 200;
constexpr uint32 k_cubVideoFrame = 64 * 1024;

// Fills the buffer with a fixed pattern, so each run works on the same bytes. The cast wraps at
// 256: index 36 gives 255, index 37 gives 262 - 256 = 6.
static std::vector<uint8> MakeBuffer(size_t cub)
{
	std::vector<uint8> buf(cub);
	for (size_t i = 0; i < cub; ++i)
		buf[i] = uint8(i * 7 + 3);
	return buf;
}

// Direct EVP path with everything reusable made once: cipher context and HMAC context.
struct CDirectEVP
{
	// Members are initialised in the order they are declared, so m_pMac has to stay above
	// m_pMacCtx, which is made from it. The constructor body runs after all four are set.
	EVP_CIPHER_CTX *m_pCipher = EVP_CIPHER_CTX_new();
	EVP_MAC *m_pMac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
	EVP_MAC_CTX *m_pMacCtx = EVP_MAC_CTX_new(m_pMac);
	const EVP_CIPHER *m_pAES = EVP_aes_256_cbc();

	CDirectEVP()
	{
		// The parameter call takes a non-const char pointer, hence the local array; size 0 makes
		// it measure the string itself. The digest is set once here and stays with the context
		// through the later EVP_MAC_init calls.
		char szDigest[] = "MD5";
		OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, szDigest, 0),
		                       OSSL_PARAM_construct_end()};
		EVP_MAC_CTX_set_params(m_pMacCtx, params);
	}
	~CDirectEVP()
	{
		EVP_MAC_CTX_free(m_pMacCtx);
		EVP_MAC_free(m_pMac);
		EVP_CIPHER_CTX_free(m_pCipher);
	}

	// Passing the key to init starts a new MAC on the same context, so calls don't affect each
	// other. pDigest needs room for 16 bytes, the length of an MD5 digest.
	void HmacMD5(const uint8 *pub, size_t cub, uint8 *pDigest)
	{
		size_t cubOut = 0;
		EVP_MAC_init(m_pMacCtx, k_rgubKey, sizeof(k_rgubKey), nullptr);
		EVP_MAC_update(m_pMacCtx, pub, cub);
		EVP_MAC_final(m_pMacCtx, pDigest, &cubOut, 16);
	}

	// Returns the bytes written by update and final together. Encrypting 200 bytes gives 192 from
	// update and 16 from final (8 data, 8 padding), so 208. Decrypting 208 gives 192, as update
	// holds back the last block, then 8 once the padding is off. pubOut needs room for cubIn plus
	// one block.
	int Cipher(bool bEncrypt, const uint8 *pIV, const uint8 *pubIn, int cubIn, uint8 *pubOut)
	{
		int n1 = 0, n2 = 0;
		// Starts the chain again from pIV and sets the key again, so key setup is part of the time
		// of each message.
		EVP_CipherInit_ex2(m_pCipher, m_pAES, k_rgubKey, pIV, bEncrypt ? 1 : 0, nullptr);
		EVP_CipherUpdate(m_pCipher, pubOut, &n1, pubIn, cubIn);
		EVP_CipherFinal_ex(m_pCipher, pubOut + n1, &n2);
		return n1 + n2;
	}
};

static void BM_ControlEncrypt_CCrypto(benchmark::State &state)
{
	const std::vector<uint8> plain = MakeBuffer(k_cubControl);
	std::vector<uint8> out(k_cubControl + 16);
	uint8 rgubIV[16];
	for (auto _ : state)
	{
		// Set again on each pass, because the call gets a pointer to it and may change it.
		uint32 cub = uint32(out.size());
		CCrypto::GenerateHMACMD5(plain.data(), k_cubControl, k_rgubKey, sizeof(k_rgubKey), rgubIV);
		CCrypto::SymmetricEncryptWithIV(plain.data(), k_cubControl, rgubIV, 16, out.data(), &cub, k_rgubKey,
		                                sizeof(k_rgubKey));
		benchmark::DoNotOptimize(out.data());
	}
}

static void BM_ControlEncrypt_EVP(benchmark::State &state)
{
	// Made before the loop, so fetching the MAC and allocating the contexts are not timed.
	CDirectEVP evp;
	const std::vector<uint8> plain = MakeBuffer(k_cubControl);
	std::vector<uint8> out(k_cubControl + 16);
	uint8 rgubIV[16];
	for (auto _ : state)
	{
		evp.HmacMD5(plain.data(), k_cubControl, rgubIV);
		evp.Cipher(true, rgubIV, plain.data(), k_cubControl, out.data());
		benchmark::DoNotOptimize(out.data());
	}
}

// Decrypt with the padding check, then recompute the HMAC of the plaintext and compare with the IV.
static void BM_ControlDecrypt_CCrypto(benchmark::State &state)
{
	const std::vector<uint8> plain = MakeBuffer(k_cubControl);
	std::vector<uint8> cipher(k_cubControl + 16), out(k_cubControl + 16);
	uint8 rgubIV[16], rgubCheck[16];
	uint32 cubCipher = uint32(cipher.size());
	// The message is encrypted once, outside the timed loop. The HMAC of the plaintext serves as
	// the IV, which is what lets the loop check the decrypted text against it.
	CCrypto::GenerateHMACMD5(plain.data(), k_cubControl, k_rgubKey, sizeof(k_rgubKey), rgubIV);
	CCrypto::SymmetricEncryptWithIV(plain.data(), k_cubControl, rgubIV, 16, cipher.data(), &cubCipher, k_rgubKey,
	                                sizeof(k_rgubKey));
	for (auto _ : state)
	{
		uint32 cub = uint32(out.size());
		// The order matters: cub holds the plaintext length only after decryption, and the HMAC
		// runs over that many bytes. A failed step stops the chain before the next one.
		bool bOK = CCrypto::SymmetricDecryptWithIV(cipher.data(), cubCipher, rgubIV, 16, out.data(), &cub, k_rgubKey,
		                                           sizeof(k_rgubKey), true) &&
		           CCrypto::GenerateHMACMD5(out.data(), cub, k_rgubKey, sizeof(k_rgubKey), rgubCheck) &&
		           memcmp(rgubCheck, rgubIV, 16) == 0;
		if (!bOK)
			state.SkipWithError("decryption check failed");
	}
}

static void BM_ControlDecrypt_EVP(benchmark::State &state)
{
	CDirectEVP evp;
	const std::vector<uint8> plain = MakeBuffer(k_cubControl);
	// 232 bytes of output room: decrypting 208 bytes may need up to 208 + 16 = 224.
	std::vector<uint8> cipher(k_cubControl + 16), out(k_cubControl + 32);
	uint8 rgubIV[16], rgubCheck[16];
	evp.HmacMD5(plain.data(), k_cubControl, rgubIV);
	int cubCipher = evp.Cipher(true, rgubIV, plain.data(), k_cubControl, cipher.data());
	for (auto _ : state)
	{
		int cub = evp.Cipher(false, rgubIV, cipher.data(), cubCipher, out.data());
		evp.HmacMD5(out.data(), size_t(cub), rgubCheck);
		if (memcmp(rgubCheck, rgubIV, 16) != 0)
			state.SkipWithError("decryption check failed");
	}
}

static void BM_VideoFrameDecrypt_CCrypto(benchmark::State &state)
{
	static const uint8 k_rgubZeroIV[16] = {};
	// One byte short of 64 KiB, so that padding fits: 65535 bytes plus 1 byte of padding fill the
	// 65536-byte cipher buffer exactly.
	const std::vector<uint8> plain = MakeBuffer(k_cubVideoFrame - 1);
	std::vector<uint8> cipher(k_cubVideoFrame), out(k_cubVideoFrame);
	uint32 cubCipher = uint32(cipher.size());
	CCrypto::SymmetricEncryptWithIV(plain.data(), uint32(plain.size()), k_rgubZeroIV, 16, cipher.data(), &cubCipher,
	                                k_rgubKey, sizeof(k_rgubKey));
	for (auto _ : state)
	{
		uint32 cub = uint32(out.size());
		if (!CCrypto::SymmetricDecryptWithIV(cipher.data(), cubCipher, k_rgubZeroIV, 16, out.data(), &cub, k_rgubKey,
		                                     sizeof(k_rgubKey), true))
			state.SkipWithError("decryption failed");
	}
	state.SetBytesProcessed(int64(state.iterations()) * cubCipher);
}

static void BM_VideoFrameDecrypt_EVP(benchmark::State &state)
{
	static const uint8 k_rgubZeroIV[16] = {};
	CDirectEVP evp;
	const std::vector<uint8> plain = MakeBuffer(k_cubVideoFrame - 1);
	std::vector<uint8> cipher(k_cubVideoFrame), out(k_cubVideoFrame + 16);
	int cubCipher = evp.Cipher(true, k_rgubZeroIV, plain.data(), int(plain.size()), cipher.data());
	for (auto _ : state)
		benchmark::DoNotOptimize(evp.Cipher(false, k_rgubZeroIV, cipher.data(), cubCipher, out.data()));
	// Throughput counts ciphertext bytes, 65536 per pass, as in the CCrypto variant, so the two
	// rates compare directly.
	state.SetBytesProcessed(int64(state.iterations()) * cubCipher);
}

BENCHMARK(BM_ControlEncrypt_CCrypto);
BENCHMARK(BM_ControlEncrypt_EVP);
BENCHMARK(BM_ControlDecrypt_CCrypto);
BENCHMARK(BM_ControlDecrypt_EVP);
BENCHMARK(BM_VideoFrameDecrypt_CCrypto);
BENCHMARK(BM_VideoFrameDecrypt_EVP);
