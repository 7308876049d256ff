/*
 * Runs the shell's update check, package download and hand-over to recovery against a local HTTP
 * server and a fake device root. A check reads the served list into m_listBuilds; a download turns
 * that list into package names and tries a single delta, then a chain of deltas, then the full
 * package. The names that succeed stay in GetUpdateFiles, and rebooting writes them into the
 * recovery command file. Results arrive as signals, so the fixture's helpers run the event loop
 * until one is seen. The failure counter is loaded when a shell is constructed, so a stored count
 * has to be in place before that.
 */
#include "shell/shellsystem.h"
#include "shell/tests/shelltestsupport.h"
#include "testing/fakedevice.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/qt/qteventwait.h"
#include "testing/qt/qprocessguard.h"
#include "testing/qt/qtlogcapture.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// PATH pointed at an empty folder while the object lives: no tool can be found.
class CEmptyPath
{
public:
	// The old value is copied before setenv replaces it, because the pointer from getenv may not
	// stay valid. The null check is needed since a std::string can't be built from a null pointer.
	CEmptyPath() : m_oldPath(getenv("PATH") ? getenv("PATH") : ""), m_dir(MakeTempDir("pontis_nopath"))
	{
		setenv("PATH", m_dir.c_str(), 1);
	}
	// PATH is restored before the folder is removed, so it doesn't name a missing folder in
	// between. It is shared by the whole process, so objects that change it have to be nested.
	~CEmptyPath()
	{
		setenv("PATH", m_oldPath.c_str(), 1);
		RemoveTree(m_dir);
	}

private:
	std::string m_oldPath;
	std::string m_dir;
};

class ShellSystemTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// The server has to listen first, because the update URL written below contains its
		// address.
		ASSERT_TRUE(m_server.BListen());
		ASSERT_TRUE(m_root.BMakeDir("/tmp"));
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=103\n"));
		SetUrl(m_server.Url("/pontis/dev/").toString().toStdString());
	}

	// An empty URL leaves a file holding just a newline, which the tests use for "no update
	// server".
	void SetUrl(const std::string &url) { ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_url.txt", url + "\n")); }

	// The default name is the list that is read while no update_branch.txt is stored.
	void ServeList(const QByteArray &body, const QString &sName = "/pontis/dev/public_builds.txt")
	{
		HttpTestResource_t resource;
		resource.m_body = body;
		m_server.SetResource(sName, resource);
	}

	void ServePackage(const QString &sName, const QByteArray &body)
	{
		HttpTestResource_t resource;
		resource.m_body = body;
		m_server.SetResource("/pontis/dev/" + sName, resource);
	}

	// Replaces the whole property file. The tests here call it before they construct the shell.
	void SetVersion(const std::string &version)
	{
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=" + version + "\n"));
	}

	// Paths asked for with the method, in order, without the URL's folder.
	QStringList Requested(const QByteArray &sMethod)
	{
		QStringList paths;
		for (const HttpTestRequest_t &request : m_server.Requests(sMethod))
			paths.append(QString::fromLatin1(request.m_sPath).remove("/pontis/dev/"));
		return paths;
	}

	// Runs DownloadUpdates over the given build list to its one result.
	bool Download(CShellSystem &shell, const QStringList &builds)
	{
		// Sets the list directly, so a download can be tested without a check before it.
		shell.m_listBuilds = builds;
		// The spy has to be connected before the call, since a result could be emitted during the
		// call itself.
		QSignalSpy result(&shell, &CShellSystem::updateDownloadResult);
		shell.DownloadUpdates();
		EXPECT_TRUE(BRunEventsUntil([&] { return result.count() >= 1; }));
		RunEventsFor(100); // a second result would be a fault
		EXPECT_EQ(result.count(), 1);
		// The count is tested first because first() must not be called on an empty spy.
		return result.count() == 1 && result.first().at(0).toBool();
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
		// After a timeout there is no signal to read, so the failed expectation above is followed
		// by a plain failed result.
		if (result.count() != 1)
			return {false, false};
		return {result.first().at(0).toBool(), result.first().at(1).toBool()};
	}

	// The shells are local to the tests, so they are gone before the root, server and log capture
	// are destroyed.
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
	// Blank lines, surrounding spaces and CRLF endings are tolerated, but one bad line rejects the
	// whole list, so a valid build next to a path is not used either. A sign is refused although
	// number parsers usually take one. So are 0 and 99999999999, which is too large for 32 bits.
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
		// The old entry shows that the output is replaced in either case and left empty on
		// failure.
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
	// Any difference from the last listed build counts as an update, not just a higher number: a
	// device on 104 is offered 103.
	for (const Case_t &c : {Case_t{"103", false}, Case_t{"101", true}, Case_t{"104", true}})
	{
		SCOPED_TRACE(c.pszVersion);
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", std::string("ro.product.device=dev\nro.build.fingerprint=") + c.pszVersion + "\n"));
		CShellSystem shell;
		// A fixed clock makes the time stored by the check predictable.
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
	// One shell serves all three rounds, so its counter has to grow from 1 to 3.
	CShellSystem shell;
	int nExpected = 0;
	for (const QByteArray &body : {QByteArray("101\n../../etc/foo\n"), QByteArray("<html>"), QByteArray("")})
	{
		SCOPED_TRACE(body.toStdString());
		ServeList(body);
		EXPECT_EQ(Check(shell), std::make_pair(false, false));
		// A refused list must leave nothing that a later download could use.
		EXPECT_TRUE(shell.m_listBuilds.isEmpty());
		EXPECT_EQ(Counter(), std::to_string(++nExpected) + "\n");
	}
	EXPECT_EQ(m_log.Count("Invalid build list at"), 3);
}

TEST_F(ShellSystemTest, ListCutShortIsAFailedCheckNotAShorterList)
{
	// The transfer has no length and closes early; the probe gave the length. Cut after 9
	// bytes the list would read 101, 102, 1; cut after 8 it would offer 102 to a device on 103.
	for (int nCut : {9, 8})
	{
		SCOPED_TRACE(nCut);
		HttpTestResource_t resource;
		resource.m_body = "101\n102\n103\n";
		// The full list has 12 bytes. Both cut versions are valid lists on their own, so only the
		// length from the HEAD answer can show that something is missing.
		resource.m_bContentLength = false;
		resource.m_bHeadLength = true;
		resource.m_nCutAfter = nCut;
		m_server.SetResource("/pontis/dev/public_builds.txt", resource);
		CShellSystem shell;
		EXPECT_EQ(Check(shell), std::make_pair(false, false));
		EXPECT_TRUE(shell.m_listBuilds.isEmpty());
	}
}

TEST_F(ShellSystemTest, RefusedListIsLoggedAsAShortPrefix)
{
	ServeList("101\n" + QByteArray(100000, 'x'));
	CShellSystem shell;
	EXPECT_EQ(Check(shell), std::make_pair(false, false));
	EXPECT_EQ(m_log.Count("Invalid build list at"), 1);
	const QStringList lines = m_log.Lines();
	ASSERT_FALSE(lines.isEmpty());
	// Counts the body's filler over all captured lines. Some of it must be logged, but at most 200
	// characters, while the size is still given in full: 4 bytes for the first line and 100000 for
	// the rest.
	int nLogged = 0;
	for (const QString &sLine : lines)
		nLogged += int(sLine.count('x'));
	EXPECT_GT(nLogged, 0);
	EXPECT_LE(nLogged, 200);
	EXPECT_EQ(m_log.Count("100004 bytes"), 1);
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
	// A new shell reads this count when constructed, so the failure below is the eleventh in a
	// row.
	ASSERT_TRUE(m_root.BWriteFile("/mnt/scratch/recovery/failed_update_attempts.txt", "10\n"));
	CShellSystem shell;
	EXPECT_EQ(shell.m_nFailedUpdateAttempts, 10);
	QSignalSpy maximum(&shell, &CShellSystem::maximumFailedUpdates);
	EXPECT_EQ(Check(shell).first, false);
	// The failure after the tenth raises the signal once and starts the count again at 0.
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
	// The slashes and the question mark must be encoded. Left as they are, the first part would be
	// a step to the parent folder and the rest after the question mark a query.
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_branch.txt", "../x/y?z\n"));
	{
		CShellSystem shell;
		// The result doesn't matter here; the check is run for the path it asks for.
		Check(shell);
		ASSERT_EQ(m_server.Requests("HEAD").size(), 1);
		EXPECT_EQ(m_server.Requests("HEAD")[0].m_sPath, "/pontis/dev/..%2Fx%2Fy%3Fz_builds.txt");
	}
	// A branch made of digits is taken as the build number itself. The device is on 103, so 205 is
	// an update even though no list can be fetched.
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_branch.txt", "205\n"));
	CShellSystem shell;
	EXPECT_EQ(Check(shell), std::make_pair(true, true)); // the list itself is missing
	EXPECT_EQ(shell.m_listBuilds, QStringList({"205"}));
}

TEST_F(ShellSystemTest, EmptyUpdateUrlIsAFailedCheckNotSilence)
{
	SetUrl("");
	CShellSystem shell;
	// A result still has to be signalled, or a caller waiting for the end of the check would wait
	// forever.
	EXPECT_EQ(Check(shell), std::make_pair(false, false));
	EXPECT_TRUE(m_server.Requests().isEmpty());
}

TEST_F(ShellSystemTest, CheckIntervalBoundaryUsesTheInjectedClock)
{
	CShellSystem shell;
	qint64 nNow = 1700000000;
	shell.SetClockForTest([&] { return nNow; });
	// One second short of the interval is not yet due.
	shell.m_tLastUpdateCheck = nNow - (CShellSystem::k_nUpdateCheckIntervalSeconds - 1);
	EXPECT_FALSE(shell.BShouldCheckUpdates());
	// The last check now lies in the future, so the elapsed time is negative and must not count as
	// overdue.
	shell.m_tLastUpdateCheck = nNow + 5; // the clock went back
	EXPECT_FALSE(shell.BShouldCheckUpdates());
	// Due at exactly the interval; then only a connected network decides (none here).
	shell.m_tLastUpdateCheck = nNow - CShellSystem::k_nUpdateCheckIntervalSeconds;
	// Compared with the network state instead of a fixed value, so the test holds with or without
	// a connection.
	EXPECT_EQ(shell.BShouldCheckUpdates(), shell.BNetworkConnected());
}

TEST_F(ShellSystemTest, RecoveryCommandsNameEveryPackageAndNothingIsExecuted)
{
	ServeList("101\n102\n103\n");
	ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=101\n"));
	// No delta from 101 straight to 103 is served, so the first route fails and the chain of two
	// is used.
	for (const char *pszName : {"SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_102_103.zip"})
		ServePackage(pszName, ZipBody(QByteArray("package ") + pszName));
	CShellSystem shell;
	std::vector<QByteArray> vecCommands;
	// Recording the command keeps the test from rebooting the machine it runs on.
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
	// The command file is written under /mnt/scratch/recovery but names the packages under
	// /cache/recovery. The order of the lines matters, since the second delta starts from the
	// build the first one produces.
	EXPECT_EQ(text, "--update_package=/cache/recovery/SystemUpdate_delta_101_102.zip\n"
					"--update_package=/cache/recovery/SystemUpdate_delta_102_103.zip\n");
	ASSERT_EQ(vecCommands.size(), 2u);
	// The entry before this one is the scratch clean-up, which has its own test further down.
	EXPECT_EQ(vecCommands[1], "fts-set bootloader.command boot-recovery && sync && shutdown -r now");
}

TEST_F(ShellSystemTest, PackageNamesOfTheThreeRoutes)
{
	struct Case_t
	{
		const char *pszVersion;
		QStringList builds;
		QString sSingle;
		QStringList chain;
		QString sFull;
	};
	// The single delta runs from the device's build to the last listed one, the chain has one
	// delta for each step, and the full package needs only the last build. On the newest build the
	// single name is still formed, as 103 to 103.
	const Case_t cases[] = {
		{"101", {"101", "102", "103"}, "SystemUpdate_delta_101_103.zip",
		 {"SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_102_103.zip"}, "SystemUpdate_full_103.zip"},
		// Not in the list: the chain starts at the oldest listed build.
		{"99", {"101", "102", "103"}, "SystemUpdate_delta_99_103.zip",
		 {"SystemUpdate_delta_99_101.zip", "SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_102_103.zip"},
		 "SystemUpdate_full_103.zip"},
		// Listed twice: the chain starts after the first.
		{"102", {"101", "102", "103", "102", "104"}, "SystemUpdate_delta_102_104.zip",
		 {"SystemUpdate_delta_102_103.zip", "SystemUpdate_delta_103_102.zip", "SystemUpdate_delta_102_104.zip"},
		 "SystemUpdate_full_104.zip"},
		// A pinned branch leaves its one build as the list.
		{"204", {"205"}, "SystemUpdate_delta_204_205.zip", {"SystemUpdate_delta_204_205.zip"}, "SystemUpdate_full_205.zip"},
		// Already on the newest: no chain.
		{"103", {"101", "102", "103"}, "SystemUpdate_delta_103_103.zip", {}, "SystemUpdate_full_103.zip"},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszVersion);
		SetVersion(c.pszVersion);
		CShellSystem shell;
		shell.m_listBuilds = c.builds;
		// The three setups are called on one shell without network access. Each must replace the
		// names of the one before, which is why the whole list is compared every time.
		shell.SetupSingleUpdateFiles();
		EXPECT_EQ(shell.GetUpdateFiles(), QStringList{c.sSingle});
		shell.SetupMultiUpdateFiles();
		EXPECT_EQ(shell.GetUpdateFiles(), c.chain);
		shell.SetupFullUpdateFiles();
		EXPECT_EQ(shell.GetUpdateFiles(), QStringList{c.sFull});
	}
}

TEST_F(ShellSystemTest, OnlyFilesEndingInAZipEndRecordArePackages)
{
	// An archive without files consists of the end record alone, which is 22 bytes long when it
	// has no comment. The 21 bytes used below are one too few.
	const QByteArray record = ZipBody("");
	QByteArray commented = ZipBody("data");
	// The last two bytes of the record hold the comment length, low byte first, so this is the low
	// byte.
	commented[commented.size() - 2] = 3; // comment length 3, then the comment itself
	commented += "abc";
	QByteArray wrongComment = commented;
	// The record still announces three bytes of comment, but only two follow.
	wrongComment.chop(1);
	struct Case_t
	{
		const char *pszName;
		QByteArray content;
		bool bZip;
	};
	const Case_t cases[] = {
		{"empty archive", record, true},
		{"with comment", commented, true},
		{"comment length past the end", wrongComment, false},
		{"record not at the end", record + "trailing", false},
		{"short", record.left(21), false},
		{"html", "<html>captive portal</html>", false},
		{"empty", "", false},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		ASSERT_TRUE(m_root.BWriteFile("/pkg.zip", c.content.toStdString()));
		EXPECT_EQ(BIsZipPackage(QString::fromStdString(m_root.PathOf("/pkg.zip"))), c.bZip);
	}
	EXPECT_FALSE(BIsZipPackage(QString::fromStdString(m_root.PathOf("/missing.zip"))));
}

TEST_F(ShellSystemTest, PresentPackagesAreNotFetchedAgainAndProgressNamesTheFile)
{
	SetVersion("101");
	// Two of the three steps are already stored as valid archives, so only the last is left to
	// fetch.
	for (const char *pszName : {"SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_102_103.zip"})
		ASSERT_TRUE(m_root.BWriteFile(std::string("/mnt/scratch/recovery/") + pszName, ZipBody("present").toStdString()));
	ServePackage("SystemUpdate_delta_103_104.zip", ZipBody(QByteArray(50000, 'x')));
	CShellSystem shell;
	QSignalSpy progress(&shell, &CShellSystem::updateDownloadProgress);
	EXPECT_TRUE(Download(shell, {"101", "102", "103", "104"}));
	EXPECT_EQ(Requested("GET"), QStringList({"SystemUpdate_delta_103_104.zip"}));
	// The single delta is asked for first and is missing on the server. The chain then sends no
	// request for the two stored files.
	EXPECT_EQ(Requested("HEAD"), QStringList({"SystemUpdate_delta_101_104.zip", "SystemUpdate_delta_103_104.zip"}));
	ASSERT_FALSE(progress.isEmpty());
	for (const QList<QVariant> &args : progress)
		EXPECT_EQ(std::make_pair(args.at(0).toInt(), args.at(1).toInt()), std::make_pair(3, 3));
	EXPECT_EQ(shell.GetUpdateFiles().size(), 3);
}

TEST_F(ShellSystemTest, PackagesThatAreNotZipsAreDroppedAndTheNextRouteTried)
{
	// Present but not a zip: fetched again; the server's copy is no zip either, so the
	// single delta and the one-step chain fail and the full package is taken.
	SetVersion("101");
	ASSERT_TRUE(m_root.BWriteFile("/mnt/scratch/recovery/SystemUpdate_delta_101_102.zip", "truncated"));
	ServePackage("SystemUpdate_delta_101_102.zip", "<html>captive portal</html>");
	ServePackage("SystemUpdate_full_102.zip", ZipBody("full"));
	CShellSystem shell;
	EXPECT_TRUE(Download(shell, {"101", "102"}));
	// With just two builds, the single delta and the one-step chain have the same name, so that
	// file is fetched twice before the full package.
	EXPECT_EQ(Requested("GET"), QStringList({"SystemUpdate_delta_101_102.zip", "SystemUpdate_delta_101_102.zip",
											  "SystemUpdate_full_102.zip"}));
	EXPECT_EQ(shell.GetUpdateFiles(), QStringList({"SystemUpdate_full_102.zip"}));
	// A rejected download has to be deleted, or it would remain in the folder under a valid
	// package name.
	EXPECT_FALSE(m_root.BExists("/mnt/scratch/recovery/SystemUpdate_delta_101_102.zip"));
	// One warning is for the stored file and one for each of the two downloads.
	EXPECT_EQ(m_log.Count("is not a zip archive"), 3);
}

TEST_F(ShellSystemTest, EmptyChainFallsThroughToTheFullPackage)
{
	SetVersion("103");
	ServePackage("SystemUpdate_full_103.zip", ZipBody("full"));
	CShellSystem shell;
	EXPECT_TRUE(Download(shell, {"101", "103"}));
	// The chain asks for nothing here. It must still count as a failed route, because taking an
	// empty list as success would end the download with no package.
	EXPECT_EQ(Requested("HEAD"), QStringList({"SystemUpdate_delta_103_103.zip", "SystemUpdate_full_103.zip"}));
	EXPECT_EQ(shell.GetUpdateFiles(), QStringList({"SystemUpdate_full_103.zip"}));
}

TEST_F(ShellSystemTest, EveryRouteFailingGivesOneFailedResult)
{
	SetVersion("101");
	CShellSystem shell;
	EXPECT_FALSE(Download(shell, {"101", "102", "103"}));
	// The chain stops at its first missing step, so the delta from 102 to 103 is never asked for.
	EXPECT_EQ(Requested("HEAD"), QStringList({"SystemUpdate_delta_101_103.zip", "SystemUpdate_delta_101_102.zip",
											   "SystemUpdate_full_103.zip"}));
	EXPECT_EQ(m_log.Count("failed, QNetworkReply ="), 3);
}

TEST_F(ShellSystemTest, UpdateUrlGoneBeforeTheDownloadFailsItInsteadOfSilence)
{
	SetVersion("101");
	CShellSystem shell;
	// The shell already exists, so this also shows that the URL is read when the download starts.
	SetUrl("");
	EXPECT_FALSE(Download(shell, {"101", "102"}));
	EXPECT_TRUE(m_server.Requests().isEmpty());
}

TEST_F(ShellSystemTest, CancelledPackageSignalsNothingAndResumesLater)
{
	SetVersion("101");
	const QByteArray body = ZipBody(QByteArray(40000, 'p'));
	HttpTestResource_t resource;
	resource.m_body = body;
	// The server stops after 10000 bytes and keeps the transfer open, so the cancel reliably falls
	// into the middle of it.
	resource.m_nStallAfter = 10000;
	m_server.SetResource("/pontis/dev/SystemUpdate_delta_101_102.zip", resource);
	const std::string part = "/mnt/scratch/recovery/SystemUpdate_delta_101_102.zip.part";

	CShellSystem shell;
	shell.m_listBuilds = QStringList{"101", "102"};
	QSignalSpy result(&shell, &CShellSystem::updateDownloadResult);
	shell.DownloadUpdates();
	// Waiting for the exact size makes sure all delivered bytes are on disk, which fixes the
	// offset expected on resuming.
	ASSERT_TRUE(BRunEventsUntil([&] { return QFileInfo(QString::fromStdString(m_root.PathOf(part))).size() == 10000; }));
	shell.CancelUpdates();
	// Gives a late result the chance to appear before its absence is checked.
	RunEventsFor(200);
	EXPECT_EQ(result.count(), 0);
	EXPECT_TRUE(m_root.BExists(part));

	m_server.Resource("/pontis/dev/SystemUpdate_delta_101_102.zip")->m_nStallAfter = -1;
	// Only the requests of the second attempt should be counted below.
	m_server.ClearRequests();
	EXPECT_TRUE(Download(shell, {"101", "102"}));
	ASSERT_EQ(m_server.Requests("GET").size(), 1);
	// The partial file is continued at its end: bytes 0 to 9999 are kept and the request starts at
	// 10000.
	EXPECT_TRUE(m_server.Requests("GET")[0].Header("Range").startsWith("bytes=10000-"));
	std::string text;
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/SystemUpdate_delta_101_102.zip", &text));
	// Comparing the whole content would reveal a gap or an overlap where the two parts meet.
	EXPECT_EQ(QByteArray::fromStdString(text), body);
}

TEST_F(ShellSystemTest, CommandFileThenScratchCleanUpThenBootIntoRecovery)
{
	const QByteArray boot = "fts-set bootloader.command boot-recovery && sync && shutdown -r now";
	// The clean-up covers only the log and tmp folders. The recovery folder beside them must stay,
	// as it holds the command file just written.
	const QByteArray cleanUp = "rm -rf '" + QByteArray::fromStdString(m_root.PathOf("/mnt/scratch/log")) + "' '" +
		QByteArray::fromStdString(m_root.PathOf("/mnt/scratch/tmp")) + "'";
	std::vector<QByteArray> vecCommands;
	CShellSystem shell;
	shell.SetCommandRunnerForTest([&](const QByteArray &command) { vecCommands.push_back(command); return 0; });
	std::string text;

	// Factory reset into a folder that does not exist yet.
	ASSERT_FALSE(m_root.BExists("/mnt/scratch/recovery"));
	shell.RebootForFactoryReset();
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/command", &text));
	EXPECT_EQ(text, "--factory\n");
	// The order is fixed: the boot command ends in a shutdown, so anything after it might not run.
	EXPECT_EQ(vecCommands, (std::vector<QByteArray>{cleanUp, boot}));

	// No packages: an empty file, and recovery is still booted.
	vecCommands.clear();
	shell.RebootForSystemUpdates();
	ASSERT_TRUE(m_root.BReadFile("/mnt/scratch/recovery/command", &text));
	EXPECT_EQ(text, "");
	EXPECT_EQ(vecCommands, (std::vector<QByteArray>{cleanUp, boot}));

	// A command file that cannot be written stops the hand-over.
	vecCommands.clear();
	ASSERT_TRUE(m_root.BRemove("/mnt/scratch/recovery/command"));
	// A folder under this name makes the write fail regardless of the user's rights.
	ASSERT_TRUE(m_root.BMakeDir("/mnt/scratch/recovery/command"));
	shell.RebootForSystemUpdates();
	shell.RebootForFactoryReset();
	// Neither the clean-up nor the reboot may run, since recovery would start without its
	// instructions.
	EXPECT_TRUE(vecCommands.empty());
	EXPECT_EQ(m_log.Count("Couldn't write recovery commands"), 2);
}

TEST_F(ShellSystemTest, RecoveryIsNecessaryWhenTheBootCommandSaysSo)
{
	PONTIS_SKIP_WHERE_QPROCESS_CANNOT_START();
	struct Case_t
	{
		std::string output;
		bool bNecessary;
	};
	// The text may stand alone or follow other output. The last row needs an explicit length of
	// 15, one letter, one NUL and 13 more characters, because the literal would otherwise end at
	// the NUL; what follows a NUL must not count.
	const Case_t cases[] = {
		{"boot-recovery\n", true},
		{"bootloader.command=boot-recovery", true},
		{"", false},
		{"boot-normal\n", false},
		{std::string("x\0boot-recovery", 15), false},
	};
	CShellSystem shell;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.output);
		// A new tool folder for each case keeps the recorded calls apart, so exactly one call is
		// expected every time.
		CFakeToolDir tools;
		ASSERT_TRUE(tools.BAddRecordingTool("fts-get", 0, c.output));
		EXPECT_EQ(shell.BIsRecoveryNecessary(), c.bNecessary);
		EXPECT_EQ(tools.Calls("fts-get"), std::vector<std::string>{"bootloader.command"});
	}
	// When the tool can't be started, the answer is no.
	CEmptyPath noTools;
	EXPECT_FALSE(shell.BIsRecoveryNecessary());
}

TEST_F(ShellSystemTest, RecoveryImageScriptReportsItsEndThroughSignals)
{
	PONTIS_SKIP_WHERE_QPROCESS_CANNOT_START();
	CFakeToolDir tools;
	// A non-zero exit code shows that a script which ran and failed is still reported through
	// recoveryFinished, with its code passed on.
	ASSERT_TRUE(tools.BAddRecordingTool("restore_recovery_image.sh", 3));
	CShellSystem shell;
	QSignalSpy finished(&shell, &CShellSystem::recoveryFinished);
	QSignalSpy error(&shell, &CShellSystem::recoveryError);
	shell.RestoreRecoveryImage();
	ASSERT_TRUE(BRunEventsUntil([&] { return finished.count() == 1; }));
	EXPECT_EQ(finished.first().at(0).toInt(), 3);
	EXPECT_EQ(finished.first().at(1).value<QProcess::ExitStatus>(), QProcess::NormalExit);
	EXPECT_EQ(tools.Calls("restore_recovery_image.sh").size(), 1u);

	{
		// The fake script still exists, but the empty PATH hides it. The script can't start, and
		// that case is reported through recoveryError instead.
		CEmptyPath noTools;
		shell.RestoreRecoveryImage();
	}
	ASSERT_TRUE(BRunEventsUntil([&] { return error.count() == 1; }));
	EXPECT_EQ(error.first().at(0).value<QProcess::ProcessError>(), QProcess::FailedToStart);
}
