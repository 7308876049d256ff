#pragma once
// DeviceManager_: one record per managed USB device and one binding per device a connection
// holds; devices move found -> managed (1) -> bound (3) -> managed -> being removed (0).
//
// The device list and the binding list are SyncLists; every field is read by one locked
// search and copied out, and no lock spans a bind, unbind or unmanage. Only the bind worker
// binds. Hooks run synchronously on the calling thread.
//
// Unmanaging is claimed once per device: a second caller (a kernel remove racing an ignore
// request) waits until the first is done. Operations still queued when a device goes are
// answered -19, so no wait on one outlives the device. A bind adds its binding only while its
// connection is open, else hands the device back. Lock order: the unmanage claim, then the
// device list; the binding list, then the connection table.
#include "usbserver/usbfs.h"

#include <cstdint>

enum
{
	DEVICE_DESCRIPTORS_SIZE = 65553,
	DEVICE_STATE_REMOVING = 0,
	DEVICE_STATE_MANAGED = 1,
	DEVICE_STATE_BOUND = 3,
};

enum
{
	BIND_OK = 1,
	BIND_UNKNOWN_ERROR = 0,
	BIND_ERROR = -1,
	BIND_UNAUTHORIZED = -4,
	BIND_TRY_AGAIN = -6,
	BIND_PASSWORD_REQUIRED = -7,
};

struct SyncList;

struct UsbDevice
{
	uint16_t vendorId;
	uint16_t productId;
	char manufacturer[64];
	char product[64];
	uint8_t descriptors[DEVICE_DESCRIPTORS_SIZE];
	char serial[128];
	uint8_t state;
	uint8_t speed; // 0 low, 1 full, 2 high, 3 super
	uint8_t port;
	uint32_t address;
	char devicePath[255];
	uint8_t configuration;
	SyncList *operationQueue;
	void *usbfsState; // the usbfs side's reap and watchdog threads (usbfs module)
	SyncList *inFlight;
	int usbfsFd;
	int hubFd;
	SyncList *completionQueue;
	char nodePath[255];
	uint8_t nodeCreated;
	void *operationThread; // the device's operation thread (a heap std::thread)
};

// Device operations, carried out in order on the device's operation thread. The callback
// gets the status (-19 from a detached thread when no device has the address).
typedef void (*DeviceOpCallback)(int status, void *userData);
enum
{
	DEVICE_OP_CLEAR_HALT = 0,
	DEVICE_OP_ABORT_ENDPOINT = 1,
	DEVICE_OP_RESET_ENDPOINT = 2,
	DEVICE_OP_RESET = 3,
	DEVICE_OP_RESET_AND_CONFIGURE = 4,
	DEVICE_OP_BULK = 5,
};
void DeviceManager_queueClearHalt(uint32_t address, uint32_t endpoint, DeviceOpCallback callback, void *userData);
void DeviceManager_queueAbortEndpoint(uint32_t address, uint32_t endpoint, DeviceOpCallback callback, void *userData);
void DeviceManager_queueResetEndpoint(uint32_t address, uint32_t endpoint, DeviceOpCallback callback, void *userData);
void DeviceManager_queueReset(uint32_t address, DeviceOpCallback callback, void *userData);
// settings: settingCount alternate-setting bytes (at most 16), copied.
void DeviceManager_queueResetAndConfigure(uint32_t address, uint8_t configuration, uint8_t settingCount,
	const uint8_t *settings, DeviceOpCallback callback, void *userData);
// A bulk or interrupt transfer (URB type 1 or 3), submitted in order with the other operations;
// the completion answers it (-19 from a detached thread when no device has the address).
void DeviceManager_queueBulkTransfer(uint32_t address, uint32_t endpoint, uint32_t transferFlags, uint32_t urbType,
	uint32_t length, const uint8_t *outData, uint8_t *inBuffer, void *userContext, uint16_t connectionId,
	UsbfsCompletion completion);
int DeviceManager_reset(uint32_t address);
// Must not run on the device's own operation thread.
int DeviceManager_resetAndWait(uint32_t address);

bool DeviceManager_start();
void DeviceManager_stop();

UsbDevice *DeviceManager_newDevice(uint32_t address, const char *devicePath, const char *manufacturer,
	const char *product, uint8_t speed, const uint8_t *descriptors, const char *serial, uint8_t port);
void DeviceManager_onEnumeration(UsbDevice *device);
bool DeviceManager_isManaged(uint32_t address);
bool DeviceManager_isBound(uint32_t address);
// True when the connection holds the binding of the address.
bool DeviceManager_holdsBinding(uint32_t address, uint16_t connectionId);
void DeviceManager_bind(uint16_t connectionId, uint32_t address);
int DeviceManager_authorizeBind(uint32_t address, uint16_t connectionId);
void DeviceManager_unbindRequest(uint16_t connectionId, uint32_t address);
void DeviceManager_unbind(uint16_t bindingId, bool normal, bool kicked);
void DeviceManager_unbindConnection(uint16_t connectionId);
void DeviceManager_unmanage(uint32_t address);
bool DeviceManager_isFiltered(const char *classText, const char *productText, const char *sysfsPath);
void DeviceManager_passToKernel(uint64_t key, uint16_t vendorId, uint16_t productId, const char *sysfsPath);
void DeviceManager_onIgnoreRequest(uint16_t connectionId, uint16_t vendorId, uint16_t productId);
void DeviceManager_ignoreDevice(uint16_t vendorId, uint16_t productId);
void DeviceManager_setDevicePassword(uint16_t connectionId, uint32_t address, uint32_t length, const uint8_t *bytes);
char *DeviceManager_getDevicePassword(uint16_t connectionId, uint32_t address);
void DeviceManager_sendAllDeviceInfo(uint16_t connectionId, const uint8_t *request);
void DeviceManager_broadcastAllDeviceInfo();
// New heap copies of the device's sysfs path and descriptor buffer; false when unmanaged
// (then the path is "" and the buffer zero-filled).
bool DeviceManager_getHookContext(uint32_t address, char **devicePath, uint8_t **descriptors);
// What a decision hook needs of a device; false (and zeros) when unmanaged.
struct HookDevice
{
	uint16_t vendorId;
	uint16_t productId;
	char serial[128];
	char devicePath[255];
};
bool DeviceManager_getHookDevice(uint32_t address, HookDevice *out);
bool DeviceManager_getBindingHolder(uint16_t bindingId, uint32_t *address, uint16_t *connectionId);
unsigned DeviceManager_countBindings(uint16_t connectionId);

// Field access for the usbfs side.
int DeviceManager_getUsbfsFd(uint32_t address);
// Takes the descriptor out of the record (it reads -1 from then on) for closing.
int DeviceManager_takeUsbfsFd(uint32_t address);
void DeviceManager_setConfiguration(uint32_t address, uint8_t configuration);
uint8_t DeviceManager_getConfiguration(uint32_t address);
bool DeviceManager_getIds(uint32_t address, uint16_t *vendorId, uint16_t *productId);

// Runs fn on the device's record under the device list's lock; false when none has the address.
// fn must not block for long nor call back into the device manager.
bool DeviceManager_visitDevice(uint32_t address, void (*fn)(UsbDevice *device, void *arg), void *arg);
template <class F> bool DeviceManager_withDevice(uint32_t address, F &&f)
{
	return DeviceManager_visitDevice(
		address, [](UsbDevice *device, void *arg) { (*static_cast<F *>(arg))(*device); }, &f);
}

// Hub port requests, each carried out on a detached thread of its own, a few at once; beyond
// those, on the calling thread. The callback gets the result. The port status word goes to
// *statusWord before the callback runs.
typedef void (*HubRequestCallback)(int result, void *userData);
void DeviceManager_runHubPortStatus(uint32_t address, uint16_t *statusWord, HubRequestCallback callback,
	void *userData);
void DeviceManager_runHubPortPower(uint32_t address, bool on, HubRequestCallback callback, void *userData);
// outData (wLength bytes for OUT requests) is copied; inBuffer receives IN data.
void DeviceManager_runHubClassRequest(uint32_t address, uint8_t requestType, uint8_t request, uint16_t value,
	uint16_t index, uint16_t length, const uint8_t *outData, uint8_t *inBuffer, HubRequestCallback callback,
	void *userData);
// Waits until no hub request thread runs.
void DeviceManager_waitHubRequests();

// The text of a bind result code.
const char *DeviceManager_bindResultText(int result);
