#pragma once
// State of the remote-HID service that the player holds: the device list as last seen
// (sent to the host when ids or paths change), the devices the host opened (owned, by
// device id), the listed records they were opened as, and the input report generators
// (owned). Device ids are 1, 2, 3 ... for the whole run and never reused.
//
// The service itself is made of player members (castviewplayer_remotehid.cpp). The host's
// requests arrive in the session's network pass, which runs on the transport's thread when
// network processing is threaded; the device list and the report pass run on the main
// thread. So the player's m_HIDReportMutex guards all of this state, the device lists and
// the report pass's reads (which never wait); it is never held while the service's own
// messages (replies, device lists, close_device, reports) go out, nor over a device call
// that the host asked for, which may wait on the device (CRemoteHIDDevice).
//
// Lock order: m_HIDReportMutex, then a device's call lock (which the report pass only
// tries); a device call never takes m_HIDReportMutex.
#include "common/hiddevice.h"
#include "common/hiddevicelocal.h"
#include "common/hiddevicesdl.h"
#include "foundation/threadtools.h"
#include "foundation/utlhashmap.h"
#include "foundation/utlvector.h"
#include "streaming/client/hidreportgenerator.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// m_vecHIDDeviceInfo: the device list as last seen.
typedef CUtlVector<CHIDDeviceInfo> HIDDeviceInfoVector_t;
// A device the host opened. The service's map holds one reference, and a device call made
// without the service's mutex holds another while it runs: a close during the call takes
// the device out of the map at once, and the device goes when the call returns. The call
// lock keeps calls on the device apart: the host's requests wait for it, the report pass
// only tries it and reads the device on a later pass when it is taken.
class CRemoteHIDDevice
{
public:
	explicit CRemoteHIDDevice(IHIDDevice *pDevice) : m_pDevice(pDevice) {}
	CRemoteHIDDevice(const CRemoteHIDDevice &) = delete;
	CRemoteHIDDevice &operator=(const CRemoteHIDDevice &) = delete;

	IHIDDevice *Get() const { return m_pDevice.get(); }
	std::mutex &CallLock() { return m_CallLock; }

	// Set when the service lets go of the device: a call that was still waiting for the
	// call lock then answers as for an unknown device.
	void MarkClosed() { m_bClosed.store(true); }
	bool BClosed() const { return m_bClosed.load(); }

private:
	std::unique_ptr<IHIDDevice> m_pDevice;
	std::mutex m_CallLock;
	std::atomic<bool> m_bClosed{false};
};
typedef std::shared_ptr<CRemoteHIDDevice> HIDDeviceRef_t;

// m_mapHIDDevices: device id to the device.
typedef CUtlHashMap<uint32, HIDDeviceRef_t> HIDDeviceMap_t;
// m_mapHIDDeviceInfo: device id to the listed record the host opened the device as.
typedef CUtlHashMap<uint32, CHIDDeviceInfo> HIDDeviceInfoMap_t;
// m_vecHIDReportGenerators: owned generators.
typedef CUtlVector<CHIDDeviceReportGenerator *> HIDReportGeneratorVector_t;

// The answer to one of the host's requests, made while the mutex is held and sent once it
// is released.
struct HIDResponse_t
{
	bool m_bSend = false; // requests without an answer leave it false
	int32 m_nResult = -1;
	bool m_bData = false;
	std::string m_Data;

	void Set(int32 nResult, const void *pData = nullptr, size_t cubData = 0)
	{
		m_bSend = true;
		m_nResult = nResult;
		m_bData = pData != nullptr;
		m_Data.assign(static_cast<const char *>(pData), pData ? cubData : 0);
	}
};

// Read timeouts the host may ask for are held to this range, so that a read never holds up
// the network pass (and, without threaded networking, the main thread) for long.
constexpr int k_nHIDReadTimeoutMaxMS = 1000;

// Feature reports the device refuses are tried this often, this far apart.
constexpr int k_nHIDFeatureReportTries = 50;
constexpr uint32 k_unHIDFeatureReportRetryMS = 2;

// The button handler the player's generators report to (the player member
// m_HIDDebugButtons). It passes button changes on to the player's debug combinations,
// except that during a report pass a spectator's release of B only notes the disconnect:
// the pass ends the stream once it is done with the generators, which the stream's end
// frees. A debug dump asked for during a pass is noted the same way, and made once the
// pass has released the service's mutex.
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
	// *pbDebugDump tells whether a dump was noted; the caller then makes it.
	bool BEndReportPass(bool *pbDebugDump = nullptr);

	// Notes a debug dump for the end of the pass and returns true; false outside a pass,
	// where the caller makes it at once.
	bool BDeferDebugDump();

private:
	Handler_t m_fnHandler;
	bool m_bInReportPass = false;
	bool m_bSpectatorMode = false;
	bool m_bDisconnectRequested = false;
	bool m_bDebugDumpRequested = false;
};

// Rules for what the host may open, apart so that tests can reach them: a record the
// host sends is opened only when its path and kind (gamepad, joystick or neither) are those
// of a device in the list last sent, and the path is the node of a hidraw device
// ("/dev/hidraw" and a number) or an SDL device ("sdl://" and a decimal instance id) as the
// record's kind asks.
bool BIsListedHIDDevicePath(const HIDDeviceInfoVector_t &vecListed, const CHIDDeviceInfo &info);
// The listed record the host's record names by those rules; null for none.
const CHIDDeviceInfo *FindListedHIDDevice(const HIDDeviceInfoVector_t &vecListed, const CHIDDeviceInfo &info);
// True when two listed records are of one device: every field alike. A node that another
// device took over, or a device plugged in again with another serial number, is not the
// device that was opened there.
bool BSameHIDDevice(const CHIDDeviceInfo &a, const CHIDDeviceInfo &b);
