#pragma once
// Captures Qt's message log (qDebug, qWarning, ...) while it lives, on the thread that
// owns the test; the previous handler comes back at the end.
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class CQtLogCapture
{
public:
	CQtLogCapture();
	~CQtLogCapture();
	CQtLogCapture(const CQtLogCapture &) = delete;
	CQtLogCapture &operator=(const CQtLogCapture &) = delete;

	QStringList Lines() const;
	// Lines that contain the text.
	int Count(const QString &sText) const;
	void Clear();

private:
	static void Handler(QtMsgType eType, const QMessageLogContext &context, const QString &sMessage);

	mutable QMutex m_lock;
	QStringList m_lines;
	QtMessageHandler m_pfnOld = nullptr;
};
