#include "common/powermanager.h"
#include "shell/shellsystem.h"
#include "shell/tests/shelltestsupport.h"
#include "shell/updater.h"
#include "testing/fakedevice.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/privatebus.h"
#include "testing/qt/qteventwait.h"
#include "testing/qt/qtlogcapture.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

namespace
{
class UpdaterDriverTest : public CPrivateBusTest
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_server.BListen());
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=103\n"));
		ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_url.txt", m_server.Url("/pontis/dev/").toString().toStdString() + "\n"));
		ASSERT_TRUE(m_power.BStart({"/usr/bin/python3", FakePowerManagerScript()}));
		ASSERT_TRUE(m_power.BWaitForLine("ready", 30000));
	}

	// Runs the pass as main does; a guard ends a run that never quits.
	int RunPass(CShellSystem &shell)
	{
		shell.SetCommandRunnerForTest([](const QByteArray &) { return 0; });
		CUpdater updater(&shell);
		QTimer guard;
		guard.setSingleShot(true);
		QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
		guard.start(120000);
		return QCoreApplication::exec();
	}

	// Calls of the member that reached the fake during the pass. The pass's requests left on
	// the process's shared bus connection, and the bus keeps one sender's messages in order,
	// so a marker sent on that connection arrives after all of them. A marker from the
	// fake's own side (a signal, a line on its input) could overtake them.
	int CountPowerCalls(const std::string &member)
	{
		CPowerManager marker(nullptr);
		marker.ReloadTimeouts();
		marker.Flush();
		int nCount = 0;
		std::string line;
		while (m_power.BReadLine(&line, 30000))
		{
			if (line.rfind("call ReloadTimeouts ", 0) == 0)
				return nCount;
			nCount += line.rfind("call " + member + " ", 0) == 0 ? 1 : 0;
		}
		return -1;
	}

	CFakeDeviceRoot m_root;
	CHttpTestServer m_server;
	CPipedChild m_power;
	CQtLogCapture m_log;
};
} // namespace

TEST_F(UpdaterDriverTest, NoUpdateSleepsOnceAndQuits)
{
	HttpTestResource_t list;
	list.m_body = "101\n102\n103\n";
	m_server.SetResource("/pontis/dev/public_builds.txt", list);
	CShellSystem shell;
	EXPECT_EQ(RunPass(shell), 0);
	EXPECT_EQ(CountPowerCalls("Sleep"), 1);
	EXPECT_EQ(m_log.Count("trying again"), 0);
	EXPECT_TRUE(m_server.Requests("GET").size() == 1);
}

TEST_F(UpdaterDriverTest, FiveFailedChecksRetryFourTimesThenSleep)
{
	CShellSystem shell; // no list on the server: every check fails
	EXPECT_EQ(RunPass(shell), 0);
	EXPECT_EQ(m_log.Count("Update check was unsuccessful, trying again ..."), 4);
	EXPECT_EQ(m_server.Requests("HEAD").size(), 5);
	EXPECT_EQ(CountPowerCalls("Sleep"), 1);
	std::string text;
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/failed_update_attempts.txt", &text));
	EXPECT_EQ(text, "5\n");
}

TEST_F(UpdaterDriverTest, EmptyUpdateUrlEndsWithSleepInsteadOfIdling)
{
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_url.txt", "\n"));
	CShellSystem shell;
	EXPECT_EQ(RunPass(shell), 0);
	EXPECT_EQ(CountPowerCalls("Sleep"), 1);
	EXPECT_TRUE(m_server.Requests().isEmpty());
}

TEST_F(UpdaterDriverTest, AlwaysFailingDownloadEndsAfterItsRetriesWithoutSleep)
{
	// Every check finds an update and every route of every download fails: check, download,
	// check, download, check, download; the sixth result ends the run.
	ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=101\n"));
	HttpTestResource_t list;
	list.m_body = "101\n102\n103\n";
	m_server.SetResource("/pontis/dev/public_builds.txt", list);
	CShellSystem shell;
	EXPECT_EQ(RunPass(shell), 0);
	EXPECT_EQ(m_log.Count("Update download was unsuccessful, trying again ..."), 2);
	int nListRequests = 0;
	for (const HttpTestRequest_t &request : m_server.Requests("HEAD"))
		nListRequests += request.m_sPath.endsWith("_builds.txt") ? 1 : 0;
	EXPECT_EQ(nListRequests, 3);
	EXPECT_EQ(m_server.Requests("HEAD").size(), 3 * 4); // the list and three routes, three times
	EXPECT_EQ(CountPowerCalls("Sleep"), 0);
}

TEST_F(UpdaterDriverTest, ProgressIsPrintedWhenTheWholePercentChanges)
{
	CShellSystem shell;
	CUpdater updater(&shell);
	m_log.Clear();
	const struct
	{
		int nFile;
		float flPercentage;
	} steps[] = {{1, 0.2f}, {1, 0.7f}, {1, 1.1f}, {2, 1.9f}, {2, 47.5f}};
	for (const auto &step : steps)
		updater.OnUpdateDownloadProgress(step.nFile, 3, step.flPercentage);
	// The last percentage printed carries over to the next package.
	EXPECT_EQ(m_log.Lines(), QStringList({"Download progress: file 1 of 3 0 % 0 seconds",
										  "Download progress: file 1 of 3 1 % 0 seconds",
										  "Download progress: file 2 of 3 47 % 0 seconds"}));
}

TEST_F(UpdaterDriverTest, PeriodicCheckIsDueAtExactlyTheIntervalWithAServiceOnline)
{
	CPipedChild connman;
	ASSERT_TRUE(connman.BStart({"/usr/bin/python3", FakeConnmanScript()}));
	ASSERT_TRUE(connman.BWaitForLine("ready", 30000));
	ASSERT_TRUE(connman.BWriteLine("add eth0 ethernet online Wired"));
	ASSERT_TRUE(connman.BWaitForLine("done add eth0 ethernet online Wired", 30000));
	CShellSystem shell;
	ASSERT_TRUE(BRunEventsUntil([&] { return shell.BNetworkConnected(); }));
	const qint64 nNow = 1700000000;
	shell.SetClockForTest([&] { return nNow; });
	shell.m_tLastUpdateCheck = nNow - CShellSystem::k_nUpdateCheckIntervalSeconds;
	EXPECT_TRUE(shell.BShouldCheckUpdates());
	shell.m_tLastUpdateCheck += 1;
	EXPECT_FALSE(shell.BShouldCheckUpdates());
	shell.m_tLastUpdateCheck = 0; // never checked
	EXPECT_TRUE(shell.BShouldCheckUpdates());
}

TEST_F(UpdaterDriverTest, SuspendCountdownOfThePowerManagerIsRelayed)
{
	CShellSystem shell;
	QSignalSpy countdown(&shell, &CShellSystem::systemSuspendCountdown);
	QSignalSpy canceled(&shell, &CShellSystem::systemSuspendCanceled);
	ASSERT_TRUE(m_power.BWriteLine("update 30"));
	ASSERT_TRUE(m_power.BWaitForLine("done update 30", 30000));
	ASSERT_TRUE(BRunEventsUntil([&] { return countdown.count() == 1; }));
	EXPECT_EQ(countdown.first().at(0).toInt(), 30);
	ASSERT_TRUE(m_power.BWriteLine("cancel"));
	ASSERT_TRUE(m_power.BWaitForLine("done cancel", 30000));
	ASSERT_TRUE(BRunEventsUntil([&] { return canceled.count() == 1; }));
}
