/*
 * Replaces the system for tests: constructing a CFakeHidOS installs it through HidOS_Set, and
 * destroying it puts the real system back. A test builds a tree with AddNode and AddHidraw, sets
 * the public fields to choose reports, events, failures and the time, runs the code under test,
 * and then reads the counters and recorded calls. Opened descriptors lead back to their nodes
 * through m_mapOpen, and Fstat hands out the device number by which DeviceFromCharDevnum finds the
 * node again. Nothing here blocks or locks, so waiting has to be simulated by the test.
 */
#pragma once
// In-memory stand-in for the system under the hidraw backend: a device tree, descriptors
// that record every request, a device-event monitor and a settable clock. It is in place
// while the object lives. Descriptors are numbered from 0, as a process whose standard
// input is closed would get them.
#include "common/hidraw_os.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <linux/ioctl.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

// One entry of the device tree. The parent pointer is borrowed, so the parent must be a node of
// the same fake or otherwise outlive it.
struct FakeHidNode_t
{
	std::string m_syspath;
	std::string m_subsystem;
	std::string m_devtype;
	std::string m_devnode;
	dev_t m_devnum = 0;
	std::map<std::string, std::string> m_attributes;
	FakeHidNode_t *m_pParent = nullptr;
};

struct FakeIoctl_t
{
	int m_fd;
	unsigned long m_ulRequest;
	// Kept for comparing addresses; the caller's buffer may be gone by the time the test looks, so
	// read m_argAtCall instead.
	void *m_pArg;
	// The argument's first bytes as they were when the request was made.
	std::vector<uint8_t> m_argAtCall;
};

class CFakeHidOS final : public IHidOS
{
public:
	CFakeHidOS() { HidOS_Set(this); }
	// Restores the real system, not an earlier fake, so two of these must not overlap.
	~CFakeHidOS() override { HidOS_Set(nullptr); }

	FakeHidNode_t *AddNode(const std::string &syspath, const std::string &subsystem, const std::string &devtype,
						   FakeHidNode_t *pParent, std::map<std::string, std::string> attributes = {})
	{
		m_nodes.push_back(std::make_unique<FakeHidNode_t>());
		// Nodes are held by unique_ptr, so this pointer stays valid while the vector grows.
		FakeHidNode_t *p = m_nodes.back().get();
		p->m_syspath = syspath;
		p->m_subsystem = subsystem;
		p->m_devtype = devtype;
		p->m_pParent = pParent;
		p->m_attributes = std::move(attributes);
		return p;
	}

	// A hidraw node under a "hid" node with the uevent text.
	FakeHidNode_t *AddHidraw(int n, const std::string &uevent, FakeHidNode_t *pParent = nullptr)
	{
		// With n = 2 this gives /sys/hid2 as parent of /sys/hid2/hidraw, with device node
		// /dev/hidraw2 and device number 240:2. Use each n once, because lookups return the first
		// match.
		FakeHidNode_t *pHid = AddNode("/sys/hid" + std::to_string(n), "hid", "", pParent, {{"uevent", uevent}});
		FakeHidNode_t *pRaw = AddNode("/sys/hid" + std::to_string(n) + "/hidraw", "hidraw", "", pHid);
		pRaw->m_devnode = "/dev/hidraw" + std::to_string(n);
		pRaw->m_devnum = makedev(240, n);
		return pRaw;
	}

	// Device tree.
	void *NewContext() override
	{
		if (m_bContextFails)
			return nullptr;
		// Live counts go up on creation and down on release, so a test can check for leaks by
		// expecting zero.
		++m_nLiveContexts;
		return this;
	}
	void FreeContext(void *) override { --m_nLiveContexts; }
	std::vector<std::string> ListSubsystem(void *, const char *pszSubsystem) override
	{
		std::vector<std::string> paths;
		for (const auto &p : m_nodes)
		{
			if (p->m_subsystem == pszSubsystem)
				paths.push_back(p->m_syspath);
		}
		return paths;
	}
	void *DeviceFromSyspath(void *, const char *pszSyspath) override
	{
		for (const auto &p : m_nodes)
		{
			if (p->m_syspath == pszSyspath)
			{
				++m_nLiveDevices;
				return p.get();
			}
		}
		return nullptr;
	}
	void *DeviceFromCharDevnum(void *, dev_t devnum) override
	{
		for (const auto &p : m_nodes)
		{
			// Nodes without a device node keep number 0; skipping them stops a lookup of 0 from
			// finding one.
			if (!p->m_devnode.empty() && p->m_devnum == devnum)
			{
				++m_nLiveDevices;
				return p.get();
			}
		}
		return nullptr;
	}
	void *ParentWithSubsystem(void *pDevice, const char *pszSubsystem, const char *pszDevtype) override
	{
		// The search begins above the device, so the device itself does not match. The live count
		// is left alone because a parent is not released separately.
		for (FakeHidNode_t *p = static_cast<FakeHidNode_t *>(pDevice)->m_pParent; p; p = p->m_pParent)
		{
			if (p->m_subsystem == pszSubsystem && (!pszDevtype || p->m_devtype == pszDevtype))
				return p;
		}
		return nullptr;
	}
	const char *Devnode(void *pDevice) override
	{
		const FakeHidNode_t *p = static_cast<FakeHidNode_t *>(pDevice);
		// Null for a node without a device node, as libudev reports it.
		return p->m_devnode.empty() ? nullptr : p->m_devnode.c_str();
	}
	const char *SysAttr(void *pDevice, const char *pszAttribute) override
	{
		const FakeHidNode_t *p = static_cast<FakeHidNode_t *>(pDevice);
		auto it = p->m_attributes.find(pszAttribute);
		return it == p->m_attributes.end() ? nullptr : it->second.c_str();
	}
	void ReleaseDevice(void *) override { --m_nLiveDevices; }

	// Monitor.
	void *NewMonitor(void *) override { return m_bMonitorFails ? nullptr : &m_nPendingEvents; }
	int MonitorFD(void *) override { return k_nMonitorFD; }
	bool BMonitorReceive(void *) override
	{
		// Counts failed attempts too, which lets a test see whether a caller keeps retrying.
		++m_nReceives;
		if (m_nPendingEvents == 0 || m_bReceiveFails)
			return false;
		--m_nPendingEvents;
		return true;
	}
	void FreeMonitor(void *) override {}

	// Descriptors.
	int Access(const char *pszPath, int) override
	{
		if (m_setDenied.count(pszPath))
		{
			errno = EACCES;
			return -1;
		}
		return 0;
	}
	int Open(const char *pszPath, int) override
	{
		if (m_setDenied.count(pszPath))
		{
			errno = EACCES;
			return -1;
		}
		for (const auto &p : m_nodes)
		{
			if (p->m_devnode == pszPath)
			{
				// Numbers are not reused after Close, so a stale descriptor cannot reach a newer
				// device.
				const int fd = m_nNextFD++;
				m_mapOpen[fd] = p.get();
				return fd;
			}
		}
		errno = ENOENT;
		return -1;
	}
	int Close(int fd) override
	{
		// Recorded even when the descriptor is not open, so a double close appears twice here.
		m_vecClosed.push_back(fd);
		return m_mapOpen.erase(fd) ? 0 : -1;
	}
	ssize_t Read(int, void *pBuf, size_t cub) override
	{
		if (m_reads.empty())
		{
			errno = EAGAIN;
			return -1;
		}
		std::vector<uint8_t> report = m_reads.front();
		m_reads.pop_front();
		// One call consumes one whole report, whatever the descriptor. A 64-byte report read with
		// room for 10 returns 10, and the other 54 bytes are lost.
		const size_t n = report.size() < cub ? report.size() : cub;
		std::copy_n(report.begin(), n, static_cast<uint8_t *>(pBuf));
		return ssize_t(n);
	}
	ssize_t Write(int, const void *pBuf, size_t cub) override
	{
		const uint8_t *p = static_cast<const uint8_t *>(pBuf);
		m_writes.emplace_back(p, p + cub);
		return ssize_t(cub);
	}
	int Poll(struct pollfd *pFDs, nfds_t, int) override
	{
		++m_nPolls;
		// Only the first entry is looked at, and the time-out is ignored. m_bMonitorStuck reports
		// the monitor as readable even with no event pending.
		if (pFDs[0].fd == k_nMonitorFD)
		{
			pFDs[0].revents = (m_nPendingEvents > 0 || m_bMonitorStuck) ? POLLIN : 0;
			return pFDs[0].revents ? 1 : 0;
		}
		pFDs[0].revents = m_reads.empty() ? 0 : POLLIN;
		return pFDs[0].revents ? 1 : 0;
	}
	int Ioctl(int fd, unsigned long ulRequest, void *pArg) override
	{
		FakeIoctl_t call = {fd, ulRequest, pArg, {}};
		const uint8_t *p = static_cast<const uint8_t *>(pArg);
		// The request number carries its argument size: k_ulHIDIOCGRDESCSIZE gives 4 bytes, while
		// HidIoctlGetFeature(64) gives 64, cut to 16. The caller's buffer must hold at least that
		// many bytes.
		const size_t cubArg = _IOC_SIZE(ulRequest) < 16 ? _IOC_SIZE(ulRequest) : 16;
		call.m_argAtCall.assign(p, p + cubArg);
		// Recorded before the handler runs, since the handler may overwrite the argument. Without
		// a handler the call succeeds and leaves the argument as it was.
		m_ioctls.push_back(call);
		if (m_fnIoctl)
			return m_fnIoctl(fd, ulRequest, pArg);
		return 0;
	}
	int Fstat(int fd, struct stat *pStat) override
	{
		auto it = m_mapOpen.find(fd);
		if (it == m_mapOpen.end())
		{
			errno = EBADF;
			return -1;
		}
		memset(pStat, 0, sizeof(*pStat));
		pStat->st_rdev = it->second->m_devnum;
		return 0;
	}
	int Uname(struct utsname *pName) override
	{
		memset(pName, 0, sizeof(*pName));
		strncpy(pName->release, m_release.c_str(), sizeof(pName->release) - 1);
		return 0;
	}
	double FloatTime() override { return m_flNow; }

	// Poll tells the monitor from devices by this number, which lies far above the descriptors
	// counted up from 0.
	static constexpr int k_nMonitorFD = 1000;

	std::vector<std::unique_ptr<FakeHidNode_t>> m_nodes;
	bool m_bContextFails = false;
	bool m_bMonitorFails = false;
	bool m_bMonitorStuck = false;
	bool m_bReceiveFails = false;
	// Its address also serves as the monitor handle.
	int m_nPendingEvents = 0;
	int m_nReceives = 0;
	int m_nPolls = 0;
	int m_nLiveContexts = 0;
	int m_nLiveDevices = 0;
	int m_nNextFD = 0;
	// In the form hid_kernel_version uses, this is 5 << 16 | 10 << 8 | 0, or 0x050A00.
	std::string m_release = "5.10.0";
	std::set<std::string> m_setDenied;
	std::map<int, FakeHidNode_t *> m_mapOpen;
	std::vector<int> m_vecClosed;
	std::vector<FakeIoctl_t> m_ioctls;
	std::function<int(int, unsigned long, void *)> m_fnIoctl;
	std::deque<std::vector<uint8_t>> m_reads;
	std::vector<std::vector<uint8_t>> m_writes;
	double m_flNow = 0.0;
};
