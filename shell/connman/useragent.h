#pragma once
// The input agent the connection manager calls when a network needs credentials, shows a
// sign-in page or reports an error. It is exported on the system bus and registered with
// the manager whenever the manager appears. An input request is answered later, when the
// user interface calls sendUserReply. Calls are served only when they come from the
// current owner of "net.connman": anyone else could ask for a Wi-Fi passphrase.
// The reply map holds secrets and is never logged. Runs on the thread of its event loop.
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QDBusServiceWatcher;
class CUserAgentObject;

class UserAgent : public QObject
{
	Q_OBJECT
public:
	static constexpr char k_szDefaultPath[] = "/pontis/connman/agent";

	explicit UserAgent(QObject *pParent = nullptr, const QString &sPath = k_szDefaultPath);
	~UserAgent() override;

	QString path() const { return m_sPath; }
	// Answers the pending input request; false when there is none.
	bool sendUserReply(const QVariantMap &input);
	bool BRequestPending() const { return m_bPending; }

signals:
	void userInputRequested(const QString &servicePath, const QVariantMap &fields);
	void userInputCanceled();
	void errorReported(const QString &servicePath, const QString &error);
	void browserRequested(const QString &servicePath, const QString &url);

private:
	friend class CUserAgentObject;
	void Register();
	void OnOwnerChanged(const QString &sNewOwner);
	bool BFromManager(const QDBusMessage &message) const;
	void OnRequestInput(const QDBusMessage &message, const QString &sService, const QVariantMap &fields);
	void OnCancel();

	QDBusConnection m_bus;
	QString m_sPath;
	CUserAgentObject *m_pObject = nullptr;
	QDBusServiceWatcher *m_pWatcher = nullptr;
	// Unique bus name of the manager; empty while it is not on the bus.
	QString m_sManagerOwner;
	bool m_bPending = false;
	QDBusMessage m_pendingRequest;
	int m_nGeneration = 0;
};
