// The remote-HID service: the device list sent to the host, the host's requests on the
// devices it opened, and the pass that streams their input reports. The requests come in
// the session's network pass, on the transport's thread when network processing is
// threaded; the list and the report pass run on the main thread. m_HIDReportMutex is held
// over every use of the service's state and of the device lists, and over the report
// pass's reads, which never wait. It is never held while the service's messages go out
// (they are made under it and sent after it), nor over a device call the host asked for:
// such a call holds its device (CRemoteHIDDevice) and the device's call lock instead, so
// the main thread's passes go on while a host read waits on its device.
#include "streaming/client/castviewplayer.h"

#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/dbg.h"
#include "foundation/threadtools.h"
#include "streaming/client/remotehid.h"
#include "streaming/client/streamclientlocks.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// A read or feature-report buffer on the heap: the host's length and at least one byte.
// Null above the length cap or when memory runs out.
std::unique_ptr<uint8[]> AllocHIDBuffer(uint32 cub)
{
	if (cub > k_cubMaxHIDReportLength)
	{
		Warning("HID request length %u is above %u\n", cub, k_cubMaxHIDReportLength);
		return nullptr;
	}
	std::unique_ptr<uint8[]> pBuffer(new (std::nothrow) uint8[cub ? cub : 1]());
	if (!pBuffer)
		Warning("No memory for a HID buffer of %u bytes\n", cub);
	return pBuffer;
}

int ClampReadTimeout(int32 nTimeoutMS)
{
	if (nTimeoutMS < 0)
		return 0;
	return nTimeoutMS > k_nHIDReadTimeoutMaxMS ? k_nHIDReadTimeoutMaxMS : int(nTimeoutMS);
}

// A call on a device without the service's mutex: the reference keeps the device alive
// through it, and the call lock keeps other calls and the report pass off it meanwhile.
// False, and no call, without a device or once the service has let go of it.
template <typename TFn> bool BCallDevice(const HIDDeviceRef_t &pDevice, TFn fnCall)
{
	if (!pDevice)
		return false;
	std::lock_guard<std::mutex> call(pDevice->CallLock());
	if (pDevice->BClosed())
		return false;
	fnCall(pDevice->Get());
	return true;
}

// A text of the device: result 0 and the text with its terminating NUL; -1 without a
// device.
void SetTextResponse(HIDResponse_t *pResponse, const HIDDeviceRef_t &pDevice, CUtlString (IHIDDevice::*pfnGetText)())
{
	CUtlString sText;
	if (!BCallDevice(pDevice, [&](IHIDDevice *p) { sText = (p->*pfnGetText)(); }))
	{
		pResponse->Set(-1);
		return;
	}
	pResponse->Set(0, sText.Get(), size_t(sText.Length()) + 1);
}

// A read or feature report's answer: the count, and the bytes when there are any.
void SetCountResponse(HIDResponse_t *pResponse, int nCount, const uint8 *pBuffer, uint32 cubBuffer)
{
	// A device must not claim more than it was given room for.
	if (nCount > 0 && uint32(nCount) > cubBuffer)
		nCount = int(cubBuffer);
	if (nCount > 0)
		pResponse->Set(nCount, pBuffer, size_t(nCount));
	else
		pResponse->Set(nCount);
}

// A read or feature report: the call fills a buffer of the host's length and gives its
// count; -1 without a device or a buffer.
template <typename TFn>
void SetCallCountResponse(HIDResponse_t *pResponse, const HIDDeviceRef_t &pDevice, uint32 cubBuffer, TFn fnCall)
{
	pResponse->Set(-1);
	BCallDevice(pDevice, [&](IHIDDevice *p) {
		std::unique_ptr<uint8[]> pBuffer = AllocHIDBuffer(cubBuffer);
		if (pBuffer)
			SetCountResponse(pResponse, fnCall(p, pBuffer.get()), pBuffer.get(), cubBuffer);
	});
}

HIDDeviceRef_t FindDevice(const HIDDeviceMap_t &mapDevices, uint32 unDeviceID)
{
	const int32 i = mapDevices.Find(unDeviceID);
	return i == mapDevices.InvalidIndex() ? nullptr : mapDevices[i];
}

bool BIsSDLDeviceRecord(const CHIDDeviceInfo &info)
{
	return info.is_generic_gamepad() || info.is_generic_joystick();
}

bool BHasSameHIDDevice(const HIDDeviceInfoVector_t &vecDevices, const CHIDDeviceInfo &info)
{
	for (int32 i = 0; i < vecDevices.Count(); ++i)
	{
		if (BSameHIDDevice(vecDevices[i], info))
			return true;
	}
	return false;
}

// The id of the open device that was opened as this listed record; 0 for none.
uint32 FindOpenDeviceID(const HIDDeviceInfoMap_t &mapInfo, const CHIDDeviceInfo &listed)
{
	for (int32 i = 0; i < mapInfo.MaxElement(); ++i)
	{
		if (mapInfo.IsValidIndex(i) && BSameHIDDevice(mapInfo[i], listed))
			return mapInfo.Key(i);
	}
	return 0;
}

void SendCloseDevices(IStreamPlayerSession *pSession, const CUtlVector<uint32> &vecDeviceIDs)
{
	for (int32 i = 0; i < vecDeviceIDs.Count(); ++i)
	{
		CHIDMessageFromRemote close;
		close.mutable_close_device()->set_device(vecDeviceIDs[i]);
		pSession->SendRemoteHIDMessage(close);
	}
}

} // namespace

void CStreamPlayer::UpdateHIDDeviceInfo()
{
	if (!m_pSession->IsStreaming())
		return;

	CUtlVector<uint32> vecGone;
	CHIDMessageFromRemote msg;
	bool bChanged = false;
	{
		CMutexGuard lock(m_HIDReportMutex);
		m_LocalHIDDevices.Update();
		if (!m_LocalHIDDevices.BHaveDevicesChanged() && !m_SDLHIDDevices.BHaveDevicesChanged())
			return;

		HIDDeviceInfoVector_t vecDevices;
		m_LocalHIDDevices.EnumerateDevices(0, 0, vecDevices);
		m_LocalHIDDevices.ClearDevicesChanged();
		m_SDLHIDDevices.EnumerateDevices(0, 0, vecDevices);
		m_SDLHIDDevices.ClearDevicesChanged();

		// An open device no longer listed as it was opened went away, or another device took
		// its node: its handle is dead, also when the host never asked for its reports.
		for (int32 i = 0; i < m_mapHIDDeviceInfo.MaxElement(); ++i)
		{
			if (m_mapHIDDeviceInfo.IsValidIndex(i) && !BHasSameHIDDevice(vecDevices, m_mapHIDDeviceInfo[i]))
				vecGone.AddToTail(m_mapHIDDeviceInfo.Key(i));
		}
		for (int32 i = 0; i < vecGone.Count(); ++i)
			RemoveHIDDevice(vecGone[i]);

		// Only the ids and the paths count; a new serial alone is not worth a new list. The
		// list is kept as it is all the same: the host opens what it names as it is now.
		bChanged = vecDevices.Count() != m_vecHIDDeviceInfo.Count();
		for (int32 i = 0; !bChanged && i < vecDevices.Count(); ++i)
		{
			const CHIDDeviceInfo &a = vecDevices[i];
			const CHIDDeviceInfo &b = m_vecHIDDeviceInfo[i];
			bChanged = a.vendor_id() != b.vendor_id() || a.product_id() != b.product_id() || a.path() != b.path();
		}
		m_vecHIDDeviceInfo.RemoveAll();
		CHIDMessageFromRemote_UpdateDeviceList *pList = msg.mutable_update_device_list();
		for (int32 i = 0; i < vecDevices.Count(); ++i)
		{
			const CHIDDeviceInfo &info = vecDevices[i];
			m_vecHIDDeviceInfo.AddToTail(info);
			if (!bChanged)
				continue;
			Log("Sending HID device %.4x/%.4x/%d %s %s at %s\n", info.vendor_id(), info.product_id(),
				info.interface_number(), info.manufacturer_string().c_str(), info.product_string().c_str(),
				info.path().c_str());
			*pList->add_devices() = info;
		}
	}
	// The host hears of the dead handles before the list without them.
	SendCloseDevices(m_pSession, vecGone);
	if (bChanged)
		m_pSession->SendRemoteHIDMessage(msg);
}

void CStreamPlayer::OnRemoteHIDMessage(const CHIDMessageToRemote *pMsg)
{
	if (!pMsg)
		return;

	HIDResponse_t response;
	ServeHIDRequest(*pMsg, &response);
	if (!response.m_bSend)
		return;
	CHIDMessageFromRemote msg;
	CHIDMessageFromRemote_RequestResponse *pResponse = msg.mutable_response();
	pResponse->set_request_id(pMsg->request_id());
	pResponse->set_result(response.m_nResult);
	if (response.m_bData)
		pResponse->set_data(response.m_Data);
	m_pSession->SendRemoteHIDMessage(msg);
}

HIDDeviceRef_t CStreamPlayer::FindHIDDevice(uint32 unDeviceID)
{
	CMutexGuard lock(m_HIDReportMutex);
	return FindDevice(m_mapHIDDevices, unDeviceID);
}

void CStreamPlayer::ServeHIDRequest(const CHIDMessageToRemote &msg, HIDResponse_t *pResponse)
{
	switch (msg.command_case())
	{
	case CHIDMessageToRemote::kDeviceOpen:
	{
		CMutexGuard lock(m_HIDReportMutex);
		pResponse->Set(OpenHIDDevice(msg.device_open().info()));
		break;
	}

	case CHIDMessageToRemote::kDeviceClose:
	{
		CMutexGuard lock(m_HIDReportMutex);
		RemoveHIDDevice(msg.device_close().device());
		break;
	}

	case CHIDMessageToRemote::kDeviceWrite:
	{
		const CHIDMessageToRemote_DeviceWrite &write = msg.device_write();
		BCallDevice(FindHIDDevice(write.device()), [&](IHIDDevice *pDevice) {
			pDevice->Write(reinterpret_cast<const uint8 *>(write.data().data()), uint32(write.data().size()));
		});
		break;
	}

	case CHIDMessageToRemote::kDeviceRead:
	{
		// The wait is the host's, held short. Without threaded networking the network pass,
		// and so this read, runs on the main thread, which waits for it as request handling
		// always did.
		const CHIDMessageToRemote_DeviceRead &read = msg.device_read();
		SetCallCountResponse(pResponse, FindHIDDevice(read.device()), read.length(),
							 [&](IHIDDevice *pDevice, uint8 *pBuffer) {
								 return pDevice->Read(pBuffer, read.length(), ClampReadTimeout(read.timeout_ms()));
							 });
		break;
	}

	case CHIDMessageToRemote::kDeviceSendFeatureReport:
	{
		// Tried again while the device refuses, holding neither the mutex nor the device
		// between the tries.
		const CHIDMessageToRemote_DeviceSendFeatureReport &report = msg.device_send_feature_report();
		const uint8 *pData = reinterpret_cast<const uint8 *>(report.data().data());
		for (int nTry = 0; nTry < k_nHIDFeatureReportTries; ++nTry)
		{
			if (nTry > 0)
				ThreadSleep(k_unHIDFeatureReportRetryMS);
			const HIDDeviceRef_t pDevice = FindHIDDevice(report.device());
			if (!pDevice)
				break;
			if (report.data().size() > k_cubMaxHIDReportLength)
			{
				Warning("HID feature report of %zu bytes is above %u\n", report.data().size(), k_cubMaxHIDReportLength);
				break;
			}
			int nResult = -1;
			const bool bCalled = BCallDevice(
				pDevice, [&](IHIDDevice *p) { nResult = p->SendFeatureReport(pData, uint32(report.data().size())); });
			if (!bCalled || nResult >= 0)
				break;
		}
		break;
	}

	case CHIDMessageToRemote::kDeviceGetFeatureReport:
	{
		const CHIDMessageToRemote_DeviceGetFeatureReport &report = msg.device_get_feature_report();
		SetCallCountResponse(pResponse, FindHIDDevice(report.device()), report.length(),
							 [&](IHIDDevice *pDevice, uint8 *pBuffer) {
								 pBuffer[0] = report.report_number().empty() ? 0 : uint8(report.report_number()[0]);
								 return pDevice->GetFeatureReport(pBuffer, report.length());
							 });
		break;
	}

	case CHIDMessageToRemote::kDeviceGetVendorString:
		SetTextResponse(pResponse, FindHIDDevice(msg.device_get_vendor_string().device()),
						&IHIDDevice::GetVendorString);
		break;

	case CHIDMessageToRemote::kDeviceGetProductString:
		SetTextResponse(pResponse, FindHIDDevice(msg.device_get_product_string().device()),
						&IHIDDevice::GetProductString);
		break;

	case CHIDMessageToRemote::kDeviceGetSerialNumberString:
		SetTextResponse(pResponse, FindHIDDevice(msg.device_get_serial_number_string().device()),
						&IHIDDevice::GetSerialNumberString);
		break;

	case CHIDMessageToRemote::kDeviceStartInputReports:
	{
		CMutexGuard lock(m_HIDReportMutex);
		const CHIDMessageToRemote_DeviceStartInputReports &start = msg.device_start_input_reports();
		const uint32 unDeviceID = start.device();
		const HIDDeviceRef_t pDevice = FindDevice(m_mapHIDDevices, unDeviceID);
		if (!pDevice)
			break;
		bool bServed = false;
		for (int32 i = 0; i < m_vecHIDReportGenerators.Count() && !bServed; ++i)
			bServed = m_vecHIDReportGenerators[i]->GetDeviceID() == unDeviceID;
		if (bServed)
			break;
		const CHIDDeviceInfo info = m_mapHIDDeviceInfo.FindElement(unDeviceID, CHIDDeviceInfo());
		CHIDDeviceReportGenerator *pGenerator = new (std::nothrow)
			CHIDDeviceReportGenerator(&m_HIDDebugButtons, unDeviceID, pDevice->Get(), info, start.length());
		if (pGenerator && pGenerator->BIsValid())
		{
			m_vecHIDReportGenerators.AddToTail(pGenerator);
			m_bHIDReportGeneratorsAdded = true;
		}
		else
		{
			Warning("No input reports for HID device %u (report length %u)\n", unDeviceID, start.length());
			delete pGenerator;
		}
		break;
	}

	case CHIDMessageToRemote::kDeviceRequestFullReport:
	{
		CMutexGuard lock(m_HIDReportMutex);
		const uint32 unDeviceID = msg.device_request_full_report().device();
		for (int32 i = 0; i < m_vecHIDReportGenerators.Count(); ++i)
		{
			if (m_vecHIDReportGenerators[i]->GetDeviceID() == unDeviceID)
			{
				m_vecHIDReportGenerators[i]->RequestFullReport();
				break;
			}
		}
		break;
	}

	case CHIDMessageToRemote::kDeviceDisconnect:
	{
		const CHIDMessageToRemote_DeviceDisconnect &disconnect = msg.device_disconnect();
		BCallDevice(FindHIDDevice(disconnect.device()), [&](IHIDDevice *pDevice) {
			pDevice->DeviceDisconnect(disconnect.disconnectmethod(),
									  reinterpret_cast<const uint8 *>(disconnect.data().data()),
									  uint32(disconnect.data().size()));
		});
		break;
	}

	default:
		Log("OnRemoteHIDMessage: Unexpected command case %d\n", int(msg.command_case()));
		break;
	}
}

int32 CStreamPlayer::OpenHIDDevice(const CHIDDeviceInfo &info)
{
	// The host names a path; only the devices it was shown may be opened, each as listed.
	const CHIDDeviceInfo *pListed = FindListedHIDDevice(m_vecHIDDeviceInfo, info);
	if (!pListed)
	{
		Warning("Refusing to open HID device \"%s\": not a listed device\n", info.path().c_str());
		return -1;
	}
	// One handle per device, however often the host asks: it gets the one it holds.
	if (const uint32 unOpenID = FindOpenDeviceID(m_mapHIDDeviceInfo, *pListed))
		return int32(unOpenID);
	IHIDDevice *pDevice = BIsSDLDeviceRecord(*pListed) ? m_SDLHIDDevices.CreateDevice(*pListed)
													   : m_LocalHIDDevices.CreateDevice(*pListed);
	if (!pDevice)
		return -1;
	HIDDeviceRef_t pRef(new (std::nothrow) CRemoteHIDDevice(pDevice));
	if (!pRef)
	{
		delete pDevice;
		return -1;
	}
	const uint32 unDeviceID = ++m_unLastHIDDeviceID;
	m_mapHIDDevices.Insert(unDeviceID, pRef);
	m_mapHIDDeviceInfo.Insert(unDeviceID, *pListed);
	return int32(unDeviceID);
}

void CStreamPlayer::RemoveHIDDevice(uint32 unDeviceID)
{
	// The generator reads the device, so it goes first.
	for (int32 i = 0; i < m_vecHIDReportGenerators.Count(); ++i)
	{
		if (m_vecHIDReportGenerators[i]->GetDeviceID() == unDeviceID)
		{
			delete m_vecHIDReportGenerators[i];
			m_vecHIDReportGenerators.Remove(i);
			break;
		}
	}
	// No new call reaches the device; one under way keeps it until it returns, and it goes
	// with the last reference.
	if (const HIDDeviceRef_t pDevice = FindDevice(m_mapHIDDevices, unDeviceID))
		pDevice->MarkClosed();
	m_mapHIDDevices.Remove(unDeviceID);
	m_mapHIDDeviceInfo.Remove(unDeviceID);
}

void CStreamPlayer::ReleaseHIDDevices()
{
	CMutexGuard lock(m_HIDReportMutex);
	// The generators read their devices, so they go first.
	for (int32 i = 0; i < m_vecHIDReportGenerators.Count(); ++i)
		delete m_vecHIDReportGenerators[i];
	m_vecHIDReportGenerators.RemoveAll();
	// As for one device: a call under way keeps its device until it returns.
	for (int32 i = 0; i < m_mapHIDDevices.MaxElement(); ++i)
	{
		if (m_mapHIDDevices.IsValidIndex(i))
			m_mapHIDDevices[i]->MarkClosed();
	}
	m_mapHIDDevices.RemoveAll();
	m_mapHIDDeviceInfo.RemoveAll();
}

void CStreamPlayer::UpdateHIDDeviceReports()
{
	if (!m_pSession->IsStreaming())
		return;

	CHIDMessageFromRemote msg;
	CHIDMessageFromRemote_DeviceInputReports *pReports = msg.mutable_reports();
	CUtlVector<uint32> vecFailed;

	// A spectator's B ends the stream, and the stream's end frees the generators: that
	// waits until the walk below is done.
	m_HIDDebugButtons.BeginReportPass(m_bSpectatorMode);
	m_HIDReportMutex.Lock();

	// A controller served as a raw device must not also reach the host as a gamepad.
	if (m_bHIDReportGeneratorsAdded)
	{
		for (int32 i = 0; i < m_vecHIDReportGenerators.Count(); ++i)
		{
			const CHIDDeviceInfo &info = m_vecHIDReportGenerators[i]->GetDeviceInfo();
			m_GamepadManager.IgnoreDevice(uint16(info.vendor_id()), uint16(info.product_id()));
		}
		m_bHIDReportGeneratorsAdded = false;
	}

	for (int32 i = m_vecHIDReportGenerators.Count() - 1; i >= 0; --i)
	{
		CHIDDeviceReportGenerator *pGenerator = m_vecHIDReportGenerators[i];
		const uint32 unDeviceID = pGenerator->GetDeviceID();
		// A device that a host request is using is read on a later pass: the main thread
		// does not wait for the host's call, and the reports wait on the device meanwhile,
		// so none is lost or sent twice.
		const HIDDeviceRef_t pDevice = FindDevice(m_mapHIDDevices, unDeviceID);
		std::unique_lock<std::mutex> call;
		if (pDevice)
			call = std::unique_lock<std::mutex>(pDevice->CallLock(), std::try_to_lock);
		if (!call.owns_lock())
			continue;
		if (pGenerator->BCollectReports(pReports))
			continue;
		call.unlock();
		// The device's read failed: it is gone for the host too.
		vecFailed.AddToTail(unDeviceID);
		RemoveHIDDevice(unDeviceID);
	}

	m_HIDReportMutex.Unlock();
	bool bDebugDump = false;
	const bool bDisconnect = m_HIDDebugButtons.BEndReportPass(&bDebugDump);

	SendCloseDevices(m_pSession, vecFailed);
	if (pReports->device_reports_size() > 0)
		m_pSession->SendRemoteHIDMessage(msg);
	if (bDebugDump)
		TriggerDebugDump();
	if (bDisconnect)
		m_pSession->Disconnect();
}
