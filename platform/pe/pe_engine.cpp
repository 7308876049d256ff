// Engine instances, input buffers, sources, streams, events and statistics.
#include <algorithm>
#include <cstring>

#include "platform/pe/pe_core.h"

namespace pe {

namespace {

// A well-formed frame commit is a multiple of this size, and its end padding is longer than one
// such page and no longer than two.
constexpr uint32_t k_uPageBytes = 4096;
constexpr uint32_t k_uMaxPadding = 8192;
// Copies of recent commits are limited both in number and, by the next constant, to 16 MiB per
// buffer.
constexpr size_t k_cMaxKeptCommits = 256;
constexpr size_t k_cbMaxKept = 16u << 20;
constexpr uint8_t k_rgubPaddingHeader[16] = { 0x00, 0x00, 0x01, 0xFF, 0x81, 0x00, 0x00, 0x04,
                                              0x01, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88 };
constexpr uint8_t k_ubPaddingFill = 0x88;

// Length of the frame in front of its end padding, or -1 when the commit is not one frame
// followed by 4097..8192 padding bytes that end on a page boundary.
int64_t PaddedFramePayload(const uint8_t *p, uint32_t n)
{
	// For example, a frame of 3000 bytes in a commit of 8192 has 5192 bytes of padding and gives
	// 3000. A frame of 5000 needs a commit of 12288, since 8192 would leave only 3192 for the
	// padding.
	if (n == 0 || n % k_uPageBytes != 0)
		return -1;
	// The header's last seven bytes are fill too, so the fill run starts 9 bytes into it.
	constexpr uint32_t k_uHeaderHead = 9;
	// The scan for fill bytes looks at no more than the last 8192 bytes. If the run goes on past
	// that, the padding comes out too long and the commit is rejected below.
	uint32_t uLow = n > k_uMaxPadding ? n - k_uMaxPadding : 0;
	uint32_t uFillStart = n;
	while (uFillStart > uLow && p[uFillStart - 1] == k_ubPaddingFill)
		uFillStart--;
	// Without this the unsigned subtraction below would wrap.
	if (uFillStart < k_uHeaderHead)
		return -1;
	uint32_t uStart = uFillStart - k_uHeaderHead;
	uint32_t uPad = n - uStart;
	// A commit of exactly 8192 bytes that is all padding passes and gives a length of 0, so
	// callers must test for a negative value, not for zero.
	if (uPad <= k_uPageBytes || uPad > k_uMaxPadding || memcmp(p + uStart, k_rgubPaddingHeader, k_uHeaderHead) != 0)
		return -1;
	return uStart;
}

// Copied with memcpy because the offset need not be aligned; the value is taken in the machine's
// own byte order. Get32 does the same.
uint16_t Get16(const uint8_t *p, size_t off)
{
	uint16_t v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

uint32_t Get32(const uint8_t *p, size_t off)
{
	uint32_t v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

// Written byte by byte so that the file is little-endian on every machine.
void PutLE32(FILE *f, uint32_t v)
{
	uint8_t b[4] = { (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24) };
	fwrite(b, 1, 4, f);
}

void PutLE16(FILE *f, uint16_t v)
{
	uint8_t b[2] = { (uint8_t)v, (uint8_t)(v >> 8) };
	fwrite(b, 1, 2, f);
}

// Gives 0 for an unknown mode, which CheckAttrib turns into a refusal of the stream. The modes
// with a low-frequency channel count it, so 5.1 gives 6.
uint32_t ChannelsOfSpeakerMode(uint32_t uMode)
{
	switch (uMode)
	{
	case MV_PE_SPK_MODE_MONO: return 1;
	case MV_PE_SPK_MODE_STEREO: return 2;
	case MV_PE_SPK_MODE_THREE: return 3;
	case MV_PE_SPK_MODE_QUAD: return 4;
	case MV_PE_SPK_MODE_5_1: return 6;
	case MV_PE_SPK_MODE_7_1: return 8;
	default: return 0;
	}
}

// Appends the whole commit, padding included. The file is opened at the first commit; if that
// fails, the path is cleared, so the complaint appears once and the dump stays off.
void WriteVideoDump(CState &s, const uint8_t *p, uint32_t n)
{
	if (s.m_Config.m_sVideoDump.empty())
		return;
	if (!s.m_pVideoDump)
	{
		s.m_pVideoDump = fopen(s.m_Config.m_sVideoDump.c_str(), "wbe");
		if (!s.m_pVideoDump)
		{
			Complain("cannot write the video dump %s; dump off", s.m_Config.m_sVideoDump.c_str());
			s.m_Config.m_sVideoDump.clear();
			return;
		}
	}
	fwrite(p, 1, n, s.m_pVideoDump);
	// Flushed each time so that the file can be read while the engine runs.
	fflush(s.m_pVideoDump);
}

// Appends to one PCM file and corrects the two length fields in its header after every commit, so
// the file is playable at any moment and needs no closing step.
void WriteWav(CState &s, const CStream &stream, const uint8_t *p, uint32_t n)
{
	if (s.m_Config.m_sHdmiWav.empty())
		return;
	if (s.m_pWav && (s.m_uWavRate != stream.m_uSampleRate || s.m_uWavChannels != stream.m_uChannels))
	{
		fclose(s.m_pWav); // a new format starts the file over
		s.m_pWav = nullptr;
	}
	if (!s.m_pWav)
	{
		s.m_pWav = fopen(s.m_Config.m_sHdmiWav.c_str(), "w+be");
		if (!s.m_pWav)
		{
			Complain("cannot write the HDMI audio file %s; audio file off", s.m_Config.m_sHdmiWav.c_str());
			s.m_Config.m_sHdmiWav.clear();
			return;
		}
		s.m_uWavRate = stream.m_uSampleRate;
		s.m_uWavChannels = stream.m_uChannels;
		s.m_uWavData = 0;
		fwrite("RIFF", 1, 4, s.m_pWav);
		// The length of what follows this field while there is no data: 4 bytes of WAVE, 24 of the
		// fmt chunk and 8 of the data chunk's header.
		PutLE32(s.m_pWav, 36);
		fwrite("WAVEfmt ", 1, 8, s.m_pWav);
		PutLE32(s.m_pWav, 16);
		PutLE16(s.m_pWav, 1);
		PutLE16(s.m_pWav, (uint16_t)s.m_uWavChannels);
		PutLE32(s.m_pWav, s.m_uWavRate);
		// Bytes per second at 16 bits a sample; 48000 Hz stereo gives 192000.
		PutLE32(s.m_pWav, s.m_uWavRate * s.m_uWavChannels * 2);
		PutLE16(s.m_pWav, (uint16_t)(s.m_uWavChannels * 2));
		PutLE16(s.m_pWav, 16);
		fwrite("data", 1, 4, s.m_pWav);
		PutLE32(s.m_pWav, 0);
	}
	// The previous call left the file position inside the header.
	fseek(s.m_pWav, 0, SEEK_END);
	fwrite(p, 1, n, s.m_pWav);
	s.m_uWavData += n;
	// The RIFF length is at offset 4 and the data length at offset 40.
	fseek(s.m_pWav, 4, SEEK_SET);
	PutLE32(s.m_pWav, 36 + s.m_uWavData);
	fseek(s.m_pWav, 40, SEEK_SET);
	PutLE32(s.m_pWav, s.m_uWavData);
	fflush(s.m_pWav);
}

// Every finished video commit counts as a frame, well padded or not, but only a well padded one
// brings the picture-size event, and that once per stream.
void OnCommitConsumed(CState &s, CStream &stream, bool bFrame)
{
	if (stream.m_uType != MV_PE_ATTRIB_TYPE_VIDEO)
		return;
	stream.m_uFramesConsumed++;
	// With decoding on, the presenter posts the decoded size.
	if (bFrame && !stream.m_bPictureSizePosted && !BDisplayDecodes(s.m_Config))
	{
		stream.m_bPictureSizePosted = true;
		MV_PE_PICTURE_SIZE_DATA data = { s.m_Config.m_usPictureWidth, s.m_Config.m_usPictureHeight };
		QueueEvent(s, stream.m_hEngine, stream.m_hSource, MV_PE_EVENT_PICTURE_SIZE, &data, sizeof(data));
	}
}

// A stream whose source cannot be found counts as not playing.
bool BPlaying(CState &s, const CStream &stream)
{
	CSource *pSource = FindOf(s.m_Sources, stream.m_hSource, 0);
	return pSource && pSource->m_bPlaying;
}

// Does something only when the buffer has a stream, its source plays and the mode is at once. Any
// of these can become true last, so it is called after a commit, after play and after the creation
// of a stream.
void ConsumeAtOnce(CState &s, MV_PE_BUFFER_HANDLE hBuf)
{
	CStream *pStream = StreamOfBuffer(s, hBuf);
	if (pStream && BPlaying(s, *pStream) && ModeOf(s, *pStream) == k_EPeConsumeAtOnce)
		ConsumeLocked(s, hBuf, UINT32_MAX);
}

// Makes the engine's thread work out anew what is due. It may be waiting without a time limit, and
// would then not notice new paced data.
void WakeEngine(CState &s, MV_PE_HANDLE hPE)
{
	if (CEngine *pEngine = FindEngine(s, hPE))
		pEngine->m_Wake.notify_all();
}

// Consumes what paced buffers of the engine are due; returns the next due time, if any.
bool BConsumePaced(CState &s, CEngine &engine, Clock::time_point now, Clock::time_point *pNext)
{
	// Tells whether *pNext has been set; the caller may use that time only when true is returned.
	bool bAny = false;
	for (auto &[hStream, stream] : s.m_Streams)
	{
		if (stream.m_hEngine != engine.m_hSelf || ModeOf(s, stream) != k_EPeConsumePaced || !BPlaying(s, stream))
			continue;
		CSource *pSource = FindOf(s.m_Sources, stream.m_hSource, 0);
		CBuffer *pBuf = pSource ? FindOf(s.m_Buffers, pSource->m_hBuffer, 0) : nullptr;
		if (!pBuf)
			continue;
		// The clock stops while nothing is pending, so that idle time is not made up in a burst
		// when data comes again.
		if (pBuf->m_Pending.empty())
		{
			pBuf->m_bClockRunning = false;
			continue;
		}
		if (stream.m_uType == MV_PE_ATTRIB_TYPE_VIDEO)
		{
			// Until a nominal rate is set, 60 frames a second are assumed. A rate of 60000/1001
			// gives about 59.94.
			double flFps = (stream.m_uRateNum && stream.m_uRateDen) ? (double)stream.m_uRateNum / stream.m_uRateDen : 60.0;
			auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / flFps));
			if (!pBuf->m_bClockRunning)
			{
				pBuf->m_bClockRunning = true;
				// The first pending frame is due at once.
				pBuf->m_tNext = now;
			}
			// Catches up when the thread wakes late: at 60 frames a second and 40 ms behind, the
			// due times 0, 16.7 and 33.3 ms have passed, so three commits go. The due time moves
			// on by whole periods rather than from now, so lateness does not add up.
			while (!pBuf->m_Pending.empty() && now >= pBuf->m_tNext)
			{
				// The limit is exactly what is left of the front commit, so each round consumes
				// one frame.
				ConsumeLocked(s, pSource->m_hBuffer, pBuf->m_Pending.front().m_uRemaining);
				pBuf->m_tNext += period;
			}
			if (pBuf->m_Pending.empty())
				pBuf->m_bClockRunning = false;
			else
			{
				*pNext = bAny ? std::min(*pNext, pBuf->m_tNext) : pBuf->m_tNext;
				bAny = true;
			}
		}
		else
		{
			// One 16-bit sample for each channel, 4 bytes for stereo. The lower bound of 1 keeps
			// the remainder below from dividing by zero.
			uint32_t uFrameBytes = std::max<uint32_t>(1, stream.m_uChannels * 2);
			if (!pBuf->m_bClockRunning)
			{
				pBuf->m_bClockRunning = true;
				pBuf->m_tNext = now;
				pBuf->m_flAudioCredit = 0.0;
			}
			// For audio m_tNext holds the time of the last pass, not a due time. On the first pass
			// it equals now, so nothing is consumed yet.
			double flSeconds = std::chrono::duration<double>(now - pBuf->m_tNext).count();
			pBuf->m_tNext = now;
			// The credit is in bytes: 5 ms of 48000 Hz stereo adds 0.005 * 48000 * 4 = 960.
			pBuf->m_flAudioCredit += flSeconds * stream.m_uSampleRate * uFrameBytes;
			uint32_t uBytes = (uint32_t)std::min<double>(pBuf->m_flAudioCredit, pBuf->m_uUsed);
			// Only whole sample frames are consumed; the fraction stays in the credit for the next
			// pass, so rounding does not slow the rate.
			uBytes -= uBytes % uFrameBytes;
			// Charges what was really taken, as ConsumeLocked reports it.
			pBuf->m_flAudioCredit -= ConsumeLocked(s, pSource->m_hBuffer, uBytes);
			if (pBuf->m_Pending.empty())
				pBuf->m_bClockRunning = false;
			else
			{
				// While audio is pending the thread comes back every 5 ms; the elapsed time, not
				// the interval, decides how much is consumed.
				Clock::time_point t = now + std::chrono::milliseconds(5);
				*pNext = bAny ? std::min(*pNext, t) : t;
				bAny = true;
			}
		}
	}
	return bAny;
}

// Each round does the paced consumption that is due, then delivers one event or, with none queued,
// sleeps until the next due time or a wakeup. The plain pointer stays valid for the whole run:
// StopEngineLocked keeps the engine until the join, or stores it in m_Detached.
void EngineThread(CEngine *pEngine)
{
	CState &s = S();
	std::unique_lock<std::mutex> lock(s.m_Mutex);
	while (!pEngine->m_bStop)
	{
		Clock::time_point tNext;
		// Done before every event, so a long queue of events does not hold back paced consumption
		// for more than one delivery.
		bool bTimed = BConsumePaced(s, *pEngine, Clock::now(), &tNext);
		if (!pEngine->m_Events.empty())
		{
			// Taken out of the queue before unlocking, since other threads may add to it
			// meanwhile. m_bDispatching shows that an event is still in progress although it has
			// left the queue.
			CEvent event = std::move(pEngine->m_Events.front());
			pEngine->m_Events.pop_front();
			pEngine->m_bDispatching = true;
			// The dispatch mutex comes before the state mutex in the lock order, so the state
			// mutex has to be let go first.
			lock.unlock();
			{
				std::lock_guard<std::mutex> dispatch(pEngine->m_DispatchMutex);
				std::vector<CCallbackReg> targets;
				{
					// The registrations are copied because callbacks may register and unregister,
					// which changes the map. The list is fixed for this delivery: a callback that
					// an earlier one of the same delivery unregisters is still called.
					std::lock_guard<std::mutex> guard(s.m_Mutex);
					for (const auto &[h, reg] : s.m_Callbacks)
					{
						// A registration with source 0 matches events from any source.
						if (reg.m_hEngine == pEngine->m_hSelf && reg.m_uEventId == event.m_uId &&
						    (reg.m_hSource == 0 || reg.m_hSource == event.m_hSource))
							targets.push_back(reg);
					}
				}
				// Callbacks may call entry points, because the state mutex is free here. The data
				// pointer is null for an event without data, and otherwise valid only during the
				// call, since it points into the local event.
				for (const CCallbackReg &reg : targets)
					reg.m_pfn(event.m_uId, event.m_Data.empty() ? nullptr : event.m_Data.data(), reg.m_pUser);
			}
			lock.lock();
			pEngine->m_bDispatching = false;
			s.m_Idle.notify_all();
			// Starts over so that the stop flag and the rest of the queue are looked at before any
			// wait.
			continue;
		}
		// Reached only with an empty queue and no delivery under way, which is what waiters on
		// m_Idle look for.
		s.m_Idle.notify_all();
		// The mutex is held from the check of the queue to the wait, which releases it, so an
		// event queued in between cannot be missed. An early wakeup costs only one more round.
		if (bTimed)
			pEngine->m_Wake.wait_until(lock, tNext);
		else
			pEngine->m_Wake.wait(lock);
	}
}

} // namespace

// Every type but video follows the audio mode.
EPeConsumeMode ModeOf(const CState &s, const CStream &stream)
{
	return stream.m_uType == MV_PE_ATTRIB_TYPE_VIDEO ? s.m_Config.m_eVideoMode : s.m_Config.m_eAudioMode;
}

// SourceOpen allows one source per buffer, so the first match is the only one. Gives null while
// the source has no stream or no source reads the buffer.
CStream *StreamOfBuffer(CState &s, MV_PE_BUFFER_HANDLE hBuf)
{
	for (auto &[h, source] : s.m_Sources)
	{
		if (source.m_hBuffer == hBuf && source.m_hStream != 0)
			return FindOf(s.m_Streams, source.m_hStream, 0);
	}
	return nullptr;
}

// Takes up to uMaxBytes from the oldest commits and returns how much it took, less than asked when
// the pending data runs out. With commits of 1000 and 500 bytes and a limit of 1200, the first is
// finished and reported to its stream, and the second keeps 300. The caller holds the state mutex.
uint32_t ConsumeLocked(CState &s, uint32_t hBuf, uint32_t uMaxBytes)
{
	CBuffer *pBuf = FindOf(s.m_Buffers, hBuf, 0);
	if (!pBuf)
		return 0;
	CStream *pStream = StreamOfBuffer(s, hBuf);
	uint32_t uDone = 0;
	while (uDone < uMaxBytes && !pBuf->m_Pending.empty())
	{
		SCommit &commit = pBuf->m_Pending.front();
		uint32_t n = std::min(commit.m_uRemaining, uMaxBytes - uDone);
		commit.m_uRemaining -= n;
		// Added in 64 bits, then wrapped to the ring's size.
		pBuf->m_uRead = (uint32_t)(((uint64_t)pBuf->m_uRead + n) % pBuf->m_uSize);
		pBuf->m_uUsed -= n;
		pBuf->m_ullConsumed += n;
		uDone += n;
		if (commit.m_uRemaining == 0)
		{
			// Copied first, because the reference dies with the element that pop_front removes.
			bool bFrame = commit.m_bFrame;
			pBuf->m_Pending.pop_front();
			if (pStream)
				OnCommitConsumed(s, *pStream, bFrame);
		}
	}
	return uDone;
}

// Only queues: the callbacks run later on the engine's thread, so this may be called with the
// state mutex held, as it must be. The data is copied, so the caller may pass a local variable. An
// event for an engine that no longer exists is dropped.
void QueueEvent(CState &s, MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, uint32_t uId, const void *pData,
                size_t cbData)
{
	CEngine *pEngine = FindEngine(s, hPE);
	if (!pEngine)
		return;
	CEvent event;
	event.m_hSource = hSource;
	event.m_uId = uId;
	if (pData && cbData)
		event.m_Data.assign((const uint8_t *)pData, (const uint8_t *)pData + cbData);
	pEngine->m_Events.push_back(std::move(event));
	pEngine->m_Wake.notify_all();
}

// Takes the engine out of the process and ends its thread; the lock is held on return.
void StopEngineLocked(CState &s, std::unique_lock<std::mutex> &lock, uint32_t hPE)
{
	auto it = s.m_Engines.find(hPE);
	if (it == s.m_Engines.end())
		return;
	// This reference keeps the engine alive after it leaves the map. It leaves before the wait
	// below so that no other call can find it meanwhile.
	std::shared_ptr<CEngine> pEngine = std::move(it->second);
	s.m_Engines.erase(it);
	pEngine->m_bStop = true;
	pEngine->m_Wake.notify_all();
	// Anyone waiting for this engine's queue to run empty has to look again, as it will deliver no
	// more.
	s.m_Idle.notify_all();
	if (pEngine->m_ThreadId == std::this_thread::get_id())
	{
		// Removed from inside one of its callbacks: the thread ends when the callback returns.
		pEngine->m_Thread.detach();
		// A thread cannot join itself, and it still uses the engine after the callback returns, so
		// the object is kept here instead of being freed.
		s.m_Detached.push_back(std::move(pEngine));
		return;
	}
	// The thread needs the state mutex to see the stop flag and leave, so joining with it held
	// would never end. Other calls can change the state during the join; a caller must not rely on
	// pointers it found before.
	lock.unlock();
	pEngine->m_Thread.join();
	lock.lock();
}

} // namespace pe

using namespace pe;

// ---- Engine instances ----

PE_EXPORT MV_PE_RESULT MV_PE_Init(MV_PE_HANDLE *phPE, uint32_t uArg1, uint32_t uArg2)
{
	// As in the other entry points, this object holds the state mutex until the function returns,
	// so everything below it is guarded. The injected fault is tested before the arguments, so a
	// failure on request changes nothing else.
	CCall call("MV_PE_Init", "%s, %u, %u", Ptr(phPE), uArg1, uArg2);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	if (!phPE)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	CState &s = call.m_State;
	auto pEngine = std::make_shared<CEngine>();
	pEngine->m_hSelf = NewHandle(s);
	pEngine->m_uInitArg1 = uArg1;
	pEngine->m_uInitArg2 = uArg2;
	CEngine *p = pEngine.get();
	// Stored before the thread starts. The new thread first waits for the state mutex, which is
	// held here, so it cannot run a callback before m_ThreadId is set.
	s.m_Engines[p->m_hSelf] = std::move(pEngine);
	p->m_Thread = std::thread(EngineThread, p);
	p->m_ThreadId = p->m_Thread.get_id();
	*phPE = p->m_hSelf;
	return call.Result(MV_PE_SUCCESS);
}

// The engine's buffers, sources and streams can no longer be reached by handle afterwards, because
// CCall::Of asks for a live engine. May be called from one of the engine's own callbacks.
PE_EXPORT MV_PE_RESULT MV_PE_Remove(MV_PE_HANDLE hPE)
{
	CCall call("MV_PE_Remove", "%u", hPE);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!FindEngine(s, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	HideEngineLayers(s, hPE);
	// Recorded before the stop, which gives up the lock for a while.
	MV_PE_RESULT r = call.Result(MV_PE_SUCCESS);
	StopEngineLocked(s, call.m_Lock, hPE);
	return r;
}

PE_EXPORT MV_PE_RESULT MV_PE_ClearScreen(MV_PE_HANDLE hPE, uint32_t uPlane)
{
	CCall call("MV_PE_ClearScreen", "%u, %u", hPE, uPlane);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CEngine *pEngine = FindEngine(call.m_State, hPE);
	if (!pEngine)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// The plane is only recorded; the engine's graphics layers are hidden whichever plane is
	// named.
	pEngine->m_Info.nClearScreens++;
	pEngine->m_Info.uLastClearPlane = uPlane;
	HideEngineLayers(call.m_State, hPE);
	return call.Result(MV_PE_SUCCESS);
}

// ---- Video and audio output ----

PE_EXPORT MV_PE_RESULT MV_PE_VOutGetCPCBResolution(MV_PE_HANDLE hPE, uint32_t uCpcb, uint8_t *pucFormat,
                                                   uint8_t *pucBitDepth)
{
	CCall call("MV_PE_VOutGetCPCBResolution", "%u, %u, %s, %s", hPE, uCpcb, Ptr(pucFormat), Ptr(pucBitDepth));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	if (!FindEngine(call.m_State, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Only index 0 exists. The format pointer is required, while the one for the bit depth may be
	// null.
	if (!pucFormat || uCpcb != 0)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	*pucFormat = call.m_State.m_Config.m_ucOutputFormat;
	if (pucBitDepth)
		*pucBitDepth = 8;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_VideoSetUnderScanWindow(MV_PE_HANDLE hPE, uint32_t uPlane, const MV_PE_RECT *pWindow)
{
	// Turned into text first, so that one argument format serves both a window and null.
	std::string sWindow = pWindow ? Format("{%d, %d, %d, %d}", pWindow->sX, pWindow->sY, pWindow->sWidth, pWindow->sHeight)
	                              : std::string("null");
	CCall call("MV_PE_VideoSetUnderScanWindow", "%u, %u, %s", hPE, uPlane, sWindow.c_str());
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CEngine *pEngine = FindEngine(call.m_State, hPE);
	if (!pEngine)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// A window larger than the output (display scale above 1) starts left of and above it.
	if (pWindow && (pWindow->sWidth <= 0 || pWindow->sHeight <= 0))
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	// A null window takes the setting back: the flag goes off and the stored rectangle becomes
	// zero.
	pEngine->m_Info.uUnderscanPlane = uPlane;
	pEngine->m_Info.bUnderscanSet = pWindow != nullptr;
	pEngine->m_Info.underscanWindow = pWindow ? *pWindow : MV_PE_RECT{};
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_Video_SetEncoderFormat(MV_PE_HANDLE hPE, uint32_t uPlane, uint32_t uMatrix)
{
	CCall call("MV_PE_Video_SetEncoderFormat", "%u, %u, %u", hPE, uPlane, uMatrix);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CEngine *pEngine = FindEngine(call.m_State, hPE);
	if (!pEngine)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Accepts 0, 1 and 2; a refused value leaves the earlier setting in place.
	if (uMatrix > 2)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	pEngine->m_Info.bEncoderFormatSet = 1;
	pEngine->m_Info.uEncoderPlane = uPlane;
	pEngine->m_Info.uEncoderMatrix = uMatrix;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_SetVideoErrorHandlingMode(MV_PE_HANDLE hPE, uint32_t uMode)
{
	CCall call("MV_PE_SetVideoErrorHandlingMode", "%u, %u", hPE, uMode);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CEngine *pEngine = FindEngine(call.m_State, hPE);
	if (!pEngine)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	pEngine->m_Info.uErrorHandlingMode = uMode;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_VOutHDMIGetSinkCaps(MV_PE_HANDLE hPE, uint32_t uPort, MV_PE_HDMI_SINK_CAPS *pCaps)
{
	CCall call("MV_PE_VOutHDMIGetSinkCaps", "%u, %u, %s", hPE, uPort, Ptr(pCaps));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	if (!FindEngine(call.m_State, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!pCaps)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	// With no valid sink the call still succeeds and every byte stays zero, so the caller has to
	// check the valid byte before using the rest.
	memset(pCaps, 0, sizeof(*pCaps));
	const CConfig &config = call.m_State.m_Config;
	if (config.m_bSinkValid)
	{
		pCaps->aucBytes[MV_PE_SINK_CAPS_VALID] = 1;
		pCaps->aucBytes[MV_PE_SINK_CAPS_SPEAKERS] = config.m_ucSpeakerAllocation;
	}
	return call.Result(MV_PE_SUCCESS);
}

namespace {
// The shared body of the three audio output settings. The member pointers say which two fields of
// the engine's information take the values, which are stored as given.
MV_PE_RESULT AudioOutSetting(const char *pszName, MV_PE_HANDLE hPE, uint32_t uA, uint32_t uB,
                             uint32_t PeControlEngineInfo::*pA, uint32_t PeControlEngineInfo::*pB)
{
	CCall call(pszName, "%u, %u, %u", hPE, uA, uB);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CEngine *pEngine = FindEngine(call.m_State, hPE);
	if (!pEngine)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	pEngine->m_Info.*pA = uA;
	pEngine->m_Info.*pB = uB;
	return call.Result(MV_PE_SUCCESS);
}
} // namespace

PE_EXPORT MV_PE_RESULT MV_PE_AOutSetHDMIFormat(MV_PE_HANDLE hPE, uint32_t uFormat, uint32_t uEnable)
{
	return AudioOutSetting("MV_PE_AOutSetHDMIFormat", hPE, uFormat, uEnable, &PeControlEngineInfo::uHDMIFormat,
	                       &PeControlEngineInfo::uHDMIEnable);
}

PE_EXPORT MV_PE_RESULT MV_PE_AOutSetSpkMode(MV_PE_HANDLE hPE, uint32_t uPath, uint32_t uMode)
{
	return AudioOutSetting("MV_PE_AOutSetSpkMode", hPE, uPath, uMode, &PeControlEngineInfo::uSpkPath,
	                       &PeControlEngineInfo::uSpkMode);
}

PE_EXPORT MV_PE_RESULT MV_PE_AOutSetSubWooferMode(MV_PE_HANDLE hPE, uint32_t uPath, uint32_t uOn)
{
	return AudioOutSetting("MV_PE_AOutSetSubWooferMode", hPE, uPath, uOn, &PeControlEngineInfo::uSubWooferPath,
	                       &PeControlEngineInfo::uSubWooferOn);
}

// ---- Input buffers ----

PE_EXPORT MV_PE_RESULT MV_PE_InputBufAllocate(MV_PE_HANDLE hPE, uint32_t uSize, MV_PE_BUFFER_HANDLE *phBuf)
{
	CCall call("MV_PE_InputBufAllocate", "%u, %u, %s", hPE, uSize, Ptr(phBuf));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!FindEngine(s, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// The upper limit is 256 MiB; twice that is allocated, because of the second copy.
	if (!phBuf || uSize == 0 || uSize > (256u << 20))
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	// The nothrow form turns a lack of memory into a result code, where an exception would have to
	// cross a C interface. It comes before the handle is made, so a failure leaves nothing behind.
	std::unique_ptr<uint8_t[]> pStorage(new (std::nothrow) uint8_t[(size_t)uSize * 2]);
	if (!pStorage)
		return call.Result(MV_PE_ERROR_NO_MEMORY);
	uint32_t h = NewHandle(s);
	CBuffer &buf = s.m_Buffers[h];
	buf.m_hEngine = hPE;
	buf.m_uSize = uSize;
	buf.m_pStorage = std::move(pStorage);
	*phBuf = h;
	return call.Result(MV_PE_SUCCESS);
}

// The link goes one way: the main buffer remembers the side buffer. Both must belong to this
// engine and must differ.
PE_EXPORT MV_PE_RESULT MV_PE_InputBufAssociate(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hMain, MV_PE_BUFFER_HANDLE hSide)
{
	CCall call("MV_PE_InputBufAssociate", "%u, %u, %u", hPE, hMain, hSide);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CBuffer *pMain = FindOf(s.m_Buffers, hMain, hPE);
	if (!FindEngine(s, hPE) || !pMain || !FindOf(s.m_Buffers, hSide, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (hMain == hSide)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	pMain->m_hAssociated = hSide;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_InputBufRelease(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf)
{
	CCall call("MV_PE_InputBufRelease", "%u, %u", hPE, hBuf);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!call.Of(s.m_Buffers, hBuf, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// A buffer stays as long as a source reads it; MV_PE_StreamCreate relies on this when it uses
	// its source's buffer without a check.
	for (const auto &[h, source] : s.m_Sources)
	{
		if (source.m_hBuffer == hBuf)
		{
			Complain("MV_PE_InputBufRelease: buffer %u is still read by source %u", hBuf, h);
			return call.Result(MV_PE_ERROR_STATE);
		}
	}
	// Clears links to the released buffer so that none keeps a handle that is gone.
	for (auto &[h, buf] : s.m_Buffers)
	{
		if (buf.m_hAssociated == hBuf)
			buf.m_hAssociated = 0;
	}
	s.m_Buffers.erase(hBuf);
	return call.Result(MV_PE_SUCCESS);
}

// *puSpace goes in as the wanted size and comes back as that or the free space, whichever is less:
// with 65536 bytes of which 60000 are used, a request for 8192 gives 5536. Nothing is reserved,
// and the pointer stays the same until MV_PE_InputBufWrite moves it on.
PE_EXPORT MV_PE_RESULT MV_PE_InputBufGetWritePtr(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf, uint32_t *puSpace,
                                                 uint8_t **ppWritePtr)
{
	CCall call("MV_PE_InputBufGetWritePtr", "%u, %u, %u, %s", hPE, hBuf, puSpace ? *puSpace : 0, Ptr(ppWritePtr));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CBuffer *pBuf = call.Of(s.m_Buffers, hBuf, hPE);
	if (!pBuf)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!puSpace || !ppWritePtr)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	*puSpace = std::min(*puSpace, pBuf->m_uSize - pBuf->m_uUsed);
	*ppWritePtr = pBuf->m_pStorage.get() + pBuf->m_uWrite;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_InputBufCheckSpace(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf, uint32_t *puFree)
{
	CCall call("MV_PE_InputBufCheckSpace", "%u, %u, %s", hPE, hBuf, Ptr(puFree));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CBuffer *pBuf = call.Of(s.m_Buffers, hBuf, hPE);
	if (!pBuf)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!puFree)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	*puFree = pBuf->m_uSize - pBuf->m_uUsed;
	// The replacement figure changes only the report; MV_PE_InputBufWrite still goes by the true
	// free space.
	if (pBuf->m_nReportedFreeChecks > 0)
	{
		pBuf->m_nReportedFreeChecks--;
		*puFree = pBuf->m_uReportedFree;
	}
	return call.Result(MV_PE_SUCCESS);
}

// Commits bytes that the caller has already placed at the write pointer. They are checked and
// passed to the outputs first, then kept as a copy, and only then entered in the ring, where they
// may be consumed before the call returns.
PE_EXPORT MV_PE_RESULT MV_PE_InputBufWrite(MV_PE_HANDLE hPE, MV_PE_BUFFER_HANDLE hBuf, uint32_t uOffset, uint32_t uBytes)
{
	CCall call("MV_PE_InputBufWrite", "%u, %u, %u, %u", hPE, hBuf, uOffset, uBytes);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CBuffer *pBuf = call.Of(s.m_Buffers, hBuf, hPE);
	if (!pBuf)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Data has to start exactly at the write pointer.
	if (uOffset != 0)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	// m_uUsed never exceeds the size, so the subtraction cannot wrap. A refused commit leaves the
	// buffer as it was.
	if (uBytes > pBuf->m_uSize - pBuf->m_uUsed)
	{
		Complain("MV_PE_InputBufWrite: %u bytes committed to buffer %u with %u free", uBytes, hBuf,
		         pBuf->m_uSize - pBuf->m_uUsed);
		return call.Result(MV_PE_ERROR_NO_SPACE);
	}
	// An empty commit succeeds without being counted or queued, so it cannot pass for a frame.
	if (uBytes == 0)
		return call.Result(MV_PE_SUCCESS);
	// The commit is contiguous here even when it runs past the end of the ring, because the
	// storage goes on behind it.
	const uint8_t *pData = pBuf->m_pStorage.get() + pBuf->m_uWrite;
	CStream *pStream = StreamOfBuffer(s, hBuf);
	SCommit commit = { uBytes, false };
	pBuf->m_uCommits++;
	pBuf->m_ullCommitted += uBytes;
	if (pStream && pStream->m_uType == MV_PE_ATTRIB_TYPE_VIDEO)
	{
		int64_t nPayload = PaddedFramePayload(pData, uBytes);
		// A badly padded commit is reported and counted, but still goes through the ring; it only
		// lacks the frame mark, and so is neither decoded nor able to bring the picture-size
		// event.
		if (nPayload < 0)
		{
			pBuf->m_uViolations++;
			Complain("MV_PE_InputBufWrite: commit of %u bytes to buffer %u is not a frame with its end padding",
			         uBytes, hBuf);
		}
		else
		{
			pBuf->m_uFrames++;
			pBuf->m_uLastFrameBytes = (uint32_t)nPayload;
			commit.m_bFrame = true;
			// A stream does not know its own handle, so the map is searched for the entry that
			// holds it.
			for (auto &[hStream, stream] : s.m_Streams)
			{
				if (&stream == pStream)
					SubmitVideoPicture(s, stream, hStream, pData, (uint32_t)nPayload);
			}
		}
		WriteVideoDump(s, pData, uBytes);
	}
	else if (pStream && pStream->m_uType == MV_PE_ATTRIB_TYPE_AUDIO)
	{
		// Audio leaves for the file and the speaker at the time of the commit, whatever the
		// consumption mode.
		WriteWav(s, *pStream, pData, uBytes);
		PlayHdmiAudio(s, *pStream, pData, uBytes);
	}
	// A copy of its own, since later commits overwrite the ring.
	pBuf->m_Kept.emplace_back(pData, pData + uBytes);
	pBuf->m_cbKept += uBytes;
	// The oldest go first, but the newest stays whatever its size: a single commit of 20 MiB is
	// kept until the next one arrives.
	while (pBuf->m_Kept.size() > k_cMaxKeptCommits || (pBuf->m_cbKept > k_cbMaxKept && pBuf->m_Kept.size() > 1))
	{
		pBuf->m_cbKept -= pBuf->m_Kept.front().size();
		pBuf->m_Kept.pop_front();
	}
	// What went past the end belongs at the start of the ring.
	uint64_t ullEnd = (uint64_t)pBuf->m_uWrite + uBytes;
	// With a size of 1000, a write position of 900 and 300 bytes, the end is 1200: the 200 bytes
	// from offset 1000 are copied to offset 0, and writing goes on at 200. They cannot hit unread
	// data, as the commit fitted into the free space.
	if (ullEnd > pBuf->m_uSize)
		memcpy(pBuf->m_pStorage.get(), pBuf->m_pStorage.get() + pBuf->m_uSize, ullEnd - pBuf->m_uSize);
	pBuf->m_uWrite = (uint32_t)(ullEnd % pBuf->m_uSize);
	pBuf->m_uUsed += uBytes;
	// The write position and the used count have to be up to date before the commit is queued and
	// consumed, because ConsumeLocked subtracts from the same count.
	pBuf->m_Pending.push_back(commit);
	ConsumeAtOnce(s, hBuf);
	WakeEngine(s, hPE);
	return call.Result(MV_PE_SUCCESS);
}

// ---- Sources ----

PE_EXPORT MV_PE_RESULT MV_PE_SourceOpen(MV_PE_HANDLE hPE, uint32_t uKind, MV_PE_BUFFER_HANDLE hBuf, uint32_t uArg,
                                        MV_PE_SOURCE_HANDLE *phSource)
{
	CCall call("MV_PE_SourceOpen", "%u, %u, %u, %u, %s", hPE, uKind, hBuf, uArg, Ptr(phSource));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!call.Of(s.m_Buffers, hBuf, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!phSource)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	if (uKind != MV_PE_SOURCE_INPUT_BUFFER)
		return call.Result(MV_PE_ERROR_UNSUPPORTED);
	// One reader per buffer; StreamOfBuffer depends on it.
	for (const auto &[h, source] : s.m_Sources)
	{
		if (source.m_hBuffer == hBuf)
			return call.Result(MV_PE_ERROR_STATE);
	}
	uint32_t h = NewHandle(s);
	CSource &source = s.m_Sources[h];
	// The new source is stopped and has no stream until MV_PE_Play and MV_PE_StreamCreate, which
	// may come in either order.
	source.m_hEngine = hPE;
	source.m_hBuffer = hBuf;
	source.m_uKind = uKind;
	source.m_uArg = uArg;
	*phSource = h;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_SourceClose(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource)
{
	CCall call("MV_PE_SourceClose", "%u, %u", hPE, hSource);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CSource *pSource = call.Of(s.m_Sources, hSource, hPE);
	if (!pSource)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// The stream has to be removed first, because it finds its play state and its buffer through
	// this source.
	if (pSource->m_hStream != 0)
	{
		Complain("MV_PE_SourceClose: source %u still carries stream %u", hSource, pSource->m_hStream);
		return call.Result(MV_PE_ERROR_STATE);
	}
	s.m_Sources.erase(hSource);
	return call.Result(MV_PE_SUCCESS);
}

namespace {
// The shared body of play, stop and flush, chosen by nOp as 0, 1 and 2.
MV_PE_RESULT SourceCall(const char *pszName, MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, int nOp)
{
	CCall call(pszName, "%u, %u", hPE, hSource);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CSource *pSource = call.Of(s.m_Sources, hSource, hPE);
	if (!pSource)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	CBuffer *pBuf = FindOf(s.m_Buffers, pSource->m_hBuffer, 0);
	switch (nOp)
	{
	case 0: // play
		pSource->m_bPlaying = true;
		// Takes what was committed while the source was stopped, if the mode is at once; otherwise
		// the engine's thread does it after the wakeup below.
		ConsumeAtOnce(s, pSource->m_hBuffer);
		break;
	case 1: // stop
		// Pending input stays in the buffer and is there when play is called again.
		pSource->m_bPlaying = false;
		break;
	default: // flush: pending input is dropped, then the source reports it has drained
		if (pBuf)
		{
			// Dropped bytes count as consumed, so the committed total still equals the consumed
			// total plus what is in use. They do not count as frames of the stream.
			pBuf->m_ullConsumed += pBuf->m_uUsed;
			pBuf->m_Pending.clear();
			// The ring is emptied by moving the read position up; the write pointer a caller may
			// already hold stays valid.
			pBuf->m_uRead = pBuf->m_uWrite;
			pBuf->m_uUsed = 0;
			pBuf->m_bClockRunning = false;
		}
		// Queued even when nothing was pending, so a caller that waits for it after each flush
		// gets its answer, unless the configuration holds it back.
		if (!s.m_Config.m_bNoDrain)
			QueueEvent(s, hPE, hSource, MV_PE_EVENT_DRAINED, nullptr, 0);
		break;
	}
	WakeEngine(s, hPE);
	return call.Result(MV_PE_SUCCESS);
}
} // namespace

PE_EXPORT MV_PE_RESULT MV_PE_Play(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource)
{
	return SourceCall("MV_PE_Play", hPE, hSource, 0);
}

PE_EXPORT MV_PE_RESULT MV_PE_Stop(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource)
{
	return SourceCall("MV_PE_Stop", hPE, hSource, 1);
}

PE_EXPORT MV_PE_RESULT MV_PE_Flush(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource)
{
	return SourceCall("MV_PE_Flush", hPE, hSource, 2);
}

// ---- Streams ----

PE_EXPORT void *MV_PE_StreamAllocateAttribSet(uint32_t uType, uint32_t uFlags)
{
	CCall call("MV_PE_StreamAllocateAttribSet", "%u, %u", uType, uFlags);
	// This function has no result code, so an injected fault, an unknown type and a lack of memory
	// all show as null.
	if (call.BFault() || (uType != MV_PE_ATTRIB_TYPE_VIDEO && uType != MV_PE_ATTRIB_TYPE_AUDIO))
	{
		call.NoResult();
		return nullptr;
	}
	// One zeroed block holds the record and, right behind it, the sub-record, so both are freed
	// together.
	std::unique_ptr<uint8_t[]> pBlock(new (std::nothrow) uint8_t[MV_PE_ATTRIB_SIZE + MV_PE_ATTRIB_SUB_RECORD_SIZE]());
	if (!pBlock)
	{
		call.NoResult();
		return nullptr;
	}
	uint8_t *pSub = pBlock.get() + MV_PE_ATTRIB_SIZE;
	// The record carries the address of its sub-record. CheckAttrib later compares it to find out
	// whether the caller overwrote it.
	memcpy(pBlock.get() + MV_PE_ATTRIB_SUB_RECORD_OFFSET, &pSub, sizeof(pSub));
	void *pRecord = pBlock.get();
	// The record's address is the key by which the caller's pointer is recognised; moving the
	// unique_ptr does not change it.
	call.m_State.m_Attribs[pRecord] = CAttrib{ NewHandle(call.m_State), uType, std::move(pBlock) };
	call.NoResult();
	return pRecord;
}

PE_EXPORT void MV_PE_StreamFreeAttribSet(void *pAttrib)
{
	CCall call("MV_PE_StreamFreeAttribSet", "%s", Ptr(pAttrib));
	// Erasing the entry frees the block. Null is ignored, and a pointer that is not in the map is
	// reported and left alone.
	if (pAttrib && !call.m_State.m_Attribs.erase(pAttrib))
		Complain("MV_PE_StreamFreeAttribSet: %p is no attribute record", pAttrib);
	call.NoResult();
}

namespace {
// Checks a filled attribute record; an empty text means it is sound.
std::string CheckAttrib(const uint8_t *p, uint32_t uType, const CBuffer &buf)
{
	// Worked out from the block's layout, not from the stored pointer, so the checks below read
	// the right memory whatever the record holds.
	const uint8_t *pSub = p + MV_PE_ATTRIB_SIZE;
	const uint8_t *pStoredSub = nullptr;
	memcpy(&pStoredSub, p + MV_PE_ATTRIB_SUB_RECORD_OFFSET, sizeof(pStoredSub));
	if (pStoredSub != pSub)
		return "the sub-record pointer was overwritten";
	if (Get16(p, 6) != MV_PE_ATTRIB_LAYOUT)
		return Format("layout %u, expected %u", Get16(p, 6), MV_PE_ATTRIB_LAYOUT);
	if (uType == MV_PE_ATTRIB_TYPE_VIDEO)
	{
		if (Get32(p, 12) != MV_PE_CONTENT_H264)
			return Format("video content %u", Get32(p, 12));
		// The record repeats the size given to MV_PE_InputBufAllocate, and the two have to agree.
		if (Get32(p, 16) != buf.m_uSize)
			return Format("buffer size %u, the buffer has %u", Get32(p, 16), buf.m_uSize);
		if (Get32(pSub, 28) != 0 && Get32(pSub, 28) != 3)
			return Format("video play mode %u", Get32(pSub, 28));
		return "";
	}
	if (Get32(p, 12) != MV_PE_CONTENT_PCM)
		return Format("audio content %u", Get32(p, 12));
	// Both fields must be 16, because the WAV header, the speaker format and the paced consumption
	// all count two bytes per sample.
	if (Get16(pSub, 0) != 16 || Get16(pSub, 2) != 16)
		return Format("sample bits %u/%u", Get16(pSub, 0), Get16(pSub, 2));
	// Both limits are allowed. Neither the rate nor, after the next check, the channel count can
	// then be zero in an audio stream.
	if (Get32(pSub, 4) < 8000 || Get32(pSub, 4) > 192000)
		return Format("sample rate %u", Get32(pSub, 4));
	if (ChannelsOfSpeakerMode(Get16(pSub, 8)) == 0)
		return Format("speaker mode %u", Get16(pSub, 8));
	if (Get16(pSub, 10) > 1)
		return Format("subwoofer flag %u", Get16(pSub, 10));
	if (Get32(pSub, 84) != 0 && Get32(pSub, 84) != 3)
		return Format("audio play mode %u", Get32(pSub, 84));
	return "";
}
} // namespace

PE_EXPORT MV_PE_RESULT MV_PE_StreamCreate(MV_PE_HANDLE hPE, MV_PE_SOURCE_HANDLE hSource, const void *pAttrib,
                                          MV_PE_STREAM_HANDLE *phStream)
{
	CCall call("MV_PE_StreamCreate", "%u, %u, %s, %s", hPE, hSource, Ptr(pAttrib), Ptr(phStream));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	// The injected busy answers come before any look at the arguments, so they are used up by bad
	// calls too.
	if (s.m_nStreamCreateBusy > 0)
	{
		s.m_nStreamCreateBusy--;
		return call.Result(MV_PE_ERROR_BUSY);
	}
	CSource *pSource = call.Of(s.m_Sources, hSource, hPE);
	if (!pSource)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Looked up by address before it is read, so a pointer that MV_PE_StreamAllocateAttribSet did
	// not return is refused without being touched.
	auto itAttrib = s.m_Attribs.find(pAttrib);
	if (!phStream || itAttrib == s.m_Attribs.end())
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	if (pSource->m_hStream != 0)
		return call.Result(MV_PE_ERROR_STATE);
	const uint8_t *p = itAttrib->second.m_pBlock.get();
	uint32_t uType = itAttrib->second.m_uType;
	// Never null: a buffer cannot be released while a source reads it.
	CBuffer &buf = *FindOf(s.m_Buffers, pSource->m_hBuffer, 0);
	std::string sProblem = CheckAttrib(p, uType, buf);
	if (!sProblem.empty())
	{
		Complain("MV_PE_StreamCreate: malformed attribute record: %s", sProblem.c_str());
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	}
	uint32_t h = NewHandle(s);
	CStream &stream = s.m_Streams[h];
	stream.m_hEngine = hPE;
	stream.m_hSource = hSource;
	stream.m_uType = uType;
	// The stream has its own copies, so the caller may free the attribute set afterwards. The
	// pointer inside the copied record still names the caller's block; later reads have to use
	// m_aucSub instead.
	memcpy(stream.m_aucAttrib, p, MV_PE_ATTRIB_SIZE);
	memcpy(stream.m_aucSub, p + MV_PE_ATTRIB_SIZE, MV_PE_ATTRIB_SUB_RECORD_SIZE);
	if (uType == MV_PE_ATTRIB_TYPE_AUDIO)
	{
		stream.m_uSampleRate = Get32(stream.m_aucSub, 4);
		stream.m_uChannels = ChannelsOfSpeakerMode(Get16(stream.m_aucSub, 8));
	}
	pSource->m_hStream = h;
	*phStream = h;
	// Data may have been committed before there was a stream. It is consumed now when the mode
	// allows it, but was never checked for padding, so it counts as frames without bringing the
	// picture-size event.
	ConsumeAtOnce(s, pSource->m_hBuffer);
	WakeEngine(s, hPE);
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_StreamRemove(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream)
{
	CCall call("MV_PE_StreamRemove", "%u, %u", hPE, hStream);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CStream *pStream = call.Of(s.m_Streams, hStream, hPE);
	if (!pStream)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Frees the source for a new stream or for closing. Input still pending stays in the buffer.
	if (CSource *pSource = FindOf(s.m_Sources, pStream->m_hSource, 0))
		pSource->m_hStream = 0;
	s.m_Streams.erase(hStream);
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_StreamSetVideoNominalFrameRate(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                                            uint32_t uNumerator, uint32_t uDenominator)
{
	CCall call("MV_PE_StreamSetVideoNominalFrameRate", "%u, %u, %u, %u", hPE, hStream, uNumerator, uDenominator);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CStream *pStream = call.Of(s.m_Streams, hStream, hPE);
	if (!pStream)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (pStream->m_uType != MV_PE_ATTRIB_TYPE_VIDEO)
		return call.Result(MV_PE_ERROR_STATE);
	// Both must be nonzero, so a stream has either a complete rate or none, in which case pacing
	// and statistics assume 60.
	if (uNumerator == 0 || uDenominator == 0)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	pStream->m_uRateNum = uNumerator;
	pStream->m_uRateDen = uDenominator;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_StreamSetVideoBitRate(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream, int32_t iBitRate)
{
	CCall call("MV_PE_StreamSetVideoBitRate", "%u, %u, %d", hPE, hStream, iBitRate);
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CStream *pStream = call.Of(s.m_Streams, hStream, hPE);
	if (!pStream)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (pStream->m_uType != MV_PE_ATTRIB_TYPE_VIDEO)
		return call.Result(MV_PE_ERROR_STATE);
	// Any value is stored, negative ones too; the flag tells a rate of 0 from one that was never
	// set.
	pStream->m_iBitRate = iBitRate;
	pStream->m_bBitRateSet = true;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_StreamGetAudioSampleRateEx(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                                        uint32_t *puSampleRate, uint32_t *puHeldSamples)
{
	CCall call("MV_PE_StreamGetAudioSampleRateEx", "%u, %u, %s, %s", hPE, hStream, Ptr(puSampleRate), Ptr(puHeldSamples));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CStream *pStream = call.Of(s.m_Streams, hStream, hPE);
	if (!pStream)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (pStream->m_uType != MV_PE_ATTRIB_TYPE_AUDIO)
		return call.Result(MV_PE_ERROR_STATE);
	// Either pointer may be null when the caller wants only the other figure.
	if (puSampleRate)
		*puSampleRate = pStream->m_uSampleRate;
	if (puHeldSamples)
		*puHeldSamples = pStream->m_uHeldSamples;
	return call.Result(MV_PE_SUCCESS);
}

namespace {
// The engine's own figures: every consumed frame is decoded and shown at once, at a time
// stamp that advances one frame period per frame.
void OwnStatistics(const CStream &stream, MV_PE_RENDERER_STATISTICS *pR, MV_PE_DECODER_STATISTICS *pD)
{
	uint32_t uNum = stream.m_uRateNum ? stream.m_uRateNum : 60;
	uint32_t uDen = stream.m_uRateDen ? stream.m_uRateDen : 1;
	// Time stamps run at 90 kHz from 0 at the first frame: at 60 frames a second, frame 61 gives
	// 60 * 90000 * 1 / 60 = 90000, one second. The product is formed in 64 bits and divided last
	// to keep precision; the result is cut to 32 bits. The test for zero keeps the count less one
	// from wrapping.
	uint32_t uPts = stream.m_uFramesConsumed
	                    ? (uint32_t)((uint64_t)(stream.m_uFramesConsumed - 1) * 90000u * uDen / uNum)
	                    : 0;
	if (pR)
	{
		*pR = {};
		pR->uShownFrames = stream.m_uFramesConsumed;
		pR->uShownPts = uPts;
		pR->uTakenFrames = stream.m_uFramesConsumed;
	}
	if (pD)
	{
		*pD = {};
		pD->uDecodedFrames = stream.m_uFramesConsumed;
		pD->uDecodedPts = uPts;
	}
}

// Serves both statistics calls; the type of pStats decides which of the two records is returned.
template <class T> MV_PE_RESULT Statistics(const char *pszName, MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream, T *pStats)
{
	CCall call(pszName, "%u, %u, %s", hPE, hStream, Ptr(pStats));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	CStream *pStream = call.Of(s.m_Streams, hStream, hPE);
	if (!pStream)
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!pStats)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	MV_PE_RENDERER_STATISTICS r;
	MV_PE_DECODER_STATISTICS d;
	// An override replaces both records together, so the renderer and decoder figures a caller
	// compares come from the same origin.
	if (pStream->m_bStatsOverride)
	{
		r = pStream->m_Renderer;
		d = pStream->m_Decoder;
	}
	else
		OwnStatistics(*pStream, &r, &d);
	// Decided at compile time, since the assignment of the other type would not compile.
	if constexpr (std::is_same_v<T, MV_PE_RENDERER_STATISTICS>)
		*pStats = r;
	else
		*pStats = d;
	return call.Result(MV_PE_SUCCESS);
}
} // namespace

PE_EXPORT MV_PE_RESULT MV_PE_GetRendererStatistics(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                                   MV_PE_RENDERER_STATISTICS *pStats)
{
	return Statistics("MV_PE_GetRendererStatistics", hPE, hStream, pStats);
}

PE_EXPORT MV_PE_RESULT MV_PE_GetDecoderStatistics(MV_PE_HANDLE hPE, MV_PE_STREAM_HANDLE hStream,
                                                  MV_PE_DECODER_STATISTICS *pStats)
{
	return Statistics("MV_PE_GetDecoderStatistics", hPE, hStream, pStats);
}

// ---- Events ----

PE_EXPORT MV_PE_RESULT MV_PE_RegisterEventCallBack(MV_PE_HANDLE hPE, uint32_t uEventId,
                                                   MV_PE_EVENT_CALLBACK pfnCallback, void *pUserData,
                                                   const MV_PE_SOURCE_HANDLE *phSource)
{
	CCall call("MV_PE_RegisterEventCallBack", "%u, %u, %s, %s, %s", hPE, uEventId, Ptr((const void *)pfnCallback), Ptr(pUserData), Ptr(phSource));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	if (!FindEngine(s, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	if (!pfnCallback)
		return call.Result(MV_PE_ERROR_BAD_ARGUMENT);
	// A null pointer or a handle of 0 asks for the events of every source; any other handle must
	// be a source of this engine.
	MV_PE_SOURCE_HANDLE hSource = phSource ? *phSource : 0;
	if (hSource != 0 && !FindOf(s.m_Sources, hSource, hPE))
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// The handle is only the key in the map and is not given to the caller. Each call adds an
	// entry, so registering the same function twice makes it run twice per event.
	CCallbackReg &reg = s.m_Callbacks[NewHandle(s)];
	reg.m_hEngine = hPE;
	reg.m_uEventId = uEventId;
	reg.m_pfn = pfnCallback;
	reg.m_pUser = pUserData;
	reg.m_hSource = hSource;
	return call.Result(MV_PE_SUCCESS);
}

PE_EXPORT MV_PE_RESULT MV_PE_UnRegisterEventCallBack(MV_PE_HANDLE hPE, uint32_t uEventId,
                                                     MV_PE_EVENT_CALLBACK pfnCallback)
{
	CCall call("MV_PE_UnRegisterEventCallBack", "%u, %u, %s", hPE, uEventId, Ptr((const void *)pfnCallback));
	if (call.BFault())
		return call.Result(call.m_uFaultCode);
	CState &s = call.m_State;
	auto itEngine = s.m_Engines.find(hPE);
	if (itEngine == s.m_Engines.end())
		return call.Result(MV_PE_ERROR_BAD_HANDLE);
	// Kept alive past the lock: another thread may remove the engine while we wait below.
	std::shared_ptr<CEngine> pEngine = itEngine->second;
	int nRemoved = 0;
	// Removes every registration of this function for the event, whatever its user data or source;
	// the call fails if there was none.
	for (auto it = s.m_Callbacks.begin(); it != s.m_Callbacks.end();)
	{
		if (it->second.m_hEngine == hPE && it->second.m_uEventId == uEventId && it->second.m_pfn == pfnCallback)
		{
			it = s.m_Callbacks.erase(it);
			nRemoved++;
		}
		else
			++it;
	}
	// Recorded while the lock is still held, as it may be released below.
	MV_PE_RESULT r = call.Result(nRemoved ? MV_PE_SUCCESS : MV_PE_ERROR_BAD_ARGUMENT);
	// On the engine's own thread the dispatch mutex is already held by the delivery that called
	// us, so waiting for it would never end.
	if (nRemoved && pEngine->m_ThreadId != std::this_thread::get_id())
	{
		// A delivery that copied the registration before it went ends before we return.
		call.m_Lock.unlock();
		// The state mutex was released first because a delivery takes it while holding this one.
		// Once this lock is gained, no earlier delivery is still running, so the caller may free
		// the user data after the return; from inside a callback there is no such wait.
		std::lock_guard<std::mutex> wait(pEngine->m_DispatchMutex);
	}
	return r;
}
