// The player's input pass: SDL events to the session's input messages, the gamepad
// manager, the periodic work of the other services, and the debug keys and buttons.
#include "streaming/client/castviewplayer.h"

#include "foundation/dbg.h"
#include "foundation/utlbuffer.h"
#include "streaming/common/streamclock.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Local mouse motion counts as recent for this long.
uint32 LocalMouseMotionTimeout()
{
	static const uint32 s_unTimeout = GetStreamTimestampFromMS(200);
	return s_unTimeout;
}

// Larger outputs are not read back for the debug dump.
constexpr int64 k_nMaxDumpPixels = 0x1FC00000;

// Lock keys are states, not held modifiers.
constexpr uint16 k_unLockModifiers = KMOD_NUM | KMOD_CAPS | KMOD_SCROLL;

// RGBA rows of width * 4 bytes to a PNG file image appended to pBuf; nothing on failure.
void AppendPNG(const uint8 *pPixels, int nWidth, int nHeight, CUtlBuffer *pBuf)
{
	png_image image;
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	image.width = png_uint_32(nWidth);
	image.height = png_uint_32(nHeight);
	image.format = PNG_FORMAT_RGBA;
	const png_int_32 nStride = png_int_32(nWidth) * 4;
	png_alloc_size_t cubPNG = 0;
	if (!png_image_write_to_memory(&image, nullptr, &cubPNG, 0, pPixels, nStride, nullptr) || cubPNG == 0 ||
	    cubPNG > png_alloc_size_t(INT32_MAX))
	{
		Warning("Debug dump: PNG encoding failed: %s\n", image.message);
		png_image_free(&image);
		return;
	}
	void *pPNG = malloc(cubPNG);
	if (pPNG && png_image_write_to_memory(&image, pPNG, &cubPNG, 0, pPixels, nStride, nullptr))
		pBuf->Put(pPNG, int32(cubPNG));
	else
		Warning("Debug dump: PNG encoding failed: %s\n", image.message);
	free(pPNG);
	png_image_free(&image);
}
} // namespace

bool BIsModifierScancode(SDL_Scancode eScancode)
{
	return eScancode >= SDL_SCANCODE_LCTRL && eScancode <= SDL_SCANCODE_RGUI;
}

// SDL scancodes are USB HID usage ids, which is what the host expects.
int ConvertSDLScancodeToStreamScancode(SDL_Scancode eScancode) { return int(eScancode); }

EStreamMouseButton ConvertSDLButtonToStreamButton(uint8 unButton)
{
	switch (unButton)
	{
	case SDL_BUTTON_LEFT:
		return k_EStreamMouseButtonLeft;
	case SDL_BUTTON_MIDDLE:
		return k_EStreamMouseButtonMiddle;
	case SDL_BUTTON_RIGHT:
		return k_EStreamMouseButtonRight;
	case SDL_BUTTON_X1:
		return k_EStreamMouseButtonX1;
	case SDL_BUTTON_X2:
		return k_EStreamMouseButtonX2;
	default:
		return (unButton & 1) ? k_EStreamMouseButtonX2 : k_EStreamMouseButtonX1;
	}
}

void CStreamPlayer::UpdateInput()
{
	const uint32 unNow = GetStreamTimestamp();
	if (StreamTimestampIsOlder(unNow, m_unNextInputTime))
		return;
	m_unNextInputTime = unNow + INPUT_IDLE_UPDATE_INTERVAL;

	SDL_Event event;
	while (SDL_PollEvent(&event))
		BHandleEvent(event);

	UpdateTouchActionState(false);
	SendPendingMouseMotion();
	m_GamepadManager.SendPendingAxisEvents();

	if (m_pSession->GetNegotiatedConfig().enable_remote_hid())
	{
		if (!StreamTimestampIsOlder(unNow, m_unNextHIDDeviceInfoTime))
		{
			UpdateHIDDeviceInfo();
			m_unNextHIDDeviceInfoTime = unNow + KORVA_CONTROLLER_DISCOVER_INTERVAL;
		}
		if (!StreamTimestampIsOlder(unNow, m_unNextHIDReportTime))
		{
			UpdateHIDDeviceReports();
			m_unNextHIDReportTime = unNow + KORVA_CONTROLLER_UPDATE_INTERVAL;
		}
	}

	if (!StreamTimestampIsOlder(unNow, m_unNextKalimoCheckTime))
	{
		m_KalimoManager.CheckDevices();
		m_unNextKalimoCheckTime = unNow + KALIMO_CHECK_INTERVAL;
	}

	if (m_LatencyTest.BHasDevice())
		m_LatencyTest.OnThink();

	m_PowerManager.ProcessMessages();

	m_bMouseWarped = false;
	m_nWarpEventsToSkip = 0;

	// Debug combinations ask for the disconnect here, after every event of the pass: the
	// stream's stop frees gamepads and devices that their handlers were still using.
	if (m_bDisconnectPending)
	{
		m_bDisconnectPending = false;
		m_pSession->Disconnect();
	}
}

bool CStreamPlayer::BHandleEvent(const SDL_Event &event)
{
	const uint32 unNow = GetStreamTimestamp();
	switch (event.type)
	{
	case SDL_QUIT:
		// The first close asks the host to quit; a second one before any plain input leaves.
		if (m_bQuitRequested)
		{
			m_pSession->Disconnect();
		}
		else
		{
			m_pSession->SendQuitRequest();
			m_bQuitRequested = true;
		}
		return true;

	case SDL_APP_WILLENTERBACKGROUND:
		m_pSession->Pause();
		return true;
	case SDL_APP_DIDENTERBACKGROUND:
	case SDL_APP_WILLENTERFOREGROUND:
		return true;
	case SDL_APP_DIDENTERFOREGROUND:
		m_pSession->Resume();
		return true;

	case SDL_WINDOWEVENT:
		switch (event.window.event)
		{
		case SDL_WINDOWEVENT_SIZE_CHANGED:
			OnSizeChanged();
			break;
		case SDL_WINDOWEVENT_MINIMIZED:
			m_bMinimized = true;
			break;
		case SDL_WINDOWEVENT_RESTORED:
			m_bMinimized = false;
			break;
		case SDL_WINDOWEVENT_FOCUS_GAINED:
			m_bHasFocus = true;
			break;
		case SDL_WINDOWEVENT_FOCUS_LOST:
			m_bHasFocus = false;
			break;
		default:
			break;
		}
		return true;

	case SDL_KEYDOWN:
	case SDL_KEYUP:
	{
		const SDL_Scancode eScancode = event.key.keysym.scancode;
		const bool bDown = event.type == SDL_KEYDOWN;
		if (m_bStatsEnabled)
		{
			if (eScancode == SDL_SCANCODE_F6)
			{
				if (!bDown)
					ToggleStatsDisplay();
				return true;
			}
			if (m_bShowStats && eScancode == SDL_SCANCODE_F8)
			{
				if (!bDown)
					TriggerDebugDump();
				return true;
			}
		}
		if (m_bSpectatorMode && eScancode == SDL_SCANCODE_ESCAPE && !bDown)
		{
			m_bDisconnectPending = true;
			return true;
		}
		if (m_bQuitRequested && bDown && !BIsModifierScancode(eScancode) &&
		    (event.key.keysym.mod & ~k_unLockModifiers) == 0)
			m_bQuitRequested = false;
		const int nScancode = ConvertSDLScancodeToStreamScancode(eScancode);
		if (bDown)
			m_pSession->SendKeyDown(unNow, nScancode);
		else
			m_pSession->SendKeyUp(unNow, nScancode);
		return true;
	}

	case SDL_MOUSEMOTION:
		if (m_pWindow)
		{
			if (m_bMouseWarped)
			{
				// The pointer was moved by us during this pass: the first events are its echo.
				if (m_nWarpEventsToSkip > 0)
				{
					--m_nWarpEventsToSkip;
				}
				else
				{
					m_bLocalMouseMotion = true;
					m_unLocalMouseMotionTime = unNow;
				}
			}
			else
			{
				float flX, flY;
				ConvertScreenToVideo(event.motion.x, event.motion.y, &flX, &flY);
				QueueMouseMotion(flX, flY, event.motion.xrel, event.motion.yrel);
			}
		}
		return true;

	case SDL_MOUSEBUTTONDOWN:
		m_bQuitRequested = false;
		if (m_pWindow)
		{
			SendPendingMouseMotion();
			m_pSession->SendMouseDown(unNow, ConvertSDLButtonToStreamButton(event.button.button));
		}
		return true;

	case SDL_MOUSEBUTTONUP:
		if (m_pWindow)
		{
			SendPendingMouseMotion();
			m_pSession->SendMouseUp(unNow, ConvertSDLButtonToStreamButton(event.button.button));
		}
		return true;

	case SDL_MOUSEWHEEL:
		if (m_pWindow)
		{
			SendPendingMouseMotion();
			if (event.wheel.y > 0)
				m_pSession->SendMouseWheel(unNow, k_EStreamMouseWheelUp);
			else if (event.wheel.y < 0)
				m_pSession->SendMouseWheel(unNow, k_EStreamMouseWheelDown);
			if (event.wheel.x > 0)
				m_pSession->SendMouseWheel(unNow, k_EStreamMouseWheelRight);
			else if (event.wheel.x < 0)
				m_pSession->SendMouseWheel(unNow, k_EStreamMouseWheelLeft);
		}
		return true;

	case SDL_JOYDEVICEADDED:
	case SDL_JOYDEVICEREMOVED:
		m_GamepadManager.ScanForGamepads();
		return true;

	case SDL_CONTROLLERAXISMOTION:
		m_GamepadManager.QueueGamepadAxisEvent(event.caxis);
		return true;

	case SDL_CONTROLLERBUTTONDOWN:
	case SDL_CONTROLLERBUTTONUP:
		// Axis moves made before the button reach the host before it.
		m_GamepadManager.SendPendingAxisEvents();
		m_GamepadManager.SendGamepadButtonEvent(event.cbutton);
		return true;

	case SDL_FINGERDOWN:
		HandleFingerDown(int64(event.tfinger.fingerId), event.tfinger.x, event.tfinger.y);
		return true;
	case SDL_FINGERUP:
		HandleFingerUp(int64(event.tfinger.fingerId), event.tfinger.x, event.tfinger.y);
		return true;
	case SDL_FINGERMOTION:
		HandleFingerMotion(int64(event.tfinger.fingerId), event.tfinger.x, event.tfinger.y);
		return true;

	case SDL_AUDIODEVICEADDED:
	case SDL_AUDIODEVICEREMOVED:
	{
		// Re-open an open device when a device of its kind comes, or when it goes itself.
		const bool bAdded = event.type == SDL_AUDIODEVICEADDED;
		if (event.adevice.iscapture)
		{
			if (m_nMicrophoneDevice != 0 && (bAdded || event.adevice.which == m_nMicrophoneDevice))
			{
				CloseMicrophone();
				OpenMicrophone();
			}
		}
		else if (m_nAudioDevice != 0 && (bAdded || event.adevice.which == m_nAudioDevice))
		{
			const EAudioFormat eFormat = m_eAudioFormat;
			const uint32 unFrequency = m_nAudioFrequency;
			const uint32 unChannels = m_nAudioChannels;
			CloseAudio();
			OpenAudio(eFormat, unFrequency, unChannels);
		}
		return false;
	}

	case SDL_RENDER_TARGETS_RESET:
		ResetStatsRendering();
		return true;

	case SDL_USEREVENT:
		m_pSession->Disconnect();
		return true;

	default:
		return false;
	}
}

bool CStreamPlayer::BHandleDebugButtons(uint32 unPreviousButtons, uint32 unButtons)
{
	const auto BReleased = [&](uint32 unButton) { return (unPreviousButtons & unButton) && !(unButtons & unButton); };

	if (m_bSpectatorMode && BReleased(k_EStreamGamepadInputB))
	{
		m_bDisconnectPending = true;
		return true;
	}
	if (!m_bStatsEnabled || !(unPreviousButtons & k_EStreamGamepadInputStart) || !(unButtons & k_EStreamGamepadInputStart))
		return false;
	if (BReleased(k_EStreamGamepadInputY))
		ToggleStatsDisplay();
	// In a remote-HID report pass the service's mutex is held: the dump (screen readback,
	// encoding, a message) is made once the pass has let it go.
	if (BReleased(k_EStreamGamepadInputX) && !m_HIDDebugButtons.BDeferDebugDump())
		TriggerDebugDump();
	// While Start is held every change of that controller stays here.
	return true;
}

void CStreamPlayer::ToggleStatsDisplay()
{
	m_bShowStats = !m_bShowStats;
	m_unLastStatsTicks = 0;
	ResetStatsRendering();
	m_pSession->SetSendFullFrameStats(m_bShowStats);
}

void CStreamPlayer::TriggerDebugDump()
{
	CUtlBuffer buf;
	if (m_pWindow && m_pRenderer)
	{
		// The renderer's own output is read: with the overlay plane it is the plane, not the
		// window, and a buffer sized by the window would not match the rows SDL writes.
		int nWidth = 0, nHeight = 0;
		if (SDL_GetRendererOutputSize(m_pRenderer, &nWidth, &nHeight) != 0)
		{
			nWidth = m_nOutputWidth;
			nHeight = m_nOutputHeight;
		}
		const int64 nPixels = int64(nWidth) * nHeight;
		uint8 *pPixels = nullptr;
		if (nWidth > 0 && nHeight > 0 && nPixels <= k_nMaxDumpPixels)
			pPixels = static_cast<uint8 *>(malloc(size_t(nPixels) * 4));
		const SDL_Rect rect = {0, 0, nWidth, nHeight};
		if (!pPixels)
			Warning("Debug dump: no screenshot of a %dx%d output\n", nWidth, nHeight);
		else if (SDL_RenderReadPixels(m_pRenderer, &rect, SDL_PIXELFORMAT_ABGR8888, pPixels, nWidth * 4) != 0)
			Warning("Debug dump: couldn't read the screen: %s\n", SDL_GetError());
		else
			AppendPNG(pPixels, nWidth, nHeight, &buf);
		free(pPixels);
	}
	m_pSession->TriggerDebugDump(&buf);
}

void CStreamPlayer::SetMouseScale(float flScale)
{
	char szScale[32];
	snprintf(szScale, sizeof(szScale), "%.2f", double(flScale));
	SDL_SetHint("SDL_MOUSE_NORMAL_SPEED_SCALE", szScale);
	SDL_SetHint("SDL_MOUSE_RELATIVE_SPEED_SCALE", szScale);
}

void CStreamPlayer::QueueMouseMotion(float flX, float flY, int nDX, int nDY)
{
	m_bMouseMotionPending = true;
	m_flPendingMouseX = flX;
	m_flPendingMouseY = flY;
	m_nPendingMouseDeltaX += nDX;
	m_nPendingMouseDeltaY += nDY;
}

void CStreamPlayer::SendPendingMouseMotion()
{
	const uint32 unNow = GetStreamTimestamp();
	if (m_bMouseMotionPending)
	{
		m_bLocalMouseMotion = true;
		m_unLocalMouseMotionTime = unNow;
		m_pSession->SendMouseMotion(unNow, m_flPendingMouseX, m_flPendingMouseY, m_nPendingMouseDeltaX,
		                            m_nPendingMouseDeltaY);
		m_bMouseMotionPending = false;
		m_nPendingMouseDeltaX = 0;
		m_nPendingMouseDeltaY = 0;
	}
	else if (m_bLocalMouseMotion && unNow - m_unLocalMouseMotionTime > LocalMouseMotionTimeout())
	{
		m_bLocalMouseMotion = false;
	}
}

void CStreamPlayer::WarpMouse(int nX, int nY)
{
	SDL_WarpMouseInWindow(m_pWindow, nX, nY);
	m_bMouseWarped = true;
	++m_nWarpEventsToSkip;
}

// Touch input is not used on this device.
void CStreamPlayer::HandleFingerDown(int64, float, float) {}
void CStreamPlayer::HandleFingerUp(int64, float, float) {}
void CStreamPlayer::HandleFingerMotion(int64, float, float) {}
void CStreamPlayer::UpdateTouchActionState(bool) {}
