/*
 * Carries one GET or HEAD over its own TCP or TLS socket and presents the answer as a
 * QNetworkReply. The constructor queues Start, which builds the request head and connects; once
 * connected the head is written, and arriving bytes drive the status line and header parser. Body
 * bytes stay in the socket until the caller reads, when readData copies them out and steps over
 * chunk framing. m_eState ties this together: socket signals, reads and failures check it before
 * acting. Done and Failed are the end states, reported through a queued Conclude, except that
 * abort reports at once.
 */
#include "shell/httpreply.h"

#include <QDebug>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QSslSocket>
#include <QTcpSocket>

namespace
{
// The access manager's error for a status of 400 and up.
QNetworkReply::NetworkError ErrorOfStatus(int nStatus)
{
	switch (nStatus)
	{
	case 400:
	case 418:
		return QNetworkReply::ProtocolInvalidOperationError;
	case 401:
		return QNetworkReply::AuthenticationRequiredError;
	case 403:
		return QNetworkReply::ContentAccessDenied;
	case 404:
		return QNetworkReply::ContentNotFoundError;
	case 405:
		return QNetworkReply::ContentOperationNotPermittedError;
	case 407:
		return QNetworkReply::ProxyAuthenticationRequiredError;
	case 409:
		return QNetworkReply::ContentConflictError;
	case 410:
		return QNetworkReply::ContentGoneError;
	case 500:
		return QNetworkReply::InternalServerError;
	case 501:
		return QNetworkReply::OperationNotImplementedError;
	case 503:
		return QNetworkReply::ServiceUnavailableError;
	default:
		// 500 has its own case, so 502 or 504 become an unknown server error, while an unlisted
		// 4xx such as 416 becomes UnknownContentError.
		return nStatus > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
	}
}

// Plain http through an HTTP proxy connects the socket straight to the proxy, so the socket
// reports the proxy's refusal or missing host as if it were the target's; bViaProxy restores the
// difference.
QNetworkReply::NetworkError ErrorOfSocket(QAbstractSocket::SocketError eError, bool bViaProxy)
{
	switch (eError)
	{
	case QAbstractSocket::ConnectionRefusedError:
		return bViaProxy ? QNetworkReply::ProxyConnectionRefusedError : QNetworkReply::ConnectionRefusedError;
	case QAbstractSocket::HostNotFoundError:
		return bViaProxy ? QNetworkReply::ProxyNotFoundError : QNetworkReply::HostNotFoundError;
	case QAbstractSocket::RemoteHostClosedError:
		return QNetworkReply::RemoteHostClosedError;
	case QAbstractSocket::SocketTimeoutError:
		return QNetworkReply::TimeoutError;
	case QAbstractSocket::ProxyAuthenticationRequiredError:
		return QNetworkReply::ProxyAuthenticationRequiredError;
	case QAbstractSocket::ProxyConnectionRefusedError:
		return QNetworkReply::ProxyConnectionRefusedError;
	case QAbstractSocket::ProxyConnectionClosedError:
		return QNetworkReply::ProxyConnectionClosedError;
	case QAbstractSocket::ProxyNotFoundError:
		return QNetworkReply::ProxyNotFoundError;
	case QAbstractSocket::ProxyConnectionTimeoutError:
		return QNetworkReply::ProxyTimeoutError;
	case QAbstractSocket::ProxyProtocolError:
		return QNetworkReply::UnknownProxyError;
	case QAbstractSocket::SslHandshakeFailedError:
	case QAbstractSocket::SslInternalError:
	case QAbstractSocket::SslInvalidUserDataError:
		return QNetworkReply::SslHandshakeFailedError;
	default:
		return QNetworkReply::UnknownNetworkError;
	}
}

// A header name is a token; a value may not break the request's lines.
bool BSafeHeader(const QByteArray &name, const QByteArray &value)
{
	if (name.isEmpty())
		return false;
	// Where char is signed, bytes from 0x80 up compare below the space and are refused in a name
	// as well; a value may hold them.
	for (char ch : name)
		if (ch <= ' ' || ch == ':' || ch == 0x7f)
			return false;
	for (char ch : value)
		if (ch == '\r' || ch == '\n' || ch == '\0')
			return false;
	return true;
}

// A whole decimal number that fits in 63 bits; -1 otherwise.
qint64 ParseLength(const QByteArray &text)
{
	const QByteArray digits = text.trimmed();
	// Eighteen digits stay below 10^18, so the loop can't overflow a qint64. Leading zeros count
	// towards the limit, and a sign is no digit: "+5" gives -1.
	if (digits.isEmpty() || digits.size() > 18)
		return -1;
	qint64 nValue = 0;
	for (char ch : digits)
	{
		if (ch < '0' || ch > '9')
			return -1;
		nValue = nValue * 10 + (ch - '0');
	}
	return nValue;
}
} // namespace

CHttpReply::CHttpReply(QNetworkAccessManager::Operation eOperation, const QNetworkRequest &request, const QNetworkProxy &proxy,
	QObject *pParent)
	: QNetworkReply(pParent), m_proxy(proxy)
{
	setRequest(request);
	setUrl(request.url());
	setOperation(eOperation);
	// Unbuffered sends each read straight to readData, so QIODevice holds no read-ahead that the
	// body counts kept here would get wrong.
	QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
	// Start waits for the event loop, so the creator can connect signals and set the read buffer
	// size first; even an unusable URL is then reported by signal.
	QMetaObject::invokeMethod(this, &CHttpReply::Start, Qt::QueuedConnection);
}

CHttpReply::~CHttpReply()
{
	// The socket would otherwise signal into a half-destroyed reply.
	if (m_pSocket)
	{
		m_pSocket->disconnect(this);
		delete m_pSocket;
	}
}

QNetworkProxy CHttpReply::ProxyOf(const QNetworkAccessManager *pManager)
{
	// DefaultProxy means the manager has no proxy of its own, so the application's is taken. An
	// explicit NoProxy is returned as it is and gives a direct connection.
	const QNetworkProxy proxy = pManager->proxy();
	if (proxy.type() != QNetworkProxy::DefaultProxy)
		return proxy;
	return QNetworkProxy::applicationProxy();
}

void CHttpReply::Start()
{
	if (m_eState != k_EStateConnecting)
		return; // aborted before it began
	const QUrl target = url();
	const QString sScheme = target.scheme().toLower();
	const bool bTls = sScheme == "https";
	if (sScheme != "http" && !bTls)
	{
		Fail(ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(target.scheme()));
		return;
	}
	const QString sHost = target.host(QUrl::FullyEncoded);
	if (sHost.isEmpty())
	{
		Fail(HostNotFoundError, QStringLiteral("No host in %1").arg(target.toString()));
		return;
	}
	const quint16 nPort = quint16(target.port(bTls ? 443 : 80));

	QByteArray method = operation() == QNetworkAccessManager::HeadOperation ? "HEAD" : "GET";
	// QUrl returns an IPv6 host without brackets; they are put back so that its colons can't run
	// into the one before the port.
	QByteArray hostHeader = (sHost.contains(':') ? "[" + sHost.toLatin1() + "]" : sHost.toLatin1());
	if (target.port() >= 0 && target.port() != (bTls ? 443 : 80))
		hostHeader += ":" + QByteArray::number(target.port());

	// Plain http through an HTTP proxy asks the proxy for the whole URL; https tunnels.
	const bool bHttpProxy = m_proxy.type() == QNetworkProxy::HttpProxy || m_proxy.type() == QNetworkProxy::HttpCachingProxy;
	const bool bAbsoluteTarget = bHttpProxy && !bTls;
	QByteArray requestTarget;
	if (bAbsoluteTarget)
		requestTarget = target.toEncoded(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
	else
	{
		// Path "/a" with query "b=1" is asked for as "/a?b=1", an empty path with that query as
		// "/?b=1". The fragment is not sent.
		requestTarget = target.path(QUrl::FullyEncoded).toLatin1();
		if (requestTarget.isEmpty())
			requestTarget = "/";
		if (target.hasQuery())
			requestTarget += "?" + target.query(QUrl::FullyEncoded).toLatin1();
	}
	QByteArray head = method + " " + requestTarget + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
	const QNetworkRequest &req = request();
	for (const QByteArray &name : req.rawHeaderList())
	{
		const QByteArray value = req.rawHeader(name);
		// A header that fails the test ends the whole request before a socket exists. Its name
		// goes into the message as hex because it may hold control characters.
		if (!BSafeHeader(name, value))
		{
			Fail(ProtocolInvalidOperationError, QStringLiteral("Header %1 can't be sent").arg(QString::fromLatin1(name.toHex())));
			return;
		}
		if (name.compare("Host", Qt::CaseInsensitive) != 0)
			head += name + ": " + value + "\r\n";
	}
	// Here the proxy itself reads the head. Through a tunnel the head reaches the target server,
	// so the credentials travel in the QNetworkProxy given to the socket instead.
	if (bAbsoluteTarget && !m_proxy.user().isEmpty())
		head += "Proxy-Authorization: Basic " + (m_proxy.user() + ":" + m_proxy.password()).toUtf8().toBase64() + "\r\n";
	head += "\r\n";

	if (bTls)
	{
		auto *pSsl = new QSslSocket(this);
		pSsl->setSslConfiguration(req.sslConfiguration());
		m_pSocket = pSsl;
		// connected comes before the TLS handshake and encrypted after it, so the request head
		// waits for the latter.
		connect(pSsl, &QSslSocket::encrypted, this, &CHttpReply::OnConnected);
	}
	else
	{
		m_pSocket = new QTcpSocket(this);
		connect(m_pSocket, &QTcpSocket::connected, this, &CHttpReply::OnConnected);
	}
	// With an absolute target the proxy is the socket's direct peer, so the socket needs no proxy
	// to reach it. NoProxy also keeps a direct connection from picking up the application's proxy.
	if (bAbsoluteTarget || !BViaProxy())
		m_pSocket->setProxy(QNetworkProxy::NoProxy);
	else
	{
		QNetworkProxy tunnel = m_proxy;
		// Qt gives HttpCachingProxy no tunnelling; HttpProxy tunnels with CONNECT, using the same
		// host and credentials.
		if (tunnel.type() == QNetworkProxy::HttpCachingProxy)
			tunnel.setType(QNetworkProxy::HttpProxy);
		m_pSocket->setProxy(tunnel);
	}
	connect(m_pSocket, &QTcpSocket::readyRead, this, &CHttpReply::OnSocketReadyRead);
	connect(m_pSocket, &QTcpSocket::errorOccurred, this, &CHttpReply::OnSocketError);
	connect(m_pSocket, &QTcpSocket::disconnected, this, &CHttpReply::OnSocketDisconnected);
	ApplyBufferSize();
	m_requestHead = head;
	if (bTls)
		static_cast<QSslSocket *>(m_pSocket)->connectToHostEncrypted(sHost, nPort);
	else if (bAbsoluteTarget)
		m_pSocket->connectToHost(m_proxy.hostName(), m_proxy.port());
	else
		m_pSocket->connectToHost(sHost, nPort);
}

void CHttpReply::ApplyBufferSize()
{
	if (!m_pSocket)
		return;
	// A whole line must fit, or the header could never be parsed.
	const qint64 nSize = readBufferSize() > 0 ? readBufferSize() : k_nDefaultBufferBytes;
	// Twice the line limit lets the socket hold more than one limit's worth of bytes, which is how
	// BTakeLine recognises an overlong line. With less, the socket would stop reading and neither
	// a line nor a failure would come. The size set can therefore exceed what the caller asked
	// for.
	m_pSocket->setReadBufferSize(qMax(nSize, 2 * k_nMaxLineBytes));
}

bool CHttpReply::BViaProxy() const
{
	return m_proxy.type() != QNetworkProxy::NoProxy && m_proxy.type() != QNetworkProxy::DefaultProxy;
}

void CHttpReply::setReadBufferSize(qint64 nSize)
{
	// The base stores the size and ApplyBufferSize reads it back, hence the order. Before Start
	// there is no socket yet, and Start applies the stored value.
	QNetworkReply::setReadBufferSize(nSize);
	ApplyBufferSize();
}

void CHttpReply::OnConnected()
{
	if (m_eState != k_EStateConnecting)
		return;
	// The state moves on with the write, since OnSocketReadyRead ignores data while connecting.
	m_eState = k_EStateStatusLine;
	m_pSocket->write(m_requestHead);
	m_requestHead.clear();
}

void CHttpReply::OnSocketReadyRead()
{
	if (m_eState == k_EStateConnecting)
		return;
	if (m_eState == k_EStateStatusLine || m_eState == k_EStateHeaders)
	{
		if (!BReadHeader())
			return;
	}
	// The header and the first body bytes can arrive together, so the body is announced in the
	// same call.
	if (BInBody() && BodyBytesAvailable() > 0)
	{
		emit readyRead();
		EmitProgress(false);
	}
	// The state is looked at afresh: a readyRead handler may have read the body to its end, and an
	// answer without a body is done as soon as its header is.
	if (m_eState == k_EStateDone)
		ScheduleConclude();
}

void CHttpReply::OnSocketError()
{
	const QAbstractSocket::SocketError eError = m_pSocket->error();
	// The end of the connection is judged by what it ended.
	if (eError == QAbstractSocket::RemoteHostClosedError)
		return;
	if (m_eState == k_EStateDone || m_eState == k_EStateFailed)
		return;
	Fail(ErrorOfSocket(eError, BViaProxy()), m_pSocket->errorString());
}

void CHttpReply::OnSocketDisconnected()
{
	// Set before readyRead goes out, because a handler that reads ends up in CheckEnd, which does
	// nothing without this flag.
	m_bDisconnected = true;
	if (m_eState == k_EStateDone || m_eState == k_EStateFailed)
		return;
	if (m_eState == k_EStateStatusLine || m_eState == k_EStateHeaders)
		BReadHeader();
	if (BInBody() && BodyBytesAvailable() > 0)
		emit readyRead();
	CheckEnd();
}

// After the connection ended and its bytes were read: a body that runs to the end of the
// connection is whole, anything else was cut.
void CHttpReply::CheckEnd()
{
	// Reached on disconnection and again after a read that leaves the body unfinished, so the
	// verdict can wait until the reader has emptied the socket.
	if (!m_bDisconnected || m_eState == k_EStateDone || m_eState == k_EStateFailed)
		return;
	if (m_pSocket && m_pSocket->bytesAvailable() > 0 && BInBody())
		return; // the reader has not taken it all yet
	if (m_eState == k_EStateBody && m_nBodyLeft < 0)
	{
		m_eState = k_EStateDone;
		ScheduleConclude();
		return;
	}
	// With a Content-Length of 100 and 60 bytes read, 40 are still owed and the answer fails here.
	Fail(RemoteHostClosedError, BInBody() ? QStringLiteral("Connection closed after %1 bytes of the answer's body").arg(m_nBodyRead)
										  : QStringLiteral("Connection closed before the answer's header ended"));
}

bool CHttpReply::BInBody() const
{
	// Depends on the enumerators' order: the three chunk states must lie between k_EStateBody and
	// k_EStateTrailers.
	return m_eState >= k_EStateBody && m_eState <= k_EStateTrailers;
}

qint64 CHttpReply::BodyBytesAvailable() const
{
	if (!m_pSocket)
		return 0;
	const qint64 nSocket = m_pSocket->bytesAvailable();
	// Bytes past the announced length are not counted: with 40 left and 55 in the socket this
	// gives 40.
	if (m_eState == k_EStateBody)
		return m_nBodyLeft >= 0 ? qMin(nSocket, m_nBodyLeft) : nSocket;
	if (m_eState == k_EStateChunkData)
		return qMin(nSocket, m_nChunkLeft);
	// Framing may hide body bytes behind it: worth a read when anything is there.
	return BInBody() ? nSocket : 0;
}

qint64 CHttpReply::bytesAvailable() const
{
	// Between chunks the count includes framing, so a positive result doesn't promise that a read
	// yields a byte.
	return QNetworkReply::bytesAvailable() + BodyBytesAvailable();
}

// One line without its line end; false while none is complete (or on a failure).
bool CHttpReply::BTakeLine(QByteArray *pLine)
{
	// The false result alone doesn't tell waiting from failure; m_eState does.
	if (!m_pSocket->canReadLine())
	{
		if (m_pSocket->bytesAvailable() > k_nMaxLineBytes)
			Fail(ProtocolFailure, QStringLiteral("Answer line longer than %1 bytes").arg(k_nMaxLineBytes));
		return false;
	}
	// The two extra bytes leave room for the line end. A piece without '\n' was cut off by this
	// bound.
	QByteArray line = m_pSocket->readLine(k_nMaxLineBytes + 2);
	if (!line.endsWith('\n'))
	{
		Fail(ProtocolFailure, QStringLiteral("Answer line longer than %1 bytes").arg(k_nMaxLineBytes));
		return false;
	}
	line.chop(line.endsWith("\r\n") ? 2 : 1);
	*pLine = line;
	return true;
}

// Reads status line and header lines as far as they have arrived; true once the header
// is complete and the state says how the body comes.
bool CHttpReply::BReadHeader()
{
	QByteArray line;
	// Progress is kept in members, so a header that arrives in pieces continues at the next call.
	// An interim answer puts the state back to the status line, and the loop goes on with the
	// answer after it.
	while ((m_eState == k_EStateStatusLine || m_eState == k_EStateHeaders) && BTakeLine(&line))
	{
		if (!BCountHeaderLine(line, "header"))
			return false;
		if (m_eState == k_EStateStatusLine)
		{
			if (!BParseStatusLine(line))
				return false;
		}
		else if (line.isEmpty())
		{
			if (!BHeaderComplete())
				return false;
		}
		else if (!BParseHeaderLine(line))
			return false;
	}
	return m_eState != k_EStateStatusLine && m_eState != k_EStateHeaders && m_eState != k_EStateFailed;
}

// Header and trailers share one limit; false once a line takes them past it.
bool CHttpReply::BCountHeaderLine(const QByteArray &line, const char *pszWhat)
{
	// The 2 stands for the line end. The count isn't reset after an interim answer, so a run of
	// them shares the limit.
	m_nHeaderBytes += line.size() + 2;
	if (m_nHeaderBytes <= k_nMaxHeaderBytes)
		return true;
	Fail(ProtocolFailure, QStringLiteral("Answer %1 longer than %2 bytes").arg(QLatin1String(pszWhat)).arg(k_nMaxHeaderBytes));
	return false;
}

bool CHttpReply::BParseStatusLine(const QByteArray &line)
{
	// "HTTP/1.x NNN reason"
	const bool bVersion = line.startsWith("HTTP/1.0 ") || line.startsWith("HTTP/1.1 ");
	int nStatus = -1;
	// In "HTTP/1.1 200 OK" the version and its space take 9 bytes, the status sits at 9 to 11 and
	// the reason starts at 13. A 12-byte line has no reason, and mid(13) is then empty.
	if (bVersion && line.size() >= 12 && (line.size() == 12 || line[12] == ' '))
	{
		bool bOk = false;
		nStatus = line.mid(9, 3).toInt(&bOk);
		if (!bOk || nStatus < 100 || nStatus > 999)
			nStatus = -1;
	}
	if (nStatus < 0)
	{
		Fail(ProtocolFailure, QStringLiteral("Invalid status line %1").arg(QString::fromLatin1(line.left(64).toHex())));
		return false;
	}
	m_nStatus = nStatus;
	m_reason = line.mid(13);
	// Headers of an interim answer must not leak into the final one.
	m_listHeaders.clear();
	m_eState = k_EStateHeaders;
	return true;
}

bool CHttpReply::BParseHeaderLine(const QByteArray &line)
{
	const int nColon = line.indexOf(':');
	// Folded lines are obsolete and would smuggle text into the previous header.
	if (nColon <= 0 || line[0] == ' ' || line[0] == '\t')
	{
		Fail(ProtocolFailure, QStringLiteral("Invalid header line %1").arg(QString::fromLatin1(line.left(64).toHex())));
		return false;
	}
	const QByteArray name = line.left(nColon).trimmed();
	const QByteArray value = line.mid(nColon + 1).trimmed();
	for (auto &header : m_listHeaders)
	{
		if (header.first.compare(name, Qt::CaseInsensitive) == 0)
		{
			// Repeats join the first one's value, so two Content-Length lines of 5 become "5, 5"
			// for BHeaderComplete to compare.
			header.second += ", " + value;
			return true;
		}
	}
	m_listHeaders.append({name, value});
	return true;
}

QByteArray CHttpReply::HeaderValue(const char *pszName) const
{
	for (const auto &header : m_listHeaders)
		if (header.first.compare(pszName, Qt::CaseInsensitive) == 0)
			return header.second;
	return QByteArray();
}

bool CHttpReply::BHeaderComplete()
{
	// Interim answers are skipped; switching protocols was never asked for.
	if (m_nStatus >= 100 && m_nStatus < 200 && m_nStatus != 101)
	{
		m_eState = k_EStateStatusLine;
		return true;
	}
	if (m_nStatus < 200)
	{
		Fail(ProtocolFailure, QStringLiteral("Unexpected status %1").arg(m_nStatus));
		return false;
	}

	// How the body is framed.
	const QByteArray transferEncoding = HeaderValue("Transfer-Encoding").toLower();
	const QByteArray contentLength = HeaderValue("Content-Length");
	bool bChunked = false;
	// -1 stands for a body that runs until the connection closes, and remains when neither chunks
	// nor a length frame it. Transfer-Encoding, when present, wins over Content-Length.
	m_nBodyLeft = -1;
	if (!transferEncoding.isEmpty())
		bChunked = transferEncoding.split(',').last().trimmed() == "chunked";
	else if (!contentLength.isEmpty())
	{
		// Repeated lengths arrive joined: they must all agree.
		const QList<QByteArray> values = contentLength.split(',');
		// "5, 5" gives 5. "5, 6" fails, and so does "5," because its empty last part has no
		// digits.
		for (const QByteArray &value : values)
		{
			const qint64 nLength = ParseLength(value);
			if (nLength < 0 || (m_nBodyLeft >= 0 && nLength != m_nBodyLeft))
			{
				Fail(ProtocolFailure, QStringLiteral("Invalid Content-Length %1").arg(QString::fromLatin1(contentLength.left(64).toHex())));
				return false;
			}
			m_nBodyLeft = nLength;
		}
	}

	// Status and headers are published before a status of 400 or more fails the reply, so an error
	// handler can still read them; CDownload relies on that in its reply to interpret a 416's
	// Content-Range.
	setAttribute(QNetworkRequest::HttpStatusCodeAttribute, m_nStatus);
	setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(m_reason));
	for (const auto &header : m_listHeaders)
	{
		// A length beside chunks does not describe the body.
		if (bChunked && header.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
			continue;
		setRawHeader(header.first, header.second);
	}
	emit metaDataChanged();
	// A metaDataChanged handler may have aborted the reply; going on would overwrite the failed
	// state and revive it.
	if (m_eState == k_EStateFailed)
		return false;

	if (m_nStatus >= 400)
	{
		Fail(ErrorOfStatus(m_nStatus),
			QStringLiteral("Error transferring %1 - server replied: %2").arg(url().toString(), QString::fromLatin1(m_reason)));
		return false;
	}
	// These answers carry no body even when Content-Length names one, as it may for HEAD. A zero
	// length must end here too, because no body bytes will arrive to prompt a read that would
	// notice the end.
	const bool bNoBody = operation() == QNetworkAccessManager::HeadOperation || m_nStatus == 204 || m_nStatus == 304;
	if (bNoBody || (!bChunked && m_nBodyLeft == 0))
		m_eState = k_EStateDone;
	else if (bChunked)
		m_eState = k_EStateChunkSize;
	else
	{
		// Stays -1 for a body without a length, which progress listeners see as an unknown total.
		m_nBodyTotal = m_nBodyLeft;
		m_eState = k_EStateBody;
	}
	return true;
}

qint64 CHttpReply::readData(char *pData, qint64 nMaxSize)
{
	// QIODevice takes 0 as nothing yet and -1 as no more to come.
	if (!BInBody())
		return m_eState == k_EStateDone || m_eState == k_EStateFailed ? -1 : 0;
	qint64 nTotal = 0;
	// One call can cross chunk borders: chunks "hello" and "abc" reach a large enough buffer as
	// "helloabc".
	while (nTotal < nMaxSize && BInBody())
	{
		if (m_eState == k_EStateBody || m_eState == k_EStateChunkData)
		{
			// Bound once per round, before the state can change below. A negative count means no
			// limit and is left untouched.
			qint64 &nLeft = m_eState == k_EStateBody ? m_nBodyLeft : m_nChunkLeft;
			const qint64 nWant = nLeft >= 0 ? qMin(nMaxSize - nTotal, nLeft) : nMaxSize - nTotal;
			const qint64 nRead = nWant > 0 ? m_pSocket->read(pData + nTotal, nWant) : 0;
			if (nRead < 0)
				break;
			nTotal += nRead;
			if (nLeft >= 0)
				nLeft -= nRead;
			// A finished body is done, but a finished chunk still owes its line end. No bytes
			// while some are owed means the socket is dry; without the break the loop would spin.
			if (nLeft == 0)
				m_eState = m_eState == k_EStateBody ? k_EStateDone : k_EStateChunkEnd;
			else if (nRead == 0)
				break;
		}
		else if (!BStepChunkFraming())
			break;
	}
	// Counted before CheckEnd, whose failure text quotes the number.
	m_nBodyRead += nTotal;
	if (m_eState == k_EStateDone)
		ScheduleConclude();
	else
		CheckEnd();
	return nTotal;
}

// One line of chunk framing: a size, the end of a chunk's data, or a trailer.
bool CHttpReply::BStepChunkFraming()
{
	// The cycle is size, data, end of data, then the next size; size 0 leads to the trailers, and
	// their empty line to done. readData handles the data itself.
	QByteArray line;
	if (!BTakeLine(&line))
		return false;
	if (m_eState == k_EStateChunkEnd)
	{
		if (!line.isEmpty())
		{
			Fail(ProtocolFailure, QStringLiteral("Chunk of more bytes than its size"));
			return false;
		}
		m_eState = k_EStateChunkSize;
		return true;
	}
	if (m_eState == k_EStateTrailers)
	{
		// Trailers are counted and dropped; they don't join the reply's headers.
		if (!BCountHeaderLine(line, "trailers"))
			return false;
		if (line.isEmpty())
			m_eState = k_EStateDone;
		return true;
	}
	// "<hex size>[;extensions]"
	const int nSemicolon = line.indexOf(';');
	const QByteArray hex = (nSemicolon >= 0 ? line.left(nSemicolon) : line).trimmed();
	// Fifteen hex digits are 60 bits, so an accepted size fits a qint64. "1A;x=y" gives 26.
	bool bOk = !hex.isEmpty() && hex.size() <= 15;
	qint64 nSize = 0;
	for (char ch : hex)
	{
		const int nDigit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
		bOk = bOk && nDigit >= 0;
		nSize = nSize * 16 + qMax(nDigit, 0);
	}
	if (!bOk)
	{
		Fail(ProtocolFailure, QStringLiteral("Invalid chunk size line %1").arg(QString::fromLatin1(line.left(64).toHex())));
		return false;
	}
	if (nSize == 0)
		m_eState = k_EStateTrailers;
	else
	{
		m_nChunkLeft = nSize;
		m_eState = k_EStateChunkData;
	}
	return true;
}

void CHttpReply::EmitProgress(bool bForce)
{
	// Progress goes out at most every 100 ms unless forced. Conclude forces the last one, so
	// listeners get the final count.
	if (!bForce && m_progressTimer.isValid() && m_progressTimer.elapsed() < 100)
		return;
	m_progressTimer.start();
	emit downloadProgress(m_nBodyRead, m_nBodyTotal);
}

// Failures are reported from the event loop, never from inside a read.
void CHttpReply::Fail(NetworkError eError, const QString &sText)
{
	// The first outcome stands: a later failure can't replace it or spoil a whole answer.
	if (m_eState == k_EStateDone || m_eState == k_EStateFailed)
		return;
	m_eState = k_EStateFailed;
	setError(eError, sText);
	ScheduleConclude();
}

void CHttpReply::ScheduleConclude()
{
	// Several reads and socket signals may ask for the end; one queued call is enough.
	if (m_bConcludeQueued || isFinished())
		return;
	m_bConcludeQueued = true;
	QMetaObject::invokeMethod(this, &CHttpReply::Conclude, Qt::QueuedConnection);
}

void CHttpReply::Conclude()
{
	m_bConcludeQueued = false;
	if (isFinished())
		return;
	if (m_eState == k_EStateFailed)
	{
		emit errorOccurred(error());
	}
	else if (m_eState == k_EStateDone)
		EmitProgress(true);
	else
		return;
	// An errorOccurred handler may have called abort, which finishes the reply itself; Finish then
	// returns at once.
	Finish();
}

void CHttpReply::Finish()
{
	if (isFinished())
		return;
	// The state is already done or failed here, so a disconnected signal raised by aborting the
	// socket is ignored.
	setFinished(true);
	// What a cut connection left stays readable; a live one is not read any further.
	if (m_pSocket && m_pSocket->state() != QAbstractSocket::UnconnectedState)
		m_pSocket->abort();
	emit finished();
}

void CHttpReply::abort()
{
	if (isFinished())
		return;
	// Set before the socket is aborted, whose disconnected signal would otherwise be judged as a
	// cut connection. A Start still queued sees it too and does nothing.
	m_eState = k_EStateFailed;
	if (m_pSocket)
		m_pSocket->abort();
	setError(OperationCanceledError, QStringLiteral("Operation canceled"));
	// Unlike Fail, this signals before returning to the caller. A Conclude still in the queue then
	// finds the reply finished and leaves it alone.
	emit errorOccurred(OperationCanceledError);
	Finish();
}
