// Process-wide state of the software engine: settings, call log, injected failures.
#include <cstdlib>
#include <cstring>

#include "platform/pe/pe_core.h"

namespace pe {

namespace {
// Limits the text log only. Record keeps the call counts and last arguments apart from it, so they
// survive when old lines are dropped.
constexpr size_t k_cMaxCallLog = 100000;

// Names must match exactly, in lower case. *pMode is left alone on failure, so the setting keeps
// its default.
bool BParseMode(const char *psz, EPeConsumeMode *pMode)
{
	if (!strcmp(psz, "now"))
		*pMode = k_EPeConsumeAtOnce;
	else if (!strcmp(psz, "paced"))
		*pMode = k_EPeConsumePaced;
	else if (!strcmp(psz, "demand"))
		*pMode = k_EPeConsumeDemand;
	else
		return false;
	return true;
}

void ReadModeEnv(const char *pszName, EPeConsumeMode *pMode)
{
	const char *psz = getenv(pszName);
	if (psz && *psz && !BParseMode(psz, pMode))
		Complain("%s: '%s' is not now, paced or demand; ignored", pszName, psz);
}
} // namespace

CState &S()
{
	// Never destroyed: engine threads may outlive static destruction at exit.
	static CState *s_pState = [] {
		// Runs once, on the first call from any thread; the environment is read then. LoadConfig
		// must not call S() itself, since this initialiser would still be running.
		CState *p = new CState;
		LoadConfig(p->m_Config);
		return p;
	}();
	return *s_pState;
}

// The increment is not atomic, so callers must hold the state's mutex, as the exported calls do
// through CCall.
uint32_t NewHandle(CState &s)
{
	uint32_t h = s.m_uNextHandle++;
	// Keeps handles positive as a signed int: once 0x7fffffff is handed out, the next is 1. Zero
	// is skipped because it means no object.
	if (s.m_uNextHandle == 0 || s.m_uNextHandle > 0x7fffffffu)
		s.m_uNextHandle = 1;
	return h;
}

std::string Format(const char *pszFormat, ...)
{
	// Longer text is cut to 511 characters, which also limits the lines of the call log.
	char szBuf[512];
	va_list ap;
	va_start(ap, pszFormat);
	vsnprintf(szBuf, sizeof(szBuf), pszFormat, ap);
	va_end(ap);
	return szBuf;
}

const char *Ptr(const void *p)
{
	return p ? "ptr" : "null";
}

void Complain(const char *pszFormat, ...)
{
	char szBuf[512];
	va_list ap;
	va_start(ap, pszFormat);
	vsnprintf(szBuf, sizeof(szBuf), pszFormat, ap);
	va_end(ap);
	fprintf(stderr, "pe: %s\n", szBuf);
}

void LoadConfig(CConfig &config)
{
	// Starts from the defaults, so a setting that is missing or refused below keeps its default
	// value.
	config = CConfig();
	if (const char *psz = getenv("PONTIS_PE_OUTPUT_FORMAT"); psz && *psz)
	{
		static const struct { const char *m_pszName; uint8_t m_ucCode; } s_Names[] = {
			{ "480p", 5 }, { "576p", 7 }, { "720p", 12 }, { "1080p", 25 } };
		bool bFound = false;
		for (const auto &name : s_Names)
		{
			if (!strcmp(psz, name.m_pszName))
			{
				config.m_ucOutputFormat = name.m_ucCode;
				bFound = true;
			}
		}
		char *pEnd = nullptr;
		// Base 0 also takes hexadecimal, so "0x10" is code 16. For "720p" the number stops at the
		// p, but the table has already given 12 and bFound keeps the number from being used.
		long l = strtol(psz, &pEnd, 0);
		if (!bFound && *pEnd == 0 && l >= 0 && l <= 255)
			config.m_ucOutputFormat = (uint8_t)l;
		else if (!bFound)
			Complain("PONTIS_PE_OUTPUT_FORMAT: '%s' is no format code 0..255 or 480p/576p/720p/1080p; ignored", psz);
	}
	if (const char *psz = getenv("PONTIS_PE_PICTURE_SIZE"); psz && *psz)
	{
		unsigned w = 0, h = 0;
		char c = 0;
		// The extra %c catches trailing text: "1280x720" yields two items and passes, "1280x720p"
		// yields three and is refused. The upper limits match the 16-bit fields.
		if (sscanf(psz, "%ux%u%c", &w, &h, &c) == 2 && w > 0 && h > 0 && w <= 0xffff && h <= 0xffff)
		{
			config.m_usPictureWidth = (uint16_t)w;
			config.m_usPictureHeight = (uint16_t)h;
		}
		else
			Complain("PONTIS_PE_PICTURE_SIZE: '%s' is not WIDTHxHEIGHT; ignored", psz);
	}
	if (const char *psz = getenv("PONTIS_PE_SPEAKERS"); psz && *psz)
	{
		static const struct { const char *m_pszName; bool m_bValid; uint8_t m_ucAllocation; } s_Speakers[] = {
			{ "unknown", false, 0 }, { "2", true, 0x01 }, { "4", true, 0x09 }, { "6", true, 0x0F }, { "8", true, 0x4F } };
		bool bFound = false;
		for (const auto &sp : s_Speakers)
		{
			if (!strcmp(psz, sp.m_pszName))
			{
				config.m_bSinkValid = sp.m_bValid;
				config.m_ucSpeakerAllocation = sp.m_ucAllocation;
				bFound = true;
			}
		}
		char *pEnd = nullptr;
		long l = strtol(psz, &pEnd, 16);
		// The 0x prefix is required, so a speaker count missing from the table, such as "10", is
		// refused instead of being read as a hexadecimal allocation. "0x0B" gives 11 and marks the
		// sink as valid.
		if (!bFound && !strncmp(psz, "0x", 2) && *pEnd == 0 && l >= 0 && l <= 255)
		{
			config.m_bSinkValid = true;
			config.m_ucSpeakerAllocation = (uint8_t)l;
		}
		else if (!bFound)
			Complain("PONTIS_PE_SPEAKERS: '%s' is not unknown, 2, 4, 6, 8 or a 0x.. allocation byte; ignored", psz);
	}
	if (const char *psz = getenv("PONTIS_PE_VIDEO_DUMP"))
		config.m_sVideoDump = psz;
	if (const char *psz = getenv("PONTIS_PE_HDMI_WAV"))
		config.m_sHdmiWav = psz;
	if (const char *psz = getenv("PONTIS_PE_OVERLAY_IMAGE"))
		config.m_sOverlayImage = psz;
	if (const char *psz = getenv("PONTIS_PE_TRACE"))
		config.m_bTrace = *psz && strcmp(psz, "0") != 0;
	// Unset, empty and "0" mean off; any other text, even "no", means on.
	auto BFlag = [](const char *pszName) {
		const char *psz = getenv(pszName);
		return psz && *psz && strcmp(psz, "0") != 0;
	};
	config.m_bDecode = BFlag("PONTIS_PE_DECODE");
	// A window also needs an X11 or Wayland display in the environment; without one the flag has
	// no effect.
	config.m_bWindow = BFlag("PONTIS_PE_WINDOW") && (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY"));
	config.m_bHdmiSdl = BFlag("PONTIS_PE_HDMI_SDL");
	if (const char *psz = getenv("PONTIS_PE_SNAPSHOT_DIR"))
		config.m_sSnapshotDir = psz;
	if (const char *psz = getenv("PONTIS_PE_SNAPSHOT_EVERY"); psz && *psz)
	{
		char *pEnd = nullptr;
		long l = strtol(psz, &pEnd, 10);
		if (*pEnd == 0 && l >= 1 && l <= 1000000)
			config.m_uSnapshotEvery = (uint32_t)l;
		else
			Complain("PONTIS_PE_SNAPSHOT_EVERY: '%s' is no count 1..1000000; ignored", psz);
	}
	ReadModeEnv("PONTIS_PE_VIDEO_CONSUME", &config.m_eVideoMode);
	ReadModeEnv("PONTIS_PE_AUDIO_CONSUME", &config.m_eAudioMode);
}

// Takes the mutex before it touches the state. Only the pointer to the name is kept, so the name
// must outlive the object; callers pass literals.
CCall::CCall(const char *pszName, const char *pszArgsFormat, ...)
    : m_Lock(S().m_Mutex), m_State(S()), m_pszName(pszName)
{
	char szBuf[512];
	va_list ap;
	va_start(ap, pszArgsFormat);
	vsnprintf(szBuf, sizeof(szBuf), pszArgsFormat, ap);
	va_end(ap);
	m_sArgs = szBuf;
	auto it = m_State.m_Faults.find(m_pszName);
	// Skips are used up before failures. With m_nSkip 2 and m_nCount 1, two calls go through, the
	// third fails with the set code, and the entry is then removed.
	if (it != m_State.m_Faults.end() && it->second.m_nSkip > 0)
		it->second.m_nSkip--;
	else if (it != m_State.m_Faults.end() && it->second.m_nCount > 0)
	{
		m_bFault = true;
		m_uFaultCode = it->second.m_uCode;
		if (--it->second.m_nCount == 0)
			m_State.m_Faults.erase(it);
	}
}

// Logs the call and hands the code back, so a caller can write it in its return statement. A path
// that calls neither this nor NoResult leaves no trace in the log or the counts.
MV_PE_RESULT CCall::Result(MV_PE_RESULT r)
{
	Record(Format("%s(%s) = 0x%x", m_pszName, m_sArgs.c_str(), r));
	return r;
}

void CCall::NoResult()
{
	Record(Format("%s(%s)", m_pszName, m_sArgs.c_str()));
}

// Runs with the mutex held, so log lines stand in the order in which calls finished their work.
void CCall::Record(const std::string &sLine)
{
	if (m_State.m_Config.m_bTrace)
		fprintf(stderr, "pe: %s\n", sLine.c_str());
	m_State.m_CallLog.push_back(sLine);
	if (m_State.m_CallLog.size() > k_cMaxCallLog)
		m_State.m_CallLog.pop_front();
	m_State.m_CallCounts[m_pszName]++;
	m_State.m_LastArgs[m_pszName] = m_sArgs;
	m_State.m_nCalls++;
}

CEngine *FindEngine(CState &s, MV_PE_HANDLE hPE)
{
	auto it = s.m_Engines.find(hPE);
	// The map keeps ownership; the pointer must not be used after the engine is removed.
	return it == s.m_Engines.end() ? nullptr : it->second.get();
}

} // namespace pe

using namespace pe;

PE_EXPORT int PePrivate_OsalInit(void)
{
	CCall call("MV_OSAL_Init", "%s", "");
	// The counter is plain, so it relies on the mutex held by the call object.
	call.m_State.m_nOsalInits++;
	return (int)call.Result(0);
}

PE_EXPORT int PePrivate_OsalExit(void)
{
	CCall call("MV_OSAL_Exit", "%s", "");
	call.m_State.m_nOsalExits++;
	return (int)call.Result(0);
}
