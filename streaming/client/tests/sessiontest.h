#pragma once
// Fixture of the session tests: a session with a recording player, and a test host on
// 127.0.0.1 that the session connects to. The loop turns the session's think step and the
// host's relay until a condition holds; waits are generous and only bound a broken run.
#include "streaming/client/streamclient.h"
#include "streaming/common/streamframe.h"
#include "testing/fakeplayer.h"
#include "testing/logcapture.h"
#include "testing/testhost/testhost.h"
#include "testing/transporttest.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

inline std::vector<uint8_t> SessionTestToken(uint8_t unSeed = 0x40, size_t cub = 16)
{
	std::vector<uint8_t> token(cub);
	for (size_t i = 0; i < cub; ++i)
		token[i] = uint8_t(unSeed + 7 * i);
	return token;
}

class CSessionTest : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		m_pClient = std::make_unique<CStreamClient>();
		m_pPlayer = std::make_unique<CRecordingStreamPlayer>(m_pClient.get());
		m_pClient->Init(m_bThreaded);
	}

	void TearDown() override
	{
		m_pClient->Quit();
		m_pHost.reset();
		m_pClient.reset();
		m_pPlayer.reset();
		CStreamTransportTest::TearDown();
	}

	// A host with the script; the session gets the script's token unless told otherwise.
	bool StartHost(TestHostScript_t script, const std::vector<uint8_t> *pClientToken = nullptr)
	{
		if (script.m_Token.empty())
			script.m_Token = SessionTestToken();
		const std::vector<uint8_t> &clientToken = pClientToken ? *pClientToken : script.m_Token;
		m_pClient->SetAuthToken(clientToken.data(), int(clientToken.size()));
		m_pHost = std::make_unique<CTestHost>(script);
		return m_pHost->BStart();
	}

	void Turn()
	{
		m_pClient->OnThink();
		m_pHost->Pump();
		if (m_bThreaded)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}

	template <typename TPred> bool RunUntil(TPred pred, int nSeconds = 30)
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

	// Runs a fixed number of turns: for checks that something did not happen.
	void RunTurns(int nTurns)
	{
		for (int i = 0; i < nTurns; ++i)
			Turn();
	}

	bool Connect()
	{
		const netadr_t adr = m_pHost->GetAddress();
		return m_pClient->Connect(adr);
	}

	bool InState(CStreamClient::ESessionState e) { return m_pClient->GetSessionState() == e; }

	// Host with the script, connect, and run to Streaming.
	bool ConnectToStreaming(const TestHostScript_t &script = TestHostScript_t())
	{
		if (!StartHost(script) || !Connect())
			return false;
		return RunUntil([&] { return InState(CStreamClient::k_ESessionStateStreaming); });
	}

	std::vector<std::string> StateLines() const
	{
		std::vector<std::string> out;
		for (const std::string &line : m_Log.Lines())
		{
			if (line.rfind("Session state ", 0) == 0)
				out.push_back(line);
		}
		return out;
	}

	bool m_bThreaded = false;
	CLogCapture m_Log;
	std::unique_ptr<CStreamClient> m_pClient;
	std::unique_ptr<CRecordingStreamPlayer> m_pPlayer;
	std::unique_ptr<CTestHost> m_pHost;
};
