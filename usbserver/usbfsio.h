#pragma once
// IUsbfsIo: every request the server makes on a usbfs descriptor goes through this one
// interface, so tests can put an in-process fake bus where the kernel stands. Results are 0
// (or a count) on success and the negative error number on failure.
#include <cstddef>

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
};

// The implementation in use; the kernel's unless a test set another (null restores it).
IUsbfsIo *Usbfs_io();
void Usbfs_setIo(IUsbfsIo *io);
