// libOSAL: the OS layer's start and stop, recorded by the engine.
#include "platform/pe/osal.h"
#include "platform/pe/pe_core.h"

PE_EXPORT int MV_OSAL_Init(void)
{
	return PePrivate_OsalInit();
}

PE_EXPORT int MV_OSAL_Exit(void)
{
	return PePrivate_OsalExit();
}
