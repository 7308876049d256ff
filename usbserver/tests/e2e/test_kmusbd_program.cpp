// The kmusbd program run as a child process: options, usage, exit statuses, signals.
#include "usbserver/tests/e2e/programrun.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using kmusbtest::Folder;
using kmusbtest::ProgramRun;
using kmusbtest::ReadAll;

// The tests compare this with the whole of standard output, so one changed space, version digit or
// missing final blank line fails the help case and every bad-option case alike.
const char *kUsage = "kmusbd v3.4.3\n"
					 "Share USB Devices over the network\n"
					 "\n"
					 "usage: kmusbd [-bhiqnu] [-c <configuration file>] [-r <log file>]\n"
					 "\n"
					 "options:\n"
					 "   -b run as daemon in the background\n"
					 "   -c configuration file\n"
					 "   -h display this usage\n"
					 "   -i prefer ipv6 (dual/stack)\n"
					 "   -r log to file instead of syslog\n"
					 "\n";

// Help requested with -h exits with 0, while a bad option exits with 6, puts its error on standard
// error and still prints the usage on standard output.
TEST(KmusbProgram, UsageAndOptionErrors)
{
	Folder folder;
	std::string log = folder.File("usage.log");
	{
		ProgramRun run({"-r", log, "-h"});
		EXPECT_EQ(run.Wait(), 0);
		EXPECT_EQ(run.Out(), kUsage);
		// The log is read only after Wait, when the child has ended and its shutdown line has been
		// written.
		std::string logText = ReadAll(log);
		EXPECT_NE(logText.find("LOG_INFO    >>> Starting Kalimo USB Server v3.4.3 (Built: "), std::string::npos);
		EXPECT_NE(logText.find("LOG_INFO    >>> Shutdown <<<"), std::string::npos);
	}
	// In the two operand cases the option is the last argument, so nothing follows it to be taken
	// as its value. The last case names a folder that does not exist, which gives error 2 from the
	// system.
	struct
	{
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{{"-q"}, "ERROR, Unrecognized option: -q\n\n"},
		{{"-n"}, "ERROR, Unrecognized option: -n\n\n"},
		{{"-c"}, "ERROR, Option -c requires an operand\n\n"},
		{{"-r"}, "ERROR, Option -r requires an operand\n\n"},
		{{"-r", "/nonexistent-dir/x/kmusbd.log"},
			"ERROR, Cannot write to log file /nonexistent-dir/x/kmusbd.log, error 2 (No such file or directory)\n\n"},
	};
	for (const auto &c : cases)
	{
		ProgramRun run(c.args);
		EXPECT_EQ(run.Wait(), 6) << c.error;
		EXPECT_EQ(run.Err(), c.error);
		EXPECT_EQ(run.Out(), kUsage);
	}
}

TEST(KmusbProgram, OnlyStartAndStopWithTheLogOnStandardError)
{
	// With the log sent to standard error, an empty standard output shows that log lines do not
	// leak into it.
	ProgramRun run({"-u", "-o", "-s", "-r", "stderr"});
	EXPECT_EQ(run.Wait(), 0);
	EXPECT_NE(run.Err().find(">>> Starting Kalimo USB Server v3.4.3"), std::string::npos);
	EXPECT_NE(run.Err().find(">>> Shutdown <<<"), std::string::npos);
	EXPECT_EQ(run.Out(), "");
}

TEST(KmusbProgram, UnreadableConfigurationEndsWithStatusOne)
{
	Folder folder;
	folder.Write("plain", "x");
	folder.Write("folder/x", "x");
	// Both paths fail even for root, unlike a file with its read permission removed: the first has
	// a regular file where a folder is needed, and the second is itself a folder, made by writing
	// folder/x.
	for (const std::string &path : {folder.File("plain/config.ini"), folder.File("folder")})
	{
		ProgramRun run({"-c", path, "-r", "stderr"}, folder.Path());
		// If the server does come up, SIGTERM ends it, so the test fails on the expectation below
		// and Wait is not left with a server that keeps running.
		bool running = run.WaitForOutput("is running");
		if (running)
			run.Signal(SIGTERM);
		EXPECT_FALSE(running) << path;
		EXPECT_EQ(run.Wait(), 1) << path;
		EXPECT_NE(run.Err().find("Failed to load configuration"), std::string::npos) << path;
	}
}

class KmusbProgramRunning : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_folder.Write("root/sys/class/net/eth0/address", "00:11:22:33:44:55\n");
		// Mode 0644 matters to the permission test, where the program reads this file as a
		// different user.
		m_folder.Write("config.ini", "UseAVAHI=0\nTCPPort=0\nNetworkInterface=127.0.0.1\n", 0644);
	}
	Folder m_folder;
};

TEST_F(KmusbProgramRunning, StopsOnSigtermAndSavesItsConfiguration)
{
	std::string log = m_folder.File("run.log");
	// Both runs share one configuration file and one log, so the second starts from whatever the
	// first left in config.ini.
	for (int signal : {SIGTERM, SIGINT})
	{
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", log}, m_folder.File("root"));
		// The signal must wait for this line: sent before the program handles signals, it would
		// kill the child and Wait would not give 0.
		ASSERT_TRUE(run.WaitForOutput("Kalimo USB Server is running...press CTRL-C to stop\n")) << run.Err();
		run.Signal(signal);
		EXPECT_EQ(run.Wait(), 0);
		EXPECT_NE(run.Out().find("Stopping...\n"), std::string::npos);
	}
	std::string logText = ReadAll(log);
	EXPECT_NE(logText.find("Using configuration " + m_folder.File("config.ini")), std::string::npos);
	EXPECT_NE(logText.find(">>> Shutdown <<<"), std::string::npos);
}

TEST_F(KmusbProgramRunning, FailedInitAndStartGiveTheirStatuses)
{
	{
		// An empty root has no sys/class/net, so initialization fails before anything is started.
		Folder empty;
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, empty.Path());
		EXPECT_EQ(run.Wait(), 9); // no network interface gives no serial
	}
	{
		// This configuration makes startup open auto_probe, which the test root does not contain.
		// Initialization still succeeds thanks to the eth0 address, hence status 5 and not 9.
		m_folder.Write("config.ini", "UseAVAHI=0\nTCPPort=0\nAutoAttachToKernel=0\n");
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, m_folder.File("root"));
		EXPECT_EQ(run.Wait(), 5);
		EXPECT_NE(run.Err().find("opening auto_probe"), std::string::npos);
	}
	{
		// Not a port: refused, not listened on as whatever it wraps to.
		m_folder.Write("config.ini", "UseAVAHI=0\nTCPPort=99999999\nNetworkInterface=127.0.0.1\n");
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, m_folder.File("root"));
		bool running = run.WaitForOutput("is running");
		if (running)
			run.Signal(SIGTERM);
		EXPECT_FALSE(running);
		EXPECT_EQ(run.Wait(), 5);
		EXPECT_NE(run.Err().find("Error, invalid value for property \"TCPPort\""), std::string::npos);
		// Cut to 16 bits, 99999999 would become 57599, a usable port, so the error alone is not
		// enough: nothing may have been listened on either.
		EXPECT_EQ(run.Err().find("Listening on"), std::string::npos);
	}
}

TEST_F(KmusbProgramRunning, UsbfsPermissionCheckForOtherUsers)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the program as another user";
	const uid_t nobody = 65534;
	{
		// The root has no dev/bus/usb yet, so this run must come before the Write below. Logging
		// to standard output leaves only the permission message on standard error.
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stdout"}, m_folder.File("root"), nobody);
		EXPECT_EQ(run.Wait(), 2);
		EXPECT_EQ(run.Err(), "Permission denied, did you run with sudo?\n");
	}
	// Mode 0666 lets the other user open the node; with nothing else changed, the same command now
	// starts.
	m_folder.Write("root/dev/bus/usb/001/001", "", 0666);
	{
		ProgramRun run({"-c", m_folder.File("config.ini"), "-r", "stderr"}, m_folder.File("root"), nobody);
		ASSERT_TRUE(run.WaitForOutput("is running")) << run.Err();
		run.Signal(SIGTERM);
		EXPECT_EQ(run.Wait(), 0);
	}
}
} // namespace
