// Session callbacks, the USB sharing delegate and the latency test callbacks. Stub bodies
// until the callback code lands.
#include "streaming/client/castviewplayer.h"

void CStreamPlayer::OnStreamError(EStreamResult eResult)
{
	(void)eResult;
}

void CStreamPlayer::OnStreamStarted()
{
}

void CStreamPlayer::OnStreamStopped()
{
	CloseMicrophone();
}

void CStreamPlayer::GetVideoModes(CNegotiatedConfig *pConfig)
{
	(void)pConfig;
}

void CStreamPlayer::SetActivity(EStreamActivity eActivity)
{
	(void)eActivity;
}

void CStreamPlayer::SuspendSystem()
{
}

void CStreamPlayer::SetCastviewConfig(const CCastviewConfig &config)
{
	(void)config;
}

void CStreamPlayer::SetTargetFramerate(uint32 unNumerator, uint32 unDenominator, int32 nReasons)
{
	(void)unNumerator;
	(void)unDenominator;
	(void)nReasons;
}

void CStreamPlayer::SetTitle(const char *pszTitle)
{
	(void)pszTitle;
}

void CStreamPlayer::SetIcon(int32 nWidth, int32 nHeight, const uint8 *pubImage)
{
	(void)nWidth;
	(void)nHeight;
	(void)pubImage;
}

void CStreamPlayer::SetGamepadRumble(int32 nController, int32 nLeftMotor, int32 nRightMotor)
{
	(void)nController;
	(void)nLeftMotor;
	(void)nRightMotor;
}

void CStreamPlayer::OverlayEnabled(bool bEnabled)
{
	(void)bEnabled;
}

void CStreamPlayer::SetGammaRamp(const uint16 *punRamp)
{
	(void)punRamp;
}

void CStreamPlayer::KalimoReady()
{
}

void CStreamPlayer::SetSpectatorMode(bool bSpectator)
{
	m_bSpectatorMode = bSpectator;
}

void CStreamPlayer::OnDeviceAvailable(const KalimoDevice_t *pDevice)
{
	(void)pDevice;
}

void CStreamPlayer::OnDeviceRemoved(const KalimoDevice_t *pDevice)
{
	(void)pDevice;
}

void CStreamPlayer::OVRCalibrateColor(const OVR::Color &color)
{
	(void)color;
}

void CStreamPlayer::OVRStartLatencyTest(const OVR::Color &color)
{
	(void)color;
}

void CStreamPlayer::OVRLatencyTestResult(int nElapsed)
{
	(void)nElapsed;
}

void CStreamPlayer::PrepareWindow(SDL_Window *pWindow)
{
	(void)pWindow;
}
