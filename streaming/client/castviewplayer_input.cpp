// Event handling and input translation. Stub bodies until the input code lands.
#include "streaming/client/castviewplayer.h"

bool BIsModifierScancode(SDL_Scancode eScancode)
{
	return eScancode >= SDL_SCANCODE_LCTRL && eScancode <= SDL_SCANCODE_RGUI;
}

int ConvertSDLScancodeToStreamScancode(SDL_Scancode eScancode)
{
	return int(eScancode);
}

EStreamMouseButton ConvertSDLButtonToStreamButton(uint8 unButton)
{
	(void)unButton;
	return k_EStreamMouseButtonLeft;
}

void CStreamPlayer::SetMouseScale(float flScale)
{
	(void)flScale;
}

void CStreamPlayer::UpdateInput()
{
}

bool CStreamPlayer::BHandleEvent(const SDL_Event &event)
{
	(void)event;
	return false;
}

bool CStreamPlayer::BHandleDebugButtons(uint32 unPreviousButtons, uint32 unButtons)
{
	(void)unPreviousButtons;
	(void)unButtons;
	return false;
}

void CStreamPlayer::ToggleStatsDisplay()
{
}

void CStreamPlayer::TriggerDebugDump()
{
}

void CStreamPlayer::QueueMouseMotion(float flX, float flY, int nDX, int nDY)
{
	(void)flX;
	(void)flY;
	(void)nDX;
	(void)nDY;
}

void CStreamPlayer::SendPendingMouseMotion()
{
}

void CStreamPlayer::WarpMouse(int nX, int nY)
{
	(void)nX;
	(void)nY;
}

void CStreamPlayer::HandleFingerDown(int64 nFingerID, float flX, float flY)
{
	(void)nFingerID;
	(void)flX;
	(void)flY;
}

void CStreamPlayer::HandleFingerUp(int64 nFingerID, float flX, float flY)
{
	(void)nFingerID;
	(void)flX;
	(void)flY;
}

void CStreamPlayer::HandleFingerMotion(int64 nFingerID, float flX, float flY)
{
	(void)nFingerID;
	(void)flX;
	(void)flY;
}

void CStreamPlayer::UpdateTouchActionState(bool bForce)
{
	(void)bForce;
}
