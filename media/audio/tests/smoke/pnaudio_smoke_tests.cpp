// The shared library with real SDL audio on ALSA, whose default device is ALSA's null device
// (set up in a private HOME), so that nothing reaches a sound card.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <ftw.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/audio/PNAudio.h"
#include "platform/pe/pe_control.h"

namespace {

// Plays one second of sound through SDL's ALSA driver, waits for microphone data and checks that
// no frame went to the HDMI buffer. The fixture builds two temporary directories, one for the
// settings and one as HOME, and sets the environment before a context exists. Log lines and
// capture calls may come from other threads, so the log collector locks and the microphone
// counters are atomic. The test polls these with a time limit, because SDL works at its own pace.
// At the end the directories are deleted entry by entry.
int RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
	return remove(pszPath);
}

std::string MakeTempDir()
{
	// mkdtemp writes the final name into this array, so it cannot be a string literal. A failure
	// gives an empty string, which SetUp rejects and TearDown skips.
	char szTemplate[] = "/tmp/pnaudio_smoke_XXXXXX";
	return mkdtemp(szTemplate) ? szTemplate : "";
}

struct CLog
{
	std::mutex m_Lock;
	std::vector<std::string> m_Lines;

	static void Collect(void *pContext, EPNAudioLog, const char *pszText)
	{
		CLog *p = static_cast<CLog *>(pContext);
		std::lock_guard<std::mutex> lock(p->m_Lock);
		// The text is copied because the log formats each message in a stack buffer that ends with
		// the call.
		p->m_Lines.push_back(pszText);
	}
	bool BHas(const std::string &sText)
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		for (const std::string &s : m_Lines)
		{
			if (s.find(sText) != std::string::npos)
				return true;
		}
		return false;
	}
	std::string All()
	{
		std::lock_guard<std::mutex> lock(m_Lock);
		std::string s;
		for (const std::string &line : m_Lines)
			s += line;
		return s;
	}
};

struct CMicrophone
{
	std::atomic<int> m_nCalls{ 0 };
	std::atomic<int> m_nBytes{ 0 };
	// -1 means that no change was reported yet, which keeps it apart from a report of 0 channels.
	std::atomic<int> m_nChannels{ -1 };
	std::atomic<int> m_nFrequency{ -1 };

	static void Changed(void *pUser, CPNAudioInputStream *, int nChannels, int nFrequency)
	{
		CMicrophone *p = static_cast<CMicrophone *>(pUser);
		p->m_nChannels = nChannels;
		p->m_nFrequency = nFrequency;
	}
	static void Data(void *pUser, CPNAudioInputStream *, const void *, int nBytes)
	{
		CMicrophone *p = static_cast<CMicrophone *>(pUser);
		p->m_nCalls++;
		p->m_nBytes += nBytes;
	}
};

// The condition is tested before the deadline, so it runs at least once even with a limit of 0.
template <typename F>
bool BWaitFor(F condition, int nMilliseconds)
{
	auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
	while (!condition())
	{
		if (std::chrono::steady_clock::now() > tEnd)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

class CAudioSmokeTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		m_sRoot = MakeTempDir();
		m_sHome = MakeTempDir();
		ASSERT_FALSE(m_sRoot.empty());
		ASSERT_FALSE(m_sHome.empty());
		std::string sDir = m_sRoot;
		for (const char *pszPart : { "/mnt", "/config", "/system" })
		{
			// mkdir makes one level at a time, so the path grows from /mnt to /mnt/config to
			// /mnt/config/system.
			sDir += pszPart;
			mkdir(sDir.c_str(), 0700);
		}
		std::ofstream(sDir + "/enable_microphone.txt") << "1\n";
		std::ofstream(sDir + "/audio_driver.txt") << "automatic\n";
		// The hint makes ALSA list the null device, so that SDL offers it as a device.
		std::ofstream(m_sHome + "/.asoundrc") << "pcm.!default {\n"
		                                         "  type null\n"
		                                         "  hint { show on description \"Null output\" }\n"
		                                         "}\n";
		setenv("PONTIS_ROOT", m_sRoot.c_str(), 1);
		setenv("HOME", m_sHome.c_str(), 1);
		setenv("SDL_AUDIODRIVER", "alsa", 1);
		PeControl_Reset();
		PNAudio_SetLogFunction(CLog::Collect, &m_Log);
	}

	void TearDown() override
	{
		// The callback is removed first because its context, m_Log, dies with the fixture.
		PNAudio_SetLogFunction(nullptr, nullptr);
		PeControl_Reset();
		unsetenv("PONTIS_ROOT");
		for (const std::string &sDir : { m_sRoot, m_sHome })
		{
			if (!sDir.empty())
				nftw(sDir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
		}
	}

	std::string m_sRoot, m_sHome;
	CLog m_Log;
};

TEST_F(CAudioSmokeTest, OneSecondPlaysThroughSdlAndTheMicrophoneDelivers)
{
	CPNAudioContext *pContext = PNAudio_CreateContext();
	ASSERT_NE(pContext, nullptr);
	CMicrophone microphone;
	CPNAudioInputStream *pInput =
	    PNAudio_CreateInputStream(pContext, CMicrophone::Changed, CMicrophone::Data, &microphone);
	ASSERT_NE(pInput, nullptr);
	// No device is open yet, so creation itself reports 0 channels.
	EXPECT_EQ(microphone.m_nChannels, 0);
	CPNAudioStream *pStream = PNAudio_CreateStream(pContext, 48000, 2, 1920, true);
	ASSERT_NE(pStream, nullptr);

	if (m_Log.BHas("SDL_AudioInit(alsa) failed") || m_Log.BHas("Couldn't initialize SDL audio"))
	{
		// The log is copied before the context is freed, so the skip message shows the start and
		// not the shutdown.
		std::string sLog = m_Log.All();
		PNAudio_FreeContext(pContext);
		GTEST_SKIP() << "SDL's ALSA driver cannot start on this machine:\n" << sLog;
	}
	// SDL reports the null device while its audio starts; the library opens it at its next call.
	bool bOpened = BWaitFor(
	    [&] {
		    // The query is part of the condition for its side effect: without a call into the
		    // library the device would never be opened.
		    PNAudio_GetQueuedAudioSamples(pStream);
		    return m_Log.BHas("opening audio device");
	    },
	    3000);
	if (!bOpened)
	{
		std::string sLog = m_Log.All();
		PNAudio_FreeContext(pContext);
		GTEST_SKIP() << "SDL's ALSA driver lists no device on this machine:\n" << sLog;
	}
	ASSERT_FALSE(m_Log.BHas("Could not open audio device")) << m_Log.All();

	uint32_t hBuffer = 0;
	// Two buffers exist, the input buffer and its side buffer, but only the first handle is
	// stored.
	ASSERT_EQ(PeControl_ListObjects(k_EPeObjectBuffer, &hBuffer, 1), 2);

	// One second: 100 frames of 480 two-channel samples, a 440 Hz tone.
	void *pFirst = nullptr;
	for (int nFrame = 0; nFrame < 100; ++nFrame)
	{
		int16_t *p = static_cast<int16_t *>(PNAudio_BeginFrame(pStream));
		ASSERT_NE(p, nullptr) << nFrame;
		if (!pFirst)
			pFirst = p;
		EXPECT_EQ(p, pFirst) << "the SDL path reuses the frame memory";
		for (int i = 0; i < 480; ++i)
		{
			// 48000 / 440 is about 109 samples per period. The phase counts across frames, so the
			// square wave has no jump at a frame's edge.
			int nPhase = (nFrame * 480 + i) % 109;
			p[2 * i] = p[2 * i + 1] = (int16_t)(nPhase < 55 ? 3000 : -3000);
		}
		PNAudio_SubmitFrame(pStream);
	}
	EXPECT_EQ(PeControl_GetCommitCount(hBuffer), 0) << "nothing went to HDMI";
	// The 48000 queued samples need about one second, so the limit leaves ample room for a slow
	// machine.
	EXPECT_TRUE(BWaitFor([&] { return PNAudio_GetQueuedAudioSamples(pStream) == 0; }, 5000))
	    << "SDL did not play the queued second";

	EXPECT_TRUE(BWaitFor([&] { return microphone.m_nCalls >= 3; }, 3000)) << m_Log.All();
	EXPECT_EQ(microphone.m_nChannels, 1);
	EXPECT_GT(microphone.m_nFrequency, 0);
	EXPECT_GT(microphone.m_nBytes, 0);

	PNAudio_FreeStream(pInput);
	// The count is taken after the free returned; a callback that arrives in the following 50 ms
	// would raise it.
	int nCallsAfterFree = microphone.m_nCalls;
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(microphone.m_nCalls, nCallsAfterFree) << "no capture callback after the stream is freed";
	PNAudio_FreeStream(pStream);
	PNAudio_FreeContext(pContext);
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
}

} // namespace
