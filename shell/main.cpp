// updater: one silent system-update pass, then sleep or reboot into recovery.
#include "shell/shellsystem.h"
#include "shell/updater.h"

#include <QCoreApplication>
#include <QDebug>

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	// A second pass would fetch into the same folder and reboot the device as well.
	bool bBusy = false;
	if (!BTakeUpdaterLock(&bBusy) && bBusy)
	{
		qWarning() << "Another updater is running, exiting";
		return 1;
	}
	CShellSystem shellSystem;
	CUpdater updater(&shellSystem);
	return app.exec();
}
