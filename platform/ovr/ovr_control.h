#pragma once
// Control of the latency-tester kit stand-in, for tests: whether a tester is plugged in,
// the kit's tick count, the tester's messages played on the kit's device thread, and the
// log of what the kit was asked. Exported from libOVRKit. Settings made here last until
// OVRControl_Reset. Runs by hand use the environment instead (README.md).
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets the call log, the test ticks and the messages not yet delivered, and reads the
// environment again. A device manager or tester still open stays open.
void OVRControl_Reset(void);

// Whether enumeration finds a tester (default: PONTIS_OVR_TESTER, else none).
void OVRControl_SetTesterPresent(int bPresent);

// Test ticks: while set, OVR::Timer::GetTicksMs returns them instead of the clock.
void OVRControl_SetTicksMs(uint32_t uTicks);
void OVRControl_AdvanceTicksMs(uint32_t uDelta);
void OVRControl_UseRealTicks(void);

// The tester's messages, posted to the device thread and handed to the open tester's
// message handler in order. With no tester open or no handler they are dropped (logged).
void OVRControl_PressButton(void);
void OVRControl_TestStarted(void);
void OVRControl_ColorDetected(uint16_t uElapsed);
// Waits until every posted message has been delivered or dropped; 1 when idle, 0 on
// time-out.
int OVRControl_WaitIdle(int nTimeoutMS);
// Whether the calling thread is a device thread of the kit.
int OVRControl_IsDeviceThread(void);

// Call log, one line per kit call and per message, in order:
//   "System(mask M)", "~System", "DeviceManager::Create", "DeviceManager::Release",
//   "CreateDevice", "Device::Release", "SetMessageHandler(set|null)",
//   "SetConfiguration(R G B A, SAMPLES, wait|nowait)", "SetDisplay(MODE, 0xVALUE, wait|nowait)",
//   "SetCalibrate(R G B A, wait|nowait)", "SetStartTest(R G B A, wait|nowait)",
//   "message TYPE delivered", "message TYPE dropped"
int OVRControl_LineCount(void);
// Copies line nIndex (0 = oldest) into pszBuf; returns its length, -1 when out of range.
int OVRControl_GetLine(int nIndex, char *pszBuf, size_t cbBuf);

typedef struct OVRControlState
{
	int bSystemStarted;
	unsigned uLogMask;  // of the default log configured last
	int nManagers;      // device managers alive
	int bDeviceOpen;    // a tester is open
	int bHandlerSet;    // the open tester has a message handler
} OVRControlState;
void OVRControl_GetState(OVRControlState *pState);

#ifdef __cplusplus
}
#endif
