/* Calls from C: the headers compile as C. */
#include "platform/cec/cec_control.h"
#include "platform/cec/cecsrv.h"

unsigned int CecTest_InitFromC(MV_PE_HANDLE hPE)
{
	BDP_CEC_SRV_PORT_MAP aPorts[1] = { { 0, 0x1000 } };
	unsigned int r = BDP_CEC_SRV_Init(hPE);
	r |= BDP_CEC_SRV_API_MapPortID(aPorts, 1);
	r |= BDP_CEC_SRV_Term();
	return r;
}
