#pragma once
// HDMI-CEC service of the platform SDK: joins the television's CEC bus over a presentation
// engine, maps the HDMI ports, asks its client through callbacks and sends One Touch Play.
// Every call returns BDP_CEC_SRV_SUCCESS (0) or one of the BDP_CEC_SRV_ERROR_* codes below.
// Callbacks run on the service's own thread, from their registration until BDP_CEC_SRV_Term
// returns; Term waits for a callback that is running. A callback's result is not used.
#include <stdint.h>

#include "platform/pe/peagent.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t BDP_CEC_SRV_RESULT;

#define BDP_CEC_SRV_SUCCESS 0u
#define BDP_CEC_SRV_ERROR_BAD_ARGUMENT 0x80009001u // null pointer, value out of range
#define BDP_CEC_SRV_ERROR_STATE 0x80009002u        // not initialised, or initialised already
#define BDP_CEC_SRV_ERROR_BAD_ENGINE 0x80009003u   // not an open presentation engine

// Most port map entries the service keeps.
#define BDP_CEC_SRV_MAX_PORTS 8u
// Longest on-screen-display name, without the terminator.
#define BDP_CEC_SRV_MAX_OSD_NAME 14u

// One HDMI port of the device and the bus address the service gives it.
typedef struct BDP_CEC_SRV_PORT_MAP
{
	int32_t iPortID;
	uint32_t uAddress;
} BDP_CEC_SRV_PORT_MAP;

// Sent with the on-screen-display name; clients pass it zero-filled.
typedef struct BDP_CEC_SRV_OSD_INFO
{
	uint32_t auWord[2];
} BDP_CEC_SRV_OSD_INFO;

// The television selected one of the mapped ports.
typedef int (*BDP_CEC_SRV_SELECT_HDMI_PORT_CB)(void *pContext, int nPortID);
// The device became the active source; the client writes its current port id.
typedef int (*BDP_CEC_SRV_CURRENT_ACTIVE_SWITCH_CB)(void *pContext, int *pnPortID);
// Another device became the active source, the bus went to standby, or play was asked for.
typedef int (*BDP_CEC_SRV_NOTIFY_CB)(void *pContext);
// The client writes its standby status.
typedef int (*BDP_CEC_SRV_GET_STANDBY_STATUS_CB)(void *pContext, int *pnStatus);

// Init fails with BDP_CEC_SRV_ERROR_STATE while the service is initialised; Term ends it,
// forgets the port map and every callback, and disables the service.
BDP_CEC_SRV_RESULT BDP_CEC_SRV_Init(MV_PE_HANDLE hPE);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_Term(void);

// The calls below need an initialised service.
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_ENABLE(uint32_t uEnable); // 0 or 1
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_MapPortID(const BDP_CEC_SRV_PORT_MAP *pTable, uint32_t uCount);
// A null callback removes the registration.
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(BDP_CEC_SRV_SELECT_HDMI_PORT_CB pfn, void *pContext);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterCurrentActiveSwitchCallback(BDP_CEC_SRV_CURRENT_ACTIVE_SWITCH_CB pfn,
                                                                      void *pContext);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterStopBeingActiveSourceCallback(BDP_CEC_SRV_NOTIFY_CB pfn, void *pContext);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterStandbyCallback(BDP_CEC_SRV_NOTIFY_CB pfn, void *pContext);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterPlayMediaCallback(BDP_CEC_SRV_NOTIFY_CB pfn, void *pContext);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterGetStandbyStatusCallback(BDP_CEC_SRV_GET_STANDBY_STATUS_CB pfn,
                                                                    void *pContext);
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_SendOSDName(const BDP_CEC_SRV_OSD_INFO *pInfo, const char *pszName);
// Makes the device the active source on the bus; needs the service enabled.
BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_SendOTP(void);

#ifdef __cplusplus
}
#endif
