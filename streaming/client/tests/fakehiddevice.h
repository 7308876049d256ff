/*
 * Stands in for a HID device entirely in memory: a test fills the public fields, lets the code
 * under test make its calls, then reads the record vectors back. The transfer calls record their
 * arguments before they pick a result, so failed and empty calls show up too. Nothing here locks,
 * so a test that uses several threads has to keep their accesses apart.
 */
#pragma once
// An IHIDDevice whose input reports, read results and answers a test sets, and which
// records what the service asked of it. Reads take queued reports; an empty queue reads 0
// (or the set failure).
#include "common/hiddevice.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

class CFakeHIDDevice : public IHIDDevice
{
public:
	// The counter is borrowed and must outlive the device. It goes up here and down in the
	// destructor, so a test can see whether the device has been deleted; null turns counting off.
	explicit CFakeHIDDevice(int *pnLiveCount = nullptr) : m_pnLiveCount(pnLiveCount)
	{
		if (m_pnLiveCount)
			++*m_pnLiveCount;
	}
	~CFakeHIDDevice() override
	{
		if (m_pnLiveCount)
			--*m_pnLiveCount;
	}

	void QueueReport(std::vector<uint8> report) { m_queueReports.push_back(std::move(report)); }

	EHIDDeviceLocation GetLocation() override { return k_EDeviceLocationLocal; }
	int Write(const uint8 *pData, uint32 cubData) override
	{
		m_vecWrites.emplace_back(pData, pData + cubData);
		return int(cubData);
	}
	int Read(uint8 *pBuffer, uint32 cubBuffer, int nTimeoutMS) override
	{
		m_vecReadLengths.push_back(cubBuffer);
		m_vecReadTimeouts.push_back(nTimeoutMS);
		// The timeout is only recorded, so an empty queue answers at once instead of waiting.
		if (m_queueReports.empty())
			return m_nEmptyReadResult;
		std::vector<uint8> report = std::move(m_queueReports.front());
		m_queueReports.pop_front();
		// One report per read: 64 queued bytes read into a 20-byte buffer return 20, and the other
		// 44 are dropped with the report.
		const uint32 cub = uint32(report.size()) < cubBuffer ? uint32(report.size()) : cubBuffer;
		if (cub)
			memcpy(pBuffer, report.data(), cub);
		return int(cub);
	}
	int SendFeatureReport(const uint8 *pData, uint32 cubData) override
	{
		m_vecFeatureReportsSent.emplace_back(pData, pData + cubData);
		// With the count at 2, two calls return -1 and the third succeeds.
		if (m_nFeatureReportFailures > 0)
		{
			--m_nFeatureReportFailures;
			return -1;
		}
		return int(cubData);
	}
	int GetFeatureReport(uint8 *pBuffer, uint32 cubBuffer) override
	{
		// Copied before the answer overwrites the buffer, so the caller's request bytes stay
		// visible.
		m_vecFeatureReportRequests.emplace_back(pBuffer, pBuffer + cubBuffer);
		if (m_nGetFeatureReportResult <= 0)
			return m_nGetFeatureReportResult;
		const uint32 cub = uint32(m_nGetFeatureReportResult) < cubBuffer ? uint32(m_nGetFeatureReportResult) : cubBuffer;
		// Byte 0 stays as the caller set it. A result of 4 with a larger buffer writes A1 A2 A3
		// after it and returns 4.
		for (uint32 i = 1; i < cub; ++i)
			pBuffer[i] = uint8(0xA0 + i);
		return int(cub);
	}
	bool DeviceDisconnect(EHIDDeviceDisconnectMethod eMethod, const uint8 *pData, uint32 cubData) override
	{
		m_vecDisconnects.push_back(std::to_string(int(eMethod)) + ":" + std::string(pData, pData + cubData));
		return true;
	}
	CUtlString GetVendorString() override { return CUtlString(m_sVendor.c_str()); }
	CUtlString GetProductString() override { return CUtlString(m_sProduct.c_str()); }
	CUtlString GetSerialNumberString() override { return CUtlString(m_sSerial.c_str()); }

	std::deque<std::vector<uint8>> m_queueReports;
	int m_nEmptyReadResult = 0;
	int m_nFeatureReportFailures = 0;
	int m_nGetFeatureReportResult = 0;
	std::string m_sVendor, m_sProduct, m_sSerial;

	std::vector<std::vector<uint8>> m_vecWrites;
	std::vector<uint32> m_vecReadLengths;
	std::vector<int> m_vecReadTimeouts;
	std::vector<std::vector<uint8>> m_vecFeatureReportsSent;
	std::vector<std::vector<uint8>> m_vecFeatureReportRequests;
	std::vector<std::string> m_vecDisconnects;

private:
	int *m_pnLiveCount;
};
