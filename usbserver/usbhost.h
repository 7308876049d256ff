#pragma once
// UsbHost_: where the server meets the USB host stack: devices present at start (sysfs),
// plug and unplug through kernel events, each new device's descriptors and nodes, hub port
// claims, and the kernel's automatic driver probing.
//
// Threads: the kernel event thread reads the netlink socket and queues events; the event
// worker pops them and calls into the device manager. Enumeration runs on the main thread
// before the worker starts, so the two never overlap.
#include <cstddef>
#include <cstdint>

bool UsbHost_start();
void UsbHost_stop();
void UsbHost_enumerate();
void UsbHost_onDeviceAdded(const char *uevent, const char *sysfsPath, bool hotPlug);
void UsbHost_readDevice(uint32_t key, const char *sysfsPath, const char *productText, const char *nodePath,
	const char *hubNodePath, bool nodeCreated);
// The node path (heap text) or null; *created tells whether it was made now.
char *UsbHost_createDeviceNode(const char *name, unsigned major, unsigned minor, bool *created);
char *UsbHost_findParentHub(const char *sysfsPath);
bool UsbHost_setAutoprobe(char value);

// True when the sysfs name is a USB device (not an interface).
bool UsbHost_isUsbDeviceName(const char *name);
// The device key of a sysfs path: the digits of its last component (1-1.3 gives 113);
// false when there are none or the key does not fit the protocol's 32-bit address.
bool UsbHost_deviceKey(const char *sysfsPath, uint32_t *key);
// One datagram from the event socket. fromKernel: the sender was the kernel (netlink
// port 0); senderUid: the credentials' user id, or -1 without credentials. Kept events go
// to the worker's queue; returns whether one was kept.
bool UsbHost_handleDatagram(const char *data, size_t length, bool fromKernel, long senderUid);
