#pragma once
// What the hidraw backend and the local HID device list need of the system: the device
// tree and its event monitor (libudev on the device), descriptor calls and the clock.
// The real one is in use unless a test puts its own in place with HidOS_Set. The device
// list is used on the main thread; calls on an open device may also come from the network
// pass, one at a time per device, as the kernel allows.
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <vector>

class IHidOS
{
public:
	virtual ~IHidOS() = default;

	// Device tree. Handles are opaque. A device from DeviceFrom... is released with
	// ReleaseDevice; a parent belongs to its child. Texts live as long as their device.
	virtual void *NewContext() = 0;
	virtual void FreeContext(void *pContext) = 0;
	// System paths of the devices of a subsystem, in the tree's order.
	virtual std::vector<std::string> ListSubsystem(void *pContext, const char *pszSubsystem) = 0;
	virtual void *DeviceFromSyspath(void *pContext, const char *pszSyspath) = 0;
	virtual void *DeviceFromCharDevnum(void *pContext, dev_t devnum) = 0;
	// Nearest ancestor of the subsystem (and device type, unless null).
	virtual void *ParentWithSubsystem(void *pDevice, const char *pszSubsystem, const char *pszDevtype) = 0;
	virtual const char *Devnode(void *pDevice) = 0;
	virtual const char *SysAttr(void *pDevice, const char *pszAttribute) = 0;
	virtual void ReleaseDevice(void *pDevice) = 0;

	// Device events of every subsystem, receiving already enabled; null when unavailable.
	virtual void *NewMonitor(void *pContext) = 0;
	virtual int MonitorFD(void *pMonitor) = 0;
	// Takes one event; false when none could be had.
	virtual bool BMonitorReceive(void *pMonitor) = 0;
	virtual void FreeMonitor(void *pMonitor) = 0;

	virtual int Access(const char *pszPath, int nMode) = 0;
	virtual int Open(const char *pszPath, int nFlags) = 0;
	virtual int Close(int fd) = 0;
	virtual ssize_t Read(int fd, void *pBuf, size_t cub) = 0;
	virtual ssize_t Write(int fd, const void *pBuf, size_t cub) = 0;
	virtual int Poll(struct pollfd *pFDs, nfds_t nFDs, int nTimeoutMS) = 0;
	virtual int Ioctl(int fd, unsigned long ulRequest, void *pArg) = 0;
	virtual int Fstat(int fd, struct stat *pStat) = 0;
	virtual int Uname(struct utsname *pName) = 0;
	// Seconds of a monotonic clock.
	virtual double FloatTime() = 0;
};

IHidOS *HidOS();
// Null puts the real system back.
void HidOS_Set(IHidOS *pOS);
