/*
 * Checks the configuration store through real files in a temporary folder: text is loaded, read or
 * changed through the Config_ calls, saved, and compared byte for byte. The calls take no handle,
 * so the store is shared by the whole process and every test ends with Config_stopAndSave. Tests
 * that look at the final file call it themselves first, and the fixture's TearDown then calls it
 * again. Log lines are captured where a refusal or a fallback must also be reported.
 */
#include "usbserver/config.h"

#include "usbserver/tests/kmusbtest.h"

#include <cstring>
#include <sys/stat.h>

using kmusbtest::LogLines;
using kmusbtest::ReadFile;
using kmusbtest::TempDir;

namespace
{
class KmusbConfigTest : public ::testing::Test
{
protected:
	void Load(const std::string &content)
	{
		m_dir.Write("config.ini", content);
		ASSERT_TRUE(Config_load(m_dir.File("config.ini").c_str(), true));
	}
	void TearDown() override { Config_stopAndSave(); }

	std::string Get(const char *key, const char *def = nullptr, bool expand = false)
	{
		char *value = Config_getString(key, def, expand);
		std::string text = value ? value : "<none>";
		free(value);
		return text;
	}

	TempDir m_dir;
};

TEST_F(KmusbConfigTest, ParsesLinesAsTheFileWritesThem)
{
	// The zero byte needs the explicit length 12, which counts everything from the 'z' to the line
	// break. Without it the string would end at "zero=1" and the next record would run into the
	// same line.
	Load("# comment\nPort=1\nport=2\ntabbed=abc\tdef\na=b=c\nnoequals\n key = spaced \ncr=x\r\nempty=\n" +
		 std::string("zero=1\0tail\n", 12) + "afterzero=2\n");
	struct
	{
		const char *key;
		const char *value;
	} cases[] = {
		{"PORT", "1"},             // first record wins, any letter case
		{"tabbed", "abc"},         // cut at the tab
		{"a", "b=c"},              // only the first '=' splits
		{" key ", " spaced "},     // blanks kept on both sides
		{"cr", "x"},               // cut at the carriage return
		{"empty", ""},
		{"zero", "1"},             // a zero byte ends the text, not the line
		{"afterzero", "2"},
		{"noequals", "<none>"},
		{"# comment", "<none>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(Get(c.key), c.value) << c.key;
	EXPECT_EQ(Get("missing", "dflt"), "dflt");
}

// Both spellings of the key are dropped and one new record goes to the end, in the spelling given
// to Config_set. So Port=1, other=x, port=2 becomes other=x, port=3.
TEST_F(KmusbConfigTest, SetReplacesEveryRecordOfTheKeyAndSaveDropsComments)
{
	Load("# comment\nPort=1\nother=x\nport=2\n");
	ASSERT_TRUE(Config_set("port", "3"));
	EXPECT_EQ(Get("Port"), "3");
	Config_stopAndSave();
	EXPECT_EQ(ReadFile(m_dir.File("config.ini")), "other=x\nport=3\n");
	struct stat st;
	ASSERT_EQ(stat(m_dir.File("config.ini").c_str(), &st), 0);
	// The saved file may be read and written by its owner alone.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_FALSE(kmusbtest::ReadFile(m_dir.File("config.ini.tmp")).size());
}

// The stop follows the change at once, so it must write what the save thread has not got round to.
// Removing an unknown key in between changes nothing.
TEST_F(KmusbConfigTest, ChangeFollowedByStopIsSavedEvenWithTheSaverRunning)
{
	Load("");
	Config_startSaveThread();
	ASSERT_TRUE(Config_set("ServerName", "Den"));
	Config_remove("nothing");
	Config_stopAndSave();
	EXPECT_EQ(ReadFile(m_dir.File("config.ini")), "ServerName=Den\n");
}

TEST_F(KmusbConfigTest, SaverWritesWithinItsPeriod)
{
	Load("");
	Config_startSaveThread();
	ASSERT_TRUE(Config_set("k", "v"));
	// No stop is called before this check, so the content can only come from the save thread, and
	// the test has to poll for it.
	EXPECT_TRUE(kmusbtest::WaitUntil([&] { return ReadFile(m_dir.File("config.ini")) == "k=v\n"; }));
}

TEST_F(KmusbConfigTest, RemoveAndUpdateList)
{
	Load("List=a\nlist=b\nkeep=1\n");
	// The callback edits the value in place: "b" with ",c" appended gives "b,c". The two records
	// List and list collapse into one, saved under the spelling LIST used in this call.
	ASSERT_TRUE(Config_updateList(
		"LIST", [](char *value, void *arg) { strcat(value, static_cast<const char *>(arg)); }, (void *)",c"));
	EXPECT_EQ(Get("list"), "b,c"); // the last removed record supplies the value
	Config_remove("KEEP");
	EXPECT_EQ(Get("keep"), "<none>");
	// An edit that would plant a line break is undone.
	EXPECT_FALSE(Config_updateList(
		"LIST", [](char *value, void *) { strcat(value, "\nonBind=x"); }, nullptr));
	EXPECT_EQ(Get("list"), "b,c");
	Config_stopAndSave();
	EXPECT_EQ(ReadFile(m_dir.File("config.ini")), "LIST=b,c\n");
}

TEST_F(KmusbConfigTest, HostileKeysAndValuesAreRefused)
{
	Load("");
	LogLines lines;
	// A text exactly as long as the size constant is already too long.
	std::string longValue(CONFIG_VALUE_SIZE, 'x');
	std::string longKey(CONFIG_KEY_SIZE, 'k');
	struct
	{
		const char *key;
		const char *value;
	} cases[] = {
		{"Name", "a\nonBind=rm -rf /"},
		{"Name", "a\rb"},
		{"Name", "a\tb"},
		{"a=b", "v"},
		{"a\nb", "v"},
		{"", "v"},
		{"Name", longValue.c_str()},
		{longKey.c_str(), "v"},
	};
	for (const auto &c : cases)
		EXPECT_FALSE(Config_set(c.key, c.value)) << c.key;
	EXPECT_TRUE(lines.Contains("refused"));
	Config_stopAndSave();
	// None of the refused pairs left a trace, not even a shortened one.
	EXPECT_EQ(ReadFile(m_dir.File("config.ini")), "");
}

// The result of a replacement is scanned again: b becomes ${KMUSB_TEST_NEST}, then
// ${KMUSB_TEST_HOST}-x, then den-x. A variable that names itself would go on forever, so the
// passes are limited and the text is then returned as it stands.
TEST_F(KmusbConfigTest, ExpansionOfEnvironmentVariables)
{
	setenv("KMUSB_TEST_HOST", "den", 1);
	setenv("KMUSB_TEST_NEST", "${KMUSB_TEST_HOST}-x", 1);
	setenv("KMUSB_TEST_LOOP", "${KMUSB_TEST_LOOP}", 1);
	// The variable could be present in the environment the tests are started from.
	unsetenv("KMUSB_TEST_UNSET");
	Load("a=pre-${KMUSB_TEST_HOST}-${KMUSB_TEST_HOST}\nb=${KMUSB_TEST_NEST}\nServerName=${KMUSB_TEST_UNSET}\n"
		 "loop=${KMUSB_TEST_LOOP}\nopen=${KMUSB_TEST_HOST\n");
	LogLines lines;
	EXPECT_EQ(Get("a", nullptr, true), "pre-den-den");
	EXPECT_EQ(Get("a", nullptr, false), "pre-${KMUSB_TEST_HOST}-${KMUSB_TEST_HOST}");
	EXPECT_EQ(Get("b", nullptr, true), "den-x");
	EXPECT_EQ(Get("ServerName", nullptr, true), "");
	EXPECT_TRUE(lines.Contains("Did not find environment variable 'KMUSB_TEST_UNSET' for property 'ServerName'"));
	// Without a closing brace there is no reference, so the text stays unchanged.
	EXPECT_EQ(Get("open", nullptr, true), "${KMUSB_TEST_HOST");
	EXPECT_EQ(Get("loop", nullptr, true), "${KMUSB_TEST_LOOP}");
	EXPECT_TRUE(lines.Contains("stopped after 16 passes"));
	EXPECT_EQ(Get("d", "${KMUSB_TEST_HOST}", true), "den"); // defaults expand too
}

TEST_F(KmusbConfigTest, TypedGetters)
{
	Load("one=1\ntrue=true\nyes=yes\nzeroone=01\nnum=  -42abc\nword=abc\nbig=99999999999\n");
	LogLines lines;
	EXPECT_TRUE(Config_getBool("one", nullptr));
	EXPECT_FALSE(Config_getBool("true", nullptr));
	EXPECT_FALSE(Config_getBool("yes", nullptr));
	EXPECT_FALSE(Config_getBool("zeroone", nullptr));
	EXPECT_FALSE(Config_getBool("missing", nullptr));
	EXPECT_TRUE(Config_getBool("missing", "1"));
	// Leading blanks are skipped and the letters after the digits ignored.
	EXPECT_EQ(Config_getInt("num", "0"), -42);
	EXPECT_EQ(Config_getInt("missing", "7575"), 7575);
	// The default stands in for a missing key, not for an unusable value: the result is 0, not 4.
	EXPECT_EQ(Config_getInt("word", "4"), 0);
	EXPECT_TRUE(lines.Contains("Error, property \"word\" is not a number \"abc\""));
	EXPECT_EQ(Config_getInt("missing", nullptr), 0);
	EXPECT_TRUE(lines.Contains("Error, invalid value for property \"missing\""));
	// Too large for an int, so the result is held at the largest one.
	EXPECT_EQ(Config_getInt("big", "0"), 2147483647);
}

// Zero is a valid port, so -1 marks the refusal. Cut to 16 bits, 65536 would turn into 0 and
// 99999999 into 57599, both looking like good ports, so the range must be checked on the full
// number.
TEST_F(KmusbConfigTest, PortsOutsideTheirRangeAreRefused)
{
	Load("low=0\nhigh=65535\nover=65536\nwrapping=99999999\nnegative=-1\nbig=99999999999\n");
	LogLines lines;
	struct
	{
		const char *key;
		int port;
	} cases[] = {{"low", 0}, {"high", 65535}, {"missing", 7575}, {"over", -1}, {"wrapping", -1}, {"negative", -1},
		{"big", -1}};
	for (const auto &c : cases)
		EXPECT_EQ(Config_getPort(c.key, "7575"), c.port) << c.key;
	EXPECT_TRUE(lines.Contains("Error, invalid value for property \"wrapping\""));
	EXPECT_FALSE(lines.Contains("Error, invalid value for property \"high\""));
}

TEST(KmusbConfigLoad, MissingFileIsEmptyAndUnreadableFileFails)
{
	TempDir dir;
	LogLines lines;
	std::string missing = dir.File("config.ini");
	ASSERT_TRUE(Config_load(missing.c_str(), true));
	EXPECT_TRUE(lines.Contains("Creating default configuration " + missing));
	Config_stopAndSave();
	EXPECT_FALSE(kmusbtest::ReadFile(missing).size()); // nothing written without a change
	struct stat st;
	// ReadFile gives an empty text for a missing file too, so stat has to show that none was
	// created.
	EXPECT_NE(stat(missing.c_str(), &st), 0);

	// Neither path counts as a missing file: the first has a plain file where a folder is needed,
	// the second is itself a folder, which fails with error 21 when read.
	dir.Write("plain", "x");
	dir.Write("folder/x", "x");
	for (const std::string &unreadable : {dir.File("plain/config.ini"), dir.File("folder")})
	{
		EXPECT_FALSE(Config_load(unreadable.c_str(), true)) << unreadable;
		EXPECT_TRUE(lines.Contains("loading config file " + unreadable)) << unreadable;
		Config_stopAndSave();
	}
	EXPECT_TRUE(lines.Contains("Error 21 loading config file " + dir.File("folder") + ", (Is a directory)"));

	std::string tooLong(CONFIG_PATH_SIZE, 'p');
	EXPECT_FALSE(Config_load(tooLong.c_str(), false));
	Config_stopAndSave();
}
} // namespace
