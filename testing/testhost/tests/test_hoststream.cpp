// The test host's media schedule on the test clock: audio leaves as its time comes, however
// long the turns of the host's loop take and while a video frame is still being encoded,
// and a stream of S seconds carries S seconds of audio.
#include "testing/testhost/hoststream.h"

#include "streaming/common/streamclock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace
{
// Host, raw media (nothing to encode but the picture) and the schedule; no client, so
// the packets go nowhere but are counted.
struct CStreamUnderTest
{
	explicit CStreamUnderTest(double flSeconds)
	    : m_Video(&m_Host, VideoOptions()), m_Audio(&m_Host, AudioOptions()), m_Stream(&m_Video, &m_Audio, 60, flSeconds)
	{
	}
	static TestVideoOptions_t VideoOptions()
	{
		TestVideoOptions_t options;
		options.m_eCodec = k_EStreamVideoCodecRaw;
		options.m_nWidth = 16;
		options.m_nHeight = 16;
		return options;
	}
	static TestAudioOptions_t AudioOptions()
	{
		TestAudioOptions_t options;
		options.m_eCodec = k_EStreamAudioCodecRaw;
		return options;
	}

	CTestHost m_Host{TestHostScript_t()};
	CTestHostVideo m_Video;
	CTestHostAudio m_Audio;
	CTestHostStream m_Stream;
};

TEST(HostStream, AudioKeepsToTheClockWhateverTheTurnsTake)
{
	struct
	{
		uint32_t m_unTurnMS; // stream time between two turns of the host's loop
		int m_nSeconds;
	} cases[] = {{1, 3}, {37, 5}, {250, 10}};
	for (const auto &c : cases)
	{
		CScopedFakeStreamTimestamp clock(0xFFFF0000u); // the 65536 s wrap falls inside
		CStreamUnderTest run(c.m_nSeconds);
		run.m_Stream.Start();
		double flWorstLag = -std::numeric_limits<double>::infinity();
		while (!run.m_Stream.BDone())
		{
			run.m_Stream.BTurn();
			flWorstLag = std::max(flWorstLag, run.m_Stream.GetElapsedSeconds() - run.m_Audio.GetSecondsSent());
			clock.AdvanceMS(c.m_unTurnMS);
		}
		run.m_Stream.Finish();
		// After a turn no packet whose start time has come is left.
		EXPECT_LT(flWorstLag, 0.0) << c.m_unTurnMS << " ms turns";
		EXPECT_EQ(run.m_Audio.GetPacketsSent(), 100 * c.m_nSeconds) << c.m_unTurnMS << " ms turns";
	}
}

TEST(HostStream, AudioGoesOnWhileAFrameIsBeingEncoded)
{
	CScopedFakeStreamTimestamp clock(1000);
	std::mutex lock;
	std::condition_variable released;
	bool bReleased = false;
	CStreamUnderTest run(10.0); // its encoder's thread ends before the hook's state goes
	run.m_Stream.SetEncodeHookForTest([&] {
		std::unique_lock<std::mutex> guard(lock);
		released.wait(guard, [&] { return bReleased; });
	});
	run.m_Stream.Start();
	for (int i = 0; i <= 20; ++i)
	{
		run.m_Stream.BTurn(); // the first asks for frame 0, which the encoder holds
		clock.AdvanceMS(10);
	}
	run.m_Stream.BTurn();
	EXPECT_EQ(run.m_Video.GetFramesSent(), 0);
	EXPECT_GE(run.m_Audio.GetPacketsSent(), 21);
	EXPECT_GT(run.m_Audio.GetSecondsSent(), run.m_Stream.GetElapsedSeconds());

	{
		std::lock_guard<std::mutex> guard(lock);
		bReleased = true;
	}
	released.notify_all();
	// The frame leaves on a turn after the encoder is done; the bound only ends a broken run.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (run.m_Video.GetFramesSent() == 0 && std::chrono::steady_clock::now() < deadline)
	{
		run.m_Stream.BTurn();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_GE(run.m_Video.GetFramesSent(), 1);
	run.m_Stream.Finish();
	EXPECT_EQ(run.m_Audio.GetPacketsSent(), 1000);
}
} // namespace
