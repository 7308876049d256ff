/*
 * Checks when CAutoRelease gives back the reference it holds: at the end of its scope, when
 * another object is attached over it, when a vector drops it, and not after Detach. CCounted
 * starts at one reference, so 0 means released once and a second release would show as -1.
 */
#include "foundation/autorelease.h"
#include "foundation/tests/assert_watch.h"
#include "foundation/utlvector.h"

#include <gtest/gtest.h>

namespace
{

struct CCounted
{
	int m_nRefs = 1;
	void Release() { --m_nRefs; }
};

TEST(AutoRelease, HolderGivesItsReferenceBackOnce)
{
	CCounted obj;
	{
		CAutoRelease<CCounted> holder;
		EXPECT_FALSE(holder);
		holder.Attach(&obj);
		EXPECT_EQ(holder.Get(), &obj);
		EXPECT_EQ(holder->m_nRefs, 1);
	}
	EXPECT_EQ(obj.m_nRefs, 0);

	CCounted kept;
	CAutoRelease<CCounted> holder(&kept);
	EXPECT_EQ(holder.Detach(), &kept);
	EXPECT_FALSE(holder);
	holder.Reset();
	EXPECT_EQ(kept.m_nRefs, 1) << "a detached reference is the caller's";
}

TEST(AutoRelease, AttachToAFullHolderIsReportedAndLosesNothing)
{
	CAssertWatch watch;
	CCounted first, second;
	CAutoRelease<CCounted> holder(&first);
	holder.Attach(&second);
	EXPECT_EQ(CAssertWatch::Get(), (std::vector<std::string>{"Assertion Failed: m_pObj == NULL"}));
	EXPECT_EQ(first.m_nRefs, 0);
	EXPECT_EQ(holder.Get(), &second);
}

TEST(AutoRelease, VectorOfHoldersReleasesWhatItDrops)
{
	CCounted rg[20];
	{
		CUtlVector<CAutoRelease<CCounted>> vec;
		for (CCounted &obj : rg)
			vec[vec.AddToTail()].Attach(&obj);
		vec.Remove(3);
		EXPECT_EQ(rg[3].m_nRefs, 0);
		EXPECT_EQ(rg[4].m_nRefs, 1);
		EXPECT_EQ(vec[3].Get(), &rg[4]);
		// The move empties slot 0, so RemoveAll must leave rg[0] at 1; the moved-to holder
		// releases it when the block ends.
		CAutoRelease<CCounted> moved(std::move(vec[0]));
		EXPECT_EQ(vec[0].Get(), nullptr);
		vec.RemoveAll();
		EXPECT_EQ(rg[0].m_nRefs, 1);
	}
	for (const CCounted &obj : rg)
		EXPECT_EQ(obj.m_nRefs, 0);
}

} // namespace
