#pragma once
// The game controllers SDL sees, turned into the stream's gamepad messages while a stream
// runs: attach and detach, buttons, coalesced stick and trigger moves, and the host's
// rumble requests. Controllers whose vendor and product the remote-HID service hands to
// the host as raw devices are let go and never attached again during the run.
//
// Ownership: the player owns one manager for the whole run; the manager owns its Gamepad_t
// records and their SDL handles. The session and the player are not owned; the session is
// held from Init to Close only. Main thread only.
#include "foundation/basetypes.h"
#include "foundation/utlvector.h"

#include <SDL2/SDL.h>

class CSDLHaptics;
class CStreamPlayer;
class IStreamPlayerSession;

class CGamepadManager
{
public:
	// A queued axis move: one axis value of EStreamGamepadInputType and its scaled position.
	struct AxisEvent_t
	{
		uint32 m_eInput;
		float m_flValue;
	};

	// One attached controller.
	struct Gamepad_t
	{
		int32 m_nID = -1; // SDL joystick instance id, the controller id on the wire
		SDL_GameController *m_pController = nullptr;
		uint16 m_unVendorID = 0;
		uint16 m_unProductID = 0;
		uint8 m_nSubtype = 1;
		bool m_bHaptic = false;           // rumble through SDL's haptic device
		bool m_bRumble = false;           // rumble through the controller itself (no haptic device)
		CSDLHaptics *m_pHaptics = nullptr; // made on the first rumble request
		uint32 m_unButtons = 0;           // EStreamGamepadInputType bits held
		uint32 m_unAttachTime = 0;        // SDL ticks at attach; 0 once the quiet period is over
		CUtlVector<AxisEvent_t> m_vecAxisEvents;
	};

	CGamepadManager();
	~CGamepadManager();
	CGamepadManager(const CGamepadManager &) = delete;
	CGamepadManager &operator=(const CGamepadManager &) = delete;

	void Init(IStreamPlayerSession *pClient, CStreamPlayer *pPlayer);
	// Detaches every controller and forgets the session.
	void Close();

	// Brings the list up to date with SDL's joysticks; only while the session streams.
	void ScanForGamepads();
	bool HasGamepad(int32 nID) const;
	void IgnoreDevice(uint16 unVendorID, uint16 unProductID);
	bool BShouldIgnoreDevice(uint16 unVendorID, uint16 unProductID) const;
	bool BShouldIgnoreGamepadEvent(Gamepad_t *pGamepad);

	void QueueGamepadAxisEvent(const SDL_ControllerAxisEvent &event);
	void SendPendingAxisEvents();
	void SendGamepadButtonEvent(const SDL_ControllerButtonEvent &event);
	// Motor speeds as the host sends them; 0 and 0 stops.
	void SetRumble(int32 nID, int32 nLeft, int32 nRight);

	void CloseGamepad(int32 iIndex);

	int32 GetGamepadCount() const { return m_vecGamepads.Count(); }
	const Gamepad_t *GetGamepad(int32 iIndex) const { return m_vecGamepads[iIndex]; }

	// SDL ticks in milliseconds; tests put a clock of their own here.
	typedef uint32 (*GetTicksFn_t)();
	void SetTickSource(GetTicksFn_t pfnGetTicks) { m_pfnGetTicks = pfnGetTicks ? pfnGetTicks : SDL_GetTicks; }

private:
	Gamepad_t *FindGamepad(int32 nID) const;

	IStreamPlayerSession *m_pClient;
	CStreamPlayer *m_pPlayer;
	CUtlVector<Gamepad_t *> m_vecGamepads;
	CUtlVector<uint32> m_vecIgnoredDevices; // vendor << 16 | product
	GetTicksFn_t m_pfnGetTicks;
};
