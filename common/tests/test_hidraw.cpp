/*
 * Checks the hidraw layer against CFakeHidOS, which supplies the device nodes, attributes, file
 * descriptors, reads and ioctl answers, so no real device is touched. The request numbers and the
 * two parsers are tested first, from tables of cases. The fixture tests then add nodes, enumerate
 * or open them, and look at the results and at the requests the fake logged. Bus number 0003 in a
 * node's uevent text makes it USB and 0005 Bluetooth, which decides where its strings come from
 * and how feature reports are read.
 */
#include "common/hidraw.h"
#include "common/tests/fakehidos.h"
#include "testing/fakedevice.h"

#include <gtest/gtest.h>

#include <linux/hidraw.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// A null name or serial leaves its line out, while an empty one still writes the key, as in
// "HID_UNIQ=". The parser treats the two differently, so the distinction matters to the cases.
std::string Uevent(const char *pszId, const char *pszName = "Pad", const char *pszUniq = "")
{
	std::string s = std::string("DRIVER=hid-generic\nHID_ID=") + pszId + "\n";
	if (pszName)
		s += std::string("HID_NAME=") + pszName + "\n";
	if (pszUniq)
		s += std::string("HID_UNIQ=") + pszUniq + "\n";
	return s + "MODALIAS=hid:b0003\n";
}

// Turns null into visible text, so a comparison tells a missing string from an empty one and
// std::wstring is never built from null.
std::wstring Wide(const wchar_t *p)
{
	return p ? std::wstring(p) : std::wstring(L"(null)");
}

// USB device -> interface -> hid -> hidraw, as sysfs nests them.
FakeHidNode_t *AddUsbHidraw(CFakeHidOS &os, int n, const char *pszId, std::map<std::string, std::string> usbAttrs,
							const char *pszInterface = "00")
{
	FakeHidNode_t *pUsb = os.AddNode("/sys/usb" + std::to_string(n), "usb", "usb_device", nullptr, std::move(usbAttrs));
	FakeHidNode_t *pIntf = os.AddNode("/sys/usb" + std::to_string(n) + ":1.0", "usb", "usb_interface", pUsb,
									  {{"bInterfaceNumber", pszInterface}});
	// The name and serial given here differ from the USB attributes the tests use, so a result
	// shows which source it came from.
	return os.AddHidraw(n, Uevent(pszId, "Pad", "serial-uevent"), pIntf);
}

class HidrawTest : public ::testing::Test
{
protected:
	// Every test has to close its devices and free its lists, or the fake still counts something
	// as live and the test fails here.
	void TearDown() override
	{
		EXPECT_EQ(m_os.m_nLiveContexts, 0);
		EXPECT_EQ(m_os.m_nLiveDevices, 0);
	}

	// Opens a device while the fake answers with the given report descriptor. The handler serves
	// the size request and then the content request; anything else returns 0 and changes nothing.
	hid_device *OpenWithDescriptor(const char *pszPath, std::vector<uint8_t> descriptor)
	{
		m_os.m_fnIoctl = [descriptor](int, unsigned long ulRequest, void *pArg) {
			if (ulRequest == HIDIOCGRDESCSIZE)
			{
				const int n = int(descriptor.size());
				memcpy(pArg, &n, sizeof(n));
			}
			else if (ulRequest == HIDIOCGRDESC)
			{
				hidraw_report_descriptor *p = static_cast<hidraw_report_descriptor *>(pArg);
				// Copies no more than the caller asked for, even if the descriptor is longer.
				std::copy_n(descriptor.begin(), std::min<size_t>(descriptor.size(), p->size), p->value);
			}
			return 0;
		};
		hid_device *pDev = hid_open_path(pszPath, 0);
		// Removes the handler and empties the log, so a test installs its own answers and counts
		// only requests made after the open.
		m_os.m_fnIoctl = nullptr;
		m_os.m_ioctls.clear();
		return pDev;
	}

	CFakeHidOS m_os;
};
} // namespace

TEST(Hidraw, RequestNumbersMatchTheKernels)
{
	// Linux packs direction, size, type and number into a request: 0x80044801 is a read of 4
	// bytes, type 0x48 ('H'), number 1.
	EXPECT_EQ(k_ulHIDIOCGRDESCSIZE, 0x80044801ul);
	EXPECT_EQ(k_ulHIDIOCGRDESCSIZE, (unsigned long)HIDIOCGRDESCSIZE);
	// The size field is 0x1004, or 4100 bytes: a four-byte length followed by up to 4096
	// descriptor bytes.
	EXPECT_EQ(k_ulHIDIOCGRDESC, 0x90044802ul);
	EXPECT_EQ(k_ulHIDIOCGRDESC, (unsigned long)HIDIOCGRDESC);
	// 16383 is the largest length that the 14-bit size field can hold.
	for (size_t cub : {size_t(1), size_t(9), size_t(64), size_t(4096), size_t(16383)})
	{
		EXPECT_EQ(HidIoctlSetFeature(cub), (unsigned long)HIDIOCSFEATURE(cub)) << cub;
		EXPECT_EQ(HidIoctlGetFeature(cub), (unsigned long)HIDIOCGFEATURE(cub)) << cub;
	}
	// The length sits in bits 16 to 29, so 9 appears as 0x0009 below the two direction bits
	// 0xC000.
	EXPECT_EQ(HidIoctlGetFeature(9), 0xC0094807ul);
	EXPECT_EQ(HidIoctlSetFeature(0x40), 0xC0404806ul);
}

// The low two bits of an item's first byte give its data size, so the walker has to step over data
// instead of searching for 0x85, the report id item. In 96 00 01 85 02, size code 2 skips 00 and
// 01, and 85 is then read as an item. In FE 02 00 85 85 09 01, the long item spans 3 + 2 bytes and
// hides both 85s.
TEST(Hidraw, ReportDescriptorWalker)
{
	const struct
	{
		std::vector<uint8_t> desc;
		int nNumbered;
	} cases[] = {
		{{}, 0},
		// Usage page, usage, collection, report id 1.
		{{0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0x85, 0x01, 0xC0}, 1},
		{{0x05, 0x01, 0x09, 0x05, 0xA1, 0x01, 0xC0}, 0},
		// 0x85 as the data of a two-byte usage page is no report id.
		{{0x06, 0x85, 0x00, 0x09, 0x01}, 0},
		// Four-byte item (size code 3) hides 0x85 in its data.
		{{0x97, 0x85, 0x85, 0x85, 0x85}, 0},
		{{0x96, 0x00, 0x01, 0x85, 0x02}, 1},
		// Long item: data size in the next byte, key of 3 bytes.
		{{0xFE, 0x02, 0x00, 0x85, 0x85, 0x09, 0x01}, 0},
		{{0xFE, 0x00, 0x00, 0x85, 0x01}, 1},
		// A long item as the last byte: its size byte lies past the end.
		{{0x09, 0x01, 0xFE}, 0},
		{{0xF1}, 0},
	};
	for (const auto &c : cases)
	{
		// Exactly sized heap copy, so a read past the end shows under AddressSanitizer.
		std::unique_ptr<uint8_t[]> p(new uint8_t[c.desc.size() + (c.desc.empty() ? 1 : 0)]);
		// The empty case allocates one byte but still passes length 0, so that byte must not be
		// read.
		std::copy(c.desc.begin(), c.desc.end(), p.get());
		// The last case, 0xF1, announces a data byte that is not there; the walk has to end with
		// 0.
		EXPECT_EQ(uses_numbered_reports(p.get(), uint32_t(c.desc.size())), c.nNumbered) << testing::PrintToString(c.desc);
	}
}

// A false result does not mean empty outputs: whatever was found before or after the missing key
// is still handed back, as the expected values of the failing rows show.
TEST(Hidraw, UeventParser)
{
	const struct
	{
		const char *pszUevent;
		bool bOk;
		unsigned unBus;
		unsigned short unVendor, unProduct;
		const char *pszUniq, *pszName;
	} cases[] = {
		{"HID_ID=0003:0000046D:0000C294\nHID_NAME=Wheel\nHID_UNIQ=\n", true, 3, 0x046D, 0xC294, "", "Wheel"},
		{"DRIVER=x\nHID_ID=0005:0000054C:000005C4\nHID_NAME=Pad Two\nHID_UNIQ=aa:bb:cc:dd:ee:ff\nMODALIAS=y", true, 5,
		 0x054C, 0x05C4, "aa:bb:cc:dd:ee:ff", "Pad Two"},
		{"HID_ID=0018:000004F3:00000001\nHID_NAME=Touch\nHID_UNIQ=x\n", true, 0x18, 0x04F3, 0x0001, "x", "Touch"},
		// Each of the three keys is needed.
		{"HID_ID=0003:0000046D:0000C294\nHID_NAME=Wheel\n", false, 3, 0x046D, 0xC294, nullptr, "Wheel"},
		{"HID_ID=0003:0000046D:0000C294\nHID_UNIQ=s\n", false, 3, 0x046D, 0xC294, "s", nullptr},
		{"HID_NAME=Wheel\nHID_UNIQ=s\n", false, 0, 0, 0, "s", "Wheel"},
		{"HID_ID=garbage\nHID_NAME=Wheel\nHID_UNIQ=s\n", false, 0, 0, 0, "s", "Wheel"},
		// Lines without "=" are skipped; a repeated key keeps the last value.
		{"junk\nHID_ID=0003:1:2\nHID_NAME=a\nHID_NAME=b\nHID_UNIQ=u\n", true, 3, 1, 2, "u", "b"},
		{"", false, 0, 0, 0, nullptr, nullptr},
	};
	for (const auto &c : cases)
	{
		// Zero and null to begin with, so an output the parser did not set is recognised in the
		// comparisons.
		unsigned unBus = 0;
		unsigned short unVendor = 0, unProduct = 0;
		char *pszUniq = nullptr, *pszName = nullptr;
		EXPECT_EQ(parse_uevent_info(c.pszUevent, &unBus, &unVendor, &unProduct, &pszUniq, &pszName), c.bOk)
			<< c.pszUevent;
		EXPECT_EQ(unBus, c.unBus) << c.pszUevent;
		// The text has eight hex digits per id, of which 16 bits are kept: 0000C294 becomes
		// 0xC294.
		EXPECT_EQ(unVendor, c.unVendor) << c.pszUevent;
		EXPECT_EQ(unProduct, c.unProduct) << c.pszUevent;
		EXPECT_STREQ(pszUniq, c.pszUniq) << c.pszUevent;
		EXPECT_STREQ(pszName, c.pszName) << c.pszUevent;
		// Both strings belong to the caller, also after a false result; free accepts the null of a
		// missing key.
		free(pszUniq);
		free(pszName);
	}
	unsigned unBus = 0;
	unsigned short unVendor = 0, unProduct = 0;
	char *pszUniq = nullptr, *pszName = nullptr;
	// Null text is a plain failure, not a crash.
	EXPECT_FALSE(parse_uevent_info(nullptr, &unBus, &unVendor, &unProduct, &pszUniq, &pszName));
}

TEST_F(HidrawTest, KernelVersionAndTheOldKernelReadShift)
{
	// Each part of the version takes one byte: 2.6.33 gives 0x020621, since 33 is 0x21. A missing
	// third part counts as 0, a fourth is ignored, and text without a version gives 0.
	const struct
	{
		const char *pszRelease;
		int nVersion;
	} versions[] = {
		{"5.10.0-23-amd64", 0x050A00}, {"2.6.33", 0x020621}, {"3.4", 0x030400}, {"2.6.34.1", 0x020622}, {"x86", 0},
	};
	for (const auto &v : versions)
	{
		m_os.m_release = v.pszRelease;
		CStdoutCapture out;
		EXPECT_EQ(detect_kernel_version(), v.nVersion) << v.pszRelease;
		// The message appears once for a release that gives 0 and not at all otherwise.
		EXPECT_EQ(out.Count("Couldn't determine kernel version"), v.nVersion ? 0 : 1);
	}

	m_os.AddHidraw(0, Uevent("0003:1:2"));
	// Only a numbered device on a kernel older than 2.6.34 loses the first byte of a read. An
	// unknown version is 0, which is numerically older than any kernel, yet it must not cause the
	// shift.
	const struct
	{
		const char *pszRelease;
		bool bNumbered;
		bool bShifted;
	} reads[] = {
		{"2.6.33", true, true},   {"2.6.32.60", true, true}, {"2.6.34", true, false},
		{"3.10.104", true, false}, {"2.6.33", false, false}, {"nonsense", true, false},
	};
	for (const auto &r : reads)
	{
		m_os.m_release = r.pszRelease;
		// 0x85 0x01 is a report id item and makes the device numbered; 0x09 0x01 is a usage and
		// does not.
		hid_device *pDev = OpenWithDescriptor("/dev/hidraw0", r.bNumbered ? std::vector<uint8_t>{0x85, 0x01}
																		  : std::vector<uint8_t>{0x09, 0x01});
		ASSERT_NE(pDev, nullptr);
		EXPECT_EQ(pDev->uses_numbered_reports, r.bNumbered ? 1 : 0);
		m_os.m_reads.push_back({1, 0xAA, 0xBB});
		uint8_t buf[8] = {};
		if (r.bShifted)
		{
			// The queued report is 1, AA, BB; without its first byte, two bytes starting at AA
			// remain.
			EXPECT_EQ(hid_read_timeout(pDev, buf, sizeof(buf), 0), 2) << r.pszRelease;
			EXPECT_EQ(buf[0], 0xAA);
			EXPECT_EQ(buf[1], 0xBB);
		}
		else
		{
			EXPECT_EQ(hid_read_timeout(pDev, buf, sizeof(buf), 0), 3) << r.pszRelease;
			EXPECT_EQ(buf[0], 1);
		}
		// Nothing waiting: 0, never a shifted -1.
		EXPECT_EQ(hid_read_timeout(pDev, buf, sizeof(buf), 0), 0);
		// A report without bytes must not become -1 either when a byte is taken off. The timeout
		// of -1 is used here instead of 0.
		m_os.m_reads.push_back({});
		EXPECT_EQ(hid_read_timeout(pDev, buf, sizeof(buf), -1), 0);
		hid_close(pDev);
	}
}

// Of the six nodes only two are listed. Node 2 is on bus 0018, node 3 cannot be opened, node 4 has
// no HID_UNIQ line, and the orphan has no hid parent.
TEST_F(HidrawTest, EnumerationListsUsbAndBluetoothAndSkipsTheRest)
{
	AddUsbHidraw(m_os, 0, "0003:0000046D:0000C294",
				 {{"manufacturer", "Maker"}, {"product", "Wheel"}, {"serial", "S1"}, {"bcdDevice", "0110"}}, "02");
	m_os.AddHidraw(1, Uevent("0005:0000054C:000005C4", "Pad Two", "aa:bb:cc:dd:ee:ff"));
	m_os.AddHidraw(2, Uevent("0018:000004F3:00000001", "Touch", "x"));
	AddUsbHidraw(m_os, 3, "0003:00001234:00005678", {{"manufacturer", "Denied"}});
	m_os.m_setDenied.insert("/dev/hidraw3");
	m_os.AddHidraw(4, Uevent("0003:00001234:00000001", "NoName", nullptr));
	// A hidraw node whose tree has no "hid" parent.
	m_os.AddNode("/sys/orphan/hidraw", "hidraw", "", nullptr)->m_devnode = "/dev/hidraw9";

	hid_device_entry *pList = hid_enumerate(0, 0);
	ASSERT_NE(pList, nullptr);
	hid_device_entry *pUsb = pList;
	EXPECT_STREQ(pUsb->path, "/dev/hidraw0");
	EXPECT_EQ(pUsb->vendor_id, 0x046D);
	EXPECT_EQ(pUsb->product_id, 0xC294);
	EXPECT_EQ(Wide(pUsb->manufacturer_string), L"Maker");
	EXPECT_EQ(Wide(pUsb->product_string), L"Wheel");
	// The serial comes from the uevent text, not from the USB attribute "S1", while maker and
	// product come from the USB attributes.
	EXPECT_EQ(Wide(pUsb->serial_number), L"serial-uevent");
	// The bcdDevice text is read as hex: "0110" gives 0x0110.
	EXPECT_EQ(pUsb->release_number, 0x0110);
	EXPECT_EQ(pUsb->interface_number, 2);
	EXPECT_EQ(pUsb->usage_page, 0);
	EXPECT_EQ(pUsb->usage, 0);

	hid_device_entry *pBt = pUsb->next;
	ASSERT_NE(pBt, nullptr);
	EXPECT_STREQ(pBt->path, "/dev/hidraw1");
	// A Bluetooth device has no USB parent to ask: its maker is empty rather than null, its name
	// and serial come from the uevent, and its interface is -1.
	EXPECT_EQ(Wide(pBt->manufacturer_string), L"");
	EXPECT_EQ(Wide(pBt->product_string), L"Pad Two");
	EXPECT_EQ(Wide(pBt->serial_number), L"aa:bb:cc:dd:ee:ff");
	EXPECT_EQ(pBt->release_number, 0);
	EXPECT_EQ(pBt->interface_number, -1);
	EXPECT_EQ(pBt->next, nullptr);
	hid_free_enumeration(pList);

	// Filters: 0 matches any id.
	pList = hid_enumerate(0x054C, 0);
	ASSERT_NE(pList, nullptr);
	EXPECT_STREQ(pList->path, "/dev/hidraw1");
	EXPECT_EQ(pList->next, nullptr);
	hid_free_enumeration(pList);
	// Both filters have to match: the vendor is present, but only with another product.
	EXPECT_EQ(hid_enumerate(0x046D, 0x0001), nullptr);
}

TEST_F(HidrawTest, UsbRecordWithoutUsbDeviceParentIsDroppedAndTheListStaysLinked)
{
	// First and last records lack the USB device; the middle one is whole.
	m_os.AddHidraw(0, Uevent("0003:00000001:00000001", "A", "a"));
	AddUsbHidraw(m_os, 1, "0003:00000002:00000002", {{"product", "B"}});
	m_os.AddHidraw(2, Uevent("0003:00000003:00000003", "C", "c"));
	hid_device_entry *pList = hid_enumerate(0, 0);
	ASSERT_NE(pList, nullptr);
	EXPECT_STREQ(pList->path, "/dev/hidraw1");
	// Node 1 has a USB device without a manufacturer attribute, so the string is null; the absent
	// bcdDevice gives release 0.
	EXPECT_EQ(Wide(pList->manufacturer_string), L"(null)");
	EXPECT_EQ(pList->release_number, 0);
	// The last record was dropped too, so the entry before it must end the list.
	EXPECT_EQ(pList->next, nullptr);
	hid_free_enumeration(pList);

	// Constructing a second fake makes it the active one in place of m_os.
	CFakeHidOS onlyDropped;
	onlyDropped.AddHidraw(0, Uevent("0003:00000001:00000001", "A", "a"));
	EXPECT_EQ(hid_enumerate(0, 0), nullptr);
	// Makes m_os active again before onlyDropped is destroyed at the end of the scope.
	HidOS_Set(&m_os);
}

TEST_F(HidrawTest, NoUdevContextListsNothing)
{
	// TearDown also checks that the failed context is not left counted as live.
	m_os.m_bContextFails = true;
	m_os.AddHidraw(0, Uevent("0003:1:2"));
	CStdoutCapture out;
	EXPECT_EQ(hid_enumerate(0, 0), nullptr);
	EXPECT_EQ(out.Count("Can't create udev\n"), 1);
}

TEST_F(HidrawTest, OpenTakesDescriptorZeroAndClampsTheDescriptorSize)
{
	m_os.AddHidraw(0, Uevent("0003:1:2"));
	m_os.AddHidraw(1, Uevent("0005:1:2", "Pad", "aa:bb"));
	// The first open gets descriptor 0, which is valid and must not be mistaken for a failure.
	ASSERT_EQ(m_os.m_nNextFD, 0);
	m_os.m_fnIoctl = [](int, unsigned long ulRequest, void *pArg) {
		if (ulRequest == HIDIOCGRDESCSIZE)
		{
			// Claims far more than the 4096 bytes a descriptor may have.
			const int n = 100000;
			memcpy(pArg, &n, sizeof(n));
		}
		return 0;
	};
	hid_device *pDev = hid_open_path("/dev/hidraw0", 0);
	ASSERT_NE(pDev, nullptr);
	EXPECT_EQ(pDev->device_handle, 0);
	EXPECT_EQ(pDev->is_bluetooth, 0);
	ASSERT_EQ(m_os.m_ioctls.size(), 2u);
	EXPECT_EQ(m_os.m_ioctls[1].m_ulRequest, (unsigned long)HIDIOCGRDESC);
	uint32_t unAskedSize;
	// The argument starts with the size field as it was when the request was made, so it shows the
	// clamped 4096 and not 100000.
	memcpy(&unAskedSize, m_os.m_ioctls[1].m_argAtCall.data(), 4);
	EXPECT_EQ(unAskedSize, 4096u);

	hid_device *pBt = hid_open_path("/dev/hidraw1", 0);
	ASSERT_NE(pBt, nullptr);
	EXPECT_EQ(pBt->is_bluetooth, 1);

	EXPECT_EQ(hid_open_path("/dev/hidraw7", 0), nullptr);
	m_os.m_setDenied.insert("/dev/hidraw0");
	EXPECT_EQ(hid_open_path("/dev/hidraw0", 0), nullptr);

	hid_close(pDev);
	hid_close(pBt);
	hid_close(nullptr);
	// Descriptor 0 is closed like any other; the two failed opens and the null close add nothing.
	EXPECT_EQ(m_os.m_vecClosed, (std::vector<int>{0, 1}));
}

TEST_F(HidrawTest, FeatureReportsAndTheBluetoothShift)
{
	m_os.AddHidraw(0, Uevent("0003:1:2"));
	m_os.AddHidraw(1, Uevent("0005:1:2", "Pad", "aa:bb"));
	hid_device *pUsb = OpenWithDescriptor("/dev/hidraw0", {});
	hid_device *pBt = OpenWithDescriptor("/dev/hidraw1", {});
	ASSERT_TRUE(pUsb && pBt);
	// Answers with the length encoded in the request, as if every byte had been transferred.
	m_os.m_fnIoctl = [](int, unsigned long ulRequest, void *) { return int(_IOC_SIZE(ulRequest)); };

	uint8_t buf[10] = {5};
	// A Bluetooth read asks for one byte less and passes buf + 1, with the report id copied there
	// first. The fake answers 9, and the byte kept in front makes it 10. The USB read below passes
	// all 10 bytes from buf.
	EXPECT_EQ(hid_get_feature_report(pBt, buf, sizeof(buf)), 10);
	ASSERT_EQ(m_os.m_ioctls.size(), 1u);
	EXPECT_EQ(m_os.m_ioctls[0].m_ulRequest, HidIoctlGetFeature(9));
	EXPECT_EQ(m_os.m_ioctls[0].m_pArg, buf + 1);
	EXPECT_EQ(m_os.m_ioctls[0].m_argAtCall[0], 5);
	EXPECT_EQ(buf[0], 5);

	m_os.m_ioctls.clear();
	EXPECT_EQ(hid_get_feature_report(pUsb, buf, sizeof(buf)), 10);
	ASSERT_EQ(m_os.m_ioctls.size(), 1u);
	EXPECT_EQ(m_os.m_ioctls[0].m_ulRequest, HidIoctlGetFeature(10));
	EXPECT_EQ(m_os.m_ioctls[0].m_pArg, buf);

	// Sending is never shifted.
	m_os.m_ioctls.clear();
	EXPECT_EQ(hid_send_feature_report(pBt, buf, 4), 4);
	EXPECT_EQ(m_os.m_ioctls[0].m_ulRequest, HidIoctlSetFeature(4));
	EXPECT_EQ(m_os.m_ioctls[0].m_pArg, buf);

	// A failing request is handed back.
	m_os.m_fnIoctl = [](int, unsigned long, void *) {
		errno = EIO;
		return -1;
	};
	// The extra byte may be added only after success; otherwise this -1 would come back as 0.
	EXPECT_EQ(hid_get_feature_report(pBt, buf, sizeof(buf)), -1);
	EXPECT_EQ(hid_send_feature_report(pUsb, buf, 2), -1);
	hid_close(pUsb);
	hid_close(pBt);
}

TEST_F(HidrawTest, FeatureReportLengthEdgesFailWithoutARequest)
{
	m_os.AddHidraw(0, Uevent("0003:1:2"));
	m_os.AddHidraw(1, Uevent("0005:1:2", "Pad", "aa:bb"));
	hid_device *pUsb = OpenWithDescriptor("/dev/hidraw0", {});
	hid_device *pBt = OpenWithDescriptor("/dev/hidraw1", {});
	ASSERT_TRUE(pUsb && pBt);
	// The longest case, 1 << 20, exceeds this buffer, so it depends on being refused before the
	// data is touched.
	std::vector<uint8_t> buf(20000, 1);
	// A Bluetooth get of 1 would leave 0 bytes to ask for, so it fails, while a send of 1 goes
	// through unshifted. A get of 16384 is refused for Bluetooth as well, although one byte less
	// would fit the request.
	const struct
	{
		hid_device *pDev;
		bool bGet;
		size_t cub;
		bool bIssued;
	} cases[] = {
		{pUsb, true, 0, false},     {pUsb, true, 1, true},       {pBt, true, 1, false},
		{pBt, true, 2, true},       {pUsb, true, 16383, true},   {pUsb, true, 16384, false},
		{pBt, true, 16384, false},  {pUsb, false, 0, false},     {pBt, false, 0, false},
		{pBt, false, 1, true},      {pUsb, false, 16383, true},  {pUsb, false, 16384, false},
		{pUsb, false, 1u << 20, false},
	};
	for (const auto &c : cases)
	{
		m_os.m_ioctls.clear();
		const int nResult = c.bGet ? hid_get_feature_report(c.pDev, buf.data(), c.cub)
								   : hid_send_feature_report(c.pDev, buf.data(), c.cub);
		EXPECT_EQ(m_os.m_ioctls.size(), c.bIssued ? 1u : 0u) << c.cub << (c.bGet ? " get" : " send");
		// No ioctl handler is set here, so the result is checked only where the call has to fail
		// by itself.
		if (!c.bIssued)
		{
			EXPECT_EQ(nResult, -1) << c.cub;
		}
	}
	EXPECT_EQ(hid_get_feature_report(nullptr, buf.data(), 4), -1);
	EXPECT_EQ(hid_send_feature_report(nullptr, buf.data(), 4), -1);
	hid_close(pUsb);
	hid_close(pBt);
}

TEST_F(HidrawTest, DeviceStrings)
{
	// There is no "serial" attribute, although the uevent carries a serial. The serial call does
	// not fall back to it, whereas enumeration reports it.
	AddUsbHidraw(m_os, 0, "0003:1:2", {{"manufacturer", "Maker"}, {"product", "Wheel"}});
	m_os.AddHidraw(1, Uevent("0005:1:2", "Pad Two", "aa:bb:cc:dd:ee:ff"));
	hid_device *pUsb = OpenWithDescriptor("/dev/hidraw0", {});
	hid_device *pBt = OpenWithDescriptor("/dev/hidraw1", {});
	ASSERT_TRUE(pUsb && pBt);

	// The Bluetooth serial loses its colons here, while enumeration keeps them.
	const struct
	{
		hid_device *pDev;
		int (*pfn)(hid_device *, wchar_t *, size_t);
		int nResult;
		const wchar_t *pwszText;
	} cases[] = {
		{pUsb, hid_get_manufacturer_string, 0, L"Maker"},
		{pUsb, hid_get_product_string, 0, L"Wheel"},
		// No "serial" attribute: a failure, the buffer as it was.
		{pUsb, hid_get_serial_number_string, -1, L"untouched"},
		{pBt, hid_get_manufacturer_string, 0, L""},
		{pBt, hid_get_product_string, 0, L"Pad Two"},
		{pBt, hid_get_serial_number_string, 0, L"aabbccddeeff"},
	};
	for (const auto &c : cases)
	{
		wchar_t wsz[32];
		// Known text in the buffer shows whether a failing call left it alone.
		wcscpy(wsz, L"untouched");
		EXPECT_EQ(c.pfn(c.pDev, wsz, 32), c.nResult);
		EXPECT_EQ(std::wstring(wsz), c.pwszText);
	}
	// The text is cut to the buffer and always terminated.
	wchar_t wszSmall[4];
	// Room for four characters holds "Pad" and the terminator; cutting "Pad Two" short still
	// counts as success.
	EXPECT_EQ(hid_get_product_string(pBt, wszSmall, 4), 0);
	EXPECT_EQ(std::wstring(wszSmall), L"Pad");
	hid_close(pUsb);
	hid_close(pBt);
}
