// The embedded avahi responder behind IDnsSdResponder: a private server on its own simple
// poll, no daemon and no D-Bus. The service is added once the responder's own host records
// are established, and again after the host name had to change.
#include "usbserver/dnssdresponder.h"

#include "usbserver/log.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <string>

namespace
{
// Levels below warning, such as notices and info, all go to the debug log.
void logFromResponder(AvahiLogLevel level, const char *text)
{
	int ours = level == AVAHI_LOG_ERROR ? KMUSB_LOG_ERR : level == AVAHI_LOG_WARN ? KMUSB_LOG_WARNING : KMUSB_LOG_DEBUG;
	Log_print(ours, "mdns: %s", text);
}

// A signal that lands in the wait is no failure: the round looks at its flags and goes on.
int pollIgnoringInterrupts(struct pollfd *fds, unsigned int count, int timeout, void *)
{
	int result = poll(fds, count, timeout);
	if (result < 0 && errno == EINTR)
		return 0;
	return result;
}

// Keeps the wanted service (m_wanted with name, type, domain, port and TXT) apart from what is
// published (m_group). The service can be added only while the server is in the RUNNING state, so
// Register and RenameAndReregister add it at once if they can, and otherwise OnServerState does
// when that state comes.
class CAvahiResponder final : public IDnsSdResponder
{
public:
	~CAvahiResponder() override
	{
		Exit();
		avahi_string_list_free(m_txt);
	}

	int Init() override
	{
		// Makes a repeated Init start from nothing. It also clears m_wanted, so a state callback
		// during avahi_server_new adds no service.
		Exit();
		static std::once_flag logOnce;
		// The log function is global to the library, not per server, so it is set once for all
		// responders.
		std::call_once(logOnce, [] { avahi_set_log_function(logFromResponder); });
		m_poll = avahi_simple_poll_new();
		if (!m_poll)
			return AVAHI_ERR_NO_MEMORY;
		avahi_simple_poll_set_func(m_poll, pollIgnoringInterrupts, nullptr);
		AvahiServerConfig config;
		avahi_server_config_init(&config);
		config.publish_hinfo = 0;
		config.publish_workstation = 0;
		config.publish_domain = 0;
		int error = 0;
		m_server = avahi_server_new(avahi_simple_poll_get(m_poll), &config, &CAvahiResponder::OnServerState, this,
			&error);
		// The server keeps its own copy of the configuration.
		avahi_server_config_free(&config);
		if (!m_server)
		{
			avahi_simple_poll_free(m_poll);
			m_poll = nullptr;
			return error ? error : AVAHI_ERR_FAILURE;
		}
		return 0;
	}

	// The arguments are checked and the TXT data parsed before anything is changed, so a rejected
	// call leaves the previous service as it was. 0 can also mean that the service waits for the
	// server to run.
	int Register(const char *name, const char *type, const char *domain, uint16_t port, const uint8_t *txt,
		size_t txtLength, DnsSdStatusFn callback, void *context) override
	{
		if (!m_server)
			return AVAHI_ERR_BAD_STATE;
		if (!avahi_is_valid_service_name(name))
			return AVAHI_ERR_INVALID_SERVICE_NAME;
		if (!avahi_is_valid_service_type_generic(type))
			return AVAHI_ERR_INVALID_SERVICE_TYPE;
		if (!avahi_is_valid_domain_name(domain))
			return AVAHI_ERR_INVALID_DOMAIN_NAME;
		AvahiStringList *list = nullptr;
		if (txtLength && avahi_string_list_parse(txt, txtLength, &list) < 0)
			return AVAHI_ERR_INVALID_RECORD;
		Deregister();
		avahi_string_list_free(m_txt);
		// The parsed list is owned from here on and kept, since the service may have to be added
		// again after a host name change.
		m_txt = list;
		m_name = name;
		m_type = type;
		m_domain = domain;
		m_port = port;
		m_callback = callback;
		m_context = context;
		m_wanted = true;
		if (avahi_server_get_state(m_server) == AVAHI_SERVER_RUNNING)
			return AddService(m_server);
		return 0;
	}

	int RenameAndReregister() override
	{
		if (!m_server || !m_wanted)
			return AVAHI_ERR_BAD_STATE;
		// "Printer" becomes "Printer #2", and that becomes "Printer #3".
		char *next = avahi_alternative_service_name(m_name.c_str());
		if (!next)
			return AVAHI_ERR_NO_MEMORY;
		m_name = next;
		avahi_free(next);
		if (m_group)
			avahi_s_entry_group_reset(m_group);
		if (avahi_server_get_state(m_server) == AVAHI_SERVER_RUNNING)
			return AddService(m_server);
		return 0;
	}

	int Pump(int timeoutMs) override
	{
		if (!m_poll)
			return AVAHI_ERR_BAD_STATE;
		// State callbacks run inside this call. A positive result is a quit request, not an error,
		// and counts as 0.
		return avahi_simple_poll_iterate(m_poll, timeoutMs) < 0 ? AVAHI_ERR_FAILURE : 0;
	}

	void Deregister() override
	{
		// Cleared so that a later RUNNING state does not add the service again. The TXT list stays
		// until the next Register or the destructor.
		m_wanted = false;
		if (m_group)
		{
			avahi_s_entry_group_free(m_group);
			m_group = nullptr;
		}
	}

	// Frees in order of dependence: the group belongs to the server, and the server has its
	// watches and timers in the poll. Calling it twice is harmless, as each pointer is nulled.
	void Exit() override
	{
		Deregister();
		if (m_server)
		{
			avahi_server_free(m_server);
			m_server = nullptr;
		}
		if (m_poll)
		{
			avahi_simple_poll_free(m_poll);
			m_poll = nullptr;
		}
	}

private:
	// Adds the wanted service to the group, creating the group if needed, and commits it. Returns
	// a negative avahi error on failure; success only means that probing has begun, and
	// OnGroupState reports the outcome.
	int AddService(AvahiServer *server)
	{
		if (!m_group)
		{
			m_group = avahi_s_entry_group_new(server, &CAvahiResponder::OnGroupState, this);
			if (!m_group)
				return avahi_server_errno(server);
		}
		// Covers all interfaces and both IP protocols. The null host stands for the server's own
		// host name, so a change of that name requires the service to be added again.
		int result = avahi_server_add_service_strlst(server, m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
			static_cast<AvahiPublishFlags>(0), m_name.c_str(), m_type.c_str(), m_domain.c_str(), nullptr, m_port,
			m_txt);
		if (result >= 0)
			result = avahi_s_entry_group_commit(m_group);
		if (result < 0)
		{
			// A group that failed half way cannot be reused.
			avahi_s_entry_group_free(m_group);
			m_group = nullptr;
		}
		return result;
	}

	// Nothing is reported before the first Register has set a callback. If the full name cannot be
	// joined, the status still goes out with an empty name.
	void Report(int status)
	{
		if (!m_callback)
			return;
		char fullName[AVAHI_DOMAIN_NAME_MAX];
		if (avahi_service_name_join(fullName, sizeof(fullName), m_name.c_str(), m_type.c_str(), m_domain.c_str()) < 0)
			fullName[0] = '\0';
		m_callback(status, fullName, m_context);
	}

	// Runs inside avahi_server_new too, before m_server is set: use the server passed in.
	static void OnServerState(AvahiServer *server, AvahiServerState state, void *data)
	{
		auto *self = static_cast<CAvahiResponder *>(data);
		switch (state)
		{
		case AVAHI_SERVER_RUNNING:
			// The group is empty after a reset, so the service comes back after a host name
			// change. A filled group means Register has already added it, and adding it again
			// would clash.
			if (self->m_wanted && (!self->m_group || avahi_s_entry_group_is_empty(self->m_group)))
			{
				int result = self->AddService(server);
				if (result < 0)
					self->Report(result);
			}
			break;
		case AVAHI_SERVER_COLLISION:
		{
			// Another host holds our host name: take the next one; the service follows.
			char *next = avahi_alternative_host_name(avahi_server_get_host_name(server));
			if (next)
			{
				Log_print(KMUSB_LOG_INFO, "mdns: host name in use, now %s", next);
				avahi_server_set_host_name(server, next);
				avahi_free(next);
			}
			break;
		}
		case AVAHI_SERVER_REGISTERING:
			// The host records are being established again, so the service is withdrawn until
			// RUNNING adds it back.
			if (self->m_group)
				avahi_s_entry_group_reset(self->m_group);
			break;
		case AVAHI_SERVER_FAILURE:
			// A negative avahi error falls into the default branch of DnsSd_callback, which asks
			// for a new round.
			self->Report(avahi_server_errno(server));
			break;
		default:
			break;
		}
	}

	static void OnGroupState(AvahiServer *server, AvahiSEntryGroup *, AvahiEntryGroupState state, void *data)
	{
		auto *self = static_cast<CAvahiResponder *>(data);
		switch (state)
		{
		case AVAHI_ENTRY_GROUP_ESTABLISHED: self->Report(k_EDnsSdStatusNoError); break;
		case AVAHI_ENTRY_GROUP_COLLISION: self->Report(k_EDnsSdStatusNameConflict); break;
		case AVAHI_ENTRY_GROUP_FAILURE: self->Report(avahi_server_errno(server)); break;
		default: break;
		}
	}

	AvahiSimplePoll *m_poll = nullptr;
	AvahiServer *m_server = nullptr;
	AvahiSEntryGroup *m_group = nullptr;
	// Owned; replaced by Register and freed by the destructor.
	AvahiStringList *m_txt = nullptr;
	std::string m_name;
	std::string m_type;
	std::string m_domain;
	uint16_t m_port = 0;
	DnsSdStatusFn m_callback = nullptr;
	void *m_context = nullptr;
	// True from an accepted Register until Deregister, also while the service is not yet
	// published.
	bool m_wanted = false;
};
} // namespace

// The caller owns the responder and deletes it through the interface.
IDnsSdResponder *DnsSd_newAvahiResponder()
{
	return new CAvahiResponder();
}
