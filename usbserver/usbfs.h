#pragma once
// Usbfs_: the usbfs side of a device: its descriptor, interface claims, reset and
// configuration, transfers as URBs, hub port requests, and the hand-back to the kernel's
// drivers. Every kernel request goes through IUsbfsIo.
//
// Transfers: a client transfer becomes one or more URBs, submitted under the device list's
// lock (so a descriptor is never used after it was closed) and listed in the device's
// in-flight list until reaped. Per device a reap thread completes finished URBs and a
// watchdog thread answers transfers whose submission failed or that the server carried out
// itself; a process-wide thread answers transfers for devices that are gone (-19). Each
// transfer counts its submitter and its URBs in flight; whoever drops the last count calls
// the completion, exactly once. Control URBs each have a watchdog thread that discards them
// after ControlTimeout seconds.
#include <cstdint>

struct UsbDevice;
struct usbdevfs_iso_packet_desc;

// Called once per transfer with its result (0 or a negative error number), the bytes
// transferred and the isochronous error count; reserved is always 0.
typedef void (*UsbfsCompletion)(void *userContext, int status, int actual, int errorCount, uint32_t reserved,
	uint16_t connectionId);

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

// inBuffer receives IN data (control: wLength bytes; bulk: length; isochronous: totalLength,
// each packet at the sum of the earlier packets' lengths); it and outData live until the
// completion has run.
void Usbfs_submitControl(uint32_t address, unsigned endpoint, uint32_t transferFlags, uint8_t requestType,
	uint8_t request, uint16_t value, uint16_t index, uint16_t length, const uint8_t *outData, uint8_t *inBuffer,
	void *userContext, uint16_t connectionId, UsbfsCompletion completion);
void Usbfs_submitBulk(uint32_t address, unsigned endpoint, uint32_t transferFlags, uint8_t urbType, uint32_t length,
	const uint8_t *outData, uint8_t *inBuffer, void *userContext, uint16_t connectionId, UsbfsCompletion completion);
// packetArea receives the packet descriptors as the device returned them (12 bytes each,
// little-endian); packets are the request's descriptors.
void Usbfs_submitIso(uint32_t address, unsigned endpoint, uint32_t packetCount, uint32_t totalLength,
	const uint8_t *outData, uint8_t *inBuffer, uint8_t *packetArea, const usbdevfs_iso_packet_desc *packets,
	void *userContext, uint16_t connectionId, UsbfsCompletion completion);
int Usbfs_discardUrb(uint32_t address, void *urb, const char *reason);
// The URB sizes chosen by kernel version: bulk (and control data) and isochronous.
uint32_t Usbfs_bulkUrbSize();
uint32_t Usbfs_isoUrbSize();
void Usbfs_chooseUrbSize();

// Hub port requests on the parent hub's descriptor.
uint16_t Usbfs_hubPortStatus(uint32_t address, int *resultCode);
int Usbfs_hubPortPower(uint32_t address, bool on);
int Usbfs_hubClassRequest(uint32_t address, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
	uint16_t length, const uint8_t *outData, uint8_t *inBuffer);
void Usbfs_powerCyclePort(uint32_t address);
// Closes the hub descriptor once no hub request uses it (Usbfs_closeDevice).
void Usbfs_closeHubFd(uint32_t address);
// The device's URBs in flight on the endpoint.
int Usbfs_countInFlight(uint32_t address, unsigned endpoint);

void Usbfs_passToKernel(const char *devicePath);
int Usbfs_bindToUsbDriver(const char *devicePath);
void Usbfs_probeInterfaces(const char *devicePath);

#ifdef PONTIS_TEST_HOOKS
// The pause before a busy request is tried again (1 s); tests shorten it.
void Usbfs_setBusyRetryMsForTest(int milliseconds);
// The pause of a power cycle between off and on (500 ms); tests shorten it.
void Usbfs_setPowerCycleMsForTest(int milliseconds);
#endif
