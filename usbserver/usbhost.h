#pragma once
// UsbHost_: the USB host side (device discovery and kernel events).
bool UsbHost_start();
void UsbHost_stop();
// Writes '0' or '1' to the kernel's automatic driver binding switch.
bool UsbHost_setAutoprobe(char value);
