#pragma once
// D-Bus names and the (object path, properties) records of the connection manager, and the
// shell's connection to the system bus.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QMetaType>
#include <QVariantMap>

#include <functional>

class QObject;

inline constexpr char k_szConnmanService[] = "net.connman";
inline constexpr char k_szConnmanManagerInterface[] = "net.connman.Manager";
inline constexpr char k_szConnmanServiceInterface[] = "net.connman.Service";
inline constexpr char k_szConnmanTechnologyInterface[] = "net.connman.Technology";
inline constexpr char k_szConnmanAgentInterface[] = "net.connman.Agent";

struct ConnmanObject_t
{
	QDBusObjectPath m_path;
	QVariantMap m_properties;
};
Q_DECLARE_METATYPE(ConnmanObject_t)
typedef QList<ConnmanObject_t> ConnmanObjectList_t;
Q_DECLARE_METATYPE(ConnmanObjectList_t)

QDBusArgument &operator<<(QDBusArgument &argument, const ConnmanObject_t &object);
const QDBusArgument &operator>>(const QDBusArgument &argument, ConnmanObject_t &object);

// Registers the record types with QtDBus; safe to call more than once.
void RegisterConnmanTypes();

// A property value as received: nested maps arrive as QDBusArgument and are unpacked.
QVariantMap ConnmanMapFromVariant(const QVariant &value);

// The shell's own connection to the system bus. Qt's default one stays dead for good once
// the bus has gone away, and Qt aborts the process on some calls over a dead connection;
// this one, when found dead, is dropped and made again. Main thread only.
QDBusConnection ShellSystemBus();

// Calls a method and hands its answer, the reply or an error message, to fnAnswer on the
// context's thread, in bus order with the connection's signals: a state read this way is
// never applied over a change the peer signalled after answering. (A pending-call watcher
// made once the answer is in delivers it a turn late, behind signals that came meanwhile.)
// Nothing is delivered once the context is gone.
void ConnmanCall(QDBusConnection bus, const QDBusMessage &call, QObject *pContext,
				 std::function<void(const QDBusMessage &answer)> fnAnswer);
