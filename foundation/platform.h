#pragma once
// Monotonic clock and the processor, kernel and memory facts of the running system.
#include "foundation/basetypes.h"

#include <atomic>
#include <ctime>

// Tick state; g_TickFrequency stays 0 until the first clock call.
extern std::atomic<uint64> g_TickFrequency;
extern std::atomic<double> g_TickFrequencyDouble;
extern std::atomic<uint64> g_TickFrequencyMilliSec;
extern std::atomic<uint64> g_TickBase;
extern std::atomic<uint64> g_TickLastReturned;

// Nanoseconds of the monotonic clock, never less than a value returned before (any thread).
uint64 Plat_RelativeTicks();
// Seconds since the first clock call.
double Plat_FloatTime();
struct tm *Plat_gmtime(const time_t *pTime, struct tm *pResult);

struct ProcessorInfo_t
{
	int32 m_Size; // sizeof once filled, 0 before
	// First feature byte.
	bool m_bRDTSC : 1;
	uint8 : 2;
	bool m_bSSE : 1;
	bool m_bSSE2 : 1;
	bool m_bSSE3 : 1;
	uint8 : 1;
	bool m_bSSE41 : 1;
	// Second feature byte.
	bool m_bSSE42 : 1;
	uint8 : 1;
	bool m_b3DNow : 1;
	bool m_bMMX : 1;
	uint8 : 2;
	bool m_bAVX : 1;
	uint8 : 1;
	uint8 m_nLogicalProcessors;
	uint8 m_nPhysicalProcessors;
	uint64 m_Speed; // Hz; never measured, so 0
	const char *m_szProcessorID;    // vendor
	const char *m_szProcessorBrand; // e.g. the cpuinfo "model name"
};

// Filled on the first call; later calls return the same record.
const ProcessorInfo_t &GetCPUInformation();
// Fills pInfo from a cpuinfo-format file (counts only; no features, vendor or brand).
// False when the file cannot be read: both counts are then 1.
bool ReadCPUCountsFromFile(const char *pszPath, ProcessorInfo_t &info);
// Copies the trimmed "model name" of a cpuinfo-format file; "Unknown" when there is none.
void ReadCPUBrandFromFile(const char *pszPath, char *pszBrand, int cchBrand);

// Sent to the host as they are.
enum EOSType
{
	k_EOSTypeUnknown = -203,
	k_EOSTypeLinux22 = -202,
	k_EOSTypeLinux24 = -201,
	k_EOSTypeLinux26 = -200,
	k_EOSTypeLinux32 = -199, // 3.2 to 3.4
	k_EOSTypeLinux35 = -198,
	k_EOSTypeLinux36 = -197, // 3.6 to 3.9
	k_EOSTypeLinux310 = -196, // 3.10 and later 3.x
};

// Read once from "/proc/version" and cached; an unreadable file is retried at the next call.
EOSType GetOSType();
// Kind of kernel named by the first line of a version-format file; false when unreadable.
bool ReadOSTypeFromFile(const char *pszPath, EOSType &eOSType);

// Installed memory in MiB (at most 131072), read at every call; 0 when unknown.
uint32 GetInstalledRAM();
uint32 ReadInstalledRAMFromFile(const char *pszPath);
