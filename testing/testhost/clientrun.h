#pragma once
// Fixture of whole-client tests: the real session with its real decoders and back-ends
// over libPNVideo / libPNAudio and the software engine, a CStreamTestPlayer, a device root
// in a fresh folder (audio to HDMI), and the engine's video dump and HDMI WAV files there.
// The loop turns the session's think step (and the in-process host's relay, when there is
// one) until a condition holds; waits are generous and only bound a broken run.
#include "platform/pe/pe_control.h"
#include "streaming/client/streamclient.h"
#include "testing/logcapture.h"
#include "testing/testhost/streamtestplayer.h"
#include "testing/testhost/testhost.h"
#include "testing/transporttest.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class CClientRunTest : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		char szRoot[] = "/tmp/clientrun_test.XXXXXX";
		ASSERT_NE(mkdtemp(szRoot), nullptr);
		m_sRoot = szRoot;
		std::filesystem::create_directories(m_sRoot + "/mnt/config/system");
		std::ofstream(m_sRoot + "/mnt/config/system/audio_driver.txt") << "marvell\n";
		m_sVideoDump = m_sRoot + "/video.h264";
		m_sWav = m_sRoot + "/hdmi.wav";
		setenv("SDL_VIDEODRIVER", "dummy", 0);
		setenv("PONTIS_ROOT", szRoot, 1);
		setenv("PONTIS_PE_VIDEO_DUMP", m_sVideoDump.c_str(), 1);
		setenv("PONTIS_PE_HDMI_WAV", m_sWav.c_str(), 1);
		PeControl_Reset();
		m_pClient = std::make_unique<CStreamClient>();
		m_pPlayer = std::make_unique<CStreamTestPlayer>(m_pClient.get());
		m_pClient->Init(false);
	}

	void TearDown() override
	{
		m_pClient->Quit();
		m_pHost.reset();
		m_pClient.reset();
		m_pPlayer.reset();
		// Closes the dump and the WAV file.
		PeControl_Reset();
		unsetenv("PONTIS_PE_VIDEO_DUMP");
		unsetenv("PONTIS_PE_HDMI_WAV");
		unsetenv("PONTIS_ROOT");
		std::filesystem::remove_all(m_sRoot);
		CStreamTransportTest::TearDown();
	}

	bool StartHost(TestHostScript_t script)
	{
		if (script.m_Token.empty())
			script.m_Token = std::vector<uint8_t>{0x51, 0x22, 0x73, 0x04, 0xa5, 0x16, 0x37, 0xc8,
			                                      0x09, 0x5a, 0x3b, 0x1c, 0x6d, 0x2e, 0x9f, 0x70};
		m_pClient->SetAuthToken(script.m_Token.data(), int(script.m_Token.size()));
		m_pHost = std::make_unique<CTestHost>(script);
		return m_pHost->BStart();
	}

	void Turn()
	{
		m_pClient->OnThink();
		if (m_pHost)
			m_pHost->Pump();
	}

	bool RunUntil(const std::function<bool()> &pred, int nSeconds = 30)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
		while (!pred())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			Turn();
		}
		return true;
	}

	// Turns for a while of real time, e.g. to let paced audio play out.
	void RunFor(int nMilliseconds)
	{
		const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
		while (std::chrono::steady_clock::now() < end)
		{
			Turn();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// Host with the script, connect, and run until the client completed the set-up.
	bool ConnectToStreaming(const TestHostScript_t &script)
	{
		if (!StartHost(script) || !m_pClient->Connect(m_pHost->GetAddress()))
			return false;
		return RunUntil([&] { return m_pHost->BReceived(k_EStreamControlNegotiationComplete); });
	}

	std::string m_sRoot;
	std::string m_sVideoDump;
	std::string m_sWav;
	CLogCapture m_Log;
	std::unique_ptr<CStreamClient> m_pClient;
	std::unique_ptr<CStreamTestPlayer> m_pPlayer;
	std::unique_ptr<CTestHost> m_pHost;
};
