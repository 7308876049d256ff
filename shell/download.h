#pragma once
// CDownload fetches one HTTP resource at a time, into a file or into memory.
//
// Into a file it always writes through "<target>.part" beside the target, resumes that
// partial file with a byte range when the server offers ranges, and renames it to the
// target only when the whole resource has arrived and every file operation succeeded.
// A watchdog restarts the download (probe included) when no data has come for 10 s; a
// run of restarts that brings no new byte is capped and then fails with a timeout.
//
// Ownership: the network access manager is the caller's and must outlive this object.
// Threads: everything runs on the thread of the event loop that owns the object.
// Every started download ends in exactly one downloadComplete or downloadFailed, unless
// StopDownload or a new Download abandons it first (then no signal follows).
#include <QBasicTimer>
#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QFile;
class QNetworkAccessManager;

class CDownload : public QObject
{
	Q_OBJECT
public:
	// A status or Content-Range that does not fit the request, or a redirect.
	static constexpr QNetworkReply::NetworkError k_eErrorBadAnswer = QNetworkReply::UnknownContentError;
	// The partial or target file could not be opened, written, deleted or renamed.
	static constexpr QNetworkReply::NetworkError k_eErrorFile = QNetworkReply::UnknownNetworkError;

	static constexpr int k_nWatchdogIntervalMs = 1000;
	static constexpr qint64 k_nStallTimeoutMs = 10000;
	// Stall restarts in a row that bring no new byte before the download fails.
	static constexpr int k_nMaxStallRestarts = 5;
	static constexpr int k_nReadBufferSize = 16384;

	CDownload(QNetworkAccessManager *pNetworkAccessManager, QObject *pParent = nullptr);
	~CDownload() override;

	void Download(const QUrl &url, const QString &sFile);
	void Download(const QUrl &url);
	void StartDownload();
	void StopDownload();

	const QUrl &GetUrl() const { return m_url; }
	// The body of an in-memory download; readable after the end until the next start.
	const QByteArray &GetData() const { return m_data; }
	bool BInProgress() const { return m_pReply != nullptr; }

	// Test seams: a monotonic millisecond clock and the watchdog's tick.
	void SetClockForTest(std::function<qint64()> fnNowMs) { m_fnNowMs = std::move(fnNowMs); }
	void SetWatchdogIntervalForTest(int nMs) { m_nWatchdogIntervalMs = nMs; }

signals:
	void downloadProgress(float flPercentage);
	void downloadComplete();
	void downloadFailed(QNetworkReply::NetworkError eResult);

private slots:
	void readyRead();
	void finishedHead();
	void finished();
	void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
	void error(QNetworkReply::NetworkError code);

protected:
	void timerEvent(QTimerEvent *pEvent) override;

private:
	bool BCheckAnswer();
	bool BFinishFile();
	void Fail(QNetworkReply::NetworkError eResult);
	void Complete();
	void StartWatchdog();
	qint64 BytesReached() const;

	QUrl m_url;
	QString m_sFile;
	QByteArray m_data;
	QNetworkAccessManager *m_pNetworkAccessManager;
	QNetworkRequest m_request;
	QNetworkReply *m_pReply = nullptr;
	QFile *m_pFile = nullptr;
	qint64 m_nContentLength = 0;
	bool m_bAcceptRanges = false;
	qint64 m_nResumeOffset = 0;
	QBasicTimer m_timerWatchdog;
	qint64 m_tLastData = 0;

	// The transfer's status and Content-Range were accepted; its body may be kept.
	bool m_bAnswerChecked = false;
	bool m_bRangeSent = false;
	int m_nStallRestarts = 0;
	qint64 m_nReachedAtLastStall = -1;
	int m_nWatchdogIntervalMs = k_nWatchdogIntervalMs;
	std::function<qint64()> m_fnNowMs;
};
