#include "streaming/client/remotehid.h"

#include "foundation/devicepath.h"
#include "streaming/proto/stream.pb.h"

#include <string>

namespace {

// Device numbers and SDL instance ids are small; more digits than this is not a device.
constexpr size_t k_cchMaxDeviceNumber = 10;

// The path is the prefix followed by a decimal number and nothing else.
bool BIsPrefixAndNumber(const std::string &path, const std::string &prefix)
{
	if (prefix.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
		return false;
	const size_t cchNumber = path.size() - prefix.size();
	if (cchNumber > k_cchMaxDeviceNumber)
		return false;
	for (size_t i = prefix.size(); i < path.size(); ++i)
	{
		if (path[i] < '0' || path[i] > '9')
			return false;
	}
	return true;
}

} // namespace

bool BIsListedHIDDevicePath(const HIDDeviceInfoVector_t &vecListed, const CHIDDeviceInfo &info)
{
	return FindListedHIDDevice(vecListed, info) != nullptr;
}

const CHIDDeviceInfo *FindListedHIDDevice(const HIDDeviceInfoVector_t &vecListed, const CHIDDeviceInfo &info)
{
	const std::string &path = info.path();
	if (info.is_generic_gamepad() || info.is_generic_joystick())
	{
		if (!BIsPrefixAndNumber(path, "sdl://"))
			return nullptr;
	}
	else if (!BIsPrefixAndNumber(path, "/dev/hidraw") && !BIsPrefixAndNumber(path, DevicePath("/dev/hidraw")))
	{
		return nullptr;
	}

	// Same path and same kind: the kind decides how the device is opened and read.
	for (int32 i = 0; i < vecListed.Count(); ++i)
	{
		const CHIDDeviceInfo &listed = vecListed[i];
		if (listed.path() == path && listed.is_generic_gamepad() == info.is_generic_gamepad() &&
		    listed.is_generic_joystick() == info.is_generic_joystick())
			return &listed;
	}
	return nullptr;
}

bool BSameHIDDevice(const CHIDDeviceInfo &a, const CHIDDeviceInfo &b)
{
	// Both come from the same enumeration code, so equal records encode alike.
	return a.SerializePartialAsString() == b.SerializePartialAsString();
}

bool CHIDDebugButtons::BHandleDebugButtons(uint32 unPrevious, uint32 unCurrent)
{
	const uint32 unB = k_EStreamGamepadInputB;
	if (m_bInReportPass && m_bSpectatorMode && (unPrevious & unB) && !(unCurrent & unB))
	{
		m_bDisconnectRequested = true;
		return true;
	}
	return m_fnHandler ? m_fnHandler(unPrevious, unCurrent) : false;
}

void CHIDDebugButtons::BeginReportPass(bool bSpectatorMode)
{
	m_bInReportPass = true;
	m_bSpectatorMode = bSpectatorMode;
	m_bDisconnectRequested = false;
	m_bDebugDumpRequested = false;
}

bool CHIDDebugButtons::BEndReportPass(bool *pbDebugDump)
{
	const bool bDisconnect = m_bDisconnectRequested;
	if (pbDebugDump)
		*pbDebugDump = m_bDebugDumpRequested;
	m_bInReportPass = false;
	m_bDisconnectRequested = false;
	m_bDebugDumpRequested = false;
	return bDisconnect;
}

bool CHIDDebugButtons::BDeferDebugDump()
{
	if (!m_bInReportPass)
		return false;
	m_bDebugDumpRequested = true;
	return true;
}
