#pragma once
// An in-process stand-in for usbfs: devices with a number of interfaces and the drivers that
// hold them, a log of every request, and injected failures. Descriptor numbers are far
// above real ones, so a stray real call on them fails.
#include "usbserver/usbfsio.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kmusbtest
{
// A device's sysfs "descriptors" contents, zero-filled to 65553 bytes: the device
// descriptor, one configuration, optionally an interface association, then the interfaces.
std::vector<uint8_t> MakeDescriptors(uint16_t vendorId, uint16_t productId, uint8_t interfaces, uint8_t interfaceClass,
	uint8_t subClass, uint8_t protocol, bool association = false);

class FakeUsbBus final : public IUsbfsIo
{
public:
	// A device with interfaces 0 .. interfaces-1; returns its descriptor. With a node path,
	// Open of that path gives the descriptor.
	int AddDevice(unsigned interfaces, const std::string &nodePath = "");
	// Nodes the server made: "path major minor".
	std::vector<std::string> MadeNodes() const;
	void SetDriver(int fd, unsigned interfaceNumber, const std::string &driver);
	// The next `times` requests of the kind ("reset", "claim", "setconfig", ...) fail with -error.
	void Fail(int fd, const std::string &request, int error, int times);
	std::vector<std::string> Calls(int fd) const;
	void ClearCalls(int fd);
	bool IsClosed(int fd) const;

	int ClaimInterface(int fd, unsigned interfaceNumber) override;
	int ReleaseInterface(int fd, unsigned interfaceNumber) override;
	int Reset(int fd) override;
	int SetConfiguration(int fd, int value) override;
	int SetInterface(int fd, unsigned interfaceNumber, unsigned alternateSetting) override;
	int GetDriver(int fd, unsigned interfaceNumber, char *name, size_t size) override;
	int DisconnectDriver(int fd, unsigned interfaceNumber) override;
	int ClearHalt(int fd, unsigned endpoint) override;
	int ResetEndpoint(int fd, unsigned endpoint) override;
	void Close(int fd) override;
	int Open(const char *path) override;
	int MakeNode(const char *path, unsigned major, unsigned minor) override;
	int ClaimPort(int fd, unsigned port) override;

private:
	struct Device
	{
		unsigned interfaces = 0;
		std::map<unsigned, std::string> drivers;
		std::map<unsigned, bool> claimed;
		std::map<std::string, std::pair<int, int>> failures; // request -> (error, times)
		std::vector<std::string> calls;
		bool closed = false;
	};
	// Records the call; a negative error when one is injected or the device is unknown.
	int Enter(int fd, const std::string &request, const std::string &call, Device **device);

	mutable std::mutex m_mutex;
	std::map<int, Device> m_devices;
	std::map<std::string, int> m_nodes;
	std::vector<std::string> m_madeNodes;
	int m_nextFd = 1 << 20;
};
} // namespace kmusbtest
