#pragma once
// CShellSystem: the device shell's system services for the updater: build properties,
// update settings, the update check against the server's build list, and the links to
// the connection manager and the power manager.
//
// Ownership: owns its download object, network access manager, connection-manager
// objects (as Qt children) and the power-manager client. Threads: everything runs on the
// thread of the one event loop. Fixed device paths go through ShellPath (PONTIS_ROOT).
#include "common/powermanager.h"
#include "shell/download.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

class NetworkManager;
class UserAgent;

enum k_EDownloadType
{
	k_EDownloadNone = 0,
	k_EDownloadUpdateList = 1,
	k_EDownloadUpdateDeltaSingle = 2,
	k_EDownloadUpdateDeltaMulti = 3,
	k_EDownloadUpdateFull = 4,
};

class CShellSystem : public QObject, public IPowerManagerDelegate
{
	Q_OBJECT
public:
	// Scheme and host of the update server when "update_url.txt" is missing; the
	// environment variable PONTIS_UPDATE_SERVER replaces it.
	static constexpr char k_szDefaultUpdateServer[] = "https://updates.pontis.invalid";
	static constexpr qint64 k_nUpdateCheckIntervalSeconds = 25200;
	static constexpr int k_nMaxFailedUpdateAttempts = 10;

	CShellSystem();
	~CShellSystem() override;

	static QString GetSystemConfigDirectory();
	static QString GetSystemUpdateDirectory();

	void LoadBuildProps();
	uint GetSystemVersion() const;
	QString GetSystemUpdateURL() const;
	QString GetSystemUpdateBranch() const;
	void SetSystemUpdateBranch(const QString &sBranch);

	bool BShouldCheckUpdates() const;
	void CheckForUpdates();
	void OnDownloadUpdateListComplete(bool bSuccess);
	void LoadLastUpdateCheck();
	void SaveLastUpdateCheck();
	void LoadFailedUpdateAttempts();
	void SaveFailedUpdateAttempts();
	void SetFailedUpdateAttempts(int nCount);

	void DownloadUpdates();
	void SetupSingleUpdateFiles();
	void SetupMultiUpdateFiles();
	void SetupFullUpdateFiles();
	void StartDownloadUpdate(k_EDownloadType eType, const QString &sFile);
	void RebootForSystemUpdates();
	void PrepareScratchPartitionForUpdate();
	QStringList GetUpdateFiles() const { return m_listUpdateFiles; }
	// Recovery hand-over for the user interface. The boot-environment tools, "shutdown" and
	// the recovery script are found on PATH.
	void RebootForFactoryReset();
	bool BIsRecoveryNecessary();
	void RestoreRecoveryImage();

	// Runs a shell command line and waits; tests replace it so nothing is executed.
	void SetCommandRunnerForTest(std::function<int(const QByteArray &)> fnRun) { m_fnRunCommand = std::move(fnRun); }

	bool BNetworkConnected() const;
	void EnableTemperatureSensor();
	uint GetSystemTemperature() const;
	bool BSystemOverheating() const;
	static bool BIsTimezoneSet();
	void CancelUpdates();
	void Sleep();

	// IPowerManagerDelegate
	void UpdateSuspendCountdown(int nSeconds) override;
	void CancelSuspendCountdown() override;

	// Test seam: seconds since the epoch.
	void SetClockForTest(std::function<qint64()> fnNow) { m_fnNow = std::move(fnNow); }
	CDownload &GetDownloadForTest() { return m_downloadUpdate; }

	bool m_bUpdateAvailable = false;
	QStringList m_listBuilds;
	qint64 m_tLastUpdateCheck = 0;
	int m_nFailedUpdateAttempts = 0;

signals:
	void updateCheckResult(bool bCheckSucceeded, bool bUpdateAvailable);
	void updateDownloadProgress(int nCurrentFile, int nTotalFiles, float flPercentage);
	void updateDownloadResult(bool bUpdateComplete);
	void maximumFailedUpdates();
	void systemSuspendCountdown(int nSeconds);
	void systemSuspendCanceled();
	void systemOverheating();
	void recoveryFinished(int nExitCode, QProcess::ExitStatus eExitStatus);
	void recoveryError(QProcess::ProcessError eError);

public slots:
	void OnDownloadProgress(float flPercentage);
	void OnDownloadError(QNetworkReply::NetworkError code);
	void OnDownloadFinished();

protected:
	void timerEvent(QTimerEvent *pEvent) override;

private:
	void FinishDownloadUpdate(bool bSuccess);
	void OnDownloadUpdateDeltaSingleComplete(bool bSuccess);
	void OnDownloadUpdateDeltaMultiComplete(bool bSuccess);
	void OnDownloadUpdateFullComplete(bool bSuccess);
	void FailCheck();
	// Writes the recovery command file, clears the scratch partition and reboots into
	// recovery; nothing happens when the file cannot be written.
	void RebootIntoRecovery(const QByteArray &commands);

	NetworkManager *m_pNetworkManager = nullptr;
	UserAgent *m_pUserAgent = nullptr;
	QBasicTimer m_timerOverheat;
	QBasicTimer m_timerUpdateCheck;
	QNetworkAccessManager m_networkAccessManager;
	k_EDownloadType m_eDownloadType = k_EDownloadNone;
	CDownload m_downloadUpdate;
	QHash<QString, QString> m_hashBuildProps;
	QStringList m_listUpdateFiles;
	int m_iUpdateFile = 0;
	std::function<int(const QByteArray &)> m_fnRunCommand;
	CPowerManager *m_pPowerManager = nullptr;
	QBasicTimer m_timerPowerManager;
	bool m_bTimezoneSet = false;
	QProcess m_procRecovery;
	std::function<qint64()> m_fnNow;
};

// The build list as served, or false when it is not one: lines are trimmed ("\r" too),
// empty lines dropped, and every remaining line must be a nonzero plain decimal number
// (entries become file names, URLs and recovery command lines).
bool BParseBuildList(const QByteArray &body, QStringList *pBuilds);

// Whether the file ends in a zip end-of-central-directory record whose comment reaches
// exactly to the end of the file; packages that fail it are not handed to recovery.
bool BIsZipPackage(const QString &sPath);
