#pragma once
// hidraw HID backend: finds the HID devices the kernel offers through hidraw (USB and
// Bluetooth buses), opens them and moves reports. C-style interface; results are null or
// -1 on failure. Used on the main thread only; the one piece of module state is the
// kernel version read by hid_init. System calls go through HidOS() (common/hidraw_os.h).
#include <cstddef>
#include <cstdint>
#include <wchar.h>

struct hid_device_
{
	int device_handle;
	int uses_numbered_reports;
	int is_bluetooth;
};
typedef struct hid_device_ hid_device;

struct hid_device_entry
{
	char *path;
	unsigned short vendor_id;
	unsigned short product_id;
	wchar_t *serial_number;
	unsigned short release_number;
	wchar_t *manufacturer_string;
	wchar_t *product_string;
	unsigned short usage_page;
	unsigned short usage;
	int interface_number;
	struct hid_device_entry *next;
};

// Largest report descriptor the kernel hands out.
constexpr uint32_t k_cubHidMaxReportDescriptor = 4096;
// Feature-report lengths above this do not fit the request's 14-bit size field.
constexpr size_t k_cubHidMaxFeatureReport = 16383;

// Kernel requests, as the device's kernel numbers them.
constexpr unsigned long k_ulHIDIOCGRDESCSIZE = 0x80044801ul;
constexpr unsigned long k_ulHIDIOCGRDESC = 0x90044802ul;
constexpr unsigned long HidIoctlSetFeature(size_t cub)
{
	return 0xC0004806ul | (static_cast<unsigned long>(cub) << 16);
}
constexpr unsigned long HidIoctlGetFeature(size_t cub)
{
	return 0xC0004807ul | (static_cast<unsigned long>(cub) << 16);
}

int hid_init();
struct hid_device_entry *hid_enumerate(unsigned short vendor_id, unsigned short product_id);
void hid_free_enumeration(struct hid_device_entry *devs);
hid_device *hid_open_path(const char *path, int unused);
void hid_close(hid_device *dev);
int hid_write(hid_device *dev, const unsigned char *data, size_t length);
int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds);
int hid_send_feature_report(hid_device *dev, const unsigned char *data, size_t length);
int hid_get_feature_report(hid_device *dev, unsigned char *data, size_t length);
int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen);
int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen);
int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen);

// Inner pieces, open to tests.
// Kernel version as major << 16 | minor << 8 | patch; 0 when unknown.
int detect_kernel_version();
int hid_kernel_version();
// Parses a HID uevent text; true only when the ids, the name and the unique id were all
// found. *serial_number_utf8 and *product_name_utf8 are the caller's to free.
bool parse_uevent_info(const char *uevent, unsigned *bus_type, unsigned short *vendor_id,
					   unsigned short *product_id, char **serial_number_utf8, char **product_name_utf8);
// True when the report descriptor declares report ids.
int uses_numbered_reports(const uint8_t *report_descriptor, uint32_t size);
// Null stays null; text that cannot be converted gives an empty wide text. Freed with free.
wchar_t *utf8_to_wchar_t(const char *utf8);
