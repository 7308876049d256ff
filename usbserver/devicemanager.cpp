#include "usbserver/devicemanager.h"

bool DeviceManager_start()
{
	return true;
}

void DeviceManager_stop()
{
}

bool DeviceManager_isBound(uint32_t)
{
	return false;
}

void DeviceManager_bind(uint16_t, uint32_t)
{
}

void DeviceManager_unbindRequest(uint16_t, uint32_t)
{
}

void DeviceManager_unbindConnection(uint16_t)
{
}

void DeviceManager_sendAllDeviceInfo(uint16_t, const uint8_t *)
{
}
