/*
 * Checks conversion from UTF-16 and UTF-32 to UTF-8, covering sizes, truncation and the policies
 * for invalid input. Each conversion is run against a filled buffer, and the policy tests also run
 * it with no buffer to measure, where both results must agree. Returned sizes include the
 * terminator, so 0 means failure and 1 means an empty string. Policies are bit values and can be
 * combined.
 */
#include "foundation/strtools_unicode.h"
#include "foundation/dbg.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// A, U+00E9, U+20AC, U+1F600 as a surrogate pair.
const uchar16 k_mixed16[] = {u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
// The four characters take 1, 2, 3 and 4 bytes: 10 in all, or 11 with the terminator.
const char k_mixed8[] = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
const EStringConvertErrorPolicy k_Replace = k_EStringConvertErrorPolicyReplace;
const EStringConvertErrorPolicy k_Skip = k_EStringConvertErrorPolicySkip;
const EStringConvertErrorPolicy k_Fail = k_EStringConvertErrorPolicyFail;
const EStringConvertErrorPolicy k_Needed = k_EStringConvertErrorPolicyReturnNeeded;
} // namespace

TEST(Unicode, MixedTextSizesWithAndWithoutNeededBit)
{
	EXPECT_EQ(D_UTF16ToUTF8(k_mixed16, nullptr, 0, k_Replace), 11);

	struct Case
	{
		int size;
		EStringConvertErrorPolicy policy;
		int expectedRet;
		// -1 marks sizes of zero or less, where nothing may be written, not even a terminator.
		// Otherwise only whole characters are stored: size 10 has room for 9 bytes, the last
		// character needs bytes 7 to 10, so output stops after 6 bytes and the result is 7. With
		// k_Needed the result is the full 11 instead.
		int expectedBytes; // bytes of k_mixed8 written before the NUL
	} cases[] = {
		{11, k_Replace, 11, 10}, {64, k_Replace, 11, 10}, {7, k_Replace, 7, 6},  {7, k_Needed, 11, 6},
		{10, k_Replace, 7, 6},   {10, k_Needed, 11, 6},   {2, k_Replace, 2, 1},  {3, k_Needed, 11, 1},
		{1, k_Replace, 1, 0},    {1, k_Needed, 11, 0},    {0, k_Replace, 0, -1}, {-4, k_Needed, 0, -1},
	};
	for (const Case &c : cases)
	{
		char out[80];
		memset(out, '#', sizeof(out));
		EXPECT_EQ(D_UTF16ToUTF8(k_mixed16, out, c.size, c.policy), c.expectedRet) << c.size << "/" << c.policy;
		if (c.expectedBytes < 0)
		{
			EXPECT_EQ(out[0], '#') << "wrote into a buffer of size " << c.size;
			continue;
		}
		EXPECT_EQ(std::string(out), std::string(k_mixed8, c.expectedBytes)) << c.size << "/" << c.policy;
		EXPECT_EQ(out[c.size], '#') << "wrote past the buffer";
	}

	// Each wchar_t holds a whole code point here, so U+1F600 takes one element and no surrogates.
	const wchar_t mixed32[] = {L'A', 0x00E9, 0x20AC, 0x1F600, 0};
	char out[16];
	EXPECT_EQ(D_UTF32ToUTF8(mixed32, nullptr, 0, k_Replace), 11);
	EXPECT_EQ(D_UTF32ToUTF8(mixed32, out, sizeof(out), k_Replace), 11);
	EXPECT_STREQ(out, k_mixed8);
}

TEST(Unicode, InvalidInputUnderEachPolicy)
{
	const uchar16 loneLow[] = {0xDC00, 0};
	const uchar16 highThenA[] = {0xD800, u'A', 0};
	const uchar16 highAtEnd[] = {u'x', 0xDBFF, 0};
	const uchar16 nonChar16[] = {0xFFFE, u'b', 0xFDD0, 0};
	const uchar16 pairToNonChar[] = {0xDBFF, 0xDFFF, 0}; // U+10FFFF
	const uchar16 empty16[] = {0};
	const wchar_t nonChar32[] = {0xFFFE, L'a', 0xFDD0, 0x10FFFF, 0x110000, 0xD800, 0};

	struct Case
	{
		// Exactly one of in16 and in32 is set, and that selects the converter.
		const uchar16 *in16;
		const wchar_t *in32;
		EStringConvertErrorPolicy policy;
		// An unpaired high surrogate uses up one unit, so the 'A' after it survives. A valid pair
		// that forms a noncharacter is replaced by a single '?'. Skipping the only character still
		// succeeds with 1, while failing gives 0.
		int expectedRet;
		const char *expected;
	} cases[] = {
		{loneLow, nullptr, k_Replace, 2, "?"},
		{loneLow, nullptr, k_Skip, 1, ""},
		{loneLow, nullptr, k_Fail, 0, ""},
		{loneLow, nullptr, k_Skip | k_Fail, 1, ""}, // dropping wins
		{highThenA, nullptr, k_Replace, 3, "?A"},
		{highThenA, nullptr, k_Skip, 2, "A"},
		{highAtEnd, nullptr, k_Replace, 3, "x?"},
		{nonChar16, nullptr, k_Replace, 4, "?b?"},
		{nonChar16, nullptr, k_Skip, 2, "b"},
		{pairToNonChar, nullptr, k_Replace, 2, "?"},
		{empty16, nullptr, k_Replace, 1, ""},
		{nullptr, nonChar32, k_Replace, 7, "?a????"},
		{nullptr, nonChar32, k_Skip, 2, "a"},
		{nullptr, nonChar32, k_Fail, 0, ""},
	};
	for (const Case &c : cases)
	{
		char out[32];
		memset(out, '#', sizeof(out));
		int measured = c.in16 ? D_UTF16ToUTF8(c.in16, nullptr, 0, c.policy) : D_UTF32ToUTF8(c.in32, nullptr, 0, c.policy);
		int ret = c.in16 ? D_UTF16ToUTF8(c.in16, out, sizeof(out), c.policy)
		                 : D_UTF32ToUTF8(c.in32, out, sizeof(out), c.policy);
		EXPECT_EQ(ret, c.expectedRet) << c.expected << " policy " << c.policy;
		EXPECT_EQ(measured, c.expectedRet) << c.expected << " policy " << c.policy;
		EXPECT_STREQ(out, c.expected) << "policy " << c.policy;
	}
}

TEST(Unicode, FullBufferWithLaterFailureFailsWhole)
{
	// The needed size of a text that the policy rejects is 0, not a partial count.
	const uchar16 text[] = {u'a', u'b', u'c', 0xDC00, 0};
	char out[8];
	memset(out, '#', sizeof(out));
	// The buffer is full after "a", but measuring goes on and meets the unpaired surrogate, so the
	// call fails and the text already written is emptied.
	EXPECT_EQ(D_UTF16ToUTF8(text, out, 2, k_Fail | k_Needed), 0);
	EXPECT_EQ(out[0], '\0');
	EXPECT_EQ(D_UTF16ToUTF8(text, out, 2, k_Skip | k_Needed), 4);
	EXPECT_STREQ(out, "a");
	// With no skip or fail bit, replacement applies: "abc?" and the terminator make 5.
	EXPECT_EQ(D_UTF16ToUTF8(text, out, 2, k_Needed), 5);
}

TEST(Unicode, SingleCodePoints)
{
	struct Case
	{
		uchar32 uch;
		bool valid;
		// The encoder does not validate: surrogates and noncharacters still get their bytes, and
		// only D_IsValidUChar32 rejects them. The cases sit on both sides of each change in
		// length.
		const char *utf8;
	} cases[] = {
		{0x41, true, "A"},
		{0x7F, true, "\x7F"},
		{0x80, true, "\xC2\x80"},
		{0x7FF, true, "\xDF\xBF"},
		{0x800, true, "\xE0\xA0\x80"},
		{0xD7FF, true, "\xED\x9F\xBF"},
		{0xD800, false, "\xED\xA0\x80"},
		{0xDFFF, false, "\xED\xBF\xBF"},
		{0xFDCF, true, "\xEF\xB7\x8F"},
		{0xFDD0, false, "\xEF\xB7\x90"},
		{0xFDEF, false, "\xEF\xB7\xAF"},
		{0xFFFD, true, "\xEF\xBF\xBD"},
		{0xFFFF, false, "\xEF\xBF\xBF"},
		{0x10000, true, "\xF0\x90\x80\x80"},
		{0x1FFFE, false, "\xF0\x9F\xBF\xBE"},
		{0x10FFFD, true, "\xF4\x8F\xBF\xBD"},
		{0x10FFFF, false, "\xF4\x8F\xBF\xBF"},
	};
	for (const Case &c : cases)
	{
		EXPECT_EQ(D_IsValidUChar32(c.uch), c.valid) << std::hex << c.uch;
		char out[4];
		int n = D_UChar32ToUTF8(c.uch, out);
		EXPECT_EQ(n, D_UChar32ToUTF8Len(c.uch));
		// A four-byte result fills the array and leaves no terminator, so the length must be
		// given.
		EXPECT_EQ(std::string(out, n), c.utf8) << std::hex << c.uch;
	}
	EXPECT_FALSE(D_IsValidUChar32(0x110000));

	uchar32 uch = 0;
	bool bError = true;
	const uchar16 pair[] = {0xD83D, 0xDE00, 0};
	// Two units are consumed: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
	EXPECT_EQ(D_UTF16ToUChar32(pair, uch, bError), 2);
	EXPECT_EQ(uch, 0x1F600u);
	EXPECT_FALSE(bError);
	const uchar16 lone[] = {0xD83D, 0xD83D, 0};
	// Just one unit is consumed on error, so the next call can start at the second surrogate.
	EXPECT_EQ(D_UTF16ToUChar32(lone, uch, bError), 1);
	EXPECT_EQ(uch, static_cast<uchar32>('?'));
	EXPECT_TRUE(bError);
}

TEST(Unicode, NullInputRaisesCheckAndEmptiesOutput)
{
	// Static because the observer is a plain function pointer and its lambda can capture nothing.
	// It is reset on entry so that a repeated run starts at zero.
	static int s_nAsserts;
	s_nAsserts = 0;
	SetAssertObserver([](const char *pszMsg, bool, const char *, int) {
		++s_nAsserts;
		EXPECT_STREQ(pszMsg, "Assertion Failed: invalid input pointer");
	});
	char out[4] = "xyz";
	EXPECT_EQ(D_UTF16ToUTF8(nullptr, out, sizeof(out), k_Replace), 0);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(D_UTF32ToUTF8(nullptr, nullptr, 0, k_Replace), 0);
	EXPECT_EQ(s_nAsserts, 2);
	// The observer expects one fixed message, so leaving it installed would fail later tests that
	// raise other assertions.
	SetAssertObserver(nullptr);
}
