#include "foundation/memalloc.h"

#include <cstdlib>
#include <cstring>

// The raw heap address sits in the pointer-sized slot just below the block.
void *MemAlloc_AllocAligned(size_t nSize, size_t nAlign)
{
	if (nAlign == 0 || (nAlign & (nAlign - 1)) != 0)
		return nullptr;
	// At least 8: blocks hold 64-bit words updated atomically, which 32-bit
	// ARM requires 8-byte aligned.
	size_t nMask = nAlign - 1;
	if (nMask < 7)
		nMask = 7;
	size_t nExtra = nMask + sizeof(void *);
	if (nSize > SIZE_MAX - nExtra)
		return nullptr;
	void *pRaw = malloc(nSize + nExtra);
	if (!pRaw)
		return nullptr;
	uintptr_t aligned = ((uintptr_t)pRaw + sizeof(void *) + nMask) & ~(uintptr_t)nMask;
	memcpy((void *)(aligned - sizeof(void *)), &pRaw, sizeof(pRaw));
	return (void *)aligned;
}

void MemAlloc_FreeAligned(void *pMem)
{
	if (!pMem)
		return;
	uintptr_t slot = ((uintptr_t)pMem & ~(uintptr_t)(sizeof(void *) - 1)) - sizeof(void *);
	void *pRaw;
	memcpy(&pRaw, (void *)slot, sizeof(pRaw));
	free(pRaw);
}
