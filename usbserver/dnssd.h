#pragma once
// DnsSd_: advertisement of the server on the local network, either by the embedded responder
// or by a service file for the avahi daemon.
//
// Threads: DnsSd_start and DnsSd_stop run on the main thread. The advertisement thread owns
// the responder and makes one responder per round; the responder's callback runs on it. The
// address watcher only sets the re-register flag. The flags are atomics.
#include "usbserver/dnssdresponder.h"

#include <cstddef>
#include <cstdint>
#include <string>

enum
{
	DNSSD_NAME_MAX = 63, // bytes of one DNS label
	DNSSD_TXT_STRING_MAX = 255,
};

bool DnsSd_start();
// Asks the advertisement thread to stop and joins it (with its address watcher).
void DnsSd_stop();
bool DnsSd_writeAvahiFile();

// One round's registration: 0 on success, else the responder's error (logged).
int DnsSd_registerService(IDnsSdResponder *responder, const char *type, const char *txt, int port);
void DnsSd_callback(int status, const char *fullName, void *context);

// The instance name as advertised: cut to DNSSD_NAME_MAX bytes, never inside a UTF-8 sequence.
std::string DnsSd_clipName(const char *name);
// Text for the service file with & < > " ' written as entities.
std::string DnsSd_escapeXml(const char *text);
// True when one read of the address socket holds a new-address message with a local address.
// Messages that are short, misaligned or run past the read are not looked into.
bool DnsSd_addressAdded(const uint8_t *data, size_t length);

// The instance name read by the last DnsSd_start.
std::string DnsSd_getInstanceName();
// True while the current round's service is registered.
bool DnsSd_isRegistered();

#ifdef PONTIS_TEST_HOOKS
typedef IDnsSdResponder *(*DnsSdResponderFactory)();
// Null brings back the embedded responder.
void DnsSd_setResponderFactoryForTest(DnsSdResponderFactory factory);
// The pause between rounds (5000 ms by default).
void DnsSd_setRetryPauseForTest(int milliseconds);
// Sets the re-register flag as the address watcher does.
void DnsSd_requestReregisterForTest();
// True while the address watcher listens.
bool DnsSd_isWatchingForTest();
#endif
