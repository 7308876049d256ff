/*
 * Takes the server through its life: initialise, start, stop and tear down, with the state in the
 * identity record deciding which step may run. Initialising finds a serial from a network
 * interface address, reads the TLS settings and prepares the TCP layer. Starting may switch off
 * the kernel's driver autoprobe, then brings up the device manager, the listener, advertising and
 * the USB host side; stopping undoes this. A stopped server can be started again, a failed one
 * can't without a new initialisation.
 */
#include "usbserver/server.h"

#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/dnssd.h"
#include "usbserver/log.h"
#include "usbserver/tcpserver.h"
#include "usbserver/usbhost.h"
#include "usbserver/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

namespace
{
ServerIdentity s_identity{};
// Read at start: a change made through the network while running must not change what
// the stop undoes.
bool s_autoAttach = true;
bool s_useServiceFile = false;
// The character found in drivers_autoprobe, written back on stop or on a failed start, provided
// s_autoprobeSaved is set.
char s_savedAutoprobe = '1';
bool s_autoprobeSaved = false;

// The first line of an interface's "address" file without ':' and line ends, or null.
char *readAddressFile(const std::string &path)
{
	FILE *file = fopen(path.c_str(), "re");
	if (!file)
		return nullptr;
	char line[64];
	char *got = fgets(line, sizeof(line), file);
	fclose(file);
	if (!got)
		return nullptr;
	std::string serial;
	for (const char *p = line; *p; ++p)
	{
		// For example, "00:11:22:aa:bb:cc" and its newline become "001122aabbcc".
		if (*p != ':' && *p != '\n')
			serial += *p;
	}
	// The result is a heap string that the caller frees; it can be empty.
	return strdup(serial.c_str());
}
} // namespace

ServerIdentity *Server_getIdentity()
{
	return &s_identity;
}

void Server_copySerial(char *buffer, unsigned size)
{
	std::lock_guard<std::mutex> lock(s_identity.identityMutex);
	Util_copyText(buffer, size, s_identity.serial ? s_identity.serial : "");
}

char *Server_readInterfaceAddress(const char *prefix)
{
	for (unsigned n = 0; n <= 3; ++n)
	{
		char path[128];
		snprintf(path, sizeof(path), "/sys/class/net/%s%u/address", prefix, n);
		// The first readable file among numbers 0 to 3 wins even if its text is empty, so callers
		// must test for that.
		if (char *serial = readAddressFile(Util_systemPath(path)))
			return serial;
	}
	return nullptr;
}

char *Server_readAnyInterfaceAddress()
{
	std::string folder = Util_systemPath("/sys/class/net");
	DIR *dir = opendir(folder.c_str());
	if (!dir)
		return nullptr;
	char *result = nullptr;
	while (struct dirent *entry = readdir(dir))
	{
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		char *serial = readAddressFile(folder + "/" + entry->d_name + "/address");
		// An address of all zeros, as the loopback interface has, can't identify a machine, so the
		// search goes on.
		if (serial && *serial && !Util_isAllZeros(serial))
		{
			result = serial;
			break;
		}
		free(serial);
	}
	closedir(dir);
	return result;
}

bool Server_detectSerial()
{
	char *serial = nullptr;
	// Usual interface names come first in a fixed order; scanning whatever the system lists is the
	// fallback, as directory order is not predictable.
	for (const char *prefix : {"eth", "wlan", "egiga"})
	{
		serial = Server_readInterfaceAddress(prefix);
		if (serial && *serial)
			break;
		free(serial);
		serial = nullptr;
	}
	if (!serial)
		serial = Server_readAnyInterfaceAddress();
	if (!serial || !*serial)
	{
		free(serial);
		return false;
	}
	// The old serial is released only once a new one is found, so a failed detection leaves it in
	// place.
	free(s_identity.serial);
	s_identity.serial = serial;
	return true;
}

void Server_readTlsSettings()
{
	// The certificate path is also the TLS switch: without it the other TLS settings are not read.
	s_identity.tlsCertPath = Config_getString("SSLCert", nullptr, true);
	if (!s_identity.tlsCertPath)
		return;
	Log_print(KMUSB_LOG_INFO, "Using SSL Server certificate at %s", s_identity.tlsCertPath);
	s_identity.useClientCerts = Config_getBool("SSLUseClientCerts", "0");
	if (s_identity.useClientCerts)
		Log_print(KMUSB_LOG_INFO, "Also using SSL Client certificates");
	s_identity.tlsCaPath = Config_getString("SSLCAFile", nullptr, true);
	s_identity.useCrl = Config_getBool("SSLUseCRL", "0");
}

bool Server_init()
{
	// Transfers allocate and free messages of up to 9 MiB each; kept in the heap, such blocks
	// are reused instead of being mapped and faulted in anew for every transfer.
	mallopt(M_MMAP_THRESHOLD, 16 << 20);
	mallopt(M_TRIM_THRESHOLD, 32 << 20);
	s_identity.state = SERVER_STATE_NONE;
	if (!Server_detectSerial())
	{
		s_identity.state = SERVER_STATE_FAILED;
		return false;
	}
	s_identity.remoteAdmin = Config_getBool("RemoteAdmin", nullptr);
	s_identity.hideClientInfo = Config_getBool("HideClientInfo", "0");
	Server_readTlsSettings();
	if (!TCPServer_init())
	{
		s_identity.state = SERVER_STATE_FAILED;
		return false;
	}
	s_identity.state = SERVER_STATE_INITIALISED;
	return true;
}

static void restoreAutoprobe()
{
	if (s_autoprobeSaved)
		UsbHost_setAutoprobe(s_savedAutoprobe);
}

bool Server_start()
{
	// Starting a running server reports success without doing anything; from any other unsuitable
	// state it reports failure.
	if (s_identity.state != SERVER_STATE_INITIALISED && s_identity.state != SERVER_STATE_STOPPED)
		return s_identity.state == SERVER_STATE_RUNNING;

	s_autoAttach = Config_getBool("AutoAttachToKernel", "1");
	s_autoprobeSaved = false;
	if (!s_autoAttach)
	{
		std::string path = Util_systemPath("/sys/bus/usb/drivers_autoprobe");
		FILE *file = fopen(path.c_str(), "re");
		if (!file)
		{
			Log_print(KMUSB_LOG_ERR,
				"Error %d opening auto_probe to obtain the current value. Do you have usb support in your kernel?",
				errno);
			s_identity.state = SERVER_STATE_FAILED;
			return false;
		}
		int c = fgetc(file);
		// Kept before fclose, which may change errno.
		int error = errno;
		fclose(file);
		if (c == EOF)
		{
			Log_print(KMUSB_LOG_ERR, "Error %d reading auto_probe, %s", error, strerror(error));
			s_identity.state = SERVER_STATE_FAILED;
			return false;
		}
		s_savedAutoprobe = static_cast<char>(c);
		s_autoprobeSaved = true;
		if (!UsbHost_setAutoprobe('0'))
		{
			// The write failed, so there is no change for a later restore to undo.
			s_autoprobeSaved = false;
			s_identity.state = SERVER_STATE_FAILED;
			return false;
		}
	}
	if (!DeviceManager_start())
	{
		Log_print(KMUSB_LOG_ERR, "Error starting device manager");
		restoreAutoprobe();
		s_identity.state = SERVER_STATE_FAILED;
		return false;
	}
	if (!TCPServer_connect())
	{
		Log_print(KMUSB_LOG_ERR, "Error starting server");
		// Autoprobe is put back on this path too, or the system would keep it off with no server
		// running.
		restoreAutoprobe();
		DeviceManager_stop();
		s_identity.state = SERVER_STATE_FAILED;
		return false;
	}
	s_identity.advertising = Config_getBool("UseAVAHI", "1");
	s_useServiceFile = Config_getBool("UseAVAHIServiceFile", "0");
	if (s_identity.advertising)
		DnsSd_start();
	UsbHost_start();
	s_identity.state = SERVER_STATE_RUNNING;
	return true;
}

void Server_stop()
{
	if (s_identity.state != SERVER_STATE_RUNNING)
		return;
	// The TCP server must stop before the device manager, because removing a connection still
	// calls DeviceManager_unbindConnection.
	UsbHost_stop();
	if (s_identity.advertising)
	{
		if (s_useServiceFile)
		{
			std::string path = Util_systemPath("/etc/avahi/services/kmusbd.service");
			if (Util_fileExists(path.c_str()))
				unlink(path.c_str());
		}
		else
		{
			DnsSd_stop();
		}
	}
	TCPServer_stop();
	DeviceManager_stop();
	restoreAutoprobe();
	s_identity.state = SERVER_STATE_STOPPED;
}

void Server_teardown()
{
	// Goes first, while the identity strings still exist. Once they are nulled, Server_copySerial
	// yields an empty text.
	TCPServer_cleanup();
	std::lock_guard<std::mutex> lock(s_identity.identityMutex);
	free(s_identity.serial);
	free(s_identity.tlsCertPath);
	free(s_identity.tlsCaPath);
	s_identity.serial = nullptr;
	s_identity.tlsCertPath = nullptr;
	s_identity.tlsCaPath = nullptr;
	s_identity.useClientCerts = 0;
	s_identity.useCrl = 0;
}
