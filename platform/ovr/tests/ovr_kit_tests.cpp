// The latency-tester kit stand-in: enumeration, message delivery on the device thread,
// detaching, the test ticks and the control FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ovr/ovr_control.h"
#include "platform/ovr/ovrkit.h"
#include "testing/fakedevice.h"

namespace {

// Drives the kit through its public classes and the OVRControl_ calls, then checks the outcome
// through the control's state, its text log and a recording handler. The control's state outlives
// a single test, so the fixture resets it before and after each one. Messages are posted from the
// test's thread but handled on the kit's device thread, so a test waits for idle, or polls, before
// it reads what arrived.
std::vector<std::string> KitLog()
{
	std::vector<std::string> lines;
	char sz[256];
	for (int i = 0; OVRControl_GetLine(i, sz, sizeof(sz)) >= 0; ++i)
		lines.push_back(sz);
	return lines;
}

// Compares whole lines against a fresh copy of the log, so the expected text must match in every
// space and digit.
bool BLogHas(const std::string &line)
{
	for (const std::string &s : KitLog())
		if (s == line)
			return true;
	return false;
}

// OnMessage runs on the device thread while the test thread calls Received, so both take m_Mutex,
// and Received returns a copy that later messages cannot change.
class CRecordingHandler : public OVR::MessageHandler
{
public:
	void OnMessage(const OVR::Message &msg) override
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		uint16_t uElapsed = 0;
		// Only the colour-detected message has an Elapsed field, so the type is checked before the
		// downcast; other messages are recorded with 0.
		if (msg.Type == OVR::Message_LatencyTestColorDetected)
			uElapsed = static_cast<const OVR::MessageLatencyTestColorDetected &>(msg).Elapsed;
		m_Received.push_back({int(msg.Type), uElapsed});
		// Sticky: one message on a wrong thread leaves it false for the rest of the handler's
		// life.
		m_bAllOnDeviceThread = m_bAllOnDeviceThread && OVRControl_IsDeviceThread();
	}
	std::vector<std::pair<int, uint16_t>> Received()
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		return m_Received;
	}
	std::mutex m_Mutex;
	std::vector<std::pair<int, uint16_t>> m_Received;
	bool m_bAllOnDeviceThread = true;
};

class OVRKitTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The variables must go before the reset, which reads them; a value left in the shell
		// could otherwise plug in a tester.
		unsetenv("PONTIS_OVR_TESTER");
		unsetenv("PONTIS_OVR_CONTROL");
		unsetenv("PONTIS_OVR_LOG");
		OVRControl_Reset();
	}
	void TearDown() override { OVRControl_Reset(); }
};

TEST_F(OVRKitTest, ManagerNeedsTheSystemAndEnumerationFollowsThePresentTester)
{
	{
		OVR::Ptr<OVR::DeviceManager> pManager;
		pManager = OVR::DeviceManager::Create();
		EXPECT_FALSE(pManager) << "no manager before the kit is started";
	}

	OVR::System system(OVR::Log::ConfigureDefaultLog(512), OVR::Allocator::GetDefault());
	OVRControlState state;
	OVRControl_GetState(&state);
	EXPECT_TRUE(state.bSystemStarted);
	EXPECT_EQ(512u, state.uLogMask);

	// Declared after system, so it is released before the kit stops, even when an ASSERT leaves
	// the test early.
	OVR::Ptr<OVR::DeviceManager> pManager;
	pManager = OVR::DeviceManager::Create();
	ASSERT_TRUE(pManager);
	EXPECT_FALSE(pManager->EnumerateDevices<OVR::LatencyTestDevice>(true)) << "no tester by default";

	OVRControl_SetTesterPresent(1);
	// Presence is read when the enumerator is made, so a new one is needed after the tester is
	// plugged in.
	auto enumerator = pManager->EnumerateDevices<OVR::LatencyTestDevice>(true);
	ASSERT_TRUE(enumerator);
	OVR::Ptr<OVR::LatencyTestDevice> pDevice;
	pDevice = enumerator.CreateDevice();
	ASSERT_TRUE(pDevice);
	// Clear only makes the enumerator stand on nothing; pDevice keeps its own reference and still
	// takes commands below.
	enumerator.Clear();
	EXPECT_FALSE(enumerator);
	EXPECT_EQ(nullptr, enumerator.CreateDevice());

	EXPECT_TRUE(pDevice->SetConfiguration(OVR::LatencyTestConfiguration(OVR::Color(128, 255, 255, 255), false), true));
	EXPECT_TRUE(pDevice->SetDisplay(OVR::LatencyTestDisplay(2, 0x40400040), false));
	EXPECT_TRUE(BLogHas("SetConfiguration(128 255 255 255, 0, wait)"));
	EXPECT_TRUE(BLogHas("SetDisplay(2, 0x40400040, nowait)"));

	OVRControl_GetState(&state);
	EXPECT_EQ(1, state.nManagers);
	EXPECT_TRUE(state.bDeviceOpen);
	pDevice.Clear();
	pManager.Clear();
	OVRControl_GetState(&state);
	EXPECT_EQ(0, state.nManagers);
	EXPECT_FALSE(state.bDeviceOpen);
}

TEST_F(OVRKitTest, MessagesReachTheHandlerInOrderOnTheDeviceThreadUntilDetached)
{
	OVR::System system(OVR::Log::ConfigureDefaultLog(512));
	OVRControl_SetTesterPresent(1);
	OVR::Ptr<OVR::DeviceManager> pManager;
	pManager = OVR::DeviceManager::Create();
	ASSERT_TRUE(pManager);
	auto enumerator = pManager->EnumerateDevices<OVR::LatencyTestDevice>(true);
	OVR::Ptr<OVR::LatencyTestDevice> pDevice;
	pDevice = enumerator.CreateDevice();
	ASSERT_TRUE(pDevice);

	OVRControl_PressButton(); // no handler yet: dropped
	// Without this wait the button message could still be queued when the handler is attached, and
	// would then be delivered instead of dropped.
	ASSERT_EQ(1, OVRControl_WaitIdle(10000));

	CRecordingHandler handler;
	pDevice->SetMessageHandler(&handler);
	OVRControl_PressButton();
	OVRControl_TestStarted();
	OVRControl_ColorDetected(4321);
	ASSERT_EQ(1, OVRControl_WaitIdle(10000));
	const std::vector<std::pair<int, uint16_t>> expected = {{1027, 0}, {1026, 0}, {1025, 4321}};
	EXPECT_EQ(expected, handler.Received());
	EXPECT_TRUE(handler.m_bAllOnDeviceThread);
	EXPECT_FALSE(OVRControl_IsDeviceThread());

	// The handler is a local declared after pDevice and so is destroyed first; detaching keeps the
	// device from calling a dead object.
	pDevice->SetMessageHandler(nullptr);
	OVRControl_ColorDetected(1);
	ASSERT_EQ(1, OVRControl_WaitIdle(10000));
	EXPECT_EQ(3u, handler.Received().size());

	// Two drops are expected: the button pressed before the handler was attached and the colour
	// detected after it was detached.
	int nDropped = 0;
	for (const std::string &s : KitLog())
		nDropped += s == "message 1027 dropped" || s == "message 1025 dropped";
	EXPECT_EQ(2, nDropped);
}

TEST_F(OVRKitTest, TestTicksReplaceTheClockUntilReset)
{
	OVRControl_SetTicksMs(0xFFFFFF00u);
	EXPECT_EQ(0xFFFFFF00u, OVR::Timer::GetTicksMs());
	// 0xFFFFFF00 + 0x200 is 0x100000100, of which 32 bits keep 0x100.
	OVRControl_AdvanceTicksMs(0x200);
	EXPECT_EQ(0x100u, OVR::Timer::GetTicksMs()) << "the tick count wraps at 2^32";
	OVRControl_Reset();
	const uint32_t uReal = OVR::Timer::GetTicksMs();
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_NE(uReal, OVR::Timer::GetTicksMs()) << "the real clock moves";
}

TEST_F(OVRKitTest, ControlFifoAndEnvironmentDriveARunByHand)
{
	const std::string dir = MakeTempDir("ovrkit");
	ASSERT_FALSE(dir.empty());
	const std::string fifo = dir + "/control", log = dir + "/kit.log";
	setenv("PONTIS_OVR_TESTER", "1", 1);
	setenv("PONTIS_OVR_CONTROL", fifo.c_str(), 1);
	setenv("PONTIS_OVR_LOG", log.c_str(), 1);
	// Runs after the setenv calls because the reset is what picks the variables up.
	OVRControl_Reset();

	{
		OVR::System system;
		OVR::Ptr<OVR::DeviceManager> pManager;
		pManager = OVR::DeviceManager::Create();
		auto enumerator = pManager->EnumerateDevices<OVR::LatencyTestDevice>(true);
		ASSERT_TRUE(enumerator) << "PONTIS_OVR_TESTER=1 plugs a tester in";
		OVR::Ptr<OVR::LatencyTestDevice> pDevice;
		pDevice = enumerator.CreateDevice();
		CRecordingHandler handler;
		pDevice->SetMessageHandler(&handler);

		// Opening a FIFO for writing blocks until a reader has it open, so this also waits for the
		// kit's side.
		int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		// The comment line and the unknown word must produce no message, which leaves two to wait
		// for.
		const std::string commands = "# comment\nbutton\nbogus\ndetected 77\n";
		ASSERT_EQ(ssize_t(commands.size()), write(fd, commands.data(), commands.size()));
		close(fd);

		// The FIFO is read by the device thread: wait for what must arrive.
		for (int i = 0; i < 1000 && handler.Received().size() < 2; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		const std::vector<std::pair<int, uint16_t>> expected = {{1027, 0}, {1025, 77}};
		EXPECT_EQ(expected, handler.Received());
		pDevice->SetMessageHandler(nullptr);
	}

	// Read only after the block above has closed, since the "~System" line is written when the kit
	// stops.
	std::string text;
	FILE *pFile = fopen(log.c_str(), "r");
	ASSERT_NE(nullptr, pFile);
	char sz[256];
	while (fgets(sz, sizeof(sz), pFile))
		text += sz;
	fclose(pFile);
	EXPECT_NE(std::string::npos, text.find("message 1025 delivered\n"));
	EXPECT_NE(std::string::npos, text.find("~System\n"));

	unsetenv("PONTIS_OVR_TESTER");
	unsetenv("PONTIS_OVR_CONTROL");
	unsetenv("PONTIS_OVR_LOG");
	// With the variables already gone, this reset cannot pick up paths inside the directory
	// removed next.
	OVRControl_Reset();
	RemoveTree(dir);
}

} // namespace
