#pragma once
// CUpdater: one silent update pass over the shell object: check, retry, download, hand
// over to recovery, or put the device to sleep and quit. Single-threaded on the event loop.
// The system bus going away ends the pass (exit status 1): the power manager and the
// connection manager are gone with it.
#include <QElapsedTimer>
#include <QObject>

class CShellSystem;

class CUpdater : public QObject
{
	Q_OBJECT
public:
	static constexpr int k_nRetryDelayMs = 1500;
	static constexpr int k_nMaxRetriedResults = 4;

	explicit CUpdater(CShellSystem *pShellSystem);

public slots:
	void OnUpdateCheckResult(bool bCheckSucceeded, bool bUpdateAvailable);
	void OnUpdateDownloadProgress(int nCurrentFile, int nTotalFiles, float flPercentage);
	void OnUpdateDownloadResult(bool bUpdateComplete);
	void OnRetryCheckForUpdates();
	void OnSystemBusLost();

private:
	CShellSystem *m_pShellSystem;
	int m_nAttempts = 0;
	int m_nLastPercent = -1;
	QElapsedTimer m_timerElapsed;
};

// Takes the lock that lets one updater run at a time: a file under the run folder held
// with flock for the life of the process, released by the kernel however the process ends.
// False with *pbBusy set when another updater holds it; false alone when the lock cannot be
// taken at all (logged; the pass then runs without it).
bool BTakeUpdaterLock(bool *pbBusy);
