#pragma once
// A private D-Bus daemon standing in for the system bus. DBUS_SYSTEM_BUS_ADDRESS points at
// a socket in a temp folder made once per process (libdbus reads the address only once),
// so a test can stop the bus and start it again at the same address. Tests never reach
// the machine's bus.
#include "testing/pipedchild.h"

#include <string>

class CPrivateSystemBus
{
public:
	CPrivateSystemBus();
	~CPrivateSystemBus() { Stop(); }
	CPrivateSystemBus(const CPrivateSystemBus &) = delete;
	CPrivateSystemBus &operator=(const CPrivateSystemBus &) = delete;

	// The process's test bus address ("unix:path=..."), set into DBUS_SYSTEM_BUS_ADDRESS.
	static const std::string &Address();

	// Starts dbus-daemon and returns once it listens.
	bool BStart();
	// Kills the daemon outright, as a crash would.
	void Stop();
	bool BRunning() const { return m_daemon.BRunning(); }

private:
	CPipedChild m_daemon;
};

// Path of the fake power-manager service script (run with /usr/bin/python3). It owns
// "system.powermanager" on the test bus, reports method calls on standard output and
// emits signals on command; see the script for its line protocol.
const char *FakePowerManagerScript();

// Path of the fake connection-manager script (run with /usr/bin/python3). It owns
// "net.connman" on the test bus; see the script for its line protocol.
const char *FakeConnmanScript();
