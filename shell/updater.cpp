/*
 * Drives one update pass as a chain of signals: the constructor starts a check or, with an update
 * already known, a download, and each result slot starts the next step, schedules another check or
 * quits the event loop. Check and download results share one attempt count, so the retry limit
 * spans both, and a failed download goes back to a new check. A completed download writes a
 * sentinel file before the reboot is requested. The lock function stands apart from the object and
 * keeps two processes from running a pass at once.
 */
#include "shell/updater.h"

#include "shell/shellpaths.h"
#include "shell/shellsystem.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CUpdater::CUpdater(CShellSystem *pShellSystem) : m_pShellSystem(pShellSystem)
{
	// Connected before the first request below, so a result emitted from inside that call still
	// reaches its slot.
	connect(m_pShellSystem, &CShellSystem::updateCheckResult, this, &CUpdater::OnUpdateCheckResult, Qt::DirectConnection);
	connect(m_pShellSystem, &CShellSystem::updateDownloadProgress, this, &CUpdater::OnUpdateDownloadProgress, Qt::DirectConnection);
	connect(m_pShellSystem, &CShellSystem::updateDownloadResult, this, &CUpdater::OnUpdateDownloadResult, Qt::DirectConnection);
	connect(m_pShellSystem, &CShellSystem::systemBusLost, this, &CUpdater::OnSystemBusLost, Qt::DirectConnection);
	if (m_pShellSystem->m_bUpdateAvailable)
	{
		m_timerElapsed.start();
		m_pShellSystem->DownloadUpdates();
	}
	else
		m_pShellSystem->CheckForUpdates();
}

void CUpdater::OnUpdateCheckResult(bool bCheckSucceeded, bool bUpdateAvailable)
{
	++m_nAttempts;
	// An update found starts the download whatever the count; only failures test the limit. Found
	// (1), download failed (2), found (3), download failed (4) still retries; found (5) downloads
	// again, and a failure then makes 6, which is over 4 and cancels.
	if (bUpdateAvailable)
	{
		m_nLastPercent = -1;
		m_timerElapsed.start();
		m_pShellSystem->DownloadUpdates();
	}
	else if (!bCheckSucceeded && m_nAttempts <= k_nMaxRetriedResults)
	{
		qDebug() << "Update check was unsuccessful, trying again ...\n";
		QTimer::singleShot(k_nRetryDelayMs, this, &CUpdater::OnRetryCheckForUpdates);
	}
	else
	{
		// Reached when a check succeeds with nothing to install, or when a failed check is the
		// fifth or a later result.
		m_pShellSystem->Sleep();
		QCoreApplication::quit();
	}
}

void CUpdater::OnUpdateDownloadProgress(int nCurrentFile, int nTotalFiles, float flPercentage)
{
	// Cut to a whole percent, so 41.2 and 41.9 both give 41 and log one line.
	const int nPercent = int(flPercentage);
	if (nPercent == m_nLastPercent)
		return;
	m_nLastPercent = nPercent;
	qDebug() << "Download progress: file" << nCurrentFile << "of" << nTotalFiles << nPercent << "%"
			 << (m_timerElapsed.isValid() ? m_timerElapsed.elapsed() / 1000 : 0) << "seconds";
}

void CUpdater::OnUpdateDownloadResult(bool bUpdateComplete)
{
	++m_nAttempts;
	if (bUpdateComplete)
	{
		const QString sSentinel = ShellPath(k_szSilentUpdateSentinel);
		QFile sentinel(sSentinel);
		if (!sentinel.open(QIODevice::WriteOnly | QIODevice::Truncate))
			qWarning() << "Couldn't write sentinel file" << sSentinel;
		// The shell sees the path in single quotes; a quote inside it closes, escapes and reopens
		// them, so a'b becomes 'a'\''b'.
		const QByteArray list = "ls -l '" + sSentinel.toUtf8().replace("'", "'\\''") + "'";
		if (system(list.constData()) < 0)
			qWarning() << "Couldn't list" << sSentinel;
		m_pShellSystem->RebootForSystemUpdates();
		// The reboot ends the run; nothing else may run meanwhile.
		QThread::sleep(10);
		sentinel.close();
	}
	else if (m_nAttempts > k_nMaxRetriedResults)
	{
		m_pShellSystem->CancelUpdates();
		QCoreApplication::quit();
	}
	else
	{
		qDebug() << "Update download was unsuccessful, trying again ...\n";
		QTimer::singleShot(k_nRetryDelayMs, this, &CUpdater::OnRetryCheckForUpdates);
	}
}

void CUpdater::OnRetryCheckForUpdates()
{
	m_pShellSystem->CheckForUpdates();
}

void CUpdater::OnSystemBusLost()
{
	qWarning() << "Ending the update pass without the system bus";
	m_pShellSystem->CancelUpdates();
	QCoreApplication::exit(1);
}

bool BTakeUpdaterLock(bool *pbBusy)
{
	*pbBusy = false;
	const QString sPath = ShellPath(k_szUpdaterLockFile);
	QDir().mkpath(QFileInfo(sPath).path());
	// Kept open for the life of the process; CLOEXEC: no child holds the lock.
	const int fd = open(QFile::encodeName(sPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
	{
		qWarning() << "Couldn't open lock file" << sPath << strerror(errno);
		return false;
	}
	if (flock(fd, LOCK_EX | LOCK_NB) != 0)
	{
		// Saved first, since close may change errno.
		const int nError = errno;
		close(fd);
		*pbBusy = nError == EWOULDBLOCK;
		if (!*pbBusy)
			qWarning() << "Couldn't lock" << sPath << strerror(nError);
		return false;
	}
	return true;
}
