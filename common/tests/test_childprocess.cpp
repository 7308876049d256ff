/*
 * Runs shell commands through system_with_closed_file_descriptors and checks what the caller can
 * see of them: the wait status, the descriptors the shell inherits, signal handling around the
 * call and the environment. Commands that must report something write it to a file in a temporary
 * directory, which the test reads after the call returns.
 */
#include "common/childprocess.h"
#include "testing/fakedevice.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
class CTempDir
{
public:
	CTempDir() : m_path(MakeTempDir("childprocess")) { EXPECT_FALSE(m_path.empty()); }
	// A failed ASSERT returns from the test body, so cleanup sits here rather than at the end of
	// each test.
	~CTempDir() { RemoveTree(m_path); }
	std::string Path(const char *pszName) const { return m_path + "/" + pszName; }

private:
	std::string m_path;
};

std::string ReadFile(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

int g_nSigintSeen = 0;
void OnSigint(int)
{
	g_nSigintSeen++;
}
} // namespace

TEST(ChildProcess, ReturnsTheShellsWaitStatus)
{
	struct Case
	{
		const char *pszCommand;
		int nExitCode;
	} cases[] = {
		{"exit 0", 0},
		{"exit 3", 3},
		{"true", 0},
		{"false", 1},
		{"no_such_program_for_childprocess_test 2>/dev/null", 127},
	};
	for (const Case &c : cases)
	{
		const int nStatus = system_with_closed_file_descriptors(c.pszCommand);
		EXPECT_TRUE(WIFEXITED(nStatus)) << c.pszCommand;
		// A normal exit puts the code in bits 8 to 15 and leaves the low bits zero, so code 3
		// gives 3 << 8 = 768.
		EXPECT_EQ(nStatus, c.nExitCode << 8) << c.pszCommand;
	}
	EXPECT_EQ(system_with_closed_file_descriptors("exit 3"), 768);
}

TEST(ChildProcess, ChildInheritsOnlyStandardDescriptors)
{
	CTempDir dir;
	// One descriptor at the lowest free number and one far above, neither close-on-exec.
	const int fdLow = open("/dev/null", O_RDONLY);
	ASSERT_GE(fdLow, 3);
	const int fdHigh = fcntl(fdLow, F_DUPFD, 200);
	ASSERT_GE(fdHigh, 200);
	int fdsPipe[2];
	ASSERT_EQ(pipe(fdsPipe), 0);

	const std::string out = dir.Path("fds");
	// ls, a child of the shell, lists the shell's descriptor table.
	const std::string cmd = "exec >'" + out + "'; ls -1 /proc/$$/fd";
	// exec redirects the shell's own descriptor 1, so the output file adds no fourth entry to the
	// list.
	EXPECT_EQ(system_with_closed_file_descriptors(cmd.c_str()), 0);

	std::set<int> fds;
	std::istringstream lines(ReadFile(out));
	for (std::string line; std::getline(lines, line);)
		fds.insert(std::stoi(line));
	EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));

	// The caller's descriptors are untouched.
	EXPECT_NE(fcntl(fdLow, F_GETFD), -1);
	EXPECT_NE(fcntl(fdHigh, F_GETFD), -1);
	close(fdLow);
	close(fdHigh);
	close(fdsPipe[0]);
	close(fdsPipe[1]);
}

TEST(ChildProcess, SigintIgnoredDuringTheCallAndRestoredAfter)
{
	struct sigaction sa = {};
	sa.sa_handler = OnSigint;
	sigemptyset(&sa.sa_mask);
	struct sigaction saOld;
	ASSERT_EQ(sigaction(SIGINT, &sa, &saOld), 0);
	g_nSigintSeen = 0;

	// The shell signals its parent (us) while we wait for it.
	EXPECT_EQ(system_with_closed_file_descriptors("kill -INT $PPID; kill -QUIT $PPID; exit 4"), 4 << 8);
	// An ignored signal is discarded, not kept pending, so restoring the handler does not deliver
	// it late. SIGQUIT has to be ignored too, as its default action would end this process.
	EXPECT_EQ(g_nSigintSeen, 0);

	struct sigaction saNow;
	ASSERT_EQ(sigaction(SIGINT, nullptr, &saNow), 0);
	EXPECT_EQ(saNow.sa_handler, OnSigint);
	ASSERT_EQ(sigaction(SIGQUIT, nullptr, &saNow), 0);
	EXPECT_EQ(saNow.sa_handler, SIG_DFL);

	// With a null set the call only reads the mask; a SIGCHLD still blocked after the command
	// would show here.
	sigset_t setNow;
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &setNow), 0);
	EXPECT_FALSE(sigismember(&setNow, SIGCHLD));

	raise(SIGINT);
	EXPECT_EQ(g_nSigintSeen, 1);
	sigaction(SIGINT, &saOld, nullptr);
}

TEST(ChildProcess, CommandSeesCallersEnvironmentAndPath)
{
	CTempDir dir;
	const std::string out = dir.Path("env");
	setenv("CHILDPROCESS_TEST_VALUE", "seen", 1);
	const std::string cmd = "printf '%s' \"$CHILDPROCESS_TEST_VALUE\" > '" + out + "'";
	EXPECT_EQ(system_with_closed_file_descriptors(cmd.c_str()), 0);
	EXPECT_EQ(ReadFile(out), "seen");
	unsetenv("CHILDPROCESS_TEST_VALUE");
}
