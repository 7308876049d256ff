/*
 * Runs CHttpReply against a test server on the local machine and checks the bytes, status, errors
 * and number of ends that come out. Each test sets up an answer, starts a Fetch_t, which hooks the
 * reply's signals, and runs the event loop until the reply finishes; only then are the collected
 * results compared. The answers are either framed by the server from a body or sent raw, byte for
 * byte, for malformed input. The later tests cover request text, flow control, abort, refused
 * connections, a CDownload through a proxy, and TLS.
 */
#include "shell/download.h"
#include "shell/httpreply.h"
#include "testing/httpserver/httptestcert.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/qt/qteventwait.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace
{
// The i / 251 term shifts the sequence by one every 251 bytes, since i * 7 alone would repeat
// every 256. Byte 0 is 0, but byte 4096 is (28672 + 16) & 0xff = 16, so a block that is lost,
// doubled or swapped shows up in a comparison even when it is a power of two in size.
QByteArray Pattern(int nSize)
{
	// Leaving the bytes uninitialized is fine only because the loop writes each one; a size of 0
	// gives an empty array.
	QByteArray bytes(nSize, Qt::Uninitialized);
	for (int i = 0; i < nSize; ++i)
		bytes[i] = char((i * 7 + i / 251) & 0xff);
	return bytes;
}

// One reply and what it did: the bytes read as they came, its errors and its ends.
struct Fetch_t
{
	// The signal handlers keep the address of this Fetch_t, so it has to stay where it was built;
	// moving it would leave them writing to the old object.
	std::unique_ptr<CHttpReply> pReply;
	QByteArray body;
	std::vector<QNetworkReply::NetworkError> vecErrors;
	int nFinished = 0;
	// While false, readyRead is ignored and the bytes stay in the reply, which is how a slow
	// reader is played.
	bool bRead = true;

	// The handlers are connected once the reply exists, so a signal sent from inside its
	// constructor would be missed. Even a request that is refused outright therefore has to report
	// its error and end later, from the event loop. The NoProxy default keeps an application-wide
	// proxy out of the tests.
	Fetch_t(QNetworkAccessManager::Operation eOperation, const QNetworkRequest &request,
		const QNetworkProxy &proxy = QNetworkProxy(QNetworkProxy::NoProxy))
		: pReply(new CHttpReply(eOperation, request, proxy))
	{
		CHttpReply *p = pReply.get();
		QObject::connect(p, &QNetworkReply::readyRead, [this, p] {
			if (bRead)
				body += p->readAll();
		});
		QObject::connect(p, &QNetworkReply::errorOccurred, [this](QNetworkReply::NetworkError e) { vecErrors.push_back(e); });
		QObject::connect(p, &QNetworkReply::finished, [this] { ++nFinished; });
	}

	bool BWait() { return BRunEventsUntil([this] { return nFinished > 0; }); }
	// Gives 0 when the reply has no status attribute, as an empty QVariant converts to 0.
	int Status() const { return pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
};

class HttpReplyTest : public testing::Test
{
protected:
	// A fatal failure here makes gtest skip the test body, so no test runs without a listening
	// server.
	void SetUp() override { ASSERT_TRUE(m_server.BListen()); }

	QNetworkRequest Request(const QString &sPath = "/r") const { return QNetworkRequest(m_server.Url(sPath)); }

	// The resource is taken by value and its body replaced, so callers set only the framing or the
	// raw answer and pass the body apart.
	void Serve(const QByteArray &body, HttpTestResource_t resource = {}, const QString &sPath = "/r")
	{
		resource.m_body = body;
		m_server.SetResource(sPath, resource);
	}

	CHttpTestServer m_server;
};
} // namespace

TEST_F(HttpReplyTest, BodiesArriveWholeHoweverTheyAreFramed)
{
	struct Case_t
	{
		const char *pszName;
		bool bContentLength;
		// 0 sends the body without chunks.
		int nChunkSize;
		int nSize;
	};
	// With neither a length nor chunks, only the closing of the connection marks the end. A chunk
	// size of 1 << 20 is 1048576, more than the 700000 bytes of the body, so all of it comes as
	// one chunk that cannot fit the 64 KiB read buffer and has to be passed on in pieces.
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
		HttpTestResource_t resource;
		resource.m_bContentLength = c.bContentLength;
		resource.m_nChunkSize = c.nChunkSize;
		const QByteArray body = Pattern(c.nSize);
		Serve(body, resource);

		Fetch_t fetch(QNetworkAccessManager::GetOperation, Request());
		// Set before any event runs, so the limit holds from the first byte. At 65536 bytes, a
		// body of 300000 needs several rounds of filling and reading.
		fetch.pReply->setReadBufferSize(64 * 1024);
		ASSERT_TRUE(fetch.BWait());
		EXPECT_EQ(fetch.nFinished, 1);
		EXPECT_TRUE(fetch.vecErrors.empty());
		EXPECT_EQ(fetch.Status(), 200);
		// Sizes are compared first because they print usefully; the content check uses EXPECT_TRUE
		// so that a mismatch does not print the whole body.
		EXPECT_EQ(fetch.body.size(), body.size());
		EXPECT_TRUE(fetch.body == body);
		// Chunks carry no length: none is reported.
		EXPECT_EQ(fetch.pReply->hasRawHeader("Content-Length"), c.bContentLength);
		// A second finished signal that was queued would only arrive if events go on running after
		// the first.
		RunEventsFor(20);
		EXPECT_EQ(fetch.nFinished, 1);
	}
}

// What a server may send back, and what the reply makes of it. Nothing crashes, nothing
// waits for ever, every reply ends once.
TEST_F(HttpReplyTest, HostileAnswersFailClearly)
{
	struct Case_t
	{
		const char *pszName;
		QByteArray answer;
		QNetworkReply::NetworkError eError;
		QByteArray body; // what was handed to the reader before the end
	};
	const QByteArray okHead = "HTTP/1.1 200 OK\r\n";
	// The expected error tells a broken answer from one cut short. The endless cases are finite,
	// 100000 bytes on one line or 8 * 20000 = 160000 in many, so ProtocolFailure means the reply
	// gave up on size before it saw the close. The chunk size 1000000000000000 is 16 hex digits,
	// exactly 2^60. In "chunk longer than its size" the first 3 bytes are delivered, then "de"
	// stands where the line end belongs. Bytes delivered before a failure stay with the reader,
	// while the 404 body is not delivered before the end.
	const Case_t cases[] = {
		{"no status line", "hello\r\n\r\n", QNetworkReply::ProtocolFailure, ""},
		{"status out of range", "HTTP/1.1 2000 OK\r\n\r\n", QNetworkReply::ProtocolFailure, ""},
		{"other protocol", "HTTP/2.0 200 OK\r\n\r\n", QNetworkReply::ProtocolFailure, ""},
		{"endless header line", okHead + "X-A: " + QByteArray(100000, 'a'), QNetworkReply::ProtocolFailure, ""},
		{"endless header block", okHead + QByteArray("X-A: b\r\n").repeated(20000), QNetworkReply::ProtocolFailure, ""},
		{"folded header line", okHead + "X-A: b\r\n c\r\nContent-Length: 0\r\n\r\n", QNetworkReply::ProtocolFailure, ""},
		{"lengths that disagree", okHead + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", QNetworkReply::ProtocolFailure, ""},
		{"negative length", okHead + "Content-Length: -5\r\n\r\nabc", QNetworkReply::ProtocolFailure, ""},
		{"length beyond 63 bits", okHead + "Content-Length: 99999999999999999999\r\n\r\n", QNetworkReply::ProtocolFailure, ""},
		{"chunk size not hex", okHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", QNetworkReply::ProtocolFailure, ""},
		{"chunk size beyond 60 bits", okHead + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n", QNetworkReply::ProtocolFailure, ""},
		{"chunk longer than its size", okHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", QNetworkReply::ProtocolFailure, "abc"},
		{"endless trailers", okHead + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + QByteArray("X-T: 1\r\n").repeated(20000),
			QNetworkReply::ProtocolFailure, "a"},
		{"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", QNetworkReply::ProtocolFailure, ""},
		{"closed after the status line", okHead, QNetworkReply::RemoteHostClosedError, ""},
		{"closed short of the length", okHead + "Content-Length: 100\r\n\r\n0123456789", QNetworkReply::RemoteHostClosedError, "0123456789"},
		{"closed inside a chunk", okHead + "Transfer-Encoding: chunked\r\n\r\nA\r\n01234", QNetworkReply::RemoteHostClosedError, "01234"},
		{"closed before the last chunk", okHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", QNetworkReply::RemoteHostClosedError, "ab"},
		{"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", QNetworkReply::ContentNotFoundError, ""},
		{"server error status", "HTTP/1.1 502 Bad Gateway\r\n\r\n", QNetworkReply::UnknownServerError, ""},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		HttpTestResource_t resource;
		// The raw answer goes out in place of the body passed to Serve, which is why that body can
		// be any text.
		resource.m_rawAnswer = c.answer;
		Serve("unused", resource);

		Fetch_t fetch(QNetworkAccessManager::GetOperation, Request());
		ASSERT_TRUE(fetch.BWait());
		EXPECT_EQ(fetch.nFinished, 1);
		// Has to be fatal, as the next line indexes the first error. Exactly one is expected, and
		// error() must agree with the one signalled.
		ASSERT_EQ(fetch.vecErrors.size(), 1u);
		EXPECT_EQ(fetch.vecErrors[0], c.eError);
		EXPECT_EQ(fetch.pReply->error(), c.eError);
		EXPECT_EQ(fetch.body, c.body);
	}
}

TEST_F(HttpReplyTest, AnswersWithoutAFaultEndWell)
{
	struct Case_t
	{
		const char *pszName;
		QNetworkAccessManager::Operation eOperation;
		QByteArray answer;
		int nStatus;
		QByteArray body;
	};
	// Each of these looks odd but is valid. The 100 answer is skipped and the status of the one
	// after it reported. With both a length of 99 and chunks, the body ends after the 3 chunked
	// bytes, and the ";x=y" behind the chunk size is ignored. A HEAD answer ends at its headers,
	// so the 1000 bytes it announces are not waited for and the close is no error.
	const Case_t cases[] = {
		{"interim answer first", QNetworkAccessManager::GetOperation,
			"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok"},
		{"old protocol, body to the end", QNetworkAccessManager::GetOperation, "HTTP/1.0 200 OK\r\n\r\nwhole", 200, "whole"},
		{"bare line ends", QNetworkAccessManager::GetOperation, "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", 200, "abc"},
		{"no content", QNetworkAccessManager::GetOperation, "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
		{"redirect is handed up, not followed", QNetworkAccessManager::GetOperation,
			"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, ""},
		{"length beside chunks: chunks count", QNetworkAccessManager::GetOperation,
			"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n", 200, "abc"},
		{"head answer announces a body it does not send", QNetworkAccessManager::HeadOperation,
			"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, ""},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		HttpTestResource_t resource;
		resource.m_rawAnswer = c.answer;
		Serve("unused", resource);

		Fetch_t fetch(c.eOperation, Request());
		ASSERT_TRUE(fetch.BWait());
		EXPECT_EQ(fetch.nFinished, 1);
		EXPECT_TRUE(fetch.vecErrors.empty());
		EXPECT_EQ(fetch.Status(), c.nStatus);
		EXPECT_EQ(fetch.body, c.body);
	}
}

TEST_F(HttpReplyTest, RequestLineAndHeadersAreWhatWasAsked)
{
	Serve("x");
	// Nothing is served at this path, and the outcome of the reply is not checked: the test looks
	// only at the request the server recorded. The spaces in path and query must go out as %20,
	// since a bare space would split the request line.
	QUrl url = m_server.Url("/a b/c");
	url.setQuery("k=v w");
	QNetworkRequest request(url);
	request.setRawHeader("Range", "bytes=5-");
	Fetch_t fetch(QNetworkAccessManager::GetOperation, request);
	ASSERT_TRUE(fetch.BWait());

	ASSERT_EQ(m_server.Requests().size(), 1);
	const HttpTestRequest_t sent = m_server.Requests()[0];
	EXPECT_EQ(sent.m_sMethod, "GET");
	EXPECT_EQ(sent.m_sTarget, "/a%20b/c?k=v%20w");
	EXPECT_EQ(sent.Header("Host"), "127.0.0.1:" + QByteArray::number(m_server.Port()));
	EXPECT_EQ(sent.Header("Range"), "bytes=5-");

	// A header that would break the request's lines is never sent.
	for (const QByteArray &value : {QByteArray("a\r\nX-Injected: 1"), QByteArray("a\nb"), QByteArray("a\0b", 3)})
	{
		// Drops the earlier requests so that a count of 0 below proves nothing was sent for this
		// value.
		m_server.ClearRequests();
		QNetworkRequest bad(m_server.Url("/r"));
		bad.setRawHeader("If-Range", value);
		Fetch_t refused(QNetworkAccessManager::GetOperation, bad);
		ASSERT_TRUE(refused.BWait());
		ASSERT_EQ(refused.vecErrors.size(), 1u);
		EXPECT_EQ(refused.vecErrors[0], QNetworkReply::ProtocolInvalidOperationError);
		EXPECT_EQ(m_server.Requests().size(), 0);
	}
}

// The socket holds what the reader has not taken, and no more than the read buffer.
TEST_F(HttpReplyTest, UnreadBodyWaitsInTheSocket)
{
	// 16 MiB is 256 times the read buffer, so the transfer cannot complete while nobody reads.
	const QByteArray body = Pattern(16 << 20);
	Serve(body);
	Fetch_t fetch(QNetworkAccessManager::GetOperation, Request());
	fetch.bRead = false;
	fetch.pReply->setReadBufferSize(64 * 1024);
	ASSERT_TRUE(BRunEventsUntil([&] { return fetch.pReply->bytesAvailable() > 0; }));
	// Gives the reply time to go past its limit or to finish early, if it were going to; the two
	// checks below would catch either.
	RunEventsFor(200);
	EXPECT_LE(fetch.pReply->bytesAvailable(), 64 * 1024);
	EXPECT_EQ(fetch.nFinished, 0);

	fetch.bRead = true;
	// readyRead has already fired for the bytes waiting here, and with a full buffer no new ones
	// may come to fire it again. Taking them by hand makes room and sets the transfer going; the
	// handler appends the rest after them.
	fetch.body = fetch.pReply->readAll();
	ASSERT_TRUE(fetch.BWait());
	EXPECT_TRUE(fetch.body == body);
	EXPECT_TRUE(fetch.vecErrors.empty());
}

TEST_F(HttpReplyTest, AbortEndsOnceAndUnansweredConnectionsFail)
{
	HttpTestResource_t resource;
	// The server sends 10 of the 1000 bytes and then goes quiet, so the reply is surely still
	// under way when it is aborted.
	resource.m_nStallAfter = 10;
	Serve(Pattern(1000), resource);
	Fetch_t fetch(QNetworkAccessManager::GetOperation, Request());
	ASSERT_TRUE(BRunEventsUntil([&] { return fetch.body.size() == 10; }));
	fetch.pReply->abort();
	// The second abort must change nothing. The counts are checked with no event loop in between,
	// so the first one has to signal its error and its end before it returns.
	fetch.pReply->abort();
	EXPECT_EQ(fetch.nFinished, 1);
	ASSERT_EQ(fetch.vecErrors.size(), 1u);
	EXPECT_EQ(fetch.vecErrors[0], QNetworkReply::OperationCanceledError);
	RunEventsFor(20);
	EXPECT_EQ(fetch.nFinished, 1);

	// Nobody listens: refused, through a proxy as well.
	quint16 nPort = 0;
	{
		// Listening and then going out of scope yields a port number that was just free and on
		// which nobody answers any more.
		CHttpTestServer gone;
		ASSERT_TRUE(gone.BListen());
		nPort = gone.Port();
	}
	QNetworkRequest closed(QUrl(QStringLiteral("http://127.0.0.1:%1/r").arg(nPort)));
	Fetch_t refused(QNetworkAccessManager::GetOperation, closed);
	ASSERT_TRUE(refused.BWait());
	ASSERT_EQ(refused.vecErrors.size(), 1u);
	EXPECT_EQ(refused.vecErrors[0], QNetworkReply::ConnectionRefusedError);
	// Names under .invalid never resolve, so this passes only if the proxy is contacted without
	// looking up the host first; the refusal is then reported as the proxy's and not the target's.
	Fetch_t viaProxy(QNetworkAccessManager::GetOperation, QNetworkRequest(QUrl("http://updates.invalid/r")),
		QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", nPort));
	ASSERT_TRUE(viaProxy.BWait());
	ASSERT_EQ(viaProxy.vecErrors.size(), 1u);
	EXPECT_EQ(viaProxy.vecErrors[0], QNetworkReply::ProxyConnectionRefusedError);

	// An unsupported scheme fails through the same error and finished signals as a failed
	// connection, so callers need no separate path for it.
	Fetch_t unknown(QNetworkAccessManager::GetOperation, QNetworkRequest(QUrl("ftp://127.0.0.1/r")));
	ASSERT_TRUE(unknown.BWait());
	ASSERT_EQ(unknown.vecErrors.size(), 1u);
	EXPECT_EQ(unknown.vecErrors[0], QNetworkReply::ProtocolUnknownError);
}

// The access manager's proxy carries the whole download: the probe and the transfer ask
// the proxy for the full URL, with its credentials.
TEST_F(HttpReplyTest, DownloadGoesThroughTheAccessManagersProxy)
{
	QTemporaryDir dir;
	const QByteArray body = Pattern(200000);
	// The test server plays the proxy here: the resource is stored under its path, though the
	// request names the full URL.
	Serve(body, {}, "/pkg.zip");
	// Declared before the download, which keeps a pointer to it, so that it is destroyed after it.
	QNetworkAccessManager nam;
	QNetworkProxy proxy(QNetworkProxy::HttpProxy, "127.0.0.1", m_server.Port(), "user", "secret");
	nam.setProxy(proxy);
	CDownload download(&nam);
	int nComplete = 0, nFailed = 0;
	QObject::connect(&download, &CDownload::downloadComplete, [&] { ++nComplete; });
	QObject::connect(&download, &CDownload::downloadFailed, [&] { ++nFailed; });
	download.Download(QUrl("http://updates.invalid:8080/pkg.zip"), dir.filePath("pkg.zip"));
	// Waiting for either signal ends the wait at once on a failure, and the check below then
	// reports it.
	ASSERT_TRUE(BRunEventsUntil([&] { return nComplete + nFailed > 0; }));

	ASSERT_EQ(nComplete, 1);
	QFile file(dir.filePath("pkg.zip"));
	ASSERT_TRUE(file.open(QIODevice::ReadOnly));
	EXPECT_TRUE(file.readAll() == body);
	// One probe and one transfer. Both already carry the credentials, so there is no extra round
	// in which the proxy first has to ask for them.
	ASSERT_EQ(m_server.Requests().size(), 2);
	for (const HttpTestRequest_t &sent : m_server.Requests())
	{
		EXPECT_EQ(sent.m_sTarget, "http://updates.invalid:8080/pkg.zip");
		EXPECT_EQ(sent.Header("Host"), "updates.invalid:8080");
		EXPECT_EQ(sent.Header("Proxy-Authorization"), "Basic " + QByteArray("user:secret").toBase64());
	}
}

TEST_F(HttpReplyTest, TlsAnswersOnlyFromATrustedServer)
{
	QSslCertificate cert;
	QSslKey key;
	ASSERT_TRUE(BMakeTestCertificate(&cert, &key));
	CHttpTestServer tlsServer;
	ASSERT_TRUE(tlsServer.BListenTls(cert, key));
	HttpTestResource_t resource;
	resource.m_body = Pattern(300000);
	// Chunks of 4096 over TLS put the chunk reader on top of decrypted data, with a body of 300000
	// bytes that spans many TLS records.
	resource.m_nChunkSize = 4096;
	tlsServer.SetResource("/r", resource);

	// Not among the trusted certificates: the handshake fails and nothing is read.
	Fetch_t untrusted(QNetworkAccessManager::GetOperation, QNetworkRequest(tlsServer.Url("/r")));
	ASSERT_TRUE(untrusted.BWait());
	ASSERT_EQ(untrusted.vecErrors.size(), 1u);
	EXPECT_EQ(untrusted.vecErrors[0], QNetworkReply::SslHandshakeFailedError);
	EXPECT_TRUE(untrusted.body.isEmpty());

	QNetworkRequest request(tlsServer.Url("/r"));
	QSslConfiguration config = request.sslConfiguration();
	// Replaces the list of authorities with the server's own certificate, for this request only.
	// The configuration is a copy, so it has to be set back on the request to take effect.
	config.setCaCertificates({cert});
	request.setSslConfiguration(config);
	Fetch_t trusted(QNetworkAccessManager::GetOperation, request);
	ASSERT_TRUE(trusted.BWait());
	EXPECT_TRUE(trusted.vecErrors.empty());
	EXPECT_TRUE(trusted.body == resource.m_body);
}
