/*
 * Runs the ring queue beside a plain vector and checks order, indices and capacity for an integer
 * type and for strings. An index names a position in the sequence of additions, not a slot, so it
 * runs on past the capacity and stays the same when the ring grows. It restarts at 0 once the
 * queue has been emptied, and wraps to 0 after 0x7FFFFFFF.
 */
#include "foundation/tests/assert_watch.h"
#include "foundation/utlqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Values by walking from the head with Next; also checks the walk back.
template <class T>
std::vector<T> Walk(CUtlQueue<T> &q)
{
	std::vector<T> out, back;
	for (int32 i = q.Head(); i != -1; i = q.Next(i))
	{
		EXPECT_TRUE(q.IsValidIndex(i)) << i;
		out.push_back(q[i]);
	}
	for (int32 i = q.Tail(); i != -1; i = q.Previous(i))
		back.insert(back.begin(), q[i]);
	EXPECT_EQ(out, back);
	EXPECT_EQ(int32(out.size()), q.Count());
	return out;
}

template <class T>
T Make(int n)
{
	// The choice is made at compile time because T(n) does not compile for a string built from an
	// int.
	if constexpr (std::is_same_v<T, std::string>)
		return std::to_string(n); // short: stored inside the object
	else
		return T(n);
}

template <class T>
class UtlQueueTyped : public ::testing::Test
{
};
typedef ::testing::Types<int, std::string> QueueTypes;
TYPED_TEST_SUITE(UtlQueueTyped, QueueTypes);

} // namespace

TYPED_TEST(UtlQueueTyped, GrowsKeepingIndicesAndOrder)
{
	CUtlQueue<TypeParam> q;
	std::vector<TypeParam> model;
	q.AddToTail(Make<TypeParam>(0));
	EXPECT_EQ(q.Capacity(), 8);
	model.push_back(Make<TypeParam>(0));
	for (int i = 1; i < 8; ++i)
	{
		EXPECT_EQ(q.AddToTail(Make<TypeParam>(i)), i);
		model.push_back(Make<TypeParam>(i));
	}
	// Empty down to 2, then refill so that the elements wrap past slot 7.
	for (int i = 0; i < 6; ++i)
	{
		TypeParam out;
		EXPECT_TRUE(q.BRemoveFromHead(&out));
		EXPECT_EQ(out, model.front());
		model.erase(model.begin());
	}
	// Elements 6 and 7 are left, and six more bring the count to 8, which just fits. The indices
	// are now 6 to 13 in a ring of 8 slots, so the next addition has to grow it while its contents
	// are split.
	for (int i = 8; i < 14; ++i)
	{
		q.AddToTail(Make<TypeParam>(i));
		model.push_back(Make<TypeParam>(i));
	}
	EXPECT_EQ(q.Capacity(), 8);
	EXPECT_EQ(q.Head(), 6);
	EXPECT_EQ(q.Tail(), 13);
	q.AddToTail(Make<TypeParam>(14)); // grows while wrapped
	model.push_back(Make<TypeParam>(14));
	EXPECT_EQ(q.Capacity(), 16);
	EXPECT_EQ(q.Head(), 6);
	EXPECT_EQ(q.Tail(), 14);
	EXPECT_EQ(Walk(q), model);

	// Adding one of its own elements at the moment the ring grows.
	while (q.Count() < q.Capacity())
	{
		q.AddToTail(Make<TypeParam>(q.Count()));
		// Count has already gone up by one here, so subtracting 1 gives the value just added: with
		// 9 elements both sides get 9.
		model.push_back(Make<TypeParam>(q.Count() - 1));
	}
	// The ring is full at 16, so this addition moves the storage that the argument refers to.
	q.AddToTail(q[q.Head()]);
	model.push_back(model.front());
	EXPECT_EQ(q.Capacity(), 32);
	EXPECT_EQ(Walk(q), model);

	// Emptying restarts the indices at 0.
	while (q.BRemoveFromHead())
	{
	}
	EXPECT_EQ(q.Head(), -1);
	EXPECT_EQ(q.Tail(), -1);
	EXPECT_EQ(q.AddToTail(Make<TypeParam>(1)), 0);
	q.RemoveAll();
	EXPECT_TRUE(q.IsEmpty());
	EXPECT_EQ(q.Capacity(), 32);
	q.Purge();
	EXPECT_EQ(q.Capacity(), 0);
}

TYPED_TEST(UtlQueueTyped, RunningIndexWrapsPast31Bits)
{
	CUtlQueue<TypeParam> q;
	std::vector<TypeParam> model;
	// Elements 0 to 5 take the indices 0x7FFFFFFA to 0x7FFFFFFF and elements 6 to 11 take 0 to 5.
	// The tail index is then smaller than the head index, so a plain comparison cannot tell which
	// indices are live.
	ASSERT_EQ(q.TestOnlyAddFirstAt(0x7FFFFFFA, Make<TypeParam>(0)), 0x7FFFFFFA);
	model.push_back(Make<TypeParam>(0));
	for (int i = 1; i < 12; ++i) // grows 8 -> 16 after the wrap
	{
		q.AddToTail(Make<TypeParam>(i));
		model.push_back(Make<TypeParam>(i));
	}
	EXPECT_EQ(q.Capacity(), 16);
	EXPECT_EQ(q.Head(), 0x7FFFFFFA);
	EXPECT_EQ(q.Tail(), 5);
	EXPECT_EQ(q.Count(), 12);
	EXPECT_EQ(q.Next(0x7FFFFFFF), 0);
	EXPECT_EQ(q.Previous(0), 0x7FFFFFFF);
	EXPECT_TRUE(q.IsValidIndex(0x7FFFFFFF));
	EXPECT_TRUE(q.IsValidIndex(5));
	EXPECT_FALSE(q.IsValidIndex(6));
	EXPECT_FALSE(q.IsValidIndex(0x7FFFFFF9));
	EXPECT_EQ(Walk(q), model);

	for (int i = 0; i < 7; ++i)
		q.BRemoveFromHead();
	// The seven removed elements are the six before the wrap and index 0, which leaves the head at
	// 1.
	model.erase(model.begin(), model.begin() + 7);
	EXPECT_EQ(q.Head(), 1);
	EXPECT_EQ(Walk(q), model);
}

TEST(UtlQueue, EdgesOfHeadAndTail)
{
	CUtlQueue<int> q;
	int out = 42;
	EXPECT_FALSE(q.BRemoveFromHead(&out));
	EXPECT_EQ(out, 42);
	EXPECT_EQ(q.Count(), 0);
	EXPECT_FALSE(q.IsValidIndex(0));

	for (int i = 0; i < 3; ++i)
		q.AddToTail(i);
	struct Case
	{
		int32 index, next, previous;
	} cases[] = {
		{0, 1, -1}, // head
		{1, 2, 0},
		{2, -1, 1}, // tail
		{-1, -1, -1},
		{-5, -1, -1},
	};
	for (const Case &c : cases)
	{
		EXPECT_EQ(q.Next(c.index), c.next) << c.index;
		EXPECT_EQ(q.Previous(c.index), c.previous) << c.index;
	}

	// Three elements sit in a ring of 8 slots, so index 7 lies inside the storage but outside the
	// live range, and the check must still report it.
	CAssertWatch watch;
	(void)q[7];
	ASSERT_EQ(watch.Get().size(), 1u);
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: IsValidIndex( idx )");
}
