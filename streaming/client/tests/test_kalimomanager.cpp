/*
 * Exercises the USB device manager against a fake file tree and a fake script, so no real hardware
 * takes part. Tests lay out device folders under the fake root and call CheckDevices, then compare
 * the resulting list with the events that delegates wrote as text into a shared vector. Sharing
 * preferences are tested through the file: it has to be in place before a manager is constructed,
 * and is read back after that manager is destroyed. The last tests cover a preferences file that
 * cannot be read and the calls made to the sharing script.
 */
#include "streaming/client/kalimomanager.h"
#include "testing/fakedevice.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
const char k_szDevices[] = "/sys/bus/usb/devices";
const char k_szPrefs[] = "/mnt/config/system/kalimo_devices.txt";

// Gives the prefix expected in device addresses, as in "pontis.112" when the host has no name or
// the call fails.
std::string HostName()
{
	// The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut to
	// fit still ends in a zero.
	char sz[128] = {};
	gethostname(sz, sizeof(sz) - 1);
	return sz[0] ? sz : "pontis";
}

// The keys are the attribute file names of a USB device folder. Ids and class are hex text without
// a prefix; class "09" is a hub, and the default "00" leaves the class to the interfaces.
std::map<std::string, std::string> UsbAttributes(const char *pszVendor, const char *pszProduct,
												 const char *pszClass = "00")
{
	return {{"idVendor", pszVendor}, {"idProduct", pszProduct}, {"bDeviceClass", pszClass}};
}

// Turns callbacks into lines of text. Delegates given the same vector interleave there, so a test
// can check the order between them as well as within one. The vector and the manager are borrowed,
// not owned.
class CRecordingDelegate : public IKalimoDeviceDelegate
{
public:
	CRecordingDelegate(const char *pszName, std::vector<std::string> *pEvents, const CKalimoManager *pManager)
		: m_name(pszName), m_pEvents(pEvents), m_pManager(pManager)
	{
	}
	void OnDeviceAvailable(const KalimoDevice_t *pDevice) override
	{
		m_pEvents->push_back(m_name + " available " + pDevice->m_sAddress.String());
	}
	// Records the list's size at the moment of the callback, which shows whether the removed
	// device had already left the list.
	void OnDeviceRemoved(const KalimoDevice_t *pDevice) override
	{
		m_pEvents->push_back(m_name + " removed " + pDevice->m_sAddress.String() + " left " +
							 std::to_string(m_pManager->GetDeviceList().Count()));
	}

private:
	std::string m_name;
	std::vector<std::string> *m_pEvents;
	const CKalimoManager *m_pManager;
};

class KalimoManagerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_root.BMakeDir(k_szDevices));
		ASSERT_TRUE(m_root.BMakeDir("/mnt/config/system"));
	}

	std::string Address(uint32 n) const { return HostName() + "." + std::to_string(n); }

	// Folder listings come in no fixed order, so tests look devices up by address. The pointers
	// lead into the manager's own list and must not be used after a scan or Reset changes it. Two
	// records with one address would collapse into one entry and show up as a wrong size.
	std::map<uint32, const KalimoDevice_t *> ByAddress(const CKalimoManager &manager)
	{
		std::map<uint32, const KalimoDevice_t *> devices;
		for (const KalimoDevice_t &device : manager.GetDeviceList())
			devices[device.m_nAddress] = &device;
		return devices;
	}

	// As members, both fakes exist before a test body constructs its manager and are destroyed
	// after it, so the file written at the end of a manager's life still lands in the fake root.
	CFakeDeviceRoot m_root;
	CFakeToolDir m_tools;
};
} // namespace

// Nine folders go in and three devices come out. The address is the folder name's digits run
// together: 1-1.2 gives 112 and 2-1.4.3 gives 2143.
TEST_F(KalimoManagerTest, ScanListsDevicesAndSkipsHubsInterfacesAndTheSkipList)
{
	ASSERT_TRUE(m_root.BAddUsbDevice("usb1", UsbAttributes("1d6b", "0002", "09")));
	// A colon in the name marks an interface. It carries the wheel's ids, so listing it by mistake
	// would add a fourth device rather than pass unnoticed.
	ASSERT_TRUE(m_root.BAddUsbDevice("1-0:1.0", UsbAttributes("046d", "c294")));
	// The hub itself is left out, yet 1-1.2 behind it must still be found.
	ASSERT_TRUE(m_root.BAddUsbDevice("1-1", UsbAttributes("05e3", "0610", "09")));
	ASSERT_TRUE(m_root.BAddUsbDevice("1-1:1.0", UsbAttributes("046d", "c294")));
	auto wheel = UsbAttributes("046d", "c294");
	wheel["manufacturer"] = "Maker";
	wheel["product"] = "Wheel";
	ASSERT_TRUE(m_root.BAddUsbDevice("1-1.2", wheel));
	ASSERT_TRUE(m_root.BAddUsbDevice("1-1.3", UsbAttributes("28de", "1102")));
	ASSERT_TRUE(m_root.BAddUsbDevice("1-1.4", UsbAttributes("28de", "1201")));
	ASSERT_TRUE(m_root.BAddUsbDevice("2-1.4.3", UsbAttributes("1234", "abcd")));
	ASSERT_TRUE(m_root.BAddUsbDevice("3-1", {{"product", "Nameless"}}));

	CKalimoManager manager;
	std::vector<std::string> events;
	CRecordingDelegate delegate("d", &events, &manager);
	manager.AddDelegate(&delegate);
	CStdoutCapture out;
	manager.CheckDevices();

	auto devices = ByAddress(manager);
	ASSERT_EQ(devices.size(), 3u);
	struct Expected
	{
		uint32 nAddress;
		uint16 unVendorID, unProductID;
		const char *pszVendor, *pszProduct;
	} expected[] = {
		{112, 0x046d, 0xc294, "Maker", "Wheel"},
		{2143, 0x1234, 0xabcd, "0x1234", "0xabcd"},
		// No ids readable: vendor and product 0, named by the custom tables.
		{31, 0, 0, "UNKNOWN", "UNKNOWN"},
	};
	for (const Expected &e : expected)
	{
		// The check has to come first: operator[] on a missing address would insert a null
		// pointer, and the next line dereferences it.
		ASSERT_TRUE(devices.count(e.nAddress)) << e.nAddress;
		const KalimoDevice_t &d = *devices[e.nAddress];
		EXPECT_EQ(d.m_unVendorID, e.unVendorID);
		EXPECT_EQ(d.m_unProductID, e.unProductID);
		EXPECT_STREQ(d.m_sVendor.String(), e.pszVendor);
		EXPECT_STREQ(d.m_sProduct.String(), e.pszProduct);
		EXPECT_EQ(d.m_sAddress.String(), Address(e.nAddress));
		EXPECT_TRUE(d.m_bPresent);
	}
	ASSERT_EQ(events.size(), 3u);
	for (int i = 0; i < 3; ++i)
		EXPECT_EQ(events[i], "d available " + std::string(manager.GetDeviceList()[i].m_sAddress.String()));
	EXPECT_EQ(out.Count("Detected USB device 0x046d 0xc294, Maker Wheel at address 112\n"), 1) << out.Text();
	EXPECT_EQ(out.Count("Detected USB device"), 3);
}

TEST_F(KalimoManagerTest, RemovedDevicesAreReportedInListOrderAfterLeavingTheList)
{
	const char *names[] = {"1-1", "1-2", "1-3"};
	for (const char *pszName : names)
		ASSERT_TRUE(m_root.BAddUsbDevice(pszName, UsbAttributes("1111", "2222")));
	CKalimoManager manager;
	std::vector<std::string> events;
	CRecordingDelegate d1("d1", &events, &manager), d2("d2", &events, &manager);
	manager.AddDelegate(&d1);
	manager.AddDelegate(&d2);
	// Adding a delegate a second time has no effect: three devices and two delegates give six
	// events below, not nine.
	manager.AddDelegate(&d1);
	manager.CheckDevices();
	ASSERT_EQ(manager.GetDeviceList().Count(), 3);
	EXPECT_EQ(events.size(), 6u);

	// The second and third records, whichever folders the listing gave in that order.
	const std::string second = manager.GetDeviceList()[1].m_sAddress.String();
	// The addresses are copied into strings because the next scan drops these records from the
	// list.
	const std::string third = manager.GetDeviceList()[2].m_sAddress.String();
	const std::string first = manager.GetDeviceList()[0].m_sAddress.String();
	for (int i = 1; i <= 2; ++i)
	{
		// Rebuilds the folder name from the address: 1-2 has address 12, and 12 - 10 gives the 2
		// back.
		const std::string name = "1-" + std::to_string(manager.GetDeviceList()[i].m_nAddress - 10);
		ASSERT_TRUE(m_root.BRemove(std::string(k_szDevices) + "/" + name));
	}
	events.clear();
	manager.CheckDevices();
	// Both records are gone before the first callback, hence "left 1" on every line. The order is
	// by device first, then by delegate.
	EXPECT_EQ(events, (std::vector<std::string>{"d1 removed " + second + " left 1", "d2 removed " + second + " left 1",
												"d1 removed " + third + " left 1", "d2 removed " + third + " left 1"}));
	ASSERT_EQ(manager.GetDeviceList().Count(), 1);
	EXPECT_EQ(manager.GetDeviceList()[0].m_sAddress.String(), first);
}

TEST_F(KalimoManagerTest, ReplugSamePortIsSilentOtherPortIsRemoveAndAdd)
{
	ASSERT_TRUE(m_root.BAddUsbDevice("1-2", UsbAttributes("1111", "2222")));
	CKalimoManager manager;
	std::vector<std::string> events;
	CRecordingDelegate delegate("d", &events, &manager);
	manager.AddDelegate(&delegate);
	manager.CheckDevices();
	events.clear();

	// Unplugged and plugged back between two scans.
	ASSERT_TRUE(m_root.BRemove(std::string(k_szDevices) + "/1-2"));
	ASSERT_TRUE(m_root.BAddUsbDevice("1-2", UsbAttributes("1111", "2222")));
	manager.CheckDevices();
	// Devices are compared only when a scan runs, so the same device back at the same port looks
	// as if it never left.
	EXPECT_TRUE(events.empty());

	ASSERT_TRUE(m_root.BRemove(std::string(k_szDevices) + "/1-2"));
	ASSERT_TRUE(m_root.BAddUsbDevice("1-3", UsbAttributes("1111", "2222")));
	manager.CheckDevices();
	// Arrivals are reported ahead of removals within one scan. The one device left is the new one
	// at 13.
	EXPECT_EQ(events, (std::vector<std::string>{"d available " + Address(13), "d removed " + Address(12) + " left 1"}));

	// After Reset the next scan reports every plugged-in device again, to new delegates only.
	manager.Reset();
	EXPECT_EQ(manager.GetDeviceList().Count(), 0);
	events.clear();
	manager.CheckDevices();
	// Reset dropped the delegate along with the list, so the device is found again with nobody to
	// tell.
	EXPECT_TRUE(events.empty());
	manager.AddDelegate(&delegate);
	manager.Reset();
	manager.AddDelegate(&delegate);
	manager.CheckDevices();
	// A single event also shows that AddDelegate does not replay devices already listed, and that
	// Reset announces no removals.
	EXPECT_EQ(events, (std::vector<std::string>{"d available " + Address(13)}));
}

// A failed listing must not be taken for an empty one, or every device would be reported as
// unplugged.
TEST_F(KalimoManagerTest, UnlistableFolderLeavesTheListAsItWas)
{
	ASSERT_TRUE(m_root.BAddUsbDevice("1-2", UsbAttributes("1111", "2222")));
	CKalimoManager manager;
	manager.CheckDevices();
	ASSERT_EQ(manager.GetDeviceList().Count(), 1);
	ASSERT_TRUE(m_root.BRemove("/sys/bus/usb"));
	CStdoutCapture out;
	manager.CheckDevices();
	EXPECT_EQ(out.Count("Warning: Couldn't list " + m_root.PathOf(k_szDevices) + "\n"), 1) << out.Text();
	ASSERT_EQ(manager.GetDeviceList().Count(), 1);
	EXPECT_TRUE(manager.GetDeviceList()[0].m_bPresent);
}

TEST_F(KalimoManagerTest, AttributeValues)
{
	// GetDeviceData takes the real path on disk, while the fake root's own methods take paths
	// inside the root.
	const std::string folder = m_root.PathOf(std::string(k_szDevices) + "/1-1");
	// With its newline the value comes to 128 bytes.
	const std::string long127(127, 'x');
	struct Case
	{
		const char *pszContent;
		std::string expected;
	} cases[] = {
		{"046d\n", "046d"},
		{"", ""},
		{"\n", ""},
		// Without a newline nothing is cut.
		{"abc", "abc"},
		{"two\nlines\n", "two"},
	};
	CKalimoManager manager;
	for (const Case &c : cases)
	{
		ASSERT_TRUE(m_root.BWriteFile(std::string(k_szDevices) + "/1-1/attr", c.pszContent));
		EXPECT_STREQ(manager.GetDeviceData(folder.c_str(), "attr").String(), c.expected.c_str()) << c.pszContent;
	}
	// A value that fills the read buffer is kept whole.
	ASSERT_TRUE(m_root.BWriteFile(std::string(k_szDevices) + "/1-1/attr", long127 + "\n"));
	EXPECT_STREQ(manager.GetDeviceData(folder.c_str(), "attr").String(), long127.c_str());
	// A missing attribute reads the same as an empty one.
	EXPECT_TRUE(manager.GetDeviceData(folder.c_str(), "missing").IsEmpty());

	ASSERT_TRUE(m_root.BWriteFile(std::string(k_szDevices) + "/1-1/bDeviceClass", "e0\n"));
	EXPECT_EQ(manager.GetDeviceClass(folder.c_str()), 0xe0);
	ASSERT_TRUE(m_root.BWriteFile(std::string(k_szDevices) + "/1-1/idVendor", "046D\n"));
	EXPECT_EQ(manager.GetDeviceVendorID(folder.c_str()), 0x046d);
	// There is no manufacturer file here, so the vendor name falls back to the id in lower-case
	// hex.
	EXPECT_STREQ(manager.GetDeviceVendor(folder.c_str()).String(), "0x046d");
}

// The lookup stops at the first kind that has a line of its own. With B664 set to 1 and B65D to 0,
// B677 has no line and moves on to B65D, whose 0 is the answer; B664 is not reached.
TEST_F(KalimoManagerTest, SharingPreferencesFollowTheFileAndTheEquivalences)
{
	struct Case
	{
		const char *pszFile;
		uint16 unVendorID, unProductID;
		bool bShared;
	} cases[] = {
		{"0x046d 0xc294 1\n", 0x046d, 0xc294, true},
		{"0x046d 0xc294 1\n", 0x046d, 0xc29a, true},
		{"0x046d 0xc294 1\n", 0x046d, 0xc29c, false},
		{"0x046d 0xc294 0\n", 0x046d, 0xc295, false},
		// Two equivalences: B677 -> B65D -> B664.
		{"0x044f 0xb664 1\n", 0x044f, 0xb677, true},
		// A kind's own preference wins over its equivalence.
		{"0x044f 0xb664 1\n0x044f 0xb65d 0\n", 0x044f, 0xb677, false},
		{"", 0x046d, 0xc294, false},
		{"046d c294 7\n", 0x046d, 0xc294, true},
	};
	for (const Case &c : cases)
	{
		ASSERT_TRUE(m_root.BWriteFile(k_szPrefs, c.pszFile));
		CKalimoManager manager;
		EXPECT_EQ(manager.GetDeviceSharing(c.unVendorID, c.unProductID), c.bShared)
			<< c.pszFile << std::hex << c.unVendorID << ":" << c.unProductID;
	}
}

// Saving normalises what was read: ids become lower-case with a 0x prefix and four digits, and any
// non-zero value becomes 1. Lines that fail to parse are not written back.
TEST_F(KalimoManagerTest, PreferencesFileRoundTrip)
{
	struct Case
	{
		const char *pszRead;
		const char *pszWritten;
		int nSyntaxErrors;
	} cases[] = {
		{"046d c294 0\n0x046d 0xc294 5\n", "0x046d 0xc294 1\n", 0},
		// Later lines replace the value and keep the first line's place.
		{"0x1234 0x0001 0\n0x046d 0xc294 1\n0x1234 0x0001 1\n", "0x1234 0x0001 1\n0x046d 0xc294 1\n", 0},
		{"garbage\n0x046d 0xc294\n0xABCD 0x00ef 0\n", "0xabcd 0x00ef 0\n", 2},
		// Ids wider than 16 bits are refused rather than folded into another pair.
		{"0x1046d 0xc294 1\n0x046d 0x1c294 1\n", "", 2},
		{"", "", 0},
	};
	for (const Case &c : cases)
	{
		ASSERT_TRUE(m_root.BWriteFile(k_szPrefs, c.pszRead));
		CStdoutCapture out;
		{
			// Constructing and destroying the manager is the whole step; the inner scope makes the
			// save happen before the file is read back.
			CKalimoManager manager;
		}
		std::string written;
		ASSERT_TRUE(m_root.BReadFile(k_szPrefs, &written));
		EXPECT_EQ(written, c.pszWritten) << c.pszRead;
		EXPECT_EQ(out.Count("LoadDeviceSharing: Syntax error: "), c.nSyntaxErrors) << c.pszRead;
	}
	{
		CStdoutCapture out;
		ASSERT_TRUE(m_root.BWriteFile(k_szPrefs, "garbage\n"));
		{
			CKalimoManager manager;
		}
		// The line is printed as read, newline included.
		EXPECT_EQ(out.Count("LoadDeviceSharing: Syntax error: garbage\n\n"), 1) << out.Text();
	}
	// No temporary file may remain beside the preferences after a save.
	EXPECT_FALSE(m_root.BExists("/mnt/config/system/kalimo_devices.txt.tmp"));
}

TEST_F(KalimoManagerTest, MissingFileSharesNothingAndIsCreatedEmpty)
{
	ASSERT_FALSE(m_root.BExists(k_szPrefs));
	{
		CKalimoManager manager;
		EXPECT_FALSE(manager.GetDeviceSharing(0x046d, 0xc294));
	}
	// Starts non-empty so that the comparison below cannot pass on an untouched string.
	std::string written = "x";
	ASSERT_TRUE(m_root.BReadFile(k_szPrefs, &written));
	EXPECT_EQ(written, "");

	// No folder to write into: reported, nothing else happens.
	ASSERT_TRUE(m_root.BRemove("/mnt/config/system"));
	CStdoutCapture out;
	{
		CKalimoManager manager;
	}
	// The double slash belongs to the expected message text; the path names the same file as
	// k_szPrefs.
	EXPECT_EQ(out.Count("Couldn't write to file " + m_root.PathOf("/mnt/config/system//kalimo_devices.txt") + "\n"), 1)
		<< out.Text();
}

// Runs a manager's whole life in a child that may not read files against their mode,
// whoever runs the tests (root drops its override). Exit 0 done, 2 the file was readable.
static int RunManagerWithoutReadOverride(const std::string &sFile)
{
	// The capabilities are dropped in a child so that the test process keeps its own.
	const pid_t pid = fork();
	if (pid == 0)
	{
		// Version 3 of this interface spreads the capability bits over two 32-bit sets, hence the
		// array of two. Pid 0 means the calling process.
		__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
		__user_cap_data_struct data[2] = {};
		if (syscall(SYS_capget, &header, data) == 0)
		{
			// The quotient picks the set and the remainder the bit: CAP_DAC_OVERRIDE is 1 and
			// CAP_DAC_READ_SEARCH is 2, so both are cleared in the first set.
			for (int nCap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
				data[nCap / 32].effective &= ~(1u << (nCap % 32));
			syscall(SYS_capset, &header, data);
		}
		// Probes the outcome instead of relying on the calls above, whose failure is not reported.
		if (FILE *f = fopen(sFile.c_str(), "re"))
		{
			fclose(f);
			_exit(2);
		}
		{
			// The scope is needed because _exit runs no destructors, and the save belongs to the
			// end of the manager's life.
			CKalimoManager manager;
		}
		// Unlike exit, _exit does not flush output buffers copied from the parent, which would
		// print their text twice.
		_exit(0);
	}
	int nStatus = 0;
	// A failed fork is tested first, since waitpid with -1 would wait for any child. A child
	// killed by a signal also gives -1.
	if (pid < 0 || waitpid(pid, &nStatus, 0) != pid || !WIFEXITED(nStatus))
		return -1;
	return WEXITSTATUS(nStatus);
}

// A file that exists but cannot be read differs from a missing one: saving the empty preferences
// over it would lose both lines.
TEST_F(KalimoManagerTest, UnreadableFileIsNotOverwritten)
{
	const std::string kept = "0x046d 0xc294 1\n0x1234 0x0001 0\n";
	ASSERT_TRUE(m_root.BWriteFile(k_szPrefs, kept));
	const std::string sFile = m_root.PathOf(k_szPrefs);
	ASSERT_EQ(chmod(sFile.c_str(), 0), 0);
	const int nResult = RunManagerWithoutReadOverride(sFile);
	// The mode is restored before the result is looked at, so the file is readable again on every
	// path, the skip included.
	ASSERT_EQ(chmod(sFile.c_str(), 0600), 0);
	if (nResult == 2)
		GTEST_SKIP() << "the file stays readable here";
	ASSERT_EQ(nResult, 0);
	std::string written;
	ASSERT_TRUE(m_root.BReadFile(k_szPrefs, &written));
	EXPECT_EQ(written, kept);
	EXPECT_FALSE(m_root.BExists("/mnt/config/system/kalimo_devices.txt.tmp"));
}

TEST_F(KalimoManagerTest, SharingStartsAndStopsThroughTheDeviceScript)
{
	ASSERT_TRUE(m_tools.BAddRecordingTool("usb_sharing.sh", 3));
	CKalimoManager manager;
	manager.StartSharing();
	// The result is a wait status, not an exit code, so it has to be unpacked: exit code 3 is held
	// as 3 << 8, or 768.
	const int nStatus = manager.StopSharing();
	EXPECT_TRUE(WIFEXITED(nStatus));
	EXPECT_EQ(WEXITSTATUS(nStatus), 3);
	// The script also exits with 3 on "start", and that does not keep "stop" from being run.
	EXPECT_EQ(m_tools.Calls("usb_sharing.sh"), (std::vector<std::string>{"start", "stop"}));
}
