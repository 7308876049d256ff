#pragma once
// DeviceManager_: the managed devices and their bindings to connections.
#include <cstdint>

bool DeviceManager_start();
void DeviceManager_stop();
bool DeviceManager_isBound(uint32_t address);
void DeviceManager_bind(uint16_t connectionId, uint32_t address);
void DeviceManager_unbindRequest(uint16_t connectionId, uint32_t address);
void DeviceManager_unbindConnection(uint16_t connectionId);
void DeviceManager_sendAllDeviceInfo(uint16_t connectionId, const uint8_t *request);
