#include "shell/connman/connmantypes.h"

#include <QDBusMetaType>

QDBusArgument &operator<<(QDBusArgument &argument, const ConnmanObject_t &object)
{
	argument.beginStructure();
	argument << object.m_path << object.m_properties;
	argument.endStructure();
	return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ConnmanObject_t &object)
{
	argument.beginStructure();
	argument >> object.m_path >> object.m_properties;
	argument.endStructure();
	return argument;
}

void RegisterConnmanTypes()
{
	static const bool s_bRegistered = [] {
		qDBusRegisterMetaType<ConnmanObject_t>();
		qDBusRegisterMetaType<ConnmanObjectList_t>();
		return true;
	}();
	(void)s_bRegistered;
}

QVariantMap ConnmanMapFromVariant(const QVariant &value)
{
	if (value.canConvert<QDBusArgument>())
	{
		QVariantMap map;
		value.value<QDBusArgument>() >> map;
		return map;
	}
	return value.toMap();
}

QDBusConnection ShellSystemBus()
{
	static const QString s_sName = QStringLiteral("pontis_shell_system_bus");
	QDBusConnection bus(s_sName);
	if (bus.isConnected())
		return bus;
	QDBusConnection::disconnectFromBus(s_sName);
	return QDBusConnection::connectToBus(QDBusConnection::SystemBus, s_sName);
}
