#pragma once
// Server_: the process-wide identity record and the server's state machine. The record is
// filled by Server_init on the main thread before any server thread exists and only read
// afterwards; the identity mutex guards copies of the serial into messages.
#include <cstdint>
#include <mutex>

enum
{
	KMUSBD_VERSION_MAJOR = 3,
	KMUSBD_VERSION_MINOR = 4,
	KMUSBD_VERSION_PATCH = 3,
};

enum ServerState : uint32_t
{
	SERVER_STATE_NONE = 0,
	SERVER_STATE_INITIALISED = 1,
	SERVER_STATE_RUNNING = 4,
	SERVER_STATE_STOPPED = 5,
	SERVER_STATE_FAILED = 6,
};

struct ServerIdentity
{
	char *serial;
	ServerState state;
	std::mutex identityMutex;
	char *tlsCertPath;
	char *tlsCaPath;
	uint8_t useClientCerts;
	uint8_t useCrl;
	uint8_t remoteAdmin;
	uint8_t hideClientInfo;
	uint8_t advertising;
};

bool Server_init();
bool Server_start();
void Server_stop();
void Server_teardown();
ServerIdentity *Server_getIdentity();

bool Server_detectSerial();
void Server_readTlsSettings();
char *Server_readInterfaceAddress(const char *prefix);
char *Server_readAnyInterfaceAddress();

// Copies the serial under the identity mutex, cut to size - 1 characters.
void Server_copySerial(char *buffer, unsigned size);
