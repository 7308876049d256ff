#pragma once
// IUsbfsIo: every request the server makes on a usbfs descriptor goes through this one
// interface, so tests can put an in-process fake bus where the kernel stands. Results are 0
// (or a count) on success and the negative error number on failure.
#include <cstddef>
#include <cstdint>

struct usbdevfs_urb;

class IUsbfsIo
{
public:
	virtual ~IUsbfsIo() = default;
	virtual int ClaimInterface(int fd, unsigned interfaceNumber) = 0;
	virtual int ReleaseInterface(int fd, unsigned interfaceNumber) = 0;
	virtual int Reset(int fd) = 0;
	virtual int SetConfiguration(int fd, int value) = 0;
	virtual int SetInterface(int fd, unsigned interfaceNumber, unsigned alternateSetting) = 0;
	// The name of the driver that holds the interface.
	virtual int GetDriver(int fd, unsigned interfaceNumber, char *name, size_t size) = 0;
	virtual int DisconnectDriver(int fd, unsigned interfaceNumber) = 0;
	virtual int ClearHalt(int fd, unsigned endpoint) = 0;
	virtual int ResetEndpoint(int fd, unsigned endpoint) = 0;
	virtual void Close(int fd) = 0;
	// Opens a device node write-only; the descriptor or the negative error number.
	virtual int Open(const char *path) = 0;
	// Creates a character device node (mode 0600).
	virtual int MakeNode(const char *path, unsigned major, unsigned minor) = 0;
	virtual int ClaimPort(int fd, unsigned port) = 0;

	// URBs: the caller keeps the URB and its buffer alive until it is reaped or the
	// descriptor is closed.
	virtual int SubmitUrb(int fd, usbdevfs_urb *urb) = 0;
	// One finished URB without waiting; -EAGAIN when none has finished.
	virtual int ReapUrb(int fd, usbdevfs_urb **urb) = 0;
	virtual int DiscardUrb(int fd, usbdevfs_urb *urb) = 0;
	// Waits up to timeoutMs until a URB has finished or wakeFd is readable: 1, 0 on
	// timeout, or the negative error number.
	virtual int WaitUrbs(int fd, int wakeFd, int timeoutMs) = 0;
	// A synchronous control request: the bytes transferred or the negative error number.
	virtual int Control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
		uint16_t length, unsigned timeoutMs, void *data) = 0;
};

// The implementation in use; the kernel's unless a test set another (null restores it).
IUsbfsIo *Usbfs_io();
void Usbfs_setIo(IUsbfsIo *io);
