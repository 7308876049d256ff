// The player as the entry point drives it: the real session and the device's overlay plane
// (libPNVideo over the software presentation engine, which runs its own thread), SDL's dummy
// video driver.
#include "platform/pe/pe_control.h"
#include "streaming/client/castviewplayer.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/streamsocket.h"
#include "testing/logcapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

TEST(CPlayerOnTheDevice, InitUpdateQuitWithTheRealSessionAndOverlayPlane)
{
	char szTemplate[] = "/tmp/pontis-player-device-XXXXXX";
	const char *pszRoot = mkdtemp(szTemplate);
	ASSERT_NE(pszRoot, nullptr);
	const std::string sRoot = pszRoot;
	std::filesystem::create_directories(sRoot + "/mnt/config/system");
	setenv("PONTIS_ROOT", sRoot.c_str(), 1);
	setenv("SDL_VIDEODRIVER", "dummy", 1);
	setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + sRoot + "/no-bus").c_str(), 1);
	StreamResetTransportForTest();
	PeControl_Reset();
	{
		CLogCapture log;
		CStreamClient client;
		CStreamPlayer player(&client);
		ASSERT_TRUE(player.Init());
		EXPECT_TRUE(player.IsVideoPlaying());
		// The overlay plane is the engine's: open while the player runs.
		EXPECT_GT(PeControl_OpenCount(k_EPeObjectKindCount), 0);
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectCel), 1);
		client.Init(false);
		for (int i = 0; i < 10; ++i)
		{
			client.OnThink();
			player.Update();
		}
		client.Quit();
		player.Quit();
		client.SetPlayer(nullptr);
		EXPECT_EQ(log.Count("Initialized player"), 1);
		// Quit gave the plane back, with everything under it.
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
	}
	StreamResetTransportForTest();
	PeControl_Reset();
	std::error_code ec;
	std::filesystem::remove_all(sRoot, ec);
}
