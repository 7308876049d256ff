#include "shell/download.h"

#include "shell/shellpaths.h"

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

// A validator is sent back in a header: printable ASCII of a sane length only.
static bool BUsableValidator(const QByteArray &value)
{
	if (value.isEmpty() || value.size() > 256)
		return false;
	for (char ch : value)
		if (ch < 0x20 || ch > 0x7e)
			return false;
	return true;
}

// A strong ETag, else Last-Modified; empty when the answer has neither. A weak tag cannot
// guard a range.
static QByteArray ValidatorOf(const QNetworkReply *pReply)
{
	const QByteArray etag = pReply->rawHeader("ETag").trimmed();
	if (etag.startsWith('"') && BUsableValidator(etag))
		return etag;
	const QByteArray modified = pReply->rawHeader("Last-Modified").trimmed();
	return BUsableValidator(modified) ? modified : QByteArray();
}

// The announced body length; -1 when the answer gives none or an unusable one.
static qint64 ContentLengthOf(const QNetworkReply *pReply)
{
	bool bOk = false;
	const qint64 nLength = pReply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&bOk);
	return bOk && nLength >= 0 ? nLength : -1;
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
	m_bRestartedFromZero = false;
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
	m_nContentLength = -1;
	m_nExpectedTotal = -1;
	m_validator.clear();
	m_bAcceptRanges = false;
	m_bAnswerChecked = false;
	m_bRangeSent = false;
	m_request = QNetworkRequest(m_url);
	// The bytes as the server stores them: the access manager would otherwise ask for a
	// compressed body and inflate it, and no length the server names would match.
	m_request.setRawHeader("Accept-Encoding", "identity");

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
	// A reply that has failed or ended is not aborted: aborting it inside its own error
	// signal would report a second error.
	if (!m_pReply->isFinished() && m_pReply->error() == QNetworkReply::NoError)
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
	m_nContentLength = ContentLengthOf(m_pReply);
	m_validator = ValidatorOf(m_pReply);

	if (!m_sFile.isEmpty())
	{
		const QString sPart = PartPath();
		QFileInfo partInfo(sPart);
		const bool bPartExists = partInfo.exists() || partInfo.isSymLink();
		qint64 nPartSize = bPartExists ? partInfo.size() : 0;
		// Only bytes of the body the server still serves may be continued; a partial file
		// longer than the resource cannot be a prefix of it.
		QByteArray kept;
		const bool bKnown = BReadValueFile(ValidatorPath(), true, &kept) && BUsableValidator(kept);
		const bool bStartOver = !m_bAcceptRanges || !bKnown || kept != m_validator ||
			(m_nContentLength >= 0 && nPartSize > m_nContentLength);
		if (bPartExists && bStartOver)
		{
			if (!BRemovePartialFile())
			{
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
		// A server whose resource changed since the probe (or since the partial file began)
		// answers with the whole new body instead of a range of it.
		if (!m_validator.isEmpty())
			m_request.setRawHeader("If-Range", m_validator);
		m_bRangeSent = true;
	}

	disconnect(m_pReply, nullptr, this, nullptr);
	m_pReply->deleteLater();
	m_pReply = m_pNetworkAccessManager->get(m_request);
	// The network layer holds at most this much of the body for us, so a package never
	// sits in memory however slowly it is written out.
	m_pReply->setReadBufferSize(k_nReadBufferSize);
	connect(m_pReply, &QNetworkReply::readyRead, this, &CDownload::readyRead);
	connect(m_pReply, &QNetworkReply::finished, this, &CDownload::finished);
	connect(m_pReply, &QNetworkReply::downloadProgress, this, qOverload<qint64, qint64>(&CDownload::downloadProgress));
	connect(m_pReply, &QNetworkReply::errorOccurred, this, &CDownload::error);
	StartWatchdog();
}

// Decides, once per transfer and before any byte is kept, whether the answer is the
// resource from the offset we asked for, and what length the whole must reach.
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

	const qint64 nLength = ContentLengthOf(m_pReply);
	const bool bLength = nLength >= 0;
	QByteArray validator = ValidatorOf(m_pReply);
	if (nStatus == 206)
	{
		// "bytes <first>-<last>/<total>": it must start where our data ends.
		const QByteArray range = m_pReply->rawHeader("Content-Range").trimmed();
		bool bOk = false;
		qint64 nFirst = -1;
		const int nDash = range.indexOf('-');
		if (range.startsWith("bytes ") && nDash > 6)
			nFirst = range.mid(6, nDash - 6).trimmed().toLongLong(&bOk);
		if (!bOk || nFirst != m_nResumeOffset)
		{
			qWarning() << "Download" << m_url.toString() << "answered range" << range << "for offset" << m_nResumeOffset;
			Fail(k_eErrorBadAnswer);
			return false;
		}
		bool bTotalOk = false;
		const qint64 nTotal = range.mid(range.indexOf('/') + 1).trimmed().toLongLong(&bTotalOk);
		if (range.contains('/') && bTotalOk && nTotal >= 0)
			m_nExpectedTotal = nTotal;
		else if (bLength)
			m_nExpectedTotal = m_nResumeOffset + nLength;
		// Our If-Range held, so the answer is the body the probe named.
		if (validator.isEmpty())
			validator = m_validator;
	}
	else if (nStatus == 200)
	{
		// The whole resource: whatever we held is replaced from byte 0.
		m_nResumeOffset = 0;
		m_data.clear();
		if (bLength)
			m_nExpectedTotal = nLength;
	}
	else
	{
		qWarning() << "Download" << m_url.toString() << "answered with status" << nStatus;
		Fail(k_eErrorBadAnswer);
		return false;
	}
	// The probe's length holds too: an answer for another length, or for none, must not
	// complete at a length of its own. Nothing of this answer is kept yet.
	if (m_nExpectedTotal < 0)
		m_nExpectedTotal = m_nContentLength;
	else if (m_nContentLength >= 0 && m_nExpectedTotal != m_nContentLength)
	{
		qWarning() << "Download" << m_url.toString() << "answered for" << m_nExpectedTotal << "bytes where the probe announced"
				   << m_nContentLength;
		Fail(k_eErrorWrongLength);
		return false;
	}
	// A partial file begun now is recorded under the validator of this body.
	if (m_pFile && m_nResumeOffset == 0 && !BKeepValidator(validator))
	{
		Fail(k_eErrorFile);
		return false;
	}
	if (!m_pFile && m_nExpectedTotal > k_nMaxMemoryBody)
	{
		qWarning() << "Download" << m_url.toString() << "announced" << m_nExpectedTotal << "bytes, more than"
				   << k_nMaxMemoryBody << "kept in memory: refused";
		Fail(k_eErrorTooLarge);
		return false;
	}
	m_bAnswerChecked = true;

	// A resumed transfer shows its whole-resource progress at once.
	if (bLength)
	{
		const qint64 nTotal = nLength + m_nResumeOffset;
		if (nTotal > 0)
			emit downloadProgress(float(double(m_nResumeOffset) * 100.0 / double(nTotal)));
	}
	return true;
}

// Empties the partial file and records the validator of the body about to fill it; the
// old record goes first, so a crash between the steps leaves a file that is not resumed.
bool CDownload::BKeepValidator(const QByteArray &validator)
{
	const QString sValidator = ValidatorPath();
	if (QFileInfo::exists(sValidator) && !QFile::remove(sValidator))
	{
		qWarning() << "Download" << m_url.toString() << "couldn't delete" << sValidator;
		return false;
	}
	if (m_pFile->size() != 0 && !m_pFile->resize(0))
	{
		qWarning() << "Download" << m_url.toString() << "couldn't truncate" << m_pFile->fileName();
		return false;
	}
	if (!validator.isEmpty() && !BWriteValueFile(sValidator, validator + "\n"))
	{
		qWarning() << "Download" << m_url.toString() << "couldn't write" << sValidator;
		return false;
	}
	return true;
}

bool CDownload::BRemovePartialFile()
{
	const QString sPart = PartPath();
	QFileInfo partInfo(sPart);
	if ((partInfo.exists() || partInfo.isSymLink()) && !QFile::remove(sPart))
	{
		qWarning() << "Download" << m_url.toString() << "couldn't delete" << sPart;
		return false;
	}
	QFile::remove(ValidatorPath());
	return true;
}

void CDownload::readyRead()
{
	QNetworkReply *pReply = m_pReply;
	if (!pReply)
		return;
	if (!BCheckAnswer())
	{
		if (m_pReply == pReply)
			pReply->readAll(); // an error answer's body: not ours to keep
		return;
	}
	if (m_readChunk.size() != k_nReadBufferSize)
		m_readChunk.resize(int(k_nReadBufferSize));
	qint64 nRead;
	while ((nRead = pReply->read(m_readChunk.data(), m_readChunk.size())) > 0)
	{
		if (m_pFile)
		{
			if (m_pFile->write(m_readChunk.constData(), nRead) != nRead)
			{
				qWarning() << "Download" << m_url.toString() << "couldn't write" << m_pFile->fileName() << m_pFile->errorString();
				Fail(k_eErrorFile);
				return;
			}
		}
		else
		{
			if (m_data.size() + nRead > k_nMaxMemoryBody)
			{
				qWarning() << "Download" << m_url.toString() << "is more than" << k_nMaxMemoryBody << "bytes kept in memory: refused";
				Fail(k_eErrorTooLarge);
				return;
			}
			m_data.append(m_readChunk.constData(), int(nRead));
		}
		m_tLastData = m_fnNowMs();
	}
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

// Each step below may end this download, and the end's handler may already have started
// the next one: only the reply this call began with may be acted on.
void CDownload::finished()
{
	QNetworkReply *pReply = m_pReply;
	if (!pReply)
		return;
	if (pReply->error() != QNetworkReply::NoError)
	{
		error(pReply->error());
		return;
	}
	readyRead();
	if (m_pReply != pReply)
		return; // failed while taking the last bytes
	if (!BCheckAnswer())
	{
		if (m_pReply == pReply)
			Fail(k_eErrorBadAnswer);
		return;
	}
	// A connection closed early ends a body without a length just like a whole one.
	const qint64 nReached = BytesReached();
	if (m_nExpectedTotal >= 0 && nReached != m_nExpectedTotal)
	{
		qWarning() << "Download" << m_url.toString() << "ended after" << nReached << "of" << m_nExpectedTotal << "bytes";
		Fail(k_eErrorWrongLength);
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
	QFile::remove(ValidatorPath());
	return true;
}

// A range starting at or past the end is refused with the whole length ("bytes */N"): a
// partial file of that length is the whole resource; any other is dropped and the
// download starts again from byte 0, once. A length that contradicts the probe's fails
// the download and keeps the partial file.
bool CDownload::BHandleUnsatisfiableRange()
{
	if (!m_pReply || !m_bRangeSent || m_pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 416)
		return false;
	const QByteArray range = m_pReply->rawHeader("Content-Range").trimmed();
	bool bOk = false;
	const qint64 nTotal = range.startsWith("bytes */") ? range.mid(8).trimmed().toLongLong(&bOk) : -1;
	if (bOk && m_nContentLength >= 0 && nTotal != m_nContentLength)
	{
		qWarning() << "Download" << m_url.toString() << "refused the range from" << m_nResumeOffset << "for a length of"
				   << nTotal << "where the probe announced" << m_nContentLength;
		Fail(k_eErrorWrongLength);
		return true;
	}
	if (bOk && nTotal == m_nResumeOffset && nTotal == BytesReached())
	{
		emit downloadProgress(100.0f);
		Complete();
		return true;
	}
	if (m_bRestartedFromZero)
		return false;
	qWarning() << "Download" << m_url.toString() << "refused the range from" << m_nResumeOffset << "(" << range
			   << "), starting again from 0";
	StopDownload();
	if (!m_sFile.isEmpty() && !BRemovePartialFile())
	{
		Fail(k_eErrorFile);
		return true;
	}
	m_bRestartedFromZero = true;
	StartDownload();
	return true;
}

void CDownload::error(QNetworkReply::NetworkError code)
{
	if (BHandleUnsatisfiableRange())
		return;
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
