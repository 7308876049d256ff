// Settings, application launch and device identity of the shell object, on a fake device
// root. Nothing here runs a device tool: the command runner is replaced.
#include "shell/shellsystem.h"
#include "testing/fakedevice.h"
#include "testing/qt/qprocessguard.h"
#include "testing/qt/qtlogcapture.h"

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// Gives each test a fresh device root, a log capture and one CShellSystem whose commands are
// recorded instead of run. C++ destroys members in reverse order, so the shell goes before the log
// capture and the root it works on.
class ShellSettingsTest : public testing::Test
{
protected:
	void SetUp() override
	{
		// The folders have to exist before the shell is constructed: setting it up already writes
		// tsen_enable under hwmon0, and the temperature test reads that file back without calling
		// the shell first.
		ASSERT_TRUE(m_root.BMakeDir("/tmp"));
		ASSERT_TRUE(m_root.BMakeDir("/etc"));
		ASSERT_TRUE(m_root.BMakeDir("/mnt/config/system"));
		ASSERT_TRUE(m_root.BMakeDir("/sys/class/hwmon/hwmon0"));
		m_pShell = std::make_unique<CShellSystem>();
		// The status is read when a command runs, not when the runner is installed, so a test can
		// choose a new result before each call. It has the layout of a wait status, not of a plain
		// exit code.
		m_pShell->SetCommandRunnerForTest([this](const QByteArray &command) {
			m_vecCommands.push_back(command.toStdString());
			return m_nCommandStatus;
		});
	}

	// Returns a marker for a file that can't be read, so that a missing file and an empty one ("")
	// give different results in a comparison.
	std::string Read(const std::string &path)
	{
		std::string text;
		return m_root.BReadFile(path, &text) ? text : "<none>";
	}

	CFakeDeviceRoot m_root;
	CQtLogCapture m_log;
	std::unique_ptr<CShellSystem> m_pShell;
	std::vector<std::string> m_vecCommands;
	int m_nCommandStatus = 0;
};

// Bits are numbered from the lowest bit of byte 0: KEY_A is 30, so it lands in byte 3 as bit 6.
// There is no bounds check; the caller must keep nBit inside the array.
void SetBit(quint8 *pubBits, unsigned nBit)
{
	pubBits[nBit / 8] |= quint8(1u << (nBit % 8));
}
} // namespace

TEST_F(ShellSettingsTest, LanguageTableAndStoredLocale)
{
	EXPECT_EQ(CShellSystem::GetSupportedLanguageCount(), 26);
	const char *pszName = "untouched", *pszLocale = "untouched", *pszPlatform = "untouched";
	// Valid indexes are 0 to 25, so these are the first value past each end. The outputs must keep
	// their old contents, which is why they start with a recognisable text.
	for (int nIndex : {26, -1})
	{
		CShellSystem::GetSupportedLanguage(nIndex, &pszName, &pszLocale, &pszPlatform);
		EXPECT_STREQ(pszName, "untouched");
	}
	CShellSystem::GetSupportedLanguage(12, &pszName, &pszLocale, &pszPlatform);
	EXPECT_STREQ(pszName, "한국어");
	EXPECT_STREQ(pszLocale, "ko_KR");
	EXPECT_STREQ(pszPlatform, "koreana");
	// A caller may pass null for the columns it doesn't want.
	CShellSystem::GetSupportedLanguage(4, nullptr, &pszLocale, nullptr);
	EXPECT_STREQ(pszLocale, "en_US");
	EXPECT_EQ(CShellSystem::GetLanguageIndex("pt_BR"), 16);
	// The lookup is case-sensitive and reports an unknown locale as -1, not as the default
	// language.
	EXPECT_EQ(CShellSystem::GetLanguageIndex("en_us"), -1);

	// With no locale.txt stored, GetLanguage falls back to en_US while BHasLanguage still tells
	// that nothing was chosen.
	EXPECT_FALSE(m_pShell->BHasLanguage());
	EXPECT_EQ(m_pShell->GetLanguage(), "en_US");

	// The font script asks for a restart with 255; anything else leaves the flag false.
	for (int nExit : {255, 0, 1})
	{
		SCOPED_TRACE(nExit);
		// A wait status keeps the exit code in bits 8 to 15, so exit 255 has to be returned as
		// 65280.
		m_nCommandStatus = nExit << 8;
		// Starts as the opposite of the expected result, so the check fails if SetLanguage doesn't
		// write the flag at all.
		bool bFonts = nExit != 255;
		m_pShell->SetLanguage("de_DE", &bFonts);
		EXPECT_EQ(bFonts, nExit == 255);
	}
	EXPECT_EQ(Read("/mnt/config/system/locale.txt"), "de_DE\n");
	EXPECT_TRUE(m_pShell->BHasLanguage());
	EXPECT_EQ(m_pShell->GetLanguage(), "de_DE");
	// Storing the same locale again still runs the script: three calls, three entries.
	EXPECT_EQ(m_vecCommands, std::vector<std::string>(3, "update_fonts.sh"));

	// An unwritable settings file: a warning, the flag left alone and no script.
	ASSERT_TRUE(m_root.BRemove("/mnt/config/system/locale.txt"));
	// A folder in the file's place makes the write fail even when the tests run as root, which
	// permission bits would not.
	ASSERT_TRUE(m_root.BMakeDir("/mnt/config/system/locale.txt"));
	bool bFonts = true;
	m_pShell->SetLanguage("fr_FR", &bFonts);
	EXPECT_TRUE(bFonts);
	EXPECT_EQ(m_vecCommands.size(), 3u);
	EXPECT_TRUE((m_log.Count("Couldn't write locale to") > 0));
}

TEST_F(ShellSettingsTest, TimezoneOnlyLinksPlainZoneNamesAndNeverReplaces)
{
	struct Case_t
	{
		const char *pszZone;
		bool bAccepted;
	};
	// Each refused row breaks the name in one place: a parent step, an absolute path, an empty
	// part at the middle or end, an empty name, a space or a semicolon. The accepted row comes
	// last because the checks after the loop use the link it leaves behind.
	const Case_t cases[] = {
		{"../../tmp/x", false},
		{"/etc/passwd", false},
		{"Europe/../../x", false},
		{"Europe//Paris", false},
		{"", false},
		{"Europe/Paris/", false},
		{"Europe/Par is", false},
		{"Europe/Paris;rm", false},
		{"America/Argentina/Buenos_Aires", true},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszZone);
		// SetTimezone refuses when a link exists, so a leftover would hide why a name was turned
		// down. The result is ignored because the first pass has nothing to remove.
		m_root.BRemove("/etc/localtime");
		EXPECT_EQ(m_pShell->SetTimezone(c.pszZone), c.bAccepted);
		EXPECT_EQ(CShellSystem::BIsTimezoneSet(), c.bAccepted);
	}
	const QString sLink = QString::fromStdString(m_root.PathOf("/etc/localtime"));
	// The link text is the plain device path, without the fake root in front of it.
	EXPECT_EQ(QFileInfo(sLink).symLinkTarget(), "/usr/share/zoneinfo/America/Argentina/Buenos_Aires");
	// "Etc/GMT+1" style names pass; an existing zone stays.
	EXPECT_FALSE(m_pShell->SetTimezone("Etc/GMT+1"));
	EXPECT_EQ(QFileInfo(sLink).symLinkTarget(), "/usr/share/zoneinfo/America/Argentina/Buenos_Aires");
	// Once the link is gone the same name is accepted, so the refusal above came from the existing
	// zone and not from the plus sign.
	m_root.BRemove("/etc/localtime");
	EXPECT_TRUE(m_pShell->SetTimezone("Etc/GMT+1"));
}

// Tries three characters in three positions. The end position deserves its own case: in Perl-style
// patterns a closing $ also matches just before a final newline, so "Europe/Berlin\n" can slip
// through a check that looks complete.
TEST_F(ShellSettingsTest, TimezoneWithAControlCharacterAnywhereIsRefused)
{
	// The NUL is built from a QChar because a C string literal would end there and give an empty
	// string.
	for (const QString &sChar : {QString("\n"), QString("\r"), QString(QChar(0))})
	{
		for (const QString &sZone : {"Europe/Berlin" + sChar, "Europe" + sChar + "/Berlin", "Eur" + sChar + "ope/Berlin"})
		{
			SCOPED_TRACE(sZone.toUtf8().toHex().toStdString());
			EXPECT_FALSE(m_pShell->SetTimezone(sZone));
			// isSymLink also sees a link whose target doesn't exist, where an existence check
			// would follow it and report nothing.
			EXPECT_FALSE(QFileInfo(QString::fromStdString(m_root.PathOf("/etc/localtime"))).isSymLink());
		}
	}
	// The plain name still works, which shows that the refusals were due to the added characters.
	EXPECT_TRUE(m_pShell->SetTimezone("Europe/Berlin"));
}

TEST_F(ShellSettingsTest, IdleTimeoutAndMouseSensitivityFiles)
{
	// 900 seconds is the default while no file is stored.
	EXPECT_EQ(m_pShell->GetIdleTimeoutSeconds(), 900);
	m_pShell->SetIdleTimeoutSeconds(600);
	EXPECT_EQ(Read("/mnt/config/system/suspend_timeout_idle.txt"), "600\n");
	EXPECT_EQ(m_pShell->GetIdleTimeoutSeconds(), 600);
	// Spaces around the number are ignored when reading.
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/suspend_timeout_idle.txt", "  45 \n"));
	EXPECT_EQ(m_pShell->GetIdleTimeoutSeconds(), 45);
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/suspend_timeout_idle.txt", "soon\n"));
	// A file that is present but holds no number gives 0, not the 900 used for a missing file.
	EXPECT_EQ(m_pShell->GetIdleTimeoutSeconds(), 0);

	EXPECT_FLOAT_EQ(m_pShell->GetMouseSensitivity(), 1.0f);
	// A negative sensitivity is replaced by 1 before it is stored, so the file and the environment
	// variable agree.
	m_pShell->SetMouseSensitivity(-2.0f);
	EXPECT_EQ(Read("/mnt/config/system/mouse_sensitivity.txt"), "1\n");
	// The file takes the short form of the number, the variable six decimals. The variable belongs
	// to the whole process and outlives the fake root.
	EXPECT_EQ(qgetenv("QT_QPA_EVDEV_MOUSE_PARAMETERS"), "sensitivity=1.000000");
	m_pShell->SetMouseSensitivity(2.5f);
	EXPECT_EQ(Read("/mnt/config/system/mouse_sensitivity.txt"), "2.5\n");
	EXPECT_FLOAT_EQ(m_pShell->GetMouseSensitivity(), 2.5f);
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/mouse_sensitivity.txt", "fast\n"));
	// As with the timeout, unreadable text gives 0, while a missing file gives 1.
	EXPECT_FLOAT_EQ(m_pShell->GetMouseSensitivity(), 0.0f);

	// The folder is not created by these setters: without it, a warning and no change.
	ASSERT_TRUE(m_root.BRemove("/mnt/config/system"));
	m_pShell->SetMouseSensitivity(3.0f);
	EXPECT_TRUE((m_log.Count("Couldn't write sensitivity file") > 0));
	// The variable still holds 2.5 after the failed attempt to set 3, so it must change only once
	// the file has been written.
	EXPECT_EQ(qgetenv("QT_QPA_EVDEV_MOUSE_PARAMETERS"), "sensitivity=2.500000");
	m_pShell->SetIdleTimeoutSeconds(10);
	EXPECT_TRUE((m_log.Count("Couldn't write idle timeout file") > 0));
}

TEST_F(ShellSettingsTest, LaunchLineKeepsEveryWordWholeWhenRunByAShell)
{
	// The test hands the written line to a real /bin/sh through QProcess, so it needs a platform
	// that can start one.
	PONTIS_SKIP_WHERE_QPROCESS_CANNOT_START();
	const std::string path = "/tmp/launch_cmdline.txt";
	// Proxy settings of the machine running the tests would otherwise appear in the expected line.
	qunsetenv("http_proxy");
	qunsetenv("https_proxy");
	m_pShell->LaunchApplication({"castview", "--windowed"});
	// Both exports are written even when the variables are unset, and words without special
	// characters stay unquoted.
	EXPECT_EQ(Read(path), "export http_proxy=; export https_proxy=; castview --windowed\n");
	struct stat st = {};
	ASSERT_EQ(stat(m_root.PathOf(path).c_str(), &st), 0);
	// The line carries the proxy values, so only the owner may read the file.
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	// Hostile proxy values and arguments stay single words when a shell runs the line.
	qputenv("http_proxy", "http://p:1;touch pwned");
	// The quote would close a single-quoted word, and the $() and backtick parts would run id if
	// the shell ever expanded them.
	qputenv("https_proxy", "x' $(id) `id`");
	// printf repeats its format for each further argument, so every pair of brackets in the output
	// is one word. The empty last argument must survive as [], and $http_proxy must be printed as
	// typed.
	m_pShell->LaunchApplication({"printf", "[%s]", "$http_proxy", "a b;c", "it's", ""});
	const std::string line = Read(path);
	QProcess shell;
	// If the semicolon in the proxy value ended the word, touch would create its file here, where
	// the check below looks for it.
	shell.setWorkingDirectory(QString::fromStdString(m_root.PathOf("/tmp")));
	// The line ends in a newline, so printenv runs as a second command in the same shell and shows
	// the values that the exports really set.
	shell.start("/bin/sh", {"-c", QString::fromStdString(line) + "printenv http_proxy https_proxy"});
	ASSERT_TRUE(shell.waitForFinished(60000));
	EXPECT_EQ(shell.readAllStandardOutput().toStdString(), "[$http_proxy][a b;c][it's][]http://p:1;touch pwned\nx' $(id) `id`\n");
	EXPECT_FALSE(m_root.BExists("/tmp/pwned"));
	qunsetenv("http_proxy");
	qunsetenv("https_proxy");
}

TEST_F(ShellSettingsTest, LaunchLineKeepsLineBreaksInsideTheirWordsAndRefusesNul)
{
	PONTIS_SKIP_WHERE_QPROCESS_CANNOT_START();
	qunsetenv("http_proxy");
	qunsetenv("https_proxy");
	const std::string path = "/tmp/launch_cmdline.txt";
	for (const QString &sChar : {QString("\n"), QString("\r")})
	{
		SCOPED_TRACE(sChar.toUtf8().toHex().toStdString());
		// Each word at the end and in the middle; "id" must stay an argument, never a command.
		m_pShell->LaunchApplication({"printf", "[%s]", "one" + sChar, "id", "t" + sChar + "wo"});
		QProcess shell;
		shell.setWorkingDirectory(QString::fromStdString(m_root.PathOf("/tmp")));
		// The file itself is run as a script this time, so a line break outside quotes would end
		// the command.
		shell.start("/bin/sh", {QString::fromStdString(m_root.PathOf(path))});
		ASSERT_TRUE(shell.waitForFinished(60000));
		EXPECT_EQ(shell.exitCode(), 0);
		EXPECT_EQ(shell.readAllStandardOutput(), ("[one" + sChar + "][id][t" + sChar + "wo]").toUtf8());
		// A stray word taken as a command would show up here as an error from the shell.
		EXPECT_EQ(shell.readAllStandardError(), QByteArray());
	}

	// Without this the file from the loop above would still exist and the refusal could not be
	// seen.
	ASSERT_TRUE(m_root.BRemove(path));
	// No argument of a process can contain a NUL, so quoting can't save such a word and the launch
	// has to be refused as a whole.
	for (const QString &sWord : {QString("one") + QChar(0), QString("o") + QChar(0) + "ne"})
	{
		m_pShell->LaunchApplication({"printf", sWord, "id"});
		EXPECT_FALSE(m_root.BExists(path));
	}
	EXPECT_EQ(m_log.Count("Refused launch command with a NUL character"), 2);
}

TEST_F(ShellSettingsTest, LaunchRefusesToFollowALinkAndCommandsRunTheirTools)
{
	// The link's target doesn't exist. A plain open for writing would follow the link and create
	// it, so its absence proves the link was not followed.
	ASSERT_EQ(symlink(m_root.PathOf("/tmp/elsewhere").c_str(), m_root.PathOf("/tmp/launch_cmdline.txt").c_str()), 0);
	m_pShell->LaunchApplication({"castview"});
	EXPECT_FALSE(m_root.BExists("/tmp/elsewhere"));
	EXPECT_TRUE((m_log.Count("Couldn't write launch command") > 0));

	m_pShell->SaveDebugLogs();
	m_pShell->ApplicationInitComplete();
	// Launching added nothing to this list; it only attempts the file. The two entries come from
	// the two calls above, in order.
	EXPECT_EQ(m_vecCommands, (std::vector<std::string>{"create_debug_log.sh", "fts-set pontis.crashcounter 0"}));
}

TEST_F(ShellSettingsTest, FactoryIdentity)
{
	struct MacCase_t
	{
		const char *pszContent;
		const char *pszExpected;
	};
	// After trimming, exactly 12 hex digits are accepted and printed in upper-case pairs. The
	// refused rows have 11 digits, 13 digits, and separators already in place.
	const MacCase_t macs[] = {
		{"0011aabbccdd\n", "00:11:AA:BB:CC:DD"},
		{"  0011aabbccdd  \n", "00:11:AA:BB:CC:DD"},
		{"0011aabbccd\n", "UNKNOWN"},
		{"0011aabbccdde\n", "UNKNOWN"},
		{"00:11:aa:bb:cc:dd\n", "UNKNOWN"},
	};
	EXPECT_EQ(m_pShell->GetEthernetMACAddress(), "UNKNOWN");
	for (const MacCase_t &c : macs)
	{
		SCOPED_TRACE(c.pszContent);
		ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/MAC_ADDR", c.pszContent));
		ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/WIFI_MAC_ADDR", c.pszContent));
		EXPECT_EQ(m_pShell->GetEthernetMACAddress(), c.pszExpected);
		EXPECT_EQ(m_pShell->GetWirelessMACAddress(), c.pszExpected);
	}

	// The serial comes from box_serial if present, otherwise from board_serial, otherwise it is
	// empty.
	EXPECT_EQ(m_pShell->GetDeviceSerial(), "");
	ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/board_serial", "BOARD0042\n"));
	EXPECT_EQ(m_pShell->GetDeviceSerial(), "BOARD0042");
	ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/box_serial", "ABCDE0001f\n"));
	ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/product_model_number", "1001\n"));
	EXPECT_EQ(m_pShell->GetDeviceSerial(), "ABCDE0001f");
	// The upper half is the fixed value combined with the decimal model number, the lower half the
	// tail of the box serial read as hex. 1001 is 0x3E9 and 0001f is 0x1F, giving
	// 0x504E03E90000001F. The cast must come before the shift, since shifting a 32-bit value by 32
	// is undefined.
	EXPECT_EQ(m_pShell->GetDeviceID(), (quint64(0x504E0000u | 1001u) << 32) | 0x1Fu);
	ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/box_serial", "ABCDE\n"));
	ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/product_model_number", "x1\n"));
	// ABCDE would itself be valid hex, yet the lower half is 0: the five leading characters are
	// not part of the number. A model number that can't be parsed adds 0 as well.
	EXPECT_EQ(m_pShell->GetDeviceID(), quint64(0x504E0000u) << 32);
	EXPECT_EQ(CShellSystem::GetDeviceName(), "Pontis");

	struct IdCase_t
	{
		const char *pszContent;
		qint32 nExpected;
	};
	// The ID is the last of exactly three parts split at underscores. Two or four parts give 0, as
	// does a last part that is no number; a negative number is accepted.
	const IdCase_t ids[] = {{"a_b_42\n", 42}, {"a_42\n", 0}, {"a__b\n", 0}, {"a_b_-7", -7}, {"a_b_c_1", 0}};
	EXPECT_EQ(m_pShell->GetDeviceProvisioningID(), 0);
	for (const IdCase_t &c : ids)
	{
		SCOPED_TRACE(c.pszContent);
		ASSERT_TRUE(m_root.BWriteFile("/mnt/factory_setting/device_id.txt", c.pszContent));
		EXPECT_EQ(m_pShell->GetDeviceProvisioningID(), c.nExpected);
	}

	// -1 can't pass the checks below, so both values must really be written.
	qint32 nSize = -1, nFree = -1;
	m_pShell->GetFilesystemUtilization(QString::fromStdString(m_root.Path()), &nSize, &nFree);
	EXPECT_GT(nSize, 0);
	EXPECT_GE(nSize, nFree);
	// A path that can't be examined resets the size to 0 instead of keeping the earlier result,
	// and the free-space pointer may be null.
	m_pShell->GetFilesystemUtilization(QString::fromStdString(m_root.PathOf("/no/such")), &nSize, nullptr);
	EXPECT_EQ(nSize, 0);
}

TEST_F(ShellSettingsTest, TemperatureAndOverheating)
{
	EXPECT_EQ(Read("/sys/class/hwmon/hwmon0/tsen_enable"), "1\n");
	struct Case_t
	{
		const char *pszReading;
		uint nTemperature;
		bool bOverheating;
	};
	// The limit is inclusive: 89 is fine, 90 is overheating. Text that is no number reads as 0.
	const Case_t cases[] = {{"89\n", 89, false}, {"90\n", 90, true}, {"hot\n", 0, false}};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszReading);
		ASSERT_TRUE(m_root.BWriteFile("/sys/class/hwmon/hwmon0/tsen_temp", c.pszReading));
		EXPECT_EQ(m_pShell->GetSystemTemperature(), c.nTemperature);
		EXPECT_EQ(m_pShell->BSystemOverheating(), c.bOverheating);
	}
	ASSERT_TRUE(m_root.BRemove("/sys/class/hwmon/hwmon0/tsen_temp"));
	// A missing sensor file also reads as 0, so it never counts as overheating.
	EXPECT_EQ(m_pShell->GetSystemTemperature(), 0u);
	EXPECT_FALSE(m_pShell->BSystemOverheating());
}

TEST(InputDevice, CapabilityTable)
{
	// Builds a capability set from lists of evdev codes, one bit for each code. Bits are only
	// added, so InputDeviceCaps_t has to start out cleared.
	auto make = [](std::vector<unsigned> types, std::vector<unsigned> abs, std::vector<unsigned> rel,
	               std::vector<unsigned> keys) {
		InputDeviceCaps_t caps;
		for (unsigned n : types)
			caps.m_unEventTypes |= 1u << n;
		// Absolute axis codes run up to 63, so the shifted one has to be 64 bits wide.
		for (unsigned n : abs)
			caps.m_ulAbsolute |= quint64(1) << n;
		for (unsigned n : rel)
			caps.m_unRelative |= 1u << n;
		for (unsigned n : keys)
			SetBit(caps.m_rgubKeys, n);
		return caps;
	};
	struct Case_t
	{
		const char *pszName;
		InputDeviceCaps_t caps;
		bool bInput;
	};
	// A keyboard needs a key among the first 32 codes: KEY_A is 30, KEY_VOLUMEUP is 115. Touch and
	// pen buttons rule a device out even when BTN_MOUSE is set too. Axis bits count only if the
	// matching event type is announced.
	const Case_t cases[] = {
		{"keyboard", make({EV_KEY}, {}, {}, {KEY_A}), true},
		{"keys above 31 only", make({EV_KEY}, {}, {}, {KEY_VOLUMEUP}), false},
		{"touch screen", make({EV_KEY, EV_ABS}, {ABS_X, ABS_Y}, {}, {BTN_TOUCH}), false},
		{"tablet pen", make({EV_KEY, EV_ABS}, {ABS_X, ABS_Y}, {}, {BTN_TOOL_PEN, BTN_MOUSE}), false},
		{"absolute mouse", make({EV_KEY, EV_ABS}, {ABS_X, ABS_Y}, {}, {BTN_MOUSE}), true},
		{"relative mouse", make({EV_KEY, EV_REL}, {}, {REL_X, REL_Y}, {BTN_MOUSE}), true},
		{"wheel without buttons", make({EV_REL}, {}, {REL_X, REL_Y}, {}), false},
		{"game pad", make({EV_KEY, EV_ABS}, {ABS_X, ABS_Y}, {}, {BTN_A}), true},
		{"stick with a throttle", make({EV_ABS}, {ABS_X, ABS_Y, ABS_THROTTLE}, {}, {}), true},
		{"axes without EV_ABS", make({EV_KEY}, {ABS_X, ABS_Y}, {}, {BTN_A}), false},
		{"nothing", make({}, {}, {}, {}), false},
	};
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.pszName);
		EXPECT_EQ(BClassifyInputDevice(c.caps), c.bInput);
	}
	// The pad has both a game button and a keyboard key, so its capabilities alone would accept
	// it. Only the vendor and product pair turns it down, and the next product number passes
	// again.
	InputDeviceCaps_t pad = make({EV_KEY, EV_ABS}, {ABS_X, ABS_Y}, {}, {BTN_A, KEY_A});
	pad.m_bHaveID = true;
	pad.m_unVendor = 0x28DE;
	pad.m_unProduct = 0x1142;
	EXPECT_FALSE(BClassifyInputDevice(pad));
	pad.m_unProduct = 0x1143;
	EXPECT_TRUE(BClassifyInputDevice(pad));

	EXPECT_FALSE(BIsInputDevice("/no/such/event0"));
	// A node that answers no evdev request counts as nothing.
	EXPECT_FALSE(BIsInputDevice("/dev/null"));
}

TEST_F(ShellSettingsTest, ForgetNetworksMarkerFollowsTheRequest)
{
	const std::string marker = "/mnt/config/system/forget-networks.txt";
	// With the folder gone, the first request has to create it as well as the marker.
	ASSERT_TRUE(m_root.BRemove("/mnt/config/system"));
	m_pShell->TriggerForgetNetworks(true);
	EXPECT_EQ(Read(marker), "");
	// The text shows whether the file was rewritten: the marker is created empty, so a second
	// write would lose it.
	ASSERT_TRUE(m_root.BWriteFile(marker, "kept"));
	// The same value again touches nothing.
	m_pShell->TriggerForgetNetworks(true);
	EXPECT_EQ(Read(marker), "kept");
	m_pShell->TriggerForgetNetworks(false);
	EXPECT_FALSE(m_root.BExists(marker));
	// Withdrawing the request when no marker exists does nothing.
	m_pShell->TriggerForgetNetworks(false);
	EXPECT_FALSE(m_root.BExists(marker));
}
