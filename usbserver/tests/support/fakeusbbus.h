#pragma once
// An in-process stand-in for usbfs: devices with a number of interfaces and the drivers that
// hold them, a log of every request, and injected failures. Descriptor numbers are far
// above real ones, so a stray real call on them fails.
//
// The URB engine acts as the kernel does: submitted URBs finish at once, after a delay or
// never, as the endpoint's script, source or loopback says; finished URBs wait to be reaped;
// a discarded URB finishes with -ECONNRESET; every URB is recorded. Without a script a
// control URB finishes at once (OUT: all sent; IN: nothing), a bulk or interrupt OUT URB
// finishes with all its bytes sent, and a bulk or interrupt IN URB waits for data (loopback)
// or forever. Hubs answer port status and port power requests (Control).
#include "usbserver/usbfsio.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// How the next URB of an endpoint finishes.
struct UrbResponse
{
	std::vector<uint8_t> data; // IN data (control: the data stage)
	int status = 0;            // 0, or a negative error such as -EPIPE (stall)
	int delayMs = 0;           // finishes this long after its submission
	bool never = false;        // finishes only when discarded
};

// A URB as it was submitted, and how it ended.
struct UrbRecord
{
	uint8_t type = 0;
	uint8_t endpoint = 0;
	unsigned flags = 0;
	int length = 0;
	std::vector<uint8_t> setup; // control: the 8 setup bytes
	std::vector<unsigned> packets; // isochronous: the packet lengths
	int status = 1;                // 1 while in flight
	int actual = 0;
	bool discarded = false;
};

class FakeUsbBus final : public IUsbfsIo
{
public:
	FakeUsbBus() = default;
	~FakeUsbBus() override;
	FakeUsbBus(const FakeUsbBus &) = delete;
	FakeUsbBus &operator=(const FakeUsbBus &) = delete;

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

	// The endpoint's next URBs finish as scripted, in order (endpoint 0 for control).
	void ScriptUrb(int fd, unsigned endpoint, const UrbResponse &response);
	// Bulk OUT bytes to endpoint n come back from IN endpoint 0x80|n.
	void SetLoopback(int fd, bool on);
	// IN URBs of the endpoint finish at once and full, their bytes repeating the pattern
	// (control, endpoint 0: the pattern's first bytes, at most the length asked for).
	void SetSource(int fd, unsigned endpoint, const std::vector<uint8_t> &pattern);
	std::vector<UrbRecord> Urbs(int fd) const;
	void ClearUrbs(int fd);
	void SetRecordUrbs(bool on);
	size_t InFlight(int fd) const;
	// A hub's port status word (0x0103 until set); port power requests change bit 0x0100.
	void SetPortStatus(int hubFd, unsigned port, uint16_t status);
	uint16_t PortStatus(int hubFd, unsigned port) const;
	// While held, synchronous control requests wait before they are carried out.
	void HoldControl(bool held);
	// Control requests waiting on the hold now.
	unsigned ControlsHeld() const;

	// A gate: the next request of the kind ("reset") on the descriptor waits, before the bus
	// looks at it, until Release. WaitHeld: true once a request waits there (generous bound).
	void Hold(int fd, const std::string &request);
	bool WaitHeld(int fd, const std::string &request);
	void Release(int fd, const std::string &request);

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
	int SubmitUrb(int fd, usbdevfs_urb *urb) override;
	int ReapUrb(int fd, usbdevfs_urb **urb) override;
	int DiscardUrb(int fd, usbdevfs_urb *urb) override;
	int WaitUrbs(int fd, int wakeFd, int timeoutMs) override;
	int Control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
		unsigned timeoutMs, void *data) override;

private:
	using Clock = std::chrono::steady_clock;
	struct Pending
	{
		usbdevfs_urb *urb;
		size_t record; // index in urbs, or SIZE_MAX
		bool never;
		bool loopback; // waits for loopback bytes
		Clock::time_point due;
		UrbResponse response;
	};
	struct Device
	{
		unsigned interfaces = 0;
		std::map<unsigned, std::string> drivers;
		std::map<unsigned, bool> claimed;
		std::map<std::string, std::pair<int, int>> failures; // request -> (error, times)
		std::vector<std::string> calls;
		bool closed = false;
		int eventFd = -1; // readable while finished URBs wait
		std::map<unsigned, std::deque<UrbResponse>> scripts;
		std::map<unsigned, std::vector<uint8_t>> sources;
		std::map<unsigned, std::deque<uint8_t>> loopbackBytes;
		bool loopback = false;
		std::vector<Pending> pending;
		std::deque<std::pair<usbdevfs_urb *, size_t>> finished;
		std::vector<UrbRecord> urbs;
		std::map<unsigned, uint16_t> ports;
	};
	// Fills in the URB's result and moves it to the finished queue.
	void Finish(Device &d, usbdevfs_urb *urb, size_t record, const UrbResponse &response);
	void PromoteDue(Device &d);
	void ServeLoopback(Device &d, unsigned number);
	// Records the call; a negative error when one is injected or the device is unknown.
	int Enter(int fd, const std::string &request, const std::string &call, Device **device);
	// Waits at the request's gate when one is set; called without m_mutex.
	void PassGate(int fd, const std::string &request);

	struct Gate
	{
		bool armed = true; // the next request stops here
		bool held = false; // one waits now
		bool open = false;
	};
	std::mutex m_gateMutex;
	std::condition_variable m_gateCv;
	std::map<std::pair<int, std::string>, Gate> m_gates;

	mutable std::mutex m_mutex;
	std::condition_variable m_controlCv;
	bool m_holdControl = false;
	unsigned m_controlsHeld = 0;
	std::map<int, Device> m_devices;
	std::map<std::string, int> m_nodes;
	std::vector<std::string> m_madeNodes;
	int m_nextFd = 1 << 20;
	bool m_recordUrbs = true;
};
} // namespace kmusbtest
