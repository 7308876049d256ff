#include "shell/shellsystem.h"
#include "testing/fakedevice.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/qt/qteventwait.h"
#include "testing/qt/qtlogcapture.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace
{
class ShellSystemTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_server.BListen());
		ASSERT_TRUE(m_root.BMakeDir("/tmp"));
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=103\n"));
		SetUrl(m_server.Url("/pontis/dev/").toString().toStdString());
	}

	void SetUrl(const std::string &url) { ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_url.txt", url + "\n")); }

	void ServeList(const QByteArray &body, const QString &sName = "/pontis/dev/public_builds.txt")
	{
		HttpTestResource_t resource;
		resource.m_body = body;
		m_server.SetResource(sName, resource);
	}

	std::string Counter()
	{
		std::string text;
		return m_root.BReadFile("/mnt/scratch/recovery/failed_update_attempts.txt", &text) ? text : "<none>";
	}

	// Runs one check and returns (succeeded, available).
	std::pair<bool, bool> Check(CShellSystem &shell)
	{
		QSignalSpy result(&shell, &CShellSystem::updateCheckResult);
		shell.CheckForUpdates();
		EXPECT_TRUE(BRunEventsUntil([&] { return result.count() == 1; }));
		if (result.count() != 1)
			return {false, false};
		return {result.first().at(0).toBool(), result.first().at(1).toBool()};
	}

	CFakeDeviceRoot m_root;
	CHttpTestServer m_server;
	CQtLogCapture m_log;
};
} // namespace

TEST(BuildList, OnlyPlainDecimalLinesAreAccepted)
{
	struct Case_t
	{
		QByteArray body;
		bool bValid;
		QStringList builds;
	};
	const Case_t cases[] = {
		{"101\n102\n103\n", true, {"101", "102", "103"}},
		{"101\r\n102\r\n", true, {"101", "102"}},
		{"\n101\n\n  103  \n\n", true, {"101", "103"}},
		{"", false, {}},
		{"   \n", false, {}},
		{"<html>404</html>", false, {}},
		{"101\nx/../../etc/foo\n103\n", false, {}},
		{"101\n+102\n103", false, {}},
		{"101\n102 103\n", false, {}},
		{"101\n0\n", false, {}},
		{"101\n99999999999\n", false, {}},
		{"101\nabc", false, {}},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.body.toStdString());
		QStringList builds = {"stale"};
		EXPECT_EQ(BParseBuildList(c.body, &builds), c.bValid);
		EXPECT_EQ(builds, c.builds);
	}
}

TEST_F(ShellSystemTest, NewestBuildDecidesWhetherAnUpdateIsAvailable)
{
	ServeList("101\n102\n103\n");
	struct Case_t
	{
		const char *pszVersion;
		bool bAvailable;
	};
	for (const Case_t &c : {Case_t{"103", false}, Case_t{"101", true}, Case_t{"104", true}})
	{
		SCOPED_TRACE(c.pszVersion);
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", std::string("ro.product.device=dev\nro.build.fingerprint=") + c.pszVersion + "\n"));
		CShellSystem shell;
		shell.SetClockForTest([] { return qint64(1700000000); });
		EXPECT_EQ(Check(shell), std::make_pair(true, c.bAvailable));
		EXPECT_EQ(shell.m_listBuilds, QStringList({"101", "102", "103"}));
		std::string text;
		ASSERT_TRUE(m_root.BReadFile("/tmp/last_update_check.txt", &text));
		EXPECT_EQ(text, "1700000000\n");
	}
}

TEST_F(ShellSystemTest, HostileOrBrokenListsFailTheCheckAndAreCounted)
{
	CShellSystem shell;
	int nExpected = 0;
	for (const QByteArray &body : {QByteArray("101\n../../etc/foo\n"), QByteArray("<html>"), QByteArray("")})
	{
		SCOPED_TRACE(body.toStdString());
		ServeList(body);
		EXPECT_EQ(Check(shell), std::make_pair(false, false));
		EXPECT_TRUE(shell.m_listBuilds.isEmpty());
		EXPECT_EQ(Counter(), std::to_string(++nExpected) + "\n");
	}
	EXPECT_EQ(m_log.Count("Invalid build list at"), 3);
}

TEST_F(ShellSystemTest, FailureCounterPersistsWrapsAfterTenAndResetsOnSuccess)
{
	// The update folder does not exist yet: the counter must still be saved.
	ASSERT_FALSE(m_root.BExists("/mnt/scratch/recovery"));
	{
		CShellSystem shell;
		EXPECT_EQ(Check(shell).first, false); // no list served: 404
		EXPECT_EQ(Counter(), "1\n");
	}
	ASSERT_TRUE(m_root.BWriteFile("/mnt/scratch/recovery/failed_update_attempts.txt", "10\n"));
	CShellSystem shell;
	EXPECT_EQ(shell.m_nFailedUpdateAttempts, 10);
	QSignalSpy maximum(&shell, &CShellSystem::maximumFailedUpdates);
	EXPECT_EQ(Check(shell).first, false);
	EXPECT_EQ(maximum.count(), 1);
	EXPECT_EQ(Counter(), "0\n");

	// A success with the count already 0 does not write the file again.
	ASSERT_TRUE(m_root.BRemove("/mnt/scratch/recovery/failed_update_attempts.txt"));
	ServeList("103\n");
	EXPECT_EQ(Check(shell), std::make_pair(true, false));
	EXPECT_EQ(Counter(), "<none>");
}

TEST_F(ShellSystemTest, BranchIsOneEncodedPathSegmentAndAPinnedBranchDecidesAlone)
{
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_branch.txt", "../x/y?z\n"));
	{
		CShellSystem shell;
		Check(shell);
		ASSERT_EQ(m_server.Requests("HEAD").size(), 1);
		EXPECT_EQ(m_server.Requests("HEAD")[0].m_sPath, "/pontis/dev/..%2Fx%2Fy%3Fz_builds.txt");
	}
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_branch.txt", "205\n"));
	CShellSystem shell;
	EXPECT_EQ(Check(shell), std::make_pair(true, true)); // the list itself is missing
	EXPECT_EQ(shell.m_listBuilds, QStringList({"205"}));
}

TEST_F(ShellSystemTest, EmptyUpdateUrlIsAFailedCheckNotSilence)
{
	SetUrl("");
	CShellSystem shell;
	EXPECT_EQ(Check(shell), std::make_pair(false, false));
	EXPECT_TRUE(m_server.Requests().isEmpty());
}

TEST_F(ShellSystemTest, CheckIntervalBoundaryUsesTheInjectedClock)
{
	CShellSystem shell;
	qint64 nNow = 1700000000;
	shell.SetClockForTest([&] { return nNow; });
	shell.m_tLastUpdateCheck = nNow - (CShellSystem::k_nUpdateCheckIntervalSeconds - 1);
	EXPECT_FALSE(shell.BShouldCheckUpdates());
	shell.m_tLastUpdateCheck = nNow + 5; // the clock went back
	EXPECT_FALSE(shell.BShouldCheckUpdates());
	// Due at exactly the interval; then only a connected network decides (none here).
	shell.m_tLastUpdateCheck = nNow - CShellSystem::k_nUpdateCheckIntervalSeconds;
	EXPECT_EQ(shell.BShouldCheckUpdates(), shell.BNetworkConnected());
}

TEST_F(ShellSystemTest, RecoveryCommandsNameEveryPackageAndNothingIsExecuted)
{
	ServeList("101\n102\n103\n");
	ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=101\n"));
	for (const char *pszName : {"SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_102_103.zip"})
	{
		HttpTestResource_t package;
		package.m_body = QByteArray("package ") + pszName;
		m_server.SetResource(QString("/pontis/dev/") + pszName, package);
	}
	CShellSystem shell;
	std::vector<QByteArray> vecCommands;
	shell.SetCommandRunnerForTest([&](const QByteArray &command) { vecCommands.push_back(command); return 0; });
	ASSERT_EQ(Check(shell), std::make_pair(true, true));

	QSignalSpy result(&shell, &CShellSystem::updateDownloadResult);
	shell.DownloadUpdates();
	ASSERT_TRUE(BRunEventsUntil([&] { return result.count() == 1; }));
	EXPECT_TRUE(result.first().at(0).toBool());
	EXPECT_EQ(shell.GetUpdateFiles(), QStringList({"SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_102_103.zip"}));

	shell.RebootForSystemUpdates();
	std::string text;
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/command", &text));
	EXPECT_EQ(text, "--update_package=/cache/recovery/SystemUpdate_delta_101_102.zip\n"
					"--update_package=/cache/recovery/SystemUpdate_delta_102_103.zip\n");
	ASSERT_EQ(vecCommands.size(), 2u);
	EXPECT_EQ(vecCommands[1], "fts-set bootloader.command boot-recovery && sync && shutdown -r now");
}
