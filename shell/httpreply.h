#pragma once
// CHttpReply is a QNetworkReply for one HTTP/1.1 HEAD or GET, read and parsed on the thread
// that owns it, straight from its own socket (TLS for https, through the given proxy).
//
// Why not the access manager's own reply: that one reads on a thread of its own and hands
// every piece to the owner's thread, and its read-buffer limit reaches that thread only
// after the request has gone out, so a busy owner thread lets a whole body pile up in
// memory. Here the body is read from the socket only when the owner reads it, and the
// socket holds at most readBufferSize() bytes, so a slow reader slows the sender down.
//
// What it speaks: one request per connection (the connection is closed at the end of the
// answer); bodies framed by Content-Length, by chunks or by the end of the connection; no
// redirects followed and no content coding asked for; status 400 and up ends the reply
// with the access manager's error for it, as soon as the header has arrived. Header blocks,
// header lines and chunk-size lines have size limits; an answer that breaks them, or a
// body cut short of its framing, fails with ProtocolFailure or RemoteHostClosedError.
// The bytes that came before the connection ended are offered (readyRead) before that.
//
// The request goes out from the event loop, so signals can be connected after the
// constructor; every reply ends in exactly one finished(), after errorOccurred() when it
// failed (abort() included). A body ends once the reader has taken all of it.
#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

class QTcpSocket;

class CHttpReply : public QNetworkReply
{
	Q_OBJECT
public:
	// The header block of an answer, and one line of it or of a chunk's framing.
	static constexpr qint64 k_nMaxHeaderBytes = 64 * 1024;
	static constexpr qint64 k_nMaxLineBytes = 8 * 1024;
	// The socket's buffer when the reader sets no read-buffer size.
	static constexpr qint64 k_nDefaultBufferBytes = 64 * 1024;

	// eOperation is HeadOperation or GetOperation. The proxy is used as the access manager
	// would: an HTTP proxy gets absolute request targets for http and a tunnel for https.
	CHttpReply(QNetworkAccessManager::Operation eOperation, const QNetworkRequest &request, const QNetworkProxy &proxy,
		QObject *pParent = nullptr);
	~CHttpReply() override;

	// The proxy a request made now through the access manager would use.
	static QNetworkProxy ProxyOf(const QNetworkAccessManager *pManager);

	void abort() override;
	bool isSequential() const override { return true; }
	qint64 bytesAvailable() const override;
	// Takes effect at once, also before the request goes out.
	void setReadBufferSize(qint64 nSize) override;

protected:
	qint64 readData(char *pData, qint64 nMaxSize) override;
	qint64 writeData(const char *, qint64) override { return -1; }

private:
	enum EState
	{
		k_EStateConnecting,
		k_EStateStatusLine,
		k_EStateHeaders,
		k_EStateBody, // m_nBodyLeft bytes, or up to the end of the connection when -1
		k_EStateChunkSize,
		k_EStateChunkData,
		k_EStateChunkEnd,
		k_EStateTrailers,
		k_EStateDone,
		k_EStateFailed,
	};

	void Start();
	void OnConnected();
	void OnSocketReadyRead();
	void OnSocketError();
	void OnSocketDisconnected();
	void CheckEnd();
	bool BInBody() const;
	qint64 BodyBytesAvailable() const;
	QByteArray HeaderValue(const char *pszName) const;
	bool BReadHeader();
	bool BTakeLine(QByteArray *pLine);
	bool BCountHeaderLine(const QByteArray &line, const char *pszWhat);
	bool BParseStatusLine(const QByteArray &line);
	bool BParseHeaderLine(const QByteArray &line);
	bool BHeaderComplete();
	bool BStepChunkFraming();
	void EmitProgress(bool bForce);
	void Fail(NetworkError eError, const QString &sText);
	void Finish();
	void ScheduleConclude();
	void Conclude();
	void ApplyBufferSize();
	bool BViaProxy() const;

	QNetworkProxy m_proxy;
	QTcpSocket *m_pSocket = nullptr;
	// Written once the connection (and its TLS) stands.
	QByteArray m_requestHead;
	EState m_eState = k_EStateConnecting;
	// Header bytes taken so far, against k_nMaxHeaderBytes.
	qint64 m_nHeaderBytes = 0;
	int m_nStatus = 0;
	QByteArray m_reason;
	QList<QPair<QByteArray, QByteArray>> m_listHeaders;
	// Body bytes still to come when the length is known; -1: up to the end of the connection.
	qint64 m_nBodyLeft = -1;
	qint64 m_nChunkLeft = 0;
	qint64 m_nBodyRead = 0;
	qint64 m_nBodyTotal = -1;
	// The connection ended; what the socket still holds is all there is.
	bool m_bDisconnected = false;
	bool m_bConcludeQueued = false;
	QElapsedTimer m_progressTimer;
};
