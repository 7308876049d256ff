#pragma once
// An open HID device as the remote-HID service sees it. Implemented by local hidraw
// devices and by devices made from SDL game controllers; the service owns each one it
// opened. Calls come from the main thread or the network pass, never two on one device
// at once.
#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/basetypes.h"
#include "foundation/utlstring.h"

class IHIDDevice
{
public:
	virtual ~IHIDDevice() {}

	virtual EHIDDeviceLocation GetLocation() = 0;
	// Bytes written, or -1.
	virtual int Write(const uint8 *pData, uint32 cubData) = 0;
	// One input report: its length, 0 when none came in time, -1 on failure.
	virtual int Read(uint8 *pBuffer, uint32 cubBuffer, int nTimeoutMS) = 0;
	virtual int SendFeatureReport(const uint8 *pData, uint32 cubData) = 0;
	// pBuffer[0] holds the report number on entry. Bytes received, or -1.
	virtual int GetFeatureReport(uint8 *pBuffer, uint32 cubBuffer) = 0;
	virtual bool DeviceDisconnect(EHIDDeviceDisconnectMethod eMethod, const uint8 *pData, uint32 cubData) = 0;
	// Empty when unknown.
	virtual CUtlString GetVendorString() = 0;
	virtual CUtlString GetProductString() = 0;
	virtual CUtlString GetSerialNumberString() = 0;
};
