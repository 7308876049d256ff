#pragma once
// Runs the whole server in process with the advertisement on: a test root, a loopback
// listener, and the scripted responder unless a test asks for the embedded one.
#include "usbserver/config.h"
#include "usbserver/dnssd.h"
#include "usbserver/server.h"
#include "usbserver/tcpserver.h"
#include "usbserver/tests/fakeresponder.h"
#include "usbserver/tests/kmusbtest.h"

namespace kmusbtest
{
const char *const kTestSerial = "001a2b3c4d5e";

class AdvertisedServerFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		FakeScript().Reset();
		DnsSd_setResponderFactoryForTest(&CFakeResponder::Make);
		DnsSd_setRetryPauseForTest(20);
		m_root.Write("sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
	}
	void TearDown() override
	{
		StopServer();
		DnsSd_setResponderFactoryForTest(nullptr);
		DnsSd_setRetryPauseForTest(5000);
	}

	// Settings first, so that they win over the defaults written after them.
	void StartServer(const std::string &settings = "")
	{
		m_root.Write("config.ini", settings + "TCPPort=0\nSSLPort=0\nNetworkInterface=127.0.0.1\n");
		ASSERT_TRUE(Config_load(m_root.File("config.ini").c_str(), false));
		ASSERT_TRUE(Server_init());
		ASSERT_TRUE(Server_start());
		m_started = true;
		m_port = TCPServer_getListenPort();
		ASSERT_GT(m_port, 0);
	}
	void StopServer()
	{
		if (m_started)
		{
			Server_stop();
			Server_teardown();
			Config_stopAndSave();
			m_started = false;
		}
	}
	template <typename F> static auto Script(F f) { return FakeScript().Read(f); }

	TempDir m_root;
	ScopedRoot m_scoped{m_root.Path()};
	LogLines m_log;
	int m_port = 0;
	bool m_started = false;
};
} // namespace kmusbtest
