#pragma once
// Shared memory blocks for presentation-engine surfaces. A block has a handle, a physical
// address that only the engine understands (fake here) and a virtual address for the CPU.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int MV_SHM_HANDLE; // -1: none

// Returns 0.
int MV_SHM_Init(void);
// A block of uiSize bytes aligned to uiAlign (a power of two); -1 on failure.
MV_SHM_HANDLE MV_SHM_Malloc(size_t uiSize, size_t uiAlign);
// 0 on success, an MV_PE_ERROR_* code for an unknown handle.
int MV_SHM_Free(MV_SHM_HANDLE hShm);
// The engine-side address of the block; 0 for an unknown handle.
uintptr_t MV_SHM_GetCachePhysAddr(MV_SHM_HANDLE hShm);
// The CPU address of the block; null for an unknown handle.
void *MV_SHM_GetCacheVirtAddr(MV_SHM_HANDLE hShm);

#ifdef __cplusplus
}
#endif
