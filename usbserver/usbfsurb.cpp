// Transfers as URBs: submission, the reap and watchdog threads, discards, the URB sizes
// chosen by kernel version, and the opening and closing of a device's transfer side.
#include "usbserver/config.h"
#include "usbserver/devicemanager.h"
#include "usbserver/log.h"
#include "usbserver/synclist.h"
#include "usbserver/usbfs.h"
#include "usbserver/usbfsio.h"
#include "usbserver/util.h"

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
enum
{
	// The first three are usbfs URB flag bits, which can be combined. The sizes are in bytes: 16
	// KiB, 9 MiB and 192 KiB.
	URB_SHORT_NOT_OK = 1,
	URB_ISO_ASAP = 2,
	URB_BULK_CONTINUATION = 4,
	SMALL_BULK_URB = 16384,
	LARGE_URB = 9437184,
	SMALL_ISO_URB = 196608,
};

std::atomic<uint32_t> s_bulkUrbSize{SMALL_BULK_URB};
std::atomic<uint32_t> s_isoUrbSize{SMALL_ISO_URB};
std::atomic<int> s_controlTimeout{3};
// Transfers waiting to be answered with -19. Null while no thread serves the list; failMissing
// then drops the count on its caller's thread instead.
SyncList *s_failed = nullptr;
std::thread s_failedThread;
bool s_started = false;

// One client transfer. refs counts the submitter and every URB in flight; the one that drops
// the last count answers the transfer.
struct Transfer
{
	void *userContext = nullptr;
	bool out = false;
	// 0 until something fails; when several URBs fail, the status stored last is the one reported.
	std::atomic<int> status{0};
	uint16_t connection = 0;
	std::atomic<int> errorCount{0};
	std::atomic<int> actual{0};
	uint32_t length = 0;
	uint8_t *inBuffer = nullptr;
	uint32_t packetCount = 0;
	uint8_t *packetArea = nullptr;
	uint32_t address = 0;
	UsbfsCompletion completion = nullptr;
	// Starts at 1 for the submitter, so URBs that finish while later ones are still being
	// submitted cannot answer the transfer too early.
	std::atomic<int> refs{1};
	// Bulk IN: where the received bytes stop being contiguous (a short piece before the last).
	std::atomic<uint32_t> dataEnd{UINT32_MAX};
};

// The timer of one control URB. The mutex guards completed and also keeps urb from being freed
// while the timer discards it. stopWatchdog ends the thread and deletes the object.
struct ControlWatchdog
{
	std::mutex mutex;
	std::condition_variable cv;
	bool completed = false;
	std::thread thread;
	uint32_t address = 0;
	usbdevfs_urb *urb = nullptr;
};

// One URB; the URB's user context points here. It is the item of the in-flight list.
struct UrbContext
{
	usbdevfs_urb *urb = nullptr;
	Transfer *transfer = nullptr;
	// The part of the transfer this URB carries: the index of its first packet (isochronous), its
	// byte offset and its length.
	uint32_t firstPacket = 0;
	uint32_t offset = 0;
	uint32_t pieceLength = 0;
	// Setup packet and data of a control URB, owned by this context. Null for the other types,
	// whose data lies in the caller's buffers.
	uint8_t *controlBuffer = nullptr;
	ControlWatchdog *watchdog = nullptr;
	SyncList *inFlight = nullptr;
};

// The threads of one device's transfer side.
struct UsbfsState
{
	uint32_t address = 0;
	int fd = -1;
	// An eventfd that cuts the reap thread's wait short. Without one the thread notices stopping
	// at its next timeout, within a second.
	int wakeFd = -1;
	SyncList *inFlight = nullptr;
	SyncList *completionQueue = nullptr;
	std::atomic<bool> stopping{false};
	std::thread reap;
	std::thread watchdog;
};

void finish(Transfer *t)
{
	// IN data is valid only up to the first gap, so no unwritten bytes are ever reported.
	int actual = t->actual.load();
	// Compared in 64 bits because the starting value UINT32_MAX does not fit an int. If three
	// 16384-byte pieces bring 16384, 100 and 500 bytes, actual is 16984 but dataEnd is 16484, and
	// 16484 is reported.
	if (static_cast<int64_t>(t->dataEnd.load()) < actual)
		actual = static_cast<int>(t->dataEnd.load());
	if (t->completion)
		t->completion(t->userContext, t->status.load(), actual, t->errorCount.load(), 0, t->connection);
	delete t;
}

void dropRef(Transfer *t)
{
	// The acquire-release order lets the thread that finishes see the results the others stored. t
	// may be deleted here, so a caller must not touch it afterwards.
	if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
		finish(t);
}

Transfer *newTransfer(uint32_t address, bool out, void *userContext, uint16_t connectionId, UsbfsCompletion completion)
{
	auto *t = new Transfer;
	t->address = address;
	t->out = out;
	t->userContext = userContext;
	t->connection = connectionId;
	t->completion = completion;
	return t;
}

bool isItem(void *item, void *key)
{
	return item == key;
}

// Answers with -19 from the process-wide thread (or at once when it is not running).
void failMissing(Transfer *t)
{
	// The submitter's count passes to the list's thread, so the caller must not use t after this
	// call.
	t->status = -19;
	t->actual = 0;
	if (s_failed)
		SyncList_append(s_failed, t);
	else
		dropRef(t);
}

// A transfer that the server finished without (more) URBs: the device's watchdog thread
// answers it once its URBs in flight have finished.
void toCompletionQueue(Transfer *t)
{
	bool queued = false;
	// Tested and appended under the device list's lock. Usbfs_closeDevice clears these fields
	// under the same lock before it destroys the queue, so nothing is added to a queue that is
	// gone.
	DeviceManager_withDevice(t->address, [&](UsbDevice &d) {
		if (d.completionQueue && d.usbfsState)
		{
			SyncList_append(d.completionQueue, t);
			queued = true;
		}
	});
	if (!queued)
		failMissing(t);
}

void Usbfs_failedCompletionThread()
{
	for (;;)
	{
		auto *t = static_cast<Transfer *>(SyncList_pop(s_failed));
		if (!t)
			break;
		// Set again because URBs of this transfer that finished while it was queued may have
		// stored their own status and byte counts.
		t->status = -19;
		t->actual = 0;
		dropRef(t);
	}
}

// Submits one URB under the device list's lock: 0, -19 without a descriptor, or the kernel's
// refusal.
int submitOne(Transfer *t, UrbContext *ctx)
{
	int result = -19;
	DeviceManager_withDevice(t->address, [&](UsbDevice &d) {
		// usbfsState is null before the device's threads run and again once closing has begun. A
		// URB accepted at such a time would have no reap thread to rely on.
		if (d.usbfsFd < 0 || !d.inFlight || !d.usbfsState)
			return;
		ctx->inFlight = d.inFlight;
		// The count and the list entry come before the submission, since the reap thread may
		// complete and free the URB as soon as the kernel has it. A refusal takes both back; the
		// submitter's own count keeps that subtraction from reaching zero.
		t->refs.fetch_add(1, std::memory_order_relaxed);
		SyncList_append(d.inFlight, ctx);
		result = Usbfs_io()->SubmitUrb(d.usbfsFd, ctx->urb);
		if (result < 0)
		{
			SyncList_removeIf(d.inFlight, isItem, nullptr, ctx, nullptr);
			t->refs.fetch_sub(1, std::memory_order_relaxed);
		}
	});
	return result;
}

void Usbfs_controlWatchdogThread(ControlWatchdog *w)
{
	// The deadline is fixed once, so a spurious wake-up does not extend the timeout.
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s_controlTimeout.load());
	std::unique_lock<std::mutex> lock(w->mutex);
	while (!w->completed)
	{
		if (w->cv.wait_until(lock, deadline) == std::cv_status::timeout && !w->completed)
		{
			// Discarded under the mutex, so the URB cannot be freed meanwhile; it is then
			// reaped with its error status like any other.
			Usbfs_discardUrb(w->address, w->urb, "control timeout");
			return;
		}
	}
}

void stopWatchdog(ControlWatchdog *w)
{
	{
		// Must not be called with the device list's lock held: the timer thread may be inside
		// Usbfs_discardUrb waiting for that lock, and the join below would never return.
		std::lock_guard<std::mutex> lock(w->mutex);
		w->completed = true;
		w->cv.notify_all();
	}
	// Not joinable when the thread could not be started.
	if (w->thread.joinable())
		w->thread.join();
	delete w;
}

void freeUrb(UrbContext *ctx)
{
	free(ctx->controlBuffer);
	free(ctx->urb);
	delete ctx;
}

// A finished URB of any type: its result goes into the transfer, then it is freed.
void Usbfs_completeUrb(usbdevfs_urb *urb)
{
	auto *ctx = static_cast<UrbContext *>(urb->usercontext);
	Transfer *t = ctx->transfer;
	if (urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT)
	{
		int status = urb->status;
		// An IN piece that comes up short under URB_SHORT_NOT_OK ends with -EREMOTEIO, and the
		// kernel cancels the pieces after it with -ECONNRESET. That is the ordinary end of a short
		// read, so the bytes count and the status stays as it was. For OUT both codes are
		// failures.
		bool success = status >= 0 || (!t->out && (status == -EREMOTEIO || status == -ECONNRESET));
		int actual = urb->actual_length < 0 ? 0 : urb->actual_length;
		if (success)
			t->actual += actual;
		else
			t->status = status;
		if (!t->out && static_cast<uint32_t>(actual) < ctx->pieceLength)
		{
			// Keeps the smallest end seen so far. A failed exchange reloads current, so the loop
			// also ends when a smaller value has been stored meanwhile.
			uint32_t end = ctx->offset + static_cast<uint32_t>(actual);
			uint32_t current = t->dataEnd.load();
			while (end < current && !t->dataEnd.compare_exchange_weak(current, end))
			{
			}
		}
	}
	else
	{
		if (ctx->watchdog)
		{
			// Joined before the URB is freed below, since the timer holds a pointer to it.
			stopWatchdog(ctx->watchdog);
			ctx->watchdog = nullptr;
		}
		if (urb->status < 0)
			t->status = urb->status;
		t->errorCount += urb->error_count;
		int actual = urb->actual_length < 0 ? 0 : urb->actual_length;
		if (urb->type == USBDEVFS_URB_TYPE_CONTROL && !t->out && t->inBuffer)
		{
			// Only what the device sent: the rest of the buffer was never written.
			uint32_t count = static_cast<uint32_t>(actual) < ctx->pieceLength ? static_cast<uint32_t>(actual)
																			   : ctx->pieceLength;
			memcpy(t->inBuffer + ctx->offset, ctx->controlBuffer + 8, count);
		}
		if (urb->type == USBDEVFS_URB_TYPE_ISO && t->packetArea)
		{
			for (int i = 0; i < urb->number_of_packets; ++i)
			{
				// Packet numbers run over the whole transfer: packet 2 of a URB whose firstPacket
				// is 64 goes to byte 12 * 66 = 792. Shifting out single bytes gives little-endian
				// fields on any host.
				uint8_t *p = t->packetArea + 12u * (ctx->firstPacket + static_cast<uint32_t>(i));
				const usbdevfs_iso_packet_desc &desc = urb->iso_frame_desc[i];
				uint32_t fields[3] = {desc.length, desc.actual_length, desc.status};
				for (int f = 0; f < 3; ++f)
					for (int b = 0; b < 4; ++b)
						p[4 * f + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
			}
		}
		t->actual += actual;
	}
	// Taken off the list before it is freed, because Usbfs_countInFlight and Usbfs_abortEndpoint
	// read ctx->urb through the list. dropRef comes last, as it may run the completion and delete
	// t.
	SyncList_removeIf(ctx->inFlight, isItem, nullptr, ctx, nullptr);
	freeUrb(ctx);
	dropRef(t);
}

void Usbfs_reapThread(UsbfsState *st)
{
	IUsbfsIo *io = Usbfs_io();
	while (!st->stopping.load())
	{
		int ready = io->WaitUrbs(st->fd, st->wakeFd, 1000);
		if (st->stopping.load())
			break;
		if (ready < 0)
		{
			// An interrupted wait is simply repeated. After other errors the short sleep keeps a
			// lasting failure from spinning the thread.
			if (ready != -EINTR)
			{
				Log_print(KMUSB_LOG_ERR, "Error %d polling USB device file descriptor, %s", -ready, strerror(-ready));
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			continue;
		}
		if (ready == 0)
			continue;
		// One wake-up can stand for several finished URBs, so they are reaped until -EAGAIN.
		for (;;)
		{
			usbdevfs_urb *urb = nullptr;
			int result = io->ReapUrb(st->fd, &urb);
			if (result == -EAGAIN)
				break;
			// The device is gone. URBs still listed are answered by drainLeftovers when
			// Usbfs_closeDevice runs.
			if (result == -ENODEV)
				return;
			if (result < 0 || !urb)
			{
				Log_print(KMUSB_LOG_ERR, "Error %d reaping device URB , %s", -result, strerror(-result));
				return;
			}
			Usbfs_completeUrb(urb);
		}
	}
}

void Usbfs_nonResponsiveWatchdog(UsbfsState *st)
{
	for (;;)
	{
		// A null item is the end marker that Usbfs_closeDevice appends.
		auto *t = static_cast<Transfer *>(SyncList_pop(st->completionQueue));
		if (!t)
			break;
		// Earlier URBs of a transfer whose later submission failed finish first; whichever
		// of them ends last answers it if it takes longer than this.
		auto start = std::chrono::steady_clock::now();
		// A count of 1 is the one this thread took over from the submitter; anything above it is a
		// URB in flight. The wait also holds up the transfers queued behind this one.
		while (t->refs.load(std::memory_order_acquire) > 1)
		{
			if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
			{
				Log_print(KMUSB_LOG_ERR, "Error, the USB device at address %u is non responsive!", st->address);
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		dropRef(t);
	}
}

// A refused submission: the transfer's status and its answer once earlier URBs finished.
void failSubmission(Transfer *t, int error, bool keepStatus)
{
	// -19 means the device can no longer take work, so its own queue is passed over. With
	// keepStatus the refusal is not recorded and the transfer ends with what its URBs reported.
	if (error == -19)
	{
		failMissing(t);
		return;
	}
	if (!keepStatus)
		t->status = error;
	toCompletionQueue(t);
}

UrbContext *newUrb(Transfer *t, size_t packets)
{
	auto *ctx = new UrbContext;
	ctx->transfer = t;
	// One zeroed block holds the URB and, directly behind it, its packet descriptors; packets is 0
	// for the other types.
	ctx->urb = static_cast<usbdevfs_urb *>(
		calloc(1, sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc)));
	ctx->urb->usercontext = ctx;
	return ctx;
}

// A standard request the server carries out itself rather than sending it.
bool runStandardRequest(uint32_t address, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
	int *status)
{
	// These are SET_CONFIGURATION, SET_INTERFACE and clearing an endpoint's halt. usbfs has its
	// own requests for them, which keep the kernel's record of the device in step; a raw control
	// URB would bypass that. Configuration 0 becomes -1, which usbfs takes as unconfigured.
	if (requestType == 0 && request == 9)
		*status = syncSetConfig(address, value == 0 ? -1 : value);
	else if (requestType == 1 && request == 11)
		*status = Usbfs_setInterface(address, index, value);
	else if (requestType == 2 && request == 1 && value == 0)
		*status = Usbfs_clearHalt(address, index);
	else
		return false;
	return true;
}

void drainLeftovers(SyncList *inFlight)
{
	for (;;)
	{
		// Needs the reap thread ended and the descriptor closed, so that nobody else completes
		// these URBs. Usbfs_completeUrb removes the item from the list, which is what moves the
		// loop forward.
		UrbContext *ctx = nullptr;
		SyncList_visitFirst(
			inFlight, [](void *) { return true; }, [&ctx](void *item) { ctx = static_cast<UrbContext *>(item); });
		if (!ctx)
			break;
		ctx->urb->status = -ENODEV;
		ctx->urb->actual_length = 0;
		ctx->urb->error_count = 0;
		Usbfs_completeUrb(ctx->urb);
	}
}
} // namespace

uint32_t Usbfs_bulkUrbSize()
{
	return s_bulkUrbSize.load();
}

uint32_t Usbfs_isoUrbSize()
{
	return s_isoUrbSize.load();
}

void Usbfs_chooseUrbSize()
{
	// Set first, so each early return below leaves the small sizes in force.
	s_bulkUrbSize = SMALL_BULK_URB;
	s_isoUrbSize = SMALL_ISO_URB;
	std::string path = Util_systemPath("/proc/sys/kernel/osrelease");
	FILE *file = fopen(path.c_str(), "re");
	if (!file)
	{
		int error = errno;
		Log_print(KMUSB_LOG_WARNING,
			"Warning, failed quering oslrease for the linux version, defaulting to small URB sizes, %d (%s)", error,
			strerror(error));
		return;
	}
	char line[256] = "";
	if (!fgets(line, sizeof(line), file))
	{
		// errno is saved before fclose can change it.
		int error = ferror(file) ? errno : 0;
		fclose(file);
		// An empty file reads as an empty release text.
		if (error)
		{
			Log_print(KMUSB_LOG_WARNING,
				"Warning, failed quering linux version (1), defaulting to small URB sizes, %d (%s)", error,
				strerror(error));
			return;
		}
		line[0] = 0;
	}
	else
	{
		fclose(file);
	}
	Util_cutAtNewline(line);
	// strtok_r cuts line into pieces, so the warnings need an intact copy.
	char release[256];
	Util_copyText(release, sizeof(release), line);
	char *save = nullptr;
	char *major = strtok_r(line, ".", &save);
	if (!major)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, failed quering major linux version '%s', defaulting to small URB sizes",
			release);
		return;
	}
	char *minor = strtok_r(nullptr, ".", &save);
	if (!minor)
	{
		Log_print(KMUSB_LOG_WARNING, "Warning, failed quering minor linux version '%s', defaulting to small URB sizes",
			release);
		return;
	}
	long majorNumber = strtol(major, nullptr, 10);
	long minorNumber = strtol(minor, nullptr, 10);
	// The parts are compared as numbers: 3.2 stays small, while 3.3, 3.10 and 4.0 get the large
	// size.
	if (majorNumber > 3 || (majorNumber == 3 && minorNumber > 2))
	{
		s_bulkUrbSize = LARGE_URB;
		s_isoUrbSize = LARGE_URB;
		Log_print(KMUSB_LOG_INFO, "Using large URB's");
	}
	else
	{
		Log_print(KMUSB_LOG_INFO, "Using small URB's");
	}
}

int Usbfs_init()
{
	Usbfs_chooseUrbSize();
	s_controlTimeout = Config_getInt("ControlTimeout", "3");
	// Created before the thread, which pops from it at once.
	s_failed = SyncList_create();
	try
	{
		s_failedThread = std::thread(Usbfs_failedCompletionThread);
	}
	catch (const std::system_error &error)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d starting the failed completion thread, %s", error.code().value(),
			strerror(error.code().value()));
		// The start-up goes on without the thread. With s_failed null, failMissing does the work
		// directly, and s_started stays false so that Usbfs_shutdown has nothing to join.
		SyncList_destroy(s_failed);
		s_failed = nullptr;
		return 1;
	}
	s_started = true;
	return 1;
}

void Usbfs_shutdown()
{
	if (!s_started)
		return;
	SyncList *failed = s_failed;
	// The null item ends the thread once everything queued ahead of it is answered. s_failed is
	// cleared only after the join, because the thread reads it for each pop.
	SyncList_append(failed, nullptr);
	s_failedThread.join();
	s_failed = nullptr;
	s_started = false;
	// Anything queued behind the end marker is answered here rather than lost.
	for (;;)
	{
		// With s_failed now null, failMissing no longer appends here. The passes repeat until one
		// finds the list empty.
		std::vector<Transfer *> left;
		SyncList_visitAll(failed, [&left](void *item) { left.push_back(static_cast<Transfer *>(item)); });
		SyncList_clear(failed, nullptr, nullptr);
		if (left.empty())
			break;
		for (Transfer *t : left)
			failMissing(t);
	}
	SyncList_destroy(failed);
}

void Usbfs_attachDevice(UsbDevice *device, int usbfsFd, int hubFd, uint8_t nodeCreated, const char *nodePath)
{
	device->usbfsFd = usbfsFd;
	device->hubFd = hubFd;
	// The queue exists from here on, but submissions are still answered with -19 until
	// Usbfs_startDeviceThreads sets usbfsState.
	device->completionQueue = SyncList_create();
	device->nodeCreated = nodeCreated;
	Util_copyText(device->nodePath, sizeof(device->nodePath), nodePath);
}

void Usbfs_startDeviceThreads(UsbDevice *device)
{
	auto *st = new UsbfsState;
	st->address = device->address;
	st->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	// The threads work on these copies, so the descriptor and both lists must outlive them;
	// Usbfs_closeDevice joins each thread before it closes or destroys what that thread uses.
	bool attached = DeviceManager_withDevice(device->address, [st](UsbDevice &d) {
		st->fd = d.usbfsFd;
		st->inFlight = d.inFlight;
		st->completionQueue = d.completionQueue;
	});
	if (!attached || st->fd < 0 || !st->inFlight || !st->completionQueue)
	{
		if (st->wakeFd >= 0)
			close(st->wakeFd);
		delete st;
		return;
	}
	try
	{
		st->reap = std::thread(Usbfs_reapThread, st);
		st->watchdog = std::thread(Usbfs_nonResponsiveWatchdog, st);
	}
	catch (const std::system_error &error)
	{
		Log_print(KMUSB_LOG_ERR, "Error %d starting the threads of device %u, %s", error.code().value(),
			st->address, strerror(error.code().value()));
		// The reap thread may already be running when the second one fails to start. It has to be
		// stopped and joined, since destroying a joinable std::thread ends the process.
		st->stopping = true;
		if (st->wakeFd >= 0)
		{
			uint64_t one = 1;
			if (write(st->wakeFd, &one, sizeof(one)) < 0)
			{
			}
		}
		if (st->reap.joinable())
			st->reap.join();
		if (st->wakeFd >= 0)
			close(st->wakeFd);
		delete st;
		return;
	}
	// Published last: submitOne refuses work while usbfsState is null, so no URB goes out before
	// both threads exist.
	DeviceManager_withDevice(device->address, [st](UsbDevice &d) { d.usbfsState = st; });
}

void Usbfs_closeDevice(uint32_t address)
{
	// From here on submissions answer -19; only the caller that took the threads closes them.
	UsbfsState *st = nullptr;
	SyncList *inFlight = nullptr;
	DeviceManager_withDevice(address, [&](UsbDevice &d) {
		st = static_cast<UsbfsState *>(d.usbfsState);
		d.usbfsState = nullptr;
		inFlight = d.inFlight;
	});
	if (!st)
	{
		// The threads never started, or another caller has already taken them. Only descriptors
		// can be left to close.
		int fd = DeviceManager_takeUsbfsFd(address);
		if (fd >= 0)
			Usbfs_io()->Close(fd);
		Usbfs_closeHubFd(address);
		return;
	}
	// 1. Discard what is in flight; the reap thread answers it during the pause.
	std::vector<void *> urbs;
	// Gathered first, because the reap thread removes items from this list while the discards
	// below run.
	SyncList_visitAll(inFlight, [&urbs](void *item) { urbs.push_back(static_cast<UrbContext *>(item)->urb); });
	for (void *urb : urbs)
		Usbfs_discardUrb(address, urb, "device removed");
	// 2. Up to 100 ms for the discarded URBs to come back, then 250 ms more.
	{
		auto waitEmpty = [inFlight](int milliseconds) {
			auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
			while (SyncList_count(inFlight) > 0 && std::chrono::steady_clock::now() < until)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
		};
		waitEmpty(100);
		if (SyncList_count(inFlight) > 0)
			waitEmpty(250);
		// 3. The reap thread ends.
		st->stopping = true;
		uint64_t one = 1;
		if (write(st->wakeFd, &one, sizeof(one)) < 0)
		{
		}
		st->reap.join();
	}
	// 4. The descriptors close; later requests find none and answer -19.
	int fd = DeviceManager_takeUsbfsFd(address);
	if (fd >= 0)
		Usbfs_io()->Close(fd);
	Usbfs_closeHubFd(address);
	// URBs never reaped: the kernel dropped them with the descriptor; answer them here.
	if (inFlight)
		drainLeftovers(inFlight);
	// 5. The watchdog answers what it holds, then ends; later failures go to the failed list.
	DeviceManager_withDevice(address, [](UsbDevice &d) { d.completionQueue = nullptr; });
	SyncList *queue = st->completionQueue;
	// Transfers ahead of the null marker are still answered by the watchdog. The URBs were
	// completed above, so its wait for a count of 1 is normally over at once.
	SyncList_append(queue, nullptr);
	st->watchdog.join();
	close(st->wakeFd);
	delete st;
	if (queue)
	{
		// Entries behind the marker were never popped. They are moved out before the queue is
		// destroyed and answered with -19.
		std::vector<Transfer *> left;
		SyncList_visitAll(queue, [&left](void *item) {
			if (item)
				left.push_back(static_cast<Transfer *>(item));
		});
		SyncList_clear(queue, nullptr, nullptr);
		SyncList_destroy(queue);
		for (Transfer *t : left)
			failMissing(t);
	}
}

int Usbfs_discardUrb(uint32_t address, void *urb, const char *reason)
{
	int result = -ENODEV;
	char path[255] = "";
	DeviceManager_withDevice(address, [&](UsbDevice &d) {
		// Copied under the lock because the device may be gone by the time the message is written.
		memcpy(path, d.devicePath, sizeof(path));
		path[sizeof(path) - 1] = 0;
		if (d.usbfsFd >= 0)
			result = Usbfs_io()->DiscardUrb(d.usbfsFd, static_cast<usbdevfs_urb *>(urb));
	});
	// -ENODEV is expected while a device disappears and is not logged.
	if (result < 0 && result != -ENODEV)
		Log_print(KMUSB_LOG_WARNING, "Error %d discarding urb %p for device %s, %s (%s)", -result, urb, path,
			strerror(-result), reason);
	return result;
}

int Usbfs_abortEndpoint(uint32_t address, unsigned endpoint)
{
	std::vector<void *> urbs;
	DeviceManager_withDevice(address, [&](UsbDevice &d) {
		SyncList_visitAll(d.inFlight, [&](void *item) {
			auto *ctx = static_cast<UrbContext *>(item);
			// The direction bit takes part in the comparison: 0x81 and 0x01 are different
			// endpoints.
			if (ctx->urb->endpoint == static_cast<unsigned char>(endpoint))
				urbs.push_back(ctx->urb);
		});
	});
	for (void *urb : urbs)
		Usbfs_discardUrb(address, urb, "abort endpoint");
	return 0;
}

int Usbfs_countInFlight(uint32_t address, unsigned endpoint)
{
	int count = 0;
	DeviceManager_withDevice(address, [&](UsbDevice &d) {
		SyncList_visitAll(d.inFlight, [&](void *item) {
			count += static_cast<UrbContext *>(item)->urb->endpoint == static_cast<unsigned char>(endpoint);
		});
	});
	return count;
}

void Usbfs_submitControl(uint32_t address, unsigned endpoint, uint32_t transferFlags, uint8_t requestType,
	uint8_t request, uint16_t value, uint16_t index, uint16_t length, const uint8_t *outData, uint8_t *inBuffer,
	void *userContext, uint16_t connectionId, UsbfsCompletion completion)
{
	bool in = (requestType & 0x80) != 0;
	Transfer *t = newTransfer(address, !in, userContext, connectionId, completion);
	int status = 0;
	if (runStandardRequest(address, requestType, request, value, index, &status))
	{
		// Handed to the queue rather than answered here, so the completion normally runs on the
		// device's watchdog thread and not inside the submitting call.
		t->status = status;
		toCompletionQueue(t);
		return;
	}
	t->length = length;
	if (in)
		t->inBuffer = inBuffer;
	uint32_t size = s_bulkUrbSize.load();
	uint32_t offset = 0;
	// The body runs at least once, so a request without data still sends its setup packet.
	do
	{
		uint32_t piece = length - offset < size ? length - offset : size;
		UrbContext *ctx = newUrb(t, 0);
		ctx->offset = offset;
		ctx->pieceLength = piece;
		ctx->controlBuffer = static_cast<uint8_t *>(calloc(1, 8 + piece));
		uint8_t *setup = ctx->controlBuffer;
		setup[0] = requestType;
		setup[1] = request;
		// Setup fields go low byte first: a value of 0x0302 is stored as 02 03.
		setup[2] = static_cast<uint8_t>(value);
		setup[3] = static_cast<uint8_t>(value >> 8);
		setup[4] = static_cast<uint8_t>(index);
		setup[5] = static_cast<uint8_t>(index >> 8);
		setup[6] = static_cast<uint8_t>(piece);
		setup[7] = static_cast<uint8_t>(piece >> 8);
		if (!in && piece && outData)
			memcpy(setup + 8, outData + offset, piece);
		usbdevfs_urb *urb = ctx->urb;
		urb->type = USBDEVFS_URB_TYPE_CONTROL;
		urb->endpoint = static_cast<unsigned char>(endpoint);
		urb->flags = in && (transferFlags & 2) ? URB_SHORT_NOT_OK : 0;
		urb->buffer = ctx->controlBuffer;
		urb->buffer_length = static_cast<int>(8 + piece);
		// Attached before the submission, because the reap thread may complete the URB at once and
		// then has to find the timer to stop. If the thread cannot start, the URB is sent without
		// a timeout.
		auto *w = new ControlWatchdog;
		w->address = address;
		w->urb = urb;
		ctx->watchdog = w;
		try
		{
			w->thread = std::thread(Usbfs_controlWatchdogThread, w);
		}
		catch (const std::system_error &error)
		{
			Log_print(KMUSB_LOG_WARNING, "Warning, error %d starting a control watchdog for device %u",
				error.code().value(), address);
		}
		int result = submitOne(t, ctx);
		if (result < 0)
		{
			// The timer still points at the URB, so it is stopped before the URB is freed.
			stopWatchdog(w);
			freeUrb(ctx);
			failSubmission(t, result, false);
			return;
		}
		// After a successful submission ctx, urb and w may already be freed; only local values are
		// used from here on.
		offset += piece;
	} while (offset < length);
	// Gives up the submitter's count. If the URBs have all finished by now, the completion runs
	// here, on the submitting thread.
	dropRef(t);
}

void Usbfs_submitBulk(uint32_t address, unsigned endpoint, uint32_t transferFlags, uint8_t urbType, uint32_t length,
	const uint8_t *outData, uint8_t *inBuffer, void *userContext, uint16_t connectionId, UsbfsCompletion completion)
{
	bool in = (endpoint & 0x80) != 0;
	Transfer *t = newTransfer(address, !in, userContext, connectionId, completion);
	t->length = length;
	if (in)
		t->inBuffer = inBuffer;
	uint32_t size = s_bulkUrbSize.load();
	// Rounded up in 64 bits, so a length near the 32-bit limit does not wrap. 40000 bytes at 16384
	// make 3 URBs at offsets 0, 16384 and 32768, the last with 7232 bytes. Length 0 still sends
	// one empty URB.
	uint32_t count = length == 0 ? 1 : static_cast<uint32_t>((static_cast<uint64_t>(length) + size - 1) / size);
	uint8_t *base = in ? inBuffer : const_cast<uint8_t *>(outData);
	for (uint32_t i = 0; i < count; ++i)
	{
		uint32_t offset = i * size;
		uint32_t piece = length - offset < size ? length - offset : size;
		UrbContext *ctx = newUrb(t, 0);
		ctx->offset = offset;
		ctx->pieceLength = piece;
		usbdevfs_urb *urb = ctx->urb;
		urb->type = urbType;
		urb->endpoint = static_cast<unsigned char>(endpoint);
		unsigned flags = (transferFlags & 2) ? URB_SHORT_NOT_OK : 0;
		// Marks the URB as part of the transfer begun by the first one. When a piece fails or
		// comes up short under URB_SHORT_NOT_OK, the kernel cancels the continuations behind it,
		// so data of the next transfer cannot slip into this one.
		if (i > 0)
			flags |= URB_BULK_CONTINUATION;
		if (in && i + 1 < count)
			flags |= URB_SHORT_NOT_OK;
		urb->flags = flags;
		urb->buffer = base ? base + offset : nullptr;
		urb->buffer_length = static_cast<int>(piece);
		int result = submitOne(t, ctx);
		if (result < 0)
		{
			freeUrb(ctx);
			// After a short piece the kernel refuses further continuations with -EREMOTEIO. The
			// read has then ended normally, so the refusal is not stored as the status; for the
			// first URB it would be a real error.
			failSubmission(t, result, result == -EREMOTEIO && i > 0);
			return;
		}
	}
	dropRef(t);
}

void Usbfs_submitIso(uint32_t address, unsigned endpoint, uint32_t packetCount, uint32_t totalLength,
	const uint8_t *outData, uint8_t *inBuffer, uint8_t *packetArea, const usbdevfs_iso_packet_desc *packets,
	void *userContext, uint16_t connectionId, UsbfsCompletion completion)
{
	bool in = (endpoint & 0x80) != 0;
	Transfer *t = newTransfer(address, !in, userContext, connectionId, completion);
	t->length = totalLength;
	t->packetCount = packetCount;
	t->packetArea = packetArea;
	if (in)
		t->inBuffer = inBuffer;
	uint8_t *base = in ? inBuffer : const_cast<uint8_t *>(outData);
	uint32_t limit = s_isoUrbSize.load();
	uint64_t offset = 0;
	uint32_t next = 0;
	// Packs as many whole packets as fit into each URB. With a limit of 196608, 100 packets of
	// 3072 bytes give URBs of 64 and 36 packets, the second with firstPacket 64 and offset 196608.
	// Without packets the loop is skipped and the transfer is answered with status 0.
	while (next < packetCount)
	{
		uint32_t first = next;
		uint64_t sum = 0;
		while (next < packetCount && sum + packets[next].length <= limit)
			sum += packets[next++].length;
		uint32_t count = next - first;
		// next has not moved in this case, so going on would repeat the same packet for ever.
		if (count == 0)
		{
			// A packet longer than a URB may carry: the kernel refuses an empty URB.
			failSubmission(t, -EINVAL, false);
			return;
		}
		UrbContext *ctx = newUrb(t, count);
		ctx->firstPacket = first;
		ctx->offset = static_cast<uint32_t>(offset);
		ctx->pieceLength = static_cast<uint32_t>(sum);
		usbdevfs_urb *urb = ctx->urb;
		urb->type = USBDEVFS_URB_TYPE_ISO;
		urb->endpoint = static_cast<unsigned char>(endpoint);
		urb->flags = URB_ISO_ASAP;
		urb->buffer = base ? base + offset : nullptr;
		urb->buffer_length = static_cast<int>(sum);
		urb->number_of_packets = static_cast<int>(count);
		// Only the lengths go in; actual_length and status are filled by the kernel and copied to
		// packetArea on completion.
		for (uint32_t k = 0; k < count; ++k)
			urb->iso_frame_desc[k].length = packets[first + k].length;
		int result = submitOne(t, ctx);
		if (result < 0)
		{
			freeUrb(ctx);
			failSubmission(t, result, false);
			return;
		}
		// Counts requested lengths, not received ones, so the next URB starts where the caller
		// laid out its first packet.
		offset += sum;
	}
	dropRef(t);
}
