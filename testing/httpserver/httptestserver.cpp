#include "testing/httpserver/httptestserver.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <zlib.h>

#include <cctype>

namespace
{
constexpr qint64 k_nChunk = 64 * 1024;
// Keep the socket's send queue short so a 64 MiB body is never queued whole.
constexpr qint64 k_nQueueLimit = 256 * 1024;

// The first size line of a chunked body carries this extension, which a client must skip.
constexpr char k_szChunkExtension[] = ";name=value";
// The trailer section after the last chunk.
constexpr char k_szTrailers[] = "X-Checksum: none\r\n";

// The path a request target names: an absolute-form target ("http://host:port/p?q", as a
// proxy gets it) loses its scheme and authority; any other target is used as it is.
QByteArray PathOfTarget(const QByteArray &sTarget)
{
	const int nScheme = sTarget.indexOf("://");
	if (sTarget.startsWith('/') || nScheme <= 0)
		return sTarget;
	for (int i = 0; i < nScheme; ++i)
		if (!isalnum(uchar(sTarget[i])) && sTarget[i] != '+' && sTarget[i] != '-' && sTarget[i] != '.')
			return sTarget;
	int nPath = nScheme + 3;
	while (nPath < sTarget.size() && sTarget[nPath] != '/' && sTarget[nPath] != '?')
		++nPath;
	QByteArray sPath = sTarget.mid(nPath);
	return sPath.startsWith('/') ? sPath : "/" + sPath;
}

// Whether an Accept-Encoding value takes gzip: "gzip" among its entries, without q=0.
bool BAcceptsGzip(const QByteArray &sAccept)
{
	for (const QByteArray &entry : sAccept.split(','))
	{
		const QList<QByteArray> parts = entry.split(';');
		if (parts.value(0).trimmed().toLower() != "gzip")
			continue;
		for (int i = 1; i < parts.size(); ++i)
		{
			const QByteArray param = parts[i].trimmed().toLower();
			if (param.startsWith("q=") && param.mid(2).toDouble() == 0.0)
				return false;
		}
		return true;
	}
	return false;
}

// The bytes in the gzip format, or empty when zlib fails.
QByteArray Gzip(const QByteArray &bytes)
{
	z_stream stream{};
	if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
		return QByteArray();
	QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))) + 32, Qt::Uninitialized);
	stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
	stream.avail_in = uInt(bytes.size());
	stream.next_out = reinterpret_cast<Bytef *>(out.data());
	stream.avail_out = uInt(out.size());
	const int nResult = deflate(&stream, Z_FINISH);
	const qint64 nOut = qint64(stream.total_out);
	deflateEnd(&stream);
	if (nResult != Z_STREAM_END)
		return QByteArray();
	out.truncate(int(nOut));
	return out;
}

const char *StatusText(int nStatus)
{
	switch (nStatus)
	{
	case 200: return "OK";
	case 206: return "Partial Content";
	case 301: return "Moved Permanently";
	case 302: return "Found";
	case 400: return "Bad Request";
	case 404: return "Not Found";
	case 416: return "Range Not Satisfiable";
	case 500: return "Internal Server Error";
	default: return "Status";
	}
}
} // namespace

// Accepts plain TCP, or TLS once it has a certificate: each accepted socket is then a
// QSslSocket that starts its server handshake before the connection object sees it.
class CHttpTestTcpServer : public QTcpServer
{
public:
	using QTcpServer::QTcpServer;

	void SetTls(const QSslCertificate &cert, const QSslKey &key)
	{
		m_cert = cert;
		m_key = key;
		m_bTls = true;
	}

protected:
	void incomingConnection(qintptr nDescriptor) override
	{
		if (!m_bTls)
		{
			QTcpServer::incomingConnection(nDescriptor);
			return;
		}
		QSslSocket *pSocket = new QSslSocket(this);
		if (!pSocket->setSocketDescriptor(nDescriptor))
		{
			qWarning("httptestserver: cannot take an accepted socket: %s", qPrintable(pSocket->errorString()));
			delete pSocket;
			return;
		}
		pSocket->setLocalCertificate(m_cert);
		pSocket->setPrivateKey(m_key);
		// The server asks for no client certificate.
		pSocket->setPeerVerifyMode(QSslSocket::VerifyNone);
		pSocket->startServerEncryption();
		addPendingConnection(pSocket);
	}

private:
	bool m_bTls = false;
	QSslCertificate m_cert;
	QSslKey m_key;
};

// One client connection: reads requests one after another and streams each answer.
class CHttpTestConnection : public QObject
{
public:
	CHttpTestConnection(CHttpTestServer *pServer, QTcpSocket *pSocket)
		: QObject(pServer), m_pServer(pServer), m_pSocket(pSocket)
	{
		m_pSocket->setParent(this);
		connect(m_pSocket, &QTcpSocket::readyRead, this, [this] { ParseRequests(); });
		connect(m_pSocket, &QTcpSocket::bytesWritten, this, [this] { Pump(); });
		connect(m_pSocket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
		m_paceTimer.setSingleShot(true);
		m_paceTimer.setTimerType(Qt::PreciseTimer);
		connect(&m_paceTimer, &QTimer::timeout, this, [this] { Pump(); });
		m_pSslSocket = qobject_cast<QSslSocket *>(pSocket);
		if (m_pSslSocket)
		{
			// Over TLS, bytesWritten comes once the bytes are encrypted; the send queue
			// only shrinks when the encrypted bytes leave.
			connect(m_pSslSocket, &QSslSocket::encryptedBytesWritten, this, [this] { Pump(); });
			// A failed handshake ends the connection. The socket is still inside its own
			// signal here, so it is aborted from the event loop.
			connect(m_pSslSocket, &QAbstractSocket::errorOccurred, this, [this] {
				if (!m_pSslSocket->isEncrypted())
					QMetaObject::invokeMethod(m_pSslSocket, [this] { m_pSslSocket->abort(); }, Qt::QueuedConnection);
			});
		}
	}

private:
	void ParseRequests()
	{
		m_input += m_pSocket->readAll();
		// A connection that is closing answers nothing more, even what is already read.
		while (!m_bBusy && !m_bClosing)
		{
			int nEnd = m_input.indexOf("\r\n\r\n");
			if (nEnd < 0)
				return;
			QByteArray head = m_input.left(nEnd);
			m_input.remove(0, nEnd + 4);
			QList<QByteArray> lines = head.split('\n');
			HttpTestRequest_t request;
			QList<QByteArray> first = lines.value(0).trimmed().split(' ');
			request.m_sMethod = first.value(0);
			request.m_sTarget = first.value(1);
			// A resource stored under the whole absolute target is served as it is; otherwise
			// the target's path names it.
			request.m_sPath = m_pServer->Resource(QString::fromUtf8(request.m_sTarget))
				? request.m_sTarget
				: PathOfTarget(request.m_sTarget);
			for (int i = 1; i < lines.size(); ++i)
			{
				int nColon = lines[i].indexOf(':');
				if (nColon > 0)
					request.m_mapHeaders.insert(lines[i].left(nColon).trimmed().toLower(), lines[i].mid(nColon + 1).trimmed());
			}
			m_pServer->m_listRequests.append(request);
			m_bClientCloses = request.Header("connection").toLower() == "close";
			m_bBusy = true;
			const HttpTestResource_t *pResource = m_pServer->Resource(QString::fromUtf8(request.m_sPath));
			int nLatency = pResource ? pResource->m_nLatencyMs : 0;
			if (nLatency > 0)
			{
				QPointer<CHttpTestConnection> self(this);
				QTimer::singleShot(nLatency, this, [self, request] {
					if (self)
						self->Answer(request);
				});
			}
			else
				Answer(request);
		}
	}

	void Answer(const HttpTestRequest_t &request)
	{
		const bool bHead = request.m_sMethod == "HEAD";
		HttpTestResource_t *pResource = m_pServer->Resource(QString::fromUtf8(request.m_sPath));
		if (!pResource)
		{
			SendSimple(404, bHead, {});
			return;
		}
		if (!pResource->m_rawAnswer.isEmpty() && !(bHead && pResource->m_bRawGetOnly))
		{
			m_pSocket->write(pResource->m_rawAnswer);
			ResetBody();
			m_bCut = true; // closes once written
			Pump();
			return;
		}
		if (bHead && pResource->m_bStallHead)
			return; // stays busy and silent
		if (pResource->m_nStatus != 0)
		{
			QByteArray extra;
			if (!pResource->m_sLocation.isEmpty())
				extra = "Location: " + pResource->m_sLocation + "\r\n";
			SendSimple(pResource->m_nStatus, bHead, extra);
			return;
		}

		const bool bGzip = pResource->m_bGzip && BAcceptsGzip(request.Header("accept-encoding"));
		const QByteArray body = bGzip ? Gzip(pResource->m_body) : pResource->m_body; // shared when plain
		const qint64 nSize = body.size();
		QByteArray sETag = m_pServer->ETag(QString::fromUtf8(request.m_sPath));
		if (bGzip && !sETag.isEmpty())
			sETag = "W/" + sETag;
		qint64 nFirst = 0, nLast = nSize - 1;
		int nStatus = 200;
		QByteArray sRange = request.Header("range");
		// If-Range: the range holds only while the validator still names this body; a weak
		// tag never matches. Otherwise the whole body is sent.
		const QByteArray sIfRange = request.Header("if-range");
		const bool bValidatorHolds = sIfRange.isEmpty() ||
			(sIfRange.startsWith('"') ? sIfRange == sETag : sIfRange == pResource->m_sLastModified);
		if (!sRange.isEmpty() && !bGzip && pResource->m_bHonourRange && bValidatorHolds && sRange.startsWith("bytes=") && !sRange.contains(','))
		{
			QList<QByteArray> parts = sRange.mid(6).split('-');
			bool bFirstOk = false, bLastOk = true;
			qint64 nA = parts.value(0).toLongLong(&bFirstOk);
			qint64 nB = parts.value(1).isEmpty() ? qMax(nA, nSize - 1) : parts.value(1).toLongLong(&bLastOk);
			if (parts.size() == 2 && bFirstOk && bLastOk && nA >= 0 && nB >= nA)
			{
				// A first position at or past the end cannot be satisfied.
				if (nA >= nSize)
				{
					SendSimple(416, bHead, "Content-Range: bytes */" + QByteArray::number(nSize) + "\r\n");
					return;
				}
				nFirst = nA;
				nLast = qMin(nB, nSize - 1);
				nStatus = 206;
			}
		}

		QByteArray header = "HTTP/1.1 " + QByteArray::number(nStatus) + " " + StatusText(nStatus) + "\r\n";
		if (!pResource->m_sAcceptRanges.isEmpty())
			header += "Accept-Ranges: " + pResource->m_sAcceptRanges + "\r\n";
		if (!sETag.isEmpty())
			header += "ETag: " + sETag + "\r\n";
		if (!pResource->m_sLastModified.isEmpty())
			header += "Last-Modified: " + pResource->m_sLastModified + "\r\n";
		if (bGzip)
			header += "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
		if (nStatus == 206)
			header += "Content-Range: bytes " + QByteArray::number(nFirst) + "-" + QByteArray::number(nLast) + "/" + QByteArray::number(nSize) + "\r\n";
		const bool bChunked = pResource->m_nChunkSize > 0;
		if (bChunked)
		{
			// The chunks mark the end, so the connection may stay open.
			m_bCloseAfter = m_bClientCloses;
			if (bHead && pResource->m_bHeadLength)
				header += "Content-Length: " + QByteArray::number(nLast - nFirst + 1) + "\r\n";
			else
				header += "Transfer-Encoding: chunked\r\n";
		}
		else
		{
			m_bCloseAfter = !pResource->m_bContentLength || m_bClientCloses;
			if (pResource->m_bContentLength || (bHead && pResource->m_bHeadLength))
				header += "Content-Length: " + QByteArray::number(nLast - nFirst + 1) + "\r\n";
			if (!pResource->m_bContentLength)
				header += "Connection: close\r\n";
		}
		header += "\r\n";
		m_pSocket->write(header);

		ResetBody();
		if (!bHead)
		{
			m_body = body;
			m_nPos = nFirst;
			m_nEnd = nLast + 1;
			m_nLimit = m_nEnd;
			m_nChunkSize = bChunked ? pResource->m_nChunkSize : 0;

			int &nGets = m_pServer->m_mapGetCount[QString::fromUtf8(request.m_sPath)];
			bool bFault = pResource->m_nFaultCount < 0 || nGets < pResource->m_nFaultCount;
			++nGets;
			if (bFault && pResource->m_nCutAfter >= 0 && m_nPos + pResource->m_nCutAfter < m_nEnd)
			{
				m_nLimit = m_nPos + pResource->m_nCutAfter;
				m_bCut = true;
			}
			else if (bFault && pResource->m_nStallAfter >= 0 && m_nPos + pResource->m_nStallAfter < m_nEnd)
			{
				m_nLimit = m_nPos + pResource->m_nStallAfter;
				m_bStall = true;
			}
		}
		Pump();
	}

	void SendSimple(int nStatus, bool bHead, const QByteArray &extra)
	{
		QByteArray body = QByteArray(StatusText(nStatus)) + "\n";
		QByteArray header = "HTTP/1.1 " + QByteArray::number(nStatus) + " " + StatusText(nStatus) + "\r\n" + extra +
			"Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
		m_pSocket->write(bHead ? header : header + body);
		m_bCloseAfter = m_bClientCloses;
		ResetBody();
		Pump();
	}

	// No body to send, no fault pending.
	void ResetBody()
	{
		m_body.clear();
		m_nPos = m_nEnd = m_nLimit = 0;
		m_bCut = false;
		m_bStall = false;
		m_nChunkSize = 0;
		m_nChunkLeft = 0;
		m_bFirstChunkLine = true;
		m_bLastChunkSent = false;
	}

	qint64 QueuedBytes() const
	{
		return m_pSocket->bytesToWrite() + (m_pSslSocket ? m_pSslSocket->encryptedBytesToWrite() : 0);
	}

	// Everything up to the limit is written: the body bytes and, when chunked, the framing
	// around them (the last chunk and trailers at the end; at a cut or stall, the size line
	// of the chunk it stops in).
	bool BAllWritten() const
	{
		if (m_nPos < m_nLimit)
			return false;
		return m_nChunkSize == 0 || m_bLastChunkSent || m_nChunkLeft > 0;
	}

	// Starts the next chunk at m_nPos, or ends the body when m_nPos is its end.
	void WriteChunkLine()
	{
		const qint64 nSize = qMin(qint64(m_nChunkSize), m_nEnd - m_nPos);
		QByteArray line;
		if (!m_bFirstChunkLine)
			line += "\r\n"; // ends the previous chunk's data
		line += QByteArray::number(nSize, 16).toUpper();
		if (m_bFirstChunkLine)
			line += k_szChunkExtension;
		line += "\r\n";
		if (nSize == 0)
		{
			line += k_szTrailers;
			line += "\r\n";
			m_bLastChunkSent = true;
		}
		m_pSocket->write(line);
		m_bFirstChunkLine = false;
		m_nChunkLeft = nSize;
	}

	void Pump()
	{
		if (!m_bBusy)
			return;
		while (!BAllWritten() && QueuedBytes() < k_nQueueLimit)
		{
			if (m_nChunkSize > 0 && m_nChunkLeft == 0)
			{
				WriteChunkLine();
				continue;
			}
			qint64 nChunk = qMin(k_nChunk, m_nLimit - m_nPos);
			if (m_nChunkSize > 0)
				nChunk = qMin(nChunk, m_nChunkLeft);
			if (m_pServer->m_nRate > 0)
			{
				// Small writes only where the piece itself is small: the quantum keeps the
				// pacer from writing a few bytes per wake-up.
				const qint64 nWanted = qMin(nChunk, CHttpTestServer::k_nPaceQuantum);
				const qint64 nAllowed = m_pServer->PaceAllowance(nChunk);
				if (nAllowed < nWanted)
				{
					if (!m_paceTimer.isActive())
						m_paceTimer.start(m_pServer->PaceWaitMs(nWanted));
					return;
				}
				nChunk = nAllowed;
			}
			qint64 nWritten = m_pSocket->write(m_body.constData() + m_nPos, nChunk);
			if (nWritten <= 0)
				return;
			if (m_pServer->m_nRate > 0)
				m_pServer->PaceSpend(nWritten);
			m_nPos += nWritten;
			if (m_nChunkSize > 0)
				m_nChunkLeft -= nWritten;
			m_pServer->m_nBodyBytesSent += nWritten;
		}
		if (!BAllWritten())
			return;
		if (m_bStall)
			return;
		if (m_bCut || m_bCloseAfter)
		{
			m_bBusy = false;
			m_bClosing = true;
			m_pSocket->disconnectFromHost(); // sends what is queued, then closes
			return;
		}
		if (m_nPos >= m_nEnd)
		{
			m_bBusy = false;
			m_body.clear();
			ParseRequests();
		}
	}

	CHttpTestServer *m_pServer;
	QTcpSocket *m_pSocket;
	QSslSocket *m_pSslSocket = nullptr; // the same socket when it speaks TLS
	QByteArray m_input;
	// Wakes a paced body when the server's rate allows its next write.
	QTimer m_paceTimer;
	QByteArray m_body;
	qint64 m_nPos = 0, m_nEnd = 0, m_nLimit = 0;
	bool m_bBusy = false, m_bClientCloses = false, m_bCloseAfter = false, m_bCut = false, m_bStall = false;
	bool m_bClosing = false;
	// Chunked bodies: the chunk size (0: not chunked), body bytes left in the current chunk,
	// whether the next size line is the body's first, whether the last chunk is out.
	int m_nChunkSize = 0;
	qint64 m_nChunkLeft = 0;
	bool m_bFirstChunkLine = true, m_bLastChunkSent = false;
};

CHttpTestServer::CHttpTestServer(QObject *pParent) : QObject(pParent), m_pServer(new CHttpTestTcpServer(this))
{
	connect(m_pServer, &QTcpServer::newConnection, this, &CHttpTestServer::OnNewConnection);
}

CHttpTestServer::~CHttpTestServer() = default;

bool CHttpTestServer::BListen(quint16 nPort)
{
	return m_pServer->listen(QHostAddress::LocalHost, nPort);
}

bool CHttpTestServer::BListenTls(const QSslCertificate &cert, const QSslKey &key, quint16 nPort)
{
	if (m_pServer->isListening())
		return false;
	if (!QSslSocket::supportsSsl() || cert.isNull() || key.isNull())
	{
		qWarning("httptestserver: no TLS (%s)", QSslSocket::supportsSsl() ? "no certificate or key" : "no TLS library");
		return false;
	}
	if (!m_pServer->listen(QHostAddress::LocalHost, nPort))
		return false;
	// Nothing is accepted before the event loop runs, so no connection misses these.
	m_pServer->SetTls(cert, key);
	m_bTls = true;
	return true;
}

quint16 CHttpTestServer::Port() const
{
	return m_pServer->serverPort();
}

QUrl CHttpTestServer::Url(const QString &sPath) const
{
	return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(m_bTls ? "https" : "http").arg(Port()).arg(sPath));
}

void CHttpTestServer::SetResource(const QString &sPath, const HttpTestResource_t &resource)
{
	m_mapResources.insert(sPath, resource);
	m_mapGetCount.remove(sPath);
}

HttpTestResource_t *CHttpTestServer::Resource(const QString &sPath)
{
	auto it = m_mapResources.find(sPath);
	return it == m_mapResources.end() ? nullptr : &it.value();
}

void CHttpTestServer::RemoveResource(const QString &sPath)
{
	m_mapResources.remove(sPath);
	m_mapETags.remove(sPath);
}

QByteArray CHttpTestServer::ETag(const QString &sPath)
{
	const HttpTestResource_t *pResource = Resource(sPath);
	if (!pResource || !pResource->m_bETag)
		return QByteArray();
	QPair<QByteArray, QByteArray> &cached = m_mapETags[sPath];
	// The cached body shares the resource's bytes; any change to them detaches it.
	if (cached.second.isEmpty() || cached.first.constData() != pResource->m_body.constData() ||
		cached.first.size() != pResource->m_body.size())
	{
		cached.first = pResource->m_body;
		cached.second = '"' + QCryptographicHash::hash(pResource->m_body, QCryptographicHash::Md5).toHex() + '"';
	}
	return cached.second;
}

void CHttpTestServer::SetRate(qint64 nBytesPerSecond)
{
	m_nRate = qMax<qint64>(0, nBytesPerSecond);
	m_nPaceCredit = 0;
	m_paceClock.start();
	m_nPaceLastNs = 0;
}

qint64 CHttpTestServer::PaceAllowance(qint64 nWanted)
{
	const qint64 nNowNs = m_paceClock.nsecsElapsed();
	const qint64 nCap = qMax(m_nRate * k_nPaceBurstMs / 1000, k_nPaceQuantum);
	// A second or more refills any bucket; below that the product stays within 64 bits.
	const qint64 nElapsedNs = nNowNs - m_nPaceLastNs;
	const qint64 nAdded = nElapsedNs >= 1000000000 ? nCap : nElapsedNs * m_nRate / 1000000000;
	m_nPaceCredit += nAdded;
	if (m_nPaceCredit >= nCap)
	{
		m_nPaceCredit = nCap;
		m_nPaceLastNs = nNowNs;
	}
	else
	{
		// Only the time the whole bytes stand for is used up, so frequent calls at a low
		// rate still add up.
		m_nPaceLastNs += nAdded * 1000000000 / m_nRate;
	}
	return qBound<qint64>(0, m_nPaceCredit, nWanted);
}

int CHttpTestServer::PaceWaitMs(qint64 nWanted) const
{
	const qint64 nDeficitNs = (nWanted - m_nPaceCredit) * 1000000000 / m_nRate;
	return int(qBound<qint64>(1, (nDeficitNs + 999999) / 1000000, 1000));
}

QList<HttpTestRequest_t> CHttpTestServer::Requests(const QByteArray &sMethod) const
{
	QList<HttpTestRequest_t> list;
	for (const HttpTestRequest_t &request : m_listRequests)
		if (request.m_sMethod == sMethod)
			list.append(request);
	return list;
}

void CHttpTestServer::OnNewConnection()
{
	while (QTcpSocket *pSocket = m_pServer->nextPendingConnection())
		new CHttpTestConnection(this, pSocket);
}
