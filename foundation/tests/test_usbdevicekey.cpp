/*
 * Joins the digits of a name into one decimal number and skips other characters, so "2-1.4.3"
 * gives 2143; null and empty names give 0.
 */
#include "foundation/usbdevicekey.h"

#include <gtest/gtest.h>

TEST(UsbDeviceKey, DigitsOfTheSysfsNameReadAsOneNumber)
{
	const struct
	{
		const char *pszName;
		uint32 unKey;
	} cases[] = {
		{"1-1.3", 113},   {"1-1.2", 112}, {"2-1.4.3", 2143}, {"1-1", 11},      {"3-10", 310},
		{"1-1.10", 1110}, {"", 0},        {"usb1", 1},       {"1-1:1.0", 1110}, {nullptr, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(UsbDeviceKeyFromSysfsName(c.pszName), c.unKey) << (c.pszName ? c.pszName : "(null)");
}
