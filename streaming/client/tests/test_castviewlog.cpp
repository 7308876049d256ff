// castview's SDL log hook: the log file and its rotation, forwarding to the session with
// the per-thread guard, and putting SDL's output function back.
#include "streaming/client/castviewlog.h"
#include "foundation/dbg.h"
#include "testing/fakedevice.h"
#include "testing/logcapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
// RecordingForwarder appends here and SetUp empties it, so a test sees just the lines that its own
// logging handed to the forwarder.
std::vector<std::string> s_Forwarded;

// Takes the place of the real send. The first argument is ignored, so a test can pass an address
// that is no session. The Msg call enters the hook again on the same thread while the first
// forward is still running; without the guard the two would call each other without end.
void RecordingForwarder(void *, int, const char *pszMessage)
{
	s_Forwarded.push_back(pszMessage);
	// The session logs while it forwards: written to the file, not forwarded again.
	Msg("forwarding %s", pszMessage);
}

class CastviewLog : public testing::Test
{
protected:
	// The reset makes the next logged line count as the first of a run, so rotation starts afresh
	// in this test. The folder is made under the fake root, not in the machine's own /tmp.
	void SetUp() override
	{
		ResetLogFileForTest();
		s_Forwarded.clear();
		SetLogForwarderForTest(RecordingForwarder);
		ASSERT_TRUE(m_Root.BMakeDir("/tmp"));
	}
	void TearDown() override
	{
		SetLogForwarderForTest(nullptr);
		ResetLogFileForTest();
	}
	// An unreadable file and an empty one both give an empty list. The final newline adds no
	// element: "previous run\n" gives one line.
	std::vector<std::string> Lines(const char *pszPath)
	{
		std::string content;
		std::vector<std::string> out;
		if (!m_Root.BReadFile(pszPath, &content))
			return out;
		std::istringstream in(content);
		for (std::string line; std::getline(in, line);)
			out.push_back(line);
		return out;
	}

	CFakeDeviceRoot m_Root;
};

// "one" pushes "previous run" into the .last file, over "older run". "two" must not rotate again,
// or .last would hold "one" and the log a single line.
TEST_F(CastviewLog, FirstLineRotatesTheLogAndLaterLinesAppend)
{
	ASSERT_TRUE(m_Root.BWriteFile("/tmp/castview.log", "previous run\n"));
	ASSERT_TRUE(m_Root.BWriteFile("/tmp/castview.log.last", "older run\n"));
	LogSpewToFile("one");
	LogSpewToFile("two");
	std::vector<std::string> lines = Lines("/tmp/castview.log");
	ASSERT_EQ(lines.size(), 2u);
	// "Thu Dec 17 07:08:21 2026 UTC - SDL: one"
	EXPECT_NE(lines[0].find(" UTC - SDL: one"), std::string::npos) << lines[0];
	// The time differs from run to run, so the line is compared by length with a sample stamp.
	EXPECT_EQ(lines[0].size(), std::string("Thu Dec 17 07:08:21 2026 UTC - SDL: one").size()) << lines[0];
	EXPECT_NE(lines[1].find(" UTC - SDL: two"), std::string::npos);
	EXPECT_EQ(Lines("/tmp/castview.log.last"), std::vector<std::string>{"previous run"});
}

// Rotation hangs on the first logged line, not on the reset, so a silent run keeps the older logs.
TEST_F(CastviewLog, RunThatLogsNothingLeavesBothFiles)
{
	ASSERT_TRUE(m_Root.BWriteFile("/tmp/castview.log", "previous run\n"));
	ASSERT_TRUE(m_Root.BWriteFile("/tmp/castview.log.last", "older run\n"));
	ResetLogFileForTest();
	EXPECT_EQ(Lines("/tmp/castview.log"), std::vector<std::string>{"previous run"});
	EXPECT_EQ(Lines("/tmp/castview.log.last"), std::vector<std::string>{"older run"});
}

TEST_F(CastviewLog, FailedOpenLosesTheLineAndNeverFollowsALink)
{
	ASSERT_TRUE(m_Root.BRemove("/tmp"));
	LogSpewToFile("lost"); // no folder: the line is lost, the next one tries again
	ASSERT_TRUE(m_Root.BMakeDir("/tmp"));
	ASSERT_TRUE(m_Root.BWriteFile("/target", "untouched\n"));
	ASSERT_EQ(symlink(m_Root.PathOf("/target").c_str(), m_Root.PathOf("/tmp/castview.log").c_str()), 0);
	LogSpewToFile("through the link");
	EXPECT_EQ(Lines("/target"), std::vector<std::string>{"untouched"});
	ASSERT_TRUE(m_Root.BRemove("/tmp/castview.log"));
	LogSpewToFile("appended");
	std::vector<std::string> lines = Lines("/tmp/castview.log");
	// One line: neither the lost text nor the one sent at the link is kept back and written later.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("SDL: appended"), std::string::npos);
}

TEST_F(CastviewLog, LogThatCannotBeOpenedIsSaidOnceOnStandardError)
{
	ASSERT_TRUE(m_Root.BRemove("/tmp"));
	{
		CStdoutCapture err(STDERR_FILENO);
		LogSpewToFile("one");
		LogSpewToFile("two");
		EXPECT_EQ(err.Count("could not be opened"), 1) << err.Text();
		EXPECT_EQ(err.Count(m_Root.PathOf("/tmp/castview.log")), 1) << err.Text();
	}
	// With the folder back the next line is written, so an earlier failure silences the report but
	// does not stop the logging.
	ASSERT_TRUE(m_Root.BMakeDir("/tmp"));
	LogSpewToFile("three");
	std::vector<std::string> lines = Lines("/tmp/castview.log");
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find("SDL: three"), std::string::npos);
}

TEST_F(CastviewLog, ForwardedOnceWrittenTwiceAndHandedOn)
{
	// Must be in place before the hook is installed, because the hook hands lines on to the output
	// function it found.
	CLogCapture capture;
	int nSession = 0;
	InstallLogHook(reinterpret_cast<CStreamClient *>(&nSession));
	Msg("hello");
	RemoveLogHook();
	Msg("after removal");

	EXPECT_EQ(s_Forwarded, std::vector<std::string>{"hello"});
	std::vector<std::string> lines = Lines("/tmp/castview.log");
	// The message comes first and the forwarder's own line second, so a line reaches the file
	// before it is forwarded.
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_NE(lines[0].find("SDL: hello"), std::string::npos);
	EXPECT_NE(lines[1].find("SDL: forwarding hello"), std::string::npos);
	// The earlier output function still saw every line, and has them alone after removal.
	EXPECT_EQ(capture.Count("hello"), 2);
	EXPECT_EQ(capture.Count("after removal"), 1);
}

TEST_F(CastviewLog, InstallingTwiceKeepsTheFirstPreviousFunction)
{
	CLogCapture capture;
	int nSession = 0;
	InstallLogHook(reinterpret_cast<CStreamClient *>(&nSession));
	// Were the current function saved again here, the hook would save itself as the previous one,
	// and removal would put the hook back.
	InstallLogHook(nullptr); // no session: file only
	Msg("once");
	RemoveLogHook();
	EXPECT_TRUE(s_Forwarded.empty());
	EXPECT_EQ(capture.Count("once"), 1);
	SDL_LogOutputFunction pfn = nullptr;
	void *pUser = nullptr;
	SDL_LogGetOutputFunction(&pfn, &pUser);
	EXPECT_NE(pfn, SpewOutputSDL);
}
} // namespace
