// hdmicecd: the HDMI-CEC daemon. Stopped by SIGINT or SIGTERM; SIGUSR1 asks for One Touch Play.
#include "cec/cecmanager.h"

int main()
{
	CCECManager manager;
	return manager.Run();
}
