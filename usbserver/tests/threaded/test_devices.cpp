/*
 * Drives a running server over client connections and checks hellos, device lists, binds, device
 * operations, nicknames, settings, hooks and relayed messages. A typical test starts the server
 * with setting lines, connects clients and injects devices whose descriptors belong to a fake bus
 * that records calls and can fail or hold them. Requests and replies are bare type numbers with a
 * payload, a device address and five words, so expectations are written as byte offsets.
 * Broadcasts share the connection with answers and some work runs on other threads, so tests skip
 * unrelated messages or wait on a log line, a queue length or a barrier before checking state. The
 * server has to stop before the fake bus goes.
 */
#include "usbserver/devicemanager.h"
#include "usbserver/protocol.h"
#include "usbserver/synclist.h"
#include "usbserver/tests/kmusbserverfixture.h"
#include "usbserver/tests/support/fakeusbbus.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <thread>
#include <unistd.h>

using kmusbtest::ClientMessage;
using kmusbtest::KmusbClient;

namespace
{
std::vector<uint8_t> HelloPayload(const std::string &clientId, const std::string &clientInfo)
{
	// Two fixed 64-byte fields, id then info. Longer texts are cut and shorter ones padded with
	// zeros; a text of exactly 64 bytes fills its field with no terminator.
	std::vector<uint8_t> payload(128, 0);
	memcpy(payload.data(), clientId.data(), std::min<size_t>(clientId.size(), 64));
	memcpy(payload.data() + 64, clientInfo.data(), std::min<size_t>(clientInfo.size(), 64));
	return payload;
}

std::vector<uint8_t> NicknamePayload(uint16_t vendorId, uint16_t productId, uint32_t address, const std::string &name,
	const std::string &serial = "", size_t size = 72)
{
	// The default size ends right after the 64-byte name field (8 + 64 = 72). A caller that passes
	// a serial must also pass a larger size, as the step with 200 bytes does, because the serial
	// is copied to offset 72.
	std::vector<uint8_t> payload(size, 0);
	// Numbers go out low byte first: vendor 0x046d becomes 6d 04, and address 113 becomes 71 00 00
	// 00.
	payload[0] = static_cast<uint8_t>(vendorId);
	payload[1] = static_cast<uint8_t>(vendorId >> 8);
	payload[2] = static_cast<uint8_t>(productId);
	payload[3] = static_cast<uint8_t>(productId >> 8);
	for (int i = 0; i < 4; ++i)
		payload[4 + i] = static_cast<uint8_t>(address >> (8 * i));
	memcpy(payload.data() + 8, name.data(), name.size());
	if (!serial.empty())
		memcpy(payload.data() + 72, serial.data(), serial.size());
	return payload;
}

// Joins a server fixture with the fake bus. Tests run against the server's own functions as well
// as over the wire, so a test can hold a device's thread on the bus and look at the queue behind
// it.
class KmusbDevices : public kmusbtest::ServerFixture
{
protected:
	void SetUp() override
	{
		// The fake bus is in place before a test injects a device, and the short busy pause keeps
		// the retried reset from slowing the run.
		Usbfs_setIo(&m_bus);
		Usbfs_setBusyRetryMsForTest(10);
		// Empty sysfs files below the test's root directory. A device handed back to the kernel
		// has its port name written to the bind file, where tests read it back.
		m_root.Write("sys/bus/usb/drivers/usb/bind", "");
		m_root.Write("sys/bus/usb/drivers_probe", "");
	}
	void TearDown() override
	{
		// Stop first: server threads may still be calling into m_bus, which is destroyed with the
		// fixture. Some tests have already stopped the server themselves when this runs.
		StopServer();
		Usbfs_setIo(nullptr);
	}

	// A device that the host side found: record, usbfs descriptor on the fake bus, enumeration.
	int Inject(uint32_t address, uint16_t vendorId, uint16_t productId, uint8_t interfaces, const char *serial = "")
	{
		int fd = m_bus.AddDevice(interfaces);
		std::vector<uint8_t> descriptors = kmusbtest::MakeDescriptors(vendorId, productId, interfaces, 3, 1, 2);
		// The last digit of the address becomes the port, so 113 gives 1-1.3 and 27 gives 1-1.7.
		// Two addresses with the same last digit would share a path.
		std::string path = "/sys/devices/platform/usb1/1-1/1-1." + std::to_string(address % 10);
		UsbDevice *device = DeviceManager_newDevice(address, path.c_str(), "Maker", "Gadget", 2, descriptors.data(),
			serial, 1);
		// The descriptor is attached before the enumeration call, which is what makes the device
		// visible to clients. The returned fd is the handle for scripting this device on the fake
		// bus.
		Usbfs_attachDevice(device, fd, -1, 0, "");
		DeviceManager_onEnumeration(device);
		return fd;
	}

	// Hello; returns the reply.
	ClientMessage Hello(KmusbClient &client, const std::string &clientId, const std::string &info = "")
	{
		// Five distinct words, so a caller can tell that the reply carries them back in their
		// places.
		const uint32_t words[5] = {1, 2, 3, 4, 5};
		EXPECT_TRUE(client.Send(0, HelloPayload(clientId, info), 0, words));
		ClientMessage reply;
		EXPECT_TRUE(client.ReceiveType(1, reply));
		return reply;
	}

	// Waits for device information in the given state, read from byte 136: the tests expect 1 for
	// a free device, 3 for a bound one and 0 for a removed one. Messages in another state are
	// dropped, because earlier broadcasts may still be in the pipe.
	static ClientMessage Info(KmusbClient &client, uint8_t state)
	{
		ClientMessage info;
		for (;;)
		{
			EXPECT_TRUE(client.ReceiveType(16, info));
			// A payload of the wrong size is returned as well, so the loop ends and the caller's
			// field checks fail instead of waiting on.
			if (info.payload.size() != DEVICE_INFO_PAYLOAD_SIZE || info.payload[136] == state)
				return info;
		}
	}

	// Holds the device's operation thread in a reset at the bus's gate; *answered gets the
	// reset's status.
	void HoldOperations(int fd, uint32_t address, std::atomic<int> *answered)
	{
		// The gate is set before the reset is queued; the other way round the operation thread
		// could run through it. The status is stored from a callback, so the atomic has to outlive
		// the reset.
		m_bus.Hold(fd, "reset");
		DeviceManager_queueReset(
			address, [](int status, void *arg) { static_cast<std::atomic<int> *>(arg)->store(status); }, answered);
		ASSERT_TRUE(m_bus.WaitHeld(fd, "reset"));
	}

	// Operations (and end markers) waiting on the device's queue.
	static unsigned QueuedOperations(uint32_t address)
	{
		// Stays 0 when the device has no queue. An operation that the thread has already taken,
		// such as a reset held at the gate, is not part of the count the tests wait for.
		unsigned count = 0;
		DeviceManager_withDevice(address, [&count](UsbDevice &d) {
			if (d.operationQueue)
				count = SyncList_count(d.operationQueue);
		});
		return count;
	}

	// The id of the connection that said hello with the client id; 0 when none did.
	static uint16_t ConnectionOf(const std::string &clientId)
	{
		// The counter is wider than the id on purpose: a 16-bit one would wrap from 0xFFFF to 0
		// and the loop would not end.
		for (unsigned id = 1; id <= 0xFFFF; ++id)
		{
			char text[64];
			TCPServer_getClientId(static_cast<uint16_t>(id), text);
			if (clientId == text)
				return static_cast<uint16_t>(id);
		}
		return 0;
	}

	kmusbtest::FakeUsbBus m_bus;
};

TEST_F(KmusbDevices, HelloReplyFields)
{
	// The third item of the map has no partner. It brings the format warning, yet the complete
	// pair before it still works.
	StartServer("ServerName=Den\nRemoteAdmin=1\nClientIdMap=desk-pc,mapped-id,odd\n");
	EXPECT_TRUE(m_log.Contains("Invalid format for ClientIdMap"));
	auto client = Connect();
	// The upper-case id has to match the lower-case entry of the map, which the holder name below
	// proves.
	ClientMessage reply = Hello(*client, "DESK-PC", "Player One");
	EXPECT_EQ(reply.words[0], 1u);
	EXPECT_EQ(reply.words[4], 5u);
	// The fields add up to this size: 1 + 128 name + 37 serial + 2 + 16 identifier + 4 single
	// bytes + 256 host name = 444.
	ASSERT_EQ(reply.payload.size(), 444u);
	EXPECT_EQ(reply.payload[0], 8);
	EXPECT_EQ(reply.Text(1, 128), "Den");
	EXPECT_EQ(reply.Text(129, 37), "001a2b3c4d5e");
	EXPECT_EQ(reply.U16(166), 0u);
	// The 16 bytes from offset 168 identify the connection. They are filled per connection, so the
	// test can ask only that they are not zero; other tests use them as holder and relay target.
	EXPECT_NE(std::vector<uint8_t>(reply.payload.begin() + 168, reply.payload.begin() + 184),
		std::vector<uint8_t>(16, 0));
	EXPECT_EQ(reply.payload[184], 3);
	EXPECT_EQ(reply.payload[185], 4);
	EXPECT_EQ(reply.payload[186], 3);
	EXPECT_EQ(reply.payload[187], 1);
	char host[256] = "";
	// One byte less than the zeroed buffer, so a cut host name still ends in a zero.
	gethostname(host, sizeof(host) - 1);
	EXPECT_EQ(reply.Text(188, 256), host);

	// The mapped id shows in the holder fields of the device information.
	int fd = Inject(113, 0x046d, 0xc52b, 1);
	(void)fd;
	const uint32_t words[5] = {};
	ASSERT_TRUE(client->Send(25, {}, 113, words));
	ClientMessage bound = Info(*client, 3);
	EXPECT_EQ(bound.Text(226, 64), "mapped-id");
	EXPECT_EQ(bound.Text(434, 64), "Player One");

	// "$HOSTNAME$" stands for the host name; a short hello changes nothing and is answered.
	Config_set("ServerName", "$HOSTNAME$");
	ClientMessage again = Hello(*client, "");
	EXPECT_EQ(again.Text(1, 128), host);
	// Ten bytes are less than the 128 of a full hello. If they were taken as an id, the holder
	// name checked at the end would be a row of x instead of the empty id from the hello before.
	ASSERT_TRUE(client->Send(0, std::vector<uint8_t>(10, 'x')));
	ASSERT_TRUE(client->ReceiveType(1, again));
	ASSERT_TRUE(client->Send(9, {}, 0, words));
	ClientMessage listed = Info(*client, 3);
	EXPECT_EQ(listed.Text(226, 64), "");
}

TEST_F(KmusbDevices, BindKickAndUnbindAcrossTwoClients)
{
	StartServer();
	auto a = Connect();
	auto b = Connect();
	ClientMessage helloA = Hello(*a, "client-a");
	Hello(*b, "client-b");
	// Kept to compare with the holder identifier in the broadcasts after the bind.
	std::vector<uint8_t> identifierA(helloA.payload.begin() + 168, helloA.payload.begin() + 184);

	int fd = Inject(113, 0x046d, 0xc52b, 2, "SER-113");
	// One interface held by a kernel driver and one by usbfs, to tell apart which of them the bind
	// disconnects.
	m_bus.SetDriver(fd, 0, "usbhid");
	m_bus.SetDriver(fd, 1, "usbfs");
	// Nobody asked for this information: enumeration sends it to both connections, and its words
	// are zero.
	for (KmusbClient *client : {a.get(), b.get()})
	{
		ClientMessage found = Info(*client, 1);
		EXPECT_EQ(found.U16(0), 0x046d);
		EXPECT_EQ(found.U16(2), 0xc52b);
		EXPECT_EQ(found.Text(4, 64), "Maker");
		EXPECT_EQ(found.Text(68, 64), "Gadget");
		EXPECT_EQ(found.U32(132), 113u);
		EXPECT_EQ(found.payload[221], 1);   // configurations
		EXPECT_EQ(found.payload[222], 2);   // interfaces
		EXPECT_EQ(found.payload[223], 3);   // class
		EXPECT_EQ(found.Text(306, 128), "SER-113");
		EXPECT_EQ(found.words[0], 0u);
	}

	// Words other than zero in the request show that the bind result does not echo them.
	const uint32_t words[5] = {7, 7, 7, 7, 7};
	ASSERT_TRUE(a->Send(25, {}, 113, words));
	ClientMessage result;
	ASSERT_TRUE(a->ReceiveType(39, result));
	EXPECT_EQ(result.address, 113u);
	EXPECT_EQ(result.words[0], 0u);
	ASSERT_EQ(result.payload.size(), static_cast<size_t>(BIND_RESULT_PAYLOAD_SIZE));
	EXPECT_EQ(static_cast<int32_t>(result.U32(0)), 1);
	EXPECT_EQ(result.payload[4], 2);
	// The device descriptor starts at byte 5, and the vendor id lies 8 bytes into a USB device
	// descriptor.
	EXPECT_EQ(result.U16(5 + 8), 0x046d);
	// Three texts close the result, at 65558, 65686 (+128) and 65814 (+128), with the last one 64
	// bytes long.
	EXPECT_EQ(result.Text(65558, 128), "Gadget");
	EXPECT_EQ(result.Text(65686, 128), "SER-113");
	EXPECT_EQ(result.Text(65814, 64), "001a2b3c4d5e");
	for (KmusbClient *client : {a.get(), b.get()})
	{
		ClientMessage bound = Info(*client, 3);
		EXPECT_EQ(std::vector<uint8_t>(bound.payload.begin() + 137, bound.payload.begin() + 153), identifierA);
		// Bytes 153 to 156 are the holder's IPv4 address in written order; 127 and 1 are the ends
		// of 127.0.0.1.
		EXPECT_EQ(bound.payload[153], 127);
		EXPECT_EQ(bound.payload[156], 1);
		EXPECT_EQ(bound.Text(226, 64), "client-a");
	}
	// The kernel's driver is taken off, usbfs's own claim stays; interfaces 0 and 1 claimed.
	std::vector<std::string> calls = m_bus.Calls(fd);
	auto has = [&](const std::string &call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
	EXPECT_TRUE(has("disconnect 0"));
	EXPECT_FALSE(has("disconnect 1"));
	auto reset = std::find(calls.begin(), calls.end(), "reset");
	ASSERT_NE(reset, calls.end());
	// Everything from the reset on is compared as a whole, so a missing, extra or reordered claim
	// fails. The claims have to follow the reset.
	EXPECT_EQ(std::vector<std::string>(reset + 1, calls.end()),
		(std::vector<std::string>{"claim 0", "claim 1", "claim 2"}));

	// A bind of a held device gets no answer.
	ASSERT_TRUE(b->Send(25, {}, 113, words));
	// A request of type 2 is answered with type 17. If that is the first message apart from type
	// 12, no bind result came ahead of it.
	ASSERT_TRUE(b->Send(2, {}, 0, words));
	ClientMessage next;
	ASSERT_TRUE(b->Receive(next));
	while (next.type == 12)
		ASSERT_TRUE(b->Receive(next));
	EXPECT_EQ(next.type, 17);

	// Another client's unbind kicks the holder.
	m_bus.ClearCalls(fd);
	ASSERT_TRUE(b->Send(35, {}, 113, words));
	ClientMessage notice;
	ASSERT_TRUE(a->ReceiveType(7, notice));
	EXPECT_EQ(notice.address, 113u);
	// Reason 2 tells the holder that another client took the device away; a vanished device gives
	// reason 1 further down.
	EXPECT_EQ(notice.U32(0), 2u);
	for (KmusbClient *client : {a.get(), b.get()})
	{
		ClientMessage freed = Info(*client, 1);
		EXPECT_EQ(freed.Text(226, 64), "");
	}
	EXPECT_TRUE(m_log.Contains("Device 113 [046d:c52b] UNBOUND from connection"));
	EXPECT_EQ(m_bus.Calls(fd), (std::vector<std::string>{"release 0", "release 1", "release 2"}));
	// Handed back to the kernel's drivers by name.
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers/usb/bind")), "1-1.3");

	// Removal of a bound device: surprise unbind, reason 1, then only the removal broadcast.
	ASSERT_TRUE(b->Send(25, {}, 113, words));
	ASSERT_TRUE(b->ReceiveType(39, result));
	// Waits until the bind has been broadcast before the device is removed.
	Info(*a, 3);
	DeviceManager_unmanage(113);
	ASSERT_TRUE(b->ReceiveType(7, notice));
	EXPECT_EQ(notice.U32(0), 1u);
	// The bound broadcast can still be on its way to b: wait for the removal one.
	ClientMessage gone = Info(*b, 0);
	EXPECT_EQ(gone.payload[136], 0);
	EXPECT_TRUE(m_log.Contains("Device 113 [046d:c52b] SURPRISE UNBOUND from connection"));
	EXPECT_TRUE(m_bus.IsClosed(fd));
	EXPECT_FALSE(DeviceManager_isManaged(113));
}

TEST_F(KmusbDevices, FailedResetRefusesTheBindWithAText)
{
	StartServer();
	auto client = Connect();
	int fd = Inject(27, 0x045e, 0x028e, 1);
	// Two failures: the first brings one retry and its log line, the second ends the bind. A third
	// try would succeed and hide the refusal.
	m_bus.Fail(fd, "reset", EBUSY, 2);
	const uint32_t words[5] = {};
	ASSERT_TRUE(client->Send(25, {}, 27, words));
	ClientMessage text;
	ASSERT_TRUE(client->ReceiveType(24, text));
	// The text travels with its final zero, so it is compared as bytes. The number is the negative
	// errno, EBUSY being 16 on Linux.
	EXPECT_EQ(std::string(text.payload.begin(), text.payload.end()),
		std::string("Error \"Device or resource busy\" (-16) trying to use this device.") + '\0');
	ClientMessage result;
	ASSERT_TRUE(client->ReceiveType(39, result));
	// The refusal comes as two messages, the readable text first and then the ordinary bind result
	// with a negative status.
	EXPECT_EQ(static_cast<int32_t>(result.U32(0)), -1);
	EXPECT_EQ(m_log.CountOf("Resetting device 27 but it was busy, trying again in 1 sec"), 1u);
	// Logged after the reply went out.
	EXPECT_TRUE(m_log.WaitFor("Error binding device 27 [045e:028e] to connection "));
	EXPECT_TRUE(m_log.Contains(", BIND_ERROR"));
	EXPECT_FALSE(DeviceManager_isBound(27));
}

TEST_F(KmusbDevices, NicknamesAreBroadcastSavedAndReloaded)
{
	StartServer();
	auto client = Connect();
	Inject(113, 0x046d, 0xc52b, 1, "SER-113");
	Info(*client, 1);
	// The steps build on each other, and each gives the whole setting after it. An entry is name,
	// vendor, product and address, the ids in four hex digits. An empty name deletes the entry.
	// With a serial, the serial is glued to the name and the last number is its length: "PenSER-9"
	// with 5 splits into "Pen" and "SER-9".
	struct
	{
		std::vector<uint8_t> payload;
		const char *saved;
	} steps[] = {
		{NicknamePayload(0x046d, 0xc52b, 113, "Desk"), "Desk,046d,c52b,113"},
		{NicknamePayload(0x045e, 0x028e, 27, "Pad"), "Desk,046d,c52b,113,Pad,045e,028e,27"},
		{NicknamePayload(0x045e, 0x028e, 27, ""), "Desk,046d,c52b,113"},
		{NicknamePayload(0, 0, 0, "Pen", "SER-9", 200), "Desk,046d,c52b,113,PenSER-9,0000,0000,5"},
	};
	for (const auto &step : steps)
	{
		ASSERT_TRUE(client->Send(42, step.payload));
		// The change is saved some time after the request was sent, so the setting is polled. The
		// returned string belongs to the caller, and freeing null is harmless when there is no
		// setting yet.
		ASSERT_TRUE(kmusbtest::WaitUntil([&] {
			char *value = Config_getString("DeviceNicknames", nullptr, false);
			bool done = value && std::string(value) == step.saved;
			free(value);
			return done;
		})) << step.saved;
		// Device 113 is the one device present, and its information goes out after each step, even
		// when the change concerns something else.
		ClientMessage info = Info(*client, 1);
		EXPECT_EQ(info.Text(157, 64), "Desk");
	}
	// Texts that would break the setting or reach a hook as a variable are refused.
	for (const char *bad : {"a,b", "x\ny", "${HOME}"})
		ASSERT_TRUE(client->Send(42, NicknamePayload(0x046d, 0xc52b, 113, bad)));
	EXPECT_TRUE(kmusbtest::WaitUntil([&] { return m_log.CountOf("Warning, refused a nickname") == 3; }));

	StopServer();
	// A fresh start with the saved text shows that the list can be rebuilt from the setting,
	// including the split of name and serial.
	StartServer("DeviceNicknames=Desk,046d,c52b,113,PenSER-9,0000,0000,5\n");
	char nickname[64] = "none";
	Protocol_getNickname(77, 0x1234, 0x5678, "SER-9", nickname);
	EXPECT_STREQ(nickname, "Pen"); // follows the serial, whatever the address
	Protocol_getNickname(113, 0x046d, 0xc52b, "", nickname);
	EXPECT_STREQ(nickname, "Desk");
	// A lookup without a match leaves the buffer alone, so it is refilled to make a wrong hit
	// visible.
	strcpy(nickname, "none");
	// Same vendor and product but another address: an entry without a serial matches on all three.
	Protocol_getNickname(114, 0x046d, 0xc52b, "", nickname);
	EXPECT_STREQ(nickname, "none");
}

TEST_F(KmusbDevices, RenameReachesEveryClientAndHostileNamesAreRefused)
{
	StartServer();
	auto a = Connect();
	auto b = Connect();
	std::string name = "Living room";
	ASSERT_TRUE(a->Send(40, std::vector<uint8_t>(name.begin(), name.end())));
	for (KmusbClient *client : {a.get(), b.get()})
	{
		ClientMessage info;
		ASSERT_TRUE(client->ReceiveType(41, info));
		// 128 for the name, 37 for the serial and 4 for the last number make 169.
		ASSERT_EQ(info.payload.size(), 169u);
		EXPECT_EQ(info.Text(0, 128), name);
		EXPECT_EQ(info.Text(128, 37), "001a2b3c4d5e");
		EXPECT_EQ(info.U32(165), 0u);
	}
	// Settings are stored as lines of key=value, so a newline in the name could smuggle in a
	// second setting, here a hook command.
	std::string bad = "x\nOnServerRename=touch /tmp/x";
	ASSERT_TRUE(a->Send(40, std::vector<uint8_t>(bad.begin(), bad.end())));
	EXPECT_TRUE(m_log.WaitFor("Warning, refused a server name"));
	char *value = Config_getString("ServerName", nullptr, false);
	EXPECT_STREQ(value, "Living room");
	free(value);
}

TEST_F(KmusbDevices, DeviceListAnswersEachDeviceWithTheRequestWords)
{
	StartServer();
	auto client = Connect();
	Inject(113, 0x046d, 0xc52b, 1);
	Inject(27, 0x045e, 0x028e, 1);
	const uint32_t words[5] = {9, 8, 7, 6, 5};
	ASSERT_TRUE(client->Send(9, {}, 0, words));
	std::vector<uint32_t> addresses;
	while (addresses.size() < 2)
	{
		ClientMessage info;
		ASSERT_TRUE(client->ReceiveType(16, info));
		// The first word separates answers from the broadcasts of the two injections, which carry
		// zeros. Without the check a broadcast could be counted as an answer.
		if (info.words[0] == 9)
		{
			EXPECT_EQ(info.words[4], 5u);
			addresses.push_back(info.U32(132));
		}
	}
	// The order is that of injection, not of address.
	EXPECT_EQ(addresses, (std::vector<uint32_t>{113, 27}));
}

TEST_F(KmusbDevices, DeviceOperationsAnswerInOrder)
{
	StartServer();
	auto client = Connect();
	int fd = Inject(113, 0x046d, 0xc52b, 2);
	const uint32_t bindWords[5] = {};
	// The operations below work on a device that this client holds, so the bind has to succeed
	// first.
	ASSERT_TRUE(client->Send(25, {}, 113, bindWords));
	ClientMessage bound;
	ASSERT_TRUE(client->ReceiveType(39, bound));
	ASSERT_EQ(static_cast<int32_t>(bound.U32(0)), 1);
	// Endpoint numbers go out as four bytes, low byte first. The bus prints them in decimal, so
	// 0x81 shows as 129.
	auto u32 = [](uint32_t value) {
		return std::vector<uint8_t>{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
			static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
	};
	// One request per row. Requests of type 51 carry a configuration, a count and one setting per
	// interface: {1, 2, 0, 1} selects configuration 1, then setting 0 on interface 0 and setting 1
	// on interface 1. Configuration 0 leaves out the whole second part, as with a plain reset.
	// When setting the configuration fails, the interfaces are claimed again, no setting is
	// applied and the answer is -5 (EIO). A failed clear halt answers a flat -1 instead.
	struct
	{
		const char *name;
		uint8_t type;
		uint32_t address;
		std::vector<uint8_t> payload;
		const char *failRequest; // injected once, or null
		uint8_t replyType;
		int32_t result;
		std::vector<std::string> calls; // the fake bus's calls after the request
	} cases[] = {
		{"clear halt, no device", 26, 999, u32(0x81), nullptr, 27, -19, {}},
		{"clear halt", 26, 113, u32(0x81), nullptr, 27, 0, {"clearhalt 129"}},
		{"clear halt fails", 26, 113, u32(0x02), "clearhalt", 27, -1, {"clearhalt 2"}},
		{"reset endpoint", 28, 113, u32(0x81), nullptr, 29, 0, {"resetep 129"}},
		{"abort endpoint", 30, 113, u32(0x81), nullptr, 31, 0, {}},
		{"reset", 22, 113, {}, nullptr, 23, 0,
			{"release 0", "release 1", "release 2", "reset", "claim 0", "claim 1", "claim 2"}},
		{"reset, configuration 0", 51, 113, {0, 2, 1, 1}, nullptr, 23, 0,
			{"release 0", "release 1", "release 2", "reset", "claim 0", "claim 1", "claim 2"}},
		{"reset, configuration fails", 51, 113, {2, 1, 1}, "setconfig", 23, -5,
			{"release 0", "release 1", "release 2", "reset", "claim 0", "claim 1", "claim 2", "release 0",
				"release 1", "release 2", "setconfig 2", "claim 0", "claim 1", "claim 2"}},
		{"reset, configuration, settings", 51, 113, {1, 2, 0, 1}, nullptr, 23, 0,
			{"release 0", "release 1", "release 2", "reset", "claim 0", "claim 1", "claim 2", "release 0",
				"release 1", "release 2", "setconfig 1", "claim 0", "claim 1", "claim 2", "setinterface 0 0",
				"setinterface 1 1"}},
		{"chain answers 0 whatever fails", 50, 113, u32(0x81), "clearhalt", 32, 0, {"clearhalt 129", "resetep 129"}},
	};
	uint32_t tag = 100;
	for (const auto &c : cases)
	{
		// Each row compares the full list of calls, so those of the row before have to go first.
		m_bus.ClearCalls(fd);
		if (c.failRequest)
			m_bus.Fail(fd, c.failRequest, EIO, 1);
		// A new first word per row ties the reply to its request; a late reply from an earlier row
		// would show an old tag.
		const uint32_t words[5] = {++tag, 0, 0, 0, 0};
		ASSERT_TRUE(client->Send(c.type, c.payload, c.address, words)) << c.name;
		ClientMessage reply;
		ASSERT_TRUE(client->ReceiveType(c.replyType, reply)) << c.name;
		EXPECT_EQ(reply.words[0], tag) << c.name;
		EXPECT_EQ(reply.address, c.address) << c.name;
		EXPECT_EQ(static_cast<int32_t>(reply.U32(0)), c.result) << c.name;
		EXPECT_EQ(m_bus.Calls(fd), c.calls) << c.name;
	}
	// Too short for its layout: dropped with a warning, nothing answered.
	ASSERT_TRUE(client->Send(26, {1}, 113));
	EXPECT_TRUE(m_log.WaitFor("Warning, dropped a message of type 26 with a 1-byte payload"));
}

TEST_F(KmusbDevices, PasswordsUpToSixtyFourBytes)
{
	StartServer();
	auto client = Connect();
	ClientMessage reply = Hello(*client, "pw");
	(void)reply;
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return TCPServer_connectionCount() == 1; }));
	uint16_t id = 0;
	// Connection ids are not visible to the client, so the id is found by asking for the client id
	// of one candidate after another.
	for (uint16_t candidate = 1; candidate < 100 && !id; ++candidate)
	{
		char clientId[64];
		TCPServer_getClientId(candidate, clientId);
		if (std::string(clientId) == "pw")
			id = candidate;
	}
	ASSERT_NE(id, 0);
	// Exactly the limit and without room for a terminator within 64 bytes; it still has to come
	// back whole as a string.
	std::string exact(64, 'p');
	DeviceManager_setDevicePassword(id, 113, 64, reinterpret_cast<const uint8_t *>(exact.data()));
	char *stored = DeviceManager_getDevicePassword(id, 113);
	EXPECT_EQ(std::string(stored), exact);
	free(stored);
	std::string tooLong(65, 'q');
	// One byte too many is refused outright rather than cut, and the password stored before stays.
	DeviceManager_setDevicePassword(id, 113, 65, reinterpret_cast<const uint8_t *>(tooLong.data()));
	stored = DeviceManager_getDevicePassword(id, 113);
	EXPECT_EQ(std::string(stored), exact);
	free(stored);
	// Passwords are kept per connection and device, so another address yields an empty string,
	// which the caller frees like the others.
	stored = DeviceManager_getDevicePassword(id, 27);
	EXPECT_STREQ(stored, "");
	free(stored);
}
} // namespace

namespace
{
// A hook command that records its arguments, one per line, then exits with the given status.
std::string Recorder(const kmusbtest::TempDir &dir, const std::string &name, int status)
{
	// Quoting "$@" keeps the arguments apart, and an empty one leaves an empty line that tests can
	// see. The file is overwritten on each run, so it shows the last call.
	dir.Write(name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.out\"\nexit " + std::to_string(status) + "\n");
	chmod(dir.File(name).c_str(), 0755);
	return dir.File(name);
}

TEST_F(KmusbDevices, BindHooksRemapTheConfigurationAndAuthorizationAsksForAPassword)
{
	std::string authorize = Recorder(m_root, "authorize", 2);
	// The onBind line looks like a shell command, but its write to bConfigurationValue is turned
	// into a set-configuration call on the bus.
	StartServer("onBind=echo 3 > $DEVPATH$/bConfigurationValue\nClientAuthorization=" + authorize +
				" $CLIENT_ID$ $CLIENT_IP$ $NUM_BINDINGS$ $PRODUCT_SERIAL$ $VENDOR_ID$ $PASSWORD$\n");
	auto client = Connect();
	Hello(*client, "client-a");
	int fd = Inject(5, 0x046d, 0xc52b, 1, "SER-5");
	const uint32_t words[5] = {};
	ASSERT_TRUE(client->Send(25, {}, 5, words));
	ClientMessage result;
	ASSERT_TRUE(client->ReceiveType(39, result));
	// Exit status 2 of the authorization hook means that a password is wanted, so the device stays
	// unbound.
	EXPECT_EQ(static_cast<int32_t>(result.U32(0)), BIND_PASSWORD_REQUIRED);
	std::vector<std::string> calls = m_bus.Calls(fd);
	EXPECT_NE(std::find(calls.begin(), calls.end(), "setconfig 3"), calls.end());
	// One line per variable. The zero is the number of bindings, and the empty last line is the
	// password, which this client has not set.
	EXPECT_EQ(kmusbtest::ReadFile(authorize + ".out"), "client-a\n127.0.0.1\n0\nSER-5\n046d\n\n");
	EXPECT_TRUE(m_log.Contains("Successfully remapped and executed"));
	EXPECT_FALSE(DeviceManager_isBound(5));

	// A quoted zero unconfigures the device.
	Config_set("onBind", "echo '0' > $DEVPATH$/bConfigurationValue");
	m_bus.ClearCalls(fd);
	ASSERT_TRUE(client->Send(25, {}, 5, words));
	ASSERT_TRUE(client->ReceiveType(39, result));
	calls = m_bus.Calls(fd);
	// On Linux, usbfs takes -1 as the request to leave the device without a configuration, so the
	// 0 of the command is translated.
	EXPECT_NE(std::find(calls.begin(), calls.end(), "setconfig -1"), calls.end());
}

TEST_F(KmusbDevices, NicknameHookRefusesByItsExitStatus)
{
	std::string refuse = Recorder(m_root, "refuse", 1);
	// The suffix limits the hook to vendor 046d. The second device, from vendor 045e, is renamed
	// without asking it.
	StartServer("onChangeNickname.046d=" + refuse + " $NICKNAME$ $NEW_NICKNAME$\n");
	auto client = Connect();
	Inject(113, 0x046d, 0xc52b, 1);
	Inject(27, 0x045e, 0x028e, 1);
	Info(*client, 1);
	// Quotes, a semicolon and a command substitution: the hook must get them as one plain
	// argument, with nothing run by a shell.
	std::string hostile = "it's; $(touch pwned) \"x\"";
	ASSERT_TRUE(client->Send(42, NicknamePayload(0x046d, 0xc52b, 113, hostile)));
	// Waits for the hook of the first change before sending the second, so the refusal has taken
	// place when the setting is read.
	ASSERT_TRUE(m_log.WaitFor("for onChangeNickname.046d"));
	ASSERT_TRUE(client->Send(42, NicknamePayload(0x045e, 0x028e, 27, "Pad")));
	std::string saved;
	ASSERT_TRUE(kmusbtest::WaitUntil([&] {
		char *value = Config_getString("DeviceNicknames", nullptr, false);
		saved = value ? value : "";
		free(value);
		return saved.find("Pad") != std::string::npos;
	}));
	StopServer();
	EXPECT_EQ(saved, "Pad,045e,028e,27");
	// The first line is empty because the device had no nickname before.
	EXPECT_EQ(kmusbtest::ReadFile(refuse + ".out"), "\n" + hostile + "\n");
}
} // namespace

namespace
{
std::vector<uint8_t> TextPayload(const std::string &text)
{
	return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Setting(const char *key)
{
	char *value = Config_getString(key, nullptr, false);
	std::string text = value ? value : "<none>";
	free(value);
	return text;
}

// Requests on one connection are handled in order: the answer to type 2 means all before it ran.
void Barrier(KmusbClient &client)
{
	// This covers what the connection's receive thread does itself. Work passed to workers can
	// still be running, so such tests also call Protocol_waitWorkers.
	ClientMessage answer;
	ASSERT_TRUE(client.Send(2));
	ASSERT_TRUE(client.ReceiveType(17, answer));
}

TEST_F(KmusbDevices, ClientSettingsNeedRemoteAdmin)
{
	// Without RemoteAdmin, neither removing nor adding an event has an effect.
	StartServer("onBind=keep\n");
	auto client = Connect();
	ASSERT_TRUE(client->Send(47, TextPayload("onBind=REMOVE")));
	ASSERT_TRUE(client->Send(47, TextPayload("onReset=touch x")));
	Barrier(*client);
	EXPECT_EQ(Setting("onBind"), "keep");
	EXPECT_EQ(Setting("onReset"), "<none>");
	StopServer();

	StartServer("RemoteAdmin=1\nonBind=keep\nonUnbind=keep\n");
	client = Connect();
	// In order: the word Remove deletes the setting whatever its case, a # stays part of the
	// value, a text without an equals sign is ignored, and a newline makes the whole request void,
	// so onUnbind keeps its value.
	for (const char *text : {"onBind=Remove", "onReset=echo hi #continue", "noequals", "onUnbind=a\nb=c"})
		ASSERT_TRUE(client->Send(47, TextPayload(text)));
	// The text ends at the first zero, so the x behind it must not reach the value.
	std::vector<uint8_t> zeroEnded = TextPayload("onClearHalt=one");
	zeroEnded.push_back(0);
	zeroEnded.push_back('x');
	ASSERT_TRUE(client->Send(47, zeroEnded));
	Barrier(*client);
	EXPECT_EQ(Setting("onBind"), "<none>");
	EXPECT_EQ(Setting("onReset"), "echo hi #continue");
	EXPECT_EQ(Setting("noequals"), "<none>");
	EXPECT_EQ(Setting("onUnbind"), "keep");
	EXPECT_EQ(Setting("onClearHalt"), "one");
	EXPECT_TRUE(m_log.Contains("Removed custom event \"onBind=Remove\""));
	EXPECT_TRUE(m_log.Contains("Set custom event \"onReset=echo hi #continue\""));
}

TEST_F(KmusbDevices, ReverseClientEditsWorkOnWholeEntries)
{
	// Type 62 adds an entry and 63 removes it. Entries compare whole: "b" is new beside "bc", and
	// removing "host" leaves "host2" but takes out both copies of "host". A comma or newline would
	// break the list, so such entries change nothing.
	struct
	{
		const char *before; // nullptr: no setting
		uint8_t type;
		const char *entry;
		const char *after;
	} cases[] = {
		{"a,bc", 62, "b", "a,bc,b"},
		{"a,bc", 62, "bc", "a,bc"},
		{nullptr, 62, "host:1", "host:1"},
		{"host2,host", 63, "host", "host2"},
		{"host,host2,host", 63, "host", "host2"},
		{"host2", 63, "host", "host2"},
		{"a", 62, "p,q", "a"},
		{"a", 62, "p\nq", "a"},
	};
	StartServer();
	auto client = Connect();
	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.before ? c.before : "<none>") + " " + c.entry);
		if (c.before)
			Config_set("ReverseClients", c.before);
		else
			Config_remove("ReverseClients");
		ASSERT_TRUE(client->Send(c.type, TextPayload(c.entry)));
		// The request is filled with nines to show that the list is answered with zero words and
		// address.
		const uint32_t nines[5] = {9, 9, 9, 9, 9};
		ASSERT_TRUE(client->Send(64, {}, 0, nines));
		ClientMessage list;
		ASSERT_TRUE(client->ReceiveType(65, list));
		EXPECT_EQ(Setting("ReverseClients"), c.after);
		EXPECT_EQ(list.payload, TextPayload(std::string(c.after) + '\0'));
		EXPECT_EQ(list.words[0], 0u);
		EXPECT_EQ(list.address, 0u);
	}
	Config_remove("ReverseClients");
	ASSERT_TRUE(client->Send(64));
	ClientMessage empty;
	ASSERT_TRUE(client->ReceiveType(65, empty));
	// An absent list is answered as an empty text, which is its terminating zero alone.
	EXPECT_EQ(empty.payload, std::vector<uint8_t>{0});
}

TEST_F(KmusbDevices, PasswordsAreAnsweredAndMessagesRelayed)
{
	StartServer();
	auto a = Connect();
	auto b = Connect();
	Hello(*a, "client-a");
	ClientMessage helloB = Hello(*b, "client-b");
	// A relayed message starts with the 16-byte identifier of its target, taken here from b's own
	// hello reply. It arrives unchanged, with the identifier, address and words still on it.
	std::vector<uint8_t> relay(helloB.payload.begin() + 168, helloB.payload.begin() + 184);
	for (uint8_t byte : TextPayload("hello b"))
		relay.push_back(byte);
	const uint32_t words[5] = {1, 2, 3, 4, 5};
	ASSERT_TRUE(a->Send(45, relay, 7, words));
	ClientMessage relayed;
	ASSERT_TRUE(b->ReceiveType(45, relayed));
	EXPECT_EQ(relayed.payload, relay);
	EXPECT_EQ(relayed.address, 7u);
	EXPECT_EQ(relayed.words[4], 5u);
	// Nothing for the sender, and a forward to nobody does nothing.
	std::vector<uint8_t> nobody(16, 0xEE);
	ASSERT_TRUE(a->Send(45, nobody));
	// 65 bytes are one too many, yet the request gets its empty answer; the refusal shows in the
	// log alone.
	ASSERT_TRUE(a->Send(66, std::vector<uint8_t>(65, 'p'), 31, words));
	ClientMessage next;
	ASSERT_TRUE(a->Receive(next));
	// Types 12 and 16 may come in between. A relayed message of type 45 sent back to a would stop
	// the loop and fail the type check.
	while (next.type == 12 || next.type == 16)
		ASSERT_TRUE(a->Receive(next));
	EXPECT_EQ(next.type, 67);
	EXPECT_EQ(next.address, 31u);
	EXPECT_EQ(next.words[0], 0u);
	EXPECT_TRUE(next.payload.empty());
	EXPECT_TRUE(m_log.Contains("longer than 64 bytes"));

	// An ignore request without a hook lists the device.
	ASSERT_TRUE(a->Send(61, {0x6d, 0x04, 0x2b, 0xc5}));
	Barrier(*a);
	EXPECT_EQ(Setting("IgnoredDevices"), "46d/c52b");
}
// The kernel's remove and a client's ignore request for one device at once: the second
// remover waits for the first, and the device goes once.
TEST_F(KmusbDevices, SecondRemovalOfADeviceWaitsForTheFirst)
{
	StartServer();
	int fd = Inject(113, 0x046d, 0xc52b, 1);
	// Starts at 1, so a changed value shows that the callback ran.
	std::atomic<int> reset{1};
	HoldOperations(fd, 113, &reset);
	// The first remover has closed the device and waits behind its end marker.
	std::thread removal([] { DeviceManager_unmanage(113); });
	// The held reset has left the queue, so a count of one is the end marker of the removal.
	bool marked = kmusbtest::WaitUntil([] { return QueuedOperations(113) == 1; });
	std::atomic<bool> ignored{false};
	std::thread ignore([&ignored] {
		DeviceManager_ignoreDevice(0x046d, 0xc52b);
		ignored = true;
	});
	// No fatal check while the threads run: returning early would destroy a joinable std::thread,
	// which ends the whole process.
	EXPECT_TRUE(marked);
	EXPECT_TRUE(m_log.WaitFor("Device 113 is already being unmanaged"));
	EXPECT_FALSE(ignored); // it waits for the first removal
	// Opening the gate lets the operation thread finish the reset and reach the end marker, which
	// frees the first remover and then the second.
	m_bus.Release(fd, "reset");
	removal.join();
	ignore.join();
	EXPECT_EQ(m_log.CountOf("Unmanaging device 113 "), 1u);
	EXPECT_FALSE(DeviceManager_isManaged(113));
	EXPECT_NE(reset.load(), 1); // the held reset was answered
	EXPECT_EQ(Setting("IgnoredDevices"), "46d/c52b");
}

// A bind whose reset is queued behind a removing device's end marker is answered, and the
// bind worker serves the next bind.
TEST_F(KmusbDevices, BindDuringRemovalIsAnsweredAndTheWorkerGoesOn)
{
	StartServer();
	auto client = Connect();
	int fd = Inject(113, 0x046d, 0xc52b, 1);
	std::atomic<int> reset{1};
	HoldOperations(fd, 113, &reset);
	std::thread removal([] { DeviceManager_unmanage(113); });
	bool marked = kmusbtest::WaitUntil([] { return QueuedOperations(113) == 1; });
	const uint32_t words[5] = {};
	EXPECT_TRUE(client->Send(25, {}, 113, words));
	// Two entries: the end marker and, behind it, the bind's reset. That order is what the test
	// needs, so the gate stays shut until it is reached.
	bool behind = kmusbtest::WaitUntil([] { return QueuedOperations(113) == 2; });
	m_bus.Release(fd, "reset");
	removal.join();
	// Checked after the gate is open and the thread joined, so a failure here leaves nothing
	// running.
	ASSERT_TRUE(marked);
	ASSERT_TRUE(behind);
	ClientMessage result;
	ASSERT_TRUE(client->ReceiveType(39, result));
	EXPECT_EQ(static_cast<int32_t>(result.U32(0)), BIND_ERROR);
	EXPECT_TRUE(m_log.Contains("Warning, device being removed with ops outstanding"));
	EXPECT_TRUE(m_log.WaitFor("Error -19 resetting device "));

	// A second device gets its bind through the same worker; if the worker were still stuck on the
	// first, no answer would come.
	Inject(27, 0x045e, 0x028e, 1);
	ASSERT_TRUE(client->Send(25, {}, 27, words));
	ASSERT_TRUE(client->ReceiveType(39, result));
	EXPECT_EQ(result.address, 27u);
	EXPECT_EQ(static_cast<int32_t>(result.U32(0)), BIND_OK) << m_log.Dump();
}

// The connection goes while the bind worker waits for the device's reset: the finished bind
// binds to nobody, it hands the device back.
TEST_F(KmusbDevices, BindFinishingAfterItsConnectionWentHandsTheDeviceBack)
{
	StartServer();
	auto client = Connect();
	Hello(*client, "leaving");
	uint16_t id = ConnectionOf("leaving");
	ASSERT_NE(id, 0);
	int fd = Inject(113, 0x046d, 0xc52b, 1);
	// Held before the bind is sent, so the bind worker is certain to be waiting when the
	// connection is removed.
	m_bus.Hold(fd, "reset");
	ASSERT_TRUE(client->Send(25, {}, 113));
	bool held = m_bus.WaitHeld(fd, "reset");
	TCPServer_removeConnection(id, "test");
	// Cleared while the reset is still held, so a release found later belongs to handing the
	// device back.
	m_bus.ClearCalls(fd);
	m_bus.Release(fd, "reset");
	// The gate is opened first, so a failed check does not leave a thread waiting at it.
	ASSERT_TRUE(held);
	// State and bus calls are settled once the protocol is idle; before that the worker may be
	// halfway through.
	Protocol_waitIdle();
	EXPECT_FALSE(DeviceManager_isBound(113));
	uint8_t state = 0;
	DeviceManager_withDevice(113, [&state](UsbDevice &d) { state = d.state; });
	EXPECT_EQ(state, DEVICE_STATE_MANAGED);
	EXPECT_TRUE(m_log.Contains("went away while device 113 was being bound"));
	std::vector<std::string> calls = m_bus.Calls(fd);
	EXPECT_NE(std::find(calls.begin(), calls.end(), "release 0"), calls.end());
	EXPECT_EQ(kmusbtest::ReadFile(m_root.File("sys/bus/usb/drivers/usb/bind")), "1-1.3");
}

TEST_F(KmusbDevices, NicknameChangesBeyondTheWorkerLimitWaitOnTheirConnection)
{
	// The hook holds every change until the gate file exists.
	std::string gate = m_root.File("gate");
	m_root.Write("hold", "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do sleep 0.02; done\n");
	chmod(m_root.File("hold").c_str(), 0755);
	// The fifth change runs its hook on the receive thread, which reads nothing from the client
	// until the gate opens, so the ping timeout is set high.
	StartServer("PingTimeout=600\nonChangeNickname=" + m_root.File("hold") + "\n");
	auto client = Connect();
	const int kChanges = 5; // four on workers, the fifth on the receive thread
	for (int i = 0; i < kChanges; ++i)
		ASSERT_TRUE(client->Send(42, NicknamePayload(0x1000 + i, 1, 10 + i, "N" + std::to_string(i))));
	EXPECT_TRUE(m_log.WaitFor("Warning, 4 renames and nickname changes already running"));
	m_root.Write("gate", "");
	// The barrier returns once the receive thread has finished the fifth change. The four on
	// workers can still be saving, which the next call waits for.
	Barrier(*client);
	Protocol_waitWorkers();
	// None is lost, and the limit was met once.
	std::string saved = Setting("DeviceNicknames");
	for (int i = 0; i < kChanges; ++i)
		EXPECT_NE(saved.find("N" + std::to_string(i) + ","), std::string::npos) << saved;
	EXPECT_EQ(m_log.CountOf("already running"), 1u);
}

TEST_F(KmusbDevices, NicknameListHoldsNoMoreThanTheSettingKeeps)
{
	StartServer();
	auto client = Connect();
	const std::string name(63, 'n');
	// An entry is 63 for the name and 14 for ",1000,2000,100", so 77, plus a comma between
	// entries. 52 entries take 52 * 78 - 1 = 4055 characters, while 53 would take 4133.
	const int kChanges = 60; // 52 of these fit 4095 characters
	for (int i = 0; i < kChanges; ++i)
		ASSERT_TRUE(client->Send(42, NicknamePayload(0x1000 + i, 0x2000, 100 + i, name)));
	Barrier(*client);
	Protocol_waitWorkers();
	EXPECT_TRUE(m_log.Contains("Error, device nicknames do not fit the setting"));
	std::string saved = Setting("DeviceNicknames");
	EXPECT_LT(saved.size(), 4096u);
	size_t inSetting = 0;
	// Moving on by one character still counts an entry once, because the rest of the name is too
	// short to match again.
	for (size_t at = saved.find(name); at != std::string::npos; at = saved.find(name, at + 1))
		++inSetting;
	size_t inMemory = 0;
	for (int i = 0; i < kChanges; ++i)
	{
		char nickname[64] = "";
		Protocol_getNickname(100 + i, 0x1000 + i, 0x2000, "", nickname);
		inMemory += nickname[0] != 0;
	}
	EXPECT_EQ(inSetting, 52u);
	// A change that does not fit must not live on in memory, or it would vanish at the next start.
	// Which ones fit depends on the order of the workers, so counts are compared, not names.
	EXPECT_EQ(inMemory, inSetting);
}
} // namespace
