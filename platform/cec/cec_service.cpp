// Software stand-in of the CEC service: keeps the state a client sets up, records every call,
// and runs registered callbacks on its own thread when a test (or the control FIFO) asks.
// One mutex guards all state; callbacks run with it released, and Term waits for them.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/cec/cec_control.h"
#include "platform/cec/cecsrv.h"
#include "platform/pe/pe_control.h"

// Service calls and control calls act on one shared CState. A service call builds a CCall, which
// takes the lock, counts the call and looks up an injected result; without one, the function
// checks its preconditions, changes m_Service and logs its result. Callbacks take another path:
// Fire, Post or a FIFO line queues an SRequest, which ServiceThread pops and runs. The environment
// is read on the first call that reaches ConfigureLocked, and again at each Reset. Unless a result
// is injected, calls other than Init fail with BDP_CEC_SRV_ERROR_STATE until Init has succeeded,
// and SendOTP also needs the service enabled.
#define CEC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Names that accept an injected result. They must match the exported function names exactly,
// because CCall looks results up by the same string and the Register wrappers pass __func__.
const char *const k_rgpszCalls[] = {
	"BDP_CEC_SRV_Init",
	"BDP_CEC_SRV_Term",
	"BDP_CEC_SRV_API_ENABLE",
	"BDP_CEC_SRV_API_MapPortID",
	"BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback",
	"BDP_CEC_SRV_API_RegisterCurrentActiveSwitchCallback",
	"BDP_CEC_SRV_API_RegisterStopBeingActiveSourceCallback",
	"BDP_CEC_SRV_API_RegisterStandbyCallback",
	"BDP_CEC_SRV_API_RegisterPlayMediaCallback",
	"BDP_CEC_SRV_API_RegisterGetStandbyStatusCallback",
	"BDP_CEC_SRV_API_SendOSDName",
	"BDP_CEC_SRV_API_SendOTP",
};

// Indexed by ECecCallback, so the order must follow the enum.
const char *const k_rgpszCallbacks[k_ECecCallbackCount] = {
	"SelectHDMIPort", "CurrentActiveSwitch", "StopBeingActiveSource", "Standby", "PlayMedia", "GetStandbyStatus",
};
// Words of the control FIFO, in ECecCallback order.
const char *const k_rgpszCommands[k_ECecCallbackCount] = {
	"select", "active", "inactive", "standby", "playmedia", "standbystatus",
};

// Lines kept in memory. Past this the oldest line goes, and the indexes taken by
// CecControl_GetLine shift down by one.
const size_t k_cMaxLog = 100000;
const size_t k_cchMaxCommand = 256;

using Generic = void (*)();

// Outcome of one fired callback, shared by the waiting CecControl_Fire and the service thread. Its
// fields are read and written under the state mutex. m_bDone without m_bDelivered means that the
// request was dropped or cleared by a reset.
struct SFired
{
	bool m_bDone = false;
	bool m_bDelivered = false;
	int m_nAnswer = 0;
};

struct SRequest
{
	ECecCallback m_eCallback;
	int m_nArg;
	std::shared_ptr<SFired> m_pFired; // null for posted callbacks
};

// What a client has set up. Assigning a fresh SService() is how Init, Term and Reset wipe it, so a
// new field needs a default value here.
struct SService
{
	bool m_bInitialized = false;
	bool m_bEnabled = false;
	MV_PE_HANDLE m_hPE = 0;
	// Number of valid entries at the front of m_aPorts; entries behind it may be left over from a
	// longer table.
	uint32_t m_uPorts = 0;
	BDP_CEC_SRV_PORT_MAP m_aPorts[BDP_CEC_SRV_MAX_PORTS] = {};
	bool m_bOSDNameSent = false;
	BDP_CEC_SRV_OSD_INFO m_OSDInfo = {};
	std::string m_sOSDName;
	// Callbacks of differing signatures stored under one pointer type. The index tells the real
	// type, and ServiceThread must cast back to it before calling.
	Generic m_apfn[k_ECecCallbackCount] = {};
	void *m_apContext[k_ECecCallbackCount] = {};
};

// Injected results of one function. An entry in m_ByCall wins over m_uAll, even when it is 0: with
// m_uAll = 5 and m_ByCall[2] = 0, call 2 runs normally and the others return 5.
struct SResults
{
	uint32_t m_uAll = 0;
	std::map<int, uint32_t> m_ByCall;
};

struct CState
{
	std::mutex m_Mutex;
	// Shared by the service thread, Fire, Term, Reset and WaitIdle, which wait for different
	// conditions. Wake-ups must therefore use notify_all; notify_one could wake the wrong waiter.
	std::condition_variable m_Cond;
	// Set once the environment has been read; Reset clears it to have it read again.
	bool m_bConfigured = false;
	SService m_Service;
	std::deque<std::string> m_Log;
	std::map<std::string, int> m_CallCounts;
	int m_nCalls = 0;
	int m_nOtp = 0;
	std::map<std::string, SResults> m_Results;
	int m_fdLog = -1;
	// Service thread: started at first use, runs for the life of the process.
	std::deque<SRequest> m_Requests;
	// True while a callback runs with the mutex released. Term, Reset and WaitIdle use it to see
	// work that is no longer in m_Requests.
	bool m_bDelivering = false;
	bool m_bThreadStarted = false;
	std::thread::id m_ServiceThreadId;
	// Control FIFO reader.
	std::thread m_Control;
	// Eventfd that wakes the FIFO reader so that it can end; -1 when there is no reader.
	int m_fdControlStop = -1;
};

// Never destroyed: the service thread may still wait on it while the process exits.
CState &S()
{
	static CState *s_pState = new CState;
	return *s_pState;
}

void Complain(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char *pszFormat, ...)
{
	char szBuf[512];
	va_list ap;
	va_start(ap, pszFormat);
	vsnprintf(szBuf, sizeof(szBuf), pszFormat, ap);
	va_end(ap);
	fprintf(stderr, "cec: %s\n", szBuf);
}

std::string Format(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Cuts the text at 1023 characters, which also limits a whole log line made by CCall::Result.
std::string Format(const char *pszFormat, ...)
{
	char szBuf[1024];
	va_list ap;
	va_start(ap, pszFormat);
	vsnprintf(szBuf, sizeof(szBuf), pszFormat, ap);
	va_end(ap);
	return szBuf;
}

// The log shows only whether a pointer was null, so that its lines stay the same from run to run.
const char *Ptr(const void *p) { return p ? "ptr" : "null"; }

bool BKnownCall(const std::string &sName)
{
	for (const char *psz : k_rgpszCalls)
		if (sName == psz)
			return true;
	return false;
}

// Adds a line to the memory log and writes it to the log file at once, if one is open. The caller
// holds the mutex, which keeps both in the same order.
void RecordLocked(CState &s, const std::string &sLine)
{
	s.m_Log.push_back(sLine);
	if (s.m_Log.size() > k_cMaxLog)
		s.m_Log.pop_front();
	if (s.m_fdLog >= 0)
	{
		std::string sOut = sLine + "\n";
		const char *p = sOut.data();
		size_t cb = sOut.size();
		// write may take only part of the line, so continue with the rest. A real error gives up
		// on this line in the file; the memory log still has it.
		while (cb > 0)
		{
			ssize_t n = write(s.m_fdLog, p, cb);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				break;
			p += n;
			cb -= (size_t)n;
		}
	}
}

// "NAME=CODE" or "NAME#CALL=CODE" (also with a space in place of '=').
bool BSetResultLocked(CState &s, const std::string &sName, int nCall, uint32_t uResult)
{
	if (!BKnownCall(sName) || nCall < 0)
		return false;
	// Call number 0 stands for all calls; numbers from 1 pick a single call.
	if (nCall == 0)
		s.m_Results[sName].m_uAll = uResult;
	else
		s.m_Results[sName].m_ByCall[nCall] = uResult;
	return true;
}

// Splits at the first '=' or space, then looks for '#' in the name part. "BDP_CEC_SRV_Init#3=0x10"
// gives the name BDP_CEC_SRV_Init, call 3 and result 16. The caller holds the mutex.
bool BParseResult(CState &s, std::string sSpec)
{
	size_t iSep = sSpec.find_first_of("= ");
	if (iSep == std::string::npos)
		return false;
	std::string sName = sSpec.substr(0, iSep), sCode = sSpec.substr(iSep + 1);
	int nCall = 0;
	size_t iHash = sName.find('#');
	if (iHash != std::string::npos)
	{
		char *pEnd = nullptr;
		long l = strtol(sName.c_str() + iHash + 1, &pEnd, 10);
		// "NAME#" with no number is refused here too, as strtol then returns 0.
		if (*pEnd || l < 1 || l > 1000000)
			return false;
		nCall = (int)l;
		sName.resize(iHash);
	}
	char *pEnd = nullptr;
	errno = 0;
	// Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal. errno was cleared
	// above because strtoul reports overflow only through it.
	unsigned long ul = strtoul(sCode.c_str(), &pEnd, 0);
	if (sCode.empty() || *pEnd || errno || ul > 0xFFFFFFFFul)
		return false;
	return BSetResultLocked(s, sName, nCall, (uint32_t)ul);
}

// Takes one request at a time, so callbacks never overlap and run in the order in which they were
// queued.
void ServiceThread()
{
	CState &s = S();
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	for (;;)
	{
		s.m_Cond.wait(lock, [&] { return !s.m_Requests.empty(); });
		SRequest req = s.m_Requests.front();
		s.m_Requests.pop_front();
		SService &svc = s.m_Service;
		int e = req.m_eCallback;
		// Function and context are copied under the lock, so a Register or Term during the
		// callback does not change the call in progress. After Term the function is null, and
		// requests still queued are dropped.
		Generic pfn = svc.m_bInitialized ? svc.m_apfn[e] : nullptr;
		void *pContext = svc.m_apContext[e];
		std::string sArg = e == k_ECecCallbackSelectHDMIPort ? Format("%d", req.m_nArg) : "";
		if (!pfn)
		{
			RecordLocked(s, Format("callback %s(%s) dropped", k_rgpszCallbacks[e], sArg.c_str()));
			// Done but not delivered: Fire returns 0.
			if (req.m_pFired)
				req.m_pFired->m_bDone = true;
			s.m_Cond.notify_all();
			continue;
		}
		s.m_bDelivering = true;
		// The callback may itself make service calls, and each of those locks this mutex, which is
		// not recursive.
		lock.unlock();
		// An asking callback that does not write its answer leaves this value, which then shows up
		// in the log line.
		int nAnswer = -12345, nRet = 0;
		switch (e)
		{
		case k_ECecCallbackSelectHDMIPort:
			nRet = ((BDP_CEC_SRV_SELECT_HDMI_PORT_CB)pfn)(pContext, req.m_nArg);
			break;
		case k_ECecCallbackCurrentActiveSwitch:
			nRet = ((BDP_CEC_SRV_CURRENT_ACTIVE_SWITCH_CB)pfn)(pContext, &nAnswer);
			break;
		case k_ECecCallbackGetStandbyStatus:
			nRet = ((BDP_CEC_SRV_GET_STANDBY_STATUS_CB)pfn)(pContext, &nAnswer);
			break;
		default:
			nRet = ((BDP_CEC_SRV_NOTIFY_CB)pfn)(pContext);
			break;
		}
		lock.lock();
		bool bAsks = e == k_ECecCallbackCurrentActiveSwitch || e == k_ECecCallbackGetStandbyStatus;
		// Logged after the callback has returned, so service calls made inside it appear before
		// this line.
		RecordLocked(s, Format("callback %s(%s) = %d%s", k_rgpszCallbacks[e], sArg.c_str(), nRet,
		                       bAsks ? Format(", answer %d", nAnswer).c_str() : ""));
		s.m_bDelivering = false;
		if (req.m_pFired)
		{
			req.m_pFired->m_bDone = true;
			req.m_pFired->m_bDelivered = true;
			req.m_pFired->m_nAnswer = nAnswer;
		}
		s.m_Cond.notify_all();
	}
}

// The caller holds the mutex. A null pFired means that nobody waits for the outcome.
void PostLocked(CState &s, ECecCallback eCallback, int nArg, std::shared_ptr<SFired> pFired)
{
	s.m_Requests.push_back({ eCallback, nArg, std::move(pFired) });
	s.m_Cond.notify_all();
}

// Lines of the control FIFO: a callback word (with the port id after "select") or
// "result NAME[#CALL] CODE".
void RunCommand(const std::string &sLine)
{
	CState &s = S();
	// Empty lines and lines starting with '#' are skipped silently.
	if (sLine.empty() || sLine[0] == '#')
		return;
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	if (sLine.compare(0, 7, "result ") == 0)
	{
		if (!BParseResult(s, sLine.substr(7)))
			Complain("PONTIS_CEC_CONTROL: bad result line '%s'", sLine.c_str());
		return;
	}
	// "select 3" gives the word "select" and the rest "3". Without a space, find returns npos, the
	// word is the whole line and the rest is empty.
	std::string sWord = sLine.substr(0, sLine.find(' '));
	std::string sRest = sWord.size() < sLine.size() ? sLine.substr(sWord.size() + 1) : "";
	for (int e = 0; e < k_ECecCallbackCount; e++)
	{
		if (sWord != k_rgpszCommands[e])
			continue;
		int nArg = 0;
		if (e == k_ECecCallbackSelectHDMIPort)
		{
			char *pEnd = nullptr;
			errno = 0;
			long l = strtol(sRest.c_str(), &pEnd, 10);
			if (sRest.empty() || *pEnd || errno || l < INT32_MIN || l > INT32_MAX)
			{
				Complain("PONTIS_CEC_CONTROL: 'select' needs a port id, got '%s'", sLine.c_str());
				return;
			}
			nArg = (int)l;
		}
		else if (!sRest.empty())
			break;
		PostLocked(s, (ECecCallback)e, nArg, nullptr);
		return;
	}
	Complain("PONTIS_CEC_CONTROL: unknown command '%s'", sLine.c_str());
}

// Collects bytes into lines; sLine outlives each read, so a command may arrive in several pieces.
// The thread owns fdFifo and closes it, while fdStop belongs to StopControlLocked.
void ControlThread(int fdFifo, int fdStop)
{
	std::string sLine;
	bool bOverlong = false;
	for (;;)
	{
		pollfd aPoll[2] = { { fdStop, POLLIN, 0 }, { fdFifo, POLLIN, 0 } };
		if (poll(aPoll, 2, -1) < 0)
		{
			if (errno == EINTR)
				continue;
			Complain("control FIFO: poll failed: %s", strerror(errno));
			break;
		}
		// Checked before the FIFO, so a stop request wins over commands still waiting there.
		if (aPoll[0].revents)
			break;
		char achBuf[512];
		ssize_t n = read(fdFifo, achBuf, sizeof(achBuf));
		// The FIFO is non-blocking, so a read may find nothing; go back to poll.
		if (n <= 0)
			continue;
		for (ssize_t i = 0; i < n; i++)
		{
			if (achBuf[i] == '\n')
			{
				// The rest of an overlong line is swallowed up to its newline, so that its tail is
				// not run as a command of its own. A line of exactly 256 characters still runs.
				if (!bOverlong)
					RunCommand(sLine);
				sLine.clear();
				bOverlong = false;
			}
			else if (sLine.size() < k_cchMaxCommand)
				sLine += achBuf[i];
			else if (!bOverlong)
			{
				Complain("PONTIS_CEC_CONTROL: command longer than %zu characters dropped", k_cchMaxCommand);
				bOverlong = true;
			}
		}
	}
	close(fdFifo);
}

// Ends the FIFO reader and waits for it. The mutex is released in between, so the caller must not
// rely on state it read before this call.
void StopControlLocked(CState &s, std::unique_lock<std::mutex> &lock)
{
	if (!s.m_Control.joinable())
		return;
	uint64_t one = 1;
	if (write(s.m_fdControlStop, &one, sizeof(one)) != sizeof(one))
		Complain("control FIFO: cannot stop the reader: %s", strerror(errno));
	// Moved out under the lock, so m_Control is no longer joinable and another caller does not
	// join the same thread.
	std::thread t = std::move(s.m_Control);
	lock.unlock(); // the reader takes the lock for each command
	t.join();
	lock.lock();
	// Closed only after the join, because the reader polls this descriptor until it ends.
	close(s.m_fdControlStop);
	s.m_fdControlStop = -1;
}

// An existing FIFO is reused. On failure it complains and returns, and the service works on
// without a control reader.
void StartControlLocked(CState &s, const char *pszPath)
{
	if (mkfifo(pszPath, 0600) != 0 && errno != EEXIST)
	{
		Complain("PONTIS_CEC_CONTROL: cannot make FIFO '%s': %s", pszPath, strerror(errno));
		return;
	}
	// Read and write, so that the FIFO never reports an end when a writer goes away.
	int fdFifo = open(pszPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fdFifo < 0)
	{
		Complain("PONTIS_CEC_CONTROL: cannot open '%s': %s", pszPath, strerror(errno));
		return;
	}
	struct stat st;
	// mkfifo also reports EEXIST for an ordinary file, so the type is checked on the opened
	// descriptor.
	if (fstat(fdFifo, &st) != 0 || !S_ISFIFO(st.st_mode))
	{
		Complain("PONTIS_CEC_CONTROL: '%s' is not a FIFO", pszPath);
		close(fdFifo);
		return;
	}
	s.m_fdControlStop = eventfd(0, EFD_CLOEXEC);
	if (s.m_fdControlStop < 0)
	{
		Complain("control FIFO: eventfd failed: %s", strerror(errno));
		close(fdFifo);
		return;
	}
	// From here the reader owns fdFifo; the stop descriptor stays in the state for
	// StopControlLocked.
	s.m_Control = std::thread(ControlThread, fdFifo, s.m_fdControlStop);
}

// Does nothing after the first time until Reset clears m_bConfigured. The service thread is
// started only once, since Reset leaves it running.
void ConfigureLocked(CState &s)
{
	if (s.m_bConfigured)
		return;
	s.m_bConfigured = true;
	if (!s.m_bThreadStarted)
	{
		std::thread t(ServiceThread);
		// The new thread first needs the mutex held here, so it cannot run a callback before its
		// id is stored.
		s.m_ServiceThreadId = t.get_id();
		t.detach();
		s.m_bThreadStarted = true;
	}
	if (const char *psz = getenv("PONTIS_CEC_LOG"); psz && *psz)
	{
		// O_TRUNC empties the file at each configuration, so after a reset it holds only the new
		// lines.
		s.m_fdLog = open(psz, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
		if (s.m_fdLog < 0)
			Complain("PONTIS_CEC_LOG: cannot open '%s': %s", psz, strerror(errno));
	}
	if (const char *psz = getenv("PONTIS_CEC_RESULTS"); psz && *psz)
	{
		std::string sAll = psz;
		size_t iStart = 0;
		// Splits at commas and skips empty items. The last item sets iEnd to the length, so iStart
		// becomes length + 1 and the loop ends.
		while (iStart <= sAll.size())
		{
			size_t iEnd = sAll.find(',', iStart);
			if (iEnd == std::string::npos)
				iEnd = sAll.size();
			std::string sItem = sAll.substr(iStart, iEnd - iStart);
			if (!sItem.empty() && !BParseResult(s, sItem))
				Complain("PONTIS_CEC_RESULTS: '%s' is not NAME=CODE or NAME#CALL=CODE; ignored", sItem.c_str());
			iStart = iEnd + 1;
		}
	}
	if (const char *psz = getenv("PONTIS_CEC_CONTROL"); psz && *psz)
		StartControlLocked(s, psz);
}

// One service call: counts it, applies an injected result, and records the line at the end.
class CCall
{
public:
	// Takes the lock, which is held until the CCall goes out of scope, so a service call is one
	// step to other threads except where Term waits. Calls are counted before any check, so failed
	// and injected ones count too and use up call numbers.
	CCall(const char *pszName, std::string sArgs)
	    : m_Lock(S().m_Mutex), m_State(S()), m_pszName(pszName), m_sArgs(std::move(sArgs))
	{
		ConfigureLocked(m_State);
		int nCall = ++m_State.m_CallCounts[pszName];
		m_State.m_nCalls++;
		auto it = m_State.m_Results.find(pszName);
		if (it != m_State.m_Results.end())
		{
			auto itCall = it->second.m_ByCall.find(nCall);
			m_uInjected = itCall != it->second.m_ByCall.end() ? itCall->second : it->second.m_uAll;
		}
	}
	// 0 means that nothing is injected, so a result of 0 cannot be forced; it selects normal
	// behaviour.
	bool BInjected() const { return m_uInjected != 0; }
	// Every return of a service call must go through here or Injected, or its log line is missing.
	BDP_CEC_SRV_RESULT Result(BDP_CEC_SRV_RESULT r)
	{
		RecordLocked(m_State, Format("%s(%s) = 0x%x", m_pszName, m_sArgs.c_str(), r));
		return r;
	}
	BDP_CEC_SRV_RESULT Injected() { return Result(m_uInjected); }

	std::unique_lock<std::mutex> m_Lock;
	CState &m_State;

private:
	const char *m_pszName;
	std::string m_sArgs;
	uint32_t m_uInjected = 0;
};

// Shared body of the six Register calls. A null pfn removes the callback and its context; a later
// call replaces the earlier one. An injected result leaves the registration as it was.
BDP_CEC_SRV_RESULT Register(const char *pszName, ECecCallback e, Generic pfn, void *pContext)
{
	CCall call(pszName, Format("%s, %s", Ptr((const void *)pfn), Ptr(pContext)));
	if (call.BInjected())
		return call.Injected();
	SService &svc = call.m_State.m_Service;
	if (!svc.m_bInitialized)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	svc.m_apfn[e] = pfn;
	svc.m_apContext[e] = pfn ? pContext : nullptr;
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

// Shows at most 64 characters and turns quotes and anything outside printable ASCII into '?', so a
// name cannot break the one-line log format.
std::string Quoted(const char *psz)
{
	std::string s = "\"";
	for (size_t i = 0; psz[i] && i < 64; i++)
		s += (psz[i] >= 0x20 && psz[i] < 0x7f && psz[i] != '"') ? psz[i] : '?';
	return s + "\"";
}

} // namespace

// ---- The service ----

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_Init(MV_PE_HANDLE hPE)
{
	CCall call("BDP_CEC_SRV_Init", Format("%u", hPE));
	if (call.BInjected())
		return call.Injected();
	SService &svc = call.m_State.m_Service;
	// A second Init without Term fails and leaves the running setup alone.
	if (svc.m_bInitialized)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	PeControlEngineInfo info;
	// The handle must name an engine that the PE control interface knows; 0 is refused without
	// asking.
	if (hPE == 0 || PeControl_GetEngineInfo(hPE, &info) != 0)
		return call.Result(BDP_CEC_SRV_ERROR_BAD_ENGINE);
	svc = SService();
	svc.m_bInitialized = true;
	svc.m_hPE = hPE;
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_Term(void)
{
	CCall call("BDP_CEC_SRV_Term", "");
	if (call.BInjected())
		return call.Injected();
	CState &s = call.m_State;
	if (!s.m_Service.m_bInitialized)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	// Cleared before the wait, so requests the service thread takes up meanwhile find no callback
	// and are dropped.
	s.m_Service = SService();
	// No callback may run once Term has returned (unless Term is called from one).
	if (std::this_thread::get_id() != s.m_ServiceThreadId)
		s.m_Cond.wait(call.m_Lock, [&] { return !s.m_bDelivering; });
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_ENABLE(uint32_t uEnable)
{
	CCall call("BDP_CEC_SRV_API_ENABLE", Format("%u", uEnable));
	if (call.BInjected())
		return call.Injected();
	SService &svc = call.m_State.m_Service;
	if (!svc.m_bInitialized)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	if (uEnable > 1)
		return call.Result(BDP_CEC_SRV_ERROR_BAD_ARGUMENT);
	svc.m_bEnabled = uEnable == 1;
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_MapPortID(const BDP_CEC_SRV_PORT_MAP *pTable, uint32_t uCount)
{
	std::string sArgs;
	// The table is read for the log only when its count is within the limit. Two ports give "{1,
	// 0x1000}, {2, 0x2000}, 2"; a null table gives "null, 0".
	if (pTable && uCount <= BDP_CEC_SRV_MAX_PORTS)
		for (uint32_t i = 0; i < uCount; i++)
			sArgs += Format("{%d, 0x%x}, ", pTable[i].iPortID, pTable[i].uAddress);
	else
		sArgs = Format("%s, ", Ptr(pTable));
	CCall call("BDP_CEC_SRV_API_MapPortID", sArgs + Format("%u", uCount));
	if (call.BInjected())
		return call.Injected();
	SService &svc = call.m_State.m_Service;
	if (!svc.m_bInitialized)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	// A null table with count 0 is valid and clears the mapping.
	if ((!pTable && uCount) || uCount > BDP_CEC_SRV_MAX_PORTS)
		return call.Result(BDP_CEC_SRV_ERROR_BAD_ARGUMENT);
	svc.m_uPorts = uCount;
	// Entries are copied, so the caller need not keep its table.
	for (uint32_t i = 0; i < uCount; i++)
		svc.m_aPorts[i] = pTable[i];
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(BDP_CEC_SRV_SELECT_HDMI_PORT_CB pfn,
                                                                            void *pContext)
{
	return Register(__func__, k_ECecCallbackSelectHDMIPort, (Generic)pfn, pContext);
}

CEC_EXPORT BDP_CEC_SRV_RESULT
BDP_CEC_SRV_API_RegisterCurrentActiveSwitchCallback(BDP_CEC_SRV_CURRENT_ACTIVE_SWITCH_CB pfn, void *pContext)
{
	return Register(__func__, k_ECecCallbackCurrentActiveSwitch, (Generic)pfn, pContext);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterStopBeingActiveSourceCallback(BDP_CEC_SRV_NOTIFY_CB pfn,
                                                                                   void *pContext)
{
	return Register(__func__, k_ECecCallbackStopBeingActiveSource, (Generic)pfn, pContext);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterStandbyCallback(BDP_CEC_SRV_NOTIFY_CB pfn, void *pContext)
{
	return Register(__func__, k_ECecCallbackStandby, (Generic)pfn, pContext);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_RegisterPlayMediaCallback(BDP_CEC_SRV_NOTIFY_CB pfn, void *pContext)
{
	return Register(__func__, k_ECecCallbackPlayMedia, (Generic)pfn, pContext);
}

CEC_EXPORT BDP_CEC_SRV_RESULT
BDP_CEC_SRV_API_RegisterGetStandbyStatusCallback(BDP_CEC_SRV_GET_STANDBY_STATUS_CB pfn, void *pContext)
{
	return Register(__func__, k_ECecCallbackGetStandbyStatus, (Generic)pfn, pContext);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_SendOSDName(const BDP_CEC_SRV_OSD_INFO *pInfo, const char *pszName)
{
	std::string sInfo = pInfo ? Format("{%u, %u}", pInfo->auWord[0], pInfo->auWord[1]) : "null";
	CCall call("BDP_CEC_SRV_API_SendOSDName", sInfo + ", " + (pszName ? Quoted(pszName) : "null"));
	if (call.BInjected())
		return call.Injected();
	SService &svc = call.m_State.m_Service;
	if (!svc.m_bInitialized)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	// strnlen looks at no more than one character past the limit, which is enough to tell that a
	// name is too long.
	if (!pInfo || !pszName || strnlen(pszName, BDP_CEC_SRV_MAX_OSD_NAME + 1) > BDP_CEC_SRV_MAX_OSD_NAME)
		return call.Result(BDP_CEC_SRV_ERROR_BAD_ARGUMENT);
	svc.m_bOSDNameSent = true;
	svc.m_OSDInfo = *pInfo;
	svc.m_sOSDName = pszName;
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

CEC_EXPORT BDP_CEC_SRV_RESULT BDP_CEC_SRV_API_SendOTP(void)
{
	CCall call("BDP_CEC_SRV_API_SendOTP", "");
	if (call.BInjected())
		return call.Injected();
	SService &svc = call.m_State.m_Service;
	if (!svc.m_bInitialized || !svc.m_bEnabled)
		return call.Result(BDP_CEC_SRV_ERROR_STATE);
	// Counts only calls that get this far; injected and refused ones are left out.
	call.m_State.m_nOtp++;
	return call.Result(BDP_CEC_SRV_SUCCESS);
}

// ---- Control ----

CEC_EXPORT void CecControl_Reset(void)
{
	CState &s = S();
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	// Release threads waiting in Fire before the queue is emptied, or they would wait for ever.
	// They see done without delivered and return 0.
	for (SRequest &req : s.m_Requests)
		if (req.m_pFired)
			req.m_pFired->m_bDone = true;
	s.m_Requests.clear();
	s.m_Cond.notify_all();
	// Skipped on the service thread, where the running callback could not finish while Reset waits
	// for it.
	if (std::this_thread::get_id() != s.m_ServiceThreadId)
		s.m_Cond.wait(lock, [&] { return !s.m_bDelivering; });
	StopControlLocked(s, lock);
	s.m_Service = SService();
	s.m_Log.clear();
	s.m_CallCounts.clear();
	s.m_nCalls = 0;
	s.m_nOtp = 0;
	s.m_Results.clear();
	if (s.m_fdLog >= 0)
		close(s.m_fdLog);
	s.m_fdLog = -1;
	s.m_bConfigured = false;
	// Configured again at once, so a changed environment takes effect here and not at the next
	// call.
	ConfigureLocked(s);
}

// Like the other plain queries, this does not configure the service, so asking starts no thread
// and opens no log file.
CEC_EXPORT int CecControl_LineCount(void)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	return (int)s.m_Log.size();
}

CEC_EXPORT int CecControl_GetLine(int nIndex, char *pszBuf, size_t cbBuf)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	if (nIndex < 0 || (size_t)nIndex >= s.m_Log.size())
		return -1;
	const std::string &sLine = s.m_Log[(size_t)nIndex];
	// Copies what fits and always ends it with a zero, but returns the full length: a 10-character
	// line in a 5-byte buffer gives 4 characters and returns 10. A null buffer just asks for the
	// length.
	if (pszBuf && cbBuf)
	{
		size_t n = std::min(sLine.size(), cbBuf - 1);
		memcpy(pszBuf, sLine.data(), n);
		pszBuf[n] = 0;
	}
	return (int)sLine.size();
}

CEC_EXPORT int CecControl_CallCount(const char *pszName)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	if (!pszName)
		return s.m_nCalls;
	auto it = s.m_CallCounts.find(pszName);
	return it == s.m_CallCounts.end() ? 0 : it->second;
}

CEC_EXPORT int CecControl_OtpCount(void)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	return s.m_nOtp;
}

CEC_EXPORT int CecControl_SetResult(const char *pszName, uint32_t uResult)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	// Configure first, so that results from the environment are loaded before this one and cannot
	// overwrite it.
	ConfigureLocked(s);
	return pszName && BSetResultLocked(s, pszName, 0, uResult) ? 0 : -1;
}

CEC_EXPORT int CecControl_SetCallResult(const char *pszName, int nCall, uint32_t uResult)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	ConfigureLocked(s);
	// Call number 0 is refused here because BSetResultLocked would take it as all calls.
	return pszName && nCall >= 1 && BSetResultLocked(s, pszName, nCall, uResult) ? 0 : -1;
}

CEC_EXPORT int CecControl_Fire(ECecCallback eCallback, int nArg, int *pnAnswer)
{
	// The cast to unsigned also turns negative values away, which would index outside the callback
	// arrays.
	if ((unsigned)eCallback >= k_ECecCallbackCount)
		return 0;
	CState &s = S();
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	ConfigureLocked(s);
	if (std::this_thread::get_id() == s.m_ServiceThreadId)
		return 0; // a callback cannot wait for the thread it runs on
	auto pFired = std::make_shared<SFired>();
	PostLocked(s, eCallback, nArg, pFired);
	// Waiting releases the mutex, which the service thread needs to take the request. There is no
	// time-out, so a callback that does not return blocks the caller.
	s.m_Cond.wait(lock, [&] { return pFired->m_bDone; });
	if (pFired->m_bDelivered && pnAnswer)
		*pnAnswer = pFired->m_nAnswer;
	return pFired->m_bDelivered ? 1 : 0;
}

CEC_EXPORT void CecControl_Post(ECecCallback eCallback, int nArg)
{
	if ((unsigned)eCallback >= k_ECecCallbackCount)
		return;
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	ConfigureLocked(s);
	PostLocked(s, eCallback, nArg, nullptr);
}

CEC_EXPORT int CecControl_WaitIdle(int nTimeoutMS)
{
	CState &s = S();
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	// Called from within a callback this runs into the time-out, as m_bDelivering stays true until
	// that callback returns.
	return s.m_Cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMS),
	                         [&] { return s.m_Requests.empty() && !s.m_bDelivering; })
	           ? 1
	           : 0;
}

CEC_EXPORT int CecControl_IsServiceThread(void)
{
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	return s.m_bThreadStarted && std::this_thread::get_id() == s.m_ServiceThreadId;
}

// Copies everything under one lock, so the fields belong to the same moment.
CEC_EXPORT void CecControl_GetState(CecControlState *pState)
{
	if (!pState)
		return;
	CState &s = S();
	std::lock_guard<std::mutex> lock(s.m_Mutex);
	const SService &svc = s.m_Service;
	*pState = CecControlState();
	pState->bInitialized = svc.m_bInitialized;
	pState->bEnabled = svc.m_bEnabled;
	pState->hPE = svc.m_hPE;
	pState->uPorts = svc.m_uPorts;
	memcpy(pState->aPorts, svc.m_aPorts, sizeof(pState->aPorts));
	pState->bOSDNameSent = svc.m_bOSDNameSent;
	pState->osdInfo = svc.m_OSDInfo;
	// The name fits whole, since SendOSDName refuses anything longer than
	// BDP_CEC_SRV_MAX_OSD_NAME.
	snprintf(pState->szOSDName, sizeof(pState->szOSDName), "%s", svc.m_sOSDName.c_str());
	for (int e = 0; e < k_ECecCallbackCount; e++)
	{
		pState->abRegistered[e] = svc.m_apfn[e] != nullptr;
		pState->apContext[e] = svc.m_apContext[e];
	}
}
