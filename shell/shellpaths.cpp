#include "shell/shellpaths.h"

#include "foundation/devicepath.h"

QString ShellPath(const char *pszAbsolutePath)
{
	return QString::fromStdString(DevicePath(pszAbsolutePath));
}
