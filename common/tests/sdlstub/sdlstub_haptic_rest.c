/* The rest of the SDL table's names for the haptic test library; never called. Kept apart
 * from the haptic half, which needs the SDL headers that declare these names. */

#define STUB(name) \
	void name(void); \
	void name(void) {}

STUB(SDL_AddEventWatch)
STUB(SDL_DelEventWatch)
STUB(SDL_GameControllerClose)
STUB(SDL_GameControllerGetAttached)
STUB(SDL_GameControllerGetJoystick)
STUB(SDL_GameControllerName)
STUB(SDL_GameControllerNameForIndex)
STUB(SDL_GameControllerOpen)
STUB(SDL_InitSubSystem)
STUB(SDL_IsGameController)
STUB(SDL_JoystickClose)
STUB(SDL_JoystickGetAttached)
STUB(SDL_JoystickGetDeviceProduct)
STUB(SDL_JoystickGetDeviceProductVersion)
STUB(SDL_JoystickGetDeviceVendor)
STUB(SDL_JoystickGetDeviceInstanceID)
STUB(SDL_JoystickInstanceID)
STUB(SDL_JoystickName)
STUB(SDL_JoystickNameForIndex)
STUB(SDL_JoystickNumAxes)
STUB(SDL_JoystickNumButtons)
STUB(SDL_JoystickNumHats)
STUB(SDL_JoystickOpen)
STUB(SDL_JoystickUpdate)
STUB(SDL_NumJoysticks)
STUB(SDL_QuitSubSystem)
STUB(SDL_JoystickCurrentPowerLevel)
STUB(SDL_GameControllerGetStringForButton)
STUB(SDL_GetError)
STUB(SDL_JoystickGetGUID)
