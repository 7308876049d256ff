/*
 * Encrypts and decrypts with AES-CBC and computes keyed digests on top of OpenSSL's EVP layer.
 * Both cipher directions take the same path: check the arguments, have StartCipher build a
 * context, run the whole blocks through BCipherBlocks, and handle the final block apart in a
 * block_t, because padding is made and removed here. The digest functions drive a CHMACImplT,
 * whose Init, Update and Final must run in that order. Only the fetched algorithm objects outlive
 * a call.
 */
#include "common/crypto.h"
#include "foundation/dbg.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

void *SecureZeroMemory(void *p, size_t cub)
{
	// A null pointer or a zero count makes this a no-op that still returns p.
	if (p && cub)
		explicit_bzero(p, cub);
	return p;
}

// ---------------------------------------------------------------------------------------------
// Algorithm objects are fetched once per process; a failed fetch makes the operations fail.

const EVP_MD *HMACPolicy_MD5::GetMD()
{
	// Initialisation of a local static is thread-safe, so threads arriving together share one
	// fetch. A null result is kept as well: the fetch is not retried, and Init keeps failing.
	static EVP_MD *s_pMD = EVP_MD_fetch(nullptr, "MD5", nullptr);
	return s_pMD;
}

const EVP_MD *HMACPolicy_SHA256::GetMD()
{
	static EVP_MD *s_pMD = EVP_MD_fetch(nullptr, "SHA256", nullptr);
	return s_pMD;
}

// The first call fetches all three ciphers, whatever length it asks for. Null means an unsupported
// length or a failed fetch; StartCipher treats both as failure.
static const EVP_CIPHER *CipherForKeyLength(uint32 cubKey)
{
	static EVP_CIPHER *s_p128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
	static EVP_CIPHER *s_p192 = EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr);
	static EVP_CIPHER *s_p256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
	switch (cubKey)
	{
	case 16:
		return s_p128;
	case 24:
		return s_p192;
	case 32:
		return s_p256;
	default:
		return nullptr;
	}
}

// ---------------------------------------------------------------------------------------------
// CBC over EVP with its padding off: the PKCS#7 block is built here.

namespace
{
struct CipherCtxFree
{
	void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); } // also wipes the key schedule
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> CipherCtxPtr;

// A 16-byte work block that wipes itself.
struct block_t
{
	uint8 rgub[k_nSymmetricBlockSize];
	// Runs on early returns too, so a failed call does not leave the last plaintext block on the
	// stack.
	~block_t() { SecureZeroMemory(rgub, sizeof(rgub)); }
};

// The returned context carries the CBC chain, so successive BCipherBlocks calls on it continue one
// message.
CipherCtxPtr StartCipher(bool bEncrypt, const uint8 *pubKey, uint32 cubKey, const uint8 *pIV)
{
	const EVP_CIPHER *pCipher = CipherForKeyLength(cubKey);
	if (!pCipher)
		return nullptr;
	CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
	// With padding on, a decrypting EVP_CipherUpdate would hold back the last block, and the
	// length check in BCipherBlocks would fail.
	if (!ctx || !EVP_CipherInit_ex2(ctx.get(), pCipher, pubKey, pIV, bEncrypt ? 1 : 0, nullptr) ||
	    !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))
		return nullptr;
	return ctx;
}

// Whole blocks only; EVP takes int lengths, so very large inputs go in slices.
bool BCipherBlocks(EVP_CIPHER_CTX *ctx, uint8 *pubOut, const uint8 *pubIn, size_t cub)
{
	// 1 GiB fits in an int and is a multiple of 16, so no slice boundary splits a block. 2.5 GiB
	// takes three rounds: 1, 1 and 0.5 GiB.
	constexpr size_t k_cubSlice = size_t(1) << 30;
	// A zero cub succeeds without a cipher call; plaintexts shorter than one block rely on this.
	while (cub)
	{
		size_t cubNow = cub < k_cubSlice ? cub : k_cubSlice;
		int cubOut = 0;
		if (!EVP_CipherUpdate(ctx, pubOut, &cubOut, pubIn, int(cubNow)) || size_t(cubOut) != cubNow)
			return false;
		pubOut += cubNow;
		pubIn += cubNow;
		cub -= cubNow;
	}
	return true;
}

// The ranges are half-open: 100..116 and 116..132 only touch and give false, while 100..116 and
// 115..131 give true.
bool BRangesOverlap(const void *pA, size_t cubA, const void *pB, size_t cubB)
{
	uintp a = reinterpret_cast<uintp>(pA), b = reinterpret_cast<uintp>(pB);
	return a < b + cubB && b < a + cubA;
}
} // namespace

bool CCrypto::SymmetricEncryptWithIV(const uint8 *pubPlaintextData, uint32 cubPlaintextData, const uint8 *pIV,
                                     uint32 cubIV, uint8 *pubEncryptedData, uint32 *pcubEncryptedData,
                                     const uint8 *pubKey, uint32 cubKey)
{
	Assert(pubPlaintextData && pIV && pubEncryptedData && pcubEncryptedData && pubKey);
	Assert(cubIV == k_nSymmetricBlockSize);
	Assert(cubKey == k_nSymmetricKeyLen128 || cubKey == k_nSymmetricKeyLen256);
	if (!pubPlaintextData || !pIV || !pubEncryptedData || !pcubEncryptedData || !pubKey)
		return false;
	// The cipher reads 16 bytes through pIV without knowing cubIV, so a shorter IV has to stop
	// here.
	if (cubIV != k_nSymmetricBlockSize)
		return false;

	// A multiple of 16 gets a full block of padding, so the decrypting side always finds a pad
	// count. 20 bytes: tail 4, pad 12, total 32. 32 bytes: tail 0, pad 16, total 48.
	const uint32 cubTail = cubPlaintextData % k_nSymmetricBlockSize;
	const uint32 cubPad = k_nSymmetricBlockSize - cubTail;
	// Added in 64 bits: near UINT32_MAX a 32-bit sum would wrap to a small total and pass the
	// capacity check.
	const uint64 cubTotal = uint64(cubPlaintextData) + cubPad;
	if (cubTotal > UINT32_MAX || cubTotal > *pcubEncryptedData)
		return false;

	CipherCtxPtr ctx = StartCipher(true, pubKey, cubKey, pIV);
	if (!ctx)
		return false;

	// Buffers that overlap at different addresses are encrypted from a copy; the same
	// address needs none, since each block is read before its place is written. An empty
	// plaintext has nothing to copy (an empty copy has no address to read from).
	const uint8 *pubSrc = pubPlaintextData;
	std::vector<uint8> copy;
	if (cubPlaintextData && pubSrc != pubEncryptedData &&
	    BRangesOverlap(pubSrc, cubPlaintextData, pubEncryptedData, size_t(cubTotal)))
	{
		copy.assign(pubSrc, pubSrc + cubPlaintextData);
		pubSrc = copy.data();
	}

	// Last block: the tail bytes and the PKCS#7 padding; taken before the output is written.
	const uint32 cubWhole = cubPlaintextData - cubTail;
	block_t last;
	memcpy(last.rgub, pubSrc + cubWhole, cubTail);
	memset(last.rgub + cubTail, int(cubPad), cubPad);

	// The order matters, since the last block is chained to the ciphertext before it. On failure
	// the output may be partly written, but *pcubEncryptedData is unchanged.
	bool bOK = BCipherBlocks(ctx.get(), pubEncryptedData, pubSrc, cubWhole) &&
	           BCipherBlocks(ctx.get(), pubEncryptedData + cubWhole, last.rgub, k_nSymmetricBlockSize);
	// The vector's destructor frees this plaintext copy without clearing it.
	if (!copy.empty())
		SecureZeroMemory(copy.data(), copy.size());
	if (!bOK)
		return false;
	*pcubEncryptedData = uint32(cubTotal);
	return true;
}

bool CCrypto::SymmetricDecryptWithIV(const uint8 *pubEncryptedData, uint32 cubEncryptedData, const uint8 *pIV,
                                     uint32 cubIV, uint8 *pubPlaintextData, uint32 *pcubPlaintextData,
                                     const uint8 *pubKey, uint32 cubKey, bool bVerifyPaddingBytes)
{
	Assert(pubEncryptedData && pIV && pubPlaintextData && pcubPlaintextData && pubKey);
	Assert(cubKey == k_nSymmetricKeyLen128 || cubKey == k_nSymmetricKeyLen256);
	if (!pubEncryptedData || !pIV || !pubPlaintextData || !pcubPlaintextData || !pubKey)
		return false;
	if (cubIV != k_nSymmetricBlockSize)
		return false;

	const uint32 cubIn = cubEncryptedData;
	const uint32 cubCapacity = *pcubPlaintextData;
	// Only a first bound on the capacity, as the padding is still unknown: 48 input bytes need
	// room for 32 here. The exact length is checked after the padding is read.
	if (cubIn < k_nSymmetricBlockSize || cubIn % k_nSymmetricBlockSize != 0 || cubCapacity < cubIn - k_nSymmetricBlockSize)
		return false;
	// Decryption has no temporary copy: a partly overlapping output would corrupt the input.
	if (pubPlaintextData != pubEncryptedData &&
	    BRangesOverlap(pubEncryptedData, cubIn, pubPlaintextData, cubCapacity < cubIn ? cubCapacity : cubIn))
	{
		AssertMsg(false, "decryption output partly overlaps its input");
		return false;
	}

	CipherCtxPtr ctx = StartCipher(false, pubKey, cubKey, pIV);
	if (!ctx)
		return false;

	const uint32 cubWhole = cubIn - k_nSymmetricBlockSize;
	// Decrypted apart from the output, which may be too short to take the padding bytes.
	block_t last;
	if (!BCipherBlocks(ctx.get(), pubPlaintextData, pubEncryptedData, cubWhole) ||
	    !BCipherBlocks(ctx.get(), last.rgub, pubEncryptedData + cubWhole, k_nSymmetricBlockSize))
		return false;

	const uint32 v = last.rgub[k_nSymmetricBlockSize - 1];
	uint32 cubPad;
	if (bVerifyPaddingBytes)
	{
		// Visit all 16 bytes and decide once, so the time does not tell where a mismatch lies.
		uint32 unBad = ((v - 1u) >> 31) | ((k_nSymmetricBlockSize - v) >> 31); // v == 0 or v > 16
		for (uint32 i = 0; i < k_nSymmetricBlockSize; ++i)
		{
			// Both operands are small, so the top bit of the difference means "less than". For v =
			// 4, i = 12 gives 3 - 4, which wraps, and the byte must equal 4; i = 11 gives 4 - 4 =
			// 0, and the byte is ignored.
			uint32 unInPad = 0u - (((k_nSymmetricBlockSize - 1u - i) - v) >> 31); // all ones when 15 - i < v
			unBad |= (last.rgub[i] ^ v) & unInPad;
		}
		// The output already holds the decrypted whole blocks here, so callers must go by the
		// return value.
		if (unBad)
			return false;
		cubPad = v;
	}
	else
	{
		// Folds the byte into 1..16, so the subtraction below cannot wrap: 5 stays 5, 16 stays 16,
		// 0 becomes 16 and 17 becomes 1.
		cubPad = ((v - 1u) & (k_nSymmetricBlockSize - 1u)) + 1u;
	}

	const uint32 cubPlain = cubIn - cubPad;
	if (cubCapacity < cubPlain)
		return false;
	// A pad of 16 copies nothing: the plaintext ended with the whole blocks.
	memcpy(pubPlaintextData + cubWhole, last.rgub, k_nSymmetricBlockSize - cubPad);
	if (cubCapacity > cubPlain)
		pubPlaintextData[cubPlain] = 0;
	*pcubPlaintextData = cubPlain;
	return true;
}

// ---------------------------------------------------------------------------------------------
// HMAC

namespace
{
void FreeMDCtx(EVP_MD_CTX *&p)
{
	EVP_MD_CTX_free(p); // wipes the hash state
	p = nullptr;
}
} // namespace

template <class TPolicy>
CHMACImplT<TPolicy>::~CHMACImplT()
{
	FreeMDCtx(m_pInner);
	FreeMDCtx(m_pOuter);
}

// Leaves two primed hash states: the inner one takes the message, the outer one the inner digest.
// The contexts are reused, so another Init starts a new message.
template <class TPolicy>
bool CHMACImplT<TPolicy>::Init(const uint8 *pubKey, uint32 cubKey)
{
	const EVP_MD *pMD = TPolicy::GetMD();
	if (!pMD || (!pubKey && cubKey))
		return false;
	if (!m_pInner)
		m_pInner = EVP_MD_CTX_new();
	if (!m_pOuter)
		m_pOuter = EVP_MD_CTX_new();
	if (!m_pInner || !m_pOuter)
		return false;

	// Zero-filled because shorter keys are extended with zeros. A 65-byte key under SHA-256
	// becomes 32 digest bytes and 32 zeros.
	uint8 rgubKeyBlock[k_cubHMACBlock] = {};
	bool bOK = true;
	if (cubKey > k_cubHMACBlock)
		bOK = EVP_Digest(pubKey, cubKey, rgubKeyBlock, nullptr, pMD, nullptr) != 0;
	else if (cubKey)
		memcpy(rgubKeyBlock, pubKey, cubKey);

	uint8 rgubPad[k_cubHMACBlock];
	for (uint32 i = 0; i < k_cubHMACBlock; ++i)
		rgubPad[i] = rgubKeyBlock[i] ^ 0x36;
	// Failures collect in bOK instead of returning, so the wipes below still run.
	bOK = bOK && EVP_DigestInit_ex2(m_pInner, pMD, nullptr) && EVP_DigestUpdate(m_pInner, rgubPad, sizeof(rgubPad));
	for (uint32 i = 0; i < k_cubHMACBlock; ++i)
		rgubPad[i] = rgubKeyBlock[i] ^ 0x5C;
	bOK = bOK && EVP_DigestInit_ex2(m_pOuter, pMD, nullptr) && EVP_DigestUpdate(m_pOuter, rgubPad, sizeof(rgubPad));

	SecureZeroMemory(rgubKeyBlock, sizeof(rgubKeyBlock));
	SecureZeroMemory(rgubPad, sizeof(rgubPad));
	return bOK;
}

// Successive calls between Init and Final hash their pieces as one message.
template <class TPolicy>
bool CHMACImplT<TPolicy>::Update(const uint8 *pubData, uint32 cubData)
{
	if (!m_pInner || (!pubData && cubData))
		return false;
	return EVP_DigestUpdate(m_pInner, pubData, cubData) != 0;
}

// rgubDigest first holds the inner digest and is then overwritten by the result, so its content
// counts only on success. The next message needs a new Init.
template <class TPolicy>
bool CHMACImplT<TPolicy>::Final(uint8 (&rgubDigest)[TPolicy::k_cubDigest])
{
	if (!m_pInner || !m_pOuter)
		return false;
	return EVP_DigestFinal_ex(m_pInner, rgubDigest, nullptr) &&
	       EVP_DigestUpdate(m_pOuter, rgubDigest, TPolicy::k_cubDigest) &&
	       EVP_DigestFinal_ex(m_pOuter, rgubDigest, nullptr);
}

// The member definitions are local to this source, so other sources can link only to these two
// instantiations.
template class CHMACImplT<HMACPolicy_MD5>;
template class CHMACImplT<HMACPolicy_SHA256>;

// The digest passes through a local array, so pOutputDigest stays untouched when a step fails.
template <class TPolicy>
static bool BGenerateHMAC(const uint8 *pubData, uint32 cubData, const uint8 *pubKey, uint32 cubKey,
                          uint8 *pOutputDigest)
{
	CHMACImplT<TPolicy> hmac;
	uint8 rgubDigest[TPolicy::k_cubDigest];
	bool bOK = hmac.Init(pubKey, cubKey) && hmac.Update(pubData, cubData) && hmac.Final(rgubDigest);
	if (bOK)
		memcpy(pOutputDigest, rgubDigest, sizeof(rgubDigest));
	SecureZeroMemory(rgubDigest, sizeof(rgubDigest));
	return bOK;
}

bool CCrypto::GenerateHMACMD5(const uint8 *pubData, uint32 cubData, const uint8 *pubKey, uint32 cubKey,
                              uint8 *pOutputDigest)
{
	Assert(pubData && cubData && pubKey && cubKey && pOutputDigest);
	if (!pubData || !cubData || !pubKey || !cubKey || !pOutputDigest)
		return false;
	return BGenerateHMAC<HMACPolicy_MD5>(pubData, cubData, pubKey, cubKey, pOutputDigest);
}

bool CCrypto::GenerateHMAC256(const uint8 *pubData, uint32 cubData, const uint8 *pubKey, uint32 cubKey,
                              uint8 *pOutputDigest)
{
	Assert(pubData && pubKey && pOutputDigest);
	// Zero lengths pass, but the pointers must still be non-null.
	if (!pubData || !pubKey || !pOutputDigest)
		return false;
	return BGenerateHMAC<HMACPolicy_SHA256>(pubData, cubData, pubKey, cubKey, pOutputDigest);
}
