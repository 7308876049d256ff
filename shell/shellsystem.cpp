/*
 * Drives a system update from the check for new builds to the reboot into recovery, and watches
 * heat, power messages and the system bus on timers. A check fetches the branch's build list and
 * keeps it; the download step then tries one delta, a chain of deltas and a full package, in that
 * order. One downloader serves all of these, so m_eDownloadType says what the running transfer is
 * for and which handler gets its result. The file list left by the successful route becomes the
 * recovery command file, so the reboot must come after the download result.
 */
#include "shell/shellsystem.h"

#include "shell/connman/networkmanager.h"
#include "shell/connman/networkservice.h"
#include "shell/connman/useragent.h"
#include "shell/shellpaths.h"
#include "common/childprocess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QTimerEvent>

#include <cstring>

namespace
{
constexpr int k_nPowerManagerIntervalMs = 500;
constexpr int k_nOverheatIntervalMs = 300000;
// How often the timer asks; BShouldCheckUpdates still holds a check back until its own interval
// since the last successful one has passed.
constexpr int k_nUpdateCheckIntervalMs = 600000;
constexpr int k_nRefusedListLogBytes = 160;

// First line of a one-value settings file, cut at a NUL and trimmed; false when unreadable.
bool BReadFirstLine(const QString &sPath, QString *pValue)
{
	QFile file(sPath);
	if (!file.open(QIODevice::ReadOnly))
		return false;
	QByteArray line = file.readLine();
	// The NUL cut comes before the trim, so blanks in front of a NUL go too: "abc \0x" gives
	// "abc".
	const int nNul = line.indexOf('\0');
	if (nNul >= 0)
		line.truncate(nNul);
	*pValue = QString::fromUtf8(line).trimmed();
	return true;
}

// Digits only, the whole text: "$" alone would also let a final line feed through.
bool BAllDigits(const QString &sText)
{
	static const QRegularExpression s_digits(QRegularExpression::anchoredPattern("[0-9]+"));
	return s_digits.match(sText).hasMatch();
}

// True for a decimal number from 1 up to the largest uint. The digit test refuses signs and
// blanks, and toUInt then refuses overflow, such as 4294967296 with a 32-bit uint. The number is
// optional: pnValue may be null.
bool BReadsAsNonzeroNumber(const QString &sText, uint *pnValue)
{
	if (!BAllDigits(sText))
		return false;
	bool bOk = false;
	const uint nValue = sText.toUInt(&bOk);
	if (!bOk || nValue == 0)
		return false;
	if (pnValue)
		*pnValue = nValue;
	return true;
}

// A file that cannot be opened keeps the caller's default, while one that opens but holds no
// number counts as 0.
qint64 ReadCounterFile(const QString &sPath, qint64 nDefault)
{
	QFile file(sPath);
	if (!file.open(QIODevice::ReadOnly))
		return nDefault;
	bool bOk = false;
	const qint64 nValue = QString::fromUtf8(file.readAll()).trimmed().toLongLong(&bOk);
	return bOk ? nValue : 0;
}
} // namespace

// Looks for the zip end-of-central-directory record, which is 22 bytes plus a comment of at most
// 65535 bytes. Only that much of the file's tail is read: 65557 bytes of a large package, or the
// whole of a smaller file. Contents and checksums of the entries are not looked at.
bool BIsZipPackage(const QString &sPath)
{
	constexpr qint64 k_nRecordSize = 22;
	constexpr qint64 k_nMaxComment = 0xffff;
	QFile file(sPath);
	if (!file.open(QIODevice::ReadOnly) || file.size() < k_nRecordSize)
		return false;
	const qint64 nTail = qMin(file.size(), k_nRecordSize + k_nMaxComment);
	if (!file.seek(file.size() - nTail))
		return false;
	const QByteArray tail = file.read(nTail);
	if (tail.size() != nTail)
		return false;
	// Backwards from the last place a record fits. Starting 22 bytes before the end keeps p[20]
	// and p[21] inside the buffer.
	for (qint64 nPos = nTail - k_nRecordSize; nPos >= 0; --nPos)
	{
		const char *p = tail.constData() + nPos;
		if (memcmp(p, "PK\x05\x06", 4) != 0)
			continue;
		// The comment length is little-endian. The record must end exactly at the end of the file,
		// so signature bytes that merely occur in data or in a comment do not count. With a
		// 1000-byte file and no comment the record sits at 978, and 978 + 22 + 0 = 1000.
		const qint64 nComment = qint64(uchar(p[20])) | qint64(uchar(p[21])) << 8;
		if (nPos + k_nRecordSize + nComment == nTail)
			return true;
	}
	return false;
}

// One build number per line, with blank lines skipped. A single bad line refuses the whole list,
// and *pBuilds is then left empty. The last entry is the build to install, so it alone must also
// be nonzero. Entries stay text because package names are made from them.
bool BParseBuildList(const QByteArray &body, QStringList *pBuilds)
{
	pBuilds->clear();
	const QString sText = QString::fromUtf8(body);
	// An HTML page sent in place of the list is refused here.
	if (sText.contains('<'))
		return false;
	QStringList builds;
	for (const QString &sRawLine : sText.split('\n'))
	{
		const QString sLine = sRawLine.trimmed();
		if (sLine.isEmpty())
			continue;
		bool bOk = false;
		sLine.toUInt(&bOk);
		if (!BAllDigits(sLine) || !bOk)
			return false;
		builds.append(sLine);
	}
	if (builds.isEmpty() || !BReadsAsNonzeroNumber(builds.last(), nullptr))
		return false;
	*pBuilds = builds;
	return true;
}

// Called while the network access manager is built, before Qt looks for its plugins: the
// updater needs none (see the header).
QObject *CShellSystem::WithoutQtPlugins()
{
	QCoreApplication::setLibraryPaths(QStringList());
	return nullptr;
}

CShellSystem::CShellSystem()
	: m_networkAccessManager(WithoutQtPlugins()),
	  m_downloadUpdate(&m_networkAccessManager, this),
	  m_fnRunCommand([](const QByteArray &command) { return system_with_closed_file_descriptors(command.constData()); }),
	  m_fnNow([] { return QDateTime::currentSecsSinceEpoch(); }),
	  m_bus(ShellSystemBus())
{
	// Remembers whether there was a bus at the start, so that CheckSystemBus reports only the loss
	// of one that was there.
	m_bBusConnected = m_bus.isConnected();
	m_pNetworkManager = new NetworkManager(this);
	m_pUserAgent = new UserAgent(this);
	ConnectNetworkSignals();

	connect(&m_downloadUpdate, qOverload<float>(&CDownload::downloadProgress), this, &CShellSystem::OnDownloadProgress);
	connect(&m_downloadUpdate, &CDownload::downloadFailed, this, &CShellSystem::OnDownloadError);
	connect(&m_downloadUpdate, &CDownload::downloadComplete, this, &CShellSystem::OnDownloadFinished);
	connect(&m_procRecovery, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &CShellSystem::recoveryFinished);
	connect(&m_procRecovery, &QProcess::errorOccurred, this, &CShellSystem::recoveryError);

	m_bTimezoneSet = BIsTimezoneSet();
	LoadBuildProps();
	EnableTemperatureSensor();
	LoadLastUpdateCheck();
	LoadFailedUpdateAttempts();

	// The first heat reading comes 1 ms later from the event loop, when the creator has had time
	// to connect to the signals; timerEvent then sets the long interval.
	m_timerOverheat.start(1, this);
	m_pPowerManager = new CPowerManager(this);
	m_pPowerManager->SetActivity(k_EPowerManagerActivityNone);
	m_timerPowerManager.start(k_nPowerManagerIntervalMs, this);
	ScanWirelessNetworks();
}

CShellSystem::~CShellSystem()
{
	// Timers stop first, since their handler uses the power manager deleted below.
	m_timerPowerManager.stop();
	m_timerUpdateCheck.stop();
	m_timerOverheat.stop();
	m_downloadUpdate.StopDownload();
	delete m_pPowerManager;
	// A recovery script still running is ended with its process object; its last signals
	// must not reach this half-destroyed object.
	m_procRecovery.disconnect(this);
}

QString CShellSystem::GetSystemConfigDirectory()
{
	return ShellPath(k_szSystemConfigDirectory);
}

QString CShellSystem::GetSystemUpdateDirectory()
{
	return ShellPath(k_szSystemUpdateDirectory);
}

// Keeps lines with exactly one "="; comments, blank lines and values that contain another "=" are
// passed over. A repeated key keeps its last value. Without the file the table stays empty, so the
// version reads as 0 and the device as "unknown".
void CShellSystem::LoadBuildProps()
{
	QFile file(ShellPath(k_szBuildProps));
	if (!file.open(QIODevice::ReadOnly))
		return;
	for (const QString &sLine : QString::fromUtf8(file.readAll()).split('\n'))
	{
		const QStringList parts = sLine.split('=');
		if (parts.size() == 2)
			m_hashBuildProps.insert(parts[0], parts[1]);
	}
}

uint CShellSystem::GetSystemVersion() const
{
	bool bOk = false;
	const uint nVersion = m_hashBuildProps.value("ro.build.fingerprint").toUInt(&bOk);
	return bOk ? nVersion : 0;
}

// The result is a prefix to which file names are appended directly, so a URL in the settings file
// has to end in "/". A file that opens but is empty gives an empty URL, which callers treat as a
// failed step, not as a request for the default.
QString CShellSystem::GetSystemUpdateURL() const
{
	QString sUrl;
	if (BReadFirstLine(GetSystemConfigDirectory() + "update_url.txt", &sUrl))
		return sUrl;
	const QByteArray server = qgetenv("PONTIS_UPDATE_SERVER");
	return (server.isEmpty() ? QString(k_szDefaultUpdateServer) : QString::fromUtf8(server)) + "/pontis/" +
		m_hashBuildProps.value("ro.product.device", "unknown") + "/";
}

QString CShellSystem::GetSystemUpdateBranch() const
{
	QString sBranch;
	if (BReadFirstLine(GetSystemConfigDirectory() + "update_branch.txt", &sBranch))
		return sBranch;
	return "public";
}

void CShellSystem::SetSystemUpdateBranch(const QString &sBranch)
{
	const QString sPath = GetSystemConfigDirectory() + "update_branch.txt";
	if (!BWriteValueFile(sPath, sBranch.toUtf8() + "\n"))
		qWarning() << "Couldn't write update branch file" << sPath;
}

bool CShellSystem::BShouldCheckUpdates() const
{
	// A stamp of 0 means no successful check is known, so only the network decides.
	if (m_tLastUpdateCheck != 0)
	{
		const qint64 nSince = m_fnNow() - m_tLastUpdateCheck;
		if (nSince < 0 || nSince < k_nUpdateCheckIntervalSeconds)
			return false;
	}
	return BNetworkConnected();
}

bool CShellSystem::BNetworkConnected() const
{
	// In ConnMan "ready" is a connected service and "online" one whose internet access was
	// confirmed; either is enough to try.
	for (NetworkService *pService : m_pNetworkManager->getServices())
		if (pService->state() == "ready" || pService->state() == "online")
			return true;
	return false;
}

void CShellSystem::CheckForUpdates()
{
	// One transfer at a time: a check asked for during a package download is dropped without a
	// result signal.
	if (m_eDownloadType != k_EDownloadNone)
		return;
	const QString sUrl = GetSystemUpdateURL();
	if (sUrl.isEmpty())
	{
		// Nothing can be asked; report a failed check so that a caller waiting for the
		// result goes on instead of idling for ever.
		qWarning() << "No update URL, update check failed";
		// Reported from the event loop, after this call has returned, as a network result would
		// be. The timer is bound to this object and dies with it.
		QTimer::singleShot(0, this, [this] { FailCheck(); });
		return;
	}
	// Set before the transfer starts, because FinishDownloadUpdate picks the handler by it.
	m_eDownloadType = k_EDownloadUpdateList;
	// The branch is one path segment whatever it holds ("/", "..", "?").
	const QString sBranch = QString::fromLatin1(QUrl::toPercentEncoding(GetSystemUpdateBranch()));
	m_downloadUpdate.Download(QUrl(sUrl + sBranch + "_builds.txt"));
}

void CShellSystem::OnDownloadUpdateListComplete(bool bSuccess)
{
	m_listBuilds.clear();
	m_bUpdateAvailable = false;

	// A branch name that is a number pins the device to that build, and the fetched list is then
	// ignored, even if its download failed. Branch "42" on version 40 offers build 42. The test is
	// for a difference, not for a higher number, so an older pinned build is offered as well.
	uint nPinned = 0;
	if (BReadsAsNonzeroNumber(GetSystemUpdateBranch(), &nPinned))
	{
		m_listBuilds.append(QString::number(nPinned));
		m_bUpdateAvailable = nPinned != GetSystemVersion();
	}
	else if (bSuccess)
	{
		const QByteArray body = m_downloadUpdate.GetData();
		QStringList builds;
		if (!BParseBuildList(body, &builds))
		{
			// Whatever answered may send anything: a short prefix shows what it was.
			qWarning() << "Invalid build list at" << m_downloadUpdate.GetUrl().toString();
			qWarning() << QString::fromUtf8(body.left(k_nRefusedListLogBytes)) << "(" << body.size() << "bytes )";
			FailCheck();
			return;
		}
		m_listBuilds = builds;
		m_bUpdateAvailable = m_listBuilds.last().toUInt() != GetSystemVersion();
	}
	else
	{
		FailCheck();
		return;
	}

	// Only a successful check moves the time stamp and clears the failure count. Both are stored
	// before the signal goes out, so a receiver that starts the download or ends the program finds
	// them settled.
	m_tLastUpdateCheck = m_fnNow();
	SaveLastUpdateCheck();
	SetFailedUpdateAttempts(0);
	emit updateCheckResult(true, m_bUpdateAvailable);
}

// Counts failures in a row. The first k_nMaxFailedUpdateAttempts of them raise the stored count;
// the next one emits maximumFailedUpdates and starts again from 0. The check result follows in
// both cases, after the maximum signal.
void CShellSystem::FailCheck()
{
	if (m_nFailedUpdateAttempts < k_nMaxFailedUpdateAttempts)
		SetFailedUpdateAttempts(m_nFailedUpdateAttempts + 1);
	else
	{
		emit maximumFailedUpdates();
		SetFailedUpdateAttempts(0);
	}
	emit updateCheckResult(false, false);
}

void CShellSystem::LoadLastUpdateCheck()
{
	m_tLastUpdateCheck = ReadCounterFile(ShellPath(k_szLastUpdateCheckFile), m_tLastUpdateCheck);
}

void CShellSystem::SaveLastUpdateCheck()
{
	const QString sPath = ShellPath(k_szLastUpdateCheckFile);
	if (!BWriteValueFile(sPath, QByteArray::number(m_tLastUpdateCheck) + "\n"))
		qWarning() << "Couldn't write last timestamp check" << sPath;
}

void CShellSystem::LoadFailedUpdateAttempts()
{
	m_nFailedUpdateAttempts = int(ReadCounterFile(GetSystemUpdateDirectory() + "failed_update_attempts.txt", m_nFailedUpdateAttempts));
}

void CShellSystem::SaveFailedUpdateAttempts()
{
	// The folder may not exist before the first download; without it the count was lost.
	QDir().mkpath(GetSystemUpdateDirectory());
	const QString sPath = GetSystemUpdateDirectory() + "failed_update_attempts.txt";
	if (!BWriteValueFile(sPath, QByteArray::number(m_nFailedUpdateAttempts) + "\n"))
		qWarning() << "Couldn't write failed update attempts" << sPath;
}

void CShellSystem::SetFailedUpdateAttempts(int nCount)
{
	// Spares a file write when nothing changed, as after a successful check with the count already
	// at 0.
	if (nCount == m_nFailedUpdateAttempts)
		return;
	m_nFailedUpdateAttempts = nCount;
	SaveFailedUpdateAttempts();
}

void CShellSystem::FinishDownloadUpdate(bool bSuccess)
{
	// The type is cleared before the handler runs, because handlers start the next download and
	// StartDownloadUpdate refuses while a type is set.
	const k_EDownloadType eType = m_eDownloadType;
	m_eDownloadType = k_EDownloadNone;
	switch (eType)
	{
	case k_EDownloadUpdateList: OnDownloadUpdateListComplete(bSuccess); break;
	case k_EDownloadUpdateDeltaSingle: OnDownloadUpdateDeltaSingleComplete(bSuccess); break;
	case k_EDownloadUpdateDeltaMulti: OnDownloadUpdateDeltaMultiComplete(bSuccess); break;
	case k_EDownloadUpdateFull: OnDownloadUpdateFullComplete(bSuccess); break;
	case k_EDownloadNone: break;
	}
}

// Needs the build list of a successful check; with an empty one nothing starts. Otherwise the
// outcome arrives as one updateDownloadResult after the last route tried.
void CShellSystem::DownloadUpdates()
{
	m_bUpdateAvailable = false;
	if (m_listBuilds.isEmpty())
		return;
	QDir().mkpath(GetSystemUpdateDirectory());
	SetupSingleUpdateFiles();
	StartDownloadUpdate(k_EDownloadUpdateDeltaSingle, m_listUpdateFiles.value(0));
}

void CShellSystem::SetupSingleUpdateFiles()
{
	// From version 100 with builds 101 and 105 this names SystemUpdate_delta_100_105.zip, one step
	// over all builds between.
	m_listUpdateFiles = QStringList{QString("SystemUpdate_delta_%1_%2.zip").arg(GetSystemVersion()).arg(m_listBuilds.last())};
	m_iUpdateFile = 0;
}

// Builds the chain of single steps after the running version. Version 5 with builds 3, 5, 7 and 9
// gives delta_5_7 and delta_7_9. A version not in the list starts at the first build: 1 with
// builds 3 and 5 gives delta_1_3 and delta_3_5. If the running version is the last build, the
// chain is empty.
void CShellSystem::SetupMultiUpdateFiles()
{
	const QString sVersion = QString::number(GetSystemVersion());
	const int nFound = m_listBuilds.indexOf(sVersion);
	const int nStart = nFound < 0 ? 0 : nFound + 1;
	m_listUpdateFiles.clear();
	QString sFrom = sVersion;
	for (int i = nStart; i < m_listBuilds.size(); ++i)
	{
		m_listUpdateFiles.append(QString("SystemUpdate_delta_%1_%2.zip").arg(sFrom, m_listBuilds[i]));
		sFrom = m_listBuilds[i];
	}
	m_iUpdateFile = 0;
}

void CShellSystem::SetupFullUpdateFiles()
{
	m_listUpdateFiles = QStringList{QString("SystemUpdate_full_%1.zip").arg(m_listBuilds.last())};
	m_iUpdateFile = 0;
}

// May finish before it returns: a missing URL, an empty name or a package already on disk goes
// straight to FinishDownloadUpdate. The handlers call back into this method, so several routes,
// and even the final result signal, can run inside one call.
void CShellSystem::StartDownloadUpdate(k_EDownloadType eType, const QString &sFile)
{
	if (m_eDownloadType != k_EDownloadNone)
	{
		qWarning() << "Starting download type" << int(eType) << "when download type" << int(m_eDownloadType) << "already in progress, ignoring";
		return;
	}
	m_eDownloadType = eType;
	// Without a URL the step fails rather than leaving the caller waiting for a result.
	const QString sUrl = GetSystemUpdateURL();
	if (sUrl.isEmpty())
	{
		qWarning() << "No update URL, download type" << int(eType) << "failed";
		FinishDownloadUpdate(false);
		return;
	}
	// An empty chain has no package to fetch: that route fails and the next one is tried
	// (success would reboot into recovery with nothing to install).
	if (sFile.isEmpty())
	{
		qWarning() << "No package to download for download type" << int(eType);
		FinishDownloadUpdate(false);
		return;
	}
	// Targets appear only by renaming a completely checked ".part", so one that is there
	// is a whole download; one that is not a zip is fetched again all the same.
	const QString sTarget = GetSystemUpdateDirectory() + sFile;
	if (QFileInfo::exists(sTarget))
	{
		if (BIsZipPackage(sTarget))
		{
			FinishDownloadUpdate(true);
			return;
		}
		qWarning() << "Package" << sTarget << "is not a zip archive, downloading it again";
		QFile::remove(sTarget);
	}
	m_downloadUpdate.Download(QUrl(sUrl + sFile), sTarget);
}

void CShellSystem::OnDownloadUpdateDeltaSingleComplete(bool bSuccess)
{
	if (bSuccess)
	{
		emit updateDownloadResult(true);
		return;
	}
	SetupMultiUpdateFiles();
	// value(0) turns an empty chain into an empty name, which StartDownloadUpdate fails, leading
	// on to the full package.
	StartDownloadUpdate(k_EDownloadUpdateDeltaMulti, m_listUpdateFiles.value(0));
}

void CShellSystem::OnDownloadUpdateDeltaMultiComplete(bool bSuccess)
{
	// A chain is useful only when complete, so a failure at any link gives it up for the full
	// package.
	if (!bSuccess)
	{
		SetupFullUpdateFiles();
		StartDownloadUpdate(k_EDownloadUpdateFull, m_listUpdateFiles.value(0));
		return;
	}
	// With two files, the index becomes 1 after the first and the second is fetched; after that it
	// becomes 2 and the chain is done.
	if (++m_iUpdateFile >= m_listUpdateFiles.size())
	{
		emit updateDownloadResult(true);
		return;
	}
	StartDownloadUpdate(k_EDownloadUpdateDeltaMulti, m_listUpdateFiles[m_iUpdateFile]);
}

// The last route, so its failure is the failure of the whole download.
void CShellSystem::OnDownloadUpdateFullComplete(bool bSuccess)
{
	emit updateDownloadResult(bSuccess);
}

void CShellSystem::RebootForSystemUpdates()
{
	QByteArray commands;
	// List order is install order: each delta in a chain starts from the build the previous one
	// produced.
	for (const QString &sFile : m_listUpdateFiles)
		commands += "--update_package=/cache/recovery/" + sFile.toUtf8() + "\n";
	RebootIntoRecovery(commands);
}

void CShellSystem::RebootForFactoryReset()
{
	// No download need have come before a factory reset, so the folder may not exist yet.
	QDir().mkpath(GetSystemUpdateDirectory());
	RebootIntoRecovery("--factory\n");
}

void CShellSystem::RebootIntoRecovery(const QByteArray &commands)
{
	const QString sPath = GetSystemUpdateDirectory() + "command";
	// Without its command file recovery would have nothing to do, so the device is not rebooted.
	if (!BWriteValueFile(sPath, commands))
	{
		qWarning() << "Couldn't write recovery commands" << sPath;
		return;
	}
	PrepareScratchPartitionForUpdate();
	// Each step runs only if the one before succeeded: no reboot without the bootloader flag, and
	// sync puts the command file on disk before the shutdown.
	m_fnRunCommand("fts-set bootloader.command boot-recovery && sync && shutdown -r now");
}

bool CShellSystem::BIsRecoveryNecessary()
{
	QProcess process;
	process.start("fts-get", QStringList{"bootloader.command"});
	// A tool that cannot be started answers nothing.
	if (!process.waitForStarted(-1))
		return false;
	// Blocks the calling thread without a time limit until the tool ends; events are not handled
	// meanwhile.
	process.waitForFinished(-1);
	QByteArray output = process.readAllStandardOutput();
	const int nNul = output.indexOf('\0');
	if (nNul >= 0)
		output.truncate(nNul);
	return output.contains("boot-recovery");
}

void CShellSystem::RestoreRecoveryImage()
{
	// Returns at once; the outcome comes through the process signals connected in the constructor.
	m_procRecovery.start("restore_recovery_image.sh", QStringList());
}

void CShellSystem::PrepareScratchPartitionForUpdate()
{
	// Quotes a word for the shell, since the device root may hold blanks or quotes: it's becomes
	// 'it'\''s'.
	auto quote = [](const QString &sWord) { return "'" + sWord.toUtf8().replace("'", "'\\''") + "'"; };
	m_fnRunCommand("rm -rf " + quote(ShellPath("/mnt/scratch/log")) + " " + quote(ShellPath("/mnt/scratch/tmp")));
}

void CShellSystem::OnDownloadProgress(float flPercentage)
{
	// Progress is reported for packages only. File numbers count from 1, so index 1 of three files
	// is sent as 2 of 3.
	if (m_eDownloadType == k_EDownloadNone || m_eDownloadType == k_EDownloadUpdateList)
		return;
	emit updateDownloadProgress(m_iUpdateFile + 1, int(m_listUpdateFiles.size()), flPercentage);
}

void CShellSystem::OnDownloadError(QNetworkReply::NetworkError code)
{
	qWarning() << "Download" << m_downloadUpdate.GetUrl().toString() << "failed, QNetworkReply =" << code;
	// Not final for a package: the handler for its type may go on to the next route.
	FinishDownloadUpdate(false);
}

void CShellSystem::OnDownloadFinished()
{
	// Packages are not signed: the zip's own end record is the last check before recovery
	// is given the file.
	const bool bPackage = m_eDownloadType != k_EDownloadNone && m_eDownloadType != k_EDownloadUpdateList;
	if (bPackage && m_iUpdateFile < m_listUpdateFiles.size())
	{
		const QString sTarget = GetSystemUpdateDirectory() + m_listUpdateFiles[m_iUpdateFile];
		if (!BIsZipPackage(sTarget))
		{
			qWarning() << "Download" << m_downloadUpdate.GetUrl().toString() << "is not a zip archive";
			QFile::remove(sTarget);
			FinishDownloadUpdate(false);
			return;
		}
	}
	FinishDownloadUpdate(true);
}

void CShellSystem::EnableTemperatureSensor()
{
	// The result is ignored: on a device without this sensor the temperature simply reads as 0.
	BWriteValueFile(ShellPath(k_szTemperatureEnable), "1\n");
}

uint CShellSystem::GetSystemTemperature() const
{
	// The sensor's first reading after a pause is stale: read twice, keep the second.
	QFile first(ShellPath(k_szTemperature));
	if (first.open(QIODevice::ReadOnly))
		first.readAll();
	QFile second(ShellPath(k_szTemperature));
	if (!second.open(QIODevice::ReadOnly))
		return 0;
	bool bOk = false;
	const uint nValue = QString::fromLatin1(second.readAll()).trimmed().toUInt(&bOk);
	return bOk ? nValue : 0;
}

bool CShellSystem::BSystemOverheating() const
{
	// 90 itself counts as too hot. A sensor that cannot be read gives 0 and so raises no alarm.
	return GetSystemTemperature() >= 90;
}

bool CShellSystem::BIsTimezoneSet()
{
	// exists() follows links and is false for one whose target is missing; the second test counts
	// such a link as a set time zone too.
	return QFileInfo::exists(ShellPath(k_szLocaltime)) || QFileInfo(ShellPath(k_szLocaltime)).isSymLink();
}

void CShellSystem::CancelUpdates()
{
	m_downloadUpdate.StopDownload();
	// Lets a new download start, and makes a late result from the stopped one fall into the case
	// that does nothing. No result signal is sent from here.
	m_eDownloadType = k_EDownloadNone;
}

void CShellSystem::Sleep()
{
	m_pPowerManager->Sleep();
	// The driver quits right after: the queued request must reach the wire first.
	m_pPowerManager->Flush();
}

void CShellSystem::UpdateSuspendCountdown(int nSeconds)
{
	emit systemSuspendCountdown(nSeconds);
}

void CShellSystem::CancelSuspendCountdown()
{
	emit systemSuspendCanceled();
}

void CShellSystem::CheckSystemBus()
{
	// Clearing the flag below makes the loss a single report, although this runs at every power
	// manager tick.
	if (!m_bBusConnected || m_bus.isConnected())
		return;
	m_bBusConnected = false;
	qWarning() << "System bus went away";
	emit systemBusLost();
}

void CShellSystem::timerEvent(QTimerEvent *pEvent)
{
	if (pEvent->timerId() == m_timerPowerManager.timerId())
	{
		m_pPowerManager->ProcessMessages();
		CheckSystemBus();
	}
	else if (pEvent->timerId() == m_timerOverheat.timerId())
	{
		if (BSystemOverheating())
			emit systemOverheating();
		// Replaces the 1 ms start interval with the regular five minutes.
		m_timerOverheat.start(k_nOverheatIntervalMs, this);
	}
	else if (pEvent->timerId() == m_timerUpdateCheck.timerId())
	{
		if (BShouldCheckUpdates())
			CheckForUpdates();
		// Restarted whether or not a check began, so a missing network only delays it to a later
		// tick.
		m_timerUpdateCheck.start(k_nUpdateCheckIntervalMs, this);
	}
	else
		QObject::timerEvent(pEvent);
}
