/*
 * Carries the connection manager's records and calls over QtDBus. The stream operators and the
 * registration let QtDBus turn (path, properties) structures into ConnmanObject_t, so registration
 * has to come before any slot or reply that uses these types. ConnmanCall gives each call its own
 * one-shot receiver, parented to the caller's context, and ShellSystemBus hands out one named
 * connection.
 */
#include "shell/connman/connmantypes.h"

#include <QDBusError>
#include <QDBusMetaType>
#include <QObject>

#include <utility>

namespace
{
// Receives one call's answer through QtDBus's reply callback, which is queued as the
// answer arrives, and goes with it.
class CConnmanAnswer : public QObject
{
	Q_OBJECT
public:
	CConnmanAnswer(QObject *pContext, std::function<void(const QDBusMessage &)> fnAnswer)
		: QObject(pContext), m_fnAnswer(std::move(fnAnswer))
	{
	}

public slots:
	void OnReply(const QDBusMessage &reply) { Deliver(reply); }
	void OnError(const QDBusError &error, const QDBusMessage &) { Deliver(QDBusMessage::createError(error)); }

private:
	void Deliver(const QDBusMessage &answer)
	{
		// Deferred, because this runs inside one of the object's own slots. The handler is moved
		// out before it runs, so a second delivery would find it empty.
		deleteLater();
		if (m_fnAnswer)
			std::exchange(m_fnAnswer, nullptr)(answer);
	}

	std::function<void(const QDBusMessage &)> m_fnAnswer;
};
} // namespace

QDBusArgument &operator<<(QDBusArgument &argument, const ConnmanObject_t &object)
{
	argument.beginStructure();
	argument << object.m_path << object.m_properties;
	argument.endStructure();
	return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, ConnmanObject_t &object)
{
	// Path first, then properties: the order must match operator<< and the structure on the wire.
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
	// connectToBus returns the existing connection when the name is already taken, so the dead one
	// must be dropped first. Objects that copied it earlier keep the dead one.
	QDBusConnection::disconnectFromBus(s_sName);
	return QDBusConnection::connectToBus(QDBusConnection::SystemBus, s_sName);
}

void ConnmanCall(QDBusConnection bus, const QDBusMessage &call, QObject *pContext,
				 std::function<void(const QDBusMessage &answer)> fnAnswer)
{
	auto *pAnswer = new CConnmanAnswer(pContext, std::move(fnAnswer));
	if (bus.callWithCallback(call, pAnswer, SLOT(OnReply(QDBusMessage)), SLOT(OnError(QDBusError, QDBusMessage))))
		return;
	// Not sent (no connection): the answer still comes later, never inside the call.
	const QDBusError error = bus.lastError();
	QMetaObject::invokeMethod(pAnswer, [pAnswer, error, call] { pAnswer->OnError(error, call); }, Qt::QueuedConnection);
}

#include "connmantypes.moc"
