#include "streaming/client/gamepadmanager.h"

#include "common/hiddevicesdl.h"
#include "common/sdlfuncs.h"
#include "foundation/dbg.h"
#include "streaming/client/castviewplayer.h"
#include "streaming/client/playersession.h"
#include "streaming/common/streamclock.h"

namespace
{
// Events of a controller are dropped this long after it attaches: a pad that was just
// plugged in or woken often reports a burst of stale state.
constexpr uint32 k_unAttachQuietPeriodMS = 200;
// The maker's own controllers are served elsewhere.
constexpr uint16 k_unSkippedVendorID = 0x28DE;
constexpr uint8 k_unControllerType = 1;
// Long enough that a motor runs until the host sends 0 and 0.
constexpr uint32 k_unHapticLengthMS = 0xFFFFFFF;

const uint32 k_rgButtonMap[SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1] = {
	k_EStreamGamepadInputA,
	k_EStreamGamepadInputB,
	k_EStreamGamepadInputX,
	k_EStreamGamepadInputY,
	k_EStreamGamepadInputBack,
	k_EStreamGamepadInputGuide,
	k_EStreamGamepadInputStart,
	k_EStreamGamepadInputLeftThumb,
	k_EStreamGamepadInputRightThumb,
	k_EStreamGamepadInputLeftShoulder,
	k_EStreamGamepadInputRightShoulder,
	k_EStreamGamepadInputDPadUp,
	k_EStreamGamepadInputDPadDown,
	k_EStreamGamepadInputDPadLeft,
	k_EStreamGamepadInputDPadRight,
};

const uint32 k_rgAxisMap[SDL_CONTROLLER_AXIS_MAX] = {
	k_EStreamGamepadInputLeftThumbX,  k_EStreamGamepadInputLeftThumbY,   k_EStreamGamepadInputRightThumbX,
	k_EStreamGamepadInputRightThumbY, k_EStreamGamepadInputLeftTrigger, k_EStreamGamepadInputRightTrigger,
};

uint32 IgnoreKey(uint16 unVendorID, uint16 unProductID) { return uint32(unVendorID) << 16 | unProductID; }

const char *SafeName(const char *pszName) { return pszName ? pszName : "(unnamed)"; }
} // namespace

CGamepadManager::CGamepadManager()
	: m_pClient(nullptr), m_pPlayer(nullptr), m_pfnGetTicks(SDL_GetTicks), m_bSDLFuncsTried(false),
	  m_bSDLFuncsLoaded(false)
{
}

CGamepadManager::~CGamepadManager()
{
	AssertMsg(m_vecGamepads.Count() == 0, "m_vecGamepads.Count() == 0");
	// A manager destroyed without Close still lets go of its handles, without messages.
	for (Gamepad_t *pGamepad : m_vecGamepads)
	{
		delete pGamepad->m_pHaptics;
		if (pGamepad->m_pController)
			SDL_GameControllerClose(pGamepad->m_pController);
		delete pGamepad;
	}
	m_vecGamepads.Purge();
	m_vecIgnoredDevices.Purge();
	if (m_bSDLFuncsTried)
		sdlFuncs.Shutdown();
}

void CGamepadManager::Init(IStreamPlayerSession *pClient, CStreamPlayer *pPlayer)
{
	Close();
	m_pClient = pClient;
	m_pPlayer = pPlayer;
}

void CGamepadManager::Close()
{
	if (!m_pClient)
		return;
	for (int32 i = m_vecGamepads.Count() - 1; i >= 0; --i)
		CloseGamepad(i);
	m_pClient = nullptr;
}

void CGamepadManager::ScanForGamepads()
{
	if (!m_pClient || !m_pClient->IsStreaming())
		return;

	for (int32 i = m_vecGamepads.Count() - 1; i >= 0; --i)
	{
		if (!SDL_GameControllerGetAttached(m_vecGamepads[i]->m_pController))
			CloseGamepad(i);
	}

	// The count is read again for every index: a device may come or go meanwhile.
	for (int iIndex = 0; iIndex < SDL_NumJoysticks(); ++iIndex)
	{
		const uint16 unVendorID = SDL_JoystickGetDeviceVendor(iIndex);
		const uint16 unProductID = SDL_JoystickGetDeviceProduct(iIndex);
		if (BShouldIgnoreDevice(unVendorID, unProductID) || !SDL_IsGameController(iIndex))
			continue;

		const SDL_JoystickGUID guid = SDL_JoystickGetDeviceGUID(iIndex);
		uint8 nSubtype = 1;
		if (guid.data[14] == 'x')
			nSubtype = guid.data[15];

		SDL_GameController *pController = SDL_GameControllerOpen(iIndex);
		if (!pController)
		{
			Log("Couldn't open game controller %s at index %d: %s\n", SafeName(SDL_GameControllerNameForIndex(iIndex)),
			    iIndex, SDL_GetError());
			continue;
		}

		SDL_Joystick *pJoystick = SDL_GameControllerGetJoystick(pController);
		const int32 nID = SDL_JoystickInstanceID(pJoystick);
		// SDL counts opens: the extra one is given back.
		const uint16 unGUIDVendor = uint16(guid.data[4] | guid.data[5] << 8);
		if (HasGamepad(nID) || unGUIDVendor == k_unSkippedVendorID)
		{
			SDL_GameControllerClose(pController);
			continue;
		}

		Log("Attaching controller %s with ID %d\n", SafeName(SDL_GameControllerName(pController)), nID);
		Gamepad_t *pGamepad = new Gamepad_t;
		pGamepad->m_nID = nID;
		pGamepad->m_pController = pController;
		pGamepad->m_unVendorID = unVendorID;
		pGamepad->m_unProductID = unProductID;
		pGamepad->m_nSubtype = nSubtype;
		pGamepad->m_bHaptic = SDL_JoystickIsHaptic(pJoystick) == 1;
		// Controllers driven by SDL itself (HID, virtual) have no haptic device but rumble.
		pGamepad->m_bRumble = !pGamepad->m_bHaptic && SDL_GameControllerHasRumble(pController);
		pGamepad->m_unAttachTime = m_pfnGetTicks();
		m_vecGamepads.AddToTail(pGamepad);
		m_pClient->SendGamepadAttached(nID, k_unControllerType, nSubtype);
	}
}

bool CGamepadManager::HasGamepad(int32 nID) const { return FindGamepad(nID) != nullptr; }

CGamepadManager::Gamepad_t *CGamepadManager::FindGamepad(int32 nID) const
{
	for (Gamepad_t *pGamepad : m_vecGamepads)
	{
		if (pGamepad->m_nID == nID)
			return pGamepad;
	}
	return nullptr;
}

void CGamepadManager::IgnoreDevice(uint16 unVendorID, uint16 unProductID)
{
	if (BShouldIgnoreDevice(unVendorID, unProductID))
		return;
	m_vecIgnoredDevices.AddToTail(IgnoreKey(unVendorID, unProductID));
	for (int32 i = m_vecGamepads.Count() - 1; i >= 0; --i)
	{
		const Gamepad_t *pGamepad = m_vecGamepads[i];
		if (BShouldIgnoreDevice(pGamepad->m_unVendorID, pGamepad->m_unProductID))
			CloseGamepad(i);
	}
}

bool CGamepadManager::BShouldIgnoreDevice(uint16 unVendorID, uint16 unProductID) const
{
	return m_vecIgnoredDevices.HasElement(IgnoreKey(unVendorID, unProductID));
}

bool CGamepadManager::BShouldIgnoreGamepadEvent(Gamepad_t *pGamepad)
{
	if (pGamepad->m_unAttachTime == 0)
		return false;
	if (m_pfnGetTicks() - pGamepad->m_unAttachTime <= k_unAttachQuietPeriodMS)
		return true;
	pGamepad->m_unAttachTime = 0;
	return false;
}

void CGamepadManager::QueueGamepadAxisEvent(const SDL_ControllerAxisEvent &event)
{
	if (event.axis >= SDL_CONTROLLER_AXIS_MAX)
	{
		AssertMsg(false, "Unknown game controller axis");
		return;
	}
	const float flValue = event.value >= 0 ? float(event.value) / 32767.0f : float(event.value) / 32768.0f;

	Gamepad_t *pGamepad = FindGamepad(event.which);
	if (!pGamepad || BShouldIgnoreGamepadEvent(pGamepad))
		return;
	AxisEvent_t axis;
	axis.m_eInput = k_rgAxisMap[event.axis];
	axis.m_flValue = flValue;
	pGamepad->m_vecAxisEvents.AddToTail(axis);
}

void CGamepadManager::SendPendingAxisEvents()
{
	if (!m_pClient)
		return;
	bool bHaveTime = false;
	uint32 unTime = 0;
	for (Gamepad_t *pGamepad : m_vecGamepads)
	{
		CUtlVector<AxisEvent_t> &vecEvents = pGamepad->m_vecAxisEvents;
		// Newest first; each axis sends its newest value once.
		uint32 unSent = 0;
		for (int32 i = vecEvents.Count() - 1; i >= 0; --i)
		{
			const AxisEvent_t &axis = vecEvents[i];
			if (unSent & axis.m_eInput)
				continue;
			if (!bHaveTime)
			{
				unTime = GetStreamTimestamp();
				bHaveTime = true;
			}
			m_pClient->SendGamepadEvent(unTime, pGamepad->m_nID, EStreamGamepadInputType(axis.m_eInput),
			                            axis.m_flValue);
			unSent |= axis.m_eInput;
		}
		vecEvents.RemoveAll();
	}
}

void CGamepadManager::SendGamepadButtonEvent(const SDL_ControllerButtonEvent &event)
{
	if (event.button >= SDL_arraysize(k_rgButtonMap))
	{
		AssertMsg(false, "Unknown game controller button");
		return;
	}
	const uint32 unInput = k_rgButtonMap[event.button];
	const bool bPressed = event.state == SDL_PRESSED;

	Gamepad_t *pGamepad = FindGamepad(event.which);
	if (!pGamepad || BShouldIgnoreGamepadEvent(pGamepad))
		return;

	const uint32 unPrevious = pGamepad->m_unButtons;
	if (bPressed)
		pGamepad->m_unButtons |= unInput;
	else
		pGamepad->m_unButtons &= ~unInput;

	// A consumed change keeps its new bit, so the next change is judged against the true state.
	if (m_pPlayer && m_pPlayer->BHandleDebugButtons(unPrevious, pGamepad->m_unButtons))
		return;
	if (m_pClient)
		m_pClient->SendGamepadEvent(GetStreamTimestamp(), pGamepad->m_nID, EStreamGamepadInputType(unInput),
		                            bPressed ? 1.0f : 0.0f);
}

void CGamepadManager::SetRumble(int32 nID, int32 nLeft, int32 nRight)
{
	Gamepad_t *pGamepad = FindGamepad(nID);
	if (!pGamepad)
		return;
	const uint16 unLeft = uint16(nLeft);
	const uint16 unRight = uint16(nRight);

	if (pGamepad->m_bHaptic)
	{
		if (!pGamepad->m_pHaptics)
		{
			if (!m_bSDLFuncsTried)
			{
				m_bSDLFuncsTried = true;
				m_bSDLFuncsLoaded = sdlFuncs.InitFunctions(PONTIS_SDL_LIBRARY);
			}
			pGamepad->m_pHaptics = new CSDLHaptics;
			if (!m_bSDLFuncsLoaded ||
			    !pGamepad->m_pHaptics->BInitialize(SDL_GameControllerGetJoystick(pGamepad->m_pController)))
			{
				// No haptic device or no usable effect: no rumble for the rest of the attachment.
				delete pGamepad->m_pHaptics;
				pGamepad->m_pHaptics = nullptr;
				pGamepad->m_bHaptic = false;
				return;
			}
		}
		pGamepad->m_pHaptics->BRumble(unLeft, unRight, k_unHapticLengthMS);
		return;
	}

	if (pGamepad->m_bRumble)
	{
		// SDL caps the duration itself (about a minute); the host renews rumble while it lasts.
		if (SDL_GameControllerRumble(pGamepad->m_pController, unLeft, unRight,
		                             (unLeft || unRight) ? k_unHapticLengthMS : 0) != 0)
			pGamepad->m_bRumble = false;
	}
}

void CGamepadManager::CloseGamepad(int32 iIndex)
{
	if (!m_vecGamepads.IsValidIndex(iIndex))
		return;
	Gamepad_t *pGamepad = m_vecGamepads[iIndex];
	Log("Detaching controller %s with ID %d\n", SafeName(SDL_GameControllerName(pGamepad->m_pController)),
	    pGamepad->m_nID);
	if (m_pClient)
		m_pClient->SendGamepadDetached(pGamepad->m_nID);
	delete pGamepad->m_pHaptics;
	SDL_GameControllerClose(pGamepad->m_pController);
	m_vecGamepads.FastRemove(iIndex);
	delete pGamepad;
}
