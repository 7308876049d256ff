#include "streaming/client/streamdecoder.h"

// Real-time round-robin priority of decode threads.
static constexpr int k_nDecodeThreadPriority = 15;

void CReleasableStreamFrame::Release()
{
	if (CStreamTSMemoryPool<CReleasableStreamFrame> *pPool = m_pPool)
	{
		pPool->Free(this);
		return;
	}
	delete this;
}

StreamDecoderThread::~StreamDecoderThread()
{
	// The decoder stops the loop before its members go; this only reaps.
	Join();
}

int StreamDecoderThread::Run()
{
	if (!m_pDecoder)
	{
		AssertMsg(false, "decode thread without a decoder");
		return 0;
	}
	ThreadSetDebugName(m_pDecoder->GetName());
	// Without the right to real-time scheduling this quietly stays normal.
	KorvaThreadTools::ThreadSetPriority(k_nDecodeThreadPriority);
	m_pDecoder->RunDecodeLoop();
	return 0;
}

IStreamDecoder::IStreamDecoder(CStreamClient *pClient, IStreamPlayer *pPlayer)
    : m_pClient(pClient), m_pPlayer(pPlayer), m_bDecoding(false), m_bUseThreads(true)
{
	m_DecodeThread.SetDecoder(this);
}

IStreamDecoder::~IStreamDecoder()
{
	if (m_bDecoding.load())
	{
		Assert(!m_bDecoding);
		// A running decode thread would go on using this object: stop it, and
		// give back the frames it never took.
		m_bDecoding.store(false);
		if (m_bUseThreads)
			StopDecodeThread();
	}
}

void IStreamDecoder::SetUseThreads(bool bUseThreads)
{
	if (m_bDecoding.load())
	{
		Assert(!m_bDecoding);
		// Switching under a running decoder would strand its thread or its queue.
		return;
	}
	m_bUseThreads = bUseThreads;
}

void IStreamDecoder::OnStreamStarted(CUtlBuffer &bufCodecData)
{
	m_bDecoding.store(true);
	if (&bufCodecData != &m_bufCodecData)
		m_bufCodecData.CopyBuffer(bufCodecData);
	StartDecoding(m_bufCodecData);
	if (m_bUseThreads)
		StartDecodeThread();
}

void IStreamDecoder::OnStreamStopped()
{
	m_bDecoding.store(false);
	if (m_bUseThreads)
		StopDecodeThread();
	StopDecoding();
}

void IStreamDecoder::Reset()
{
	OnStreamStopped();
	OnStreamStarted(m_bufCodecData);
}

void IStreamDecoder::OnReceiveFrame(CStreamFrame &frame)
{
	if (!m_bUseThreads)
	{
		DecodeFrame(frame);
		return;
	}
	if (!m_bDecoding.load())
		return;

	CReleasableStreamFrame *pCopy = m_Pool.Alloc();
	if (!pCopy)
	{
		Warning("%s: no memory for a queued frame, dropped\n", GetName());
		return;
	}
	pCopy->m_pPool = &m_Pool;
	pCopy->SetFrame(frame);
	m_FrameQueue.AddToTail(pCopy);
}

void IStreamDecoder::StartDecodeThread()
{
	if (!m_DecodeThread.Start())
		Error("%s: the decode thread did not start\n", GetName());
}

void IStreamDecoder::RunDecodeLoop()
{
	while (m_bDecoding.load())
	{
		CReleasableStreamFrame *pFrame = nullptr;
		while (m_FrameQueue.BRemoveFromHead(&pFrame))
		{
			DecodeFrame(*pFrame);
			pFrame->Release();
		}
		const int32 nWaitMS = OnThink();
		m_FrameQueue.Wait(uint32(nWaitMS));
	}
}

void IStreamDecoder::StopDecodeThread()
{
	m_FrameQueue.Set();
	m_DecodeThread.Join(TT_INFINITE);
	m_FrameQueue.Purge();
	Assert(m_Pool.CubSizeInUse() == 0);
	m_Pool.PurgeIfNotInUse();
}
