#include "usbserver/devicemanager.h"

bool DeviceManager_start()
{
	return true;
}

void DeviceManager_stop()
{
}
