/*
 * Drives the linked list through insertion, removal, slot reuse, growth and misuse, and compares
 * the resulting order with a plain vector. Elements live in an array and are linked by index, so
 * an index must keep naming the same element while others come and go. Most order checks walk the
 * list both ways, because a wrong back link does not show in a forward walk.
 */
#include "foundation/tests/assert_watch.h"
#include "foundation/utllinkedlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

template <class T, class I>
std::vector<T> Forward(const CUtlLinkedList<T, I> &list)
{
	std::vector<T> out;
	for (I i = list.Head(); i != list.InvalidIndex(); i = list.Next(i))
		out.push_back(list[i]);
	return out;
}

template <class T, class I>
std::vector<T> Backward(const CUtlLinkedList<T, I> &list)
{
	std::vector<T> out;
	// Inserting at the front turns the tail-to-head walk into head-to-tail order, so the result
	// can be compared directly with Forward.
	for (I i = list.Tail(); i != list.InvalidIndex(); i = list.Previous(i))
		out.insert(out.begin(), list[i]);
	return out;
}

TEST(UtlLinkedList, EmptyListHasOnlyInvalidIndices)
{
	CUtlLinkedList<int> list;
	EXPECT_EQ(list.Count(), 0);
	EXPECT_EQ(list.Head(), -1);
	EXPECT_EQ(list.Tail(), -1);
	EXPECT_FALSE(list.IsValidIndex(0));
	EXPECT_FALSE(list.IsValidIndex(-1));
}

TEST(UtlLinkedList, InsertBeforeKeepsOrderAndBeforeInvalidAppends)
{
	CUtlLinkedList<int> list;
	const int i10 = list.InsertBefore(list.InvalidIndex(), 10);
	const int i30 = list.InsertBefore(-1, 30);
	// The invalid index means the tail for InsertBefore and the head for InsertAfter. The list
	// goes from 10, 30 to 10, 20, 30, then gains 5 in front and 40 behind, and at last 1 becomes
	// the head.
	list.InsertBefore(i30, 20);
	list.InsertBefore(i10, 5);
	list.InsertAfter(i30, 40);
	list.InsertAfter(-1, 1);
	EXPECT_EQ(Forward(list), (std::vector<int>{1, 5, 10, 20, 30, 40}));
	EXPECT_EQ(Backward(list), Forward(list));
	EXPECT_EQ(list.Count(), 6);
	EXPECT_EQ(list[list.Head()], 1);
	EXPECT_EQ(list[list.Tail()], 40);
}

TEST(UtlLinkedList, RemovedSlotsAreReusedBeforeTheArrayGrows)
{
	CUtlLinkedList<int> list;
	int rg[5];
	for (int i = 0; i < 5; ++i)
		rg[i] = list.AddToTail(i);
	const int nSlots = list.NumAllocated();
	list.Remove(rg[1]);
	list.Remove(rg[3]);
	EXPECT_FALSE(list.IsValidIndex(rg[1]));
	EXPECT_EQ(Forward(list), (std::vector<int>{0, 2, 4}));
	EXPECT_EQ(Backward(list), Forward(list));

	// Last freed first; no new slot.
	EXPECT_EQ(list.AddToTail(7), rg[3]);
	EXPECT_EQ(list.AddToHead(8), rg[1]);
	EXPECT_EQ(list.NumAllocated(), nSlots);
	EXPECT_EQ(Forward(list), (std::vector<int>{8, 0, 2, 4, 7}));

	// Removing head and tail relinks both ends.
	list.Remove(list.Head());
	list.Remove(list.Tail());
	EXPECT_EQ(Forward(list), (std::vector<int>{0, 2, 4}));
	EXPECT_EQ(Backward(list), Forward(list));
}

TEST(UtlLinkedList, IndicesSurviveGrowthWithHeapOwningElements)
{
	CUtlLinkedList<std::string> list;
	std::vector<int> indices;
	for (int i = 0; i < 200; ++i)
		indices.push_back(list.AddToTail(std::string(40, char('a' + i % 26)) + std::to_string(i)));
	// Removing the even entries frees 100 slots, so the next 200 additions can fill those and
	// still need 100 new ones. The odd entries must stay readable through their old indices, and
	// 100 + 200 leaves 300.
	for (int i = 0; i < 200; i += 2)
		list.Remove(indices[i]);
	for (int i = 200; i < 400; ++i)
		list.AddToTail(std::to_string(i));
	for (int i = 1; i < 200; i += 2)
		EXPECT_EQ(list[indices[i]], std::string(40, char('a' + i % 26)) + std::to_string(i));
	EXPECT_EQ(list.Count(), 300);
}

TEST(UtlLinkedList, InsertingOwnElementCopiesItFirst)
{
	CUtlLinkedList<std::string> list;
	const int i = list.AddToTail(std::string(64, 'x'));
	// Enough to make the array move while the source is read.
	for (int n = 0; n < 50; ++n)
		list.AddToTail(list[i]);
	for (int j = list.Head(); j != -1; j = list.Next(j))
		EXPECT_EQ(list[j], std::string(64, 'x'));
}

TEST(UtlLinkedList, RemoveAllAndPurgeDestroyEveryElement)
{
	auto pShared = std::make_shared<int>(1);
	{
		CUtlLinkedList<std::shared_ptr<int>> list;
		for (int i = 0; i < 10; ++i)
			list.AddToTail(pShared);
		EXPECT_EQ(pShared.use_count(), 11);
		// The ten copies plus pShared itself give 11 owners; a count back at 1 proves that each
		// element's destructor ran. RemoveAll does this without waiting for the slots to be
		// reused.
		list.RemoveAll();
		EXPECT_EQ(pShared.use_count(), 1);
		EXPECT_EQ(list.Count(), 0);
		EXPECT_EQ(list.Head(), -1);
		// Reuse starts again from the first slot.
		EXPECT_EQ(list.AddToTail(pShared), 0);
		list.AddToTail(pShared);
		list.Purge();
		EXPECT_EQ(pShared.use_count(), 1);
		EXPECT_EQ(list.NumAllocated(), 0);
		// This element is left in the list on purpose, so that the count after the scope tests the
		// list's destructor.
		list.AddToTail(pShared);
	}
	EXPECT_EQ(pShared.use_count(), 1);
}

TEST(UtlLinkedList, BadIndicesAreReportedAndIgnored)
{
	CAssertWatch watch;
	CUtlLinkedList<int> list;
	const int i = list.AddToTail(1);
	list.Remove(i);
	list.Remove(i);
	list.Remove(57);
	// A stale index is refused, unlike the invalid index, which would append.
	EXPECT_EQ(list.InsertBefore(i, 2), -1);
	EXPECT_EQ(list.Next(i), -1);
	EXPECT_EQ(list.Count(), 0);
	// The first Remove is valid. The second Remove, the one at 57, InsertBefore and Next give one
	// report each.
	EXPECT_EQ(CAssertWatch::Get().size(), 4u);
}

TEST(UtlLinkedList, ShortIndices)
{
	CUtlLinkedList<int, short> list;
	for (int i = 0; i < 100; ++i)
		list.AddToTail(i);
	EXPECT_EQ(list.Count(), 100);
	EXPECT_EQ(list[list.Tail()], 99);
}

} // namespace
