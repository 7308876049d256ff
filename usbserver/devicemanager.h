#pragma once
// DeviceManager_: the managed devices and their bindings to connections.
bool DeviceManager_start();
void DeviceManager_stop();
