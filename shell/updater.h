#pragma once
// CUpdater: one silent update pass over the shell object: check, retry, download, hand
// over to recovery, or put the device to sleep and quit. Single-threaded on the event loop.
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

private:
	CShellSystem *m_pShellSystem;
	int m_nAttempts = 0;
	int m_nLastPercent = -1;
	QElapsedTimer m_timerElapsed;
};
