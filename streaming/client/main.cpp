// castview: the streaming client's entry point. Builds the session, hooks the SDL log,
// reads the command line, creates the player, connects to the host, runs the frame loop
// while the session is not idle, and quits both.
//
// Ownership: the session lives on RealMain's stack; the player on the heap for the whole
// process (never destroyed). Everything runs on the main thread; the SDL log hook runs on
// whatever thread logs, and is taken out before the session is destroyed.
#include "foundation/dbg.h"
#include "foundation/threadtools.h"
#include "streaming/client/castviewlog.h"
#include "streaming/client/castviewoptions.h"
#include "streaming/client/castviewplayer.h"
#include "streaming/client/streamclient.h"
#include "streaming/common/streamclock.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{
constexpr uint32 k_unConnectWaitSeconds = 10;
constexpr uint32 k_unVideoWaitSeconds = 60;

// Reachable until the process ends, so that leak checkers do not count it.
CStreamPlayer *s_pPlayer = nullptr;

bool Startup()
{
	return true;
}

void Shutdown()
{
}

// Tests shorten the connect wait with PONTIS_CASTVIEW_CONNECT_WAIT (whole seconds, 1..10).
uint32 ConnectWaitSeconds()
{
	const char *psz = getenv("PONTIS_CASTVIEW_CONNECT_WAIT");
	if (!psz || !*psz)
		return k_unConnectWaitSeconds;
	char *pEnd = nullptr;
	long n = strtol(psz, &pEnd, 10);
	if (*pEnd != '\0' || n < 1 || n > long(k_unConnectWaitSeconds))
	{
		Warning("PONTIS_CASTVIEW_CONNECT_WAIT '%s' is not 1..%u seconds; ignored\n", psz, k_unConnectWaitSeconds);
		return k_unConnectWaitSeconds;
	}
	return uint32(n);
}

void RunFrameLoop(CStreamClient &client, CStreamPlayer &player)
{
	client.OnThink();
	if (!player.Update())
		ThreadSleep(1);
}

bool WaitForConnect(CStreamClient &client, CStreamPlayer &player)
{
	netadr_t adrServer;
	if (!client.GetServer(&adrServer, 0) || !client.Connect(adrServer))
		return false;
	const uint32 unDeadline = GetStreamTimestamp() + GetStreamTimestampFromSeconds(ConnectWaitSeconds());
	while (client.GetSessionState() == CStreamClient::k_ESessionStateConnecting &&
	       StreamTimestampIsOlder(GetStreamTimestamp(), unDeadline))
		RunFrameLoop(client, player);
	// A session that fell back to Idle counts as done here; the main loop then ends at once.
	return client.GetSessionState() != CStreamClient::k_ESessionStateConnecting;
}

bool WaitForVideo(CStreamClient &client, CStreamPlayer &player)
{
	const uint32 unDeadline = GetStreamTimestamp() + GetStreamTimestampFromSeconds(k_unVideoWaitSeconds);
	while (client.GetSessionState() != CStreamClient::k_ESessionStateIdle &&
	       StreamTimestampIsOlder(GetStreamTimestamp(), unDeadline) && !player.IsVideoPlaying())
		RunFrameLoop(client, player);
	return player.IsVideoPlaying();
}

void ReportStreamError(CStreamPlayer &player, EStreamResult eResult)
{
	// The player may only show a message box; the log keeps the code.
	Warning("Stream error %d\n", int(eResult));
	player.OnStreamError(eResult);
}

// Registers the host and the token's bytes; the decoded copy is wiped once the session has its own.
void RegisterServer(CStreamClient &client, const CastviewOptions_t &options)
{
	client.AddServer(options.m_adrServer);
	CUtlBuffer bufToken;
	const int cubToken = DecodeAuthToken(options.m_sToken.String(), bufToken);
	client.SetAuthToken(bufToken.Base(), cubToken);
	if (cubToken > 0)
	{
		volatile uint8 *pub = bufToken.Base();
		for (int i = 0; i < cubToken; ++i)
			pub[i] = 0;
	}
}
} // namespace

int RealMain(int argc, char **argv)
{
	CStreamClient client;
	CastviewOptions_t options;
	tzset();
	InstallLogHook(&client);

	if (ParseCastviewOptions(argc, argv, client, &options) != k_ECastviewParseOK)
	{
		WipeString(options.m_sToken);
		RemoveLogHook();
		return 1;
	}

	Startup();
	s_pPlayer = new CStreamPlayer(&client);
	CStreamPlayer &player = *s_pPlayer;
	player.SetFullscreen(options.m_bFullscreen);
	player.SetSyncVBlank(options.m_bVSync);
	player.SetMouseScale(options.m_flMouseScale);
	player.SetMicrophoneEnabled(options.m_bMicrophone);

	if (player.Init() && client.Init(options.m_bThreadedNetwork))
	{
		if (options.m_adrServer.IsValid())
			RegisterServer(client, options);
		WipeString(options.m_sToken);

		if (client.GetNumServers() < 1)
			ReportStreamError(player, k_EStreamResultNoHostFound);
		else if (WaitForConnect(client, player) && WaitForVideo(client, player))
		{
			float flRTT = 0.0f;
			while (client.GetSessionState() != CStreamClient::k_ESessionStateIdle)
			{
				RunFrameLoop(client, player);
				if (client.IsStreaming())
					flRTT = client.GetRTT();
			}
			Log("Stream ended; round trip time %.3f ms\n", double(flRTT));
		}
		else
			ReportStreamError(player, k_EStreamResultConnectionFailed);

		client.Quit();
		player.Quit();
	}
	WipeString(options.m_sToken);
	Shutdown();
	// The session goes away with this frame: SDL must not reach it afterwards.
	RemoveLogHook();
	return 0;
}

int main(int argc, char **argv)
{
	return RealMain(argc, argv);
}
