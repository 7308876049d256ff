// The remote-HID service: the device list sent to the host, the host's requests on the
// devices it opened, and the pass that streams their input reports. Main thread only;
// m_HIDReportMutex is held over every change and walk of the generators, never while a
// reply goes out from OnRemoteHIDMessage.
#include "streaming/client/castviewplayer.h"

#include "common/korvamessages_hiddevices.pb.h"
#include "foundation/dbg.h"
#include "foundation/threadtools.h"
#include "streaming/client/remotehid.h"

#include <cstring>
#include <memory>
#include <new>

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

void SendResponse(IStreamPlayerSession *pSession, uint32 unRequestID, int32 nResult, const void *pData = nullptr,
				  size_t cubData = 0)
{
	CHIDMessageFromRemote msg;
	CHIDMessageFromRemote_RequestResponse *pResponse = msg.mutable_response();
	pResponse->set_request_id(unRequestID);
	pResponse->set_result(nResult);
	if (pData)
		pResponse->set_data(pData, cubData);
	pSession->SendRemoteHIDMessage(msg);
}

// A text of the device: result 0 and the text with its terminating NUL; -1 without a
// device.
void SendTextResponse(IStreamPlayerSession *pSession, uint32 unRequestID, IHIDDevice *pDevice,
					  CUtlString (IHIDDevice::*pfnGetText)())
{
	if (!pDevice)
	{
		SendResponse(pSession, unRequestID, -1);
		return;
	}
	const CUtlString sText = (pDevice->*pfnGetText)();
	SendResponse(pSession, unRequestID, 0, sText.Get(), size_t(sText.Length()) + 1);
}

// A read or feature report's answer: the count, and the bytes when there are any.
void SendCountResponse(IStreamPlayerSession *pSession, uint32 unRequestID, int nCount, const uint8 *pBuffer,
					   uint32 cubBuffer)
{
	// A device must not claim more than it was given room for.
	if (nCount > 0 && uint32(nCount) > cubBuffer)
		nCount = int(cubBuffer);
	if (nCount > 0)
		SendResponse(pSession, unRequestID, nCount, pBuffer, size_t(nCount));
	else
		SendResponse(pSession, unRequestID, nCount);
}

IHIDDevice *FindDevice(const HIDDeviceMap_t &mapDevices, uint32 unDeviceID)
{
	const int32 i = mapDevices.Find(unDeviceID);
	return i == mapDevices.InvalidIndex() ? nullptr : mapDevices[i];
}

bool BIsSDLDeviceRecord(const CHIDDeviceInfo &info)
{
	return info.is_generic_gamepad() || info.is_generic_joystick();
}

// The id of the open device the host opened with the same path and kind; 0 for none.
uint32 FindOpenDeviceID(const HIDDeviceInfoMap_t &mapInfo, const CHIDDeviceInfo &info)
{
	for (int32 i = 0; i < mapInfo.MaxElement(); ++i)
	{
		if (mapInfo.IsValidIndex(i) && mapInfo[i].path() == info.path() &&
			BIsSDLDeviceRecord(mapInfo[i]) == BIsSDLDeviceRecord(info))
			return mapInfo.Key(i);
	}
	return 0;
}

} // namespace

void CStreamPlayer::UpdateHIDDeviceInfo()
{
	if (!m_pSession->IsStreaming())
		return;

	m_LocalHIDDevices.Update();
	if (!m_LocalHIDDevices.BHaveDevicesChanged() && !m_SDLHIDDevices.BHaveDevicesChanged())
		return;

	HIDDeviceInfoVector_t vecDevices;
	m_LocalHIDDevices.EnumerateDevices(0, 0, vecDevices);
	m_LocalHIDDevices.ClearDevicesChanged();
	m_SDLHIDDevices.EnumerateDevices(0, 0, vecDevices);
	m_SDLHIDDevices.ClearDevicesChanged();

	// Only the ids and the paths count; a new serial alone is not worth a new list.
	bool bChanged = vecDevices.Count() != m_vecHIDDeviceInfo.Count();
	for (int32 i = 0; !bChanged && i < vecDevices.Count(); ++i)
	{
		const CHIDDeviceInfo &a = vecDevices[i];
		const CHIDDeviceInfo &b = m_vecHIDDeviceInfo[i];
		bChanged = a.vendor_id() != b.vendor_id() || a.product_id() != b.product_id() || a.path() != b.path();
	}
	if (!bChanged)
		return;

	m_vecHIDDeviceInfo.RemoveAll();
	CHIDMessageFromRemote msg;
	CHIDMessageFromRemote_UpdateDeviceList *pList = msg.mutable_update_device_list();
	for (int32 i = 0; i < vecDevices.Count(); ++i)
	{
		const CHIDDeviceInfo &info = vecDevices[i];
		Log("Sending HID device %.4x/%.4x/%d %s %s at %s\n", info.vendor_id(), info.product_id(),
			info.interface_number(), info.manufacturer_string().c_str(), info.product_string().c_str(),
			info.path().c_str());
		m_vecHIDDeviceInfo.AddToTail(info);
		*pList->add_devices() = info;
	}
	m_pSession->SendRemoteHIDMessage(msg);
}

void CStreamPlayer::OnRemoteHIDMessage(const CHIDMessageToRemote *pMsg)
{
	if (!pMsg)
		return;
	const uint32 unRequestID = pMsg->request_id();

	switch (pMsg->command_case())
	{
	case CHIDMessageToRemote::kDeviceOpen:
	{
		const CHIDDeviceInfo &info = pMsg->device_open().info();
		const bool bSDL = BIsSDLDeviceRecord(info);
		IHIDDevice *pDevice = nullptr;
		// The host names a path; only the devices it was shown may be opened.
		if (!BIsListedHIDDevicePath(m_vecHIDDeviceInfo, info))
		{
			Warning("Refusing to open HID device \"%s\": not a listed device\n", info.path().c_str());
		}
		else if (const uint32 unOpenID = FindOpenDeviceID(m_mapHIDDeviceInfo, info))
		{
			// One handle per device, however often the host asks: it gets the one it holds.
			SendResponse(m_pSession, unRequestID, int32(unOpenID));
			break;
		}
		else
		{
			pDevice = bSDL ? m_SDLHIDDevices.CreateDevice(info) : m_LocalHIDDevices.CreateDevice(info);
		}

		int32 nResult = -1;
		if (pDevice)
		{
			const uint32 unDeviceID = ++m_unLastHIDDeviceID;
			m_mapHIDDevices.Insert(unDeviceID, pDevice);
			m_mapHIDDeviceInfo.Insert(unDeviceID, info);
			nResult = int32(unDeviceID);
		}
		SendResponse(m_pSession, unRequestID, nResult);
		break;
	}

	case CHIDMessageToRemote::kDeviceClose:
	{
		const uint32 unDeviceID = pMsg->device_close().device();
		IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, unDeviceID);
		if (!pDevice)
			break;
		m_mapHIDDevices.Remove(unDeviceID);
		m_mapHIDDeviceInfo.Remove(unDeviceID);
		m_HIDReportMutex.Lock();
		for (int32 i = 0; i < m_vecHIDReportGenerators.Count(); ++i)
		{
			if (m_vecHIDReportGenerators[i]->GetDeviceID() == unDeviceID)
			{
				delete m_vecHIDReportGenerators[i];
				m_vecHIDReportGenerators.Remove(i);
				break;
			}
		}
		m_HIDReportMutex.Unlock();
		delete pDevice;
		break;
	}

	case CHIDMessageToRemote::kDeviceWrite:
	{
		const CHIDMessageToRemote_DeviceWrite &write = pMsg->device_write();
		if (IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, write.device()))
			pDevice->Write(reinterpret_cast<const uint8 *>(write.data().data()), uint32(write.data().size()));
		break;
	}

	case CHIDMessageToRemote::kDeviceRead:
	{
		const CHIDMessageToRemote_DeviceRead &read = pMsg->device_read();
		IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, read.device());
		std::unique_ptr<uint8[]> pBuffer = pDevice ? AllocHIDBuffer(read.length()) : nullptr;
		if (!pBuffer)
		{
			SendResponse(m_pSession, unRequestID, -1);
			break;
		}
		// A negative or long wait would hold up the main thread, which runs at real-time
		// priority.
		const int nCount = pDevice->Read(pBuffer.get(), read.length(), ClampReadTimeout(read.timeout_ms()));
		SendCountResponse(m_pSession, unRequestID, nCount, pBuffer.get(), read.length());
		break;
	}

	case CHIDMessageToRemote::kDeviceSendFeatureReport:
	{
		const CHIDMessageToRemote_DeviceSendFeatureReport &report = pMsg->device_send_feature_report();
		IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, report.device());
		if (!pDevice)
			break;
		if (report.data().size() > k_cubMaxHIDReportLength)
		{
			Warning("HID feature report of %zu bytes is above %u\n", report.data().size(), k_cubMaxHIDReportLength);
			break;
		}
		const uint8 *pData = reinterpret_cast<const uint8 *>(report.data().data());
		for (int nTry = 0; nTry < k_nHIDFeatureReportTries; ++nTry)
		{
			if (pDevice->SendFeatureReport(pData, uint32(report.data().size())) >= 0)
				break;
			ThreadSleep(k_unHIDFeatureReportRetryMS);
		}
		break;
	}

	case CHIDMessageToRemote::kDeviceGetFeatureReport:
	{
		const CHIDMessageToRemote_DeviceGetFeatureReport &report = pMsg->device_get_feature_report();
		IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, report.device());
		std::unique_ptr<uint8[]> pBuffer = pDevice ? AllocHIDBuffer(report.length()) : nullptr;
		if (!pBuffer)
		{
			SendResponse(m_pSession, unRequestID, -1);
			break;
		}
		pBuffer[0] = report.report_number().empty() ? 0 : uint8(report.report_number()[0]);
		const int nCount = pDevice->GetFeatureReport(pBuffer.get(), report.length());
		SendCountResponse(m_pSession, unRequestID, nCount, pBuffer.get(), report.length());
		break;
	}

	case CHIDMessageToRemote::kDeviceGetVendorString:
		SendTextResponse(m_pSession, unRequestID, FindDevice(m_mapHIDDevices, pMsg->device_get_vendor_string().device()),
						 &IHIDDevice::GetVendorString);
		break;

	case CHIDMessageToRemote::kDeviceGetProductString:
		SendTextResponse(m_pSession, unRequestID, FindDevice(m_mapHIDDevices, pMsg->device_get_product_string().device()),
						 &IHIDDevice::GetProductString);
		break;

	case CHIDMessageToRemote::kDeviceGetSerialNumberString:
		SendTextResponse(m_pSession, unRequestID, FindDevice(m_mapHIDDevices, pMsg->device_get_serial_number_string().device()),
						 &IHIDDevice::GetSerialNumberString);
		break;

	case CHIDMessageToRemote::kDeviceStartInputReports:
	{
		const CHIDMessageToRemote_DeviceStartInputReports &start = pMsg->device_start_input_reports();
		const uint32 unDeviceID = start.device();
		IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, unDeviceID);
		if (!pDevice)
			break;
		m_HIDReportMutex.Lock();
		bool bServed = false;
		for (int32 i = 0; i < m_vecHIDReportGenerators.Count() && !bServed; ++i)
			bServed = m_vecHIDReportGenerators[i]->GetDeviceID() == unDeviceID;
		if (!bServed)
		{
			const CHIDDeviceInfo info = m_mapHIDDeviceInfo.FindElement(unDeviceID, CHIDDeviceInfo());
			CHIDDeviceReportGenerator *pGenerator = new (std::nothrow)
				CHIDDeviceReportGenerator(&m_HIDDebugButtons, unDeviceID, pDevice, info, start.length());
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
		}
		m_HIDReportMutex.Unlock();
		break;
	}

	case CHIDMessageToRemote::kDeviceRequestFullReport:
	{
		const uint32 unDeviceID = pMsg->device_request_full_report().device();
		m_HIDReportMutex.Lock();
		for (int32 i = 0; i < m_vecHIDReportGenerators.Count(); ++i)
		{
			if (m_vecHIDReportGenerators[i]->GetDeviceID() == unDeviceID)
			{
				m_vecHIDReportGenerators[i]->RequestFullReport();
				break;
			}
		}
		m_HIDReportMutex.Unlock();
		break;
	}

	case CHIDMessageToRemote::kDeviceDisconnect:
	{
		const CHIDMessageToRemote_DeviceDisconnect &disconnect = pMsg->device_disconnect();
		if (IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, disconnect.device()))
		{
			pDevice->DeviceDisconnect(disconnect.disconnectmethod(),
									  reinterpret_cast<const uint8 *>(disconnect.data().data()),
									  uint32(disconnect.data().size()));
		}
		break;
	}

	default:
		Log("OnRemoteHIDMessage: Unexpected command case %d\n", int(pMsg->command_case()));
		break;
	}
}

void CStreamPlayer::UpdateHIDDeviceReports()
{
	if (!m_pSession->IsStreaming())
		return;

	CHIDMessageFromRemote msg;
	CHIDMessageFromRemote_DeviceInputReports *pReports = msg.mutable_reports();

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
		if (pGenerator->BCollectReports(pReports))
			continue;

		// The device's read failed: it is gone for the host too.
		const uint32 unDeviceID = pGenerator->GetDeviceID();
		CHIDMessageFromRemote close;
		close.mutable_close_device()->set_device(unDeviceID);
		m_pSession->SendRemoteHIDMessage(close);

		delete pGenerator;
		m_vecHIDReportGenerators.Remove(i);
		if (IHIDDevice *pDevice = FindDevice(m_mapHIDDevices, unDeviceID))
		{
			m_mapHIDDevices.Remove(unDeviceID);
			m_mapHIDDeviceInfo.Remove(unDeviceID);
			delete pDevice;
		}
	}

	m_HIDReportMutex.Unlock();
	const bool bDisconnect = m_HIDDebugButtons.BEndReportPass();

	if (pReports->device_reports_size() > 0)
		m_pSession->SendRemoteHIDMessage(msg);
	if (bDisconnect)
		m_pSession->Disconnect();
}
