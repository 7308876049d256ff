/*
 * Turns SDL joystick and controller events into HID-style reports that a caller polls. Enumeration
 * puts an SDL instance id into each path, and creation looks that id up again to open the device.
 * From then on an event watch stores axis, button and hat changes and sets a changed flag; Read
 * packs the latest state if the flag is set and otherwise returns 0. A removal event only sets a
 * second flag, and the next Read closes the device if its own hardware is gone. Rumble runs the
 * other way, from Write into one haptic effect that is created at opening and reused.
 */
#include "common/hiddevicesdl.h"

#include "common/sdlfuncs.h"
#include "foundation/dbg.h"
#include "foundation/platform.h"

#include <cstdlib>
#include <cstring>

namespace
{
constexpr uint16 k_unSkippedVendorID = 0x28DE;
// SDL brings up its joystick subsystem along with the game controller one, so plain joysticks need
// no flag here. The same mask goes to init and quit, which SDL counts in pairs.
constexpr Uint32 k_unSubsystems = SDL_INIT_GAMECONTROLLER | SDL_INIT_HAPTIC;
const char k_szPathPrefix[] = "sdl://";
// Write accepts exactly this length, which is what lets ParseRumble read up to byte 8 without a
// check of its own.
constexpr uint32 k_cubOutputReport = 17;
constexpr uint8 k_unReportTypeRumble = 1;

// These values only serve to create the effect; BRumble overwrites magnitude and length before it
// runs. The sine period is the one that stays in use.
constexpr uint16 k_unHapticMagnitude = 0x4000;
constexpr Uint32 k_unHapticLengthMS = 5000;
constexpr Uint16 k_unHapticSinePeriodMS = 1000;

struct Rumble_t
{
	uint16 m_unLow;
	uint16 m_unHigh;
	uint32 m_unDurationMS;
};

// Bytes 1-2 low motor, 3-4 high motor, 5-8 duration; little-endian.
Rumble_t ParseRumble(const uint8 *pData)
{
	Rumble_t r;
	r.m_unLow = uint16(pData[1] | pData[2] << 8);
	r.m_unHigh = uint16(pData[3] | pData[4] << 8);
	r.m_unDurationMS = uint32(pData[5]) | uint32(pData[6]) << 8 | uint32(pData[7]) << 16 | uint32(pData[8]) << 24;
	return r;
}

void PutInt16LE(uint8 *p, int16 n)
{
	// Going through unsigned keeps the bit pattern and makes the shift well defined: -2 becomes
	// 0xFFFE and is stored as FE FF.
	const uint16 u = uint16(n);
	p[0] = uint8(u);
	p[1] = uint8(u >> 8);
}

// Clockwise from up, 0 for centred.
uint8 HatToReport(uint8 unSDLHat)
{
	// SDL's hat value is a bit mask in which a diagonal is the sum of two directions: up (1) plus
	// right (2) arrives as 3 and is reported as 2. Combinations that name no direction fall to 0
	// like the centre.
	switch (unSDLHat)
	{
	case SDL_HAT_UP:
		return 1;
	case SDL_HAT_RIGHTUP:
		return 2;
	case SDL_HAT_RIGHT:
		return 3;
	case SDL_HAT_RIGHTDOWN:
		return 4;
	case SDL_HAT_DOWN:
		return 5;
	case SDL_HAT_LEFTDOWN:
		return 6;
	case SDL_HAT_LEFT:
		return 7;
	case SDL_HAT_LEFTUP:
		return 8;
	default:
		return 0;
	}
}

// SDL's count functions return a negative value on error, which becomes 0 here; with a limit of
// 128, a count of 200 becomes 128.
int ClampCount(int n, int nMax)
{
	return n < 0 ? 0 : (n > nMax ? nMax : n);
}
} // namespace

// ---------------------------------------------------------------------------------------

CSDLHaptics::CSDLHaptics() : m_pHaptic(nullptr), m_nEffect(-1)
{
	memset(&m_effect, 0, sizeof(m_effect));
}

// Leaves the object either fully usable or shut down with m_nEffect at -1. The device constructors
// ignore a false result, because BRumble then refuses by itself and the device works without
// rumble.
bool CSDLHaptics::BInitialize(SDL_Joystick *pJoystick)
{
	m_pHaptic = sdl::SDL_HapticOpenFromJoystick(pJoystick);
	if (!m_pHaptic)
		return false;
	const unsigned int unEffects = sdl::SDL_HapticQuery(m_pHaptic);
	// One of the two effect types is enough. Left/right is preferred below since it drives both
	// motors separately, while the sine has a single magnitude for both.
	if (!(unEffects & (SDL_HAPTIC_LEFTRIGHT | SDL_HAPTIC_SINE)))
	{
		Shutdown();
		return false;
	}
	memset(&m_effect, 0, sizeof(m_effect));
	if (unEffects & SDL_HAPTIC_LEFTRIGHT)
	{
		m_effect.type = SDL_HAPTIC_LEFTRIGHT;
		m_effect.leftright.length = k_unHapticLengthMS;
		m_effect.leftright.large_magnitude = k_unHapticMagnitude;
		m_effect.leftright.small_magnitude = k_unHapticMagnitude;
	}
	else
	{
		m_effect.type = SDL_HAPTIC_SINE;
		m_effect.periodic.period = k_unHapticSinePeriodMS;
		m_effect.periodic.magnitude = k_unHapticMagnitude;
		m_effect.periodic.length = k_unHapticLengthMS;
		m_effect.periodic.attack_length = 0;
		m_effect.periodic.fade_length = 0;
	}
	// The device keeps its own copy of the effect under this id, so later changes to m_effect
	// reach it only through SDL_HapticUpdateEffect.
	m_nEffect = sdl::SDL_HapticNewEffect(m_pHaptic, &m_effect);
	if (m_nEffect < 0)
	{
		Shutdown();
		return false;
	}
	return true;
}

bool CSDLHaptics::BRumble(uint16 unLow, uint16 unHigh, uint32 unDurationMS)
{
	if (m_nEffect < 0 || !m_pHaptic)
		return false;
	// Two zero strengths mean stop, whatever the duration says, and the stored effect is left
	// unchanged.
	if (unLow == 0 && unHigh == 0)
	{
		sdl::SDL_HapticStopEffect(m_pHaptic, m_nEffect);
		return true;
	}
	// The type chosen in BInitialize decides which member of the SDL union is valid. For the sine,
	// two full strengths of 0xFFFF add up to 0x1FFFE and are halved twice to 0x7FFF, the largest
	// Sint16.
	if (m_effect.type == SDL_HAPTIC_LEFTRIGHT)
	{
		m_effect.leftright.large_magnitude = unLow;
		m_effect.leftright.small_magnitude = unHigh;
		m_effect.leftright.length = unDurationMS;
	}
	else
	{
		// The sine's magnitude is signed 16-bit: the average of two uint16 fits once halved.
		m_effect.periodic.magnitude = Sint16((uint32(unLow) + uint32(unHigh)) >> 1 >> 1);
		m_effect.periodic.length = unDurationMS;
	}
	// The new values must be uploaded before the run, or the device would play the previous
	// strength and length. The last argument of the run is one iteration, so the effect ends after
	// its length.
	if (sdl::SDL_HapticUpdateEffect(m_pHaptic, m_nEffect, &m_effect) < 0)
		return false;
	return sdl::SDL_HapticRunEffect(m_pHaptic, m_nEffect, 1) == 0;
}

// Can be called repeatedly: BInitialize uses it on failure and the destructor calls it again.
// Closing the haptic device also destroys its effects, so the id is just reset.
void CSDLHaptics::Shutdown()
{
	if (m_pHaptic)
	{
		sdl::SDL_HapticClose(m_pHaptic);
		m_pHaptic = nullptr;
	}
	m_nEffect = -1;
}

// ---------------------------------------------------------------------------------------

CHIDDeviceListSDL::CHIDDeviceListSDL() : m_bLoaded(false), m_bDevicesChanged(true)
{
	m_bLoaded = sdlFuncs.InitFunctions(PONTIS_SDL_LIBRARY);
	if (!m_bLoaded)
	{
		Log("CHIDDeviceListSDL(): Couldn't load %s, not enumerating devices\n", PONTIS_SDL_LIBRARY);
		return;
	}
	// Reached only with the library loaded, since the sdl:: calls go through the table filled
	// above. m_bLoaded guards the other methods that call SDL in the same way.
	sdl::SDL_InitSubSystem(k_unSubsystems);
	sdl::SDL_AddEventWatch(WatchForJoystickAddRemove, this);
}

CHIDDeviceListSDL::~CHIDDeviceListSDL()
{
	if (m_bLoaded)
	{
		// The watch holds a raw pointer to this object and has to go before the object does.
		// Devices from CreateDevice should be destroyed earlier still, because their Close also
		// calls SDL, and the function table is shut down last.
		sdl::SDL_DelEventWatch(WatchForJoystickAddRemove, this);
		sdl::SDL_QuitSubSystem(k_unSubsystems);
	}
	sdlFuncs.Shutdown();
}

int SDLCALL CHIDDeviceListSDL::WatchForJoystickAddRemove(void *pUserData, SDL_Event *pEvent)
{
	if (pEvent->type == SDL_JOYDEVICEADDED || pEvent->type == SDL_JOYDEVICEREMOVED)
		static_cast<CHIDDeviceListSDL *>(pUserData)->SetDevicesChanged();
	// SDL ignores what a watch returns; the event stays in the queue either way.
	return 1;
}

// Appends to vecDevices without clearing it, and leaves the changed flag for the caller to reset.
void CHIDDeviceListSDL::EnumerateDevices(uint16 unVendorID, uint16 unProductID, CUtlVector<CHIDDeviceInfo> &vecDevices)
{
	if (!m_bLoaded)
		return;
	for (int i = 0; i < sdl::SDL_NumJoysticks(); ++i)
	{
		const uint16 unVendor = sdl::SDL_JoystickGetDeviceVendor(i);
		const uint16 unProduct = sdl::SDL_JoystickGetDeviceProduct(i);
		// The skipped vendor is left out even when the caller asks for its id explicitly.
		if ((unVendorID && unVendor != unVendorID) || (unProductID && unProduct != unProductID) ||
			unVendor == k_unSkippedVendorID)
			continue;

		const bool bGameController = sdl::SDL_IsGameController(i) == SDL_TRUE;
		CHIDDeviceInfo info;
		info.set_location(k_EDeviceLocationLocal);
		CUtlString sPath;
		sPath.Format("sdl://%d", int(sdl::SDL_JoystickGetDeviceInstanceID(i)));
		info.set_path(sPath.String());
		const char *pszName = bGameController ? sdl::SDL_GameControllerNameForIndex(i) : nullptr;
		if (!pszName)
			pszName = sdl::SDL_JoystickNameForIndex(i);
		info.set_product_string(pszName ? pszName : "Unknown Device");
		info.set_vendor_id(unVendor);
		info.set_product_id(unProduct);
		info.set_release_number(sdl::SDL_JoystickGetDeviceProductVersion(i));
		info.set_usage_page(1);
		// Usages of the HID generic desktop page set above: 5 is a game pad, 4 a joystick.
		info.set_usage(bGameController ? 5 : 4);
		info.set_ostype(GetOSType());
		if (bGameController)
			info.set_is_generic_gamepad(true);
		else
			info.set_is_generic_joystick(true);
		vecDevices.AddToTail(info);
	}
}

// Returns null for a foreign path, a path without a number, a device that has gone since
// enumeration, or one that SDL can't open.
IHIDDevice *CHIDDeviceListSDL::CreateDevice(const CHIDDeviceInfo &info)
{
	if (!m_bLoaded)
		return nullptr;
	const std::string &path = info.path();
	const size_t cchPrefix = sizeof(k_szPathPrefix) - 1;
	if (path.compare(0, cchPrefix, k_szPathPrefix) != 0)
		return nullptr;
	const char *pszNumber = path.c_str() + cchPrefix;
	char *pszEnd = nullptr;
	const long nInstance = strtol(pszNumber, &pszEnd, 10);
	if (pszEnd == pszNumber)
		return nullptr;

	for (int i = 0; i < sdl::SDL_NumJoysticks(); ++i)
	{
		if (sdl::SDL_JoystickGetDeviceInstanceID(i) != nInstance)
			continue;
		// The flags set during enumeration choose the SDL interface and thereby the report format.
		// The new object takes over the opened handle and closes it in Close.
		if (info.is_generic_gamepad())
		{
			SDL_GameController *pController = sdl::SDL_GameControllerOpen(i);
			return pController ? new CHIDDeviceSDLGamepad(pController) : nullptr;
		}
		if (info.is_generic_joystick())
		{
			SDL_Joystick *pJoystick = sdl::SDL_JoystickOpen(i);
			return pJoystick ? new CHIDDeviceSDLJoystick(pJoystick) : nullptr;
		}
		return nullptr;
	}
	return nullptr;
}

// ---------------------------------------------------------------------------------------

CHIDDeviceSDLGamepad::CHIDDeviceSDLGamepad(SDL_GameController *pController)
	: m_pController(pController), m_nJoystickID(-1), m_pHaptics(nullptr), m_bStateChanged(true),
	  m_bCheckAttached(true)
{
	SDL_Joystick *pJoystick = sdl::SDL_GameControllerGetJoystick(pController);
	Assert(pJoystick);
	if (pJoystick)
		m_nJoystickID = sdl::SDL_JoystickInstanceID(pJoystick);
	m_pHaptics = new CSDLHaptics;
	m_pHaptics->BInitialize(pJoystick);
	memset(&m_state, 0, sizeof(m_state));
	// Registered last: from here on events write into m_state, which has to be cleared first. As
	// the changed flag starts true, the first Read delivers a report even if nothing has moved.
	sdl::SDL_AddEventWatch(WatchForGamepadEvents, this);
}

CHIDDeviceSDLGamepad::~CHIDDeviceSDLGamepad()
{
	Close();
}

// Runs from Read once the hardware is gone and again from the destructor, so each step tolerates
// being repeated. The haptics go first, while the joystick they were opened from is still open;
// the watch goes before the handle so that no event reaches a closed device.
void CHIDDeviceSDLGamepad::Close()
{
	delete m_pHaptics;
	m_pHaptics = nullptr;
	if (m_pController)
	{
		sdl::SDL_DelEventWatch(WatchForGamepadEvents, this);
		sdl::SDL_GameControllerClose(m_pController);
		m_pController = nullptr;
	}
}

int SDLCALL CHIDDeviceSDLGamepad::WatchForGamepadEvents(void *pUserData, SDL_Event *pEvent)
{
	CHIDDeviceSDLGamepad *pThis = static_cast<CHIDDeviceSDLGamepad *>(pUserData);
	switch (pEvent->type)
	{
	case SDL_CONTROLLERAXISMOTION:
		// A watch sees the events of all devices, so each one is matched by instance id.
		if (pEvent->caxis.which == pThis->m_nJoystickID)
			pThis->OnAxisChanged(pEvent->caxis.axis, pEvent->caxis.value);
		break;
	case SDL_CONTROLLERBUTTONDOWN:
	case SDL_CONTROLLERBUTTONUP:
		if (pEvent->cbutton.which == pThis->m_nJoystickID)
			pThis->OnButtonChanged(pEvent->cbutton.button, pEvent->cbutton.state != 0);
		break;
	case SDL_JOYDEVICEREMOVED:
		// Whichever joystick went: each device looks at its own at the next read.
		pThis->OnJoystickRemoved();
		break;
	default:
		break;
	}
	return 1;
}

void CHIDDeviceSDLGamepad::OnAxisChanged(int iAxis, int16 nValue)
{
	// The arrays have fixed sizes, so an index beyond them is dropped after the assert and doesn't
	// mark the state as changed.
	const bool bInRange = iAxis >= 0 && iAxis < int(D_ARRAYSIZE(m_state.m_arrAxes));
	AssertMsg(bInRange, "iAxis >= 0 && iAxis < D_ARRAYSIZE( m_state.m_arrAxes )");
	if (!bInRange)
		return;
	m_state.m_arrAxes[iAxis] = nValue;
	m_bStateChanged = true;
}

void CHIDDeviceSDLGamepad::OnButtonChanged(int iButton, bool bPressed)
{
	const bool bInRange = iButton >= 0 && iButton < int(D_ARRAYSIZE(m_state.m_arrButtons));
	AssertMsg(bInRange, "iButton >= 0 && iButton < D_ARRAYSIZE( m_state.m_arrButtons )");
	if (!bInRange)
		return;
	m_state.m_arrButtons[iButton] = bPressed ? 1 : 0;
	m_bStateChanged = true;
}

// Doesn't wait; the timeout is ignored. Returns -1 for a bad buffer or a lost device, 0 if nothing
// changed, else 27. Changes between two reads merge, so a button pressed and released in between
// shows only as released.
int CHIDDeviceSDLGamepad::Read(uint8 *pBuffer, uint32 cubBuffer, int)
{
	if (!pBuffer || cubBuffer < k_cubInputReport)
		return -1;
	// Done here and not in the event handler, so the device is closed outside SDL's own event
	// dispatch.
	if (m_bCheckAttached)
	{
		m_bCheckAttached = false;
		if (m_pController && sdl::SDL_GameControllerGetAttached(m_pController) != SDL_TRUE)
			Close();
	}
	if (!m_pController)
		return -1;
	if (!m_bStateChanged)
		return 0;
	m_bStateChanged = false;
	// Axes fill bytes 0 to 11 as little-endian pairs, and buttons bytes 12 to 26 with one byte
	// each.
	for (int i = 0; i < k_nAxes; ++i)
		PutInt16LE(pBuffer + 2 * i, m_state.m_arrAxes[i]);
	memcpy(pBuffer + 2 * k_nAxes, m_state.m_arrButtons, k_nButtons);
	return int(k_cubInputReport);
}

int CHIDDeviceSDLGamepad::Write(const uint8 *pData, uint32 cubData)
{
	if (!m_pController || !pData || cubData != k_cubOutputReport)
		return -1;
	// An unknown report type is accepted and ignored with a result of 1, unlike the joystick's
	// Write, which returns -1.
	if (pData[0] != k_unReportTypeRumble)
		return 1;
	const Rumble_t r = ParseRumble(pData);
	if (m_pHaptics)
		m_pHaptics->BRumble(r.m_unLow, r.m_unHigh, r.m_unDurationMS);
	return int(k_cubOutputReport);
}

int CHIDDeviceSDLGamepad::GetFeatureReport(uint8 *pBuffer, uint32 cubBuffer)
{
	// Every report is 17 bytes; a shorter buffer gets nothing rather than a cut report.
	if (!pBuffer || cubBuffer < k_cubFeatureReport || !m_pController)
		return -1;
	// The caller puts the wanted report number in byte 0, and the known reports leave it there.
	switch (pBuffer[0])
	{
	case 2:
	{
		const SDL_JoystickPowerLevel eLevel =
			sdl::SDL_JoystickCurrentPowerLevel(sdl::SDL_GameControllerGetJoystick(m_pController));
		memset(pBuffer + 1, 0, k_cubFeatureReport - 1);
		// SDL's unknown level is -1 and goes out as 0xFF.
		pBuffer[1] = uint8(int(eLevel) & 0xFF);
		return int(k_cubFeatureReport);
	}
	case 3:
		memset(pBuffer + 1, 0, k_cubFeatureReport - 1);
		return int(k_cubFeatureReport);
	default:
		// An unknown number clears the whole buffer, byte 0 included, and reports a length of 1.
		memset(pBuffer, 0, cubBuffer);
		return 1;
	}
}

CUtlString CHIDDeviceSDLGamepad::GetProductString()
{
	const char *pszName = m_pController ? sdl::SDL_GameControllerName(m_pController) : nullptr;
	return CUtlString(pszName);
}

// ---------------------------------------------------------------------------------------

CHIDDeviceSDLJoystick::CHIDDeviceSDLJoystick(SDL_Joystick *pJoystick)
	: m_pJoystick(pJoystick), m_nJoystickID(-1), m_pHaptics(nullptr), m_pAxes(nullptr), m_pButtons(nullptr),
	  m_pHats(nullptr), m_nReportSize(0), m_bStateChanged(true), m_bCheckAttached(true)
{
	m_nJoystickID = sdl::SDL_JoystickInstanceID(pJoystick);
	m_pHaptics = new CSDLHaptics;
	m_pHaptics->BInitialize(pJoystick);

	// The clamped counts fix the report layout for the object's lifetime; inputs beyond them are
	// dropped by the handlers.
	const int nAxes = ClampCount(sdl::SDL_JoystickNumAxes(pJoystick), k_nMaxAxes);
	const int nButtons = ClampCount(sdl::SDL_JoystickNumButtons(pJoystick), k_nMaxButtons);
	const int nHats = ClampCount(sdl::SDL_JoystickNumHats(pJoystick), k_nMaxHats);
	m_rgHeader[0] = 1;
	m_rgHeader[1] = uint8(nAxes);
	m_rgHeader[2] = uint8(nButtons);
	m_rgHeader[3] = uint8(nHats);
	// Two bytes per axis, one bit per button rounded up, one byte per hat. With 2 axes, 10 buttons
	// and 1 hat that is 4 + 4 + 2 + 1 = 11; at the limits it is 4 + 40 + 16 + 4 = 64, exactly
	// MAX_HID_REPORT_SIZE, so raising a limit means raising that too.
	m_nReportSize = int(sizeof(m_rgHeader)) + 2 * nAxes + (nButtons + 7) / 8 + nHats;
	Assert(m_nReportSize <= MAX_HID_REPORT_SIZE);
	// An array stays null when its count is 0, and the handlers' range checks then reject every
	// index before it is used. Zeroed memory means centred axes, released buttons and centred
	// hats.
	if (nAxes)
		m_pAxes = static_cast<int16 *>(calloc(size_t(nAxes), sizeof(int16)));
	if (nButtons)
		m_pButtons = static_cast<uint8 *>(calloc(size_t((nButtons + 7) / 8), 1));
	if (nHats)
		m_pHats = static_cast<uint8 *>(calloc(size_t(nHats), 1));
	sdl::SDL_AddEventWatch(WatchForJoystickEvents, this);
}

CHIDDeviceSDLJoystick::~CHIDDeviceSDLJoystick()
{
	Close();
	free(m_pAxes);
	free(m_pButtons);
	free(m_pHats);
}

// Keeps the state arrays, which the destructor frees; only the SDL side is released here.
void CHIDDeviceSDLJoystick::Close()
{
	delete m_pHaptics;
	m_pHaptics = nullptr;
	if (m_pJoystick)
	{
		sdl::SDL_DelEventWatch(WatchForJoystickEvents, this);
		sdl::SDL_JoystickClose(m_pJoystick);
		m_pJoystick = nullptr;
	}
}

int SDLCALL CHIDDeviceSDLJoystick::WatchForJoystickEvents(void *pUserData, SDL_Event *pEvent)
{
	CHIDDeviceSDLJoystick *pThis = static_cast<CHIDDeviceSDLJoystick *>(pUserData);
	switch (pEvent->type)
	{
	case SDL_JOYAXISMOTION:
		if (pEvent->jaxis.which == pThis->m_nJoystickID)
			pThis->OnAxisChanged(pEvent->jaxis.axis, pEvent->jaxis.value);
		break;
	case SDL_JOYBUTTONDOWN:
	case SDL_JOYBUTTONUP:
		if (pEvent->jbutton.which == pThis->m_nJoystickID)
			pThis->OnButtonChanged(pEvent->jbutton.button, pEvent->jbutton.state != 0);
		break;
	case SDL_JOYHATMOTION:
		if (pEvent->jhat.which == pThis->m_nJoystickID)
			pThis->OnHatChanged(pEvent->jhat.hat, pEvent->jhat.value);
		break;
	case SDL_JOYDEVICEREMOVED:
		pThis->OnJoystickRemoved();
		break;
	default:
		break;
	}
	return 1;
}

void CHIDDeviceSDLJoystick::OnAxisChanged(int iAxis, int16 nValue)
{
	// The header count is the array's length, so this check also covers a null array.
	if (iAxis < 0 || iAxis >= m_rgHeader[1])
		return;
	m_pAxes[iAxis] = nValue;
	m_bStateChanged = true;
}

void CHIDDeviceSDLJoystick::OnButtonChanged(int iButton, bool bPressed)
{
	if (iButton < 0 || iButton >= m_rgHeader[2])
		return;
	// Buttons are packed from the lowest bit up: button 10 is bit 2 of byte 1, mask 0x04.
	const uint8 unBit = uint8(1u << (iButton % 8));
	if (bPressed)
		m_pButtons[iButton / 8] |= unBit;
	else
		m_pButtons[iButton / 8] &= uint8(~unBit);
	m_bStateChanged = true;
}

void CHIDDeviceSDLJoystick::OnHatChanged(int iHat, uint8 unSDLHat)
{
	if (iHat < 0 || iHat >= m_rgHeader[3])
		return;
	// Translated on arrival, so Read can copy the hats as they are.
	m_pHats[iHat] = HatToReport(unSDLHat);
	m_bStateChanged = true;
}

int CHIDDeviceSDLJoystick::Read(uint8 *pBuffer, uint32 cubBuffer, int)
{
	if (!pBuffer || cubBuffer < uint32(m_nReportSize))
		return -1;
	if (m_bCheckAttached)
	{
		m_bCheckAttached = false;
		if (m_pJoystick && sdl::SDL_JoystickGetAttached(m_pJoystick) != SDL_TRUE)
			Close();
	}
	if (!m_pJoystick)
		return -1;
	if (!m_bStateChanged)
		return 0;
	// Cleared only after the buffer and attachment checks, so a failed call doesn't lose a pending
	// change.
	m_bStateChanged = false;
	uint8 *p = pBuffer;
	memcpy(p, m_rgHeader, sizeof(m_rgHeader));
	p += sizeof(m_rgHeader);
	for (int i = 0; i < m_rgHeader[1]; ++i, p += 2)
		PutInt16LE(p, m_pAxes[i]);
	// Must round up as the constructor did, or the hats would land at the wrong offset. The copies
	// are skipped for empty groups, whose pointers are null.
	const int cubButtons = (m_rgHeader[2] + 7) / 8;
	if (cubButtons)
		memcpy(p, m_pButtons, size_t(cubButtons));
	p += cubButtons;
	if (m_rgHeader[3])
		memcpy(p, m_pHats, m_rgHeader[3]);
	return m_nReportSize;
}

int CHIDDeviceSDLJoystick::Write(const uint8 *pData, uint32 cubData)
{
	if (!m_pJoystick || !pData || cubData != k_cubOutputReport || pData[0] != k_unReportTypeRumble)
		return -1;
	const Rumble_t r = ParseRumble(pData);
	// The rumble result is dropped, so a joystick without haptics still reports the full 17 bytes
	// as written.
	if (m_pHaptics)
		m_pHaptics->BRumble(r.m_unLow, r.m_unHigh, r.m_unDurationMS);
	return int(k_cubOutputReport);
}

CUtlString CHIDDeviceSDLJoystick::GetProductString()
{
	const char *pszName = m_pJoystick ? sdl::SDL_JoystickName(m_pJoystick) : nullptr;
	return CUtlString(pszName);
}
