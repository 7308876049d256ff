#pragma once
// Base of every media decoder, and the frame queue that carries frames between
// threads.
//
// The session creates a decoder, picks threaded or unthreaded mode, starts it
// with the codec data of the stream's start message, hands it every data frame
// of its channel (OnReceiveFrame), thinks it once per turn, may Reset it, and
// stops it before deleting it.
//
// Unthreaded, DecodeFrame and OnThink run on the session's thread. Threaded,
// OnReceiveFrame queues a pooled copy of the frame (sharing its packet) and the
// decoder's own thread decodes and thinks; the two threads meet only in the
// lock-free queue and the thread-safe pool. m_bDecoding is written by the
// session's thread and read by the decode thread, so it is atomic.
//
// Whoever removes a frame from a CStreamFrameQueue owns it; Purge releases what
// is left.
#include "foundation/basetypes.h"
#include "foundation/dbg.h"
#include "foundation/threadtools.h"
#include "foundation/tslist.h"
#include "foundation/utlbuffer.h"
#include "streaming/common/streamframe.h"
#include "streaming/common/streampacket.h"

#include <atomic>

class CStreamClient;
class IStreamPlayer;
class IStreamDecoder;

// A stream frame that can go back to the pool it came from.
class CReleasableStreamFrame : public CStreamFrame
{
public:
	CReleasableStreamFrame() : m_pPool(nullptr) {}
	~CReleasableStreamFrame() override = default;

	// Runs the destructor (dropping the packet reference) and returns the block
	// to the pool; without a pool the frame was made with new.
	virtual void Release();

	CStreamTSMemoryPool<CReleasableStreamFrame> *m_pPool;
};

// Lock-free FIFO of frame pointers with an auto-reset event (signalled on every
// add) and an interlocked count of the queued frame data. T needs
// GetFrameDataSize and Release.
template <class T>
class CStreamFrameQueue
{
public:
	CStreamFrameQueue() : m_Event(false), m_nDataQueued(0) {}
	virtual ~CStreamFrameQueue() = default;
	CStreamFrameQueue(const CStreamFrameQueue &) = delete;
	CStreamFrameQueue &operator=(const CStreamFrameQueue &) = delete;

	void AddToTail(T *pFrame)
	{
		if (!pFrame)
		{
			AssertMsg(false, "CStreamFrameQueue::AddToTail of null");
			return;
		}
		const int32 cubFrame = int32(pFrame->GetFrameDataSize());
		m_nDataQueued += cubFrame;
		if (!m_Queue.PushItem(pFrame))
		{
			// No node to be had: the frame cannot be handed on, so it ends here.
			m_nDataQueued -= cubFrame;
			Error("Out of memory queueing a frame, dropped\n");
			pFrame->Release();
			return;
		}
		m_Event.Set();
	}

	// False, with *ppFrame null, when the queue is empty.
	bool BRemoveFromHead(T **ppFrame)
	{
		T *pFrame = nullptr;
		if (!m_Queue.PopItem(&pFrame) || !pFrame)
		{
			if (ppFrame)
				*ppFrame = nullptr;
			return false;
		}
		m_nDataQueued -= int32(pFrame->GetFrameDataSize());
		if (ppFrame)
			*ppFrame = pFrame;
		else
			pFrame->Release();
		return true;
	}

	// TT_INFINITE waits for ever; true when signalled.
	bool Wait(uint32 unMilliseconds) { return m_Event.Wait(unMilliseconds); }
	// Wakes a waiter without adding a frame.
	void Set() { m_Event.Set(); }

	// Releases every queued frame, then frees the queue's spare nodes. Only when
	// no other thread uses the queue.
	void Purge()
	{
		T *pFrame = nullptr;
		while (BRemoveFromHead(&pFrame))
			pFrame->Release();
		m_Queue.Purge();
	}

	int32 GetDataQueued() const { return m_nDataQueued; }
	int32 Count() const { return m_Queue.Count(); }

private:
	CTSQueue<T *> m_Queue;
	KorvaThreadTools::CThreadEvent m_Event;
	KorvaThreadTools::CInterlockedInt m_nDataQueued;
};

// The decode thread: runs its decoder's decode loop at real-time priority.
class StreamDecoderThread : public KorvaThreadTools::CThread
{
public:
	StreamDecoderThread() : m_pDecoder(nullptr) {}
	~StreamDecoderThread() override;

	void SetDecoder(IStreamDecoder *pDecoder) { m_pDecoder = pDecoder; }

protected:
	int Run() override;

private:
	IStreamDecoder *m_pDecoder;
};

class IStreamDecoder
{
public:
	IStreamDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer);
	// The session stops a decoder before deleting it.
	virtual ~IStreamDecoder();
	IStreamDecoder(const IStreamDecoder &) = delete;
	IStreamDecoder &operator=(const IStreamDecoder &) = delete;

	// The decoder's class name.
	virtual const char *GetName() = 0;
	virtual void OnMainThreadThink() {}
	// Longest wait in milliseconds before the next think; -1 waits for data.
	virtual int32 OnThink() { return -1; }
	virtual void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator)
	{
		(void)unNumerator;
		(void)unDenominator;
	}
	virtual void SetTargetBitrate(int32 nBitrate) { (void)nBitrate; }
	virtual void StartDecoding(CUtlBuffer &bufCodecData) { (void)bufCodecData; }
	virtual void DecodeFrame(CStreamFrame &frame) = 0;
	virtual void StopDecoding() {}

	// Not while decoding.
	void SetUseThreads(bool bUseThreads);
	bool BUseThreads() const { return m_bUseThreads; }
	bool BDecoding() const { return m_bDecoding.load(); }

	// Keeps a copy of the codec data for Reset, starts decoding and, threaded,
	// the decode thread.
	void OnStreamStarted(CUtlBuffer &bufCodecData);
	void OnStreamStopped();
	// Full restart with the codec data of the last start.
	void Reset();
	// Unthreaded: decoded at once. Threaded: queued while decoding, else dropped.
	void OnReceiveFrame(CStreamFrame &frame);

	void StartDecodeThread();
	// The decode thread's body.
	void RunDecodeLoop();
	// With m_bDecoding already false: wakes and joins the thread, releases the
	// frames it never decoded.
	void StopDecodeThread();

protected:
	CStreamClient *m_pClient;
	IStreamPlayer *m_pPlayer;
	std::atomic<bool> m_bDecoding;
	CUtlBuffer m_bufCodecData;
	bool m_bUseThreads;
	StreamDecoderThread m_DecodeThread;
	CStreamFrameQueue<CReleasableStreamFrame> m_FrameQueue;
	CStreamTSMemoryPool<CReleasableStreamFrame> m_Pool;
};
