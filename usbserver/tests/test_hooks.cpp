/*
 * Runs hook commands and checks which command was chosen, what arguments it received and how its
 * exit status was mapped. Several tests load settings that name a small recorder script, trigger a
 * hook through the DeviceManager calls and read the script's output file back as argument lists.
 * Others call Hooks_substitute, Hooks_runShell or Usbfs_runHookCommand directly, with no
 * configuration loaded. The configuration is shared state, so the loops that load one per case
 * stop it before the next load.
 */
#include "usbserver/config.h"
#include "usbserver/hooks.h"

#include "usbserver/tests/kmusbtest.h"

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kmusbtest::LogLines;
using kmusbtest::ReadFile;
using kmusbtest::TempDir;

namespace
{
// glibc's posix_spawn reports a failed exec as its own error; a vfork emulated as a
// plain fork cannot carry it back, and the child just exits 127.
bool SpawnReportsExecFailure()
{
	char name[] = "pontis-no-such-program";
	char *argv[] = {name, nullptr};
	pid_t pid = -1;
	if (posix_spawn(&pid, "/nonexistent/pontis-no-such-program", nullptr, nullptr, argv, environ) != 0)
		return true;
	// Reaps the child that did start, so that it does not stay behind as a zombie.
	waitpid(pid, nullptr, 0);
	return false;
}

class KmusbHooksTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// Records its arguments, each ended by a NUL byte, one run per line.
		m_dir.Write("record", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"$0.out\"\necho >> \"$0.out\"\n");
		// The settings name the script itself as the command, so the shell can start it only with
		// the execute bit set.
		chmod(m_dir.File("record").c_str(), 0755);
	}
	// A failed load ends only this helper, because ASSERT_TRUE returns from the function it stands
	// in; the calling test still runs on.
	void Load(const std::string &content)
	{
		m_dir.Write("config.ini", content);
		ASSERT_TRUE(Config_load(m_dir.File("config.ini").c_str(), true));
	}
	// Runs as well after tests that loaded nothing or have already stopped the configuration, so
	// the stop must cope with both.
	void TearDown() override { Config_stopAndSave(); }

	std::string Recorder() const { return m_dir.File("record"); }
	// The runs of the recorder, each a list of its arguments.
	std::vector<std::vector<std::string>> Runs() const
	{
		std::vector<std::vector<std::string>> runs;
		std::string text = ReadFile(m_dir.File("record.out"));
		std::vector<std::string> run;
		size_t start = 0;
		// A newline ends a run only directly after a NUL, where start equals i; within an argument
		// it is kept as text. The bytes a NUL bc NUL newline give the run {a, bc}. An argument
		// that begins with a newline would be mistaken for the end of a run.
		for (size_t i = 0; i < text.size(); ++i)
		{
			if (text[i] == '\0')
			{
				run.push_back(text.substr(start, i - start));
				start = i + 1;
			}
			else if (text[i] == '\n' && start == i)
			{
				runs.push_back(run);
				run.clear();
				start = i + 1;
			}
		}
		return runs;
	}

	TempDir m_dir;
};

TEST_F(KmusbHooksTest, HostileValuesReachTheCommandAsSingleArguments)
{
	std::string pwned = m_dir.File("pwned");
	Load("onChangeNickname=" + Recorder() + " $NICKNAME$ $NEW_NICKNAME$ $DEVPATH$\n");
	// Each pair tries another way out of quoting: closing quotes, command substitution, separators
	// and redirection. The last two rows check that a value that looks like a variable stays as it
	// is, that an empty value still counts as an argument and that spaces survive.
	const std::vector<std::pair<std::string, std::string>> values = {
		{"x\"; touch " + pwned + "; \"", "a'; touch " + pwned + "; '"},
		{"$(touch " + pwned + ")", "`touch " + pwned + "`"},
		{"it's my; pad |& > " + pwned, "'\\''"},
		{"$NEW_NICKNAME$", "$DEVPATH$ $ADDRESS$"},
		{"", " spaced  out "},
	};
	for (const auto &value : values)
	{
		HookVariable variables[2] = {{"$NICKNAME$", value.first.c_str()}, {"$NEW_NICKNAME$", value.second.c_str()}};
		// A start value the command cannot return here, so the 0 checked below must have been
		// written by the call.
		int status = 99;
		EXPECT_EQ(DeviceManager_runHook("onChangeNickname", 0x046d, 0xc52b, "/sys/dev ice;id", 4, nullptr,
					  variables, 2, &status),
			HOOK_RAN);
		EXPECT_EQ(status, 0);
	}
	auto runs = Runs();
	ASSERT_EQ(runs.size(), values.size());
	for (size_t i = 0; i < values.size(); ++i)
	{
		EXPECT_EQ(runs[i], (std::vector<std::string>{values[i].first, values[i].second, "/sys/dev ice;id"}));
	}
	EXPECT_NE(access(pwned.c_str(), F_OK), 0) << "a substituted value ran as a command";
}

// The recorder must see the whole name as one argument. The rename runs the hook but does not
// store the name, so ServerName still reads "box" afterwards.
TEST_F(KmusbHooksTest, HostileServerNameIsOneArgumentAndTheServerLeavesItsName)
{
	std::string pwned = m_dir.File("pwned");
	Load("ServerName=box\nOnServerRename=" + Recorder() + " $NEW_NAME$\n");
	std::string name = "den'; touch " + pwned + " #$(id)";
	EXPECT_TRUE(DeviceManager_runServerRename(name.c_str()));
	EXPECT_EQ(Runs(), (std::vector<std::vector<std::string>>{{name}}));
	EXPECT_NE(access(pwned.c_str(), F_OK), 0);
	char *stored = Config_getString("ServerName", nullptr, false);
	EXPECT_STREQ(stored, "box");
	free(stored);
}

// The value of $A$ is "$B$" and must come out as quoted text, not be replaced again. A single
// quote inside a value closes the quoting, adds an escaped quote and opens it again. An empty
// value becomes '', while the unknown $D$ and the lone $ stay as they are.
TEST_F(KmusbHooksTest, SubstitutionIsOnePassAndQuotesEveryValue)
{
	HookVariable variables[3] = {{"$A$", "$B$"}, {"$B$", "it's"}, {"$C$", ""}};
	EXPECT_EQ(Hooks_substitute("x $A$$B$ $C$ $D$ $", variables, 3), "x '$B$''it'\\''s' '' $D$ $");
}

// A product key beats a vendor key, which beats the plain key. A built-in default takes its own
// place in that order: for 05ac:1234 it beats onBind but loses to onBind.05ac, while for 05ac:1293
// only the product key gets ahead of it. onReset has no default for 05ac, so the plain key runs.
TEST_F(KmusbHooksTest, LookupOrderPicksTheMostSpecificKeyAndTheBuiltInDefaults)
{
	struct Case
	{
		const char *keys; // settings that exist, space separated
		const char *hook;
		uint16_t vendorId;
		uint16_t productId;
		const char *ran; // the key whose command ran, or "" when none
		int result;
	} cases[] = {
		{"onBind", "onBind", 0x046d, 0xc52b, "onBind", HOOK_RAN},
		{"onBind onBind.046d", "onBind", 0x046d, 0xc52b, "onBind.046d", HOOK_RAN},
		{"onBind onBind.046d", "onBind", 0x1234, 0x0001, "onBind", HOOK_RAN},
		{"onBind onBind.046d onBind.046d.c52b", "onBind", 0x046d, 0xc52b, "onBind.046d.c52b", HOOK_RAN},
		{"onBind.046d.c52b", "onBind", 0x046d, 0xc52c, "", HOOK_NONE},
		{"onUnbind", "onBind", 0x046d, 0xc52b, "", HOOK_NONE},
		// Built-in defaults are carried out by the server (no managed device here: they fail).
		{"onBind", "onBind", 0x05ac, 0x1234, "", HOOK_FAILED},
		{"onBind.05ac", "onBind", 0x05ac, 0x1234, "onBind.05ac", HOOK_RAN},
		{"onBind.05ac.1234", "onBind", 0x05ac, 0x1234, "onBind.05ac.1234", HOOK_RAN},
		{"onBind.05ac", "onBind", 0x05ac, 0x1293, "", HOOK_FAILED},
		{"onBind.05ac.1293", "onBind", 0x05ac, 0x1293, "onBind.05ac.1293", HOOK_RAN},
		{"onEnumeration.04e8", "onEnumeration", 0x04e8, 0x6877, "", HOOK_FAILED},
		{"onEnumeration.04e8", "onEnumeration", 0x04e8, 0x6878, "onEnumeration.04e8", HOOK_RAN},
		// The port power cycle counts as run even without a device to cycle.
		{"onUnbind onUnbind.088e", "onUnbind", 0x088e, 0x0001, "", HOOK_RAN},
		{"onUnbind.088e.0001", "onUnbind", 0x088e, 0x0001, "onUnbind.088e.0001", HOOK_RAN},
		{"onReset", "onReset", 0x05ac, 0x1234, "onReset", HOOK_RAN},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(std::string(c.keys) + " / " + c.hook);
		// The recorder appends, so runs left from the case before would be counted again.
		unlink(m_dir.File("record.out").c_str());
		std::string config;
		std::stringstream keys(c.keys);
		// Each key's command passes the key's own name to the recorder, so the one recorded
		// argument tells which setting was picked.
		for (std::string key; keys >> key;)
			config += key + "=" + Recorder() + " " + key + "\n";
		Load(config);
		EXPECT_EQ(DeviceManager_runHook(c.hook, c.vendorId, c.productId, "/sys/x", 9, nullptr, nullptr, 0), c.result);
		auto runs = Runs();
		if (*c.ran)
			EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{c.ran}}));
		else
			EXPECT_TRUE(runs.empty());
		Config_stopAndSave();
	}
}

// A status of 99 in the table means the call left the caller's variable alone, as it does for
// every result but HOOK_RAN. A shell killed by a signal still counts as run, with status -1. The
// bConfigurationValue commands fail without reporting any exit status.
TEST_F(KmusbHooksTest, ExitStatusSignalsAndTheContinueMarker)
{
	struct Case
	{
		const char *command;
		int result;
		int status;
	} cases[] = {
		{"exit 0", HOOK_RAN, 0},
		{"exit 7", HOOK_RAN, 7},
		{"kill -9 $$", HOOK_RAN, -1},
		{"exit 7 #continue", HOOK_CONTINUE, 99},
		{"printf '3' > $DEVPATH$/bConfigurationValue", HOOK_FAILED, 99},
		{"cat $DEVPATH$/bNumConfigurations > $DEVPATH$/bConfigurationValue", HOOK_FAILED, 99},
	};
	LogLines log;
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.command);
		int status = 99;
		EXPECT_EQ(Usbfs_runHookCommand(c.command, "onReset", "/sys/x", 3, 1, 2, nullptr, nullptr, 0, &status),
			c.result);
		EXPECT_EQ(status, c.status);
	}
	EXPECT_TRUE(log.Contains("Executed \"exit 7 #continue\" for onReset, continuing"));
	EXPECT_TRUE(log.Contains("unhandled signal 0:9 running hook"));
	EXPECT_TRUE(log.Contains("Failed to remap set config parse (cat/echo 'printf')"));

	// A command the system refuses to start (over the argument size limit).
	if (!SpawnReportsExecFailure())
		GTEST_SKIP() << "the refused start is left out: posix_spawn here does "
						"not report a failed exec (user-mode emulation runs its vfork as a fork)";
	// Linux limits a single argument to 131072 bytes with 4 KiB pages, and the whole command is
	// one argument to the shell, so 200000 characters make the exec fail.
	std::string huge = "true " + std::string(200000, 'x');
	EXPECT_EQ(Usbfs_runHookCommand(huge.c_str(), "onReset", "/sys/x", 3, 1, 2, nullptr, nullptr, 0, nullptr),
		HOOK_FAILED);
	EXPECT_EQ(log.LevelOf("executing hook"), KMUSB_LOG_ERR);
}

TEST_F(KmusbHooksTest, ChildrenInheritNoDescriptors)
{
	// Open without CLOEXEC on purpose: the spawn must still keep it from the child.
	int fd = open(m_dir.File("config.ini").c_str(), O_RDONLY | O_CREAT, 0600);
	// Numbers 0 to 2 are the standard streams, which a child may rightly have open, so the check
	// would mean nothing for them.
	ASSERT_GE(fd, 3);
	int status = 0;
	std::string command = "test -e /proc/self/fd/" + std::to_string(fd);
	// The status here is the raw wait status, which needs the W macros, unlike the decoded one
	// from the hook calls. An exit of 1 from test means the descriptor does not exist in the
	// child.
	ASSERT_TRUE(Hooks_runShell(command.c_str(), &status));
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 1);
	close(fd);
}

// Authorization maps exits 0, 1 and 2 to 2, 1 and 3, so the numbers are not passed through. Kick
// and ignore say yes only on exit 1. Any other exit tried here, or a death by signal, gives 0 for
// all three.
TEST_F(KmusbHooksTest, DecisionHooksMapTheirExitStatus)
{
	struct Case
	{
		const char *command;
		int authorization;
		int kick;
		int ignore;
	} cases[] = {
		{"exit 0", 2, 0, 0},
		{"exit 1", 1, 1, 1},
		{"exit 2", 3, 0, 0},
		{"exit 5", 0, 0, 0},
		{"kill -9 $$", 0, 0, 0},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.command);
		std::string line = std::string(c.command) + "\n";
		Load("ClientAuthorization=" + line + "OnDeviceKick=" + line + "OnDeviceIgnore=" + line);
		EXPECT_EQ(DeviceManager_runClientAuthorization(5, 77), c.authorization);
		EXPECT_EQ(DeviceManager_runDeviceKick(123, 77), c.kick);
		EXPECT_EQ(DeviceManager_runDeviceIgnore(77, 0x046d, 0xc52b), c.ignore);
		Config_stopAndSave();
	}
	// With no hook set, authorization gives the same 0 as an unmapped exit status, and the rename
	// reports that nothing ran.
	Load("");
	EXPECT_EQ(DeviceManager_runClientAuthorization(5, 77), 0);
	EXPECT_FALSE(DeviceManager_runServerRename("x"));
}

// The ids arrive as four lower-case hex digits without a prefix. $CLIENT_ID$ has no value here but
// still arrives as an empty argument, so the argument positions do not shift.
TEST_F(KmusbHooksTest, IgnoreHookGetsTheRequestIds)
{
	Load("OnDeviceIgnore=" + Recorder() + " $VENDOR_ID$ $PRODUCT_ID$ $CLIENT_ID$\n");
	EXPECT_EQ(DeviceManager_runDeviceIgnore(77, 0x046d, 0xc52b), 0);
	EXPECT_EQ(Runs(), (std::vector<std::vector<std::string>>{{"046d", "c52b", ""}}));
}
} // namespace
