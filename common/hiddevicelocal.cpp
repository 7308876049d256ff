/*
 * Lists the hidraw devices, notices when that list may have changed, and wraps an opened device as
 * an IHIDDevice. Discovery raises the changed flag from udev events or, without a monitor, from a
 * timer; the flag stays up until ClearDevicesChanged, and EnumerateDevices does not touch it. A
 * record from the enumeration goes to CreateDevice, which opens the device by its path.
 * CHIDDeviceLocal forwards its calls to the backend handle, and device texts pass through
 * CStrAutoEncode to become UTF-8.
 */
#include "common/hiddevicelocal.h"

#include "common/childprocess.h"
#include "common/hidraw_os.h"
#include "foundation/platform.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Wide buffer for one device text.
constexpr size_t k_cchDeviceString = 128;
// Events taken per Update; the rest wait for the next one, so a monitor that stays
// readable cannot hold the main thread.
constexpr int k_nMaxEventsPerUpdate = 256;
constexpr double k_flGuessIntervalSeconds = 1.0;
constexpr size_t k_cchBluetoothAddress = 12;

bool BIsBluetoothAddress(const char *psz, size_t cch)
{
	if (cch != k_cchBluetoothAddress)
		return false;
	for (size_t i = 0; i < cch; ++i)
	{
		// Without the cast, a byte above 127 could reach isxdigit as a negative value, which is
		// undefined.
		if (!isxdigit(static_cast<unsigned char>(psz[i])))
			return false;
	}
	return true;
}

typedef int (*PFNGetString)(hid_device *, wchar_t *, size_t);

CUtlString GetDeviceString(hid_device *pDevice, PFNGetString pfnGet)
{
	wchar_t wszBuf[k_cchDeviceString];
	// Cleared first, so the text is terminated even if the call succeeds without writing one.
	memset(wszBuf, 0, sizeof(wszBuf));
	if (pfnGet(pDevice, wszBuf, k_cchDeviceString) == -1)
		return CUtlString();
	CStrAutoEncode encode(wszBuf, k_EStringConvertErrorPolicyAssert);
	return CUtlString(encode.ToUTF8());
}
} // namespace

CStrAutoEncode::~CStrAutoEncode()
{
	free(m_pszUTF8);
}

// Works in two passes: the first has no output buffer and returns the size to allocate, the second
// fills it. The result is cached; a failure is not, so the next call tries again.
const char *CStrAutoEncode::ToUTF8()
{
	if (m_pszUTF8)
		return m_pszUTF8;
	if (!m_pwszSource)
		return "";
	const int32 cubNeeded = D_UTF32ToUTF8(m_pwszSource, nullptr, 0, m_ePolicy);
	if (cubNeeded <= 0)
		return "";
	m_pszUTF8 = static_cast<char *>(malloc(size_t(cubNeeded)));
	if (!m_pszUTF8)
		return "";
	// The assert bit is dropped because the first pass has already gone over the same text with
	// it.
	D_UTF32ToUTF8(m_pwszSource, m_pszUTF8, cubNeeded,
				  EStringConvertErrorPolicy(m_ePolicy & ~k_EStringConvertErrorPolicyAssert));
	return m_pszUTF8;
}

bool DisconnectBTDevice(const char *pszAddress)
{
	// The address ends up in a shell command: nothing but hex digits passes.
	if (!pszAddress || !BIsBluetoothAddress(pszAddress, strlen(pszAddress)))
		return false;
	// 12 digits, 5 underscores and the NUL: 3 * 12 / 2 = 18.
	char szPath[3 * k_cchBluetoothAddress / 2];
	size_t o = 0;
	// Digit pairs go to upper case with underscores between them, so a text starting 0a1b gives a
	// path part starting 0A_1B.
	for (size_t i = 0; i < k_cchBluetoothAddress; i += 2)
	{
		if (i)
			szPath[o++] = '_';
		szPath[o++] = char(toupper(static_cast<unsigned char>(pszAddress[i])));
		szPath[o++] = char(toupper(static_cast<unsigned char>(pszAddress[i + 1])));
	}
	szPath[o] = '\0';
	char szCommand[256];
	snprintf(szCommand, sizeof(szCommand),
			 "dbus-send --system --type=method_call --dest=org.bluez /org/bluez/hci0/dev_%s "
			 "org.bluez.Device1.Disconnect",
			 szPath);
	// The wait status carries the exit code in its second byte, so exit code 1 arrives as 256; a
	// failed start gives -1.
	return system_with_closed_file_descriptors(szCommand) == 0;
}

CHIDDeviceLocal::~CHIDDeviceLocal()
{
	hid_close(m_pDevice);
}

int CHIDDeviceLocal::Write(const uint8 *pData, uint32 cubData)
{
	return hid_write(m_pDevice, pData, cubData);
}

int CHIDDeviceLocal::Read(uint8 *pBuffer, uint32 cubBuffer, int nTimeoutMS)
{
	return hid_read_timeout(m_pDevice, pBuffer, cubBuffer, nTimeoutMS);
}

int CHIDDeviceLocal::SendFeatureReport(const uint8 *pData, uint32 cubData)
{
	return hid_send_feature_report(m_pDevice, pData, cubData);
}

int CHIDDeviceLocal::GetFeatureReport(uint8 *pBuffer, uint32 cubBuffer)
{
	return hid_get_feature_report(m_pDevice, pBuffer, cubBuffer);
}

bool CHIDDeviceLocal::DeviceDisconnect(EHIDDeviceDisconnectMethod eMethod, const uint8 *pData, uint32 cubData)
{
	switch (eMethod)
	{
	case k_EDeviceDisconnectMethodBluetooth:
	{
		// A NUL-terminated text of exactly 12 hex digits, the NUL being the last byte.
		if (!pData || cubData != k_cchBluetoothAddress + 1 || pData[cubData - 1] != 0)
			return false;
		// The last byte is NUL, so strlen stays inside the data. An earlier NUL makes the text
		// shorter than 12, and it is refused.
		const char *pszAddress = reinterpret_cast<const char *>(pData);
		if (!BIsBluetoothAddress(pszAddress, strlen(pszAddress)))
			return false;
		return DisconnectBTDevice(pszAddress);
	}
	case k_EDeviceDisconnectMethodFeatureReport:
		// A count of 0 is a failure here, just like -1.
		return hid_send_feature_report(m_pDevice, pData, cubData) > 0;
	default:
		return false;
	}
}

CUtlString CHIDDeviceLocal::GetVendorString()
{
	return GetDeviceString(m_pDevice, hid_get_manufacturer_string);
}

CUtlString CHIDDeviceLocal::GetProductString()
{
	return GetDeviceString(m_pDevice, hid_get_product_string);
}

CUtlString CHIDDeviceLocal::GetSerialNumberString()
{
	return GetDeviceString(m_pDevice, hid_get_serial_number_string);
}

// The changed flag starts true, so the first check already asks for an enumeration. If the context
// or the monitor cannot be made, m_bMonitoring stays false and Update works by the timer.
CHIDDeviceListLocal::Discovery::Discovery()
	: m_bDevicesChanged(true), m_bMonitoring(false), m_flLastChange(0.0f), m_pUdev(nullptr), m_pUdevMonitor(nullptr),
	  m_nMonitorFD(-1)
{
	IHidOS *pOS = HidOS();
	m_pUdev = pOS->NewContext();
	Assert(m_pUdev != NULL);
	if (!m_pUdev)
		return;
	m_pUdevMonitor = pOS->NewMonitor(m_pUdev);
	Assert(m_pUdevMonitor != NULL);
	if (!m_pUdevMonitor)
		return;
	m_nMonitorFD = pOS->MonitorFD(m_pUdevMonitor);
	m_bMonitoring = true;
}

CHIDDeviceListLocal::Discovery::~Discovery()
{
	IHidOS *pOS = HidOS();
	// The monitor was made from the context, so it goes first.
	if (m_pUdevMonitor)
		pOS->FreeMonitor(m_pUdevMonitor);
	if (m_pUdev)
		pOS->FreeContext(m_pUdev);
}

void CHIDDeviceListLocal::Discovery::Update()
{
	IHidOS *pOS = HidOS();
	const double flNow = pOS->FloatTime();
	if (m_nMonitorFD >= 0)
	{
		for (int nEvents = 0; nEvents < k_nMaxEventsPerUpdate; ++nEvents)
		{
			// The zero timeout makes this a test without waiting.
			struct pollfd pfd = {m_nMonitorFD, POLLIN, 0};
			if (pOS->Poll(&pfd, 1, 0) != 1 || !(pfd.revents & POLLIN))
				break;
			// Any event of any subsystem may change the set; the list is compared later.
			m_bDevicesChanged = true;
			// Takes the event off the monitor; left there, it would keep the descriptor readable
			// and the loop would run to its limit.
			pOS->BMonitorReceive(m_pUdevMonitor);
		}
	}
	// After a raise at 10.0 seconds, an Update at 10.8 does nothing and one at 11.1 raises the
	// flag again.
	if (!m_bMonitoring && flNow - m_flLastChange > k_flGuessIntervalSeconds)
	{
		m_bDevicesChanged = true;
		m_flLastChange = float(flNow);
	}
}

CHIDDeviceListLocal::CHIDDeviceListLocal() : m_pDiscovery(new Discovery) {}

CHIDDeviceListLocal::~CHIDDeviceListLocal()
{
	delete m_pDiscovery;
}

void CHIDDeviceListLocal::Update()
{
	m_pDiscovery->Update();
}

bool CHIDDeviceListLocal::BHaveDevicesChanged() const
{
	return m_pDiscovery->m_bDevicesChanged;
}

void CHIDDeviceListLocal::ClearDevicesChanged()
{
	m_pDiscovery->m_bDevicesChanged = false;
}

void CHIDDeviceListLocal::EnumerateDevices(uint16 unVendorID, uint16 unProductID,
										   CUtlVector<CHIDDeviceInfo> &vecDevices)
{
	struct hid_device_entry *pList = hid_enumerate(unVendorID, unProductID);
	for (struct hid_device_entry *p = pList; p; p = p->next)
	{
		CHIDDeviceInfo info;
		info.set_location(k_EDeviceLocationLocal);
		info.set_path(p->path);
		info.set_vendor_id(p->vendor_id);
		info.set_product_id(p->product_id);
		info.set_release_number(p->release_number);
		// The temporary encoder lives until the end of the statement, so its text is valid while
		// the setter copies it. A null string becomes an empty field.
		info.set_manufacturer_string(CStrAutoEncode(p->manufacturer_string, k_EStringConvertErrorPolicyAssert).ToUTF8());
		info.set_product_string(CStrAutoEncode(p->product_string, k_EStringConvertErrorPolicyAssert).ToUTF8());
		info.set_serial_number(CStrAutoEncode(p->serial_number, k_EStringConvertErrorPolicyAssert).ToUTF8());
		info.set_usage_page(p->usage_page);
		info.set_usage(p->usage);
		info.set_interface_number(p->interface_number);
		info.set_ostype(GetOSType());
		vecDevices.AddToTail(info);
	}
	// Freed only after the loop, because the records are filled from strings held by the entries.
	hid_free_enumeration(pList);
}

IHIDDevice *CHIDDeviceListLocal::CreateDevice(const CHIDDeviceInfo &info)
{
	// Only the path is used; the ids and texts in info are not compared with the device that
	// opens.
	hid_device *pDevice = hid_open_path(info.path().c_str(), 0);
	if (!pDevice)
		return nullptr;
	return new CHIDDeviceLocal(pDevice);
}
