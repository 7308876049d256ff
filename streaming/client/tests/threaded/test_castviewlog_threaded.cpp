// The log hook with several threads logging at once from the first line on: one
// rotation, every line written whole, each thread's own forwarding guard.
#include "streaming/client/castviewlog.h"
#include "testing/fakedevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Atomic because the forwarder runs on all the logging threads at once.
std::atomic<int> s_nForwarded{0};

void CountingForwarder(void *, int, const char *)
{
	s_nForwarded.fetch_add(1);
}

TEST(CastviewLogThreaded, FirstLinesFromManyThreadsRotateOnce)
{
	CFakeDeviceRoot root;
	ASSERT_TRUE(root.BWriteFile("/tmp/castview.log", "previous run\n"));
	// Makes the next logged line count as the first again, so the file written above is what gets
	// rotated.
	ResetLogFileForTest();
	SetLogForwarderForTest(CountingForwarder);
	s_nForwarded = 0;

	constexpr int k_nThreads = 6, k_nLines = 200;
	int nSession = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < k_nThreads; ++t)
	{
		// All threads pass the address of the same nSession, which stays valid because they are
		// joined before the test returns.
		threads.emplace_back([t, &nSession] {
			for (int i = 0; i < k_nLines; ++i)
			{
				std::string s = "thread " + std::to_string(t) + " line " + std::to_string(i);
				SpewOutputSDL(&nSession, SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO, s.c_str());
			}
		});
	}
	for (std::thread &thread : threads)
		thread.join();
	SetLogForwarderForTest(nullptr);
	ResetLogFileForTest();

	std::string content;
	ASSERT_TRUE(root.BReadFile("/tmp/castview.log", &content));
	std::istringstream in(content);
	int nLines = 0;
	for (std::string line; std::getline(in, line); ++nLines)
		EXPECT_NE(line.find(" UTC - SDL: thread "), std::string::npos) << line;
	// 6 * 200 = 1200 lines; a lost, split or merged line would change the count.
	EXPECT_EQ(nLines, k_nThreads * k_nLines);
	std::string last;
	ASSERT_TRUE(root.BReadFile("/tmp/castview.log.last", &last));
	// A second rotation would have replaced this text with lines of the new run.
	EXPECT_EQ(last, "previous run\n");
	// A forwarding guard shared between threads would drop lines logged while another thread was
	// forwarding.
	EXPECT_EQ(s_nForwarded.load(), k_nThreads * k_nLines);
}
} // namespace
