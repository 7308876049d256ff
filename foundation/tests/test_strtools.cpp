/*
 * Drives the string helpers with tables of small cases and compares the exact bytes left behind,
 * not just the visible text. Buffers are first filled with '#' or 0x55, so a write outside the
 * permitted range shows up as a changed byte. Where a bad argument must raise a check, an
 * AssertWatch installs RecordAssert as the observer and the test reads the messages from
 * g_asserts. That list and the observer are global, so only one watch can be active at a time.
 */
#include "foundation/strtools.h"
#include "foundation/utlstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<std::string> g_asserts;
void RecordAssert(const char *pszMsg, bool, const char *, int) { g_asserts.push_back(pszMsg); }

// Ties the observer to a scope. The list is cleared before the observer is installed, so counts
// start at zero for each watch. The destructor removes whatever observer is set, so an inner watch
// would also end an outer one.
struct AssertWatch
{
	AssertWatch()
	{
		g_asserts.clear();
		SetAssertObserver(RecordAssert);
	}
	~AssertWatch() { SetAssertObserver(nullptr); }
};
} // namespace

TEST(StrTools, StrncpyTerminatesAndLeavesTailUntouched)
{
	struct Case
	{
		int maxLen;
		// These literals hold an embedded NUL, so they must be compared with the explicit length
		// of 10; a plain C string comparison would stop early and miss the untouched tail.
		const char *expected; // 10 bytes of the buffer after the copy, '#' = untouched
	} cases[] = {
		{4, "abc\0######"},
		{10, "abcde\0####"},
		{1, "\0#########"},
		{0, "##########"},
	};
	for (const Case &c : cases)
	{
		char buf[10];
		memset(buf, '#', sizeof(buf));
		// The limit includes the terminator: 4 stores "abc" and a NUL, 1 stores just the NUL, and
		// 0 writes nothing at all.
		D_strncpy(buf, "abcde", c.maxLen);
		EXPECT_EQ(std::string(buf, 10), std::string(c.expected, 10)) << c.maxLen;
	}

	char brand[48];
	std::string longText(100, 'x');
	// The size comes from the array itself, so 48 bytes take 47 characters and the terminator.
	D_strcpy_safe(brand, longText.c_str());
	EXPECT_EQ(std::string(brand), std::string(47, 'x'));
}

TEST(StrTools, StrncatStaysInsideBuffer)
{
	struct Case
	{
		const char *dest;
		// This is the size of the whole buffer, not the room left. With "123456" in 10 bytes,
		// three characters and the NUL still fit. A maxChars of -1 sets no limit of its own.
		size_t bufSize;
		int maxChars;
		const char *expected;
	} cases[] = {
		{"123456", 10, -1, "123456abc"},
		{"123456", 10, 2, "123456ab"},
		{"123456789", 10, -1, "123456789"},
		{"", 10, 0, ""},
		{"12", 100, -1, "12abcdefgh"},
		{"123456789", 5, -1, "123456789"}, // already past the given size: untouched
	};
	for (const Case &c : cases)
	{
		char buf[16];
		memset(buf, '#', sizeof(buf));
		strcpy(buf, c.dest);
		EXPECT_EQ(D_strncat(buf, "abcdefgh", c.bufSize, c.maxChars), buf);
		EXPECT_STREQ(buf, c.expected) << c.dest << " size " << c.bufSize;
		// The longest result is ten characters and a NUL, so the last byte of the array must keep
		// its filler in every case, even where the size given is 100.
		EXPECT_EQ(buf[15], '#');
	}
}

// Unlike the standard snprintf, the result is the number of characters stored, not the number
// needed: 20 letters into 8 bytes return 7.
TEST(StrTools, SnprintfReturnsCharactersStored)
{
	struct Case
	{
		const char *text;
		int size;
		int expectedRet;
		bool truncated;
	} cases[] = {
		{"abcdefghijklmnopqrst", 8, 7, true},
		{"abcde", 8, 5, false},
		{"abcdefg", 8, 7, false},
		{"abcdefgh", 8, 7, true},
		{"", 1, 0, false},
		{"x", 1, 0, true},
	};
	for (const Case &c : cases)
	{
		char buf[32];
		memset(buf, '#', sizeof(buf));
		EXPECT_EQ(D_snprintf(buf, c.size, "%s", c.text), c.expectedRet) << c.text;
		EXPECT_EQ(std::string(buf), std::string(c.text, c.expectedRet));
		// The first byte after the stated size must survive, even when the text was cut.
		EXPECT_EQ(buf[c.size], '#');

		CFmtStrN<8> fmt("%s", c.text);
		EXPECT_STREQ(fmt, std::string(c.text).substr(0, 7).c_str());
		EXPECT_EQ(fmt.Length(), std::min<int>(7, static_cast<int>(strlen(c.text))));
	}

	bool bTruncated = false;
	// D_vsnprintfRet takes a va_list, so this variadic wrapper builds one. The flag is captured by
	// reference and is rewritten by each call.
	auto viaRet = [&](char *pBuf, int size, const char *pFormat, ...) {
		va_list args;
		va_start(args, pFormat);
		int n = D_vsnprintfRet(pBuf, size, pFormat, args, &bTruncated);
		va_end(args);
		return n;
	};
	for (const Case &c : cases)
	{
		char buf[32];
		EXPECT_EQ(viaRet(buf, c.size, "%s", c.text), c.expectedRet);
		// The return value alone cannot show a cut: "abcdefg" and "abcdefgh" both give 7 for size
		// 8, and only the second sets the flag.
		EXPECT_EQ(bTruncated, c.truncated) << c.text << " into " << c.size;
	}

	// A size that is not positive writes nothing and raises the check.
	AssertWatch watch;
	char guard[4] = {'#', '#', '#', '#'};
	// Pointing into the middle of the array leaves filler on both sides, so a stray terminator
	// before or after the position would be seen.
	EXPECT_EQ(D_snprintf(guard + 2, 0, "%s", "abc"), 0);
	EXPECT_EQ(D_snprintf(guard + 2, -5, "%s", "abc"), 0);
	EXPECT_EQ(std::string(guard, 4), "####");
	ASSERT_EQ(g_asserts.size(), 2u);
	EXPECT_EQ(g_asserts[0], "Assertion Failed: bufferLen > 0");
}

TEST(StrTools, AtoiSetsEndPointer)
{
	struct Case
	{
		const char *text;
		int32 value;
		// Offset of the first character not consumed. "0xZ" gives 1 because only the zero is a
		// number, "'A'" gives 2 because the closing quote is left, and "-abc" gives 0 because a
		// sign without digits is not consumed. Digits past the 32-bit range are still consumed
		// while the value wraps: 4294967297 is 2^32 + 1 and yields 1.
		int endOffset;
	} cases[] = {
		{"-12abc", -12, 3},
		{"0x1F", 31, 4},
		{"0X1fz", 31, 4},
		{"-0x10", -16, 5},
		{"0xZ", 0, 1},
		{"'A'", 65, 2},
		{"-'A", -65, 3},
		{"'", 0, 1}, // a lone quote stops at the terminator
		{"-'", 0, 2},
		{"abc", 0, 0},
		{"-abc", 0, 0},
		{"+7", 7, 2},
		{"", 0, 0},
		{"2147483647", 2147483647, 10},
		{"2147483648", -2147483647 - 1, 10}, // wraps at 32 bits
		{"-2147483648", -2147483647 - 1, 11},
		{"4294967297", 1, 10},
		{"0xFFFFFFFF", -1, 10},
		{"99999999999999999999", 1661992959, 20},
	};
	for (const Case &c : cases)
	{
		const char *pEnd = nullptr;
		EXPECT_EQ(D_atoi(c.text, &pEnd), c.value) << c.text;
		EXPECT_EQ(pEnd - c.text, c.endOffset) << c.text;
		EXPECT_EQ(D_atoi(c.text), c.value);
	}

	AssertWatch watch;
	// Starts non-null so that the null found afterwards must have been stored by the call.
	const char *pEnd = "x";
	EXPECT_EQ(D_atoi(nullptr, &pEnd), 0);
	EXPECT_EQ(pEnd, nullptr);
	ASSERT_EQ(g_asserts.size(), 1u);
	EXPECT_EQ(g_asserts[0], "Assertion Failed: NULL buffer passed to D_atoi()");
}

TEST(StrTools, HexToBinary)
{
	struct Case
	{
		const char *hex;
		// An upper limit on the digits read; the terminator ends the input sooner. An odd last
		// digit is dropped, so five digits of "DEADbeef" give two bytes, and the rest of the
		// output is zeroed. In "1g2" the bad digit counts as zero, giving 0x10.
		int hexLen;
		int outSize;
		std::vector<uint8> expected;
	} cases[] = {
		{"0a1", 10, 4, {0x0A, 0, 0, 0}},
		{"zz", 2, 1, {0}},
		{"DEADbeef", 8, 4, {0xDE, 0xAD, 0xBE, 0xEF}},
		{"DEADbeef", 8, 2, {0xDE, 0xAD}},
		{"DEADbeef", 5, 4, {0xDE, 0xAD, 0, 0}},
		{"1g2", 3, 2, {0x10, 0}},
		{"", 4, 2, {0, 0}},
	};
	for (const Case &c : cases)
	{
		// One extra byte after the output acts as a guard.
		std::vector<uint8> out(c.expected.size() + 1, 0x55);
		D_hextobinary(c.hex, c.hexLen, out.data(), c.outSize);
		EXPECT_EQ(std::vector<uint8>(out.begin(), out.begin() + c.outSize), c.expected) << c.hex;
		EXPECT_EQ(out.back(), 0x55) << "wrote past the output";
	}
}

TEST(StrTools, StristrAndCompare)
{
	const char *lib = "Library.SO";
	EXPECT_EQ(D_stristr(lib, ".so"), lib + 7);
	EXPECT_EQ(D_stristr(lib, "LIB"), lib);
	EXPECT_EQ(D_stristr(lib, "ary.so"), lib + 4);
	EXPECT_EQ(D_stristr(lib, ".sox"), nullptr);
	// An empty search text finds nothing here, whereas the standard strstr would return the start.
	EXPECT_EQ(D_stristr(lib, ""), nullptr);
	const char *high = "\xC9T\xE9";
	EXPECT_EQ(D_stristr(high, "t\xE9"), high + 1); // bytes above 0x7F are compared, not crashed on
	{
		AssertWatch watch;
		EXPECT_EQ(D_stristr(static_cast<const char *>(nullptr), "a"), nullptr);
		EXPECT_EQ(D_stristr(lib, nullptr), nullptr);
	}

	struct Case
	{
		const char *a;
		const char *b;
		int count;
		// Results are exactly -1, 0 or 1. Bytes compare as unsigned, so 0x80 sorts above 0x7F; a
		// count of 0 is equal, and a count beyond the end stops at the terminator.
		int expected;
	} cases[] = {
		{"abc", "abd", 3, -1}, {"abc", "abd", 2, 0}, {"abd", "abc", 3, 1},
		{"ab", "ab", 10, 0},   {"a\x80", "a\x7f", 2, 1}, {"ab", "abc", 3, -1},
		{"x", "y", 0, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(D_strncmp(c.a, c.b, c.count), c.expected) << c.a << " " << c.b;
}

TEST(StrTools, TrimAndPaths)
{
	struct Case
	{
		const char *text;
		const char *expected;
	} cases[] = {
		{"  ab c \t", "ab c"}, {"   ", ""}, {"", ""}, {"abc", "abc"}, {"\n x\n", "x"}, {"a  b", "a  b"},
	};
	for (const Case &c : cases)
	{
		char buf[32];
		strcpy(buf, c.text);
		// Trimming edits the buffer in place and returns the new length, so each literal is first
		// copied into writable memory. Whitespace between words stays.
		EXPECT_EQ(D_StrTrim(buf), static_cast<int>(strlen(c.expected))) << c.text;
		EXPECT_STREQ(buf, c.expected);
	}

	char path[] = "a\\b/c\\d";
	D_FixSlashes(path, '/');
	EXPECT_STREQ(path, "a/b/c/d");
	EXPECT_STREQ(D_UnqualifiedFileName("/usr/lib/libx.so"), "libx.so");
	// Only '/' separates the file name here, while the absolute path test below also accepts a
	// leading backslash or a colon.
	EXPECT_STREQ(D_UnqualifiedFileName("dir\\libx.so"), "dir\\libx.so");
	EXPECT_STREQ(D_UnqualifiedFileName("dir/"), "");
	EXPECT_TRUE(D_IsAbsolutePath("/lib"));
	EXPECT_TRUE(D_IsAbsolutePath("\\lib"));
	EXPECT_TRUE(D_IsAbsolutePath("lib:x"));
	EXPECT_FALSE(D_IsAbsolutePath("lib/x"));

	const char *text = "a\xE9z";
	EXPECT_EQ(D_strchr(text, 0x1E9), text + 1); // cut to 8 bits
	EXPECT_EQ(D_strchr(text, 'q'), nullptr);
	EXPECT_TRUE(D_iswdigit(L'0') && D_iswdigit(L'9'));
	// 0x0663 is a digit in Unicode but not an ASCII one, and '/' sits just below '0'.
	EXPECT_FALSE(D_iswdigit(L'a') || D_iswdigit(0x0663) || D_iswdigit(L'/'));
}
