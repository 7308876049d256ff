#pragma once
// The one-value sound settings files under "/mnt/config/system/".
#include <string>
#include <vector>

namespace pnaudio {

constexpr const char *k_pszSoundDevicePreferencesPath = "/mnt/config/system/sound_device_preferences.txt";
constexpr const char *k_pszAudioDriverPath = "/mnt/config/system/audio_driver.txt";

// First line of a settings file (at most 127 characters, line end kept); false when the file
// is missing or has no line.
bool BReadSettingsLine(const char *pszDevicePath, std::string &sLine);

// "speaker_configuration.txt": its number, 0 when missing or not a number.
int ReadSpeakerConfiguration();
// "volume.txt": 0..100, 100 when missing.
int ReadVolume();
// Driver setting from pszDevicePath: "automatic" when missing, "pulseaudio" taken as "alsa".
std::string ReadAudioDriver(const char *pszDevicePath);
// "enable_microphone.txt", read once per process.
bool BIsMicrophoneEnabled();
// Tests: forget what was read, so the next question reads the file again.
void ResetMicrophoneSetting();
// Device names, one per line, empty lines skipped. A missing file leaves the list as it is;
// one that cannot be read (an empty one included) is logged and leaves the list empty.
void LoadSoundDevicePreferences(const char *pszDevicePath, std::vector<std::string> &list);

} // namespace pnaudio
