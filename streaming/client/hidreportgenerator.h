#pragma once
// The input reports of one HID device that the host opened and asked to stream. Each
// report pass reads every report the device has ready (without waiting), lets the debug
// button combinations see the controller's buttons first (a report they consume is
// dropped), and encodes each remaining report in full or as a byte delta against the last
// report sent, with the CRC-32 of the whole report so that the host can check what it
// rebuilt.
//
// Delta report: a bitmap of (length + 7) / 8 bytes, bit i % 8 of byte i / 8 set when
// report byte i changed, followed by the new values of the changed bytes in ascending
// position. The host rebuilds the report from its copy of the previous one.
//
// The remote-HID service owns the generators; the device and the button handler are
// not owned. Main thread only, under the service's report mutex.
#include "common/hiddevice.h"
#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/basetypes.h"

// Longest report, read or feature report the host may ask for; longer asks are refused.
constexpr uint32 k_cubMaxHIDReportLength = 16383;

// How the buttons are read from a report.
enum EDeviceReportType
{
	k_EDeviceReportTypeUnknown = 0,
	k_EDeviceReportTypeKorvaController = 1,
	k_EDeviceReportTypePS4 = 2,
	k_EDeviceReportTypeGenericGamepad = 3,
};

// The controller type of a vendor and product id, 30 when it is not a known controller.
int GuessControllerType(int nVendor, int nProduct);

// Sees a controller's buttons before the host does (the player's debug combinations).
class IHIDDebugButtonHandler
{
public:
	// EStreamGamepadInputType bits before and after a report; true when the change is
	// consumed and the report must not reach the host.
	virtual bool BHandleDebugButtons(uint32 unPrevious, uint32 unCurrent) = 0;

protected:
	~IHIDDebugButtonHandler() {}
};

class CHIDDeviceReportGenerator
{
public:
	typedef CHIDMessageFromRemote_DeviceInputReports Reports_t;

	CHIDDeviceReportGenerator(IHIDDebugButtonHandler *pPlayer, uint32 unDeviceID, IHIDDevice *pDevice,
							  const CHIDDeviceInfo &info, uint32 unReportLength);
	~CHIDDeviceReportGenerator();
	CHIDDeviceReportGenerator(const CHIDDeviceReportGenerator &) = delete;
	CHIDDeviceReportGenerator &operator=(const CHIDDeviceReportGenerator &) = delete;

	// False when the length is out of range or its buffers could not be allocated; such a
	// generator must not be used.
	bool BIsValid() const { return m_pReports[0] && m_pReports[1] && m_pDelta; }

	uint32 GetDeviceID() const { return m_unDeviceID; }
	IHIDDevice *GetDevice() const { return m_pDevice; }
	const CHIDDeviceInfo &GetDeviceInfo() const { return m_DeviceInfo; }
	EDeviceReportType GetDeviceReportType() const { return m_eDeviceReportType; }
	uint32 GetReportLength() const { return m_unReportLength; }

	void RequestFullReport() { m_bFullReportRequested = true; }

	// Adds this device's pending reports to the message; false only when the device's
	// read failed.
	bool BCollectReports(Reports_t *pReports);

	// True when the debug button combinations consume the report.
	bool BFilterReport(const uint8 *pReport, uint32 cubReport);

	// Builds the delta of two reports of cubReport bytes (at most the report length) in
	// the delta buffer; returns its length, the bitmap always being full size.
	uint32 EncodeDelta(const uint8 *pPrevious, const uint8 *pCurrent, uint32 cubReport);
	const uint8 *GetDelta() const { return m_pDelta; }
	uint32 GetDeltaBitmapSize() const { return m_unDeltaBitmapSize; }

	// Button readers: true when the report was read and the START, A, B, X and Y bits
	// written; a report they cannot read leaves the bits alone.
	static bool BGetStreamingButtonStateKorvaController(const uint8 *pReport, uint32 cubReport, uint32 *punButtons);
	static bool BGetStreamingButtonStatePS4(const uint8 *pReport, uint32 cubReport, uint32 *punButtons);
	static bool BGetStreamingButtonStateGenericGamepad(const uint8 *pReport, uint32 cubReport, uint32 *punButtons);

private:
	IHIDDebugButtonHandler *m_pPlayer;
	uint32 m_unDeviceID;
	IHIDDevice *m_pDevice;
	CHIDDeviceInfo m_DeviceInfo;
	EDeviceReportType m_eDeviceReportType;
	uint32 m_unReportLength;
	uint8 *m_pReports[2];
	int m_iLastReport;
	uint8 *m_pDelta;
	uint32 m_unDeltaBitmapSize;
	uint32 m_unButtons;
	bool m_bFullReportRequested;
};
