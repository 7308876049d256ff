// The remote-HID service with network processing on the transport's thread: the host's
// requests reach the player there, while the main thread runs the device list and the
// report pass. A pad is unplugged while the host writes to it and opens and closes other
// devices; the service must keep its devices consistent across both threads.
#include "common/korvamessages_hiddevices.pb.h"
#include "common/tests/fakehidos.h"
#include "streaming/client/castviewplayer.h"
#include "streaming/client/tests/sessiontest.h"
#include "testing/fakeplayersession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace
{
// The stand-in system under the hidraw backend, with nodes that can be unplugged: reads of
// an unplugged node fail as the kernel's do, and it leaves the device tree. Like the
// kernel it takes calls from any thread: the service calls devices from both, and only
// the device list under its HID mutex.
class CUnpluggableHidOS final : public IHidOS
{
	template <typename TFn> auto Locked(TFn fn)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return fn();
	}

public:
	CUnpluggableHidOS() { HidOS_Set(this); }
	~CUnpluggableHidOS() override { HidOS_Set(nullptr); }

	FakeHidNode_t *PlugIn(int n, const std::string &uevent)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		FakeHidNode_t *pNode = m_OS.AddHidraw(n, uevent);
		++m_OS.m_nPendingEvents;
		return pNode;
	}
	void Unplug(FakeHidNode_t *pNode)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_setGone.insert(pNode);
		pNode->m_devnode.clear();
		for (FakeHidNode_t *p = pNode; p; p = p->m_pParent)
		{
			p->m_subsystem = "gone";
			p->m_syspath = "/gone/" + std::to_string(m_setGone.size()) + p->m_syspath;
		}
		++m_OS.m_nPendingEvents;
	}
	size_t OpenCount() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_OS.m_mapOpen.size();
	}
	int Writes() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_nWrites;
	}

	void *NewContext() override { return Locked([&] { return m_OS.NewContext(); }); }
	void FreeContext(void *p) override { Locked([&] { m_OS.FreeContext(p); }); }
	std::vector<std::string> ListSubsystem(void *p, const char *psz) override
	{
		return Locked([&] { return m_OS.ListSubsystem(p, psz); });
	}
	void *DeviceFromSyspath(void *p, const char *psz) override
	{
		return Locked([&] { return m_OS.DeviceFromSyspath(p, psz); });
	}
	void *DeviceFromCharDevnum(void *p, dev_t devnum) override
	{
		return Locked([&] { return m_OS.DeviceFromCharDevnum(p, devnum); });
	}
	void *ParentWithSubsystem(void *p, const char *pszSubsystem, const char *pszDevtype) override
	{
		return Locked([&] { return m_OS.ParentWithSubsystem(p, pszSubsystem, pszDevtype); });
	}
	const char *Devnode(void *p) override { return Locked([&] { return m_OS.Devnode(p); }); }
	const char *SysAttr(void *p, const char *psz) override { return Locked([&] { return m_OS.SysAttr(p, psz); }); }
	void ReleaseDevice(void *p) override { Locked([&] { m_OS.ReleaseDevice(p); }); }
	void *NewMonitor(void *p) override { return Locked([&] { return m_OS.NewMonitor(p); }); }
	int MonitorFD(void *p) override { return Locked([&] { return m_OS.MonitorFD(p); }); }
	bool BMonitorReceive(void *p) override { return Locked([&] { return m_OS.BMonitorReceive(p); }); }
	void FreeMonitor(void *p) override { Locked([&] { m_OS.FreeMonitor(p); }); }
	int Access(const char *psz, int nMode) override { return Locked([&] { return m_OS.Access(psz, nMode); }); }
	int Open(const char *psz, int nFlags) override { return Locked([&] { return m_OS.Open(psz, nFlags); }); }
	int Close(int fd) override { return Locked([&] { return m_OS.Close(fd); }); }
	ssize_t Read(int fd, void *pBuf, size_t cub) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		if (BGone(fd))
		{
			errno = ENODEV;
			return -1;
		}
		return m_OS.Read(fd, pBuf, cub);
	}
	ssize_t Write(int fd, const void *, size_t cub) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		if (BGone(fd))
		{
			errno = ENODEV;
			return -1;
		}
		++m_nWrites;
		return ssize_t(cub);
	}
	int Poll(struct pollfd *pFDs, nfds_t nFDs, int nTimeoutMS) override
	{
		std::lock_guard<std::mutex> lock(m_lock);
		if (BGone(pFDs[0].fd))
		{
			pFDs[0].revents = POLLERR;
			return 1;
		}
		return m_OS.Poll(pFDs, nFDs, nTimeoutMS);
	}
	int Ioctl(int fd, unsigned long ulRequest, void *pArg) override
	{
		return Locked([&] { return m_OS.Ioctl(fd, ulRequest, pArg); });
	}
	int Fstat(int fd, struct stat *pStat) override { return Locked([&] { return m_OS.Fstat(fd, pStat); }); }
	int Uname(struct utsname *pName) override { return Locked([&] { return m_OS.Uname(pName); }); }
	double FloatTime() override { return Locked([&] { return m_OS.FloatTime(); }); }

private:
	// With m_lock held.
	bool BGone(int fd) const
	{
		auto it = m_OS.m_mapOpen.find(fd);
		return it != m_OS.m_mapOpen.end() && m_setGone.count(it->second) != 0;
	}

	mutable std::mutex m_lock;
	CFakeHidOS m_OS;
	std::set<const FakeHidNode_t *> m_setGone;
	int m_nWrites = 0;
};

// The player whose remote-HID service is under test, on the real session.
class CHIDPlayerProbe : public CStreamPlayer
{
public:
	using CStreamPlayer::CStreamPlayer;
	using CStreamPlayer::UpdateHIDDeviceInfo;
	using CStreamPlayer::UpdateHIDDeviceReports;
	using CStreamPlayer::m_HIDReportMutex;
	using CStreamPlayer::m_mapHIDDeviceInfo;
	using CStreamPlayer::m_mapHIDDevices;
	using CStreamPlayer::m_vecHIDReportGenerators;
};

// What the player asks of its session, answered by the real one.
class CSessionOnClient : public CRecordingPlayerSession
{
public:
	explicit CSessionOnClient(CStreamClient *pClient) : m_pClient(pClient) {}
	bool IsStreaming() const override { return m_pClient->IsStreaming(); }
	void SendRemoteHIDMessage(const CHIDMessageFromRemote &message) override { m_pClient->SendRemoteHIDMessage(message); }

private:
	CStreamClient *m_pClient;
};

// The session's player: the host's remote-HID requests go on to the service.
class CHIDForwardingPlayer : public CRecordingStreamPlayer
{
public:
	using CRecordingStreamPlayer::CRecordingStreamPlayer;
	void OnRemoteHIDMessage(const CHIDMessageToRemote *pMessage) override
	{
		if (CStreamPlayer *pPlayer = m_pHIDPlayer.load())
			pPlayer->OnRemoteHIDMessage(pMessage);
	}
	std::atomic<CStreamPlayer *> m_pHIDPlayer{nullptr};
};

const char k_szPadEvent[] = "HID_ID=0005:0000054C:000005C4\nHID_NAME=Pad\nHID_UNIQ=\n";

class CRemoteHIDThreadTest : public CSessionTest
{
protected:
	void SetUp() override
	{
		char szTemplate[] = "/tmp/pontis-remotehid-XXXXXX";
		const char *pszRoot = mkdtemp(szTemplate);
		ASSERT_NE(pszRoot, nullptr);
		m_sRoot = pszRoot;
		std::filesystem::create_directories(m_sRoot + "/mnt/config/system");
		setenv("PONTIS_ROOT", m_sRoot.c_str(), 1);
		setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + m_sRoot + "/no-bus").c_str(), 1);
		m_bThreaded = true;
		CSessionTest::SetUp();
		m_pOS = std::make_unique<CUnpluggableHidOS>();
		m_pForwarder = new CHIDForwardingPlayer(m_pClient.get());
		m_pPlayer.reset(m_pForwarder);
		m_pSession = std::make_unique<CSessionOnClient>(m_pClient.get());
		m_pHIDPlayer = std::make_unique<CHIDPlayerProbe>(m_pSession.get());
		m_pForwarder->m_pHIDPlayer.store(m_pHIDPlayer.get());
	}

	void TearDown() override
	{
		// Callbacks run under the network lock: once it was had, none is still inside the
		// service.
		m_pForwarder->m_pHIDPlayer.store(nullptr);
		StreamLockNetworkProcessing();
		StreamUnlockNetworkProcessing();
		m_pHIDPlayer.reset();
		m_pSession.reset();
		m_pOS.reset();
		CSessionTest::TearDown();
		std::error_code ec;
		std::filesystem::remove_all(m_sRoot, ec);
	}

	// One turn of the program's loop, with the player's periodic remote-HID work.
	void HIDTurn()
	{
		Turn();
		m_pHIDPlayer->UpdateHIDDeviceInfo();
		m_pHIDPlayer->UpdateHIDDeviceReports();
		ReadHost();
	}
	template <typename TPred> bool RunHIDUntil(TPred pred)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
		while (!pred())
		{
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			HIDTurn();
		}
		return true;
	}

	// Changes to the stand-in system, made as the service would see them.
	template <typename TFn> void WithDevicesLocked(TFn fn)
	{
		m_pHIDPlayer->m_HIDReportMutex.Lock();
		fn();
		m_pHIDPlayer->m_HIDReportMutex.Unlock();
	}

	// The host's side.
	void HostSend(CHIDMessageToRemote msg)
	{
		CRemoteHIDMsg wrapper;
		wrapper.set_data(msg.SerializeAsString());
		ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlRemoteHID, wrapper));
	}
	uint32 HostOpen(const char *pszPath)
	{
		CHIDMessageToRemote msg;
		msg.set_request_id(++m_unRequestID);
		msg.mutable_device_open()->mutable_info()->set_path(pszPath);
		m_setOpenRequests.insert(m_unRequestID);
		HostSend(msg);
		return m_unRequestID;
	}
	void HostWrite(uint32 unDevice, uint8 unByte)
	{
		CHIDMessageToRemote msg;
		msg.mutable_device_write()->set_device(unDevice);
		msg.mutable_device_write()->set_data(std::string(8, char(unByte)));
		HostSend(msg);
	}
	void HostClose(uint32 unDevice)
	{
		CHIDMessageToRemote msg;
		msg.mutable_device_close()->set_device(unDevice);
		HostSend(msg);
	}
	void HostStartReports(uint32 unDevice)
	{
		CHIDMessageToRemote msg;
		msg.mutable_device_start_input_reports()->set_device(unDevice);
		msg.mutable_device_start_input_reports()->set_length(16);
		HostSend(msg);
	}

	// What the host has received from the service, read as it arrives.
	void ReadHost()
	{
		const std::vector<TestHostMessage_t> received = m_pHost->ControlMessages(k_EStreamControlRemoteHID);
		for (; m_cRead < received.size(); ++m_cRead)
		{
			CRemoteHIDMsg wrapper;
			CHIDMessageFromRemote msg;
			ASSERT_TRUE(wrapper.ParseFromString(received[m_cRead].m_Body));
			ASSERT_TRUE(msg.ParseFromString(wrapper.data()));
			if (msg.has_response())
				m_mapResponses[msg.response().request_id()] = msg.response().result();
			if (msg.has_close_device())
				++m_mapClosed[msg.close_device().device()];
			if (msg.has_update_device_list())
			{
				m_bPadListed = false;
				for (const CHIDDeviceInfo &info : msg.update_device_list().devices())
					m_bPadListed = m_bPadListed || info.path() == "/dev/hidraw0";
			}
		}
	}
	bool BAnswered(uint32 unRequestID) const { return m_mapResponses.count(unRequestID) != 0; }

	std::string m_sRoot;
	std::unique_ptr<CUnpluggableHidOS> m_pOS;
	CHIDForwardingPlayer *m_pForwarder = nullptr;
	std::unique_ptr<CSessionOnClient> m_pSession;
	std::unique_ptr<CHIDPlayerProbe> m_pHIDPlayer;
	uint32 m_unRequestID = 0;
	std::set<uint32> m_setOpenRequests;
	size_t m_cRead = 0;
	std::map<uint32, int32> m_mapResponses;
	std::map<uint32, int> m_mapClosed;
	bool m_bPadListed = false;
};
} // namespace

TEST_F(CRemoteHIDThreadTest, PadUnpluggedWhileTheHostWritesAndOpensOthers)
{
	CUnpluggableHidOS &os = *m_pOS;
	WithDevicesLocked([&] {
		for (int n = 1; n <= 3; ++n)
			os.PlugIn(n, "HID_ID=0005:0000046D:0000C29" + std::to_string(n) + "\nHID_NAME=Wheel\nHID_UNIQ=\n");
	});
	TestHostScript_t script;
	script.m_bSupportsRemoteHID = true;
	ASSERT_TRUE(ConnectToStreaming(script));

	constexpr int k_nCycles = 12;
	constexpr int k_nWrites = 40;
	const char *rgpszOthers[] = {"/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"};
	std::vector<uint32> vecPadIDs;
	// Open requests for the others whose answer is awaited, to close what they open.
	std::vector<uint32> vecPendingOpens;
	auto closeOpenedOthers = [&] {
		for (size_t i = 0; i < vecPendingOpens.size();)
		{
			auto it = m_mapResponses.find(vecPendingOpens[i]);
			if (it == m_mapResponses.end())
			{
				++i;
				continue;
			}
			if (it->second > 0)
				HostClose(uint32(it->second));
			vecPendingOpens.erase(vecPendingOpens.begin() + long(i));
		}
	};

	for (int nCycle = 0; nCycle < k_nCycles; ++nCycle)
	{
		SCOPED_TRACE(nCycle);
		FakeHidNode_t *pPad = nullptr;
		WithDevicesLocked([&] { pPad = os.PlugIn(0, k_szPadEvent); });
		ASSERT_TRUE(RunHIDUntil([&] { return m_bPadListed; }));
		const uint32 unOpen = HostOpen("/dev/hidraw0");
		ASSERT_TRUE(RunHIDUntil([&] { return BAnswered(unOpen); }));
		const int32 nPad = m_mapResponses[unOpen];
		ASSERT_GT(nPad, 0);
		const uint32 unPad = uint32(nPad);
		HostStartReports(unPad);

		// Writes to the pad, and opens and closes of the others, while the main thread runs
		// its passes; halfway the pad goes, and its read fails in a report pass.
		for (int i = 0; i < k_nWrites; ++i)
		{
			HostWrite(unPad, uint8(i));
			if (i % 4 == 0)
				vecPendingOpens.push_back(HostOpen(rgpszOthers[(nCycle + i / 4) % 3]));
			if (i == k_nWrites / 2)
				WithDevicesLocked([&] { os.Unplug(pPad); });
			if (i % 2 == 0)
				HIDTurn();
			closeOpenedOthers();
		}
		ASSERT_TRUE(RunHIDUntil([&] { return m_mapClosed.count(unPad) != 0 && !m_bPadListed; }));
		vecPadIDs.push_back(unPad);
	}
	ASSERT_TRUE(RunHIDUntil([&] {
		closeOpenedOthers();
		return vecPendingOpens.empty();
	}));

	// Every request answered; each pad closed once, and never handed out again.
	for (uint32 unRequest : m_setOpenRequests)
		EXPECT_TRUE(BAnswered(unRequest)) << "request " << unRequest;
	for (size_t i = 0; i < vecPadIDs.size(); ++i)
	{
		EXPECT_EQ(m_mapClosed[vecPadIDs[i]], 1) << "pad " << vecPadIDs[i];
		if (i > 0)
		{
			EXPECT_GT(vecPadIDs[i], vecPadIDs[i - 1]);
		}
	}
	// The host's closes have all gone through once the service answers a later request.
	const uint32 unLast = HostOpen("/dev/hidraw9");
	ASSERT_TRUE(RunHIDUntil([&] { return BAnswered(unLast); }));
	EXPECT_EQ(m_mapResponses[unLast], -1);
	WithDevicesLocked([&] {
		EXPECT_EQ(m_pHIDPlayer->m_mapHIDDevices.Count(), 0);
		EXPECT_EQ(m_pHIDPlayer->m_mapHIDDeviceInfo.Count(), 0);
		EXPECT_EQ(m_pHIDPlayer->m_vecHIDReportGenerators.Count(), 0);
		EXPECT_EQ(os.OpenCount(), 0u) << "every device the service opened was closed once";
		EXPECT_GT(os.Writes(), 0);
	});
}
