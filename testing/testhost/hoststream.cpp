/*
 * Keeps a stream's audio and video on schedule with a one-slot exchange between the driving thread
 * and an encoding worker. BTurn sends the audio that is due, takes a finished frame out of the
 * slot and sets m_bAsked; the worker wakes, encodes, fills the slot and clears m_bAsked. Start
 * must come before BTurn, because it sets the time base and creates the worker. Finish or the
 * destructor ends and joins the worker.
 */
#include "testing/testhost/hoststream.h"

#include "streaming/common/streamclock.h"

#include <pthread.h>
#include <sched.h>

CTestHostStream::CTestHostStream(CTestHostVideo *pVideo, CTestHostAudio *pAudio, int nFramesPerSecond, double flSeconds)
    : m_pVideo(pVideo), m_pAudio(pAudio), m_nFramesPerSecond(nFramesPerSecond), m_flSeconds(flSeconds)
{
}

CTestHostStream::~CTestHostStream()
{
	StopEncoder();
}

void CTestHostStream::StopEncoder()
{
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		m_bStop = true;
	}
	m_Wake.notify_all();
	if (m_Encoder.joinable())
		m_Encoder.join();
}

void CTestHostStream::Start()
{
	m_unStart = GetStreamTimestamp();
	m_Encoder = std::thread(&CTestHostStream::EncoderThread, this);
}

double CTestHostStream::GetElapsedSeconds() const
{
	// 16.16 fixed-point seconds.
	return GetStreamTimestampDelta(m_unStart, GetStreamTimestamp()) / 65536.0;
}

bool CTestHostStream::SendDueAudio(double flNow)
{
	bool bSent = false;
	// Packet k is due at k * 10 ms: with nothing sent and flNow at 0.025, the packets for 0, 0.01
	// and 0.02 go and 0.03 waits.
	while (m_pAudio->GetSecondsSent() <= flNow && m_pAudio->GetSecondsSent() < m_flSeconds)
	{
		const int nPackets = m_pAudio->GetPacketsSent();
		m_pAudio->BSendPacket();
		if (m_pAudio->GetPacketsSent() == nPackets)
			break; // nothing could be encoded: the next turn tries again
		bSent = true;
	}
	return bSent;
}

bool CTestHostStream::BTurn()
{
	const double flNow = GetElapsedSeconds();
	bool bSent = SendDueAudio(flNow);

	TestVideoFrame_t frame;
	bool bFrame = false, bAsk = false;
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		if (m_bReady)
		{
			frame = std::move(m_Frame);
			m_bReady = false;
			bFrame = true;
		}
		// Frame k is due at k / rate, so at 30 fps the second is asked for at about 33 ms. A ready
		// frame was taken out above under the same lock, so the worker cannot overwrite an unsent
		// one.
		if (!m_bAsked && flNow < m_flSeconds && flNow * m_nFramesPerSecond >= m_nFramesAsked)
		{
			m_bAsked = true;
			++m_nFramesAsked;
			bAsk = true;
		}
	}
	if (bAsk)
		m_Wake.notify_one();
	if (bFrame)
	{
		m_pVideo->BSendEncodedFrame(frame);
		bSent = true;
	}
	return bSent;
}

void CTestHostStream::Finish()
{
	SendDueAudio(m_flSeconds);
	StopEncoder();
}

void CTestHostStream::EncoderThread()
{
	// The thread that starts it may run at real-time priority; the encoder takes what is left.
	sched_param param = {};
	pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
	std::unique_lock<std::mutex> lock(m_Lock);
	for (;;)
	{
		m_Wake.wait(lock, [this] { return m_bStop || m_bAsked; });
		if (m_bStop)
			return;
		lock.unlock();
		if (m_fnEncodeHook)
			m_fnEncodeHook();
		TestVideoFrame_t frame;
		const bool bEncoded = m_pVideo->BEncodeFrame(&frame);
		lock.lock();
		if (bEncoded)
		{
			m_Frame = std::move(frame);
			m_bReady = true;
		}
		// Cleared after a failed encode too; otherwise BTurn would not ask again.
		m_bAsked = false;
	}
}
