/*
 * Prepares the environment and the log callback before a test creates a context, then frees that
 * context and checks for leaks afterwards. Log lines go from the library through a static callback
 * into a locked recorder, and tests read them as copies. The context is freed before the leak
 * check, because its objects count as open until then.
 */
#pragma once
// A fresh engine, a mkdtemp device root and a recorded log for each test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "media/video/PNVideo.h"
#include "media/video/PNVideoLog.h"
#include "platform/pe/pe_control.h"

struct SLogLine
{
	EPNVideoLog m_eLevel;
	std::string m_sText;
};

// Log lines arrive from the test's thread and from the engine's event thread.
class CLogRecorder
{
public:
	static void Record(void *pContext, EPNVideoLog eLevel, const char *pszMessage)
	{
		auto *pSelf = static_cast<CLogRecorder *>(pContext);
		std::lock_guard<std::mutex> lock(pSelf->m_Mutex);
		pSelf->m_Lines.push_back({ eLevel, pszMessage });
	}
	std::vector<SLogLine> Lines()
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		return m_Lines;
	}
	void Clear()
	{
		std::lock_guard<std::mutex> lock(m_Mutex);
		m_Lines.clear();
	}
	// Counts exact matches. Lines takes the lock itself, so holding the mutex here as well would
	// deadlock.
	int Count(const std::string &sText)
	{
		int n = 0;
		for (const SLogLine &line : Lines())
			n += line.m_sText == sText;
		return n;
	}

private:
	std::mutex m_Mutex;
	std::vector<SLogLine> m_Lines;
};

class CPNVideoTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The 0 keeps a driver already chosen in the environment.
		setenv("SDL_VIDEODRIVER", "dummy", 0);
		// A writable array, since mkdtemp replaces the X characters in place.
		char szRoot[] = "/tmp/pnvideo_test.XXXXXX";
		ASSERT_NE(mkdtemp(szRoot), nullptr);
		m_sRoot = szRoot;
		setenv("PONTIS_ROOT", szRoot, 1);
		PeControl_Reset();
		PNVideo_SetLogLevel(k_EPNVideoLogDebug);
		PNVideo_SetLogFunction(CLogRecorder::Record, &m_Log);
	}

	void TearDown() override
	{
		PNVideo_FreeContext(m_pContext);
		m_pContext = nullptr;
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0) << "engine objects left open";
		PeControl_Reset();
		pnvideo::ResetLog();
		unsetenv("PONTIS_ROOT");
		std::filesystem::remove_all(m_sRoot);
	}

	void WriteDisplayScale(const std::string &sText)
	{
		std::filesystem::create_directories(m_sRoot + "/mnt/config/system");
		std::ofstream(m_sRoot + "/mnt/config/system/display_scale.txt") << sText;
	}

	CPNVideoContext *CreateContext()
	{
		// Stored in the member so that TearDown frees it, even when an assertion ends the test
		// early.
		m_pContext = PNVideo_CreateContext();
		return m_pContext;
	}

	std::string m_sRoot;
	CLogRecorder m_Log;
	CPNVideoContext *m_pContext = nullptr;
};
