/*
 * Drives a CDownload against a local HTTP server and checks the requests it sends, the files it
 * leaves and the signal that ends each run. A test serves a body at /pkg.zip, may plant a partial
 * file, starts the download and runs the event loop until the fixture has recorded a completion or
 * a failure. The records add up over a test, so one that starts another download clears them or
 * waits for a larger total before it looks again. Unfinished bytes sit beside the target under
 * ".part", with the validator they were fetched under in ".part.validator"; resuming depends on
 * both.
 */
#include "shell/download.h"
#include "testing/httpserver/httptestcert.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/qt/qteventwait.h"
#include "testing/qt/qtlogcapture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace
{
// Pseudo-random bytes fixed by size and seed, so a body can be rebuilt for comparison. The state
// starts from the seed alone: a shorter pattern is a prefix of a longer one with the same seed,
// while different seeds give bodies whose mixture a comparison reveals. Size 0 gives an empty
// array.
QByteArray Pattern(int nSize, int nSeed = 1)
{
	QByteArray bytes(nSize, Qt::Uninitialized);
	// The arithmetic is unsigned, so it wraps modulo 2^32 by definition; with signed integers the
	// overflow would be undefined.
	quint32 nState = quint32(nSeed) * 2654435761u;
	for (int i = 0; i < nSize; ++i)
	{
		nState = nState * 1103515245u + 12345u;
		// Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: the
		// lowest one merely alternates between 0 and 1.
		bytes[i] = char(nState >> 16);
	}
	return bytes;
}

// A file that cannot be opened reads as "<missing>" rather than as an empty array, so a comparison
// with an empty body cannot pass when the file was never created.
QByteArray ReadFile(const QString &sPath)
{
	QFile file(sPath);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Truncation keeps the tail of a longer earlier file from surviving, and a short write counts as
// failure.
bool BWriteFile(const QString &sPath, const QByteArray &bytes)
{
	QFile file(sPath);
	return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Comparing digests keeps a failure message at 64 hex digits a side where the bodies run to
// hundreds of kilobytes.
QByteArray Sha256(const QByteArray &bytes)
{
	return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

class DownloadTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_dir.isValid());
		ASSERT_TRUE(m_server.BListen());
		// The clock reads the field at each call, so a test lets time pass by adding to m_nNowMs;
		// in tests that leave the field alone this clock stands still, however slow the machine
		// is.
		m_download.SetClockForTest([this] { return m_nNowMs; });
		// The watchdog looks often, so a jump of the clock is noticed soon instead of after the
		// usual interval.
		m_download.SetWatchdogIntervalForTest(10);
		// The signal is overloaded, so qOverload has to name the float version. These three
		// connections are made before a test body runs, hence ahead of any handler a test adds
		// itself.
		QObject::connect(&m_download, qOverload<float>(&CDownload::downloadProgress), [this](float fl) { m_vecProgress.push_back(fl); });
		QObject::connect(&m_download, &CDownload::downloadComplete, [this] { ++m_nComplete; });
		QObject::connect(&m_download, &CDownload::downloadFailed, [this](QNetworkReply::NetworkError e) { m_vecFailed.push_back(e); });
	}

	QString Target() const { return m_dir.filePath("pkg.zip"); }
	QString Part() const { return Target() + ".part"; }

	// Looks at the recorded totals and not at the latest download: a count left over from an
	// earlier run satisfies it at once, before the new run has ended.
	bool BWaitEnd()
	{
		return BRunEventsUntil([this] { return m_nComplete + int(m_vecFailed.size()) > 0; });
	}

	// A download of a body the server cuts, repeated until the reply has read some of the
	// cut answer (fnRead). Qt's HTTP layer resends a request whose connection closed before
	// it began reading the answer, and when every resend meets the same it fails with
	// RemoteHostClosedError having read nothing; so the cut must apply to every GET, and a
	// try that read nothing says nothing about the checks under test.
	bool BDownloadCut(const QString &sFile, const std::function<bool()> &fnRead)
	{
		for (int nTry = 0; nTry < 5; ++nTry)
		{
			// Each try starts from empty records, so on return they describe the last try alone
			// and callers can demand exactly one failure.
			m_vecFailed.clear();
			m_nComplete = 0;
			if (sFile.isEmpty())
				m_download.Download(m_server.Url("/pkg.zip"));
			else
				m_download.Download(m_server.Url("/pkg.zip"), sFile);
			if (!BWaitEnd())
				return false;
			// A completion ends the loop with true as well, so callers that expect the cut to fail
			// the download check m_nComplete themselves.
			if (m_nComplete > 0 || fnRead())
				return true;
		}
		return false;
	}

	// A partial file as an earlier transfer of the body now served left it: its bytes and
	// the validator they were fetched under.
	bool BWritePart(const QByteArray &bytes, QByteArray validator = QByteArray())
	{
		// The default is the tag the server names at this moment, so the body has to be served
		// before a matching partial file is planted. Passing another validator makes the partial
		// file look like a remnant of a different body.
		if (validator.isEmpty())
			validator = m_server.ETag("/pkg.zip");
		return BWriteFile(Part(), bytes) && BWriteFile(Part() + ".validator", validator + "\n");
	}

	// The resource is taken by value, so a caller can keep its own copy, change a field and serve
	// it again, as the tests with a changed package do.
	void Serve(const QByteArray &body, HttpTestResource_t resource = {})
	{
		resource.m_body = body;
		m_server.SetResource("/pkg.zip", resource);
	}

	QTemporaryDir m_dir;
	CHttpTestServer m_server;
	QNetworkAccessManager m_nam;
	// Declared after the access manager it points to: members are destroyed in reverse order, so
	// the download goes first and never holds a dangling pointer.
	CDownload m_download{&m_nam};
	// Milliseconds on the hand-set clock. Though declared after m_download, it is initialized in
	// time, because the clock function that reads it is installed only in SetUp.
	qint64 m_nNowMs = 1000000;
	std::vector<float> m_vecProgress;
	int m_nComplete = 0;
	std::vector<QNetworkReply::NetworkError> m_vecFailed;
	// Captured lines add up over the whole test, so expected counts cover all the downloads a test
	// has run so far.
	CQtLogCapture m_log;
};
} // namespace

// The plain resume: 400 of 1000 bytes are on disk under the current validator, so the transfer
// asks for the rest and the finished partial file takes the target's name.
TEST_F(DownloadTest, ResumesPartialFileWithRangeUpToTheLength)
{
	const QByteArray body = Pattern(1000);
	Serve(body);
	ASSERT_TRUE(BWritePart(body.left(400)));

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());

	EXPECT_EQ(m_nComplete, 1);
	ASSERT_EQ(m_server.Requests("GET").size(), 1);
	// The range ends at the length, one past the last byte, which has index 999. HTTP lets a
	// server read an end beyond the body as its last byte, so this still means the remaining 600
	// bytes.
	EXPECT_EQ(m_server.Requests("GET")[0].Header("Range"), "bytes=400-1000");
	// If-Range makes the range conditional: should the body change between the probe and the
	// transfer, the server answers with the whole new body instead of a piece that does not fit
	// the bytes on disk.
	EXPECT_EQ(m_server.Requests("GET")[0].Header("If-Range"), m_server.ETag("/pkg.zip"));
	EXPECT_EQ(m_server.Requests()[0].m_sMethod, "HEAD");
	ASSERT_FALSE(m_vecProgress.empty());
	// Progress counts the bytes already on disk, so the first report is 400 / 1000 = 40 percent
	// and not 0.
	EXPECT_FLOAT_EQ(m_vecProgress.front(), 40.0f);
	EXPECT_FLOAT_EQ(m_vecProgress.back(), 100.0f);
	EXPECT_EQ(ReadFile(Target()), body);
	EXPECT_FALSE(QFileInfo::exists(Part()));
	EXPECT_EQ(m_log.Count("Completed download"), 1);
}

TEST_F(DownloadTest, AcceptRangesValueDecidesBetweenResumeAndStartOver)
{
	struct Case_t
	{
		QByteArray sAcceptRanges;
		bool bRanges;
	};
	// Only the single word "bytes", in any letter case, counts as an offer of ranges. A list that
	// merely contains it, such as "bytes, odd", is treated like none.
	const Case_t cases[] = {{"", false}, {"none", false}, {"bytes, odd", false}, {"Bytes", true}, {"BYTES", true}};
	const QByteArray body = Pattern(1000, 2);
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.sAcceptRanges.toStdString());
		HttpTestResource_t resource;
		resource.m_sAcceptRanges = c.sAcceptRanges;
		Serve(body, resource);
		m_server.ClearRequests();
		m_vecProgress.clear();
		m_nComplete = 0;
		QFile::remove(Target());
		// Planted anew in each pass, since the previous pass turned its partial file into the
		// target.
		ASSERT_TRUE(BWritePart(body.left(400)));

		m_download.Download(m_server.Url("/pkg.zip"), Target());
		ASSERT_TRUE(BWaitEnd());

		ASSERT_EQ(m_nComplete, 1);
		ASSERT_EQ(m_server.Requests("GET").size(), 1);
		const QByteArray range = m_server.Requests("GET")[0].Header("Range");
		// A request without the header yields an empty array here, so this also checks that no
		// Range was sent when the server offers none.
		EXPECT_EQ(range, c.bRanges ? QByteArray("bytes=400-1000") : QByteArray());
		ASSERT_FALSE(m_vecProgress.empty());
		EXPECT_FLOAT_EQ(m_vecProgress.front(), c.bRanges ? 40.0f : 0.0f);
		EXPECT_EQ(ReadFile(Target()), body);
		EXPECT_FALSE(QFileInfo::exists(Part()));
	}
	EXPECT_TRUE(m_vecFailed.empty());
}

TEST_F(DownloadTest, CutTransferResumesByteIdentical)
{
	const QByteArray body = Pattern(300 * 1024, 3);
	HttpTestResource_t resource;
	// The connection closes after 100000 of 307200 bytes, in the middle of the body the server
	// announced.
	resource.m_nCutAfter = 100000;
	Serve(body, resource);

	ASSERT_TRUE(BDownloadCut(Target(), [this] { return QFileInfo(Part()).size() > 0; }));
	ASSERT_EQ(m_vecFailed.size(), 1u);
	EXPECT_EQ(m_nComplete, 0);
	EXPECT_FALSE(QFileInfo::exists(Target()));
	const qint64 nKept = QFileInfo(Part()).size();
	// An upper bound and not an exact size: bytes sent just before the connection broke need not
	// have reached the file. What did arrive has to be an unaltered prefix of the body.
	EXPECT_LE(nKept, 100000);
	EXPECT_EQ(Sha256(ReadFile(Part())), Sha256(body.left(int(nKept))));

	// Lifts the cut in place and leaves the body alone, so the tag stays the same and the kept
	// bytes are still valid for the next attempt.
	m_server.Resource("/pkg.zip")->m_nCutAfter = -1;
	m_server.ClearRequests();
	m_vecFailed.clear();
	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());
	ASSERT_EQ(m_nComplete, 1);
	const QList<HttpTestRequest_t> gets = m_server.Requests("GET");
	ASSERT_EQ(gets.size(), 1);
	// Built from the size found on disk, since that size differs from run to run.
	EXPECT_EQ(gets[0].Header("Range"), "bytes=" + QByteArray::number(nKept) + "-" + QByteArray::number(body.size()));
	EXPECT_EQ(Sha256(ReadFile(Target())), Sha256(body));
	EXPECT_FALSE(QFileInfo::exists(Part()));
}

TEST_F(DownloadTest, StalledTransferRestartsAndResumesReplacingTheTargetOnlyAtTheEnd)
{
	const QByteArray body = Pattern(4000, 4);
	HttpTestResource_t resource;
	resource.m_nStallAfter = 1000;
	// The fault applies to one answer, so the transfer that follows the restart runs to its end.
	resource.m_nFaultCount = 1;
	Serve(body, resource);
	ASSERT_TRUE(BWriteFile(Target(), "old"));

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	// Waiting for exactly 1000 bytes on disk shows that data is written as it arrives, and it
	// fixes the offset from which the restart must resume.
	ASSERT_TRUE(BRunEventsUntil([this] { return QFileInfo(Part()).size() == 1000; }));
	EXPECT_EQ(ReadFile(Target()), "old");
	EXPECT_EQ(m_log.Count("Download timed out, restarting"), 0);

	// Moves the clock by exactly the limit, so a transfer idle for precisely that long already has
	// to count as stalled.
	m_nNowMs += CDownload::k_nStallTimeoutMs;
	ASSERT_TRUE(BWaitEnd());

	EXPECT_EQ(m_nComplete, 1);
	EXPECT_EQ(m_log.Count("Download timed out, restarting"), 1);
	// A restart begins with a new probe instead of reusing the first one's result, hence two HEAD
	// and two GET requests.
	EXPECT_EQ(m_server.Requests("HEAD").size(), 2);
	const QList<HttpTestRequest_t> gets = m_server.Requests("GET");
	ASSERT_EQ(gets.size(), 2);
	EXPECT_EQ(gets[1].Header("Range"), "bytes=1000-4000");
	EXPECT_EQ(ReadFile(Target()), body);
}

// The probe is never answered, so no restart makes any headway. With a cap of N restarts there are
// N + 1 probes, and the timeout of the last one is reported as the failure.
TEST_F(DownloadTest, UnansweredProbeIsWatchedAndFruitlessRestartsAreCapped)
{
	HttpTestResource_t resource;
	resource.m_bStallHead = true;
	Serve(Pattern(100), resource);

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	for (int i = 1; i <= CDownload::k_nMaxStallRestarts + 1; ++i)
	{
		// The clock may move only after the i-th probe has arrived. An earlier jump could fall
		// before the restarted attempt had begun and so would not count against it.
		ASSERT_TRUE(BRunEventsUntil([&] { return m_server.Requests("HEAD").size() == i; }));
		EXPECT_TRUE(m_vecFailed.empty());
		m_nNowMs += CDownload::k_nStallTimeoutMs;
	}
	ASSERT_TRUE(BWaitEnd());
	ASSERT_EQ(m_vecFailed.size(), 1u);
	EXPECT_EQ(m_vecFailed[0], QNetworkReply::TimeoutError);
	EXPECT_EQ(m_log.Count("Download timed out, restarting"), CDownload::k_nMaxStallRestarts);
	EXPECT_EQ(m_server.Requests("HEAD").size(), CDownload::k_nMaxStallRestarts + 1);
	EXPECT_FALSE(m_download.BInProgress());
}

TEST_F(DownloadTest, WholeAnswerToARangedRequestStartsThePartialFileOver)
{
	const QByteArray body = Pattern(1000, 5);
	HttpTestResource_t resource;
	// The server ignores the Range header and answers with the whole body, as HTTP permits.
	resource.m_bHonourRange = false;
	Serve(body, resource);
	// The planted bytes come from another seed. Had they been kept, the result would be 1400 bytes
	// long or begin with the wrong 400, and the comparison below would fail.
	ASSERT_TRUE(BWritePart(Pattern(400, 6)));

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());

	ASSERT_EQ(m_nComplete, 1);
	EXPECT_EQ(m_server.Requests("GET")[0].Header("Range"), "bytes=400-1000");
	EXPECT_EQ(ReadFile(Target()), body);
	ASSERT_FALSE(m_vecProgress.empty());
	// Once the answer turns out to be the whole body, the 400 bytes on disk no longer count, so
	// progress begins at 0 instead of 40.
	EXPECT_FLOAT_EQ(m_vecProgress.front(), 0.0f);
	EXPECT_FLOAT_EQ(m_vecProgress.back(), 100.0f);
}

// Redirects are not followed: they end in the download's own error code, whereas 404 and 500 keep
// the code Qt gives them.
TEST_F(DownloadTest, ErrorAndRedirectStatusesFailWithoutFiles)
{
	struct Case_t
	{
		int nStatus;
		QNetworkReply::NetworkError eExpected;
	};
	const Case_t cases[] = {
		{301, CDownload::k_eErrorBadAnswer},
		{302, CDownload::k_eErrorBadAnswer},
		{404, QNetworkReply::ContentNotFoundError},
		{500, QNetworkReply::InternalServerError},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.nStatus);
		HttpTestResource_t resource;
		resource.m_nStatus = c.nStatus;
		resource.m_sLocation = m_server.Url("/elsewhere").toEncoded();
		Serve("unused", resource);
		m_vecFailed.clear();

		m_download.Download(m_server.Url("/pkg.zip"), Target());
		ASSERT_TRUE(BWaitEnd());
		ASSERT_EQ(m_vecFailed.size(), 1u);
		EXPECT_EQ(m_vecFailed[0], c.eExpected);
		EXPECT_FALSE(QFileInfo::exists(Part()));
		EXPECT_FALSE(QFileInfo::exists(Target()));
	}
	EXPECT_EQ(m_nComplete, 0);
	// The server's list was not cleared between the cases, so this covers all four: a bad answer
	// to the probe is enough to fail, and no transfer is attempted.
	EXPECT_TRUE(m_server.Requests("GET").isEmpty());
}

TEST_F(DownloadTest, FailedWriteFailsAndNeverRenames)
{
	if (!QFileInfo::exists("/dev/full"))
		GTEST_SKIP() << "no /dev/full on this machine";
	Serve(Pattern(1000, 7));
	// On Linux /dev/full can be opened, but writing to it fails as on a full disk. As a link under
	// the partial file's name it makes the write fail while the open succeeds.
	ASSERT_TRUE(QFile::link("/dev/full", Part()));
	// Written directly because BWritePart would also send its bytes through the link.
	ASSERT_TRUE(BWriteFile(Part() + ".validator", m_server.ETag("/pkg.zip") + "\n"));

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());

	ASSERT_EQ(m_vecFailed.size(), 1u);
	EXPECT_EQ(m_vecFailed[0], CDownload::k_eErrorFile);
	EXPECT_EQ(m_nComplete, 0);
	EXPECT_FALSE(QFileInfo::exists(Target()));
	// The link is still there under its own name, so the failed file was not renamed to the
	// target.
	EXPECT_EQ(QFileInfo(Part()).symLinkTarget(), "/dev/full");
}

// The download does not create folders. It notices that it has nowhere to write before it asks for
// the body.
TEST_F(DownloadTest, MissingFolderFailsInsteadOfCompleting)
{
	Serve(Pattern(1000, 8));
	m_download.Download(m_server.Url("/pkg.zip"), m_dir.filePath("no/such/folder/pkg.zip"));
	ASSERT_TRUE(BWaitEnd());
	ASSERT_EQ(m_vecFailed.size(), 1u);
	EXPECT_EQ(m_vecFailed[0], CDownload::k_eErrorFile);
	EXPECT_TRUE(m_server.Requests("GET").isEmpty());
}

// The probe's length equals the size on disk, so nothing is left to ask for: a range from 1000
// would start past the last byte, 999. The rename alone completes the download.
TEST_F(DownloadTest, PartialFileAtFullLengthBecomesTheTargetWithoutAGet)
{
	const QByteArray body = Pattern(1000, 9);
	Serve(body);
	ASSERT_TRUE(BWritePart(body));

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());

	EXPECT_EQ(m_nComplete, 1);
	EXPECT_TRUE(m_server.Requests("GET").isEmpty());
	EXPECT_EQ(ReadFile(Target()), body);
	EXPECT_FALSE(QFileInfo::exists(Part()));
}

TEST_F(DownloadTest, BodyInMemoryWithUnknownLengthGivesNoPercentage)
{
	const QByteArray body = "101\n102\n103\n";
	HttpTestResource_t resource;
	resource.m_bContentLength = false;
	resource.m_sAcceptRanges.clear();
	Serve(body, resource);

	m_download.Download(m_server.Url("/pkg.zip"));
	ASSERT_TRUE(BWaitEnd());

	ASSERT_EQ(m_nComplete, 1);
	EXPECT_EQ(m_download.GetData(), body);
	EXPECT_EQ(m_server.Requests("GET")[0].Header("Range"), QByteArray());
	// Without a total a percentage could come out as infinite, not a number or negative. Having no
	// reports at all passes too.
	for (float fl : m_vecProgress)
		EXPECT_TRUE(std::isfinite(fl) && fl >= 0.0f && fl <= 100.0f) << fl;
	EXPECT_FALSE(QFileInfo::exists(Target()));
}

TEST_F(DownloadTest, NewDownloadAbandonsTheOldOneSilently)
{
	HttpTestResource_t stalled;
	stalled.m_nStallAfter = 10;
	stalled.m_body = Pattern(1000, 10);
	m_server.SetResource("/slow", stalled);
	const QByteArray body = Pattern(500, 11);
	Serve(body);

	m_download.Download(m_server.Url("/slow"));
	// The first transfer has to be under way before it is replaced; otherwise the test would cover
	// only a download dropped during its probe.
	ASSERT_TRUE(BRunEventsUntil([this] { return m_server.Requests("GET").size() == 1; }));
	m_download.Download(m_server.Url("/pkg.zip"));
	ASSERT_TRUE(BWaitEnd());
	// Gives a late signal from the abandoned reply time to show up before the counts are read.
	RunEventsFor(50);

	EXPECT_EQ(m_nComplete, 1);
	EXPECT_TRUE(m_vecFailed.empty());
	EXPECT_EQ(m_download.GetData(), body);
}

TEST_F(DownloadTest, BodyCutShortOfAKnownLengthFailsAndKeepsThePartialFile)
{
	// The transfer sends no length and the connection closes after 400 of 1000 bytes; the
	// length is known from the probe, or from the 206's total.
	struct Case_t
	{
		const char *pszName;
		bool bFile;
		bool bRanges;
		bool bHeadLength;
	};
	// Each case leaves at least one source for the length. Where the probe gives none, the server
	// offers ranges, and the 206 names the total in its Content-Range header.
	const Case_t cases[] = {
		{"file, ranges, total from the 206 only", true, true, false},
		{"file, ranges, probe length", true, true, true},
		{"file, no ranges, probe length", true, false, true},
		{"memory, no ranges, probe length", false, false, true},
		{"memory, ranges, total from the 206 only", false, true, false},
	};
	const QByteArray body = Pattern(1000, 12);
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		HttpTestResource_t resource;
		resource.m_bContentLength = false;
		resource.m_bHeadLength = c.bHeadLength;
		if (!c.bRanges)
			resource.m_sAcceptRanges.clear();
		resource.m_nCutAfter = 400;
		Serve(body, resource);
		QFile::remove(Part());

		// Insists on the wrong-length error, since a try that ended in another way, such as a
		// closed connection with nothing read, did not reach the length check.
		ASSERT_TRUE(BDownloadCut(c.bFile ? Target() : QString(),
			[this] { return !m_vecFailed.empty() && m_vecFailed[0] == CDownload::k_eErrorWrongLength; }));
		EXPECT_EQ(m_nComplete, 0);
		ASSERT_EQ(m_vecFailed.size(), 1u);
		EXPECT_EQ(m_vecFailed[0], CDownload::k_eErrorWrongLength);
		EXPECT_FALSE(QFileInfo::exists(Target()));
		// A body in memory leaves nothing on disk to resume from, so the second half applies to
		// files alone.
		if (!c.bFile)
			continue;
		EXPECT_EQ(ReadFile(Part()), body.left(400));

		// The next attempt, uncut, ends whole.
		m_server.Resource("/pkg.zip")->m_nCutAfter = -1;
		m_vecFailed.clear();
		m_download.Download(m_server.Url("/pkg.zip"), Target());
		ASSERT_TRUE(BWaitEnd());
		ASSERT_EQ(m_nComplete, 1);
		EXPECT_EQ(ReadFile(Target()), body);
		// Three outcomes: without ranges the body is fetched from the start and no header is sent;
		// with the probe's length the range is "bytes=400-1000"; with no length known yet it stays
		// open, "bytes=400-".
		EXPECT_EQ(m_server.Requests("GET").last().Header("Range"), !c.bRanges ? QByteArray() : c.bHeadLength ? QByteArray("bytes=400-1000") : QByteArray("bytes=400-"));
		QFile::remove(Target());
	}
}

TEST_F(DownloadTest, AnswerAgainstTheProbesLengthFailsAndKeepsThePartialFile)
{
	// The probe announced a length; the transfer's answer names none, another, or refuses
	// the range with another. None may complete; the partial file keeps what it held and
	// what arrived.
	struct Case_t
	{
		const char *pszName;
		int nProbe; // the probe's length, ranges offered
		int nPart;  // bytes of the partial file before; -1: into memory
		QByteArray answer;
		int nKept; // the partial file after
	};
	const QByteArray some(8, 's');
	// The sizes after each case follow from when the mismatch shows. A 206 without a total is
	// written as it comes and found short at the end: 13 + 8 = 21 bytes, not 64. A total of 30
	// contradicts the probe's 64 at once, so the 7 bytes stay as they were. A 416 naming 64 would
	// mean "complete" for a 64-byte file, but the probe said 100.
	const Case_t cases[] = {
		{"206 without a total or a length, into memory", 64, -1,
			"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-63/*\r\n\r\n" + some, -1},
		{"206 without a total or a length, into a file", 64, 13,
			"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 13-63/*\r\n\r\n" + some, 21},
		{"206 for a shorter whole, into memory", 64, -1,
			"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-29/30\r\nContent-Length: 30\r\n\r\n" + QByteArray(30, 'x'), -1},
		{"206 for a shorter whole, into a file", 64, 7,
			"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 7-29/30\r\nContent-Length: 23\r\n\r\n" + QByteArray(23, 'x'), 7},
		{"200 of another length", 64, 7, "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n" + QByteArray(30, 'x'), 7},
		{"416 naming the partial file's length", 100, 64,
			"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */64\r\nContent-Length: 0\r\n\r\n", 64},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		const QByteArray body = Pattern(c.nProbe, 26);
		HttpTestResource_t resource;
		resource.m_rawAnswer = c.answer;
		// Only GET receives the raw answer. HEAD is answered normally and announces the length of
		// the served body.
		resource.m_bRawGetOnly = true;
		Serve(body, resource);
		QFile::remove(Target());
		QFile::remove(Part());
		m_vecFailed.clear();
		m_nComplete = 0;
		if (c.nPart >= 0)
		{
			ASSERT_TRUE(BWritePart(body.left(c.nPart)));
			m_download.Download(m_server.Url("/pkg.zip"), Target());
		}
		else
			m_download.Download(m_server.Url("/pkg.zip"));
		ASSERT_TRUE(BWaitEnd());
		// Lets a second failure signal arrive, which the comparison with a one-element list below
		// would then expose.
		RunEventsFor(20);

		EXPECT_EQ(m_nComplete, 0);
		EXPECT_EQ(m_vecFailed, std::vector<QNetworkReply::NetworkError>{CDownload::k_eErrorWrongLength});
		EXPECT_FALSE(QFileInfo::exists(Target()));
		if (c.nKept >= 0)
		{
			const QByteArray kept = ReadFile(Part());
			EXPECT_EQ(kept.size(), c.nKept);
			// What was on disk before has to survive unchanged; newly arrived bytes may only
			// follow it.
			EXPECT_TRUE(kept.startsWith(body.left(c.nPart)));
		}
	}
}

TEST_F(DownloadTest, CompressingServerSendsTheBytesItStoresAndCutsAreSeen)
{
	// A server that compresses text for clients that take it: the lengths it names are
	// those of the compressed bytes, and an inflated body has none to be checked against,
	// so the download asks for the stored bytes. A transfer cut short must fail.
	QByteArray text;
	// 100003 is prime, so the 3000 numbers are all different. Each line takes at least two bytes,
	// which puts the text well past the cut at 1000.
	for (int i = 0; i < 3000; ++i)
		text += QByteArray::number(i * 7919 % 100003) + "\n";
	struct Case_t
	{
		const char *pszName;
		bool bFile;
		qint64 nCutAfter;
	};
	const Case_t cases[] = {
		{"memory", false, -1},
		{"file", true, -1},
		{"memory, cut", false, 1000},
		{"file, cut", true, 1000},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		HttpTestResource_t resource;
		resource.m_bGzip = true;
		resource.m_nCutAfter = c.nCutAfter;
		resource.m_sAcceptRanges.clear();
		Serve(text, resource);
		m_server.ClearRequests();
		QFile::remove(Target());
		m_nComplete = 0;
		m_vecFailed.clear();
		if (c.bFile)
			m_download.Download(m_server.Url("/pkg.zip"), Target());
		else
			m_download.Download(m_server.Url("/pkg.zip"));
		ASSERT_TRUE(BWaitEnd());
		RunEventsFor(20);
		// Checked on the probe as well as the transfer: if only one of them asked for the stored
		// bytes, the two could name different lengths for the same body.
		for (const HttpTestRequest_t &sent : m_server.Requests())
			EXPECT_EQ(sent.Header("Accept-Encoding"), "identity");
		if (c.nCutAfter >= 0)
		{
			EXPECT_EQ(m_nComplete, 0);
			EXPECT_EQ(m_vecFailed.size(), 1u);
			EXPECT_FALSE(QFileInfo::exists(Target()));
			continue;
		}
		ASSERT_EQ(m_nComplete, 1);
		EXPECT_TRUE(m_vecFailed.empty());
		EXPECT_TRUE((c.bFile ? ReadFile(Target()) : m_download.GetData()) == text);
	}
}

TEST_F(DownloadTest, ChangedResourceIsFetchedAgainInsteadOfSpliced)
{
	// The package changes (same length) between an interrupted transfer and the next one.
	struct Case_t
	{
		const char *pszName;
		bool bETag;
		QByteArray sModifiedBefore, sModifiedAfter;
	};
	// In the first case the date stays the same, so only the tag can reveal the change; in the
	// second there is no tag and the date moves by a day. With neither, the kept bytes cannot be
	// shown to belong to the new body and must be dropped.
	const Case_t cases[] = {
		{"ETag", true, "Sat, 01 Jan 2000 00:00:00 GMT", "Sat, 01 Jan 2000 00:00:00 GMT"},
		{"Last-Modified", false, "Sat, 01 Jan 2000 00:00:00 GMT", "Sun, 02 Jan 2000 00:00:00 GMT"},
		{"no validator", false, "", ""},
	};
	// Both bodies have 65536 bytes, so the length gives no hint that the content differs.
	const QByteArray before = Pattern(64 * 1024, 13), after = Pattern(64 * 1024, 14);
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		QFile::remove(Target());
		HttpTestResource_t resource;
		resource.m_bETag = c.bETag;
		resource.m_sLastModified = c.sModifiedBefore;
		resource.m_nCutAfter = 20000;
		Serve(before, resource);
		m_server.ClearRequests();
		ASSERT_TRUE(BDownloadCut(Target(), [this] { return QFileInfo(Part()).size() > 0; }));
		ASSERT_EQ(m_vecFailed.size(), 1u);

		resource.m_sLastModified = c.sModifiedAfter;
		resource.m_nCutAfter = -1;
		Serve(after, resource);
		m_vecFailed.clear();
		m_download.Download(m_server.Url("/pkg.zip"), Target());
		ASSERT_TRUE(BWaitEnd());
		ASSERT_EQ(m_nComplete, 1);
		EXPECT_EQ(Sha256(ReadFile(Target())), Sha256(after));
		const QByteArray range = m_server.Requests("GET").last().Header("Range");
		// Starting at 0 shows that the kept bytes were given up before the request, not merely
		// overwritten by a whole answer.
		EXPECT_TRUE(range.startsWith("bytes=0-")) << range.toStdString();
		// The validator record has to go with the partial file, or it would vouch for a later one
		// it does not describe.
		EXPECT_FALSE(QFileInfo::exists(Part() + ".validator"));
	}
}

TEST_F(DownloadTest, RangeGuardedByAnOutdatedValidatorGetsTheWholeNewBody)
{
	// The partial file's record names the old body while the server (and its probe) name
	// the new one: the ranged request still carries only the current validator, and an
	// answer for another body is taken whole.
	const QByteArray body = Pattern(1000, 15);
	HttpTestResource_t resource;
	Serve(body, resource);
	// Neither the bytes nor the recorded tag match what is served. The quotes belong to the tag's
	// own syntax.
	ASSERT_TRUE(BWritePart(Pattern(400, 16), "\"other\""));

	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());
	ASSERT_EQ(m_nComplete, 1);
	EXPECT_EQ(ReadFile(Target()), body);
	EXPECT_EQ(m_server.Requests("GET")[0].Header("Range"), "bytes=0-1000");
	EXPECT_EQ(m_server.Requests("GET")[0].Header("If-Range"), m_server.ETag("/pkg.zip"));
}

TEST_F(DownloadTest, RefusedRangeWithoutAProbeLengthCompletesOrStartsOver)
{
	// No length from the probe: a whole partial file asks for a range at the end, which the
	// server refuses with 416 and "bytes */1000".
	struct Case_t
	{
		const char *pszName;
		int nPart;
		QList<QByteArray> ranges;
	};
	// A whole file asks from 1000, and the refusal names a total of 1000, equal to what is held,
	// so the download is complete. With 1200 bytes held the total disagrees, so the file is
	// emptied and fetched again from 0.
	const Case_t cases[] = {
		{"whole", 1000, {"bytes=1000-"}},
		{"longer than the resource", 1200, {"bytes=1200-", "bytes=0-"}},
	};
	const QByteArray body = Pattern(1000, 17);
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		HttpTestResource_t resource;
		resource.m_bContentLength = false;
		Serve(body, resource);
		m_server.ClearRequests();
		m_nComplete = 0;
		QFile::remove(Target());
		// Adds 0 or 200 foreign bytes after the true body. In the second case the file begins
		// correctly and only its length gives it away.
		ASSERT_TRUE(BWritePart(body + Pattern(c.nPart - 1000, 18)));

		m_download.Download(m_server.Url("/pkg.zip"), Target());
		ASSERT_TRUE(BWaitEnd());
		ASSERT_EQ(m_nComplete, 1);
		EXPECT_EQ(ReadFile(Target()), body);
		EXPECT_FALSE(QFileInfo::exists(Part()));
		// The server closes after each answer; Qt's HTTP layer may send a request again
		// when the close reaches it before the answer does, so repeats count once.
		QList<QByteArray> ranges;
		for (const HttpTestRequest_t &request : m_server.Requests("GET"))
			if (ranges.isEmpty() || ranges.last() != request.Header("Range"))
				ranges.append(request.Header("Range"));
		EXPECT_EQ(ranges, c.ranges);
	}
	// The refused range is part of the normal course here and must not surface as a failure.
	EXPECT_TRUE(m_vecFailed.empty());
}

TEST_F(DownloadTest, BodyInMemoryIsCapped)
{
	const QByteArray body = Pattern(int(CDownload::k_nMaxMemoryBody) + 64 * 1024, 19);
	// An announced length can be checked before the body arrives; without one the excess shows
	// only while bytes come in. Both paths must end in the same error.
	for (bool bLength : {true, false})
	{
		SCOPED_TRACE(bLength ? "announced" : "no length");
		HttpTestResource_t resource;
		resource.m_bContentLength = bLength;
		resource.m_sAcceptRanges.clear();
		Serve(body, resource);
		m_vecFailed.clear();
		m_download.Download(m_server.Url("/pkg.zip"));
		ASSERT_TRUE(BWaitEnd());
		ASSERT_EQ(m_vecFailed.size(), 1u);
		EXPECT_EQ(m_vecFailed[0], CDownload::k_eErrorTooLarge);
		// Whatever is still held after the refusal must not exceed the limit, even though the
		// server had more to send.
		EXPECT_LE(m_download.GetData().size(), CDownload::k_nMaxMemoryBody);
	}
	EXPECT_EQ(m_nComplete, 0);
	EXPECT_EQ(m_log.Count("kept in memory: refused"), 2);
}

TEST_F(DownloadTest, FailedEndLeavesTheNextDownloadStartedByItsHandlerAlone)
{
	// The failure is found while the transfer ends; the handler starts the next download
	// at once, as the update routes do.
	HttpTestResource_t cut;
	// The probe names 1000 bytes, the transfer names no length and closes after 400, so the
	// shortfall can be found only when the transfer ends.
	cut.m_bContentLength = false;
	cut.m_bHeadLength = true;
	cut.m_nCutAfter = 400;
	Serve(Pattern(1000, 20), cut);
	const QByteArray next = Pattern(700, 21);
	HttpTestResource_t whole;
	whole.m_body = next;
	m_server.SetResource("/next", whole);
	// Qt calls handlers in the order they were connected, so the fixture's has already recorded
	// this failure and the size is 1 the first time. The condition keeps a second failure from
	// starting yet another download.
	QObject::connect(&m_download, &CDownload::downloadFailed, [this] {
		if (m_vecFailed.size() == 1)
			m_download.Download(m_server.Url("/next"));
	});

	m_download.Download(m_server.Url("/pkg.zip"));
	// Waits for two ends, because BWaitEnd would return at the first failure, before the download
	// started by the handler is done.
	ASSERT_TRUE(BRunEventsUntil([this] { return m_nComplete + int(m_vecFailed.size()) >= 2; }));
	// If the first transfer's ending went on to touch the new download's state, the damage would
	// show within this time.
	RunEventsFor(50);
	ASSERT_EQ(m_vecFailed.size(), 1u);
	EXPECT_EQ(m_nComplete, 1);
	EXPECT_EQ(m_download.GetData(), next);
}

TEST_F(DownloadTest, ErrorsAreReportedOnceByTheNetworkLayer)
{
	// A 404 and a connection closed in mid-body: neither reply may be failed twice.
	HttpTestResource_t missing;
	missing.m_nStatus = 404;
	Serve("unused", missing);
	m_download.Download(m_server.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());

	HttpTestResource_t cut;
	cut.m_nCutAfter = 100000;
	Serve(Pattern(300 * 1024, 22), cut);
	m_download.Download(m_server.Url("/pkg.zip"), Target());
	// The first failure stays recorded, so the wait asks for a total of two instead of using
	// BWaitEnd.
	ASSERT_TRUE(BRunEventsUntil([this] { return m_vecFailed.size() == 2; }));
	RunEventsFor(50);
	// Qt's network layer logs a warning with these words when a reply that already has an error is
	// given another.
	EXPECT_EQ(m_log.Count("must only be called once"), 0);
	EXPECT_EQ(m_vecFailed[0], QNetworkReply::ContentNotFoundError);
}

namespace
{
// A port that refuses connections and that no other process can take meanwhile: bound,
// never listening.
class CRefusingPort
{
public:
	// The zeroed address asks for port 0, which lets the system pick a free port; getsockname then
	// tells which one it was. If any step fails, Port() stays 0, so users check for that first.
	CRefusingPort()
	{
		m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t nLength = sizeof(addr);
		if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
			getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &nLength) == 0)
			m_nPort = ntohs(addr.sin_port);
	}
	// Closing the socket gives the port back, so the object has to live as long as a test counts
	// on the refusal.
	~CRefusingPort()
	{
		if (m_fd >= 0)
			close(m_fd);
	}
	// A copy would close the same descriptor a second time, by then perhaps one that belongs to
	// something else.
	CRefusingPort(const CRefusingPort &) = delete;
	CRefusingPort &operator=(const CRefusingPort &) = delete;
	quint16 Port() const { return m_nPort; }

private:
	int m_fd = -1;
	quint16 m_nPort = 0;
};
} // namespace

// The access manager's proxy (its own, else the application's) carries the whole
// download: the probe and the transfer ask the proxy for the full URL. (Qt sends proxy
// credentials only when the proxy asks for them; this one does not.)
TEST_F(DownloadTest, DownloadGoesThroughTheAccessManagersProxy)
{
	const QByteArray body = Pattern(200000, 23);
	Serve(body);
	// The test server plays the proxy. Names under .invalid never resolve, so the download below
	// can succeed only if the proxy is asked.
	const QNetworkProxy proxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_server.Port());
	for (bool bApplication : {false, true})
	{
		SCOPED_TRACE(bApplication ? "application proxy" : "the manager's proxy");
		m_server.ClearRequests();
		QFile::remove(Target());
		m_nComplete = 0;
		const QNetworkProxy saved = QNetworkProxy::applicationProxy();
		if (bApplication)
		{
			// Undoes the proxy set on the manager in the first pass; with DefaultProxy it defers
			// to the application's setting, which is what this pass is about.
			m_nam.setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
			QNetworkProxy::setApplicationProxy(proxy);
		}
		else
			m_nam.setProxy(proxy);
		m_download.Download(QUrl("http://updates.invalid:8080/pkg.zip"), Target());
		// The result is kept and checked only after the proxy is restored: a failing ASSERT leaves
		// the function at once, and the process-wide setting would then reach later tests.
		const bool bEnded = BWaitEnd();
		QNetworkProxy::setApplicationProxy(saved);
		ASSERT_TRUE(bEnded);

		ASSERT_EQ(m_nComplete, 1);
		// Compared as a plain truth value so that a mismatch does not print 200000 bytes.
		EXPECT_TRUE(ReadFile(Target()) == body);
		ASSERT_EQ(m_server.Requests().size(), 2);
		for (const HttpTestRequest_t &sent : m_server.Requests())
		{
			// A client that talks to an HTTP proxy puts the full URL in the request line, where a
			// direct request carries only the path.
			EXPECT_EQ(sent.m_sTarget, "http://updates.invalid:8080/pkg.zip");
			EXPECT_EQ(sent.Header("Host"), "updates.invalid:8080");
		}
	}
	EXPECT_TRUE(m_vecFailed.empty());
}

TEST_F(DownloadTest, RefusedConnectionsFail)
{
	CRefusingPort refusing;
	// Port 0 means the socket could not be set up, and the cases below would then prove nothing.
	ASSERT_NE(refusing.Port(), 0);
	struct Case_t
	{
		const char *pszName;
		bool bProxy;
		QNetworkReply::NetworkError eExpected;
	};
	const Case_t cases[] = {
		{"direct", false, QNetworkReply::ConnectionRefusedError},
		// The access manager reports a proxy that refuses as a refused connection.
		{"through the proxy", true, QNetworkReply::ConnectionRefusedError},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		m_vecFailed.clear();
		// The direct case sets NoProxy explicitly, so a proxy configured for the application
		// cannot answer in place of the refusing port.
		m_nam.setProxy(c.bProxy ? QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refusing.Port())
								: QNetworkProxy(QNetworkProxy::NoProxy));
		m_download.Download(c.bProxy ? QUrl("http://updates.invalid/pkg.zip")
									 : QUrl(QStringLiteral("http://127.0.0.1:%1/pkg.zip").arg(refusing.Port())),
			Target());
		ASSERT_TRUE(BWaitEnd());
		ASSERT_EQ(m_vecFailed.size(), 1u);
		EXPECT_EQ(m_vecFailed[0], c.eExpected);
		EXPECT_FALSE(QFileInfo::exists(Part()));
	}
	EXPECT_EQ(m_nComplete, 0);
}

// However the server frames a body, what arrives whole completes with every byte.
TEST_F(DownloadTest, BodiesArriveWholeHoweverTheyAreFramed)
{
	struct Case_t
	{
		const char *pszName;
		bool bContentLength;
		int nChunkSize;
		int nSize;
	};
	// Sizes and chunking vary separately: 1 << 20 is more than 700000, so that body fits in a
	// single chunk, while chunks of 1 split 3000 bytes into 3000 pieces. The two empty bodies
	// check that zero bytes still count as complete.
	const Case_t cases[] = {
		{"length", true, 0, 300000},
		{"empty with length", true, 0, 0},
		{"up to the end of the connection", false, 0, 300000},
		{"chunks of 1000", false, 1000, 300000},
		{"chunks of 1", false, 1, 3000},
		{"one chunk larger than the read buffer", false, 1 << 20, 700000},
		{"no chunk at all", false, 7, 0},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		for (bool bFile : {false, true})
		{
			SCOPED_TRACE(bFile ? "file" : "memory");
			HttpTestResource_t resource;
			resource.m_bContentLength = c.bContentLength;
			resource.m_nChunkSize = c.nChunkSize;
			const QByteArray body = Pattern(c.nSize, 24);
			Serve(body, resource);
			QFile::remove(Target());
			m_nComplete = 0;
			if (bFile)
				m_download.Download(m_server.Url("/pkg.zip"), Target());
			else
				m_download.Download(m_server.Url("/pkg.zip"));
			ASSERT_TRUE(BWaitEnd());
			ASSERT_EQ(m_nComplete, 1);
			// For the empty bodies the file case proves more than it seems to: ReadFile gives
			// "<missing>" when there is no file, so an empty target must really have been created.
			EXPECT_TRUE((bFile ? ReadFile(Target()) : m_download.GetData()) == body);
		}
	}
	EXPECT_TRUE(m_vecFailed.empty());
}

// What a server may send back for the transfer after an ordinary probe: nothing crashes,
// nothing waits for ever, every download ends once, and only a whole body completes. The
// HTTP layer takes a chunked body cut between two chunks as whole; the probe's length is
// what catches those.
TEST_F(DownloadTest, HostileTransferAnswersFailOnce)
{
	struct Case_t
	{
		const char *pszName;
		QByteArray body; // what the probe announces
		QByteArray answer;
		bool bComplete;
	};
	const QByteArray ok = "HTTP/1.1 200 OK\r\n";
	const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
	// Some answers are built to slip past a careless parser. The chunk size 10000000000000003 in
	// hex is 2^64 + 3, which wraps to 3 in 64 bits and would then fit "abc" exactly. Where the
	// probe announces "abcdef", only three bytes arrive, so the count 3 against 6 remains as
	// evidence even if the framing looks finished.
	const Case_t cases[] = {
		{"no status line", "abc", "hello\r\n\r\nabc", false},
		{"status out of range", "abc", "HTTP/1.1 2000 OK\r\nContent-Length: 3\r\n\r\nabc", false},
		{"switching protocols", "abc", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nabc", false},
		{"endless header line", "abc", ok + "X-A: " + QByteArray(100000, 'a'), false},
		{"endless header block", "abc", ok + QByteArray("X-A: b\r\n").repeated(20000), false},
		{"negative length", "abc", ok + "Content-Length: -5\r\n\r\nab", false},
		{"length beyond 63 bits", "abc", ok + "Content-Length: 99999999999999999999\r\n\r\nab", false},
		{"length beside chunks", "abc", ok + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
		{"chunk size not hex", "abc", chunked + "zz\r\nabc\r\n0\r\n\r\n", false},
		{"chunk size beyond 64 bits", "abc", chunked + "10000000000000003\r\nabc\r\n0\r\n\r\n", false},
		{"chunk longer than its size", "abc", chunked + "2\r\nabc\r\n0\r\n\r\n", false},
		{"closed after the status line", "abc", ok, false},
		{"closed short of the length", "0123456789", ok + "Content-Length: 10\r\n\r\n01234", false},
		{"closed inside a chunk", "0123456789", chunked + "A\r\n01234", false},
		{"closed inside a chunk's line end", "abcdef", chunked + "3\r\nabc\r", false},
		{"closed before the next chunk-size line", "abcdef", chunked + "3\r\nabc\r\n", false},
		{"closed inside a chunk-size line", "abcdef", chunked + "3\r\nabc\r\n3", false},
		{"closed inside a trailer line", "abcdef", chunked + "3\r\nabc\r\n0\r\nX-T: 1", false},
		{"error status", "abc", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", false},
		{"server error status", "abc", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false},
		{"old protocol, body to the end", "whole", "HTTP/1.0 200 OK\r\n\r\nwhole", true},
		{"bare line ends", "abc", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", true},
		{"interim answer first", "ok", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
		{"chunks with an extension and a trailer", "abc", chunked + "3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		HttpTestResource_t resource;
		// Without an offer of ranges the transfer is a plain GET, for which a 200 with the whole
		// body is the ordinary answer.
		resource.m_sAcceptRanges.clear();
		resource.m_rawAnswer = c.answer;
		resource.m_bRawGetOnly = true;
		Serve(c.body, resource);
		m_vecFailed.clear();
		m_nComplete = 0;
		m_download.Download(m_server.Url("/pkg.zip"));
		ASSERT_TRUE(BWaitEnd());
		// Time for a second signal to arrive, so that "once" is tested and not just "at least
		// once".
		RunEventsFor(20);
		EXPECT_EQ(m_nComplete, c.bComplete ? 1 : 0);
		EXPECT_EQ(m_vecFailed.size(), c.bComplete ? 0u : 1u);
		if (c.bComplete)
		{
			EXPECT_EQ(m_download.GetData(), c.body);
		}
	}
}

// Over TLS only a server the configuration trusts gets to send the package.
TEST_F(DownloadTest, TlsDownloadOnlyFromATrustedServer)
{
	QSslCertificate cert;
	QSslKey key;
	ASSERT_TRUE(BMakeTestCertificate(&cert, &key));
	CHttpTestServer tlsServer;
	ASSERT_TRUE(tlsServer.BListenTls(cert, key));
	HttpTestResource_t resource;
	resource.m_body = Pattern(300000, 25);
	resource.m_nChunkSize = 4096;
	tlsServer.SetResource("/pkg.zip", resource);

	// The first attempt runs with the default certificates, which do not include the one just
	// made, so it has to fail in the handshake, before any file is created.
	m_download.Download(tlsServer.Url("/pkg.zip"), Target());
	ASSERT_TRUE(BWaitEnd());
	ASSERT_EQ(m_vecFailed.size(), 1u);
	EXPECT_EQ(m_vecFailed[0], QNetworkReply::SslHandshakeFailedError);
	EXPECT_FALSE(QFileInfo::exists(Part()));

	// The default TLS configuration belongs to the whole process, so it is saved here and put back
	// before the first ASSERT that could leave the test early.
	const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
	QSslConfiguration trusting = saved;
	// Replaces the list of authorities instead of adding to it: during the second attempt the test
	// certificate is the only one trusted.
	trusting.setCaCertificates({cert});
	QSslConfiguration::setDefaultConfiguration(trusting);
	// The manager keeps the connection of the refused attempt with the settings it was made with.
	m_nam.clearConnectionCache();
	m_vecFailed.clear();
	m_download.Download(tlsServer.Url("/pkg.zip"), Target());
	const bool bEnded = BWaitEnd();
	QSslConfiguration::setDefaultConfiguration(saved);
	ASSERT_TRUE(bEnded);
	EXPECT_TRUE(m_vecFailed.empty());
	ASSERT_EQ(m_nComplete, 1);
	EXPECT_TRUE(ReadFile(Target()) == resource.m_body);
}
