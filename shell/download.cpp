#include "shell/download.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimerEvent>

static qint64 MonotonicNowMs()
{
	static const QElapsedTimer s_clock = [] {
		QElapsedTimer clock;
		clock.start();
		return clock;
	}();
	return s_clock.elapsed();
}

CDownload::CDownload(QNetworkAccessManager *pNetworkAccessManager, QObject *pParent)
	: QObject(pParent), m_pNetworkAccessManager(pNetworkAccessManager), m_fnNowMs(&MonotonicNowMs)
{
}

CDownload::~CDownload()
{
	StopDownload();
}

void CDownload::Download(const QUrl &url, const QString &sFile)
{
	m_url = url;
	m_sFile = sFile;
	m_nStallRestarts = 0;
	m_nReachedAtLastStall = -1;
	StartDownload();
}

void CDownload::Download(const QUrl &url)
{
	Download(url, QString());
}

void CDownload::StartDownload()
{
	StopDownload();
	qDebug() << "Starting download" << m_url.toString();

	m_data.clear();
	m_nResumeOffset = 0;
	m_nContentLength = 0;
	m_bAcceptRanges = false;
	m_bAnswerChecked = false;
	m_bRangeSent = false;
	m_request = QNetworkRequest(m_url);

	m_pReply = m_pNetworkAccessManager->head(m_request);
	connect(m_pReply, &QNetworkReply::finished, this, &CDownload::finishedHead);
	connect(m_pReply, &QNetworkReply::errorOccurred, this, &CDownload::error);
	// The probe is watched too: a server that accepts it and never answers must not
	// hold the download for ever.
	StartWatchdog();
}

void CDownload::StopDownload()
{
	if (!m_pReply)
		return;
	disconnect(m_pReply, nullptr, this, nullptr);
	if (m_pFile)
	{
		m_pFile->close();
		delete m_pFile;
		m_pFile = nullptr;
	}
	m_pReply->abort();
	m_pReply->deleteLater();
	m_pReply = nullptr;
	m_timerWatchdog.stop();
}

void CDownload::StartWatchdog()
{
	m_tLastData = m_fnNowMs();
	m_timerWatchdog.start(m_nWatchdogIntervalMs, this);
}

void CDownload::finishedHead()
{
	if (m_pReply->error() != QNetworkReply::NoError)
	{
		error(m_pReply->error());
		return;
	}
	// Redirects and other non-success answers arrive without a network error.
	const int nStatus = m_pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	if (nStatus < 200 || nStatus > 299)
	{
		qWarning() << "Download" << m_url.toString() << "probe answered with status" << nStatus;
		Fail(k_eErrorBadAnswer);
		return;
	}

	m_bAcceptRanges = m_pReply->hasRawHeader("Accept-Ranges") &&
		QString::fromLatin1(m_pReply->rawHeader("Accept-Ranges")).trimmed().compare("bytes", Qt::CaseInsensitive) == 0;
	bool bLengthOk = false;
	m_nContentLength = m_pReply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&bLengthOk);
	if (!bLengthOk || m_nContentLength < 0)
		m_nContentLength = 0;

	if (!m_sFile.isEmpty())
	{
		const QString sPart = m_sFile + ".part";
		QFileInfo partInfo(sPart);
		const bool bPartExists = partInfo.exists() || partInfo.isSymLink();
		qint64 nPartSize = bPartExists ? partInfo.size() : 0;
		// A partial file longer than the resource cannot be a prefix of it.
		const bool bStartOver = !m_bAcceptRanges || (m_nContentLength > 0 && nPartSize > m_nContentLength);
		if (bPartExists && bStartOver)
		{
			if (!QFile::remove(sPart))
			{
				qWarning() << "Download" << m_url.toString() << "couldn't delete" << sPart;
				Fail(k_eErrorFile);
				return;
			}
			nPartSize = 0;
		}
		m_pFile = new QFile(sPart);
		if (!m_pFile->open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered))
		{
			qWarning() << "Download" << m_url.toString() << "couldn't open" << sPart << m_pFile->errorString();
			Fail(k_eErrorFile);
			return;
		}
		m_nResumeOffset = nPartSize;
		// Already whole: a range starting at the end would only be refused.
		if (m_bAcceptRanges && m_nContentLength > 0 && m_nResumeOffset == m_nContentLength)
		{
			emit downloadProgress(100.0f);
			Complete();
			return;
		}
	}

	m_request.setRawHeader("Connection", "Keep-Alive");
	if (m_bAcceptRanges)
	{
		QByteArray range = "bytes=" + QByteArray::number(m_nResumeOffset) + "-";
		// The length itself, not length - 1: a last position past the end asks for the rest.
		if (m_nContentLength > 0)
			range += QByteArray::number(m_nContentLength);
		m_request.setRawHeader("Range", range);
		m_bRangeSent = true;
	}

	disconnect(m_pReply, nullptr, this, nullptr);
	m_pReply->deleteLater();
	m_pReply = m_pNetworkAccessManager->get(m_request);
	m_pReply->setReadBufferSize(k_nReadBufferSize);
	connect(m_pReply, &QNetworkReply::readyRead, this, &CDownload::readyRead);
	connect(m_pReply, &QNetworkReply::finished, this, &CDownload::finished);
	connect(m_pReply, &QNetworkReply::downloadProgress, this, qOverload<qint64, qint64>(&CDownload::downloadProgress));
	connect(m_pReply, &QNetworkReply::errorOccurred, this, &CDownload::error);
	StartWatchdog();
}

// Decides, once per transfer and before any byte is kept, whether the answer is the
// resource from the offset we asked for.
bool CDownload::BCheckAnswer()
{
	if (m_bAnswerChecked)
		return true;
	const QVariant status = m_pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
	if (!status.isValid())
		return false; // headers not here yet
	const int nStatus = status.toInt();
	if (nStatus >= 400)
		return false; // the network layer reports these as errors; their bodies are not kept

	if (nStatus == 206)
	{
		// "bytes <first>-<last>/<total>": it must start where our data ends.
		const QByteArray range = m_pReply->rawHeader("Content-Range").trimmed();
		bool bOk = false;
		qint64 nFirst = -1;
		if (range.startsWith("bytes "))
			nFirst = range.mid(6, range.indexOf('-') - 6).trimmed().toLongLong(&bOk);
		if (!bOk || nFirst != m_nResumeOffset)
		{
			qWarning() << "Download" << m_url.toString() << "answered range" << range << "for offset" << m_nResumeOffset;
			Fail(k_eErrorBadAnswer);
			return false;
		}
	}
	else if (nStatus == 200)
	{
		// The whole resource: whatever we held is replaced from byte 0.
		if (m_nResumeOffset > 0 && m_pFile)
		{
			if (!m_pFile->resize(0))
			{
				qWarning() << "Download" << m_url.toString() << "couldn't truncate" << m_pFile->fileName();
				Fail(k_eErrorFile);
				return false;
			}
		}
		m_nResumeOffset = 0;
		m_data.clear();
	}
	else
	{
		qWarning() << "Download" << m_url.toString() << "answered with status" << nStatus;
		Fail(k_eErrorBadAnswer);
		return false;
	}
	m_bAnswerChecked = true;

	// A resumed transfer shows its whole-resource progress at once.
	const QVariant length = m_pReply->header(QNetworkRequest::ContentLengthHeader);
	if (length.isValid())
	{
		const qint64 nTotal = length.toLongLong() + m_nResumeOffset;
		if (nTotal > 0)
			emit downloadProgress(float(double(m_nResumeOffset) * 100.0 / double(nTotal)));
	}
	return true;
}

void CDownload::readyRead()
{
	if (!m_pReply)
		return;
	if (!BCheckAnswer())
	{
		if (m_pReply)
			m_pReply->readAll(); // an error answer's body: not ours to keep
		return;
	}
	const QByteArray bytes = m_pReply->readAll();
	if (bytes.isEmpty())
		return;
	if (m_pFile)
	{
		if (m_pFile->write(bytes) != bytes.size())
		{
			qWarning() << "Download" << m_url.toString() << "couldn't write" << m_pFile->fileName() << m_pFile->errorString();
			Fail(k_eErrorFile);
			return;
		}
	}
	else
		m_data.append(bytes);
	m_tLastData = m_fnNowMs();
}

void CDownload::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
	if (!m_pReply || !BCheckAnswer())
		return;
	// An unknown total (negative) gives no percentage.
	if (bytesTotal < 0)
		return;
	const qint64 nTotal = bytesTotal + m_nResumeOffset;
	if (nTotal <= 0)
		return;
	emit downloadProgress(float(double(bytesReceived + m_nResumeOffset) * 100.0 / double(nTotal)));
}

void CDownload::finished()
{
	if (!m_pReply)
		return;
	if (m_pReply->error() != QNetworkReply::NoError)
	{
		error(m_pReply->error());
		return;
	}
	readyRead();
	if (!m_pReply)
		return; // failed while taking the last bytes
	if (!BCheckAnswer())
	{
		if (m_pReply)
			Fail(k_eErrorBadAnswer);
		return;
	}
	Complete();
}

void CDownload::Complete()
{
	if (m_pFile && !BFinishFile())
	{
		Fail(k_eErrorFile);
		return;
	}
	StopDownload();
	qDebug() << "Completed download" << m_url.toString();
	emit downloadComplete();
}

// Closes the partial file and puts it in the target's place; false leaves the target alone.
bool CDownload::BFinishFile()
{
	const QString sPart = m_pFile->fileName();
	if (!m_pFile->flush())
	{
		qWarning() << "Download" << m_url.toString() << "couldn't write" << sPart << m_pFile->errorString();
		return false;
	}
	m_pFile->close();
	delete m_pFile;
	m_pFile = nullptr;
	QFileInfo target(m_sFile);
	if ((target.exists() || target.isSymLink()) && !QFile::remove(m_sFile))
	{
		qWarning() << "Download" << m_url.toString() << "couldn't replace" << m_sFile;
		return false;
	}
	if (!QFile::rename(sPart, m_sFile))
	{
		qWarning() << "Download" << m_url.toString() << "couldn't rename" << sPart << "to" << m_sFile;
		return false;
	}
	return true;
}

void CDownload::error(QNetworkReply::NetworkError code)
{
	Fail(code);
}

void CDownload::Fail(QNetworkReply::NetworkError eResult)
{
	StopDownload();
	emit downloadFailed(eResult);
}

qint64 CDownload::BytesReached() const
{
	return m_pFile ? m_pFile->size() : m_data.size();
}

void CDownload::timerEvent(QTimerEvent *pEvent)
{
	if (pEvent->timerId() != m_timerWatchdog.timerId())
	{
		QObject::timerEvent(pEvent);
		return;
	}
	if (m_fnNowMs() - m_tLastData < k_nStallTimeoutMs)
		return;

	// Restarts that keep bringing new bytes go on; a run of fruitless ones ends.
	const qint64 nReached = BytesReached();
	if (nReached > m_nReachedAtLastStall)
		m_nStallRestarts = 0;
	m_nReachedAtLastStall = qMax(m_nReachedAtLastStall, nReached);
	if (++m_nStallRestarts > k_nMaxStallRestarts)
	{
		qWarning() << "Download timed out" << k_nMaxStallRestarts << "times in a row, giving up" << m_url.toString();
		Fail(QNetworkReply::TimeoutError);
		return;
	}
	qWarning() << "Download timed out, restarting";
	StopDownload();
	StartDownload();
}
