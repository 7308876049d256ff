/*
 * Scans the USB device folder in sysfs and compares what it finds with the records of the previous
 * scan. CheckDevices drives this: it clears the marks on the known records, marks or adds each
 * device it meets, then removes the records left unmarked, telling the delegates of both kinds of
 * change. Sharing preferences live in a separate map keyed by vendor and product, which the
 * constructor loads from a text file and the destructor writes back. A load that fails sets a flag
 * that blocks the later save.
 */
#include "streaming/client/kalimomanager.h"

#include "common/childprocess.h"
#include "foundation/devicepath.h"
#include "foundation/usbdevicekey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace
{
const char k_szUsbDevices[] = "/sys/bus/usb/devices";
const char k_szPreferencesFile[] = "/mnt/config/system//kalimo_devices.txt";
// Used in the address text when the device has no usable host name.
const char k_szDefaultHostName[] = "pontis";

struct CustomVendorName_t
{
	uint16 m_unVendorID;
	const char *m_pszName;
};
// The row for vendor 0 also catches a device whose idVendor could not be read, since an empty
// value parses as 0.
const CustomVendorName_t s_arrCustomVendorNames[] = {
	{0x0000, "UNKNOWN"},
};

struct CustomProductName_t
{
	uint16 m_unVendorID;
	uint16 m_unProductID;
	const char *m_pszName;
};
const CustomProductName_t s_arrCustomProductNames[] = {
	{0x0000, 0x0000, "UNKNOWN"},
};

struct DeviceID_t
{
	uint16 m_unVendorID;
	uint16 m_unProductID;
};
// The maker's own controllers and receivers are never offered.
const DeviceID_t s_arrDeviceSkipList[] = {
	{0x28DE, 0x1102}, {0x28DE, 0x1002}, {0x28DE, 0x1142}, {0x28DE, 0x1042}, {0x28DE, 0x1201},
};

// Rows are followed from m_equivalent to m_preferred and can chain: 044F:B677 leads to 044F:B65D,
// which leads to 044F:B664. A new row must not close a loop, because GetDeviceSharing recurses
// along them.
struct DeviceEquivalency_t
{
	DeviceID_t m_preferred;
	DeviceID_t m_equivalent;
};
// A kind without a preference of its own takes that of its preferred kind.
const DeviceEquivalency_t s_arrDeviceEquivalencies[] = {
	{{0x046D, 0xC294}, {0x046D, 0xC295}}, {{0x046D, 0xC294}, {0x046D, 0xC298}}, {{0x046D, 0xC294}, {0x046D, 0xC299}},
	{{0x046D, 0xC294}, {0x046D, 0xC29A}}, {{0x046D, 0xC294}, {0x046D, 0xC29B}}, {{0x046D, 0xC261}, {0x046D, 0xC262}},
	{{0x044F, 0xB65D}, {0x044F, 0xB677}}, {{0x044F, 0xB664}, {0x044F, 0xB65D}}, {{0x044F, 0xB664}, {0x044F, 0xB669}},
};

// Vendor in the high half, product in the low: 046D and C294 give 0x046DC294. SaveDeviceSharing
// splits the key the same way.
uint32 SharingKey(uint16 unVendorID, uint16 unProductID)
{
	return uint32(unVendorID) << 16 | unProductID;
}

// Text without hex digits gives 0, so a missing attribute looks like the value 0 and not like an
// error.
unsigned long ParseHex(const CUtlString &s)
{
	return strtoul(s.String(), nullptr, 16);
}

void GetHostNameForAddress(char *pszBuf, size_t cubBuf)
{
	if (gethostname(pszBuf, cubBuf) != 0)
		pszBuf[0] = '\0';
	// A name that fills the buffer comes back without its terminator.
	pszBuf[cubBuf - 1] = '\0';
	// A failed call and an empty name both arrive here as an empty string.
	if (!pszBuf[0])
		snprintf(pszBuf, cubBuf, "%s", k_szDefaultHostName);
}
} // namespace

CKalimoManager::CKalimoManager()
{
	LoadDeviceSharing();
}

CKalimoManager::~CKalimoManager()
{
	// The save runs whether or not a preference changed; only a failed load suppresses it.
	SaveDeviceSharing();
}

// Adding a delegate twice has no effect, so it hears of each change once. Devices already listed
// are not replayed to it, and Reset drops delegates too, so add them after a Reset and before the
// scan.
void CKalimoManager::AddDelegate(IKalimoDeviceDelegate *pDelegate)
{
	if (m_vecDelegates.Find(pDelegate) == m_vecDelegates.InvalidIndex())
		m_vecDelegates.AddToTail(pDelegate);
}

void CKalimoManager::Reset()
{
	m_vecDelegates.RemoveAll();
	m_vecDevices.RemoveAll();
}

// Returns the first line of an attribute file, at most 127 bytes, without its newline. A missing,
// unreadable or empty file gives an empty string, so callers cannot tell these cases apart.
CUtlString CKalimoManager::GetDeviceData(const char *pszFolder, const char *pszAttribute)
{
	CUtlString sValue;
	CUtlString sPath;
	sPath.Format("%s/%s", pszFolder, pszAttribute);
	FILE *f = fopen(sPath.String(), "re");
	if (!f)
		return sValue;
	char szLine[128];
	if (fgets(szLine, sizeof(szLine), f) && szLine[0])
	{
		// A value that fills the buffer has no newline to cut.
		const size_t len = strlen(szLine);
		if (szLine[len - 1] == '\n')
			szLine[len - 1] = '\0';
		sValue = szLine;
	}
	fclose(f);
	return sValue;
}

uint8 CKalimoManager::GetDeviceClass(const char *pszFolder)
{
	return uint8(ParseHex(GetDeviceData(pszFolder, "bDeviceClass")));
}

uint16 CKalimoManager::GetDeviceVendorID(const char *pszFolder)
{
	return uint16(ParseHex(GetDeviceData(pszFolder, "idVendor")));
}

uint16 CKalimoManager::GetDeviceProductID(const char *pszFolder)
{
	return uint16(ParseHex(GetDeviceData(pszFolder, "idProduct")));
}

// The override table comes first, then the device's own text, then the id as text, such as
// "0x046d", so the name is not left blank.
CUtlString CKalimoManager::GetDeviceVendor(const char *pszFolder)
{
	const uint16 unVendorID = GetDeviceVendorID(pszFolder);
	for (const CustomVendorName_t &row : s_arrCustomVendorNames)
	{
		if (row.m_unVendorID == unVendorID)
			return CUtlString(row.m_pszName);
	}
	CUtlString sVendor = GetDeviceData(pszFolder, "manufacturer");
	if (sVendor.IsEmpty())
		sVendor.Format("0x%.4x", unVendorID);
	return sVendor;
}

CUtlString CKalimoManager::GetDeviceProduct(const char *pszFolder)
{
	const uint16 unVendorID = GetDeviceVendorID(pszFolder);
	const uint16 unProductID = GetDeviceProductID(pszFolder);
	for (const CustomProductName_t &row : s_arrCustomProductNames)
	{
		if (row.m_unVendorID == unVendorID && row.m_unProductID == unProductID)
			return CUtlString(row.m_pszName);
	}
	CUtlString sProduct = GetDeviceData(pszFolder, "product");
	if (sProduct.IsEmpty())
		sProduct.Format("0x%.4x", unProductID);
	return sProduct;
}

bool CKalimoManager::BSkipDevice(uint16 unVendorID, uint16 unProductID)
{
	for (const DeviceID_t &row : s_arrDeviceSkipList)
	{
		if (row.m_unVendorID == unVendorID && row.m_unProductID == unProductID)
			return true;
	}
	return false;
}

// The address is part of the identity, so two devices of the same kind on different ports get a
// record each. The pointer leads into m_vecDevices and is good only until the list grows or
// shrinks.
KalimoDevice_t *CKalimoManager::GetDevice(uint16 unVendorID, uint16 unProductID, uint32 nAddress)
{
	for (KalimoDevice_t &device : m_vecDevices)
	{
		if (device.m_unVendorID == unVendorID && device.m_unProductID == unProductID && device.m_nAddress == nAddress)
			return &device;
	}
	return nullptr;
}

void CKalimoManager::CheckDevices()
{
	const std::string root = DevicePath(k_szUsbDevices);
	DIR *pDir = opendir(root.c_str());
	if (!pDir)
	{
		printf("Warning: Couldn't list %s\n", root.c_str());
		// Leaving before the marks are cleared keeps the list as it was; a folder that cannot be
		// opened must not look like every device being unplugged.
		return;
	}

	for (KalimoDevice_t &device : m_vecDevices)
		device.m_bPresent = false;

	while (struct dirent *pEntry = readdir(pDir))
	{
		const char *pszName = pEntry->d_name;
		// Devices only: "." and "..", root hubs ("usb1") and interfaces ("1-1:1.0") are not.
		if (pszName[0] < '0' || pszName[0] > '9' || strchr(pszName, ':'))
			continue;

		CUtlString sFolder;
		sFolder.Format("%s/%s", root.c_str(), pszName);
		// Class 9 is the USB hub class. A class that cannot be read parses as 0, so that device is
		// kept.
		if (GetDeviceClass(sFolder) == 9)
			continue;

		const uint32 nAddress = UsbDeviceKeyFromSysfsName(pszName);
		const uint16 unVendorID = GetDeviceVendorID(sFolder);
		const uint16 unProductID = GetDeviceProductID(sFolder);
		if (BSkipDevice(unVendorID, unProductID))
			continue;

		KalimoDevice_t *pDevice = GetDevice(unVendorID, unProductID, nAddress);
		if (!pDevice)
		{
			const int32 i = m_vecDevices.AddToTail(KalimoDevice_t());
			// Taken after the append, since growing the list may move its records.
			pDevice = &m_vecDevices[i];
			// The names are read only when a device first appears, and the record is complete
			// before the delegates see it.
			pDevice->m_sVendor = GetDeviceVendor(sFolder);
			pDevice->m_sProduct = GetDeviceProduct(sFolder);
			pDevice->m_unVendorID = unVendorID;
			pDevice->m_unProductID = unProductID;
			pDevice->m_nAddress = nAddress;

			char szHostName[128];
			GetHostNameForAddress(szHostName, sizeof(szHostName));
			pDevice->m_sAddress.Format("%s.%d", szHostName, int(nAddress));

			printf("Detected USB device 0x%.4x 0x%.4x, %s %s at address %d\n", unVendorID, unProductID,
				   pDevice->m_sVendor.String(), pDevice->m_sProduct.String(), int(nAddress));
			for (IKalimoDeviceDelegate *pDelegate : m_vecDelegates)
				pDelegate->OnDeviceAvailable(pDevice);
		}
		// A delegate may not change the list, so the record is still where it was.
		pDevice->m_bPresent = true;
	}
	closedir(pDir);

	// Gone records are copied out and removed before the calls, so a delegate that looks at the
	// device list no longer finds them there.
	CUtlVector<KalimoDevice_t> vecRemoved;
	// Walking down keeps the indexes still to be visited valid after a removal.
	for (int32 i = m_vecDevices.Count() - 1; i >= 0; --i)
	{
		if (!m_vecDevices[i].m_bPresent)
		{
			vecRemoved.AddToTail(m_vecDevices[i]);
			m_vecDevices.Remove(i);
		}
	}
	// The copies were collected from the end of the list, so a second backward walk restores list
	// order: with A and C gone from A, B, C, it holds C, A and reports A, then C.
	for (int32 i = vecRemoved.Count() - 1; i >= 0; --i)
	{
		for (IKalimoDeviceDelegate *pDelegate : m_vecDelegates)
			pDelegate->OnDeviceRemoved(&vecRemoved[i]);
	}
}

// The pair's own entry wins, even when it says false. Without one, the preferred kind is asked:
// 046D:C29B takes the answer of 046D:C294. No entry along the way means not shared.
bool CKalimoManager::GetDeviceSharing(uint16 unVendorID, uint16 unProductID)
{
	const int32 i = m_mapDeviceSharing.Find(SharingKey(unVendorID, unProductID));
	if (i != m_mapDeviceSharing.InvalidIndex())
		return m_mapDeviceSharing[i];
	for (const DeviceEquivalency_t &row : s_arrDeviceEquivalencies)
	{
		if (row.m_equivalent.m_unVendorID == unVendorID && row.m_equivalent.m_unProductID == unProductID)
			return GetDeviceSharing(row.m_preferred.m_unVendorID, row.m_preferred.m_unProductID);
	}
	return false;
}

void CKalimoManager::StartSharing()
{
	system_with_closed_file_descriptors("usb_sharing.sh start");
}

int CKalimoManager::StopSharing()
{
	return system_with_closed_file_descriptors("usb_sharing.sh stop");
}

// Replaces the map with the file's contents. A line holds vendor and product in hex and a decimal
// flag, such as "0x046d 0xc294 1"; %x accepts the 0x prefix that SaveDeviceSharing writes. A later
// line for the same pair wins.
void CKalimoManager::LoadDeviceSharing()
{
	m_mapDeviceSharing.RemoveAll();
	m_bPreferencesUnread = false;
	const std::string path = DevicePath(k_szPreferencesFile);
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
	{
		// No file is no preferences; a file that is there and cannot be read keeps its own.
		m_bPreferencesUnread = errno != ENOENT;
		if (m_bPreferencesUnread)
			printf("Couldn't read %s: %s\n", path.c_str(), strerror(errno));
		return;
	}
	char szLine[128];
	while (fgets(szLine, sizeof(szLine), f))
	{
		unsigned int unVendorID = 0, unProductID = 0, unShared = 0;
		// Ids wider than 16 bits would fold into another pair's key.
		if (sscanf(szLine, "%x %x %u", &unVendorID, &unProductID, &unShared) != 3 || unVendorID > 0xFFFF ||
			unProductID > 0xFFFF)
		{
			printf("LoadDeviceSharing: Syntax error: %s\n", szLine);
			continue;
		}
		m_mapDeviceSharing.InsertOrReplace(SharingKey(uint16(unVendorID), uint16(unProductID)), unShared != 0);
	}
	// fgets returns null at the end of the file and on an error alike; ferror tells them apart.
	// The entries read so far stay in use, but the flag keeps them from replacing the fuller file.
	if (ferror(f))
	{
		m_bPreferencesUnread = true;
		printf("Couldn't read %s\n", path.c_str());
	}
	fclose(f);
}

void CKalimoManager::SaveDeviceSharing()
{
	const std::string path = DevicePath(k_szPreferencesFile);
	// What was not read cannot be written back: the file would lose it.
	if (m_bPreferencesUnread)
	{
		printf("Not writing %s: it could not be read\n", path.c_str());
		return;
	}
	// Written aside and renamed over the old file, so a failed write never leaves it cut.
	const std::string tempPath = path + ".tmp";
	// The temporary file sits in the same folder, so the rename stays within one file system and
	// replaces the old file in one step.
	FILE *f = fopen(tempPath.c_str(), "we");
	if (!f)
	{
		printf("Couldn't write to file %s\n", path.c_str());
		return;
	}
	bool bOk = true;
	// MaxElement bounds the index range and is not a count of entries, so unused indexes are
	// skipped.
	for (int32 i = 0; i < m_mapDeviceSharing.MaxElement(); ++i)
	{
		if (!m_mapDeviceSharing.IsValidIndex(i))
			continue;
		const uint32 unKey = m_mapDeviceSharing.Key(i);
		if (fprintf(f, "0x%.4x 0x%.4x %d\n", unKey >> 16, unKey & 0xFFFF, m_mapDeviceSharing[i] ? 1 : 0) < 0)
			bOk = false;
	}
	// fflush hands the buffered text to the kernel and fsync pushes it to storage, in that order
	// and before the rename, so the new file is complete when it takes the old one's name.
	if (fflush(f) != 0 || fsync(fileno(f)) != 0)
		bOk = false;
	// Closed whatever happened before; the close can itself report a write error.
	if (fclose(f) != 0)
		bOk = false;
	// The rename is tried only after every write step succeeded. On either failure the temporary
	// file is deleted and the old preferences stay.
	if (!bOk || rename(tempPath.c_str(), path.c_str()) != 0)
	{
		remove(tempPath.c_str());
		printf("Couldn't write to file %s\n", path.c_str());
	}
}
