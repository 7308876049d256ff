// The test server's own framing, checked byte for byte on the wire with raw sockets: the
// clients it tests must not be the ones that judge it.
#include "testing/httpserver/httptestcert.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/qt/qteventwait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace
{
const QByteArray k_body = "abcdefghijklmnopqrstuvwxyz012345678"; // 35 bytes
const QByteArray k_lastChunk = "0\r\nX-Checksum: none\r\n\r\n";

// What a raw connection got back, and whether the server closed it.
struct Reply_t
{
	QByteArray m_bytes;
	bool m_bClosed = false;
};

// Sends the bytes on a new connection and reads until the server closes it or, when
// nStopAt >= 0, until that many bytes came (then the connection is left open).
Reply_t Exchange(QTcpSocket *pSocket, quint16 nPort, const QByteArray &request, qint64 nStopAt = -1)
{
	Reply_t reply;
	QObject::connect(pSocket, &QTcpSocket::readyRead, [&] { reply.m_bytes += pSocket->readAll(); });
	QObject::connect(pSocket, &QTcpSocket::disconnected, [&] { reply.m_bClosed = true; });
	pSocket->connectToHost(QHostAddress::LocalHost, nPort);
	pSocket->write(request);
	// A timeout only records a failure, so the caller still gets whatever had come by then. The
	// stop is a minimum, and a reply may hold more bytes than nStopAt.
	EXPECT_TRUE(BRunEventsUntil([&] { return reply.m_bClosed || (nStopAt >= 0 && reply.m_bytes.size() >= nStopAt); }));
	reply.m_bytes += pSocket->readAll();
	// Both handlers write to the local reply through references, so they must be gone before the
	// function returns. This call without arguments removes them, and the caller may then go on
	// using the socket.
	pSocket->disconnect();
	return reply;
}

// Decodes a chunked body strictly; false on any framing fault.
bool BDechunk(QByteArray wire, QByteArray *pBody)
{
	pBody->clear();
	for (;;)
	{
		const int nLineEnd = wire.indexOf("\r\n");
		if (nLineEnd < 0)
			return false;
		QByteArray sSize = wire.left(nLineEnd);
		// A chunk extension is cut off before the number is parsed: "1F;name=value" becomes "1F",
		// which is 31.
		sSize = sSize.left(sSize.indexOf(';') < 0 ? sSize.size() : sSize.indexOf(';'));
		bool bOk = false;
		const int nSize = sSize.toInt(&bOk, 16);
		if (!bOk || nSize < 0)
			return false;
		wire.remove(0, nLineEnd + 2);
		// The zero chunk ends the body only if exactly the trailer and the blank line follow;
		// bytes after them, such as a second answer, make the result false.
		if (nSize == 0)
			return wire == "X-Checksum: none\r\n\r\n";
		// The two extra bytes are the line end that closes a chunk's data, so a chunk that is
		// shorter or longer than its stated size is rejected here.
		if (wire.size() < nSize + 2 || wire.mid(nSize, 2) != "\r\n")
			return false;
		*pBody += wire.left(nSize);
		wire.remove(0, nSize + 2);
	}
}

HttpTestResource_t BareResource()
{
	// No validators or Accept-Ranges, so whole answers can be written out in the tests.
	HttpTestResource_t resource;
	resource.m_body = k_body;
	resource.m_sAcceptRanges.clear();
	resource.m_bETag = false;
	resource.m_sLastModified.clear();
	return resource;
}

struct WireCase_t
{
	const char *m_szName;
	HttpTestResource_t m_resource;
	QByteArray m_request;
	QByteArray m_expected;
	bool m_bStaysOpen;
	// Body bytes over the whole connection, without chunk framing: two whole answers of 35 bytes
	// count 70, a HEAD or raw answer 0.
	qint64 m_nBodyBytes;
	int m_nRequests;
};

HttpTestResource_t With(std::function<void(HttpTestResource_t &)> fnSet)
{
	HttpTestResource_t resource = BareResource();
	fnSet(resource);
	return resource;
}

const QByteArray k_get = "GET /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const QByteArray k_getKeep = "GET /r HTTP/1.1\r\nHost: x\r\n\r\n";
const QByteArray k_head = "HEAD /r HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const QByteArray k_ok = "HTTP/1.1 200 OK\r\n";
const QByteArray k_chunkedHeader = k_ok + "Transfer-Encoding: chunked\r\n\r\n";
// At 31 bytes a chunk, the 35-byte body splits into 31 (1F in hex) and 4. The extension goes on
// the first size line alone.
const QByteArray k_whole31 =
	k_chunkedHeader + "1F;name=value\r\n" + k_body.left(31) + "\r\n4\r\n" + k_body.mid(31) + "\r\n" + k_lastChunk;
// "ZZ" is no hex number, so these bytes reach the wire only if the server sends them as given
// instead of framing a body.
const QByteArray k_raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n";
} // namespace

TEST(HttpTestServer, AnswersOnTheWire)
{
	// Cut and stall points count body bytes alone, and a chunk's size line goes out before them.
	// With chunks of 31, a point of 33 leaves two bytes of the second chunk, 31 ends right after
	// its "4" line, and 0 right after the first size line. A range is taken before chunking: bytes
	// 2-5 are "cdef", sent as "cde" and "f". An empty body has only the zero line, which then
	// carries the extension. The closed raw case sends two requests, and the second must be
	// neither answered nor recorded.
	const WireCase_t cases[] = {
		{"chunked whole", With([](auto &r) { r.m_nChunkSize = 31; }), k_get, k_whole31, false, 35, 1},
		{"chunked, the body ending on a chunk's end", With([](auto &r) { r.m_nChunkSize = 7; }), k_get,
			k_chunkedHeader + "7;name=value\r\nabcdefg\r\n7\r\nhijklmn\r\n7\r\nopqrstu\r\n7\r\nvwxyz01\r\n7\r\n2345678\r\n" +
				k_lastChunk,
			false, 35, 1},
		{"chunked empty body", With([](auto &r) { r.m_nChunkSize = 31; r.m_body.clear(); }), k_get,
			k_chunkedHeader + "0;name=value\r\nX-Checksum: none\r\n\r\n", false, 0, 1},
		{"chunked range",
			With([](auto &r) { r.m_nChunkSize = 3; }), "GET /r HTTP/1.1\r\nRange: bytes=2-5\r\nConnection: close\r\n\r\n",
			"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 2-5/35\r\nTransfer-Encoding: chunked\r\n\r\n"
			"3;name=value\r\ncde\r\n1\r\nf\r\n" +
				k_lastChunk,
			false, 4, 1},
		{"keep-alive after a chunked answer", With([](auto &r) { r.m_nChunkSize = 31; }), k_getKeep + k_get,
			k_whole31 + k_whole31, false, 70, 2},
		{"cut inside a chunk", With([](auto &r) { r.m_nChunkSize = 31; r.m_nCutAfter = 33; }), k_getKeep,
			k_chunkedHeader + "1F;name=value\r\n" + k_body.left(31) + "\r\n4\r\n" + k_body.mid(31, 2), false, 33, 1},
		{"cut on a chunk's end", With([](auto &r) { r.m_nChunkSize = 31; r.m_nCutAfter = 31; }), k_getKeep,
			k_chunkedHeader + "1F;name=value\r\n" + k_body.left(31) + "\r\n4\r\n", false, 31, 1},
		{"cut before the first byte", With([](auto &r) { r.m_nChunkSize = 31; r.m_nCutAfter = 0; }), k_getKeep,
			k_chunkedHeader + "1F;name=value\r\n", false, 0, 1},
		{"stall inside a chunk", With([](auto &r) { r.m_nChunkSize = 31; r.m_nStallAfter = 33; }), k_get,
			k_chunkedHeader + "1F;name=value\r\n" + k_body.left(31) + "\r\n4\r\n" + k_body.mid(31, 2), true, 33, 1},
		{"HEAD of a chunked body", With([](auto &r) { r.m_nChunkSize = 31; }), k_head, k_chunkedHeader, false, 0, 1},
		{"HEAD of a chunked body with its length", With([](auto &r) { r.m_nChunkSize = 31; r.m_bHeadLength = true; }),
			k_head, k_ok + "Content-Length: 35\r\n\r\n", false, 0, 1},
		{"raw answer to GET, closed, nothing after it",
			With([](auto &r) { r.m_nChunkSize = 31; r.m_rawAnswer = k_raw; }), k_getKeep + k_getKeep, k_raw, false, 0, 1},
		{"raw answer to HEAD", With([](auto &r) { r.m_nStatus = 404; r.m_rawAnswer = k_raw; }), k_head, k_raw, false, 0, 1},
		{"raw answer to GETs only: HEAD answered as usual", With([](auto &r) { r.m_rawAnswer = k_raw; r.m_bRawGetOnly = true; }),
			k_head, k_ok + "Content-Length: 35\r\n\r\n", false, 0, 1},
		{"raw answer to GETs only: the GET", With([](auto &r) { r.m_rawAnswer = k_raw; r.m_bRawGetOnly = true; }), k_get,
			k_raw, false, 0, 1},
		{"absolute-form target", BareResource(), "GET http://example.test:8080/r HTTP/1.1\r\nConnection: close\r\n\r\n",
			k_ok + "Content-Length: 35\r\n\r\n" + k_body, false, 35, 1},
	};
	for (const WireCase_t &c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CHttpTestServer server;
		ASSERT_TRUE(server.BListen());
		server.SetResource("/r", c.m_resource);
		QTcpSocket socket;
		const Reply_t reply = Exchange(&socket, server.Port(), c.m_request, c.m_bStaysOpen ? c.m_expected.size() : -1);
		if (c.m_bStaysOpen)
		{
			// Nothing more comes and the connection stays open.
			RunEventsFor(300);
			EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);
		}
		// Exchange has removed its handlers, so bytes that came during the wait are still in the
		// socket; adding them makes any surplus after a stall fail the comparison.
		EXPECT_EQ(reply.m_bytes + socket.readAll(), c.m_expected);
		EXPECT_EQ(server.BodyBytesSent(), c.m_nBodyBytes);
		EXPECT_EQ(server.Requests().size(), c.m_nRequests);
	}
}

TEST(HttpTestServer, RecordsTargetsAsSentAndPathsAsServed)
{
	struct
	{
		QByteArray m_sTarget;
		QByteArray m_sPath;
		bool m_bServed;
	} const cases[] = {
		{"/c?x=1", "/c?x=1", true},
		{"http://example.test:8080/c?x=1", "/c?x=1", true},
		{"http://[::1]:8080/c?x=1", "/c?x=1", true},
		{"HTTP://user@example.test/c?x=1", "/c?x=1", true},
		{"http://example.test?x=1", "/?x=1", false},
		{"http://example.test", "/", false},
		// Stored under the whole URL: served under it, not under its path.
		{"http://example.test/whole", "http://example.test/whole", true},
	};
	CHttpTestServer server;
	ASSERT_TRUE(server.BListen());
	server.SetResource("/c?x=1", BareResource());
	server.SetResource("http://example.test/whole", BareResource());
	// This 500 is a trap: were the whole URL reduced to its path although a resource is stored
	// under it, the answer would not be the 200 that row expects.
	server.SetResource("/whole", With([](auto &r) { r.m_nStatus = 500; }));
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.m_sTarget.constData());
		// The server is shared by the rows, and the count of one below holds only if earlier
		// requests are forgotten.
		server.ClearRequests();
		QTcpSocket socket;
		const Reply_t reply = Exchange(&socket, server.Port(),
			"GET " + c.m_sTarget + " HTTP/1.1\r\nHost: example.test\r\nProxy-Authorization: Basic dTpw\r\nConnection: close\r\n\r\n");
		ASSERT_EQ(server.Requests().size(), 1);
		const HttpTestRequest_t request = server.Requests().first();
		EXPECT_EQ(request.m_sTarget, c.m_sTarget);
		EXPECT_EQ(request.m_sPath, c.m_sPath);
		EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic dTpw");
		EXPECT_EQ(reply.m_bytes.startsWith(k_ok), c.m_bServed) << reply.m_bytes.left(40).constData();
	}
}

TEST(HttpTestServer, ServesOverTlsWithTheGeneratedCertificate)
{
	QSslCertificate cert;
	QSslKey key;
	ASSERT_TRUE(BMakeTestCertificate(&cert, &key));
	EXPECT_EQ(cert.subjectAlternativeNames().values(QSsl::IpAddressEntry), QStringList{"127.0.0.1"});
	EXPECT_EQ(cert.subjectInfo(QSslCertificate::CommonName), QStringList{"127.0.0.1"});
	const QDateTime now = QDateTime::currentDateTimeUtc();
	EXPECT_LE(cert.effectiveDate(), now.addSecs(-23 * 3600));
	EXPECT_GE(cert.expiryDate(), now.addYears(9));

	CHttpTestServer server;
	ASSERT_TRUE(server.BListenTls(cert, key));
	EXPECT_EQ(server.Url("/big"), QUrl(QStringLiteral("https://127.0.0.1:%1/big").arg(server.Port())));
	// Large enough that the server has to wait for the encrypted bytes to leave.
	HttpTestResource_t resource = BareResource();
	resource.m_body.clear();
	// Running numbers make a lost, doubled or swapped chunk visible in the comparison, as a
	// repeated pattern might not. The loop stops at the first size of at least 3145745 bytes,
	// which makes 32 chunks of up to 100000.
	for (int i = 0; resource.m_body.size() < 3 * 1024 * 1024 + 17; ++i)
		resource.m_body += QByteArray::number(i) + ',';
	resource.m_nChunkSize = 100000;
	server.SetResource("/big", resource);

	// A client that speaks no TLS is dropped without an answer.
	{
		QTcpSocket plain;
		const Reply_t reply = Exchange(&plain, server.Port(), "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
		EXPECT_TRUE(reply.m_bClosed);
		// The server may send TLS bytes such as an alert before it closes, so only HTTP text is
		// ruled out.
		EXPECT_FALSE(reply.m_bytes.contains("HTTP/1.1"));
		EXPECT_TRUE(server.Requests().isEmpty());
	}

	QSslSocket socket;
	QSslConfiguration config = socket.sslConfiguration();
	// The generated certificate replaces the default authorities as the only accepted one. Nothing
	// here ignores errors, so a verification failure ends the handshake.
	config.setCaCertificates({cert});
	config.setPeerVerifyMode(QSslSocket::VerifyPeer);
	socket.setSslConfiguration(config);
	QList<QSslError> listErrors;
	QObject::connect(&socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors),
		[&](const QList<QSslError> &errors) { listErrors += errors; });
	QByteArray received;
	bool bClosed = false;
	QObject::connect(&socket, &QSslSocket::readyRead, [&] { received += socket.readAll(); });
	QObject::connect(&socket, &QSslSocket::disconnected, [&] { bClosed = true; });
	socket.connectToHostEncrypted("127.0.0.1", server.Port());
	socket.write("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
	ASSERT_TRUE(BRunEventsUntil([&] { return bClosed || !listErrors.isEmpty(); }));
	for (const QSslError &error : listErrors)
		ADD_FAILURE() << qPrintable(error.errorString());
	ASSERT_TRUE(received.startsWith(k_chunkedHeader)) << received.left(100).constData();
	QByteArray body;
	EXPECT_TRUE(BDechunk(received.mid(k_chunkedHeader.size()), &body));
	// Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of body.
	EXPECT_TRUE(body == resource.m_body) << body.size() << " of " << resource.m_body.size() << " bytes";
	EXPECT_EQ(server.BodyBytesSent(), resource.m_body.size());
}

// A paced body cannot arrive sooner than its size allows at the rate (less the burst a
// writer may catch up by); a slow machine only makes it later.
TEST(HttpTestServer, PacedBodiesTakeTheirTimeAtTheRate)
{
	constexpr qint64 k_nRate = 1000000;
	constexpr int k_nSize = 400000;
	// Bytes that may go out at once, the larger of the two pacing allowances. Were it 50000, the
	// other 350000 bytes would need at least 350 ms at 1000000 bytes a second.
	const qint64 nBurst = qMax(k_nRate * CHttpTestServer::k_nPaceBurstMs / 1000, CHttpTestServer::k_nPaceQuantum);
	const qint64 nLeastMs = (k_nSize - nBurst) * 1000 / k_nRate;
	for (int nChunkSize : {0, 5000})
	{
		SCOPED_TRACE(nChunkSize);
		CHttpTestServer server;
		server.SetRate(k_nRate);
		ASSERT_TRUE(server.BListen());
		HttpTestResource_t resource = BareResource();
		resource.m_body = QByteArray(k_nSize, 'p');
		resource.m_nChunkSize = nChunkSize;
		server.SetResource("/r", resource);
		QElapsedTimer clock;
		clock.start();
		QTcpSocket socket;
		const Reply_t reply = Exchange(&socket, server.Port(), k_get);
		const qint64 nElapsedMs = clock.elapsed();
		EXPECT_TRUE(reply.m_bClosed);
		EXPECT_EQ(server.BodyBytesSent(), k_nSize);
		EXPECT_TRUE(reply.m_bytes.endsWith(nChunkSize ? k_lastChunk : QByteArray(100, 'p')));
		EXPECT_GE(nElapsedMs, nLeastMs);
	}
}

// A compressing server: gzip only to a client that takes it, the length of what is sent.
TEST(HttpTestServer, CompressesForClientsThatTakeGzip)
{
	struct
	{
		const char *m_szName;
		QByteArray m_sAccept;
		bool m_bGzip;
	} const cases[] = {
		{"no Accept-Encoding", "", false},
		{"identity", "identity", false},
		{"gzip among others", "deflate, GZIP;q=0.5", true},
		{"gzip refused", "gzip;q=0", false},
	};
	// 12 bytes repeated 500 times make 6000, so the size limit below is 600 for the gzip body.
	const QByteArray text = QByteArray("101\n102\n103\n").repeated(500);
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.m_szName);
		CHttpTestServer server;
		ASSERT_TRUE(server.BListen());
		// BareResource would switch off the ETag that the compressed answer is checked for.
		HttpTestResource_t resource;
		resource.m_body = text;
		resource.m_bGzip = true;
		server.SetResource("/r", resource);
		// The range tells the two answers apart: plain text comes as a 206 of 5995 bytes, while
		// the gzip answer ignores the range and is a 200 with the whole text.
		QByteArray request = "GET /r HTTP/1.1\r\nRange: bytes=5-\r\nConnection: close\r\n";
		if (!c.m_sAccept.isEmpty())
			request += "Accept-Encoding: " + c.m_sAccept + "\r\n";
		QTcpSocket socket;
		const Reply_t reply = Exchange(&socket, server.Port(), request + "\r\n");
		const int nHeadEnd = reply.m_bytes.indexOf("\r\n\r\n");
		ASSERT_GT(nHeadEnd, 0);
		// Keeps the line end of the last header, so the searches below, which include it, can
		// match that header too.
		const QByteArray head = reply.m_bytes.left(nHeadEnd + 2);
		const QByteArray body = reply.m_bytes.mid(nHeadEnd + 4);
		EXPECT_TRUE(head.contains("Content-Length: " + QByteArray::number(body.size()) + "\r\n")) << head.constData();
		EXPECT_EQ(head.contains("Content-Encoding: gzip\r\n"), c.m_bGzip);
		if (!c.m_bGzip)
		{
			// A plain answer honours the range.
			EXPECT_TRUE(head.startsWith("HTTP/1.1 206"));
			EXPECT_TRUE(body == text.mid(5));
			continue;
		}
		EXPECT_TRUE(head.startsWith(k_ok));
		EXPECT_TRUE(head.contains("ETag: W/\""));
		EXPECT_LT(body.size(), text.size() / 10);
		// Inflated by zlib itself, as gzip.
		QByteArray inflated(text.size() + 1, Qt::Uninitialized);
		z_stream stream{};
		// 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only; a
		// zlib-wrapped or raw deflate body fails.
		ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
		stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
		stream.avail_in = uInt(body.size());
		stream.next_out = reinterpret_cast<Bytef *>(inflated.data());
		stream.avail_out = uInt(inflated.size());
		// All input is there and the output fits, so one call must reach the end, where zlib has
		// also checked the CRC and length in the gzip trailer.
		EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
		inflated.truncate(int(stream.total_out));
		inflateEnd(&stream);
		EXPECT_TRUE(inflated == text);
	}
}
