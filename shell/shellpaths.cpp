/*
 * Maps fixed device paths to their place under the device root, and reads and writes small
 * one-value files whose failures show only as a false return.
 */
#include "shell/shellpaths.h"

#include "foundation/devicepath.h"

#include <QFile>

QString ShellPath(const char *pszAbsolutePath)
{
	return QString::fromStdString(DevicePath(pszAbsolutePath));
}

bool BReadValueFile(const QString &sPath, bool bFirstLineOnly, QByteArray *pText)
{
	QFile file(sPath);
	if (!file.open(QIODevice::ReadOnly))
		return false;
	QByteArray text = (bFirstLineOnly ? file.readLine() : file.readAll()).trimmed();
	const int nNul = text.indexOf('\0');
	if (nNul >= 0)
		text.truncate(nNul);
	*pText = text;
	return true;
}

bool BWriteValueFile(const QString &sPath, const QByteArray &text)
{
	QFile file(sPath);
	// flush() empties Qt's own buffer, so a failed write shows here.
	return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size() && file.flush();
}
