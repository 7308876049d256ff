// The input report generator: delta encoding against an independent decoder and CRC, the
// full/delta choice, the button readers, the debug-button filter and the spectator's B.
#include "streaming/client/hidreportgenerator.h"
#include "streaming/client/remotehid.h"
#include "streaming/client/tests/fakehiddevice.h"

#include "foundation/dbg.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8> Bytes;

// CRC-32 (reflected 0xEDB88320, all ones in and out), bit by bit.
uint32 ReferenceCRC32(const Bytes &data)
{
	uint32 crc = 0xFFFFFFFFu;
	for (uint8 b : data)
	{
		crc ^= b;
		for (int k = 0; k < 8; ++k)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
	}
	return ~crc;
}

// The host's side: keeps the last report and rebuilds each new one.
struct HostReportDecoder_t
{
	explicit HostReportDecoder_t(size_t cubReportLength) : m_cubReportLength(cubReportLength), m_last(cubReportLength, 0) {}

	// Applies one report; empty message text when it checks out.
	std::string Apply(const CHIDDeviceInputReport &report, Bytes *pOut)
	{
		if (report.has_full_report())
		{
			if (report.has_delta_report() || report.has_delta_report_size() || report.has_delta_report_crc())
				return "full report with delta fields";
			*pOut = Bytes(report.full_report().begin(), report.full_report().end());
		}
		else
		{
			const std::string &delta = report.delta_report();
			const size_t cubNew = report.delta_report_size();
			const size_t cubBitmap = (m_cubReportLength + 7) / 8;
			if (delta.size() < cubBitmap)
				return "delta shorter than its bitmap";
			if (cubNew > m_last.size())
				return "delta size beyond the previous report";
			Bytes rebuilt(m_last.begin(), m_last.begin() + cubNew);
			size_t iValue = cubBitmap;
			for (size_t i = 0; i < cubBitmap * 8; ++i)
			{
				if (!(uint8(delta[i / 8]) >> (i % 8) & 1))
					continue;
				if (i >= cubNew)
					return "bit set beyond the report";
				if (iValue >= delta.size())
					return "delta runs out of values";
				rebuilt[i] = uint8(delta[iValue++]);
			}
			if (iValue != delta.size())
				return "delta has values left over";
			if (ReferenceCRC32(rebuilt) != report.delta_report_crc())
				return "CRC does not match";
			*pOut = rebuilt;
		}
		// The host keeps the whole buffer; bytes past a short report stay as they were.
		std::copy(pOut->begin(), pOut->end(), m_last.begin());
		return "";
	}

	size_t m_cubReportLength;
	Bytes m_last;
};

// Records button changes; consumes them while told to.
class CRecordingButtons : public IHIDDebugButtonHandler
{
public:
	bool BHandleDebugButtons(uint32 unPrevious, uint32 unCurrent) override
	{
		m_vecCalls.push_back({unPrevious, unCurrent});
		return m_bConsume;
	}
	std::vector<std::pair<uint32, uint32>> m_vecCalls;
	bool m_bConsume = false;
};

CHIDDeviceInfo MakeInfo(uint32 unVendor, uint32 unProduct, bool bGenericGamepad = false, bool bGenericJoystick = false)
{
	CHIDDeviceInfo info;
	info.set_vendor_id(unVendor);
	info.set_product_id(unProduct);
	if (bGenericGamepad)
		info.set_is_generic_gamepad(true);
	if (bGenericJoystick)
		info.set_is_generic_joystick(true);
	return info;
}

int g_nFailedChecks = 0;
void CountFailedCheck(const char *, bool, const char *, int) { ++g_nFailedChecks; }

class HIDReportGeneratorTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		g_nFailedChecks = 0;
		SetAssertObserver(CountFailedCheck);
	}
	void TearDown() override { SetAssertObserver(nullptr); }

	// One pass; the reports of the one device entry (none when nothing was sent).
	std::vector<CHIDDeviceInputReport> Collect(CHIDDeviceReportGenerator &gen, bool *pbResult = nullptr)
	{
		CHIDMessageFromRemote msg;
		const bool bResult = gen.BCollectReports(msg.mutable_reports());
		if (pbResult)
			*pbResult = bResult;
		std::vector<CHIDDeviceInputReport> reports;
		EXPECT_LE(msg.reports().device_reports_size(), 1);
		if (msg.reports().device_reports_size() == 1)
		{
			EXPECT_EQ(gen.GetDeviceID(), msg.reports().device_reports(0).device());
			for (const CHIDDeviceInputReport &r : msg.reports().device_reports(0).reports())
				reports.push_back(r);
		}
		return reports;
	}
};

} // namespace

TEST_F(HIDReportGeneratorTest, DeltaRoundTripOverRandomReports)
{
	std::mt19937 rng(20261217);
	for (uint32 cubReport : {27u, 64u, 512u, 4096u})
	{
		SCOPED_TRACE("report length " + std::to_string(cubReport));
		CFakeHIDDevice device;
		CHIDDeviceReportGenerator gen(nullptr, 3, &device, MakeInfo(0x054C, 0x05C4), cubReport);
		ASSERT_TRUE(gen.BIsValid());
		HostReportDecoder_t host(cubReport);

		Bytes current(cubReport, 0);
		std::vector<Bytes> sent;
		int nDeltas = 0, nFull = 0;
		for (int nPass = 0; nPass < 40; ++nPass)
		{
			// A few reports per pass, each changing a random share of the bytes; now and
			// then a short report, and an explicit full report.
			const int nReports = int(rng() % 4);
			for (int i = 0; i < nReports; ++i)
			{
				const uint32 unPercent = std::vector<uint32>{0, 1, 10, 50, 100}[rng() % 5];
				for (uint8 &b : current)
				{
					if (rng() % 100 < unPercent)
						b = uint8(rng());
				}
				Bytes report = current;
				if (rng() % 8 == 0)
					report.resize(1 + rng() % cubReport);
				device.QueueReport(report);
				sent.push_back(report);
			}
			if (rng() % 10 == 0)
				gen.RequestFullReport();

			bool bResult = false;
			for (const CHIDDeviceInputReport &r : Collect(gen, &bResult))
			{
				ASSERT_FALSE(sent.empty());
				Bytes rebuilt;
				ASSERT_EQ("", host.Apply(r, &rebuilt));
				EXPECT_EQ(sent.front(), rebuilt);
				sent.erase(sent.begin());
				(r.has_full_report() ? nFull : nDeltas)++;
			}
			EXPECT_TRUE(bResult);
			EXPECT_TRUE(sent.empty());
		}
		EXPECT_GT(nDeltas, 0);
		EXPECT_GT(nFull, 0);
		// Every read asks for the host's length, without waiting.
		for (uint32 cub : device.m_vecReadLengths)
			EXPECT_EQ(cubReport, cub);
		for (int nTimeout : device.m_vecReadTimeouts)
			EXPECT_EQ(0, nTimeout);
	}
}

TEST_F(HIDReportGeneratorTest, FullOrDeltaChoice)
{
	// An unchanged 64-byte report is a bitmap-only delta: 8 + 8 is below 64.
	{
		CFakeHIDDevice device;
		CHIDDeviceReportGenerator gen(nullptr, 1, &device, MakeInfo(0x054C, 0x05C4), 64);
		device.QueueReport(Bytes(64, 0));
		std::vector<CHIDDeviceInputReport> reports = Collect(gen);
		ASSERT_EQ(1u, reports.size());
		EXPECT_FALSE(reports[0].has_full_report());
		EXPECT_EQ(Bytes(8, 0), Bytes(reports[0].delta_report().begin(), reports[0].delta_report().end()));
		EXPECT_EQ(64u, reports[0].delta_report_size());
		EXPECT_EQ(ReferenceCRC32(Bytes(64, 0)), reports[0].delta_report_crc());

		// A full report on request, then deltas again.
		gen.RequestFullReport();
		device.QueueReport(Bytes(64, 0));
		device.QueueReport(Bytes(64, 0));
		reports = Collect(gen);
		ASSERT_EQ(2u, reports.size());
		EXPECT_EQ(std::string(64, '\0'), reports[0].full_report());
		EXPECT_FALSE(reports[1].has_full_report());
		EXPECT_EQ(8u, reports[1].delta_report().size());
	}
	// A 10-byte report with one changed byte: a delta of 3, and 3 + 8 is not below 10.
	{
		CFakeHIDDevice device;
		CHIDDeviceReportGenerator gen(nullptr, 1, &device, MakeInfo(0x054C, 0x05C4), 10);
		Bytes report(10, 0);
		report[9] = 7;
		device.QueueReport(report);
		const std::vector<CHIDDeviceInputReport> reports = Collect(gen);
		ASSERT_EQ(1u, reports.size());
		EXPECT_EQ(std::string(report.begin(), report.end()), reports[0].full_report());
		EXPECT_EQ(3u, gen.EncodeDelta(Bytes(10, 0).data(), report.data(), 10));
	}
	// The first report of a mostly non-zero device goes out in full.
	{
		CFakeHIDDevice device;
		CHIDDeviceReportGenerator gen(nullptr, 1, &device, MakeInfo(0x054C, 0x05C4), 64);
		device.QueueReport(Bytes(64, 0x5A));
		const std::vector<CHIDDeviceInputReport> reports = Collect(gen);
		ASSERT_EQ(1u, reports.size());
		EXPECT_TRUE(reports[0].has_full_report());
	}
}

TEST_F(HIDReportGeneratorTest, DeltaBitmapKeepsItsSizeForShortReads)
{
	CFakeHIDDevice device;
	CHIDDeviceReportGenerator gen(nullptr, 1, &device, MakeInfo(0x054C, 0x05C4), 20);
	EXPECT_EQ(3u, gen.GetDeltaBitmapSize());
	Bytes previous(9, 0), current(9, 0);
	current[8] = 0x44;
	EXPECT_EQ(4u, gen.EncodeDelta(previous.data(), current.data(), 9));
	EXPECT_EQ(Bytes({0x00, 0x01, 0x00, 0x44}), Bytes(gen.GetDelta(), gen.GetDelta() + 4));
}

TEST_F(HIDReportGeneratorTest, ReadFailureEndsThePassWithFalse)
{
	CFakeHIDDevice device;
	CHIDDeviceReportGenerator gen(nullptr, 4, &device, MakeInfo(0x054C, 0x05C4), 16);
	device.QueueReport(Bytes(16, 1));
	device.m_nEmptyReadResult = -1;
	bool bResult = true;
	// What was read before the failure still goes out.
	EXPECT_EQ(1u, Collect(gen, &bResult).size());
	EXPECT_FALSE(bResult);

	device.m_nEmptyReadResult = 0;
	EXPECT_TRUE(Collect(gen, &bResult).empty());
	EXPECT_TRUE(bResult);
}

TEST_F(HIDReportGeneratorTest, LengthsAboveTheCapMakeNoBuffers)
{
	CFakeHIDDevice device;
	CHIDDeviceReportGenerator atCap(nullptr, 1, &device, MakeInfo(0x054C, 0x05C4), k_cubMaxHIDReportLength);
	EXPECT_TRUE(atCap.BIsValid());
	CHIDDeviceReportGenerator aboveCap(nullptr, 2, &device, MakeInfo(0x054C, 0x05C4), k_cubMaxHIDReportLength + 1);
	EXPECT_FALSE(aboveCap.BIsValid());
	CHIDDeviceReportGenerator huge(nullptr, 3, &device, MakeInfo(0x054C, 0x05C4), 0xFFFFFFFFu);
	EXPECT_FALSE(huge.BIsValid());
	// An invalid generator reads nothing and fails nothing.
	device.QueueReport(Bytes(4, 1));
	EXPECT_TRUE(Collect(huge).empty());
	EXPECT_EQ(1u, device.m_queueReports.size());
}

TEST_F(HIDReportGeneratorTest, ControllerTypesAndReportKinds)
{
	EXPECT_EQ(34, GuessControllerType(0x054C, 0x05C4));
	EXPECT_EQ(3, GuessControllerType(0x28DE, 0x1105));
	EXPECT_EQ(2, GuessControllerType(0x28DE, 0x1142));
	EXPECT_EQ(32, GuessControllerType(0x24C6, 0x561A));
	EXPECT_EQ(31, GuessControllerType(0x24C6, 0xFAFE));
	EXPECT_EQ(31, GuessControllerType(0x044F, 0xB326));
	EXPECT_EQ(30, GuessControllerType(0x1234, 0x5678));

	CFakeHIDDevice device;
	struct
	{
		CHIDDeviceInfo info;
		EDeviceReportType eType;
		int nFailedChecks;
	} cases[] = {
		{MakeInfo(0x28DE, 0x1202), k_EDeviceReportTypeKorvaController, 0},
		{MakeInfo(0x146B, 0x0D01), k_EDeviceReportTypePS4, 0},
		{MakeInfo(0x054C, 0x05C4, true), k_EDeviceReportTypeGenericGamepad, 0},
		// An SDL joystick's report is SDL's layout whatever its ids say: no buttons to read.
		{MakeInfo(0x054C, 0x05C4, false, true), k_EDeviceReportTypeUnknown, 0},
		{MakeInfo(0x28DE, 0x1202, false, true), k_EDeviceReportTypeUnknown, 0},
		{MakeInfo(0x045E, 0x028E), k_EDeviceReportTypeUnknown, 1},
		{MakeInfo(0x1234, 0x5678), k_EDeviceReportTypeUnknown, 1},
	};
	for (const auto &c : cases)
	{
		g_nFailedChecks = 0;
		CHIDDeviceReportGenerator gen(nullptr, 1, &device, c.info, 8);
		EXPECT_EQ(c.eType, gen.GetDeviceReportType());
		EXPECT_EQ(c.nFailedChecks, g_nFailedChecks);
		EXPECT_TRUE(gen.BIsValid());
	}
}

TEST_F(HIDReportGeneratorTest, ButtonReaders)
{
	const uint32 A = 0x1000, B = 0x2000, X = 0x4000, Y = 0x8000, START = 0x10;
	typedef bool (*Reader_t)(const uint8 *, uint32, uint32 *);
	const Reader_t korva = CHIDDeviceReportGenerator::BGetStreamingButtonStateKorvaController;
	const Reader_t ps4 = CHIDDeviceReportGenerator::BGetStreamingButtonStatePS4;
	const Reader_t generic = CHIDDeviceReportGenerator::BGetStreamingButtonStateGenericGamepad;

	auto Report = [](size_t cub, std::vector<std::pair<size_t, uint8>> bytes) {
		Bytes r(cub, 0);
		for (auto [i, v] : bytes)
			r[i] = v;
		return r;
	};
	struct
	{
		const char *pszName;
		Reader_t pfn;
		Bytes report;
		bool bRead;
		uint32 unButtons;
	} cases[] = {
		// The maker's controller, state at byte 2 after 3 and a byte with the low bits clear.
		{"korva 3", korva, Report(12, {{0, 3}, {1, 0xFC}, {10, 0x80 | 0x10}, {11, 0x40}}), true, A | Y | START},
		{"korva 3 low bits", korva, Report(12, {{0, 3}, {1, 0x01}, {10, 0x80}}), false, 0},
		{"korva 3 short", korva, Report(11, {{0, 3}, {10, 0x80}}), false, 0},
		// State at byte 0: at least 24 bytes, 1, 0, 1, a length of at least 20 that fits.
		{"korva 1 len 24", korva, Report(24, {{0, 1}, {2, 1}, {3, 20}, {8, 0x20 | 0x40}}), true, B | X},
		{"korva 1 len 23", korva, Report(23, {{0, 1}, {2, 1}, {3, 20}, {8, 0x20}}), false, 0},
		{"korva 1 inner too long", korva, Report(24, {{0, 1}, {2, 1}, {3, 21}, {8, 0x20}}), false, 0},
		{"korva 1 inner too short", korva, Report(30, {{0, 1}, {2, 1}, {3, 19}, {8, 0x20}}), false, 0},
		{"korva other", korva, Report(30, {{0, 2}}), false, 0},
		// PS4: report 1 has the state at byte 1, report 17 two bytes later.
		{"ps4 1", ps4, Report(10, {{0, 1}, {5, 0x10 | 0x80}, {6, 0x20}}), true, X | Y | START},
		{"ps4 17", ps4, Report(10, {{0, 0x11}, {7, 0x20 | 0x40}, {8, 0x20}}), true, A | B | START},
		{"ps4 17 bits at the place of 1", ps4, Report(10, {{0, 0x11}, {5, 0xF0}, {6, 0x20}}), true, 0},
		{"ps4 1 short", ps4, Report(6, {{0, 1}, {5, 0x10}}), false, 0},
		{"ps4 17 short", ps4, Report(8, {{0, 0x11}, {7, 0x10}}), false, 0},
		{"ps4 other", ps4, Report(10, {{0, 5}, {5, 0xF0}}), false, 0},
		{"ps4 empty", ps4, Bytes(), false, 0},
		// The 27-byte report of an SDL-made gamepad.
		{"generic", generic, Report(27, {{12, 1}, {13, 1}, {14, 1}, {15, 1}, {18, 1}, {16, 1}}), true, A | B | X | Y | START},
		{"generic short", generic, Report(18, {{12, 1}}), false, 0},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		uint32 unButtons = 0xDEAD;
		EXPECT_EQ(c.bRead, c.pfn(c.report.data(), uint32(c.report.size()), &unButtons));
		EXPECT_EQ(c.bRead ? c.unButtons : 0xDEADu, unButtons);
	}
}

TEST_F(HIDReportGeneratorTest, ConsumedReportsAreDroppedAndKeepTheDeltaChain)
{
	CFakeHIDDevice device;
	CRecordingButtons buttons;
	CHIDDeviceReportGenerator gen(&buttons, 1, &device, MakeInfo(0, 0, true), 27);
	HostReportDecoder_t host(27);

	Bytes held(27, 0), released(27, 0), other(27, 0);
	held[13] = 1;
	other[0] = 9;
	device.QueueReport(held);
	std::vector<CHIDDeviceInputReport> reports = Collect(gen);
	ASSERT_EQ(1u, reports.size());
	Bytes rebuilt;
	ASSERT_EQ("", host.Apply(reports[0], &rebuilt));

	// The release is consumed; the next report is a delta against the held report.
	buttons.m_bConsume = true;
	device.QueueReport(released);
	EXPECT_TRUE(Collect(gen).empty());
	buttons.m_bConsume = false;
	device.QueueReport(other);
	reports = Collect(gen);
	ASSERT_EQ(1u, reports.size());
	ASSERT_FALSE(reports[0].has_full_report());
	ASSERT_EQ("", host.Apply(reports[0], &rebuilt));
	EXPECT_EQ(other, rebuilt);

	const uint32 B = 0x2000;
	ASSERT_EQ(3u, buttons.m_vecCalls.size());
	EXPECT_EQ(std::make_pair(0u, B), buttons.m_vecCalls[0]);
	EXPECT_EQ(std::make_pair(B, 0u), buttons.m_vecCalls[1]);
	EXPECT_EQ(std::make_pair(0u, 0u), buttons.m_vecCalls[2]);
}

TEST_F(HIDReportGeneratorTest, SpectatorReleaseOfBIsHeldUntilThePassEnds)
{
	const uint32 B = 0x2000;
	std::vector<std::pair<uint32, uint32>> passedOn;
	CHIDDebugButtons buttons;
	buttons.SetHandler([&](uint32 p, uint32 c) {
		passedOn.push_back({p, c});
		return false;
	});

	// Outside a pass, or without spectator mode, every change goes to the player.
	EXPECT_FALSE(buttons.BHandleDebugButtons(B, 0));
	buttons.BeginReportPass(false);
	EXPECT_FALSE(buttons.BHandleDebugButtons(B, 0));
	EXPECT_FALSE(buttons.BEndReportPass());
	EXPECT_EQ(2u, passedOn.size());

	CFakeHIDDevice device;
	CHIDDeviceReportGenerator gen(&buttons, 1, &device, MakeInfo(0, 0, true), 27);
	Bytes held(27, 0), released(27, 0);
	held[13] = 1;
	released[0] = 1;
	device.QueueReport(held);
	device.QueueReport(released);
	buttons.BeginReportPass(true);
	const std::vector<CHIDDeviceInputReport> reports = Collect(gen);
	EXPECT_TRUE(buttons.BEndReportPass());
	// The held report reached the host, the release did not and was not passed on.
	ASSERT_EQ(1u, reports.size());
	ASSERT_EQ(3u, passedOn.size());
	EXPECT_EQ(std::make_pair(0u, B), passedOn[2]);
	EXPECT_FALSE(buttons.BEndReportPass());
}

TEST_F(HIDReportGeneratorTest, SdlJoystickStickIsNoButtonOfTheGamepadOfItsIds)
{
	std::vector<std::pair<uint32, uint32>> passedOn;
	CHIDDebugButtons buttons;
	buttons.SetHandler([&](uint32 p, uint32 c) {
		passedOn.push_back({p, c});
		return false;
	});
	CFakeHIDDevice device;
	// A joystick with the ids of a PS4-row controller: header 1, 2 axes, 4 buttons, no hat.
	CHIDDeviceReportGenerator gen(&buttons, 1, &device, MakeInfo(0x054C, 0x05C4, false, true), 9);
	const Bytes pushed = {1, 2, 4, 0, 0x00, 0x40, 0x00, 0x00, 0x00}; // axis 0 at 0x4000
	const Bytes centred = {1, 2, 4, 0, 0x00, 0x00, 0x00, 0x00, 0x00};
	device.QueueReport(pushed);
	device.QueueReport(centred);
	buttons.BeginReportPass(true);
	const std::vector<CHIDDeviceInputReport> reports = Collect(gen);
	EXPECT_FALSE(buttons.BEndReportPass()) << "moving the stick ended a spectator's stream";
	EXPECT_EQ(2u, reports.size());
	for (const auto &change : passedOn)
		EXPECT_EQ(std::make_pair(0u, 0u), change) << "a stick read as buttons";
}

TEST(RemoteHIDOpenRules, OnlyListedDeviceNodes)
{
	enum EKind
	{
		k_ENode,
		k_EJoystick,
		k_EGamepad,
	};
	auto record = [](const char *pszPath, EKind eKind) {
		CHIDDeviceInfo info;
		info.set_path(pszPath);
		if (eKind == k_EJoystick)
			info.set_is_generic_joystick(true);
		if (eKind == k_EGamepad)
			info.set_is_generic_gamepad(true);
		return info;
	};
	HIDDeviceInfoVector_t listed;
	listed.AddToTail(record("/dev/hidraw0", k_ENode));
	listed.AddToTail(record("/dev/hidraw12", k_ENode));
	listed.AddToTail(record("sdl://3", k_EJoystick));
	listed.AddToTail(record("sdl://5", k_EGamepad));
	struct
	{
		const char *pszPath;
		EKind eKind;
		bool bAllowed;
	} cases[] = {
		{"/dev/hidraw0", k_ENode, true},
		{"/dev/hidraw12", k_ENode, true},
		{"sdl://3", k_EJoystick, true},
		{"sdl://5", k_EGamepad, true},
		// The kind must be the listed one: it decides how the device is opened and read.
		{"sdl://3", k_EGamepad, false},
		{"sdl://5", k_EJoystick, false},
		{"/etc/passwd", k_ENode, false},
		{"/dev/hidraw1", k_ENode, false},
		{"/dev/hidraw0", k_EJoystick, false},
		{"sdl://3", k_ENode, false},
		{"sdl://4", k_EJoystick, false},
		{"sdl://+3", k_EJoystick, false},
		{"sdl://3 ", k_EJoystick, false},
		{"sdl://", k_EJoystick, false},
		{"/dev/hidraw", k_ENode, false},
		{"/dev/hidraw0/../../etc/passwd", k_ENode, false},
		{"", k_ENode, false},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.pszPath) + " kind " + std::to_string(int(c.eKind)));
		EXPECT_EQ(c.bAllowed, BIsListedHIDDevicePath(listed, record(c.pszPath, c.eKind)));
	}

	// A listed entry that is not a device node does not make it one.
	CHIDDeviceInfo odd;
	odd.set_path("/etc/passwd");
	listed.AddToTail(odd);
	EXPECT_FALSE(BIsListedHIDDevicePath(listed, odd));
	std::string withNul("/dev/hidraw0\0x", 14);
	CHIDDeviceInfo nul;
	nul.set_path(withNul);
	EXPECT_FALSE(BIsListedHIDDevicePath(listed, nul));
}
