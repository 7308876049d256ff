#pragma once
// Heap blocks aligned to a power of two.
#include "foundation/basetypes.h"

// Null when the alignment is not a power of two, the size overflows or the
// heap is exhausted. Alignments below pointer size give pointer alignment.
void *MemAlloc_AllocAligned(size_t nSize, size_t nAlign);
// Null is ignored.
void MemAlloc_FreeAligned(void *pMem);
