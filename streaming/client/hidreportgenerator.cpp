/*
 * Reads input reports from one HID device and packs them into a message, each either whole or as a
 * delta against the report sent before it. The constructor picks a button layout from the device's
 * record and allocates two report buffers and one delta buffer. BCollectReports then drains the
 * device: each report goes through BFilterReport, where the player may consume it, and the rest
 * through EncodeDelta. The last sent report, its length and the button state carry over between
 * calls, so reports must be handled in the order they were read.
 */
#include "streaming/client/hidreportgenerator.h"

#include "foundation/checksum_crc.h"
#include "foundation/dbg.h"
#include "streaming/proto/stream.pb.h"

#include <cstring>
#include <new>

namespace {

// Fills a ControllerRow_t in field order, with the vendor in the upper half of the key: 0x054C and
// 0x05C4 give 0x054C05C4.
#define CONTROLLER(vendor, product, type) {uint32(vendor) << 16 | uint32(product), type}

struct ControllerRow_t
{
	uint32 m_unKey;
	uint32 m_unType;
};

// Controllers by vendor << 16 | product. 2 and 3 are the maker's own controllers, 34 the
// PS4 kind; the other types do not change how reports are handled.
const ControllerRow_t arrControllers[] = {
	CONTROLLER(0x28DE, 0x1101, 2), CONTROLLER(0x28DE, 0x1102, 2), CONTROLLER(0x28DE, 0x1142, 2), CONTROLLER(0x28DE, 0x1201, 2),
	CONTROLLER(0x28DE, 0x1105, 3), CONTROLLER(0x28DE, 0x1202, 3),
	CONTROLLER(0x054C, 0x05C4, 34), CONTROLLER(0x054C, 0x09CC, 34), CONTROLLER(0x054C, 0x0BA0, 34), CONTROLLER(0x0F0D, 0x008A, 34),
	CONTROLLER(0x0F0D, 0x0055, 34), CONTROLLER(0x0F0D, 0x0066, 34), CONTROLLER(0x0738, 0x8384, 34), CONTROLLER(0x0738, 0x8250, 34),
	CONTROLLER(0x0C12, 0x0E10, 34), CONTROLLER(0x0C12, 0x1CF6, 34), CONTROLLER(0x1532, 0x1000, 34), CONTROLLER(0x1532, 0x0401, 34),
	CONTROLLER(0x054C, 0x05C5, 34), CONTROLLER(0x146B, 0x0D01, 34),
	CONTROLLER(0x045E, 0x02D1, 32), CONTROLLER(0x045E, 0x02DD, 32), CONTROLLER(0x045E, 0x02E0, 32), CONTROLLER(0x045E, 0x02E3, 32),
	CONTROLLER(0x045E, 0x02EA, 32), CONTROLLER(0x045E, 0x02FD, 32), CONTROLLER(0x045E, 0x02FF, 32), CONTROLLER(0x0738, 0x4A01, 32),
	CONTROLLER(0x0E6F, 0x0139, 32), CONTROLLER(0x0E6F, 0x013A, 32), CONTROLLER(0x0E6F, 0x0146, 32), CONTROLLER(0x0E6F, 0x0147, 32),
	CONTROLLER(0x0E6F, 0x015C, 32), CONTROLLER(0x0E6F, 0x0161, 32), CONTROLLER(0x0E6F, 0x0162, 32), CONTROLLER(0x0E6F, 0x0163, 32),
	CONTROLLER(0x0E6F, 0x0164, 32), CONTROLLER(0x0E6F, 0x0165, 32), CONTROLLER(0x0E6F, 0x0246, 32), CONTROLLER(0x0E6F, 0x0346, 32),
	CONTROLLER(0x0F0D, 0x0063, 32), CONTROLLER(0x0F0D, 0x0067, 32), CONTROLLER(0x0F0D, 0x0078, 32), CONTROLLER(0x1532, 0x0A00, 32),
	CONTROLLER(0x1532, 0x0A03, 32), CONTROLLER(0x24C6, 0x541A, 32), CONTROLLER(0x24C6, 0x542A, 32), CONTROLLER(0x24C6, 0x543A, 32),
	CONTROLLER(0x24C6, 0x551A, 32), CONTROLLER(0x24C6, 0x561A, 32),
	CONTROLLER(0x044F, 0xB326, 31), CONTROLLER(0x045E, 0x028E, 31), CONTROLLER(0x045E, 0x028F, 31), CONTROLLER(0x045E, 0x0291, 31),
	CONTROLLER(0x045E, 0x02A1, 31), CONTROLLER(0x045E, 0x0719, 31), CONTROLLER(0x046D, 0xC21D, 31), CONTROLLER(0x046D, 0xC21E, 31),
	CONTROLLER(0x046D, 0xC21F, 31), CONTROLLER(0x046D, 0xC242, 31), CONTROLLER(0x056E, 0x2004, 31), CONTROLLER(0x06A3, 0xF51A, 31),
	CONTROLLER(0x0738, 0x4716, 31), CONTROLLER(0x0738, 0x4718, 31), CONTROLLER(0x0738, 0x4726, 31), CONTROLLER(0x0738, 0x4728, 31),
	CONTROLLER(0x0738, 0x4736, 31), CONTROLLER(0x0738, 0x4738, 31), CONTROLLER(0x0738, 0x4740, 31), CONTROLLER(0x0738, 0xB726, 31),
	CONTROLLER(0x0738, 0xBEEF, 31), CONTROLLER(0x0738, 0xCB02, 31), CONTROLLER(0x0738, 0xCB03, 31), CONTROLLER(0x0738, 0xF738, 31),
	CONTROLLER(0x0E6F, 0x0105, 31), CONTROLLER(0x0E6F, 0x0113, 31), CONTROLLER(0x0E6F, 0x011F, 31), CONTROLLER(0x0E6F, 0x0133, 31),
	CONTROLLER(0x0E6F, 0x0201, 31), CONTROLLER(0x0E6F, 0x0213, 31), CONTROLLER(0x0E6F, 0x021F, 31), CONTROLLER(0x0E6F, 0x0301, 31),
	CONTROLLER(0x0E6F, 0x0401, 31), CONTROLLER(0x0E6F, 0x0413, 31), CONTROLLER(0x0E6F, 0x0501, 31), CONTROLLER(0x0E6F, 0xF900, 31),
	CONTROLLER(0x0F0D, 0x000A, 31), CONTROLLER(0x0F0D, 0x000C, 31), CONTROLLER(0x0F0D, 0x000D, 31), CONTROLLER(0x0F0D, 0x0016, 31),
	CONTROLLER(0x0F0D, 0x001B, 31), CONTROLLER(0x11C9, 0x55F0, 31), CONTROLLER(0x12AB, 0x0004, 31), CONTROLLER(0x12AB, 0x0301, 31),
	CONTROLLER(0x12AB, 0x0303, 31), CONTROLLER(0x1430, 0x4748, 31), CONTROLLER(0x1430, 0xF801, 31), CONTROLLER(0x146B, 0x0601, 31),
	CONTROLLER(0x1532, 0x0037, 31), CONTROLLER(0x15E4, 0x3F00, 31), CONTROLLER(0x15E4, 0x3F0A, 31), CONTROLLER(0x15E4, 0x3F10, 31),
	CONTROLLER(0x162E, 0xBEEF, 31), CONTROLLER(0x1689, 0xFD00, 31), CONTROLLER(0x1689, 0xFD01, 31), CONTROLLER(0x1689, 0xFE00, 31),
	CONTROLLER(0x1BAD, 0x0002, 31), CONTROLLER(0x1BAD, 0x0003, 31), CONTROLLER(0x1BAD, 0xF016, 31), CONTROLLER(0x1BAD, 0xF018, 31),
	CONTROLLER(0x1BAD, 0xF019, 31), CONTROLLER(0x1BAD, 0xF021, 31), CONTROLLER(0x1BAD, 0xF023, 31), CONTROLLER(0x1BAD, 0xF025, 31),
	CONTROLLER(0x1BAD, 0xF027, 31), CONTROLLER(0x1BAD, 0xF028, 31), CONTROLLER(0x1BAD, 0xF02E, 31), CONTROLLER(0x1BAD, 0xF036, 31),
	CONTROLLER(0x1BAD, 0xF038, 31), CONTROLLER(0x1BAD, 0xF039, 31), CONTROLLER(0x1BAD, 0xF03A, 31), CONTROLLER(0x1BAD, 0xF03D, 31),
	CONTROLLER(0x1BAD, 0xF03E, 31), CONTROLLER(0x1BAD, 0xF03F, 31), CONTROLLER(0x1BAD, 0xF042, 31), CONTROLLER(0x1BAD, 0xF080, 31),
	CONTROLLER(0x1BAD, 0xF501, 31), CONTROLLER(0x1BAD, 0xF502, 31), CONTROLLER(0x1BAD, 0xF503, 31), CONTROLLER(0x1BAD, 0xF504, 31),
	CONTROLLER(0x1BAD, 0xF505, 31), CONTROLLER(0x1BAD, 0xF506, 31), CONTROLLER(0x1BAD, 0xF900, 31), CONTROLLER(0x1BAD, 0xF901, 31),
	CONTROLLER(0x1BAD, 0xF903, 31), CONTROLLER(0x1BAD, 0xF904, 31), CONTROLLER(0x1BAD, 0xF906, 31), CONTROLLER(0x1BAD, 0xFA01, 31),
	CONTROLLER(0x1BAD, 0xFD00, 31), CONTROLLER(0x1BAD, 0xFD01, 31), CONTROLLER(0x24C6, 0x5000, 31), CONTROLLER(0x24C6, 0x5300, 31),
	CONTROLLER(0x24C6, 0x5303, 31), CONTROLLER(0x24C6, 0x530A, 31), CONTROLLER(0x24C6, 0x531A, 31), CONTROLLER(0x24C6, 0x5397, 31),
	CONTROLLER(0x24C6, 0x5500, 31), CONTROLLER(0x24C6, 0x5501, 31), CONTROLLER(0x24C6, 0x5502, 31), CONTROLLER(0x24C6, 0x5503, 31),
	CONTROLLER(0x24C6, 0x5506, 31), CONTROLLER(0x24C6, 0x550D, 31), CONTROLLER(0x24C6, 0x550E, 31), CONTROLLER(0x24C6, 0x5B02, 31),
	CONTROLLER(0x24C6, 0x5B03, 31), CONTROLLER(0x24C6, 0x5D04, 31), CONTROLLER(0x24C6, 0xFAFE, 31),
};

#undef CONTROLLER

// No row of the table uses this value, so it can only mean that the ids were not found.
constexpr int k_nControllerTypeUnknown = 30;

// Every layout is translated to these bits, so BHandleDebugButtons gets the same mask whichever
// device the report came from.
constexpr uint32 k_unButtonStart = k_EStreamGamepadInputStart;
constexpr uint32 k_unButtonA = k_EStreamGamepadInputA;
constexpr uint32 k_unButtonB = k_EStreamGamepadInputB;
constexpr uint32 k_unButtonX = k_EStreamGamepadInputX;
constexpr uint32 k_unButtonY = k_EStreamGamepadInputY;

// The face buttons of a byte that holds A, B, X and Y at the given bits, and START.
uint32 FaceButtons(uint8 ucFace, uint8 ucA, uint8 ucB, uint8 ucX, uint8 ucY, bool bStart)
{
	// Built up from zero on each call, so a button that is no longer held drops out of the mask.
	// Bits of ucFace outside the four masks are ignored.
	uint32 unButtons = 0;
	if (ucFace & ucA)
		unButtons |= k_unButtonA;
	if (ucFace & ucB)
		unButtons |= k_unButtonB;
	if (ucFace & ucX)
		unButtons |= k_unButtonX;
	if (ucFace & ucY)
		unButtons |= k_unButtonY;
	if (bStart)
		unButtons |= k_unButtonStart;
	return unButtons;
}

} // namespace

// Scans the table from the top and returns the type of the first matching row; 0x28DE with 0x1105
// gives 3.
int GuessControllerType(int nVendor, int nProduct)
{
	// Both ids must fit in 16 bits: higher bits of the product would be mixed into the vendor half
	// of the key.
	const uint32 unKey = uint32(nVendor) << 16 | uint32(nProduct);
	for (const ControllerRow_t &row : arrControllers)
	{
		if (row.m_unKey == unKey)
			return int(row.m_unType);
	}
	return k_nControllerTypeUnknown;
}

// The buffer pointers start as null, so the early return below leaves an object that can still be
// destroyed. The bitmap has one bit per report byte, rounded up: a length of 64 takes 8 bytes, 65
// takes 9. The last length starts as the full report length, which lets the very first report go
// out as a delta.
CHIDDeviceReportGenerator::CHIDDeviceReportGenerator(IHIDDebugButtonHandler *pPlayer, uint32 unDeviceID,
													 IHIDDevice *pDevice, const CHIDDeviceInfo &info,
													 uint32 unReportLength)
	: m_pPlayer(pPlayer), m_unDeviceID(unDeviceID), m_pDevice(pDevice), m_DeviceInfo(info),
	  m_eDeviceReportType(k_EDeviceReportTypeUnknown), m_unReportLength(unReportLength), m_pReports{nullptr, nullptr},
	  m_iLastReport(0), m_cubLastReport(unReportLength), m_pDelta(nullptr), m_unDeltaBitmapSize((unReportLength + 7) / 8), m_unButtons(0),
	  m_bFullReportRequested(false)
{
	// The record's kind first: an SDL device's report is SDL's own layout, whatever its ids.
	if (info.is_generic_gamepad())
	{
		m_eDeviceReportType = k_EDeviceReportTypeGenericGamepad;
	}
	else if (info.is_generic_joystick())
	{
		// Axes, button bits and hats as the joystick has them: no face buttons to watch.
		m_eDeviceReportType = k_EDeviceReportTypeUnknown;
	}
	else
	{
		// Only types 2, 3 and 34 have a layout that is parsed here; 30, 31 and 32 all end in the
		// default case, and m_unButtons then stays 0.
		switch (GuessControllerType(int(info.vendor_id()), int(info.product_id())))
		{
		case 2:
		case 3:
			m_eDeviceReportType = k_EDeviceReportTypeKorvaController;
			break;
		case 34:
			m_eDeviceReportType = k_EDeviceReportTypePS4;
			break;
		default:
			m_eDeviceReportType = k_EDeviceReportTypeUnknown;
			break;
		}
	}
	// Unknown devices stream all the same; their buttons are just not looked at.
	Assert(m_eDeviceReportType != k_EDeviceReportTypeUnknown || info.is_generic_joystick());

	// Checked before anything is allocated, so an oversized length costs no memory and leaves all
	// three buffers null.
	if (unReportLength > k_cubMaxHIDReportLength)
	{
		Warning("HID report length %u of device %u is above %u\n", unReportLength, unDeviceID,
				k_cubMaxHIDReportLength);
		return;
	}
	// At least one byte each, so that a zero length still gives valid buffers.
	const size_t cubReport = unReportLength ? unReportLength : 1;
	// The trailing parentheses zero the buffers. This matters for the first report, whose delta is
	// taken against a buffer nothing has been read into yet.
	m_pReports[0] = new (std::nothrow) uint8[cubReport]();
	m_pReports[1] = new (std::nothrow) uint8[cubReport]();
	// Room for the worst case, in which every byte changed: a 64-byte report needs 8 bytes of
	// bitmap and 64 of values, 72 in all. It needs no zeroing, since EncodeDelta clears the bitmap
	// and counts just the bytes it wrote.
	m_pDelta = new (std::nothrow) uint8[m_unDeltaBitmapSize + cubReport];
	if (!BIsValid())
		Warning("No memory for HID reports of %u bytes of device %u\n", unReportLength, unDeviceID);
}

CHIDDeviceReportGenerator::~CHIDDeviceReportGenerator()
{
	delete[] m_pReports[0];
	delete[] m_pReports[1];
	delete[] m_pDelta;
}

// Runs until the device has nothing more to give. False means that a read failed; reports added
// before the failure stay in pReports.
bool CHIDDeviceReportGenerator::BCollectReports(Reports_t *pReports)
{
	// An object without buffers or device answers like an idle device, so the caller gets no sign
	// of it in the result.
	if (!BIsValid() || !m_pDevice)
		return true;

	// Made on the first report that passes the filter, so a call that reads nothing, or whose
	// reports are all consumed, adds no empty entry. Later reports of the same call share the
	// entry.
	CHIDMessageFromRemote_DeviceInputReports_DeviceInputReport *pDeviceReports = nullptr;
	for (;;)
	{
		// The two buffers take turns: one holds the last report sent, the other receives the new
		// one. Reading into the same buffer would destroy the base of the delta.
		uint8 *pLast = m_pReports[m_iLastReport];
		uint8 *pRead = m_pReports[1 - m_iLastReport];
		const int nRead = m_pDevice->Read(pRead, m_unReportLength, 0);
		// Zero means the queue is drained and ends the call with true; a negative count is a
		// failure and ends it with false.
		if (nRead <= 0)
			return nRead == 0;
		// A device must not claim more than it was given room for.
		const uint32 cubRead = uint32(nRead) < m_unReportLength ? uint32(nRead) : m_unReportLength;

		// Consumed reports do not switch the buffers, so the delta chain stays whole.
		if (BFilterReport(pRead, cubRead))
			continue;

		if (!pDeviceReports)
		{
			pDeviceReports = pReports->add_device_reports();
			pDeviceReports->set_device(m_unDeviceID);
		}
		CHIDDeviceInputReport *pReport = pDeviceReports->add_reports();

		// A report of another length than the last one goes in full: past the shorter of
		// the two, the host's copy and ours need not agree.
		const uint32 cubDelta = EncodeDelta(pLast, pRead, cubRead);
		// A delta is used only when it is more than 8 bytes shorter than the report. With 64-byte
		// reports and an 8-byte bitmap, 3 changed bytes give 11 + 8 = 19, so a delta goes out; 48
		// changed bytes give 56 + 8 = 64, so the full report does. The sum is taken in 64 bits so
		// that it cannot wrap.
		if (uint64(cubDelta) + 8 >= cubRead || m_bFullReportRequested || cubRead != m_cubLastReport)
		{
			pReport->set_full_report(pRead, cubRead);
			// Any full report satisfies the request, whatever caused it; until one goes out the
			// request stays pending.
			m_bFullReportRequested = false;
		}
		else
		{
			// The length is sent along because the bitmap is sized for the longest report, not
			// this one. The checksum covers the whole current report rather than the delta, so it
			// can be checked against the rebuilt result.
			pReport->set_delta_report(m_pDelta, cubDelta);
			pReport->set_delta_report_size(cubRead);
			pReport->set_delta_report_crc(CRC32_ProcessSingleBuffer(pRead, int32(cubRead)));
		}
		// The report just added becomes the base for the next one. Switching earlier, or for a
		// report that was not added, would make the deltas refer to data the host never received.
		m_iLastReport = 1 - m_iLastReport;
		m_cubLastReport = cubRead;
	}
}

// True means that the player consumed the report and it must not be sent. The handler is called
// for every report, even when the buttons did not change, and without a player nothing is filtered
// out.
bool CHIDDeviceReportGenerator::BFilterReport(const uint8 *pReport, uint32 cubReport)
{
	// Saved first because the parsers write straight into m_unButtons. A parser that rejects a
	// report leaves the mask alone, so its result can be ignored: the handler then sees the same
	// state twice.
	const uint32 unPrevious = m_unButtons;
	switch (m_eDeviceReportType)
	{
	case k_EDeviceReportTypeKorvaController:
		BGetStreamingButtonStateKorvaController(pReport, cubReport, &m_unButtons);
		break;
	case k_EDeviceReportTypePS4:
		BGetStreamingButtonStatePS4(pReport, cubReport, &m_unButtons);
		break;
	case k_EDeviceReportTypeGenericGamepad:
		BGetStreamingButtonStateGenericGamepad(pReport, cubReport, &m_unButtons);
		break;
	case k_EDeviceReportTypeUnknown:
		break;
	}
	return m_pPlayer && m_pPlayer->BHandleDebugButtons(unPrevious, m_unButtons);
}

// Writes a bitmap with one bit per byte, lowest bit first, followed by the new values of the
// changed bytes in ascending order. With a report length of 16, changes at bytes 1 and 9 give the
// bitmap 0x02 0x02 and two values, so 4 is returned.
uint32 CHIDDeviceReportGenerator::EncodeDelta(const uint8 *pPrevious, const uint8 *pCurrent, uint32 cubReport)
{
	if (!m_pDelta)
		return 0;
	// The report buffers and the value area are sized for m_unReportLength, so a larger count
	// would run past their ends.
	if (cubReport > m_unReportLength)
		cubReport = m_unReportLength;
	uint8 *pBitmap = m_pDelta;
	uint8 *pOut = m_pDelta + m_unDeltaBitmapSize;
	memset(pBitmap, 0, m_unDeltaBitmapSize);
	for (uint32 i = 0; i < cubReport; ++i)
	{
		if (pPrevious[i] != pCurrent[i])
		{
			pBitmap[i / 8] |= uint8(1u << (i % 8));
			*pOut++ = pCurrent[i];
		}
	}
	// The bitmap is always counted, so an unchanged report still yields m_unDeltaBitmapSize bytes,
	// not 0.
	return uint32(pOut - m_pDelta);
}

// Accepts two report forms that hold the same button bytes at different offsets. Any other report
// returns false and leaves *punButtons as it was.
bool CHIDDeviceReportGenerator::BGetStreamingButtonStateKorvaController(const uint8 *pReport, uint32 cubReport,
																		uint32 *punButtons)
{
	// Base offset of the state: the face buttons are at base + 8 and START is at base + 9, that is
	// bytes 10 and 11 in the first form and bytes 8 and 9 in the second. In the second form byte 3
	// is a length that must be at least 20 and fit behind the four leading bytes; testing for 24
	// bytes first keeps the subtraction from wrapping.
	uint32 iState;
	if (cubReport >= 2 && pReport[0] == 3 && (pReport[1] & 0x03) == 0)
		iState = 2;
	else if (cubReport >= 24 && pReport[0] == 1 && pReport[1] == 0 && pReport[2] == 1 && pReport[3] >= 20 &&
			 cubReport - 4 >= pReport[3])
		iState = 0;
	else
		return false;
	// Matters for the first form, which is accepted above from 2 bytes on but needs 12 here. The
	// second form already has at least 24.
	if (cubReport < iState + 10)
		return false;

	*punButtons = FaceButtons(pReport[iState + 8], 0x80, 0x20, 0x40, 0x10, pReport[iState + 9] & 0x40);
	return true;
}

bool CHIDDeviceReportGenerator::BGetStreamingButtonStatePS4(const uint8 *pReport, uint32 cubReport,
															uint32 *punButtons)
{
	// An empty report has no first byte to tell the form by.
	if (cubReport < 1)
		return false;
	// The first byte selects the offset: 0x01 puts the face buttons in byte 5 and START in byte 6,
	// 0x11 puts them in bytes 7 and 8.
	uint32 iState;
	if (pReport[0] == 0x01)
		iState = 1;
	else if (pReport[0] == 0x11)
		iState = 3;
	else
		return false;
	// The highest byte read is iState + 5, so the two forms need 7 and 9 bytes. In the face byte
	// only the upper four bits count: 0x28 gives A alone, because 0x08 is in none of the masks.
	if (cubReport < iState + 6)
		return false;

	*punButtons = FaceButtons(pReport[iState + 4], 0x20, 0x40, 0x10, 0x80, pReport[iState + 5] & 0x20);
	return true;
}

bool CHIDDeviceReportGenerator::BGetStreamingButtonStateGenericGamepad(const uint8 *pReport, uint32 cubReport,
																	   uint32 *punButtons)
{
	// Byte 18, START, is the last one read, hence 19 bytes. Any nonzero value counts as held: with
	// bytes 12 and 15 set the packed byte is 1 + 8 = 9, which gives A and Y.
	if (cubReport < 19)
		return false;
	// One byte per button: pack them as bits of one face byte.
	const uint8 ucFace = uint8((pReport[12] ? 1 : 0) | (pReport[13] ? 2 : 0) | (pReport[14] ? 4 : 0) | (pReport[15] ? 8 : 0));
	*punButtons = FaceButtons(ucFace, 1, 2, 4, 8, pReport[18] != 0);
	return true;
}
