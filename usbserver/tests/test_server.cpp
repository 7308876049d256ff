/*
 * Drives the server's identity and its start and stop against a temporary directory tree that
 * stands in for the system root. Network addresses, the autoprobe switch and the configuration are
 * plain files there, so a test sets up a machine by writing files and reads back what the server
 * changed. The order followed is load the configuration, init, start, stop, teardown, with the
 * state in the shared identity checked along the way.
 */
#include "usbserver/config.h"
#include "usbserver/server.h"
#include "usbserver/util.h"

#include <unistd.h>

#include "usbserver/tests/kmusbtest.h"

using kmusbtest::LogLines;
using kmusbtest::ScopedRoot;
using kmusbtest::TempDir;

namespace
{
std::string DetectSerial(const std::vector<std::pair<std::string, std::string>> &interfaces, bool *found)
{
	TempDir root;
	ScopedRoot scoped(root.Path());
	root.Write("sys/class/net/.keep", "");
	for (const auto &entry : interfaces)
		root.Write("sys/class/net/" + entry.first + "/address", entry.second);
	*found = Server_detectSerial();
	// Holds 63 characters and the terminator, the length the long address line below is expected
	// to be cut to.
	char serial[64] = "";
	Server_copySerial(serial, sizeof(serial));
	return *found ? serial : "<none>";
}

// eth0 wins over wlan0 though it is listed second, and the colons are dropped. An all-zero address
// is passed over on lo but accepted on eth0, even with a usable usb0 beside it.
TEST(KmusbServerIdentity, SerialFromNetworkInterfaces)
{
	struct
	{
		std::vector<std::pair<std::string, std::string>> interfaces;
		const char *serial;
	} cases[] = {
		{{{"wlan0", "aa:aa:aa:aa:aa:aa\n"}, {"eth0", "00:1a:2b:3c:4d:5e\n"}}, "001a2b3c4d5e"},
		{{{"wlan1", "11:22:33:44:55:66\n"}}, "112233445566"},
		{{{"egiga0", "0a:0b:0c:0d:0e:0f\n"}}, "0a0b0c0d0e0f"},
		{{{"lo", "00:00:00:00:00:00\n"}, {"usb0", "be:ef:00:00:00:01\n"}}, "beef00000001"},
		{{{"eth0", "00:00:00:00:00:00\n"}, {"usb0", "be:ef:00:00:00:01\n"}}, "000000000000"},
		{{{"eth0", ""}, {"eth1", "02:00:00:00:00:01\n"}}, "020000000001"}, // an empty file is passed over
		{{{"lo", "00:00:00:00:00:00\n"}}, "<none>"},
		{{}, "<none>"},
	};
	for (const auto &c : cases)
	{
		bool found = false;
		EXPECT_EQ(DetectSerial(c.interfaces, &found), c.serial);
		EXPECT_EQ(found, std::string(c.serial) != "<none>");
	}
	// A long address line is cut to the line buffer.
	bool found = false;
	std::string longLine(100, 'a');
	EXPECT_EQ(DetectSerial({{"eth0", longLine}}, &found), std::string(63, 'a'));
	Server_teardown();
}

class KmusbServerStateTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_root.Write("sys/class/net/eth0/address", "00:11:22:33:44:55\n");
		m_root.Write("config.ini", "UseAVAHI=0\nTCPPort=0\nNetworkInterface=127.0.0.1\n");
	}
	void TearDown() override { Config_stopAndSave(); }
	void Load(const std::string &extra)
	{
		m_root.Write("config.ini", "UseAVAHI=0\nTCPPort=0\nNetworkInterface=127.0.0.1\n" + extra);
		ASSERT_TRUE(Config_load(m_root.File("config.ini").c_str(), false));
	}
	TempDir m_root;
	// Must stay below m_root, whose path it is built from; members are initialised in the order
	// they are declared.
	ScopedRoot m_scoped{m_root.Path()};
};

TEST_F(KmusbServerStateTest, StartStopAndTheAutoprobeSwitch)
{
	Load("AutoAttachToKernel=0\n");
	m_root.Write("sys/bus/usb/drivers_autoprobe", "1\n");
	Server_stop(); // before a start: nothing
	ASSERT_TRUE(Server_init());
	EXPECT_EQ(Server_getIdentity()->state, SERVER_STATE_INITIALISED);
	ASSERT_TRUE(Server_start());
	EXPECT_EQ(Server_getIdentity()->state, SERVER_STATE_RUNNING);
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers_autoprobe")), "0\n");
	// A change made while running does not change what the stop undoes.
	Config_set("AutoAttachToKernel", "1");
	// The setting now says 1, yet the switch must still go back from 0 to 1: the stop undoes what
	// the start did and does not read the setting again.
	Server_stop();
	EXPECT_EQ(Server_getIdentity()->state, SERVER_STATE_STOPPED);
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers_autoprobe"))[0], '1');
	Server_teardown();
}

// Only AutoAttachToKernel=0 makes the start open the switch file, which this tree does not have.
// After the teardown, a new init leads out of the failed state.
TEST_F(KmusbServerStateTest, MissingAutoprobeFailsTheStartOnlyWhenNeeded)
{
	LogLines lines;
	Load("AutoAttachToKernel=0\n");
	ASSERT_TRUE(Server_init());
	EXPECT_FALSE(Server_start());
	EXPECT_EQ(Server_getIdentity()->state, SERVER_STATE_FAILED);
	EXPECT_TRUE(lines.Contains("opening auto_probe to obtain the current value"));
	EXPECT_FALSE(Server_start()); // from the failed state nothing happens
	Server_teardown();
	Config_stopAndSave();

	Load(""); // the default 1 never touches the file
	ASSERT_TRUE(Server_init());
	EXPECT_TRUE(Server_start());
	Server_stop();
	Server_teardown();
	// The start must not have created the file either.
	EXPECT_FALSE(Util_fileExists(m_root.File("sys/bus/usb/drivers_autoprobe").c_str()));
}

// Without SSLCert, the client certificate setting is ignored and nothing is logged. The paths need
// not exist, as only the settings are read here.
TEST_F(KmusbServerStateTest, TlsSettingsAreReadOnlyWithACertificate)
{
	LogLines lines;
	Load("SSLUseClientCerts=1\n");
	Server_readTlsSettings();
	EXPECT_EQ(Server_getIdentity()->tlsCertPath, nullptr);
	EXPECT_EQ(Server_getIdentity()->useClientCerts, 0);
	EXPECT_FALSE(lines.Contains("SSL"));
	Config_set("SSLCert", "/x/server.pem");
	Config_set("SSLCAFile", "/x/ca.pem");
	Server_readTlsSettings();
	EXPECT_STREQ(Server_getIdentity()->tlsCertPath, "/x/server.pem");
	EXPECT_STREQ(Server_getIdentity()->tlsCaPath, "/x/ca.pem");
	EXPECT_EQ(Server_getIdentity()->useClientCerts, 1);
	EXPECT_TRUE(lines.Contains("Using SSL Server certificate at /x/server.pem"));
	EXPECT_TRUE(lines.Contains("Also using SSL Client certificates"));
	Server_teardown();
}

// Removes the address file written by SetUp, the only source of a serial in this tree.
TEST_F(KmusbServerStateTest, InitFailsWithoutASerial)
{
	Load("");
	unlink(m_root.File("sys/class/net/eth0/address").c_str());
	EXPECT_FALSE(Server_init());
	EXPECT_EQ(Server_getIdentity()->state, SERVER_STATE_FAILED);
}
} // namespace
