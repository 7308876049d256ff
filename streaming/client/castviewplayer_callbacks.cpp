// The session's callbacks into the player: stream start and stop, the host's requests
// (title, icon, gamma, activity, configuration), the USB sharing flow with the sharing
// manager, and the latency test's colour requests. Main thread only.
#include "streaming/client/castviewplayer.h"

#include <cstring>
#include <ctime>

#include "foundation/dbg.h"
#include "foundation/devicepath.h"
#include "foundation/netadr.h"
#include "streaming/client/playercallbacks.h"
#include "streaming/common/streamclock.h"

namespace {

const char k_szSystemResetLog[] = "/var/log/system_reset.log";
const char k_szSystemDebugLog[] = "/var/log/system_debug.log";

// Uploads a system log to the host; the session deletes it once the host has all of it, so
// a log that did not go stays for the next stream.
void UploadAndRemoveLog(IStreamPlayerSession *pSession, ELogFileType eType, const char *pszAbsolutePath)
{
	const std::string path = DevicePath(pszAbsolutePath);
	pSession->UploadLog(eType, path.c_str(), true);
}

} // namespace

bool BGetStreamErrorMessage(EStreamResult eResult, IStreamPlayerSession *pSession, CUtlString *psMessage)
{
	switch (eResult)
	{
	case k_EStreamResultUnexpectedError:
		*psMessage = "Unexpected error";
		return true;
	case k_EStreamResultNoHostFound:
		*psMessage = "Couldn't find a streaming game for your account on the local network.";
		return true;
	case k_EStreamResultConnectionFailed:
	{
		netadr_t adr;
		if (pSession)
			pSession->GetServer(&adr, 0);
		psMessage->Format("Couldn't connect to %s", CUtlNetAdrRender(adr).String());
		return true;
	}
	case k_EStreamResultClientOutOfDate:
		*psMessage = "The castview is out of date.";
		return true;
	case k_EStreamResultHostOutOfDate:
		*psMessage = "The streaming server is out of date.";
		return true;
	case k_EStreamResultAuthenticationFailed:
		*psMessage = "Authentication failed.";
		return true;
	case k_EStreamResultRendererFailed:
		psMessage->Format("Couldn't create renderer: %s", SDL_GetError());
		return true;
	default:
		return false;
	}
}

void CStreamPlayer::OnStreamError(EStreamResult eResult)
{
	CUtlString sMessage;
	if (!BGetStreamErrorMessage(eResult, GetSession(), &sMessage))
		return;
	// Blocks until the box is closed; a box that cannot be shown is passed over.
	SDL_ShowSimpleMessageBox(0, "Streaming Error", sMessage.String(), m_pWindow);
}

void CStreamPlayer::OnStreamStarted()
{
	OpenMicrophone();
	m_GamepadManager.ScanForGamepads();

	m_bKalimoRequested = false;
	m_bKalimoReady = false;
	m_KalimoManager.Reset();
	m_KalimoManager.AddDelegate(this);

	m_bSpectatorMode = false;

	// ToggleStatsDisplay flips the view back to the setting and tells the session.
	m_bStatsEnabled = GetSession()->GetPerformanceOverlay();
	m_bShowStats = !m_bStatsEnabled;
	ToggleStatsDisplay();

	m_tStreamStart = int32(time(nullptr));

	UploadAndRemoveLog(GetSession(), k_ELogFileSystemReset, k_szSystemResetLog);
	UploadAndRemoveLog(GetSession(), k_ELogFileSystemDebug, k_szSystemDebugLog);
}

void CStreamPlayer::OnStreamStopped()
{
	// What the host opened goes with the stream.
	ReleaseHIDDevices();

	m_KalimoManager.StopSharing();
	m_GamepadManager.Close();
	CloseMicrophone();
}

void CStreamPlayer::GetVideoModes(CNegotiatedConfig *pConfig)
{
	if (!pConfig)
		return;
	CStreamVideoMode *pMode = pConfig->add_available_video_modes();
	pMode->set_width(uint32(m_DisplayMode.w));
	pMode->set_height(uint32(m_DisplayMode.h));
	pMode->set_refresh_rate_numerator(m_nRefreshRateNumerator);
	pMode->set_refresh_rate_denominator(m_nRefreshRateDenominator);
}

void CStreamPlayer::SetActivity(EStreamActivity eActivity)
{
	m_PowerManager.SetActivity(eActivity != k_EStreamActivityIdle ? k_EPowerManagerActivityActive
	                                                              : k_EPowerManagerActivityNone);
}

void CStreamPlayer::SuspendSystem() { m_PowerManager.Sleep(); }

void CStreamPlayer::SetCastviewConfig(const CCastviewConfig &config)
{
	if (config.enable_performance_overlay() != m_bStatsEnabled)
	{
		m_bStatsEnabled = config.enable_performance_overlay();
		m_bShowStats = !m_bStatsEnabled;
		ToggleStatsDisplay();
	}
	if (config.enable_hardware_decoding() != m_bHardwareDecoding)
	{
		GetSession()->ResetVideoDecoder();
		m_bHardwareDecoding = config.enable_hardware_decoding();
	}
}

void CStreamPlayer::SetTargetFramerate(uint32 unNumerator, uint32 unDenominator, int32 nReasons)
{
	Log("Targeting %.2f FPS\n", unDenominator ? float(unNumerator) / float(unDenominator) : 0.0f);
	// A slow game is the game's own business, not the stream's: never shown.
	m_nFramerateLimiters = nReasons & ~int32(k_EStreamFramerateSlowGame);
}

void CStreamPlayer::SetTitle(const char *pszTitle)
{
	// The host's text is data, never a format.
	m_strTitle.Format("%s [Streaming]", pszTitle ? pszTitle : "");
	if (m_pWindow)
		SDL_SetWindowTitle(m_pWindow, m_strTitle.String());
}

void CStreamPlayer::SetIcon(int32 nWidth, int32 nHeight, const uint8 *pubImage)
{
	if (nWidth <= 0 || nHeight <= 0 || !pubImage)
		return;
	SDL_Surface *pIcon = SDL_CreateRGBSurface(0, nWidth, nHeight, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000);
	if (!pIcon)
		return;
	const size_t cubRow = size_t(nWidth) * 4;
	for (int32 y = 0; y < nHeight; ++y)
		memcpy(static_cast<uint8 *>(pIcon->pixels) + size_t(y) * size_t(pIcon->pitch), pubImage + size_t(y) * cubRow,
		       cubRow);
	if (m_pIcon)
		SDL_FreeSurface(m_pIcon);
	m_pIcon = pIcon;
	if (m_pWindow)
		SDL_SetWindowIcon(m_pWindow, m_pIcon);
}

void CStreamPlayer::SetGamepadRumble(int32 nController, int32 nLeftMotor, int32 nRightMotor)
{
	m_GamepadManager.SetRumble(nController, nLeftMotor, nRightMotor);
}

void CStreamPlayer::OverlayEnabled(bool bEnabled) { (void)bEnabled; }

void CStreamPlayer::SetGammaRamp(const uint16 *punRamp)
{
	if (!m_pWindow || !punRamp)
		return;
	SDL_SetWindowGammaRamp(m_pWindow, punRamp, punRamp + 256, punRamp + 512);
}

void CStreamPlayer::KalimoReady()
{
	// An answer to a question not asked: the sharing server would offer every device.
	if (!m_bKalimoRequested)
	{
		Warning("Ignoring USB sharing ready from the host: no sharing was requested\n");
		return;
	}
	m_bKalimoReady = true;
	m_KalimoManager.StartSharing();
	const CUtlVector<KalimoDevice_t> &vecDevices = m_KalimoManager.GetDeviceList();
	for (int32 i = 0; i < vecDevices.Count(); ++i)
		OnDeviceAvailable(&vecDevices[i]);
}

void CStreamPlayer::SetSpectatorMode(bool bSpectator) { m_bSpectatorMode = bSpectator; }

void CStreamPlayer::OnDeviceAvailable(const KalimoDevice_t *pDevice)
{
	if (!pDevice || !m_KalimoManager.GetDeviceSharing(pDevice->m_unVendorID, pDevice->m_unProductID))
		return;
	if (!m_bKalimoRequested)
	{
		GetSession()->SendKalimoRequest();
		m_bKalimoRequested = true;
	}
	// Before the host is ready the device is offered by KalimoReady.
	if (!m_bKalimoReady)
		return;
	Log("Sharing USB device %s %s as %s\n", pDevice->m_sVendor.String(), pDevice->m_sProduct.String(),
	    pDevice->m_sAddress.String());
	GetSession()->SendKalimoShareDevice(pDevice->m_sAddress.String());
}

void CStreamPlayer::OnDeviceRemoved(const KalimoDevice_t *pDevice) { (void)pDevice; }

void CStreamPlayer::OVRCalibrateColor(const OVR::Color &color)
{
	m_unLatencyTestInputMark = GetSession()->SendLatencyTest(GetStreamTimestamp(), color.R, color.G, color.B, color.A);
}

void CStreamPlayer::OVRStartLatencyTest(const OVR::Color &color)
{
	m_unLatencyTestInputMark = GetSession()->SendLatencyTest(GetStreamTimestamp(), color.R, color.G, color.B, color.A);
}

void CStreamPlayer::OVRLatencyTestResult(int nElapsed)
{
	// The host is told that the test ended; the value stays on the tester's display.
	(void)nElapsed;
	GetSession()->SendLatencyTest(GetStreamTimestamp(), 0, 0, 0, 0);
}

void CStreamPlayer::PrepareWindow(SDL_Window *pWindow) { (void)pWindow; }
