#pragma once
// Usbfs_: the usbfs side of a device: its descriptor, interface claims, reset and
// configuration, and the hand-back to the kernel's drivers. Requests run synchronously on
// the calling thread through IUsbfsIo.
#include <cstdint>

struct UsbDevice;

enum
{
	USBFS_CLAIM_INTERFACES = 8,
	USBFS_DRIVER_INTERFACES = 16,
};

int Usbfs_init();
void Usbfs_shutdown();
void Usbfs_attachDevice(UsbDevice *device, int usbfsFd, int hubFd, uint8_t nodeCreated, const char *nodePath);
void Usbfs_startDeviceThreads(UsbDevice *device);
void Usbfs_closeDevice(uint32_t address);

int Usbfs_claimDevice(uint32_t address, uint16_t connectionId);
int Usbfs_resetDevice(uint32_t address);
int syncSetConfig(uint32_t address, int value);
int Usbfs_setInterface(uint32_t address, unsigned interfaceNumber, unsigned alternateSetting);
void Usbfs_releaseInterfaces(uint32_t address);
int Usbfs_clearHalt(uint32_t address, unsigned endpoint);
int Usbfs_resetEndpoint(uint32_t address, unsigned endpoint);

// Discards the endpoint's in-flight transfers; 0.
int Usbfs_abortEndpoint(uint32_t address, unsigned endpoint);

void Usbfs_passToKernel(const char *devicePath);
int Usbfs_bindToUsbDriver(const char *devicePath);
void Usbfs_probeInterfaces(const char *devicePath);

#ifdef PONTIS_TEST_HOOKS
// The pause before a busy request is tried again (1 s); tests shorten it.
void Usbfs_setBusyRetryMsForTest(int milliseconds);
#endif
