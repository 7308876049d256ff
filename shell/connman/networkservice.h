#pragma once
// One service of the connection manager (a wired or wireless network), with a cache of its
// properties kept current by its PropertyChanged signal and by the manager's
// ServicesChanged merges. Connect is asynchronous with a long timeout; its failure is
// reported by connectRequestFailed. Runs on the thread of its event loop.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class NetworkService : public QObject
{
	Q_OBJECT
public:
	// Connecting a network can wait on a slow DHCP server or an access point.
	static constexpr int k_nConnectTimeoutMs = 300000;

	// A service of a known path; its properties are fetched from the manager.
	explicit NetworkService(QObject *pParent = nullptr);
	NetworkService(const QString &sPath, const QVariantMap &properties, QObject *pParent = nullptr);
	~NetworkService() override;

	void setPath(const QString &sPath);
	QString path() const { return m_sPath; }
	QString name() const { return m_properties.value("Name").toString(); }
	QString type() const { return m_properties.value("Type").toString(); }
	QString state() const { return m_properties.value("State").toString(); }
	int strength() const { return m_properties.value("Strength").toInt(); }
	QStringList security() const { return m_properties.value("Security").toStringList(); }
	bool connected() const { return state() == "ready" || state() == "online"; }
	QVariantMap proxy() const;
	QVariantMap ipv4() const;
	QVariantMap ipv4Config() const;

	void setIpv4Config(const QVariantMap &config);
	void requestConnect();
	void requestDisconnect();

	// Merges properties as the manager or the service announced them.
	void UpdateProperties(const QVariantMap &properties);

signals:
	void stateChanged(const QString &state);
	void nameChanged(const QString &name);
	void strengthChanged(int strength);
	void proxyChanged(const QVariantMap &proxy);
	void connectedChanged(bool bConnected);
	void connectRequestFailed(const QString &error);

private slots:
	void OnPropertyChanged(const QString &sName, const QDBusVariant &value);

private:
	void Subscribe();
	void Unsubscribe();
	void SetProperty(const QString &sName, const QVariant &value);

	QString m_sPath;
	QVariantMap m_properties;
	QDBusConnection m_bus;
};
