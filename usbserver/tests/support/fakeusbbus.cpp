/*
 * Simulates usbfs in memory, so code that drives USB devices can be tested without any. Device
 * requests mostly pass through Enter, which records the call and applies scripted failures. A
 * submitted URB either completes at once in Finish or waits in the pending list for its delay,
 * loopback data or a discard. Finish fills in the URB, queues it and signals the device's eventfd;
 * WaitUrbs watches for that and ReapUrb hands the URB back. One mutex guards the devices, while
 * gates have their own. URBs and their buffers remain the caller's and must live until reaped or
 * dropped by Close.
 */
#include "usbserver/tests/support/fakeusbbus.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kmusbtest
{
// Builds a device descriptor followed by one configuration: 9 bytes of header, 8 more for an
// association, then 16 for each interface with its endpoint. Two interfaces with an association
// take 9 + 8 + 32 = 49 bytes after the device descriptor.
std::vector<uint8_t> MakeDescriptors(uint16_t vendorId, uint16_t productId, uint8_t interfaces, uint8_t interfaceClass,
	uint8_t subClass, uint8_t protocol, bool association)
{
	// Room for the 18-byte device descriptor and the largest configuration a 16-bit length can
	// describe, 65535 bytes. The unused rest stays zero.
	std::vector<uint8_t> bytes(65553, 0);
	// Multi-byte fields are little-endian, so vendor 0x1234 is stored as 0x34, 0x12.
	uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(vendorId), static_cast<uint8_t>(vendorId >> 8),
		static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8), 0, 1, 1, 2, 3, 1};
	memcpy(bytes.data(), device, sizeof(device));
	size_t offset = 18;
	uint8_t config[9] = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
	memcpy(bytes.data() + offset, config, sizeof(config));
	offset += 9;
	if (association)
	{
		// The association covers all interfaces from 0 on and has to come before the first of
		// them.
		uint8_t iad[8] = {8, 11, 0, interfaces, 0xEF, 2, 1, 0};
		memcpy(bytes.data() + offset, iad, sizeof(iad));
		offset += 8;
	}
	for (uint8_t n = 0; n < interfaces; ++n)
	{
		uint8_t interface[9] = {9, 4, n, 0, 1, interfaceClass, subClass, protocol, 0};
		memcpy(bytes.data() + offset, interface, sizeof(interface));
		offset += 9;
		// An interrupt IN endpoint with 8-byte packets. Endpoint numbers end at 15, so only
		// interface numbers up to 14 give a valid address here, 0x81 to 0x8F.
		uint8_t endpoint[7] = {7, 5, static_cast<uint8_t>(0x81 + n), 3, 8, 0, 10};
		memcpy(bytes.data() + offset, endpoint, sizeof(endpoint));
		offset += 7;
	}
	// The total length excludes the device descriptor and goes into bytes 2 and 3 of the
	// configuration, which starts at offset 18. One interface without an association gives 25.
	size_t total = offset - 18;
	bytes[20] = static_cast<uint8_t>(total);
	bytes[21] = static_cast<uint8_t>(total >> 8);
	return bytes;
}

FakeUsbBus::~FakeUsbBus()
{
	// Close leaves the eventfd open so the device can be opened again; it is released only here.
	for (auto &entry : m_devices)
	{
		if (entry.second.eventFd >= 0)
			close(entry.second.eventFd);
	}
}

int FakeUsbBus::AddDevice(unsigned interfaces, const std::string &nodePath)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// This number only has meaning to this bus and is not a system descriptor, unlike the eventfd,
	// which is real so that poll can wait on it.
	int fd = m_nextFd++;
	m_devices[fd].interfaces = interfaces;
	// Must not block: the counter is drained with reads that may find it at zero.
	m_devices[fd].eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	// Without a path the device cannot be found by Open and is reached only by the returned
	// number.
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
	// Opening again returns the same number, and the device keeps its drivers, claims and recorded
	// calls.
	m_devices[it->second].closed = false;
	return it->second;
}

int FakeUsbBus::MakeNode(const char *path, unsigned major, unsigned minor)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// The node is only recorded; Open still answers -ENOENT for it unless a device was added with
	// that path.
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
	// Here and in the other setters an unknown fd silently creates an entry without an eventfd, so
	// pass only numbers from AddDevice.
	std::lock_guard<std::mutex> lock(m_mutex);
	m_devices[fd].drivers[interfaceNumber] = driver;
}

void FakeUsbBus::Fail(int fd, const std::string &request, int error, int times)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// Takes a positive errno. With EBUSY and 2 times, the next two such requests return -EBUSY and
	// the third runs normally. A new call for the same request replaces the old setting.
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
	// An unknown fd counts as not closed.
	return it != m_devices.end() && it->second.closed;
}

// Common entry of the requests; the caller holds m_mutex. The request is the key for scripted
// failures, while call is the text that Calls returns. On an unknown or closed fd nothing is
// recorded and the device pointer is left untouched.
int FakeUsbBus::Enter(int fd, const std::string &request, const std::string &call, Device **device)
{
	auto it = m_devices.find(fd);
	if (it == m_devices.end() || it->second.closed)
		return -EBADF;
	*device = &it->second;
	// Recorded before the failure check, so refused requests show up in Calls as well.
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
	// An interface bound to another driver has to be disconnected first. Claiming one that is
	// already held by usbfs succeeds again.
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
	// Release leaves the interface with no driver, so GetDriver then answers -ENODATA; the earlier
	// driver does not come back.
	d->drivers.erase(n);
	return 0;
}

// Stops the next matching request until Release. Only Reset passes a gate, so the request has to
// be "reset". Call this first, start the reset on another thread, then use WaitHeld and Release.
void FakeUsbBus::Hold(int fd, const std::string &request)
{
	std::lock_guard<std::mutex> lock(m_gateMutex);
	m_gates[{fd, request}] = Gate();
}

bool FakeUsbBus::WaitHeld(int fd, const std::string &request)
{
	std::unique_lock<std::mutex> lock(m_gateMutex);
	// False means that no request reached the gate within 30 seconds.
	return m_gateCv.wait_for(lock, std::chrono::seconds(30), [&] {
		auto it = m_gates.find({fd, request});
		return it != m_gates.end() && it->second.held;
	});
}

void FakeUsbBus::Release(int fd, const std::string &request)
{
	std::lock_guard<std::mutex> lock(m_gateMutex);
	auto it = m_gates.find({fd, request});
	if (it == m_gates.end())
		return;
	// A held gate is still being read by its waiter and may not be erased here. One that nobody
	// reached is removed, so later requests pass freely.
	if (it->second.held)
		it->second.open = true; // the waiter removes the gate
	else
		m_gates.erase(it);
	m_gateCv.notify_all();
}

void FakeUsbBus::PassGate(int fd, const std::string &request)
{
	std::unique_lock<std::mutex> lock(m_gateMutex);
	auto it = m_gates.find({fd, request});
	if (it == m_gates.end() || !it->second.armed)
		return;
	// Disarmed on arrival, so a second request made during the hold goes straight through.
	it->second.armed = false;
	it->second.held = true;
	m_gateCv.notify_all();
	m_gateCv.wait(lock, [it] { return it->second.open; });
	m_gates.erase(it);
}

int FakeUsbBus::Reset(int fd)
{
	// Waits before taking m_mutex; with that lock held, every other call on the bus would stop
	// too.
	PassGate(fd, "reset");
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	return Enter(fd, "reset", "reset", &d);
}

int FakeUsbBus::SetConfiguration(int fd, int value)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	// Only recorded: claims and drivers stay as they were.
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
	// A claimed interface reports usbfs here, as ClaimInterface sets that name.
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
	// Succeeds even if no driver was bound.
	d->drivers.erase(n);
	return 0;
}

int FakeUsbBus::ClearHalt(int fd, unsigned endpoint)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device *d = nullptr;
	// The endpoint is recorded in decimal, so 0x81 appears as "clearhalt 129".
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
		// Recorded without Enter, so a scripted failure cannot stop a close and a repeated close
		// is recorded too.
		it->second.calls.push_back("close");
		it->second.closed = true;
		// The kernel drops the descriptor's URBs with it.
		it->second.pending.clear();
		it->second.finished.clear();
		// Clears old signals, so that a device opened again does not look ready with nothing to
		// reap.
		uint64_t count = 0;
		if (read(it->second.eventFd, &count, sizeof(count)) < 0)
		{
		}
	}
}

namespace
{
bool ControlIn(const usbdevfs_urb *urb)
{
	// A control buffer begins with the 8-byte setup packet, and the top bit of its first byte
	// gives the direction. The length test keeps a shorter buffer from being read.
	return urb->buffer_length >= 8 && (static_cast<const uint8_t *>(urb->buffer)[0] & 0x80) != 0;
}

bool IsIn(const usbdevfs_urb *urb)
{
	// Control endpoint 0 serves both directions, so its address cannot tell them apart.
	return urb->type == USBDEVFS_URB_TYPE_CONTROL ? ControlIn(urb) : (urb->endpoint & 0x80) != 0;
}
} // namespace

void FakeUsbBus::ScriptUrb(int fd, unsigned endpoint, const UrbResponse &response)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// Answers queue per endpoint address, direction bit included, and each submitted URB uses up
	// one.
	m_devices[fd].scripts[endpoint].push_back(response);
}

void FakeUsbBus::SetLoopback(int fd, bool on)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// Affects URBs submitted from now on; those already pending keep the mode they were submitted
	// with.
	m_devices[fd].loopback = on;
}

void FakeUsbBus::SetSource(int fd, unsigned endpoint, const std::vector<uint8_t> &pattern)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// A source answers every IN URB on the endpoint that has no scripted answer, and it is not
	// used up.
	m_devices[fd].sources[endpoint] = pattern;
}

std::vector<UrbRecord> FakeUsbBus::Urbs(int fd) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(fd);
	return it == m_devices.end() ? std::vector<UrbRecord>() : it->second.urbs;
}

void FakeUsbBus::ClearUrbs(int fd)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Device &d = m_devices[fd];
	d.urbs.clear();
	// Records are found by index, so URBs still in flight must lose theirs; otherwise their
	// completion would overwrite a newer record at the same index.
	for (Pending &p : d.pending)
		p.record = SIZE_MAX;
	for (auto &f : d.finished)
		f.second = SIZE_MAX;
}

void FakeUsbBus::SetRecordUrbs(bool on)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_recordUrbs = on;
}

size_t FakeUsbBus::InFlight(int fd) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(fd);
	// Completed URBs count until they are reaped.
	return it == m_devices.end() ? 0 : it->second.pending.size() + it->second.finished.size();
}

void FakeUsbBus::SetPortStatus(int hubFd, unsigned port, uint16_t status)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_devices[hubFd].ports[port] = status;
}

uint16_t FakeUsbBus::PortStatus(int hubFd, unsigned port) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(hubFd);
	if (it == m_devices.end())
		return 0;
	auto port_it = it->second.ports.find(port);
	// A port that was never set reads as 0x0103. Control uses the same default, and the two must
	// agree.
	return port_it == it->second.ports.end() ? 0x0103 : port_it->second;
}

// Completes one URB. The caller holds m_mutex and has already taken the URB out of the pending
// list.
void FakeUsbBus::Finish(Device &d, usbdevfs_urb *urb, size_t record, const UrbResponse &response)
{
	bool in = IsIn(urb);
	int actual = 0;
	int requested = 0;
	auto *buffer = static_cast<uint8_t *>(urb->buffer);
	if (urb->type == USBDEVFS_URB_TYPE_ISO)
	{
		// Packets lie end to end by their requested length, and on success each reports that full
		// length even if the data ran out. With two packets of 192 and 200 bytes of data, the
		// second receives 8 new bytes, yet the total is 384.
		size_t offset = 0;
		for (int i = 0; i < urb->number_of_packets; ++i)
		{
			usbdevfs_iso_packet_desc &packet = urb->iso_frame_desc[i];
			if (in && buffer && offset < response.data.size())
				memcpy(buffer + offset, response.data.data() + offset,
					std::min<size_t>(packet.length, response.data.size() - offset));
			packet.actual_length = response.status < 0 ? 0 : packet.length;
			packet.status = 0;
			offset += packet.length;
			actual += static_cast<int>(packet.actual_length);
		}
		// Makes the short-transfer check below pass over isochronous URBs.
		requested = actual;
	}
	else if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
	{
		// The buffer length includes the setup packet but the actual length does not: reading 18
		// bytes takes a buffer of 26.
		requested = urb->buffer_length - 8;
		if (in)
		{
			// Without a scripted answer, a source of the endpoint answers (at most its length).
			auto source = d.sources.find(urb->endpoint);
			const std::vector<uint8_t> &data =
				response.data.empty() && response.status == 0 && source != d.sources.end() ? source->second
																						: response.data;
			actual = std::min<int>(requested, static_cast<int>(data.size()));
			if (actual > 0)
				memcpy(buffer + 8, data.data(), static_cast<size_t>(actual));
		}
		else if (response.status == 0)
		{
			actual = requested;
		}
	}
	else
	{
		requested = urb->buffer_length;
		if (in)
		{
			auto source = d.sources.find(urb->endpoint);
			// An empty pattern must not enter the loop, which would then never advance.
			if (source != d.sources.end() && !source->second.empty() && response.data.empty() && response.status == 0)
			{
				const std::vector<uint8_t> &pattern = source->second;
				// The pattern repeats and starts afresh for each URB: 3 bytes fill a request for 8
				// as 3, 3 and 2.
				for (int done = 0; done < requested;)
				{
					int piece = std::min<int>(requested - done, static_cast<int>(pattern.size()));
					memcpy(buffer + done, pattern.data(), static_cast<size_t>(piece));
					done += piece;
				}
				actual = requested;
			}
			else
			{
				actual = std::min<int>(requested, static_cast<int>(response.data.size()));
				if (actual > 0)
					memcpy(buffer, response.data.data(), static_cast<size_t>(actual));
			}
		}
		else if (response.status == 0)
		{
			actual = requested;
		}
	}
	int status = response.status;
	// Flag 1 is usbfs's short-not-ok. An IN request for 64 bytes that gets 10 then ends with
	// -EREMOTEIO, with the actual length still 10.
	if (status == 0 && in && actual < requested && (urb->flags & 1))
		status = -EREMOTEIO;
	urb->status = status;
	urb->actual_length = actual;
	urb->error_count = 0;
	// SIZE_MAX marks an URB without a record and always fails this test.
	if (record < d.urbs.size())
	{
		d.urbs[record].status = status;
		d.urbs[record].actual = actual;
	}
	d.finished.emplace_back(urb, record);
	uint64_t one = 1;
	if (write(d.eventFd, &one, sizeof(one)) < 0)
	{
	}
}

// No timer completes delayed URBs; they finish only when ReapUrb or WaitUrbs gets here. Those due
// together complete in list order, not by due time.
void FakeUsbBus::PromoteDue(Device &d)
{
	Clock::time_point now = Clock::now();
	for (size_t i = 0; i < d.pending.size();)
	{
		Pending &p = d.pending[i];
		if (!p.never && !p.loopback && p.due <= now)
		{
			// Copied first, because the erase invalidates the reference p.
			Pending done = p;
			d.pending.erase(d.pending.begin() + static_cast<long>(i));
			Finish(d, done.urb, done.record, done.response);
		}
		else
		{
			++i;
		}
	}
}

// Bytes written to OUT endpoint 2 are read back on 0x82. A waiting URB takes what is there without
// waiting to be filled: 10 bytes with two URBs of 8 complete as 8 and 2.
void FakeUsbBus::ServeLoopback(Device &d, unsigned number)
{
	std::deque<uint8_t> &bytes = d.loopbackBytes[number];
	for (size_t i = 0; i < d.pending.size() && !bytes.empty();)
	{
		Pending &p = d.pending[i];
		if (!p.loopback || p.urb->endpoint != (0x80 | number))
		{
			++i;
			continue;
		}
		size_t count = std::min<size_t>(bytes.size(), static_cast<size_t>(p.urb->buffer_length));
		UrbResponse response;
		response.data.assign(bytes.begin(), bytes.begin() + static_cast<long>(count));
		bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(count));
		Pending done = p;
		d.pending.erase(d.pending.begin() + static_cast<long>(i));
		Finish(d, done.urb, done.record, response);
	}
}

int FakeUsbBus::SubmitUrb(int fd, usbdevfs_urb *urb)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// Submission does not use Enter: a closed device gives -ENODEV and not -EBADF, and the URB
	// appears in Urbs, not in Calls.
	auto it = m_devices.find(fd);
	if (it == m_devices.end() || it->second.closed)
		return -ENODEV;
	Device &d = it->second;
	auto failure = d.failures.find("submit");
	if (failure != d.failures.end() && failure->second.second > 0)
	{
		--failure->second.second;
		return -failure->second.first;
	}
	if (urb->type == USBDEVFS_URB_TYPE_ISO && urb->number_of_packets < 1)
		return -EINVAL;
	// Guarantees that the setup packet can be copied below and that Finish never computes a
	// negative length.
	if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length < 8)
		return -EINVAL;
	size_t record = SIZE_MAX;
	if (m_recordUrbs)
	{
		UrbRecord r;
		r.type = urb->type;
		r.endpoint = urb->endpoint;
		r.flags = urb->flags;
		r.length = urb->buffer_length;
		if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
			r.setup.assign(static_cast<uint8_t *>(urb->buffer), static_cast<uint8_t *>(urb->buffer) + 8);
		for (int i = 0; urb->type == USBDEVFS_URB_TYPE_ISO && i < urb->number_of_packets; ++i)
			r.packets.push_back(urb->iso_frame_desc[i].length);
		// The record exists before the URB can complete, since Finish writes the result into it.
		record = d.urbs.size();
		d.urbs.push_back(std::move(r));
	}
	bool in = IsIn(urb);
	Pending pending{urb, record, false, false, Clock::now(), UrbResponse()};
	auto script = d.scripts.find(urb->endpoint);
	// A scripted answer comes before sources and loopback. With no delay it completes inside this
	// call; one marked never stays until it is discarded or the device is closed.
	if (script != d.scripts.end() && !script->second.empty())
	{
		pending.response = script->second.front();
		script->second.pop_front();
		pending.never = pending.response.never;
		pending.due += std::chrono::milliseconds(pending.response.delayMs);
		if (pending.never || pending.response.delayMs > 0)
			d.pending.push_back(pending);
		else
			Finish(d, urb, record, pending.response);
		return 0;
	}
	bool bulk = urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT;
	// An IN URB with nothing to answer it waits like one on an idle device. In loopback mode,
	// bytes written earlier may already be queued, so they are served at once.
	if (bulk && in && !d.sources.count(urb->endpoint))
	{
		pending.loopback = d.loopback;
		pending.never = !d.loopback;
		d.pending.push_back(pending);
		if (d.loopback)
			ServeLoopback(d, urb->endpoint & 0x7F);
		return 0;
	}
	if (bulk && !in && d.loopback && urb->buffer_length > 0)
	{
		const auto *bytes = static_cast<const uint8_t *>(urb->buffer);
		std::deque<uint8_t> &queue = d.loopbackBytes[urb->endpoint & 0x7F];
		queue.insert(queue.end(), bytes, bytes + urb->buffer_length);
	}
	// The OUT URB finishes before the IN URBs it feeds, so it is also reaped first.
	Finish(d, urb, record, pending.response);
	if (bulk && !in && d.loopback)
		ServeLoopback(d, urb->endpoint & 0x7F);
	return 0;
}

int FakeUsbBus::ReapUrb(int fd, usbdevfs_urb **urb)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	*urb = nullptr;
	auto it = m_devices.find(fd);
	if (it == m_devices.end() || it->second.closed)
		return -ENODEV;
	Device &d = it->second;
	PromoteDue(d);
	if (d.finished.empty())
	{
		// The counter is drained only when nothing is left to reap. Finish signals under the same
		// lock, so no completion can slip in between the check and the read.
		uint64_t count = 0;
		if (read(d.eventFd, &count, sizeof(count)) < 0)
		{
		}
		return -EAGAIN;
	}
	*urb = d.finished.front().first;
	d.finished.pop_front();
	return 0;
}

int FakeUsbBus::DiscardUrb(int fd, usbdevfs_urb *urb)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	auto it = m_devices.find(fd);
	if (it == m_devices.end() || it->second.closed)
		return -ENODEV;
	Device &d = it->second;
	// Compared by address only, as the kernel does: a stale pointer is simply not found.
	for (size_t i = 0; i < d.pending.size(); ++i)
	{
		// An URB that has already completed is not pending, so discarding it gives -EINVAL and it
		// still has to be reaped.
		if (d.pending[i].urb != urb)
			continue;
		Pending done = d.pending[i];
		d.pending.erase(d.pending.begin() + static_cast<long>(i));
		if (done.record < d.urbs.size())
			d.urbs[done.record].discarded = true;
		UrbResponse response;
		// A discarded URB also goes through the finished queue, and the caller gets it back from
		// ReapUrb with this status.
		response.status = -ECONNRESET;
		Finish(d, done.urb, done.record, response);
		return 0;
	}
	return -EINVAL;
}

// Returns 1 when an URB is ready or wakeFd is readable, 0 on timeout and a negative errno on
// failure. Since 1 can mean either, the caller has to try ReapUrb, which may give -EAGAIN.
int FakeUsbBus::WaitUrbs(int fd, int wakeFd, int timeoutMs)
{
	Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
	for (;;)
	{
		int eventFd = -1;
		// The sleep ends at the earliest due time, because a delayed URB signals nothing until
		// PromoteDue runs again.
		Clock::time_point next = until;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			auto it = m_devices.find(fd);
			if (it == m_devices.end() || it->second.closed)
				return -ENODEV;
			Device &d = it->second;
			PromoteDue(d);
			if (!d.finished.empty())
				return 1;
			eventFd = d.eventFd;
			for (const Pending &p : d.pending)
			{
				if (!p.never && !p.loopback && p.due < next)
					next = p.due;
			}
		}
		Clock::time_point now = Clock::now();
		// Checked after the finished queue, so a timeout of 0 still reports an URB that is ready.
		if (now >= until)
			return 0;
		// The cast drops fractions, so one is added: 2.7 ms left waits 3 ms, and less than 1 ms
		// does not become a busy loop of zero waits.
		auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
		struct pollfd fds[2] = {{eventFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
		int ready = poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait));
		if (ready < 0 && errno != EINTR)
			return -errno;
		// A signal on the eventfd only leads to another pass that looks at the queue. wakeFd is
		// not read here, so it stays readable until the caller drains it.
		if (ready > 0 && (fds[1].revents & POLLIN))
			return 1;
	}
}

void FakeUsbBus::HoldControl(bool held)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_holdControl = held;
	// Waiting controls test the flag again, so the wake-up is harmless when a hold begins.
	m_controlCv.notify_all();
}

unsigned FakeUsbBus::ControlsHeld() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_controlsHeld;
}

int FakeUsbBus::Control(int fd, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
	uint16_t length, unsigned, void *data)
{
	std::unique_lock<std::mutex> lock(m_mutex);
	// Every control counts itself, but without a hold the count falls again under the same lock,
	// so ControlsHeld sees only those that are really waiting.
	++m_controlsHeld;
	// Waiting releases m_mutex, so other requests continue. Enter comes afterwards, so a device
	// closed during the hold answers -EBADF.
	m_controlCv.wait(lock, [this] { return !m_holdControl; });
	--m_controlsHeld;
	Device *d = nullptr;
	char call[64];
	// The request type is in hex and the rest in decimal, as in "control a3 0 0 1 4".
	snprintf(call, sizeof(call), "control %02x %u %u %u %u", requestType, request, value, index, length);
	int status = Enter(fd, "control", call, &d);
	if (status < 0)
		return status;
	auto port = d->ports.find(index);
	uint16_t current = port == d->ports.end() ? 0x0103 : port->second;
	// Reading a port's status gives the status in little-endian order and then two zero bytes:
	// 0x0103 becomes 03 01 00 00. A shorter length gets only the first bytes.
	if (requestType == 0xa3 && request == 0)
	{
		uint8_t bytes[4] = {static_cast<uint8_t>(current), static_cast<uint8_t>(current >> 8), 0, 0};
		size_t count = std::min<size_t>(length, sizeof(bytes));
		if (data)
			memcpy(data, bytes, count);
		return static_cast<int>(count);
	}
	if (requestType == 0x23 && value == 8 && (request == 1 || request == 3))
	{
		// Request 3 sets bit 0x0100 and request 1 clears it, so 0x0103 becomes 0x0003. The new
		// value shows in PortStatus and in later status reads.
		d->ports[index] = request == 3 ? static_cast<uint16_t>(current | 0x0100) : static_cast<uint16_t>(current & ~0x0100);
		return 0;
	}
	// Other reads return zeros for the full length, and other writes report that everything was
	// sent.
	if ((requestType & 0x80) && data)
		memset(data, 0, length);
	return length;
}
} // namespace kmusbtest
