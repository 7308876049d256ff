#include "usbserver/hooks.h"

#include "usbserver/config.h"
#include "usbserver/log.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace
{
bool isSet(const char *key)
{
	char *value = Config_getString(key, nullptr, false);
	bool set = value != nullptr;
	free(value);
	return set;
}

void logUnavailable(const char *key)
{
	Log_print(KMUSB_LOG_WARNING, "Warning, hook %s is configured but hooks are not run by this build", key);
}
} // namespace

int DeviceManager_runHook(const char *hook, uint16_t vendorId, uint16_t productId, const char *, uint32_t,
	const uint8_t *, const HookVariable *, int)
{
	char vendorKey[96];
	char productKey[96];
	snprintf(vendorKey, sizeof(vendorKey), "%s.%04x", hook, vendorId);
	snprintf(productKey, sizeof(productKey), "%s.%04x.%04x", hook, vendorId, productId);
	const char *keys[] = {productKey, vendorKey, hook};
	for (const char *key : keys)
	{
		if (isSet(key))
		{
			logUnavailable(key);
			return HOOK_FAILED;
		}
	}
	return HOOK_NONE;
}

int DeviceManager_runClientAuthorization(uint32_t, uint16_t)
{
	logUnavailable("ClientAuthorization");
	return 0;
}

int DeviceManager_runDeviceKick(uint16_t, uint16_t)
{
	logUnavailable("OnDeviceKick");
	return 0;
}

int DeviceManager_runClientDeauthorization(uint32_t, uint16_t)
{
	logUnavailable("ClientDeauthorization");
	return 0;
}

int DeviceManager_runDeviceIgnore(uint16_t, uint16_t, uint16_t)
{
	logUnavailable("OnDeviceIgnore");
	return 0;
}

int DeviceManager_runServerRename(const char *)
{
	logUnavailable("OnServerRename");
	return 0;
}
