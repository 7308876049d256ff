#pragma once
// Symmetric operations of the stream protocol: AES-CBC with PKCS#7 padding, HMAC-MD5, HMAC-SHA256.
// Stateless; callable from any thread.
#include "foundation/basetypes.h"

#include <openssl/types.h>

// Writes cub zero bytes at p in a way the compiler cannot drop; returns p.
void *SecureZeroMemory(void *p, size_t cub);

constexpr uint32 k_nSymmetricBlockSize = 16; // AES block, and the only IV size accepted
constexpr uint32 k_nSymmetricKeyLen128 = 16;
constexpr uint32 k_nSymmetricKeyLen256 = 32;
constexpr uint32 k_cubHMACBlock = 64;
constexpr uint32 k_cubMD5Digest = 16;
constexpr uint32 k_cubSHA256Digest = 32;

struct HMACPolicy_MD5
{
	static constexpr uint32 k_cubDigest = k_cubMD5Digest;
	static const EVP_MD *GetMD();
};

struct HMACPolicy_SHA256
{
	static constexpr uint32 k_cubDigest = k_cubSHA256Digest;
	static const EVP_MD *GetMD();
};

// HMAC (RFC 2104, 64-byte block) over a hash policy. Keys over 64 bytes are hashed first.
template <class TPolicy>
class CHMACImplT
{
public:
	CHMACImplT() = default;
	~CHMACImplT();
	CHMACImplT(const CHMACImplT &) = delete;
	CHMACImplT &operator=(const CHMACImplT &) = delete;

	bool Init(const uint8 *pubKey, uint32 cubKey);
	bool Update(const uint8 *pubData, uint32 cubData);
	bool Final(uint8 (&rgubDigest)[TPolicy::k_cubDigest]);

private:
	EVP_MD_CTX *m_pInner = nullptr; // primed with key XOR 0x36
	EVP_MD_CTX *m_pOuter = nullptr; // primed with key XOR 0x5C
};

class CCrypto
{
public:
	// AES-CBC (key of 16, 24 or 32 bytes) with a 16-byte IV; PKCS#7 padding always adds 1..16 bytes.
	// *pcubEncryptedData: in the output capacity, out the bytes written. Input and output may
	// be the same buffer or overlap.
	static bool SymmetricEncryptWithIV(const uint8 *pubPlaintextData, uint32 cubPlaintextData, const uint8 *pIV,
	                                   uint32 cubIV, uint8 *pubEncryptedData, uint32 *pcubEncryptedData,
	                                   const uint8 *pubKey, uint32 cubKey);

	// *pcubPlaintextData: in the output capacity, out the plaintext length (kept on failure).
	// Output is the input buffer itself or does not overlap it. A zero byte follows the
	// plaintext when there is room. bVerifyPaddingBytes checks every padding byte.
	static bool SymmetricDecryptWithIV(const uint8 *pubEncryptedData, uint32 cubEncryptedData, const uint8 *pIV,
	                                   uint32 cubIV, uint8 *pubPlaintextData, uint32 *pcubPlaintextData,
	                                   const uint8 *pubKey, uint32 cubKey, bool bVerifyPaddingBytes = true);

	// pOutputDigest receives 16 bytes; empty data or key fails.
	static bool GenerateHMACMD5(const uint8 *pubData, uint32 cubData, const uint8 *pubKey, uint32 cubKey,
	                            uint8 *pOutputDigest);
	// pOutputDigest receives 32 bytes; empty data and key are allowed.
	static bool GenerateHMAC256(const uint8 *pubData, uint32 cubData, const uint8 *pubKey, uint32 cubKey,
	                            uint8 *pOutputDigest);
};
