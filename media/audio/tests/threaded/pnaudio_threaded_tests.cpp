// Device events and capture callbacks on other threads while the caller plays and frees.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "media/audio/PNAudioContext.h"
#include "media/audio/PNAudioStream.h"
#include "media/audio/tests/fakeaudiosystem.h"
#include "platform/pe/pe_control.h"

using namespace pnaudio;

namespace {

// Lets device events and capture callbacks run on their own threads while the test's thread plays
// and frees streams. PlayFrame stands for the caller: its calls into the library are where pending
// device changes take effect. The callbacks' user object has a flag that is set once the free has
// returned, and a callback that still sees it set counts as late. Each test joins its event thread
// before it checks the final state.
class CAudioThreadTest : public CAudioTest
{
protected:
	void SetUp() override
	{
		CAudioTest::SetUp();
		WriteSetting("enable_microphone.txt", "1\n");
		m_pFake->SetCaptureThreads(true);
		m_pContext = PNAudio_CreateContext();
		ASSERT_NE(m_pContext, nullptr);
		m_pStream = PNAudio_CreateStream(m_pContext, 48000, 2, 1920, true);
		ASSERT_NE(m_pStream, nullptr);
	}

	void TearDown() override
	{
		// The pointer may be null here, when a test has already freed the context.
		PNAudio_FreeContext(m_pContext);
		CAudioTest::TearDown();
	}

	void PlayFrame()
	{
		// A null frame is skipped, as when the HDMI buffer is full, but the query below still runs
		// and gives the library its chance to switch.
		if (void *p = PNAudio_BeginFrame(m_pStream))
		{
			memset(p, 0, 1920);
			PNAudio_SubmitFrame(m_pStream);
		}
		PNAudio_GetQueuedAudioSamples(m_pStream);
	}

	CPNAudioContext *m_pContext = nullptr;
	CPNAudioStream *m_pStream = nullptr;
};

TEST_F(CAudioThreadTest, DeviceEventsFromAnotherThreadSwitchOnTheCallersThread)
{
	std::atomic<bool> bDone{ false };
	std::thread hotplug([&] {
		for (int i = 0; i < 60; ++i)
		{
			m_pFake->AddOutputDevice("Device " + std::to_string(i));
			std::this_thread::sleep_for(std::chrono::microseconds(300));
			// Only every third device is removed again, so the events mix removals with additions
			// that stay.
			if (i % 3 == 2)
				m_pFake->RemoveOutputDevice("Device " + std::to_string(i));
		}
		m_pFake->AddOutputDevice("Last");
		bDone = true;
	});
	while (!bDone)
		PlayFrame();
	hotplug.join();
	// The last event may have come after the loop's final call, so one more call is needed to act
	// on it before the names are compared.
	PlayFrame();
	EXPECT_EQ(m_pFake->OpenPlaybackName(), "Last");
	EXPECT_NE(m_pFake->OpenCapture(), 0u);
	PeControlBufferInfo info;
	ASSERT_EQ(PeControl_GetBufferInfo(m_pStream->GetInputBuffer(), &info), 0);
	EXPECT_EQ(info.uViolations, 0u);
}

// A user object of the input stream that notices use after it was let go.
struct CMicrophoneUser
{
	std::atomic<int> m_nData{ 0 };
	std::atomic<bool> m_bReleased{ false };
	std::atomic<int> m_nLateCalls{ 0 };

	static void Changed(void *, CPNAudioInputStream *, int, int) {}
	static void Data(void *pUser, CPNAudioInputStream *, const void *, int)
	{
		CMicrophoneUser *p = static_cast<CMicrophoneUser *>(pUser);
		std::this_thread::sleep_for(std::chrono::microseconds(50)); // widen the window
		// Still running once the stream was freed: the free did not wait for this call.
		if (p->m_bReleased)
			p->m_nLateCalls++;
		p->m_nData++;
	}
};

TEST_F(CAudioThreadTest, FreeingTheInputStreamWaitsForTheCaptureCallback)
{
	m_pFake->AddOutputDevice("Headset");
	PlayFrame();
	ASSERT_NE(m_pFake->OpenCapture(), 0u);
	int nLateCalls = 0;
	for (int i = 0; i < 40; ++i)
	{
		CMicrophoneUser *pUser = new CMicrophoneUser();
		CPNAudioInputStream *pInput =
		    PNAudio_CreateInputStream(m_pContext, CMicrophoneUser::Changed, CMicrophoneUser::Data, pUser);
		ASSERT_NE(pInput, nullptr);
		// Waits at least 0.2 seconds in total before giving up, so that the free below meets a
		// capture thread that is really delivering.
		for (int nWait = 0; nWait < 2000 && pUser->m_nData == 0; ++nWait)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		EXPECT_GT(pUser->m_nData, 0);
		// Free at varying points of the capture thread's cycle.
		std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 250));
		PNAudio_FreeStream(pInput);
		pUser->m_bReleased = true;
		// This outlasts the callback's own 50 microseconds, so a late call is normally counted
		// before the object is deleted.
		std::this_thread::sleep_for(std::chrono::microseconds(500));
		nLateCalls += pUser->m_nLateCalls;
		delete pUser;
	}
	EXPECT_EQ(nLateCalls, 0);
}

TEST_F(CAudioThreadTest, DeviceRemovedWhileCaptureRunsAndStreamsAreFreed)
{
	CMicrophoneUser user;
	CPNAudioInputStream *pInput =
	    PNAudio_CreateInputStream(m_pContext, CMicrophoneUser::Changed, CMicrophoneUser::Data, &user);
	std::thread hotplug([&] {
		for (int i = 0; i < 30; ++i)
		{
			m_pFake->AddOutputDevice("Headset");
			std::this_thread::sleep_for(std::chrono::microseconds(500));
			m_pFake->RemoveOutputDevice("Headset");
		}
	});
	// 200 frames stay below the 256 that the HDMI buffer holds, so it cannot fill even if no
	// device takes a frame.
	for (int i = 0; i < 200; ++i)
		PlayFrame();
	hotplug.join();
	PNAudio_FreeStream(pInput);
	// Set only after the free returned, since callbacks up to that point are legitimate.
	user.m_bReleased = true;
	PNAudio_FreeContext(m_pContext);
	m_pContext = nullptr;
	EXPECT_EQ(user.m_nLateCalls, 0);
	EXPECT_EQ(m_pFake->OpenCapture(), 0u);
	EXPECT_EQ(m_pFake->OpenPlayback(), 0u);
}

} // namespace
