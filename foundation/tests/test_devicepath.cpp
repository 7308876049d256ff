/*
 * Checks how DevicePath puts the PONTIS_ROOT variable in front of a path, and how failed checks
 * reach an observer and how their text is formatted. CountAssert leaves what it was told in
 * file-level variables, which the test reads after each check.
 */
#include "foundation/devicepath.h"
#include "foundation/dbg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(DevicePath, PrefixesRootFromEnvironment)
{
	struct Case
	{
		const char *root; // nullptr: unset
		const char *path;
		const char *expected;
	} cases[] = {
		{nullptr, "/mnt/config/system/volume.txt", "/mnt/config/system/volume.txt"},
		{"", "/dev/hidraw0", "/dev/hidraw0"},
		{"/tmp/t1", "/tmp/castview.log", "/tmp/t1/tmp/castview.log"},
		{"/tmp/t2/", "/sys/bus/usb", "/tmp/t2/sys/bus/usb"},
	};
	for (const Case &c : cases)
	{
		// The variable changes between cases, so a root remembered from the first call would fail
		// the later rows.
		if (c.root)
			setenv("PONTIS_ROOT", c.root, 1);
		else
			unsetenv("PONTIS_ROOT");
		// A slash that ends the root is not doubled where the path begins.
		EXPECT_EQ(DevicePath(c.path), c.expected) << (c.root ? c.root : "(unset)");
	}
	unsetenv("PONTIS_ROOT");
}

static int s_nAsserts;
static bool s_bLastFatal;
static std::string s_lastAssert;

static void CountAssert(const char *pszMsg, bool bFatal, const char *, int)
{
	++s_nAsserts;
	s_bLastFatal = bFatal;
	s_lastAssert = pszMsg;
}

TEST(Dbg, FailedChecksReturnAndCarryOn)
{
	SetAssertObserver(CountAssert);
	s_nAsserts = 0;
	int x = 1;
	Assert(x == 2);
	EXPECT_EQ(s_lastAssert, "Assertion Failed: x == 2");
	AssertFatal(x == 3);
	EXPECT_TRUE(s_bLastFatal);
	EXPECT_EQ(s_lastAssert, "Fatal Assertion Failed: x == 3");
	AssertMsg(false, "bad thing");
	EXPECT_EQ(s_lastAssert, "Assertion Failed: bad thing");
	Assert(x == 1);
	// Three of the four checks fail; the one that holds must not reach the observer.
	EXPECT_EQ(s_nAsserts, 3);
	SetAssertObserver(nullptr);
}

TEST(Dbg, FmtMsgCutsAt254Characters)
{
	std::string longText(300, 'a');
	CDbgFmtMsg msg("%s", longText.c_str());
	EXPECT_EQ(std::string(msg.ToString()), std::string(254, 'a'));
}
