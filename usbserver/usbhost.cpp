#include "usbserver/usbhost.h"

#include "usbserver/log.h"
#include "usbserver/util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool UsbHost_start()
{
	// Discovery and the kernel event threads join here.
	return true;
}

void UsbHost_stop()
{
}

bool UsbHost_setAutoprobe(char value)
{
	std::string path = Util_systemPath("/sys/bus/usb/drivers_autoprobe");
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
	{
		int error = errno;
		Log_print(KMUSB_LOG_ERR, "Error %d opening %s, %s", error, path.c_str(), strerror(error));
		return false;
	}
	ssize_t written = write(fd, &value, 1);
	int error = errno;
	close(fd);
	if (written != 1)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d writing %s, %s", error, path.c_str(), strerror(error));
		return false;
	}
	return true;
}
