#pragma once
// CRC-32 (IEEE 802.3 / zlib parameters) and CRC-32C (Castagnoli) over byte buffers. The
// processor's carry-less multiply (CRC-32) and crc32 instruction (CRC-32C) are used when it
// has them, chosen at run time; the table kernel is the fallback and the reference.
#include "foundation/basetypes.h"

// One slice-by-4 table set: four rows of 256 entries.
struct CRC32Table_t
{
	uint32 rg[4][256];
};

extern const CRC32Table_t s_rgCRCTable_Standard;
extern const CRC32Table_t s_rgCRCTable_Castagnoli;

// Whole-buffer checks; a length of 0 or below gives 0.
uint32 CRC32_ProcessSingleBuffer(const void *pData, int32 nLength);
uint32 CRC32PolyC_ProcessSingleBuffer(const void *pData, int32 nLength);

// Incremental forms: the caller starts *pCRC at 0xFFFFFFFF and complements it at the end.
void CRC32_ProcessBuffer(uint32 *pCRC, const void *pData, int32 nLength);
void CRC32PolyC_ProcessBuffer(uint32 *pCRC, const void *pData, int32 nLength);

// Shared kernel for either table set.
void CRC32_ProcessBuffer_Internal_SliceBy4(uint32 *pCRC, const void *pData, int32 nLength, const CRC32Table_t &table);

// A kernel on the raw register (no complement), as the incremental forms above.
typedef void (*PFNCRC32Kernel)(uint32 *pCRC, const void *pData, int32 nLength);
// The processor's kernels, or null where it lacks the instructions (tests and benchmarks
// compare them with the table kernel).
PFNCRC32Kernel CRC32_GetHardwareKernel();
PFNCRC32Kernel CRC32PolyC_GetHardwareKernel();
