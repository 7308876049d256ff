/*
 * Tests the string class by its text, its length and the state of its buffer. An empty string may
 * have no buffer at all, in which case Access returns null while String still returns an empty
 * text. The edits include sources that lie inside the string's own buffer, and refused arguments
 * must leave the text as it was. Two tests count assertions through a global observer, which they
 * take down again at the end.
 */
#include "foundation/utlstring.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace
{
// The observer is a plain function without a context argument, so the count has to be global; each
// test that uses it sets it to 0 first.
int g_nAsserts;
void CountAssert(const char *, bool, const char *, int) { ++g_nAsserts; }
} // namespace

TEST(UtlString, EmptyIsNullAndStringIsNeverNull)
{
	struct Case
	{
		const char *name;
		void (*edit)(CUtlString &);
		const char *expected;
		// Tells apart two kinds of empty: setting an empty text gives up the buffer, while
		// Truncate(0) keeps it and only shortens the text.
		bool accessNull;
	} cases[] = {
		{"Set empty", [](CUtlString &s) { s.Set(""); }, "", true},
		{"Set null", [](CUtlString &s) { s.Set(nullptr); }, "", true},
		{"Truncate 0", [](CUtlString &s) { s.Truncate(0); }, "", false},
		{"Truncate 2", [](CUtlString &s) { s.Truncate(2); }, "ab", false},
		{"Truncate beyond", [](CUtlString &s) { s.Truncate(10); }, "abc", false},
		{"Append nothing", [](CUtlString &s) { s.Append(""); }, "abc", false},
		{"AppendChar NUL", [](CUtlString &s) { s.AppendChar('\0'); }, "abc", false},
		{"AppendChar", [](CUtlString &s) { s.AppendChar('d'); }, "abcd", false},
		{"Append count", [](CUtlString &s) { s.Append("defgh", 2); }, "abcde", false},
		{"+=", [](CUtlString &s) { s += "xyz"; }, "abcxyz", false},
		{"Format empty", [](CUtlString &s) { EXPECT_EQ(s.Format("%s", ""), 0); }, "", true},
		{"Format", [](CUtlString &s) { EXPECT_EQ(s.Format("%d-%s", 42, "z"), 4); }, "42-z", false},
		{"ToUpper", [](CUtlString &s) { s.ToUpper(); }, "ABC", false},
		{"SetDirect 0", [](CUtlString &s) { s.SetDirect("xyz", 0); }, "", true},
		{"SetDirect 2", [](CUtlString &s) { s.SetDirect("xyz", 2); }, "xy", false},
		{"Set own text", [](CUtlString &s) { s.Set(s.String()); }, "abc", false},
		{"Set own tail", [](CUtlString &s) { s.Set(s.String() + 1); }, "bc", false},
		{"SetDirect own tail", [](CUtlString &s) { s.SetDirect(s.String() + 1, 2); }, "bc", false},
		{"Append own text", [](CUtlString &s) { s.Append(s.String()); }, "abcabc", false},
	};
	for (const Case &c : cases)
	{
		// Each row starts from a fresh "abc". In the rows with own text the source points into
		// this buffer, so it must be read before it is overwritten or freed: "Set own tail" starts
		// at the b and has to give "bc".
		CUtlString s("abc");
		c.edit(s);
		EXPECT_STREQ(s.String(), c.expected) << c.name;
		EXPECT_EQ(s.Length(), static_cast<int>(strlen(c.expected))) << c.name;
		EXPECT_EQ(s.IsEmpty(), c.expected[0] == '\0') << c.name;
		EXPECT_EQ(s.Access() == nullptr, c.accessNull) << c.name;
	}
}

TEST(UtlString, EditsOnAnEmptyString)
{
	CUtlString s;
	EXPECT_STREQ(s.Get(), "");
	EXPECT_EQ(s.Access(), nullptr);
	s.AppendChar('\0');
	EXPECT_EQ(s.Access(), nullptr);
	s.Append("xy", 1);
	EXPECT_STREQ(s.String(), "x");

	CUtlString t;
	t.Append("ab\0cd", 5); // exactly count bytes on an empty string
	EXPECT_EQ(t.Length(), 2);
	// All five bytes are stored, but Length stops at the first zero byte and gives 2. Comparing 6
	// bytes covers the terminator as well.
	EXPECT_EQ(memcmp(t.Access(), "ab\0cd", 6), 0);
}

TEST(UtlString, CopyMoveSwapOrder)
{
	CUtlString a("one");
	CUtlString b(a);
	EXPECT_NE(a.Access(), b.Access());
	EXPECT_TRUE(a == b);

	CUtlString c(std::move(a));
	EXPECT_TRUE(a.IsEmpty());
	EXPECT_EQ(a.Access(), nullptr);
	EXPECT_STREQ(c, "one");

	CUtlString d("two");
	// The address is kept to show that move assignment hands over the buffer itself and does not
	// copy the text.
	char *pTwo = d.Access();
	c = std::move(d); // swaps: the old text leaves with the source
	EXPECT_EQ(c.Access(), pTwo);
	EXPECT_STREQ(d.String(), "one");

	b = c;
	EXPECT_STREQ(b.String(), "two");
	b = b;
	EXPECT_STREQ(b.String(), "two");
	b = "three";
	EXPECT_TRUE(CUtlString("abc") < CUtlString("abd"));
	EXPECT_FALSE(CUtlString("b") < CUtlString("B"));
	EXPECT_TRUE(CUtlString("") < CUtlString("a"));
	// Where char is signed, 0x80 is negative and would sort before 0x7f, so the comparison has to
	// treat bytes as unsigned.
	EXPECT_TRUE(CUtlString("\x7f") < CUtlString("\x80")); // byte order
}

TEST(UtlString, BadArgumentsKeepTheText)
{
	g_nAsserts = 0;
	SetAssertObserver(CountAssert);
	CUtlString s("keep");
	s.Append("xyz", -1);
	s.SetDirect("xyz", -3);
	s.SetDirect(nullptr, 4);
	s.Truncate(-1);
	s.Append(nullptr, 3);
	EXPECT_STREQ(s.String(), "keep");
	// Four reports for five calls: at least one of them is refused without an assertion.
	EXPECT_EQ(g_nAsserts, 4);
	SetAssertObserver(nullptr);
}

TEST(UtlString, AppendBeyondLimitFailsAndKeepsText)
{
	g_nAsserts = 0;
	SetAssertObserver(CountAssert);
	CUtlString s("abc");
	// The count is checked before any byte is read, so a short source is safe here.
	s.Append("x", static_cast<int>(CUtlString::k_cchMaxString - 3));
	// 3 + (k_cchMaxString - 3) is exactly k_cchMaxString, so a text of that length is already too
	// long.
	EXPECT_STREQ(s.String(), "abc");
	EXPECT_EQ(g_nAsserts, 1);
	// Adding 3 to this count would overflow an int, so the limit has to be tested without forming
	// that sum.
	s.Append("x", 0x7FFFFFFF);
	EXPECT_STREQ(s.String(), "abc");
	EXPECT_EQ(g_nAsserts, 2);
	SetAssertObserver(nullptr);
}

#include "foundation/utlvector.h"

TEST(UtlString, VectorOfStringsMovesBytewise)
{
	static_assert(k_bUtlRelocatable<CUtlString>);
	CUtlVector<CUtlString> vec;
	for (int i = 0; i < 100; ++i)
	{
		CUtlString s;
		s.Format("item %d", i);
		// Inserting at the front reverses the order, so slot i holds item 99 - i. Removing slot 50
		// takes out item 49, and item 48 moves into its place.
		vec.InsertBefore(0, s);
	}
	vec.Remove(50);
	ASSERT_EQ(vec.Count(), 99);
	EXPECT_STREQ(vec[0].Get(), "item 99");
	EXPECT_STREQ(vec[50].Get(), "item 48");
	EXPECT_STREQ(vec[98].Get(), "item 0");
}
