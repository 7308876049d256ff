/*
 * Keeps the session and player pointers that Init receives and a tick source that starts as
 * SDL_GetTicks. The queries report no gamepad and nothing to ignore, and the scan, axis, button
 * and rumble calls return without touching any state.
 */
#include "streaming/client/gamepadmanager.h"

CGamepadManager::CGamepadManager() : m_pClient(nullptr), m_pPlayer(nullptr), m_pfnGetTicks(SDL_GetTicks) {}

CGamepadManager::~CGamepadManager() {}

void CGamepadManager::Init(IStreamPlayerSession *pClient, CStreamPlayer *pPlayer)
{
	m_pClient = pClient;
	m_pPlayer = pPlayer;
}

// Drops the session pointer alone; m_pPlayer keeps the value Init gave it.
void CGamepadManager::Close() { m_pClient = nullptr; }
void CGamepadManager::ScanForGamepads() {}
bool CGamepadManager::HasGamepad(int32) const { return false; }
void CGamepadManager::IgnoreDevice(uint16, uint16) {}
bool CGamepadManager::BShouldIgnoreDevice(uint16, uint16) const { return false; }
bool CGamepadManager::BShouldIgnoreGamepadEvent(Gamepad_t *) { return false; }
void CGamepadManager::QueueGamepadAxisEvent(const SDL_ControllerAxisEvent &) {}
void CGamepadManager::SendPendingAxisEvents() {}
void CGamepadManager::SendGamepadButtonEvent(const SDL_ControllerButtonEvent &) {}
void CGamepadManager::SetRumble(int32, int32, int32) {}
void CGamepadManager::CloseGamepad(int32) {}
CGamepadManager::Gamepad_t *CGamepadManager::FindGamepad(int32) const { return nullptr; }
