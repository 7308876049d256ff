/*
 * Replaces SDL audio and the ALSA mixer with an in-memory model that tests can steer and inspect.
 * The static table functions reach the single live object through s_pFake, record each notable
 * call and act on its device maps. m_Lock guards the devices and the SDL call list, and
 * m_WatchLock guards the event watch; device events are posted without m_Lock held. The fixture
 * gives each test a temporary settings tree, a log collector and a fresh fake, and takes them down
 * again in an order that stops capture threads first.
 */
#include "media/audio/tests/fakeaudiosystem.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "media/audio/PNAudioLog.h"
#include "media/audio/soundconfiguration.h"
#include "platform/pe/pe_control.h"

using namespace pnaudio;

namespace {

// The tables hold plain function pointers without a user argument, so this is how they find the
// object. Only one fake can be in use at a time.
CFakeAudioSystem *s_pFake = nullptr;

} // namespace

CFakeAudioSystem::CFakeAudioSystem()
{
	// Both tables are filled by position and must follow the member order of their structs.
	m_SDL = { SetEnv,          InitSubSystem,   QuitSubSystem,     AddEventWatch, DelEventWatch,
		      AudioInit,       AudioQuit,       GetNumAudioDevices, GetAudioDeviceName, OpenAudioDevice,
		      PauseAudioDevice, CloseAudioDevice, QueueAudio,       GetQueuedAudioSize, GetError };
	m_Mixer = { MixerOpen,         MixerAttach,   MixerRegister, MixerLoad,  MixerFirstElem, MixerElemNext,
		        MixerHasPlaybackVolume, MixerSetRange, MixerSetAll,  MixerClose, MixerStrError };
	// By default the mixer has one element, with a playback volume.
	m_Elements.push_back({ this, 0, true });
	// Set before the tables go in, because their functions use it without a null check.
	s_pFake = this;
	SetSDLFunctions(&m_SDL);
	SetMixerFunctions(&m_Mixer);
}

CFakeAudioSystem::~CFakeAudioSystem()
{
	// The real functions return first, so new calls no longer enter the fake while it is taken
	// apart.
	SetSDLFunctions(nullptr);
	SetMixerFunctions(nullptr);
	// A std::thread that is destroyed while joinable ends the process, so each capture thread is
	// joined here.
	for (auto &[id, device] : m_Devices)
		StopCapture(device);
	s_pFake = nullptr;
}

// The caller must hold m_Lock. Taking it here would lock the mutex twice on one thread.
void CFakeAudioSystem::Record(const std::string &sCall)
{
	m_Calls.push_back(sCall);
}

void CFakeAudioSystem::AddOutputDevice(const std::string &sName, bool bPostEvent)
{
	Uint32 unIndex;
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		m_NameStore.push_back(sName);
		// Points into m_NameStore, whose strings must stay where they are: GetAudioDeviceName
		// hands out their text after the lock is gone.
		m_Outputs.push_back(&m_NameStore.back());
		unIndex = (Uint32)m_Outputs.size() - 1;
	}
	// Posted outside the lock, since the watch may call table functions that take m_Lock. An added
	// event carries the device index.
	if (bPostEvent)
		PostEvent(SDL_AUDIODEVICEADDED, unIndex, false);
}

// Takes the name off the list and reports the loss of each open playback device with that name. A
// device that is not open goes without an event. Open entries stay in m_Devices until they are
// closed, and later outputs move down one index.
void CFakeAudioSystem::RemoveOutputDevice(const std::string &sName)
{
	std::vector<SDL_AudioDeviceID> lost;
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		auto it = std::find_if(m_Outputs.begin(), m_Outputs.end(), [&](const std::string *p) { return *p == sName; });
		if (it != m_Outputs.end())
			m_Outputs.erase(it);
		for (auto &[id, device] : m_Devices)
		{
			// A removed event carries the id of the open device, not an index.
			if (device.m_sName == sName && !device.m_bCapture)
				lost.push_back(id);
		}
	}
	for (SDL_AudioDeviceID id : lost)
		PostEvent(SDL_AUDIODEVICEREMOVED, id, false);
}

void CFakeAudioSystem::PostEvent(Uint32 unType, Uint32 unWhich, bool bCapture)
{
	SDL_Event event;
	memset(&event, 0, sizeof(event));
	event.type = unType;
	event.adevice.which = unWhich;
	event.adevice.iscapture = bCapture ? 1 : 0;
	// The watch runs on the posting thread under this lock. DelEventWatch therefore waits for a
	// running call, and a watch that adds or removes a watch itself would deadlock.
	std::lock_guard<std::mutex> lock(m_WatchLock);
	if (m_pfnWatch)
		m_pfnWatch(m_pWatchUser, &event);
}

SDL_AudioDeviceID CFakeAudioSystem::OpenPlayback()
{
	std::lock_guard<std::mutex> lock(m_Lock);
	for (auto &[id, device] : m_Devices)
	{
		if (!device.m_bCapture)
			return id;
	}
	// Zero is SDL's value for no device.
	return 0;
}

SDL_AudioDeviceID CFakeAudioSystem::OpenCapture()
{
	std::lock_guard<std::mutex> lock(m_Lock);
	for (auto &[id, device] : m_Devices)
	{
		if (device.m_bCapture)
			return id;
	}
	return 0;
}

std::string CFakeAudioSystem::OpenPlaybackName()
{
	// Called before the lock is taken, because OpenPlayback locks the same non-recursive mutex.
	SDL_AudioDeviceID id = OpenPlayback();
	std::lock_guard<std::mutex> lock(m_Lock);
	return id ? m_Devices[id].m_sName : std::string();
}

bool CFakeAudioSystem::BPaused(SDL_AudioDeviceID id)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	// Looks the id up first, as operator[] would create an entry for an unknown one. An unknown
	// device counts as paused.
	return m_Devices.count(id) ? m_Devices[id].m_bPaused : true;
}

std::vector<uint8_t> CFakeAudioSystem::Queued(SDL_AudioDeviceID id)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	return m_Devices.count(id) ? m_Devices[id].m_Queued : std::vector<uint8_t>();
}

SDL_AudioSpec CFakeAudioSystem::Wanted(SDL_AudioDeviceID id)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	return m_Devices.count(id) ? m_Devices[id].m_Wanted : SDL_AudioSpec{};
}

int CFakeAudioSystem::AllowedChanges(SDL_AudioDeviceID id)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	// -1 marks an unknown id, since 0 is a real answer: no changes allowed.
	return m_Devices.count(id) ? m_Devices[id].m_nAllowedChanges : -1;
}

void CFakeAudioSystem::SetQueuedSize(SDL_AudioDeviceID id, size_t cb)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	if (m_Devices.count(id))
		m_Devices[id].m_Queued.resize(cb);
}

void CFakeAudioSystem::FailOpen(const std::string &sName, bool bCapture)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	// The rule is kept and applies to each later open with this name and direction. Use
	// "(default)" for opens with a null name.
	m_FailOpen.emplace_back(sName, bCapture);
}

// Runs the capture callback once on the calling thread, with nBytes of a fixed pattern. Returns
// false when no capture device is open and running.
bool CFakeAudioSystem::BDeliverCapture(int nBytes)
{
	SDL_AudioCallback pfn = nullptr;
	void *pUser = nullptr;
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		for (auto &[id, device] : m_Devices)
		{
			if (device.m_bCapture && !device.m_bPaused)
			{
				pfn = device.m_Obtained.callback;
				pUser = device.m_Obtained.userdata;
			}
		}
	}
	if (!pfn)
		return false;
	std::vector<Uint8> samples((size_t)nBytes, 0x11);
	// Called after the lock is released, so the callback may use the SDL table.
	pfn(pUser, samples.data(), nBytes);
	return true;
}

bool CFakeAudioSystem::BWatching()
{
	std::lock_guard<std::mutex> lock(m_WatchLock);
	return m_pfnWatch != nullptr;
}

std::vector<std::string> CFakeAudioSystem::Calls()
{
	std::lock_guard<std::mutex> lock(m_Lock);
	return m_Calls;
}

int CFakeAudioSystem::CallCount(const std::string &sPrefix)
{
	std::lock_guard<std::mutex> lock(m_Lock);
	// Compares beginnings only, so "Open(" counts opens of every device, failed ones included.
	return (int)std::count_if(m_Calls.begin(), m_Calls.end(),
	                          [&](const std::string &s) { return s.compare(0, sPrefix.size(), sPrefix) == 0; });
}

void CFakeAudioSystem::SetMixerElements(const std::vector<bool> &hasVolume)
{
	// Element pointers handed out earlier refer to this storage, so change it only between mixer
	// sessions.
	m_Elements.clear();
	for (size_t i = 0; i < hasVolume.size(); ++i)
		m_Elements.push_back({ this, i, hasVolume[i] });
}

void CFakeAudioSystem::FailMixer(const std::string &sCall, const std::string &sDevice, int nCode)
{
	// Call and device form the key, for example "load default". Opening has no device yet, so its
	// fault needs an empty device name.
	m_MixerFaults[sCall + " " + sDevice] = nCode;
}

std::vector<std::string> CFakeAudioSystem::MixerCalls()
{
	return m_MixerCalls;
}

int CFakeAudioSystem::MixerFault(const std::string &sCall, const std::string &sDevice)
{
	auto it = m_MixerFaults.find(sCall + " " + sDevice);
	// Zero is success in ALSA, so calls without a planned fault succeed.
	return it == m_MixerFaults.end() ? 0 : it->second;
}

void CFakeAudioSystem::StopCapture(CDevice &device)
{
	// The flag must be set before the join, or the thread's loop would never end.
	device.m_bStop = true;
	if (device.m_CaptureThread.joinable())
		device.m_CaptureThread.join();
}

// ---- SDL table ----

int CFakeAudioSystem::SetEnv(const char *pszName, const char *pszValue, int)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	s_pFake->Record(std::string("SetEnv(") + pszName + "=" + pszValue + ")");
	return 0;
}

int CFakeAudioSystem::InitSubSystem(Uint32 unFlags)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	s_pFake->Record("InitSubSystem(" + std::to_string(unFlags) + ")");
	return 0;
}

void CFakeAudioSystem::QuitSubSystem(Uint32 unFlags)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	s_pFake->Record("QuitSubSystem(" + std::to_string(unFlags) + ")");
}

void CFakeAudioSystem::AddEventWatch(SDL_EventFilter pfn, void *pUser)
{
	{
		std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
		s_pFake->Record("AddEventWatch");
	}
	// Taken only after m_Lock was released, so the two locks are not nested here.
	std::lock_guard<std::mutex> lock(s_pFake->m_WatchLock);
	// There is room for one watch; a second one replaces the first.
	s_pFake->m_pfnWatch = pfn;
	s_pFake->m_pWatchUser = pUser;
}

void CFakeAudioSystem::DelEventWatch(SDL_EventFilter pfn, void *pUser)
{
	{
		std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
		s_pFake->Record("DelEventWatch");
	}
	std::lock_guard<std::mutex> lock(s_pFake->m_WatchLock);
	// Both function and user pointer must match, so removing some other watch leaves this one in
	// place.
	if (s_pFake->m_pfnWatch == pfn && s_pFake->m_pWatchUser == pUser)
	{
		s_pFake->m_pfnWatch = nullptr;
		s_pFake->m_pWatchUser = nullptr;
	}
}

int CFakeAudioSystem::AudioInit(const char *pszDriver)
{
	// Indices are gathered under the lock and posted after it, because the watch may ask for
	// device names, which takes m_Lock again.
	std::vector<Uint32> indices;
	{
		std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
		s_pFake->Record(std::string("AudioInit(") + (pszDriver ? pszDriver : "null") + ")");
		for (size_t i = 0; i < s_pFake->m_Outputs.size(); ++i)
			indices.push_back((Uint32)i);
	}
	// SDL reports every device present when its audio starts.
	for (Uint32 unIndex : indices)
		s_pFake->PostEvent(SDL_AUDIODEVICEADDED, unIndex, false);
	return 0;
}

void CFakeAudioSystem::AudioQuit(void)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	s_pFake->Record("AudioQuit");
}

int CFakeAudioSystem::GetNumAudioDevices(int bCapture)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	// Capture devices are never listed, though OpenAudioDevice still opens them.
	return bCapture ? 0 : (int)s_pFake->m_Outputs.size();
}

const char *CFakeAudioSystem::GetAudioDeviceName(int nIndex, int bCapture)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	if (bCapture || nIndex < 0 || (size_t)nIndex >= s_pFake->m_Outputs.size())
		return nullptr;
	return s_pFake->m_Outputs[(size_t)nIndex]->c_str();
}

SDL_AudioDeviceID CFakeAudioSystem::OpenAudioDevice(const char *pszName, int bCapture, const SDL_AudioSpec *pWanted,
                                                    SDL_AudioSpec *pObtained, int nAllowedChanges)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	std::string sName = pszName ? pszName : "(default)";
	// Recorded before the failure rules are checked, so refused attempts show up in the call list.
	s_pFake->Record("Open(" + sName + "," + std::to_string(bCapture) + ")");
	for (const auto &[sFail, bFailCapture] : s_pFake->m_FailOpen)
	{
		if (sFail == sName && bFailCapture == (bCapture != 0))
			return 0;
	}
	// Ids are not reused, so a closed device's id does not come to mean a later device.
	SDL_AudioDeviceID id = s_pFake->m_NextId++;
	CDevice &device = s_pFake->m_Devices[id];
	device.m_sName = sName;
	device.m_bCapture = bCapture != 0;
	device.m_Wanted = *pWanted;
	device.m_Obtained = *pWanted;
	device.m_nAllowedChanges = nAllowedChanges;
	// A caller that wants 48000 and allows changes obtains 44100; one that does not allow them
	// gets 48000 as asked.
	if (bCapture && (nAllowedChanges & SDL_AUDIO_ALLOW_FREQUENCY_CHANGE))
		device.m_Obtained.freq = 44100; // the fake's microphone runs at 44.1 kHz
	if (pObtained)
		*pObtained = device.m_Obtained;
	return id;
}

void CFakeAudioSystem::PauseAudioDevice(SDL_AudioDeviceID id, int bPause)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	s_pFake->Record("Pause(" + std::to_string(id) + "," + std::to_string(bPause) + ")");
	auto it = s_pFake->m_Devices.find(id);
	if (it == s_pFake->m_Devices.end())
		return;
	CDevice &device = it->second;
	device.m_bPaused = bPause != 0;
	// Starts a thread only for a capture device that is being resumed, and only if the test asked
	// for threads. The joinable test keeps a second resume from starting another.
	if (device.m_bCapture && !bPause && s_pFake->m_bCaptureThreads && !device.m_CaptureThread.joinable())
	{
		SDL_AudioCallback pfn = device.m_Obtained.callback;
		void *pUser = device.m_Obtained.userdata;
		// Points into the map entry, so the entry has to outlive the thread.
		std::atomic<bool> *pStop = &device.m_bStop;
		device.m_CaptureThread = std::thread([pfn, pUser, pStop] {
			std::vector<Uint8> samples(1920, 0x22);
			while (!pStop->load())
			{
				pfn(pUser, samples.data(), (int)samples.size());
				// A very short pause makes callbacks frequent, so they often coincide with closing
				// a device or unregistering a stream.
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			}
		});
	}
}

void CFakeAudioSystem::CloseAudioDevice(SDL_AudioDeviceID id)
{
	CDevice closing;
	{
		std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
		s_pFake->Record("Close(" + std::to_string(id) + ")");
		auto it = s_pFake->m_Devices.find(id);
		if (it == s_pFake->m_Devices.end())
			return;
		// Moved into a local, so the join below works on an object that other threads do not
		// reach.
		closing.m_CaptureThread = std::move(it->second.m_CaptureThread);
		it->second.m_bStop = true;
		// The thread watches the map entry's flag: stop it before the entry goes.
		if (closing.m_CaptureThread.joinable())
		{
			// The callback may be waiting for m_Lock, and joining while holding it would then
			// never finish. It is taken again afterwards because the guard unlocks it at the end
			// of the scope.
			s_pFake->m_Lock.unlock();
			closing.m_CaptureThread.join();
			s_pFake->m_Lock.lock();
		}
		// Erased by id, not by iterator, because the map may have changed while the lock was
		// released.
		s_pFake->m_Devices.erase(id);
	}
}

int CFakeAudioSystem::QueueAudio(SDL_AudioDeviceID id, const void *pData, Uint32 unBytes)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	auto it = s_pFake->m_Devices.find(id);
	// An unknown or closed id gives SDL's error value, and nothing is stored.
	if (it == s_pFake->m_Devices.end())
		return -1;
	const Uint8 *p = static_cast<const Uint8 *>(pData);
	it->second.m_Queued.insert(it->second.m_Queued.end(), p, p + unBytes);
	return 0;
}

Uint32 CFakeAudioSystem::GetQueuedAudioSize(SDL_AudioDeviceID id)
{
	std::lock_guard<std::mutex> lock(s_pFake->m_Lock);
	auto it = s_pFake->m_Devices.find(id);
	return it == s_pFake->m_Devices.end() ? 0 : (Uint32)it->second.m_Queued.size();
}

const char *CFakeAudioSystem::GetError(void)
{
	return "fake error";
}

// ---- Mixer table ----

int CFakeAudioSystem::MixerOpen(snd_mixer_t **ppMixer, int)
{
	// The mixer functions take no lock on their records, so calls to them must not overlap.
	s_pFake->m_MixerCalls.push_back("open");
	// On a planned fault no mixer is allocated and the output pointer stays as it was, so there is
	// nothing to close.
	if (int nCode = s_pFake->MixerFault("open", ""))
		return nCode;
	*ppMixer = reinterpret_cast<snd_mixer_t *>(new CMixer());
	return 0;
}

int CFakeAudioSystem::MixerAttach(snd_mixer_t *pMixer, const char *pszName)
{
	reinterpret_cast<CMixer *>(pMixer)->m_sDevice = pszName;
	// Kept in the fake as well, because the volume calls receive only an element and need the
	// device name for their records and faults.
	s_pFake->m_sMixerDevice = pszName;
	s_pFake->m_MixerCalls.push_back(std::string("attach ") + pszName);
	// The mixer exists even when attaching fails, so the caller still has to close it.
	return s_pFake->MixerFault("attach", pszName);
}

int CFakeAudioSystem::MixerRegister(snd_mixer_t *pMixer, struct snd_mixer_selem_regopt *, snd_mixer_class_t **)
{
	const std::string &sDevice = reinterpret_cast<CMixer *>(pMixer)->m_sDevice;
	s_pFake->m_MixerCalls.push_back("register " + sDevice);
	return s_pFake->MixerFault("register", sDevice);
}

int CFakeAudioSystem::MixerLoad(snd_mixer_t *pMixer)
{
	const std::string &sDevice = reinterpret_cast<CMixer *>(pMixer)->m_sDevice;
	s_pFake->m_MixerCalls.push_back("load " + sDevice);
	return s_pFake->MixerFault("load", sDevice);
}

snd_mixer_elem_t *CFakeAudioSystem::MixerFirstElem(snd_mixer_t *)
{
	// The opaque ALSA pointer is really the address of a CElement, and the functions below cast it
	// back.
	return s_pFake->m_Elements.empty() ? nullptr : reinterpret_cast<snd_mixer_elem_t *>(&s_pFake->m_Elements[0]);
}

snd_mixer_elem_t *CFakeAudioSystem::MixerElemNext(snd_mixer_elem_t *pElem)
{
	// Each element knows its own index, so the walk needs no other state; null ends it.
	size_t nNext = reinterpret_cast<CElement *>(pElem)->m_nIndex + 1;
	return nNext < s_pFake->m_Elements.size() ? reinterpret_cast<snd_mixer_elem_t *>(&s_pFake->m_Elements[nNext])
	                                          : nullptr;
}

int CFakeAudioSystem::MixerHasPlaybackVolume(snd_mixer_elem_t *pElem)
{
	return reinterpret_cast<CElement *>(pElem)->m_bVolume ? 1 : 0;
}

int CFakeAudioSystem::MixerSetRange(snd_mixer_elem_t *pElem, long lMin, long lMax)
{
	const std::string &sDevice = s_pFake->m_sMixerDevice;
	// Gives entries such as "range default 0 0..100": device, element index, then the limits.
	s_pFake->m_MixerCalls.push_back("range " + sDevice + " " +
	                                std::to_string(reinterpret_cast<CElement *>(pElem)->m_nIndex) + " " +
	                                std::to_string(lMin) + ".." + std::to_string(lMax));
	return s_pFake->MixerFault("range", sDevice);
}

int CFakeAudioSystem::MixerSetAll(snd_mixer_elem_t *pElem, long lValue)
{
	const std::string &sDevice = s_pFake->m_sMixerDevice;
	// Gives entries such as "all default 0 55", with the value last.
	s_pFake->m_MixerCalls.push_back("all " + sDevice + " " +
	                                std::to_string(reinterpret_cast<CElement *>(pElem)->m_nIndex) + " " +
	                                std::to_string(lValue));
	return s_pFake->MixerFault("all", sDevice);
}

int CFakeAudioSystem::MixerClose(snd_mixer_t *pMixer)
{
	CMixer *p = reinterpret_cast<CMixer *>(pMixer);
	// Recorded before the delete, since the device name lives in the mixer object.
	s_pFake->m_MixerCalls.push_back("close " + p->m_sDevice);
	delete p;
	return 0;
}

const char *CFakeAudioSystem::MixerStrError(int)
{
	return "fake mixer error";
}

// ---- Fixture ----

namespace {

int RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
	// A nonzero result stops the tree walk at the first entry that cannot be removed.
	return remove(pszPath);
}

} // namespace

void CAudioTest::SetUp()
{
	// mkdtemp writes the final name into this array, so it must be writable.
	char szTemplate[] = "/tmp/pnaudio_test_XXXXXX";
	ASSERT_NE(mkdtemp(szTemplate), nullptr);
	m_sRoot = szTemplate;
	setenv("PONTIS_ROOT", m_sRoot.c_str(), 1);
	std::string sDir = m_sRoot;
	for (const char *pszPart : { "/mnt", "/config", "/system" })
	{
		sDir += pszPart;
		// mkdir creates one level at a time, so the path grows step by step down to the settings
		// directory.
		mkdir(sDir.c_str(), 0700);
	}
	PeControl_Reset();
	PeControl_SetConsumeMode(MV_PE_ATTRIB_TYPE_AUDIO, k_EPeConsumeDemand);
	// The microphone setting is kept for the whole process and would otherwise carry over from an
	// earlier test.
	ResetMicrophoneSetting();
	PNAudio_SetLogLevel(k_EPNAudioLogDebug);
	PNAudio_SetLogFunction(CollectLog, this);
	m_pFake = new CFakeAudioSystem();
}

void CAudioTest::TearDown()
{
	// Goes first, because capture threads may still log into this fixture until the fake has
	// joined them.
	delete m_pFake;
	m_pFake = nullptr;
	ResetLog();
	ResetMicrophoneSetting();
	PeControl_Reset();
	unsetenv("PONTIS_ROOT");
	// Stays empty when SetUp could not create the directory. FTW_DEPTH visits contents before
	// their directory, so each directory is empty when it is removed, and FTW_PHYS does not follow
	// symbolic links.
	if (!m_sRoot.empty())
		nftw(m_sRoot.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

void CAudioTest::WriteSetting(const char *pszFile, const std::string &sText)
{
	std::ofstream(m_sRoot + "/mnt/config/system/" + pszFile, std::ios::binary) << sText;
}

void CAudioTest::SetSettingFile(const char *pszFile, const char *pszText)
{
	// A null text deletes the file, which lets one table of cases cover the missing file too.
	if (pszText)
		WriteSetting(pszFile, pszText);
	else
		remove((m_sRoot + "/mnt/config/system/" + pszFile).c_str());
}

void CAudioTest::CollectLog(void *pContext, EPNAudioLog eLevel, const char *pszText)
{
	CAudioTest *pTest = static_cast<CAudioTest *>(pContext);
	// Messages can arrive from capture threads while the test reads the list.
	std::lock_guard<std::mutex> lock(pTest->m_LogLock);
	// The level's number comes first, then a space and the message, so a test can match level and
	// text together.
	pTest->m_Logs.push_back(std::to_string((int)eLevel) + " " + pszText);
}

std::vector<std::string> CAudioTest::Logs()
{
	std::lock_guard<std::mutex> lock(m_LogLock);
	return m_Logs;
}

int CAudioTest::LogCount(const std::string &sText)
{
	std::lock_guard<std::mutex> lock(m_LogLock);
	// Counts entries that hold the text anywhere; several matches within one entry count once.
	return (int)std::count_if(m_Logs.begin(), m_Logs.end(),
	                          [&](const std::string &s) { return s.find(sText) != std::string::npos; });
}

bool CAudioTest::BLogged(const std::string &sText)
{
	return LogCount(sText) > 0;
}

void CAudioTest::ClearLogs()
{
	std::lock_guard<std::mutex> lock(m_LogLock);
	m_Logs.clear();
}
