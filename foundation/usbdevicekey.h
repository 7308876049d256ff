#pragma once
// The number by which a USB device is known between the player, the sharing server and the
// host: the decimal digits of the device's sysfs name read as one number ("1-1.3" -> 113,
// "2-1.4.3" -> 2143). Other characters are skipped; the number wraps at 32 bits.
#include "foundation/basetypes.h"

uint32 UsbDeviceKeyFromSysfsName(const char *pszName);
