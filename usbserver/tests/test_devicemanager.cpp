/*
 * Drives the device manager and the usbfs requests against a fake bus, and checks the device info
 * message built from descriptors. A test first calls Load, which reads the configuration, starts
 * the manager and puts the fake bus in place. Inject then adds a device, and later requests find
 * it by its address. The descriptor Inject returns is the handle for scripting failures on the
 * fake bus and reading back the calls it received.
 */
#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/protocol.h"
#include "usbserver/tests/kmusbtest.h"
#include "usbserver/tests/support/fakeusbbus.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"

using kmusbtest::LogLines;
using kmusbtest::TempDir;

namespace
{
class KmusbDeviceManager : public ::testing::Test
{
protected:
	void Load(const std::string &config)
	{
		m_dir.Write("config.ini", config);
		ASSERT_TRUE(Config_load(m_dir.File("config.ini").c_str(), false));
		ASSERT_TRUE(DeviceManager_start());
		Usbfs_setIo(&m_bus);
		// The bus is in place before any device is injected. The short retry time keeps the busy
		// tests quick.
		Usbfs_setBusyRetryMsForTest(10);
	}
	// The manager stops while the fake bus is still installed, so whatever it closes goes there.
	// The pointer is cleared afterwards because m_bus is destroyed with the fixture.
	void TearDown() override
	{
		DeviceManager_stop();
		Usbfs_setIo(nullptr);
		Config_stopAndSave();
	}
	// The order matters: the device is created, gets its descriptor, and only then is reported as
	// enumerated.
	int Inject(uint32_t address, uint16_t vendorId, uint16_t productId)
	{
		int fd = m_bus.AddDevice(2);
		auto descriptors = kmusbtest::MakeDescriptors(vendorId, productId, 2, 3, 0, 0);
		UsbDevice *device =
			DeviceManager_newDevice(address, "/sys/devices/x/1-1", "M", "P", 1, descriptors.data(), "", 1);
		Usbfs_attachDevice(device, fd, -1, 0, "");
		DeviceManager_onEnumeration(device);
		return fd;
	}
	std::string Ignored()
	{
		char *value = Config_getString("IgnoredDevices", nullptr, false);
		std::string text = value ? value : "<none>";
		free(value);
		return text;
	}

	TempDir m_dir;
	kmusbtest::FakeUsbBus m_bus;
};

TEST_F(KmusbDeviceManager, FilterRules)
{
	// The bus name matches in any letter case but as a whole path part: usb2 is found in the
	// middle or at the end of a path, while usb22 is left alone.
	Load("IgnoredBuses=USB2\nIgnoredDevices=dead/beef\n");
	struct
	{
		const char *classText, *product, *path;
		bool filtered;
	} cases[] = {
		{"", "46d/c52b/111", "/devices/usb1/1-1", false},
		{"9/0/1", "1d6b/2/0", "/devices/usb1/1-1", true}, // hubs never
		{"0/0/0", "46d/c52b/111", "/devices/usb2/2-1", true},
		{"0/0/0", "46d/c52b/111", "/devices/x/usb2", true},
		{"0/0/0", "46d/c52b/111", "/devices/usb22/22-1", false},
		{"0/0/0", "dead/beef/1", "/devices/usb1/1-1", true},
		{"0/0/0", "DEAD/BEEF/1", "/devices/usb1/1-1", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(DeviceManager_isFiltered(c.classText, c.product, c.path), c.filtered) << c.product << c.path;
	// A list with entries lets only the listed pairs through, so 45e/28e is now filtered. Emptying
	// it lifts the restriction again.
	Config_set("AllowedDevices", "46d/c52b");
	EXPECT_FALSE(DeviceManager_isFiltered("0/0/0", "46d/c52b/1", "/devices/usb1/1-1"));
	EXPECT_TRUE(DeviceManager_isFiltered("0/0/0", "45e/28e/1", "/devices/usb1/1-1"));
	Config_set("AllowedDevices", "");
	EXPECT_FALSE(DeviceManager_isFiltered("0/0/0", "45e/28e/1", "/devices/usb1/1-1"));
}

TEST_F(KmusbDeviceManager, IgnoringAddsThePairOnceAndUnmanagesTheDevice)
{
	Load("");
	LogLines lines;
	int fd = Inject(113, 0x046d, 0xc52b);
	// The ids are stored as hex without leading zeros, 0x00ab as "ab", the same form as in the
	// product text the filter compares.
	DeviceManager_ignoreDevice(0x1234, 0x00ab); // no such device: only stored
	EXPECT_EQ(Ignored(), "1234/ab");
	DeviceManager_ignoreDevice(0x046d, 0xc52b);
	// The repeated call must not add the pair a second time.
	DeviceManager_ignoreDevice(0x046d, 0xc52b);
	EXPECT_EQ(Ignored(), "1234/ab,46d/c52b");
	EXPECT_FALSE(DeviceManager_isManaged(113));
	EXPECT_TRUE(m_bus.IsClosed(fd));
	EXPECT_TRUE(lines.Contains("Unmanaging device 113 [046d:c52b]"));
}

TEST_F(KmusbDeviceManager, ConfigurationAndResetRequests)
{
	Load("");
	LogLines lines;
	int fd = Inject(113, 0x046d, 0xc52b);
	// 255 means that no configuration is set. A new device reports it, and so does one set to -1,
	// which is 255 as a byte.
	EXPECT_EQ(DeviceManager_getConfiguration(113), 255);
	// One failure is scripted, so the next request succeeds.
	m_bus.Fail(fd, "setconfig", EIO, 1);
	EXPECT_EQ(syncSetConfig(113, 2), -EIO);
	EXPECT_EQ(DeviceManager_getConfiguration(113), 2); // kept even when the request failed
	EXPECT_EQ(syncSetConfig(113, -1), 0);
	EXPECT_EQ(DeviceManager_getConfiguration(113), 255);
	m_bus.ClearCalls(fd);
	// Both attempts meet EBUSY, after which the reset gives up and returns the error, with a
	// single log line. The interfaces are released before the first attempt and claimed again even
	// though the reset failed, so the device stays usable.
	m_bus.Fail(fd, "reset", EBUSY, 2);
	EXPECT_EQ(Usbfs_resetDevice(113), -EBUSY);
	EXPECT_EQ(lines.CountOf("Resetting device 113 but it was busy"), 1u);
	EXPECT_EQ(m_bus.Calls(fd), (std::vector<std::string>{"release 0", "release 1", "release 2", "reset", "reset",
								   "claim 0", "claim 1", "claim 2"}));
	// An address without a device gives -19, which is ENODEV on Linux.
	EXPECT_EQ(Usbfs_resetDevice(999), -19);
	EXPECT_EQ(syncSetConfig(999, 1), -19);
	EXPECT_EQ(Usbfs_clearHalt(999, 0x81), -19);
	EXPECT_EQ(Usbfs_clearHalt(113, 0x81), 0);
	EXPECT_EQ(Usbfs_setInterface(113, 1, 2), 0);
	EXPECT_EQ(m_bus.Calls(fd).back(), "setinterface 1 2");
}

TEST(KmusbDeviceInfo, FirstInterfaceBehindAnAssociationAndEmptyDescriptors)
{
	LogLines lines;
	auto withAssociation = kmusbtest::MakeDescriptors(0x046d, 0x0825, 2, 14, 1, 0, true);
	uint8_t *info = Protocol_buildDeviceInfo(5, 0x046d, 0x0825, 1, "M", "Cam", "", withAssociation.data(), nullptr,
		nullptr, nullptr, nullptr, nullptr);
	const uint8_t *payload = Protocol_payload(info);
	EXPECT_EQ(Protocol_payloadLength(info), 499u);
	EXPECT_EQ(payload[221], 1);
	EXPECT_EQ(payload[222], 2);
	// 14, 1 and 0 are the values given to MakeDescriptors for the interface, so the association in
	// front of it was stepped over and not mistaken for it.
	EXPECT_EQ(payload[223], 14);
	EXPECT_EQ(payload[224], 1);
	EXPECT_EQ(payload[225], 0);
	Protocol_freeMessage(info);

	auto broken = kmusbtest::MakeDescriptors(0x046d, 0x0825, 1, 3, 0, 0);
	// The device descriptor takes 18 bytes and the configuration descriptor 9, so the next one
	// starts at 27. A walk that advances by the length byte would never get past a zero. The
	// message is still built, with the problem logged.
	broken[27] = 0; // a zero length where the interface should start
	info = Protocol_buildDeviceInfo(6, 0x046d, 0x0825, 1, "M", "P", "", broken.data(), nullptr, nullptr, nullptr,
		nullptr, nullptr);
	EXPECT_NE(info, nullptr);
	EXPECT_TRUE(lines.Contains("Empty descriptor for device at address 6!"));
	Protocol_freeMessage(info);
}
} // namespace
