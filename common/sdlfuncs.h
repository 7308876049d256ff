/*
 * Declares one object per SDL function, each typed from SDL's own prototype, so calls through the
 * sdl namespace keep SDL's parameter and return types. The SDL header is needed for types,
 * constants and macros; calling a function by its global name instead would bring the link-time
 * import back. The objects are constructed in a single source file, and C++ does not fix the order
 * between files, so static constructors elsewhere must not rely on them.
 */
#pragma once
// The SDL functions that the SDL-made HID devices call, bound at run time from
// "libSDL2-2.0.so.0" rather than through link-time imports. All are required.
#include "common/dynamicfunctions.h"

#include <SDL2/SDL.h>

// The versioned runtime name, which is present on systems that lack the development package's
// plain libSDL2.so link.
#define PONTIS_SDL_LIBRARY "libSDL2-2.0.so.0"

// The one list that all the functions below share; it is defined ahead of them so that it exists
// when they register.
extern CDynamicFunctionListUnloadOnDestruct sdlFuncs;

// Called as sdl::SDL_Name(...); registered in this order, so the chain runs backwards.
namespace sdl
{
// The object has the same name as the SDL function and differs only by namespace. A
// using-directive for sdl would therefore make unqualified calls ambiguous; write the sdl::
// prefix.
extern CDynamicFunc<decltype(&::SDL_AddEventWatch)> SDL_AddEventWatch;
extern CDynamicFunc<decltype(&::SDL_DelEventWatch)> SDL_DelEventWatch;
extern CDynamicFunc<decltype(&::SDL_GameControllerClose)> SDL_GameControllerClose;
extern CDynamicFunc<decltype(&::SDL_GameControllerGetAttached)> SDL_GameControllerGetAttached;
extern CDynamicFunc<decltype(&::SDL_GameControllerGetJoystick)> SDL_GameControllerGetJoystick;
extern CDynamicFunc<decltype(&::SDL_GameControllerName)> SDL_GameControllerName;
extern CDynamicFunc<decltype(&::SDL_GameControllerNameForIndex)> SDL_GameControllerNameForIndex;
extern CDynamicFunc<decltype(&::SDL_GameControllerOpen)> SDL_GameControllerOpen;
extern CDynamicFunc<decltype(&::SDL_HapticClose)> SDL_HapticClose;
extern CDynamicFunc<decltype(&::SDL_HapticNewEffect)> SDL_HapticNewEffect;
extern CDynamicFunc<decltype(&::SDL_HapticOpenFromJoystick)> SDL_HapticOpenFromJoystick;
extern CDynamicFunc<decltype(&::SDL_HapticQuery)> SDL_HapticQuery;
extern CDynamicFunc<decltype(&::SDL_HapticRunEffect)> SDL_HapticRunEffect;
extern CDynamicFunc<decltype(&::SDL_HapticStopEffect)> SDL_HapticStopEffect;
extern CDynamicFunc<decltype(&::SDL_HapticUpdateEffect)> SDL_HapticUpdateEffect;
extern CDynamicFunc<decltype(&::SDL_InitSubSystem)> SDL_InitSubSystem;
extern CDynamicFunc<decltype(&::SDL_IsGameController)> SDL_IsGameController;
extern CDynamicFunc<decltype(&::SDL_JoystickClose)> SDL_JoystickClose;
extern CDynamicFunc<decltype(&::SDL_JoystickGetAttached)> SDL_JoystickGetAttached;
extern CDynamicFunc<decltype(&::SDL_JoystickGetDeviceProduct)> SDL_JoystickGetDeviceProduct;
extern CDynamicFunc<decltype(&::SDL_JoystickGetDeviceProductVersion)> SDL_JoystickGetDeviceProductVersion;
extern CDynamicFunc<decltype(&::SDL_JoystickGetDeviceVendor)> SDL_JoystickGetDeviceVendor;
extern CDynamicFunc<decltype(&::SDL_JoystickGetDeviceInstanceID)> SDL_JoystickGetDeviceInstanceID;
extern CDynamicFunc<decltype(&::SDL_JoystickInstanceID)> SDL_JoystickInstanceID;
extern CDynamicFunc<decltype(&::SDL_JoystickName)> SDL_JoystickName;
extern CDynamicFunc<decltype(&::SDL_JoystickNameForIndex)> SDL_JoystickNameForIndex;
extern CDynamicFunc<decltype(&::SDL_JoystickNumAxes)> SDL_JoystickNumAxes;
extern CDynamicFunc<decltype(&::SDL_JoystickNumButtons)> SDL_JoystickNumButtons;
extern CDynamicFunc<decltype(&::SDL_JoystickNumHats)> SDL_JoystickNumHats;
extern CDynamicFunc<decltype(&::SDL_JoystickOpen)> SDL_JoystickOpen;
extern CDynamicFunc<decltype(&::SDL_JoystickUpdate)> SDL_JoystickUpdate;
extern CDynamicFunc<decltype(&::SDL_NumJoysticks)> SDL_NumJoysticks;
extern CDynamicFunc<decltype(&::SDL_QuitSubSystem)> SDL_QuitSubSystem;
extern CDynamicFunc<decltype(&::SDL_JoystickCurrentPowerLevel)> SDL_JoystickCurrentPowerLevel;
extern CDynamicFunc<decltype(&::SDL_GameControllerGetStringForButton)> SDL_GameControllerGetStringForButton;
extern CDynamicFunc<decltype(&::SDL_GetError)> SDL_GetError;
extern CDynamicFunc<decltype(&::SDL_JoystickGetGUID)> SDL_JoystickGetGUID;
} // namespace sdl

// Every function of the table, in registration order; for checks of the chain.
constexpr int k_cSDLFunctions = 37;
// The count is written by hand and has to rise with each function added. Entry i is the function
// registered as number i + 1, so a walk of the chain, which starts at the newest, should be
// compared from entry 36 down to 0.
extern IDynamicFunction *const g_rgSDLFunctions[k_cSDLFunctions];
