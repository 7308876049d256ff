// Network services of the shell object: the network list and overall state as the
// connection manager reports them, the proxy of the followed network, connection control
// and the credential requests relayed to a user interface.
#include "shell/shellsystem.h"

#include "shell/connman/networkmanager.h"
#include "shell/connman/networkservice.h"
#include "shell/connman/networktechnology.h"
#include "shell/connman/useragent.h"
#include "shell/shellpaths.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QUrl>

namespace
{
constexpr qint64 k_nWirelessScanIntervalMs = 5000;
constexpr qint64 k_nScanQuietAfterServicesChangeMs = 10000;
constexpr int k_nUpdateCheckConnectedMs = 3000;
constexpr int k_nUpdateCheckOnlineMs = 1;

// The steps are uneven: 45 gives 2 bars, 79 gives 3 and 80 gives 4.
int StrengthBars(int nStrength)
{
	if (nStrength < 20)
		return 0;
	if (nStrength < 40)
		return 1;
	if (nStrength < 50)
		return 2;
	if (nStrength < 80)
		return 3;
	return 4;
}

// "none" wins over whatever else is listed. "wps" alone doesn't count as secured;
// OnServicesChanged records it in a flag of its own.
bool BSecured(const QStringList &security)
{
	if (security.isEmpty() || security.contains("none"))
		return false;
	return security.contains("psk") || security.contains("wpa") || security.contains("wep");
}

bool BUsable(const QString &sState)
{
	return sState == "ready" || sState == "online";
}
} // namespace

// Needs the network manager and the user agent to exist, and must run once per object: a second
// call would make each handler run twice. The object also listens to its own networkStateChanged;
// the slots that have two overloads need qOverload to pick one.
void CShellSystem::ConnectNetworkSignals()
{
	connect(m_pNetworkManager, &NetworkManager::servicesChanged, this, &CShellSystem::OnServicesChanged);
	connect(m_pNetworkManager, &NetworkManager::stateChanged, this,
	        qOverload<const QString &>(&CShellSystem::OnNetworkStateChanged));
	connect(m_pUserAgent, &UserAgent::userInputRequested, this, &CShellSystem::OnNetworkUserInputRequested);
	connect(m_pUserAgent, &UserAgent::userInputCanceled, this, &CShellSystem::OnNetworkUserInputCanceled);
	connect(m_pUserAgent, &UserAgent::errorReported, this, &CShellSystem::OnNetworkErrorReported);
	connect(m_pUserAgent, &UserAgent::browserRequested, this, &CShellSystem::OnBrowserRequested);
	connect(this, &CShellSystem::networkStateChanged, this,
	        qOverload<ENetworkState>(&CShellSystem::OnNetworkStateChanged));
}

bool CShellSystem::BNetworkInitializing() const
{
	if (BNetworkConnected())
		return false;
	const QVector<NetworkService *> services = m_pNetworkManager->getServices();
	// An empty list counts as still initializing, since the connection manager may not have
	// reported its services yet.
	if (services.isEmpty())
		return true;
	for (NetworkService *pService : services)
		if (pService->state() == "association" || pService->state() == "configuration")
			return true;
	return false;
}

NetworkService *CShellSystem::GetNetworkService(const QString &sPath) const
{
	for (NetworkService *pService : m_pNetworkManager->getServices())
		if (pService->path() == sPath)
			return pService;
	return nullptr;
}

// The first usable service with an IPv4 address wins, in the manager's order, which need not be
// the followed network. A usable service without an address is passed over.
QString CShellSystem::GetIPAddress() const
{
	for (NetworkService *pService : m_pNetworkManager->getServices())
	{
		if (!BUsable(pService->state()))
			continue;
		const QString sAddress = pService->ipv4().value("Address").toString();
		if (!sAddress.isEmpty())
			return sAddress;
	}
	return QStringLiteral("0.0.0.0");
}

QVariantMap CShellSystem::GetNetworkServiceConfiguration(const QString &sPath)
{
	// Cleared first, so an unknown path returns an empty map and not the settings of the service
	// asked for before.
	m_mapServiceConfiguration.clear();
	if (NetworkService *pService = GetNetworkService(sPath))
		m_mapServiceConfiguration = pService->ipv4();
	return m_mapServiceConfiguration;
}

bool CShellSystem::SetNetworkServiceConfiguration(const QString &sPath, const QVariantMap &configuration)
{
	// Stored before the lookup, so the map is kept even when the path is unknown. The result tells
	// only that the service was found, not that the settings took effect.
	m_mapServiceConfiguration = configuration;
	NetworkService *pService = GetNetworkService(sPath);
	if (!pService)
		return false;
	pService->setIpv4Config(configuration);
	return true;
}

// Searches the list made by the last OnServicesChanged, not the live services. pNetwork may be
// null to test for presence, and is left untouched when nothing matches.
bool CShellSystem::BGetNetworkPath(const QString &sPath, Network_t *pNetwork) const
{
	for (const Network_t &network : m_vecNetworks)
	{
		if (network.m_sPath != sPath)
			continue;
		if (pNetwork)
			*pNetwork = network;
		return true;
	}
	return false;
}

// Returns the first connected or online entry in list order. With a connected network listed
// before an online one it returns the former, while GetNetworkServicePath names the online one.
bool CShellSystem::BGetConnectedNetwork(Network_t *pNetwork) const
{
	for (const Network_t &network : m_vecNetworks)
	{
		if (network.m_eState != k_ENetworkStateConnected && network.m_eState != k_ENetworkStateOnline)
			continue;
		if (pNetwork)
			*pNetwork = network;
		return true;
	}
	return false;
}

void CShellSystem::ReleaseConnectingService()
{
	if (!m_pConnectingService)
		return;
	// Deletion is deferred because OnConnectRequestFailed gets here from a signal of this very
	// object; deleting it at once would destroy the sender while it is still emitting.
	m_pConnectingService->deleteLater();
	m_pConnectingService = nullptr;
}

// Each attempt gets its own service object, apart from the manager's list, and replaces the
// previous attempt. The failure signal is connected before the request goes out, so an early
// failure is reported too.
void CShellSystem::ConnectNetwork(const QString &sPath)
{
	ReleaseConnectingService();
	m_pConnectingService = new NetworkService(this);
	m_pConnectingService->setPath(sPath);
	connect(m_pConnectingService, &NetworkService::connectRequestFailed, this, &CShellSystem::OnConnectRequestFailed);
	m_pConnectingService->requestConnect();
}

void CShellSystem::DisconnectNetwork(const QString &sPath)
{
	// From here on a failing attempt is no longer reported through OnConnectRequestFailed. The
	// attempt's object itself stays until it is released or replaced.
	if (m_pConnectingService)
		disconnect(m_pConnectingService, &NetworkService::connectRequestFailed, this, &CShellSystem::OnConnectRequestFailed);
	if (NetworkService *pService = GetNetworkService(sPath))
		pService->requestDisconnect();
}

// The path is ignored: the answer is about the latest ConnectNetwork attempt, and is false once
// that has been released. "association" is not enough, as the link is still being made in that
// state.
bool CShellSystem::BNetworkAssociatedWithAP(const QString &) const
{
	if (!m_pConnectingService)
		return false;
	const QString sState = m_pConnectingService->state();
	return sState == "configuration" || BUsable(sState);
}

void CShellSystem::ScanWirelessNetworks()
{
	// A timer that was never started is not valid, so it doesn't hold back the first scan. Both
	// limits must have passed: 5 seconds since the last scan and 10 seconds since the service list
	// last changed.
	if (m_timerWirelessScan.isValid() && m_timerWirelessScan.elapsed() < k_nWirelessScanIntervalMs)
		return;
	if (m_timerServicesChanged.isValid() && m_timerServicesChanged.elapsed() < k_nScanQuietAfterServicesChangeMs)
		return;
	m_timerWirelessScan.start();
	for (NetworkTechnology *pTechnology : m_pNetworkManager->getTechnologies())
		if (pTechnology->name() == "WiFi")
			pTechnology->scan();
}

void CShellSystem::TriggerForgetNetworks(bool bForget)
{
	if (bForget == m_bForgetNetworks)
		return;
	m_bForgetNetworks = bForget;
	const QString sPath = GetSystemConfigDirectory() + "forget-networks.txt";
	if (bForget)
	{
		QDir().mkpath(GetSystemConfigDirectory());
		// Nothing is written into the file; its existence is the whole message.
		QFile file(sPath);
		if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
			qWarning() << "Couldn't write the forget networks file";
	}
	else
	{
		QFile::remove(sPath);
	}
}

// The path is not passed on, so the reply carries only the fields.
void CShellSystem::SendNetworkUserInput(const QString &, const QVariantMap &fields)
{
	m_pUserAgent->sendUserReply(fields);
}

void CShellSystem::OnNetworkUserInputRequested(const QString &servicePath, const QVariantMap &fields)
{
	emit networkUserInputRequested(servicePath, fields);
}

void CShellSystem::OnNetworkUserInputCanceled()
{
	ReleaseConnectingService();
	ScanWirelessNetworks();
	emit networkUserInputCanceled();
}

void CShellSystem::OnNetworkErrorReported(const QString &servicePath, const QString &error)
{
	qDebug() << "OnNetworkErrorReported " << servicePath << error;
	ReleaseConnectingService();
	emit networkErrorReported(servicePath, error);
}

// The failed request brings no service path, so the error goes out with an empty ID.
void CShellSystem::OnConnectRequestFailed(const QString &error)
{
	ReleaseConnectingService();
	emit networkErrorReported(QString(), error);
}

void CShellSystem::OnBrowserRequested(const QString &servicePath, const QString &url)
{
	emit networkBrowserRequested(servicePath, url);
}

// Rebuilds the network list from scratch and picks the followed network: the first online one,
// else the first connected one. With A ready, B online and C online, A is taken first, B replaces
// it and C changes nothing. Connecting and failed networks appear in the list but never become the
// overall state.
void CShellSystem::OnServicesChanged()
{
	m_vecNetworks.clear();
	m_timerServicesChanged.start();

	ENetworkState eBest = k_ENetworkStateDisconnected;
	QString sBestPath;
	bool bWired = false;
	for (NetworkService *pService : m_pNetworkManager->getServices())
	{
		Network_t network;
		network.m_sPath = pService->path();
		network.m_sName = pService->name();
		const QString sType = pService->type();
		if (sType == "ethernet")
		{
			network.m_eType = 1;
			// Any listed ethernet service counts as wired, whatever its state.
			bWired = true;
		}
		else if (sType == "wifi")
			network.m_eType = 2;
		network.m_nStrength = StrengthBars(pService->strength());
		const QStringList security = pService->security();
		network.m_bSecured = BSecured(security);
		network.m_bWPS = security.contains("wps");

		const QString sState = pService->state();
		if (sState == "online")
			network.m_eState = k_ENetworkStateOnline;
		else if (sState == "ready")
			network.m_eState = GetProxy(pService->proxy()).isEmpty() ? k_ENetworkStateConnected : k_ENetworkStateOnline;
		else if (sState == "association" || sState == "configuration")
			network.m_eState = k_ENetworkStateConnecting;
		else if (sState == "failure")
			network.m_eState = k_ENetworkStateFailure;
		else if (sState != "idle")
			qWarning().noquote() << "State of network service " + network.m_sPath + "(" + sState + ") is unaccounted for";

		if (network.m_eState == k_ENetworkStateOnline && eBest != k_ENetworkStateOnline)
		{
			eBest = k_ENetworkStateOnline;
			sBestPath = network.m_sPath;
		}
		else if (network.m_eState == k_ENetworkStateConnected && eBest < k_ENetworkStateConnected)
		{
			eBest = k_ENetworkStateConnected;
			sBestPath = network.m_sPath;
		}
		network.m_bConnected = pService->connected();
		m_vecNetworks.append(network);
	}

	// Sent before the overall state is updated: a directly connected receiver sees the new list
	// but still the old state and path.
	emit networksChanged();

	if (bWired != m_bWiredConnected)
	{
		m_bWiredConnected = bWired;
		emit networkWiredConnectivityChanged(bWired);
	}

	// Changes such as signal strength end here, so they neither restart the update check nor
	// repeat the state signal.
	if (eBest == m_eNetworkState && sBestPath == m_sNetworkServicePath)
		return;
	// A move from one network to another is announced as a break: going from A to B, receivers get
	// Disconnected first and then the state of B.
	if (sBestPath != m_sNetworkServicePath && !m_sNetworkServicePath.isEmpty())
	{
		m_eNetworkState = k_ENetworkStateDisconnected;
		emit networkStateChanged(k_ENetworkStateDisconnected);
	}
	m_eNetworkState = eBest;
	// Must be set before UpdateProxy, which ignores a service whose path is not the followed one.
	m_sNetworkServicePath = sBestPath;
	NetworkService *pService = GetNetworkService(sBestPath);
	if (pService && (eBest == k_ENetworkStateConnected || eBest == k_ENetworkStateOnline))
	{
		// The proxy is in place before the timer and the state signal, so requests they lead to
		// already use it. If a connected network turns online within its 3 seconds, the timer is
		// restarted with 1 ms.
		UpdateProxy(pService, GetProxy(pService->proxy()));
		m_nUpdateCheckArmedMs = eBest == k_ENetworkStateOnline ? k_nUpdateCheckOnlineMs : k_nUpdateCheckConnectedMs;
		m_timerUpdateCheck.start(m_nUpdateCheckArmedMs, this);
	}
	emit networkStateChanged(m_eNetworkState);
}

void CShellSystem::OnNetworkStateChanged(const QString &state)
{
	// The overall state is worked out from the services again; the reported string doesn't set it.
	OnServicesChanged();
	if (state == "idle")
		ScanWirelessNetworks();
}

void CShellSystem::OnNetworkStateChanged(ENetworkState eState)
{
	if (eState == k_ENetworkStateOnline && !m_bTimezoneSet)
		UpdateTimezone();
}

// Automatic proxy configuration gives an empty string, as does a manual proxy without servers.
QString CShellSystem::GetProxy(const QVariantMap &proxy)
{
	if (proxy.value("Method").toString() != "manual")
		return QString();
	const QStringList servers = proxy.value("Servers").toStringList();
	return servers.isEmpty() ? QString() : servers.first();
}

void CShellSystem::UpdateProxy(NetworkService *pService, const QString &sProxy)
{
	if (!pService || pService->path() != m_sNetworkServicePath)
		return;
	QUrl url = QUrl::fromUserInput(sProxy);
	if (url.isValid() && !sProxy.isEmpty())
	{
		url.setScheme("http");
		// The environment reaches child processes started later; this process's own Qt requests
		// take their proxy from the access manager.
		qputenv("http_proxy", url.toString().toUtf8());
		url.setScheme("https");
		qputenv("https_proxy", url.toString().toUtf8());
		m_networkAccessManager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port(80))));
	}
	else
	{
		// Both places are cleared, or the proxy of the previous network would stay in use on this
		// one.
		qunsetenv("http_proxy");
		qunsetenv("https_proxy");
		m_networkAccessManager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
	}
}
