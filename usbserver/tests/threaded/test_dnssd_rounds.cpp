// The advertisement thread's rounds against the scripted responder, and the service file,
// with the whole server running in process.
#include "usbserver/tests/advertisefixture.h"
#include "usbserver/tests/support/kmusbclient.h"

#include <sys/stat.h>

using kmusbtest::FakeResponderScript;
using kmusbtest::FakeScript;
using kmusbtest::kTestSerial;
using kmusbtest::WaitUntil;

namespace
{
using DnsSdRounds = kmusbtest::AdvertisedServerFixture;

// Builds a TXT record holding one string as DNS lays it out: a length byte, then the characters,
// so "abc" becomes 3, 'a', 'b', 'c'. With a single length byte the text may be at most 255 bytes
// long.
std::vector<uint8_t> TxtOf(const std::string &text)
{
	std::string record = static_cast<char>(text.size()) + text;
	return std::vector<uint8_t>(record.begin(), record.end());
}

// Runs the server once per row and compares what the responder was asked to register with the row.
// A certificate in the settings changes both the default name and the default type, while
// DNSFriendlyName and MDNSServiceName replace them.
TEST_F(DnsSdRounds, AdvertisesNameTypePortAndSerial)
{
	kmusbtest::TempDir tls;
	kmusbtest::TlsFixtures fixtures;
	ASSERT_TRUE(kmusbtest::MakeTlsFixtures(tls.Path(), fixtures));
	// Set before the servers start, because the third row expects ${KMADV_TEST_NAME} to be
	// replaced by this value with its angle brackets untouched.
	setenv("KMADV_TEST_NAME", "Den <Box>", 1);
	struct
	{
		// The last row configures 70 characters and expects a shorter name, since a DNS label
		// holds at most 63 bytes.
		std::string settings;
		const char *name;
		const char *type;
	} cases[] = {
		{"", "Kalimo USB Sharing", "_kmusb._tcp"},
		{"SSLCert=" + fixtures.serverPem + "\n", "Kalimo USB Sharing (SSL)", "_ssl_kmusb._tcp"},
		{"DNSFriendlyName=${KMADV_TEST_NAME}\nMDNSServiceName=_other._tcp\n", "Den <Box>", "_other._tcp"},
		{"DNSFriendlyName=" + std::string(70, 'n') + "\n", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
			"_kmusb._tcp"},
	};
	for (const auto &c : cases)
	{
		// Clears the counters of the previous row; otherwise its registration would satisfy the
		// wait below at once and the exact counts after the stop would be too high.
		FakeScript().Reset();
		StartServer(c.settings);
		ASSERT_TRUE(WaitUntil([] { return Script([](FakeResponderScript &s) { return s.registers; }) >= 1; }));
		Script([&](FakeResponderScript &s) {
			EXPECT_EQ(s.name, c.name);
			EXPECT_EQ(s.type, c.type);
			EXPECT_EQ(s.domain, "local.");
			EXPECT_EQ(s.port, m_port);
			EXPECT_EQ(s.txt, TxtOf(kTestSerial));
			return 0;
		});
		StopServer();
		// The round ends with its service withdrawn and the responder closed.
		Script([](FakeResponderScript &s) {
			EXPECT_EQ(s.deregisters, 1);
			EXPECT_EQ(s.exits, 1);
			return 0;
		});
	}
	unsetenv("KMADV_TEST_NAME");
}

// Two scripted refusals make rounds one and two fail, and the third round registers and starts
// pumping.
TEST_F(DnsSdRounds, FailedRegistrationIsRetriedAfterThePause)
{
	FakeScript().registerResults = {-5, -5};
	StartServer();
	// Waiting for a pump as well shows that the third round got past its registration, so the
	// counts below are taken in a settled state.
	ASSERT_TRUE(WaitUntil([] { return Script([](FakeResponderScript &s) { return s.registers >= 3 && s.pumps > 0; }); }));
	EXPECT_EQ(m_log.CountOf("There was an error registering the dnssd service -5"), 2u);
	EXPECT_EQ(m_log.LevelOf("There was an error registering the dnssd service"), KMUSB_LOG_ERR);
	Script([](FakeResponderScript &s) {
		EXPECT_EQ(s.inits, 3); // a fresh responder per round
		// Three rounds began, but the third is still running, so two responders have been closed.
		EXPECT_EQ(s.exits, 2);
		EXPECT_EQ(s.deregisters, 0); // nothing was registered to withdraw
		return 0;
	});
}

// Unlike a refused registration, a responder that fails to initialize is not retried: the thread
// ends after one attempt.
TEST_F(DnsSdRounds, ResponderThatCannotStartEndsTheAdvertisement)
{
	FakeScript().initResults = {-9};
	StartServer();
	ASSERT_TRUE(m_log.WaitFor("Error -9 initializing the mDNS system"));
	EXPECT_EQ(m_log.LevelOf("initializing the mDNS system"), KMUSB_LOG_ERR);
	// Many pauses later there is still no second attempt; the server goes on serving.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	kmusbtest::KmusbClient client;
	EXPECT_TRUE(client.Connect(m_port));
	// Stopping first means that no later round can change the counters read below.
	StopServer();
	Script([](FakeResponderScript &s) {
		EXPECT_EQ(s.inits, 1);
		EXPECT_EQ(s.registers, 0);
		return 0;
	});
}

// The running round withdraws its service and closes its responder before the next one opens a new
// responder, hence one deregistration and one exit against two inits.
TEST_F(DnsSdRounds, AddressChangeStartsAFreshRound)
{
	StartServer();
	// The request has to meet a round that is already pumping.
	ASSERT_TRUE(WaitUntil([] { return Script([](FakeResponderScript &s) { return s.pumps > 0; }); }));
	DnsSd_requestReregisterForTest();
	ASSERT_TRUE(WaitUntil([] { return Script([](FakeResponderScript &s) { return s.registers >= 2; }); }));
	Script([](FakeResponderScript &s) {
		EXPECT_EQ(s.deregisters, 1);
		EXPECT_EQ(s.exits, 1);
		EXPECT_EQ(s.inits, 2);
		return 0;
	});
}

TEST_F(DnsSdRounds, ConflictRenamesAndFailureStartsAFreshRound)
{
	// The statuses are delivered in this order: the conflict leads to one rename, and the success
	// after it marks the service as registered.
	FakeScript().pendingStatuses = {k_EDnsSdStatusNameConflict, k_EDnsSdStatusNoError};
	StartServer();
	ASSERT_TRUE(m_log.WaitFor("Callback: Fake._kmusb._tcp.local. Name Registered"));
	EXPECT_TRUE(DnsSd_isRegistered());
	EXPECT_EQ(Script([](FakeResponderScript &s) { return s.renames; }), 1);

	// A service that the responder dropped is registered again in a new round.
	{
		// The advertisement thread is running and reads the same script, so this change needs the
		// lock; the assignment above came before the thread existed.
		std::lock_guard<std::mutex> lock(FakeScript().mutex);
		FakeScript().pendingStatuses.push_back(-12);
	}
	ASSERT_TRUE(WaitUntil([] { return Script([](FakeResponderScript &s) { return s.registers >= 2; }); }));
	EXPECT_TRUE(m_log.Contains("mdns callback: Fake._kmusb._tcp.local. Unknown Status -12"));
}

TEST_F(DnsSdRounds, StopEndsALongPause)
{
	// 3600 * 1000 ms is one hour, far longer than the test may take.
	DnsSd_setRetryPauseForTest(3600 * 1000);
	FakeScript().registerResults = {-5};
	StartServer();
	ASSERT_TRUE(m_log.WaitFor("There was an error registering the dnssd service -5"));
	StopServer(); // would wait an hour if the pause ignored the stop
	EXPECT_EQ(Script([](FakeResponderScript &s) { return s.inits; }), 1);
}

TEST_F(DnsSdRounds, ServiceFileWhileRunning)
{
	// The service file is written only where this folder exists, as the next test shows for a
	// missing one.
	m_root.Write("etc/avahi/services/.keep", "");
	StartServer("UseAVAHIServiceFile=1\nDNSFriendlyName=Den & <Kids'>\n");
	std::string file = m_root.File("etc/avahi/services/kmusbd.service");
	// The name must be escaped for XML: & becomes &amp;, < and > become &lt; and &gt;, and the
	// apostrophe becomes &apos;. There is no wait here, so the file has to be complete when
	// StartServer returns.
	EXPECT_EQ(kmusbtest::ReadFile(file),
		"<service-group>\n\t<name>Den &amp; &lt;Kids&apos;&gt;</name>\n\t<service>\n\t\t<type>_kmusb._tcp</type>\n"
		"\t\t<port>" +
			std::to_string(m_port) + "</port>\n\t\t<txt-record>" + kTestSerial +
			"</txt-record>\n\t</service>\n</service-group>");
	StopServer();
	struct stat info;
	EXPECT_NE(stat(file.c_str(), &info), 0);
	EXPECT_EQ(Script([](FakeResponderScript &s) { return s.inits; }), 0); // no responder thread
}

// A missing folder is logged once and not created, and the server does not fall back to the
// responder thread.
TEST_F(DnsSdRounds, ServiceFileWithoutTheFolder)
{
	StartServer("UseAVAHIServiceFile=1\n");
	EXPECT_EQ(m_log.CountOf("Cannot find /etc/avahi/services directory, avahi wont be used and client auto-find "
							"wont work"),
		1u);
	struct stat info;
	EXPECT_NE(stat(m_root.File("etc/avahi").c_str(), &info), 0);
	StopServer();
	EXPECT_EQ(Script([](FakeResponderScript &s) { return s.inits; }), 0);
}
} // namespace
