/*
 * Caches one service's properties by name and turns differences into signals. Values come from the
 * constructor's map, the GetProperties answer after setPath, the manager's merges and the
 * PropertyChanged signal, and they all pass through SetProperty, which compares, stores and then
 * emits. The subscription follows m_sPath, so a path change drops the old one before taking the
 * new. Requests are sent without blocking and leave the cache alone; with an empty path they do
 * nothing.
 */
#include "shell/connman/networkservice.h"

#include "shell/connman/connmantypes.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDebug>

NetworkService::NetworkService(QObject *pParent) : QObject(pParent), m_bus(ShellSystemBus())
{
	RegisterConnmanTypes();
}

NetworkService::NetworkService(const QString &sPath, const QVariantMap &properties, QObject *pParent)
	: QObject(pParent), m_sPath(sPath), m_bus(ShellSystemBus())
{
	RegisterConnmanTypes();
	Subscribe();
	UpdateProperties(properties);
}

NetworkService::~NetworkService()
{
	Unsubscribe();
}

void NetworkService::Subscribe()
{
	if (m_sPath.isEmpty())
		return;
	m_bus.connect(k_szConnmanService, m_sPath, k_szConnmanServiceInterface, "PropertyChanged", this,
				  SLOT(OnPropertyChanged(QString, QDBusVariant)));
}

void NetworkService::Unsubscribe()
{
	if (m_sPath.isEmpty())
		return;
	m_bus.disconnect(k_szConnmanService, m_sPath, k_szConnmanServiceInterface, "PropertyChanged", this,
					 SLOT(OnPropertyChanged(QString, QDBusVariant)));
}

void NetworkService::setPath(const QString &sPath)
{
	if (sPath == m_sPath)
		return;
	// Has to run while m_sPath still holds the old path, which is part of the subscription being
	// removed.
	Unsubscribe();
	m_sPath = sPath;
	// Cleared without signals: until the answer comes, state() is empty and connected() is false.
	m_properties.clear();
	Subscribe();
	if (m_sPath.isEmpty())
		return;
	QDBusMessage call = QDBusMessage::createMethodCall(k_szConnmanService, m_sPath, k_szConnmanServiceInterface, "GetProperties");
	// The path may change again before the answer arrives. After setPath(A) and setPath(B), A's
	// answer finds m_sPath at B and is ignored.
	const QString sAskedPath = m_sPath;
	ConnmanCall(m_bus, call, this, [this, sAskedPath](const QDBusMessage &answer) {
		const QDBusReply<QVariantMap> reply(answer);
		if (!reply.isValid())
			qWarning() << "Couldn't read network service" << sAskedPath << reply.error().message();
		else if (sAskedPath == m_sPath)
			UpdateProperties(reply.value());
	});
}

QVariantMap NetworkService::proxy() const
{
	return ConnmanMapFromVariant(m_properties.value("Proxy"));
}

QVariantMap NetworkService::ipv4() const
{
	return ConnmanMapFromVariant(m_properties.value("IPv4"));
}

QVariantMap NetworkService::ipv4Config() const
{
	return ConnmanMapFromVariant(m_properties.value("IPv4.Configuration"));
}

void NetworkService::UpdateProperties(const QVariantMap &properties)
{
	// Keys come in sorted order, so a slot on stateChanged still reads the old strength when
	// "State" and "Strength" change in one batch.
	for (auto it = properties.begin(); it != properties.end(); ++it)
		SetProperty(it.key(), it.value());
}

void NetworkService::SetProperty(const QString &sName, const QVariant &rawValue)
{
	QVariant value = rawValue;
	// Nested maps stay readable after the D-Bus argument that carried them is gone.
	if (value.canConvert<QDBusArgument>())
		value = ConnmanMapFromVariant(value);
	// Read before the insert, since connected() looks at the cache. "idle" to "ready" emits both
	// stateChanged and connectedChanged(true); "ready" to "online" emits stateChanged alone.
	const bool bWasConnected = connected();
	const bool bChanged = m_properties.value(sName) != value;
	// Stored before any signal goes out, so that slots calling the getters see the new value.
	m_properties.insert(sName, value);
	if (!bChanged)
		return;
	if (sName == "State")
	{
		emit stateChanged(value.toString());
		if (bWasConnected != connected())
			emit connectedChanged(connected());
	}
	else if (sName == "Name")
		emit nameChanged(value.toString());
	else if (sName == "Strength")
		emit strengthChanged(value.toInt());
	else if (sName == "Proxy")
		emit proxyChanged(value.toMap());
}

void NetworkService::OnPropertyChanged(const QString &sName, const QDBusVariant &value)
{
	SetProperty(sName, value.variant());
}

void NetworkService::setIpv4Config(const QVariantMap &config)
{
	if (m_sPath.isEmpty())
		return;
	QDBusMessage call = QDBusMessage::createMethodCall(k_szConnmanService, m_sPath, k_szConnmanServiceInterface, "SetProperty");
	// The property's value is a D-Bus variant in this call, so the map is wrapped in QDBusVariant;
	// bare, it would be sent as a plain map.
	call << QString("IPv4.Configuration") << QVariant::fromValue(QDBusVariant(QVariant(config)));
	auto *pWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
	// The path is copied because setPath may change m_sPath before the answer is in.
	connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [sPath = m_sPath](QDBusPendingCallWatcher *pCall) {
		pCall->deleteLater();
		if (pCall->isError())
			qWarning() << "Couldn't configure network service" << sPath << pCall->error().message();
	});
}

void NetworkService::requestConnect()
{
	if (m_sPath.isEmpty())
		return;
	QDBusMessage call = QDBusMessage::createMethodCall(k_szConnmanService, m_sPath, k_szConnmanServiceInterface, "Connect");
	// 300000 ms is five minutes; QtDBus's default timeout would report a slow connect as failed.
	// Success emits nothing here, so progress has to be read from changes of "State".
	auto *pWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, k_nConnectTimeoutMs), this);
	connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *pCall) {
		pCall->deleteLater();
		if (pCall->isError())
			emit connectRequestFailed(pCall->error().message());
	});
}

void NetworkService::requestDisconnect()
{
	if (m_sPath.isEmpty())
		return;
	// Nothing waits for the answer (see UserAgent's UnregisterAgent).
	m_bus.send(QDBusMessage::createMethodCall(k_szConnmanService, m_sPath, k_szConnmanServiceInterface, "Disconnect"));
}
