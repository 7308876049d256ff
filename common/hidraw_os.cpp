/*
 * Backs IHidOS with the running system: libudev serves the device tree and its event monitor, and
 * descriptor calls go straight to the kernel. One stateless object does this for the whole
 * process, reached through the pointer that HidOS returns and HidOS_Set swaps. Device-tree handles
 * travel as void pointers and are cast back without a check, so a context, device or monitor must
 * go only to methods that expect that kind.
 */
#include "common/hidraw_os.h"

#include "foundation/platform.h"

#include <fcntl.h>
#include <libudev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
class CHidOSReal final : public IHidOS
{
public:
	void *NewContext() override { return udev_new(); }
	void FreeContext(void *pContext) override { udev_unref(static_cast<udev *>(pContext)); }

	std::vector<std::string> ListSubsystem(void *pContext, const char *pszSubsystem) override
	{
		// Names are copied into strings because the list entries belong to the enumerator and die
		// with it at the unref. A failed enumerator gives an empty list, the same as a subsystem
		// without devices.
		std::vector<std::string> paths;
		udev_enumerate *pEnum = udev_enumerate_new(static_cast<udev *>(pContext));
		if (!pEnum)
			return paths;
		udev_enumerate_add_match_subsystem(pEnum, pszSubsystem);
		udev_enumerate_scan_devices(pEnum);
		udev_list_entry *pEntry;
		udev_list_entry_foreach(pEntry, udev_enumerate_get_list_entry(pEnum))
		{
			if (const char *pszPath = udev_list_entry_get_name(pEntry))
				paths.push_back(pszPath);
		}
		udev_enumerate_unref(pEnum);
		return paths;
	}

	void *DeviceFromSyspath(void *pContext, const char *pszSyspath) override
	{
		return udev_device_new_from_syspath(static_cast<udev *>(pContext), pszSyspath);
	}
	void *DeviceFromCharDevnum(void *pContext, dev_t devnum) override
	{
		// Character and block devices are numbered separately, so the 'c' is needed to pick the
		// right one of two equal numbers.
		return udev_device_new_from_devnum(static_cast<udev *>(pContext), 'c', devnum);
	}
	void *ParentWithSubsystem(void *pDevice, const char *pszSubsystem, const char *pszDevtype) override
	{
		return udev_device_get_parent_with_subsystem_devtype(static_cast<udev_device *>(pDevice), pszSubsystem,
															 pszDevtype);
	}
	const char *Devnode(void *pDevice) override { return udev_device_get_devnode(static_cast<udev_device *>(pDevice)); }
	const char *SysAttr(void *pDevice, const char *pszAttribute) override
	{
		return udev_device_get_sysattr_value(static_cast<udev_device *>(pDevice), pszAttribute);
	}
	void ReleaseDevice(void *pDevice) override { udev_device_unref(static_cast<udev_device *>(pDevice)); }

	void *NewMonitor(void *pContext) override
	{
		// The "udev" source delivers events after the udev daemon has run its rules, when device
		// nodes and permissions are in place; the "kernel" source would be earlier.
		udev_monitor *pMonitor = udev_monitor_new_from_netlink(static_cast<udev *>(pContext), "udev");
		if (pMonitor)
			udev_monitor_enable_receiving(pMonitor);
		return pMonitor;
	}
	int MonitorFD(void *pMonitor) override { return udev_monitor_get_fd(static_cast<udev_monitor *>(pMonitor)); }
	bool BMonitorReceive(void *pMonitor) override
	{
		// The event only tells that something changed; its device is dropped at once, so the
		// caller has nothing to release.
		udev_device *pDevice = udev_monitor_receive_device(static_cast<udev_monitor *>(pMonitor));
		if (!pDevice)
			return false;
		udev_device_unref(pDevice);
		return true;
	}
	void FreeMonitor(void *pMonitor) override { udev_monitor_unref(static_cast<udev_monitor *>(pMonitor)); }

	int Access(const char *pszPath, int nMode) override { return access(pszPath, nMode); }
	// Close-on-exec keeps the descriptor out of programs this process starts.
	int Open(const char *pszPath, int nFlags) override { return open(pszPath, nFlags | O_CLOEXEC); }
	int Close(int fd) override { return close(fd); }
	ssize_t Read(int fd, void *pBuf, size_t cub) override { return read(fd, pBuf, cub); }
	ssize_t Write(int fd, const void *pBuf, size_t cub) override { return write(fd, pBuf, cub); }
	int Poll(struct pollfd *pFDs, nfds_t nFDs, int nTimeoutMS) override { return poll(pFDs, nFDs, nTimeoutMS); }
	int Ioctl(int fd, unsigned long ulRequest, void *pArg) override { return ioctl(fd, ulRequest, pArg); }
	int Fstat(int fd, struct stat *pStat) override { return fstat(fd, pStat); }
	int Uname(struct utsname *pName) override { return uname(pName); }
	double FloatTime() override { return Plat_FloatTime(); }
};

CHidOSReal g_HidOSReal;
IHidOS *g_pHidOS = &g_HidOSReal;
} // namespace

IHidOS *HidOS()
{
	return g_pHidOS;
}

void HidOS_Set(IHidOS *pOS)
{
	// No lock guards the swap, and handles from one implementation mean nothing to another, so
	// swap only while none are held.
	g_pHidOS = pOS ? pOS : &g_HidOSReal;
}
