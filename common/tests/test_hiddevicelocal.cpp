/*
 * Runs the local HID device list and the devices it creates against CFakeHidOS, whose nodes,
 * replies, failures and clock the tests set and whose records they read back. Nodes added to the
 * fake come out of EnumerateDevices as records, and a record's path is enough for CreateDevice to
 * open a device. The changed flag is raised by Update and stays up until ClearDevicesChanged. The
 * last test uses the machine's real devices instead.
 */
#include "common/hiddevicelocal.h"
#include "common/tests/fakehidos.h"
#include "foundation/platform.h"
#include "testing/fakedevice.h"

#include <gtest/gtest.h>

#include <linux/hidraw.h>
#include <memory>
#include <string>
#include <vector>

namespace
{
class HidDeviceLocalTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Node 0 has a USB parent that supplies the strings and the release number. Node 1 has
		// none, so its name and serial number can come only from its HID_NAME and HID_UNIQ lines.
		// HID_ID holds bus, vendor and product in hex; bus 3 is USB and 5 is Bluetooth.
		FakeHidNode_t *pUsb = m_os.AddNode("/sys/usb0", "usb", "usb_device", nullptr,
										   {{"manufacturer", "Maker"}, {"product", "Wheel"}, {"bcdDevice", "0200"}});
		m_os.AddHidraw(0, "HID_ID=0003:0000046D:0000C294\nHID_NAME=Wheel\nHID_UNIQ=\n", pUsb);
		m_os.AddHidraw(1, "HID_ID=0005:0000054C:000005C4\nHID_NAME=Pad\nHID_UNIQ=00:11:22:aa:bb:cc\n");
	}

	// A fixture member, so the fake exists before a test builds its list and outlives the list and
	// its devices.
	CFakeHidOS m_os;
};
} // namespace

TEST_F(HidDeviceLocalTest, EnumerateFillsDeviceRecords)
{
	CHIDDeviceListLocal list;
	CUtlVector<CHIDDeviceInfo> vecDevices;
	// Zero for vendor and product matches every device.
	list.EnumerateDevices(0, 0, vecDevices);
	ASSERT_EQ(vecDevices.Count(), 2);
	const CHIDDeviceInfo &usb = vecDevices[0];
	EXPECT_EQ(usb.location(), k_EDeviceLocationLocal);
	EXPECT_TRUE(usb.has_location());
	EXPECT_EQ(usb.path(), "/dev/hidraw0");
	EXPECT_EQ(usb.vendor_id(), 0x046Du);
	EXPECT_EQ(usb.product_id(), 0xC294u);
	// bcdDevice is text read as hex, so "0200" becomes 0x0200 and not 200.
	EXPECT_EQ(usb.release_number(), 0x0200u);
	EXPECT_EQ(usb.manufacturer_string(), "Maker");
	EXPECT_EQ(usb.product_string(), "Wheel");
	// Unknown serial number: present and empty.
	EXPECT_TRUE(usb.has_serial_number());
	EXPECT_EQ(usb.serial_number(), "");
	EXPECT_EQ(usb.interface_number(), -1);
	EXPECT_EQ(usb.ostype(), int(GetOSType()));
	EXPECT_EQ(usb.usage_page(), 0u);

	const CHIDDeviceInfo &bt = vecDevices[1];
	EXPECT_EQ(bt.manufacturer_string(), "");
	EXPECT_EQ(bt.product_string(), "Pad");
	EXPECT_EQ(bt.serial_number(), "00:11:22:aa:bb:cc");

	// Results are appended, not replaced: the two from before plus the one pad that matches give
	// 3.
	list.EnumerateDevices(0x054C, 0x05C4, vecDevices);
	EXPECT_EQ(vecDevices.Count(), 3);
}

TEST_F(HidDeviceLocalTest, CreateDeviceOpensOrGivesNull)
{
	CHIDDeviceListLocal list;
	CHIDDeviceInfo info;
	info.set_path("/dev/hidraw0");
	m_os.m_setDenied.insert("/dev/hidraw0");
	// A refused open must give null and leave no descriptor behind.
	EXPECT_EQ(list.CreateDevice(info), nullptr);
	EXPECT_TRUE(m_os.m_mapOpen.empty());
	m_os.m_setDenied.clear();

	std::unique_ptr<IHIDDevice> pDevice(list.CreateDevice(info));
	ASSERT_NE(pDevice, nullptr);
	EXPECT_EQ(pDevice->GetLocation(), k_EDeviceLocationLocal);
	// info carries only a path, so these strings are looked up from the node and not copied from
	// the record.
	EXPECT_STREQ(pDevice->GetVendorString().String(), "Maker");
	EXPECT_STREQ(pDevice->GetProductString().String(), "Wheel");
	EXPECT_STREQ(pDevice->GetSerialNumberString().String(), "");

	const uint8 out[] = {0, 1, 2};
	EXPECT_EQ(pDevice->Write(out, sizeof(out)), 3);
	ASSERT_EQ(m_os.m_writes.size(), 1u);
	m_os.m_reads.push_back({9, 8, 7});
	uint8 in[8];
	EXPECT_EQ(pDevice->Read(in, sizeof(in), 0), 3);
	// The one queued report is used up; with a timeout of 0, no data is reported as 0 and not as
	// an error.
	EXPECT_EQ(pDevice->Read(in, sizeof(in), 0), 0);
	// Returns the length encoded in the request number, so the results 17 and 5 prove that the
	// caller's size went into the request.
	m_os.m_fnIoctl = [](int, unsigned long ulRequest, void *) { return int(_IOC_SIZE(ulRequest)); };
	uint8 feature[17] = {3};
	EXPECT_EQ(pDevice->GetFeatureReport(feature, sizeof(feature)), 17);
	EXPECT_EQ(pDevice->SendFeatureReport(feature, 5), 5);

	// Read before the reset, which closes the descriptor and empties the map.
	const int fd = m_os.m_mapOpen.begin()->first;
	pDevice.reset();
	EXPECT_TRUE(m_os.m_mapOpen.empty());
	EXPECT_EQ(m_os.m_vecClosed.back(), fd);
}

TEST_F(HidDeviceLocalTest, DisconnectRefusesAnythingButTwelveHexDigits)
{
	CFakeToolDir tools;
	ASSERT_TRUE(tools.BAddRecordingTool("dbus-send"));
	CHIDDeviceListLocal list;
	CHIDDeviceInfo info;
	info.set_path("/dev/hidraw1");
	std::unique_ptr<IHIDDevice> pDevice(list.CreateDevice(info));
	ASSERT_NE(pDevice, nullptr);

	// The count of 13 takes in the literal's NUL: the data must be twelve hex digits and one
	// terminator. Explicit counts also keep NULs inside the other rows, which a plain literal
	// would cut short.
	const std::string valid("001122aabbcc", 13);
	const struct
	{
		std::string data;
		bool bOk;
	} cases[] = {
		{valid, true},
		{std::string("0A1B2C3D4E5F", 13), true},
		{std::string("001122aabbc", 12), false},
		{std::string("001122aabbccd", 14), false},
		{std::string("001122aabbcg", 13), false},
		// No NUL as the last byte.
		{std::string("001122aabbcc"), false},
		{std::string("001122aabbcc\0\0", 14), false},
		{std::string("00112\0aabbcc", 13), false},
		{std::string("0011;reboot;", 13), false},
		{std::string("$(reboot)abc", 13), false},
		{std::string("00 1122aabbc", 13), false},
		{std::string(), false},
	};
	for (const auto &c : cases)
	{
		EXPECT_EQ(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodBluetooth,
											reinterpret_cast<const uint8 *>(c.data.data()), uint32(c.data.size())),
				  c.bOk)
			<< c.data;
	}
	EXPECT_FALSE(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodBluetooth, nullptr, 13));
	// Exactly two calls for the two good rows, so no refused row reached the tool. The digits are
	// upper-cased and split into pairs: 001122aabbcc becomes 00_11_22_AA_BB_CC.
	EXPECT_EQ(tools.Calls("dbus-send"),
			  (std::vector<std::string>{
				  "--system --type=method_call --dest=org.bluez /org/bluez/hci0/dev_00_11_22_AA_BB_CC "
				  "org.bluez.Device1.Disconnect",
				  "--system --type=method_call --dest=org.bluez /org/bluez/hci0/dev_0A_1B_2C_3D_4E_5F "
				  "org.bluez.Device1.Disconnect"}));

	// Only a zero exit status counts.
	ASSERT_TRUE(tools.BAddRecordingTool("dbus-send", 1));
	// The same address was accepted above; only the tool's exit status of 1 differs.
	EXPECT_FALSE(DisconnectBTDevice("001122aabbcc"));
	EXPECT_FALSE(DisconnectBTDevice("001122aabbcc'"));
	EXPECT_FALSE(DisconnectBTDevice(nullptr));

	// Feature-report method: true when the report went out.
	const uint8 report[] = {7, 1};
	m_os.m_fnIoctl = [](int, unsigned long, void *) { return 2; };
	EXPECT_TRUE(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodFeatureReport, report, 2));
	m_os.m_fnIoctl = [](int, unsigned long, void *) { return 0; };
	EXPECT_FALSE(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodFeatureReport, report, 2));
	EXPECT_FALSE(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodFeatureReport, report, 0));
	EXPECT_FALSE(pDevice->DeviceDisconnect(k_EDeviceDisconnectMethodUnknown, report, 2));
}

TEST_F(HidDeviceLocalTest, ChangesSeenThroughTheMonitor)
{
	CHIDDeviceListLocal list;
	// A new list counts as changed, so a caller's first look leads to an enumeration.
	EXPECT_TRUE(list.BHaveDevicesChanged());
	list.ClearDevicesChanged();
	for (int i = 0; i < 3; ++i)
	{
		// With a working monitor, passing time alone must not raise the flag, even at 5 seconds a
		// step.
		m_os.m_flNow += 5.0;
		list.Update();
		EXPECT_FALSE(list.BHaveDevicesChanged());
	}
	m_os.m_nPendingEvents = 1;
	list.Update();
	EXPECT_TRUE(list.BHaveDevicesChanged());
	// Update takes the event off the queue; if it stayed, the next Update would report the same
	// change again.
	EXPECT_EQ(m_os.m_nPendingEvents, 0);
	list.ClearDevicesChanged();
	list.Update();
	EXPECT_FALSE(list.BHaveDevicesChanged());

	// A monitor that stays readable without giving events does not hold the caller.
	m_os.m_bMonitorStuck = true;
	m_os.m_bReceiveFails = true;
	const int nPollsBefore = m_os.m_nPolls;
	list.Update();
	EXPECT_TRUE(list.BHaveDevicesChanged());
	// The loop that drains events needs a limit of its own, as this monitor would otherwise keep
	// it running forever.
	EXPECT_LE(m_os.m_nPolls - nPollsBefore, 1000);
}

TEST_F(HidDeviceLocalTest, WithoutAMonitorChangesAreGuessedOnceASecond)
{
	// Set before the list is built, so it never gets a working monitor.
	m_os.m_bMonitorFails = true;
	CHIDDeviceListLocal list;
	list.ClearDevicesChanged();
	m_os.m_flNow = 10.0;
	list.Update();
	EXPECT_TRUE(list.BHaveDevicesChanged());
	list.ClearDevicesChanged();
	m_os.m_flNow = 10.5;
	list.Update();
	EXPECT_FALSE(list.BHaveDevicesChanged());
	// The second counts from the last raised flag at 10.0: 10.5 is too soon, while 11.5 is 1.5
	// seconds later and raises it again.
	m_os.m_flNow = 11.5;
	list.Update();
	EXPECT_TRUE(list.BHaveDevicesChanged());
	list.ClearDevicesChanged();
	m_os.m_flNow = 13.0;
	list.Update();
	EXPECT_TRUE(list.BHaveDevicesChanged());
	EXPECT_EQ(m_os.m_nPolls, 0);
}

TEST(StrAutoEncode, WideTextToUTF8)
{
	CStrAutoEncode nullText(nullptr);
	EXPECT_STREQ(nullText.ToUTF8(), "");
	// U+00E9 takes two bytes in UTF-8 and U+1F600 takes four, so both short and long sequences are
	// covered.
	CStrAutoEncode text(L"h\u00e9llo \U0001F600");
	const char *psz = text.ToUTF8();
	EXPECT_STREQ(psz, "h\xc3\xa9llo \xf0\x9f\x98\x80");
	// A second call must return the same pointer, so text fetched earlier is not invalidated by
	// asking again.
	EXPECT_EQ(text.ToUTF8(), psz);
	CStrAutoEncode empty(L"");
	EXPECT_STREQ(empty.ToUTF8(), "");
}

TEST(HidDeviceLocalRealSystem, ListsWhateverTheMachineHasWithoutHarm)
{
	// The machine's own udev and hidraw nodes; usually there are none.
	CHIDDeviceListLocal list;
	list.Update();
	CUtlVector<CHIDDeviceInfo> vecDevices;
	list.EnumerateDevices(0, 0, vecDevices);
	// rfind with position 0 can match only at the start, so a result of 0 means the path begins
	// with /dev/.
	for (const CHIDDeviceInfo &info : vecDevices)
		EXPECT_EQ(info.path().rfind("/dev/", 0), 0u) << info.path();
	CHIDDeviceInfo missing;
	missing.set_path("/nonexistent/hidraw");
	EXPECT_EQ(list.CreateDevice(missing), nullptr);
}
