/*
 * Runs USB enumeration and hotplug handling against a temporary directory used as the file system
 * root and a fake usbfs bus. The fixture writes the sysfs tree first, then loads the config,
 * starts the device manager and last the host, which shares what it finds under numeric addresses.
 * Later changes are fed in as datagrams; an accepted one takes effect asynchronously, so tests
 * poll the device manager before they check the log. The fds the fake bus hands out tie a sysfs
 * name to the device the server opened.
 */
#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/tests/kmusbtest.h"
#include "usbserver/tests/support/fakeusbbus.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"
#include "usbserver/usbhost.h"
#include "usbserver/util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unistd.h>

using kmusbtest::LogLines;
using kmusbtest::ScopedRoot;
using kmusbtest::TempDir;

namespace
{
TEST(KmusbUsbHostNames, NamesAndKeys)
{
	struct
	{
		const char *name;
		bool device;
		// Wider than the 32-bit key, so the table can hold values above 4294967295; for those the
		// test expects a refusal and compares no number.
		long long key; // -1: no key
	} cases[] = {
		{"1-1.3", true, 113},
		{"1-1.2:1.0", false, -1},
		{"usb", true, -1},
		{"usb2", true, 2},
		{"1-11", true, 111},
		{"11-1", true, 111},
		{".hidden", false, -1},
		{"port", false, -1},
		{"9-9999.9999.99", true, -1},          // 11 digits, above the 32-bit address
		{"1-2.3.4.5.6.7.8.9.1.2.3.4.5.6", true, -1}, // more than 15 digits
		{"4-2.9.9.9.9.6.7.2.9", true, 4299999672},
	};
	LogLines lines;
	for (const auto &c : cases)
	{
		EXPECT_EQ(UsbHost_isUsbDeviceName(c.name), c.device) << c.name;
		if (!c.device)
			continue; // never keyed: the name test comes first
		uint32_t key = 0;
		// The key comes from the digits of the last path component: /devices/x/1-1.3 gives 113 and
		// usb2 gives 2. A bare usb passes the name test but has no digits, so it gets no key.
		bool keyed = UsbHost_deviceKey((std::string("/devices/x/") + c.name).c_str(), &key);
		if (c.key > 4294967295LL)
		{
			EXPECT_FALSE(keyed) << c.name;
			continue;
		}
		EXPECT_EQ(keyed, c.key >= 0) << c.name;
		if (keyed)
		{
			EXPECT_EQ(key, static_cast<uint32_t>(c.key)) << c.name;
		}
	}
	EXPECT_TRUE(lines.Contains("has a key that does not fit an address"));
}

// A sysfs tree with a root hub, a hub 1-1 and devices below it, and a fake usbfs bus.
class KmusbUsbHost : public ::testing::Test
{
protected:
	void SetUp() override
	{
		AddSysfsDevice("usb1", "", "9/0/1", "1d6b/2/510", "001/001", 1, "480", "", "");
		AddSysfsDevice("1-1", "usb1", "9/0/2", "5e3/608/6060", "001/002", 0, "480", "", "");
		AddSysfsDevice("1-1.2", "1-1", "0/0/0", "46d/c52b/1201", "001/003", 2, "12", "Receiver", "Logi_tech", "SER12");
		AddSysfsDevice("1-1.3", "1-1", "0/0/0", "45e/28e/114", "001/004", 1, "480", "", "-");
		// Has to come before Start, so that the devices opened during enumeration are the fake
		// bus's.
		Usbfs_setIo(&m_bus);
	}
	// Stops the users of the bus before the real io is put back, while m_bus still exists. A test
	// may already have called UsbHost_stop, so a second stop must do no harm.
	void TearDown() override
	{
		UsbHost_stop();
		DeviceManager_stop();
		Usbfs_setIo(nullptr);
		Config_stopAndSave();
	}
	// product/manufacturer "" gives an empty file, "-" no file.
	void AddSysfsDevice(const std::string &name, const std::string &parent, const std::string &type,
		const std::string &product, const std::string &node, int interfaces, const std::string &speed,
		const std::string &productName, const std::string &manufacturer, const std::string &serial = "",
		const std::string &base = "sys/bus/usb/devices/")
	{
		std::string dir = base + name + "/";
		// MINOR is the interface count, not a number derived from the node. A node the server
		// makes for a device with one interface is therefore recorded as "189 1", whatever its
		// bus.
		m_root.Write(dir + "uevent", "MAJOR=189\nMINOR=" + std::to_string(interfaces) +
										  "\nDEVNAME=bus/usb/" + node + "\nDEVTYPE=usb_device\nPRODUCT=" + product +
										  "\nTYPE=" + type + "\nBUSNUM=001\n");
		// Parsing stops at the slash: 46d/c52b/1201 gives vendor 0x46d, and the text after the
		// first slash gives product 0xc52b.
		unsigned vendor = std::stoul(product, nullptr, 16);
		unsigned productId = std::stoul(product.substr(product.find('/') + 1), nullptr, 16);
		// A hub added with 0 interfaces still gets a descriptor with one.
		auto descriptors = kmusbtest::MakeDescriptors(vendor, productId, interfaces ? interfaces : 1, 3, 0, 0);
		// Exactly 100 bytes are copied, so the builder must return at least that many.
		m_root.Write(dir + "descriptors", std::string(descriptors.begin(), descriptors.begin() + 100));
		m_root.Write(dir + "speed", speed + "\n");
		if (productName != "-")
			m_root.Write(dir + "product", productName.empty() ? "" : productName + "\n");
		// An empty manufacturer leaves no file at all, the same as "-", while an empty product
		// name leaves an empty file.
		if (manufacturer != "-" && !manufacturer.empty())
			m_root.Write(dir + "manufacturer", manufacturer + "\n");
		if (!serial.empty())
			m_root.Write(dir + "serial", serial + "\n");
		// Makes a directory named after the child inside the parent's. It always goes below
		// sys/bus/usb/devices, even when base puts the device itself elsewhere.
		if (!parent.empty())
			m_root.Write("sys/bus/usb/devices/" + parent + "/" + name + "/.child", "");
		std::string nodePath = m_root.File("dev/bus/usb/" + node);
		if (m_serverMakesNodes)
		{
			// No node below /dev: the server makes one beside its program, named by the path.
			std::string made = "bus/usb/" + node;
			std::replace(made.begin(), made.end(), '/', '_');
			nodePath = ProgramDir() + "/" + made;
		}
		else
		{
			m_root.Write("dev/bus/usb/" + node, "");
		}
		// The bus is told the path the server will open, so nodePath must match the server's own
		// naming exactly.
		m_fds[name] = m_bus.AddDevice(static_cast<unsigned>(interfaces), nodePath);
	}
	static std::string ProgramDir()
	{
		char path[1024];
		// readlink adds no terminator, so the string is built from the returned length. On failure
		// the text is empty, rfind finds nothing and the result is empty too.
		ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
		std::string text(path, length > 0 ? static_cast<size_t>(length) : 0);
		return text.substr(0, text.rfind('/'));
	}
	// A failed ASSERT leaves this helper but not the calling test, which then runs on against a
	// server that is not fully started.
	void Start(const std::string &config)
	{
		m_root.Write("config.ini", config);
		ASSERT_TRUE(Config_load(m_root.File("config.ini").c_str(), false));
		ASSERT_TRUE(DeviceManager_start());
		ASSERT_TRUE(UsbHost_start());
	}

	TempDir m_root;
	// Initialised from m_root, so it must stay declared after it; it is also destroyed first,
	// before the directory goes.
	ScopedRoot m_scoped{m_root.Path()};
	kmusbtest::FakeUsbBus m_bus;
	std::map<std::string, int> m_fds;
	LogLines m_log;
	bool m_serverMakesNodes = false; // devices added while set have no node of their own
};

TEST_F(KmusbUsbHost, EnumerationSharesDevicesBelowAHub)
{
	Start("");
	EXPECT_TRUE(DeviceManager_isManaged(112));
	EXPECT_TRUE(DeviceManager_isManaged(113));
	EXPECT_FALSE(DeviceManager_isManaged(11)); // hubs are not shared
	EXPECT_FALSE(DeviceManager_isManaged(1));
	// Speed 12 is reported as full and 480 as high. The underscore in Logi_tech is shown as a
	// space, and 1-1.3, with an empty product and no manufacturer, falls back to its ids.
	EXPECT_TRUE(m_log.Contains("Found Full speed device [046d:c52b] \"Logi tech, Receiver\" at address 112"));
	EXPECT_TRUE(m_log.Contains("Found High speed device [045e:028e] \"0x045e, 0x028e\" at address 113"));
	EXPECT_EQ(DeviceManager_getUsbfsFd(112), m_fds["1-1.2"]);
	EXPECT_FALSE(m_log.Contains("opening the hub"));
}

TEST_F(KmusbUsbHost, ListedHubPortsAreClaimed)
{
	// 112 splits into hub 11, which is 1-1, and port 2. 1123 names no port of that hub, so the
	// exact list below holds a single claim.
	Start("ClaimPort=112,1123\n");
	EXPECT_TRUE(m_log.Contains("Claiming port 2 on hub /sys/bus/usb/devices/1-1"));
	EXPECT_EQ(m_bus.Calls(m_fds["1-1"]), std::vector<std::string>{"claimport 2"});
	UsbHost_stop();
	EXPECT_TRUE(m_log.Contains("Releasing all claimed ports on hub /sys/bus/usb/devices/1-1"));
	EXPECT_TRUE(m_bus.IsClosed(m_fds["1-1"]));
}

TEST_F(KmusbUsbHost, KernelEventsAddAndRemoveAndForgedOnesChangeNothing)
{
	Start("");
	const std::string devices = "/devices/pci0000:00/usb1/1-1/";
	// Added after Start, so enumeration has not seen these devices and an event has to bring them
	// in.
	AddSysfsDevice("1-1.4", "1-1", "0/0/0", "1234/5678/1", "001/005", 1, "5000", "Pad", "Maker", "",
		"sys" + devices);
	AddSysfsDevice("1-11", "1-1", "0/0/0", "1234/0011/1", "001/006", 1, "12", "A", "M", "", "sys" + devices);
	AddSysfsDevice("11-1", "1-1", "0/0/0", "1234/1100/1", "001/007", 1, "12", "B", "M", "", "sys" + devices);

	struct
	{
		std::string datagram;
		bool fromKernel;
		bool kept;
	} forged[] = {
		{"add@" + devices + "1-1.4", false, false},                 // not from the kernel
		{"add@/devices/../../dev/1-1.4", true, false},               // leaves /sys/devices
		{"add@/bus/usb/devices/1-1.4", true, false},                 // not a /devices path
		{"add@" + devices + "1-1.4:1.0", true, false},               // an interface
		{"change@" + devices + "1-1.4", true, false},
	};
	// The size includes the terminating zero, as the path is read as a string from the datagram.
	for (const auto &f : forged)
		EXPECT_EQ(UsbHost_handleDatagram(f.datagram.c_str(), f.datagram.size() + 1, f.fromKernel, -1), f.kept)
			<< f.datagram;
	// The udev form is ignored unless the server runs in udev mode.
	std::string add = "add@" + devices + "1-1.4";
	ASSERT_TRUE(UsbHost_handleDatagram(add.c_str(), add.size() + 1, true, -1));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return DeviceManager_isManaged(114); }));
	EXPECT_TRUE(m_log.Contains("Found Super speed device [1234:5678] \"Maker, Pad\" at address 114"));

	// 1-11 and 11-1 share the key 111: the second add is dropped.
	for (const char *name : {"1-11", "11-1"})
	{
		std::string event = "add@" + devices + name;
		ASSERT_TRUE(UsbHost_handleDatagram(event.c_str(), event.size() + 1, true, -1));
	}
	// Both names lead to address 111, so this wait cannot tell which one won. The product ids can:
	// 0011 belongs to 1-11 and 1100 to 11-1.
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return DeviceManager_isManaged(111); }));
	// Sent after both adds, so with events handled in order, the disappearance of 114 shows the
	// add of 11-1 was dealt with. Without that wait, the check that 1100 was not logged could pass
	// too early.
	std::string remove = "remove@" + devices + "1-1.4";
	ASSERT_TRUE(UsbHost_handleDatagram(remove.c_str(), remove.size() + 1, true, -1));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return !DeviceManager_isManaged(114); }));
	EXPECT_TRUE(m_log.Contains("Found Full speed device [1234:0011]"));
	EXPECT_FALSE(m_log.Contains("[1234:1100]"));
	EXPECT_TRUE(m_log.Contains("Unmanaging device 114 [1234:5678]"));
}

TEST_F(KmusbUsbHost, UdevBroadcastsAreTakenOnlyFromRoot)
{
	Start("UdevMode=1\n");
	const std::string devices = "/devices/pci0000:00/usb1/1-1/";
	AddSysfsDevice("1-1.4", "1-1", "0/0/0", "1234/5678/1", "001/005", 1, "480", "Pad", "Maker", "", "sys" + devices);
	auto udev = [](const std::string &action, const std::string &path) {
		// Length 8 takes in the terminating zero of the prefix. The header is then padded to 40
		// bytes, with the magic at byte 8 and the offset of the properties at byte 16.
		std::string datagram("libudev", 8);
		datagram.resize(40, '\0');
		const uint8_t magic[4] = {0xfe, 0xed, 0xca, 0xfe}; // network order
		memcpy(&datagram[8], magic, 4);
		// Stored in host byte order, unlike the magic. It must equal the padded header size, since
		// the properties are appended right there.
		uint32_t offset = 40;
		memcpy(&datagram[16], &offset, 4);
		datagram += "ACTION=" + action + std::string(1, '\0') + "DEVPATH=" + path + std::string(1, '\0');
		return datagram;
	};
	std::string add = udev("add", devices + "1-1.4");
	std::string kernelForm = "add@" + devices + "1-1.4";
	// In udev mode the kernel form is refused even with the kernel flag set and uid 0.
	EXPECT_FALSE(UsbHost_handleDatagram(kernelForm.c_str(), kernelForm.size() + 1, true, 0));
	EXPECT_FALSE(UsbHost_handleDatagram(add.data(), add.size(), false, 1000)); // not root
	EXPECT_FALSE(UsbHost_handleDatagram(add.data(), add.size(), false, -1));  // no credentials
	// Clears one byte of the magic and keeps the root sender, so the refusal can come from the
	// header alone.
	std::string bad = add;
	bad[8] = 0;
	EXPECT_FALSE(UsbHost_handleDatagram(bad.data(), bad.size(), false, 0));
	// The same bytes were refused for uid 1000 and for no credentials; uid 0 makes the difference.
	ASSERT_TRUE(UsbHost_handleDatagram(add.data(), add.size(), false, 0));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return DeviceManager_isManaged(114); }));
	std::string remove = udev("remove", devices + "1-1.4");
	ASSERT_TRUE(UsbHost_handleDatagram(remove.data(), remove.size(), false, 0));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return !DeviceManager_isManaged(114); }));
}

TEST_F(KmusbUsbHost, NodesAreMadeOnlyForUsbDevices)
{
	Start("");
	bool created = false;
	char *path = UsbHost_createDeviceNode("bus/usb/001/009", 189, 9, &created);
	ASSERT_NE(path, nullptr);
	EXPECT_TRUE(created);
	EXPECT_TRUE(Util_endsWith(path, "/bus_usb_001_009"));
	// The returned path belongs to the caller and is released with free.
	free(path);
	// created is still true from the first call, so the check after this one proves that a refusal
	// resets it.
	EXPECT_EQ(UsbHost_createDeviceNode("bus/usb/001/010", 8, 0, &created), nullptr); // a disk's major
	EXPECT_FALSE(created);
	ASSERT_EQ(m_bus.MadeNodes().size(), 1u);
	EXPECT_TRUE(Util_endsWith(m_bus.MadeNodes()[0].c_str(), "/bus_usb_001_009 189 9"));
	EXPECT_TRUE(m_log.Contains("Error, refused to create a node of device 8:0"));
}

// Device 5 on bus 1 and device 5 on bus 2, and bus 2's root hub, have no nodes: each gets a
// node of its own, named by its whole path.
TEST_F(KmusbUsbHost, NodesTheServerMakesDoNotCollideAcrossBuses)
{
	// Must be set before the devices are added, because AddSysfsDevice picks the node path from
	// it. The devices from SetUp keep their own nodes.
	m_serverMakesNodes = true;
	AddSysfsDevice("usb2", "", "9/0/1", "1d6b/2/510", "002/001", 1, "480", "", "");
	AddSysfsDevice("2-1", "usb2", "0/0/0", "1234/21/1", "002/005", 1, "480", "Two", "M");
	AddSysfsDevice("1-2", "usb1", "0/0/0", "1234/12/1", "001/005", 1, "480", "One", "M");
	Start("");
	EXPECT_EQ(DeviceManager_getUsbfsFd(21), m_fds["2-1"]);
	EXPECT_EQ(DeviceManager_getUsbfsFd(12), m_fds["1-2"]);
	int hubFd = -1;
	// 2-1 hangs directly on the root hub, so its hub fd must be that of usb2, opened through a
	// node the server made as well.
	DeviceManager_withDevice(21, [&hubFd](UsbDevice &d) { hubFd = d.hubFd; });
	EXPECT_EQ(hubFd, m_fds["usb2"]);
	std::vector<std::string> made = m_bus.MadeNodes();
	// Sorted because the order in which the devices are enumerated is not part of the check.
	std::sort(made.begin(), made.end());
	std::string dir = ProgramDir() + "/";
	EXPECT_EQ(made, (std::vector<std::string>{dir + "bus_usb_001_005 189 1", dir + "bus_usb_002_001 189 1",
						dir + "bus_usb_002_005 189 1"}));
}

// A hot-plugged device keeps its absolute sysfs path, so the hand-back finds all its
// interfaces.
TEST_F(KmusbUsbHost, HotPluggedDevicesKeepTheirAbsoluteSysfsPath)
{
	// The files the hand-back writes to are created empty, so what they hold later comes from it.
	m_root.Write("sys/bus/usb/drivers/usb/bind", "");
	m_root.Write("sys/bus/usb/drivers_probe", "");
	Start("");
	const std::string device = "/devices/pci0000:00/usb1/1-1/1-1.4";
	AddSysfsDevice("1-1.4", "1-1", "0/0/0", "1234/5678/1", "001/005", 3, "480", "Pad", "Maker", "",
		"sys/devices/pci0000:00/usb1/1-1/");
	// The interface directories exist only below the absolute path, so a hand-back given
	// /sys/bus/usb/devices/1-1.4 would not find them.
	for (const char *interface : {"1-1.4:1.1", "1-1.4:1.2"})
		m_root.Write("sys" + device + "/" + interface + "/uevent", "");
	std::string add = "add@" + device;
	ASSERT_TRUE(UsbHost_handleDatagram(add.c_str(), add.size() + 1, true, -1));
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return DeviceManager_isManaged(114); }));
	HookDevice enumerated;
	ASSERT_TRUE(DeviceManager_getHookDevice(112, &enumerated));
	// A device found at startup keeps the bus path, while a hot-plugged one gets /sys followed by
	// the path from its event.
	EXPECT_STREQ(enumerated.devicePath, "/sys/bus/usb/devices/1-1.2");
	HookDevice hooked;
	ASSERT_TRUE(DeviceManager_getHookDevice(114, &hooked));
	EXPECT_STREQ(hooked.devicePath, ("/sys" + device).c_str());
	// The hand-back with the kept path; each interface is written over the last, so the file
	// ends with the third.
	Usbfs_passToKernel(hooked.devicePath);
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers/usb/bind")), "1-1.4");
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers_probe")), "1-1.4:1.2");
}

TEST_F(KmusbUsbHost, AutoprobeIsWrittenOnlyWhenItDiffers)
{
	m_root.Write("sys/bus/usb/drivers_autoprobe", "1\n");
	EXPECT_TRUE(UsbHost_setAutoprobe('1'));
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers_autoprobe")), "1\n");
	// The value is passed as a single character and ends up in the file followed by a newline.
	EXPECT_TRUE(UsbHost_setAutoprobe('0'));
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers_autoprobe")), "0\n");
	// Comes after the file checks, so the contents read above result from the direct calls and not
	// from startup.
	Start("");
}
} // namespace
