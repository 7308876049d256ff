/*
 * Turns a device address into the usbfs and hub descriptors kept by the device manager and runs
 * the synchronous requests on them: claims, reset, configuration, halts, hub port control and the
 * hand-back to the kernel's drivers. Each ioctl goes through the replaceable object behind
 * Usbfs_io, which turns errno into a negative result. Hub requests run between takeHub and
 * releaseHub, whose counts per address hold back Usbfs_closeHubFd until the last request has
 * ended. Reset and configuration changes release the interfaces first and claim them again
 * afterwards.
 */
#include "usbserver/usbfs.h"

#include "usbserver/devicemanager.h"
#include "usbserver/hooks.h"
#include "usbserver/log.h"
#include "usbserver/protocol.h"
#include "usbserver/synclist.h"
#include "usbserver/tcpserver.h"
#include "usbserver/usbfsio.h"
#include "usbserver/util.h"

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace
{
// The kernel's usbfs requests.
class CUsbfsIoctl final : public IUsbfsIo
{
public:
	int ClaimInterface(int fd, unsigned interfaceNumber) override
	{
		unsigned int value = interfaceNumber;
		return result(ioctl(fd, USBDEVFS_CLAIMINTERFACE, &value));
	}
	int ReleaseInterface(int fd, unsigned interfaceNumber) override
	{
		unsigned int value = interfaceNumber;
		return result(ioctl(fd, USBDEVFS_RELEASEINTERFACE, &value));
	}
	int Reset(int fd) override { return result(ioctl(fd, USBDEVFS_RESET, nullptr)); }
	int SetConfiguration(int fd, int value) override
	{
		int configuration = value;
		return result(ioctl(fd, USBDEVFS_SETCONFIGURATION, &configuration));
	}
	int SetInterface(int fd, unsigned interfaceNumber, unsigned alternateSetting) override
	{
		struct usbdevfs_setinterface request;
		request.interface = interfaceNumber;
		request.altsetting = alternateSetting;
		return result(ioctl(fd, USBDEVFS_SETINTERFACE, &request));
	}
	int GetDriver(int fd, unsigned interfaceNumber, char *name, size_t size) override
	{
		struct usbdevfs_getdriver request;
		memset(&request, 0, sizeof(request));
		request.interface = interfaceNumber;
		int status = result(ioctl(fd, USBDEVFS_GETDRIVER, &request));
		// name is written only on success: for an interface without a driver the request fails and
		// the caller's text stays. The kernel's fixed-size field is ended with a zero before it is
		// copied as text.
		if (status == 0)
		{
			request.driver[sizeof(request.driver) - 1] = 0;
			Util_copyText(name, size, request.driver);
		}
		return status;
	}
	int DisconnectDriver(int fd, unsigned interfaceNumber) override
	{
		// USBDEVFS_DISCONNECT acts on one interface, so it travels inside USBDEVFS_IOCTL, which
		// carries the interface number.
		struct usbdevfs_ioctl request;
		request.ifno = static_cast<int>(interfaceNumber);
		request.ioctl_code = USBDEVFS_DISCONNECT;
		request.data = nullptr;
		return result(ioctl(fd, USBDEVFS_IOCTL, &request));
	}
	int ClearHalt(int fd, unsigned endpoint) override
	{
		unsigned int value = endpoint;
		return result(ioctl(fd, USBDEVFS_CLEAR_HALT, &value));
	}
	int ResetEndpoint(int fd, unsigned endpoint) override
	{
		unsigned int value = endpoint;
		return result(ioctl(fd, USBDEVFS_RESETEP, &value));
	}
	void Close(int fd) override
	{
		if (fd >= 0)
			close(fd);
	}
	int Open(const char *path) override
	{
		int fd = open(path, O_WRONLY | O_CLOEXEC);
		return fd < 0 ? -errno : fd;
	}
	int MakeNode(const char *path, unsigned major, unsigned minor) override
	{
		return result(mknod(path, S_IFCHR | 0600, makedev(major, minor)));
	}
	int ClaimPort(int fd, unsigned port) override
	{
		unsigned int value = port;
		return result(ioctl(fd, USBDEVFS_CLAIM_PORT, &value));
	}
	int SubmitUrb(int fd, usbdevfs_urb *urb) override { return result(ioctl(fd, USBDEVFS_SUBMITURB, urb)); }
	int ReapUrb(int fd, usbdevfs_urb **urb) override
	{
		// The kernel hands back the address given at submission. It stays null when nothing was
		// reaped, so the caller never sees an old pointer.
		void *reaped = nullptr;
		int status = result(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped));
		*urb = static_cast<usbdevfs_urb *>(reaped);
		return status;
	}
	int DiscardUrb(int fd, usbdevfs_urb *urb) override { return result(ioctl(fd, USBDEVFS_DISCARDURB, urb)); }
	int WaitUrbs(int fd, int wakeFd, int timeoutMs) override
	{
		// usbfs reports a finished URB as writable, hence POLLOUT. With a negative wakeFd only the
		// first entry is polled. A result of 1 can come from either descriptor or from an error
		// condition, so the caller must still reap to learn which.
		struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
		int ready = poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
		if (ready < 0)
			return -errno;
		return ready > 0 ? 1 : 0;
	}
	int Control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
		unsigned timeoutMs, void *data) override
	{
		struct usbdevfs_ctrltransfer transfer;
		transfer.bRequestType = requestType;
		transfer.bRequest = request;
		transfer.wValue = value;
		transfer.wIndex = index;
		transfer.wLength = length;
		transfer.timeout = timeoutMs;
		transfer.data = data;
		return result(ioctl(fd, USBDEVFS_CONTROL, &transfer));
	}

private:
	// errno is read straight after the failed call, before anything else can change it: a failure
	// with EBUSY (16) gives -16.
	static int result(int status) { return status < 0 ? -errno : status; }
};

CUsbfsIoctl s_kernelIo;
std::atomic<IUsbfsIo *> s_io{&s_kernelIo};
std::atomic<int> s_busyRetryMs{1000};
std::atomic<int> s_powerCycleMs{500};

// Hub requests run outside the device list's lock; the hub descriptor closes only once
// every request that took it has ended.
std::mutex s_hubMutex;
std::condition_variable s_hubCv;
// Requests in progress by device address. An address without any has no entry, and that absence is
// what Usbfs_closeHubFd waits for.
std::map<uint32_t, int> s_hubUsers;

// Hub request values of the USB standard. In the two request types bit 7 is the direction and the
// rest marks a class request to a port: 0x23 goes to the hub, 0xa3 comes from it.
enum
{
	HUB_TIMEOUT_MS = 2000,
	PORT_POWER = 8,
	HUB_CLEAR_FEATURE = 1,
	HUB_SET_FEATURE = 3,
	HUB_GET_STATUS = 0,
	HUB_GET_DESCRIPTOR = 6,
	HUB_PORT_OUT = 0x23,
	HUB_PORT_IN = 0xa3,
};

// The device's hub descriptor, port and speed, held for one request: false without a device;
// *fd is -1 without a hub descriptor.
bool takeHub(uint32_t address, int *fd, uint8_t *port, uint8_t *speed)
{
	*fd = -1;
	return DeviceManager_withDevice(address, [&](UsbDevice &d) {
		*port = d.port;
		*speed = d.speed;
		// Counted while the device list's lock is still held: Usbfs_closeHubFd has either taken
		// the descriptor already, and none is found here, or it sees the count and waits. Each
		// success with *fd >= 0 needs exactly one releaseHub.
		if (d.hubFd >= 0)
		{
			*fd = d.hubFd;
			std::lock_guard<std::mutex> lock(s_hubMutex);
			++s_hubUsers[address];
		}
	});
}

void releaseHub(uint32_t address)
{
	std::lock_guard<std::mutex> lock(s_hubMutex);
	// Erased at zero because the waiter tests for a missing entry, not for a count of 0.
	if (--s_hubUsers[address] <= 0)
		s_hubUsers.erase(address);
	s_hubCv.notify_all();
}

// What a client's hub request may reach: its own port (the port number is set to the
// device's), a read of the hub's status or descriptors (as sent), or nothing.
enum HubScope
{
	HUB_SCOPE_REFUSED,
	HUB_SCOPE_OWN_PORT,
	HUB_SCOPE_READ,
};

HubScope hubRequestScope(uint8_t requestType, uint8_t request)
{
	// Type 0x23 with request 3 sets a feature of a port and yields HUB_SCOPE_OWN_PORT. Type 0x20
	// with request 3 would set one of the whole hub and falls through to HUB_SCOPE_REFUSED.
	if ((requestType == HUB_PORT_OUT && (request == HUB_CLEAR_FEATURE || request == HUB_SET_FEATURE)) ||
		(requestType == HUB_PORT_IN && request == HUB_GET_STATUS))
		return HUB_SCOPE_OWN_PORT;
	// Standard or class, device to host, to the hub itself: GET_STATUS and GET_DESCRIPTOR.
	if ((requestType == 0x80 || requestType == 0xa0) && (request == HUB_GET_STATUS || request == HUB_GET_DESCRIPTOR))
		return HUB_SCOPE_READ;
	return HUB_SCOPE_REFUSED;
}

// USBDEVFS_CONTROL's own result: the bytes transferred, or -1.
int hubControl(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
	void *data)
{
	int result = Usbfs_io()->Control(fd, requestType, request, value, index, length, HUB_TIMEOUT_MS, data);
	return result < 0 ? -1 : result;
}

void claimRange(IUsbfsIo *io, int fd)
{
	// Interfaces are tried from 0 upwards until one fails: a device with two gets 0 and 1 claimed
	// and the loop ends at 2. A refusal in the middle leaves the higher ones unclaimed.
	for (unsigned n = 0; n < USBFS_CLAIM_INTERFACES; ++n)
	{
		if (io->ClaimInterface(fd, n) < 0)
			break;
	}
}

void releaseRange(IUsbfsIo *io, int fd)
{
	// Stops at the first refusal, so it undoes an unbroken run of claims that began at interface
	// 0.
	for (unsigned n = 0; n < USBFS_CLAIM_INTERFACES; ++n)
	{
		if (io->ReleaseInterface(fd, n) < 0)
			break;
	}
}

void busyPause()
{
	std::this_thread::sleep_for(std::chrono::milliseconds(s_busyRetryMs.load()));
}

std::string sysfsName(const char *devicePath)
{
	// A path ending in /devices/1-2 gives 1-2; a path without a slash is taken whole.
	const char *slash = strrchr(devicePath, '/');
	return slash ? slash + 1 : devicePath;
}
} // namespace

IUsbfsIo *Usbfs_io()
{
	return s_io.load();
}

void Usbfs_setIo(IUsbfsIo *io)
{
	s_io = io ? io : &s_kernelIo;
}

#ifdef PONTIS_TEST_HOOKS
void Usbfs_setBusyRetryMsForTest(int milliseconds)
{
	s_busyRetryMs = milliseconds;
}

void Usbfs_setPowerCycleMsForTest(int milliseconds)
{
	s_powerCycleMs = milliseconds;
}
#endif

void Usbfs_closeHubFd(uint32_t address)
{
	int fd = -1;
	// The descriptor leaves the device first, so no new request can take it and the count can only
	// fall. The wait then runs outside the device list's lock, and the close comes last.
	DeviceManager_withDevice(address, [&fd](UsbDevice &d) {
		fd = d.hubFd;
		d.hubFd = -1;
	});
	if (fd < 0)
		return;
	{
		std::unique_lock<std::mutex> lock(s_hubMutex);
		s_hubCv.wait(lock, [address] { return s_hubUsers.count(address) == 0; });
	}
	Usbfs_io()->Close(fd);
}

uint16_t Usbfs_hubPortStatus(uint32_t address, int *resultCode)
{
	int fd = -1;
	uint8_t port = 0;
	uint8_t speed = 0;
	if (!takeHub(address, &fd, &port, &speed))
		return 0;
	if (fd < 0)
	{
		// What a hub would report for a connected, enabled, powered port.
		uint16_t status = 0x0103;
		// Speed 0 adds the low-speed bit (0x0303) and speed 2 the high-speed bit (0x0503); other
		// values leave 0x0103, which reads as full speed. *resultCode is not written on this path.
		if (speed == 0)
			status |= 0x0200;
		else if (speed == 2)
			status |= 0x0400;
		return status;
	}
	uint8_t buffer[4] = {};
	int result = hubControl(fd, HUB_PORT_IN, HUB_GET_STATUS, 0, port, sizeof(buffer), buffer);
	releaseHub(address);
	*resultCode = result;
	// The first two bytes are the port status, low byte first, so 03 05 gives 0x0503. The change
	// bits in the last two bytes are dropped.
	return result >= 0 ? static_cast<uint16_t>(buffer[0] | buffer[1] << 8) : 0;
}

int Usbfs_hubPortPower(uint32_t address, bool on)
{
	int fd = -1;
	uint8_t port = 0;
	uint8_t speed = 0;
	if (!takeHub(address, &fd, &port, &speed))
		return -19;
	// Without a hub descriptor nothing is switched, and that counts as success.
	if (fd < 0)
		return 0;
	int result = hubControl(fd, HUB_PORT_OUT, on ? HUB_SET_FEATURE : HUB_CLEAR_FEATURE, PORT_POWER, port, 0, nullptr);
	releaseHub(address);
	return result;
}

int Usbfs_hubClassRequest(uint32_t address, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
	uint16_t length, const uint8_t *outData, uint8_t *inBuffer)
{
	int fd = -1;
	uint8_t port = 0;
	uint8_t speed = 0;
	if (!takeHub(address, &fd, &port, &speed))
		return -19;
	if (fd < 0)
		return 0;
	switch (hubRequestScope(requestType, request))
	{
	// For a device on port 4, an index of 0x0203 becomes 0x0204.
	case HUB_SCOPE_OWN_PORT:
		// The low byte names the port: always the device's own. The high byte is a selector
		// (port test, indicator) and stays.
		index = static_cast<uint16_t>((index & 0xFF00) | port);
		break;
	case HUB_SCOPE_READ:
		break;
	default:
		// The count from takeHub has to be given back on this path too, or Usbfs_closeHubFd would
		// wait for ever.
		releaseHub(address);
		Log_print(KMUSB_LOG_WARNING,
			"Warning, refused hub request 0x%02x %u (wValue %u, wIndex %u) of device %u: it would change the hub "
			"or another port",
			requestType, request, value, index, address);
		return -1;
	}
	// Bit 7 of the request type set means the hub sends data, which lands in inBuffer. outData
	// loses its const only because the request has a single data pointer for both directions.
	void *data = (requestType & 0x80) ? static_cast<void *>(inBuffer) : const_cast<uint8_t *>(outData);
	int result = hubControl(fd, requestType, request, value, index, length, data);
	releaseHub(address);
	return result;
}

void Usbfs_powerCyclePort(uint32_t address)
{
	// Without a device or a hub descriptor there is nothing to cycle; the results are not used.
	int hubFd = -1;
	DeviceManager_withDevice(address, [&hubFd](UsbDevice &d) { hubFd = d.hubFd; });
	if (hubFd < 0)
		return;
	// The hub is taken anew for each half and is not held during the pause, so closing the device
	// need not wait for it. If that happens, the second call finds no device or descriptor and
	// sends nothing.
	Usbfs_hubPortPower(address, false);
	std::this_thread::sleep_for(std::chrono::milliseconds(s_powerCycleMs.load()));
	Usbfs_hubPortPower(address, true);
}

int Usbfs_resetDevice(uint32_t address)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd < 0)
		return -19;
	IUsbfsIo *io = Usbfs_io();
	// The claims are taken again whatever the reset returns. Only a busy result is tried a second
	// time, after a pause that blocks the calling thread; a second busy result goes back to the
	// caller.
	releaseRange(io, fd);
	int status = io->Reset(fd);
	if (status == -EBUSY)
	{
		Log_print(KMUSB_LOG_INFO, "Resetting device %u but it was busy, trying again in 1 sec", address);
		busyPause();
		status = io->Reset(fd);
	}
	claimRange(io, fd);
	return status < 0 ? status : 0;
}

int syncSetConfig(uint32_t address, int value)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd < 0)
		return -19;
	IUsbfsIo *io = Usbfs_io();
	// The kernel answers a configuration change with -EBUSY while interfaces are claimed, so the
	// claims have to go first.
	releaseRange(io, fd);
	int status = io->SetConfiguration(fd, value);
	if (status == -EBUSY)
	{
		Log_print(KMUSB_LOG_INFO, "Setting configuration %d for device %u but it was busy, trying again in 1 sec",
			value, address);
		busyPause();
		status = io->SetConfiguration(fd, value);
	}
	claimRange(io, fd);
	// Only the low byte is recorded: -1, which unconfigures the device, becomes 255, the same
	// value Usbfs_releaseInterfaces stores.
	DeviceManager_setConfiguration(address, static_cast<uint8_t>(value & 0xFF));
	return status < 0 ? status : 0;
}

int Usbfs_setInterface(uint32_t address, unsigned interfaceNumber, unsigned alternateSetting)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd < 0)
		return -19;
	int status = Usbfs_io()->SetInterface(fd, interfaceNumber, alternateSetting);
	return status < 0 ? status : 0;
}

void Usbfs_releaseInterfaces(uint32_t address)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd < 0)
		return;
	releaseRange(Usbfs_io(), fd);
	DeviceManager_setConfiguration(address, 255);
}

int Usbfs_clearHalt(uint32_t address, unsigned endpoint)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd < 0)
		return -19;
	// The count serves the log alone; the halt is cleared either way.
	if (int count = Usbfs_countInFlight(address, endpoint))
		Log_print(KMUSB_LOG_WARNING, "Warning, Clear halt has %d inflight urbs when clearing halt on ep 0x%02x for device %u",
			count, endpoint, address);
	// A kernel error is flattened to -1, so only a missing descriptor is told apart, by -19.
	return Usbfs_io()->ClearHalt(fd, endpoint) < 0 ? -1 : 0;
}

int Usbfs_resetEndpoint(uint32_t address, unsigned endpoint)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd < 0)
		return -19;
	if (int count = Usbfs_countInFlight(address, endpoint))
		Log_print(KMUSB_LOG_WARNING, "Warning, resetEP has %d inflight urbs ep 0x%02x for device %u", count, endpoint,
			address);
	return Usbfs_io()->ResetEndpoint(fd, endpoint) < 0 ? -1 : 0;
}

int Usbfs_claimDevice(uint32_t address, uint16_t connectionId)
{
	int fd = DeviceManager_getUsbfsFd(address);
	if (fd >= 0)
	{
		IUsbfsIo *io = Usbfs_io();
		// Kernel drivers are detached before the reset. A driver name containing usbfs stands for
		// a claim made through usbfs and is left alone. Interfaces that are absent or have no
		// driver fail GetDriver and are skipped, so a gap in the numbering does not end the loop.
		for (unsigned n = 0; n < USBFS_DRIVER_INTERFACES; ++n)
		{
			char driver[256] = "";
			if (io->GetDriver(fd, n, driver, sizeof(driver)) == 0 && !strstr(driver, "usbfs"))
				io->DisconnectDriver(fd, n);
		}
	}
	int result = DeviceManager_resetAndWait(address);
	if (result >= 0)
		return 1;
	uint16_t vendorId = 0;
	uint16_t productId = 0;
	DeviceManager_getIds(address, &vendorId, &productId);
	Log_print(KMUSB_LOG_ERR, "Error %d resetting device 0x%04x/0x%04x for capture", result, vendorId, productId);
	char text[256];
	int length = snprintf(text, sizeof(text), "Error \"%s\" (%d) trying to use this device.", strerror(-result),
		result);
	// snprintf returns the length the full text would have had, so a cut text is clamped to the
	// 255 characters really in the buffer.
	if (length >= static_cast<int>(sizeof(text)))
		length = sizeof(text) - 1;
	if (uint8_t *notice = Protocol_allocMessage(24, static_cast<uint32_t>(length) + 1))
	{
		memcpy(Protocol_payload(notice), text, static_cast<size_t>(length));
		TCPServer_queueMessage(connectionId, notice);
	}
	return -1;
}

int Usbfs_bindToUsbDriver(const char *devicePath)
{
	std::string path = Util_systemPath("/sys/bus/usb/drivers/usb/bind");
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening usb bind, %s", error, strerror(error));
		return 0;
	}
	std::string name = sysfsName(devicePath);
	// The bind file expects the bus name, such as 1-2, rather than the path. Fewer bytes accepted
	// than offered counts as failure.
	ssize_t written = write(fd, name.c_str(), name.size());
	if (written < static_cast<ssize_t>(name.size()))
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d writing \"%s\" to usb bind, %s", error, name.c_str(), strerror(error));
		close(fd);
		return 0;
	}
	close(fd);
	return 1;
}

void Usbfs_probeInterfaces(const char *devicePath)
{
	std::string name = sysfsName(devicePath);
	std::string probe = Util_systemPath("/sys/bus/usb/drivers_probe");
	// For device 1-2 this writes 1-2:1.0, then goes on only if the directory 1-2:1.1 exists below
	// the device. Interface 0 is tried without that check, and the first missing number or failed
	// write ends the loop.
	for (int n = 0;; ++n)
	{
		int fd = open(probe.c_str(), O_WRONLY | O_CLOEXEC);
		if (fd < 0)
			return;
		std::string text = name + ":1." + std::to_string(n);
		ssize_t written = write(fd, text.c_str(), text.size());
		if (written < static_cast<ssize_t>(text.size()))
		{
			int error = errno;
			Log_print(KMUSB_LOG_ERR, "Error %d writing \"%s\" to usb drivers_probe, %s", error, text.c_str(),
				strerror(error));
			close(fd);
			return;
		}
		close(fd);
		std::string next = Util_systemPath((std::string(devicePath) + "/" + name + ":1." + std::to_string(n + 1)).c_str());
		if (!Util_fileExists(next.c_str()))
			return;
	}
}

void Usbfs_passToKernel(const char *devicePath)
{
	// Binding comes first: the interfaces to be probed exist only once the usb driver has
	// configured the device.
	if (Usbfs_bindToUsbDriver(devicePath))
		Usbfs_probeInterfaces(devicePath);
}
