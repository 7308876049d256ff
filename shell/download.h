#pragma once
// CDownload fetches one HTTP resource at a time, into a file or into memory.
//
// Into a file it always writes through "<target>.part" beside the target, resumes that
// partial file with a byte range when the server offers ranges, and renames it to the
// target only when the whole resource has arrived and every file operation succeeded.
// The validator (strong ETag, else Last-Modified) of the body a partial file holds is kept
// in "<target>.part.validator"; a partial file is resumed only under that validator, and
// every ranged request carries it in If-Range, so a changed resource starts over instead
// of being spliced. Whenever a length is known (the probe's, the transfer's, a 206's
// total) a body of another length is a failed download, never a complete one, and
// answers whose lengths disagree fail before anything of them is kept.
// A watchdog restarts the download (probe included) when no data has come for 10 s; a
// run of restarts that brings no new byte is capped and then fails with a timeout.
// Bodies in memory are capped at k_nMaxMemoryBody.
//
// Requests go out through the given network access manager, so through its proxy (its own,
// else the application's). Bodies are asked for without content coding: every length
// check is made on the bytes as the server stores them.
// Ownership: the network access manager is the caller's and must outlive this object.
// Threads: everything runs on the thread of the event loop that owns the object.
// Every started download ends in exactly one downloadComplete or downloadFailed, unless
// StopDownload or a new Download abandons it first (then no signal follows). A handler of
// either signal may start the next download at once.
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
	// The body ended at another length than the one announced; the partial file is kept.
	static constexpr QNetworkReply::NetworkError k_eErrorWrongLength = QNetworkReply::ProtocolFailure;
	// A body into memory larger than k_nMaxMemoryBody.
	static constexpr QNetworkReply::NetworkError k_eErrorTooLarge = QNetworkReply::UnknownContentError;

	static constexpr int k_nWatchdogIntervalMs = 1000;
	static constexpr qint64 k_nStallTimeoutMs = 10000;
	// Stall restarts in a row that bring no new byte before the download fails.
	static constexpr int k_nMaxStallRestarts = 5;
	// Bytes the network layer holds for us at most, and the size of each read.
	static constexpr qint64 k_nReadBufferSize = 16384;
	// Bodies without a target file are small texts (a build list is a few kilobytes).
	static constexpr qint64 k_nMaxMemoryBody = 4 * 1024 * 1024;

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
	bool BKeepValidator(const QByteArray &validator);
	bool BHandleUnsatisfiableRange();
	bool BFinishFile();
	bool BRemovePartialFile();
	void Fail(QNetworkReply::NetworkError eResult);
	void Complete();
	void StartWatchdog();
	qint64 BytesReached() const;
	QString PartPath() const { return m_sFile + ".part"; }
	QString ValidatorPath() const { return m_sFile + ".part.validator"; }

	QUrl m_url;
	QString m_sFile;
	QByteArray m_data;
	// Reused for every read of a body.
	QByteArray m_readChunk;
	QNetworkAccessManager *m_pNetworkAccessManager;
	QNetworkRequest m_request;
	QNetworkReply *m_pReply = nullptr;
	QFile *m_pFile = nullptr;
	// The probe's length; -1 when it gave none.
	qint64 m_nContentLength = -1;
	bool m_bAcceptRanges = false;
	// The probe's validator; empty when it gave none usable.
	QByteArray m_validator;
	qint64 m_nResumeOffset = 0;
	// Length of the whole resource as the transfer announced it; -1: unknown.
	qint64 m_nExpectedTotal = -1;
	// A refused range already sent this download back to byte 0 once.
	bool m_bRestartedFromZero = false;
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
