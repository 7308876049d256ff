// libshm: shared memory blocks, kept by the engine so that it can show them.
#include "platform/pe/pe_core.h"
#include "platform/pe/shm.h"

PE_EXPORT int MV_SHM_Init(void)
{
	return PePrivate_ShmInit();
}

PE_EXPORT MV_SHM_HANDLE MV_SHM_Malloc(size_t uiSize, size_t uiAlign)
{
	return PePrivate_ShmMalloc(uiSize, uiAlign);
}

PE_EXPORT int MV_SHM_Free(MV_SHM_HANDLE hShm)
{
	return PePrivate_ShmFree(hShm);
}

PE_EXPORT uintptr_t MV_SHM_GetCachePhysAddr(MV_SHM_HANDLE hShm)
{
	return PePrivate_ShmGetPhys(hShm);
}

PE_EXPORT void *MV_SHM_GetCacheVirtAddr(MV_SHM_HANDLE hShm)
{
	return PePrivate_ShmGetVirt(hShm);
}
