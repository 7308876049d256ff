#pragma once
// Fixture of the player tests: a player on a recording session and a stand-in overlay plane,
// under SDL's dummy video driver, with the device paths in a temporary folder and no system
// bus. CPlayerProbe opens the player's inner state to the tests.
#include "streaming/client/castviewplayer.h"
#include "streaming/client/tests/fakevideoaccel.h"
#include "testing/fakeplayerplatform.h"
#include "testing/fakeplayersession.h"
#include "testing/logcapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

class CPlayerProbe : public CStreamPlayer
{
public:
	using CStreamPlayer::CStreamPlayer;

	using CStreamPlayer::AudioFrameComplete;
	using CStreamPlayer::ConvertScreenToVideo;
	using CStreamPlayer::ConvertVideoToScreen;
	using CStreamPlayer::GetNextVideoFrame;
	using CStreamPlayer::OnSizeChanged;
	using CStreamPlayer::OpenVideo;
	using CStreamPlayer::UpdateVideo;
	using CStreamPlayer::VideoFrameComplete;

	using CStreamPlayer::m_bCursorShown;
	using CStreamPlayer::m_bMicrophoneEnabled;
	using CStreamPlayer::m_bScreenSaverWasEnabled;
	using CStreamPlayer::m_CurrentCursor;
	using CStreamPlayer::m_DisplayFrameStats;
	using CStreamPlayer::m_DisplayMode;
	using CStreamPlayer::m_eVideoFormat;
	using CStreamPlayer::m_mapCursors;
	using CStreamPlayer::m_nOutputHeight;
	using CStreamPlayer::m_nOutputWidth;
	using CStreamPlayer::m_nRefreshRateDenominator;
	using CStreamPlayer::m_nRefreshRateNumerator;
	using CStreamPlayer::m_nVideoHeight;
	using CStreamPlayer::m_nVideoWidth;
	using CStreamPlayer::m_pCurrentAudio;
	using CStreamPlayer::m_pCurrentVideo;
	using CStreamPlayer::m_pOverlay;
	using CStreamPlayer::m_pRenderer;
	using CStreamPlayer::m_pVideoTexture;
	using CStreamPlayer::m_pWindow;
	using CStreamPlayer::m_rectStats;
	using CStreamPlayer::m_rectVideoOutput;
	using CStreamPlayer::m_rectVideoSource;
	using CStreamPlayer::m_ulCurrentCursorID;
	using CStreamPlayer::m_unLastAudioFrameID;
	using CStreamPlayer::m_unLastVideoFrameID;
	using CStreamPlayer::m_vecIconTextures;
};

class CPlayerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char szTemplate[] = "/tmp/pontis-player-XXXXXX";
		const char *pszRoot = mkdtemp(szTemplate);
		ASSERT_NE(pszRoot, nullptr);
		m_sRoot = pszRoot;
		std::filesystem::create_directories(m_sRoot + "/mnt/config/system");
		setenv("PONTIS_ROOT", m_sRoot.c_str(), 1);
		setenv("SDL_VIDEODRIVER", "dummy", 1);
		setenv("SDL_AUDIODRIVER", "dummy", 1);
		// No system bus: the power-manager client finds none.
		setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_sRoot + "/no-bus").c_str(), 1);
		unsetenv("STREAM_REFRESH_RATE");
		m_pPlayer = std::make_unique<CPlayerProbe>(&m_Session);
		m_pPlayer->SetPlatform(&m_Platform);
	}

	void TearDown() override
	{
		m_pPlayer.reset();
		SDL_ResetHints();
		std::error_code ec;
		std::filesystem::remove_all(m_sRoot, ec);
	}

	// An accelerated frame of the fake back-end, due at the given stream time.
	CDummyFrame *AccelFrame(uint16 unFrameID, uint32 unTimestamp, uint32 unWidth = 1920, uint32 unHeight = 1080)
	{
		CDummyFrame *pFrame = new CDummyFrame(&m_Accel);
		pFrame->SetFrame(unFrameID, unTimestamp);
		pFrame->SetFormat(k_EVideoFormatAccel, unWidth, unHeight);
		return pFrame;
	}

	std::string m_sRoot;
	CRecordingPlayerSession m_Session;
	CFakePlayerPlatform m_Platform;
	CFakeVideoAccel m_Accel{true};
	std::unique_ptr<CPlayerProbe> m_pPlayer;
};
