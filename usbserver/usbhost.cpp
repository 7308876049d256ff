/*
 * Finds the USB devices of a Linux host and hands them to the device manager. UsbHost_start starts
 * a netlink thread, scans sysfs once and then starts a worker; the netlink thread checks uevents
 * and queues them in s_events, and the worker turns them into additions and removals. Scan and
 * worker both lead to UsbHost_onDeviceAdded, which claims hub ports, drops filtered devices or has
 * UsbHost_readDevice gather the details and open the nodes. The three lists live from
 * UsbHost_start to UsbHost_stop, and a second start needs a stop first, since assigning to a
 * running std::thread ends the process.
 */
#include "usbserver/usbhost.h"

#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/mainbody.h"
#include "usbserver/synclist.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"
#include "usbserver/util.h"

#include <linux/netlink.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// The kernel's character major of USB device nodes: the only nodes the server makes.
constexpr unsigned kUsbDeviceMajor = 189;

// One queued plug or unplug, allocated by UsbHost_handleDatagram. Whoever takes it off s_events
// frees both the path and the struct.
struct UsbHostEvent
{
	// Heap copy of the path as the event gives it, starting at "/devices/" without "/sys".
	char *devicePath;
	uint8_t action; // 1 add, 0 remove
};

// A hub whose ports the server holds. The record keeps the descriptor reachable, so that
// releaseHub can close it at shutdown.
struct ClaimedHub
{
	// Stays open as long as the claim should last: usbfs ties claimed ports to the descriptor that
	// claimed them.
	int fd;
	char path[256];
};

// Besides events this can hold a null item, which UsbHost_stop appends to end the worker.
SyncList *s_events = nullptr;
SyncList *s_claimedHubs = nullptr;
// Paths of nodes made for parent hubs, deleted by UsbHost_stop. A node made for a device itself is
// not listed here; its path goes to Usbfs_attachDevice instead.
SyncList *s_createdNodes = nullptr;
// Set by UsbHost_start before the threads run; it selects which of the two datagram forms
// UsbHost_handleDatagram accepts.
bool s_udevMode = false;
std::thread s_netlinkThread;
std::thread s_workerThread;
std::atomic<bool> s_netlinkStop{false};
std::atomic<bool> s_workerStop{false};

std::string lastComponent(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A sysfs path under the test root; "/sys" is put in front unless the path has it.
std::string sysfsFile(const std::string &sysfsPath, const char *attribute)
{
	std::string path = sysfsPath.compare(0, 4, "/sys") == 0 ? sysfsPath : "/sys" + sysfsPath;
	if (attribute)
		path += std::string("/") + attribute;
	return Util_systemPath(path.c_str());
}

// False means that the file could not be opened, with errno left by fopen for the caller to
// report. An empty file gives true and an empty string, and text beyond the limit is dropped.
bool readText(const std::string &path, std::string *out, size_t limit)
{
	FILE *file = fopen(path.c_str(), "re");
	if (!file)
		return false;
	std::vector<char> buffer(limit + 1, 0);
	size_t got = fread(buffer.data(), 1, limit, file);
	fclose(file);
	out->assign(buffer.data(), got);
	return true;
}

// The value of NAME in a uevent text, up to 127 characters.
std::string ueventField(const std::string &uevent, const char *name)
{
	// The "=" and the match at the start or after a line break make the name match whole: asking
	// for "TYPE" must not find the end of "DEVTYPE=usb_device". A missing field and an empty one
	// both give "".
	std::string key = std::string(name) + "=";
	size_t start;
	if (uevent.compare(0, key.size(), key) == 0)
		start = key.size();
	else
	{
		size_t at = uevent.find("\n" + key);
		if (at == std::string::npos)
			return "";
		start = at + 1 + key.size();
	}
	size_t end = uevent.find('\n', start);
	std::string value = uevent.substr(start, end == std::string::npos ? std::string::npos : end - start);
	return value.substr(0, 127);
}

// The node path a uevent names: DEVICE, else DEVNAME, looked for as given, under /proc, /dev.
// *named gets the path as the uevent names it (without the test root), which names a node
// the server makes.
std::string nodePathOf(const std::string &uevent, std::string *named = nullptr)
{
	std::string name = ueventField(uevent, "DEVICE");
	if (name.empty())
		name = ueventField(uevent, "DEVNAME");
	if (named)
		*named = name;
	if (name.empty())
		return "";
	if (name[0] == '/')
		return Util_systemPath(name.c_str());
	for (const char *folder : {"/proc/", "/dev/"})
	{
		std::string candidate = Util_systemPath((folder + name).c_str());
		if (Util_fileExists(candidate.c_str()))
			return candidate;
	}
	// The bare name still tells callers that the uevent names a node. UsbHost_onDeviceAdded then
	// finds no such file and goes on to make one.
	return name;
}

// Where created nodes go: the configured folder, else the folder of the executable, else HOME,
// else the current directory. An executable at "/opt/app/server" gives "/opt/app".
std::string nodeDirectory()
{
	if (const char *dir = Main_deviceNodeDir())
		return dir;
	char exePath[1024];
	if (Util_readExePath(exePath, sizeof(exePath)) > 0)
	{
		if (char *slash = strrchr(exePath, '/'))
		{
			*slash = 0;
			return exePath;
		}
	}
	if (const char *home = getenv("HOME"))
		return home;
	return ".";
}

bool hubClaimed(const char *path)
{
	// The visitor is empty because the result alone matters: whether an item matched. Paths are
	// compared as text.
	return SyncList_visitFirst(
		s_claimedHubs, [path](void *item) { return strcmp(static_cast<ClaimedHub *>(item)->path, path) == 0; },
		[](void *) {});
}

// The ports of this hub that ClaimPort names: the hub's key followed by one port digit.
std::vector<unsigned> listedPorts(uint32_t hubKey)
{
	char *list = Config_getString("ClaimPort", nullptr, true);
	std::string key = std::to_string(hubKey);
	std::vector<unsigned> ports;
	for (const std::string &entry : Util_splitCommas(list))
	{
		// The length test keeps ports of deeper hubs out. For hub key 12 the entry "123" means
		// port 3, while "12" and "1234" are skipped. One digit is all an entry can hold, so ports
		// above 9 cannot be listed this way.
		if (entry.size() == key.size() + 1 && entry.compare(0, key.size(), key) == 0 &&
			isdigit(static_cast<unsigned char>(entry.back())))
			ports.push_back(static_cast<unsigned>(entry.back() - '0'));
	}
	free(list);
	return ports;
}

// Opens the hub's node, claims either all its ports or those listed for hubKey, and records the
// hub with its open descriptor. hubKey is not used when allPorts is set. A hub already recorded
// under this path is left alone, so its ports are not claimed twice.
void claimPorts(const std::string &sysfsPath, const std::string &uevent, bool allPorts, uint32_t hubKey)
{
	if (hubClaimed(sysfsPath.c_str()))
		return;
	std::string node = nodePathOf(uevent);
	// Usbfs_io calls report failure as a negated errno value; a missing node name takes the same
	// form so that one error branch serves both.
	int fd = node.empty() ? -ENOENT : Usbfs_io()->Open(node.c_str());
	if (fd < 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d opening hub %s, %s", -fd, node.c_str(), strerror(-fd));
		return;
	}
	std::vector<unsigned> ports;
	if (allPorts)
	{
		std::string text;
		std::string maxchild = sysfsFile(sysfsPath, "maxchild");
		if (!readText(maxchild, &text, 15))
		{
			// Saved at once, since logging and closing may change errno.
			int error = errno;
			Log_print(KMUSB_LOG_ERR, "Error %d determining ports for hub %s, %s", error, sysfsPath.c_str(),
				strerror(error));
			Usbfs_io()->Close(fd);
			return;
		}
		unsigned count = static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
		Log_print(KMUSB_LOG_INFO, "Claiming %u ports on hub %s", count, sysfsPath.c_str());
		// Hub ports count from 1, so a maxchild of 4 claims ports 1 to 4.
		for (unsigned port = 1; port <= count; ++port)
			ports.push_back(port);
	}
	else
	{
		for (unsigned port : listedPorts(hubKey))
		{
			Log_print(KMUSB_LOG_INFO, "Claiming port %u on hub %s", port, sysfsPath.c_str());
			ports.push_back(port);
		}
	}
	for (unsigned port : ports)
	{
		int result = Usbfs_io()->ClaimPort(fd, port);
		// A port that cannot be claimed is logged and the others are still tried. The hub is
		// recorded even then, because its descriptor holds whatever claims did succeed.
		if (result < 0)
			Log_print(KMUSB_LOG_WARNING, "Warning, error %d claiming port %d, %s", -result, port, strerror(-result));
	}
	auto *hub = static_cast<ClaimedHub *>(calloc(1, sizeof(ClaimedHub)));
	hub->fd = fd;
	Util_copyText(hub->path, sizeof(hub->path), sysfsPath.c_str());
	SyncList_append(s_claimedHubs, hub);
}

bool listsPortOf(uint32_t hubKey)
{
	return !listedPorts(hubKey).empty();
}

// Reads every waiting datagram without blocking and queues the events they carry.
void UsbHost_parseUevent(int fd)
{
	for (;;)
	{
		// A longer datagram is cut to this size. The action and path stand near its front, and the
		// offset check in UsbHost_handleDatagram uses the same 512.
		char buffer[512];
		memset(buffer, 0, sizeof(buffer));
		struct sockaddr_nl sender;
		memset(&sender, 0, sizeof(sender));
		char control[CMSG_SPACE(sizeof(struct ucred))];
		struct iovec iov = {buffer, sizeof(buffer)};
		struct msghdr msg;
		memset(&msg, 0, sizeof(msg));
		msg.msg_name = &sender;
		msg.msg_namelen = sizeof(sender);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = control;
		msg.msg_controllen = sizeof(control);
		ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
		// Ends the loop when the socket is drained (EAGAIN), on an error and on an empty datagram;
		// the caller then polls again.
		if (got <= 0)
			break;
		// Stays -1 when no credentials come with the datagram, which fails the root check in udev
		// mode.
		long uid = -1;
		for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
		{
			if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
			{
				struct ucred credentials;
				memcpy(&credentials, CMSG_DATA(c), sizeof(credentials));
				uid = static_cast<long>(credentials.uid);
			}
		}
		// Netlink port 0 belongs to the kernel; a message from a process carries a nonzero port.
		bool fromKernel = msg.msg_namelen >= sizeof(sender) && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
		UsbHost_handleDatagram(buffer, static_cast<size_t>(got), fromKernel, uid);
	}
}

// Body of the netlink thread. If the socket cannot be opened or bound it logs and ends, and the
// server goes on with the devices found by the scan, without hot-plug.
void UsbHost_netlinkThread()
{
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
	if (fd < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening netlink socket for monitoring kernel events, %s", error,
			strerror(error));
		return;
	}
	struct sockaddr_nl address;
	memset(&address, 0, sizeof(address));
	address.nl_family = AF_NETLINK;
	address.nl_pid = 0; // the kernel picks a free port
	// Joins all 32 multicast groups, so both kernel uevents and udev broadcasts arrive.
	// UsbHost_handleDatagram sorts out which of them count.
	address.nl_groups = 0xffffffff;
	int on = 1;
	// Makes the kernel attach the sender's credentials to each datagram; without them udev mode
	// would reject every event.
	setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
	if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d binding netlink socket for monitoring kernel events, %s", error,
			strerror(error));
		close(fd);
		return;
	}
	while (!s_netlinkStop)
	{
		struct pollfd pfd = {fd, POLLIN, 0};
		// The one-second timeout bounds how long UsbHost_stop waits for this thread, as nothing
		// else wakes it to look at s_netlinkStop.
		int ready = poll(&pfd, 1, 1000);
		if (ready < 0)
		{
			if (errno == EINTR)
				continue;
			break;
		}
		if (ready == 0)
			continue;
		UsbHost_parseUevent(fd);
	}
	close(fd);
}

// Body of the worker thread. Looking up the key first makes events idempotent: an add for a device
// already managed and a remove for an unknown one do nothing. That matters after startup, when the
// queue may hold adds for devices the scan has already found.
void UsbHost_ueventThread()
{
	while (!s_workerStop)
	{
		auto *event = static_cast<UsbHostEvent *>(SyncList_pop(s_events));
		// The null item from UsbHost_stop.
		if (!event)
			break;
		uint32_t key = 0;
		bool keyed = UsbHost_deviceKey(event->devicePath, &key);
		if (event->action == 1)
		{
			if (keyed && !DeviceManager_isManaged(key))
			{
				// The event's path starts at "/devices"; the device keeps its absolute sysfs path.
				std::string sysfsPath = std::string("/sys") + event->devicePath;
				std::string uevent;
				if (readText(sysfsFile(sysfsPath, "uevent"), &uevent, 1024))
					UsbHost_onDeviceAdded(uevent.c_str(), sysfsPath.c_str(), true);
			}
		}
		else if (keyed && DeviceManager_isManaged(key))
		{
			DeviceManager_unmanage(key);
		}
		free(event->devicePath);
		free(event);
	}
}

// Frees events the worker did not reach. Null is allowed for, since the worker can leave on
// s_workerStop with the null item still queued.
void freeEvent(void *item, void *)
{
	auto *event = static_cast<UsbHostEvent *>(item);
	if (event)
		free(event->devicePath);
	free(event);
}

void releaseHub(void *item, void *)
{
	auto *hub = static_cast<ClaimedHub *>(item);
	Log_print(KMUSB_LOG_INFO, "Releasing all claimed ports on hub %s", hub->path);
	// Closing the descriptor makes the kernel drop all claims made through it, so no port needs
	// releasing by itself.
	Usbfs_io()->Close(hub->fd);
	free(hub);
}

void deleteNode(void *item, void *)
{
	unlink(static_cast<char *>(item));
	free(item);
}
} // namespace

// Accepts devices and root hubs but not interfaces: "usb1" and "1-2.3" pass, "1-2:1.0" fails on
// its colon. Names with a leading dot fail too, which drops "." and ".." from directory scans.
bool UsbHost_isUsbDeviceName(const char *name)
{
	if (!name || name[0] == '.')
		return false;
	if (strncmp(name, "usb", 3) == 0)
		return true;
	const char *last = strrchr(name, '/');
	last = last ? last + 1 : name;
	return !strchr(last, ':') && isdigit(static_cast<unsigned char>(last[0]));
}

// Builds the number that identifies a device by joining the digits of the last path part: "1-2.3"
// gives 123 and "usb1" gives 1. On false *key is left as it was, so callers that ignore the result
// set it to 0 beforehand.
bool UsbHost_deviceKey(const char *sysfsPath, uint32_t *key)
{
	std::string last = lastComponent(sysfsPath ? sysfsPath : "");
	uint64_t value = 0;
	int digits = 0;
	for (char c : last)
	{
		if (!isdigit(static_cast<unsigned char>(c)))
			continue;
		// Fifteen digits fit easily in 64 bits, so stopping here keeps the sum from overflowing
		// before the range check below.
		if (++digits > 15)
			break;
		value = value * 10 + static_cast<uint64_t>(c - '0');
	}
	if (digits == 0)
		return false;
	if (digits > 15 || value > 4294967295ull)
	{
		Log_print(KMUSB_LOG_ERR, "Error, device %s has a key that does not fit an address", last.c_str());
		return false;
	}
	*key = static_cast<uint32_t>(value);
	return true;
}

// Checks one datagram and queues an event if it is about a USB device; true means that an event
// was queued. Kernel form is a string such as "add@/devices/...", udev form a binary header
// followed by NUL-separated properties. Other actions, such as change or bind, are dropped.
bool UsbHost_handleDatagram(const char *data, size_t length, bool fromKernel, long senderUid)
{
	if (!s_events || length == 0)
		return false;
	std::string devicePath;
	uint8_t action = 0;
	// The datagram need not end in a NUL, so strnlen keeps the string within length.
	std::string first(data, strnlen(data, length));
	if (!s_udevMode)
	{
		// Only the kernel speaks the kernel form; anyone else on the socket is ignored.
		if (!fromKernel)
			return false;
		if (first.compare(0, 4, "add@") == 0)
		{
			action = 1;
			devicePath = first.substr(4);
		}
		else if (first.compare(0, 7, "remove@") == 0)
		{
			devicePath = first.substr(7);
		}
		else
		{
			return false;
		}
	}
	else
	{
		// The device manager daemon runs as root; its broadcasts carry its credentials.
		if (senderUid != 0 || length < 40)
			return false;
		uint32_t magic;
		uint32_t offset;
		// Copied out rather than read through a cast pointer, as the buffer has no promised
		// alignment. The magic is in network byte order, the offset in the host's own.
		memcpy(&magic, data + 8, 4);
		memcpy(&offset, data + 16, 4);
		// The offset must leave room for properties and lie inside the datagram. The second bound
		// also catches an offset so large that adding 32 wraps round to a small number.
		if (ntohl(magic) != 0xfeedcafe || offset + 32 > 512 || offset >= length)
			return false;
		const char *properties = data + offset;
		size_t left = length - offset;
		std::string actionText(properties, strnlen(properties, left));
		if (actionText == "ACTION=add")
			action = 1;
		else if (actionText != "ACTION=remove")
			return false;
		// ACTION must come first and DEVPATH directly after it. "ACTION=add" has 10 characters, so
		// with its NUL the next property starts at 11.
		size_t next = actionText.size() + 1;
		if (next >= left)
			return false;
		std::string second(properties + next, strnlen(properties + next, left - next));
		if (second.compare(0, 8, "DEVPATH=") != 0)
			return false;
		devicePath = second.substr(8);
	}
	// The path names a file below /sys: it must stay below /sys/devices.
	if (devicePath.compare(0, 9, "/devices/") != 0 || devicePath.find("..") != std::string::npos)
		return false;
	if (!UsbHost_isUsbDeviceName(lastComponent(devicePath).c_str()))
		return false;
	auto *event = static_cast<UsbHostEvent *>(calloc(1, sizeof(UsbHostEvent)));
	event->devicePath = strdup(devicePath.c_str());
	event->action = action;
	SyncList_append(s_events, event);
	return true;
}

bool UsbHost_start()
{
	s_udevMode = Config_getBool("UdevMode", "0");
	s_events = SyncList_create();
	s_claimedHubs = SyncList_create();
	s_createdNodes = SyncList_create();
	s_netlinkStop = false;
	s_workerStop = false;
	// Listening starts before the scan so that a device plugged in meanwhile is queued rather than
	// missed. The worker starts after it, so scan and worker do not add devices at the same time.
	s_netlinkThread = std::thread(UsbHost_netlinkThread);
	UsbHost_enumerate();
	s_workerThread = std::thread(UsbHost_ueventThread);
	return true;
}

void UsbHost_stop()
{
	// s_events is cleared last, so a stop without a start, or a second stop, returns here.
	if (!s_events)
		return;
	s_netlinkStop = true;
	// Once this thread has ended, nothing more is queued from the socket.
	if (s_netlinkThread.joinable())
		s_netlinkThread.join();
	SyncList_clear(s_claimedHubs, releaseHub, nullptr);
	SyncList_destroy(s_claimedHubs);
	s_claimedHubs = nullptr;
	SyncList_clear(s_createdNodes, deleteNode, nullptr);
	SyncList_destroy(s_createdNodes);
	s_createdNodes = nullptr;
	// Set before the null item is appended: the worker leaves either at its loop test or, if
	// waiting for an item, when it gets the null.
	s_workerStop = true;
	SyncList_append(s_events, nullptr);
	if (s_workerThread.joinable())
		s_workerThread.join();
	SyncList_clear(s_events, freeEvent, nullptr);
	SyncList_destroy(s_events);
	s_events = nullptr;
}

// Adds the devices present at startup, with hotPlug false. A device whose uevent cannot be read is
// skipped and the scan goes on.
void UsbHost_enumerate()
{
	std::string folder = Util_systemPath("/sys/bus/usb/devices");
	DIR *dir = opendir(folder.c_str());
	if (!dir)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Failed to open /sys/bus/usb/devices, %d (%s)", error, strerror(error));
		return;
	}
	// Names are gathered first so that the directory is closed before devices are handled;
	// UsbHost_findParentHub walks the same folder for each of them.
	std::vector<std::string> names;
	while (struct dirent *entry = readdir(dir))
	{
		if (UsbHost_isUsbDeviceName(entry->d_name))
			names.push_back(entry->d_name);
	}
	closedir(dir);
	for (const std::string &name : names)
	{
		std::string sysfsPath = "/sys/bus/usb/devices/" + name;
		std::string uevent;
		if (!readText(Util_systemPath((sysfsPath + "/uevent").c_str()), &uevent, 1024))
		{
			Log_print(KMUSB_LOG_ERR, "Error loading uevent for enumeration");
			continue;
		}
		UsbHost_onDeviceAdded(uevent.c_str(), sysfsPath.c_str(), false);
	}
}

// Decides what becomes of one device. Hubs (class 9) may have ports claimed and go no further;
// filtered devices stay with the kernel; the others get a node if they lack one and go to
// UsbHost_readDevice. Uevents of interfaces end at the DEVTYPE test.
void UsbHost_onDeviceAdded(const char *ueventText, const char *sysfsPath, bool hotPlug)
{
	std::string uevent = ueventText ? ueventText : "";
	if (ueventField(uevent, "DEVTYPE").compare(0, 10, "usb_device") != 0)
		return;
	std::string named;
	std::string node = nodePathOf(uevent, &named);
	if (node.empty())
	{
		Log_print(KMUSB_LOG_WARNING, "Finding device path, neither DEVICE nor DEVNAME are available");
		Log_print(KMUSB_LOG_ERR, "Error determining the device path for %s. This device will be unavailable for sharing",
			sysfsPath);
		return;
	}
	std::string product = ueventField(uevent, "PRODUCT");
	std::string type = ueventField(uevent, "TYPE");
	uint32_t key = 0;
	if (!type.empty() && type[0] == '9')
	{
		UsbHost_deviceKey(sysfsPath, &key);
		// With ClaimPorts on, no hub gets past this block: one found by the scan has all its ports
		// claimed, one plugged in later is just logged. With it off, ClaimPort can still list
		// single ports, and a hub with none listed is treated like other devices.
		if (Config_getBool("ClaimPorts", nullptr))
		{
			if (!hotPlug)
			{
				claimPorts(sysfsPath, uevent, true, key);
			}
			else
			{
				char *parent = UsbHost_findParentHub(sysfsPath);
				Log_print(KMUSB_LOG_DEBUG, "Hub %s just plugged into claimed port for %s, this is not supported!",
					sysfsPath, parent ? parent : "");
				free(parent);
			}
			return;
		}
		if (listsPortOf(key))
		{
			claimPorts(sysfsPath, uevent, false, key);
			return;
		}
	}
	if (DeviceManager_isFiltered(type.c_str(), product.c_str(), sysfsPath))
	{
		// With automatic attachment off, a newly plugged filtered device would be left without a
		// driver, so it is passed on explicitly. Those found by the scan are not.
		if (!Config_getBool("AutoAttachToKernel", "1") && hotPlug)
		{
			unsigned long vendorId = strtoul(product.c_str(), nullptr, 16);
			const char *slash = strchr(product.c_str(), '/');
			unsigned long productId = slash ? strtoul(slash + 1, nullptr, 16) : 0;
			uint32_t filteredKey = 0;
			UsbHost_deviceKey(sysfsPath, &filteredKey);
			DeviceManager_passToKernel(filteredKey, static_cast<uint16_t>(vendorId), static_cast<uint16_t>(productId),
				sysfsPath);
		}
		return;
	}
	// Heap string or null, freed on both ways out. Null is no obstacle: UsbHost_readDevice then
	// goes on without a hub descriptor.
	char *hub = UsbHost_findParentHub(sysfsPath);
	bool created = false;
	if (!Util_fileExists(node.c_str()))
	{
		unsigned major = static_cast<unsigned>(strtoul(ueventField(uevent, "MAJOR").c_str(), nullptr, 10));
		unsigned minor = static_cast<unsigned>(strtoul(ueventField(uevent, "MINOR").c_str(), nullptr, 10));
		char *made = UsbHost_createDeviceNode(named.c_str(), major, minor, &created);
		if (!made)
		{
			Log_print(KMUSB_LOG_ERR, "Error making device node at %s", node.c_str());
			free(hub);
			return;
		}
		// The node made may lie elsewhere than the uevent says, so the real path replaces it.
		node = made;
		free(made);
	}
	if (UsbHost_deviceKey(sysfsPath, &key))
		UsbHost_readDevice(key, sysfsPath, product.c_str(), node.c_str(), hub, created);
	free(hub);
}

// Makes a device node in the server's own folder and returns its path, which the caller frees, or
// null. *created is true just when this call made the node, so that a node found there is not
// deleted later as if it were new.
char *UsbHost_createDeviceNode(const char *name, unsigned major, unsigned minor, bool *created)
{
	*created = false;
	std::string nodeName = name ? name : "";
	for (char &c : nodeName)
	{
		// Flattens the name to a single file in that folder: "bus/usb/001/002" becomes
		// "bus_usb_001_002", and no subfolders have to exist.
		if (c == '/')
			c = '_';
	}
	std::string path = nodeDirectory() + "/" + nodeName;
	if (Util_fileExists(path.c_str()))
		return strdup(path.c_str());
	// An event could name any device number; only USB device nodes are made.
	if (major != kUsbDeviceMajor)
	{
		Log_print(KMUSB_LOG_ERR, "Error, refused to create a node of device %u:%u at %s", major, minor, path.c_str());
		return nullptr;
	}
	int result = Usbfs_io()->MakeNode(path.c_str(), major, minor);
	if (result < 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d creating device node at %s, %s", -result, path.c_str(), strerror(-result));
		return nullptr;
	}
	*created = true;
	return strdup(path.c_str());
}

// Returns the node path of the hub a device is plugged into, as a heap string the caller frees, or
// null. If the hub has no node, one is made and noted for deletion at shutdown.
char *UsbHost_findParentHub(const char *sysfsPath)
{
	std::string child = lastComponent(sysfsPath);
	std::string folder = Util_systemPath("/sys/bus/usb/devices");
	DIR *dir = opendir(folder.c_str());
	std::string parent;
	if (dir)
	{
		while (struct dirent *entry = readdir(dir))
		{
			if (!UsbHost_isUsbDeviceName(entry->d_name) || child == entry->d_name)
				continue;
			// In sysfs a device's folder lies inside its parent's: "1-2.3" is found as
			// "1-2/1-2.3", and "1-2" as "usb1/1-2".
			std::string candidate = folder + "/" + entry->d_name + "/" + child;
			if (Util_fileExists(candidate.c_str()))
			{
				parent = entry->d_name;
				break;
			}
		}
		closedir(dir);
	}
	if (parent.empty())
	{
		Log_print(KMUSB_LOG_ERR, "Failed to determine path to parent hub for device %s", sysfsPath);
		return nullptr;
	}
	std::string uevent;
	if (!readText(folder + "/" + parent + "/uevent", &uevent, 1024))
	{
		Log_print(KMUSB_LOG_ERR, "Error loading uevent from parent hub calculated to be at %s from device path %s",
			parent.c_str(), sysfsPath);
		return nullptr;
	}
	if (ueventField(uevent, "TYPE").compare(0, 1, "9") != 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error, parent of %s is not a hub", sysfsPath);
		return nullptr;
	}
	std::string named;
	std::string node = nodePathOf(uevent, &named);
	if (node.empty())
	{
		Log_print(KMUSB_LOG_ERR, "Error, parent hub does not contain a uevent DEVICE or DEVPATH entry");
		return nullptr;
	}
	if (Util_fileExists(node.c_str()))
		return strdup(node.c_str());
	unsigned major = static_cast<unsigned>(strtoul(ueventField(uevent, "MAJOR").c_str(), nullptr, 10));
	unsigned minor = static_cast<unsigned>(strtoul(ueventField(uevent, "MINOR").c_str(), nullptr, 10));
	bool created = false;
	char *made = UsbHost_createDeviceNode(named.c_str(), major, minor, &created);
	if (!made)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, some features may not be available, error %d making parent hub node at %s, %s",
			errno, node.c_str(), strerror(errno));
		return nullptr;
	}
	// The list gets its own copy because the caller frees the returned one.
	if (created && s_createdNodes)
		SyncList_append(s_createdNodes, strdup(made));
	return made;
}

// Collects a device's details from sysfs, opens its node and registers it. Descriptors, speed, the
// node and a port number are required; serial, names and the hub descriptor are optional and fall
// back to empty text, hex ids or -1.
void UsbHost_readDevice(uint32_t key, const char *sysfsPath, const char *productText, const char *nodePath,
	const char *hubNodePath, bool nodeCreated)
{
	std::string descriptorsPath = sysfsFile(sysfsPath, "descriptors");
	int descriptorsFd = open(descriptorsPath.c_str(), O_RDONLY | O_CLOEXEC);
	if (descriptorsFd < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening device descriptors (%s), %s", error, descriptorsPath.c_str(),
			strerror(error));
		return;
	}
	// Zero-filled at full size, since DeviceManager_newDevice gets the pointer without a length
	// and sysfs may supply fewer bytes.
	std::vector<uint8_t> descriptors(DEVICE_DESCRIPTORS_SIZE, 0);
	ssize_t got = read(descriptorsFd, descriptors.data(), descriptors.size());
	int readError = errno;
	close(descriptorsFd);
	if (got <= 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d reading device descriptors (%s), %s", readError, descriptorsPath.c_str(),
			strerror(readError));
		return;
	}
	std::string serial;
	std::string serialPath = sysfsFile(sysfsPath, "serial");
	if (Util_fileExists(serialPath.c_str()) && !readText(serialPath, &serial, 127))
		Log_print(KMUSB_LOG_DEBUG, "Warning, Could not read device serial number %s", serialPath.c_str());
	serial = serial.substr(0, serial.find('\n'));

	std::string speedText;
	std::string speedPath = sysfsFile(sysfsPath, "speed");
	if (!readText(speedPath, &speedText, 15))
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening device speed %s, %s", error, speedPath.c_str(), strerror(error));
		return;
	}
	speedText = speedText.substr(0, speedText.find('\n'));
	// Sysfs gives Mbit/s as text: 1.5, 12 and 480 map to 0, 1 and 2. Faster rates such as 5000
	// share 3 with any text not known here.
	uint8_t speed = speedText == "1.5" ? 0 : speedText == "12" ? 1 : speedText == "480" ? 2 : 3;

	int fd = Usbfs_io()->Open(nodePath);
	if (fd < 0)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d opening device (%s) file descriptor, %s", -fd, nodePath, strerror(-fd));
		return;
	}
	int hubFd = hubNodePath ? Usbfs_io()->Open(hubNodePath) : -ENOENT;
	if (hubFd < 0)
	{
		Log_print(KMUSB_LOG_WARNING,
			"Warning, error %d opening the hub (%s) file descriptor some functionality may not be available, %s", -hubFd,
			hubNodePath ? hubNodePath : "", strerror(-hubFd));
		hubFd = -1;
	}
	const char *product = productText ? productText : "";
	// PRODUCT holds hex numbers split by slashes, without padding: "1d6b/2/510" gives vendor
	// 0x1d6b and product 2, which as a fallback name reads "0x0002".
	unsigned long vendorId = strtoul(product, nullptr, 16);
	const char *slash = strchr(product, '/');
	unsigned long productId = slash ? strtoul(slash + 1, nullptr, 16) : 0;

	std::string productName;
	std::string productPath = sysfsFile(sysfsPath, "product");
	if (!Util_fileExists(productPath.c_str()))
		Log_print(KMUSB_LOG_DEBUG, "Warning, could not open device product file %s, error %d (%s)", productPath.c_str(),
			ENOENT, strerror(ENOENT));
	else if (!readText(productPath, &productName, 63))
		Log_print(KMUSB_LOG_DEBUG, "Warning, could not read read device product file %s, error %d (%s)",
			productPath.c_str(), errno, strerror(errno));
	productName = productName.substr(0, productName.find('\n'));
	char fallback[16];
	if (productName.empty())
	{
		snprintf(fallback, sizeof(fallback), "0x%04lx", productId);
		productName = fallback;
	}
	std::string manufacturer;
	readText(sysfsFile(sysfsPath, "manufacturer"), &manufacturer, 254);
	manufacturer = manufacturer.substr(0, manufacturer.find('\n'));
	for (char &c : manufacturer)
	{
		if (c == '_')
			c = ' ';
	}
	if (manufacturer.empty())
	{
		snprintf(fallback, sizeof(fallback), "0x%04lx", vendorId);
		manufacturer = fallback;
	}
	std::string last = lastComponent(sysfsPath);
	// The port is the number after the last dot, or after the last dash if there is no dot:
	// "1-2.3" gives 3 and "1-4" gives 4. A root hub such as "usb1" has neither, so it gets 0 and
	// is turned away below.
	size_t mark = last.rfind('.');
	if (mark == std::string::npos)
		mark = last.rfind('-');
	unsigned long port = mark == std::string::npos ? 0 : strtoul(last.c_str() + mark + 1, nullptr, 10);
	if (port == 0 || port > 255)
	{
		Log_print(KMUSB_LOG_ERR, "Error parsing device port from %s", sysfsPath);
		Usbfs_io()->Close(fd);
		if (hubFd >= 0)
			Usbfs_io()->Close(hubFd);
		return;
	}
	UsbDevice *device = DeviceManager_newDevice(key, sysfsPath, manufacturer.c_str(), productName.c_str(), speed,
		descriptors.data(), serial.c_str(), static_cast<uint8_t>(port));
	if (!device)
		return;
	// Attached before the device is announced, so the descriptors and the path of a node made for
	// it are in place when DeviceManager_onEnumeration runs.
	Usbfs_attachDevice(device, fd, hubFd, nodeCreated ? 1 : 0, nodeCreated ? nodePath : "");
	DeviceManager_onEnumeration(device);
}

// Sets whether the kernel binds drivers to new USB devices by itself. The value is the character
// '0' or '1', not a number.
bool UsbHost_setAutoprobe(char value)
{
	std::string path = Util_systemPath("/sys/bus/usb/drivers_autoprobe");
	std::string current;
	// Skipping the write when the value already matches lets this succeed without write
	// permission.
	if (readText(path, &current, 1) && !current.empty() && current[0] == value)
		return true;
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening auto_probe failed, %s", error, strerror(error));
		return false;
	}
	ssize_t written = write(fd, &value, 1);
	// Taken before close, which may change errno.
	int error = errno;
	close(fd);
	if (written != 1)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d writing to auto_probe, %s", error, strerror(error));
		return false;
	}
	return true;
}
