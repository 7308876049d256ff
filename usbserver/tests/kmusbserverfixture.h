#pragma once
// Runs the whole server in process on a loopback port with a test root and configuration.
#include "usbserver/config.h"
#include "usbserver/server.h"
#include "usbserver/tcpserver.h"
#include "usbserver/tests/kmusbtest.h"
#include "usbserver/tests/support/kmusbclient.h"

#include <memory>

namespace kmusbtest
{
class ServerFixture : public ::testing::Test
{
protected:
	// Extra lines of config.ini; call before StartServer.
	void StartServer(const std::string &extraConfig = "")
	{
		m_root.Write("sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
		m_root.Write("config.ini",
			"UseAVAHI=0\nTCPPort=0\nSSLPort=0\nNetworkInterface=127.0.0.1\n" + extraConfig);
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
	void TearDown() override { StopServer(); }

	// A client connected over plain TCP.
	std::unique_ptr<KmusbClient> Connect(const ClientTls *tls = nullptr)
	{
		auto client = std::make_unique<KmusbClient>();
		unsigned before = TCPServer_connectionCount();
		EXPECT_TRUE(client->Connect(m_port, tls));
		// The server adds the connection on its own thread; broadcasts reach it only after.
		EXPECT_TRUE(WaitUntil([before] { return TCPServer_connectionCount() > before; }));
		return client;
	}

	TempDir m_root;
	ScopedRoot m_scoped{m_root.Path()};
	LogLines m_log;
	int m_port = 0;
	bool m_started = false;
};
} // namespace kmusbtest
