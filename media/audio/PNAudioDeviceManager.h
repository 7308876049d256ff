#pragma once
// Picks the SDL audio device (or HDMI), follows device hot-plug, sets the ALSA volume,
// queues output frames on the device and runs microphone capture on it.
//
// SDL posts device events on its own threads. The event watch only records them; the device
// switch they ask for runs on the caller's thread, at its next call of Init,
// IsOutputToHDMI, PutAudioData or GetQueuedAudioSamples, so the device fields belong to
// that thread alone. The capture callback reaches the input stream only under m_InputLock,
// which registering and unregistering a stream take too.
#include <SDL.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <cstdint>

class CPNAudioInputStream;

class CPNAudioDeviceManager
{
public:
	CPNAudioDeviceManager();
	~CPNAudioDeviceManager();
	CPNAudioDeviceManager(const CPNAudioDeviceManager &) = delete;
	CPNAudioDeviceManager &operator=(const CPNAudioDeviceManager &) = delete;

	void Init(uint32_t unSampleRate, uint32_t unChannels);
	bool IsOutputToHDMI();
	// Reorders 6-channel frames in place, then queues them on the output device.
	void PutAudioData(void *pData, uint32_t unBytes);
	int GetQueuedAudioSamples();
	void SetAudioInputStream(CPNAudioInputStream *pStream);
	// Unregisters the stream only if it is still the registered one.
	void RemoveAudioInputStream(CPNAudioInputStream *pStream);
	void OnAudioInput(const void *pData, int nBytes);
	void Close();

	// Device changes that SDL reported and that were not acted on yet.
	void ProcessDeviceEvents();

	const std::string &GetDriver() const { return m_sDriver; }
	int GetVolume() const { return m_nVolume; }
	const std::vector<std::string> &GetPreferredDevices() const { return m_PreferredDevices; }
	SDL_AudioDeviceID GetOutputDevice() const { return m_OutputDevice; }
	int32_t GetOutputIndex() const { return m_nOutputIndex; }
	SDL_AudioDeviceID GetCaptureDevice() const { return m_CaptureDevice; }

private:
	struct CDeviceEvent
	{
		bool m_bAdded;
		uint32_t m_unWhich; // device index when added, device id when removed
		bool m_bHasName;
		std::string m_sName;
	};

	// Closes the devices and stops SDL audio (the destructor).
	void Shutdown();
	static int FilterAudioDeviceEvents(void *pUser, SDL_Event *pEvent);
	static void sdl_audio_input_callback(void *pUser, Uint8 *pData, int nBytes);

	void AudioDeviceAdded(int nIndex, const char *pszName);
	void AudioDeviceRemoved();
	bool BOpenAudioDevice(const char *pszName, int nIndex);
	bool BOpenAudioDeviceAt(int nIndex);
	void ALSASetVolume();
	void NotifyInputChanged(int nChannels, int nFrequency);

	uint32_t m_unSampleRate = 0;
	uint32_t m_unChannels = 0;
	std::string m_sPreferencesPath;
	std::vector<std::string> m_PreferredDevices;
	SDL_AudioDeviceID m_OutputDevice = 0;
	int32_t m_nOutputIndex = -1;
	SDL_AudioDeviceID m_CaptureDevice = 0;
	int32_t m_nCaptureFrequency = 0;
	int32_t m_nCaptureChannels = 0;
	int32_t m_nVolume = 100;
	std::string m_sDriverPath;
	std::string m_sDriver;

	std::mutex m_InputLock;
	CPNAudioInputStream *m_pInputStream = nullptr;

	bool m_bSDLStarted = false;
	std::mutex m_EventLock;
	std::vector<CDeviceEvent> m_PendingEvents;
	std::atomic<bool> m_bEventsPending{ false };
};

namespace pnaudio {

// Device-name fragments that "automatic" never uses (game controllers with audio).
bool BIgnoreSoundDevice(const char *pszName);
// Turns 6-channel frames from decoder order (FL, C, FR, RL, RR, LFE) into SDL's 5.1 order
// (FL, FR, C, LFE, RL, RR), for every whole 12-byte frame.
void ReorderSixChannels(void *pData, uint32_t unBytes);

} // namespace pnaudio
