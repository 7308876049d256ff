#include "usbserver/tests/support/fakeusbbus.h"

#include <cerrno>
#include <cstring>

namespace kmusbtest
{
std::vector<uint8_t> MakeDescriptors(uint16_t vendorId, uint16_t productId, uint8_t interfaces, uint8_t interfaceClass,
	uint8_t subClass, uint8_t protocol, bool association)
{
	std::vector<uint8_t> bytes(65553, 0);
	uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
		static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8), 0, 1, 1, 2, 3, 1};
	memcpy(bytes.data(), device, sizeof(device));
	size_t offset = 18;
	uint8_t config[9] = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
	memcpy(bytes.data() + offset, config, sizeof(config));
	offset += 9;
	if (association)
	{
		uint8_t iad[8] = {8, 11, 0, interfaces, 0xEF, 2, 1, 0};
		memcpy(bytes.data() + offset, iad, sizeof(iad));
		offset += 8;
	}
	for (uint8_t n = 0; n < interfaces; ++n)
	{
		uint8_t interface[9] = {9, 4, n, 0, 1, interfaceClass, subClass, protocol, 0};
		memcpy(bytes.data() + offset, interface, sizeof(interface));
		offset += 9;
		uint8_t endpoint[7] = {7, 5, static_cast<uint8_t>(0x81 + n), 3, 8, 0, 10};
		memcpy(bytes.data() + offset, endpoint, sizeof(endpoint));
		offset += 7;
	}
	size_t total = offset - 18;
	bytes[20] = static_cast<uint8_t>(total);
	bytes[21] = static_cast<uint8_t>(total >> 8);
	return bytes;
}

int FakeUsbBus::AddDevice(unsigned interfaces, const std::string &nodePath)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	int fd = m_nextFd++;
	m_devices[fd].interfaces = interfaces;
	if (!nodePath.empty())
		m_nodes[nodePath] = fd;
	return fd;
}

std::vector<std::string> FakeUsbBus::MadeNodes() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_madeNodes;
}

int FakeUsbBus::Open(const char *path)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_nodes.find(path);
	if (it == m_nodes.end())
		return -ENOENT;
	m_devices[it->second].closed = false;
	return it->second;
}

int FakeUsbBus::MakeNode(const char *path, unsigned major, unsigned minor)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_madeNodes.push_back(std::string(path) + " " + std::to_string(major) + " " + std::to_string(minor));
	return 0;
}

int FakeUsbBus::ClaimPort(int fd, unsigned port)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "claimport", "claimport " + std::to_string(port), &d);
}

void FakeUsbBus::SetDriver(int fd, unsigned interfaceNumber, const std::string &driver)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_devices[fd].drivers[interfaceNumber] = driver;
}

void FakeUsbBus::Fail(int fd, const std::string &request, int error, int times)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_devices[fd].failures[request] = {error, times};
}

std::vector<std::string> FakeUsbBus::Calls(int fd) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(fd);
	return it == m_devices.end() ? std::vector<std::string>() : it->second.calls;
}

void FakeUsbBus::ClearCalls(int fd)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_devices[fd].calls.clear();
}

bool FakeUsbBus::IsClosed(int fd) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(fd);
	return it != m_devices.end() && it->second.closed;
}

int FakeUsbBus::Enter(int fd, const std::string &request, const std::string &call, Device **device)
{
	auto it = m_devices.find(fd);
	if (it == m_devices.end() || it->second.closed)
		return -EBADF;
	*device = &it->second;
	it->second.calls.push_back(call);
	auto failure = it->second.failures.find(request);
	if (failure != it->second.failures.end() && failure->second.second > 0)
	{
		--failure->second.second;
		return -failure->second.first;
	}
	return 0;
}

int FakeUsbBus::ClaimInterface(int fd, unsigned n)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	int status = Enter(fd, "claim", "claim " + std::to_string(n), &d);
	if (status < 0)
		return status;
	if (n >= d->interfaces)
		return -ENOENT;
	if (d->drivers.count(n) && d->drivers[n] != "usbfs")
		return -EBUSY;
	d->claimed[n] = true;
	d->drivers[n] = "usbfs";
	return 0;
}

int FakeUsbBus::ReleaseInterface(int fd, unsigned n)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	int status = Enter(fd, "release", "release " + std::to_string(n), &d);
	if (status < 0)
		return status;
	if (n >= d->interfaces || !d->claimed[n])
		return -EINVAL;
	d->claimed[n] = false;
	d->drivers.erase(n);
	return 0;
}

int FakeUsbBus::Reset(int fd)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "reset", "reset", &d);
}

int FakeUsbBus::SetConfiguration(int fd, int value)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "setconfig", "setconfig " + std::to_string(value), &d);
}

int FakeUsbBus::SetInterface(int fd, unsigned n, unsigned alternate)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "setinterface", "setinterface " + std::to_string(n) + " " + std::to_string(alternate), &d);
}

int FakeUsbBus::GetDriver(int fd, unsigned n, char *name, size_t size)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	int status = Enter(fd, "getdriver", "getdriver " + std::to_string(n), &d);
	if (status < 0)
		return status;
	auto it = d->drivers.find(n);
	if (it == d->drivers.end())
		return -ENODATA;
	snprintf(name, size, "%s", it->second.c_str());
	return 0;
}

int FakeUsbBus::DisconnectDriver(int fd, unsigned n)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	int status = Enter(fd, "disconnect", "disconnect " + std::to_string(n), &d);
	if (status < 0)
		return status;
	d->drivers.erase(n);
	return 0;
}

int FakeUsbBus::ClearHalt(int fd, unsigned endpoint)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "clearhalt", "clearhalt " + std::to_string(endpoint), &d);
}

int FakeUsbBus::ResetEndpoint(int fd, unsigned endpoint)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "resetep", "resetep " + std::to_string(endpoint), &d);
}

void FakeUsbBus::Close(int fd)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(fd);
	if (it != m_devices.end())
	{
		it->second.calls.push_back("close");
		it->second.closed = true;
	}
}
} // namespace kmusbtest
