/*
 * Keeps two locked lists, the managed devices and the bindings that tie a device address to a
 * client connection, and moves devices between the managed, bound and removing states. A device
 * enters through DeviceManager_newDevice and DeviceManager_onEnumeration, is claimed and handed
 * back by bind and unbind, and leaves through DeviceManager_unmanage, which unbinds it first.
 * Resets, halts and bulk transfers pass through a queue and one thread per device, while hub
 * requests use a small pool of workers. Hooks and messages work from copies taken under the list
 * lock. DeviceManager_start has to run first because it creates both lists.
 */
#include "usbserver/devicemanager.h"

#include "usbserver/config.h"
#include "usbserver/hooks.h"
#include "usbserver/log.h"
#include "usbserver/protocol.h"
#include "usbserver/synclist.h"
#include "usbserver/tcpserver.h"
#include "usbserver/usbfs.h"
#include "usbserver/util.h"

#include <cctype>
#include <unistd.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace
{
// One device held by one connection. It is plain data from calloc, released with
// SyncList_freeItem, and lookups copy it out because an unbind on another thread may free the
// listed one.
struct Binding
{
	// The key DeviceManager_unbind works with, chosen so that no binding in the list already has
	// it.
	uint16_t bindingId;
	uint16_t connectionId;
	uint32_t address;
};

// Null before DeviceManager_start and again after DeviceManager_stop, which uses that to return
// early on a second call.
SyncList *s_devices = nullptr;

// One queued operation, where code decides which of the other fields count. It is zeroed on
// creation, and whoever takes it from the queue answers it and frees it.
struct DeviceOp
{
	uint32_t address;
	uint32_t endpoint;
	DeviceOpCallback callback;
	void *userData;
	uint8_t configuration;
	uint8_t settingCount;
	// Indexed by interface number: settings[2] = 1 selects alternate setting 1 on interface 2.
	uint8_t settings[16];
	uint32_t code;
	// Code 5.
	uint32_t transferFlags;
	uint32_t transferType;
	uint32_t length;
	// Both buffers are borrowed. The operation neither copies nor frees them, so they have to
	// outlive the transfer's completion.
	const uint8_t *outData;
	uint8_t *inBuffer;
	uint16_t connectionId;
	UsbfsCompletion completion;
};

// A device's hook, then the server's own step unless the hook handled it.
int hookThen(const char *hook, uint32_t address, int (*step)(uint32_t, unsigned), unsigned argument);

// Answers an operation that will not run with the status, then frees it.
void answerOp(DeviceOp *op, int status)
{
	// Bulk operations are queued with a null callback and report through completion, so the two
	// kinds are answered differently.
	if (op->code == DEVICE_OP_BULK)
	{
		if (op->completion)
			op->completion(op->userData, status, 0, 0, 0, op->connectionId);
	}
	else if (op->callback)
	{
		op->callback(status, op->userData);
	}
	free(op);
}

// The caller may be inside a visit that holds the device list's lock, and a callback run there
// could try to take it again. The status -19 is the negated Linux ENODEV.
void answerMissing(DeviceOp *op)
{
	// No device: answered from a thread of its own, never on the caller's.
	std::thread([op] { answerOp(op, -19); }).detach();
}

// The append happens inside the visit, under the device list's lock. DeviceManager_unmanage
// detaches the queue under the same lock, so a queue found here cannot be destroyed before the
// operation is in it.
void DeviceManager_queueDeviceOp(DeviceOp *op)
{
	bool queued = SyncList_visitFirst(
		s_devices, [op](void *item) { return static_cast<UsbDevice *>(item)->address == op->address; },
		[op](void *item) {
			auto *device = static_cast<UsbDevice *>(item);
			if (device->operationQueue)
				SyncList_append(device->operationQueue, op);
			else
				answerMissing(op);
		});
	// No record has this address, so the visitor did not run and the operation still needs its
	// answer.
	if (!queued)
		answerMissing(op);
}

// Fields that a kind of operation doesn't use stay zero; the queue functions fill in the rest
// before queueing.
DeviceOp *newOp(uint32_t address, uint32_t code, DeviceOpCallback callback, void *userData)
{
	auto *op = static_cast<DeviceOp *>(calloc(1, sizeof(DeviceOp)));
	op->address = address;
	op->code = code;
	op->callback = callback;
	op->userData = userData;
	return op;
}

// Runs one device's operations one after another, in queue order. It is given the address and the
// queue rather than the record, so the record is reached only by lookup under the list's lock.
void DeviceManager_deviceOpThread(uint32_t address, SyncList *queue)
{
	for (;;)
	{
		// A null item is the end marker appended by DeviceManager_unmanage; what was queued ahead
		// of it has been handled by now.
		auto *op = static_cast<DeviceOp *>(SyncList_pop(queue));
		if (!op)
			break;
		int status = 0;
		switch (op->code)
		{
		case DEVICE_OP_CLEAR_HALT:
			status = hookThen("onClearHalt", address, Usbfs_clearHalt, op->endpoint);
			break;
		case DEVICE_OP_ABORT_ENDPOINT:
			// No hook is offered for an abort, and the requester is told 0 once the call has
			// returned.
			Usbfs_abortEndpoint(address, op->endpoint);
			status = 0;
			break;
		case DEVICE_OP_RESET_ENDPOINT:
			status = hookThen("onResetEp", address, Usbfs_resetEndpoint, op->endpoint);
			break;
		case DEVICE_OP_RESET:
			status = DeviceManager_reset(address);
			break;
		case DEVICE_OP_RESET_AND_CONFIGURE:
			status = DeviceManager_reset(address);
			// Needs a status of exactly 0. A reset done by the hook gives 1, so the configuration
			// is skipped then just as after a failure; configuration 0 asks for the reset alone.
			if (status == 0 && op->configuration != 0)
			{
				status = syncSetConfig(address, op->configuration);
				// Interfaces are numbered from 0 and the first failure ends the loop and becomes
				// the answer. With settings {0, 1} and a count of 2, interface 0 gets setting 0
				// and interface 1 gets setting 1.
				for (unsigned i = 0; status == 0 && i < op->settingCount; ++i)
					status = Usbfs_setInterface(address, i, op->settings[i]);
			}
			break;
		case DEVICE_OP_BULK:
			// Answered by the transfer's completion, not here.
			Usbfs_submitBulk(address, op->endpoint & 0xFF, op->transferFlags,
				static_cast<uint8_t>(op->transferType & 0xFF), op->length, op->outData, op->inBuffer, op->userData,
				op->connectionId, op->completion);
			// The fields were passed on as arguments, so the operation can go while the transfer
			// is still running. The continue skips the shared answer below.
			free(op);
			continue;
		default:
			free(op);
			continue;
		}
		if (op->callback)
			op->callback(status, op->userData);
		free(op);
	}
}
SyncList *s_bindings = nullptr;

// Codes from 3 upward share the name "Super".
const char *speedName(uint8_t speed)
{
	switch (speed)
	{
	case 0: return "Low";
	case 1: return "Full";
	case 2: return "High";
	default: return "Super";
	}
}

// Runs f on the record while the device list is locked and returns false, without running f, when
// the address is unknown. The reference must not be kept, since the record can be freed once the
// lock is released.
template <class F> bool withDevice(uint32_t address, F &&f)
{
	return SyncList_visitFirst(
		s_devices, [address](void *item) { return static_cast<UsbDevice *>(item)->address == address; },
		[&f](void *item) { f(*static_cast<UsbDevice *>(item)); });
}

// Leaves out untouched when nothing matches, so callers check the result or zero the struct
// beforehand.
bool findBindingOfAddress(uint32_t address, Binding *out)
{
	return SyncList_visitFirst(
		s_bindings, [address](void *item) { return static_cast<Binding *>(item)->address == address; },
		[out](void *item) { *out = *static_cast<Binding *>(item); });
}

bool findBinding(uint16_t bindingId, Binding *out)
{
	return SyncList_visitFirst(
		s_bindings, [bindingId](void *item) { return static_cast<Binding *>(item)->bindingId == bindingId; },
		[out](void *item) { *out = *static_cast<Binding *>(item); });
}

// The test handed to Util_nextId when DeviceManager_bind picks an id.
bool bindingIdInUse(uint16_t bindingId)
{
	Binding binding;
	return findBinding(bindingId, &binding);
}

// What a device-information message or a hook needs of a device, copied out.
struct DeviceCopy
{
	uint32_t address;
	uint16_t vendorId;
	uint16_t productId;
	uint8_t state;
	uint8_t speed;
	char manufacturer[64];
	char product[64];
	char serial[128];
	char devicePath[255];
	uint8_t descriptors[DEVICE_DESCRIPTORS_SIZE];
};

// Returns a heap record that the caller frees, even if the device is gone. In that case it holds
// the address, speed 2 (High) and zeros, which lets hooks and messages go ahead without a separate
// check.
DeviceCopy *copyDevice(uint32_t address)
{
	auto *copy = static_cast<DeviceCopy *>(calloc(1, sizeof(DeviceCopy)));
	copy->speed = 2;
	copy->address = address;
	withDevice(address, [copy](UsbDevice &d) {
		copy->vendorId = d.vendorId;
		copy->productId = d.productId;
		copy->state = d.state;
		copy->speed = d.speed;
		memcpy(copy->manufacturer, d.manufacturer, sizeof(copy->manufacturer));
		memcpy(copy->product, d.product, sizeof(copy->product));
		memcpy(copy->serial, d.serial, sizeof(copy->serial));
		memcpy(copy->devicePath, d.devicePath, sizeof(copy->devicePath));
		memcpy(copy->descriptors, d.descriptors, sizeof(copy->descriptors));
	});
	return copy;
}

// The device's information with its holder's details when bound.
uint8_t *buildInfo(const DeviceCopy &d, uint8_t state, const uint8_t *request)
{
	Binding binding{};
	// The state is a parameter of its own because copies are often older than the change being
	// announced: DeviceManager_bind copies the device while it is managed, then announces it as
	// bound. If the binding has vanished in the meantime, the message goes out without holder
	// details.
	if (state == DEVICE_STATE_BOUND && findBindingOfAddress(d.address, &binding))
	{
		uint8_t identifier[16];
		uint8_t peer[128];
		char clientId[64];
		char clientInfo[64];
		TCPServer_getIdentifier(binding.connectionId, identifier);
		TCPServer_getPeerAddress(binding.connectionId, peer);
		TCPServer_getClientId(binding.connectionId, clientId);
		TCPServer_getClientInfo(binding.connectionId, clientInfo);
		return Protocol_buildDeviceInfo(d.address, d.vendorId, d.productId, state, d.manufacturer, d.product,
			d.serial, d.descriptors, identifier, peer, clientId, clientInfo, request);
	}
	return Protocol_buildDeviceInfo(d.address, d.vendorId, d.productId, state, d.manufacturer, d.product, d.serial,
		d.descriptors, nullptr, nullptr, nullptr, nullptr, request);
}

void broadcastDevice(uint32_t address)
{
	DeviceCopy *copy = copyDevice(address);
	TCPServer_broadcastMessage(buildInfo(*copy, copy->state, nullptr));
	free(copy);
}

void sendBindResult(uint16_t connectionId, const DeviceCopy &d, int result)
{
	uint8_t *reply = Protocol_buildBindResult(d.address, result, d.speed, d.descriptors, d.product, d.serial);
	TCPServer_queueMessage(connectionId, reply);
}

// The server lets go of a device it had claimed: interfaces released and, unless switched
// off, the kernel's drivers get it back.
void handBack(uint32_t address, const DeviceCopy &d)
{
	// Interfaces have to be released first, as a kernel driver cannot attach to an interface that
	// usbfs still claims.
	Usbfs_releaseInterfaces(address);
	// The default "1" makes handing back the behaviour when the key is not set.
	if (Config_getBool("AutoAttachToKernel", "1"))
	{
		Usbfs_passToKernel(d.devicePath);
		DeviceManager_runHook("onPassToKernel", d.vendorId, d.productId, d.devicePath, 0, nullptr, nullptr, 0);
	}
}

// The payload is just the 32-bit reason, 2 for a kick by another connection and 1 otherwise. If no
// message can be allocated the notice is dropped.
void sendUnboundNotice(uint16_t connectionId, uint32_t address, uint32_t reason)
{
	uint8_t *notice = Protocol_allocMessage(7, 4);
	if (!notice)
		return;
	Protocol_putU32(notice + MSG_OFFSET_ADDRESS, address);
	Protocol_putU32(Protocol_payload(notice), reason);
	TCPServer_queueMessage(connectionId, notice);
}

// A snapshot, so callers can handle devices one at a time without holding the list's lock
// throughout. A device may leave the list before its turn comes.
std::vector<uint32_t> deviceAddresses()
{
	std::vector<uint32_t> addresses;
	SyncList_visitAll(s_devices, [&](void *item) { addresses.push_back(static_cast<UsbDevice *>(item)->address); });
	return addresses;
}

std::string lower(std::string text)
{
	// tolower is undefined for negative values other than EOF, which a plain char above 127 can
	// be, hence the cast to unsigned char.
	for (char &c : text)
		c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
	return text;
}

// "vid/pid" pairs in hexadecimal; true when one names the ids.
bool pairListHas(const char *list, unsigned long vendorId, unsigned long productId)
{
	for (const std::string &entry : Util_splitCommas(list))
	{
		size_t slash = entry.find('/');
		// An entry without a slash names no pair and is passed over.
		if (slash == std::string::npos)
			continue;
		// strtoul stops at the slash, and the ids are compared as numbers, so leading zeros don't
		// matter: "12ab/0034" gives 0x12ab and 0x34, the same as "12ab/34".
		unsigned long v = strtoul(entry.c_str(), nullptr, 16);
		unsigned long p = strtoul(entry.c_str() + slash + 1, nullptr, 16);
		if (v == vendorId && p == productId)
			return true;
	}
	return false;
}
} // namespace

namespace
{
// Gives 1 when the hook took over, -1 when it failed, and otherwise what step returns. The step is
// not run in the first two cases, so a caller that tests for 0 sees a hook's success as different
// from the server's own.
int hookThen(const char *hook, uint32_t address, int (*step)(uint32_t, unsigned), unsigned argument)
{
	uint16_t vendorId = 0;
	uint16_t productId = 0;
	DeviceManager_getIds(address, &vendorId, &productId);
	char *devicePath = nullptr;
	uint8_t *descriptors = nullptr;
	// Fills both pointers with heap buffers whether or not the device exists, so both are freed
	// below in either case.
	DeviceManager_getHookContext(address, &devicePath, &descriptors);
	int result = DeviceManager_runHook(hook, vendorId, productId, devicePath, address, descriptors, nullptr, 0);
	free(devicePath);
	free(descriptors);
	if (result == HOOK_RAN)
		return 1;
	if (result == HOOK_FAILED)
		return -1;
	return step(address, argument);
}

// Adapts the reset to the two-argument step that hookThen expects.
int resetStep(uint32_t address, unsigned)
{
	return Usbfs_resetDevice(address);
}
} // namespace

// Runs on the calling thread and bypasses the device's queue, so it isn't ordered against queued
// operations. The operation thread uses it to carry out the queued resets.
int DeviceManager_reset(uint32_t address)
{
	return hookThen("onReset", address, resetStep, 0);
}

// Queues a reset and blocks until it is answered. It must not be called on the device's own
// operation thread, which would then wait for work that only it can do.
int DeviceManager_resetAndWait(uint32_t address)
{
	struct Wait
	{
		std::mutex mutex;
		std::condition_variable cv;
		bool done = false;
		int status = 0;
	} wait;
	DeviceManager_queueReset(
		address,
		[](int status, void *arg) {
			auto *w = static_cast<Wait *>(arg);
			std::lock_guard<std::mutex> lock(w->mutex);
			w->status = status;
			w->done = true;
			// Notified with the mutex held: the waiter needs that mutex to wake, so it cannot
			// return and destroy the condition variable, which lives on its stack, while
			// notify_all is still using it.
			w->cv.notify_all();
		},
		&wait);
	std::unique_lock<std::mutex> lock(wait.mutex);
	// The predicate covers an answer that arrives before the wait starts as well as spurious
	// wakeups. A missing or removed device is answered with -19, which also ends the wait.
	wait.cv.wait(lock, [&wait] { return wait.done; });
	return wait.status;
}

// The callback runs later on the device's operation thread, or on another thread if the device is
// missing or being removed, so userData has to stay valid until then.
void DeviceManager_queueClearHalt(uint32_t address, uint32_t endpoint, DeviceOpCallback callback, void *userData)
{
	DeviceOp *op = newOp(address, DEVICE_OP_CLEAR_HALT, callback, userData);
	op->endpoint = endpoint;
	DeviceManager_queueDeviceOp(op);
}

void DeviceManager_queueAbortEndpoint(uint32_t address, uint32_t endpoint, DeviceOpCallback callback, void *userData)
{
	DeviceOp *op = newOp(address, DEVICE_OP_ABORT_ENDPOINT, callback, userData);
	op->endpoint = endpoint;
	DeviceManager_queueDeviceOp(op);
}

void DeviceManager_queueResetEndpoint(uint32_t address, uint32_t endpoint, DeviceOpCallback callback, void *userData)
{
	DeviceOp *op = newOp(address, DEVICE_OP_RESET_ENDPOINT, callback, userData);
	op->endpoint = endpoint;
	DeviceManager_queueDeviceOp(op);
}

// Returns before the transfer is submitted. The result comes through completion with userContext
// and connectionId, and both buffers have to remain valid until that call.
void DeviceManager_queueBulkTransfer(uint32_t address, uint32_t endpoint, uint32_t transferFlags, uint32_t urbType,
	uint32_t length, const uint8_t *outData, uint8_t *inBuffer, void *userContext, uint16_t connectionId,
	UsbfsCompletion completion)
{
	DeviceOp *op = newOp(address, DEVICE_OP_BULK, nullptr, userContext);
	op->endpoint = endpoint;
	op->transferFlags = transferFlags;
	op->transferType = urbType;
	op->length = length;
	op->outData = outData;
	op->inBuffer = inBuffer;
	op->connectionId = connectionId;
	op->completion = completion;
	DeviceManager_queueDeviceOp(op);
}

void DeviceManager_queueReset(uint32_t address, DeviceOpCallback callback, void *userData)
{
	DeviceManager_queueDeviceOp(newOp(address, DEVICE_OP_RESET, callback, userData));
}

void DeviceManager_queueResetAndConfigure(uint32_t address, uint8_t configuration, uint8_t settingCount,
	const uint8_t *settings, DeviceOpCallback callback, void *userData)
{
	DeviceOp *op = newOp(address, DEVICE_OP_RESET_AND_CONFIGURE, callback, userData);
	op->configuration = configuration;
	// The array has 16 places, so a count of 20 becomes 16 and the settings for interfaces 16 to
	// 19 are dropped. The copy below uses the reduced count.
	op->settingCount = settingCount > 16 ? 16 : settingCount;
	// With null settings the count still stands and the array stays zero: a count of 3 selects
	// setting 0 on interfaces 0, 1 and 2.
	if (settings)
		memcpy(op->settings, settings, op->settingCount);
	DeviceManager_queueDeviceOp(op);
}

const char *DeviceManager_bindResultText(int result)
{
	switch (result)
	{
	case BIND_OK: return "BIND_OK";
	case BIND_ERROR: return "BIND_ERROR";
	case BIND_UNAUTHORIZED: return "BIND_UNAUTHORIZED";
	case BIND_TRY_AGAIN: return "BIND_TRY_AGAIN";
	case BIND_PASSWORD_REQUIRED: return "BIND_PASSWORD_REQUIRED";
	default: return "BIND UNKNOWN ERROR";
	}
}

bool DeviceManager_start()
{
	s_devices = SyncList_create();
	s_bindings = SyncList_create();
	Usbfs_init();
	return true;
}

void DeviceManager_stop()
{
	if (!s_devices)
		return;
	// Hub requests run on threads of their own against device addresses, so they are waited for
	// before the devices are taken down.
	DeviceManager_waitHubRequests();
	// Takes the first device's address, unmanages it and starts over until the list is empty.
	// Unmanaging from within the visit would take s_unmanageMutex while holding the list's lock,
	// the reverse of the required order.
	for (;;)
	{
		uint32_t address = 0;
		bool any = SyncList_visitFirst(
			s_devices, [](void *) { return true; },
			[&address](void *item) { address = static_cast<UsbDevice *>(item)->address; });
		if (!any)
			break;
		DeviceManager_unmanage(address);
	}
	// After the devices: closing them may still hand transfers to the failed-completion thread.
	Usbfs_shutdown();
	SyncList_destroy(s_devices);
	s_devices = nullptr;
	// Unmanaging a device unbinds it, so bindings left here have no listed device; they are freed
	// without hooks or notices.
	if (SyncList_count(s_bindings) > 0)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, stopping DeviceManager while there are bound devices");
		SyncList_clear(s_bindings, SyncList_freeItem, nullptr);
	}
	SyncList_destroy(s_bindings);
	s_bindings = nullptr;
}

// Builds the record without listing it or starting a thread; DeviceManager_onEnumeration does
// both. Returns null when the record cannot be allocated.
UsbDevice *DeviceManager_newDevice(uint32_t address, const char *devicePath, const char *manufacturer,
	const char *product, uint8_t speed, const uint8_t *descriptors, const char *serial, uint8_t port)
{
	auto *device = static_cast<UsbDevice *>(calloc(1, sizeof(UsbDevice)));
	if (!device)
		return nullptr;
	if (descriptors)
		memcpy(device->descriptors, descriptors, DEVICE_DESCRIPTORS_SIZE);
	// Offsets 8 and 10 are idVendor and idProduct in the USB device descriptor. Without
	// descriptors the buffer is still zero and both ids become 0.
	device->vendorId = Protocol_getU16(device->descriptors + 8);
	device->productId = Protocol_getU16(device->descriptors + 10);
	Util_copyText(device->serial, sizeof(device->serial), serial);
	Util_copyText(device->manufacturer, sizeof(device->manufacturer), manufacturer);
	Util_copyText(device->product, sizeof(device->product), product);
	Util_copyText(device->devicePath, sizeof(device->devicePath), devicePath);
	device->speed = speed;
	device->port = port;
	device->address = address;
	// Stays 255 until DeviceManager_setConfiguration stores a number.
	device->configuration = 255;
	// Descriptor 0 is valid, so the zero left by calloc cannot mean "not open".
	device->usbfsFd = -1;
	device->hubFd = -1;
	device->inFlight = SyncList_create();
	device->operationQueue = SyncList_create();
	device->state = DEVICE_STATE_MANAGED;
	return device;
}

// Makes a device from DeviceManager_newDevice visible to the rest of the server. From here on the
// list owns the record, and DeviceManager_unmanage frees it.
void DeviceManager_onEnumeration(UsbDevice *device)
{
	Log_print(KMUSB_LOG_INFO, "Found %s speed device [%04x:%04x] \"%s, %s\" at address %u", speedName(device->speed),
		device->vendorId, device->productId, device->manufacturer, device->product, device->address);
	uint32_t address = device->address;
	// The thread is stored before the record is listed, so an unmanage that finds the record also
	// finds the thread it has to join.
	device->operationThread = new std::thread(DeviceManager_deviceOpThread, address, device->operationQueue);
	SyncList_append(s_devices, device);
	Usbfs_startDeviceThreads(device);
	DeviceCopy *copy = copyDevice(address);
	DeviceManager_runHook("onEnumeration", copy->vendorId, copy->productId, copy->devicePath, address,
		copy->descriptors, nullptr, 0);
	TCPServer_broadcastMessage(buildInfo(*copy, DEVICE_STATE_MANAGED, nullptr));
	free(copy);
}

// Stays true during removal, until the record has actually left the list.
bool DeviceManager_isManaged(uint32_t address)
{
	return withDevice(address, [](UsbDevice &) {});
}

bool DeviceManager_holdsBinding(uint32_t address, uint16_t connectionId)
{
	Binding binding;
	return findBindingOfAddress(address, &binding) && binding.connectionId == connectionId;
}

// Calls fn with the device list locked. It must not keep the pointer or call
// DeviceManager_unmanage, which takes s_unmanageMutex and would break the lock order.
bool DeviceManager_visitDevice(uint32_t address, void (*fn)(UsbDevice *device, void *arg), void *arg)
{
	return withDevice(address, [fn, arg](UsbDevice &d) { fn(&d, arg); });
}

namespace
{
UtilWorkerCount s_hubWorkers;
// Hub requests in flight on threads of their own; more run on the requesting thread.
constexpr int kHubRequestWorkers = 8;

// The request owns outData, while statusWord and inBuffer belong to the requester and have to stay
// valid until the callback.
struct HubRequest
{
	uint32_t address;
	uint16_t *statusWord;
	bool on;
	uint8_t requestType;
	uint8_t request;
	uint16_t value;
	uint16_t index;
	uint16_t length;
	uint8_t *outData;
	uint8_t *inBuffer;
	HubRequestCallback callback;
	void *userData;
};

// Once the workers are all busy, run executes on the requesting thread, so the callback may
// already have been called when this returns. The request is freed right after run, which
// therefore has to deliver the answer itself.
void startHubRequest(HubRequest *request, void (*run)(HubRequest *))
{
	Util_runWorker(s_hubWorkers, kHubRequestWorkers, "hub requests", [request, run] {
		run(request);
		free(request->outData);
		free(request);
	});
}

HubRequest *newHubRequest(uint32_t address, HubRequestCallback callback, void *userData)
{
	auto *request = static_cast<HubRequest *>(calloc(1, sizeof(HubRequest)));
	request->address = address;
	request->callback = callback;
	request->userData = userData;
	return request;
}
} // namespace

void DeviceManager_runHubPortStatus(uint32_t address, uint16_t *statusWord, HubRequestCallback callback,
	void *userData)
{
	HubRequest *request = newHubRequest(address, callback, userData);
	request->statusWord = statusWord;
	startHubRequest(request, [](HubRequest *r) {
		// Remains -19, no such device, unless Usbfs_hubPortStatus writes something else.
		int result = -19;
		uint16_t status = Usbfs_hubPortStatus(r->address, &result);
		// Stored before the callback so that the callback can read it.
		if (r->statusWord)
			*r->statusWord = status;
		if (r->callback)
			r->callback(result, r->userData);
	});
}

void DeviceManager_runHubPortPower(uint32_t address, bool on, HubRequestCallback callback, void *userData)
{
	HubRequest *request = newHubRequest(address, callback, userData);
	request->on = on;
	startHubRequest(request, [](HubRequest *r) {
		int result = Usbfs_hubPortPower(r->address, r->on);
		if (r->callback)
			r->callback(result, r->userData);
	});
}

void DeviceManager_runHubClassRequest(uint32_t address, uint8_t requestType, uint8_t request, uint16_t value,
	uint16_t index, uint16_t length, const uint8_t *outData, uint8_t *inBuffer, HubRequestCallback callback,
	void *userData)
{
	HubRequest *r = newHubRequest(address, callback, userData);
	r->requestType = requestType;
	r->request = request;
	r->value = value;
	r->index = index;
	r->length = length;
	r->inBuffer = inBuffer;
	// Bit 7 of the request type is the direction, and clear means host to device: 0x23 gets its
	// data copied, 0xA3 does not. The copy is needed because the worker may run after the caller's
	// buffer is gone.
	if (!(requestType & 0x80) && length && outData)
	{
		r->outData = static_cast<uint8_t *>(malloc(length));
		memcpy(r->outData, outData, length);
	}
	startHubRequest(r, [](HubRequest *h) {
		int result = Usbfs_hubClassRequest(h->address, h->requestType, h->request, h->value, h->index, h->length,
			h->outData, h->inBuffer);
		if (h->callback)
			h->callback(result, h->userData);
	});
}

void DeviceManager_waitHubRequests()
{
	Util_waitWorkers(s_hubWorkers);
}

bool DeviceManager_isBound(uint32_t address)
{
	Binding binding;
	return findBindingOfAddress(address, &binding);
}

// Only the presence of the setting matters here, so the string is freed at once. Without it the
// device is claimed directly; with it the device is claimed only on answer 1, and answers other
// than 1, 2 and 3 end as BIND_ERROR.
int DeviceManager_authorizeBind(uint32_t address, uint16_t connectionId)
{
	char *command = Config_getString("ClientAuthorization", nullptr, false);
	if (!command)
		return Usbfs_claimDevice(address, connectionId);
	free(command);
	switch (DeviceManager_runClientAuthorization(address, connectionId))
	{
	case 1: return Usbfs_claimDevice(address, connectionId);
	case 2: return BIND_UNAUTHORIZED;
	case 3: return BIND_PASSWORD_REQUIRED;
	default: return BIND_ERROR;
	}
}

// Runs the hook, then authorization and claim, then records the binding, and only then tells
// clients. A device that is already bound is left alone and the requester gets no reply.
void DeviceManager_bind(uint16_t connectionId, uint32_t address)
{
	uint8_t state = 0;
	withDevice(address, [&state](UsbDevice &d) { state = d.state; });
	if (state == DEVICE_STATE_BOUND)
		return;
	DeviceCopy *d = copyDevice(address);
	DeviceManager_runHook("onBind", d->vendorId, d->productId, d->devicePath, address, d->descriptors, nullptr, 0);
	int result = DeviceManager_authorizeBind(address, connectionId);
	// Negative results are refusals. The requester is told about each of them, but BIND_TRY_AGAIN
	// is left out of the error log.
	if (result < 0)
	{
		sendBindResult(connectionId, *d, result);
		if (result != BIND_TRY_AGAIN)
			Log_print(KMUSB_LOG_ERR, "Error binding device %u [%04x:%04x] to connection %u, %s", address, d->vendorId,
				d->productId, connectionId, DeviceManager_bindResultText(result));
		free(d);
		return;
	}
	auto *binding = static_cast<Binding *>(calloc(1, sizeof(Binding)));
	binding->bindingId = Util_nextId(bindingIdInUse);
	binding->connectionId = connectionId;
	binding->address = address;
	// Decided under the binding list's lock: a removal that has begun has collected (or will
	// not find) the connection's bindings, so a binding added now would be held by nobody.
	if (!SyncList_appendIf(
			s_bindings, [](void *arg) { return TCPServer_isOpen(*static_cast<uint16_t *>(arg)); }, &connectionId,
			binding))
	{
		free(binding);
		Log_print(KMUSB_LOG_WARNING, "Warning, connection %u went away while device %u was being bound, handing it back",
			connectionId, address);
		// The claim had already succeeded, so the device has to be released here; with no binding
		// recorded, no later unbind would do it.
		handBack(address, *d);
		free(d);
		return;
	}
	// Set after the binding is listed, so a reader who sees the bound state can find the holder.
	withDevice(address, [](UsbDevice &device) { device.state = DEVICE_STATE_BOUND; });
	Log_print(KMUSB_LOG_INFO, "Device %u [%04x:%04x] BOUND to connection %u", address, d->vendorId, d->productId,
		connectionId);
	sendBindResult(connectionId, *d, BIND_OK);
	TCPServer_broadcastMessage(buildInfo(*d, DEVICE_STATE_BOUND, nullptr));
	free(d);
}

void DeviceManager_unbindRequest(uint16_t connectionId, uint32_t address)
{
	Binding binding;
	if (!findBindingOfAddress(address, &binding))
		return;
	// A request from a connection other than the holder is a kick. If OnDeviceKick is set, an
	// answer of 0 from its command blocks the kick; if it isn't set, the kick goes through.
	bool kicked = binding.connectionId != connectionId;
	if (kicked)
	{
		char *command = Config_getString("OnDeviceKick", nullptr, false);
		if (command)
		{
			free(command);
			if (DeviceManager_runDeviceKick(binding.bindingId, connectionId) == 0)
				return;
		}
	}
	DeviceManager_unbind(binding.bindingId, true, kicked);
}

// Ends a binding: hook, deauthorization, hand-back, state, and then the list entry. An unknown id
// does nothing. DeviceManager_unmanage passes normal as false because the device itself is
// leaving.
void DeviceManager_unbind(uint16_t bindingId, bool normal, bool kicked)
{
	Binding binding;
	if (!findBinding(bindingId, &binding))
		return;
	uint32_t address = binding.address;
	DeviceCopy *d = copyDevice(address);
	HookVariable surprise{"$SURPRISE_UNBOUND$", normal ? "0" : "1"};
	DeviceManager_runHook("onUnbind", d->vendorId, d->productId, d->devicePath, address, d->descriptors, &surprise, 1);
	char *command = Config_getString("ClientDeauthorization", nullptr, false);
	if (command)
	{
		free(command);
		DeviceManager_runClientDeauthorization(address, binding.connectionId);
	}
	handBack(address, *d);
	// The state changes before the binding is removed, the reverse of DeviceManager_bind, so the
	// bound state isn't left standing without its list entry.
	withDevice(address, [](UsbDevice &device) { device.state = DEVICE_STATE_MANAGED; });
	SyncList_removeIf(
		s_bindings,
		[](void *item, void *key) { return static_cast<Binding *>(item)->bindingId == *static_cast<uint16_t *>(key); },
		SyncList_freeItem, &bindingId, nullptr);
	Log_print(KMUSB_LOG_INFO, "Device %u [%04x:%04x] %sUNBOUND from connection %d", address, d->vendorId,
		d->productId, normal ? "" : "SURPRISE ", binding.connectionId);
	// Reason 2 needs both flags: a normal kick sends 2, while a holder's own request, a closed
	// connection or a surprise removal sends 1.
	sendUnboundNotice(binding.connectionId, address, normal && kicked ? 2 : 1);
	// After a surprise removal DeviceManager_unmanage announces the removing state, so announcing
	// the device as managed would be misleading.
	if (normal)
		TCPServer_broadcastMessage(buildInfo(*d, DEVICE_STATE_MANAGED, nullptr));
	free(d);
}

void DeviceManager_unbindConnection(uint16_t connectionId)
{
	// A connection may close when the lists do not exist, before start or after stop.
	if (!s_bindings)
		return;
	// The ids are collected first because DeviceManager_unbind removes entries from the list being
	// visited.
	std::vector<uint16_t> bindings;
	SyncList_visitAll(s_bindings, [&](void *item) {
		auto *binding = static_cast<Binding *>(item);
		if (binding->connectionId == connectionId)
			bindings.push_back(binding->bindingId);
	});
	for (uint16_t bindingId : bindings)
		DeviceManager_unbind(bindingId, true, false);
}

namespace
{
// Addresses whose unmanage is under way: one caller does it, any other waits until it is done.
// Lock order: s_unmanageMutex, then the device list.
std::mutex s_unmanageMutex;
std::condition_variable s_unmanageDone;
std::vector<uint32_t> s_unmanaging;

// The caller has to hold s_unmanageMutex.
bool unmanaging(uint32_t address)
{
	for (uint32_t a : s_unmanaging)
	{
		if (a == address)
			return true;
	}
	return false;
}

// True when the caller is to unmanage the device; false when there is none or another caller
// already did it (waited for here).
bool claimUnmanage(uint32_t address)
{
	std::unique_lock<std::mutex> lock(s_unmanageMutex);
	if (unmanaging(address))
	{
		Log_print(KMUSB_LOG_DEBUG, "Device %u is already being unmanaged, waiting for it", address);
		// Waiting rather than returning at once means the device is gone for the second caller too
		// when DeviceManager_unmanage returns.
		s_unmanageDone.wait(lock, [address] { return !unmanaging(address); });
		return false;
	}
	// Checked under the same mutex as the push below, so two callers cannot both claim one device.
	if (!DeviceManager_isManaged(address))
		return false;
	s_unmanaging.push_back(address);
	return true;
}

// Has to follow each successful claimUnmanage, or later callers for that address would wait
// forever.
void endUnmanage(uint32_t address)
{
	std::lock_guard<std::mutex> lock(s_unmanageMutex);
	for (size_t i = 0; i < s_unmanaging.size(); ++i)
	{
		if (s_unmanaging[i] == address)
		{
			s_unmanaging.erase(s_unmanaging.begin() + static_cast<long>(i));
			break;
		}
	}
	// Waiters may be waiting for different addresses, so all of them are woken to check their own.
	s_unmanageDone.notify_all();
}
} // namespace

// Unbinds, closes, stops the operation thread, unlists and frees, in that order. It must not run
// on the device's operation thread, since it joins that thread.
void DeviceManager_unmanage(uint32_t address)
{
	if (!claimUnmanage(address))
		return;
	Binding binding;
	if (findBindingOfAddress(address, &binding))
		DeviceManager_unbind(binding.bindingId, false, false);
	withDevice(address, [](UsbDevice &d) { d.state = DEVICE_STATE_REMOVING; });
	DeviceCopy *d = copyDevice(address);
	Log_print(KMUSB_LOG_INFO, "Unmanaging device %u [%04x:%04x]", address, d->vendorId, d->productId);
	Usbfs_closeDevice(address);
	// Operations ahead of the end marker still run and answer; later ones find no queue.
	std::thread *opThread = nullptr;
	SyncList *opQueue = nullptr;
	// The thread is taken over and the end marker queued in one visit. The queue stays attached,
	// so operations can still arrive behind the marker until the thread has ended.
	withDevice(address, [&](UsbDevice &device) {
		opThread = static_cast<std::thread *>(device.operationThread);
		device.operationThread = nullptr;
		opQueue = device.operationQueue;
		if (opQueue)
			SyncList_append(opQueue, nullptr);
	});
	if (opThread)
	{
		// Joined outside the visit: operations still running look the device up through hookThen
		// and need the list's lock, so holding it here would deadlock.
		opThread->join();
		delete opThread;
	}
	// After this no operation can reach the queue, so the clearing below catches everything left
	// and the queue can be destroyed.
	withDevice(address, [](UsbDevice &device) { device.operationQueue = nullptr; });
	if (opQueue)
	{
		// What arrived behind the end marker is answered too: a waiter (a bind's reset) must
		// not outlive the device.
		if (SyncList_count(opQueue) > 0)
			Log_print(KMUSB_LOG_WARNING, "Warning, device being removed with ops outstanding");
		SyncList_clear(
			opQueue,
			[](void *item, void *) {
				// The end marker is itself still in the queue if there was no thread to take it
				// out.
				if (item)
					answerOp(static_cast<DeviceOp *>(item), -19);
			},
			nullptr);
		SyncList_destroy(opQueue);
	}
	UsbDevice *record = nullptr;
	// The release callback passes the record out instead of freeing it, so the cleanup below runs
	// without the list's lock and on a record that lookups no longer find.
	SyncList_removeIf(
		s_devices,
		[](void *item, void *key) { return static_cast<UsbDevice *>(item)->address == *static_cast<uint32_t *>(key); },
		[](void *item, void *arg) { *static_cast<UsbDevice **>(arg) = static_cast<UsbDevice *>(item); }, &address,
		&record);
	if (record)
	{
		if (record->inFlight)
		{
			unsigned count = SyncList_count(record->inFlight);
			if (count > 0)
				Log_print(KMUSB_LOG_WARNING, "Warning, unbinding device at %s with %u outstanding in-flight URBs",
					record->devicePath, count);
			SyncList_destroy(record->inFlight);
		}
		if (record->completionQueue)
			SyncList_destroy(record->completionQueue);
		if (record->nodeCreated && record->nodePath[0])
			unlink(record->nodePath);
		free(record);
	}
	TCPServer_broadcastMessage(buildInfo(*d, DEVICE_STATE_REMOVING, nullptr));
	free(d);
	// Comes last, so callers waiting in claimUnmanage continue only after the record is freed and
	// the removal announced.
	endUnmanage(address);
}

// True means the server should leave the device alone. Ignored buses and devices are tested before
// AllowedDevices, so a device on both lists is filtered. Without class text nothing is filtered.
bool DeviceManager_isFiltered(const char *classText, const char *productText, const char *sysfsPath)
{
	if (!classText || !*classText)
		return false;
	// Class 9 is the USB hub class. atoi stops at the first character that isn't a digit, so
	// "9/0/1" counts as 9.
	if (atoi(classText) == 9)
		return true;
	std::string path = lower(sysfsPath ? sysfsPath : "");
	char *ignoredBuses = Config_getString("IgnoredBuses", nullptr, true);
	bool filtered = false;
	for (const std::string &entry : Util_splitCommas(ignoredBuses))
	{
		std::string bus = lower(entry);
		// The slashes make the name match a whole path component: "usb1" matches
		// "/devices/usb1/1-2" and a path ending in "/usb1", but not "/devices/usb10/1-2".
		if (path.find("/" + bus + "/") != std::string::npos || Util_endsWith(path.c_str(), ("/" + bus).c_str()))
			filtered = true;
	}
	free(ignoredBuses);
	if (filtered)
		return true;
	const char *product = productText ? productText : "";
	// Both numbers are hexadecimal and end at a slash: "12ab/34/100" gives vendor 0x12ab and
	// product 0x34, and the third part is not used.
	unsigned long vendorId = strtoul(product, nullptr, 16);
	const char *slash = strchr(product, '/');
	unsigned long productId = slash ? strtoul(slash + 1, nullptr, 16) : 0;
	char *ignored = Config_getString("IgnoredDevices", nullptr, true);
	filtered = pairListHas(ignored, vendorId, productId);
	free(ignored);
	if (filtered)
		return true;
	char *allowed = Config_getString("AllowedDevices", nullptr, true);
	// A missing or empty list allows every device that got this far.
	if (allowed && *allowed)
		filtered = !pairListHas(allowed, vendorId, productId);
	free(allowed);
	return filtered;
}

void DeviceManager_passToKernel(uint64_t, uint16_t vendorId, uint16_t productId, const char *sysfsPath)
{
	Usbfs_passToKernel(sysfsPath);
	DeviceManager_runHook("onPassToKernel", vendorId, productId, sysfsPath, 0, nullptr, nullptr, 0);
}

// Without an OnDeviceIgnore command the request is granted at once; with one, only the answer 1
// grants it.
void DeviceManager_onIgnoreRequest(uint16_t connectionId, uint16_t vendorId, uint16_t productId)
{
	char *command = Config_getString("OnDeviceIgnore", nullptr, true);
	if (!command)
	{
		DeviceManager_ignoreDevice(vendorId, productId);
		return;
	}
	free(command);
	if (DeviceManager_runDeviceIgnore(connectionId, vendorId, productId) == 1)
		DeviceManager_ignoreDevice(vendorId, productId);
}

// Adds the pair to IgnoredDevices, which DeviceManager_isFiltered reads, and then lets go of a
// matching managed device. A pair that is already listed changes nothing.
void DeviceManager_ignoreDevice(uint16_t vendorId, uint16_t productId)
{
	char *ignored = Config_getString("IgnoredDevices", nullptr, true);
	bool known = pairListHas(ignored, vendorId, productId);
	if (!known)
	{
		char pair[16];
		// The longest result, "ffff/ffff", takes 10 bytes with its terminator. Ids 0x12ab and
		// 0x0034 become "12ab/34", which pairListHas reads back as the same numbers.
		snprintf(pair, sizeof(pair), "%x/%x", vendorId, productId);
		std::string value = ignored ? std::string(ignored) + "," + pair : std::string(pair);
		Config_set("IgnoredDevices", value.c_str());
	}
	free(ignored);
	if (known)
		return;
	uint32_t address = 0;
	SyncList_visitFirst(
		s_devices,
		[vendorId, productId](void *item) {
			auto *d = static_cast<UsbDevice *>(item);
			return d->vendorId == vendorId && d->productId == productId;
		},
		[&address](void *item) { address = static_cast<UsbDevice *>(item)->address; });
	// Called after the visit because unmanaging takes its own mutex before the list's lock.
	// Address 0 means that nothing matched.
	if (address)
		DeviceManager_unmanage(address);
}

void DeviceManager_setDevicePassword(uint16_t connectionId, uint32_t address, uint32_t length, const uint8_t *bytes)
{
	// A password of 64 bytes is accepted; a longer one is refused outright rather than cut, and
	// nothing is stored for it.
	if (length > 64)
	{
		Log_print(KMUSB_LOG_ERR, "Error, password for device %u is longer than %d bytes", address, 64);
		return;
	}
	DevicePasswordEntry entry;
	memset(&entry, 0, sizeof(entry));
	entry.address = address;
	if (length)
		memcpy(entry.password, bytes, length);
	TCPServer_setDevicePassword(connectionId, &entry);
}

// Returns a heap string in both cases, so the caller frees it without checking whether a password
// was set.
char *DeviceManager_getDevicePassword(uint16_t connectionId, uint32_t address)
{
	char *password = TCPServer_findDevicePassword(connectionId, address);
	return password ? password : strdup("");
}

void DeviceManager_sendAllDeviceInfo(uint16_t connectionId, const uint8_t *request)
{
	for (uint32_t address : deviceAddresses())
	{
		DeviceCopy *copy = copyDevice(address);
		TCPServer_queueMessage(connectionId, buildInfo(*copy, copy->state, request));
		free(copy);
	}
}

void DeviceManager_broadcastAllDeviceInfo()
{
	for (uint32_t address : deviceAddresses())
		broadcastDevice(address);
}

// Allocates both buffers before the lookup, so the caller has to free them even when the result is
// false; they are then all zeros.
bool DeviceManager_getHookContext(uint32_t address, char **devicePath, uint8_t **descriptors)
{
	*devicePath = static_cast<char *>(calloc(1, 255));
	*descriptors = static_cast<uint8_t *>(calloc(1, DEVICE_DESCRIPTORS_SIZE));
	return withDevice(address, [&](UsbDevice &d) {
		memcpy(*devicePath, d.devicePath, 255);
		memcpy(*descriptors, d.descriptors, DEVICE_DESCRIPTORS_SIZE);
	});
}

bool DeviceManager_getHookDevice(uint32_t address, HookDevice *out)
{
	memset(out, 0, sizeof(*out));
	return withDevice(address, [out](UsbDevice &d) {
		out->vendorId = d.vendorId;
		out->productId = d.productId;
		memcpy(out->serial, d.serial, sizeof(out->serial));
		memcpy(out->devicePath, d.devicePath, sizeof(out->devicePath));
		// Forces a terminator in case the source text fills the whole field.
		out->serial[sizeof(out->serial) - 1] = 0;
		out->devicePath[sizeof(out->devicePath) - 1] = 0;
	});
}

// The binding starts zeroed, so both outputs become 0 when the id is unknown.
bool DeviceManager_getBindingHolder(uint16_t bindingId, uint32_t *address, uint16_t *connectionId)
{
	Binding binding{};
	bool found = findBinding(bindingId, &binding);
	*address = binding.address;
	*connectionId = binding.connectionId;
	return found;
}

unsigned DeviceManager_countBindings(uint16_t connectionId)
{
	unsigned count = 0;
	// The comparison adds 1 for a match and 0 otherwise.
	SyncList_visitAll(s_bindings,
		[&](void *item) { count += static_cast<Binding *>(item)->connectionId == connectionId; });
	return count;
}

// The descriptor still belongs to the record, so the caller must not close it. Returns -1 when
// there is no device or it isn't open.
int DeviceManager_getUsbfsFd(uint32_t address)
{
	int fd = -1;
	withDevice(address, [&fd](UsbDevice &d) { fd = d.usbfsFd; });
	return fd;
}

// Reads and clears the descriptor in one locked step, so only one caller obtains it and becomes
// responsible for closing it; a second call gets -1.
int DeviceManager_takeUsbfsFd(uint32_t address)
{
	int fd = -1;
	withDevice(address, [&fd](UsbDevice &d) {
		fd = d.usbfsFd;
		d.usbfsFd = -1;
	});
	return fd;
}

void DeviceManager_setConfiguration(uint32_t address, uint8_t configuration)
{
	withDevice(address, [configuration](UsbDevice &d) { d.configuration = configuration; });
}

// Returns 0 when there is no such device and 255 when no configuration has been stored yet.
uint8_t DeviceManager_getConfiguration(uint32_t address)
{
	uint8_t configuration = 0;
	withDevice(address, [&configuration](UsbDevice &d) { configuration = d.configuration; });
	return configuration;
}

// Leaves both outputs untouched when the device is missing, which is why hookThen sets them to 0
// beforehand.
bool DeviceManager_getIds(uint32_t address, uint16_t *vendorId, uint16_t *productId)
{
	return withDevice(address, [&](UsbDevice &d) {
		*vendorId = d.vendorId;
		*productId = d.productId;
	});
}
