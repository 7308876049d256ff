/*
 * Starts the server with a certificate and connects TLS and plain clients to it. SetUp makes the
 * certificates, StartTls puts them into the configuration, and Served takes a matching reply of
 * type 17 as proof that a connection works. The first tests cover which clients are let in, the
 * last two what happens to others while handshakes stall.
 */
#include "usbserver/tests/kmusbserverfixture.h"

#include <memory>
#include <vector>

using kmusbtest::ClientMessage;
using kmusbtest::KmusbClient;

namespace
{
class KmusbTlsServer : public kmusbtest::ServerFixture
{
protected:
	void SetUp() override { ASSERT_TRUE(kmusbtest::MakeTlsFixtures(m_root.Path(), m_tls)); }

	// With clientCerts the server also demands a certificate and checks it against the test CA.
	void StartTls(bool clientCerts)
	{
		std::string config = "SSLCert=" + m_tls.serverPem + "\n";
		if (clientCerts)
			config += "SSLUseClientCerts=1\nSSLCAFile=" + m_tls.caFile + "\n";
		StartServer(config);
	}

	// True when a request over the connection is answered.
	static bool Served(KmusbClient &client, uint32_t tag)
	{
		const uint32_t words[5] = {tag, 0, 0, 0, 0};
		ClientMessage reply;
		return client.Send(2, {}, 0, words) && client.ReceiveType(17, reply, 10000) && reply.words[0] == tag;
	}

	kmusbtest::TlsFixtures m_tls;
};

TEST_F(KmusbTlsServer, ServesTlsWithoutClientCertificates)
{
	StartTls(false);
	KmusbClient plain;
	KmusbClient tls;
	kmusbtest::ClientTls none;
	ASSERT_TRUE(tls.Connect(m_port, &none));
	EXPECT_TRUE(Served(tls, 1));
	// Compressed frames travel inside TLS as well.
	ASSERT_TRUE(tls.Send(2, std::vector<uint8_t>(600, 0), 0, nullptr, true));
	ClientMessage reply;
	EXPECT_TRUE(tls.ReceiveType(17, reply));
	// A plain client on the TLS port fails its handshake and is not added.
	ASSERT_TRUE(plain.Connect(m_port));
	// These bytes are no TLS ClientHello, so SSL_accept fails on the server.
	plain.Send(2);
	EXPECT_TRUE(plain.WaitClosed());
	EXPECT_TRUE(m_log.WaitFor("Error in SSL_accept"));
	// The one connection counted is the TLS client that is still open.
	EXPECT_EQ(TCPServer_connectionCount(), 1u);
}

TEST_F(KmusbTlsServer, ClientCertificatesAreRequiredAndChecked)
{
	StartTls(true);
	EXPECT_TRUE(m_log.Contains("Also using SSL Client certificates"));
	{
		KmusbClient good;
		ASSERT_TRUE(good.Connect(m_port, &m_tls.client));
		EXPECT_TRUE(Served(good, 2));
		EXPECT_TRUE(m_log.WaitFor("SSL connection peer certificate accepted, Subject: /CN=kmusbd test client, Issuer: "
								  "/CN=kmusbd test CA"));
	}
	struct
	{
		const kmusbtest::ClientTls tls;
		// The log line tells the three refusals apart: no certificate, an expired one, and one
		// that fails verification.
		const char *line;
	} refused[] = {
		{{}, "Error in SSL_accept"},
		{m_tls.expiredClient, "certificate has expired"},
		{m_tls.strangerClient, "SSL verification (passed in) error"},
	};
	for (const auto &r : refused)
	{
		KmusbClient client;
		// TLS 1.3 may report the refusal only at the first read.
		if (client.Connect(m_port, &r.tls))
		{
			EXPECT_FALSE(Served(client, 3)) << r.line;
		}
		EXPECT_TRUE(m_log.WaitFor(r.line)) << r.line;
	}
	EXPECT_TRUE(m_log.WaitFor("Using SSLCAFile " + m_tls.caFile));
}

TEST_F(KmusbTlsServer, SilentClientDoesNotHoldUpAnotherHandshake)
{
	StartTls(false);
	KmusbClient silent;
	ASSERT_TRUE(silent.Connect(m_port)); // connects and sends nothing
	KmusbClient second;
	kmusbtest::ClientTls none;
	ASSERT_TRUE(second.Connect(m_port, &none));
	EXPECT_TRUE(Served(second, 4));
}

TEST_F(KmusbTlsServer, HandshakesBeyondTheLimitWaitInTheBacklog)
{
	StartTls(false);
	// Sixteen silent peers fill the handshakes; a seventeenth waits unaccepted.
	std::vector<std::unique_ptr<KmusbClient>> silent;
	// One more than the limit of sixteen. Connect succeeds for the last one too, because the
	// kernel completes TCP connections in the listen backlog before the server accepts them.
	for (int i = 0; i < 17; ++i)
	{
		silent.push_back(std::make_unique<KmusbClient>());
		ASSERT_TRUE(silent.back()->Connect(m_port));
	}
	EXPECT_TRUE(m_log.WaitFor("Warning, 16 TLS handshakes in progress, new connections wait"));
	// Closing the silent peers ends their handshakes and makes room for the client below.
	for (auto &peer : silent)
		peer->Close();
	KmusbClient client;
	kmusbtest::ClientTls none;
	ASSERT_TRUE(client.Connect(m_port, &none));
	EXPECT_TRUE(Served(client, 5));
}
} // namespace
