#include "common/powermanager.h"

#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>

namespace
{
const char k_szService[] = "system.powermanager";
const char k_szObjectPath[] = "/powermanager";
const char k_szInterface[] = "system.powermanager";

// Signals of the interface, from whichever connection owns the service name; the bus
// resolves the name at delivery time.
const char k_szSignalMatch[] = "type='signal',sender='system.powermanager',interface='system.powermanager'";
// Owner changes of the service name, to keep the accepted sender current.
const char k_szOwnerMatch[] = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
							  "member='NameOwnerChanged',arg0='system.powermanager'";

// How long connecting may wait for the bus's answer about the current owner.
constexpr int k_nOwnerQueryTimeoutMS = 2000;
} // namespace

CPowerManager::CPowerManager(IPowerManagerDelegate *pDelegate)
	: m_pConnection(nullptr), m_pDelegate(pDelegate), m_bConnectFailureReported(false)
{
	BInitDBus();
}

CPowerManager::~CPowerManager()
{
	// The shared bus connection belongs to the process, not to us.
}

void CPowerManager::ReportConnectFailure(const char *pszFormat, const char *pszDetail)
{
	if (m_bConnectFailureReported)
		return;
	m_bConnectFailureReported = true;
	printf(pszFormat, pszDetail);
}

// Draining a closed connection lets libdbus see the close and forget it as the shared
// bus connection; otherwise the next dbus_bus_get would hand the dead one back.
static void DrainAndUnref(DBusConnection *pConnection)
{
	while (DBusMessage *pMessage = dbus_connection_pop_message(pConnection))
		dbus_message_unref(pMessage);
	dbus_connection_unref(pConnection);
}

void CPowerManager::ReleaseConnection()
{
	if (m_pConnection)
	{
		DrainAndUnref(m_pConnection);
		m_pConnection = nullptr;
	}
	m_strServiceOwner.clear();
}

bool CPowerManager::BInitDBus()
{
	ReleaseConnection();
	// A shared connection whose bus went away unnoticed fails once and is then forgotten by
	// libdbus; one more try reaches a bus that has come back.
	for (int nTry = 0; nTry < 2; ++nTry)
	{
		bool bStale = false;
		if (BConnect(&bStale))
			return true;
		if (!bStale)
			return false;
	}
	return false;
}

bool CPowerManager::BConnect(bool *pbStale)
{
	DBusError err;
	dbus_error_init(&err);
	DBusConnection *pConnection = dbus_bus_get(DBUS_BUS_SYSTEM, &err);
	if (dbus_error_is_set(&err))
	{
		ReportConnectFailure("dbus_bus_get() failed: %s\n", err.message);
		dbus_error_free(&err);
	}
	if (!pConnection)
		return false;
	if (!dbus_connection_get_is_connected(pConnection))
	{
		DrainAndUnref(pConnection);
		*pbStale = true;
		return false;
	}
	// libdbus would otherwise end the process when the bus goes away.
	dbus_connection_set_exit_on_disconnect(pConnection, FALSE);

	dbus_bus_add_match(pConnection, k_szOwnerMatch, &err);
	if (!dbus_error_is_set(&err))
		dbus_bus_add_match(pConnection, k_szSignalMatch, &err);
	dbus_connection_flush(pConnection);
	if (dbus_error_is_set(&err))
	{
		*pbStale = !dbus_connection_get_is_connected(pConnection);
		if (!*pbStale)
			ReportConnectFailure("dbus_bus_add_match() failed: %s\n", err.message);
		dbus_error_free(&err);
		DrainAndUnref(pConnection);
		return false;
	}

	m_pConnection = pConnection;

	// The owner match is in place first, so no change between the query and now is missed.
	DBusMessage *pQuery = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
													   "org.freedesktop.DBus", "GetNameOwner");
	const char *pszName = k_szService;
	if (pQuery && dbus_message_append_args(pQuery, DBUS_TYPE_STRING, &pszName, DBUS_TYPE_INVALID))
	{
		DBusMessage *pReply =
			dbus_connection_send_with_reply_and_block(pConnection, pQuery, k_nOwnerQueryTimeoutMS, &err);
		const char *pszOwner = nullptr;
		if (pReply && dbus_message_get_args(pReply, nullptr, DBUS_TYPE_STRING, &pszOwner, DBUS_TYPE_INVALID))
			m_strServiceOwner = pszOwner;
		if (pReply)
			dbus_message_unref(pReply);
		// No owner yet is normal: the service may start after us.
		dbus_error_free(&err);
	}
	if (pQuery)
		dbus_message_unref(pQuery);

	if (m_bConnectFailureReported)
		printf("Connected to the system bus\n");
	m_bConnectFailureReported = false;
	return true;
}

void CPowerManager::ProcessMessages()
{
	if (!m_pConnection || !dbus_connection_read_write(m_pConnection, 0))
	{
		if (!BInitDBus())
			return;
	}

	while (DBusMessage *pMessage = dbus_connection_pop_message(m_pConnection))
	{
		HandleMessage(pMessage);
		dbus_message_unref(pMessage);
	}
}

void CPowerManager::HandleMessage(DBusMessage *pMessage)
{
	if (dbus_message_get_type(pMessage) != DBUS_MESSAGE_TYPE_SIGNAL)
		return;
	const char *pszSender = dbus_message_get_sender(pMessage);

	if (dbus_message_is_signal(pMessage, "org.freedesktop.DBus", "NameOwnerChanged"))
	{
		// Only the bus itself speaks for name ownership.
		if (!pszSender || strcmp(pszSender, "org.freedesktop.DBus") != 0)
			return;
		const char *pszName = nullptr, *pszOld = nullptr, *pszNew = nullptr;
		if (dbus_message_get_args(pMessage, nullptr, DBUS_TYPE_STRING, &pszName, DBUS_TYPE_STRING, &pszOld,
								  DBUS_TYPE_STRING, &pszNew, DBUS_TYPE_INVALID) &&
			strcmp(pszName, k_szService) == 0)
			m_strServiceOwner = pszNew;
		return;
	}

	// Anyone can address a signal to us directly; only the service's owner is listened to.
	if (!pszSender || m_strServiceOwner.empty() || m_strServiceOwner != pszSender)
		return;
	if (!m_pDelegate)
		return;

	if (dbus_message_is_signal(pMessage, k_szInterface, "UpdateSuspendCountdown"))
	{
		DBusMessageIter iter;
		if (dbus_message_iter_init(pMessage, &iter) && dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_UINT32)
		{
			dbus_uint32_t unCount = 0;
			dbus_message_iter_get_basic(&iter, &unCount);
			m_pDelegate->UpdateSuspendCountdown(int(unCount));
		}
	}
	else if (dbus_message_is_signal(pMessage, k_szInterface, "CancelSuspendCountdown"))
	{
		m_pDelegate->CancelSuspendCountdown();
	}
}

DBusMessage *CPowerManager::CreateMethodCallMessage(const char *pszMember)
{
	DBusMessage *pMessage = dbus_message_new_method_call(k_szService, k_szObjectPath, k_szInterface, pszMember);
	if (!pMessage)
	{
		printf("dbus_message_new_method_call() failed for %s\n", pszMember);
		return nullptr;
	}
	// No answer is awaited, so the service need not send one.
	dbus_message_set_no_reply(pMessage, TRUE);
	return pMessage;
}

bool CPowerManager::BSendMessage(DBusMessage *pMessage)
{
	if (!m_pConnection || !pMessage || !dbus_connection_send(m_pConnection, pMessage, nullptr))
	{
		printf("dbus_connection_send() failed\n");
		return false;
	}
	return true;
}

void CPowerManager::FreeMessage(DBusMessage *pMessage)
{
	if (pMessage)
		dbus_message_unref(pMessage);
}

void CPowerManager::Sleep()
{
	DBusMessage *pMessage = CreateMethodCallMessage("Sleep");
	if (!pMessage)
		return;
	BSendMessage(pMessage);
	FreeMessage(pMessage);
}

void CPowerManager::Flush()
{
	if (m_pConnection)
		dbus_connection_flush(m_pConnection);
}

void CPowerManager::SetActivity(EPowerManagerActivity eActivity)
{
	DBusMessage *pMessage = CreateMethodCallMessage("SetActivity");
	if (!pMessage)
		return;
	const dbus_uint32_t unActivity = dbus_uint32_t(eActivity);
	if (!dbus_message_append_args(pMessage, DBUS_TYPE_UINT32, &unActivity, DBUS_TYPE_INVALID))
		printf("dbus_message_append_args() failed for SetActivity\n");
	else
		BSendMessage(pMessage);
	FreeMessage(pMessage);
}

void CPowerManager::ReloadTimeouts()
{
	DBusMessage *pMessage = CreateMethodCallMessage("ReloadTimeouts");
	if (!pMessage)
		return;
	BSendMessage(pMessage);
	FreeMessage(pMessage);
}
