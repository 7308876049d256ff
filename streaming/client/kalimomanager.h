#pragma once
// USB sharing manager: lists the USB devices plugged into the device every few seconds,
// keeps the user's sharing preference per vendor:product pair, tells its delegates about
// devices that come and go, and starts and stops the sharing server through the device
// script "usb_sharing.sh". It never talks to the host itself; its owner (the player) does.
//
// Everything runs on the owner's thread; delegates are called synchronously from inside
// CheckDevices and are not owned. Preferences are read at construction and written back at
// destruction. Messages go to standard output.
#include "foundation/utlhashmap.h"
#include "foundation/utlstring.h"
#include "foundation/utlvector.h"

struct KalimoDevice_t
{
	CUtlString m_sVendor;
	CUtlString m_sProduct;
	// "<host name>.<m_nAddress>": what the host is given to attach the device.
	CUtlString m_sAddress;
	uint16 m_unVendorID = 0;
	uint16 m_unProductID = 0;
	// The number the sharing server knows the device by (see UsbDeviceKeyFromSysfsName).
	uint32 m_nAddress = 0;
	// Seen by the scan under way.
	bool m_bPresent = false;
};

template <> struct CUtlRelocatable<KalimoDevice_t> : std::true_type
{
};

class IKalimoDeviceDelegate
{
public:
	// The record lives in the manager's list; valid during the call.
	virtual void OnDeviceAvailable(const KalimoDevice_t *pDevice) = 0;
	// A copy of a record that has already left the list; valid during the call.
	virtual void OnDeviceRemoved(const KalimoDevice_t *pDevice) = 0;

protected:
	~IKalimoDeviceDelegate() = default;
};

// How often the player scans, in milliseconds.
#define KALIMO_UPDATE_INTERVAL 3000

class CKalimoManager
{
public:
	CKalimoManager();
	virtual ~CKalimoManager();
	CKalimoManager(const CKalimoManager &) = delete;
	CKalimoManager &operator=(const CKalimoManager &) = delete;

	void AddDelegate(IKalimoDeviceDelegate *pDelegate);
	// Forgets delegates and devices, so the next scan reports every device as new.
	void Reset();
	void CheckDevices();
	const CUtlVector<KalimoDevice_t> &GetDeviceList() const { return m_vecDevices; }

	bool GetDeviceSharing(uint16 unVendorID, uint16 unProductID);

	// Run "usb_sharing.sh start|stop" and wait for it.
	void StartSharing();
	int StopSharing();

	// Pieces of the scan, on one device folder.
	CUtlString GetDeviceData(const char *pszFolder, const char *pszAttribute);
	uint8 GetDeviceClass(const char *pszFolder);
	uint16 GetDeviceVendorID(const char *pszFolder);
	uint16 GetDeviceProductID(const char *pszFolder);
	CUtlString GetDeviceVendor(const char *pszFolder);
	CUtlString GetDeviceProduct(const char *pszFolder);
	bool BSkipDevice(uint16 unVendorID, uint16 unProductID);
	KalimoDevice_t *GetDevice(uint16 unVendorID, uint16 unProductID, uint32 nAddress);

	void LoadDeviceSharing();
	void SaveDeviceSharing();

private:
	// (vendor id << 16 | product id) -> shared; index order is the order of first appearance.
	CUtlHashMap<uint32, bool> m_mapDeviceSharing;
	// The preferences file exists but could not be read whole: it is not written back.
	bool m_bPreferencesUnread = false;
	CUtlVector<KalimoDevice_t> m_vecDevices;
	CUtlVector<IKalimoDeviceDelegate *> m_vecDelegates;
};
