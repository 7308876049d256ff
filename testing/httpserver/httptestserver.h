#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. It runs in the event loop
// of the thread that creates it and serves a map of path -> bytes, each path with its own
// knobs for the troubles a client must survive (no ranges, no length, cut or stalled
// transfers, error statuses, latency, chunked bodies, raw hostile answers). Every request is
// recorded. It speaks plain TCP, or TLS after BListenTls, and shares no code with the clients
// it tests. A request in absolute form ("GET http://host/path", as a proxy gets it) is served
// the resource stored under that whole target if there is one, else the one of its path.
// SetRate paces every body the server sends, as a link of that rate would.
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

class QSslCertificate;
class QSslKey;
class CHttpTestConnection;
class CHttpTestTcpServer;

struct HttpTestResource_t
{
	QByteArray m_body;
	// Value of the Accept-Ranges header; empty: no header.
	QByteArray m_sAcceptRanges = "bytes";
	// false: no Content-Length; the body ends when the connection closes.
	bool m_bContentLength = true;
	// With m_bContentLength false: HEAD answers still carry the length (the probe knows a
	// length the transfer does not send).
	bool m_bHeadLength = false;
	// false: a Range header is ignored and the whole body is sent with 200.
	bool m_bHonourRange = true;
	// Nonzero: every request for the path gets this status (404, 500, 301, ...).
	int m_nStatus = 0;
	// Location header of a 3xx answer.
	QByteArray m_sLocation;
	// >= 0: a GET body is cut (connection closed) after this many bytes.
	qint64 m_nCutAfter = -1;
	// >= 0: a GET body stops after this many bytes; the connection stays open and silent.
	qint64 m_nStallAfter = -1;
	// How many GETs the cut or stall applies to; -1: every one.
	int m_nFaultCount = -1;
	// HEAD requests are never answered.
	bool m_bStallHead = false;
	// Wait before answering, in milliseconds.
	int m_nLatencyMs = 0;
	// false: no ETag. The tag is derived from the body, so a changed body gets a new one.
	bool m_bETag = true;
	// Value of the Last-Modified header; empty: no header.
	QByteArray m_sLastModified = "Sat, 01 Jan 2000 00:00:00 GMT";
	// > 0: a GET body (200 or 206) goes out chunked, no Content-Length, in chunks of at most
	// this many bytes. The first size line carries an extension and uppercase hex, and a
	// trailer follows the last chunk, so a client's parser meets both. m_bContentLength
	// plays no part then. Cuts and stalls count body bytes; both land after the size line
	// of the chunk they stop in. HEAD answers say "Transfer-Encoding: chunked" (or give the
	// length with m_bHeadLength).
	int m_nChunkSize = 0;
	// Non-empty: these bytes, after any latency, are the whole answer to any request for the
	// path (the other knobs aside), then the connection closes. For hostile answers a real
	// server would never give.
	QByteArray m_rawAnswer;
	// With m_rawAnswer: HEAD requests are answered as usual, only GETs get the raw bytes.
	bool m_bRawGetOnly = false;
	// A request whose Accept-Encoding names gzip gets the body compressed, as a compressing
	// server sends text: "Content-Encoding: gzip", the compressed length, the whole body
	// (ranges ignored) and a weak ETag; HEAD answers carry the same headers.
	bool m_bGzip = false;
};

struct HttpTestRequest_t
{
	QByteArray m_sMethod;
	// The request target as sent, e.g. "http://example.test:8080/a?b" in absolute form.
	QByteArray m_sTarget;
	// What the resource was looked up by: the path and query, e.g. "/a?b", or the whole
	// absolute target when a resource is stored under it.
	QByteArray m_sPath;
	// Header names in lower case.
	QMap<QByteArray, QByteArray> m_mapHeaders;

	QByteArray Header(const QByteArray &sName) const { return m_mapHeaders.value(sName.toLower()); }
};

class CHttpTestServer : public QObject
{
	Q_OBJECT
public:
	explicit CHttpTestServer(QObject *pParent = nullptr);
	~CHttpTestServer() override;

	// Listens on 127.0.0.1; port 0 picks a free one.
	bool BListen(quint16 nPort = 0);
	// The same on 127.0.0.1 over TLS with this certificate and key; Url() then gives https.
	// A connection whose handshake fails is closed.
	bool BListenTls(const QSslCertificate &cert, const QSslKey &key, quint16 nPort = 0);
	quint16 Port() const;
	QUrl Url(const QString &sPath) const;

	void SetResource(const QString &sPath, const HttpTestResource_t &resource);
	// The stored resource, to change its knobs between requests; null for an unknown path.
	HttpTestResource_t *Resource(const QString &sPath);
	void RemoveResource(const QString &sPath);

	QList<HttpTestRequest_t> Requests() const { return m_listRequests; }
	QList<HttpTestRequest_t> Requests(const QByteArray &sMethod) const;
	void ClearRequests() { m_listRequests.clear(); }
	// Body bytes sent so far, all responses together.
	qint64 BodyBytesSent() const { return m_nBodyBytesSent; }
	// The ETag the path is served with; empty when it has none.
	QByteArray ETag(const QString &sPath);

	// Bodies of all connections together leave at no more than this many bytes a second, as
	// through a link of that rate; 0 (the default) sends as fast as the socket takes them.
	// A writer that was held up catches up by at most k_nPaceBurstMs' worth of bytes.
	void SetRate(qint64 nBytesPerSecond);
	static constexpr qint64 k_nPaceBurstMs = 20;
	// Paced bodies go out in writes of at least this many bytes (less only at a body's end).
	static constexpr qint64 k_nPaceQuantum = 16 * 1024;

private:
	friend class CHttpTestConnection;
	void OnNewConnection();
	// Pacing: how many bytes may be sent now (capped at nWanted), and the milliseconds until
	// nWanted may be.
	qint64 PaceAllowance(qint64 nWanted);
	void PaceSpend(qint64 nBytes) { m_nPaceCredit -= nBytes; }
	int PaceWaitMs(qint64 nWanted) const;

	CHttpTestTcpServer *m_pServer = nullptr;
	bool m_bTls = false;
	QHash<QString, HttpTestResource_t> m_mapResources;
	QHash<QString, int> m_mapGetCount;
	QList<HttpTestRequest_t> m_listRequests;
	qint64 m_nBodyBytesSent = 0;
	// Per path: the body the tag was computed for (shared, not copied) and the tag.
	QHash<QString, QPair<QByteArray, QByteArray>> m_mapETags;
	qint64 m_nRate = 0;
	qint64 m_nPaceCredit = 0;
	qint64 m_nPaceLastNs = 0;
	QElapsedTimer m_paceClock;
};
