#pragma once
// Local HID devices over the hidraw backend: the list of the kernel's hidraw devices with
// change detection (a udev monitor, or a once-a-second guess without one), and one opened
// device. The player owns the list for the whole run; whoever calls CreateDevice owns the
// device. Main thread only.
#include "common/hiddevice.h"
#include "common/hidraw.h"
#include "foundation/strtools_unicode.h"
#include "foundation/utlvector.h"

// UTF-8 of a borrowed wide text, made on first request and owned by the object.
class CStrAutoEncode
{
public:
	explicit CStrAutoEncode(const wchar_t *pwszSource,
							EStringConvertErrorPolicy ePolicy = k_EStringConvertErrorPolicyAssert)
		: m_pwszSource(pwszSource), m_ePolicy(ePolicy), m_pszUTF8(nullptr)
	{
	}
	~CStrAutoEncode();
	CStrAutoEncode(const CStrAutoEncode &) = delete;
	CStrAutoEncode &operator=(const CStrAutoEncode &) = delete;

	// Valid while the object lives; "" for a null source.
	const char *ToUTF8();

private:
	const wchar_t *m_pwszSource;
	EStringConvertErrorPolicy m_ePolicy;
	char *m_pszUTF8;
};

// Asks the Bluetooth stack to drop the device's connection; the address is exactly 12 hex
// digits. True when the command ran and ended with status 0.
bool DisconnectBTDevice(const char *pszAddress);

class CHIDDeviceLocal : public IHIDDevice
{
public:
	// Takes ownership of the backend handle.
	explicit CHIDDeviceLocal(hid_device *pDevice) : m_pDevice(pDevice) {}
	~CHIDDeviceLocal() override;

	EHIDDeviceLocation GetLocation() override { return k_EDeviceLocationLocal; }
	int Write(const uint8 *pData, uint32 cubData) override;
	int Read(uint8 *pBuffer, uint32 cubBuffer, int nTimeoutMS) override;
	int SendFeatureReport(const uint8 *pData, uint32 cubData) override;
	int GetFeatureReport(uint8 *pBuffer, uint32 cubBuffer) override;
	bool DeviceDisconnect(EHIDDeviceDisconnectMethod eMethod, const uint8 *pData, uint32 cubData) override;
	CUtlString GetVendorString() override;
	CUtlString GetProductString() override;
	CUtlString GetSerialNumberString() override;

private:
	hid_device *m_pDevice;
};

class CHIDDeviceListLocal
{
public:
	CHIDDeviceListLocal();
	~CHIDDeviceListLocal();
	CHIDDeviceListLocal(const CHIDDeviceListLocal &) = delete;
	CHIDDeviceListLocal &operator=(const CHIDDeviceListLocal &) = delete;

	// Looks for device events; call regularly.
	void Update();
	bool BHaveDevicesChanged() const;
	void ClearDevicesChanged();
	// Appends one record per matching hidraw device; 0 matches any id.
	void EnumerateDevices(uint16 unVendorID, uint16 unProductID, CUtlVector<CHIDDeviceInfo> &vecDevices);
	// Null when the device cannot be opened; the caller owns the result.
	IHIDDevice *CreateDevice(const CHIDDeviceInfo &info);

	class Discovery
	{
	public:
		Discovery();
		~Discovery();
		void Update();

		bool m_bDevicesChanged;
		bool m_bMonitoring;
		float m_flLastChange;
		void *m_pUdev;
		void *m_pUdevMonitor;
		int m_nMonitorFD;
	};

private:
	Discovery *m_pDiscovery;
};
