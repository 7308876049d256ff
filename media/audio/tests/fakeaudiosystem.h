#pragma once
// Fakes of SDL audio and the ALSA mixer for the library's tables, and a test fixture with a
// settings folder under a fresh PONTIS_ROOT, the engine stand-in reset and the log collected.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/PNAudio.h"
#include "media/audio/PNAudioSystem.h"

class CFakeAudioSystem
{
public:
	struct CDevice
	{
		std::string m_sName;
		bool m_bCapture = false;
		SDL_AudioSpec m_Wanted{};
		SDL_AudioSpec m_Obtained{};
		int m_nAllowedChanges = 0;
		bool m_bPaused = true;
		std::vector<uint8_t> m_Queued;
		std::thread m_CaptureThread;
		std::atomic<bool> m_bStop{ false };
	};

	// Puts the fakes in place of the real tables until destroyed.
	CFakeAudioSystem();
	~CFakeAudioSystem();

	// The output device list that SDL reports. Adding posts "added" with the new index;
	// removing takes the name off the list and posts "removed" for a device open on it.
	void AddOutputDevice(const std::string &sName, bool bPostEvent = true);
	void RemoveOutputDevice(const std::string &sName);
	// Posts an audio device event to the registered watch, on the calling thread.
	void PostEvent(Uint32 unType, Uint32 unWhich, bool bCapture);

	SDL_AudioDeviceID OpenPlayback();
	SDL_AudioDeviceID OpenCapture();
	std::string OpenPlaybackName();
	bool BPaused(SDL_AudioDeviceID id);
	std::vector<uint8_t> Queued(SDL_AudioDeviceID id);
	SDL_AudioSpec Wanted(SDL_AudioDeviceID id);
	int AllowedChanges(SDL_AudioDeviceID id);
	void SetQueuedSize(SDL_AudioDeviceID id, size_t cb);
	// Opening the name for playback (or capture) fails from now on.
	void FailOpen(const std::string &sName, bool bCapture);
	// Capture devices call their callback from a thread of their own while unpaused.
	void SetCaptureThreads(bool bThreads) { m_bCaptureThreads = bThreads; }
	// Calls the open capture device's callback on this thread; false without one.
	bool BDeliverCapture(int nBytes);
	bool BWatching();

	// SDL calls in order: "SetEnv(SDL_AUDIODRIVER=alsa)", "InitSubSystem(16)", "AddEventWatch",
	// "AudioInit(alsa)", "Open(NAME,CAPTURE)", "Close(ID)", "AudioQuit", ...
	std::vector<std::string> Calls();
	int CallCount(const std::string &sPrefix);

	// Mixer: elements in order, each with or without a playback volume.
	void SetMixerElements(const std::vector<bool> &hasVolume);
	// The mixer call "open", "attach", "register", "load", "range" or "all" fails with nCode
	// on the named device ("" for open).
	void FailMixer(const std::string &sCall, const std::string &sDevice, int nCode);
	// "open", "attach hw:0", "register hw:0", "load hw:0", "range hw:0 2 0..100",
	// "all hw:0 2 42", "close hw:0" (the number is the element's position).
	std::vector<std::string> MixerCalls();

	// Table entries.
	static int SetEnv(const char *, const char *, int);
	static int InitSubSystem(Uint32);
	static void QuitSubSystem(Uint32);
	static void AddEventWatch(SDL_EventFilter, void *);
	static void DelEventWatch(SDL_EventFilter, void *);
	static int AudioInit(const char *);
	static void AudioQuit(void);
	static int GetNumAudioDevices(int);
	static const char *GetAudioDeviceName(int, int);
	static SDL_AudioDeviceID OpenAudioDevice(const char *, int, const SDL_AudioSpec *, SDL_AudioSpec *, int);
	static void PauseAudioDevice(SDL_AudioDeviceID, int);
	static void CloseAudioDevice(SDL_AudioDeviceID);
	static int QueueAudio(SDL_AudioDeviceID, const void *, Uint32);
	static Uint32 GetQueuedAudioSize(SDL_AudioDeviceID);
	static const char *GetError(void);

	static int MixerOpen(snd_mixer_t **, int);
	static int MixerAttach(snd_mixer_t *, const char *);
	static int MixerRegister(snd_mixer_t *, struct snd_mixer_selem_regopt *, snd_mixer_class_t **);
	static int MixerLoad(snd_mixer_t *);
	static snd_mixer_elem_t *MixerFirstElem(snd_mixer_t *);
	static snd_mixer_elem_t *MixerElemNext(snd_mixer_elem_t *);
	static int MixerHasPlaybackVolume(snd_mixer_elem_t *);
	static int MixerSetRange(snd_mixer_elem_t *, long, long);
	static int MixerSetAll(snd_mixer_elem_t *, long);
	static int MixerClose(snd_mixer_t *);
	static const char *MixerStrError(int);

private:
	void Record(const std::string &sCall);
	int MixerFault(const std::string &sCall, const std::string &sDevice);
	void StopCapture(CDevice &device);

	std::mutex m_Lock;
	std::deque<std::string> m_NameStore; // names stay valid for the fake's life, as SDL's do
	std::vector<const std::string *> m_Outputs;
	std::vector<std::string> m_Calls;
	std::map<SDL_AudioDeviceID, CDevice> m_Devices;
	SDL_AudioDeviceID m_NextId = 2;
	std::vector<std::pair<std::string, bool>> m_FailOpen;
	bool m_bCaptureThreads = false;

	// Held while the watch runs, as SDL does, so removing the watch waits for it.
	std::mutex m_WatchLock;
	SDL_EventFilter m_pfnWatch = nullptr;
	void *m_pWatchUser = nullptr;

	struct CMixer
	{
		std::string m_sDevice;
	};
	struct CElement
	{
		CFakeAudioSystem *m_pOwner;
		size_t m_nIndex;
		bool m_bVolume;
	};
	std::vector<CElement> m_Elements;
	std::string m_sMixerDevice;
	std::vector<std::string> m_MixerCalls;
	std::map<std::string, int> m_MixerFaults;

	pnaudio::CSDLFunctions m_SDL;
	pnaudio::CMixerFunctions m_Mixer;
};

// Per test: PONTIS_ROOT at a new folder with "mnt/config/system", the engine stand-in reset
// with audio consumed on demand, the microphone setting forgotten, the log collected, and the
// fakes in place.
class CAudioTest : public ::testing::Test
{
protected:
	void SetUp() override;
	void TearDown() override;

	void WriteSetting(const char *pszFile, const std::string &sText);
	// Writes the settings file, or removes it when pszText is null.
	void SetSettingFile(const char *pszFile, const char *pszText);
	std::vector<std::string> Logs();
	bool BLogged(const std::string &sText);
	int LogCount(const std::string &sText);
	void ClearLogs();

	std::string m_sRoot;
	CFakeAudioSystem *m_pFake = nullptr;

private:
	static void CollectLog(void *pContext, EPNAudioLog eLevel, const char *pszText);
	std::mutex m_LogLock;
	std::vector<std::string> m_Logs;
};
