#include "foundation/checksum_crc.h"
#include "foundation/byteorder.h"
#include "foundation/dbg.h"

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
		while (reinterpret_cast<uintp>(p) & 3)
		{
			c = T[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
			--cub;
		}
		for (uint32 nGroups = cub / 8; nGroups; --nGroups)
		{
			c ^= ReadLittleEndian<uint32>(p);
			c = T[3][c & 0xFF] ^ T[2][(c >> 8) & 0xFF] ^ T[1][(c >> 16) & 0xFF] ^ T[0][c >> 24];
			c ^= ReadLittleEndian<uint32>(p + 4);
			c = T[3][c & 0xFF] ^ T[2][(c >> 8) & 0xFF] ^ T[1][(c >> 16) & 0xFF] ^ T[0][c >> 24];
			p += 8;
		}
		cub &= 7;
	}
	while (cub--)
		c = T[0][(c ^ *p++) & 0xFF] ^ (c >> 8);

	*pCRC = c;
}

void CRC32_ProcessBuffer(uint32 *pCRC, const void *pData, int32 nLength)
{
	CRC32_ProcessBuffer_Internal_SliceBy4(pCRC, pData, nLength, s_rgCRCTable_Standard);
}

void CRC32PolyC_ProcessBuffer(uint32 *pCRC, const void *pData, int32 nLength)
{
	CRC32_ProcessBuffer_Internal_SliceBy4(pCRC, pData, nLength, s_rgCRCTable_Castagnoli);
}

uint32 CRC32_ProcessSingleBuffer(const void *pData, int32 nLength)
{
	uint32 c = 0xFFFFFFFFu;
	CRC32_ProcessBuffer(&c, pData, nLength);
	return ~c;
}

uint32 CRC32PolyC_ProcessSingleBuffer(const void *pData, int32 nLength)
{
	uint32 c = 0xFFFFFFFFu;
	CRC32PolyC_ProcessBuffer(&c, pData, nLength);
	return ~c;
}
