#pragma once
// State of the remote-HID service that the player holds: the device list last sent to
// the host, the devices the host opened (owned, by device id), the records they were
// opened with, and the input report generators (owned) under the report mutex. Device
// ids are 1, 2, 3 ... for the whole run and never reused.
//
// The service itself is made of player members (castviewplayer_remotehid.cpp); all of it
// runs on the main thread.
#include "common/hiddevice.h"
#include "common/hiddevicelocal.h"
#include "common/hiddevicesdl.h"
#include "foundation/threadtools.h"
#include "foundation/utlhashmap.h"
#include "foundation/utlvector.h"
#include "streaming/client/hidreportgenerator.h"

#include <functional>

// m_vecHIDDeviceInfo: the device list last sent to the host.
typedef CUtlVector<CHIDDeviceInfo> HIDDeviceInfoVector_t;
// m_mapHIDDevices: device id to the owned device.
typedef CUtlHashMap<uint32, IHIDDevice *> HIDDeviceMap_t;
// m_mapHIDDeviceInfo: device id to the record the host opened the device with.
typedef CUtlHashMap<uint32, CHIDDeviceInfo> HIDDeviceInfoMap_t;
// m_vecHIDReportGenerators: owned generators, guarded by m_HIDReportMutex.
typedef CUtlVector<CHIDDeviceReportGenerator *> HIDReportGeneratorVector_t;

// Read timeouts the host may ask for are held to this range, so that a read never blocks
// the main thread for long.
constexpr int k_nHIDReadTimeoutMaxMS = 1000;

// Feature reports the device refuses are tried this often, this far apart.
constexpr int k_nHIDFeatureReportTries = 50;
constexpr uint32 k_unHIDFeatureReportRetryMS = 2;

// The button handler the player's generators report to (the player member
// m_HIDDebugButtons). It passes button changes on to the player's debug combinations,
// except that during a report pass a spectator's release of B only notes the disconnect:
// the pass ends the stream once it is done with the generators, which the stream's end
// frees.
class CHIDDebugButtons : public IHIDDebugButtonHandler
{
public:
	typedef std::function<bool(uint32 unPrevious, uint32 unCurrent)> Handler_t;

	// Where button changes go (the player's BHandleDebugButtons); none consumes nothing.
	void SetHandler(Handler_t fnHandler) { m_fnHandler = std::move(fnHandler); }
	bool BHasHandler() const { return bool(m_fnHandler); }

	bool BHandleDebugButtons(uint32 unPrevious, uint32 unCurrent) override;

	// Around one report pass, with the player's spectator mode at its start.
	void BeginReportPass(bool bSpectatorMode);
	// True when the pass saw a spectator's release of B; the caller then disconnects.
	bool BEndReportPass();

private:
	Handler_t m_fnHandler;
	bool m_bInReportPass = false;
	bool m_bSpectatorMode = false;
	bool m_bDisconnectRequested = false;
};

// Rules for what the host may open, apart so that tests can reach them: a record the
// host sends is opened only when its path and kind (gamepad, joystick or neither) are those
// of a device in the list last sent, and the path is the node of a hidraw device
// ("/dev/hidraw" and a number) or an SDL device ("sdl://" and a decimal instance id) as the
// record's kind asks.
bool BIsListedHIDDevicePath(const HIDDeviceInfoVector_t &vecListed, const CHIDDeviceInfo &info);
