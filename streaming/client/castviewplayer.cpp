// The player object: construction, Init, Update, Quit, the refresh rate offered to the host
// and the system description put into the capabilities.
#include "streaming/client/castviewplayer.h"

#include "foundation/dbg.h"
#include "foundation/platform.h"
#include "streaming/client/overlaysurface.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/streamclock.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The intervals are converted to stream timestamp units once, so they can be added to and compared
// with GetStreamTimestamp values directly.
const uint32 INPUT_IDLE_UPDATE_INTERVAL = GetStreamTimestampFromMS(4);
const uint32 KORVA_CONTROLLER_UPDATE_INTERVAL = GetStreamTimestampFromMS(8);
const uint32 KORVA_CONTROLLER_DISCOVER_INTERVAL = GetStreamTimestampFromMS(500);
const uint32 KALIMO_CHECK_INTERVAL = GetStreamTimestampFromMS(KALIMO_UPDATE_INTERVAL);
const Vector2D vec2_origin(0.0f, 0.0f);
// Both components hold the largest finite float, which marks a vector that is not a usable
// position.
const Vector2D vec2_invalid(3.4028235e38f, 3.4028235e38f);

namespace
{
// Size of the overlay plane along the bottom of the screen.
constexpr int k_nOverlayWidth = 1280;
constexpr int k_nOverlayHeight = 256;
// Real-time round-robin priority of the main thread.
constexpr int k_nMainThreadPriority = 10;
// 59.94 Hz unless STREAM_REFRESH_RATE says otherwise.
constexpr uint32 k_unDefaultRefreshNumerator = 5994;
// The rate is kept in hundredths of a hertz: 5994 / 100 is 59.94.
constexpr uint32 k_unRefreshDenominator = 100;
// Above this STREAM_REFRESH_RATE is taken for a typing error.
constexpr float k_flMaxRefreshRate = 1000.0f;

class CDevicePlayerPlatform : public IStreamPlayerPlatform
{
public:
	// The leading :: picks the free functions; without it these members would call themselves.
	SDL_Surface *CreateOverlay(int nWidth, int nHeight) override { return ::CreateOverlay(nWidth, nHeight); }
	void PresentOverlay(SDL_Surface *pSurface) override { ::PresentOverlay(pSurface); }
	void DestroyOverlay(SDL_Surface *pSurface) override { ::DestroyOverlay(pSurface); }
	void SetThreadPriority(int nPriority) override { KorvaThreadTools::ThreadSetPriority(nPriority); }
};
} // namespace

IStreamPlayerPlatform *DevicePlayerPlatform()
{
	// Built on first use and kept until the process exits, so players hold the pointer without
	// owning it.
	static CDevicePlayerPlatform s_Platform;
	return &s_Platform;
}

void CPlayerMicrophoneEncoder::StartStream(EStreamAudioCodec eCodec, int nSampleRate, int nChannels,
                                           const CUtlBuffer &bufCodecData)
{
	// Without a session the call is dropped; the three methods here share this rule.
	if (m_pSession)
		m_pSession->StartMicrophoneStream(eCodec, nSampleRate, nChannels, &bufCodecData);
}

void CPlayerMicrophoneEncoder::SendData(const void *pubData, uint32 cubData)
{
	if (m_pSession)
		m_pSession->SendMicrophoneData(pubData, cubData);
}

void CPlayerMicrophoneEncoder::StopStream()
{
	if (m_pSession)
		m_pSession->StopMicrophoneStream();
}

// The client serves as both the base class's client and the session interface through which this
// class makes its calls.
CStreamPlayer::CStreamPlayer(CStreamClient *pClient)
	: IStreamPlayer(pClient), m_MicrophoneEncoder(pClient, pClient), m_PowerManager(nullptr), m_LatencyTest(this),
	  m_pSession(pClient)
{
	Construct();
}

// Works from the session interface alone: the base gets no client, so the frame reporter is set
// here by hand.
CStreamPlayer::CStreamPlayer(IStreamPlayerSession *pSession)
	: IStreamPlayer(nullptr), m_MicrophoneEncoder(nullptr, pSession), m_PowerManager(nullptr), m_LatencyTest(this),
	  m_pSession(pSession)
{
	SetFrameReporter(pSession);
	Construct();
}

// Shared by both constructors, so that every field they do not set in their initialiser lists
// starts the same way. A new plain field needs its start value here, or it stays indeterminate.
void CStreamPlayer::Construct()
{
	m_bQuitRequested = false;
	m_bQuitting = false;
	m_tStreamStart = 0;
	m_bScreenSaverWasEnabled = false;
	m_bMicrophoneEnabled = false;
	m_nMicrophoneDevice = 0;
	m_nAudioDevice = 0;
	m_eAudioFormat = k_EAudioFormatNone;
	m_nAudioFrequency = 0;
	m_nAudioChannels = 0;
	m_pCurrentAudio = nullptr;
	m_nAudioBytesQueued = 0;
	m_unLastAudioFrameID = 0;
	m_eVideoFormat = k_EVideoFormatNone;
	m_nVideoWidth = 0;
	m_nVideoHeight = 0;
	m_strTitle = "Castview";
	m_pIcon = nullptr;
	memset(&m_DisplayMode, 0, sizeof(m_DisplayMode));
	m_nRefreshRateNumerator = k_unDefaultRefreshNumerator;
	m_nRefreshRateDenominator = k_unRefreshDenominator;
	m_pWindow = nullptr;
	m_pRenderer = nullptr;
	m_pOverlay = nullptr;
	m_pVideoTexture = nullptr;
	m_pStatsTexture = nullptr;
	m_pCurrentVideo = nullptr;
	m_unLastVideoFrameID = 0;
	m_bFullscreen = false;
	m_bSyncVBlank = false;
	m_rectVideoSource = SDL_Rect{0, 0, 0, 0};
	m_rectVideoOutput = SDL_Rect{0, 0, 0, 0};
	m_rectStats = SDL_Rect{0, 0, 0, 0};
	m_nOutputWidth = 0;
	m_nOutputHeight = 0;
	m_nWindowWidth = 0;
	m_nWindowHeight = 0;
	m_bMinimized = false;
	m_bHasFocus = false;
	m_bHardwareDecoding = false;
	m_bHIDReportGeneratorsAdded = false;
	m_unLastHIDDeviceID = 0;
	// The handler captures this, so it is valid only as long as the player stays at the same
	// address.
	m_HIDDebugButtons.SetHandler(
		[this](uint32 unPrevious, uint32 unCurrent) { return BHandleDebugButtons(unPrevious, unCurrent); });
	// Read once, so the input, HID and Kalimo timers start from the same moment and are due at the
	// first update.
	const uint32 unNow = GetStreamTimestamp();
	m_unNextInputTime = unNow;
	m_unNextHIDDeviceInfoTime = unNow;
	m_unNextHIDReportTime = unNow;
	m_bKalimoRequested = false;
	m_bKalimoReady = false;
	m_unNextKalimoCheckTime = unNow;
	m_bSpectatorMode = false;
	m_bCursorShown = true;
	m_ulCurrentCursorID = 0;
	memset(&m_CurrentCursor, 0, sizeof(m_CurrentCursor));
	m_cubCachedCursors = 0;
	m_bMouseMotionPending = false;
	m_bLocalMouseMotion = false;
	m_bMouseWarped = false;
	m_flPendingMouseX = 0.0f;
	m_flPendingMouseY = 0.0f;
	m_nPendingMouseDeltaX = 0;
	m_nPendingMouseDeltaY = 0;
	m_unLocalMouseMotionTime = 0;
	m_nWarpEventsToSkip = 0;
	m_nTouchFingersDown = 0;
	m_nTouchActions = 0;
	m_flZoomScale = 1.0f;
	m_flTouchScale = 1.0f;
	m_vecZoomOffset = vec2_origin;
	m_unLatencyTestInputMark = 0;
	m_bStatsEnabled = false;
	m_bShowStats = false;
	m_TextColor[0] = m_TextColor[1] = m_TextColor[2] = m_TextColor[3] = 255;
	m_flPing = 0.0f;
	m_flIncomingBitrate = 0.0f;
	m_flBandwidthEstimate = 0.0f;
	m_flVideoBitrate = 0.0f;
	m_flOutgoingBitrate = 0.0f;
	m_flPacketLoss = 0.0f;
	m_flCaptureFramerate = 0.0f;
	m_unLastStatsTicks = 0;
	m_nFramerateLimiters = 0;
	m_nStatusIcon = 0;
	m_nCurrentGraphSample = 0;
	m_nGraphX = 0;
	m_flGraphPixelsPerMS = 0.0f;
	m_bGraphScaleDrawn = false;
	// Stays false until SDL has started, so a Quit without a successful start does not give back a
	// start that was never made.
	m_bSDLStarted = false;
	m_bDisconnectPending = false;
	m_pPlatform = DevicePlayerPlatform();

	SetDisplayLatency(0);
	// Set before the initialisation below, so a tester found there already has somewhere to
	// report.
	m_LatencyTest.SetCallbacks(this);
	m_unLatencyTestInputMark = 0;
	// Only a tester plugged in now takes part; without one the test stays idle.
	m_LatencyTest.BInitialize();
}

CStreamPlayer::~CStreamPlayer()
{
	// Does nothing harmful after an explicit Quit: frames, icon, overlay, screen saver and SDL are
	// each tested before release and cleared afterwards where Quit owns them.
	Quit();
	// What the host left open when no stream stop came.
	ReleaseHIDDevices();
}

void CStreamPlayer::GetDisplayRefreshRate(const SDL_DisplayMode &mode, uint32 *punNumerator, uint32 *punDenominator)
{
	// The device's display reports its mode unreliably: the host is offered 59.94 Hz.
	(void)mode;
	*punNumerator = k_unDefaultRefreshNumerator;
	*punDenominator = k_unRefreshDenominator;
	// The default is already in place at this point, so each early return below leaves 59.94 Hz.
	const char *pszRate = getenv("STREAM_REFRESH_RATE");
	if (!pszRate)
		return;
	float flRate = 0.0f;
	if (sscanf(pszRate, "%f", &flRate) != 1)
		return;
	// "%f" also reads "nan" and "inf". NaN fails every comparison and would pass the range tests,
	// hence the separate check. An accepted rate is scaled by 100 to match the denominator: 60
	// becomes 6000 / 100.
	if (!std::isfinite(flRate) || flRate <= 0.0f || flRate > k_flMaxRefreshRate)
	{
		Log("Ignoring STREAM_REFRESH_RATE \"%s\"\n", pszRate);
		return;
	}
	*punNumerator = uint32(int(flRate * 100.0f));
}

void CStreamPlayer::BuildSystemInfo(CUtlString *psInfo, int nOutputWidth, int nOutputHeight, const char *pszDisplayName)
{
	const ProcessorInfo_t &cpu = GetCPUInformation();
	// Whole megahertz first, then gigahertz: 1500000000 becomes 1500 and then 1.5, printed as
	// 1.500000. Anything below one megahertz is cut off.
	const float flGhz = float(int64(cpu.m_Speed / 1000000)) * 0.001f;
	// The text is nested key-value form with quoted values. The four video adapter fields are
	// filled with 0; null names become empty strings, since a null for "%s" is undefined.
	psInfo->Format("\"SystemInfo\"\n"
	               "{\n"
	               "\t\"OSType\"\t\t\"%d\"\n"
	               "\t\"CPUID\"\t\t\"%s\"\n"
	               "\t\"CPUGhz\"\t\t\"%f\"\n"
	               "\t\"PhysicalCPUCount\"\t\"%d\"\n"
	               "\t\"LogicalCPUCount\"\t\"%d\"\n"
	               "\t\"SystemRAM\"\t\t\"%d\"\n"
	               "\t\"VideoVendorID\"\t\"%d\"\n"
	               "\t\"VideoDeviceID\"\t\"%d\"\n"
	               "\t\"VideoRevision\"\t\"%d\"\n"
	               "\t\"VideoRAM\"\t\t\"%d\"\n"
	               "\t\"VideoDisplayX\"\t\"%d\"\n"
	               "\t\"VideoDisplayY\"\t\"%d\"\n"
	               "\t\"VideoDisplayNameID\"\t\"%s\"\n"
	               "}\n",
	               int(GetOSType()), cpu.m_szProcessorID ? cpu.m_szProcessorID : "", double(flGhz),
	               int(cpu.m_nPhysicalProcessors), int(cpu.m_nLogicalProcessors), int(GetInstalledRAM()), 0, 0, 0, 0,
	               nOutputWidth, nOutputHeight, pszDisplayName ? pszDisplayName : "");
}

// Brings the player up in order: hints and environment, SDL, display mode, overlay, video stream,
// then the capabilities that depend on the resulting output size. A false return may leave some of
// this in place; Quit, also run by the destructor, releases it.
bool CStreamPlayer::Init()
{
	Log("Initializing player\n");

	m_pSession->AccessCastviewCaps().set_system_can_suspend(m_PowerManager.BCanSleep());

	// SDL's driver for the platform maker's own controllers is off by default in the SDL we
	// build against, which is what the player wants: those controllers come as plain
	// game controllers or through remote HID.
	SDL_SetHint("SDL_ANDROID_SEPARATE_MOUSE_AND_TOUCH", "1");
	// Hints are set ahead of SDL_InitSubSystem, because the audio and video back ends read theirs
	// while starting.
	SDL_SetHint("SDL_AUDIO_CATEGORY", "playback");

	m_GamepadManager.Init(m_pSession, this);

	SDL_SetHint("SDL_PE_GFX_RESOLUTION", "auto");
	SDL_SetHint("SDL_PE_GFX_SCALE", "1.0");
	// The last argument replaces a value already in the environment, so ALSA is used whatever the
	// caller had set.
	setenv("SDL_AUDIODRIVER", "alsa", 1);

	if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_HAPTIC | SDL_INIT_GAMECONTROLLER) < 0)
	{
		Log("Couldn't initialize SDL: %s\n", SDL_GetError());
		return false;
	}
	// Records that there is a start for Quit to give back.
	m_bSDLStarted = true;

	// SDL queues an added event for each audio device it finds while starting; these are dropped
	// so that they are not handled as devices plugged in later.
	SDL_FlushEvents(SDL_AUDIODEVICEADDED, SDL_AUDIODEVICEREMOVED);

	// The earlier state is remembered so that Quit turns the screen saver back on only if it was
	// on before.
	if (SDL_IsScreenSaverEnabled())
	{
		SDL_DisableScreenSaver();
		m_bScreenSaverWasEnabled = true;
	}
	else
	{
		m_bScreenSaverWasEnabled = false;
	}

	// Set again although Construct did so, because an earlier Quit leaves m_bQuitting true and
	// input may have left mouse motion pending.
	m_bQuitRequested = false;
	m_bQuitting = false;
	m_tStreamStart = 0;
	m_bMouseMotionPending = false;
	m_nPendingMouseDeltaX = 0;
	m_nPendingMouseDeltaY = 0;

	SDL_GetDesktopDisplayMode(0, &m_DisplayMode);
	// Has to come before the log line and the video start, so that both see the offered rate and
	// not the value from an earlier run.
	GetDisplayRefreshRate(m_DisplayMode, &m_nRefreshRateNumerator, &m_nRefreshRateDenominator);
	Log("Refresh rate: %.2f\n", double(float(m_nRefreshRateNumerator) / float(m_nRefreshRateDenominator)));

	// The result is not tested here; Quit destroys the overlay only if there is one.
	m_pOverlay = m_pPlatform->CreateOverlay(k_nOverlayWidth, k_nOverlayHeight);

	if (!BStartVideoStream(uint32(m_DisplayMode.w), uint32(m_DisplayMode.h)))
	{
		Log("Player failed to start video stream: width=%d, height=%d\n", m_DisplayMode.w, m_DisplayMode.h);
		return false;
	}

	// From here the mode carries the output size held after the video start, which may differ from
	// the desktop size that was asked for.
	m_DisplayMode.w = m_nOutputWidth;
	m_DisplayMode.h = m_nOutputHeight;
	m_bHardwareDecoding = m_pSession->GetDecoderAcceleration();

	CCastviewCaps &caps = m_pSession->AccessCastviewCaps();
	// A description that is already present is kept; only a missing one is built.
	if (!caps.has_system_info())
	{
		CUtlString sInfo;
		BuildSystemInfo(&sInfo, m_nOutputWidth, m_nOutputHeight, SDL_GetDisplayName(0));
		caps.set_system_info(sInfo.String());
	}

	// Raised last, when nothing below can fail, so a failed Init leaves the thread's priority as
	// it was.
	m_pPlatform->SetThreadPriority(k_nMainThreadPriority);

	Log("Initialized player\n");
	return true;
}

bool CStreamPlayer::Update()
{
	UpdateInput();
	// Both results go into variables first: writing UpdateAudio() || UpdateVideo() would skip
	// video whenever audio had work. The return value tells the caller whether either did
	// something; input does not count.
	const bool bAudio = UpdateAudio();
	const bool bVideo = UpdateVideo();
	return bAudio || bVideo;
}

void CStreamPlayer::Quit()
{
	// Raised before any teardown, so code called from the steps below can tell that the player is
	// going down.
	m_bQuitting = true;

	// Frames still in hand are completed before audio and video are closed, so the reporter gets a
	// result for them while the player's state is still whole.
	if (m_pCurrentAudio)
		AudioFrameComplete(k_EStreamFrameResultDisplayed);
	if (m_pCurrentVideo)
		VideoFrameComplete(k_EStreamFrameResultDisplayed);

	m_GamepadManager.Close();

	// The map's index range can have holes where entries were removed, so each index is checked.
	// The cursors are freed before the purge, which would otherwise discard the entries needed to
	// free them.
	for (int32 i = 0; i < m_mapCursors.MaxElement(); ++i)
	{
		if (m_mapCursors.IsValidIndex(i))
			FreeLocalCursor(m_mapCursors[i]);
	}
	m_mapCursors.Purge();
	m_vecCursorAge.Purge();
	// The byte total describes the map's contents and has to return to 0 together with it.
	m_cubCachedCursors = 0;
	memset(&m_CurrentCursor, 0, sizeof(m_CurrentCursor));

	if (m_pIcon)
	{
		SDL_FreeSurface(m_pIcon);
		m_pIcon = nullptr;
	}

	CloseAudio();
	CloseVideo();

	// Done while SDL's video part is still running, since the call has no effect once it is shut
	// down.
	if (m_bScreenSaverWasEnabled)
	{
		SDL_EnableScreenSaver();
		m_bScreenSaverWasEnabled = false;
	}

	if (m_pOverlay)
	{
		// The overlay goes back through the same platform object that created it, and the pointer
		// is cleared so a second Quit skips it.
		m_pPlatform->DestroyOverlay(m_pOverlay);
		m_pOverlay = nullptr;
	}

	// SDL counts starts per sub-system: only the start Init made is given back, once.
	if (m_bSDLStarted)
	{
		SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
		m_bSDLStarted = false;
	}
}
