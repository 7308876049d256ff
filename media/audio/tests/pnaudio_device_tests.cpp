// Device manager: driver, volume and microphone settings, device choice on SDL's events,
// mixer volume, the SDL output path, the input stream and the 6-channel reorder.
#include <cstring>
#include <string>
#include <vector>

#include "media/audio/PNAudioContext.h"
#include "media/audio/PNAudioStream.h"
#include "media/audio/soundconfiguration.h"
#include "media/audio/tests/fakeaudiosystem.h"
#include "platform/pe/pe_control.h"

using namespace pnaudio;

namespace {

// Drives the library through its public calls against fake SDL and mixer tables, then checks which
// device opened, where a frame went and which calls and log lines resulted. A test writes its
// setting files, calls Start to build the context and stream, changes the fake device list, and
// lets a library call act on the posted events, through Settle or a submitted frame. Table-driven
// tests call Restart before Start in each round, so that calls and devices recorded for one case
// don't leak into the next. Context, stream and fake are shared through members, which makes that
// order binding.
class CAudioDeviceTest : public CAudioTest
{
protected:
	void TearDown() override
	{
		// The context goes before the base fixture is torn down, because freeing it may still call
		// through the fake tables. Tests that already freed theirs through Restart have a null
		// pointer here.
		PNAudio_FreeContext(m_pContext);
		m_pContext = nullptr;
		CAudioTest::TearDown();
	}

	// Context and output stream; with bMicrophone the microphone setting is on.
	CPNAudioStream *Start(int nChannels = 2, bool bMicrophone = false)
	{
		// The file has to exist before the context does, since the setting is read once and then
		// kept. Passing false writes nothing, so a file the test wrote itself stays as it is.
		if (bMicrophone)
			WriteSetting("enable_microphone.txt", "1\n");
		m_pContext = PNAudio_CreateContext();
		// EXPECT is used because the ASSERT macros return without a value and so don't compile in
		// a function that returns a pointer.
		EXPECT_NE(m_pContext, nullptr);
		// The frame size is 480 samples of 2 bytes per channel, which is 10 ms at 48000 Hz: 1920
		// bytes for stereo and 5760 for six channels.
		m_pStream = PNAudio_CreateStream(m_pContext, 48000, nChannels, nChannels * 960, true);
		EXPECT_NE(m_pStream, nullptr);
		return m_pStream;
	}

	CPNAudioDeviceManager &Manager() { return m_pContext->GetDeviceManager(); }

	// Frees the context and starts over with fresh fakes.
	void Restart()
	{
		// On the first round of a loop the pointer is still null, and the free call has to accept
		// that.
		PNAudio_FreeContext(m_pContext);
		m_pContext = nullptr;
		// The old fake must be gone before the new one is built. Its destructor ends its hold on
		// the tables, so in the other order it would undo what the new fake had just installed.
		// m_pStream isn't reset here, so call Start before using it again.
		delete m_pFake;
		m_pFake = new CFakeAudioSystem();
	}

	// Lets the manager act on the device events posted so far, as any call of the caller would.
	void Settle() { PNAudio_GetQueuedAudioSamples(m_pStream); }

	// Submits one frame filled with ubFill; returns where it went: "hdmi", "sdl" or "none".
	std::string SubmitOne(uint8_t ubFill = 0x5A)
	{
		// The path is found by comparing state before and after: a higher commit count on the
		// stream's input buffer means HDMI, and more bytes queued on the open playback device
		// means SDL.
		PeControlBufferInfo before, after;
		PeControl_GetBufferInfo(m_pStream->GetInputBuffer(), &before);
		SDL_AudioDeviceID device = m_pFake->OpenPlayback();
		size_t cbQueued = m_pFake->Queued(device).size();
		void *p = PNAudio_BeginFrame(m_pStream);
		EXPECT_NE(p, nullptr);
		if (!p)
			return "no frame";
		// 1920 bytes is a whole stereo frame. With a six-channel stream this fills the first third
		// of the 5760 bytes, which is enough to see where the frame goes.
		memset(p, ubFill, 1920);
		PNAudio_SubmitFrame(m_pStream);
		PeControl_GetBufferInfo(m_pStream->GetInputBuffer(), &after);
		if (after.uCommits != before.uCommits)
			return "hdmi";
		// The submission itself may have acted on a device that was just added.
		SDL_AudioDeviceID deviceAfter = m_pFake->OpenPlayback();
		// If the device is the same as before, its queue must have grown past cbQueued. If another
		// one was opened during the submission, its queue started empty, so the comparison is
		// against 0.
		if (deviceAfter && m_pFake->Queued(deviceAfter).size() != (deviceAfter == device ? cbQueued : 0))
			return "sdl";
		return "none";
	}

	CPNAudioContext *m_pContext = nullptr;
	CPNAudioStream *m_pStream = nullptr;
};

TEST_F(CAudioDeviceTest, DriverSettingChoosesTheOutputPath)
{
	// A missing, empty or "automatic" file gives HDMI until a device appears. "alsa" has no such
	// fallback, so frames go nowhere without a device, and "pulseaudio" is treated as "alsa".
	// "marvell" stays on HDMI even with a device present, and "oss" outputs nothing; neither of
	// these two starts SDL.
	struct
	{
		const char *pszFile; // null: no file
		const char *pszDriver;
		bool bStartsSDL;
		const char *pszWithoutDevice;
		const char *pszWithDevice;
	} const cases[] = {
		{ nullptr, "automatic", true, "hdmi", "sdl" },
		{ "", "automatic", true, "hdmi", "sdl" },
		{ "automatic\n", "automatic", true, "hdmi", "sdl" },
		{ "alsa", "alsa", true, "none", "sdl" },
		{ "pulseaudio\r\n", "alsa", true, "none", "sdl" },
		{ "marvell\n", "marvell", false, "hdmi", "hdmi" },
		{ "oss\n", "oss", false, "none", "none" },
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszFile ? c.pszFile : "no file");
		SetSettingFile("audio_driver.txt", c.pszFile);
		Restart();
		Start();
		EXPECT_EQ(Manager().GetDriver(), c.pszDriver);
		// The order matters: the driver variable is set before SDL starts, and the event watch is
		// registered before audio is initialised, so that no device event is missed.
		std::vector<std::string> sdlStart = { "SetEnv(SDL_AUDIODRIVER=alsa)", "InitSubSystem(16)", "AddEventWatch",
			                                  "AudioInit(alsa)" };
		std::vector<std::string> calls = m_pFake->Calls();
		// Only the first four calls are compared, as others may follow. The min keeps the iterator
		// in range when fewer were made, so the check fails instead of reading past the end.
		if (c.bStartsSDL)
			EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + std::min<size_t>(4, calls.size())),
			          sdlStart);
		else
			EXPECT_TRUE(calls.empty());
		EXPECT_EQ(SubmitOne(), c.pszWithoutDevice);
		m_pFake->AddOutputDevice("USB Headset");
		// There is no Settle here on purpose: the submission itself has to notice the new device
		// and already send this frame to it.
		EXPECT_EQ(SubmitOne(), c.pszWithDevice);
	}
}

TEST_F(CAudioDeviceTest, VolumeIsClampedAndSetOnBothMixersWhenADeviceOpens)
{
	struct
	{
		const char *pszFile;
		int nVolume;
	} const cases[] = { { nullptr, 100 }, { "42\n", 42 }, { "150", 100 }, { "-5", 0 }, { "loud", 100 } };
	// Out-of-range numbers are clamped, so 150 gives 100 and -5 gives 0, while a missing file or
	// text that isn't a number gives the default of 100.
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszFile ? c.pszFile : "no file");
		SetSettingFile("volume.txt", c.pszFile);
		Restart();
		// The first element has no playback volume, so the one at position 1 is used. Position 2
		// has a volume too but must stay untouched, because the search stops at the first match.
		m_pFake->SetMixerElements({ false, true, true });
		Start();
		EXPECT_EQ(Manager().GetVolume(), c.nVolume);
		EXPECT_TRUE(m_pFake->MixerCalls().empty()) << "the volume is applied only when a device opens";
		m_pFake->AddOutputDevice("USB Headset");
		Settle();
		std::string v = std::to_string(c.nVolume);
		// The mixers are handled one after the other, each closed before the next is opened. The
		// range is set to 0..100 before the volume, so the setting can be passed on as a
		// percentage without scaling.
		std::vector<std::string> expected = {
			"open",          "attach hw:0",     "register hw:0", "load hw:0",
			"range hw:0 1 0..100", "all hw:0 1 " + v, "close hw:0",
			"open",          "attach bluealsa", "register bluealsa", "load bluealsa",
			"range bluealsa 1 0..100", "all bluealsa 1 " + v, "close bluealsa",
		};
		EXPECT_EQ(m_pFake->MixerCalls(), expected);
	}
}

TEST_F(CAudioDeviceTest, MixerFailuresAreLoggedAndTheDeviceStillOpens)
{
	struct
	{
		const char *pszCall;
		const char *pszDevice;
		const char *pszLog;
		std::vector<std::string> hw0Calls; // what happens on "hw:0"; "bluealsa" always runs fully
	} const cases[] = {
		{ "open", "", "3 snd_mixer_open() error: -12 fake mixer error\n", { "open" } },
		{ "attach", "hw:0", "3 snd_mixer_attach( hw:0 ) error: -12 fake mixer error\n",
		  { "open", "attach hw:0", "close hw:0" } },
		{ "register", "hw:0", "3 snd_mixer_selem_register() error: -12 fake mixer error\n",
		  { "open", "attach hw:0", "register hw:0", "close hw:0" } },
		{ "load", "hw:0", "3 snd_mixer_load() error: -12 fake mixer error\n",
		  { "open", "attach hw:0", "register hw:0", "load hw:0", "close hw:0" } },
		{ "range", "hw:0", "3 snd_mixer_selem_set_playback_volume_range() error: -12 fake mixer error\n",
		  { "open", "attach hw:0", "register hw:0", "load hw:0", "range hw:0 0 0..100", "close hw:0" } },
		{ "all", "hw:0", "3 snd_mixer_selem_set_playback_volume_all() error: -12 fake mixer error\n",
		  { "open", "attach hw:0", "register hw:0", "load hw:0", "range hw:0 0 0..100", "all hw:0 0 100",
		    "close hw:0" } },
	};
	// Each case breaks one step. The steps after it are skipped on that mixer, but a mixer that
	// was opened is still closed, so no handle leaks.
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszLog);
		Restart();
		Start();
		m_pFake->FailMixer(c.pszCall, c.pszDevice, -12);
		ClearLogs();
		m_pFake->AddOutputDevice("USB Headset");
		Settle();
		EXPECT_TRUE(BLogged(c.pszLog));
		std::vector<std::string> calls = m_pFake->MixerCalls();
		// This must stop the test when it fails, because the next line builds a range of
		// hw0Calls.size() entries from calls.
		ASSERT_GE(calls.size(), c.hw0Calls.size());
		EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + c.hw0Calls.size()), c.hw0Calls);
		// A fault on "hw:0" must not keep "bluealsa" from running through to its close. The "open"
		// case is left out because that fault isn't tied to a device, so there is no opened mixer
		// to close.
		if (std::string(c.pszCall) != "open")
		{
			EXPECT_EQ(calls.back(), "close bluealsa");
		}
		EXPECT_EQ(m_pFake->OpenPlaybackName(), "USB Headset");
	}
	// Mixers without any playback volume are only opened and closed.
	Restart();
	m_pFake->SetMixerElements({ false, false });
	Start();
	m_pFake->AddOutputDevice("USB Headset");
	Settle();
	// Two mixers with five calls each: open, attach, register, load and close, with no range or
	// volume call.
	EXPECT_EQ(m_pFake->MixerCalls().size(), 10u);
}

TEST_F(CAudioDeviceTest, IgnoreRulesForNamesAndBluetoothProfiles)
{
	// Game controllers that show up as audio devices are ignored, with a log line, under
	// "automatic" but accepted under "alsa". "Dummy Output" is refused under both without that
	// line. For Bluetooth names, the microphone setting decides: on takes the sco profile, off
	// takes a2dp, and the refused profile isn't logged as ignored.
	struct
	{
		const char *pszDriver;
		bool bMicrophone;
		const char *pszName;
		bool bOpened;
		bool bIgnoreLogged;
	} const cases[] = {
		{ "automatic", false, "Wireless Controller, USB Audio", false, true },
		{ "automatic", false, "Sony DUALSHOCK 4, USB Audio", false, true },
		{ "automatic", false, "OnLive Wireless Adapter, USB Audio", false, true },
		{ "alsa", false, "Sony DUALSHOCK 4, USB Audio", true, false },
		{ "alsa", false, "Wireless Controller, USB Audio", true, false },
		{ "automatic", false, "Dummy Output", false, false },
		{ "alsa", false, "Dummy Output", false, false },
		{ "automatic", false, "USB Audio Device", true, false },
		{ "automatic", true, "Headset PROFILE=a2dp", false, false },
		{ "automatic", true, "Headset PROFILE=sco", true, false },
		{ "alsa", false, "Headset PROFILE=a2dp", true, false },
		{ "alsa", false, "Headset PROFILE=sco", false, false },
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.pszDriver << " " << c.pszName << " mic " << c.bMicrophone);
		WriteSetting("audio_driver.txt", c.pszDriver);
		// The setting is cached for the process, so without this reset the cases after the first
		// would run with the first case's microphone value.
		ResetMicrophoneSetting();
		WriteSetting("enable_microphone.txt", c.bMicrophone ? "1" : "0");
		Restart();
		Start();
		ClearLogs();
		m_pFake->AddOutputDevice(c.pszName);
		Settle();
		EXPECT_EQ(m_pFake->OpenPlaybackName(), c.bOpened ? c.pszName : "");
		// Capture follows playback: it opens when the device was accepted and the microphone is
		// on, and a refused device gets neither.
		EXPECT_EQ(m_pFake->OpenCapture() != 0, c.bOpened && c.bMicrophone);
		EXPECT_EQ(BLogged(std::string("3 Ignoring audio device ") + c.pszName + "\n"), c.bIgnoreLogged);
	}
}

TEST_F(CAudioDeviceTest, BluetoothHeadsetUsesTheProfileWithTheMicrophoneWhenItIsOn)
{
	for (bool bMicrophone : { true, false })
	{
		SCOPED_TRACE(bMicrophone);
		ResetMicrophoneSetting();
		WriteSetting("enable_microphone.txt", bMicrophone ? "1\n" : "0\n");
		Restart();
		// Both profiles are present when SDL audio starts; either order gives the same choice.
		m_pFake->AddOutputDevice("BT Headset PROFILE=sco", false);
		// Passing false adds the name without an event, so the choice has to come from what SDL
		// lists at start-up.
		m_pFake->AddOutputDevice("BT Headset PROFILE=a2dp", false);
		Start();
		// No Settle is needed, as the device is already open when Start returns. With the
		// microphone on, the a2dp entry later in the list must not replace the sco one.
		EXPECT_EQ(m_pFake->OpenPlaybackName(), bMicrophone ? "BT Headset PROFILE=sco" : "BT Headset PROFILE=a2dp");
		EXPECT_EQ(m_pFake->OpenCapture() != 0, bMicrophone);
	}
}

TEST_F(CAudioDeviceTest, SecondDeviceReplacesTheFirstAndDevicesAreOpenedAsAsked)
{
	Start(6, true);
	std::vector<std::string> changes;
	// The lambda writes each format change as "channels/frequency" into changes. It is registered
	// before any device exists, so the first entry is "0/0". The data callback is null because
	// this test delivers no samples.
	CPNAudioInputStream *pInput = PNAudio_CreateInputStream(
	    m_pContext,
	    [](void *pUser, CPNAudioInputStream *, int nChannels, int nFrequency) {
		    static_cast<std::vector<std::string> *>(pUser)->push_back(std::to_string(nChannels) + "/" +
		                                                               std::to_string(nFrequency));
	    },
	    nullptr, &changes);
	ASSERT_NE(pInput, nullptr);
	m_pFake->AddOutputDevice("First");
	Settle();
	SDL_AudioDeviceID first = m_pFake->OpenPlayback();
	SDL_AudioDeviceID firstCapture = m_pFake->OpenCapture();
	ASSERT_NE(first, 0u);
	ASSERT_NE(firstCapture, 0u);
	EXPECT_TRUE(BLogged("3 opening audio device First 0\n"));
	// The fake grants 44100 Hz although 48000 is requested below, which shows that the granted
	// rate is what gets logged and reported.
	EXPECT_TRUE(BLogged("0 Opened input audio device freq = 44100, samples = 480\n"));

	SDL_AudioSpec playback = m_pFake->Wanted(first);
	EXPECT_EQ(playback.freq, 48000);
	EXPECT_EQ(playback.format, AUDIO_S16LSB);
	EXPECT_EQ(playback.channels, 6);
	EXPECT_EQ(playback.samples, 1024);
	// A null callback selects SDL's queueing mode, which the output path depends on to push frames
	// with SDL_QueueAudio.
	EXPECT_EQ(playback.callback, nullptr);
	// With no changes allowed, SDL converts to the requested format itself, so frames can be
	// queued without checking what the hardware accepts.
	EXPECT_EQ(m_pFake->AllowedChanges(first), 0);
	// SDL opens devices paused, so nothing would play until the manager unpauses it.
	EXPECT_FALSE(m_pFake->BPaused(first));
	SDL_AudioSpec capture = m_pFake->Wanted(firstCapture);
	EXPECT_EQ(capture.freq, 48000);
	EXPECT_EQ(capture.format, AUDIO_F32LSB);
	EXPECT_EQ(capture.channels, 1);
	EXPECT_EQ(capture.samples, 480);
	EXPECT_NE(capture.callback, nullptr);
	// Capture may run at the device's own rate, which is why the input stream has to be told the
	// frequency. Format and channel count stay fixed at mono 32-bit float.
	EXPECT_EQ(m_pFake->AllowedChanges(firstCapture), SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
	EXPECT_FALSE(m_pFake->BPaused(firstCapture));

	m_pFake->AddOutputDevice("Second");
	Settle();
	EXPECT_EQ(m_pFake->OpenPlaybackName(), "Second");
	EXPECT_EQ(Manager().GetOutputIndex(), 1);
	std::vector<std::string> calls = m_pFake->Calls();
	auto itClose = std::find(calls.begin(), calls.end(), "Close(" + std::to_string(first) + ")");
	auto itOpen = std::find(calls.begin(), calls.end(), "Open(Second,0)");
	// If the close is missing, itClose is the end iterator and the comparison fails as it should.
	EXPECT_LT(itClose, itOpen) << "the first device closes before the second opens";
	EXPECT_NE(std::find(calls.begin(), calls.end(), "Close(" + std::to_string(firstCapture) + ")"), calls.end());
	// In order: registration without a device, "First" opened, "First" closed, "Second" opened.
	EXPECT_EQ(changes, (std::vector<std::string>{ "0/0", "1/44100", "0/0", "1/44100" }));

	// A device that cannot be opened leaves none; the output falls back to HDMI.
	m_pFake->FailOpen("Third", false);
	m_pFake->AddOutputDevice("Third");
	Settle();
	EXPECT_TRUE(BLogged("3 Could not open audio device Third\n"));
	EXPECT_EQ(m_pFake->OpenPlayback(), 0u);
	EXPECT_EQ(SubmitOne(), "hdmi");

	// Capture that cannot be opened leaves playback running and the input at 0, 0.
	m_pFake->FailOpen("Fourth", true);
	m_pFake->AddOutputDevice("Fourth");
	Settle();
	EXPECT_TRUE(BLogged("3 Could not open audio device Fourth for recording\n"));
	EXPECT_EQ(m_pFake->OpenPlaybackName(), "Fourth");
	EXPECT_EQ(m_pFake->OpenCapture(), 0u);
	EXPECT_EQ(changes.back(), "0/0");
}

TEST_F(CAudioDeviceTest, RemovalFallsBackByTheOpenDevicesIndex)
{
	// When the open device at index 0 goes, index 1 of the shortened list is tried: {A, B, C}
	// becomes {B, C} and C opens, while {A, B} becomes {B}, which has no index 1, so nothing
	// opens. When the open device was at index 1 or 2, index 0 is opened.
	struct
	{
		std::vector<std::string> devices;
		int nOpenIndex;
		std::string sRemove;
		std::string sExpectedOpen; // "" none
		int nExpectedIndex;
	} const cases[] = {
		{ { "A" }, 0, "A", "", -1 },
		{ { "A", "B" }, 0, "A", "", -1 },
		{ { "A", "B", "C" }, 0, "A", "C", 1 },
		{ { "A", "B" }, 1, "B", "A", 0 },
		{ { "A", "B", "C" }, 2, "C", "A", 0 },
		{ { "A", "B", "C" }, 1, "A", "B", 1 }, // another device went: nothing changes
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.devices.size() << " devices, open " << c.nOpenIndex << ", remove "
		                                << c.sRemove);
		Restart();
		Start();
		for (const std::string &sName : c.devices)
			m_pFake->AddOutputDevice(sName, false);
		// The names were added silently, so this single event makes the manager open exactly the
		// device at nOpenIndex. One event per name would have left the last one open.
		m_pFake->PostEvent(SDL_AUDIODEVICEADDED, (Uint32)c.nOpenIndex, false);
		Settle();
		ASSERT_EQ(m_pFake->OpenPlaybackName(), c.devices[(size_t)c.nOpenIndex]);
		m_pFake->RemoveOutputDevice(c.sRemove);
		Settle();
		EXPECT_EQ(m_pFake->OpenPlaybackName(), c.sExpectedOpen);
		EXPECT_EQ(Manager().GetOutputIndex(), c.nExpectedIndex);
		EXPECT_EQ(SubmitOne(), c.sExpectedOpen.empty() ? "hdmi" : "sdl");
	}

	// Removal events of another device id, or of a capture device, change nothing.
	Restart();
	Start();
	m_pFake->AddOutputDevice("A");
	Settle();
	SDL_AudioDeviceID open = m_pFake->OpenPlayback();
	// The first event carries an id that isn't open, the second the right id but marked as
	// capture. Both have to match before the output device is closed.
	m_pFake->PostEvent(SDL_AUDIODEVICEREMOVED, open + 100, false);
	m_pFake->PostEvent(SDL_AUDIODEVICEREMOVED, open, true);
	Settle();
	EXPECT_EQ(m_pFake->OpenPlayback(), open);
}

// Collects both kinds of callback in one list, so a test can check their order relative to each
// other. It has no lock, which works because BDeliverCapture runs the callback on the test's own
// thread.
struct CInputRecorder
{
	std::vector<std::string> m_Events;
	static void Changed(void *pUser, CPNAudioInputStream *pStream, int nChannels, int nFrequency)
	{
		CInputRecorder *p = static_cast<CInputRecorder *>(pUser);
		p->m_Events.push_back("changed " + std::string(pStream ? "stream " : "null ") + std::to_string(nChannels) +
		                      " " + std::to_string(nFrequency));
	}
	static void Data(void *pUser, CPNAudioInputStream *pStream, const void *pSamples, int nBytes)
	{
		CInputRecorder *p = static_cast<CInputRecorder *>(pUser);
		// The text says "null" if either the stream or the sample pointer is missing, so comparing
		// the strings also checks the arguments.
		p->m_Events.push_back("data " + std::string(pStream && pSamples ? "stream " : "null ") + std::to_string(nBytes));
	}
};

TEST_F(CAudioDeviceTest, InputStreamCallbacksFollowTheCaptureDevice)
{
	Start(2, true);
	CInputRecorder early, late;
	CPNAudioInputStream *pEarly =
	    PNAudio_CreateInputStream(m_pContext, CInputRecorder::Changed, CInputRecorder::Data, &early);
	ASSERT_NE(pEarly, nullptr);
	EXPECT_FALSE(m_pFake->BDeliverCapture(1920)) << "no capture device yet";

	m_pFake->AddOutputDevice("Headset");
	Settle();
	ASSERT_TRUE(m_pFake->BDeliverCapture(1920));
	ASSERT_TRUE(m_pFake->BDeliverCapture(960));
	m_pFake->RemoveOutputDevice("Headset");
	Settle();
	m_pFake->AddOutputDevice("Headset 2");
	Settle();
	// The six entries are registration without a device, the first headset opening, two
	// deliveries, its removal, and the second headset opening.
	EXPECT_EQ(early.m_Events, (std::vector<std::string>{ "changed stream 0 0", "changed stream 1 44100",
	                                                     "data stream 1920", "data stream 960", "changed stream 0 0",
	                                                     "changed stream 1 44100" }));

	// Registering while capture runs reports the granted format at once; the later stream
	// takes the samples.
	CPNAudioInputStream *pLate = PNAudio_CreateInputStream(m_pContext, CInputRecorder::Changed, CInputRecorder::Data, &late);
	ASSERT_TRUE(m_pFake->BDeliverCapture(1920));
	EXPECT_EQ(late.m_Events, (std::vector<std::string>{ "changed stream 1 44100", "data stream 1920" }));
	// The count staying at six shows that the earlier stream no longer gets samples once a later
	// one is registered.
	EXPECT_EQ(early.m_Events.size(), 6u);

	// Freeing the earlier stream leaves the later one registered; freeing that one ends the callbacks.
	PNAudio_FreeStream(pEarly);
	ASSERT_TRUE(m_pFake->BDeliverCapture(960));
	EXPECT_EQ(late.m_Events.size(), 3u);
	EXPECT_EQ(late.m_Events.back(), "data stream 960");
	PNAudio_FreeStream(pLate);
	// Delivery still succeeds because the capture device stays open without a stream. Its callback
	// has to cope with that and drop the samples.
	ASSERT_TRUE(m_pFake->BDeliverCapture(1920));
	EXPECT_EQ(late.m_Events.size(), 3u);
}

TEST_F(CAudioDeviceTest, SdlPathReusesTheFramePointerAndCountsQueuedSamples)
{
	Start(2);
	m_pFake->AddOutputDevice("USB Headset");
	Settle();
	SDL_AudioDeviceID device = m_pFake->OpenPlayback();
	ASSERT_NE(device, 0u);
	void *pFirst = PNAudio_BeginFrame(m_pStream);
	ASSERT_NE(pFirst, nullptr);
	memset(pFirst, 1, 1920);
	PNAudio_SubmitFrame(m_pStream);
	// Every frame reuses the same memory, so each round overwrites the previous one. The data must
	// therefore have been copied when it was submitted, or the queue would end up holding the last
	// value five times.
	for (int i = 2; i <= 5; ++i)
	{
		void *p = PNAudio_BeginFrame(m_pStream);
		EXPECT_EQ(p, pFirst);
		memset(p, i, 1920);
		PNAudio_SubmitFrame(m_pStream);
	}
	std::vector<uint8_t> queued = m_pFake->Queued(device);
	ASSERT_EQ(queued.size(), 5u * 1920);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(queued[(size_t)i * 1920 + 100], i + 1);
	// No commits means that none of the five frames also went to HDMI.
	EXPECT_EQ(PeControl_GetCommitCount(m_pStream->GetInputBuffer()), 0);
	EXPECT_EQ(PNAudio_GetQueuedAudioSamples(m_pStream), 5 * 480);
	// The count is in samples per channel: a stereo 16-bit sample takes 4 bytes, so 1000 queued
	// bytes are 250 samples.
	m_pFake->SetQueuedSize(device, 1000);
	EXPECT_EQ(PNAudio_GetQueuedAudioSamples(m_pStream), 250);
}

TEST_F(CAudioDeviceTest, SixChannelFramesAreReorderedForSdl)
{
	// Decoder order FL C FR RL RR LFE becomes FL FR C LFE RL RR; a partial frame is left alone.
	std::vector<int16_t> samples = { 0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 20, 21 };
	// The size is passed in bytes: 14 samples are 28 bytes, which is two whole frames of 12 bytes
	// and 4 bytes left over, the values 20 and 21.
	ReorderSixChannels(samples.data(), (uint32_t)(samples.size() * sizeof(int16_t)));
	EXPECT_EQ(samples, (std::vector<int16_t>{ 0, 2, 1, 5, 3, 4, 10, 12, 11, 15, 13, 14, 20, 21 }));

	for (int nChannels : { 6, 2 })
	{
		SCOPED_TRACE(nChannels);
		Restart();
		Start(nChannels);
		m_pFake->AddOutputDevice("Surround");
		Settle();
		int16_t *p = static_cast<int16_t *>(PNAudio_BeginFrame(m_pStream));
		ASSERT_NE(p, nullptr);
		int nSamples = nChannels * 480;
		for (int i = 0; i < nSamples; ++i)
			p[i] = (int16_t)i;
		PNAudio_SubmitFrame(m_pStream);
		std::vector<uint8_t> queued = m_pFake->Queued(m_pFake->OpenPlayback());
		ASSERT_EQ(queued.size(), (size_t)nSamples * 2);
		std::vector<int16_t> out((size_t)nSamples);
		memcpy(out.data(), queued.data(), queued.size());
		// Gives the source position for each output position. For i = 7 the frame starts at 6 and
		// entry 1 is 2, so the expected value is 8. Stereo frames must come through unchanged.
		const int rgnSix[6] = { 0, 2, 1, 5, 3, 4 };
		for (int i = 0; i < nSamples; ++i)
			ASSERT_EQ(out[(size_t)i], nChannels == 6 ? (i / 6) * 6 + rgnSix[i % 6] : i) << i;
	}
}

TEST_F(CAudioDeviceTest, DevicePreferencesAreReadLineByLine)
{
	WriteSetting("sound_device_preferences.txt", "Headset A\n\nSpeaker B\r\nLast");
	Start();
	// The blank line is dropped, the carriage return is stripped, and the last line counts even
	// without a line break.
	EXPECT_EQ(Manager().GetPreferredDevices(), (std::vector<std::string>{ "Headset A", "Speaker B", "Last" }));
	// Freed by hand because Start overwrites the pointer. The second context is left to TearDown.
	PNAudio_FreeContext(m_pContext);

	WriteSetting("sound_device_preferences.txt", "");
	ClearLogs();
	Start();
	EXPECT_TRUE(Manager().GetPreferredDevices().empty());
	// An empty file is treated as a failed read, which is logged and leaves the list empty.
	EXPECT_TRUE(BLogged("2 Couldn't read 0 bytes from " + m_sRoot +
	                    "/mnt/config/system/sound_device_preferences.txt\n"));
}

TEST_F(CAudioDeviceTest, MicrophoneSettingIsReadOncePerProcess)
{
	WriteSetting("enable_microphone.txt", "1\n");
	Start();
	m_pFake->AddOutputDevice("Headset");
	Settle();
	EXPECT_NE(m_pFake->OpenCapture(), 0u);
	// Changed later, the file is not read again.
	WriteSetting("enable_microphone.txt", "0\n");
	m_pFake->AddOutputDevice("Headset 2");
	Settle();
	// Opening "Headset 2" closes the first capture device and makes a new decision, so this shows
	// the remembered value in use and not a device left open.
	EXPECT_NE(m_pFake->OpenCapture(), 0u);
}

} // namespace
