// gtest main for Qt code: one QCoreApplication for the whole run, no display needed.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
	// Qt's network layer may look for a connection manager on the system bus: tests never
	// reach the machine's bus. Suites that need a bus start a private one, which sets its
	// own address before the first connection.
	setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:abstract=pontis-tests-have-no-system-bus", 1);
	QCoreApplication app(argc, argv);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
