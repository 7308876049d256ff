/*
 * Checks the clock, processor, kernel and memory queries. The functions that read from a file get
 * fixture text that CFixtureDir writes under /tmp, so odd contents can be tried on any machine,
 * while the getters without a path are checked against the running system. Log lines arrive
 * through CaptureLog in g_logLines and assertion texts through an observer; the tests that install
 * these hooks also take them out again.
 */
#include "foundation/platform.h"
#include "foundation/dbg.h"

#include <SDL2/SDL_log.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// A mkdtemp folder holding fixture files, removed with its files.
class CFixtureDir
{
public:
	CFixtureDir()
	{
		char szTemplate[] = "/tmp/pontis_platform_XXXXXX";
		const char *pDir = mkdtemp(szTemplate);
		m_dir = pDir ? pDir : "";
	}
	~CFixtureDir()
	{
		// rmdir removes only an empty folder, so the files have to go first.
		for (const std::string &file : m_files)
			unlink(file.c_str());
		rmdir(m_dir.c_str());
	}
	std::string Write(const char *pszName, const std::string &contents)
	{
		std::string path = m_dir + "/" + pszName;
		// Opening for writing cuts the old contents, so a short case keeps no tail of the longer
		// one before it under the same name.
		if (FILE *f = fopen(path.c_str(), "we"))
		{
			fwrite(contents.data(), 1, contents.size(), f);
			fclose(f);
		}
		// A name written several times is listed several times; the repeated unlink calls then
		// fail without effect.
		m_files.push_back(path);
		return path;
	}
	std::string Missing() const { return m_dir + "/missing"; }

private:
	std::string m_dir;
	std::vector<std::string> m_files;
};

std::string CpuInfo(int nProcessors, const std::vector<std::string> &extraLines)
{
	std::string s;
	// Every processor also gets a line with an unrelated key, which the reader has to pass over.
	for (int i = 0; i < nProcessors; ++i)
		s += "processor\t: " + std::to_string(i) + "\nBogoMIPS\t: 1000.00\n";
	for (const std::string &line : extraLines)
		s += line + "\n";
	return s;
}

std::vector<std::string> g_logLines;
void CaptureLog(void *, int, SDL_LogPriority, const char *pszMessage) { g_logLines.push_back(pszMessage); }
} // namespace

TEST(Platform, TicksNeverGoBackAndFloatTimeStartsAtZero)
{
	double t0 = Plat_FloatTime();
	EXPECT_GE(t0, 0.0);
	// Less than half a second means that the zero point lies shortly before this call, not at boot
	// or at the epoch.
	EXPECT_LT(t0, 0.5);
	// The ticks are nanoseconds: 1000000000 in a second and 1000000 in a millisecond.
	EXPECT_EQ(g_TickFrequency.load(), 1000000000u);
	EXPECT_EQ(g_TickFrequencyMilliSec.load(), 1000000u);
	uint64 prev = Plat_RelativeTicks();
	for (int i = 0; i < 1000; ++i)
	{
		uint64 now = Plat_RelativeTicks();
		ASSERT_GE(now, prev);
		prev = now;
	}
	EXPECT_GE(Plat_FloatTime(), t0);

	// One day plus 3661 seconds is 01:01:01 on 2 January 1970.
	time_t t = 86400 + 3661;
	struct tm result;
	ASSERT_EQ(Plat_gmtime(&t, &result), &result);
	EXPECT_EQ(result.tm_mday, 2);
	EXPECT_EQ(result.tm_hour, 1);
	EXPECT_EQ(result.tm_min, 1);
}

TEST(Platform, CpuInfoCounts)
{
	CFixtureDir dir;
	std::vector<std::string> ids;
	for (int i = 0; i < 4; ++i)
		ids.push_back("core id\t\t: " + std::to_string(i));
	ids.push_back("physical id\t: 0");

	struct Case
	{
		const char *name;
		std::string contents;
		int logical;
		// The expected value is the number of different core ids times the number of different
		// physical ids: two of each give 4. Ids out of range or without a colon do not count, and
		// when either kind is absent the logical count stands in.
		int physical;
	} cases[] = {
		{"four cores", CpuInfo(4, ids), 4, 4},
		{"no ids", CpuInfo(3, {}), 3, 3},
		{"two packages", CpuInfo(8, {"core id : 0", "core id : 1", "physical id : 0", "physical id : 1",
		                             "core id : 1", "physical id : 1"}),
		 8, 4},
		{"ids out of range", CpuInfo(2, {"core id : 256", "core id : -1", "physical id : 99999999999999999999",
		                                 "core id : 4294967296"}),
		 2, 2},
		{"id without colon", CpuInfo(2, {"core id 5", "physical id 1"}), 2, 2},
		{"case-insensitive keys", CpuInfo(0, {"PROCESSOR : 0", "Processor : 1", "CORE ID : 3"}), 2, 2},
		{"256 processors wrap", CpuInfo(256, {}), 0, 0},
		{"16 x 16 ids wrap to logical", [] {
			 // 16 * 16 = 256 wraps to 0, which counts as no ids, so the logical count of 5 is
			 // expected.
			 std::vector<std::string> lines;
			 for (int i = 0; i < 16; ++i)
			 {
				 lines.push_back("core id : " + std::to_string(i));
				 lines.push_back("physical id : " + std::to_string(i));
			 }
			 return CpuInfo(5, lines);
		 }(),
		 5, 5},
	};
	for (const Case &c : cases)
	{
		ProcessorInfo_t info;
		EXPECT_TRUE(ReadCPUCountsFromFile(dir.Write("cpuinfo", c.contents).c_str(), info)) << c.name;
		EXPECT_EQ(info.m_Size, static_cast<int32>(sizeof(ProcessorInfo_t)));
		EXPECT_EQ(info.m_nLogicalProcessors, c.logical) << c.name;
		EXPECT_EQ(info.m_nPhysicalProcessors, c.physical) << c.name;
		EXPECT_EQ(info.m_Speed, 0u);
	}

	// A lambda that converts to a plain function pointer cannot capture, so the text has to go to
	// static storage.
	static std::string s_lastAssert;
	SetAssertObserver([](const char *pszMsg, bool, const char *, int) { s_lastAssert = pszMsg; });
	ProcessorInfo_t info;
	// Without a file the call reports failure but still fills in one processor of each kind, so a
	// caller has usable counts.
	EXPECT_FALSE(ReadCPUCountsFromFile(dir.Missing().c_str(), info));
	EXPECT_EQ(info.m_nLogicalProcessors, 1);
	EXPECT_EQ(info.m_nPhysicalProcessors, 1);
	EXPECT_EQ(s_lastAssert, "Assertion Failed: !\"couldn't read cpu information from /proc/cpuinfo\"");
	SetAssertObserver(nullptr);
}

TEST(Platform, CpuBrand)
{
	CFixtureDir dir;
	std::string longName(80, 'z');
	// The first line that starts with the key decides, even if it has no colon and a later line is
	// good. Blanks around the value are trimmed, and an empty value gives "Unknown".
	struct Case
	{
		std::string contents;
		const char *expected;
	} cases[] = {
		{"processor : 0\nmodel name\t:   ARMv7 Processor rev 1 (v7l)  \nmodel name : second\n",
		 "ARMv7 Processor rev 1 (v7l)"},
		{"Model Name: x\n", "x"},
		{"model name without colon\nmodel name : late\n", "Unknown"},
		{"model name :   \n", "Unknown"},
		{"processor : 0\n", "Unknown"},
		{"model name : " + longName + "\n", nullptr},
	};
	for (const Case &c : cases)
	{
		char szBrand[48];
		ReadCPUBrandFromFile(dir.Write("cpuinfo", c.contents).c_str(), szBrand, sizeof(szBrand));
		// The buffer of 48 holds 47 characters and the NUL. The blank after the colon takes one of
		// the 47, and trimming it leaves 46.
		EXPECT_EQ(std::string(szBrand), c.expected ? std::string(c.expected) : std::string(46, 'z')); // cut before the trim
	}
	char szBrand[48];
	ReadCPUBrandFromFile(dir.Missing().c_str(), szBrand, sizeof(szBrand));
	EXPECT_STREQ(szBrand, "Unknown");
}

TEST(Platform, CpuInformationIsFilledOnceAndLogsHardwareOnce)
{
	SDL_LogOutputFunction pfnOld;
	void *pOld;
	SDL_LogGetOutputFunction(&pfnOld, &pOld);
	// The hardware line is logged when the information is first filled, so the capture must be in
	// place before the first GetCPUInformation call in the process.
	SDL_LogSetOutputFunction(CaptureLog, nullptr);
	g_logLines.clear();
	const ProcessorInfo_t &first = GetCPUInformation();
	const ProcessorInfo_t &second = GetCPUInformation();
	// The old output goes back before the checks, so a failed assertion cannot leave the capture
	// installed.
	SDL_LogSetOutputFunction(pfnOld, pOld);

	EXPECT_EQ(&first, &second);
	EXPECT_EQ(first.m_Size, static_cast<int32>(sizeof(ProcessorInfo_t)));
	EXPECT_STREQ(first.m_szProcessorID, "ARM");
	ASSERT_NE(first.m_szProcessorBrand, nullptr);
	EXPECT_GT(strlen(first.m_szProcessorBrand), 0u);
	EXPECT_GE(first.m_nLogicalProcessors, 1);
	int nHardware = 0;
	for (const std::string &line : g_logLines)
		nHardware += line == std::string("Hardware: ") + first.m_szProcessorBrand;
	EXPECT_EQ(nHardware, 1);
}

TEST(Platform, KernelVersion)
{
	CFixtureDir dir;
	// A minor version between two entries falls to the lower one: 3.4 gives the 3.2 type, 3.9 the
	// 3.6 type and 3.18 the 3.10 type. 3.1 lies below the lowest entry for 3 and is unknown.
	struct Case
	{
		const char *line;
		EOSType expected;
	} cases[] = {
		{"Linux version 3.10.40 (builder@host) #1 SMP PREEMPT\n", k_EOSTypeLinux310},
		{"Linux version 3.18.0\n", k_EOSTypeLinux310},
		{"Linux version 4.9.0\n", k_EOSTypeUnknown},
		{"Linux version 2.6.32-5\n", k_EOSTypeLinux26},
		{"Linux version 2.4.1\n", k_EOSTypeLinux24},
		{"Linux version 2.2.0\n", k_EOSTypeLinux22},
		{"Linux version 2.0.0\n", k_EOSTypeUnknown},
		{"Linux version 3.4.0\n", k_EOSTypeLinux32},
		{"Linux version 3.2.1\n", k_EOSTypeLinux32},
		{"Linux version 3.5.7\n", k_EOSTypeLinux35},
		{"Linux version 3.6.0\n", k_EOSTypeLinux36},
		{"Linux version 3.9.11\n", k_EOSTypeLinux36},
		{"Linux version 3.1.0\n", k_EOSTypeUnknown},
		{"Linux version 3.x\n", k_EOSTypeUnknown},
		{"Linux version 3.-7\n", k_EOSTypeUnknown},
		{"XXXXX xxxxxxx 3.10.0\n", k_EOSTypeLinux310}, // only the position is looked at
		{"Linux\n", k_EOSTypeUnknown},                  // shorter than the prefix
		{"", k_EOSTypeUnknown},
	};
	for (const Case &c : cases)
	{
		// Starting from a real type shows that unknown versions are written to the output and not
		// just left alone.
		EOSType eType = k_EOSTypeLinux22;
		EXPECT_TRUE(ReadOSTypeFromFile(dir.Write("version", c.line).c_str(), eType)) << c.line;
		EXPECT_EQ(eType, c.expected) << c.line;
	}
	EOSType eType = k_EOSTypeLinux22;
	EXPECT_FALSE(ReadOSTypeFromFile(dir.Missing().c_str(), eType));

	// The running kernel is a later one than the table lists; the answer is cached.
	EXPECT_EQ(GetOSType(), GetOSType());
}

TEST(Platform, InstalledRam)
{
	CFixtureDir dir;
	// The kB figure is divided by 1024 and rounded down, so 1023 gives 0 and 134217727 gives
	// 131071. Results stop at 131072, even for a number too long for an integer, and a negative
	// figure gives 0. The key may stand on any line and in any case.
	struct Case
	{
		const char *contents;
		uint32 expected;
	} cases[] = {
		{"MemTotal:         524288 kB\nMemFree: 1 kB\n", 512},
		{"MemFree: 10 kB\nmemtotal: 2048 kB\n", 2},
		{"MemTotal: 134217727 kB\n", 131071},
		{"MemTotal: 134217728 kB\n", 131072},
		{"MemTotal: 99999999999999999999999 kB\n", 131072},
		{"MemTotal: -5 kB\n", 0},
		{"MemTotal: 1023 kB\n", 0},
		{"MemFree: 2048 kB\n", 0},
		{"", 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ReadInstalledRAMFromFile(dir.Write("meminfo", c.contents).c_str()), c.expected) << c.contents;
	// A missing file gives 0 as well, so callers cannot tell it from a file without the key.
	EXPECT_EQ(ReadInstalledRAMFromFile(dir.Missing().c_str()), 0u);
	EXPECT_GT(GetInstalledRAM(), 0u);
}
