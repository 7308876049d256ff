// The remote-HID service's device calls against its main-thread passes: a host read that
// waits on its device must not hold up the report pass or the device list, a close during
// the read must not free the device under it, and a debug dump must not hold up the host's
// requests. The test holds the waiting call itself (a gate), so nothing depends on timing;
// a gate lets go on its own only after a long guard, so that a fault fails rather than hangs.
#include "common/tests/fakehidos.h"
#include "streaming/client/remotehid.h"
#include "streaming/client/tests/player/playertest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8> Bytes;

constexpr std::chrono::seconds k_HangGuard(30);

// A call the test holds: once armed, the next Pass waits until Release.
class CGate
{
public:
	void Arm()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_bArmed = true;
	}
	// The held side.
	void Pass()
	{
		std::unique_lock<std::mutex> lock(m_lock);
		if (!m_bArmed)
			return;
		m_bArmed = false;
		m_bHeld = true;
		m_cv.notify_all();
		if (!m_cv.wait_for(lock, k_HangGuard, [&] { return m_bReleased; }))
			m_bRanOut = true;
		m_bHeld = false;
	}
	bool BWaitUntilHeld()
	{
		std::unique_lock<std::mutex> lock(m_lock);
		return m_cv.wait_for(lock, k_HangGuard, [&] { return m_bHeld; });
	}
	bool BHeld() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_bHeld;
	}
	void Release()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_bReleased = true;
		m_cv.notify_all();
	}
	bool BRanOut() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_bRanOut;
	}

private:
	mutable std::mutex m_lock;
	std::condition_variable m_cv;
	bool m_bArmed = false;
	bool m_bHeld = false;
	bool m_bReleased = false;
	bool m_bRanOut = false;
};

// What a device did, kept apart from it so that the test can look after the service freed
// it: calls (and whether two overlapped), its end, and its queued input reports. Its reads
// go through a gate.
class CDeviceRecord
{
public:
	CGate m_ReadGate;

	void QueueReport(Bytes report)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_queueReports.push_back(std::move(report));
	}
	int Calls() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_nCalls;
	}
	bool BOverlapped() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_bOverlapped;
	}
	bool BDestroyed() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_bDestroyed;
	}
	bool BDestroyedInCall() const
	{
		std::lock_guard<std::mutex> lock(m_lock);
		return m_bDestroyedInCall;
	}

	// The device's side.
	void BeginCall()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		++m_nCalls;
		m_bOverlapped = m_bOverlapped || m_nInCall > 0;
		++m_nInCall;
	}
	void EndCall()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		--m_nInCall;
	}
	int TakeReport(uint8 *pBuffer, uint32 cubBuffer)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		if (m_queueReports.empty())
			return 0;
		const Bytes report = std::move(m_queueReports.front());
		m_queueReports.pop_front();
		const uint32 cub = uint32(report.size()) < cubBuffer ? uint32(report.size()) : cubBuffer;
		std::copy(report.begin(), report.begin() + cub, pBuffer);
		return int(cub);
	}
	void Destroyed()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_bDestroyed = true;
		m_bDestroyedInCall = m_nInCall > 0;
	}

private:
	mutable std::mutex m_lock;
	int m_nCalls = 0;
	int m_nInCall = 0;
	bool m_bOverlapped = false;
	bool m_bDestroyed = false;
	bool m_bDestroyedInCall = false;
	std::deque<Bytes> m_queueReports;
};

class CRecordedHIDDevice final : public IHIDDevice
{
	template <typename TFn> auto Call(TFn fn)
	{
		m_pRecord->BeginCall();
		auto result = fn();
		m_pRecord->EndCall();
		return result;
	}

public:
	explicit CRecordedHIDDevice(std::shared_ptr<CDeviceRecord> pRecord) : m_pRecord(std::move(pRecord)) {}
	~CRecordedHIDDevice() override { m_pRecord->Destroyed(); }

	EHIDDeviceLocation GetLocation() override { return k_EDeviceLocationLocal; }
	int Write(const uint8 *, uint32 cubData) override
	{
		return Call([&] { return int(cubData); });
	}
	int Read(uint8 *pBuffer, uint32 cubBuffer, int) override
	{
		return Call([&] {
			m_pRecord->m_ReadGate.Pass();
			return m_pRecord->TakeReport(pBuffer, cubBuffer);
		});
	}
	int SendFeatureReport(const uint8 *, uint32 cubData) override
	{
		return Call([&] { return int(cubData); });
	}
	int GetFeatureReport(uint8 *, uint32) override
	{
		return Call([] { return -1; });
	}
	bool DeviceDisconnect(EHIDDeviceDisconnectMethod, const uint8 *, uint32) override
	{
		return Call([] { return true; });
	}
	CUtlString GetVendorString() override
	{
		return Call([] { return CUtlString("Maker"); });
	}
	CUtlString GetProductString() override
	{
		return Call([] { return CUtlString("Pad"); });
	}
	CUtlString GetSerialNumberString() override
	{
		return Call([] { return CUtlString(); });
	}

private:
	std::shared_ptr<CDeviceRecord> m_pRecord;
};

// The player's session, used from two threads: it keeps the remote-HID messages, and its
// debug dump can be held like a device's read.
class CHIDCallSession : public CRecordingPlayerSession
{
public:
	CGate m_DumpGate;

	void SendRemoteHIDMessage(const CHIDMessageFromRemote &message) override
	{
		CRecordingPlayerSession::SendRemoteHIDMessage(message);
		std::lock_guard<std::mutex> lock(m_lock);
		m_vecSent.push_back(message);
	}
	void TriggerDebugDump(const CUtlBuffer *pScreenshot) override
	{
		m_DumpGate.Pass();
		CRecordingPlayerSession::TriggerDebugDump(pScreenshot);
	}
	std::vector<CHIDMessageFromRemote> Take()
	{
		std::lock_guard<std::mutex> lock(m_lock);
		std::vector<CHIDMessageFromRemote> sent;
		sent.swap(m_vecSent);
		return sent;
	}

private:
	std::mutex m_lock;
	std::vector<CHIDMessageFromRemote> m_vecSent;
};

class CHIDCallPlayer : public CPlayerProbe
{
public:
	using CPlayerProbe::CPlayerProbe;
	using CStreamPlayer::ReleaseHIDDevices;
	using CStreamPlayer::UpdateHIDDeviceInfo;
	using CStreamPlayer::UpdateHIDDeviceReports;
	using CStreamPlayer::m_bStatsEnabled;
	using CStreamPlayer::m_mapHIDDeviceInfo;
	using CStreamPlayer::m_mapHIDDevices;
	using CStreamPlayer::m_unLastHIDDeviceID;
	using CStreamPlayer::m_vecHIDDeviceInfo;
	using CStreamPlayer::m_vecHIDReportGenerators;
};

class CRemoteHIDDeviceCallTest : public CPlayerTest
{
protected:
	static constexpr uint32 k_cubReport = 16;

	void SetUp() override
	{
		CPlayerTest::SetUp();
		m_pPlayer.reset();
		m_pHIDPlayer = new CHIDCallPlayer(&m_HIDSession);
		m_pPlayer.reset(m_pHIDPlayer);
		m_pPlayer->SetPlatform(&m_Platform);
		m_HIDSession.m_bStreaming = true;

		// One pad on the system, listed to the host.
		m_OS.AddHidraw(0, "HID_ID=0005:0000054C:000005C4\nHID_NAME=Pad\nHID_UNIQ=\n");
		m_pHIDPlayer->UpdateHIDDeviceInfo();
		ASSERT_EQ(1, m_pHIDPlayer->m_vecHIDDeviceInfo.Count());
		m_Listed = m_pHIDPlayer->m_vecHIDDeviceInfo[0];
		m_HIDSession.Take();
	}

	// A device the host has opened as the listed pad (or as an SDL gamepad), as an open
	// request would leave it.
	uint32 AddDevice(const std::shared_ptr<CDeviceRecord> &pRecord, bool bGamepad = false)
	{
		const uint32 unID = ++m_pHIDPlayer->m_unLastHIDDeviceID;
		CHIDDeviceInfo info = m_Listed;
		if (bGamepad)
			info.set_is_generic_gamepad(true);
		m_pHIDPlayer->m_mapHIDDevices.Insert(unID, std::make_shared<CRemoteHIDDevice>(new CRecordedHIDDevice(pRecord)));
		m_pHIDPlayer->m_mapHIDDeviceInfo.Insert(unID, info);
		return unID;
	}
	// The same, and the host has asked for its input reports.
	uint32 AddStreamedDevice(const std::shared_ptr<CDeviceRecord> &pRecord, bool bGamepad = false,
							 uint32 cubReport = k_cubReport)
	{
		const uint32 unID = AddDevice(pRecord, bGamepad);
		CHIDMessageToRemote start;
		start.mutable_device_start_input_reports()->set_device(unID);
		start.mutable_device_start_input_reports()->set_length(cubReport);
		m_pPlayer->OnRemoteHIDMessage(&start);
		return unID;
	}

	static CHIDMessageToRemote ReadRequest(uint32 unRequestID, uint32 unDevice, int32 nTimeoutMS)
	{
		CHIDMessageToRemote msg;
		msg.set_request_id(unRequestID);
		msg.mutable_device_read()->set_device(unDevice);
		msg.mutable_device_read()->set_length(k_cubReport);
		msg.mutable_device_read()->set_timeout_ms(nTimeoutMS);
		return msg;
	}

	// The one message sent is the answer to the request.
	static testing::AssertionResult OneAnswer(const std::vector<CHIDMessageFromRemote> &sent, uint32 unRequestID,
											  int32 nResult, const Bytes &data = Bytes())
	{
		if (sent.size() != 1 || !sent[0].has_response())
			return testing::AssertionFailure() << sent.size() << " messages, not one answer";
		const CHIDMessageFromRemote_RequestResponse &r = sent[0].response();
		if (r.request_id() != unRequestID || r.result() != nResult || r.data() != std::string(data.begin(), data.end()))
			return testing::AssertionFailure() << "answer to " << r.request_id() << ": " << r.result() << " with "
											   << r.data().size() << " bytes";
		return testing::AssertionSuccess();
	}

	CFakeHidOS m_OS;
	CHIDCallSession m_HIDSession;
	CHIDCallPlayer *m_pHIDPlayer = nullptr;
	CHIDDeviceInfo m_Listed;
};

} // namespace

TEST_F(CRemoteHIDDeviceCallTest, HostReadWaitingOnItsDeviceHoldsUpNeitherPass)
{
	auto pRecord = std::make_shared<CDeviceRecord>();
	const uint32 unID = AddStreamedDevice(pRecord);
	const Bytes forHost(k_cubReport, 0x11), forPass(k_cubReport, 0x22);
	pRecord->QueueReport(forHost);

	pRecord->m_ReadGate.Arm();
	const CHIDMessageToRemote read = ReadRequest(7, unID, 1000);
	std::jthread host([&] { m_pPlayer->OnRemoteHIDMessage(&read); });
	ASSERT_TRUE(pRecord->m_ReadGate.BWaitUntilHeld());

	// A report comes in while the host's read waits; the passes run to their end on this
	// thread, and the busy device is left for a later pass.
	pRecord->QueueReport(forPass);
	m_pHIDPlayer->UpdateHIDDeviceReports();
	m_OS.m_nPendingEvents = 1;
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	EXPECT_TRUE(pRecord->m_ReadGate.BHeld()) << "a pass waited for the host's read";
	EXPECT_TRUE(m_HIDSession.Take().empty());

	pRecord->m_ReadGate.Release();
	host.join();
	EXPECT_FALSE(pRecord->m_ReadGate.BRanOut());
	EXPECT_TRUE(OneAnswer(m_HIDSession.Take(), 7, int32(k_cubReport), forHost));

	// The report that came during the read goes out on the next pass, once.
	m_pHIDPlayer->UpdateHIDDeviceReports();
	const std::vector<CHIDMessageFromRemote> sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_EQ(1, sent[0].reports().device_reports_size());
	ASSERT_EQ(1, sent[0].reports().device_reports(0).reports_size());
	EXPECT_EQ(std::string(forPass.begin(), forPass.end()), sent[0].reports().device_reports(0).reports(0).full_report());
	m_pHIDPlayer->UpdateHIDDeviceReports();
	EXPECT_TRUE(m_HIDSession.Take().empty());
	EXPECT_FALSE(pRecord->BOverlapped()) << "two calls on the device at once";
}

TEST_F(CRemoteHIDDeviceCallTest, DeviceClosedDuringTheHostsReadGoesWhenTheReadReturns)
{
	const struct
	{
		const char *pszName;
		std::function<void(uint32)> fnClose;
		size_t cCloseMessages;
	} cases[] = {
		{"the host closes it",
		 [this](uint32 unID) {
			 CHIDMessageToRemote close;
			 close.mutable_device_close()->set_device(unID);
			 m_pPlayer->OnRemoteHIDMessage(&close);
		 },
		 0},
		{"the stream ends", [this](uint32) { m_pHIDPlayer->ReleaseHIDDevices(); }, 0},
		// Last: the pad stays unplugged.
		{"it is unplugged",
		 [this](uint32) {
			 m_OS.m_nodes.clear();
			 m_OS.m_nPendingEvents = 1;
			 m_pHIDPlayer->UpdateHIDDeviceInfo();
		 },
		 1},
	};
	uint32 unRequestID = 20;
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		auto pRecord = std::make_shared<CDeviceRecord>();
		const uint32 unID = AddStreamedDevice(pRecord);
		const Bytes report(k_cubReport, 0x33);
		pRecord->QueueReport(report);

		pRecord->m_ReadGate.Arm();
		const CHIDMessageToRemote read = ReadRequest(++unRequestID, unID, 1000);
		std::jthread host([&] { m_pPlayer->OnRemoteHIDMessage(&read); });
		ASSERT_TRUE(pRecord->m_ReadGate.BWaitUntilHeld());

		// Gone from the service at once, while the read still has the device.
		c.fnClose(unID);
		EXPECT_TRUE(pRecord->m_ReadGate.BHeld()) << "the close waited for the host's read";
		EXPECT_EQ(0, m_pHIDPlayer->m_mapHIDDevices.Count());
		EXPECT_EQ(0, m_pHIDPlayer->m_mapHIDDeviceInfo.Count());
		EXPECT_EQ(0, m_pHIDPlayer->m_vecHIDReportGenerators.Count());
		EXPECT_FALSE(pRecord->BDestroyed());
		size_t cCloses = 0;
		for (const CHIDMessageFromRemote &msg : m_HIDSession.Take())
		{
			if (!msg.has_close_device())
				continue;
			++cCloses;
			EXPECT_EQ(unID, msg.close_device().device());
		}
		EXPECT_EQ(c.cCloseMessages, cCloses);

		// No new call reaches it.
		CHIDMessageToRemote text;
		text.set_request_id(++unRequestID);
		text.mutable_device_get_product_string()->set_device(unID);
		m_pPlayer->OnRemoteHIDMessage(&text);
		EXPECT_TRUE(OneAnswer(m_HIDSession.Take(), unRequestID, -1));
		m_pHIDPlayer->UpdateHIDDeviceReports();
		EXPECT_TRUE(m_HIDSession.Take().empty());
		EXPECT_EQ(1, pRecord->Calls());

		// The read ends as it would have, with one answer, and takes the device with it.
		pRecord->m_ReadGate.Release();
		host.join();
		EXPECT_FALSE(pRecord->m_ReadGate.BRanOut());
		EXPECT_TRUE(OneAnswer(m_HIDSession.Take(), read.request_id(), int32(k_cubReport), report));
		EXPECT_TRUE(pRecord->BDestroyed());
		EXPECT_FALSE(pRecord->BDestroyedInCall());
	}
}

TEST_F(CRemoteHIDDeviceCallTest, HostRequestIsServedWhileADebugDumpIsMade)
{
	// Start held and X released on a streamed gamepad, with the performance overlay on.
	m_pHIDPlayer->m_bStatsEnabled = true;
	auto pPad = std::make_shared<CDeviceRecord>();
	auto pOther = std::make_shared<CDeviceRecord>();
	const uint32 unPad = AddStreamedDevice(pPad, true, CHIDDeviceSDLGamepad::k_cubInputReport);
	const uint32 unOther = AddDevice(pOther);
	Bytes startAndX(CHIDDeviceSDLGamepad::k_cubInputReport, 0);
	startAndX[14] = 1;
	startAndX[18] = 1;
	Bytes start = startAndX;
	start[14] = 0;
	pPad->QueueReport(startAndX);
	pPad->QueueReport(start);
	const Bytes forHost(k_cubReport, 0x44);
	pOther->QueueReport(forHost);

	m_HIDSession.m_DumpGate.Arm();
	std::jthread pass([&] { m_pHIDPlayer->UpdateHIDDeviceReports(); });
	ASSERT_TRUE(m_HIDSession.m_DumpGate.BWaitUntilHeld());

	// The pass is making its dump: the host's read is served to its end meanwhile.
	const CHIDMessageToRemote read = ReadRequest(30, unOther, 0);
	m_pPlayer->OnRemoteHIDMessage(&read);
	EXPECT_TRUE(m_HIDSession.m_DumpGate.BHeld()) << "the host's request waited for the dump";

	m_HIDSession.m_DumpGate.Release();
	pass.join();
	EXPECT_FALSE(m_HIDSession.m_DumpGate.BRanOut());
	EXPECT_EQ(1, m_HIDSession.Count("TriggerDebugDump"));
	// The pass had sent the press before its dump; the release that made the dump did not
	// reach the host.
	const std::vector<CHIDMessageFromRemote> sent = m_HIDSession.Take();
	ASSERT_EQ(2u, sent.size());
	ASSERT_TRUE(sent[0].has_reports());
	ASSERT_EQ(1, sent[0].reports().device_reports_size());
	EXPECT_EQ(unPad, sent[0].reports().device_reports(0).device());
	EXPECT_EQ(1, sent[0].reports().device_reports(0).reports_size());
	EXPECT_TRUE(OneAnswer({sent[1]}, 30, int32(k_cubReport), forHost));
}
