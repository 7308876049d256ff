// updater: one silent system-update pass, then sleep or reboot into recovery.
#include "shell/shellsystem.h"
#include "shell/updater.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	CShellSystem shellSystem;
	CUpdater updater(&shellSystem);
	return app.exec();
}
