#pragma once
// Control of the CEC service stand-in, for tests: call log, injected results, callbacks fired
// on the service's thread, and the service's state. Exported from libDMPCECSrv. Settings made
// here last until CecControl_Reset. Runs by hand use the environment instead (README.md).
#include <stddef.h>
#include <stdint.h>

#include "platform/cec/cecsrv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ECecCallback
{
	k_ECecCallbackSelectHDMIPort,
	k_ECecCallbackCurrentActiveSwitch,
	k_ECecCallbackStopBeingActiveSource,
	k_ECecCallbackStandby,
	k_ECecCallbackPlayMedia,
	k_ECecCallbackGetStandbyStatus,
	k_ECecCallbackCount
} ECecCallback;

// Drops callbacks not yet fired, waits for one that runs, clears the service's state, the
// call log, the counts and the injected results, and reads the environment again.
void CecControl_Reset(void);

// Call log, one line per call and per fired callback, in order:
//   "NAME(ARGS) = 0xRESULT"            a call; numbers decimal, pointers "ptr" or "null"
//   "callback NAME(ARG) = RET"         a callback ran; answering ones add ", answer N"
//   "callback NAME(ARG) dropped"       nothing was registered for it
int CecControl_LineCount(void);
// Copies line nIndex (0 = oldest) into pszBuf; returns its length, -1 when out of range.
int CecControl_GetLine(int nIndex, char *pszBuf, size_t cbBuf);
int CecControl_CallCount(const char *pszName); // calls of one function; null: all calls
// One Touch Play sent so far (successful BDP_CEC_SRV_API_SendOTP calls).
int CecControl_OtpCount(void);

// Every later call of pszName returns uResult and does nothing else (0 again: normal calls).
// Returns 0, or -1 for a name that is not a service call.
int CecControl_SetResult(const char *pszName, uint32_t uResult);
// Only call number nCall (1 = the first after the reset) of pszName returns uResult.
int CecControl_SetCallResult(const char *pszName, int nCall, uint32_t uResult);

// Runs a callback on the service's thread and waits for it. nArg is the port id of
// k_ECecCallbackSelectHDMIPort; the answer of the two asking callbacks goes to *pnAnswer
// (which may be null). Returns 1 when the callback ran, 0 when nothing was registered.
int CecControl_Fire(ECecCallback eCallback, int nArg, int *pnAnswer);
// The same without waiting; callbacks posted run in order.
void CecControl_Post(ECecCallback eCallback, int nArg);
// Waits until nothing is posted or running; 1 when idle, 0 on time-out.
int CecControl_WaitIdle(int nTimeoutMS);
// Whether the calling thread is the service's thread.
int CecControl_IsServiceThread(void);

typedef struct CecControlState
{
	int bInitialized;
	int bEnabled;
	MV_PE_HANDLE hPE;
	uint32_t uPorts;
	BDP_CEC_SRV_PORT_MAP aPorts[BDP_CEC_SRV_MAX_PORTS];
	int bOSDNameSent;
	BDP_CEC_SRV_OSD_INFO osdInfo;
	char szOSDName[BDP_CEC_SRV_MAX_OSD_NAME + 1];
	int abRegistered[k_ECecCallbackCount];
	void *apContext[k_ECecCallbackCount];
} CecControlState;
void CecControl_GetState(CecControlState *pState);

#ifdef __cplusplus
}
#endif
