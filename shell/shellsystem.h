#pragma once
// CShellSystem: the device shell's system services for the updater: build properties,
// update settings, the update check against the server's build list, and the links to
// the connection manager and the power manager.
//
// Ownership: owns its download object, network access manager, connection-manager
// objects (as Qt children) and the power-manager client. Threads: everything runs on the
// thread of the one event loop. Fixed device paths go through ShellPath (PONTIS_ROOT).
// Qt plugins are not loaded once an object is built: Qt's bearer plugins would reach the
// system bus over Qt's default connection, which a bus restart leaves dead, and Qt aborts
// on some calls over it. The system bus going away is reported once (systemBusLost).
#include "common/powermanager.h"
#include "shell/download.h"

#include <QBasicTimer>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <functional>

class NetworkManager;
class NetworkService;
class UserAgent;

// State of one listed network, and the device's overall state.
enum ENetworkState
{
	k_ENetworkStateDisconnected = 0,
	k_ENetworkStateConnecting = 1,
	k_ENetworkStateConnected = 2,
	k_ENetworkStateOnline = 3,
	k_ENetworkStateFailure = 4,
};
Q_DECLARE_METATYPE(ENetworkState)

// One service of the connection manager as the user interface sees it.
struct Network_t
{
	QString m_sPath;
	QString m_sName;
	int m_eType = 0; // 1 ethernet, 2 wifi, 0 other
	int m_nStrength = 0; // bars, 0 to 4
	bool m_bSecured = false;
	bool m_bWPS = false;
	ENetworkState m_eState = k_ENetworkStateDisconnected;
	bool m_bConnected = false;
};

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

	// Network services over the connection manager.
	enum EWiFiBand
	{
		k_EWiFiBandAny = 0,
	};
	bool BNetworkInitializing() const;
	NetworkService *GetNetworkService(const QString &sPath) const;
	QString GetIPAddress() const;
	QVariantMap GetNetworkServiceConfiguration(const QString &sPath);
	bool SetNetworkServiceConfiguration(const QString &sPath, const QVariantMap &configuration);
	bool BWiredNetworkAvailable() const { return true; }
	bool BWiredNetworkConnected() const { return m_bWiredConnected; }
	bool BGetNetworkPath(const QString &sPath, Network_t *pNetwork) const;
	bool BGetConnectedNetwork(Network_t *pNetwork) const;
	const QVector<Network_t> &GetNetworks() const { return m_vecNetworks; }
	ENetworkState GetNetworkState() const { return m_eNetworkState; }
	QString GetNetworkServicePath() const { return m_sNetworkServicePath; }
	void ConnectNetwork(const QString &sPath);
	void DisconnectNetwork(const QString &sPath);
	bool BNetworkAssociatedWithAP(const QString &sPath) const;
	void ScanWirelessNetworks();
	void SetSelectedNetworkServicePath(const QString &sPath) { m_sSelectedNetworkServicePath = sPath; }
	QString GetSelectedNetworkServicePath() const { return m_sSelectedNetworkServicePath; }
	void TriggerForgetNetworks(bool bForget);
	void SetWiFiBand(EWiFiBand) {}
	void SetWiFiBandForReals(EWiFiBand) {}
	EWiFiBand GetWiFiBand() const { return k_EWiFiBandAny; }
	void SendNetworkUserInput(const QString &sPath, const QVariantMap &fields);
	// The proxy of a service's proxy settings: the first server of a manual proxy, else empty.
	static QString GetProxy(const QVariantMap &proxy);
	void UpdateProxy(NetworkService *pService, const QString &sProxy);
	QNetworkAccessManager &GetNetworkAccessManager() { return m_networkAccessManager; }
	// Test seam: the interval the network-state logic last armed the update check with (0: never).
	int GetUpdateCheckArmedMsForTest() const { return m_nUpdateCheckArmedMs; }

	// Device identity and system information.
	static QString GetDeviceName() { return QStringLiteral("Pontis"); }
	QString GetEthernetMACAddress() const;
	QString GetWirelessMACAddress() const;
	QString GetDeviceModel() const;
	QString GetDeviceSerial() const;
	quint64 GetDeviceID() const;
	qint32 GetDeviceProvisioningID() const;
	// Size and free space, in KiB, of the file system holding the path; 0 when unknown.
	void GetFilesystemUtilization(const QString &sPath, qint32 *pnSizeKB, qint32 *pnFreeKB) const;

	// User settings and application launch.
	static int GetSupportedLanguageCount();
	static void GetSupportedLanguage(int nIndex, const char **ppszName, const char **ppszLocale, const char **ppszPlatformName);
	static int GetLanguageIndex(const QString &sLocale);
	QString GetLanguage() const;
	bool BHasLanguage() const;
	// *pbFontsUpdated: the font script asked for a restart (exit code 255).
	void SetLanguage(const QString &sLocale, bool *pbFontsUpdated);
	// Only a relative zone name of letters, digits and "_+-" parts joined by "/".
	bool SetTimezone(const QString &sZone);
	void UpdateTimezone() {}
	int GetIdleTimeoutSeconds() const;
	void SetIdleTimeoutSeconds(int nSeconds);
	float GetMouseSensitivity() const;
	void SetMouseSensitivity(float flSensitivity);
	void LaunchApplication(const QStringList &listCommand);
	void SaveDebugLogs();
	void ApplicationInitComplete();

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
	void networksChanged();
	void networkStateChanged(ENetworkState eState);
	void networkUserInputRequested(const QString &sID, const QVariantMap &fields);
	void networkUserInputCanceled();
	void networkErrorReported(const QString &sID, const QString &error);
	void networkBrowserRequested(const QString &sID, const QString &url);
	void networkWiredConnectivityChanged(bool bConnected);
	void updateCheckResult(bool bCheckSucceeded, bool bUpdateAvailable);
	void updateDownloadProgress(int nCurrentFile, int nTotalFiles, float flPercentage);
	void updateDownloadResult(bool bUpdateComplete);
	void maximumFailedUpdates();
	void systemSuspendCountdown(int nSeconds);
	void systemSuspendCanceled();
	void systemOverheating();
	void recoveryFinished(int nExitCode, QProcess::ExitStatus eExitStatus);
	void recoveryError(QProcess::ProcessError eError);
	// The system bus connection, up when the object was built, has gone away.
	void systemBusLost();

public slots:
	void OnServicesChanged();
	void OnNetworkStateChanged(const QString &state);
	void OnNetworkStateChanged(ENetworkState eState);
	void OnNetworkUserInputRequested(const QString &servicePath, const QVariantMap &fields);
	void OnNetworkUserInputCanceled();
	void OnNetworkErrorReported(const QString &servicePath, const QString &error);
	void OnConnectRequestFailed(const QString &error);
	void OnBrowserRequested(const QString &servicePath, const QString &url);
	void OnWirelessServiceStateChanged(const QString &state) { (void)state; }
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

	static QObject *WithoutQtPlugins();
	void CheckSystemBus();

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

	void ConnectNetworkSignals();
	void ReleaseConnectingService();
	QVector<Network_t> m_vecNetworks;
	ENetworkState m_eNetworkState = k_ENetworkStateDisconnected;
	QString m_sNetworkServicePath;
	QElapsedTimer m_timerServicesChanged;
	QElapsedTimer m_timerWirelessScan;
	NetworkService *m_pConnectingService = nullptr;
	QString m_sSelectedNetworkServicePath;
	QVariantMap m_mapServiceConfiguration;
	bool m_bWiredConnected = false;
	bool m_bForgetNetworks = false;
	int m_nUpdateCheckArmedMs = 0;
	QDBusConnection m_bus;
	bool m_bBusConnected = false;
};

// Whether an input device node is a keyboard, a mouse or a game controller.
bool BIsInputDevice(const QString &sPath);

// Capability bits of an input device, as read from its node.
struct InputDeviceCaps_t
{
	quint32 m_unEventTypes = 0;
	quint64 m_ulAbsolute = 0;
	quint32 m_unRelative = 0;
	quint8 m_rgubKeys[96] = {};
	bool m_bHaveID = false;
	quint16 m_unVendor = 0;
	quint16 m_unProduct = 0;
};
bool BClassifyInputDevice(const InputDeviceCaps_t &caps);

// The build list as served, or false when it is not one: lines are trimmed ("\r" too),
// empty lines dropped, and every remaining line must be a nonzero plain decimal number
// (entries become file names, URLs and recovery command lines).
bool BParseBuildList(const QByteArray &body, QStringList *pBuilds);

// Whether the file ends in a zip end-of-central-directory record whose comment reaches
// exactly to the end of the file; packages that fail it are not handed to recovery.
bool BIsZipPackage(const QString &sPath);
