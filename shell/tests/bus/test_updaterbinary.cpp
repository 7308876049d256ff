// The updater binary as the device runs it: a root prefix, the loopback update server, the
// fake power manager and connection manager on the private bus, and recording stand-ins of
// the device tools on a PATH of their own (stand-ins first, then /usr/bin:/bin only), so no
// real reboot can ever run.
#include "common/powermanager.h"
#include "shell/tests/shelltestsupport.h"
#include "testing/fakedevice.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/pipedchild.h"
#include "testing/privatebus.h"
#include "testing/qt/qprocessguard.h"
#include "testing/qt/qteventwait.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace
{
const char *const k_rgszStandIns[] = {"fts-set", "fts-get", "shutdown", "sync", "restore_recovery_image.sh"};
// The child runs under the same sanitizer as this test and needs its suppressions.
const char *const k_rgszPassedThrough[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// Whether the bus has dropped the connection's name, that is, has read and routed
// everything the connection sent before it went away.
bool BBusNameGone(const std::string &name)
{
	DBusError err;
	dbus_error_init(&err);
	// A private connection: the shared one may still be one to a bus an earlier suite of
	// this process stopped.
	DBusConnection *pConnection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
	if (!pConnection)
	{
		dbus_error_free(&err);
		return false;
	}
	dbus_connection_set_exit_on_disconnect(pConnection, FALSE);
	const bool bOwned = dbus_bus_name_has_owner(pConnection, name.c_str(), &err);
	const bool bFailed = dbus_error_is_set(&err);
	dbus_error_free(&err);
	dbus_connection_close(pConnection);
	dbus_connection_unref(pConnection);
	return !bOwned && !bFailed;
}

class UpdaterBinaryTest : public CPrivateBusTest
{
protected:
	void SetUp() override
	{
		PONTIS_SKIP_WHERE_QPROCESS_CANNOT_START();
		// The reboot must only ever reach a stand-in.
		for (const char *pszTool : k_rgszStandIns)
		{
			ASSERT_TRUE(m_tools.BAddRecordingTool(pszTool));
			ASSERT_EQ(access((m_tools.Path() + "/" + pszTool).c_str(), X_OK), 0) << pszTool;
		}
		ASSERT_TRUE(m_server.BListen());
		ASSERT_TRUE(m_root.BMakeDir("/tmp"));
		ASSERT_TRUE(m_root.BMakeDir("/var/tmp"));
		SetVersion("103");
		ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_url.txt",
									  m_server.Url("/pontis/dev/").toString().toStdString() + "\n"));
		ASSERT_TRUE(m_power.BStart({"/usr/bin/python3", FakePowerManagerScript()}));
		ASSERT_TRUE(m_power.BWaitForLine("ready", 30000));
		ASSERT_TRUE(m_connman.BStart({"/usr/bin/python3", FakeConnmanScript()}));
		ASSERT_TRUE(m_connman.BWaitForLine("ready", 30000));
		ASSERT_TRUE(m_connman.BWriteLine("add eth0 ethernet online Wired"));
		ASSERT_TRUE(m_connman.BWaitForLine("done add eth0 ethernet online Wired", 30000));
	}

	void TearDown() override
	{
		if (m_process.state() != QProcess::NotRunning)
		{
			m_process.kill();
			m_process.waitForFinished(30000);
		}
		if (HasFailure())
			std::cerr << "updater output:\n" << m_output.toStdString() << std::endl;
	}

	void SetVersion(const std::string &version)
	{
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=" + version + "\n"));
	}

	void Serve(const QString &sName, const QByteArray &body)
	{
		HttpTestResource_t resource;
		resource.m_body = body;
		m_server.SetResource("/pontis/dev/" + sName, resource);
	}

	bool BStartUpdater()
	{
		m_process.setProcessEnvironment(Environment());
		m_process.setProcessChannelMode(QProcess::MergedChannels);
		QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { m_output += m_process.readAllStandardOutput(); });
		m_process.start(PONTIS_UPDATER_BINARY, QStringList());
		return m_process.waitForStarted(30000);
	}

	QProcessEnvironment Environment() const
	{
		QProcessEnvironment env;
		env.insert("PATH", QString::fromStdString(m_tools.Path()) + ":/usr/bin:/bin");
		env.insert("PONTIS_ROOT", QString::fromStdString(m_root.Path()));
		env.insert("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(CPrivateSystemBus::Address()));
		const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
		for (const char *pszName : k_rgszPassedThrough)
			if (own.contains(pszName))
				env.insert(pszName, own.value(pszName));
		return env;
	}

	// Serves HTTP while the binary runs to its end; its exit code, -1 if it had to be killed.
	int WaitForExit()
	{
		if (!BRunEventsUntil([&] { return m_process.state() == QProcess::NotRunning; }, 120000))
		{
			m_process.kill();
			m_process.waitForFinished(30000);
			return -1;
		}
		m_output += m_process.readAllStandardOutput();
		return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
	}

	int OutputCount(const QByteArray &text) const { return int(m_output.count(text)); }

	// Sleep calls the binary made, once it has gone. Its name comes from the call its power
	// manager makes at start; the bus has routed all its calls when it drops that name, so a
	// marker sent after that reaches the fake behind them.
	int CountBinarySleeps()
	{
		std::vector<std::string> lines;
		std::string name, line;
		while (name.empty() && m_power.BReadLine(&line, 30000))
		{
			lines.push_back(line);
			if (line.rfind("call SetActivity 0 ", 0) == 0)
				name = line.substr(line.rfind(' ') + 1);
		}
		if (name.empty())
			return -1;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (!BBusNameGone(name))
		{
			if (std::chrono::steady_clock::now() > deadline)
				return -1;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		CPowerManager marker(nullptr);
		marker.ReloadTimeouts();
		marker.Flush();
		for (;;)
		{
			if (!m_power.BReadLine(&line, 30000))
				return -1;
			if (line.rfind("call ReloadTimeouts ", 0) == 0)
				break;
			lines.push_back(line);
		}
		int nCount = 0;
		for (const std::string &l : lines)
			nCount += l == "call Sleep " + name ? 1 : 0;
		return nCount;
	}

	// Every request in order, as "METHOD path".
	QStringList RequestLog() const
	{
		QStringList log;
		for (const HttpTestRequest_t &request : m_server.Requests())
			log.append(QString::fromLatin1(request.m_sMethod + " " + request.m_sPath));
		return log;
	}

	CFakeToolDir m_tools;
	CFakeDeviceRoot m_root;
	CHttpTestServer m_server;
	CPipedChild m_power;
	CPipedChild m_connman;
	QProcess m_process;
	QByteArray m_output;
};
} // namespace

TEST_F(UpdaterBinaryTest, NoUpdateSleepsOnceAndExitsCleanly)
{
	Serve("public_builds.txt", "101\n102\n103\n");
	ASSERT_TRUE(BStartUpdater());
	EXPECT_EQ(WaitForExit(), 0);
	EXPECT_EQ(CountBinarySleeps(), 1);
	EXPECT_EQ(RequestLog(), QStringList({"HEAD /pontis/dev/public_builds.txt", "GET /pontis/dev/public_builds.txt"}));
	for (const char *pszTool : k_rgszStandIns)
		EXPECT_TRUE(m_tools.Calls(pszTool).empty()) << pszTool;
}

TEST_F(UpdaterBinaryTest, FiveFailedChecksRetryFourTimesThenSleep)
{
	// No build list on the server: every check fails.
	ASSERT_TRUE(BStartUpdater());
	EXPECT_EQ(WaitForExit(), 0);
	EXPECT_EQ(OutputCount("Update check was unsuccessful, trying again ..."), 4);
	EXPECT_EQ(CountBinarySleeps(), 1);
	std::string text;
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/failed_update_attempts.txt", &text));
	EXPECT_EQ(text, "5\n");
	EXPECT_TRUE(m_tools.Calls("shutdown").empty());
}

TEST_F(UpdaterBinaryTest, MissingSingleDeltaFetchesTheChainAndRebootsIntoRecovery)
{
	SetVersion("101");
	Serve("public_builds.txt", "101\n102\n103\n");
	Serve("SystemUpdate_delta_101_102.zip", ZipBody("step one"));
	Serve("SystemUpdate_delta_102_103.zip", ZipBody("step two"));
	ASSERT_TRUE(m_root.BMakeDir("/mnt/scratch/log"));
	ASSERT_TRUE(BStartUpdater());
	// The binary pauses after the reboot command and never quits by itself.
	ASSERT_TRUE(BRunEventsUntil([&] { return !m_tools.Calls("shutdown").empty(); }, 120000));
	m_process.kill();
	m_process.waitForFinished(30000);

	EXPECT_EQ(RequestLog(), QStringList({
								"HEAD /pontis/dev/public_builds.txt",
								"GET /pontis/dev/public_builds.txt",
								"HEAD /pontis/dev/SystemUpdate_delta_101_103.zip",
								"HEAD /pontis/dev/SystemUpdate_delta_101_102.zip",
								"GET /pontis/dev/SystemUpdate_delta_101_102.zip",
								"HEAD /pontis/dev/SystemUpdate_delta_102_103.zip",
								"GET /pontis/dev/SystemUpdate_delta_102_103.zip",
							}));
	std::string text;
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/command", &text));
	EXPECT_EQ(text, "--update_package=/cache/recovery/SystemUpdate_delta_101_102.zip\n"
					"--update_package=/cache/recovery/SystemUpdate_delta_102_103.zip\n");
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/SystemUpdate_delta_102_103.zip", &text));
	EXPECT_EQ(QByteArray::fromStdString(text), ZipBody("step two"));
	EXPECT_EQ(m_tools.Calls("fts-set"), std::vector<std::string>{"bootloader.command boot-recovery"});
	EXPECT_EQ(m_tools.Calls("sync").size(), 1u);
	EXPECT_EQ(m_tools.Calls("shutdown"), std::vector<std::string>{"-r now"});
	// The sentinel was left, listed, and the scratch partition cleared.
	ASSERT_TRUE(m_root.BReadFile("/var/tmp/silent_update.txt", &text));
	EXPECT_EQ(text, "");
	EXPECT_GE(OutputCount("silent_update.txt"), 1);
	EXPECT_FALSE(m_root.BExists("/mnt/scratch/log"));
	EXPECT_EQ(CountBinarySleeps(), 0);
}

TEST_F(UpdaterBinaryTest, SecondUpdaterExitsWithoutTouchingTheDownloadFolder)
{
	// The first one stays in its check: the server never answers the probe.
	HttpTestResource_t stalled;
	stalled.m_body = "101\n102\n103\n";
	stalled.m_bStallHead = true;
	m_server.SetResource("/pontis/dev/public_builds.txt", stalled);
	ASSERT_TRUE(m_root.BWriteFile("/mnt/scratch/recovery/SystemUpdate_delta_103_104.zip.part", "partial"));
	ASSERT_TRUE(BStartUpdater());
	ASSERT_TRUE(BRunEventsUntil([&] { return m_server.Requests().size() == 1; }, 120000));

	QProcess second;
	second.setProcessEnvironment(Environment());
	second.setProcessChannelMode(QProcess::MergedChannels);
	second.start(PONTIS_UPDATER_BINARY, QStringList());
	ASSERT_TRUE(second.waitForStarted(30000));
	const bool bEnded = BRunEventsUntil([&] { return second.state() == QProcess::NotRunning; }, 120000);
	if (!bEnded)
	{
		second.kill();
		second.waitForFinished(30000);
	}
	const QByteArray output = second.readAll();
	ASSERT_TRUE(bEnded) << output.toStdString();
	EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(second.exitCode(), 1);
	EXPECT_TRUE(output.contains("Another updater is running")) << output.toStdString();
	EXPECT_EQ(m_server.Requests().size(), 1);
	std::string text;
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/SystemUpdate_delta_103_104.zip.part", &text));
	EXPECT_EQ(text, "partial");
	EXPECT_FALSE(m_root.BExists("/mnt/scratch/recovery/failed_update_attempts.txt"));
	EXPECT_EQ(m_process.state(), QProcess::Running);
}

TEST_F(UpdaterBinaryTest, SystemBusGoingAwayEndsThePass)
{
	HttpTestResource_t stalled;
	stalled.m_body = "101\n102\n103\n";
	stalled.m_bStallHead = true;
	m_server.SetResource("/pontis/dev/public_builds.txt", stalled);
	ASSERT_TRUE(BStartUpdater());
	ASSERT_TRUE(BRunEventsUntil([&] { return m_server.Requests().size() == 1; }, 120000));

	s_pBus->Stop();
	const int nExit = WaitForExit();
	ASSERT_TRUE(s_pBus->BStart()); // for the tests after this one
	EXPECT_EQ(nExit, 1);
	EXPECT_EQ(OutputCount("System bus went away"), 1);
	EXPECT_EQ(OutputCount("Ending the update pass without the system bus"), 1);
	EXPECT_TRUE(m_tools.Calls("shutdown").empty());
}
