// The remote-HID service of the player: the device list, the host's requests, the report
// pass, and what the host may open. hidraw devices come from the stand-in OS under the
// backend; devices the host reads from are fakes put straight into the player's tables.
#include "common/tests/fakehidos.h"
#include "streaming/client/remotehid.h"
#include "streaming/client/tests/fakehiddevice.h"
#include "streaming/client/tests/player/playertest.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8> Bytes;

// Keeps every remote-HID message the player sends; Disconnect ends the stream as the
// session does.
class CHIDRecordingSession : public CRecordingPlayerSession
{
public:
	void SendRemoteHIDMessage(const CHIDMessageFromRemote &message) override
	{
		CRecordingPlayerSession::SendRemoteHIDMessage(message);
		m_vecSent.push_back(message);
	}
	void Disconnect() override
	{
		CRecordingPlayerSession::Disconnect();
		m_bStreaming = false;
		if (m_fnOnDisconnect)
			m_fnOnDisconnect();
	}

	std::vector<CHIDMessageFromRemote> Take()
	{
		std::vector<CHIDMessageFromRemote> sent;
		sent.swap(m_vecSent);
		return sent;
	}

	std::vector<CHIDMessageFromRemote> m_vecSent;
	std::function<void()> m_fnOnDisconnect;
};

class CHIDPlayerProbe : public CPlayerProbe
{
public:
	using CPlayerProbe::CPlayerProbe;
	using CStreamPlayer::UpdateHIDDeviceInfo;
	using CStreamPlayer::UpdateHIDDeviceReports;
	using CStreamPlayer::m_bSpectatorMode;
	using CStreamPlayer::m_mapHIDDeviceInfo;
	using CStreamPlayer::m_mapHIDDevices;
	using CStreamPlayer::m_unLastHIDDeviceID;
	using CStreamPlayer::m_vecHIDDeviceInfo;
	using CStreamPlayer::m_vecHIDReportGenerators;

	// What the stream's end does with the host's devices and generators.
	void ReleaseRemoteHID() { ReleaseHIDDevices(); }
};

class RemoteHIDTest : public CPlayerTest
{
protected:
	void SetUp() override
	{
		CPlayerTest::SetUp();
		m_pPlayer.reset();
		m_pHIDPlayer = new CHIDPlayerProbe(&m_HIDSession);
		m_pPlayer.reset(m_pHIDPlayer);
		m_pPlayer->SetPlatform(&m_Platform);
		m_HIDSession.m_bStreaming = true;
	}

	void TearDown() override
	{
		m_pHIDPlayer->ReleaseRemoteHID();
		CPlayerTest::TearDown();
	}

	// A fake device the host has opened, as an open request would leave it.
	CFakeHIDDevice *AddDevice(uint32 *punID, uint32 unVendor = 0x054C, uint32 unProduct = 0x05C4, bool bGeneric = false)
	{
		CFakeHIDDevice *pDevice = new CFakeHIDDevice(&m_nLiveDevices);
		const uint32 unID = ++m_pHIDPlayer->m_unLastHIDDeviceID;
		CHIDDeviceInfo info;
		info.set_vendor_id(unVendor);
		info.set_product_id(unProduct);
		info.set_is_generic_gamepad(bGeneric);
		m_pHIDPlayer->m_mapHIDDevices.Insert(unID, std::make_shared<CRemoteHIDDevice>(pDevice));
		m_pHIDPlayer->m_mapHIDDeviceInfo.Insert(unID, info);
		*punID = unID;
		return pDevice;
	}

	// Serves one request and returns what the player sent for it.
	std::vector<CHIDMessageFromRemote> Request(const CHIDMessageToRemote &msg)
	{
		m_HIDSession.Take();
		m_pPlayer->OnRemoteHIDMessage(&msg);
		return m_HIDSession.Take();
	}

	static CHIDMessageToRemote OpenRequest(uint32 unRequestID, const char *pszPath, bool bSDL = false)
	{
		CHIDMessageToRemote msg;
		msg.set_request_id(unRequestID);
		CHIDDeviceInfo *pInfo = msg.mutable_device_open()->mutable_info();
		pInfo->set_path(pszPath);
		pInfo->set_is_generic_gamepad(bSDL);
		return msg;
	}

	// The single response among the messages: result and data.
	static testing::AssertionResult Response(const std::vector<CHIDMessageFromRemote> &sent, uint32 unRequestID,
											  int32 nResult, const std::string &data = std::string())
	{
		if (sent.size() != 1 || !sent[0].has_response())
			return testing::AssertionFailure() << sent.size() << " messages, not one response";
		const auto &r = sent[0].response();
		if (r.request_id() != unRequestID || r.result() != nResult || r.has_data() != !data.empty() || r.data() != data)
			return testing::AssertionFailure() << "response " << r.request_id() << " result " << r.result()
											   << " data of " << r.data().size() << " bytes";
		return testing::AssertionSuccess();
	}

	CFakeHidOS m_OS;
	CHIDRecordingSession m_HIDSession;
	CHIDPlayerProbe *m_pHIDPlayer = nullptr;
	int m_nLiveDevices = 0;
};

} // namespace

TEST_F(RemoteHIDTest, DeviceListGoesOutWhenIdsOrPathsChange)
{
	// No device at all: nothing to say.
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	EXPECT_TRUE(m_HIDSession.Take().empty());

	m_OS.AddHidraw(0, "HID_ID=0005:0000046D:0000C294\nHID_NAME=Wheel\nHID_UNIQ=abc\n");
	m_OS.AddHidraw(1, "HID_ID=0005:0000054C:000005C4\nHID_NAME=Pad\nHID_UNIQ=00:11:22:aa:bb:cc\n");
	m_OS.m_nPendingEvents = 1;
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	std::vector<CHIDMessageFromRemote> sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_TRUE(sent[0].has_update_device_list());
	ASSERT_EQ(2, sent[0].update_device_list().devices_size());
	EXPECT_EQ("/dev/hidraw0", sent[0].update_device_list().devices(0).path());
	EXPECT_EQ(0x046Du, sent[0].update_device_list().devices(0).vendor_id());
	EXPECT_EQ("/dev/hidraw1", sent[0].update_device_list().devices(1).path());
	EXPECT_EQ(2, m_pHIDPlayer->m_vecHIDDeviceInfo.Count());

	// Nothing changed, or only a serial number: not sent again.
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	m_OS.m_nodes[0]->m_attributes["uevent"] = "HID_ID=0005:0000046D:0000C294\nHID_NAME=Wheel\nHID_UNIQ=xyz\n";
	m_OS.m_nPendingEvents = 1;
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	EXPECT_TRUE(m_HIDSession.Take().empty());

	// Not while the session is not streaming; then the list without the unplugged device.
	m_OS.m_nodes.erase(m_OS.m_nodes.begin() + 2, m_OS.m_nodes.end());
	m_OS.m_nPendingEvents = 1;
	m_HIDSession.m_bStreaming = false;
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	EXPECT_TRUE(m_HIDSession.Take().empty());
	m_HIDSession.m_bStreaming = true;
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_EQ(1, sent[0].update_device_list().devices_size());
	EXPECT_EQ("/dev/hidraw0", sent[0].update_device_list().devices(0).path());
}

TEST_F(RemoteHIDTest, HostOpensOnlyListedDevices)
{
	m_OS.AddHidraw(0, "HID_ID=0005:0000046D:0000C294\nHID_NAME=Wheel\nHID_UNIQ=\n");
	m_pHIDPlayer->UpdateHIDDeviceInfo();
	ASSERT_EQ(1, m_pHIDPlayer->m_vecHIDDeviceInfo.Count());
	// Nodes the OS could open that were never listed.
	m_OS.AddHidraw(1, "HID_ID=0005:0000046D:0000C295\nHID_NAME=Other\nHID_UNIQ=\n");
	m_OS.AddNode("/sys/etc", "misc", "", nullptr)->m_devnode = "/etc/passwd";

	const struct
	{
		const char *pszPath;
		bool bSDL;
	} refused[] = {
		{"/etc/passwd", false}, {"/dev/hidraw1", false}, {"/dev/hidraw0", true},
		{"sdl://0", true},      {"/dev/hidraw0/../hidraw1", false}, {"", false},
	};
	uint32 unRequestID = 10;
	for (const auto &r : refused)
	{
		SCOPED_TRACE(r.pszPath);
		++unRequestID;
		EXPECT_TRUE(Response(Request(OpenRequest(unRequestID, r.pszPath, r.bSDL)), unRequestID, -1));
	}
	EXPECT_TRUE(m_OS.m_mapOpen.empty());
	EXPECT_EQ(0, m_OS.m_nNextFD);
	EXPECT_EQ(0, m_pHIDPlayer->m_mapHIDDevices.Count());
	EXPECT_EQ(0u, m_pHIDPlayer->m_unLastHIDDeviceID);

	// The listed node opens once: opening it again answers the id it already has. Ids count
	// on and are not reused after a close.
	EXPECT_TRUE(Response(Request(OpenRequest(20, "/dev/hidraw0")), 20, 1));
	for (uint32 unRepeat = 21; unRepeat < 25; ++unRepeat)
		EXPECT_TRUE(Response(Request(OpenRequest(unRepeat, "/dev/hidraw0")), unRepeat, 1));
	EXPECT_EQ(1u, m_OS.m_mapOpen.size());
	EXPECT_EQ(1, m_OS.m_nNextFD);
	EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDevices.Count());
	CHIDMessageToRemote close;
	close.mutable_device_close()->set_device(1);
	EXPECT_TRUE(Request(close).empty());
	EXPECT_TRUE(m_OS.m_mapOpen.empty());
	EXPECT_TRUE(Response(Request(OpenRequest(25, "/dev/hidraw0")), 25, 2));
	EXPECT_TRUE(Response(Request(OpenRequest(26, "/dev/hidraw0")), 26, 2));
	EXPECT_EQ(1u, m_OS.m_mapOpen.size());
	EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDevices.Count());
	EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDeviceInfo.Count());
	EXPECT_EQ("/dev/hidraw0", m_pHIDPlayer->m_mapHIDDeviceInfo.FindElement(2, CHIDDeviceInfo()).path());

	// The opened node reads through the backend: nothing pending is 0 and no data.
	CHIDMessageToRemote read;
	read.set_request_id(30);
	read.mutable_device_read()->set_device(2);
	read.mutable_device_read()->set_length(8);
	read.mutable_device_read()->set_timeout_ms(0);
	EXPECT_TRUE(Response(Request(read), 30, 0));
	m_OS.m_reads.push_back({9, 8, 7});
	EXPECT_TRUE(Response(Request(read), 30, 3, "\x09\x08\x07"));
}

TEST_F(RemoteHIDTest, ReopenedNodeGetsTheDeviceNowOnIt)
{
	// The hidraw node of a device that went away: out of the tree, its descriptor left open.
	auto unplug = [&](FakeHidNode_t *pRaw) {
		for (FakeHidNode_t *p = pRaw; p; p = p->m_pParent)
		{
			p->m_subsystem = "gone";
			p->m_syspath = "/gone" + p->m_syspath;
		}
		pRaw->m_devnode.clear();
	};
	auto list = [&] {
		m_OS.m_nPendingEvents = 1;
		m_pHIDPlayer->UpdateHIDDeviceInfo();
		return m_HIDSession.Take();
	};
	FakeHidNode_t *pNode = m_OS.AddHidraw(0, "HID_ID=0005:0000054C:000005C4\nHID_NAME=Pad\nHID_UNIQ=aa\n");
	m_OS.AddHidraw(1, "HID_ID=0005:0000046D:0000C294\nHID_NAME=Wheel\nHID_UNIQ=\n");
	ASSERT_EQ(1u, list().size());

	const struct
	{
		const char *pszName;
		const char *pszNewEvent; // what is on /dev/hidraw0 next; null: the device stays
		size_t cListsSent;        // device lists sent on the change
	} steps[] = {
		{"another device on the node", "HID_ID=0005:0000046D:0000C21D\nHID_NAME=Gamepad\nHID_UNIQ=\n", 1},
		{"the same model with another serial", "HID_ID=0005:0000046D:0000C21D\nHID_NAME=Gamepad\nHID_UNIQ=bb\n", 0},
		{"the device stays, another comes", nullptr, 1},
	};
	uint32 unRequestID = 40;
	uint32 unID = 0;
	int nFD = -1;
	for (const auto &step : steps)
	{
		SCOPED_TRACE(step.pszName);
		// The host opens the node without asking for reports: only the list can tell that
		// the device went.
		const std::vector<CHIDMessageFromRemote> opened = Request(OpenRequest(++unRequestID, "/dev/hidraw0"));
		ASSERT_EQ(1u, opened.size());
		const int32 nOpened = opened[0].response().result();
		ASSERT_GT(nOpened, 0);
		EXPECT_NE(uint32(nOpened), unID) << "a dead handle was handed out again";
		unID = uint32(nOpened);
		ASSERT_EQ(1u, m_OS.m_mapOpen.size());
		nFD = m_OS.m_mapOpen.begin()->first;

		if (step.pszNewEvent)
		{
			unplug(pNode);
			pNode = m_OS.AddHidraw(0, step.pszNewEvent);
		}
		else
		{
			m_OS.AddHidraw(2, "HID_ID=0005:0000046D:0000C295\nHID_NAME=Wheel\nHID_UNIQ=\n");
		}
		const std::vector<CHIDMessageFromRemote> sent = list();
		size_t cLists = 0, cCloses = 0;
		for (const CHIDMessageFromRemote &msg : sent)
		{
			cLists += msg.has_update_device_list() ? 1 : 0;
			if (msg.has_close_device())
			{
				++cCloses;
				EXPECT_EQ(unID, msg.close_device().device());
			}
		}
		EXPECT_EQ(step.cListsSent, cLists);
		if (!step.pszNewEvent)
		{
			// Still the same device: still the same handle.
			EXPECT_EQ(0u, cCloses);
			++unRequestID;
			EXPECT_TRUE(Response(Request(OpenRequest(unRequestID, "/dev/hidraw0")), unRequestID, int32(unID)));
			EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDevices.Count());
			continue;
		}
		// The host hears that its handle is gone, before any list; the descriptor is closed.
		EXPECT_EQ(1u, cCloses);
		ASSERT_FALSE(sent.empty());
		EXPECT_TRUE(sent[0].has_close_device());
		EXPECT_EQ(0, m_pHIDPlayer->m_mapHIDDevices.Count());
		EXPECT_EQ(0, m_pHIDPlayer->m_mapHIDDeviceInfo.Count());
		EXPECT_TRUE(m_OS.m_mapOpen.empty());
		EXPECT_EQ(1, std::count(m_OS.m_vecClosed.begin(), m_OS.m_vecClosed.end(), nFD));
		m_OS.m_vecClosed.clear();
	}
}

TEST_F(RemoteHIDTest, ReadsFeatureReportsAndTexts)
{
	uint32 unID = 0;
	CFakeHIDDevice *pDevice = AddDevice(&unID);
	pDevice->m_sProduct = "Pad";
	pDevice->QueueReport({1, 2, 3, 4, 5});
	pDevice->m_nGetFeatureReportResult = 4;

	auto Read = [&](uint32 unDevice, uint32 cub, int32 nTimeout) {
		CHIDMessageToRemote msg;
		msg.set_request_id(5);
		msg.mutable_device_read()->set_device(unDevice);
		msg.mutable_device_read()->set_length(cub);
		msg.mutable_device_read()->set_timeout_ms(nTimeout);
		return Request(msg);
	};
	// The host's wait is held to 0..1000 ms.
	EXPECT_TRUE(Response(Read(unID, 8, -5), 5, 5, std::string("\x01\x02\x03\x04\x05", 5)));
	EXPECT_TRUE(Response(Read(unID, 8, 5000), 5, 0));
	EXPECT_EQ(std::vector<int>({0, 1000}), pDevice->m_vecReadTimeouts);
	EXPECT_EQ(std::vector<uint32>({8, 8}), pDevice->m_vecReadLengths);
	// Too long an ask, or no such device: -1 and no read.
	EXPECT_TRUE(Response(Read(unID, k_cubMaxHIDReportLength + 1, 0), 5, -1));
	EXPECT_TRUE(Response(Read(unID, 0xFFFFFFFFu, 0), 5, -1));
	EXPECT_TRUE(Response(Read(unID + 1, 8, 0), 5, -1));
	EXPECT_EQ(2u, pDevice->m_vecReadLengths.size());

	auto GetFeature = [&](uint32 unDevice, const std::string &number, uint32 cub) {
		CHIDMessageToRemote msg;
		msg.set_request_id(6);
		msg.mutable_device_get_feature_report()->set_device(unDevice);
		msg.mutable_device_get_feature_report()->set_report_number(number);
		msg.mutable_device_get_feature_report()->set_length(cub);
		return Request(msg);
	};
	EXPECT_TRUE(Response(GetFeature(unID, "\x07", 4), 6, 4, "\x07\xA1\xA2\xA3"));
	EXPECT_TRUE(Response(GetFeature(unID, "", 2), 6, 2, std::string("\x00\xA1", 2)));
	ASSERT_EQ(2u, pDevice->m_vecFeatureReportRequests.size());
	EXPECT_EQ(4u, pDevice->m_vecFeatureReportRequests[0].size());
	EXPECT_EQ(0x07, pDevice->m_vecFeatureReportRequests[0][0]);
	EXPECT_EQ(0x00, pDevice->m_vecFeatureReportRequests[1][0]);
	EXPECT_TRUE(Response(GetFeature(unID, "\x07", k_cubMaxHIDReportLength + 1), 6, -1));
	EXPECT_TRUE(Response(GetFeature(unID + 1, "\x07", 4), 6, -1));
	pDevice->m_nGetFeatureReportResult = -1;
	EXPECT_TRUE(Response(GetFeature(unID, "\x07", 4), 6, -1));
	EXPECT_EQ(3u, pDevice->m_vecFeatureReportRequests.size());

	// Texts come with their NUL; an empty one is the NUL alone.
	CHIDMessageToRemote msg;
	msg.set_request_id(7);
	msg.mutable_device_get_vendor_string()->set_device(unID);
	EXPECT_TRUE(Response(Request(msg), 7, 0, std::string("\0", 1)));
	msg.mutable_device_get_product_string()->set_device(unID);
	EXPECT_TRUE(Response(Request(msg), 7, 0, std::string("Pad\0", 4)));
	msg.mutable_device_get_serial_number_string()->set_device(unID + 1);
	EXPECT_TRUE(Response(Request(msg), 7, -1));
}

TEST_F(RemoteHIDTest, RequestsWithoutAnswer)
{
	uint32 unID = 0;
	CFakeHIDDevice *pDevice = AddDevice(&unID);

	CHIDMessageToRemote msg;
	msg.mutable_device_write()->set_device(unID);
	msg.mutable_device_write()->set_data("\x01\x02");
	EXPECT_TRUE(Request(msg).empty());
	EXPECT_EQ(std::vector<Bytes>({{1, 2}}), pDevice->m_vecWrites);

	msg.mutable_device_disconnect()->set_device(unID);
	msg.mutable_device_disconnect()->set_disconnectmethod(k_EDeviceDisconnectMethodFeatureReport);
	msg.mutable_device_disconnect()->set_data("xy");
	EXPECT_TRUE(Request(msg).empty());
	EXPECT_EQ(std::vector<std::string>({"2:xy"}), pDevice->m_vecDisconnects);

	// A refused feature report is tried again until it goes through, at most 50 times.
	msg.mutable_device_send_feature_report()->set_device(unID);
	msg.mutable_device_send_feature_report()->set_data("\x03\x04");
	pDevice->m_nFeatureReportFailures = 3;
	EXPECT_TRUE(Request(msg).empty());
	EXPECT_EQ(4u, pDevice->m_vecFeatureReportsSent.size());
	pDevice->m_nFeatureReportFailures = 1000;
	EXPECT_TRUE(Request(msg).empty());
	EXPECT_EQ(54u, pDevice->m_vecFeatureReportsSent.size());
	// One longer than any feature report is not tried at all.
	msg.mutable_device_send_feature_report()->set_data(std::string(k_cubMaxHIDReportLength + 1, 'x'));
	EXPECT_TRUE(Request(msg).empty());
	EXPECT_EQ(54u, pDevice->m_vecFeatureReportsSent.size());

	// Unknown devices and commands change nothing.
	CLogCapture log;
	msg.mutable_device_write()->set_device(unID + 1);
	EXPECT_TRUE(Request(msg).empty());
	msg.mutable_device_close()->set_device(7);
	EXPECT_TRUE(Request(msg).empty());
	CHIDMessageToRemote empty;
	EXPECT_TRUE(Request(empty).empty());
	EXPECT_EQ(1, log.Count("OnRemoteHIDMessage: Unexpected command case 0"));
	EXPECT_EQ(1u, pDevice->m_vecWrites.size());
	EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDevices.Count());
}

TEST_F(RemoteHIDTest, ReportPassStreamsAndClosesFailedDevices)
{
	uint32 unFirst = 0, unSecond = 0;
	CFakeHIDDevice *pFirst = AddDevice(&unFirst, 0x054C, 0x05C4);
	CFakeHIDDevice *pSecond = AddDevice(&unSecond, 0x28DE, 0x1142);

	CHIDMessageToRemote msg;
	auto Start = [&](uint32 unDevice, uint32 cub) {
		msg.mutable_device_start_input_reports()->set_device(unDevice);
		msg.mutable_device_start_input_reports()->set_length(cub);
		EXPECT_TRUE(Request(msg).empty());
	};
	Start(unFirst, 16);
	Start(unFirst, 16);
	Start(unSecond, k_cubMaxHIDReportLength + 1);
	Start(unSecond + 5, 16);
	EXPECT_EQ(1, m_pHIDPlayer->m_vecHIDReportGenerators.Count());
	Start(unSecond, 32);
	ASSERT_EQ(2, m_pHIDPlayer->m_vecHIDReportGenerators.Count());

	// One message, last generator first.
	pFirst->QueueReport(Bytes(16, 0));
	pSecond->QueueReport(Bytes(32, 1));
	pSecond->QueueReport(Bytes(32, 1));
	m_pHIDPlayer->UpdateHIDDeviceReports();
	std::vector<CHIDMessageFromRemote> sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_EQ(2, sent[0].reports().device_reports_size());
	EXPECT_EQ(unSecond, sent[0].reports().device_reports(0).device());
	EXPECT_EQ(2, sent[0].reports().device_reports(0).reports_size());
	EXPECT_EQ(unFirst, sent[0].reports().device_reports(1).device());

	// Nothing read: nothing sent. A full report on request.
	m_pHIDPlayer->UpdateHIDDeviceReports();
	EXPECT_TRUE(m_HIDSession.Take().empty());
	msg.mutable_device_request_full_report()->set_device(unFirst);
	EXPECT_TRUE(Request(msg).empty());
	pFirst->QueueReport(Bytes(16, 0));
	m_pHIDPlayer->UpdateHIDDeviceReports();
	sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	EXPECT_EQ(std::string(16, '\0'), sent[0].reports().device_reports(0).reports(0).full_report());

	// A failed read: close_device, and the device is gone from both tables.
	pSecond->m_nEmptyReadResult = -1;
	m_pHIDPlayer->UpdateHIDDeviceReports();
	sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_TRUE(sent[0].has_close_device());
	EXPECT_EQ(unSecond, sent[0].close_device().device());
	EXPECT_EQ(1, m_nLiveDevices);
	EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDevices.Count());
	EXPECT_EQ(1, m_pHIDPlayer->m_mapHIDDeviceInfo.Count());
	EXPECT_EQ(1, m_pHIDPlayer->m_vecHIDReportGenerators.Count());

	// The host's close stops the reports and frees the device; its id reads -1 after.
	msg.mutable_device_close()->set_device(unFirst);
	EXPECT_TRUE(Request(msg).empty());
	EXPECT_EQ(0, m_nLiveDevices);
	EXPECT_EQ(0, m_pHIDPlayer->m_vecHIDReportGenerators.Count());
	msg.set_request_id(9);
	msg.mutable_device_read()->set_device(unFirst);
	msg.mutable_device_read()->set_length(16);
	EXPECT_TRUE(Response(Request(msg), 9, -1));

	// Not streaming: no pass.
	m_HIDSession.m_bStreaming = false;
	m_pHIDPlayer->UpdateHIDDeviceReports();
	EXPECT_TRUE(m_HIDSession.Take().empty());
}

TEST_F(RemoteHIDTest, SpectatorReleaseOfBEndsTheStreamAfterThePass)
{
	// Two gamepads streamed; the walk reaches the first after the second's B is released.
	uint32 unFirst = 0, unSecond = 0;
	CFakeHIDDevice *pFirst = AddDevice(&unFirst, 0, 0, true);
	CFakeHIDDevice *pSecond = AddDevice(&unSecond, 0, 0, true);
	CHIDMessageToRemote msg;
	for (uint32 unID : {unFirst, unSecond})
	{
		msg.mutable_device_start_input_reports()->set_device(unID);
		msg.mutable_device_start_input_reports()->set_length(27);
		Request(msg);
	}
	ASSERT_EQ(2, m_pHIDPlayer->m_vecHIDReportGenerators.Count());

	Bytes held(27, 0), released(27, 0);
	held[13] = 1;
	pSecond->QueueReport(held);
	m_pHIDPlayer->UpdateHIDDeviceReports();
	ASSERT_EQ(1u, m_HIDSession.Take().size());

	// The stream's end frees every device and generator.
	int nDisconnects = 0;
	size_t cSentAtDisconnect = 0;
	m_HIDSession.m_fnOnDisconnect = [&] {
		++nDisconnects;
		cSentAtDisconnect = m_HIDSession.m_vecSent.size();
		m_pPlayer->OnStreamStopped();
		m_pHIDPlayer->ReleaseRemoteHID();
	};
	m_pHIDPlayer->m_bSpectatorMode = true;
	pSecond->QueueReport(released);
	pSecond->QueueReport(held);
	pFirst->QueueReport(held);
	m_pHIDPlayer->UpdateHIDDeviceReports();

	// Once, after the pass had sent its reports.
	EXPECT_EQ(1, nDisconnects);
	EXPECT_EQ(1u, cSentAtDisconnect);
	EXPECT_EQ(0, m_nLiveDevices);
	EXPECT_EQ(0, m_pHIDPlayer->m_vecHIDReportGenerators.Count());
	// The release did not reach the host; the reports after it did.
	const std::vector<CHIDMessageFromRemote> sent = m_HIDSession.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_EQ(2, sent[0].reports().device_reports_size());
	EXPECT_EQ(unSecond, sent[0].reports().device_reports(0).device());
	EXPECT_EQ(1, sent[0].reports().device_reports(0).reports_size());
	EXPECT_EQ(unFirst, sent[0].reports().device_reports(1).device());
}
