#include "testing/httpserver/httptestserver.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace
{
constexpr qint64 k_nChunk = 64 * 1024;
// Keep the socket's send queue short so a 64 MiB body is never queued whole.
constexpr qint64 k_nQueueLimit = 256 * 1024;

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
	}

private:
	void ParseRequests()
	{
		m_input += m_pSocket->readAll();
		while (!m_bBusy)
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
			request.m_sPath = first.value(1);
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

		const qint64 nSize = pResource->m_body.size();
		const QByteArray sETag = m_pServer->ETag(QString::fromUtf8(request.m_sPath));
		qint64 nFirst = 0, nLast = nSize - 1;
		int nStatus = 200;
		QByteArray sRange = request.Header("range");
		// If-Range: the range holds only while the validator still names this body; a weak
		// tag never matches. Otherwise the whole body is sent.
		const QByteArray sIfRange = request.Header("if-range");
		const bool bValidatorHolds = sIfRange.isEmpty() ||
			(sIfRange.startsWith('"') ? sIfRange == sETag : sIfRange == pResource->m_sLastModified);
		if (!sRange.isEmpty() && pResource->m_bHonourRange && bValidatorHolds && sRange.startsWith("bytes=") && !sRange.contains(','))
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
		if (nStatus == 206)
			header += "Content-Range: bytes " + QByteArray::number(nFirst) + "-" + QByteArray::number(nLast) + "/" + QByteArray::number(nSize) + "\r\n";
		m_bCloseAfter = !pResource->m_bContentLength || m_bClientCloses;
		if (pResource->m_bContentLength || (bHead && pResource->m_bHeadLength))
			header += "Content-Length: " + QByteArray::number(nLast - nFirst + 1) + "\r\n";
		if (!pResource->m_bContentLength)
			header += "Connection: close\r\n";
		header += "\r\n";
		m_pSocket->write(header);

		m_body = bHead ? QByteArray() : pResource->m_body; // shared, not copied
		m_nPos = bHead ? 0 : nFirst;
		m_nEnd = bHead ? 0 : nLast + 1;
		m_nLimit = m_nEnd;
		m_bCut = false;
		m_bStall = false;
		if (!bHead)
		{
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
		m_body.clear();
		m_nPos = m_nEnd = m_nLimit = 0;
		m_bCut = false;
		Pump();
	}

	void Pump()
	{
		if (!m_bBusy)
			return;
		while (m_nPos < m_nLimit && m_pSocket->bytesToWrite() < k_nQueueLimit)
		{
			qint64 nChunk = qMin(k_nChunk, m_nLimit - m_nPos);
			qint64 nWritten = m_pSocket->write(m_body.constData() + m_nPos, nChunk);
			if (nWritten <= 0)
				return;
			m_nPos += nWritten;
			m_pServer->m_nBodyBytesSent += nWritten;
		}
		if (m_nPos < m_nLimit)
			return;
		if (m_bStall)
			return;
		if (m_bCut || m_bCloseAfter)
		{
			m_bBusy = false;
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
	QByteArray m_input;
	QByteArray m_body;
	qint64 m_nPos = 0, m_nEnd = 0, m_nLimit = 0;
	bool m_bBusy = false, m_bClientCloses = false, m_bCloseAfter = false, m_bCut = false, m_bStall = false;
};

CHttpTestServer::CHttpTestServer(QObject *pParent) : QObject(pParent), m_pServer(new QTcpServer(this))
{
	connect(m_pServer, &QTcpServer::newConnection, this, &CHttpTestServer::OnNewConnection);
}

CHttpTestServer::~CHttpTestServer() = default;

bool CHttpTestServer::BListen(quint16 nPort)
{
	return m_pServer->listen(QHostAddress::LocalHost, nPort);
}

quint16 CHttpTestServer::Port() const
{
	return m_pServer->serverPort();
}

QUrl CHttpTestServer::Url(const QString &sPath) const
{
	return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(Port()).arg(sPath));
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
