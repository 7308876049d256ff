#pragma once
// Event hooks: administrator commands run on device and client events. This build does not
// run them yet: a configured decision hook refuses, a configured device hook fails, so a
// setting meant to restrict never opens anything up.
#include <cstdint>

enum
{
	HOOK_NONE = 0,
	HOOK_RAN = 1,
	HOOK_FAILED = 2,
	HOOK_CONTINUE = 3,
};

struct HookVariable
{
	const char *name;
	const char *value;
};

// A device event hook (onBind, onUnbind, ...): HOOK_NONE when no command is configured.
int DeviceManager_runHook(const char *hook, uint16_t vendorId, uint16_t productId, const char *devicePath,
	uint32_t address, const uint8_t *descriptors, const HookVariable *extra, int extraCount);
// Decision hooks: 1 authorized, 2 unauthorized, 3 password required, 0 failure.
int DeviceManager_runClientAuthorization(uint32_t address, uint16_t connectionId);
// 1 allowed, 0 refused.
int DeviceManager_runDeviceKick(uint16_t bindingId, uint16_t kickerConnectionId);
int DeviceManager_runClientDeauthorization(uint32_t address, uint16_t connectionId);
int DeviceManager_runDeviceIgnore(uint16_t connectionId, uint16_t vendorId, uint16_t productId);
// 1 the command accepted the new name, 0 it did not.
int DeviceManager_runServerRename(const char *newName);
