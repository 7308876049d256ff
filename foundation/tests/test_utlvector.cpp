/*
 * Covers the growth rule, the raw memory block and the vector built on it. Edits are compared with
 * a standard vector or a written-out result, and bad arguments must raise a given assertion and
 * change nothing. Growth and shifting may move elements as bytes only if their type permits it, so
 * helper types record their own address, count live objects and count copies to show which way was
 * taken.
 */
#include "foundation/tests/assert_watch.h"
#include "foundation/utlvector.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace
{

// Checks that it is only ever used at the address it was built at, so a
// bytewise move of a live element shows up; counts live instances.
struct CTracked
{
	CTracked() : m_pSelf(this), m_n(-1) { ++s_nLive; }
	CTracked(int n) : m_pSelf(this), m_n(n) { ++s_nLive; }
	CTracked(const CTracked &o) : m_pSelf(this), m_n(o.Value()) { ++s_nLive; }
	CTracked(CTracked &&o) noexcept : m_pSelf(this), m_n(o.Value()) { ++s_nLive; }
	CTracked &operator=(const CTracked &o)
	{
		// Only the number is copied. Copying m_pSelf as well would make the target hold the
		// source's address and fail its next check.
		m_n = o.Value();
		return *this;
	}
	~CTracked()
	{
		EXPECT_EQ(m_pSelf, this) << "element moved bytewise";
		// Temporaries are logged here too, so a test has to clear the log just before the step it
		// measures.
		s_vecDestroyed.push_back(m_n);
		--s_nLive;
	}
	int Value() const
	{
		EXPECT_EQ(m_pSelf, this) << "element moved bytewise";
		return m_n;
	}
	bool operator==(const CTracked &o) const { return Value() == o.Value(); }

	CTracked *m_pSelf;
	int m_n;
	inline static int s_nLive = 0;
	inline static std::vector<int> s_vecDestroyed;
};

// A type with copy code of its own that declares itself safe to move bytewise.
struct COptedIn
{
	COptedIn(int n = 0) : m_n(n) {}
	// Only copy construction is counted, as assignment is defaulted. Declaring this constructor
	// also rules out an implicit move, so a temporary handed to the vector is copied and counted.
	COptedIn(const COptedIn &o) : m_n(o.m_n) { ++s_nCopies; }
	COptedIn &operator=(const COptedIn &) = default;
	int m_n;
	inline static int s_nCopies = 0;
};

struct CRecord12
{
	int32 a, b, c;
};

template <class V>
std::vector<int> Values(const V &v)
{
	std::vector<int> out;
	for (int i = 0; i < v.Count(); ++i)
		out.push_back(v[i].Value());
	return out;
}

} // namespace

// The specialization has to stand in the namespace of the template and before the first use of a
// vector of COptedIn, or that use would pick the general rule.
template <>
struct CUtlRelocatable<COptedIn> : std::true_type
{
};

TEST(UtlMemory, GrowthPolicy)
{
	struct Case
	{
		// With growSize 0 an empty block starts with 32 bytes' worth of elements, rounded up:
		// 12-byte elements give (32 + 11) / 12 = 3. It then doubles until needed fits, so 100
		// elements of 4 bytes go 8, 16, 32, 64, 128. From 0x20000000 on, the step is a fixed
		// 0x10000000. A nonzero growSize rounds needed up to a multiple, 12 to 15 for 5, whatever
		// current is.
		int32 current, growSize, needed, elemSize, expected;
	} cases[] = {
		{0, 0, 1, 1, 32},
		{0, 0, 1, 4, 8},
		{0, 0, 1, 8, 4},
		{0, 0, 1, 12, 3},
		{0, 0, 1, 16, 2},
		{0, 0, 1, 31, 2},
		{0, 0, 1, 32, 1},
		{0, 0, 1, 100, 1},
		{0, 0, 100, 4, 128},
		{8, 0, 9, 4, 16},
		{10, 0, 11, 4, 20},
		{0x08000000, 0, 0x08000001, 1, 0x10000000},
		{0x10000000, 0, 0x10000001, 1, 0x20000000},
		{0x20000000, 0, 0x20000001, 1, 0x30000000},
		{0x70000000, 0, 0x70000001, 1, INT32_MAX}, // the last step is clamped to the int32 range
		{0, 5, 12, 4, 15},
		{64, 5, 12, 4, 15},
		{0, 1, 7, 4, 7},
	};
	for (const Case &c : cases)
		EXPECT_EQ(UtlMemory_CalcNewAllocationCount(c.current, c.growSize, c.needed, c.elemSize), c.expected)
			<< c.current << " " << c.growSize << " " << c.needed << " " << c.elemSize;

	// An element size of 0 would make the starting count a division by zero, so it is reported and
	// 256 is returned.
	CAssertWatch watch;
	EXPECT_EQ(UtlMemory_CalcNewAllocationCount(0, 0, 1, 0), 256);
	ASSERT_EQ(watch.Get().size(), 1u);
	EXPECT_EQ(watch.Get()[0], "Assertion Failed: nBytesItem is 0 in UtlMemory_CalcNewAllocationCount");
}

TEST(UtlMemory, AllocationSteps)
{
	auto steps = [](auto v) {
		std::vector<int> out;
		for (int i = 0; i < 40; ++i)
		{
			v.AddToTail();
			// Only changes are recorded, so the list shows each capacity once.
			if (out.empty() || out.back() != v.NumAllocated())
				out.push_back(v.NumAllocated());
		}
		return out;
	};
	EXPECT_EQ(steps(CUtlVector<int32>()), (std::vector<int>{8, 16, 32, 64}));
	EXPECT_EQ(steps(CUtlVector<char>()), (std::vector<int>{32, 64}));
	EXPECT_EQ(steps(CUtlVector<CRecord12>()), (std::vector<int>{3, 6, 12, 24, 48}));
	EXPECT_EQ(steps(CUtlVector<int64>()), (std::vector<int>{4, 8, 16, 32, 64}));

	// Lowering the count or removing all elements keeps the block; only Purge gives it back.
	CUtlVector<int32> v;
	v.SetCount(100);
	EXPECT_EQ(v.NumAllocated(), 128);
	v.SetCount(1);
	v.RemoveAll();
	EXPECT_EQ(v.NumAllocated(), 128);
	v.Purge();
	EXPECT_EQ(v.NumAllocated(), 0);
	EXPECT_EQ(v.Base(), nullptr);

	CUtlMemory<int32> mem;
	// EnsureCapacity allocates exactly what is asked and does not shrink, while Grow follows the
	// growth rule and doubles 10 to 20.
	mem.EnsureCapacity(10);
	EXPECT_EQ(mem.NumAllocated(), 10);
	mem.Grow(1);
	EXPECT_EQ(mem.NumAllocated(), 20);
	mem.EnsureCapacity(5);
	EXPECT_EQ(mem.NumAllocated(), 20);
}

TEST(UtlVector, EditOperations)
{
	struct Case
	{
		const char *name;
		void (*op)(CUtlVector<int> &);
		std::vector<int> expected;
	} cases[] = {
		{"Remove first", [](CUtlVector<int> &v) { v.Remove(0); }, {2, 3}},
		{"FastRemove first", [](CUtlVector<int> &v) { v.FastRemove(0); }, {3, 2}},
		{"FastRemove last", [](CUtlVector<int> &v) { v.FastRemove(2); }, {1, 2}},
		{"InsertBefore count", [](CUtlVector<int> &v) { v.InsertBefore(3, 9); }, {1, 2, 3, 9}},
		{"InsertBefore middle", [](CUtlVector<int> &v) { v.InsertBefore(1, 9); }, {1, 9, 2, 3}},
		{"RemoveMultiple", [](CUtlVector<int> &v) { v.RemoveMultiple(0, 2); }, {3}},
		{"InsertMultipleBefore", [](CUtlVector<int> &v) {
			 const int src[] = {7, 8};
			 EXPECT_EQ(v.InsertMultipleBefore(1, 2, src), 1);
		 },
		 {1, 7, 8, 2, 3}},
		{"FindAndRemove present", [](CUtlVector<int> &v) { EXPECT_TRUE(v.FindAndRemove(2)); }, {1, 3}},
		{"FindAndRemove absent", [](CUtlVector<int> &v) { EXPECT_FALSE(v.FindAndRemove(5)); }, {1, 2, 3}},
		{"SetCount smaller", [](CUtlVector<int> &v) { v.SetCount(1); }, {1}},
		{"CopyArray", [](CUtlVector<int> &v) {
			 const int src[] = {4, 5};
			 v.CopyArray(src, 2);
		 },
		 {4, 5}},
		{"self insert", [](CUtlVector<int> &v) { v.InsertBefore(0, v[2]); }, {3, 1, 2, 3}},
		{"CopyArray of own tail", [](CUtlVector<int> &v) { v.CopyArray(v.Base() + 1, 2); }, {2, 3}},
	};
	for (const Case &c : cases)
	{
		CAssertWatch watch;
		CUtlVector<int> v;
		for (int i : {1, 2, 3})
			v.AddToTail(i);
		c.op(v);
		EXPECT_EQ(std::vector<int>(v.begin(), v.end()), c.expected) << c.name;
		// The row's name decides whether an assertion is expected. A new row whose name contains
		// "self" or "own", even within a longer word, must therefore raise one. Such edits are
		// reported but still give the right result.
		bool bSelf = std::string(c.name).find("self") != std::string::npos ||
		             std::string(c.name).find("own") != std::string::npos;
		EXPECT_EQ(watch.Get().empty(), !bSelf) << c.name;
	}

	CUtlVector<int> v;
	// Position 0 is valid in an empty vector because it equals Count.
	EXPECT_EQ(v.InsertBefore(0, 4), 0);
	EXPECT_EQ(v.Count(), 1);
	EXPECT_EQ(v.AddMultipleToTail(4), 1);
	EXPECT_EQ(v.Count(), 5);
	v.RemoveAll();
	EXPECT_EQ(v.AddMultipleToTail(4), 0);
	EXPECT_EQ(v.Count(), 4);

	const int vals[] = {5, 7, 5};
	v.CopyArray(vals, 3);
	// With 5 stored twice, Find returns the first position.
	EXPECT_EQ(v.Find(5), 0);
	EXPECT_EQ(v.Find(7), 1);
	EXPECT_EQ(v.Find(9), -1);
	EXPECT_TRUE(v.HasElement(7));
	EXPECT_FALSE(v.HasElement(9));
}

TEST(UtlVector, BadIndicesAreRefused)
{
	struct Case
	{
		const char *name;
		void (*op)(CUtlVector<int> &);
		// The range checks must not overflow themselves: for element 1 and INT_MAX elements,
		// INT_MAX - 1 is less than INT_MAX, so the call is refused before the two are added.
		const char *message;
	} cases[] = {
		{"insert past end", [](CUtlVector<int> &v) { EXPECT_EQ(v.InsertBefore(4, 9), -1); },
		 "Assertion Failed: (elem == Count()) || IsValidIndex(elem)"},
		{"insert negative", [](CUtlVector<int> &v) { EXPECT_EQ(v.InsertBefore(-1), -1); },
		 "Assertion Failed: (elem == Count()) || IsValidIndex(elem)"},
		{"fast remove", [](CUtlVector<int> &v) { v.FastRemove(3); }, "Assertion Failed: IsValidIndex(elem)"},
		{"remove multiple negative", [](CUtlVector<int> &v) { v.RemoveMultiple(-1, 1); },
		 "Assertion Failed: elem >= 0 && num >= 0 && INT_MAX - elem >= num"},
		{"remove multiple overflow", [](CUtlVector<int> &v) { v.RemoveMultiple(1, INT_MAX); },
		 "Assertion Failed: elem >= 0 && num >= 0 && INT_MAX - elem >= num"},
		{"remove multiple past end", [](CUtlVector<int> &v) { v.RemoveMultiple(2, 2); },
		 "Assertion Failed: elem + num <= Count()"},
		{"set count negative", [](CUtlVector<int> &v) { v.SetCount(-2); }, "Assertion Failed: count >= 0"},
		{"remove past end", [](CUtlVector<int> &v) { v.Remove(3); },
		 "Assertion Failed: CUtlVector::Remove index out of range"},
	};
	for (const Case &c : cases)
	{
		CUtlVector<int> v;
		for (int i : {1, 2, 3})
			v.AddToTail(i);
		// The watch starts after the vector is filled, so the first message belongs to the call
		// under test.
		CAssertWatch watch;
		c.op(v);
		EXPECT_EQ(std::vector<int>(v.begin(), v.end()), (std::vector<int>{1, 2, 3})) << c.name;
		ASSERT_FALSE(watch.Get().empty()) << c.name;
		EXPECT_EQ(watch.Get()[0], c.message) << c.name;
	}
}

TEST(UtlVector, StringsSurviveGrowthInsertionAndRemoval)
{
	// Short strings live inside the object, so a bytewise move breaks them.
	CUtlVector<std::string> v;
	std::vector<std::string> model;
	auto check = [&](const char *step) {
		ASSERT_EQ(v.Count(), int(model.size())) << step;
		for (int i = 0; i < v.Count(); ++i)
			ASSERT_EQ(v[i], model[i]) << step << " at " << i;
	};
	for (int i = 0; i < 100; ++i)
	{
		// Every third string has 40 characters and needs heap memory, while the others are short,
		// so both ways of storing text are moved around.
		std::string s = (i % 3 == 0) ? std::string(40, char('a' + i % 26)) : std::to_string(i);
		if (i % 4 == 0)
		{
			v.InsertBefore(0, s);
			model.insert(model.begin(), s);
		}
		else if (i % 4 == 1)
		{
			v.InsertBefore(v.Count() / 2, s);
			model.insert(model.begin() + model.size() / 2, s);
		}
		else
		{
			v.AddToTail(s);
			model.push_back(s);
		}
	}
	check("after inserts");
	v.InsertBefore(0, v[v.Count() - 1]); // own element while the block grows
	model.insert(model.begin(), model.back());
	check("self insert");
	v.Remove(5);
	model.erase(model.begin() + 5);
	v.FastRemove(0);
	// FastRemove fills the hole with the last element and does not keep the order, so the model
	// does the same.
	model[0] = model.back();
	model.pop_back();
	v.RemoveMultiple(10, 20);
	model.erase(model.begin() + 10, model.begin() + 30);
	check("after removals");
	// The source covers elements 1 to 4 and the insertion point is 3, so elements 3 and 4 are
	// shifted while they are still needed.
	v.InsertMultipleBefore(3, 4, v.Base() + 1);
	// A standard vector may not insert a range of its own elements, so the model takes a copy
	// first.
	const std::vector<std::string> inserted(model.begin() + 1, model.begin() + 5);
	model.insert(model.begin() + 3, inserted.begin(), inserted.end());
	check("multiple insert of own elements");
	// The vector holds 83 strings here, and the 117 new ones must be empty, as resize makes them.
	v.SetCount(200);
	model.resize(200);
	check("SetCount up");

	CUtlVector<std::string> copy(v);
	CUtlVector<CUtlVector<std::string>> nested;
	for (int i = 0; i < 20; ++i)
		nested.AddToTail(copy);
	nested.Remove(0);
	EXPECT_EQ(nested[18][7], model[7]);
	v = nested[3];
	check("assigned back");
}

TEST(UtlVector, ElementLifetimes)
{
	{
		CUtlVector<CTracked> v;
		std::vector<int> model;
		for (int i = 0; i < 20; ++i)
		{
			// The temporary dies at the end of this statement, so the live count of 20 below
			// belongs to the vector alone.
			v.InsertBefore(i / 2, CTracked(i));
			model.insert(model.begin() + i / 2, i);
		}
		EXPECT_EQ(Values(v), model);
		EXPECT_EQ(CTracked::s_nLive, 20);

		// The surplus goes from the last to the first.
		CTracked::s_vecDestroyed.clear();
		v.SetCount(3);
		// Elements 19 down to 3 are destroyed, which is the reversed model without its last three
		// entries.
		EXPECT_EQ(CTracked::s_vecDestroyed, std::vector<int>(model.rbegin(), model.rend() - 3));
		model.resize(3);

		// Call the elements a, b, c. Adding gives a, b, c, a; FastRemove puts the last a in front,
		// giving a, b, c; Remove leaves b, c. The two elements inserted without a source are
		// default built and hold -1.
		v.AddToTail(v[0]);
		v.FastRemove(0);
		v.Remove(0);
		v.InsertMultipleBefore(0, 2);
		EXPECT_EQ(Values(v), (std::vector<int>{-1, -1, model[1], model[2]}));
		EXPECT_EQ(CTracked::s_nLive, 4);
	}
	EXPECT_EQ(CTracked::s_nLive, 0);

	COptedIn::s_nCopies = 0;
	CUtlVector<COptedIn> opted;
	for (int i = 0; i < 100; ++i)
		opted.AddToTail(COptedIn(i));
	opted.Remove(0);
	// One copy per insertion; growth and shifting move the bytes.
	EXPECT_EQ(COptedIn::s_nCopies, 100);
	EXPECT_EQ(opted[0].m_n, 1);
}
