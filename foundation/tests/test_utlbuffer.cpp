/*
 * Tests a growable byte buffer with separate read and write cursors and a mark for the highest
 * position written. Writing advances the put cursor and raises the mark, while seeking back leaves
 * the mark alone. Errors are kept as flags: a put overflow blocks later writes until Clear,
 * whereas a get overflow is lifted by a valid seek. Content reads up to the mark, so it shows
 * bytes beyond a cursor that was moved back.
 */
#include "foundation/tests/assert_watch.h"
#include "foundation/utlbuffer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace
{

std::string Content(const CUtlBuffer &buf)
{
	return std::string(reinterpret_cast<const char *>(buf.Base()), size_t(buf.TellMaxPut()));
}

} // namespace

TEST(UtlBuffer, GrowthPolicy)
{
	const char data[64] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!";
	CUtlBuffer buf;
	EXPECT_EQ(buf.Capacity(), 0);
	buf.Put(data, 5);
	// Growth starts at 32 and doubles until the data fits: 45 bytes need 64, and 65 need 128.
	EXPECT_EQ(buf.Capacity(), 32);
	buf.Put(data + 5, 40);
	EXPECT_EQ(buf.Capacity(), 64);
	EXPECT_EQ(buf.TellPut(), 45);
	buf.Put(data, 20);
	EXPECT_EQ(buf.Capacity(), 128);
	EXPECT_EQ(Content(buf), std::string(data, 45) + std::string(data, 20));

	buf.Clear();
	// Clear keeps the memory and Purge releases it, so the next write starts again from 32.
	EXPECT_EQ(buf.Capacity(), 128);
	EXPECT_EQ(buf.TellPut(), 0);
	buf.Purge();
	EXPECT_EQ(buf.Capacity(), 0);
	buf.Put(data, 1);
	EXPECT_EQ(buf.Capacity(), 32);

	CUtlBuffer exact;
	exact.EnsureCapacity(100);
	// An explicit request is met exactly, without rounding to a power of two.
	EXPECT_EQ(exact.Capacity(), 100);
	memset(exact.Base(), 'x', 100);
	// Bytes written straight into the memory do not count as content until this seek raises the
	// end.
	exact.SeekPut(CUtlBuffer::SEEK_HEAD, 100);
	EXPECT_EQ(exact.TellPut(), 100);
	EXPECT_EQ(exact.TellMaxPut(), 100);
}

TEST(UtlBuffer, SeekRules)
{
	CUtlBuffer buf;
	const std::string data(45, 'd');
	buf.Put(data.data(), 45);

	// The cases run in order on one buffer, and each starts from the cursors, end mark and flags
	// the previous one left. Inserting or moving a case changes the expected values after it.
	struct Case
	{
		const char *name;
		bool bGet; // SeekGet, else SeekPut
		CUtlBuffer::SeekType_t type;
		// From the tail the offset counts backwards: with the end at 45, 5 lands on 40 and -5 on
		// 50.
		int32 offset;
		bool bResult; // SeekGet only
		int32 expectedCursor, expectedMaxPut;
		// Reading one past the end still moves the cursor, to 51, and sets the flag. A target
		// below zero or beyond the int32 range leaves the cursor at 40 and sets the flag too.
		bool bGetOverflow;
		const char *assertion; // nullptr: none
	} cases[] = {
		{"put back keeps end", false, CUtlBuffer::SEEK_HEAD, 10, true, 10, 45, false, nullptr},
		{"put current", false, CUtlBuffer::SEEK_CURRENT, 5, true, 15, 45, false, nullptr},
		{"put tail", false, CUtlBuffer::SEEK_TAIL, 5, true, 40, 45, false, nullptr},
		{"put past end raises end", false, CUtlBuffer::SEEK_TAIL, -5, true, 50, 50, false, nullptr},
		{"put negative refused", false, CUtlBuffer::SEEK_HEAD, -1, true, 50, 50, false,
		 "Assertion Failed: offset >= 0"},
		{"put before start refused", false, CUtlBuffer::SEEK_CURRENT, -51, true, 50, 50, false,
		 "Assertion Failed: offset >= -m_Put && offset <= INT_MAX-m_Put"},
		{"put tail INT_MIN refused", false, CUtlBuffer::SEEK_TAIL, INT_MIN, true, 50, 50, false,
		 "Assertion Failed: offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX-m_nMaxPut"},
		{"get to end", true, CUtlBuffer::SEEK_HEAD, 50, true, 50, 50, false, nullptr},
		{"get past end", true, CUtlBuffer::SEEK_HEAD, 51, false, 51, 50, true, nullptr},
		{"get back clears flag", true, CUtlBuffer::SEEK_HEAD, 0, true, 0, 50, false, nullptr},
		{"get current", true, CUtlBuffer::SEEK_CURRENT, 7, true, 7, 50, false, nullptr},
		{"get tail", true, CUtlBuffer::SEEK_TAIL, 10, true, 40, 50, false, nullptr},
		{"get before start refused", true, CUtlBuffer::SEEK_CURRENT, -41, false, 40, 50, true, nullptr},
		{"get int32 overflow refused", true, CUtlBuffer::SEEK_CURRENT, INT_MAX, false, 40, 50, true, nullptr},
	};
	for (const Case &c : cases)
	{
		// A new watch for each case keeps an expected refusal from leaking into the next.
		CAssertWatch watch;
		if (c.bGet)
		{
			EXPECT_EQ(buf.SeekGet(c.type, c.offset), c.bResult) << c.name;
			EXPECT_EQ(buf.TellGet(), c.expectedCursor) << c.name;
		}
		else
		{
			buf.SeekPut(c.type, c.offset);
			EXPECT_EQ(buf.TellPut(), c.expectedCursor) << c.name;
		}
		EXPECT_EQ(buf.TellMaxPut(), c.expectedMaxPut) << c.name;
		EXPECT_EQ((buf.GetErrorFlags() & CUtlBuffer::GET_OVERFLOW) != 0, c.bGetOverflow) << c.name;
		if (c.assertion)
			EXPECT_EQ(watch.Get(), std::vector<std::string>{c.assertion}) << c.name;
		else
			EXPECT_TRUE(watch.Get().empty()) << c.name;
	}
}

TEST(UtlBuffer, PutEdgesAndStickyOverflow)
{
	CUtlBuffer buf;
	{
		CAssertWatch watch;
		buf.Put("abc", 0);
		buf.Put("abc", -1);
		EXPECT_EQ(buf.TellPut(), 0);
		EXPECT_EQ(buf.Capacity(), 0);
		EXPECT_TRUE(buf.IsValid());
	}

	// Reserve, write in place, commit through Put of the put position itself.
	buf.Put("head", 4);
	char *p = static_cast<char *>(buf.ReservePut(3));
	ASSERT_NE(p, nullptr);
	memcpy(p, "xyz", 3);
	buf.Put(p, 3);
	EXPECT_EQ(Content(buf), "headxyz");

	// Appending its own content while it grows.
	for (int i = 0; i < 4; ++i)
		buf.Put(buf.Base(), buf.TellPut());
	// Four doublings take 7 bytes to 112. The source lies inside the buffer, so a growth that
	// released the old memory before copying would read freed bytes.
	EXPECT_EQ(buf.TellPut(), 7 * 16);
	EXPECT_EQ(Content(buf).substr(7 * 15), "headxyz");

	// A write whose end would pass the int32 range fails, writes nothing and
	// makes every later write fail until Clear.
	const int32 nCapacity = buf.Capacity();
	// Seeking this far allocates nothing, as the capacity check below confirms. The end, INT32_MAX
	// - 2 + 5, would not fit in an int32.
	buf.SeekPut(CUtlBuffer::SEEK_HEAD, INT32_MAX - 2);
	EXPECT_FALSE(buf.CheckPut(5));
	EXPECT_EQ(buf.GetErrorFlags() & CUtlBuffer::PUT_OVERFLOW, CUtlBuffer::PUT_OVERFLOW);
	buf.SeekPut(CUtlBuffer::SEEK_HEAD, 0);
	buf.Put("q", 1);
	EXPECT_EQ(buf.ReservePut(1), nullptr);
	EXPECT_EQ(buf.Capacity(), nCapacity);
	// Moving the cursor back did not lift the error, so "q" was dropped and the old first byte
	// remains.
	EXPECT_EQ(buf.Base()[0], 'h');
	buf.Clear();
	EXPECT_TRUE(buf.IsValid());
	buf.Put("q", 1);
	EXPECT_EQ(buf.Base()[0], 'q');
	EXPECT_EQ(buf.Capacity(), nCapacity);

	CUtlBuffer target;
	target.Put("old content", 11);
	target.SeekGet(CUtlBuffer::SEEK_HEAD, 4);
	buf.Put("rest", 4);
	buf.SeekPut(CUtlBuffer::SEEK_HEAD, 3); // the copy takes the put cursor's worth
	target.CopyBuffer(buf);
	// The source holds "qrest", but its put cursor is at 3, so three bytes are copied. The
	// target's old content and its read position of 4 are both replaced.
	EXPECT_EQ(Content(target), "qre");
	EXPECT_EQ(target.TellGet(), 0);
	EXPECT_FALSE(target.IsText() || target.IsGrowable() || target.IsReadOnly());
}
