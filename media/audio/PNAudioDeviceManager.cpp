/*
 * Plays 16-bit PCM on an SDL audio device over ALSA and, when the microphone is enabled, records
 * from the device of the same name. Init reads the settings and starts SDL, whose event watch only
 * queues added and removed output devices. The output calls drain that queue before their own
 * work, so devices are opened and closed on the caller's thread. An m_OutputDevice of 0 means that
 * none is open. Captured samples arrive on SDL's thread and reach the input stream under
 * m_InputLock.
 */
#include "media/audio/PNAudioDeviceManager.h"

#include <cstring>

#include "media/audio/PNAudioInputStream.h"
#include "media/audio/PNAudioLog.h"
#include "media/audio/PNAudioSystem.h"
#include "media/audio/soundconfiguration.h"

namespace pnaudio {

namespace {

// Matched as case-sensitive substrings of the device name, and only while the driver is
// "automatic".
const char *const s_AudioDeviceNameBlackList[] = {
	"Wireless Controller, USB Audio",
	"DUALSHOCK",
	"OnLive Wireless Adapter, USB Audio",
};

const char *const s_rgszMixerDevices[] = { "hw:0", "bluealsa" };

} // namespace

bool BIgnoreSoundDevice(const char *pszName)
{
	for (const char *pszFragment : s_AudioDeviceNameBlackList)
	{
		if (strstr(pszName, pszFragment))
			return true;
	}
	return false;
}

// Works in place on frames of 12 bytes, six 16-bit samples each; a partial frame at the end stays
// as it is. Samples 1 2 3 4 5 6 become 1 3 2 6 4 5.
void ReorderSixChannels(void *pData, uint32_t unBytes)
{
	uint8_t *p = static_cast<uint8_t *>(pData);
	for (uint32_t unFrame = 0; unFrame < unBytes / 12; ++unFrame, p += 12)
	{
		int16_t s[6];
		// Copied out and back with memcpy, so the buffer needs no 16-bit alignment and no sample
		// is overwritten before it is read.
		memcpy(s, p, sizeof(s));
		const int16_t reordered[6] = { s[0], s[2], s[1], s[5], s[3], s[4] };
		memcpy(p, reordered, sizeof(reordered));
	}
}

} // namespace pnaudio

using namespace pnaudio;

CPNAudioDeviceManager::CPNAudioDeviceManager()
    : m_sPreferencesPath(k_pszSoundDevicePreferencesPath), m_sDriverPath(k_pszAudioDriverPath), m_sDriver("automatic")
{
}

CPNAudioDeviceManager::~CPNAudioDeviceManager()
{
	Shutdown();
}

// May run again: settings and format are reread each time, while SDL is started once. The format
// is stored first because the events processed at the end can open a device with it. A device that
// is already open keeps its old format.
void CPNAudioDeviceManager::Init(uint32_t unSampleRate, uint32_t unChannels)
{
	m_unSampleRate = unSampleRate;
	m_unChannels = unChannels;
	LoadSoundDevicePreferences(m_sPreferencesPath.c_str(), m_PreferredDevices);
	m_nVolume = ReadVolume();
	m_sDriver = ReadAudioDriver(m_sDriverPath.c_str());

	// SDL audio starts once per manager: a second start would add a second event watch, and
	// restarting the driver would close the open device under us.
	if ((m_sDriver == "automatic" || m_sDriver == "alsa") && !m_bSDLStarted)
	{
		const CSDLFunctions &sdl = SDL();
		// Set before the subsystem starts, because SDL reads this variable when it picks its audio
		// driver.
		sdl.m_pfnSetEnv("SDL_AUDIODRIVER", "alsa", 1);
		if (sdl.m_pfnInitSubSystem(SDL_INIT_AUDIO) < 0)
		{
			Log(k_EPNAudioLogError, "Couldn't initialize SDL audio: %s\n", sdl.m_pfnGetError());
		}
		else
		{
			m_bSDLStarted = true;
			// Added before the driver is started below, so the watch also hears of the devices
			// that SDL reports at startup.
			sdl.m_pfnAddEventWatch(FilterAudioDeviceEvents, this);
			if (sdl.m_pfnAudioInit("alsa") < 0)
				Log(k_EPNAudioLogError, "SDL_AudioInit(alsa) failed: %s\n", sdl.m_pfnGetError());
		}
	}
	ProcessDeviceEvents();
}

bool CPNAudioDeviceManager::IsOutputToHDMI()
{
	ProcessDeviceEvents();
	// "marvell" means HDMI regardless of devices, "automatic" only while no SDL device is open,
	// and any other driver, such as "alsa", gives false even with nothing open.
	return m_sDriver == "marvell" || (m_sDriver == "automatic" && m_OutputDevice == 0);
}

void CPNAudioDeviceManager::PutAudioData(void *pData, uint32_t unBytes)
{
	ProcessDeviceEvents();
	if (m_OutputDevice == 0)
		return;
	// Rewrites the caller's buffer, so passing the same six-channel data twice would shuffle it
	// twice.
	if (m_unChannels == 6)
		ReorderSixChannels(pData, unBytes);
	SDL().m_pfnQueueAudio(m_OutputDevice, pData, unBytes);
}

int CPNAudioDeviceManager::GetQueuedAudioSamples()
{
	ProcessDeviceEvents();
	if (m_OutputDevice == 0 || m_unChannels == 0)
		return 0;
	// Bytes to samples per channel: 7680 queued bytes in stereo are 7680 / 2 / 2 = 1920.
	return (int)(SDL().m_pfnGetQueuedAudioSize(m_OutputDevice) / 2 / m_unChannels);
}

void CPNAudioDeviceManager::SetAudioInputStream(CPNAudioInputStream *pStream)
{
	Log(k_EPNAudioLogDebug, "SetAudioInputStream %p\n", (void *)pStream);
	// Waits for a capture callback in flight, so a stream being freed is never reached.
	std::lock_guard<std::mutex> lock(m_InputLock);
	// Replaces any earlier stream and reports the current format at once, 0 and 0 without a
	// capture device. OnChanged runs with the lock held, so it must not call back into the methods
	// that take m_InputLock.
	m_pInputStream = pStream;
	if (pStream)
		pStream->OnChanged(m_nCaptureChannels, m_nCaptureFrequency);
}

void CPNAudioDeviceManager::RemoveAudioInputStream(CPNAudioInputStream *pStream)
{
	std::lock_guard<std::mutex> lock(m_InputLock);
	// A newer stream may have replaced this one; it keeps its callbacks.
	if (m_pInputStream != pStream)
		return;
	Log(k_EPNAudioLogDebug, "SetAudioInputStream %p\n", nullptr);
	m_pInputStream = nullptr;
}

void CPNAudioDeviceManager::OnAudioInput(const void *pData, int nBytes)
{
	// Held for the whole callback, so RemoveAudioInputStream cannot return while OnData is still
	// running.
	std::lock_guard<std::mutex> lock(m_InputLock);
	if (m_pInputStream)
		m_pInputStream->OnData(pData, nBytes);
}

void CPNAudioDeviceManager::NotifyInputChanged(int nChannels, int nFrequency)
{
	std::lock_guard<std::mutex> lock(m_InputLock);
	if (m_pInputStream)
		m_pInputStream->OnChanged(nChannels, nFrequency);
}

void CPNAudioDeviceManager::Close()
{
	const CSDLFunctions &sdl = SDL();
	if (m_OutputDevice != 0)
		sdl.m_pfnCloseAudioDevice(m_OutputDevice);
	m_OutputDevice = 0;
	m_nOutputIndex = -1;
	if (m_CaptureDevice != 0)
	{
		// Returns once the capture thread is done with its callback.
		sdl.m_pfnCloseAudioDevice(m_CaptureDevice);
		m_CaptureDevice = 0;
		m_nCaptureChannels = 0;
		m_nCaptureFrequency = 0;
		// Takes m_InputLock only now that the device is closed. Holding it during the close could
		// deadlock, as SDL waits for a callback that itself needs the lock.
		NotifyInputChanged(0, 0);
	}
}

void CPNAudioDeviceManager::Shutdown()
{
	const CSDLFunctions &sdl = SDL();
	// The watch goes first, so that no new event lands in the queue after it is cleared.
	sdl.m_pfnDelEventWatch(FilterAudioDeviceEvents, this);
	{
		std::lock_guard<std::mutex> lock(m_EventLock);
		m_PendingEvents.clear();
		m_bEventsPending.store(false, std::memory_order_release);
	}
	// This test covers capture too, since a capture device is kept only along with an output
	// device.
	if (m_OutputDevice != 0)
		Close();
	sdl.m_pfnAudioQuit();
	if (m_bSDLStarted)
	{
		sdl.m_pfnQuitSubSystem(SDL_INIT_AUDIO);
		m_bSDLStarted = false;
	}
}

// SDL calls this on the thread that adds the event, so it only records what happened. The return
// value has no effect for an event watch. Capture devices are passed over, because recording is
// opened under the name of the output device.
int CPNAudioDeviceManager::FilterAudioDeviceEvents(void *pUser, SDL_Event *pEvent)
{
	if (pEvent->type != SDL_AUDIODEVICEADDED && pEvent->type != SDL_AUDIODEVICEREMOVED)
		return 1;
	if (pEvent->adevice.iscapture)
		return 1;
	CPNAudioDeviceManager *pManager = static_cast<CPNAudioDeviceManager *>(pUser);
	// The meaning of which depends on the event: a list index for an added device, the ID of an
	// opened device for a removed one.
	CDeviceEvent event{ pEvent->type == SDL_AUDIODEVICEADDED, pEvent->adevice.which, false, std::string() };
	if (event.m_bAdded)
	{
		// The index is only good now: later additions and removals renumber the list.
		if (const char *pszName = SDL().m_pfnGetAudioDeviceName((int)event.m_unWhich, 0))
		{
			event.m_bHasName = true;
			event.m_sName = pszName;
		}
	}
	std::lock_guard<std::mutex> lock(pManager->m_EventLock);
	pManager->m_PendingEvents.push_back(std::move(event));
	// Set under the same lock as the push, and cleared under it together with the swap, so the
	// flag cannot be cleared while an event is left in the queue.
	pManager->m_bEventsPending.store(true, std::memory_order_release);
	return 1;
}

void CPNAudioDeviceManager::ProcessDeviceEvents()
{
	// Lets the frequent output calls skip the mutex when nothing has happened.
	if (!m_bEventsPending.load(std::memory_order_acquire))
		return;
	std::vector<CDeviceEvent> events;
	{
		std::lock_guard<std::mutex> lock(m_EventLock);
		// Moves the events out so the lock is free while devices are opened and closed; an SDL
		// event raised meanwhile re-enters the watch, which takes m_EventLock.
		events.swap(m_PendingEvents);
		m_bEventsPending.store(false, std::memory_order_release);
	}
	for (const CDeviceEvent &event : events)
	{
		// Events are dropped, not kept, so no SDL device is opened for this driver.
		if (m_sDriver == "marvell")
			continue;
		if (event.m_bAdded)
		{
			if (!event.m_bHasName)
			{
				Log(k_EPNAudioLogWarning, "Audio device %u is gone before it could be used\n", event.m_unWhich);
				continue;
			}
			AudioDeviceAdded((int)event.m_unWhich, event.m_sName.c_str());
		}
		else if (m_OutputDevice != 0 && event.m_unWhich == m_OutputDevice)
		{
			// Reached only for the device that is open; the removal of others changes nothing
			// here.
			AudioDeviceRemoved();
		}
	}
}

void CPNAudioDeviceManager::AudioDeviceAdded(int nIndex, const char *pszName)
{
	if (strcmp(pszName, "Dummy Output") == 0)
		return;
	if (m_sDriver == "automatic" && BIgnoreSoundDevice(pszName))
	{
		Log(k_EPNAudioLogError, "Ignoring audio device %s\n", pszName);
		return;
	}
	// A headset offered under both profiles: the one with a microphone exactly when it is on.
	if (BIsMicrophoneEnabled() ? strstr(pszName, "PROFILE=a2dp") != nullptr
	                           : strstr(pszName, "PROFILE=sco") != nullptr)
		return;
	// The newest accepted device replaces the current one, and its capture device closes with it.
	if (m_OutputDevice != 0)
		Close();
	BOpenAudioDevice(pszName, nIndex);
}

void CPNAudioDeviceManager::AudioDeviceRemoved()
{
	int nDevices = SDL().m_pfnGetNumAudioDevices(0);
	// Saved first, because Close resets the index to -1.
	int32_t nOldIndex = m_nOutputIndex;
	Close();
	if (nDevices <= 0)
		return;
	// Falls back to device 0, unless that was the one in use. An old index of 2 leads to 0; an old
	// index of 0 leads to 1 if at least two devices are listed, else to none.
	if (nOldIndex != 0)
		BOpenAudioDeviceAt(0);
	else if (nDevices > 1)
		BOpenAudioDeviceAt(1);
}

bool CPNAudioDeviceManager::BOpenAudioDeviceAt(int nIndex)
{
	const char *pszName = SDL().m_pfnGetAudioDeviceName(nIndex, 0);
	if (!pszName)
	{
		// A null name would make SDL open its default device instead.
		Log(k_EPNAudioLogError, "Could not open audio device %d: %s\n", nIndex, SDL().m_pfnGetError());
		return false;
	}
	// SDL owns the name and may replace it on later calls, so a copy is kept while the device is
	// opened.
	std::string sName = pszName;
	return BOpenAudioDevice(sName.c_str(), nIndex);
}

// Output decides the result: if it cannot be opened, the members stay unchanged and false is
// returned. A failed capture device is only logged and playback goes on without it.
bool CPNAudioDeviceManager::BOpenAudioDevice(const char *pszName, int nIndex)
{
	Log(k_EPNAudioLogError, "opening audio device %s %d\n", pszName, nIndex);
	ALSASetVolume();

	const CSDLFunctions &sdl = SDL();
	SDL_AudioSpec wanted;
	memset(&wanted, 0, sizeof(wanted));
	wanted.freq = (int)m_unSampleRate;
	wanted.format = AUDIO_S16LSB;
	wanted.channels = (Uint8)m_unChannels;
	// Buffer size in sample frames: at 48000 Hz, 1024 frames last about 21 ms.
	wanted.samples = 1024;
	SDL_AudioSpec obtained;
	memset(&obtained, 0, sizeof(obtained));
	// No callback is set, which is what allows SDL_QueueAudio on this device. The final 0 permits
	// no format changes, so SDL converts whenever the hardware differs from the wanted format.
	SDL_AudioDeviceID device = sdl.m_pfnOpenAudioDevice(pszName, 0, &wanted, &obtained, 0);
	if (device == 0)
	{
		Log(k_EPNAudioLogError, "Could not open audio device %s\n", pszName);
		return false;
	}

	if (BIsMicrophoneEnabled())
	{
		SDL_AudioSpec captureWanted;
		memset(&captureWanted, 0, sizeof(captureWanted));
		captureWanted.freq = 48000;
		captureWanted.format = AUDIO_F32LSB;
		captureWanted.channels = 1;
		// 480 frames at 48000 Hz are 10 ms per callback. The frequency may change on opening, so
		// the obtained value is what gets stored and reported.
		captureWanted.samples = 480;
		captureWanted.callback = sdl_audio_input_callback;
		captureWanted.userdata = this;
		SDL_AudioSpec captureObtained;
		memset(&captureObtained, 0, sizeof(captureObtained));
		SDL_AudioDeviceID capture =
		    sdl.m_pfnOpenAudioDevice(pszName, 1, &captureWanted, &captureObtained, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
		if (capture == 0)
		{
			Log(k_EPNAudioLogError, "Could not open audio device %s for recording\n", pszName);
		}
		else
		{
			m_CaptureDevice = capture;
			m_nCaptureFrequency = captureObtained.freq;
			m_nCaptureChannels = captureObtained.channels;
			// Sent while the device is still paused, so the stream learns the format before its
			// first samples arrive.
			NotifyInputChanged(m_nCaptureChannels, m_nCaptureFrequency);
			Log(k_EPNAudioLogDebug, "Opened input audio device freq = %d, samples = %d\n", captureObtained.freq,
			         captureObtained.samples);
			sdl.m_pfnPauseAudioDevice(capture, 0);
		}
	}

	m_OutputDevice = device;
	m_nOutputIndex = nIndex;
	// SDL opens devices paused; this starts playback, which is silent until data is queued.
	sdl.m_pfnPauseAudioDevice(device, 0);
	return true;
}

// Tries each mixer device on its own and only logs errors, so a missing one prevents neither the
// other nor the opening of the audio device.
void CPNAudioDeviceManager::ALSASetVolume()
{
	const CMixerFunctions &mixer = Mixer();
	for (const char *pszDevice : s_rgszMixerDevices)
	{
		snd_mixer_t *pMixer = nullptr;
		int nError = mixer.m_pfnOpen(&pMixer, 0);
		if (nError < 0)
		{
			Log(k_EPNAudioLogError, "snd_mixer_open() error: %d %s\n", nError, mixer.m_pfnStrError(nError));
			continue;
		}
		// Attach, register and load must succeed in this order before the mixer has elements to
		// walk. A failure skips the rest and still reaches the close below.
		if ((nError = mixer.m_pfnAttach(pMixer, pszDevice)) < 0)
		{
			Log(k_EPNAudioLogError, "snd_mixer_attach( %s ) error: %d %s\n", pszDevice, nError,
			         mixer.m_pfnStrError(nError));
		}
		else if ((nError = mixer.m_pfnSelemRegister(pMixer, nullptr, nullptr)) < 0)
		{
			Log(k_EPNAudioLogError, "snd_mixer_selem_register() error: %d %s\n", nError,
			         mixer.m_pfnStrError(nError));
		}
		else if ((nError = mixer.m_pfnLoad(pMixer)) < 0)
		{
			Log(k_EPNAudioLogError, "snd_mixer_load() error: %d %s\n", nError, mixer.m_pfnStrError(nError));
		}
		else
		{
			for (snd_mixer_elem_t *pElem = mixer.m_pfnFirstElem(pMixer); pElem; pElem = mixer.m_pfnElemNext(pElem))
			{
				if (!mixer.m_pfnSelemHasPlaybackVolume(pElem))
					continue;
				// Rescales the element to 0..100 first, so that m_nVolume counts on that scale and
				// not in the hardware's own steps.
				if ((nError = mixer.m_pfnSelemSetPlaybackVolumeRange(pElem, 0, 100)) < 0)
				{
					Log(k_EPNAudioLogError, "snd_mixer_selem_set_playback_volume_range() error: %d %s\n", nError,
					         mixer.m_pfnStrError(nError));
				}
				else if ((nError = mixer.m_pfnSelemSetPlaybackVolumeAll(pElem, m_nVolume)) < 0)
				{
					Log(k_EPNAudioLogError, "snd_mixer_selem_set_playback_volume_all() error: %d %s\n", nError,
					         mixer.m_pfnStrError(nError));
				}
				// Only the first element with a playback volume is set, even if setting it failed.
				break;
			}
		}
		mixer.m_pfnClose(pMixer);
	}
}

void CPNAudioDeviceManager::sdl_audio_input_callback(void *pUser, Uint8 *pData, int nBytes)
{
	// userdata was set to the manager when the capture device was opened. The manager must outlive
	// that device, which Close ensures by closing it before the destructor ends.
	static_cast<CPNAudioDeviceManager *>(pUser)->OnAudioInput(pData, nBytes);
}
