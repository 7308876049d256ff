// hdmicecd's manager: CEC service registration, the event queue and the poll loop.
#include "cec/cecmanager.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "platform/cec/cecsrv.h"
#include "platform/pe/osal.h"

namespace {

// Written by the signal handler, read by the loop without a lock.
std::atomic<bool> s_bQuitRequested{ false };
// Set by SIGUSR1 and cleared by the pass that serves it, so several signals before one pass become
// a single request.
std::atomic<bool> s_bOneTouchPlayRequested{ false };
// The first stop signal received, or 0 while there is none; Run logs it on the way out.
std::atomic<int> s_nStopSignal{ 0 };
// The manager's eventfd, so that a signal taken on any thread wakes the loop.
std::atomic<int> s_fdWake{ -1 };
// Null stands for stdout.
std::atomic<FILE *> s_pLogOutput{ nullptr };

// An atomic built on a lock could deadlock if the handler interrupted the thread that holds that
// lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "signal flags must be lock-free");
static_assert(std::atomic<int32_t>::is_always_lock_free, "the port id is read without a lock");

const char *BoolText(bool b) { return b ? "true" : "false"; }

// The two HDMI ports of the device and their bus addresses.
const BDP_CEC_SRV_PORT_MAP k_rgPortMap[2] = { { 0, 0x0100 }, { 1, 0x1100 } };

} // namespace

// Flushes after every message, so output shows up at once even when stdout is a pipe. Callers
// supply the newline. It uses stdio, which must not be called from a signal handler, so
// HandleSignals does not log.
void Log(const char *pszFormat, ...)
{
	FILE *pOut = s_pLogOutput.load();
	if (!pOut)
		pOut = stdout;
	va_list ap;
	va_start(ap, pszFormat);
	vfprintf(pOut, pszFormat, ap);
	va_end(ap);
	fflush(pOut);
}

// Runs in signal context and so keeps to lock-free atomics and write(). The real work is left to
// the loop.
void HandleSignals(int nSignal)
{
	// write() may change errno, and the interrupted code may be just about to read it, as the
	// check after poll() does.
	int nSavedErrno = errno;
	if (nSignal == SIGINT || nSignal == SIGTERM)
	{
		int nNone = 0;
		// Stores the number only while the slot is still 0: SIGINT followed by SIGTERM leaves
		// SIGINT recorded.
		s_nStopSignal.compare_exchange_strong(nNone, nSignal);
		// Set before the eventfd write below, so a pass that has already used up the wake-up still
		// finds the flag when the loop tests it.
		s_bQuitRequested = true;
	}
	else if (nSignal == SIGUSR1)
		s_bOneTouchPlayRequested = true;
	else
		return;
	// Wakes the loop even when the signal lands between its flag test and its wait.
	int fd = s_fdWake.load();
	// The descriptor is -1 when no manager has published one.
	if (fd >= 0)
	{
		uint64_t uOne = 1;
		ssize_t r = write(fd, &uOne, sizeof(uOne));
		(void)r;
	}
	errno = nSavedErrno;
}

// The eventfd is created and published before the handlers are installed, so the first signal they
// take can already wake the loop. It is non-blocking because HandleCECEvents reads it even when
// nothing has been written.
CCECManager::CCECManager()
    : m_hPE(0), m_bCECInitialized(false), m_nHDMIPortID(-1), m_bCECIsActiveSource(false), m_fdEvent(-1)
{
	MV_OSAL_Init();
	m_fdEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	s_fdWake = m_fdEvent;
	struct sigaction sa = {};
	sa.sa_handler = HandleSignals;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGUSR1, &sa, nullptr);
}

CCECManager::~CCECManager()
{
	MV_OSAL_Exit();
	int fd = m_fdEvent;
	// Withdraws the descriptor before closing it, and only if it is still this object's; one
	// published by a later manager stays in place.
	s_fdWake.compare_exchange_strong(fd, -1);
	if (m_fdEvent >= 0)
		close(m_fdEvent);
}

void CCECManager::LogActiveSource()
{
	Log("m_bCECIsActiveSource = %s\n", BoolText(m_bCECIsActiveSource));
}

// Does nothing when a handle exists. A failure sets the handle back to 0, the value that Run and
// BQuitPE take to mean not initialised.
bool CCECManager::BInitPE()
{
	if (m_hPE)
		return true;
	MV_PE_RESULT r = MV_PE_Init(&m_hPE, 0, 1);
	if (r != 0)
	{
		Log("MV_PE_Init() failed, rc = 0x%.8x\n", r);
		m_hPE = 0;
		return false;
	}
	return true;
}

// CEC was started with this handle, so it has to end first. If that fails, the handle is kept and
// the call can be repeated; once MV_PE_Remove has been called, the handle is cleared whatever the
// result.
bool CCECManager::BQuitPE()
{
	if (!m_hPE)
		return true;
	if (m_bCECInitialized && !BQuitCEC())
		return false;
	MV_PE_RESULT r = MV_PE_Remove(m_hPE);
	m_hPE = 0;
	return r == 0;
}

bool CCECManager::BInitCEC()
{
	if (m_bCECInitialized)
		return true;
	m_bCECIsActiveSource = false;
	LogActiveSource();

	// Reset whatever an earlier run left behind.
	BDP_CEC_SRV_Init(m_hPE);
	BDP_CEC_SRV_API_ENABLE(0);
	BDP_CEC_SRV_Term();

	// The results of the reset round above are ignored, since there may have been nothing to end;
	// this call decides whether the start succeeds.
	BDP_CEC_SRV_RESULT r = BDP_CEC_SRV_Init(m_hPE);
	if (r != 0)
	{
		Log("BDP_CEC_SRV_Init() failed, rc = 0x%.8x\n", r);
		return false;
	}
	// From here a failure ends the service again: it holds this object as the callbacks'
	// context, and must not call into it once Run has returned.
	r = BDP_CEC_SRV_API_MapPortID(k_rgPortMap, 2);
	if (r != 0)
	{
		Log("BDP_CEC_SRV_API_MapPortID() failed, rc = 0x%.8x\n", r);
		BDP_CEC_SRV_Term();
		return false;
	}
	// Every callback gets this object as its context, so it must outlive the service. All are
	// registered before the service is enabled, so none is missing when events start.
	BDP_CEC_SRV_API_RegisterSelectHDMIPortCallback(Wrap_CEC_SelectHDMIPortCallback, this);
	BDP_CEC_SRV_API_RegisterCurrentActiveSwitchCallback(Wrap_CEC_CurrentActiveSwitchCallback, this);
	BDP_CEC_SRV_API_RegisterStopBeingActiveSourceCallback(Wrap_CEC_StopBeingActiveSourceCallback, this);
	BDP_CEC_SRV_API_RegisterStandbyCallback(Wrap_CEC_StandbyCallback, this);
	BDP_CEC_SRV_API_RegisterPlayMediaCallback(Wrap_CEC_PlayMediaCallback, this);
	BDP_CEC_SRV_API_RegisterGetStandbyStatusCallback(Wrap_CEC_GetStandbyStatusCallback, this);

	BDP_CEC_SRV_API_ENABLE(0);
	r = BDP_CEC_SRV_API_ENABLE(1);
	if (r != 0)
	{
		Log("BDP_CEC_SRV_API_ENABLE() failed, rc = 0x%.8x\n", r);
		BDP_CEC_SRV_Term();
		return false;
	}
	BDP_CEC_SRV_OSD_INFO info = {};
	BDP_CEC_SRV_API_SendOSDName(&info, "Pontis");

	// Set only after the last step that can fail. The failure paths above have already ended the
	// service, and BQuitCEC must not end it again.
	m_bCECInitialized = true;
	Log("CEC initialized\n");
	return true;
}

// When the service refuses to end, the flag stays set, so a later call tries again and BQuitPE
// holds on to its handle.
bool CCECManager::BQuitCEC()
{
	if (!m_bCECInitialized)
		return true;
	Log(">>>> BQuitCEC()\n");
	BDP_CEC_SRV_RESULT r = BDP_CEC_SRV_Term();
	if (r != 0)
	{
		Log("BDP_CEC_SRV_Term() failed, rc = 0x%.8x\n", r);
		return false;
	}
	m_bCECInitialized = false;
	m_bCECIsActiveSource = false;
	LogActiveSource();
	return true;
}

// Sends only while CEC is up and the device is not already the active source. The state changes
// before the request goes out, without waiting for a callback. The return value is true even when
// nothing was sent.
bool CCECManager::BSendOTP()
{
	if (m_bCECInitialized && !m_bCECIsActiveSource)
	{
		m_bCECIsActiveSource = true;
		LogActiveSource();
		BDP_CEC_SRV_API_SendOTP();
	}
	return true;
}

void CCECManager::HandleAllEvents()
{
	// exchange() reads and clears in one step, so a signal arriving just afterwards sets the flag
	// again and is not lost.
	if (s_bOneTouchPlayRequested.exchange(false))
		BSendOTP();
	HandleCECEvents();
}

void CCECManager::HandleCECEvents()
{
	uint64_t uCount = 0;
	// One read resets the counter, however many writes came before. It must precede the count
	// below: read later, it could swallow the wake-up of an event that this pass does not include,
	// leaving that event waiting. EAGAIN only means that nothing was written, as can happen on the
	// first pass.
	ssize_t r = read(m_fdEvent, &uCount, sizeof(uCount));
	if (r == -1 && errno != EAGAIN && errno != EINTR)
		Log("CEC manager couldn't read from eventFd: returned: %d, errno: %d\n", (int)r, errno);

	size_t cEvents;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		cEvents = m_queueEvents.size();
	}
	// Events queued from here on wait for the next pass; their eventfd write wakes it.
	for (size_t i = 0; i < cEvents; i++)
	{
		ECECEvent eEvent;
		{
			// The lock covers only the removal. Handlers run without it, so a callback on another
			// thread can queue an event in the meantime.
			std::lock_guard<std::mutex> lock(m_mutex);
			if (m_queueEvents.empty())
				break;
			eEvent = m_queueEvents.front();
			m_queueEvents.pop_front();
		}
		switch (eEvent)
		{
		case k_ECECEventSelectHDMIPort:
			HandleCECSelectHDMIPort();
			break;
		case k_ECECEventBecameActive:
			HandleCECBecameActive();
			break;
		case k_ECECEventBecameInactive:
			HandleCECBecameInactive();
			break;
		case k_ECECEventStandby:
			HandleCECStandby();
			break;
		case k_ECECEventPlayMedia:
			HandleCECPlayMedia();
			break;
		case k_ECECEventGetStandbyStatus:
			HandleCECGetStandbyStatus();
			break;
		default:
			break;
		}
	}
}

// The event goes in before the eventfd write, so the loop that this write wakes can find it.
// EAGAIN is not logged: it means the counter is full, and then a wake-up is pending anyway.
void CCECManager::QueueCECEvent(ECECEvent eEvent)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_queueEvents.push_back(eEvent);
	}
	uint64_t uOne = 1;
	ssize_t r = write(m_fdEvent, &uOne, sizeof(uOne));
	if (r < 0 && errno != EAGAIN && errno != EINTR)
		Log("CEC manager couldn't write to eventFd: returned: %d, errno: %d\n", (int)r, errno);
}

size_t CCECManager::CQueuedEvents()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_queueEvents.size();
}

// Blocks until SIGINT or SIGTERM. It returns 0 even when start-up fails, so only the log tells the
// two apart.
int CCECManager::Run()
{
	pollfd pollEvent = { m_fdEvent, POLLIN, 0 };
	if (!m_hPE && !BInitPE())
		return 0;
	if (!BInitCEC())
	{
		BQuitPE();
		return 0;
	}
	// Serves what arrived during start-up before the first wait.
	HandleAllEvents();
	while (!s_bQuitRequested)
	{
		// A request whose wake-up the last pass already read must not wait for the next one.
		if (!s_bOneTouchPlayRequested)
		{
			int r = poll(&pollEvent, 1, -1);
			// EINTR is the normal outcome when a signal interrupts the wait; the pass below and
			// the loop test then look at the flags.
			if (r < 0 && errno != EAGAIN && errno != EINTR)
				Log("Poll returned an error code: %d: errno: %d\n", r, errno);
		}
		HandleAllEvents();
	}
	Log("%s %d (SIGINT || SIGTERM) \n", "void HandleSignals(int)", s_nStopSignal.load());
	// If this fails, BQuitPE tries once more, and after a second failure it leaves the PE handle
	// in place.
	BQuitCEC();
	BQuitPE();
	return 0;
}

void CCECManager::HandleCECSelectHDMIPort()
{
	Log("%s\n", "void CCECManager::HandleCECSelectHDMIPort()");
}

void CCECManager::HandleCECBecameActive()
{
	m_bCECIsActiveSource = true;
	LogActiveSource();
}

void CCECManager::HandleCECBecameInactive()
{
	m_bCECIsActiveSource = false;
	LogActiveSource();
}

// Clearing the state lets the next SIGUSR1 send a request again, which BSendOTP would otherwise
// skip.
void CCECManager::HandleCECStandby()
{
	m_bCECIsActiveSource = false;
	LogActiveSource();
}

void CCECManager::HandleCECPlayMedia()
{
	LogActiveSource();
}

void CCECManager::HandleCECGetStandbyStatus()
{
	Log("%s\n", "void CCECManager::HandleCECGetStandbyStatus()");
}

// Like the other callbacks, it only records and queues, leaving the handling to the loop. The port
// is stored before the event is queued, so the handler can't run ahead of it.
int CCECManager::Wrap_CEC_SelectHDMIPortCallback(void *pContext, int nPortID)
{
	CCECManager *pThis = static_cast<CCECManager *>(pContext);
	Log("portID = %d\n", nPortID);
	pThis->m_nHDMIPortID = nPortID;
	pThis->QueueCECEvent(k_ECECEventSelectHDMIPort);
	return 0;
}

// Answers with the port last selected, or -1 if none has been so far. The answer is written here
// because the caller needs it on return; the state change goes through the queue.
int CCECManager::Wrap_CEC_CurrentActiveSwitchCallback(void *pContext, int *pnPortID)
{
	CCECManager *pThis = static_cast<CCECManager *>(pContext);
	if (pnPortID)
		*pnPortID = pThis->m_nHDMIPortID.load();
	pThis->QueueCECEvent(k_ECECEventBecameActive);
	return 0;
}

int CCECManager::Wrap_CEC_StopBeingActiveSourceCallback(void *pContext)
{
	static_cast<CCECManager *>(pContext)->QueueCECEvent(k_ECECEventBecameInactive);
	return 0;
}

int CCECManager::Wrap_CEC_StandbyCallback(void *pContext)
{
	static_cast<CCECManager *>(pContext)->QueueCECEvent(k_ECECEventStandby);
	return 0;
}

int CCECManager::Wrap_CEC_PlayMediaCallback(void *pContext)
{
	static_cast<CCECManager *>(pContext)->QueueCECEvent(k_ECECEventPlayMedia);
	return 0;
}

// The status is always reported as 0, and the queued event only leads to a log line.
int CCECManager::Wrap_CEC_GetStandbyStatusCallback(void *pContext, int *pnStatus)
{
	if (pnStatus)
		*pnStatus = 0;
	static_cast<CCECManager *>(pContext)->QueueCECEvent(k_ECECEventGetStandbyStatus);
	return 0;
}

#ifdef PONTIS_TEST_HOOKS
// These flags belong to the process, not to a manager: a stop request left over from one test
// would end the next Run after its first pass.
void CCECManager::ResetSignalFlagsForTest()
{
	s_bQuitRequested = false;
	s_bOneTouchPlayRequested = false;
	s_nStopSignal = 0;
}

// The caller keeps ownership of the file and must reset this to null, which brings back stdout,
// before closing it.
void CCECManager::SetLogOutputForTest(FILE *pFile)
{
	s_pLogOutput = pFile;
}
#endif
