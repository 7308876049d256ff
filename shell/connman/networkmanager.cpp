#include "shell/connman/networkmanager.h"

#include "shell/connman/networkservice.h"
#include "shell/connman/networktechnology.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDebug>

NetworkManager::NetworkManager(QObject *pParent) : QObject(pParent), m_bus(ShellSystemBus())
{
	RegisterConnmanTypes();
	m_pWatcher = new QDBusServiceWatcher(k_szConnmanService, m_bus,
										 QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration, this);
	connect(m_pWatcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { OnManagerAppeared(); });
	connect(m_pWatcher, &QDBusServiceWatcher::serviceUnregistered, this, [this] { OnManagerVanished(); });

	m_bus.connect(k_szConnmanService, "/", k_szConnmanManagerInterface, "ServicesChanged", this,
				  SLOT(OnServicesChanged(ConnmanObjectList_t, QList<QDBusObjectPath>)));
	m_bus.connect(k_szConnmanService, "/", k_szConnmanManagerInterface, "PropertyChanged", this,
				  SLOT(OnPropertyChanged(QString, QDBusVariant)));
	m_bus.connect(k_szConnmanService, "/", k_szConnmanManagerInterface, "TechnologyAdded", this,
				  SLOT(OnTechnologyAdded(QDBusObjectPath, QVariantMap)));
	m_bus.connect(k_szConnmanService, "/", k_szConnmanManagerInterface, "TechnologyRemoved", this,
				  SLOT(OnTechnologyRemoved(QDBusObjectPath)));

	// Fetching straight away finds a manager that is already there; an error answer just
	// means it is not (yet): the watcher reports when it comes.
	FetchAll();
}

NetworkManager::~NetworkManager() = default;

QVector<NetworkService *> NetworkManager::getServices(const QString &sTech) const
{
	if (sTech.isEmpty())
		return m_vecServices;
	QVector<NetworkService *> vec;
	for (NetworkService *pService : m_vecServices)
		if (pService->type() == sTech)
			vec.append(pService);
	return vec;
}

NetworkTechnology *NetworkManager::getTechnology(const QString &sType) const
{
	for (NetworkTechnology *pTechnology : m_vecTechnologies)
		if (pTechnology->type() == sType)
			return pTechnology;
	return nullptr;
}

void NetworkManager::OnManagerAppeared()
{
	FetchAll();
}

void NetworkManager::OnManagerVanished()
{
	++m_nGeneration;
	const bool bHadServices = !m_vecServices.isEmpty();
	const bool bHadTechnologies = !m_vecTechnologies.isEmpty();
	// Deferred: a caller may still hold the pointers it got within this turn of the loop.
	for (NetworkService *pService : m_vecServices)
		pService->deleteLater();
	m_vecServices.clear();
	m_mapServices.clear();
	for (NetworkTechnology *pTechnology : m_vecTechnologies)
		pTechnology->deleteLater();
	m_vecTechnologies.clear();
	SetState(QString());
	if (m_bAvailable)
	{
		m_bAvailable = false;
		emit availabilityChanged(false);
	}
	if (bHadTechnologies)
		emit technologiesChanged();
	if (bHadServices)
		emit servicesChanged();
}

void NetworkManager::FetchAll()
{
	const int nGeneration = ++m_nGeneration;
	auto call = [this](const char *pszMethod, std::function<void(const QDBusMessage &)> fnAnswer) {
		ConnmanCall(m_bus, QDBusMessage::createMethodCall(k_szConnmanService, "/", k_szConnmanManagerInterface, pszMethod),
					this, std::move(fnAnswer));
	};

	call("GetProperties", [this, nGeneration](const QDBusMessage &answer) {
		const QDBusReply<QVariantMap> reply(answer);
		if (!reply.isValid() || nGeneration != m_nGeneration)
			return;
		if (!m_bAvailable)
		{
			m_bAvailable = true;
			emit availabilityChanged(true);
		}
		SetState(reply.value().value("State").toString());
	});

	call("GetTechnologies", [this, nGeneration](const QDBusMessage &answer) {
		const QDBusReply<ConnmanObjectList_t> reply(answer);
		if (!reply.isValid() || nGeneration != m_nGeneration)
			return;
		for (NetworkTechnology *pTechnology : m_vecTechnologies)
			pTechnology->deleteLater();
		m_vecTechnologies.clear();
		for (const ConnmanObject_t &object : reply.value())
			m_vecTechnologies.append(new NetworkTechnology(object.m_path.path(), object.m_properties, this));
		emit technologiesChanged();
	});

	// The bus delivers the manager's signals only once the sender's owner is known, which
	// the connection learns while the first answer is under way: a service announced in
	// that window would be missing from the first list and its signal dropped. The list
	// asked for again after the first answer has it.
	FetchServices(nGeneration, true);
}

void NetworkManager::FetchServices(int nGeneration, bool bConfirm)
{
	auto fnAnswer = [this, nGeneration, bConfirm](const QDBusMessage &answer) {
		const QDBusReply<ConnmanObjectList_t> reply(answer);
		if (!reply.isValid() || nGeneration != m_nGeneration)
			return;
		// The full list, as a ServicesChanged that names every service.
		QList<QDBusObjectPath> removed;
		for (NetworkService *pService : m_vecServices)
			removed.append(QDBusObjectPath(pService->path()));
		m_bInFullList = true;
		OnServicesChanged(reply.value(), removed);
		m_bInFullList = false;
		if (bConfirm)
			FetchServices(nGeneration, false);
	};
	ConnmanCall(m_bus, QDBusMessage::createMethodCall(k_szConnmanService, "/", k_szConnmanManagerInterface, "GetServices"),
				this, fnAnswer);
}

void NetworkManager::OnServicesChanged(const ConnmanObjectList_t &changed, const QList<QDBusObjectPath> &removed)
{
	// "changed" is the whole list in the manager's order; entries whose properties did not
	// change come with an empty map and keep their cached values.
	QVector<NetworkService *> vecNew;
	QHash<QString, NetworkService *> mapNew;
	bool bMissedService = false;
	for (const ConnmanObject_t &object : changed)
	{
		const QString sPath = object.m_path.path();
		if (mapNew.contains(sPath))
			continue;
		NetworkService *pService = m_mapServices.take(sPath);
		if (pService)
			pService->UpdateProperties(object.m_properties);
		else
		{
			// A service first seen without its type was announced while we were not yet
			// listening: only the full list can tell what it is.
			bMissedService = bMissedService || !object.m_properties.contains("Type");
			pService = new NetworkService(sPath, object.m_properties, this);
		}
		vecNew.append(pService);
		mapNew.insert(sPath, pService);
	}
	// Services not in the new order are gone whether or not "removed" names them.
	Q_UNUSED(removed);
	for (NetworkService *pService : m_mapServices)
		pService->deleteLater();
	m_vecServices = vecNew;
	m_mapServices = mapNew;
	emit servicesChanged();
	if (bMissedService && !m_bInFullList)
		FetchAll();
}

void NetworkManager::OnPropertyChanged(const QString &sName, const QDBusVariant &value)
{
	if (sName == "State")
		SetState(value.variant().toString());
}

void NetworkManager::SetState(const QString &sState)
{
	if (sState == m_sState)
		return;
	m_sState = sState;
	emit stateChanged(m_sState);
}

void NetworkManager::OnTechnologyAdded(const QDBusObjectPath &path, const QVariantMap &properties)
{
	if (getTechnology(properties.value("Type").toString()))
		return;
	m_vecTechnologies.append(new NetworkTechnology(path.path(), properties, this));
	emit technologiesChanged();
}

void NetworkManager::OnTechnologyRemoved(const QDBusObjectPath &path)
{
	for (int i = 0; i < m_vecTechnologies.size(); ++i)
	{
		if (m_vecTechnologies[i]->path() == path.path())
		{
			m_vecTechnologies.takeAt(i)->deleteLater();
			emit technologiesChanged();
			return;
		}
	}
}
