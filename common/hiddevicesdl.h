#pragma once
// HID devices made from SDL's game controllers and joysticks, so that the host can open
// them like hidraw devices. The list offers every SDL joystick (but the maker's own
// vendor's) under a path "sdl://<instance id>"; a gamepad gives a 27-byte input report,
// a joystick one sized to its axes, buttons and hats; both take a 17-byte rumble report.
//
// All SDL calls go through the run-time table of common/sdlfuncs.h. SDL feeds the objects
// through event watches while it queues events, on the main thread during the event pump;
// everything else runs on that thread too. The player owns the list; whoever calls
// CreateDevice owns the device.
#include "common/hiddevice.h"
#include "foundation/utlvector.h"

#include <SDL2/SDL.h>

// Largest input report of a joystick.
#define MAX_HID_REPORT_SIZE 64

class CSDLHaptics
{
public:
	CSDLHaptics();
	~CSDLHaptics() { Shutdown(); }
	CSDLHaptics(const CSDLHaptics &) = delete;
	CSDLHaptics &operator=(const CSDLHaptics &) = delete;

	bool BInitialize(SDL_Joystick *pJoystick);
	bool BRumble(uint16 unLow, uint16 unHigh, uint32 unDurationMS);
	void Shutdown();

private:
	SDL_Haptic *m_pHaptic;
	int32 m_nEffect;
	SDL_HapticEffect m_effect;
};

class CHIDDeviceListSDL
{
public:
	CHIDDeviceListSDL();
	~CHIDDeviceListSDL();
	CHIDDeviceListSDL(const CHIDDeviceListSDL &) = delete;
	CHIDDeviceListSDL &operator=(const CHIDDeviceListSDL &) = delete;

	bool BHaveDevicesChanged() const { return m_bDevicesChanged; }
	void ClearDevicesChanged() { m_bDevicesChanged = false; }
	void SetDevicesChanged() { m_bDevicesChanged = true; }
	// 0 matches any id.
	void EnumerateDevices(uint16 unVendorID, uint16 unProductID, CUtlVector<CHIDDeviceInfo> &vecDevices);
	IHIDDevice *CreateDevice(const CHIDDeviceInfo &info);

private:
	static int SDLCALL WatchForJoystickAddRemove(void *pUserData, SDL_Event *pEvent);

	bool m_bLoaded;
	bool m_bDevicesChanged;
};

class CHIDDeviceSDLGamepad : public IHIDDevice
{
public:
	static constexpr int k_nAxes = 6;
	static constexpr int k_nButtons = 15;
	static constexpr uint32 k_cubInputReport = 2 * k_nAxes + k_nButtons;
	static constexpr uint32 k_cubFeatureReport = 17;

	explicit CHIDDeviceSDLGamepad(SDL_GameController *pController);
	~CHIDDeviceSDLGamepad() override;

	EHIDDeviceLocation GetLocation() override { return k_EDeviceLocationLocal; }
	int Write(const uint8 *pData, uint32 cubData) override;
	int Read(uint8 *pBuffer, uint32 cubBuffer, int nTimeoutMS) override;
	int SendFeatureReport(const uint8 *, uint32) override { return -1; }
	int GetFeatureReport(uint8 *pBuffer, uint32 cubBuffer) override;
	bool DeviceDisconnect(EHIDDeviceDisconnectMethod, const uint8 *, uint32) override { return true; }
	CUtlString GetVendorString() override { return CUtlString(); }
	CUtlString GetProductString() override;
	CUtlString GetSerialNumberString() override { return CUtlString(); }

	int32 GetJoystickID() const { return m_nJoystickID; }
	void OnJoystickRemoved() { m_bCheckAttached = true; }
	void Close();
	void OnAxisChanged(int iAxis, int16 nValue);
	void OnButtonChanged(int iButton, bool bPressed);

private:
	static int SDLCALL WatchForGamepadEvents(void *pUserData, SDL_Event *pEvent);

	SDL_GameController *m_pController;
	int32 m_nJoystickID;
	CSDLHaptics *m_pHaptics;
	struct State_t
	{
		int16 m_arrAxes[k_nAxes];
		uint8 m_arrButtons[k_nButtons];
	} m_state;
	bool m_bStateChanged;
	bool m_bCheckAttached;
};

class CHIDDeviceSDLJoystick : public IHIDDevice
{
public:
	static constexpr int k_nMaxAxes = 20;
	static constexpr int k_nMaxButtons = 128;
	static constexpr int k_nMaxHats = 4;

	explicit CHIDDeviceSDLJoystick(SDL_Joystick *pJoystick);
	~CHIDDeviceSDLJoystick() override;

	EHIDDeviceLocation GetLocation() override { return k_EDeviceLocationLocal; }
	int Write(const uint8 *pData, uint32 cubData) override;
	int Read(uint8 *pBuffer, uint32 cubBuffer, int nTimeoutMS) override;
	int SendFeatureReport(const uint8 *, uint32) override { return -1; }
	int GetFeatureReport(uint8 *, uint32) override { return -1; }
	bool DeviceDisconnect(EHIDDeviceDisconnectMethod, const uint8 *, uint32) override { return true; }
	CUtlString GetVendorString() override { return CUtlString(); }
	CUtlString GetProductString() override;
	CUtlString GetSerialNumberString() override { return CUtlString(); }

	int32 GetJoystickID() const { return m_nJoystickID; }
	int GetReportSize() const { return m_nReportSize; }
	void OnJoystickRemoved() { m_bCheckAttached = true; }
	void Close();
	void OnAxisChanged(int iAxis, int16 nValue);
	void OnButtonChanged(int iButton, bool bPressed);
	void OnHatChanged(int iHat, uint8 unSDLHat);

private:
	static int SDLCALL WatchForJoystickEvents(void *pUserData, SDL_Event *pEvent);

	SDL_Joystick *m_pJoystick;
	int32 m_nJoystickID;
	CSDLHaptics *m_pHaptics;
	// Report header: 1, then the counts of axes, buttons and hats.
	uint8 m_rgHeader[4];
	int16 *m_pAxes;
	uint8 *m_pButtons;
	uint8 *m_pHats;
	int m_nReportSize;
	bool m_bStateChanged;
	bool m_bCheckAttached;
};
