// Device identity of the shell object: the factory data files, the file system use and the
// input-device test. Read-only, synchronous, small files.
#include "shell/shellsystem.h"

#include "shell/shellpaths.h"

#include <QFile>
#include <QStringList>

#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
// First line of a factory file; false when it cannot be opened.
bool BReadFactoryValue(const char *pszName, bool bUtf8, QString *pValue)
{
	QByteArray text;
	if (!BReadValueFile(ShellPath(k_szFactorySettingDirectory) + pszName, true, &text))
		return false;
	*pValue = bUtf8 ? QString::fromUtf8(text) : QString::fromLatin1(text);
	return true;
}

// Puts a colon after every second character, so "001122aabbcc" becomes "00:11:22:AA:BB:CC". Only
// the length is checked, not that the characters are hexadecimal.
QString GetMACAddressFromFile(const char *pszName)
{
	QString sText;
	if (!BReadFactoryValue(pszName, false, &sText) || sText.size() != 12)
		return QStringLiteral("UNKNOWN");
	QStringList pairs;
	for (int i = 0; i < 12; i += 2)
		pairs << sText.mid(i, 2);
	return pairs.join(':').toUpper();
}

// Bits count from the low end of each byte: code 272 (BTN_MOUSE) is bit 0 of byte 34. A code past
// the array reads as not set.
bool BBit(const quint8 *pubBits, size_t cubBits, unsigned nBit)
{
	return nBit / 8 < cubBits && (pubBits[nBit / 8] >> (nBit % 8)) & 1;
}
} // namespace

QString CShellSystem::GetEthernetMACAddress() const
{
	return GetMACAddressFromFile("MAC_ADDR");
}

QString CShellSystem::GetWirelessMACAddress() const
{
	return GetMACAddressFromFile("WIFI_MAC_ADDR");
}

QString CShellSystem::GetDeviceModel() const
{
	QString sModel;
	return BReadFactoryValue("product_model_number", false, &sModel) ? sModel : QString();
}

QString CShellSystem::GetDeviceSerial() const
{
	QString sSerial;
	// The board serial is tried only when the box serial can't be read; a box serial that reads as
	// empty is returned as it is.
	if (BReadFactoryValue("box_serial", false, &sSerial) || BReadFactoryValue("board_serial", false, &sSerial))
		return sSerial;
	return QString();
}

// The model fills the high 32 bits and the serial the low 32. Model "1001" (0x3E9) gives a high
// half of 0x504E03E9, since 'P' is 0x50 and 'N' is 0x4E; a model that isn't a decimal number
// leaves just the two letters.
quint64 CShellSystem::GetDeviceID() const
{
	bool bOk = false;
	quint32 unModel = GetDeviceModel().toUInt(&bOk, 10);
	if (!bOk)
		unModel = 0;
	unModel |= quint32('P') << 24 | quint32('N') << 16;

	quint32 unSerial = 0;
	const QString sSerial = GetDeviceSerial();
	if (sSerial.size() > 5)
	{
		// Skips five characters and reads the rest as hexadecimal: "ABCDE1A2B" gives 0x1A2B. A
		// shorter serial, or a rest that doesn't parse into 32 bits, counts as 0.
		unSerial = sSerial.mid(5).toUInt(&bOk, 16);
		if (!bOk)
			unSerial = 0;
	}
	return quint64(unModel) << 32 | unSerial;
}

qint32 CShellSystem::GetDeviceProvisioningID() const
{
	QString sText;
	if (!BReadFactoryValue("device_id.txt", true, &sText))
		return 0;
	// Exactly three parts are accepted, and the last is the number: "a_b_123" gives 123. Anything
	// else gives 0.
	const QStringList parts = sText.split('_');
	if (parts.size() != 3)
		return 0;
	bool bOk = false;
	const qint32 nID = parts[2].toInt(&bOk, 10);
	return bOk ? nID : 0;
}

void CShellSystem::GetFilesystemUtilization(const QString &sPath, qint32 *pnSizeKB, qint32 *pnFreeKB) const
{
	if (pnSizeKB)
		*pnSizeKB = 0;
	if (pnFreeKB)
		*pnFreeKB = 0;
	struct statvfs stats;
	if (statvfs(QFile::encodeName(sPath).constData(), &stats) != 0)
		return;
	// Block counts are in units of f_frsize, and the product is taken in 64 bits before dividing:
	// 262144 blocks of 4096 bytes give 1048576 KiB.
	if (pnSizeKB)
		*pnSizeKB = qint32(quint64(stats.f_blocks) * stats.f_frsize / 1024);
	if (pnFreeKB)
		*pnFreeKB = qint32(quint64(stats.f_bavail) * stats.f_frsize / 1024);
}

bool BClassifyInputDevice(const InputDeviceCaps_t &caps)
{
	const quint8 *pubKeys = caps.m_rgubKeys;
	const size_t cubKeys = sizeof(caps.m_rgubKeys);
	auto key = [&](unsigned nCode) { return BBit(pubKeys, cubKeys, nCode); };
	auto abs = [&](unsigned nAxis) { return nAxis < 64 && (caps.m_ulAbsolute >> nAxis) & 1; };
	auto rel = [&](unsigned nAxis) { return nAxis < 32 && (caps.m_unRelative >> nAxis) & 1; };

	bool bKeyboard = false;
	// Codes 1 to 31 run from Escape to the S key; a single one of them is enough.
	for (unsigned nCode = 1; nCode <= 31 && !bKeyboard; ++nCode)
		bKeyboard = key(nCode);

	bool bPointer = false;
	if ((caps.m_unEventTypes >> EV_ABS) & 1 && abs(ABS_X) && abs(ABS_Y))
	{
		// The order decides: pen and finger tools rule out tablets and touchpads before the mouse
		// button is looked at, and BTN_TOUCH rules out touch screens before the joystick and
		// gamepad test.
		if (key(BTN_TOOL_PEN) || key(BTN_TOOL_FINGER) || key(BTN_STYLUS))
			bPointer = false;
		else if (key(BTN_MOUSE))
			bPointer = true;
		else if (key(BTN_TOUCH))
			bPointer = false;
		else
			bPointer = key(BTN_1) || key(BTN_TRIGGER) || key(BTN_A) || abs(ABS_RX) || abs(ABS_RY) || abs(ABS_RZ) ||
			           abs(ABS_THROTTLE) || abs(ABS_RUDDER) || abs(ABS_WHEEL) || abs(ABS_GAS) || abs(ABS_BRAKE);
	}
	// Ordinary mice report relative motion, so they are caught here, as is a device the absolute
	// test turned down.
	if (!bPointer && (caps.m_unEventTypes >> EV_REL) & 1 && rel(REL_X) && rel(REL_Y) && key(BTN_MOUSE))
		bPointer = true;

	// That controller is handled by the client's own driver, never as a plain input device.
	if (caps.m_bHaveID && caps.m_unVendor == 0x28DE && caps.m_unProduct == 0x1142)
		return false;
	return bKeyboard || bPointer;
}

bool BIsInputDevice(const QString &sPath)
{
	const int fd = open(QFile::encodeName(sPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	InputDeviceCaps_t caps;
	// A failed query counts as "no such capability", so one missing event type doesn't reject the
	// device.
	if (ioctl(fd, EVIOCGBIT(0, sizeof(caps.m_unEventTypes)), &caps.m_unEventTypes) < 0)
		caps.m_unEventTypes = 0;
	if (ioctl(fd, EVIOCGBIT(EV_ABS, sizeof(caps.m_ulAbsolute)), &caps.m_ulAbsolute) < 0)
		caps.m_ulAbsolute = 0;
	if (ioctl(fd, EVIOCGBIT(EV_REL, sizeof(caps.m_unRelative)), &caps.m_unRelative) < 0)
		caps.m_unRelative = 0;
	if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(caps.m_rgubKeys)), caps.m_rgubKeys) < 0)
		memset(caps.m_rgubKeys, 0, sizeof(caps.m_rgubKeys));
	struct input_id id = {};
	if (ioctl(fd, EVIOCGID, &id) == 0)
	{
		caps.m_bHaveID = true;
		caps.m_unVendor = id.vendor;
		caps.m_unProduct = id.product;
	}
	close(fd);
	return BClassifyInputDevice(caps);
}
