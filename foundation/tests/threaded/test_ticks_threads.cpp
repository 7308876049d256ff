/*
 * Four threads read the tick counter in tight loops, checking that no thread sees time go
 * backwards or a value above the shared maximum.
 */
#include "foundation/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(PlatformThreads, RelativeTicksNeverGoBackOnAnyThread)
{
	std::atomic<int> nBackwards{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
	{
		threads.emplace_back([&] {
			uint64 prev = Plat_RelativeTicks();
			for (int i = 0; i < 20000; ++i)
			{
				uint64 now = Plat_RelativeTicks();
				// Equal readings are fine; only a smaller one counts as backwards.
				if (now < prev)
					++nBackwards;
				// Nothing handed out anywhere is ever larger than the shared maximum.
				if (now > g_TickLastReturned.load())
					++nBackwards;
				prev = now;
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(nBackwards.load(), 0);
	EXPECT_GE(Plat_FloatTime(), 0.0);
}
