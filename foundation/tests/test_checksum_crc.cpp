/*
 * Checks the CRC-32 and CRC-32C functions against known check values, a bitwise reference, split
 * input and, where the processor has them, its own kernels. k_rgVariants runs the same test bodies
 * over both polynomials. The single-buffer calls return a finished value, while the incremental
 * calls carry a raw running value that the caller starts at all ones and inverts at the end.
 */
#include "foundation/checksum_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

// Bit-at-a-time reference, independent of the tables.
static uint32 BitwiseCRC(uint32 unPoly, const uint8 *p, size_t cub)
{
	uint32 c = 0xFFFFFFFFu;
	for (size_t i = 0; i < cub; ++i)
	{
		c ^= p[i];
		// The low bit leaves first, so unPoly has to be the reflected form of the polynomial.
		for (int bit = 0; bit < 8; ++bit)
			c = (c & 1) ? (c >> 1) ^ unPoly : (c >> 1);
	}
	// With no input this inverts the untouched start value and gives 0, the same result the
	// library calls must give for empty input.
	return ~c;
}

struct CRCVariant
{
	const char *name;
	uint32 unPoly;
	uint32 (*pfnSingle)(const void *, int32);
	void (*pfnIncremental)(uint32 *, const void *, int32);
	uint32 unCheck; // of "123456789"
};

static const CRCVariant k_rgVariants[] = {
	{"CRC-32", 0xEDB88320u, CRC32_ProcessSingleBuffer, CRC32_ProcessBuffer, 0xCBF43926u},
	{"CRC-32C", 0x82F63B78u, CRC32PolyC_ProcessSingleBuffer, CRC32PolyC_ProcessBuffer, 0xE3069283u},
};

TEST(CRC, CheckValuesAndEmptyInput)
{
	for (const CRCVariant &v : k_rgVariants)
	{
		SCOPED_TRACE(v.name);
		EXPECT_EQ(v.pfnSingle("123456789", 9), v.unCheck);
		EXPECT_EQ(v.pfnSingle("123456789", 0), 0u);
		// A negative length counts as empty.
		EXPECT_EQ(v.pfnSingle("123456789", -5), 0u);
		EXPECT_EQ(v.pfnSingle(nullptr, 0), 0u);
	}
}

TEST(CRC, EveryAlignmentAndLengthMatchesBitwiseReference)
{
	// Lengths around the 8-byte groups, plus a longer run.
	const int32 rgLengths[] = {1, 3, 4, 5, 7, 8, 9, 11, 12, 15, 16, 17, 23, 24, 25, 31, 32, 33, 1000};
	std::vector<uint8> storage(1100);
	// Without the i >> 3 term the bytes would repeat every 256; with it, byte 256 differs from
	// byte 0 by 32 * 7 = 224.
	for (size_t i = 0; i < storage.size(); ++i)
		storage[i] = uint8(i * 131 + (i >> 3) * 7 + 0x5A);

	// Start at a 4-aligned address so offsets 0..3 cover every alignment.
	uint8 *pBase = storage.data();
	// At most 3 steps here, 3 more for the offset and 1000 bytes of length stay inside the 1100
	// allocated.
	while (reinterpret_cast<uintp>(pBase) & 3)
		++pBase;

	for (const CRCVariant &v : k_rgVariants)
		for (int nAlign = 0; nAlign < 4; ++nAlign)
			for (int32 nLen : rgLengths)
			{
				const uint8 *p = pBase + nAlign;
				EXPECT_EQ(v.pfnSingle(p, nLen), BitwiseCRC(v.unPoly, p, size_t(nLen)))
				    << v.name << " align " << nAlign << " len " << nLen;
			}
}

TEST(CRC, IncrementalEqualsSingleCall)
{
	std::vector<uint8> data(257);
	for (size_t i = 0; i < data.size(); ++i)
		data[i] = uint8(i ^ 0xA5);
	const int32 nTotal = int32(data.size());

	for (const CRCVariant &v : k_rgVariants)
		for (int32 nSplit : {0, 1, 3, 8, 13, 128, 256, 257})
		{
			// The splits 0 and 257 make one of the two calls empty, which must leave the running
			// value as it was.
			uint32 c = 0xFFFFFFFFu;
			v.pfnIncremental(&c, data.data(), nSplit);
			v.pfnIncremental(&c, data.data() + nSplit, nTotal - nSplit);
			EXPECT_EQ(~c, v.pfnSingle(data.data(), nTotal)) << v.name << " split " << nSplit;
		}
}

TEST(CRC, NullBufferWithLengthLeavesRunningValue)
{
	uint32 c = 0x12345678u;
	CRC32_ProcessBuffer(&c, nullptr, 10);
	EXPECT_EQ(c, 0x12345678u);
	CRC32PolyC_ProcessBuffer(nullptr, "abc", 3); // no running value: nothing to do, no crash
}

// The processor's kernels give the table kernel's results bit for bit: every length up to
// 4096 at every alignment within 16 bytes, from varying running values, and long random
// buffers.
TEST(CRC, HardwareKernelsMatchTheTableKernel)
{
	struct Kernel_t
	{
		const char *pszName;
		PFNCRC32Kernel pfnHW;
		const CRC32Table_t &table;
	};
	const Kernel_t rgKernels[] = {
	    {"CRC-32", CRC32_GetHardwareKernel(), s_rgCRCTable_Standard},
	    {"CRC-32C", CRC32PolyC_GetHardwareKernel(), s_rgCRCTable_Castagnoli},
	};
	std::mt19937 rng(4242);
	// The 64 spare bytes cover the largest offset, 63, together with the largest length, 1 << 20.
	std::vector<uint8> buf((1 << 20) + 64);
	for (uint8 &b : buf)
		b = uint8(rng());
	int nTested = 0;
	for (const Kernel_t &k : rgKernels)
	{
		SCOPED_TRACE(k.pszName);
		if (!k.pfnHW)
			continue;
		++nTested;
		// Both kernels continue from the same random running value, since a kernel must carry on a
		// calculation as well as begin one. The lambda returns a bool so that the assertion sits
		// in the test body and ends the test.
		auto check = [&](size_t nOffset, int32 nLen) {
			const uint32 unStart = uint32(rng());
			uint32 unTable = unStart, unHW = unStart;
			CRC32_ProcessBuffer_Internal_SliceBy4(&unTable, buf.data() + nOffset, nLen, k.table);
			k.pfnHW(&unHW, buf.data() + nOffset, nLen);
			return unTable == unHW;
		};
		for (size_t nAlign = 0; nAlign < 16; ++nAlign)
			for (int32 nLen = 0; nLen <= 4096; ++nLen)
				ASSERT_TRUE(check(nAlign, nLen)) << "align " << nAlign << " len " << nLen;
		for (int i = 0; i < 40; ++i)
		{
			const int32 nLen = int32(rng() % (1u << 20)) + 1;
			const size_t nOffset = rng() % 64;
			ASSERT_TRUE(check(nOffset, nLen)) << "offset " << nOffset << " len " << nLen;
		}
		ASSERT_TRUE(check(0, 1 << 20));
	}
	// The skip returns from the test, so the calls below run only if at least one kernel was
	// compared.
	if (nTested == 0)
		GTEST_SKIP() << "the processor has neither kernel";
	// The public calls use them.
	EXPECT_EQ(CRC32_ProcessSingleBuffer("123456789", 9), 0xCBF43926u);
	EXPECT_EQ(CRC32PolyC_ProcessSingleBuffer("123456789", 9), 0xE3069283u);
}
