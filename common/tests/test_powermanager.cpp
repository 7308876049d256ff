#include "common/powermanager.h"
#include "testing/fakedevice.h"
#include "testing/privatebus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Generous: the machine may be loaded; every wait ends as soon as its condition holds.
constexpr int k_nWaitMS = 30000;

class CRecordingDelegate : public IPowerManagerDelegate
{
public:
	void UpdateSuspendCountdown(int nCount) override { m_events.push_back("update " + std::to_string(nCount)); }
	void CancelSuspendCountdown() override { m_events.push_back("cancel"); }
	std::vector<std::string> m_events;
};

class PowerManagerTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(m_bus.BStart()); }
	void TearDown() override
	{
		m_fake.Stop();
		m_bus.Stop();
	}

	bool BStartFake()
	{
		return m_fake.BStart({"/usr/bin/python3", FakePowerManagerScript()}) && m_fake.BWaitForLine("ready", k_nWaitMS);
	}

	// Runs the client's message pump until the condition holds.
	static bool BPumpUntil(CPowerManager &pm, const std::function<bool()> &fnDone)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_nWaitMS);
		while (std::chrono::steady_clock::now() < deadline)
		{
			pm.ProcessMessages();
			if (fnDone())
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
		return false;
	}

	// Pumps the client until the fake reports a line beginning with the text.
	bool BPumpUntilFakeSays(CPowerManager &pm, const std::string &prefix, std::string *pLine = nullptr)
	{
		return BPumpUntil(pm, [&] {
			std::string line;
			while (m_fake.BReadLine(&line, 0))
			{
				if (line.rfind(prefix, 0) == 0)
				{
					if (pLine)
						*pLine = line;
					return true;
				}
			}
			return false;
		});
	}

	bool BCommand(CPowerManager &pm, const std::string &command)
	{
		return m_fake.BWriteLine(command) && BPumpUntilFakeSays(pm, "done " + command);
	}

	CPrivateSystemBus m_bus;
	CPipedChild m_fake;
};
} // namespace

TEST_F(PowerManagerTest, MethodCallsReachTheServiceAndSignalsTheDelegate)
{
	ASSERT_TRUE(BStartFake());
	CRecordingDelegate delegate;
	CPowerManager pm(&delegate);
	ASSERT_TRUE(pm.BCanSleep());

	pm.SetActivity(k_EPowerManagerActivityActive);
	pm.Sleep();
	pm.ReloadTimeouts();
	std::string line;
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call ", &line));
	EXPECT_EQ(line.rfind("call SetActivity 1 :", 0), 0u) << line;
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call ", &line));
	EXPECT_EQ(line.rfind("call Sleep :", 0), 0u) << line;
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call ", &line));
	EXPECT_EQ(line.rfind("call ReloadTimeouts :", 0), 0u) << line;

	ASSERT_TRUE(BCommand(pm, "update 42"));
	ASSERT_TRUE(BPumpUntil(pm, [&] { return delegate.m_events.size() == 1; }));
	ASSERT_TRUE(BCommand(pm, "cancel"));
	ASSERT_TRUE(BPumpUntil(pm, [&] { return delegate.m_events.size() == 2; }));
	EXPECT_EQ(delegate.m_events, (std::vector<std::string>{"update 42", "cancel"}));

	// Consumed without effect: a string where the count belongs, a signal of another
	// interface, a method call addressed to the client. The closing cancel comes after
	// all three from the same sender, so once it is seen they were handled.
	ASSERT_TRUE(BCommand(pm, "update-string 7"));
	ASSERT_TRUE(BCommand(pm, "other-interface"));
	ASSERT_TRUE(BCommand(pm, "call-client"));
	ASSERT_TRUE(BCommand(pm, "cancel"));
	ASSERT_TRUE(BPumpUntil(pm, [&] { return delegate.m_events.size() >= 3; }));
	EXPECT_EQ(delegate.m_events, (std::vector<std::string>{"update 42", "cancel", "cancel"}));
}

TEST_F(PowerManagerTest, SignalsFromOtherConnectionsAreIgnored)
{
	CRecordingDelegate delegate;
	CPowerManager pm(&delegate);
	ASSERT_TRUE(pm.BCanSleep());
	// The service starts after the client: its owner becomes known from the bus's notice.
	ASSERT_TRUE(BStartFake());
	pm.SetActivity(k_EPowerManagerActivityNone);
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call SetActivity 0 "));

	// The other connection broadcasts the signal and also addresses both signals to the
	// client directly; the bus has routed all of them before the service's own cancel.
	ASSERT_TRUE(BCommand(pm, "foreign-update 7"));
	ASSERT_TRUE(BCommand(pm, "cancel"));
	ASSERT_TRUE(BPumpUntil(pm, [&] { return !delegate.m_events.empty(); }));
	EXPECT_EQ(delegate.m_events, (std::vector<std::string>{"cancel"}));
}

TEST_F(PowerManagerTest, SurvivesTheBusGoingAwayAndReconnects)
{
	ASSERT_TRUE(BStartFake());
	CRecordingDelegate delegate;
	CPowerManager pm(&delegate);
	pm.SetActivity(k_EPowerManagerActivityActive);
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call SetActivity 1 "));

	CStdoutCapture out;
	m_fake.Stop();
	m_bus.Stop();
	ASSERT_TRUE(BPumpUntil(pm, [&] { return !pm.BCanSleep(); }));
	// Every call retries, but the failure is printed once.
	for (int i = 0; i < 50; ++i)
		pm.ProcessMessages();
	EXPECT_EQ(out.Count("dbus_bus_get() failed"), 1) << out.Text();
	pm.Sleep();
	EXPECT_EQ(out.Count("dbus_connection_send() failed\n"), 1);

	ASSERT_TRUE(m_bus.BStart());
	ASSERT_TRUE(BPumpUntil(pm, [&] { return pm.BCanSleep(); }));
	ASSERT_TRUE(BStartFake());
	pm.SetActivity(k_EPowerManagerActivityNone);
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call SetActivity 0 "));
	ASSERT_TRUE(BCommand(pm, "update 5"));
	ASSERT_TRUE(BPumpUntil(pm, [&] { return !delegate.m_events.empty(); }));
	EXPECT_EQ(delegate.m_events, (std::vector<std::string>{"update 5"}));
}

TEST_F(PowerManagerTest, ConnectsOnceTheBusAppears)
{
	m_bus.Stop();
	CStdoutCapture out;
	CPowerManager pm(nullptr);
	EXPECT_FALSE(pm.BCanSleep());
	pm.Sleep();
	EXPECT_EQ(out.Count("dbus_connection_send() failed\n"), 1);

	ASSERT_TRUE(m_bus.BStart());
	ASSERT_TRUE(BPumpUntil(pm, [&] { return pm.BCanSleep(); }));

	// Without a delegate the signals are drained and nothing is called.
	ASSERT_TRUE(BStartFake());
	pm.ReloadTimeouts();
	ASSERT_TRUE(BPumpUntilFakeSays(pm, "call ReloadTimeouts "));
	ASSERT_TRUE(BCommand(pm, "update 3"));
	ASSERT_TRUE(BCommand(pm, "cancel"));
	for (int i = 0; i < 10; ++i)
		pm.ProcessMessages();
}
