// Transfers and hub port requests over loopback: the protocol test client on one side, the
// fake bus's URB engine where the kernel stands.
#include "usbserver/devicemanager.h"
#include "usbserver/protocol.h"
#include "usbserver/tests/kmusbserverfixture.h"
#include "usbserver/tests/support/fakeusbbus.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using kmusbtest::ClientMessage;
using kmusbtest::KmusbClient;
using kmusbtest::UrbRecord;
using kmusbtest::UrbResponse;

namespace
{
// Writes the low byte first, so 0x0100 becomes 00 01. It overwrites bytes in place, so the vector
// must already reach offset + 2.
void Put16(std::vector<uint8_t> &out, size_t offset, uint16_t value)
{
	out[offset] = static_cast<uint8_t>(value);
	out[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Little-endian like Put16, over four bytes that must already exist.
void Put32(std::vector<uint8_t> &out, size_t offset, uint32_t value)
{
	for (int i = 0; i < 4; ++i)
		out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Type 13: endpoint, flags, setup, OUT data.
std::vector<uint8_t> ControlPayload(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
	uint16_t length, const std::vector<uint8_t> &out = {}, uint32_t flags = 0)
{
	// The header takes 16 bytes: the endpoint at 0 stays zero, the flags are at 4, the 8-byte USB
	// setup packet is at 8, and OUT data follows from 16. The length is not compared with the size
	// of the data, which lets a test announce 100 bytes and send 20.
	std::vector<uint8_t> p(16, 0);
	Put32(p, 4, flags);
	p[8] = requestType;
	p[9] = request;
	Put16(p, 10, value);
	Put16(p, 12, index);
	Put16(p, 14, length);
	p.insert(p.end(), out.begin(), out.end());
	return p;
}

// Type 18: endpoint, flags, URB type, length, OUT data.
std::vector<uint8_t> BulkPayload(uint8_t endpoint, uint32_t length, const std::vector<uint8_t> &out = {},
	uint8_t flags = 0, uint8_t urbType = 3)
{
	// The header takes 13 bytes: endpoint at 0, flags at 4, URB type at 5 and length at 9, with
	// bytes 6 to 8 left zero. As above, the length is independent of the data that follows.
	std::vector<uint8_t> p(13, 0);
	Put32(p, 0, endpoint);
	p[4] = flags;
	p[5] = urbType;
	Put32(p, 9, length);
	p.insert(p.end(), out.begin(), out.end());
	return p;
}

// Type 36: endpoint, total, packet count, descriptors, OUT data.
std::vector<uint8_t> IsoPayload(uint8_t endpoint, const std::vector<uint32_t> &packets,
	const std::vector<uint8_t> &out = {})
{
	// A 17-byte header is followed by 12 bytes per packet, of which only the first four, the
	// packet's length, are filled. With three packets the OUT data starts at 17 + 36 = 53.
	std::vector<uint8_t> p(17 + 12 * packets.size(), 0);
	uint32_t total = 0;
	for (size_t i = 0; i < packets.size(); ++i)
	{
		Put32(p, 17 + 12 * i, packets[i]);
		total += packets[i];
	}
	Put32(p, 0, endpoint);
	// The total must equal the sum of the packet lengths, or the server answers -EINVAL; a later
	// test overwrites this field to show it.
	Put32(p, 5, total);
	Put32(p, 13, static_cast<uint32_t>(packets.size()));
	p.insert(p.end(), out.begin(), out.end());
	return p;
}

// A payload of one little-endian number, used for requests that carry just an endpoint or a power
// state.
std::vector<uint8_t> U32(uint32_t value)
{
	std::vector<uint8_t> p(4, 0);
	Put32(p, 0, value);
	return p;
}

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failed comparison can be repeated.
std::vector<uint8_t> Bytes(size_t count, uint32_t seed)
{
	std::mt19937 generator(seed);
	std::vector<uint8_t> bytes(count);
	for (auto &b : bytes)
		b = static_cast<uint8_t>(generator());
	return bytes;
}

// Runs the server on a fake USB bus. A test usually calls Start, Connect, Inject to add a device
// and Bind to claim it for a client, then sends requests with Ask and looks at the URBs and
// control calls the bus recorded.
class KmusbTransfers : public kmusbtest::ServerFixture
{
protected:
	void SetUp() override
	{
		// The bus is installed before any test starts the server, so no request reaches the real
		// usbfs.
		Usbfs_setIo(&m_bus);
		Usbfs_setBusyRetryMsForTest(10);
		Usbfs_setPowerCycleMsForTest(20);
		// The server writes to these two files when it hands a device back, so they have to exist
		// under the test root.
		m_root.Write("sys/bus/usb/drivers/usb/bind", "");
		m_root.Write("sys/bus/usb/drivers_probe", "");
	}
	void TearDown() override
	{
		// The server must stop first: its threads use m_bus, which dies with the fixture, and the
		// pointer may only be taken away once nothing uses it.
		StopServer();
		Usbfs_setIo(nullptr);
		Usbfs_setPowerCycleMsForTest(500);
	}

	// Starts the server as on a kernel of the release.
	void Start(const std::string &release, const std::string &extraConfig = "")
	{
		// The release is written before the start because it decides how the server splits bulk
		// transfers.
		m_root.Write("proc/sys/kernel/osrelease", release + "\n");
		// Sanitizer builds may take seconds over a large transfer: no silence timeout then.
		StartServer("PingTimeout=600\n" + extraConfig);
	}

	// A found device on port 3 of a hub (without one when withHub is false).
	int Inject(uint32_t address, uint16_t vendorId = 0x1209, uint8_t interfaces = 1, bool withHub = true,
		uint8_t speed = 2)
	{
		int fd = m_bus.AddDevice(interfaces);
		// Overwrites the hub of an earlier Inject, so a test with several devices copies m_hubFd
		// before adding the next.
		m_hubFd = withHub ? m_bus.AddDevice(0) : -1;
		std::vector<uint8_t> descriptors = kmusbtest::MakeDescriptors(vendorId, 0x0001, interfaces, 0xff, 0, 0);
		UsbDevice *device = DeviceManager_newDevice(address, "/sys/devices/platform/usb1/1-1/1-1.3", "Maker",
			"Loop", speed, descriptors.data(), "", 3);
		// The device gets its descriptors before it is passed to DeviceManager_onEnumeration, so
		// that it is complete by then.
		Usbfs_attachDevice(device, fd, m_hubFd, 0, "");
		DeviceManager_onEnumeration(device);
		return fd;
	}

	// Claims the device: the reply of type 39 must carry 1. A failed ASSERT here returns from this
	// helper only; the calling test goes on.
	static void Bind(KmusbClient &client, uint32_t address)
	{
		ASSERT_TRUE(client.Send(25, {}, address));
		ClientMessage result;
		ASSERT_TRUE(client.ReceiveType(39, result));
		ASSERT_EQ(static_cast<int32_t>(result.U32(0)), 1);
	}

	// Sends a request and returns its reply of the type; the reply carries the request's words.
	ClientMessage Ask(KmusbClient &client, uint8_t type, const std::vector<uint8_t> &payload, uint32_t address,
		uint8_t replyType)
	{
		// A new tag for each request makes sure that a late reply to an earlier one is not taken
		// for this answer.
		const uint32_t words[5] = {++m_tag, 2, 3, 4, 5};
		// EXPECT is used because ASSERT needs a function returning void. After a failure the
		// checks below still run, on an empty reply.
		EXPECT_TRUE(client.Send(type, payload, address, words));
		ClientMessage reply;
		EXPECT_TRUE(client.ReceiveType(replyType, reply));
		EXPECT_EQ(reply.words[0], m_tag);
		EXPECT_EQ(reply.words[4], 5u);
		EXPECT_EQ(reply.address, address);
		return reply;
	}

	kmusbtest::FakeUsbBus m_bus;
	int m_hubFd = -1;
	uint32_t m_tag = 0;
};

// Follows control transfers from the client's payload to the URB and back: a short IN, an OUT, a
// short IN flagged as an error, a stall, and a request the server handles itself.
TEST_F(KmusbTransfers, ControlInIsAnsweredWithWhatTheDeviceSent)
{
	Start("4.9.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	std::vector<uint8_t> descriptor = Bytes(18, 1);
	// The device sends 18 bytes where 64 are asked for. Without the "short is an error" flag this
	// is a success with status 0.
	m_bus.ScriptUrb(fd, 0, UrbResponse{descriptor});
	ClientMessage reply = Ask(*client, 13, ControlPayload(0x80, 6, 0x0100, 0, 64), 113, 14);
	// The reply repeats the 8-byte setup, then gives the status at 8, the byte count at 12 and the
	// data from 16.
	ASSERT_EQ(reply.payload.size(), 16u + 18u);
	EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin(), reply.payload.begin() + 8),
		(std::vector<uint8_t>{0x80, 6, 0x00, 0x01, 0, 0, 64, 0}));
	EXPECT_EQ(static_cast<int32_t>(reply.U32(8)), 0);
	EXPECT_EQ(reply.U32(12), 18u);
	EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 16, reply.payload.end()), descriptor);
	std::vector<UrbRecord> urbs = m_bus.Urbs(fd);
	ASSERT_EQ(urbs.size(), 1u);
	EXPECT_EQ(urbs[0].type, 2);
	// A usbfs control URB starts its buffer with the 8-byte setup packet, so 64 data bytes make a
	// length of 72.
	EXPECT_EQ(urbs[0].length, 8 + 64);
	EXPECT_EQ(urbs[0].setup, (std::vector<uint8_t>{0x80, 6, 0x00, 0x01, 0, 0, 64, 0}));

	// An OUT request sends its data after the setup; a short IN with "short is an error" fails
	// with what arrived; a stall answers -EPIPE.
	m_bus.ClearUrbs(fd);
	reply = Ask(*client, 13, ControlPayload(0x21, 9, 0x0200, 0, 3, {7, 8, 9}), 113, 14);
	EXPECT_EQ(reply.payload.size(), 16u);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(8)), 0);
	EXPECT_EQ(reply.U32(12), 3u);
	m_bus.ScriptUrb(fd, 0, UrbResponse{{1, 2}});
	reply = Ask(*client, 13, ControlPayload(0xa1, 1, 0, 0, 8, {}, 2), 113, 14);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(8)), -EREMOTEIO);
	EXPECT_EQ(reply.U32(12), 2u);
	m_bus.ScriptUrb(fd, 0, UrbResponse{{}, -EPIPE});
	reply = Ask(*client, 13, ControlPayload(0x80, 6, 0x0300, 0, 255), 113, 14);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(8)), -EPIPE);
	urbs = m_bus.Urbs(fd);
	ASSERT_EQ(urbs.size(), 3u);
	EXPECT_EQ(urbs[0].setup, (std::vector<uint8_t>{0x21, 9, 0x00, 0x02, 0, 0, 3, 0}));
	// The client's flag value 2 reaches usbfs as 1, which is USBDEVFS_URB_SHORT_NOT_OK.
	EXPECT_EQ(urbs[1].flags, 1u);

	// SET_CONFIGURATION is carried out by the server, not sent as a URB.
	m_bus.ClearCalls(fd);
	reply = Ask(*client, 13, ControlPayload(0, 9, 1, 0, 0), 113, 14);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(8)), 0);
	// Still the three URBs counted above, so this request added none; the bus saw a setconfig call
	// instead.
	EXPECT_EQ(m_bus.Urbs(fd).size(), 3u);
	auto calls = m_bus.Calls(fd);
	EXPECT_NE(std::find(calls.begin(), calls.end(), "setconfig 1"), calls.end());
}

// Writes 1 MiB to endpoint 0x02 and reads it back from 0x82, once on a kernel that takes large
// URBs and once on one that does not. The client must see no difference; only the number of URBs
// changes.
TEST_F(KmusbTransfers, BulkOutThenInComesBackByteForByte)
{
	for (const char *release : {"4.9.0", "3.2.0"})
	{
		SCOPED_TRACE(release);
		Start(release);
		auto client = Connect();
		int fd = Inject(113);
		m_bus.SetLoopback(fd, true);
		Bind(*client, 113);
		std::vector<uint8_t> data = Bytes(1 << 20, 7);
		ClientMessage sent = Ask(*client, 18, BulkPayload(0x02, 1 << 20, data), 113, 19);
		ASSERT_EQ(sent.payload.size(), 4u);
		EXPECT_EQ(sent.U32(0), 1u << 20);
		ClientMessage back = Ask(*client, 18, BulkPayload(0x82, 1 << 20), 113, 19);
		ASSERT_EQ(back.payload.size(), 4u + (1u << 20));
		EXPECT_EQ(back.U32(0), 1u << 20);
		EXPECT_TRUE(std::equal(data.begin(), data.end(), back.payload.begin() + 4));
		// Large URBs take the whole transfer at once; small ones go in 16 KiB pieces.
		size_t expected = std::string(release) == "4.9.0" ? 2u : 128u;
		// 1 MiB in 16 KiB pieces is 64 URBs, so out and in make 128 on 3.2.0, against one each way
		// on 4.9.0.
		EXPECT_EQ(m_bus.Urbs(fd).size(), expected);
		// A zero-length OUT is one empty URB, answered 0.
		m_bus.ClearUrbs(fd);
		ClientMessage empty = Ask(*client, 18, BulkPayload(0x02, 0), 113, 19);
		EXPECT_EQ(empty.U32(0), 0u);
		ASSERT_EQ(m_bus.Urbs(fd).size(), 1u);
		EXPECT_EQ(m_bus.Urbs(fd)[0].length, 0);
		// The next pass needs a new server, since the kernel release is set in Start.
		client.reset();
		StopServer();
	}
}

TEST_F(KmusbTransfers, UrbSplitFollowsTheKernelVersion)
{
	struct
	{
		const char *release;
		uint8_t clientFlags;
		// 40000 bytes split as 16384 + 16384 + 7232 on 3.2.0, and stay whole from 3.3.1 on.
		std::vector<int> lengths;
		// In usbfs, 1 is "short is an error" and 4 marks a bulk continuation. The first piece has
		// 1, the middle one 1 + 4 = 5. The last has 4, plus 1 when the client asked for it. A
		// short earlier piece thus cancels the rest, while a short last piece is normal unless the
		// client objects.
		std::vector<unsigned> flags;
	} cases[] = {
		{"3.2.0", 0, {16384, 16384, 7232}, {1, 5, 4}},
		{"3.2.0", 2, {16384, 16384, 7232}, {1, 5, 5}},
		{"3.3.1", 0, {40000}, {0}},
		{"4.9.0", 2, {40000}, {1}},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.release) + " flags " + std::to_string(c.clientFlags));
		Start(c.release);
		auto client = Connect();
		int fd = Inject(113);
		m_bus.SetSource(fd, 0x81, Bytes(1000, 3));
		Bind(*client, 113);
		ClientMessage reply = Ask(*client, 18, BulkPayload(0x81, 40000, {}, c.clientFlags), 113, 19);
		EXPECT_EQ(reply.U32(0), 40000u);
		EXPECT_EQ(reply.payload.size(), 4u + 40000u);
		std::vector<int> lengths;
		std::vector<unsigned> flags;
		for (const UrbRecord &urb : m_bus.Urbs(fd))
		{
			EXPECT_EQ(urb.type, 3);
			EXPECT_EQ(urb.endpoint, 0x81);
			lengths.push_back(urb.length);
			flags.push_back(urb.flags);
		}
		EXPECT_EQ(lengths, c.lengths);
		EXPECT_EQ(flags, c.flags);
		client.reset();
		StopServer();
	}
}

// A short piece ends the data, even when later pieces report bytes: nothing past it is sent.
TEST_F(KmusbTransfers, ShortPieceEndsTheReceivedData)
{
	// This release splits the 40000 bytes into three URBs, one for each response scripted below.
	Start("3.2.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	std::vector<uint8_t> first = Bytes(100, 4);
	// 100 bytes for a piece of 16384 is short. The two later pieces are filled completely, and
	// their data must still not reach the client, because it would follow a gap.
	m_bus.ScriptUrb(fd, 0x81, UrbResponse{first});
	m_bus.ScriptUrb(fd, 0x81, UrbResponse{Bytes(16384, 5)});
	m_bus.ScriptUrb(fd, 0x81, UrbResponse{Bytes(7232, 6)});
	ClientMessage reply = Ask(*client, 18, BulkPayload(0x81, 40000), 113, 19);
	EXPECT_EQ(reply.U32(0), 100u);
	ASSERT_EQ(reply.payload.size(), 104u);
	EXPECT_TRUE(std::equal(first.begin(), first.end(), reply.payload.begin() + 4));
	std::vector<UrbRecord> urbs = m_bus.Urbs(fd);
	ASSERT_EQ(urbs.size(), 3u);
	// The first piece ends with an error because it was flagged "short is an error". That flag was
	// the server's own, so the client gets the 100 bytes and no error.
	EXPECT_EQ(urbs[0].status, -EREMOTEIO);
}

// The first four reply bytes hold either the number of bytes moved or a negative errno. The table
// checks this for device responses, and the rest of the test for a refused submission and an
// aborted transfer.
TEST_F(KmusbTransfers, BulkResultsOfTheDevice)
{
	Start("4.9.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	struct
	{
		const char *name;
		UrbResponse response;
		uint8_t clientFlags;
		int32_t result;
		// The number of data bytes expected after the 4-byte result.
		size_t data;
	} cases[] = {
		{"stall", UrbResponse{{}, -EPIPE}, 0, -EPIPE, 0},
		{"short packet", UrbResponse{Bytes(100, 1)}, 0, 100, 100},
		// A short packet that ends the transfer early still counts as data received.
		{"short packet, short is an error", UrbResponse{Bytes(100, 1)}, 2, 100, 100},
		{"delayed", UrbResponse{Bytes(512, 2), 0, 30}, 0, 512, 512},
	};
	for (const auto &c : cases)
	{
		m_bus.ScriptUrb(fd, 0x81, c.response);
		ClientMessage reply = Ask(*client, 18, BulkPayload(0x81, 512, {}, c.clientFlags), 113, 19);
		EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), c.result) << c.name;
		ASSERT_EQ(reply.payload.size(), 4u + c.data) << c.name;
		EXPECT_TRUE(std::equal(reply.payload.begin() + 4, reply.payload.end(), c.response.data.begin())) << c.name;
	}
	// A refused OUT submission answers the kernel's error.
	m_bus.Fail(fd, "submit", EIO, 1);
	ClientMessage refused = Ask(*client, 18, BulkPayload(0x02, 4, {1, 2, 3, 4}), 113, 19);
	EXPECT_EQ(static_cast<int32_t>(refused.U32(0)), -EIO);
	// An interrupt IN that never completes is discarded by an abort of its endpoint.
	m_bus.ScriptUrb(fd, 0x83, UrbResponse{{}, 0, 0, true});
	const uint32_t words[5] = {77};
	ASSERT_TRUE(client->Send(18, BulkPayload(0x83, 8, {}, 0, 1), 113, words));
	// The abort must find the URB in flight; sent earlier, it could arrive before there was
	// anything to discard.
	ASSERT_TRUE(kmusbtest::WaitUntil([&] { return m_bus.InFlight(fd) == 1; }));
	// The abort's answer and the transfer's come in either order.
	ASSERT_TRUE(client->Send(30, U32(0x83), 113));
	ClientMessage aborted;
	ClientMessage interrupted;
	// A type of 0 means that this answer has not come yet. Messages of other types, such as pings,
	// are read and skipped.
	while (aborted.type == 0 || interrupted.type == 0)
	{
		ClientMessage next;
		ASSERT_TRUE(client->Receive(next));
		if (next.type == 31)
			aborted = next;
		else if (next.type == 19)
			interrupted = next;
	}
	EXPECT_EQ(static_cast<int32_t>(aborted.U32(0)), 0);
	EXPECT_EQ(interrupted.words[0], 77u);
	// The URB itself ends with -ECONNRESET, but the client sees a transfer of 0 bytes.
	EXPECT_EQ(interrupted.U32(0), 0u);
	std::vector<UrbRecord> urbs = m_bus.Urbs(fd);
	ASSERT_FALSE(urbs.empty());
	EXPECT_EQ(urbs.back().type, 1);
	EXPECT_TRUE(urbs.back().discarded);
	EXPECT_EQ(urbs.back().status, -ECONNRESET);
}

// A clear halt is carried out and answers 0 even with transfers in flight; it only adds a warning
// when they are on the same endpoint.
TEST_F(KmusbTransfers, ClearHaltWarnsOfTransfersInFlightOnItsEndpoint)
{
	Start("4.9.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	for (int i = 0; i < 2; ++i)
	{
		m_bus.ScriptUrb(fd, 0x83, UrbResponse{{}, 0, 0, true});
		ASSERT_TRUE(client->Send(18, BulkPayload(0x83, 8, {}, 0, 1), 113));
	}
	ASSERT_TRUE(kmusbtest::WaitUntil([&] { return m_bus.InFlight(fd) == 2; }));
	EXPECT_EQ(static_cast<int32_t>(Ask(*client, 26, U32(0x81), 113, 27).U32(0)), 0);
	// Clearing 0x81 must stay silent, since both transfers are on 0x83. This check has to come
	// before the next request, which does log the warning.
	EXPECT_FALSE(m_log.Contains("inflight urbs"));
	EXPECT_EQ(static_cast<int32_t>(Ask(*client, 26, U32(0x83), 113, 27).U32(0)), 0);
	EXPECT_EQ(m_log.LevelOf("Warning, Clear halt has 2 inflight urbs when clearing halt on ep 0x83 for device 113"),
		KMUSB_LOG_WARNING);
	// The two URBs never complete by themselves, so the abort clears them before the test ends.
	ASSERT_TRUE(client->Send(30, U32(0x83), 113));
	ASSERT_TRUE(kmusbtest::WaitUntil([&] { return m_bus.InFlight(fd) == 0; }));
}

TEST_F(KmusbTransfers, ControlThatNeverCompletesIsDiscardedAfterItsTimeLimit)
{
	Start("4.9.0", "ControlTimeout=1\n");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	// With ControlTimeout=1 the server has to discard this URB itself. The client then gets
	// -ECONNRESET and a bare 16-byte header without data.
	m_bus.ScriptUrb(fd, 0, UrbResponse{{}, 0, 0, true});
	ClientMessage reply = Ask(*client, 13, ControlPayload(0xc0, 1, 0, 0, 16), 113, 14);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(8)), -ECONNRESET);
	EXPECT_EQ(reply.payload.size(), 16u);
	std::vector<UrbRecord> urbs = m_bus.Urbs(fd);
	ASSERT_EQ(urbs.size(), 1u);
	EXPECT_TRUE(urbs[0].discarded);
	EXPECT_EQ(m_bus.InFlight(fd), 0u);
}

// A client must get an answer for each transfer it sent, even when the device goes away under it.
TEST_F(KmusbTransfers, RemovalAnswersTransfersStillInFlight)
{
	Start("4.9.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	m_bus.ScriptUrb(fd, 0x02, UrbResponse{{}, 0, 0, true});
	const uint32_t words[5] = {55};
	ASSERT_TRUE(client->Send(18, BulkPayload(0x02, 4, {1, 2, 3, 4}), 113, words));
	// Makes sure the removal meets a submitted URB and not a request still on its way.
	ASSERT_TRUE(kmusbtest::WaitUntil([&] { return m_bus.InFlight(fd) == 1; }));
	DeviceManager_unmanage(113);
	ClientMessage reply;
	ASSERT_TRUE(client->ReceiveType(19, reply));
	EXPECT_EQ(reply.words[0], 55u);
	// The discarded OUT transfer reports its error, unlike the aborted interrupt IN above, which
	// reports 0 bytes.
	EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), -ECONNRESET);
	EXPECT_TRUE(m_bus.IsClosed(fd));
	// Later requests for the address find no device.
	ClientMessage gone = Ask(*client, 18, BulkPayload(0x02, 1, {1}), 113, 19);
	// -19 is -ENODEV on Linux.
	EXPECT_EQ(static_cast<int32_t>(gone.U32(0)), -19);
}

TEST_F(KmusbTransfers, IsochronousPacketsAreGroupedAndWrittenBack)
{
	Start("3.2.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	std::vector<uint8_t> data = Bytes(3000, 5);
	m_bus.ScriptUrb(fd, 0x81, UrbResponse{data});
	ClientMessage reply = Ask(*client, 36, IsoPayload(0x81, {1000, 1000, 1000}), 113, 37);
	// The reply has a 12-byte header, 12 bytes for each of the three packets, then the data: 12 +
	// 36 + 3000 = 3048 bytes.
	ASSERT_EQ(reply.payload.size(), 12u + 36u + 3000u);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), 3000);
	EXPECT_EQ(reply.U32(4), 0u);
	for (int i = 0; i < 3; ++i)
	{
		// Each packet's entry holds the length asked for, the length received and the status, four
		// bytes each. For packet 1 they are at 24, 28 and 32.
		EXPECT_EQ(reply.U32(12 + 12 * i), 1000u);
		EXPECT_EQ(reply.U32(16 + 12 * i), 1000u);
		EXPECT_EQ(reply.U32(20 + 12 * i), 0u);
	}
	EXPECT_TRUE(std::equal(data.begin(), data.end(), reply.payload.begin() + 48));
	ASSERT_EQ(m_bus.Urbs(fd).size(), 1u);
	// 2 is USBDEVFS_URB_ISO_ASAP, which lets the kernel choose the start frame.
	EXPECT_EQ(m_bus.Urbs(fd)[0].flags, 2u);

	// 1024 + 1024 fit a 196608-byte URB, 200000 fits none: the first URB goes, the
	// transfer answers the refusal after it has finished.
	m_bus.ClearUrbs(fd);
	std::vector<uint8_t> out(1024 + 1024 + 200000, 9);
	reply = Ask(*client, 36, IsoPayload(0x01, {1024, 1024, 200000}, out), 113, 37);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), -EINVAL);
	// An OUT reply carries the packet entries but no data.
	EXPECT_EQ(reply.payload.size(), 12u + 36u);
	std::vector<UrbRecord> urbs = m_bus.Urbs(fd);
	ASSERT_EQ(urbs.size(), 1u);
	EXPECT_EQ(urbs[0].packets, (std::vector<unsigned>{1024, 1024}));

	// No packets: answered at once with 0, nothing submitted.
	m_bus.ClearUrbs(fd);
	reply = Ask(*client, 36, IsoPayload(0x81, {}), 113, 37);
	EXPECT_EQ(reply.payload.size(), 12u);
	EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), 0);
	EXPECT_TRUE(m_bus.Urbs(fd).empty());
}

// Each payload breaks one rule of its request type. The server must answer -EINVAL with one
// warning, submit nothing, and keep the connection working.
TEST_F(KmusbTransfers, MalformedRequestsAnswerMinus22AndTheServerGoesOn)
{
	Start("4.9.0");
	auto client = Connect();
	int fd = Inject(113);
	Bind(*client, 113);
	std::vector<uint8_t> hugeIso(17 + 24, 0);
	// The payload has room for two descriptors. In 32-bit arithmetic 0x40000000 * 12 wraps to 0,
	// so a size check done that way would accept this count.
	Put32(hugeIso, 13, 0x40000000u); // far more descriptors than the payload holds
	std::vector<uint8_t> sumMismatch = IsoPayload(0x81, {100, 100});
	// The packets add up to 200, but the total says 150.
	Put32(sumMismatch, 5, 150);
	std::vector<uint8_t> isoOutShort = IsoPayload(0x01, {100}, std::vector<uint8_t>(50, 1));
	std::vector<uint8_t> hubOutShort(8, 0);
	hubOutShort[0] = 0x23;
	// wLength announces 4 bytes of OUT data, and the payload ends right after the setup packet.
	Put16(hubOutShort, 6, 4);
	struct
	{
		const char *name;
		uint8_t type;
		// In the wrapping bulk case the 13-byte header plus 0xFFFFFFFF gives 12 in 32 bits, which
		// is less than the 23 bytes that arrived, so the sum needs a wider type.
		std::vector<uint8_t> payload;
		uint8_t replyType;
		// A control reply starts with the 8-byte setup, so its status is at 8; the other replies
		// start with it.
		size_t statusOffset;
	} cases[] = {
		{"control, short header", 13, std::vector<uint8_t>(10, 0), 14, 8},
		{"control OUT, data missing", 13, ControlPayload(0x21, 9, 0, 0, 100, std::vector<uint8_t>(20, 1)), 14, 8},
		{"bulk, short header", 18, std::vector<uint8_t>(12, 0), 19, 0},
		{"bulk OUT, data missing", 18, BulkPayload(0x02, 5000, std::vector<uint8_t>(10, 1)), 19, 0},
		{"bulk OUT, length wraps 32 bits", 18, BulkPayload(0x02, 0xFFFFFFFFu, std::vector<uint8_t>(10, 1)), 19, 0},
		{"bulk IN above the message limit", 18, BulkPayload(0x81, 0xFFFFFFFFu), 19, 0},
		{"bulk IN just above the message limit", 18, BulkPayload(0x81, MSG_MAX_SIZE - MSG_HEADER_SIZE - 3), 19, 0},
		{"bulk, control URB type", 18, BulkPayload(0x81, 8, {}, 0, 2), 19, 0},
		{"iso, short header", 36, std::vector<uint8_t>(16, 0), 37, 0},
		{"iso, packet count beyond the payload", 36, hugeIso, 37, 0},
		{"iso, packets do not add up", 36, sumMismatch, 37, 0},
		{"iso OUT, data missing", 36, isoOutShort, 37, 0},
		{"hub port power, short", 48, {1}, 49, 0},
		{"hub class OUT, data missing", 59, hubOutShort, 60, 0},
		{"hub class, short", 59, {0x23, 3}, 60, 0},
	};
	for (const auto &c : cases)
	{
		ClientMessage reply = Ask(*client, c.type, c.payload, 113, c.replyType);
		EXPECT_EQ(static_cast<int32_t>(reply.U32(c.statusOffset)), -EINVAL) << c.name;
	}
	// Every case was refused before reaching the bus.
	EXPECT_TRUE(m_bus.Urbs(fd).empty());
	EXPECT_EQ(m_log.LevelOf("Warning, malformed"), KMUSB_LOG_WARNING);
	EXPECT_EQ(m_log.CountOf("Warning, malformed"), std::size(cases));
	// Still serving, the limit exactly is fine.
	m_bus.SetSource(fd, 0x81, {1, 2, 3});
	// The 4-byte result shares the reply with the data, so this is the largest length that fits.
	// The case above with - 3 asks for one byte more.
	ClientMessage full = Ask(*client, 18, BulkPayload(0x81, MSG_MAX_SIZE - MSG_HEADER_SIZE - 4), 113, 19);
	EXPECT_EQ(full.U32(0), MSG_MAX_SIZE - MSG_HEADER_SIZE - 4);
	ClientMessage empty = Ask(*client, 2, {}, 0, 17);
	EXPECT_TRUE(empty.payload.empty());
}

// While one client holds the device, another client's requests that would use or change it answer
// -19 and leave no trace on the device or its hub.
TEST_F(KmusbTransfers, RequestsOnADeviceBoundElsewhereAnswerMinus19)
{
	Start("4.9.0");
	auto holder = Connect();
	auto other = Connect();
	int fd = Inject(113);
	Bind(*holder, 113);
	// Drops the calls recorded so far, so that the empty lists checked below speak for the other
	// client's requests alone.
	m_bus.ClearCalls(fd);
	struct
	{
		const char *name;
		uint8_t type;
		std::vector<uint8_t> payload;
		uint8_t replyType;
		size_t statusOffset;
	} cases[] = {
		{"control", 13, ControlPayload(0x80, 6, 0x0100, 0, 18), 14, 8},
		{"set configuration", 13, ControlPayload(0, 9, 1, 0, 0), 14, 8},
		{"bulk", 18, BulkPayload(0x02, 2, {1, 2}), 19, 0},
		{"iso", 36, IsoPayload(0x81, {8}), 37, 0},
		{"reset", 22, {}, 23, 0},
		{"reset with configuration", 51, {1, 0}, 23, 0},
		{"clear halt", 26, U32(0x81), 27, 0},
		{"endpoint reset chain", 50, U32(0x81), 32, 0},
		{"hub port power", 48, U32(0), 49, 0},
		{"hub class", 59, {0x23, 3, 8, 0, 0, 0, 0, 0}, 60, 0},
	};
	for (const auto &c : cases)
	{
		ClientMessage reply = Ask(*other, c.type, c.payload, 113, c.replyType);
		EXPECT_EQ(static_cast<int32_t>(reply.U32(c.statusOffset)), -19) << c.name;
	}
	EXPECT_TRUE(m_bus.Urbs(fd).empty());
	EXPECT_TRUE(m_bus.Calls(fd).empty());
	EXPECT_TRUE(m_bus.Calls(m_hubFd).empty());
	// Port status stays open to everyone.
	ClientMessage status = Ask(*other, 20, {}, 113, 21);
	// 4 is the size of a hub's port status. In 0x0103 the bits stand for connected, enabled and
	// powered.
	EXPECT_EQ(static_cast<int32_t>(status.U32(0)), 4);
	EXPECT_EQ(status.U16(4), 0x0103);
}

TEST_F(KmusbTransfers, HubPortStatusPowerAndClassRequests)
{
	Start("4.9.0");
	auto client = Connect();
	Inject(113);
	// Kept here because the next two devices have no hub and set m_hubFd to -1.
	int hub = m_hubFd;
	Inject(114, 0x1209, 1, false, 2);
	Inject(115, 0x1209, 1, false, 0);
	Bind(*client, 113);
	m_bus.SetPortStatus(hub, 3, 0x0503);
	ClientMessage status = Ask(*client, 20, {}, 113, 21);
	ASSERT_EQ(status.payload.size(), 6u);
	EXPECT_EQ(static_cast<int32_t>(status.U32(0)), 4);
	EXPECT_EQ(status.U16(4), 0x0503);
	// A recorded call lists request type, request, value, index and length. The first is in
	// hexadecimal, the value, index and length in decimal.
	EXPECT_EQ(m_bus.Calls(hub), (std::vector<std::string>{"control a3 0 0 3 4"}));
	// Without a hub descriptor: a made-up status by speed and -19; no device: 0 and -19.
	status = Ask(*client, 20, {}, 114, 21);
	EXPECT_EQ(static_cast<int32_t>(status.U32(0)), -19);
	// By the USB port status bits 0x0400 is high speed and 0x0200 low speed, so speed 2 gives
	// 0x0503 and speed 0 below gives 0x0303.
	EXPECT_EQ(status.U16(4), 0x0503);
	status = Ask(*client, 20, {}, 115, 21);
	EXPECT_EQ(status.U16(4), 0x0303);
	status = Ask(*client, 20, {}, 999, 21);
	EXPECT_EQ(static_cast<int32_t>(status.U32(0)), -19);
	EXPECT_EQ(status.U16(4), 0);

	// Power off, then on: the port ends powered.
	m_bus.ClearCalls(hub);
	EXPECT_EQ(static_cast<int32_t>(Ask(*client, 48, U32(0), 113, 49).U32(0)), 0);
	// 0x0100 is the port's power bit.
	EXPECT_EQ(m_bus.PortStatus(hub, 3) & 0x0100, 0);
	EXPECT_EQ(static_cast<int32_t>(Ask(*client, 48, U32(0x101), 113, 49).U32(0)), 0);
	EXPECT_EQ(m_bus.PortStatus(hub, 3) & 0x0100, 0x0100);
	// Request 1 is CLEAR_FEATURE and 3 is SET_FEATURE, both for feature 8, port power, on port 3.
	EXPECT_EQ(m_bus.Calls(hub), (std::vector<std::string>{"control 23 1 8 3 0", "control 23 3 8 3 0"}));

	// A class SET_FEATURE for port 0 reaches the hub for the device's port; an IN request's
	// data comes back; a failing request answers -1.
	m_bus.ClearCalls(hub);
	EXPECT_EQ(static_cast<int32_t>(Ask(*client, 59, {0x23, 3, 8, 0, 0, 0, 0, 0}, 113, 60).U32(0)), 0);
	ClientMessage in = Ask(*client, 59, {0xa3, 0, 0, 0, 0, 0, 4, 0}, 113, 60);
	EXPECT_EQ(static_cast<int32_t>(in.U32(0)), 4);
	// The 4-byte result and the 4 bytes of port status; the data starts at offset 4.
	ASSERT_EQ(in.payload.size(), 8u);
	EXPECT_EQ(in.U16(4), 0x0503);
	m_bus.Fail(hub, "control", EPIPE, 1);
	// The client gets -1 whatever the errno was, here EPIPE, unlike the bulk replies, which pass
	// it on.
	EXPECT_EQ(static_cast<int32_t>(Ask(*client, 59, {0xa0, 6, 0, 0x29, 0, 0, 9, 0}, 113, 60).U32(0)), -1);
	EXPECT_EQ(m_bus.Calls(hub),
		(std::vector<std::string>{"control 23 3 8 3 0", "control a3 0 0 3 4", "control a0 6 10496 0 9"}));
}

// The holder of port 3 reaches port 3 only: port requests are set to it, whatever wIndex
// said; requests that would change the hub itself or another port are refused.
TEST_F(KmusbTransfers, HubClassRequestsReachOnlyTheDevicesOwnPort)
{
	Start("4.9.0");
	auto client = Connect();
	Inject(113);
	int hub = m_hubFd;
	Bind(*client, 113);
	struct
	{
		const char *name;
		// The eight bytes of the setup packet, with wIndex at bytes 4 and 5. In the port test row
		// they are 4 and 4: the low byte is the port and becomes 3, the high byte is the selector
		// and stays, which gives 0x0403 = 1027.
		std::vector<uint8_t> setup;
		int32_t result;
		// An empty list means that the request was refused before it reached the hub.
		std::vector<std::string> calls;
	} cases[] = {
		{"power off, wIndex 4", {0x23, 1, 8, 0, 4, 0, 0, 0}, 0, {"control 23 1 8 3 0"}},
		{"power on, wIndex 7", {0x23, 3, 8, 0, 7, 0, 0, 0}, 0, {"control 23 3 8 3 0"}},
		{"port test keeps its selector", {0x23, 3, 21, 0, 4, 4, 0, 0}, 0, {"control 23 3 21 1027 0"}},
		{"status of port 5", {0xa3, 0, 0, 0, 5, 0, 4, 0}, 4, {"control a3 0 0 3 4"}},
		{"hub status", {0xa0, 0, 0, 0, 0, 0, 4, 0}, 4, {"control a0 0 0 0 4"}},
		{"hub descriptor", {0xa0, 6, 0, 0x29, 0, 0, 9, 0}, 9, {"control a0 6 10496 0 9"}},
		{"hub device descriptor", {0x80, 6, 0, 1, 0, 0, 18, 0}, 18, {"control 80 6 256 0 18"}},
		{"set configuration 0 of the hub", {0x00, 9, 0, 0, 0, 0, 0, 0}, -1, {}},
		{"clear a hub feature", {0x20, 1, 0, 0, 0, 0, 0, 0}, -1, {}},
		{"set the hub descriptor", {0x20, 7, 0, 0x29, 0, 0, 0, 0}, -1, {}},
		{"reset a TT", {0x23, 9, 0, 0, 1, 0, 0, 0}, -1, {}},
		{"vendor request", {0x40, 1, 0, 0, 0, 0, 0, 0}, -1, {}},
	};
	for (const auto &c : cases)
	{
		m_bus.ClearCalls(hub);
		ClientMessage reply = Ask(*client, 59, c.setup, 113, 60);
		EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), c.result) << c.name;
		EXPECT_EQ(m_bus.Calls(hub), c.calls) << c.name;
	}
	EXPECT_TRUE(m_log.Contains("Warning, refused hub request 0x00 9 (wValue 0, wIndex 0) of device 113"));
	// The port was switched off and on again by the first two rows, and none of the refused
	// requests changed it afterwards.
	EXPECT_EQ(m_bus.PortStatus(hub, 3) & 0x0100, 0x0100);
}

TEST_F(KmusbTransfers, HubRequestsBeyondTheWorkerLimitWaitOnTheirConnection)
{
	Start("4.9.0");
	auto client = Connect();
	Inject(113);
	// Port status needs no binding. Eight requests wait on the hub on threads of their own;
	// the ninth waits on the connection's receive thread.
	m_bus.HoldControl(true);
	const uint32_t kRequests = 9;
	for (uint32_t i = 1; i <= kRequests; ++i)
	{
		const uint32_t words[5] = {i, 0, 0, 0, 0};
		ASSERT_TRUE(client->Send(20, {}, 113, words));
	}
	EXPECT_TRUE(m_log.WaitFor("Warning, 8 hub requests already running"));
	// Nine held controls show that the ninth request is delayed and not refused: it reaches the
	// hub too, from the receive thread.
	EXPECT_TRUE(kmusbtest::WaitUntil([&] { return m_bus.ControlsHeld() == 9; }));
	m_bus.HoldControl(false);
	// The answers may come in any order. A set of nine distinct tags proves that each request was
	// answered once.
	std::set<uint32_t> answered;
	for (uint32_t i = 1; i <= kRequests; ++i)
	{
		ClientMessage status;
		ASSERT_TRUE(client->ReceiveType(21, status));
		EXPECT_EQ(static_cast<int32_t>(status.U32(0)), 4);
		answered.insert(status.words[0]);
	}
	EXPECT_EQ(answered.size(), kRequests);
	EXPECT_EQ(m_log.CountOf("hub requests already running"), 1u);
}

// Both hand-back files lead into one pipe, so the writes show in the order made.
TEST_F(KmusbTransfers, UnbindHandsTheDeviceBackAndPowerCyclesItsPort)
{
	std::string bind = m_root.File("sys/bus/usb/drivers/usb/bind");
	std::string probe = m_root.File("sys/bus/usb/drivers_probe");
	std::string pipe = m_root.File("handback.fifo");
	ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
	// SetUp made plain files here; they give way to the links.
	unlink(bind.c_str());
	unlink(probe.c_str());
	ASSERT_EQ(symlink(pipe.c_str(), bind.c_str()), 0);
	ASSERT_EQ(symlink(pipe.c_str(), probe.c_str()), 0);
	// Opening for reading with O_NONBLOCK returns at once although nobody writes yet. With a
	// reader present, the server can open the pipe for writing without blocking.
	int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	std::string device = "sys/devices/platform/usb1/1-1/1-1.3/";
	m_root.Write(device + "1-1.3:1.1/uevent", "");
	m_root.Write(device + "1-1.3:1.2/uevent", "");

	Start("4.9.0");
	auto client = Connect();
	Inject(113, 0x088e, 3);
	int hub = m_hubFd;
	Bind(*client, 113);
	ASSERT_TRUE(client->Send(35, {}, 113));
	ClientMessage notice;
	// The notice comes after the hand-back, so the pipe and the hub calls can be read below
	// without waiting.
	ASSERT_TRUE(client->ReceiveType(7, notice));
	char buffer[256] = {};
	ssize_t got = read(reader, buffer, sizeof(buffer) - 1);
	close(reader);
	// The writes run together without separators: "1-1.3" for the device, then "1-1.3:1.0",
	// "1-1.3:1.1" and "1-1.3:1.2" for its three interfaces. A failed read gives an empty string
	// and fails the comparison.
	EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "1-1.31-1.3:1.01-1.3:1.11-1.3:1.2");
	// The built-in onUnbind of vendor 088e: port power off, then on.
	EXPECT_EQ(m_bus.Calls(hub), (std::vector<std::string>{"control 23 1 8 3 0", "control 23 3 8 3 0"}));
	EXPECT_EQ(m_bus.PortStatus(hub, 3) & 0x0100, 0x0100);
}
} // namespace
