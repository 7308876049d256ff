/*
 * Checks CCrypto's AES-CBC encryption and decryption, its HMAC functions and SecureZeroMemory
 * against fixed vectors and against OpenSSL called directly. The Encrypt and Decrypt helpers hand
 * over oversized buffers filled with 0xEE and trim them to the reported length, so a comparison
 * covers both the bytes and their count. The size argument works both ways: it holds the capacity
 * on entry and the bytes produced on success, and the tests expect a refused call to leave it
 * alone.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

typedef std::vector<uint8> Bytes;

// Takes two digits at a time, so "0b0c" gives the bytes 11 and 12. An odd digit at the end is
// dropped, because the loop stops when the second character is the terminator.
static Bytes FromHex(const char *psz)
{
	Bytes out;
	for (; psz[0] && psz[1]; psz += 2)
		out.push_back(uint8(std::stoi(std::string(psz, 2), nullptr, 16)));
	return out;
}

// Leaves out the terminating NUL: "Hi There" gives 8 bytes, the length the HMAC vectors are
// computed over.
static Bytes FromText(const char *psz)
{
	return Bytes(psz, psz + strlen(psz));
}

// Keeps the low eight bits of i * 29 + seed; seed 7 starts 7, 36, 65. As 29 is odd, values repeat
// only after 256 bytes, so swapped or repeated blocks show up in a comparison.
static Bytes Pattern(size_t cub, uint8 seed)
{
	Bytes b(cub);
	for (size_t i = 0; i < cub; ++i)
		b[i] = uint8(i * 29 + seed);
	return b;
}

static const Bytes k_Key128 = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
static const Bytes k_IV = FromHex("000102030405060708090a0b0c0d0e0f");

// Independent reference: EVP with its own PKCS#7 padding switched on.
static Bytes ReferenceEncrypt(const Bytes &plain, const Bytes &key, const Bytes &iv)
{
	// Any key size other than 16 or 24 selects AES-256, which reads 32 bytes from the key, so
	// callers must pass one of the three AES sizes.
	const EVP_CIPHER *pCipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	// Padding adds 1 to 16 bytes, so 16 spare bytes are enough for every input.
	Bytes out(plain.size() + 16);
	int n1 = 0, n2 = 0;
	EVP_EncryptInit_ex(ctx, pCipher, nullptr, key.data(), iv.data());
	EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), int(plain.size()));
	// Final writes the padded last block behind what Update produced. For 17 bytes of input,
	// Update gives 16 and Final 16, 32 in all.
	EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
	EVP_CIPHER_CTX_free(ctx);
	out.resize(size_t(n1 + n2));
	return out;
}

// Raw CBC without padding, to build ciphertexts whose last block holds any bytes we like.
static Bytes RawEncrypt(const Bytes &plain, const Bytes &key, const Bytes &iv)
{
	// The input must be a multiple of 16 bytes and the key 16 bytes long. With padding off, Update
	// puts out each whole block at once and nothing is held back, so no Final call is needed.
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	Bytes out(plain.size());
	int n = 0;
	EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

// Empty inputs still need a real pointer: null fails every operation.
static const uint8 *Ptr(const Bytes &b)
{
	// Static, so the address stays valid after the return. The length passed with it is 0, so the
	// byte's value does not matter.
	static const uint8 s_ub = 0;
	return b.empty() ? &s_ub : b.data();
}

static bool Encrypt(const Bytes &plain, Bytes &out, const Bytes &key = k_Key128, const Bytes &iv = k_IV)
{
	// Padding needs at most 16 of the 32 spare bytes, so capacity is not what makes a call through
	// this helper fail. After a failure the buffer keeps its full size and is not a result.
	out.assign(plain.size() + 32, 0xEE);
	uint32 cub = uint32(out.size());
	bool bOK = CCrypto::SymmetricEncryptWithIV(Ptr(plain), uint32(plain.size()), iv.data(), uint32(iv.size()),
	                                           out.data(), &cub, key.data(), uint32(key.size()));
	if (bOK)
		out.resize(cub);
	return bOK;
}

static bool Decrypt(const Bytes &cipher, Bytes &out, bool bCheck = true, const Bytes &key = k_Key128)
{
	// The plaintext is shorter than the ciphertext, so this always has room. The IV is fixed to
	// k_IV, so it reverses only what was encrypted with the default IV.
	out.assign(cipher.size() + 4, 0xEE);
	uint32 cub = uint32(out.size());
	bool bOK = CCrypto::SymmetricDecryptWithIV(cipher.data(), uint32(cipher.size()), k_IV.data(), 16, out.data(), &cub,
	                                           key.data(), uint32(key.size()), bCheck);
	if (bOK)
		out.resize(cub);
	return bOK;
}

// The rows hold keys of 16, 24 and 32 bytes, so key length alone has to select AES-128, AES-192 or
// AES-256.
TEST(Crypto, NistCbcVectors)
{
	const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
	                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
	struct Case
	{
		const char *key;
		const char *cipher;
	} cases[] = {
		{"2b7e151628aed2a6abf7158809cf4f3c",
		 "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
		 "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
		{"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
		 "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
		 "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
		{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
		 "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
		 "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
	};
	for (const Case &c : cases)
	{
		const Bytes key = FromHex(c.key), expected = FromHex(c.cipher);
		Bytes cipher, back;
		ASSERT_TRUE(Encrypt(plain, cipher, key)) << c.key;
		ASSERT_EQ(cipher.size(), 80u); // a full padding block follows the 64 bytes
		// The vectors are for CBC without padding. A CBC block depends only on itself and the
		// blocks before it, so the added padding block leaves the first 64 bytes unchanged.
		EXPECT_EQ(Bytes(cipher.begin(), cipher.begin() + 64), expected) << c.key;
		ASSERT_TRUE(Decrypt(cipher, back, true, key)) << c.key;
		EXPECT_EQ(back, plain) << c.key;
	}
}

TEST(Crypto, SizesMatchStandardPaddingAndRoundTrip)
{
	// Lengths sit on both sides of block boundaries, where the padding size jumps.
	for (uint32 cub : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 200u})
	{
		const Bytes plain = Pattern(cub, 7);
		Bytes cipher, back;
		ASSERT_TRUE(Encrypt(plain, cipher)) << cub;
		// There is always at least one padding byte: 15 bytes give 16, while 16 bytes give 32, as
		// a whole block of padding is added.
		EXPECT_EQ(cipher.size(), (cub / 16 + 1) * 16) << cub;
		EXPECT_EQ(cipher, ReferenceEncrypt(plain, k_Key128, k_IV)) << cub;
		ASSERT_TRUE(Decrypt(cipher, back)) << cub;
		EXPECT_EQ(back, plain) << cub;

		// Same buffer for input and output, both ways.
		Bytes buf = plain;
		buf.resize(cipher.size() + 1, 0xEE); // never empty
		uint32 cubOut = uint32(buf.size());
		ASSERT_TRUE(CCrypto::SymmetricEncryptWithIV(buf.data(), cub, k_IV.data(), 16, buf.data(), &cubOut,
		                                            k_Key128.data(), 16));
		EXPECT_EQ(Bytes(buf.begin(), buf.begin() + cubOut), cipher) << cub;
		// Encryption replaced cubOut with the ciphertext length, so it is set back to the buffer's
		// capacity before the next call.
		cubOut = uint32(buf.size());
		ASSERT_TRUE(CCrypto::SymmetricDecryptWithIV(buf.data(), uint32(cipher.size()), k_IV.data(), 16, buf.data(),
		                                            &cubOut, k_Key128.data(), 16));
		EXPECT_EQ(Bytes(buf.begin(), buf.begin() + cubOut), plain) << cub;
		// The plaintext is at least one byte shorter than the ciphertext, so index cubOut lies
		// inside the buffer.
		EXPECT_EQ(buf[cubOut], 0) << cub; // zero byte behind the plaintext
	}
}

// Writing block by block from the front would destroy plaintext not yet read when the output
// starts a little later. With input at 32 and output at 33, the first block covers 33 to 48 and
// overwrites byte 48, the first byte of the second input block.
TEST(Crypto, EncryptionHandlesOverlappingBuffers)
{
	// 40 bytes encrypt to 48; an empty plaintext whose address lies inside the output gives one
	// block of padding.
	for (uint32 cub : {40u, 0u})
	{
		const Bytes plain = Pattern(cub, 3);
		const Bytes expected = ReferenceEncrypt(plain, k_Key128, k_IV);
		const uint32 cubExpected = uint32(expected.size());
		// Plaintext at a fixed offset, output moved before and after it.
		for (int nOutOffset : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 96})
		{
			// The furthest output starts at 96 and takes 48 bytes, ending at 144, so 200 bytes
			// hold every case. Offset 32 is encryption in place, and at 96 the buffers are apart.
			Bytes buf(200, 0);
			const int nInOffset = 32;
			std::copy(plain.begin(), plain.end(), buf.begin() + nInOffset);
			// The capacity is exactly the result's size, so handling the overlap may not demand
			// spare room in the output.
			uint32 cubOut = cubExpected;
			ASSERT_TRUE(CCrypto::SymmetricEncryptWithIV(buf.data() + nInOffset, cub, k_IV.data(), 16,
			                                            buf.data() + nOutOffset, &cubOut, k_Key128.data(), 16))
			    << cub << " at " << nOutOffset;
			EXPECT_EQ(cubOut, cubExpected);
			EXPECT_EQ(Bytes(buf.begin() + nOutOffset, buf.begin() + nOutOffset + cubExpected), expected)
			    << cub << " at " << nOutOffset;
		}
	}
}

TEST(Crypto, CapacityAndLengthChecks)
{
	// 20 bytes are padded with 12 to reach 32; the last block holds 4 bytes of text and 12 of
	// padding.
	const Bytes plain = Pattern(20, 1);
	Bytes cipher;
	ASSERT_TRUE(Encrypt(plain, cipher)); // 32 bytes

	// Encryption one byte short: fails, writes nothing, keeps the size.
	Bytes out(31, 0xEE);
	uint32 cubOut = 31;
	EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, k_IV.data(), 16, out.data(), &cubOut,
	                                             k_Key128.data(), 16));
	EXPECT_EQ(cubOut, 31u);
	EXPECT_EQ(out, Bytes(31, 0xEE));

	// A 32-byte ciphertext can hold 16 to 31 bytes of plaintext. A capacity of 15 can therefore be
	// refused at once, whereas 16 and 19 are known to be too small only when the padding reveals
	// 20. Input lengths 0, 15, 17 and 31 are not whole, nonzero numbers of blocks.
	struct Case
	{
		uint32 cubIn;
		uint32 cubCapacity;
		bool bOK;
		uint32 cubPlain;
	} cases[] = {
		{32, 100, true, 20}, {32, 20, true, 20}, // exact room: no zero byte, still fine
		{32, 19, false, 0},  {32, 16, false, 0}, // passes the first size check, fails on the real length
		{32, 15, false, 0},  {0, 100, false, 0}, {15, 100, false, 0}, {17, 100, false, 0}, {31, 100, false, 0},
	};
	for (const Case &c : cases)
	{
		Bytes buf(c.cubCapacity + 1, 0xEE);
		uint32 cub = c.cubCapacity;
		Bytes in = cipher;
		// Keeps at least one byte so that data() is a real pointer; the zero-length row then tests
		// the length and not a null input.
		in.resize(std::max<size_t>(c.cubIn, 1));
		EXPECT_EQ(CCrypto::SymmetricDecryptWithIV(in.data(), c.cubIn, k_IV.data(), 16, buf.data(), &cub,
		                                          k_Key128.data(), 16),
		          c.bOK)
		    << c.cubIn << "/" << c.cubCapacity;
		// A refused call must leave the capacity in place, even when the refusal comes only after
		// the padding was read.
		EXPECT_EQ(cub, c.bOK ? c.cubPlain : c.cubCapacity) << c.cubIn << "/" << c.cubCapacity;
		if (c.bOK)
		{
			EXPECT_EQ(Bytes(buf.begin(), buf.begin() + cub), plain);
		}
	}
}

// With the check on, the last byte must be 1 to 16 and that many final bytes must all equal it.
// With it off, the expected lengths follow the last byte's low four bits, 0 counting as 16: 0x11
// gives 1 and leaves 15 bytes, 0xff gives 15 and leaves 1.
TEST(Crypto, PaddingCheckTable)
{
	struct Case
	{
		const char *lastBlock; // decrypted last block, hex
		bool bOkChecked;
		int nLenUnchecked; // -1: not applicable
	} cases[] = {
		{"00112233445566778899aabbccddee01", true, 15},
		{"10101010101010101010101010101010", true, 0},
		{"00112233445566778899aabbcc030303", true, 13},
		{"00112233445566778899aabbcc020303", false, 13}, // earlier pad byte differs
		{"03112233445566778899aabbccddee10", false, 0},  // claims 16, first byte differs
		{"00112233445566778899aabbccddee00", false, 0},  // 0 counts as 16 unchecked
		{"11111111111111111111111111111111", false, 15}, // 17 counts as 1 unchecked
		{"00112233445566778899aabbccddeeff", false, 1},  // 255 counts as 15 unchecked
	};
	for (const Case &c : cases)
	{
		// Encrypted unpadded under the key and IV that Decrypt uses, so decryption yields exactly
		// this block and its final bytes are taken as the padding.
		const Bytes cipher = RawEncrypt(FromHex(c.lastBlock), k_Key128, k_IV);
		Bytes out;
		EXPECT_EQ(Decrypt(cipher, out, true), c.bOkChecked) << c.lastBlock;
		ASSERT_TRUE(Decrypt(cipher, out, false)) << c.lastBlock;
		EXPECT_EQ(int(out.size()), c.nLenUnchecked) << c.lastBlock;
		const Bytes block = FromHex(c.lastBlock);
		EXPECT_EQ(out, Bytes(block.begin(), block.begin() + c.nLenUnchecked));
	}
}

TEST(Crypto, BadArgumentsFail)
{
	const Bytes plain = Pattern(20, 9);
	Bytes cipher;
	ASSERT_TRUE(Encrypt(plain, cipher));
	// 64 bytes are ample for either result, so the argument under test is the only ground for
	// refusal.
	Bytes out(64);
	uint32 cub = 64;
	const uint8 *k = k_Key128.data();
	const uint8 *iv = k_IV.data();
	uint8 rgubDigest[32];

	// IV of any length but 16, and key lengths AES does not take.
	for (uint32 cubIV : {0u, 8u, 15u, 17u, 32u})
	{
		// Holds 32 real bytes, so even the longest IV length stays within the buffer.
		Bytes longIV(32, 1);
		EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, longIV.data(), cubIV, out.data(), &cub, k, 16));
		EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(cipher.data(), 32, longIV.data(), cubIV, out.data(), &cub, k, 16));
	}
	Bytes longKey(40, 1);
	for (uint32 cubKey : {0u, 8u, 15u, 20u, 33u, 40u})
	{
		EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, iv, 16, out.data(), &cub, longKey.data(), cubKey));
		EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(cipher.data(), 32, iv, 16, out.data(), &cub, longKey.data(), cubKey));
	}
	// The loops share cub without resetting it. Still 64 here means that no refused call lowered
	// it and made a later one fail for lack of room.
	EXPECT_EQ(cub, 64u);

	// Every null pointer.
	EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(nullptr, 20, iv, 16, out.data(), &cub, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, nullptr, 16, out.data(), &cub, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, iv, 16, nullptr, &cub, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, iv, 16, out.data(), nullptr, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricEncryptWithIV(plain.data(), 20, iv, 16, out.data(), &cub, nullptr, 16));
	EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(nullptr, 32, iv, 16, out.data(), &cub, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(cipher.data(), 32, nullptr, 16, out.data(), &cub, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(cipher.data(), 32, iv, 16, nullptr, &cub, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(cipher.data(), 32, iv, 16, out.data(), nullptr, k, 16));
	EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(cipher.data(), 32, iv, 16, out.data(), &cub, nullptr, 16));
	EXPECT_FALSE(CCrypto::GenerateHMACMD5(nullptr, 4, k, 16, rgubDigest));
	EXPECT_FALSE(CCrypto::GenerateHMACMD5(plain.data(), 4, nullptr, 16, rgubDigest));
	EXPECT_FALSE(CCrypto::GenerateHMACMD5(plain.data(), 4, k, 16, nullptr));
	EXPECT_FALSE(CCrypto::GenerateHMAC256(nullptr, 4, k, 16, rgubDigest));
	EXPECT_FALSE(CCrypto::GenerateHMAC256(plain.data(), 4, nullptr, 16, rgubDigest));
	EXPECT_FALSE(CCrypto::GenerateHMAC256(plain.data(), 4, k, 16, nullptr));

	// Decryption into a buffer that partly overlaps the input is refused, not corrupted.
	Bytes buf(100);
	// The ciphertext covers bytes 16 to 47 and the output would start at 8, so the two ranges
	// overlap without being equal. Decryption accepts the same address for both, but not this.
	memcpy(buf.data() + 16, cipher.data(), 32);
	cub = 32;
	EXPECT_FALSE(CCrypto::SymmetricDecryptWithIV(buf.data() + 16, 32, iv, 16, buf.data() + 8, &cub, k, 16));
	EXPECT_EQ(cub, 32u);
}

// RFC 2202 (HMAC-MD5) and RFC 4231 (HMAC-SHA256).
struct HMACCase
{
	bool bSHA256;
	const char *key; // hex, or "aa*N" for N bytes of 0xaa
	const char *data;
	bool bDataHex;
	// Hex; its length also sets how many bytes are compared: 32 digits for the 16 bytes of MD5, 64
	// for the 32 of SHA-256.
	const char *digest;
};

// The star cannot occur in hex, so the prefix is unambiguous: "aa*80" becomes 80 bytes of 0xaa,
// and everything else goes through FromHex.
static Bytes CaseKey(const char *psz)
{
	if (strncmp(psz, "aa*", 3) == 0)
		return Bytes(size_t(atoi(psz + 3)), 0xaa);
	return FromHex(psz);
}

// The keys of 80 and 131 bytes exceed the 64-byte block of both hashes, so HMAC must hash them
// before use.
TEST(Crypto, HmacRfcVectors)
{
	const HMACCase cases[] = {
		{false, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", false, "9294727a3638bb1c13f48ef8158bfc9d"},
		{false, "4a656665", "what do ya want for nothing?", false, "750c783e6ab0b503eaa86e310a5db738"},
		{false, "aa*16", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
		 true, "56be34521d144c88dbb8c733f0e8b3f6"},
		{false, "0102030405060708090a0b0c0d0e0f10111213141516171819",
		 "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", true,
		 "697eaf0aca3a3aea3a75164746ffaa79"},
		{false, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation", false, "56461ef2342edc00f9bab995690efd4c"},
		{false, "aa*80", "Test Using Larger Than Block-Size Key - Hash Key First", false, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
		{false, "aa*80", "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", false,
		 "6f630fad67cda0ee1fb1f562db3aa53e"},
		{true, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There", false,
		 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
		{true, "4a656665", "what do ya want for nothing?", false,
		 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
		{true, "aa*20", "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
		 true, "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
		{true, "0102030405060708090a0b0c0d0e0f10111213141516171819",
		 "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", true,
		 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
		{true, "aa*131", "Test Using Larger Than Block-Size Key - Hash Key First", false,
		 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
		{true, "aa*131",
		 "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
		 "hashed before being used by the HMAC algorithm.",
		 false, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
	};
	for (const HMACCase &c : cases)
	{
		const Bytes key = CaseKey(c.key), data = c.bDataHex ? FromHex(c.data) : FromText(c.data);
		const Bytes expected = FromHex(c.digest);
		uint8 rgub[32];
		// Both functions have the same signature, so one call serves both digests; rgub is sized
		// for the longer one.
		auto pfn = c.bSHA256 ? CCrypto::GenerateHMAC256 : CCrypto::GenerateHMACMD5;
		ASSERT_TRUE(pfn(data.data(), uint32(data.size()), key.data(), uint32(key.size()), rgub)) << c.data;
		EXPECT_EQ(Bytes(rgub, rgub + expected.size()), expected) << c.data;
	}
}

TEST(Crypto, HmacKeyBlockBoundaryAndEmptyInputs)
{
	// Keys around the 64-byte block against the library's own HMAC.
	const Bytes data = Pattern(100, 5);
	// HMAC fills keys of up to 64 bytes with zeros and replaces longer ones by their hash. 63 and
	// 64 fall on one side of that rule, 65 and 200 on the other.
	for (size_t cubKey : {1u, 63u, 64u, 65u, 200u})
	{
		const Bytes key = Pattern(cubKey, 11);
		uint8 rgubMD5[16], rgubSHA[32], rgubRef[32];
		unsigned int cubRef = 0;
		ASSERT_TRUE(CCrypto::GenerateHMACMD5(data.data(), 100, key.data(), uint32(cubKey), rgubMD5));
		HMAC(EVP_md5(), key.data(), int(cubKey), data.data(), 100, rgubRef, &cubRef);
		EXPECT_EQ(Bytes(rgubMD5, rgubMD5 + 16), Bytes(rgubRef, rgubRef + 16)) << cubKey;
		ASSERT_TRUE(CCrypto::GenerateHMAC256(data.data(), 100, key.data(), uint32(cubKey), rgubSHA));
		HMAC(EVP_sha256(), key.data(), int(cubKey), data.data(), 100, rgubRef, &cubRef);
		EXPECT_EQ(Bytes(rgubSHA, rgubSHA + 32), Bytes(rgubRef, rgubRef + 32)) << cubKey;
	}

	uint8 rgub[32];
	memset(rgub, 0xEE, sizeof(rgub));
	// The pointers are valid here, so the zero length alone causes the refusal. The MD5 function
	// rejects empty data and an empty key and leaves the output as it was; the SHA-256 function
	// below accepts both at once.
	EXPECT_FALSE(CCrypto::GenerateHMACMD5(data.data(), 0, data.data(), 16, rgub));
	EXPECT_FALSE(CCrypto::GenerateHMACMD5(data.data(), 16, data.data(), 0, rgub));
	EXPECT_EQ(rgub[0], 0xEE);
	ASSERT_TRUE(CCrypto::GenerateHMAC256(data.data(), 0, data.data(), 0, rgub));
	uint8 rgubRef[32];
	unsigned int cubRef = 0;
	HMAC(EVP_sha256(), data.data(), 0, data.data(), 0, rgubRef, &cubRef);
	EXPECT_EQ(Bytes(rgub, rgub + 32), Bytes(rgubRef, rgubRef + 32));
}

TEST(Crypto, SecureZeroMemoryClearsAndReturnsPointer)
{
	uint8 rgub[40];
	memset(rgub, 0x5A, sizeof(rgub));
	// Clears bytes 4 to 35 of 40. The 0x5A bytes at 3 and 36 border the range and show a write
	// that starts early or ends late.
	EXPECT_EQ(SecureZeroMemory(rgub + 4, 32), rgub + 4);
	EXPECT_EQ(rgub[3], 0x5A);
	EXPECT_EQ(Bytes(rgub + 4, rgub + 36), Bytes(32, 0));
	EXPECT_EQ(rgub[36], 0x5A);
	EXPECT_EQ(SecureZeroMemory(nullptr, 0), nullptr);
}
