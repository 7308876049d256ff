#pragma once
// The stream scenario's media schedule, as a host that captures in real time: 10 ms audio
// packets, each sent on the first turn at or after its start time, and video frames at the
// frame rate, all measured on the stream clock from Start (so the test clock can drive it).
// Video frames are encoded on a worker thread: an encoder slower than the frame rate holds
// back only the video, never the audio, which would otherwise fall behind and then leave in
// a burst that the client keeps queued.
//
// Threads: Start, BTurn and Finish run on the thread that drives the host and its network
// pass (every send happens there); the worker only encodes (CTestHostVideo::BEncodeFrame).
// The two hand over one request and one encoded frame under m_Lock, and nothing else is
// locked while it is held.
#include "testing/testhost/hostmedia.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CTestHostStream
{
public:
	CTestHostStream(CTestHostVideo *pVideo, CTestHostAudio *pAudio, int nFramesPerSecond, double flSeconds);
	~CTestHostStream();
	CTestHostStream(const CTestHostStream &) = delete;
	CTestHostStream &operator=(const CTestHostStream &) = delete;

	// The stream's time starts now; starts the encoder's thread.
	void Start();
	// Sends the audio that is due and the frame the encoder has done, and asks for the next
	// frame when one is due; true when anything was sent.
	bool BTurn();
	// The stream's length has passed.
	bool BDone() const { return GetElapsedSeconds() >= m_flSeconds; }
	double GetElapsedSeconds() const;
	// Sends the rest of the audio up to the stream's length and stops the encoder's thread
	// (a frame it has not handed over is dropped).
	void Finish();

#ifdef PONTIS_TEST_HOOKS
	// Called on the encoder's thread before each frame is encoded. Set it before Start.
	void SetEncodeHookForTest(std::function<void()> fnHook) { m_fnEncodeHook = std::move(fnHook); }
#endif

private:
	// True when at least one packet went.
	bool SendDueAudio(double flNow);
	void StopEncoder();
	void EncoderThread();

	CTestHostVideo *m_pVideo;
	CTestHostAudio *m_pAudio;
	int m_nFramesPerSecond;
	double m_flSeconds;
	uint32_t m_unStart = 0;
	int m_nFramesAsked = 0; // driving thread
	std::function<void()> m_fnEncodeHook;

	std::mutex m_Lock;
	std::condition_variable m_Wake;
	bool m_bStop = false;      // under m_Lock
	bool m_bAsked = false;     // under m_Lock: the worker is to encode (or is encoding) a frame
	bool m_bReady = false;     // under m_Lock: m_Frame holds an encoded frame
	TestVideoFrame_t m_Frame;  // under m_Lock
	std::thread m_Encoder;
};
