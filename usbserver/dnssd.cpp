#include "usbserver/dnssd.h"

bool DnsSd_start()
{
	// The responder joins here; without it the server is reached by address.
	return false;
}

void DnsSd_stop()
{
}
