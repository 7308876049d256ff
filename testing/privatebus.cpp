/*
 * Runs a message bus daemon on a socket in a temporary folder and directs this process to it
 * through DBUS_SYSTEM_BUS_ADDRESS. Files makes the folder, the configuration and the address once
 * per process, and objects share them, while each object owns its daemon. An object must therefore
 * exist before code in the process looks up the system bus. The address stays the same over Stop
 * and a new BStart.
 */
#include "testing/privatebus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace
{
struct BusFiles_t
{
	std::string m_dir;
	std::string m_address;
	std::string m_config;
};

void RemoveBusFolder();

BusFiles_t &Files()
{
	static BusFiles_t s_files;
	static std::once_flag s_once;
	std::call_once(s_once, [] {
		char szTemplate[] = "/tmp/pontis_bus_XXXXXX";
		if (!mkdtemp(szTemplate))
		{
			perror("mkdtemp");
			abort();
		}
		s_files.m_dir = szTemplate;
		s_files.m_address = "unix:path=" + s_files.m_dir + "/system_bus_socket";
		s_files.m_config = s_files.m_dir + "/bus.conf";
		FILE *f = fopen(s_files.m_config.c_str(), "w");
		if (!f)
		{
			perror("bus.conf");
			abort();
		}
		fprintf(f,
				"<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
				" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
				"<busconfig>\n"
				"  <listen>%s</listen>\n"
				"  <auth>EXTERNAL</auth>\n"
				"  <policy context=\"default\">\n"
				"    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
				"    <allow eavesdrop=\"true\"/>\n"
				"    <allow own=\"*\"/>\n"
				"  </policy>\n"
				"</busconfig>\n",
				s_files.m_address.c_str());
		fclose(f);
		setenv("DBUS_SYSTEM_BUS_ADDRESS", s_files.m_address.c_str(), 1);
		// Registered after s_files was constructed, so at exit it runs before the strings are
		// destroyed.
		atexit(RemoveBusFolder);
	});
	return s_files;
}

void RemoveBusFolder()
{
	const BusFiles_t &files = Files();
	remove((files.m_dir + "/system_bus_socket").c_str());
	remove(files.m_config.c_str());
	// A folder can be removed only when it is empty, so this comes last.
	remove(files.m_dir.c_str());
}
} // namespace

CPrivateSystemBus::CPrivateSystemBus()
{
	Files();
}

const std::string &CPrivateSystemBus::Address()
{
	return Files().m_address;
}

bool CPrivateSystemBus::BStart()
{
	if (m_daemon.BRunning())
		return true;
	const BusFiles_t &files = Files();
	// A socket left by a killed daemon would make the new one fail to listen.
	remove((files.m_dir + "/system_bus_socket").c_str());
	if (!m_daemon.BStart({"/usr/bin/dbus-daemon", "--nofork", "--nosyslog", "--config-file=" + files.m_config,
						  "--print-address=1"}))
		return false;
	std::string line;
	// The daemon prints its address once it listens; the text is not used, but its arrival means
	// clients can connect.
	if (!m_daemon.BReadLine(&line, 30000))
	{
		m_daemon.Stop(SIGKILL);
		return false;
	}
	return true;
}

void CPrivateSystemBus::Stop()
{
	m_daemon.Stop(SIGKILL);
}

const char *FakePowerManagerScript()
{
	return PONTIS_TESTING_DIR "/fake_powermanager.py";
}

const char *FakeConnmanScript()
{
	return PONTIS_TESTING_DIR "/fake_connman.py";
}
