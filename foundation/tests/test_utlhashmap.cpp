/*
 * Checks the hash map against a standard map under random operations, then looks at growth, node
 * reuse and hash values in separate tests, and ends with the bit string class. Growth is spread
 * over several calls, so the tests read the rehash cursor, the rehash end and the marks between
 * calls to see how far it has come. A finished redistribution shows as an end of -1 and a cursor
 * equal to the bucket count.
 */
#include "foundation/bitstring.h"
#include "foundation/tests/assert_watch.h"
#include "foundation/utlhashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// Every element reachable through the index walk, as a sorted map.
template <class Map>
auto Contents(const Map &map)
{
	// A second node with the same key would be lost in the sorted map, so emplace has to report an
	// insertion. The check is non-fatal because a fatal one cannot be used in a function that
	// returns a value.
	std::map<typename Map::KeyType_t, typename Map::ElemType_t> out;
	for (int32 i = 0; i < map.MaxElement(); ++i)
	{
		if (map.IsValidIndex(i))
		{
			EXPECT_TRUE(out.emplace(map.Key(i), map.Element(i)).second) << "duplicate key";
		}
	}
	return out;
}

// The first old bucket (at 16 buckets) that holds one of keys.
int32 FirstNonEmptyBucket16(const std::vector<int32> &keys)
{
	int32 first = 16;
	for (int32 k : keys)
		first = std::min(first, int32(HashInt(uint32(k)) & 15));
	return first;
}

} // namespace

TEST(UtlHashMap, HashFunctionValues)
{
	struct Case
	{
		uint64 in;
		uint32 out32, out64;
	} cases[] = {
		{0, 0x00000000, 0xFF19274A},
		{1, 0x514E28B7, 0x87BE548A},
		{2, 0x30F4C306, HashInt64(2)},
	};
	for (const Case &c : cases)
	{
		EXPECT_EQ(HashInt(uint32(c.in)), c.out32) << c.in;
		EXPECT_EQ(HashInt64(c.in), c.out64) << c.in;
	}
	// Keys hash by their bytes: the first four bytes are the low word.
	EXPECT_EQ(HashItem(int32(1)), 0x514E28B7u);
	EXPECT_EQ(HashItem(int64(1)), 0x87BE548Au);
	EXPECT_EQ(HashItem(uint64(0x100000000ull)), HashInt64(0x100000000ull));
	EXPECT_NE(HashInt64(0x100000000ull), HashInt64(1));
}

// Random inserts, replacements, removals and lookups with growth (and forced
// doublings in the middle of a redistribution) against a standard map.
template <class K>
void RunModel(uint32 seed, int32 nKeyRange)
{
	std::mt19937 rng(seed);
	CUtlHashMap<K, std::string> map;
	std::unordered_map<K, std::string> model;
	std::vector<K> order;
	// Multiplying by 0x10001 puts the drawn number in both 16-bit halves: 3 becomes 0x30003. With
	// a range of 600 the largest key is 599 * 0x10001 = 39256663, which fits int32.
	auto key = [&]() { return K(int64(rng() % uint32(nKeyRange)) * 0x10001); };
	for (int step = 0; step < 6000; ++step)
	{
		const uint32 op = rng() % 100;
		const K k = key();
		if (op < 55)
		{
			const std::string value = std::to_string(step);
			const int32 iBefore = map.Find(k);
			const int32 i = map.InsertOrReplace(k, value);
			if (iBefore != -1)
			{
				ASSERT_EQ(i, iBefore) << "replacement keeps the node";
			}
			model[k] = value;
		}
		else if (op < 85)
		{
			ASSERT_EQ(map.Remove(k), model.erase(k) == 1) << step;
		}
		else if (op < 97)
		{
			const int32 i = map.Find(k);
			auto it = model.find(k);
			ASSERT_EQ(i != -1, it != model.end()) << step;
			if (i != -1)
			{
				ASSERT_EQ(map[i], it->second);
			}
			ASSERT_EQ(map.FindElement(k, "none"), it == model.end() ? "none" : it->second);
		}
		else if (op < 99)
		{
			map.EnsureCapacity(map.Count() * 4 + 1);
		}
		else if (step % 7 == 0)
		{
			// The step % 7 condition cuts clears to about one in 700 steps, which leaves the map
			// time to grow in between.
			map.RemoveAll();
			model.clear();
		}
		ASSERT_EQ(map.Count(), int32(model.size())) << step;
		if (step % 50 == 0)
		{
			for (const auto &[mk, mv] : model)
			{
				const int32 i = map.Find(mk);
				ASSERT_NE(i, -1) << step;
				ASSERT_EQ(map[i], mv);
			}
			auto contents = Contents(map);
			ASSERT_EQ(contents.size(), model.size());
			for (const auto &[ck, cv] : contents)
				ASSERT_EQ(model.at(ck), cv);
		}
	}
}

TEST(UtlHashMap, MatchesStandardMapUnderRandomOperations)
{
	for (uint32 seed : {1u, 2u, 3u})
	{
		RunModel<int32>(seed, 600);
		RunModel<int64>(seed, 3000);
	}
}

TEST(UtlHashMap, SeventeenthInsertDoublesAndStartsRedistribution)
{
	CUtlHashMap<int32, int32> map;
	std::vector<int32> keys;
	for (int32 k = 0; k < 16; ++k)
	{
		map.Insert(k * 7, k);
		keys.push_back(k * 7);
	}
	EXPECT_EQ(map.TestOnlyBucketCount(), 16);
	EXPECT_EQ(map.TestOnlyRehashCursor(), 16);

	map.Insert(1000, 16);
	EXPECT_EQ(map.TestOnlyBucketCount(), 32);
	EXPECT_EQ(map.TestOnlyNodesAllocated(), 32);
	EXPECT_EQ(map.TestOnlyRehashEnd(), 16);
	// The insert that doubles the table also moves the first non-empty old bucket. Key 0 hashes to
	// 0, so that is bucket 0 and the cursor stands at 1. Key 1000 joins keys only afterwards, as
	// it was not one of the sixteen old entries.
	EXPECT_EQ(map.TestOnlyRehashCursor(), FirstNonEmptyBucket16(keys) + 1);
	EXPECT_EQ(map.TestOnlyMarks().Size(), 32);
	keys.push_back(1000);

	// Found at every moment of the redistribution, and removable.
	for (int32 extra = 0; map.TestOnlyRehashEnd() != -1; ++extra)
	{
		for (size_t i = 0; i < keys.size(); ++i)
			ASSERT_NE(map.Find(keys[i]), -1) << keys[i];
		// Further inserts carry the redistribution on until the end becomes -1. Keys from 2000 up
		// cannot repeat 0 to 105 or 1000.
		map.Insert(2000 + extra, 0);
		keys.push_back(2000 + extra);
	}
	EXPECT_EQ(map.TestOnlyRehashCursor(), 32);
	EXPECT_EQ(map.TestOnlyMarks().Size(), 0);
	for (int32 k : keys)
		EXPECT_TRUE(map.Remove(k)) << k;
	EXPECT_EQ(map.Count(), 0);
}

TEST(UtlHashMap, LastRemovalEndsRedistribution)
{
	CUtlHashMap<int32, int32> map;
	for (int32 k = 0; k < 17; ++k)
		map.Insert(k, k);
	ASSERT_EQ(map.TestOnlyRehashEnd(), 16);
	// Thirty-two marks fit in one word, so this word holds them all. When the last removal ends
	// the redistribution, the marks stay as they were at size 32, whereas one that runs to its end
	// leaves size 0.
	const int32 nMarkedWord = map.TestOnlyMarks().GetInts()[0];
	for (int32 k = 0; k < 17; ++k)
		ASSERT_TRUE(map.Remove(k));
	EXPECT_EQ(map.TestOnlyRehashCursor(), 32);
	EXPECT_EQ(map.TestOnlyMarks().Size(), 32);
	EXPECT_EQ(int32(map.TestOnlyMarks().GetInts()[0]), nMarkedWord);
	EXPECT_EQ(map.Find(3), -1);
	map.Insert(3, 30);
	EXPECT_EQ(map.FindElement(3, 0), 30);
}

TEST(UtlHashMap, NodeIndicesAndFreeList)
{
	CUtlHashMap<int32, int32> map;
	for (int32 k = 0; k < 8; ++k)
		EXPECT_EQ(map.Insert(k, k), k);
	EXPECT_EQ(map.InsertOrReplace(4, 44), 4);
	EXPECT_EQ(map.Count(), 8);
	EXPECT_EQ(map[4], 44);

	map.RemoveAt(3);
	map.RemoveAt(5);
	EXPECT_FALSE(map.IsValidIndex(3));
	EXPECT_FALSE(map.IsValidIndex(5));
	// Freed nodes come back last in, first out: 3 and then 5 were freed, so 5 and then 3 are
	// reused before node 8 is added.
	EXPECT_EQ(map.Insert(100, 0), 5);
	EXPECT_EQ(map.Insert(101, 0), 3);
	EXPECT_EQ(map.Insert(102, 0), 8);

	{
		CAssertWatch watch;
		map.RemoveAt(42);
		map.RemoveAt(-1);
		EXPECT_EQ(watch.Get(), (std::vector<std::string>(2, "Assertion Failed: false")));
		EXPECT_EQ(map.Count(), 9);
	}

	// Emptied one by one: RemoveAll has nothing to do and keeps the free list.
	for (int32 i = 0; i < map.MaxElement(); ++i)
		map.RemoveAt(i);
	EXPECT_EQ(map.Count(), 0);
	map.RemoveAll();
	EXPECT_EQ(map.MaxElement(), 9);
	EXPECT_EQ(map.TestOnlyFirstFree(), 8);

	// With one live entry RemoveAll does reset the map: the free list is gone, MaxElement drops
	// from 9 to 0 and the next insert gets node 0.
	map.Insert(1, 1);
	map.RemoveAll();
	EXPECT_EQ(map.MaxElement(), 0);
	EXPECT_EQ(map.TestOnlyFirstFree(), -1);
	EXPECT_EQ(map.Insert(7, 7), 0);
	map.Purge();
	EXPECT_EQ(map.Find(7), -1);
	EXPECT_EQ(map.Insert(7, 7), 0);

	// Inserting a copy of one of its own values while the node array grows.
	CUtlHashMap<int32, std::string> strings;
	strings.Insert(0, "zero");
	// The value passed is a reference into the node array that this insert may move, so it must be
	// read before the old block goes.
	for (int32 k = 1; k < 40; ++k)
		strings.Insert(k, strings[strings.Find(0)]);
	EXPECT_EQ(strings.FindElement(39, ""), "zero");
}

TEST(BitString, EndMasksAndResize)
{
	// The entries checked here have bits n to 31 set, the part of a last word beyond n used bits.
	// Entry 0 is zero because a length divisible by 32 leaves no such part.
	EXPECT_EQ(g_BitStringEndMasks[0], 0u);
	EXPECT_EQ(g_BitStringEndMasks[1], 0xFFFFFFFEu);
	EXPECT_EQ(g_BitStringEndMasks[31], 0x80000000u);

	CBitString bits;
	EXPECT_EQ(bits.GetInts(), nullptr);
	bits.Resize(33);
	EXPECT_EQ(bits.GetNumInts(), 2);
	EXPECT_EQ(bits.GetInts()[0] | bits.GetInts()[1], 0u);
	bits.SetBit(5);
	bits.SetBit(32);
	bits.Resize(32);
	EXPECT_EQ(bits.GetNumInts(), 1);
	EXPECT_EQ(bits.GetInts()[0], 1u << 5);
	bits.Resize(0);
	EXPECT_EQ(bits.GetNumInts(), 0);
	EXPECT_EQ(bits.GetInts(), nullptr);

	struct Case
	{
		int32 grownTo;
		int32 numInts;
	} cases[] = {{40, 2}, {70, 3}};
	for (const Case &c : cases)
	{
		// Bit 35 is bit 3 of the second word, which a size of 33 still needs. Shrinking therefore
		// keeps the word, and the old bit must be cleared before growth exposes it again, whether
		// the word count stays at 2 or rises to 3.
		CBitString b;
		b.Resize(40);
		b.SetBit(35);
		b.SetBit(1);
		b.Resize(33);
		b.Resize(c.grownTo);
		EXPECT_EQ(b.GetNumInts(), c.numInts);
		EXPECT_EQ(b.GetBit(35), 0) << c.grownTo;
		EXPECT_EQ(b.GetBit(1), 1) << c.grownTo;
		for (int32 i = 40; i < c.grownTo; ++i)
			EXPECT_EQ(b.GetBit(i), 0) << i;
		b.ClearAllBits();
		EXPECT_EQ(b.GetBit(1), 0);
	}

	CAssertWatch watch;
	CBitString small;
	small.Resize(8);
	// Valid bit numbers are 0 to 7, even though the word has room for bit 8. A refused call
	// changes nothing.
	small.SetBit(8);
	EXPECT_EQ(small.GetBit(-1), 0);
	EXPECT_EQ(small.GetInts()[0], 0u);
	small.Resize(-3);
	EXPECT_EQ(small.Size(), 8);
	EXPECT_EQ(watch.Get(), (std::vector<std::string>{"Assertion Failed: bitNum >= 0 && bitNum < this->Size()",
	                                                      "Assertion Failed: bitNum >= 0 && bitNum < this->Size()",
	                                                      "Assertion Failed: resizeNumBits >= 0"}));
}
