/*
 * Prepares the log, then returns Main_body's status as the exit status.
 */
#include "usbserver/log.h"
#include "usbserver/mainbody.h"

int main(int argc, char **argv)
{
	Log_init();
	return Main_body(argc, argv);
}
