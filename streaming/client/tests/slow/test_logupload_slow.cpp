// A log upload larger than the statistics channel's window, through the transport to the
// test host. Reliable traffic leaves at the transport's shaped rate: 18 MiB take over half a
// minute of the test clock and many thousand turns, so this suite is labelled slow.
#include "streaming/client/tests/sessiontest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

using CLogUploadSlowTest = CSessionTest;

TEST_F(CLogUploadSlowTest, LogLargerThanTheChannelWindowArrivesWholeThenComplete)
{
	char rgchDir[] = "/tmp/pontis-upload-XXXXXX";
	ASSERT_NE(mkdtemp(rgchDir), nullptr);
	const std::string sDir = rgchDir;
	const std::string sPath = sDir + "/system_debug.log";
	// 18 MiB: more 1 KiB chunks than the statistics channel's window holds at once.
	std::string content(18u << 20, '\0');
	for (size_t i = 0; i < content.size(); ++i)
		content[i] = char('a' + (i * 7 + i / 1024) % 26);
	{
		std::ofstream out(sPath, std::ios::binary);
		out.write(content.data(), std::streamsize(content.size()));
	}

	TestHostScript_t script;
	script.m_nMTU = 1200;
	ASSERT_TRUE(ConnectToStreaming(script));
	ASSERT_TRUE(m_pClient->UploadLog(k_ELogFileSystemDebug, sPath.c_str(), true));
	EXPECT_EQ(m_pClient->GetLogUploadCount(), 1) << "goes on in later passes";
	EXPECT_EQ(access(sPath.c_str(), F_OK), 0) << "removed before all of it went";
	// On the test clock, 1 ms a turn: the transport's shaped rate and its resend timers then
	// follow the turns, not how busy the machine is. Bounded by ten minutes of that clock.
	CTestStreamClock clock(GetStreamTimestamp());
	constexpr int k_nMaxTurns = 600000;
	int nTurns = 0;
	auto turnUntil = [&](auto pred) {
		while (!pred() && nTurns < k_nMaxTurns)
		{
			clock.AdvanceMS(1);
			Turn();
			++nTurns;
		}
		return pred();
	};
	ASSERT_TRUE(turnUntil([&] { return m_pClient->GetLogUploadCount() == 0; }));
	EXPECT_NE(access(sPath.c_str(), F_OK), 0) << "still there after the complete message went";
	EXPECT_TRUE(turnUntil([&] {
		return !m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsLogUploadComplete).empty();
	}));

	std::string received;
	bool bCompleteLast = false;
	for (const TestHostMessage_t &m : m_pHost->Messages())
	{
		if (m.m_unChannel != k_EStreamChannelStats || m.m_unMessage < k_EStreamStatsLogUploadData)
			continue;
		bCompleteLast = m.m_unMessage == k_EStreamStatsLogUploadComplete;
		if (m.m_unMessage != k_EStreamStatsLogUploadData)
			continue;
		CLogUploadMsg msg;
		ASSERT_TRUE(msg.ParseFromString(m.m_Body));
		received += msg.data();
	}
	EXPECT_EQ(received.size(), content.size());
	EXPECT_TRUE(received == content) << "the bytes differ";
	EXPECT_TRUE(bCompleteLast);

	unlink(sPath.c_str());
	rmdir(sDir.c_str());
}
