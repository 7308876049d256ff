/*
 * Defines the callable objects that stand in for SDL's functions, so that using them needs no
 * link-time import of SDL. During static construction each object registers with sdlFuncs under
 * the name of the symbol it is for. Within this file construction runs from top to bottom, so the
 * list must stay above the functions; destruction runs the other way and reaches the list last.
 * The table at the end names the same objects again in the same order. A new function needs a
 * definition here, an extern in the header, a table entry and a higher k_cSDLFunctions.
 */
#include "common/sdlfuncs.h"

// The list first: the functions register with it as they are constructed.
CDynamicFunctionListUnloadOnDestruct sdlFuncs;

namespace sdl
{
// decltype takes the signature from the SDL header without using the function, so no import
// arises. The leading :: is needed because inside this namespace the bare name means the object
// itself. The compiler checks the type but not the string, so a misspelt name goes unnoticed until
// run time.
CDynamicFunc<decltype(&::SDL_AddEventWatch)> SDL_AddEventWatch(sdlFuncs, "SDL_AddEventWatch", false);
CDynamicFunc<decltype(&::SDL_DelEventWatch)> SDL_DelEventWatch(sdlFuncs, "SDL_DelEventWatch", false);
CDynamicFunc<decltype(&::SDL_GameControllerClose)> SDL_GameControllerClose(sdlFuncs, "SDL_GameControllerClose", false);
CDynamicFunc<decltype(&::SDL_GameControllerGetAttached)> SDL_GameControllerGetAttached(sdlFuncs, "SDL_GameControllerGetAttached", false);
// The joystick obtained this way belongs to the game controller and goes with it;
// SDL_JoystickClose is for joysticks from SDL_JoystickOpen.
CDynamicFunc<decltype(&::SDL_GameControllerGetJoystick)> SDL_GameControllerGetJoystick(sdlFuncs, "SDL_GameControllerGetJoystick", false);
CDynamicFunc<decltype(&::SDL_GameControllerName)> SDL_GameControllerName(sdlFuncs, "SDL_GameControllerName", false);
CDynamicFunc<decltype(&::SDL_GameControllerNameForIndex)> SDL_GameControllerNameForIndex(sdlFuncs, "SDL_GameControllerNameForIndex", false);
CDynamicFunc<decltype(&::SDL_GameControllerOpen)> SDL_GameControllerOpen(sdlFuncs, "SDL_GameControllerOpen", false);
CDynamicFunc<decltype(&::SDL_HapticClose)> SDL_HapticClose(sdlFuncs, "SDL_HapticClose", false);
// Returns the effect id that the run, stop and update calls take, together with the same haptic
// device.
CDynamicFunc<decltype(&::SDL_HapticNewEffect)> SDL_HapticNewEffect(sdlFuncs, "SDL_HapticNewEffect", false);
CDynamicFunc<decltype(&::SDL_HapticOpenFromJoystick)> SDL_HapticOpenFromJoystick(sdlFuncs, "SDL_HapticOpenFromJoystick", false);
CDynamicFunc<decltype(&::SDL_HapticQuery)> SDL_HapticQuery(sdlFuncs, "SDL_HapticQuery", false);
CDynamicFunc<decltype(&::SDL_HapticRunEffect)> SDL_HapticRunEffect(sdlFuncs, "SDL_HapticRunEffect", false);
CDynamicFunc<decltype(&::SDL_HapticStopEffect)> SDL_HapticStopEffect(sdlFuncs, "SDL_HapticStopEffect", false);
CDynamicFunc<decltype(&::SDL_HapticUpdateEffect)> SDL_HapticUpdateEffect(sdlFuncs, "SDL_HapticUpdateEffect", false);
// SDL counts the starts of a subsystem, so each successful call needs its own SDL_QuitSubSystem.
CDynamicFunc<decltype(&::SDL_InitSubSystem)> SDL_InitSubSystem(sdlFuncs, "SDL_InitSubSystem", false);
CDynamicFunc<decltype(&::SDL_IsGameController)> SDL_IsGameController(sdlFuncs, "SDL_IsGameController", false);
CDynamicFunc<decltype(&::SDL_JoystickClose)> SDL_JoystickClose(sdlFuncs, "SDL_JoystickClose", false);
CDynamicFunc<decltype(&::SDL_JoystickGetAttached)> SDL_JoystickGetAttached(sdlFuncs, "SDL_JoystickGetAttached", false);
// The GetDevice calls take a device index and work before the joystick is opened. An index can
// shift as devices come and go, while an instance id stays with its device for as long as it is
// connected.
CDynamicFunc<decltype(&::SDL_JoystickGetDeviceProduct)> SDL_JoystickGetDeviceProduct(sdlFuncs, "SDL_JoystickGetDeviceProduct", false);
CDynamicFunc<decltype(&::SDL_JoystickGetDeviceProductVersion)> SDL_JoystickGetDeviceProductVersion(sdlFuncs, "SDL_JoystickGetDeviceProductVersion", false);
CDynamicFunc<decltype(&::SDL_JoystickGetDeviceVendor)> SDL_JoystickGetDeviceVendor(sdlFuncs, "SDL_JoystickGetDeviceVendor", false);
CDynamicFunc<decltype(&::SDL_JoystickGetDeviceInstanceID)> SDL_JoystickGetDeviceInstanceID(sdlFuncs, "SDL_JoystickGetDeviceInstanceID", false);
// Takes an open joystick, where SDL_JoystickGetDeviceInstanceID takes an index; both give the same
// id for the same connected device.
CDynamicFunc<decltype(&::SDL_JoystickInstanceID)> SDL_JoystickInstanceID(sdlFuncs, "SDL_JoystickInstanceID", false);
CDynamicFunc<decltype(&::SDL_JoystickName)> SDL_JoystickName(sdlFuncs, "SDL_JoystickName", false);
CDynamicFunc<decltype(&::SDL_JoystickNameForIndex)> SDL_JoystickNameForIndex(sdlFuncs, "SDL_JoystickNameForIndex", false);
CDynamicFunc<decltype(&::SDL_JoystickNumAxes)> SDL_JoystickNumAxes(sdlFuncs, "SDL_JoystickNumAxes", false);
CDynamicFunc<decltype(&::SDL_JoystickNumButtons)> SDL_JoystickNumButtons(sdlFuncs, "SDL_JoystickNumButtons", false);
CDynamicFunc<decltype(&::SDL_JoystickNumHats)> SDL_JoystickNumHats(sdlFuncs, "SDL_JoystickNumHats", false);
CDynamicFunc<decltype(&::SDL_JoystickOpen)> SDL_JoystickOpen(sdlFuncs, "SDL_JoystickOpen", false);
CDynamicFunc<decltype(&::SDL_JoystickUpdate)> SDL_JoystickUpdate(sdlFuncs, "SDL_JoystickUpdate", false);
CDynamicFunc<decltype(&::SDL_NumJoysticks)> SDL_NumJoysticks(sdlFuncs, "SDL_NumJoysticks", false);
CDynamicFunc<decltype(&::SDL_QuitSubSystem)> SDL_QuitSubSystem(sdlFuncs, "SDL_QuitSubSystem", false);
CDynamicFunc<decltype(&::SDL_JoystickCurrentPowerLevel)> SDL_JoystickCurrentPowerLevel(sdlFuncs, "SDL_JoystickCurrentPowerLevel", false);
CDynamicFunc<decltype(&::SDL_GameControllerGetStringForButton)> SDL_GameControllerGetStringForButton(sdlFuncs, "SDL_GameControllerGetStringForButton", false);
CDynamicFunc<decltype(&::SDL_GetError)> SDL_GetError(sdlFuncs, "SDL_GetError", false);
CDynamicFunc<decltype(&::SDL_JoystickGetGUID)> SDL_JoystickGetGUID(sdlFuncs, "SDL_JoystickGetGUID", false);
} // namespace sdl

// Entry 0 is SDL_AddEventWatch and entry 36 is SDL_JoystickGetGUID, 37 in all. Too many entries
// fail to compile, but too few leave null pointers at the end without an error. The header's
// extern declaration must be seen first, since a const array would otherwise be private to this
// file.
IDynamicFunction *const g_rgSDLFunctions[k_cSDLFunctions] = {
	&sdl::SDL_AddEventWatch,
	&sdl::SDL_DelEventWatch,
	&sdl::SDL_GameControllerClose,
	&sdl::SDL_GameControllerGetAttached,
	&sdl::SDL_GameControllerGetJoystick,
	&sdl::SDL_GameControllerName,
	&sdl::SDL_GameControllerNameForIndex,
	&sdl::SDL_GameControllerOpen,
	&sdl::SDL_HapticClose,
	&sdl::SDL_HapticNewEffect,
	&sdl::SDL_HapticOpenFromJoystick,
	&sdl::SDL_HapticQuery,
	&sdl::SDL_HapticRunEffect,
	&sdl::SDL_HapticStopEffect,
	&sdl::SDL_HapticUpdateEffect,
	&sdl::SDL_InitSubSystem,
	&sdl::SDL_IsGameController,
	&sdl::SDL_JoystickClose,
	&sdl::SDL_JoystickGetAttached,
	&sdl::SDL_JoystickGetDeviceProduct,
	&sdl::SDL_JoystickGetDeviceProductVersion,
	&sdl::SDL_JoystickGetDeviceVendor,
	&sdl::SDL_JoystickGetDeviceInstanceID,
	&sdl::SDL_JoystickInstanceID,
	&sdl::SDL_JoystickName,
	&sdl::SDL_JoystickNameForIndex,
	&sdl::SDL_JoystickNumAxes,
	&sdl::SDL_JoystickNumButtons,
	&sdl::SDL_JoystickNumHats,
	&sdl::SDL_JoystickOpen,
	&sdl::SDL_JoystickUpdate,
	&sdl::SDL_NumJoysticks,
	&sdl::SDL_QuitSubSystem,
	&sdl::SDL_JoystickCurrentPowerLevel,
	&sdl::SDL_GameControllerGetStringForButton,
	&sdl::SDL_GetError,
	&sdl::SDL_JoystickGetGUID,
};
