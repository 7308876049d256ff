/*
 * Folds the digits of a name into one key; null gives 0.
 */
#include "foundation/usbdevicekey.h"

uint32 UsbDeviceKeyFromSysfsName(const char *pszName)
{
	uint32 unKey = 0;
	for (const char *p = pszName ? pszName : ""; *p; ++p)
	{
		if (*p >= '0' && *p <= '9')
			unKey = unKey * 10 + uint32(*p - '0');
	}
	return unKey;
}
