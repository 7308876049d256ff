/*
 * Finds and talks to Linux hidraw devices, with the system calls and udev lookups made through the
 * object from HidOS(). Enumeration and opening both call hid_init first, which stores the kernel
 * version that later reads consult. Enumeration filters the hidraw nodes by bus, access and ids
 * and returns a linked list the caller must free. Opening inspects the report descriptor and the
 * bus once and keeps two flags in the handle; reads and feature requests use them to even out
 * differences in where the report number sits. String queries go back to udev through the open
 * descriptor.
 */
#include "common/hidraw.h"

#include "common/hidraw_os.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr unsigned k_unBusUSB = 3;
constexpr unsigned k_unBusBluetooth = 5;
// Kernels up to 2.6.33 put the report number in front of numbered input reports.
constexpr int k_nLastKernelWithReportNumberBug = 0x020621;

// Stays 0 until hid_init runs and also when the version can't be read; hid_read_timeout then
// strips nothing.
int g_nKernelVersion = 0;

// The values index k_rgszUsbStringAttributes, so both must keep the same order.
enum EDeviceStringKey
{
	k_EDeviceStringManufacturer = 0,
	k_EDeviceStringProduct = 1,
	k_EDeviceStringSerial = 2,
};

const char *const k_rgszUsbStringAttributes[] = {"manufacturer", "product", "serial"};

// Same layout as the kernel's report-descriptor argument.
struct HidReportDescriptor_t
{
	uint32_t size;
	uint8_t value[k_cubHidMaxReportDescriptor];
};
static_assert(sizeof(HidReportDescriptor_t) == 4 + 4096, "report descriptor argument layout");

hid_device *new_hid_device()
{
	// Zeroed memory would leave the handle at 0, which is a valid descriptor, hence the explicit
	// -1.
	hid_device *dev = static_cast<hid_device *>(calloc(1, sizeof(hid_device)));
	if (dev)
		dev->device_handle = -1;
	return dev;
}

// The caller owns the result. A missing attribute gives null, while unreadable text gives an empty
// string.
wchar_t *copy_udev_string(void *pDevice, const char *pszAttribute)
{
	return utf8_to_wchar_t(HidOS()->SysAttr(pDevice, pszAttribute));
}

// Converts into a caller's buffer of maxlen characters, always terminated; 0 or -1.
int ConvertIntoBuffer(const char *utf8, wchar_t *string, size_t maxlen)
{
	if (!utf8 || !string || maxlen == 0)
		return -1;
	// One place is held back for the terminator. Text that is too long is cut and still counts as
	// success: "mouse" with maxlen 4 becomes "mou".
	const size_t n = mbstowcs(string, utf8, maxlen - 1);
	if (n == size_t(-1))
	{
		string[0] = L'\0';
		return -1;
	}
	string[n < maxlen - 1 ? n : maxlen - 1] = L'\0';
	return 0;
}

// Returns 1 for Bluetooth, 0 for another bus or a device udev doesn't find, and -1 if the lookup
// can't start. The caller compares with 1, so a failure counts as not Bluetooth.
int is_bluetooth(hid_device *dev)
{
	IHidOS *pOS = HidOS();
	void *pContext = pOS->NewContext();
	if (!pContext)
	{
		printf("Can't create udev\n");
		return -1;
	}
	int nResult = -1;
	struct stat st;
	if (pOS->Fstat(dev->device_handle, &st) == 0)
	{
		nResult = 0;
		// The descriptor's device number leads back to the udev device, so no path has to be kept
		// in the handle.
		if (void *pDevice = pOS->DeviceFromCharDevnum(pContext, st.st_rdev))
		{
			if (void *pHid = pOS->ParentWithSubsystem(pDevice, "hid", nullptr))
			{
				unsigned bus = 0;
				unsigned short vid = 0, pid = 0;
				char *serial = nullptr, *name = nullptr;
				// The result is ignored on purpose of the bus alone: a missing name or serial
				// doesn't matter, and without a bus id the value stays 0. The two strings may be
				// set even on failure and are freed in either case.
				parse_uevent_info(pOS->SysAttr(pHid, "uevent"), &bus, &vid, &pid, &serial, &name);
				nResult = bus == k_unBusBluetooth ? 1 : 0;
				free(serial);
				free(name);
			}
			// Only the device itself is released; a parent obtained from udev belongs to its child
			// and must not be used after this.
			pOS->ReleaseDevice(pDevice);
		}
	}
	pOS->FreeContext(pContext);
	return nResult;
}

// Bluetooth strings come from the HID parent's uevent text, those of other buses from the USB
// device's attributes. The uevent must contain id, name and serial keys, even when only one string
// is wanted.
int get_device_string(hid_device *dev, EDeviceStringKey key, wchar_t *string, size_t maxlen)
{
	IHidOS *pOS = HidOS();
	void *pContext = pOS->NewContext();
	if (!pContext)
	{
		printf("Can't create udev\n");
		return -1;
	}
	struct stat st;
	const int nStat = pOS->Fstat(dev->device_handle, &st);
	if (nStat < 0)
	{
		pOS->FreeContext(pContext);
		return nStat;
	}

	// Anything not found is a failure, never a success with the buffer untouched.
	int nResult = -1;
	char *serial = nullptr, *name = nullptr;
	void *pDevice = pOS->DeviceFromCharDevnum(pContext, st.st_rdev);
	void *pHid = pDevice ? pOS->ParentWithSubsystem(pDevice, "hid", nullptr) : nullptr;
	unsigned bus = 0;
	unsigned short vid = 0, pid = 0;
	if (pHid && parse_uevent_info(pOS->SysAttr(pHid, "uevent"), &bus, &vid, &pid, &serial, &name))
	{
		if (bus == k_unBusBluetooth)
		{
			switch (key)
			{
			// Bluetooth has no manufacturer entry in the uevent, so an empty string is a success
			// here.
			case k_EDeviceStringManufacturer:
				if (maxlen > 0)
				{
					string[0] = L'\0';
					nResult = 0;
				}
				break;
			case k_EDeviceStringProduct:
				nResult = ConvertIntoBuffer(name, string, maxlen);
				break;
			case k_EDeviceStringSerial:
			{
				// The unique id is a Bluetooth address; its serial reads without colons.
				char *pOut = serial;
				// Compacts in place: the write position can't overtake the read position, so
				// "aa:bb" becomes "aabb" without a second buffer. serial isn't null here, since
				// the parse succeeded only with all three keys.
				for (const char *pIn = serial; *pIn; ++pIn)
				{
					if (*pIn != ':')
						*pOut++ = *pIn;
				}
				*pOut = '\0';
				nResult = ConvertIntoBuffer(serial, string, maxlen);
				break;
			}
			}
		}
		else if (void *pUsb = pOS->ParentWithSubsystem(pDevice, "usb", "usb_device"))
		{
			if (const char *pszValue = pOS->SysAttr(pUsb, k_rgszUsbStringAttributes[key]))
				nResult = ConvertIntoBuffer(pszValue, string, maxlen);
		}
	}
	// Both strings may be null or set whatever path was taken, and free accepts either.
	free(serial);
	free(name);
	if (pDevice)
		pOS->ReleaseDevice(pDevice);
	pOS->FreeContext(pContext);
	return nResult;
}
} // namespace

// Returns memory the caller frees. Null means no input or no memory; a sequence invalid in the
// current locale gives an empty string instead.
wchar_t *utf8_to_wchar_t(const char *utf8)
{
	if (!utf8)
		return nullptr;
	// The first pass only counts characters, without the terminator, hence n + 1 for the
	// allocation and the second pass.
	const size_t n = mbstowcs(nullptr, utf8, 0);
	if (n == size_t(-1))
		return static_cast<wchar_t *>(calloc(1, sizeof(wchar_t)));
	wchar_t *ret = static_cast<wchar_t *>(calloc(n + 1, sizeof(wchar_t)));
	if (ret)
		mbstowcs(ret, utf8, n + 1);
	return ret;
}

int detect_kernel_version()
{
	struct utsname name;
	if (HidOS()->Uname(&name) != 0)
	{
		printf("Couldn't determine kernel version from version string \"%s\"\n", "");
		return 0;
	}
	int major = 0, minor = 0, release = 0;
	// Packs the version so that it compares as one number: 2.6.33 becomes 0x020621. A release like
	// "6.1-rc3" matches only two numbers here and is taken by the next attempt as 0x060100.
	if (sscanf(name.release, "%d.%d.%d", &major, &minor, &release) == 3)
		return (major << 16) + (minor << 8) + release;
	if (sscanf(name.release, "%d.%d", &major, &minor) == 2)
		return (major << 16) + (minor << 8);
	printf("Couldn't determine kernel version from version string \"%s\"\n", name.release);
	return 0;
}

int hid_kernel_version()
{
	return g_nKernelVersion;
}

// Runs again at each enumeration and opening, which only repeats the version query.
int hid_init()
{
	// A null second argument asks without changing anything, so a locale the program has chosen
	// stays in force and governs the mbstowcs conversions.
	const char *pszLocale = setlocale(LC_CTYPE, nullptr);
	if (!pszLocale)
		setlocale(LC_CTYPE, "");
	g_nKernelVersion = detect_kernel_version();
	return 0;
}

// The string outputs must be null or heap pointers on entry, because a found key frees the old
// value. The caller frees them afterwards even when the result is false, which may come with some
// outputs filled.
bool parse_uevent_info(const char *uevent, unsigned *bus_type, unsigned short *vendor_id,
					   unsigned short *product_id, char **serial_number_utf8, char **product_name_utf8)
{
	if (!uevent)
		return false;
	// strtok_r writes into the text it splits, and the uevent string isn't ours to change.
	char *tmp = strdup(uevent);
	if (!tmp)
		return false;
	bool found_id = false, found_serial = false, found_name = false;
	char *saveptr = nullptr;
	for (char *line = strtok_r(tmp, "\n", &saveptr); line; line = strtok_r(nullptr, "\n", &saveptr))
	{
		// Splits at the first equals sign, so a device name containing another one stays whole.
		char *value = strchr(line, '=');
		if (!value)
			continue;
		*value++ = '\0';
		if (strcmp(line, "HID_ID") == 0)
		{
			// The fields are hexadecimal bus, vendor and product: "0005:00001234:0000ABCD" gives
			// bus 5, vendor 0x1234 and product 0xABCD.
			if (sscanf(value, "%x:%hx:%hx", bus_type, vendor_id, product_id) == 3)
				found_id = true;
		}
		else if (strcmp(line, "HID_NAME") == 0)
		{
			// A repeated key replaces the earlier copy instead of leaking it.
			free(*product_name_utf8);
			*product_name_utf8 = strdup(value);
			found_name = *product_name_utf8 != nullptr;
		}
		else if (strcmp(line, "HID_UNIQ") == 0)
		{
			free(*serial_number_utf8);
			*serial_number_utf8 = strdup(value);
			found_serial = *serial_number_utf8 != nullptr;
		}
	}
	free(tmp);
	return found_id && found_name && found_serial;
}

// Walks the HID report descriptor item by item, so a data byte that happens to be 0x85 isn't taken
// for an item. Each step advances by at least one byte, which guarantees an end.
int uses_numbered_reports(const uint8_t *report_descriptor, uint32_t size)
{
	uint32_t i = 0;
	while (i < size)
	{
		const uint8_t key = report_descriptor[i];
		uint32_t data_len, key_size;
		// A Report ID item with one data byte; a single one means that reports carry a number.
		if (key == 0x85)
			return 1;
		if ((key & 0xF0) == 0xF0)
		{
			// Long item: its size byte may lie past the end.
			data_len = i + 1 < size ? report_descriptor[i + 1] : 0;
			// A long item has three leading bytes: prefix, data size and tag.
			key_size = 3;
		}
		else
		{
			const uint32_t size_code = key & 0x3;
			// The two low bits give the data length, with 3 standing for four bytes. The item 05
			// 01 has size code 1 and is skipped as two bytes.
			data_len = size_code == 3 ? 4 : size_code;
			key_size = 1;
		}
		i += data_len + key_size;
	}
	return 0;
}

// Id 0 matches any vendor or product. Null stands for an empty result as well as a failure, and
// the list is released with hid_free_enumeration.
struct hid_device_entry *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
	hid_init();
	IHidOS *pOS = HidOS();
	void *pContext = pOS->NewContext();
	if (!pContext)
	{
		printf("Can't create udev\n");
		return nullptr;
	}

	struct hid_device_entry *root = nullptr, *prev = nullptr;
	for (const std::string &syspath : pOS->ListSubsystem(pContext, "hidraw"))
	{
		void *pRaw = pOS->DeviceFromSyspath(pContext, syspath.c_str());
		if (!pRaw)
			continue;
		const char *dev_path = pOS->Devnode(pRaw);
		void *pHid = pOS->ParentWithSubsystem(pRaw, "hid", nullptr);
		if (!pHid)
		{
			pOS->ReleaseDevice(pRaw);
			continue;
		}

		unsigned bus_type = 0;
		unsigned short dev_vid = 0, dev_pid = 0;
		char *serial_utf8 = nullptr, *name_utf8 = nullptr;
		const bool bParsed =
			parse_uevent_info(pOS->SysAttr(pHid, "uevent"), &bus_type, &dev_vid, &dev_pid, &serial_utf8, &name_utf8);
		// Nodes the process can't both read and write are left out, as are buses other than USB
		// and Bluetooth and devices whose uevent lacks one of the three keys.
		const bool bKeep = bParsed && (bus_type == k_unBusUSB || bus_type == k_unBusBluetooth) && dev_path &&
						   pOS->Access(dev_path, R_OK | W_OK) == 0 && (vendor_id == 0 || vendor_id == dev_vid) &&
						   (product_id == 0 || product_id == dev_pid);
		if (bKeep)
		{
			struct hid_device_entry *cur = static_cast<hid_device_entry *>(calloc(1, sizeof(hid_device_entry)));
			if (cur)
			{
				// The path belongs to the udev device released at the end of this pass, so the
				// entry needs its own copy.
				cur->path = strdup(dev_path);
				cur->vendor_id = dev_vid;
				cur->product_id = dev_pid;
				// Kept as the uevent has it, colons included, whereas get_device_string removes
				// them for Bluetooth.
				cur->serial_number = utf8_to_wchar_t(serial_utf8);
				cur->release_number = 0;
				cur->interface_number = -1;

				bool bDrop = false;
				if (bus_type == k_unBusUSB)
				{
					void *pUsb = pOS->ParentWithSubsystem(pRaw, "usb", "usb_device");
					if (pUsb)
					{
						cur->manufacturer_string = copy_udev_string(pUsb, "manufacturer");
						cur->product_string = copy_udev_string(pUsb, "product");
						const char *pszRelease = pOS->SysAttr(pUsb, "bcdDevice");
						// sysfs gives this as bare hexadecimal digits, so "0110" becomes 0x0110.
						cur->release_number = pszRelease ? (unsigned short)strtol(pszRelease, nullptr, 16) : 0;
						if (void *pIntf = pOS->ParentWithSubsystem(pRaw, "usb", "usb_interface"))
						{
							const char *pszIntf = pOS->SysAttr(pIntf, "bInterfaceNumber");
							cur->interface_number = pszIntf ? int(strtol(pszIntf, nullptr, 16)) : -1;
						}
					}
					else
					{
						// A node that claims the USB bus but has no USB device above it is
						// discarded.
						bDrop = true;
					}
				}
				else
				{
					cur->manufacturer_string = static_cast<wchar_t *>(calloc(1, sizeof(wchar_t)));
					cur->product_string = utf8_to_wchar_t(name_utf8);
				}

				if (bDrop)
				{
					// The entry isn't linked yet and its next pointer is null, so this frees just
					// the one.
					hid_free_enumeration(cur);
				}
				else
				{
					// Appending at the tail keeps the order in which the system listed the nodes.
					if (prev)
						prev->next = cur;
					else
						root = cur;
					prev = cur;
				}
			}
		}
		free(serial_utf8);
		free(name_utf8);
		pOS->ReleaseDevice(pRaw);
	}
	pOS->FreeContext(pContext);
	return root;
}

void hid_free_enumeration(struct hid_device_entry *devs)
{
	while (devs)
	{
		// The link has to be read before its entry is freed.
		struct hid_device_entry *next = devs->next;
		free(devs->path);
		free(devs->serial_number);
		free(devs->manufacturer_string);
		free(devs->product_string);
		free(devs);
		devs = next;
	}
}

// The second argument is ignored. Failing descriptor requests are only printed: the device still
// opens, treated as having unnumbered reports.
hid_device *hid_open_path(const char *path, int)
{
	hid_init();
	hid_device *dev = new_hid_device();
	if (!dev || !path)
	{
		free(dev);
		return nullptr;
	}
	IHidOS *pOS = HidOS();
	dev->device_handle = pOS->Open(path, O_RDWR);
	// 0 is a descriptor like any other.
	if (dev->device_handle < 0)
	{
		free(dev);
		return nullptr;
	}

	int desc_size = 0;
	if (pOS->Ioctl(dev->device_handle, k_ulHIDIOCGRDESCSIZE, &desc_size) < 0)
		perror("HIDIOCGRDESCSIZE");
	// The kernel's answer must not take the walk past the buffer.
	if (desc_size < 0)
		desc_size = 0;
	if (uint32_t(desc_size) > k_cubHidMaxReportDescriptor)
		desc_size = int(k_cubHidMaxReportDescriptor);

	HidReportDescriptor_t *pDesc = static_cast<HidReportDescriptor_t *>(calloc(1, sizeof(HidReportDescriptor_t)));
	if (pDesc)
	{
		// The kernel reads this field to learn how many descriptor bytes to copy, so it is set
		// before the request.
		pDesc->size = uint32_t(desc_size);
		if (pOS->Ioctl(dev->device_handle, k_ulHIDIOCGRDESC, pDesc) < 0)
			perror("HIDIOCGRDESC");
		else
			dev->uses_numbered_reports =
				uses_numbered_reports(pDesc->value, pDesc->size < k_cubHidMaxReportDescriptor ? pDesc->size
																						  : k_cubHidMaxReportDescriptor);
		free(pDesc);
	}

	// Comes after the open because the lookup starts from the descriptor. hid_get_feature_report
	// depends on this flag.
	dev->is_bluetooth = is_bluetooth(dev) == 1;
	return dev;
}

void hid_close(hid_device *dev)
{
	if (!dev)
		return;
	HidOS()->Close(dev->device_handle);
	free(dev);
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
	if (!dev)
		return -1;
	// hidraw takes the first byte as the report number, 0 for a device without numbered reports.
	return int(HidOS()->Write(dev->device_handle, data, length));
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
	if (!dev)
		return -1;
	IHidOS *pOS = HidOS();
	// A negative timeout skips the poll and lets the read block. With 0 the poll returns at once;
	// a timeout yields 0 and an error or unplugged device -1.
	if (milliseconds >= 0)
	{
		struct pollfd fds = {dev->device_handle, POLLIN, 0};
		const int ret = pOS->Poll(&fds, 1, milliseconds);
		if (ret == -1 || ret == 0)
			return ret;
		if (fds.revents & (POLLERR | POLLHUP | POLLNVAL))
			return -1;
	}

	ssize_t bytes_read = pOS->Read(dev->device_handle, data, length);
	// Having no data yet is reported as 0, the same as a timeout, and not as an error.
	if (bytes_read < 0 && (errno == EAGAIN || errno == EINPROGRESS))
		bytes_read = 0;
	// Old kernels put the report number in front; an empty read has nothing to drop.
	if (bytes_read > 0 && g_nKernelVersion != 0 && g_nKernelVersion <= k_nLastKernelWithReportNumberBug &&
		dev->uses_numbered_reports)
	{
		// The ranges overlap, which memcpy doesn't allow. A 9-byte read comes out as 8 bytes
		// without the number.
		memmove(data, data + 1, size_t(bytes_read - 1));
		bytes_read--;
	}
	return int(bytes_read);
}

int hid_send_feature_report(hid_device *dev, const unsigned char *data, size_t length)
{
	if (!dev || !data || length < 1 || length > k_cubHidMaxFeatureReport)
		return -1;
	// The length is encoded in the request number itself, hence the upper limit checked above. The
	// cast only satisfies the parameter type, as the kernel reads from this buffer.
	const int res = HidOS()->Ioctl(dev->device_handle, HidIoctlSetFeature(length), const_cast<unsigned char *>(data));
	if (res < 0)
		perror("ioctl (SFEATURE)");
	return res;
}

int hid_get_feature_report(hid_device *dev, unsigned char *data, size_t length)
{
	if (!dev || !data || length > k_cubHidMaxFeatureReport)
		return -1;
	// A Bluetooth device's report arrives behind a second copy of the report number.
	const size_t cubShift = dev->is_bluetooth ? 1 : 0;
	if (length < 1 + cubShift)
		return -1;
	// The kernel takes the report number from the first byte it is handed, which is data[1] for
	// Bluetooth.
	if (cubShift)
		data[1] = data[0];
	const int res = HidOS()->Ioctl(dev->device_handle, HidIoctlGetFeature(length - cubShift), data + cubShift);
	if (res < 0)
	{
		perror("ioctl (GFEATURE)");
		return res;
	}
	// Counts the leading byte again: a Bluetooth call with length 18 requests 17 bytes at data +
	// 1, and an answer of 17 returns 18.
	return res + int(cubShift);
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
	return dev ? get_device_string(dev, k_EDeviceStringManufacturer, string, maxlen) : -1;
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
	return dev ? get_device_string(dev, k_EDeviceStringProduct, string, maxlen) : -1;
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
	return dev ? get_device_string(dev, k_EDeviceStringSerial, string, maxlen) : -1;
}
