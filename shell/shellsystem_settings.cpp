// User settings of the shell object (language, time zone, idle timeout, mouse sensitivity)
// and the commands that hand the device to an application.
#include "shell/shellsystem.h"

#include "shell/shellpaths.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Each row holds the language's own name, its locale and its platform name. The row number is the
// index that GetSupportedLanguage takes and GetLanguageIndex returns, so a row inserted in the
// middle shifts the ones after it.
const char *const s_arrLanguages[][3] = {
	{"български", "bg_BG", "bulgarian"},
	{"Čeština", "cs_CZ", "czech"},
	{"Dansk", "da_DK", "danish"},
	{"Nederlands", "nl_NL", "dutch"},
	{"English", "en_US", "english"},
	{"suomi", "fi_FI", "finnish"},
	{"Français", "fr_FR", "french"},
	{"Deutsch", "de_DE", "german"},
	{"Ελληνικά", "el_GR", "greek"},
	{"Magyar", "hu_HU", "hungarian"},
	{"Italiano", "it_IT", "italian"},
	{"日本語", "ja_JP", "japanese"},
	{"한국어", "ko_KR", "koreana"},
	{"Norsk", "nb_NO", "norwegian"},
	{"polski", "pl_PL", "polish"},
	{"Português (Portugal)", "pt_PT", "portuguese"},
	{"Português (Brasil)", "pt_BR", "brazilian"},
	{"Русский", "ru_RU", "russian"},
	{"Română", "ro_RO", "romanian"},
	{"简体中文", "zh_CN", "schinese"},
	{"Español", "es_ES", "spanish"},
	{"Svenska", "sv_SE", "swedish"},
	{"繁體中文", "zh_TW", "tchinese"},
	{"ไทย", "th_TH", "thai"},
	{"Türkçe", "tr_TR", "turkish"},
	{"українська", "uk_UA", "ukrainian"},
};
constexpr int k_nLanguages = int(sizeof(s_arrLanguages) / sizeof(s_arrLanguages[0]));

// One shell word: bare when it holds only characters no shell treats specially. An empty
// value after "name=" needs no quotes; an empty argument does.
QByteArray ShellWord(const QByteArray &word, bool bEmptyBare = false)
{
	// The whole word has to match: an unanchored search would find the "a" in "a;b" and leave the
	// word bare.
	static const QRegularExpression s_safe(QRegularExpression::anchoredPattern("[A-Za-z0-9_@%+=:,./-]+"));
	if ((word.isEmpty() && bEmptyBare) || s_safe.match(QString::fromUtf8(word)).hasMatch())
		return word;
	QByteArray quoted = word;
	// Nothing can be escaped inside single quotes, so each quote closes the string, adds an
	// escaped quote and opens it again: it's becomes 'it'\''s'.
	quoted.replace('\'', "'\\''");
	return "'" + quoted + "'";
}

// nStatus is a raw wait status, not an exit code. A negative one or a death by signal matches no
// code.
bool BExitedWith(int nStatus, int nCode)
{
	return nStatus >= 0 && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == nCode;
}
} // namespace

int CShellSystem::GetSupportedLanguageCount()
{
	return k_nLanguages;
}

// An index out of range leaves the outputs untouched. Callers may pass null for a part they don't
// need; the strings are static and must not be freed.
void CShellSystem::GetSupportedLanguage(int nIndex, const char **ppszName, const char **ppszLocale,
                                        const char **ppszPlatformName)
{
	if (nIndex < 0 || nIndex >= k_nLanguages)
		return;
	if (ppszName)
		*ppszName = s_arrLanguages[nIndex][0];
	if (ppszLocale)
		*ppszLocale = s_arrLanguages[nIndex][1];
	if (ppszPlatformName)
		*ppszPlatformName = s_arrLanguages[nIndex][2];
}

// Compares exactly: "de_DE" gives 7, while "de" gives -1.
int CShellSystem::GetLanguageIndex(const QString &sLocale)
{
	for (int i = 0; i < k_nLanguages; ++i)
		if (sLocale == QLatin1String(s_arrLanguages[i][1]))
			return i;
	return -1;
}

QString CShellSystem::GetLanguage() const
{
	QByteArray text;
	if (!BReadValueFile(GetSystemConfigDirectory() + "locale.txt", false, &text))
		return QStringLiteral("en_US");
	return QString::fromLatin1(text);
}

// Tells a stored choice from the en_US that GetLanguage falls back to.
bool CShellSystem::BHasLanguage() const
{
	return QFile::exists(GetSystemConfigDirectory() + "locale.txt");
}

// pbFontsUpdated must not be null, and it is left unset when the locale can't be written. The font
// script signals an update with exit code 255; any other ending reads as no update.
void CShellSystem::SetLanguage(const QString &sLocale, bool *pbFontsUpdated)
{
	QDir().mkpath(GetSystemConfigDirectory());
	const QString sPath = GetSystemConfigDirectory() + "locale.txt";
	if (!BWriteValueFile(sPath, sLocale.toUtf8() + "\n"))
	{
		qWarning() << "Couldn't write locale to" << sPath;
		return;
	}
	*pbFontsUpdated = false;
	if (BExitedWith(m_fnRunCommand("update_fonts.sh"), 255))
		*pbFontsUpdated = true;
}

bool CShellSystem::SetTimezone(const QString &sZone)
{
	// The name becomes a link target below the zone database: no way out of it, and the
	// whole name must match ("$" alone would let a final line feed through).
	static const QRegularExpression s_zone(QRegularExpression::anchoredPattern("[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*"));
	if (!s_zone.match(sZone).hasMatch())
	{
		qWarning() << "Refused time zone name" << sZone;
		return false;
	}
	// Only the link goes through ShellPath. The target is stored as plain text, and symlink
	// doesn't check that the zone exists.
	const QByteArray target = "/usr/share/zoneinfo/" + sZone.toUtf8();
	const QByteArray link = QFile::encodeName(ShellPath(k_szLocaltime));
	return symlink(target.constData(), link.constData()) == 0;
}

// No file gives 900 seconds; a file whose text is no integer gives 0.
int CShellSystem::GetIdleTimeoutSeconds() const
{
	QByteArray text;
	if (!BReadValueFile(GetSystemConfigDirectory() + "suspend_timeout_idle.txt", false, &text))
		return 900;
	bool bOk = false;
	const int nSeconds = text.toInt(&bOk);
	return bOk ? nSeconds : 0;
}

void CShellSystem::SetIdleTimeoutSeconds(int nSeconds)
{
	const QString sPath = GetSystemConfigDirectory() + "suspend_timeout_idle.txt";
	if (!BWriteValueFile(sPath, QByteArray::number(nSeconds) + "\n"))
	{
		qWarning() << "Couldn't write idle timeout file" << sPath;
		return;
	}
	// The call carries no value, so the file has to be written first.
	m_pPowerManager->ReloadTimeouts();
}

float CShellSystem::GetMouseSensitivity() const
{
	QByteArray text;
	if (!BReadValueFile(GetSystemConfigDirectory() + "mouse_sensitivity.txt", false, &text))
		return 1.0f;
	bool bOk = false;
	const float flValue = text.toFloat(&bOk);
	return bOk ? flValue : 0.0f;
}

void CShellSystem::SetMouseSensitivity(float flSensitivity)
{
	if (flSensitivity <= 0.0f)
		flSensitivity = 1.0f;
	const QString sPath = GetSystemConfigDirectory() + "mouse_sensitivity.txt";
	if (!BWriteValueFile(sPath, QString::asprintf("%g\n", double(flSensitivity)).toUtf8()))
	{
		qWarning() << "Couldn't write sensitivity file" << sPath;
		return;
	}
	// For 1.5 the file holds "1.5" and the variable "sensitivity=1.500000".
	qputenv("QT_QPA_EVDEV_MOUSE_PARAMETERS", QString::asprintf("sensitivity=%f", double(flSensitivity)).toUtf8());
}

// Leaves one shell line in the launch file and quits. With no proxies set and the words app and
// "my file", the line reads: export http_proxy=; export https_proxy=; app 'my file'. After a
// refusal or a failed write the shell keeps running.
void CShellSystem::LaunchApplication(const QStringList &listCommand)
{
	m_pPowerManager->SetActivity(k_EPowerManagerActivityActive);

	// No shell word can carry a NUL: such a command cannot be handed over as it was given.
	for (const QString &sWord : listCommand)
	{
		if (sWord.contains(QChar(0)))
		{
			qWarning() << "Refused launch command with a NUL character" << listCommand;
			return;
		}
	}

	// The proxy values come from the network's settings: each stays one shell word.
	QList<QByteArray> words;
	words << "export" << "http_proxy=" + ShellWord(qgetenv("http_proxy"), true) + ";";
	words << "export" << "https_proxy=" + ShellWord(qgetenv("https_proxy"), true) + ";";
	for (const QString &sWord : listCommand)
		words << ShellWord(sWord.toUtf8());
	const QByteArray line = words.join(' ') + "\n";

	const QString sPath = ShellPath(k_szLaunchCommandFile);
	// The mode argument counts only when the file is created, so fchmod also narrows one that
	// already exists. O_NOFOLLOW makes the open fail if the path ends in a symbolic link.
	const int fd = open(QFile::encodeName(sPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
	// A short write counts as a failure, since half a command line must not be handed over.
	bool bWritten = fd >= 0 && fchmod(fd, 0600) == 0 && write(fd, line.constData(), size_t(line.size())) == line.size();
	// close runs even after a failed write, to release the descriptor, and its own error also
	// stops the launch.
	if (fd >= 0 && close(fd) != 0)
		bWritten = false;
	if (!bWritten)
	{
		qWarning() << "Couldn't write launch command" << sPath;
		return;
	}
	QCoreApplication::quit();
}

void CShellSystem::SaveDebugLogs()
{
	m_fnRunCommand("create_debug_log.sh");
}

void CShellSystem::ApplicationInitComplete()
{
	m_fnRunCommand("fts-set pontis.crashcounter 0");
}
