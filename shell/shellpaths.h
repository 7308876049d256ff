#pragma once
// The updater's fixed device paths. Each is resolved through DevicePath() so that
// PONTIS_ROOT moves it under a test folder. Texts that other programs read (the
// "/cache/recovery/" lines of the recovery command file, the zoneinfo link target) are
// not device paths and stay literal where they are written.
#include <QByteArray>
#include <QString>

// PONTIS_ROOT followed by the absolute path, as a QString.
QString ShellPath(const char *pszAbsolutePath);

// A one-value file: its first line (or the whole text), white space cut at both ends and
// ended at the first NUL. False when the file cannot be opened.
bool BReadValueFile(const QString &sPath, bool bFirstLineOnly, QByteArray *pText);
// Writes the whole text to a file made or emptied; false on any failure.
bool BWriteValueFile(const QString &sPath, const QByteArray &text);

// Settings folder: one small text file per setting.
inline constexpr const char k_szSystemConfigDirectory[] = "/mnt/config/system/";
// Downloaded packages, the failed-attempt counter and the recovery command file.
inline constexpr const char k_szSystemUpdateDirectory[] = "/mnt/scratch/recovery/";
inline constexpr const char k_szBuildProps[] = "/build.prop";
inline constexpr const char k_szLastUpdateCheckFile[] = "/tmp/last_update_check.txt";
inline constexpr const char k_szSilentUpdateSentinel[] = "/var/tmp/silent_update.txt";
inline constexpr const char k_szLaunchCommandFile[] = "/tmp/launch_cmdline.txt";
// Held (flock) by the running updater.
inline constexpr const char k_szUpdaterLockFile[] = "/run/pontis/updater.lock";
inline constexpr const char k_szFactorySettingDirectory[] = "/mnt/factory_setting/";
inline constexpr const char k_szLocaltime[] = "/etc/localtime";
inline constexpr const char k_szTemperatureEnable[] = "/sys/class/hwmon/hwmon0/tsen_enable";
inline constexpr const char k_szTemperature[] = "/sys/class/hwmon/hwmon0/tsen_temp";
