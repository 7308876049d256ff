/*
 * Supplies a clock that never steps back and reads processor, kernel and memory facts from /proc.
 * Clock calls pass through a one-time setup of the shared atomics, then agree through
 * g_TickLastReturned on the highest tick handed out. The file readers do the parsing for any path,
 * and the Get functions give them the real /proc files. Processor facts and a kernel type once
 * read are kept; memory size is not.
 */
#include "foundation/platform.h"

#include "foundation/dbg.h"
#include "foundation/strtools.h"

#include <SDL2/SDL_cpuinfo.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <strings.h>

std::atomic<uint64> g_TickFrequency{0};
std::atomic<double> g_TickFrequencyDouble{0.0};
std::atomic<uint64> g_TickFrequencyMilliSec{0};
std::atomic<uint64> g_TickBase{0};
std::atomic<uint64> g_TickLastReturned{0};

static uint64 MonotonicNanoseconds()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Widened before multiplying: a 32-bit tv_sec times a billion would overflow.
	return static_cast<uint64>(ts.tv_sec) * 1000000000ull + static_cast<uint64>(ts.tv_nsec);
}

static void InitTicks()
{
	static std::once_flag s_once;
	std::call_once(s_once, [] {
		const uint64 frequency = 1000000000ull;
		uint64 now = MonotonicNanoseconds();
		// Last value and base start equal, so no tick handed out lies below the base and the
		// subtraction in Plat_FloatTime cannot wrap. g_TickFrequency is stored last, so whoever
		// sees it non-zero finds the others set.
		g_TickLastReturned.store(now);
		g_TickBase.store(now);
		g_TickFrequencyDouble.store(static_cast<double>(frequency));
		g_TickFrequencyMilliSec.store(frequency / 1000);
		g_TickFrequency.store(frequency);
	});
}

uint64 Plat_RelativeTicks()
{
	InitTicks();
	uint64 now = MonotonicNanoseconds();
	uint64 last = g_TickLastReturned.load();
	while (now > last)
	{
		// A failed exchange reloads last, and the loop ends once another thread's value has
		// reached now. The weak form may also fail spuriously, which costs one more round.
		if (g_TickLastReturned.compare_exchange_weak(last, now))
			return now;
	}
	// Another thread handed out a later value meanwhile.
	return now == last ? now : last;
}

double Plat_FloatTime()
{
	// Must come first: it runs the setup, without which the divisor is 0. Subtracting as integers
	// keeps nanoseconds that a double would lose above 2^53, about 104 days.
	uint64 ticks = Plat_RelativeTicks();
	return static_cast<double>(ticks - g_TickBase.load()) / g_TickFrequencyDouble.load();
}

struct tm *Plat_gmtime(const time_t *pTime, struct tm *pResult)
{
	return gmtime_r(pTime, pResult);
}

static bool BLineStartsWith(const char *pszLine, const char *pszKey)
{
	return strncasecmp(pszLine, pszKey, strlen(pszKey)) == 0;
}

// Marks the decimal id after the line's first ':' when it lies in 0..255.
static void MarkId(const char *pszLine, bool (&marks)[256])
{
	const char *pColon = strchr(pszLine, ':');
	if (!pColon)
		return;
	// strtol saturates, so a huge value cannot wrap into range.
	long id = strtol(pColon + 1, nullptr, 10);
	if (id >= 0 && id <= 255)
		marks[id] = true;
}

static int CountMarks(const bool (&marks)[256])
{
	int n = 0;
	for (bool b : marks)
		n += b ? 1 : 0;
	return n;
}

bool ReadCPUCountsFromFile(const char *pszPath, ProcessorInfo_t &info)
{
	info = ProcessorInfo_t{};
	info.m_Size = sizeof(ProcessorInfo_t);
	info.m_nLogicalProcessors = 0;
	info.m_nPhysicalProcessors = 0;
	bool coreIds[256] = {};
	bool physicalIds[256] = {};

	FILE *pFile = fopen(pszPath, "re");
	if (!pFile)
	{
		info.m_nLogicalProcessors = 1;
		info.m_nPhysicalProcessors = 1;
		Assert(!"couldn't read cpu information from /proc/cpuinfo");
		return false;
	}

	char szLine[256];
	while (fgets(szLine, sizeof(szLine), pFile))
	{
		if (BLineStartsWith(szLine, "processor"))
			++info.m_nLogicalProcessors;
		if (BLineStartsWith(szLine, "core id"))
			MarkId(szLine, coreIds);
		if (BLineStartsWith(szLine, "physical id"))
			MarkId(szLine, physicalIds);
	}
	fclose(pFile);

	// Packages times distinct core ids: two physical ids with core ids 0 to 3 give 2 * 4 = 8. If
	// either kind of id is absent the product is 0 and the logical count stands in.
	info.m_nPhysicalProcessors = static_cast<uint8>(CountMarks(physicalIds) * CountMarks(coreIds));
	if (info.m_nPhysicalProcessors == 0)
		info.m_nPhysicalProcessors = info.m_nLogicalProcessors;
	return true;
}

void ReadCPUBrandFromFile(const char *pszPath, char *pszBrand, int cchBrand)
{
	if (!pszBrand || cchBrand <= 0)
		return;
	pszBrand[0] = '\0';
	if (FILE *pFile = fopen(pszPath, "re"))
	{
		char szLine[256];
		while (fgets(szLine, sizeof(szLine), pFile))
		{
			if (!BLineStartsWith(szLine, "model name"))
				continue;
			if (const char *pColon = strchr(szLine, ':'))
			{
				// The text is cut before it is trimmed, so the space after the colon uses up one
				// of the cchBrand - 1 places.
				D_strncpy(pszBrand, pColon + 1, cchBrand);
				D_StrTrim(pszBrand);
			}
			break;
		}
		fclose(pFile);
	}
	if (!pszBrand[0])
		D_strncpy(pszBrand, "Unknown", cchBrand);
	Log("Hardware: %s", pszBrand);
}

// Static because the record kept by GetCPUInformation points into it.
static char CPUBrand[48];

static ProcessorInfo_t BuildCPUInformation()
{
	ProcessorInfo_t info;
	// Goes first because it resets the whole record and would wipe feature bits set earlier.
	ReadCPUCountsFromFile("/proc/cpuinfo", info);
	info.m_bRDTSC = SDL_HasRDTSC();
	info.m_bMMX = SDL_HasMMX();
	info.m_bSSE = SDL_HasSSE();
	info.m_bSSE2 = SDL_HasSSE2();
	info.m_bSSE3 = SDL_HasSSE3();
	info.m_bSSE41 = SDL_HasSSE41();
	info.m_bSSE42 = SDL_HasSSE42();
	info.m_b3DNow = SDL_Has3DNow();
	info.m_bAVX = SDL_HasAVX();
	info.m_szProcessorID = "ARM";
	ReadCPUBrandFromFile("/proc/cpuinfo", CPUBrand, sizeof(CPUBrand));
	info.m_szProcessorBrand = CPUBrand;
	return info;
}

const ProcessorInfo_t &GetCPUInformation()
{
	static const ProcessorInfo_t s_info = BuildCPUInformation();
	return s_info;
}

bool ReadOSTypeFromFile(const char *pszPath, EOSType &eOSType)
{
	FILE *pFile = fopen(pszPath, "re");
	if (!pFile)
		return false;
	char szLine[1024];
	bool bRead = fgets(szLine, sizeof(szLine), pFile) != nullptr;
	fclose(pFile);

	eOSType = k_EOSTypeUnknown;
	// The release follows "Linux version "; a shorter line names no kernel.
	const size_t cchPrefix = strlen("Linux version ");
	// Keeps the step past the prefix from running beyond the terminator. An empty file still
	// counts as read, with the type left unknown.
	if (!bRead || strlen(szLine) < cchPrefix)
		return true;
	const char *pRelease = szLine + cchPrefix;
	if (strncmp(pRelease, "2.", 2) == 0)
	{
		if (strncmp(pRelease + 2, "2.", 2) == 0)
			eOSType = k_EOSTypeLinux22;
		else if (strncmp(pRelease + 2, "4.", 2) == 0)
			eOSType = k_EOSTypeLinux24;
		else if (strncmp(pRelease + 2, "6.", 2) == 0)
			eOSType = k_EOSTypeLinux26;
	}
	else if (strncmp(pRelease, "3.", 2) == 0)
	{
		// Read as a number so that 3.10 ranks above 3.9. Minor 4 falls into the 3.2 group, while 0
		// and 1 stay unknown.
		int nMinor = 0;
		if (sscanf(pRelease + 2, "%d.", &nMinor) == 1)
		{
			if (nMinor >= 10)
				eOSType = k_EOSTypeLinux310;
			else if (nMinor >= 6)
				eOSType = k_EOSTypeLinux36;
			else if (nMinor == 5)
				eOSType = k_EOSTypeLinux35;
			else if (nMinor >= 2)
				eOSType = k_EOSTypeLinux32;
		}
	}
	return true;
}

// -1 until the version file has been read.
static std::atomic<int32> eOSVersion{-1};

EOSType GetOSType()
{
	int32 cached = eOSVersion.load();
	if (cached != -1)
		return static_cast<EOSType>(cached);
	EOSType eOSType;
	if (!ReadOSTypeFromFile("/proc/version", eOSType))
		return k_EOSTypeUnknown;
	// An unknown kernel is cached too, as its value is not -1.
	eOSVersion.store(eOSType);
	return eOSType;
}

uint32 ReadInstalledRAMFromFile(const char *pszPath)
{
	FILE *pFile = fopen(pszPath, "re");
	if (!pFile)
		return 0;
	uint64 mib = 0;
	char szLine[256];
	while (fgets(szLine, sizeof(szLine), pFile))
	{
		if (!BLineStartsWith(szLine, "MemTotal:"))
			continue;
		const char *pValue = szLine + strlen("MemTotal:");
		// The sign is checked because strtoull would turn "-1" into a huge number. The file counts
		// in KiB, so 8388608 gives 8192 MiB.
		pValue += strspn(pValue, " \t");
		// strtoull saturates where atol would overflow.
		mib = (pValue[0] == '-') ? 0 : strtoull(pValue, nullptr, 10) / 1024;
		break;
	}
	fclose(pFile);
	return static_cast<uint32>(mib > 131072 ? 131072 : mib);
}

uint32 GetInstalledRAM()
{
	return ReadInstalledRAMFromFile("/proc/meminfo");
}
