#pragma once
// The connection manager ("net.connman" on the system bus) as seen by the updater: its
// global state, its technologies and its services in the manager's order. Services are
// merged from ServicesChanged (the full order with properties only for what changed);
// everything is cleared when the manager leaves the bus and fetched again when it comes
// back. Every call is asynchronous, so a missing manager never blocks the event loop.
// Owns its service and technology objects; runs on the thread of its event loop.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

#include "shell/connman/connmantypes.h"

class NetworkService;
class NetworkTechnology;
class QDBusServiceWatcher;

class NetworkManager : public QObject
{
	Q_OBJECT
public:
	explicit NetworkManager(QObject *pParent = nullptr);
	~NetworkManager() override;

	bool isAvailable() const { return m_bAvailable; }
	QString state() const { return m_sState; }
	// Services of one technology type ("wifi", "ethernet"), or of all when empty.
	QVector<NetworkService *> getServices(const QString &sTech = QString()) const;
	QVector<NetworkTechnology *> getTechnologies() const { return m_vecTechnologies; }
	NetworkTechnology *getTechnology(const QString &sType) const;

signals:
	void availabilityChanged(bool bAvailable);
	void stateChanged(const QString &state);
	void servicesChanged();
	void technologiesChanged();

private slots:
	void OnServicesChanged(const ConnmanObjectList_t &changed, const QList<QDBusObjectPath> &removed);
	void OnPropertyChanged(const QString &sName, const QDBusVariant &value);
	void OnTechnologyAdded(const QDBusObjectPath &path, const QVariantMap &properties);
	void OnTechnologyRemoved(const QDBusObjectPath &path);

private:
	void OnManagerAppeared();
	void OnManagerVanished();
	void FetchAll();
	// bConfirm: ask once more after the answer (see FetchAll).
	void FetchServices(int nGeneration, bool bConfirm);
	void SetState(const QString &sState);

	QDBusConnection m_bus;
	QDBusServiceWatcher *m_pWatcher = nullptr;
	// Set while the manager's full service list is being merged.
	bool m_bInFullList = false;
	bool m_bAvailable = false;
	QString m_sState;
	QVector<NetworkService *> m_vecServices;
	QHash<QString, NetworkService *> m_mapServices;
	QVector<NetworkTechnology *> m_vecTechnologies;
	// Answers of a manager that has since gone are dropped.
	int m_nGeneration = 0;
};
