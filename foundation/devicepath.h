#pragma once
// Fixed absolute device paths ("/mnt/config/system/...", "/dev/...", "/tmp/castview.log")
// are resolved through here, so that PONTIS_ROOT can move them under a test folder.
#include <string>

// Returns PONTIS_ROOT (empty when unset) followed by the absolute path.
std::string DevicePath(const char *pszAbsolutePath);
