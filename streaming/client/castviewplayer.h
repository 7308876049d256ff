#pragma once
// The castview player: the SDL window and renderer over the overlay plane, presentation of
// the decoded video, the host's cursors, the statistics overlay, the event pump and the
// input sent to the host, the gamepad manager, the remote-HID service, the power-manager
// client, the USB sharing manager and the display latency test.
//
// The entry point creates it on the session, calls Init, then Update once per loop turn,
// and Quit at the end (Quit may run twice: the destructor calls it). The session drives it
// through the IStreamPlayer slots; the player reaches the session only through
// IStreamPlayerSession (GetSession()), and the device's overlay plane and thread priority
// only through IStreamPlayerPlatform.
//
// Threads: everything runs on the main thread except RecordAudio, which the audio capture
// thread calls; it touches only m_bMicrophoneEnabled and the microphone encoder (which has
// its own lock), and OnRemoteHIDMessage, which runs in the session's network pass (the
// transport's thread when network processing is threaded). m_HIDReportMutex guards all of
// the remote-HID service's state; the host's calls on a device hold the device instead
// (remotehid.h).
//
// The code is split by concern: castviewplayer.cpp (object, Init, Update, Quit),
// _video (window, presentation, geometry), _cursors, _audio (audio and microphone hooks),
// _input (events and input), _stats (statistics overlay), _callbacks (session callbacks),
// _remotehid (remote-HID service).
#include "common/hiddevicelocal.h"
#include "common/hiddevicesdl.h"
#include "common/powermanager.h"
#include "foundation/threadtools.h"
#include "foundation/utlhashmap.h"
#include "foundation/utlqueue.h"
#include "foundation/utlstring.h"
#include "foundation/utlvector.h"
#include "foundation/vector2d.h"
#include "streaming/client/gamepadmanager.h"
#include "streaming/client/kalimomanager.h"
#include "streaming/client/microphoneencoder.h"
#include "streaming/client/ovrlatencytest.h"
#include "streaming/client/playerplatform.h"
#include "streaming/client/playersession.h"
#include "streaming/client/playerstats.h"
#include "streaming/client/remotehid.h"
#include "streaming/client/streamplayer.h"
#include "streaming/proto/stream.pb.h"

#include <SDL2/SDL.h>

class CStreamClient;
class CFastFrameStats;
class CHIDDeviceInfo;
class CHIDMessageToRemote;
class IHIDDevice;

// Periods of the input pass and its periodic work, in stream timestamp units.
extern const uint32 INPUT_IDLE_UPDATE_INTERVAL;        // 4 ms
extern const uint32 KORVA_CONTROLLER_UPDATE_INTERVAL;   // 8 ms
extern const uint32 KORVA_CONTROLLER_DISCOVER_INTERVAL; // 500 ms
// KALIMO_UPDATE_INTERVAL (kalimomanager.h, milliseconds) in stream timestamp units.
extern const uint32 KALIMO_CHECK_INTERVAL;
extern const Vector2D vec2_origin;
extern const Vector2D vec2_invalid;

// The player's microphone encoder: the session's stream calls go through the seam.
class CPlayerMicrophoneEncoder : public CMicrophoneAudioEncoder
{
public:
	CPlayerMicrophoneEncoder(CStreamClient *pClient, IStreamPlayerSession *pSession)
		: CMicrophoneAudioEncoder(pClient), m_pSession(pSession)
	{
	}

protected:
	void StartStream(EStreamAudioCodec eCodec, int nSampleRate, int nChannels, const CUtlBuffer &bufCodecData) override;
	void SendData(const void *pubData, uint32 cubData) override;
	void StopStream() override;

private:
	IStreamPlayerSession *m_pSession;
};

// Ids skipped between the last completed frame id and the next; 0 for an id at or behind
// the last (a restart of the numbering, not a wrap of lost frames).
uint16 CountSkippedFrameIDs(uint16 unLastFrameID, uint16 unFrameID);

// Free helpers of the input translation.
bool BIsModifierScancode(SDL_Scancode eScancode);
int ConvertSDLScancodeToStreamScancode(SDL_Scancode eScancode);
EStreamMouseButton ConvertSDLButtonToStreamButton(uint8 unButton);

class CStreamPlayer : public IStreamPlayer, public IKalimoDeviceDelegate, public IOVRLatencyTestCallbacks
{
public:
	using CGraphSample = ::CGraphSample;
	using CDisplayFrameStats = ::CDisplayFrameStats;
	using CHIDDeviceReportGenerator = ::CHIDDeviceReportGenerator;

	// Bounds of the cursor cache; the selected cursor is never dropped to keep them.
	static constexpr int32 k_nMaxCachedCursors = 64;
	static constexpr uint64 k_cubMaxCachedCursors = 16u * 1024u * 1024u;

	// One cached host cursor.
	struct LocalCursor_t
	{
		SDL_Cursor *m_pCursor;
		SDL_Texture *m_pTexture; // a software image; never made here
		int m_nOffsetX;
		int m_nOffsetY;
		int m_nWidth;
		int m_nHeight;
	};

	struct TouchFingerState_t
	{
		int64 m_nFingerID;
		float m_flX;
		float m_flY;
	};

	explicit CStreamPlayer(CStreamClient *pClient);
	// A player on a stand-in session (tests, benchmarks): the base then has no CStreamClient.
	explicit CStreamPlayer(IStreamPlayerSession *pSession);
	~CStreamPlayer() override;

	// Set before Init; the device's by default.
	void SetPlatform(IStreamPlayerPlatform *pPlatform) { m_pPlatform = pPlatform; }
	IStreamPlayerSession *GetSession() const { return m_pSession; }

	// Set by the entry point before Init.
	void SetFullscreen(bool bFullscreen) { m_bFullscreen = bFullscreen; }
	void SetSyncVBlank(bool bSyncVBlank) { m_bSyncVBlank = bSyncVBlank; }
	void SetMicrophoneEnabled(bool bEnabled) { m_bMicrophoneEnabled = bEnabled; }
	void SetMouseScale(float flScale);
	bool IsVideoPlaying() const { return m_pWindow != nullptr; }

	// IStreamPlayer (slots 0 to 33; 4 and 7 to 9 are the base's).
	bool BStartAudioStream(uint32 unFrequency, uint32 unChannels) override;
	void FlushAudioStream() override;
	bool BStartVideoStream(uint32 unWidth, uint32 unHeight) override;
	void FlushVideoStream() override;
	void OnRemoteHIDMessage(const CHIDMessageToRemote *pMsg) override;
	bool BInitializeMicrophone(int32 nSampleRate, int32 nChannels) override;
	void RecordAudio(const uint8 *pubSamples, int32 cubSamples) override;
	void ShutdownMicrophone() override;
	void OnStreamError(EStreamResult eResult) override;
	void OnStreamStarted() override;
	void OnStreamStopped() override;
	void GetVideoModes(CNegotiatedConfig *pConfig) override;
	void SetActivity(EStreamActivity eActivity) override;
	void SuspendSystem() override;
	void SetCastviewConfig(const CCastviewConfig &config) override;
	void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator, int32 nReasons) override;
	void SetTitle(const char *pszTitle) override;
	void SetIcon(int32 nWidth, int32 nHeight, const uint8 *pubImage) override;
	void ShowCursor(float flX, float flY) override;
	void HideCursor() override;
	void SetCursor(uint64 ulCursorID) override;
	void SetCursorImage(uint64 ulCursorID, int32 nWidth, int32 nHeight, int32 nHotX, int32 nHotY,
	                    const uint8 *pubImage) override;
	void DeleteCursor(uint64 ulCursorID) override;
	void SetGamepadRumble(int32 nController, int32 nLeftMotor, int32 nRightMotor) override;
	void OverlayEnabled(bool bEnabled) override;
	void SetGammaRamp(const uint16 *punRamp) override;
	void KalimoReady() override;
	void SetSpectatorMode(bool bSpectator) override;

	// Slots 34 to 36.
	virtual bool Init();
	virtual bool Update();
	virtual void Quit();

	// IKalimoDeviceDelegate (slots 37, 38).
	void OnDeviceAvailable(const KalimoDevice_t *pDevice) override;
	void OnDeviceRemoved(const KalimoDevice_t *pDevice) override;

	// IOVRLatencyTestCallbacks (slots 39 to 41).
	void OVRCalibrateColor(const OVR::Color &color) override;
	void OVRStartLatencyTest(const OVR::Color &color) override;
	void OVRLatencyTestResult(int nElapsed) override;

	// Slot 42.
	virtual bool BHandleEvent(const SDL_Event &event);
	// Slot 43: a platform's hook on a new window before it is shown.
	virtual void PrepareWindow(SDL_Window *pWindow);

	// Input (the gamepad manager asks about debug combinations).
	bool BHandleDebugButtons(uint32 unPreviousButtons, uint32 unButtons);
	void ToggleStatsDisplay();
	void TriggerDebugDump();

	// Geometry between window pixels and fractions of the video picture.
	void ConvertScreenToVideo(int nX, int nY, float *pflX, float *pflY);
	void ConvertVideoToScreen(float flX, float flY, int *pnX, int *pnY);

	// The refresh rate offered to the host, and the system description sent in the caps.
	static void GetDisplayRefreshRate(const SDL_DisplayMode &mode, uint32 *punNumerator, uint32 *punDenominator);
	static void BuildSystemInfo(CUtlString *psInfo, int nOutputWidth, int nOutputHeight, const char *pszDisplayName);

protected:
	using IStreamPlayer::AudioFrameComplete;
	using IStreamPlayer::VideoFrameComplete;

	// Input (castviewplayer_input.cpp).
	void UpdateInput();
	void QueueMouseMotion(float flX, float flY, int nDX, int nDY);
	void SendPendingMouseMotion();
	void WarpMouse(int nX, int nY);
	void HandleFingerDown(int64 nFingerID, float flX, float flY);
	void HandleFingerUp(int64 nFingerID, float flX, float flY);
	void HandleFingerMotion(int64 nFingerID, float flX, float flY);
	void UpdateTouchActionState(bool bForce);

	// Video (castviewplayer_video.cpp).
	bool OpenVideo(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight);
	void CloseVideo();
	void OnSizeChanged();
	void ClearScreen();
	void GetReadyVideo();
	bool HasVideoFrameOlderThan(uint32 unTimestamp);
	bool GetNextVideoFrame();
	void VideoFrameComplete(EStreamFrameResult eResult);
	bool UpdateVideo();
	void DrawStatusIcons();

	// Cursors (castviewplayer_cursors.cpp).
	void DrawCursor();
	static void FreeLocalCursor(const LocalCursor_t &cursor);
	// Makes room for a cursor image of cubNew bytes within the cache's bounds.
	void DropOldestCursors(uint64 cubNew);

	// Statistics overlay (castviewplayer_stats.cpp).
	void DrawStats();
	void UpdateStats();
	void RenderStatsText();
	void ResetStatsRendering();
	void SetTextColor(uint8 r, uint8 g, uint8 b);
	void DrawStatsText(int nX, int nY, const char *pszText);
	void AccumulateGraphSample(const CFastFrameStats *pStats);
	void RenderGraphSamples();

	// Audio and microphone (castviewplayer_audio.cpp).
	bool OpenAudio(EAudioFormat eFormat, uint32 unFrequency, uint32 unChannels);
	void CloseAudio();
	void GetReadyAudio();
	bool UpdateAudio();
	void AudioFrameComplete(EStreamFrameResult eResult);
	bool OpenMicrophone();
	void CloseMicrophone();

	// Remote HID (castviewplayer_remotehid.cpp).
	void UpdateHIDDeviceInfo();
	void UpdateHIDDeviceReports();
	// One request; takes m_HIDReportMutex for what it needs of the service's state.
	void ServeHIDRequest(const CHIDMessageToRemote &msg, HIDResponse_t *pResponse);
	// The device of an id, held for a call made without the mutex; null for none (takes the
	// mutex).
	HIDDeviceRef_t FindHIDDevice(uint32 unDeviceID);
	// The rest with m_HIDReportMutex held.
	int32 OpenHIDDevice(const CHIDDeviceInfo &info);
	// Stops the device's reports and forgets it; it is freed at once, or when a call under
	// way returns. Nothing for an unknown id.
	void RemoveHIDDevice(uint32 unDeviceID);
	// Every device and generator the host left (takes the mutex).
	void ReleaseHIDDevices();

	bool m_bQuitRequested;
	bool m_bQuitting;
	int32 m_tStreamStart;
	bool m_bScreenSaverWasEnabled;
	bool m_bMicrophoneEnabled;
	uint32 m_nMicrophoneDevice;
	uint32 m_nAudioDevice;
	EAudioFormat m_eAudioFormat;
	uint32 m_nAudioFrequency;
	uint32 m_nAudioChannels;
	CPlayerMicrophoneEncoder m_MicrophoneEncoder;
	IAudioFrame *m_pCurrentAudio;
	CUtlQueue<IAudioFrame *> m_queueAudio;
	int m_nAudioBytesQueued;
	uint16 m_unLastAudioFrameID;
	EVideoFormat m_eVideoFormat;
	uint32 m_nVideoWidth;
	uint32 m_nVideoHeight;
	CUtlString m_strTitle;
	SDL_Surface *m_pIcon;
	SDL_DisplayMode m_DisplayMode;
	uint32 m_nRefreshRateNumerator;
	uint32 m_nRefreshRateDenominator;
	SDL_Window *m_pWindow;
	SDL_Renderer *m_pRenderer;
	SDL_Surface *m_pOverlay;
	SDL_Texture *m_pVideoTexture;
	SDL_Texture *m_pStatsTexture;
	IVideoFrame *m_pCurrentVideo;
	CUtlQueue<IVideoFrame *> m_queueVideo;
	uint16 m_unLastVideoFrameID;
	bool m_bFullscreen;
	bool m_bSyncVBlank;
	SDL_Rect m_rectVideoSource;
	SDL_Rect m_rectVideoOutput;
	SDL_Rect m_rectStats;
	int m_nOutputWidth;
	int m_nOutputHeight;
	int m_nWindowWidth;
	int m_nWindowHeight;
	bool m_bMinimized;
	bool m_bHasFocus;
	bool m_bHardwareDecoding;
	uint32 m_unNextInputTime;
	CGamepadManager m_GamepadManager;
	CHIDDeviceListLocal m_LocalHIDDevices;
	CHIDDeviceListSDL m_SDLHIDDevices;
	// Remote-HID service state (castviewplayer_remotehid.cpp), all of it under
	// m_HIDReportMutex.
	KorvaThreadTools::CThreadMutex m_HIDReportMutex;
	HIDDeviceInfoVector_t m_vecHIDDeviceInfo;
	HIDDeviceMap_t m_mapHIDDevices;         // the devices by id
	HIDDeviceInfoMap_t m_mapHIDDeviceInfo;  // the listed record each was opened as
	HIDReportGeneratorVector_t m_vecHIDReportGenerators; // owned
	bool m_bHIDReportGeneratorsAdded;
	uint32 m_unLastHIDDeviceID;
	// Where the generators report controller buttons: BHandleDebugButtons.
	CHIDDebugButtons m_HIDDebugButtons;
	uint32 m_unNextHIDDeviceInfoTime;
	uint32 m_unNextHIDReportTime;
	CPowerManager m_PowerManager;
	bool m_bKalimoRequested;
	bool m_bKalimoReady;
	CKalimoManager m_KalimoManager;
	uint32 m_unNextKalimoCheckTime;
	bool m_bSpectatorMode;
	bool m_bCursorShown;
	uint64 m_ulCurrentCursorID;
	LocalCursor_t m_CurrentCursor;
	CUtlHashMap<uint64, LocalCursor_t> m_mapCursors;
	// The cached cursors oldest first, with their image bytes: the host picks the ids and
	// sizes, so the cache is bounded in both (SetCursorImage drops the oldest).
	struct CachedCursorAge_t
	{
		uint64 m_ulCursorID;
		uint64 m_cubImage;
	};
	CUtlVector<CachedCursorAge_t> m_vecCursorAge;
	uint64 m_cubCachedCursors;
	// Mouse motion.
	bool m_bMouseMotionPending;
	bool m_bLocalMouseMotion;
	bool m_bMouseWarped;
	float m_flPendingMouseX;
	float m_flPendingMouseY;
	int m_nPendingMouseDeltaX;
	int m_nPendingMouseDeltaY;
	uint32 m_unLocalMouseMotionTime;
	int m_nWarpEventsToSkip;
	// Touch (the handlers do nothing).
	CUtlVector<TouchFingerState_t> m_vecTouchFingers;
	int m_nTouchFingersDown;
	int m_nTouchActions;
	float m_flZoomScale;
	float m_flTouchScale;
	Vector2D m_vecZoomOffset;
	COVRLatencyTest m_LatencyTest;
	uint16 m_unLatencyTestInputMark;
	bool m_bStatsEnabled;
	bool m_bShowStats;
	uint8 m_TextColor[4];
	float m_flPing;
	float m_flIncomingBitrate;
	float m_flBandwidthEstimate;
	float m_flVideoBitrate;
	float m_flOutgoingBitrate;
	float m_flPacketLoss;
	float m_flCaptureFramerate;
	uint32 m_unLastStatsTicks;
	int m_nFramerateLimiters;
	int m_nStatusIcon;
	CUtlVector<SDL_Texture *> m_vecIconTextures;
	CUtlHashMap<uint32, CUtlString> m_mapStatsText;
	CGraphSample m_GraphSamples[2];
	// Graph state.
	int m_nCurrentGraphSample;
	int m_nGraphX;
	float m_flGraphPixelsPerMS;
	bool m_bGraphScaleDrawn;
	CDisplayFrameStats m_DisplayFrameStats;

	// The seams: the session and the device.
	IStreamPlayerSession *m_pSession;
	IStreamPlayerPlatform *m_pPlatform;
	// Init started the SDL sub-systems that Quit stops (SDL counts starts).
	bool m_bSDLStarted;
	// A debug combination asked to end the session; the input pass disconnects at its end.
	bool m_bDisconnectPending;

private:
	void Construct();
};
