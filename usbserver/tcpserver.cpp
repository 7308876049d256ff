#include "usbserver/tcpserver.h"

bool TCPServer_init()
{
	return true;
}

bool TCPServer_connect()
{
	return true;
}

void TCPServer_stop()
{
}

void TCPServer_cleanup()
{
}
