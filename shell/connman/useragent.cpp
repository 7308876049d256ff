/*
 * Answers the connection manager's agent calls and passes them on as signals. The exported
 * CUserAgentObject checks each caller against m_sManagerOwner, which OnOwnerChanged sets from the
 * name watcher or the first GetNameOwner answer before it registers the agent. An input request
 * stays open: its message waits in m_pendingRequest, marked by m_bPending, until a user reply, a
 * newer request, a cancel, an owner change or destruction ends it. At most one is open at a time.
 */
#include "shell/connman/useragent.h"

#include "shell/connman/connmantypes.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDebug>

// The object exported on the bus; its slots are the agent's methods.
class CUserAgentObject : public QObject, protected QDBusContext
{
	Q_OBJECT
	Q_CLASSINFO("D-Bus Interface", "net.connman.Agent")
public:
	explicit CUserAgentObject(UserAgent *pAgent) : QObject(pAgent), m_pAgent(pAgent) {}

public slots:
	void Release()
	{
		if (BRefused())
			return;
	}
	void ReportError(const QDBusObjectPath &service, const QString &error)
	{
		if (BRefused())
			return;
		emit m_pAgent->errorReported(service.path(), error);
	}
	void RequestBrowser(const QDBusObjectPath &service, const QString &url)
	{
		if (BRefused())
			return;
		emit m_pAgent->browserRequested(service.path(), url);
	}
	QVariantMap RequestInput(const QDBusObjectPath &service, const QVariantMap &fields)
	{
		if (BRefused())
			return {};
		// Keeps QtDBus from sending the empty map returned below as the answer; sendUserReply
		// builds the real one from the stored message.
		setDelayedReply(true);
		m_pAgent->OnRequestInput(message(), service.path(), fields);
		return {};
	}
	void Cancel()
	{
		if (BRefused())
			return;
		m_pAgent->OnCancel();
	}

private:
	// True means the error reply has gone out and the slot must return at once. sendErrorReply
	// also suppresses the slot's normal reply, so the caller gets one answer.
	bool BRefused()
	{
		if (m_pAgent->BFromManager(message()))
			return false;
		qWarning() << "Refused agent call" << message().member() << "from" << message().service();
		sendErrorReply(QDBusError::AccessDenied, "Only the connection manager may call this agent");
		return true;
	}

	UserAgent *m_pAgent;
};

UserAgent::UserAgent(QObject *pParent, const QString &sPath)
	: QObject(pParent), m_bus(ShellSystemBus()), m_sPath(sPath)
{
	RegisterConnmanTypes();
	m_pObject = new CUserAgentObject(this);
	if (!m_bus.registerObject(m_sPath, m_pObject, QDBusConnection::ExportAllSlots))
		qWarning() << "Couldn't export the network agent at" << m_sPath;

	m_pWatcher = new QDBusServiceWatcher(k_szConnmanService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
	connect(m_pWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
			[this](const QString &, const QString &, const QString &sNewOwner) { OnOwnerChanged(sNewOwner); });

	// Learn the current owner without blocking; until it answers, no call is accepted.
	if (m_bus.isConnected())
	{
		// The watcher may report an owner while this question is under way. That raises
		// m_nGeneration, so an answer asked for at 0 and arriving at 1 is dropped as older news.
		// An error leaves the owner empty, and the watcher reports the manager when it comes.
		const int nGeneration = m_nGeneration;
		QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
														  "org.freedesktop.DBus", "GetNameOwner");
		ask << QString(k_szConnmanService);
		auto *pWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(ask), this);
		connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [this, nGeneration](QDBusPendingCallWatcher *pCall) {
			pCall->deleteLater();
			QDBusPendingReply<QString> reply = *pCall;
			if (!reply.isError() && nGeneration == m_nGeneration)
				OnOwnerChanged(reply.value());
		});
	}
}

UserAgent::~UserAgent()
{
	// The manager is still waiting on the open call, so it gets an error instead of running into
	// its timeout.
	if (m_bPending)
		m_bus.send(m_pendingRequest.createErrorReply("net.connman.Agent.Error.Canceled", "Agent gone"));
	if (!m_sManagerOwner.isEmpty())
	{
		QDBusMessage call = QDBusMessage::createMethodCall(k_szConnmanService, "/", k_szConnmanManagerInterface, "UnregisterAgent");
		call << QVariant::fromValue(QDBusObjectPath(m_sPath));
		// Nothing waits for the answer: sent without a pending call, which would outlive the
		// agent and, if the connection closes first, never be freed.
		m_bus.send(call);
	}
	m_bus.unregisterObject(m_sPath);
}

void UserAgent::OnOwnerChanged(const QString &sNewOwner)
{
	++m_nGeneration;
	m_sManagerOwner = sNewOwner;
	// The stored request carries its sender's unique name. If ":1.20" asked and the new owner is
	// ":1.35" or empty, nobody is left to answer.
	if (m_bPending && m_pendingRequest.service() != sNewOwner)
	{
		// The manager that asked is gone; its question dies with it.
		m_bPending = false;
		m_pendingRequest = QDBusMessage();
		emit userInputCanceled();
	}
	// A new owner does not know this agent, so registration is repeated for each one; an empty
	// name means the manager has left.
	if (!m_sManagerOwner.isEmpty())
		Register();
}

void UserAgent::Register()
{
	QDBusMessage call = QDBusMessage::createMethodCall(k_szConnmanService, "/", k_szConnmanManagerInterface, "RegisterAgent");
	// Wrapped so that the path travels as a D-Bus object path and not as a string.
	call << QVariant::fromValue(QDBusObjectPath(m_sPath));
	auto *pWatcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
	connect(pWatcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher *pCall) {
		pCall->deleteLater();
		if (pCall->isError())
			qWarning() << "Couldn't register the network agent:" << pCall->error().message();
	});
}

bool UserAgent::BFromManager(const QDBusMessage &message) const
{
	// Messages from the bus carry the sender's unique name, so comparing with "net.connman" itself
	// would not match.
	return !m_sManagerOwner.isEmpty() && message.service() == m_sManagerOwner;
}

void UserAgent::OnRequestInput(const QDBusMessage &message, const QString &sService, const QVariantMap &fields)
{
	// The older request is answered with an error before its message is overwritten. Listeners get
	// no userInputCanceled for it, just the new userInputRequested.
	if (m_bPending)
		m_bus.send(m_pendingRequest.createErrorReply("net.connman.Agent.Error.Canceled", "Superseded"));
	m_bPending = true;
	m_pendingRequest = message;
	emit userInputRequested(sService, fields);
}

void UserAgent::OnCancel()
{
	// The manager has withdrawn its question, so the message is dropped without a reply. The
	// signal goes out even when nothing was pending.
	m_bPending = false;
	m_pendingRequest = QDBusMessage();
	emit userInputCanceled();
}

bool UserAgent::sendUserReply(const QVariantMap &input)
{
	if (!m_bPending)
	{
		qWarning() << "No network input request to answer";
		return false;
	}
	// Cleared before sending, so a second call returns false and the same message is not answered
	// twice.
	m_bPending = false;
	QDBusMessage reply = m_pendingRequest.createReply(QVariant(input));
	m_pendingRequest = QDBusMessage();
	// True says that the reply was queued on the connection, not that the manager accepted it.
	return m_bus.send(reply);
}

#include "useragent.moc"
