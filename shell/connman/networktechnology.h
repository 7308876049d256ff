#pragma once
// One technology of the connection manager ("WiFi", "Wired", ...); scan asks it to look
// for networks. Runs on the thread of its event loop.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <QVariantMap>

class NetworkTechnology : public QObject
{
	Q_OBJECT
public:
	NetworkTechnology(const QString &sPath, const QVariantMap &properties, QObject *pParent = nullptr);

	QString path() const { return m_sPath; }
	QString name() const { return m_properties.value("Name").toString(); }
	QString type() const { return m_properties.value("Type").toString(); }
	bool powered() const { return m_properties.value("Powered").toBool(); }
	bool connected() const { return m_properties.value("Connected").toBool(); }

	void scan();

signals:
	void scanFinished();
	void poweredChanged(bool bPowered);

private slots:
	void OnPropertyChanged(const QString &sName, const QDBusVariant &value);

private:
	QString m_sPath;
	QVariantMap m_properties;
	QDBusConnection m_bus;
};
