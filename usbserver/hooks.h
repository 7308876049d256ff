#pragma once
// Event hooks: administrator commands from the settings, run through the shell on the thread
// of their event, which they block until the command ends. Every substituted value reaches the
// shell as one single-quoted word; children inherit no descriptor beyond 0-2.
#include <cstdint>
#include <string>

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
// exitStatus (may be null) gets the command's exit status, or -1 when a signal ended it; it is
// left alone unless the result is HOOK_RAN from a shell command.
int DeviceManager_runHook(const char *hook, uint16_t vendorId, uint16_t productId, const char *devicePath,
	uint32_t address, const uint8_t *descriptors, const HookVariable *extra, int extraCount,
	int *exitStatus = nullptr);
int Usbfs_runHookCommand(const char *command, const char *key, const char *devicePath, uint32_t address,
	uint16_t vendorId, uint16_t productId, const uint8_t *descriptors, const HookVariable *extra, int extraCount,
	int *exitStatus);
// A "echo N > .../bConfigurationValue" or "cat .../bNumConfigurations > ..." command carried
// out through usbfs: HOOK_RAN or HOOK_FAILED.
int Usbfs_remapHookCommand(const char *command, uint32_t address, const uint8_t *descriptors);

// Replaces every variable in one pass (inserted text is not searched again), each value
// wrapped as one single-quoted shell word.
std::string Hooks_substitute(const char *command, const HookVariable *variables, int count);
// Runs "/bin/sh -c command" and waits: false when it could not start (errno set).
bool Hooks_runShell(const char *command, int *waitStatus);

// Decision hooks: 1 authorized, 2 unauthorized, 3 password required, 0 failure.
int DeviceManager_runClientAuthorization(uint32_t address, uint16_t connectionId);
// 1 allowed, 0 refused.
int DeviceManager_runDeviceKick(uint16_t bindingId, uint16_t kickerConnectionId);
void DeviceManager_runClientDeauthorization(uint32_t address, uint16_t connectionId);
int DeviceManager_runDeviceIgnore(uint16_t connectionId, uint16_t vendorId, uint16_t productId);
// Runs OnServerRename when set: true when the setting exists (the server then leaves
// ServerName alone).
bool DeviceManager_runServerRename(const char *newName);
