/*
 * Collects Qt log messages in a list by installing a static handler, which finds the live capture
 * object through one atomic pointer.
 */
#include "testing/qt/qtlogcapture.h"

#include <atomic>

static std::atomic<CQtLogCapture *> s_pCapture{nullptr};

CQtLogCapture::CQtLogCapture()
{
	// Set before the handler goes in, so the first message that arrives already finds its capture.
	s_pCapture = this;
	m_pfnOld = qInstallMessageHandler(&CQtLogCapture::Handler);
}

CQtLogCapture::~CQtLogCapture()
{
	qInstallMessageHandler(m_pfnOld);
	s_pCapture = nullptr;
}

void CQtLogCapture::Handler(QtMsgType, const QMessageLogContext &, const QString &sMessage)
{
	if (CQtLogCapture *pCapture = s_pCapture.load())
	{
		QMutexLocker lock(&pCapture->m_lock);
		pCapture->m_lines.append(sMessage);
	}
}

QStringList CQtLogCapture::Lines() const
{
	QMutexLocker lock(&m_lock);
	return m_lines;
}

int CQtLogCapture::Count(const QString &sText) const
{
	QMutexLocker lock(&m_lock);
	int nCount = 0;
	for (const QString &sLine : m_lines)
		nCount += sLine.contains(sText) ? 1 : 0;
	return nCount;
}

void CQtLogCapture::Clear()
{
	QMutexLocker lock(&m_lock);
	m_lines.clear();
}
