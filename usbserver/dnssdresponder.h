#pragma once
// The multicast DNS responder behind the advertisement: one service at a time. A responder
// is made, used and destroyed by the advertisement thread alone; its status callback runs
// inside Pump on that thread. Results are 0 or a negative error number.
#include <cstddef>
#include <cstdint>

enum EDnsSdStatus
{
	k_EDnsSdStatusNoError = 0,
	k_EDnsSdStatusNameConflict = -65548,
	k_EDnsSdStatusMemFree = -65792,
};

// status: an EDnsSdStatus or another negative error; fullName: the service's full DNS name.
typedef void (*DnsSdStatusFn)(int status, const char *fullName, void *context);

class IDnsSdResponder
{
public:
	virtual ~IDnsSdResponder() = default;

	// Starts the responder on the local interfaces and their addresses.
	virtual int Init() = 0;
	// name: the instance label; type and domain as DNS names; port in host order; txt: the
	// record data as length-prefixed strings. The outcome arrives through the callback.
	virtual int Register(const char *name, const char *type, const char *domain, uint16_t port, const uint8_t *txt,
		size_t txtLength, DnsSdStatusFn callback, void *context) = 0;
	// After a name conflict: registers again under the next free name.
	virtual int RenameAndReregister() = 0;
	// Runs the responder for at most timeoutMs; negative on a wait error.
	virtual int Pump(int timeoutMs) = 0;
	virtual void Deregister() = 0;
	// Withdraws everything and releases the responder's sockets; Init may follow.
	virtual void Exit() = 0;
};

// The embedded responder used by the program.
IDnsSdResponder *DnsSd_newAvahiResponder();
