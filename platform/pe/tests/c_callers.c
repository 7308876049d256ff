/* Calls from C: the headers compile as C and the engine starts in both forms. */
#include "platform/pe/osal.h"
#include "platform/pe/pe_control.h"
#include "platform/pe/peagent.h"
#include "platform/pe/shm.h"

unsigned int PeTest_InitFromC(MV_PE_HANDLE *phOne, MV_PE_HANDLE *phThree)
{
	MV_OSAL_Init();
	unsigned int r = MV_PE_Init(phOne);
	r |= MV_PE_Init(phThree, 0, 1);
	return r;
}
