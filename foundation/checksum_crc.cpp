/*
 * Computes CRC-32 and CRC-32C, using a hardware kernel for either polynomial where the processor
 * supports one. The table kernel works everywhere; on x86, CRC-32 can be folded with carry-less
 * multiplication and CRC-32C can run the crc32 instruction over three interleaved streams. The
 * choice is made once, on the first call to Kernels, and the public functions forward through the
 * chosen pointers. Kernels take and leave the register uncomplemented, so a buffer can be fed in
 * pieces; the single-buffer functions add the start value and the final complement.
 */
#include "foundation/checksum_crc.h"
#include "foundation/byteorder.h"
#include "foundation/dbg.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Row 0 is the reflected CRC of each single byte; row k advances row k-1 by one more zero byte.
static constexpr CRC32Table_t BuildCRCTable(uint32 unPoly)
{
	CRC32Table_t t{};
	for (uint32 i = 0; i < 256; ++i)
	{
		uint32 c = i;
		for (int bit = 0; bit < 8; ++bit)
			c = (c & 1) ? (c >> 1) ^ unPoly : (c >> 1);
		t.rg[0][i] = c;
	}
	for (int k = 1; k < 4; ++k)
		for (uint32 i = 0; i < 256; ++i)
			t.rg[k][i] = (t.rg[k - 1][i] >> 8) ^ t.rg[0][t.rg[k - 1][i] & 0xFF];
	return t;
}

// Built by the compiler; read-only data, no start-up work.
constinit const CRC32Table_t s_rgCRCTable_Standard = BuildCRCTable(0xEDB88320u);
constinit const CRC32Table_t s_rgCRCTable_Castagnoli = BuildCRCTable(0x82F63B78u);

// Takes single bytes up to a 4-byte boundary, then 8 bytes per round, then single bytes again. The
// register stays as it was for a null buffer or a length of 0 or below.
void CRC32_ProcessBuffer_Internal_SliceBy4(uint32 *pCRC, const void *pData, int32 nLength, const CRC32Table_t &table)
{
	if (!pCRC || nLength <= 0)
		return;
	if (!pData)
	{
		AssertMsg(false, "CRC of a null buffer");
		return;
	}

	const uint32(&T)[4][256] = table.rg;
	const uint8 *p = static_cast<const uint8 *>(pData);
	uint32 c = *pCRC;
	uint32 cub = uint32(nLength);

	if (cub >= 8)
	{
		// At most 3 bytes go here, so with 8 or more on entry cub cannot wrap below zero.
		while (reinterpret_cast<uintp>(p) & 3)
		{
			c = T[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
			--cub;
		}
		for (uint32 nGroups = cub / 8; nGroups; --nGroups)
		{
			c ^= ReadLittleEndian<uint32>(p);
			// The low byte came first and has three more bytes after it, so it uses row 3; the
			// last byte uses row 0.
			c = T[3][c & 0xFF] ^ T[2][(c >> 8) & 0xFF] ^ T[1][(c >> 16) & 0xFF] ^ T[0][c >> 24];
			c ^= ReadLittleEndian<uint32>(p + 4);
			c = T[3][c & 0xFF] ^ T[2][(c >> 8) & 0xFF] ^ T[1][(c >> 16) & 0xFF] ^ T[0][c >> 24];
			p += 8;
		}
		// The groups were counted after alignment, so this leaves their remainder: 20 bytes make 2
		// groups and leave 4.
		cub &= 7;
	}
	while (cub--)
		c = T[0][(c ^ *p++) & 0xFF] ^ (c >> 8);

	*pCRC = c;
}

namespace
{
constexpr uint32 k_unPolyStandard = 0xEDB88320u;
constexpr uint32 k_unPolyCastagnoli = 0x82F63B78u;

// Polynomial arithmetic modulo the CRC polynomial, reflected: bit 31 is x^0.
constexpr uint32 MultModP(uint32 a, uint32 b, uint32 unPoly)
{
	uint32 m = 1u << 31;
	uint32 p = 0;
	// At each step m moves to the next power in a while b is multiplied by x. Used bits are
	// cleared from a, so the loop ends once no powers remain.
	while (a)
	{
		if (a & m)
		{
			p ^= b;
			a &= ~m;
		}
		m >>= 1;
		b = (b & 1) ? (b >> 1) ^ unPoly : (b >> 1);
	}
	return p;
}

// x^n mod P.
constexpr uint32 XPowNModP(uint32 n, uint32 unPoly)
{
	// Begins at x^0 and multiplies by x each time, so n = 1 gives 0x40000000.
	uint32 r = 1u << 31;
	for (uint32 i = 0; i < n; ++i)
		r = (r & 1) ? (r >> 1) ^ unPoly : (r >> 1);
	return r;
}

void TableStandard(uint32 *pCRC, const void *pData, int32 nLength)
{
	CRC32_ProcessBuffer_Internal_SliceBy4(pCRC, pData, nLength, s_rgCRCTable_Standard);
}

void TableCastagnoli(uint32 *pCRC, const void *pData, int32 nLength)
{
	CRC32_ProcessBuffer_Internal_SliceBy4(pCRC, pData, nLength, s_rgCRCTable_Castagnoli);
}

#if defined(__x86_64__) || defined(__i386__)
// Folding constants for 128-bit lanes, reflected and moved up one bit for the carry-less
// product: a lane moved forward by d bits is multiplied by x^(d+32) (low half) and
// x^(d-32) (high half).
constexpr uint64 FoldConstant(uint32 n)
{
	// The shifted value can need 33 bits, hence the widening before the shift.
	return uint64(XPowNModP(n, k_unPolyStandard)) << 1;
}
// Four lanes move 512 bits per round, giving x^544 and x^480; a single lane moves 128, giving
// x^160 and x^96.
constexpr uint64 k_unFold4Lo = FoldConstant(4 * 128 + 32);
constexpr uint64 k_unFold4Hi = FoldConstant(4 * 128 - 32);
constexpr uint64 k_unFold1Lo = FoldConstant(128 + 32);
constexpr uint64 k_unFold1Hi = FoldConstant(128 - 32);

// Selector 0x00 multiplies the two low halves and 0x11 the two high halves; the xor of both
// products is the lane moved forward by the distance built into k.
__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds 64 (then 16) bytes at a time into one 128-bit lane whose CRC from a zero register
// equals the CRC of everything folded; the table kernel finishes the lane and the tail.
__attribute__((target("pclmul,sse2"))) void FoldStandard(uint32 *pCRC, const void *pData, int32 nLength)
{
	if (!pCRC || nLength <= 0)
		return;
	// Folding needs one full lane to start from, so shorter input goes to the table kernel, as
	// does a null buffer for its failed check.
	if (!pData || nLength < 16)
	{
		TableStandard(pCRC, pData, nLength);
		return;
	}
	const uint8 *p = static_cast<const uint8 *>(pData);
	size_t cub = size_t(nLength);
	// The register is xored into the first four message bytes, which lets everything after this
	// run from a zero register.
	__m128i x0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_cvtsi32_si128(int(*pCRC)));
	p += 16;
	cub -= 16;
	const __m128i k1 = _mm_set_epi64x(int64(k_unFold1Hi), int64(k_unFold1Lo));
	// With 16 bytes already loaded, 48 more fill the other three lanes, so this path needs at
	// least 64 bytes.
	if (cub >= 48)
	{
		__m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
		__m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
		__m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
		p += 48;
		cub -= 48;
		const __m128i k4 = _mm_set_epi64x(int64(k_unFold4Hi), int64(k_unFold4Lo));
		for (; cub >= 64; p += 64, cub -= 64)
		{
			x0 = _mm_xor_si128(Fold(x0, k4), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
			x1 = _mm_xor_si128(Fold(x1, k4), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
			x2 = _mm_xor_si128(Fold(x2, k4), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
			x3 = _mm_xor_si128(Fold(x3, k4), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
		}
		// Each fold moves the running lane 16 bytes forward, onto the position of the next one, so
		// the lanes must be joined in this order.
		x0 = _mm_xor_si128(Fold(x0, k1), x1);
		x0 = _mm_xor_si128(Fold(x0, k1), x2);
		x0 = _mm_xor_si128(Fold(x0, k1), x3);
	}
	for (; cub >= 16; p += 16, cub -= 16)
		x0 = _mm_xor_si128(Fold(x0, k1), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));

	alignas(16) uint8 rgLane[16];
	_mm_store_si128(reinterpret_cast<__m128i *>(rgLane), x0);
	uint32 c = 0;
	// The incoming register is already mixed into the lane, so c starts at zero. It then carries
	// on over the last 0 to 15 bytes; a zero length leaves it unchanged.
	TableStandard(&c, rgLane, 16);
	TableStandard(&c, p, int32(cub));
	*pCRC = c;
}

// Multiplying the register by a fixed power of x is linear: four byte tables.
struct CShiftTable
{
	uint32 rg[4][256];
};

constexpr CShiftTable BuildShiftTable(uint32 unBytes)
{
	CShiftTable t{};
	// Passing over n zero bytes multiplies the register by x^(8n), so 256 bytes need x^2048.
	const uint32 k = XPowNModP(8 * unBytes, k_unPolyCastagnoli);
	for (uint32 j = 0; j < 4; ++j)
		for (uint32 v = 0; v < 256; ++v)
			t.rg[j][v] = MultModP(k, v << (8 * j), k_unPolyCastagnoli);
	return t;
}

inline uint32 Shift(const CShiftTable &t, uint32 c)
{
	return t.rg[0][c & 0xFF] ^ t.rg[1][(c >> 8) & 0xFF] ^ t.rg[2][(c >> 16) & 0xFF] ^ t.rg[3][c >> 24];
}

// Three streams hide the instruction's latency; their registers are joined by moving the
// earlier ones forward over the bytes that follow them.
constexpr uint32 k_cubStreamLong = 2048;
// Both stream lengths must be multiples of the word size, or the word loop would run past the end
// of its stream.
constexpr uint32 k_cubStreamShort = 256;
// The tables ending in 1 move a register over one stream length, those ending in 2 over two.
struct CStreamShifts
{
	CShiftTable m_Long1, m_Long2, m_Short1, m_Short2;
};
constinit const CStreamShifts s_StreamShifts = {BuildShiftTable(k_cubStreamLong), BuildShiftTable(2 * k_cubStreamLong),
                                               BuildShiftTable(k_cubStreamShort), BuildShiftTable(2 * k_cubStreamShort)};

#if defined(__x86_64__)
typedef uint64 CRCWord_t;
__attribute__((target("sse4.2"))) inline uint64 CRCWord(uint64 c, const uint8 *p)
{
	uint64 w;
	memcpy(&w, p, sizeof(w));
	return _mm_crc32_u64(c, w);
}
#else
typedef uint32 CRCWord_t;
__attribute__((target("sse4.2"))) inline uint32 CRCWord(uint32 c, const uint8 *p)
{
	uint32 w;
	memcpy(&w, p, sizeof(w));
	return _mm_crc32_u32(c, w);
}
#endif

__attribute__((target("sse4.2"))) inline const uint8 *ThreeStreams(uint32 &c, const uint8 *p, size_t &cub, uint32 cubStream,
                                                                 const CShiftTable &shift1, const CShiftTable &shift2)
{
	while (cub >= 3 * size_t(cubStream))
	{
		// Only the first stream carries the incoming register; the others start at zero so that
		// their results can be xored in afterwards.
		CRCWord_t c0 = c, c1 = 0, c2 = 0;
		for (uint32 i = 0; i < cubStream; i += sizeof(CRCWord_t))
		{
			c0 = CRCWord(c0, p + i);
			c1 = CRCWord(c1, p + cubStream + i);
			c2 = CRCWord(c2, p + 2 * cubStream + i);
		}
		// Two streams follow the first, one follows the second and none follows the third, so the
		// registers move by two, one and no stream lengths.
		c = Shift(shift2, uint32(c0)) ^ Shift(shift1, uint32(c1)) ^ uint32(c2);
		p += 3 * size_t(cubStream);
		cub -= 3 * size_t(cubStream);
	}
	return p;
}

__attribute__((target("sse4.2"))) void InstructionCastagnoli(uint32 *pCRC, const void *pData, int32 nLength)
{
	if (!pCRC || nLength <= 0)
		return;
	if (!pData)
	{
		// The table kernel raises the failed check and leaves the register alone.
		TableCastagnoli(pCRC, pData, nLength);
		return;
	}
	const uint8 *p = static_cast<const uint8 *>(pData);
	size_t cub = size_t(nLength);
	uint32 c = *pCRC;
	// The count is tested first because short input can end before a word boundary is reached.
	for (; cub && (reinterpret_cast<uintp>(p) & (sizeof(CRCWord_t) - 1)); --cub)
		c = _mm_crc32_u8(c, *p++);
	// Long rounds take 6144 bytes and short ones 768: 7000 aligned bytes make one of each and
	// leave 88 for the word loop.
	p = ThreeStreams(c, p, cub, k_cubStreamLong, s_StreamShifts.m_Long1, s_StreamShifts.m_Long2);
	p = ThreeStreams(c, p, cub, k_cubStreamShort, s_StreamShifts.m_Short1, s_StreamShifts.m_Short2);
	CRCWord_t w = c;
	for (; cub >= sizeof(CRCWord_t); p += sizeof(CRCWord_t), cub -= sizeof(CRCWord_t))
		w = CRCWord(w, p);
	// The 64-bit instruction returns its 32-bit result with the upper half zero, so narrowing
	// loses nothing.
	c = uint32(w);
	for (; cub; --cub)
		c = _mm_crc32_u8(c, *p++);
	*pCRC = c;
}
#endif

// The two HW pointers stay null without processor support, while the other two always hold a
// callable kernel.
struct CKernels
{
	PFNCRC32Kernel m_pfnStandardHW = nullptr;
	PFNCRC32Kernel m_pfnCastagnoliHW = nullptr;
	PFNCRC32Kernel m_pfnStandard = TableStandard;
	PFNCRC32Kernel m_pfnCastagnoli = TableCastagnoli;
};

CKernels ChooseKernels()
{
	CKernels k;
#if defined(__x86_64__) || defined(__i386__)
	__builtin_cpu_init();
	if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2"))
		k.m_pfnStandard = k.m_pfnStandardHW = FoldStandard;
	if (__builtin_cpu_supports("sse4.2"))
		k.m_pfnCastagnoli = k.m_pfnCastagnoliHW = InstructionCastagnoli;
#endif
	return k;
}

const CKernels &Kernels()
{
	// A local static is initialized once even if several threads arrive together, so callers need
	// no set-up step.
	static const CKernels s_Kernels = ChooseKernels();
	return s_Kernels;
}
} // namespace

PFNCRC32Kernel CRC32_GetHardwareKernel()
{
	return Kernels().m_pfnStandardHW;
}

PFNCRC32Kernel CRC32PolyC_GetHardwareKernel()
{
	return Kernels().m_pfnCastagnoliHW;
}

void CRC32_ProcessBuffer(uint32 *pCRC, const void *pData, int32 nLength)
{
	Kernels().m_pfnStandard(pCRC, pData, nLength);
}

void CRC32PolyC_ProcessBuffer(uint32 *pCRC, const void *pData, int32 nLength)
{
	Kernels().m_pfnCastagnoli(pCRC, pData, nLength);
}

uint32 CRC32_ProcessSingleBuffer(const void *pData, int32 nLength)
{
	uint32 c = 0xFFFFFFFFu;
	CRC32_ProcessBuffer(&c, pData, nLength);
	// A null buffer gives 0, since the kernel leaves the register at 0xFFFFFFFF.
	return ~c;
}

uint32 CRC32PolyC_ProcessSingleBuffer(const void *pData, int32 nLength)
{
	uint32 c = 0xFFFFFFFFu;
	CRC32PolyC_ProcessBuffer(&c, pData, nLength);
	return ~c;
}
