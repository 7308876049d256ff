// The HID input report generator: delta encoding with the CRC of the new report, and one
// report pass of several devices serialised as the host gets it.
#include "foundation/checksum_crc.h"
#include "streaming/client/hidreportgenerator.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Two reports of the length, the second differing from the first in the given share of
// bytes, spread evenly.
void MakeReports(uint32 cub, int nPercentChanged, std::vector<uint8> *pPrevious, std::vector<uint8> *pCurrent)
{
	std::mt19937 rng(cub * 100 + uint32(nPercentChanged));
	pPrevious->resize(cub);
	for (uint8 &b : *pPrevious)
		b = uint8(rng());
	*pCurrent = *pPrevious;
	const uint32 cubChanged = uint32(uint64(cub) * uint32(nPercentChanged) / 100);
	for (uint32 i = 0; i < cubChanged; ++i)
	{
		const uint32 iByte = uint32(uint64(i) * cub / cubChanged);
		(*pCurrent)[iByte] = uint8((*pPrevious)[iByte] + 1);
	}
}

// A device that has the same few reports ready on every pass.
class CReplayDevice : public IHIDDevice
{
public:
	CReplayDevice(uint32 cub, int nReports, int nSeed)
	{
		std::mt19937 rng{uint32(nSeed)};
		std::vector<uint8> report(cub);
		for (uint8 &b : report)
			b = uint8(rng());
		for (int i = 0; i < nReports; ++i)
		{
			// Sticks and a button or two move between reports.
			for (int k = 0; k < 4; ++k)
				report[rng() % cub] = uint8(rng());
			m_vecReports.push_back(report);
		}
	}
	void Rewind() { m_iNext = 0; }

	EHIDDeviceLocation GetLocation() override { return k_EDeviceLocationLocal; }
	int Write(const uint8 *, uint32 cub) override { return int(cub); }
	int Read(uint8 *pBuffer, uint32 cubBuffer, int) override
	{
		if (m_iNext >= m_vecReports.size())
			return 0;
		const std::vector<uint8> &r = m_vecReports[m_iNext++];
		const size_t cub = r.size() < cubBuffer ? r.size() : cubBuffer;
		memcpy(pBuffer, r.data(), cub);
		return int(cub);
	}
	int SendFeatureReport(const uint8 *, uint32) override { return -1; }
	int GetFeatureReport(uint8 *, uint32) override { return -1; }
	bool DeviceDisconnect(EHIDDeviceDisconnectMethod, const uint8 *, uint32) override { return false; }
	CUtlString GetVendorString() override { return CUtlString(); }
	CUtlString GetProductString() override { return CUtlString(); }
	CUtlString GetSerialNumberString() override { return CUtlString(); }

private:
	std::vector<std::vector<uint8>> m_vecReports;
	size_t m_iNext = 0;
};

CHIDDeviceInfo PS4Info()
{
	CHIDDeviceInfo info;
	info.set_vendor_id(0x054C);
	info.set_product_id(0x05C4);
	return info;
}

} // namespace

static void BM_EncodeDeltaAndCRC(benchmark::State &state)
{
	const uint32 cub = uint32(state.range(0));
	std::vector<uint8> previous, current;
	MakeReports(cub, int(state.range(1)), &previous, &current);
	CHIDDeviceReportGenerator gen(nullptr, 1, nullptr, PS4Info(), cub);
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(gen.EncodeDelta(previous.data(), current.data(), cub));
		benchmark::DoNotOptimize(CRC32_ProcessSingleBuffer(current.data(), int32(cub)));
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64(state.iterations()) * cub);
}
BENCHMARK(BM_EncodeDeltaAndCRC)
	->ArgsProduct({{27, 64, 512, 4096}, {0, 10, 100}})
	->ArgNames({"len", "changed%"});

// 4 devices with 8 reports each: collect every report into one message and serialise it.
static void BM_ReportPass(benchmark::State &state)
{
	const uint32 cub = uint32(state.range(0));
	constexpr int k_nDevices = 4, k_nReports = 8;
	std::vector<std::unique_ptr<CReplayDevice>> devices;
	std::vector<std::unique_ptr<CHIDDeviceReportGenerator>> generators;
	for (int i = 0; i < k_nDevices; ++i)
	{
		devices.push_back(std::make_unique<CReplayDevice>(cub, k_nReports, i + 1));
		generators.push_back(
			std::make_unique<CHIDDeviceReportGenerator>(nullptr, uint32(i + 1), devices.back().get(), PS4Info(), cub));
	}
	std::string wire;
	size_t cubWire = 0;
	for (auto _ : state)
	{
		for (auto &pDevice : devices)
			pDevice->Rewind();
		CHIDMessageFromRemote msg;
		for (auto it = generators.rbegin(); it != generators.rend(); ++it)
			(*it)->BCollectReports(msg.mutable_reports());
		wire.clear();
		msg.SerializeToString(&wire);
		cubWire = wire.size();
		benchmark::DoNotOptimize(wire.data());
	}
	state.counters["wire_bytes"] = double(cubWire);
}
BENCHMARK(BM_ReportPass)->Arg(27)->Arg(64)->ArgName("len")->Unit(benchmark::kMicrosecond);
