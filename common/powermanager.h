#pragma once
// Client of the device's power-manager service on the D-Bus system bus: tells it whether
// something is active, asks the device to sleep or the service to reload its time-outs,
// and passes the service's suspend-countdown signals to a delegate.
//
// Single-threaded: every call, and every delegate call (made from inside ProcessMessages),
// runs on the owner's thread. The object holds the process-wide shared system-bus
// connection; it never closes it. Signals are taken only from the connection that owns
// the service name at the time. Messages go to standard output.
#include <cstdint>
#include <string>

struct DBusConnection;
struct DBusMessage;

class IPowerManagerDelegate
{
public:
	virtual void UpdateSuspendCountdown(int nCount) = 0;
	virtual void CancelSuspendCountdown() = 0;
};

enum EPowerManagerActivity
{
	k_EPowerManagerActivityNone = 0,
	k_EPowerManagerActivityActive = 1,
};

class CPowerManager
{
public:
	// pDelegate may be null; it is not owned.
	explicit CPowerManager(IPowerManagerDelegate *pDelegate);
	~CPowerManager();
	CPowerManager(const CPowerManager &) = delete;
	CPowerManager &operator=(const CPowerManager &) = delete;

	bool BInitDBus();
	// Non-blocking: services the connection, reconnects when it is missing or closed, and
	// hands pending signals to the delegate.
	void ProcessMessages();
	bool BCanSleep() const { return m_pConnection != nullptr; }

	void Sleep();
	// Writes out every queued request; for callers that exit right after one.
	void Flush();
	void SetActivity(EPowerManagerActivity eActivity);
	void ReloadTimeouts();

	DBusMessage *CreateMethodCallMessage(const char *pszMember);
	bool BSendMessage(DBusMessage *pMessage);
	void FreeMessage(DBusMessage *pMessage);

private:
	// One connection attempt; *pbStale tells that it met a connection already closed.
	bool BConnect(bool *pbStale);
	void HandleMessage(DBusMessage *pMessage);
	// Drops a connection that went away, so that the next connect starts afresh.
	void ReleaseConnection();
	void ReportConnectFailure(const char *pszFormat, const char *pszDetail);

	DBusConnection *m_pConnection;
	IPowerManagerDelegate *m_pDelegate;
	// Unique bus name of the current owner of the service name; empty while it has none.
	std::string m_strServiceOwner;
	// A connect failure is printed once until the next success.
	bool m_bConnectFailureReported;
};
