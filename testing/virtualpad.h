#pragma once
// A virtual SDL game controller for tests and benchmarks: attached on construction (its
// instance id stays -1 when SDL refuses), detached on destruction. It records the rumble
// SDL asks of it, and can refuse rumble. SDL's joystick sub-system must be running.
#include <SDL2/SDL.h>

#include <cstdint>

class CVirtualPad
{
public:
	explicit CVirtualPad(uint16_t unVendor = 0x1234, uint16_t unProduct = 0x5678, bool bRumble = true,
	                     const char *pszName = "Test Pad")
	{
		SDL_VirtualJoystickDesc desc;
		SDL_zero(desc);
		desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
		desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
		desc.naxes = SDL_CONTROLLER_AXIS_MAX;
		desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
		desc.vendor_id = unVendor;
		desc.product_id = unProduct;
		desc.name = pszName;
		desc.userdata = this;
		if (bRumble)
			desc.Rumble = &CVirtualPad::OnRumble;
		const int iIndex = SDL_JoystickAttachVirtualEx(&desc);
		if (iIndex >= 0)
			m_nInstance = SDL_JoystickGetDeviceInstanceID(iIndex);
	}
	~CVirtualPad() { Detach(); }
	CVirtualPad(const CVirtualPad &) = delete;
	CVirtualPad &operator=(const CVirtualPad &) = delete;

	void Detach()
	{
		if (m_nInstance < 0)
			return;
		for (int i = 0; i < SDL_NumJoysticks(); ++i)
		{
			if (SDL_JoystickGetDeviceInstanceID(i) == m_nInstance)
			{
				SDL_JoystickDetachVirtual(i);
				break;
			}
		}
	}

	SDL_JoystickID m_nInstance = -1;
	int m_nRumbleCalls = 0;
	uint16_t m_unLow = 0;
	uint16_t m_unHigh = 0;
	int m_nRumbleResult = 0;

private:
	static int SDLCALL OnRumble(void *pUserData, Uint16 unLow, Uint16 unHigh)
	{
		CVirtualPad *pPad = static_cast<CVirtualPad *>(pUserData);
		++pPad->m_nRumbleCalls;
		pPad->m_unLow = unLow;
		pPad->m_unHigh = unHigh;
		return pPad->m_nRumbleResult;
	}
};
