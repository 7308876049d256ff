// Software stand-in of the latency-tester kit. One process-wide state under one mutex; a
// device thread, running while a device manager lives, hands posted tester messages to the
// open tester's handler. Lock order: the handler lock, then the state mutex.
#include "platform/ovr/ovrkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ovr/ovr_control.h"

#define OVR_CONTROL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Once the log is full, each new line pushes out the oldest, so indexes passed to
// OVRControl_GetLine then shift by one.
const size_t k_cMaxLog = 100000;

// A tester message waiting for the device thread. The elapsed time is used for the colour-detected
// message only; the other kinds are posted with 0.
struct SPosted
{
	OVR::MessageType m_eType;
	uint16_t m_uElapsed;
};

// State shared by the kit's classes, the control functions and the device thread. m_Mutex guards
// it, and functions ending in Locked expect the caller to hold it. That mutex isn't recursive, so
// they must not call Record or Post.
struct CKit
{
	std::mutex m_Mutex;
	std::condition_variable m_Cond;
	bool m_bConfigured = false;
	bool m_bTesterPresent = false;
	bool m_bSystemStarted = false;
	unsigned m_uLogMask = 0;
	int m_nManagers = 0;
	// The tester created last, not owned here; its destructor clears the pointer.
	OVR::LatencyTestDevice *m_pOpen = nullptr;
	std::deque<std::string> m_Log;
	int m_fdLog = -1;
	std::string m_sControlPath;
	// Device thread.
	std::deque<SPosted> m_Posted;
	// True from taking a message off the queue until the thread finds the queue empty, so that
	// OVRControl_WaitIdle doesn't take a message in a handler's hands for done.
	bool m_bDelivering = false;
	std::thread m_Thread;
	std::thread::id m_ThreadId;
	int m_fdWake = -1;
	int m_fdControl = -1;
	// Each thread gets a flag of its own. A thread that is still winding down keeps seeing its own
	// stop request after a new one has started.
	std::shared_ptr<std::atomic<bool>> m_pStop; // of the running thread
};

// Taken around every handler call and every handler change.
std::recursive_mutex &HandlerLock()
{
	// Recursive because a handler may change the handler or destroy the tester from inside
	// OnMessage, on the thread that already holds the lock.
	static std::recursive_mutex *s_pLock = new std::recursive_mutex;
	return *s_pLock;
}

// Never destroyed: a device thread may still use it while the process exits.
CKit &K()
{
	static CKit *s_pKit = new CKit;
	return *s_pKit;
}

std::atomic<bool> g_bTestTicks{false};
std::atomic<uint32_t> g_uTestTicks{0};

std::string Format(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off.
std::string Format(const char *pszFormat, ...)
{
	char szBuf[512];
	va_list ap;
	va_start(ap, pszFormat);
	vsnprintf(szBuf, sizeof(szBuf), pszFormat, ap);
	va_end(ap);
	return szBuf;
}

// Goes on after a short write or an interrupting signal. On other errors it drops the rest
// silently, so a full disk doesn't stop the kit.
void WriteAll(int fd, const std::string &s)
{
	const char *p = s.data();
	size_t cb = s.size();
	while (cb > 0)
	{
		ssize_t n = write(fd, p, cb);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		p += n;
		cb -= size_t(n);
	}
}

// Reads the environment once, on first use or after OVRControl_Reset cleared m_bConfigured. The
// log file is truncated each time, so a reset also empties it. A new control path takes effect
// only when the next device thread starts.
void ConfigureLocked(CKit &k)
{
	if (k.m_bConfigured)
		return;
	k.m_bConfigured = true;
	const char *pszTester = getenv("PONTIS_OVR_TESTER");
	// Needs a non-zero number: "1" means present, while "0", an empty value or plain text means
	// none.
	k.m_bTesterPresent = pszTester && atoi(pszTester) != 0;
	if (k.m_fdLog >= 0)
		close(k.m_fdLog);
	k.m_fdLog = -1;
	const char *pszLog = getenv("PONTIS_OVR_LOG");
	if (pszLog && *pszLog)
	{
		k.m_fdLog = open(pszLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (k.m_fdLog < 0)
			fprintf(stderr, "ovr: can't open log %s: %s\n", pszLog, strerror(errno));
	}
	const char *pszControl = getenv("PONTIS_OVR_CONTROL");
	k.m_sControlPath = pszControl ? pszControl : "";
}

void RecordLocked(CKit &k, const std::string &sLine)
{
	// Settings come first, so that the very first line already reaches the log file.
	ConfigureLocked(k);
	k.m_Log.push_back(sLine);
	if (k.m_Log.size() > k_cMaxLog)
		k.m_Log.pop_front();
	if (k.m_fdLog >= 0)
		WriteAll(k.m_fdLog, sLine + "\n");
}

void Record(const std::string &sLine)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	RecordLocked(k, sLine);
}

const char *WaitText(bool bWait) { return bWait ? "wait" : "nowait"; }

std::string ColorText(const OVR::Color &c) { return Format("%u %u %u %u", c.R, c.G, c.B, c.A); }

// Queues a message and wakes the device thread. Without a manager there is no thread to deliver
// it, so it is logged as dropped at once. Calling it on the device thread is fine, since it takes
// only the state mutex and doesn't wait for delivery.
void Post(OVR::MessageType eType, uint16_t uElapsed)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	ConfigureLocked(k);
	if (k.m_nManagers == 0)
	{
		RecordLocked(k, Format("message %d dropped", int(eType)));
		return;
	}
	k.m_Posted.push_back(SPosted{eType, uElapsed});
	uint64_t one = 1;
	if (write(k.m_fdWake, &one, sizeof(one)) < 0)
		fprintf(stderr, "ovr: can't wake the device thread: %s\n", strerror(errno));
}

// Hands one message to the open tester's handler, under the handler lock.
void Deliver(const SPosted &posted)
{
	CKit &k = K();
	// Held through the whole handler call, so another thread's SetMessageHandler or tester
	// destruction waits until the handler has returned. After SetMessageHandler(null) returns
	// there, the old handler is no longer being called.
	std::lock_guard<std::recursive_mutex> handlerLock(HandlerLock());
	OVR::LatencyTestDevice *pDevice;
	{
		// The state mutex is released before the handler runs, as handlers may call kit functions
		// that take it.
		std::lock_guard<std::mutex> lock(k.m_Mutex);
		pDevice = k.m_pOpen;
	}
	OVR::MessageHandler *pHandler = pDevice ? pDevice->GetMessageHandler() : nullptr;
	bool bDelivered = false;
	// A handler that refuses the type counts as no handler: the message is logged as dropped.
	if (pHandler && pHandler->SupportsMessageType(posted.m_eType))
	{
		switch (posted.m_eType)
		{
		case OVR::Message_LatencyTestColorDetected:
		{
			OVR::MessageLatencyTestColorDetected msg(pDevice);
			msg.Elapsed = posted.m_uElapsed;
			pHandler->OnMessage(msg);
			break;
		}
		case OVR::Message_LatencyTestStarted:
		{
			OVR::MessageLatencyTestStarted msg(pDevice);
			pHandler->OnMessage(msg);
			break;
		}
		default:
		{
			OVR::Message msg(posted.m_eType, pDevice);
			pHandler->OnMessage(msg);
			break;
		}
		}
		bDelivered = true;
	}
	// Logged after the handler returned, so kit calls made inside it stand above the "delivered"
	// line.
	Record(Format("message %d %s", int(posted.m_eType), bDelivered ? "delivered" : "dropped"));
}

// One command of the control FIFO.
void RunCommand(const std::string &sLine)
{
	// The range check refuses values that the 16-bit field would wrap: 65537 would otherwise
	// arrive as 1.
	unsigned uElapsed = 0;
	if (sLine.empty() || sLine[0] == '#')
		return;
	if (sLine == "button")
		Post(OVR::Message_LatencyTestButton, 0);
	else if (sLine == "started")
		Post(OVR::Message_LatencyTestStarted, 0);
	else if (sscanf(sLine.c_str(), "detected %u", &uElapsed) == 1 && uElapsed <= 0xFFFF)
		Post(OVR::Message_LatencyTestColorDetected, uint16_t(uElapsed));
	else
		fprintf(stderr, "ovr: unknown control command '%s'\n", sLine.c_str());
}

// Returns -1 when no path is set or the FIFO can't be had; the device thread then runs without
// commands. A FIFO that already exists is used again.
int OpenControl(const std::string &sPath)
{
	if (sPath.empty())
		return -1;
	if (mkfifo(sPath.c_str(), 0600) != 0 && errno != EEXIST)
	{
		fprintf(stderr, "ovr: can't make control FIFO %s: %s\n", sPath.c_str(), strerror(errno));
		return -1;
	}
	// Read and write, so that writers may come and go without an end of file.
	int fd = open(sPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		fprintf(stderr, "ovr: can't open control FIFO %s: %s\n", sPath.c_str(), strerror(errno));
	return fd;
}

// Sleeps in poll until a post or a command arrives, turns commands into posts, then delivers until
// the queue is empty. The descriptors and the stop flag come as arguments, because the shared
// fields may already belong to a later thread.
void DeviceThread(int fdWake, int fdControl, std::shared_ptr<std::atomic<bool>> pStop)
{
	CKit &k = K();
	std::string sPending;
	for (;;)
	{
		pollfd fds[2] = {{fdWake, POLLIN, 0}, {fdControl, POLLIN, 0}};
		int nfds = fdControl >= 0 ? 2 : 1;
		if (poll(fds, nfds, -1) < 0 && errno != EINTR)
			break;
		if (fds[0].revents & POLLIN)
		{
			// The read sets the counter back to 0, so several posts can share one wake-up: after
			// three posts it yields 3, and the loop below delivers all three.
			uint64_t count;
			if (read(fdWake, &count, sizeof(count)) < 0 && errno != EAGAIN)
				break;
		}
		if (nfds == 2 && (fds[1].revents & POLLIN))
		{
			char buf[256];
			ssize_t n;
			while ((n = read(fdControl, buf, sizeof(buf))) > 0)
			{
				// A read may end in the middle of a command. The tail stays here until its newline
				// comes: "but" and then "ton\n" still make "button".
				sPending.append(buf, size_t(n));
				size_t iEnd;
				while ((iEnd = sPending.find('\n')) != std::string::npos)
				{
					RunCommand(sPending.substr(0, iEnd));
					sPending.erase(0, iEnd + 1);
				}
				if (sPending.size() > 4096)
					sPending.clear();
			}
		}
		for (;;)
		{
			SPosted posted;
			{
				std::lock_guard<std::mutex> lock(k.m_Mutex);
				// Checked before the queue, so a stop leaves the remaining messages for StopThread
				// to log as dropped. It is also the first thing done after a delivery: if the
				// handler released the last manager, the descriptors are closed by now and must
				// not be used again.
				if (pStop->load())
					return;
				if (k.m_Posted.empty())
				{
					k.m_bDelivering = false;
					k.m_Cond.notify_all();
					break;
				}
				posted = k.m_Posted.front();
				k.m_Posted.pop_front();
				// Set under the same lock as the pop, so no waiter can see an empty queue while
				// this message is still on its way.
				k.m_bDelivering = true;
			}
			Deliver(posted);
		}
	}
}

// The caller keeps the state mutex throughout, so others see the thread, its id and its
// descriptors appear together.
void StartThreadLocked(CKit &k)
{
	k.m_fdWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	k.m_fdControl = OpenControl(k.m_sControlPath);
	k.m_pStop = std::make_shared<std::atomic<bool>>(false);
	k.m_Thread = std::thread(DeviceThread, k.m_fdWake, k.m_fdControl, k.m_pStop);
	k.m_ThreadId = k.m_Thread.get_id();
}

// Called with no lock held, after the last manager went.
void StopThread()
{
	CKit &k = K();
	std::thread thread;
	int fdWake, fdControl;
	{
		std::lock_guard<std::mutex> lock(k.m_Mutex);
		// Another manager may have been created since the caller let go of the mutex. It has taken
		// over the running thread, which must then stay.
		if (k.m_nManagers != 0 || !k.m_Thread.joinable())
			return;
		k.m_pStop->store(true);
		uint64_t one = 1;
		if (write(k.m_fdWake, &one, sizeof(one)) < 0)
			fprintf(stderr, "ovr: can't wake the device thread: %s\n", strerror(errno));
		// Moved out under the lock, so that a manager created from now on finds no joinable thread
		// and starts its own.
		thread = std::move(k.m_Thread);
		fdWake = k.m_fdWake;
		fdControl = k.m_fdControl;
		k.m_fdWake = k.m_fdControl = -1;
		k.m_ThreadId = std::thread::id();
	}
	// A handler that releases the last manager runs on the thread itself.
	if (thread.get_id() == std::this_thread::get_id())
		thread.detach();
	else
		thread.join();
	close(fdWake);
	if (fdControl >= 0)
		close(fdControl);
	// A new manager may have come during the join. The queue then belongs to its thread and is
	// left alone.
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	if (k.m_nManagers == 0)
	{
		for (const SPosted &posted : k.m_Posted)
			RecordLocked(k, Format("message %d dropped", int(posted.m_eType)));
		k.m_Posted.clear();
		k.m_bDelivering = false;
	}
	k.m_Cond.notify_all();
}

} // namespace

namespace OVR {

Message::~Message() = default;

MessageHandler::~MessageHandler() = default;
// The defaults accept each type and do nothing, so a handler that overrides neither still has its
// messages logged as delivered.
void MessageHandler::OnMessage(const Message &) {}
bool MessageHandler::SupportsMessageType(MessageType) const { return true; }

// There is a single default log; a repeated call changes its mask and returns the same object.
Log *Log::ConfigureDefaultLog(unsigned uLoggingMask)
{
	static Log s_Log;
	s_Log.m_uMask = uLoggingMask;
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	k.m_uLogMask = uLoggingMask;
	return &s_Log;
}

Allocator *Allocator::GetDefault()
{
	static Allocator s_Allocator;
	return &s_Allocator;
}

System::System(Log *pLog, Allocator *)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	k.m_bSystemStarted = true;
	RecordLocked(k, Format("System(mask %u)", pLog ? pLog->GetLoggingMask() : 0u));
}

System::~System()
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	k.m_bSystemStarted = false;
	RecordLocked(k, "~System");
}

bool System::IsInitialized()
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	return k.m_bSystemStarted;
}

// Milliseconds in 32 bits: 5 s and 250000000 ns give 5250. The count wraps after about 49.7 days,
// so compare ticks by unsigned difference.
uint32_t Timer::GetTicksMs()
{
	if (g_bTestTicks.load())
		return g_uTestTicks.load();
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

RefCounted::~RefCounted() = default;

void RefCounted::AddRef() { m_nRefs.fetch_add(1); }

void RefCounted::Release()
{
	// fetch_sub returns the count from before, so 1 means that this was the last reference. Just
	// one thread can see it, and that one deletes.
	if (m_nRefs.fetch_sub(1) == 1)
		delete this;
}

void DeviceBase::SetMessageHandler(MessageHandler *pHandler)
{
	std::lock_guard<std::recursive_mutex> handlerLock(HandlerLock());
	m_pHandler = pHandler;
	Record(pHandler ? "SetMessageHandler(set)" : "SetMessageHandler(null)");
}

MessageHandler *DeviceBase::GetMessageHandler() const
{
	std::lock_guard<std::recursive_mutex> handlerLock(HandlerLock());
	return m_pHandler;
}

DeviceBase::~DeviceBase() = default;

LatencyTestDevice::~LatencyTestDevice()
{
	// Waits for a delivery running on another thread, which still holds a pointer to this tester.
	std::lock_guard<std::recursive_mutex> handlerLock(HandlerLock());
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	// A tester created later may have taken the place; destroying the older one must not close it.
	if (k.m_pOpen == this)
		k.m_pOpen = nullptr;
	RecordLocked(k, "Device::Release");
}

// Like the other setters here, only logs the request and succeeds at once. bWait shows up in the
// text but causes no waiting.
bool LatencyTestDevice::SetConfiguration(const LatencyTestConfiguration &config, bool bWait)
{
	Record(Format("SetConfiguration(%s, %d, %s)", ColorText(config.Threshold).c_str(), config.SendSamples ? 1 : 0,
	              WaitText(bWait)));
	return true;
}

bool LatencyTestDevice::SetDisplay(const LatencyTestDisplay &display, bool bWait)
{
	Record(Format("SetDisplay(%u, 0x%08x, %s)", display.Mode, display.Value, WaitText(bWait)));
	return true;
}

bool LatencyTestDevice::SetCalibrate(const Color &color, bool bWait)
{
	Record(Format("SetCalibrate(%s, %s)", ColorText(color).c_str(), WaitText(bWait)));
	return true;
}

bool LatencyTestDevice::SetStartTest(const Color &color, bool bWait)
{
	Record(Format("SetStartTest(%s, %s)", ColorText(color).c_str(), WaitText(bWait)));
	return true;
}

DeviceManager *DeviceManager::Create()
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	ConfigureLocked(k);
	if (!k.m_bSystemStarted)
	{
		RecordLocked(k, "DeviceManager::Create failed: kit not started");
		return nullptr;
	}
	// The count can be 0 with a thread still there, when the last manager is between its decrement
	// and StopThread. That thread is kept, and StopThread then sees the new count.
	if (k.m_nManagers++ == 0 && !k.m_Thread.joinable())
		StartThreadLocked(k);
	RecordLocked(k, "DeviceManager::Create");
	return new DeviceManager;
}

DeviceManager::~DeviceManager()
{
	{
		CKit &k = K();
		std::lock_guard<std::mutex> lock(k.m_Mutex);
		--k.m_nManagers;
		RecordLocked(k, "DeviceManager::Release");
	}
	// Outside the block above, because StopThread takes the same mutex and joins a thread that
	// needs it.
	StopThread();
}

bool DeviceManager::BTesterAvailable(bool)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	ConfigureLocked(k);
	return k.m_bTesterPresent;
}

// Doesn't look at whether a tester is present; that setting answers BTesterAvailable alone.
LatencyTestDevice *DeviceManager::CreateLatencyTester()
{
	LatencyTestDevice *pDevice = new LatencyTestDevice;
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	k.m_pOpen = pDevice;
	RecordLocked(k, "CreateDevice");
	return pDevice;
}

} // namespace OVR

OVR_CONTROL_EXPORT void OVRControl_Reset(void)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	k.m_bConfigured = false;
	ConfigureLocked(k);
	k.m_Log.clear();
	k.m_Posted.clear();
	g_bTestTicks.store(false);
	// The emptied queue may be what a thread in OVRControl_WaitIdle is waiting for.
	k.m_Cond.notify_all();
}

OVR_CONTROL_EXPORT void OVRControl_SetTesterPresent(int bPresent)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	// Forces the first reading of the environment now; done later, it would overwrite the value
	// set here.
	ConfigureLocked(k);
	k.m_bTesterPresent = bPresent != 0;
}

OVR_CONTROL_EXPORT void OVRControl_SetTicksMs(uint32_t uTicks)
{
	// The value goes in before the switch, so a reader that sees test ticks on also sees this
	// value.
	g_uTestTicks.store(uTicks);
	g_bTestTicks.store(true);
}

OVR_CONTROL_EXPORT void OVRControl_AdvanceTicksMs(uint32_t uDelta)
{
	g_uTestTicks.fetch_add(uDelta);
	g_bTestTicks.store(true);
}

OVR_CONTROL_EXPORT void OVRControl_UseRealTicks(void) { g_bTestTicks.store(false); }

OVR_CONTROL_EXPORT void OVRControl_PressButton(void) { Post(OVR::Message_LatencyTestButton, 0); }
OVR_CONTROL_EXPORT void OVRControl_TestStarted(void) { Post(OVR::Message_LatencyTestStarted, 0); }
OVR_CONTROL_EXPORT void OVRControl_ColorDetected(uint16_t uElapsed)
{
	Post(OVR::Message_LatencyTestColorDetected, uElapsed);
}

// Called from a message handler it can only time out, since the message being handled counts as
// unfinished.
OVR_CONTROL_EXPORT int OVRControl_WaitIdle(int nTimeoutMS)
{
	CKit &k = K();
	std::unique_lock<std::mutex> lock(k.m_Mutex);
	return k.m_Cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMS),
	                         [&k] { return k.m_Posted.empty() && !k.m_bDelivering; })
	           ? 1
	           : 0;
}

OVR_CONTROL_EXPORT int OVRControl_IsDeviceThread(void)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	// With no thread running the stored id is the empty one, which matches no running thread.
	return k.m_ThreadId == std::this_thread::get_id() ? 1 : 0;
}

OVR_CONTROL_EXPORT int OVRControl_LineCount(void)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	return int(k.m_Log.size());
}

// Returns the full length even when the buffer is too small, so a result of cbBuf or more means
// the copy was cut. A null buffer just asks for the length.
OVR_CONTROL_EXPORT int OVRControl_GetLine(int nIndex, char *pszBuf, size_t cbBuf)
{
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	if (nIndex < 0 || size_t(nIndex) >= k.m_Log.size())
		return -1;
	const std::string &s = k.m_Log[size_t(nIndex)];
	if (pszBuf && cbBuf > 0)
		snprintf(pszBuf, cbBuf, "%s", s.c_str());
	return int(s.size());
}

OVR_CONTROL_EXPORT void OVRControl_GetState(OVRControlState *pState)
{
	if (!pState)
		return;
	// Taken first to keep the lock order. GetMessageHandler below takes it again while the state
	// mutex is held, which can't block because this thread already owns it.
	std::lock_guard<std::recursive_mutex> handlerLock(HandlerLock());
	CKit &k = K();
	std::lock_guard<std::mutex> lock(k.m_Mutex);
	pState->bSystemStarted = k.m_bSystemStarted ? 1 : 0;
	pState->uLogMask = k.m_uLogMask;
	pState->nManagers = k.m_nManagers;
	pState->bDeviceOpen = k.m_pOpen ? 1 : 0;
	pState->bHandlerSet = (k.m_pOpen && k.m_pOpen->GetMessageHandler()) ? 1 : 0;
}
