// Frame records and their report, log forwarding and log upload, read on the host's side.
#include "streaming/client/tests/recordingdecoder.h"
#include "streaming/client/tests/sessiontest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace
{
// Named in the start message and stamped on the packets that Receive builds, so both belong to the
// same channel.
constexpr uint8 k_unVideoChannel = 4;

// The tests put packets straight into RecordFrameReceived, so they choose the send and receive
// times themselves, while the reports travel over the stats channel and are read as the host got
// them.
class CStreamClientStatsTest : public CSessionTest
{
protected:
	// The factory is installed before the connection is made, so the decoder that the start
	// message calls for comes from m_Factory. When this returns without a failure, the client has
	// a video decoder and frames can be recorded.
	void StartVideo()
	{
		m_pClient->SetDecoderFactory(&m_Factory);
		ASSERT_TRUE(ConnectToStreaming());
		CStartVideoDataMsg video;
		video.set_channel(k_unVideoChannel);
		ASSERT_TRUE(m_pHost->SendControl(k_EStreamControlStartVideoData, video));
		// Sending only puts the message on its way; the client needs turns to receive it and make
		// the decoder.
		ASSERT_TRUE(RunUntil([&] { return m_pClient->GetVideoDecoder() != nullptr; }));
	}

	// One received packet of a video frame, as OnDataPacket hands it over.
	void Receive(uint16 unFrameID, uint32 unFrameTime, uint32 unSendTime, uint32 unRecvTime, uint32 cubData = 100,
	             uint16 unInputMark = 0, uint32 unInputRecvTime = 0)
	{
		// The payload is one message type byte, 12 bytes of frame header (id 2, frame time 4,
		// input mark 2, input receive time 4) and cubData filler bytes. With the default of 100
		// that makes 113 bytes.
		std::vector<uint8_t> payload = {k_EStreamDataPacket};
		// Writes the lowest byte first: 0x1234 in two bytes becomes 34 12.
		auto put = [&payload](uint32 v, int cub) {
			for (int i = 0; i < cub; ++i)
				payload.push_back(uint8_t(v >> (8 * i)));
		};
		put(unFrameID, 2);
		put(unFrameTime, 4);
		put(unInputMark, 2);
		put(unInputRecvTime, 4);
		payload.resize(payload.size() + cubData, 0x5A);
		CStreamPacket *pPacket = CStreamPacket::Create();
		pPacket->ResetData();
		pPacket->Init(k_EStreamPacketTypeReliableMessage, 0, 0, k_unVideoChannel);
		// The capacity counts the stream header too, while SetPayloadSize below counts only what
		// follows it. It has to come before the copy, which writes through GetPayload.
		pPacket->EnsureCapacity(STREAM_HEADER_SIZE + int32(payload.size()));
		memcpy(pPacket->GetPayload(), payload.data(), payload.size());
		pPacket->SetPayloadSize(int32(payload.size()));
		pPacket->SetSendTimestamp(unSendTime);
		pPacket->SetRecvTimestamp(unRecvTime);
		CStreamFrame frame(pPacket);
		// Drops the reference that Create gave; the frame holds its own, so the packet lives until
		// the frame goes out of scope.
		pPacket->Release();
		m_pClient->RecordFrameReceived(&frame);
	}

	// Sends the video report and returns it as the host read it (false: none came).
	bool Report(CFrameStatsListMsg *pReport)
	{
		// Taken before sending, so that a report from an earlier call is not mistaken for the new
		// one.
		const size_t nBefore = m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents).size();
		m_pClient->SendFrameEvents(k_EStreamingVideoData);
		// The client may have nothing to report and send no message, in which case the wait runs
		// out and the result is false.
		if (!RunUntil([&] {
			    return m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents).size() > nBefore;
		    }, 3))
			return false;
		// Parsing replaces the old content, so a test can pass the same report object again and
		// see only the new frames.
		return pReport->ParseFromString(
		    m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents).back().m_Body);
	}

	// Turns a report into (frame id, result) pairs in the order they were sent, so one comparison
	// checks the ids, the results and the order together.
	static std::vector<std::pair<int, int>> IdsAndResults(const CFrameStatsListMsg &report)
	{
		std::vector<std::pair<int, int>> out;
		for (const CFrameStats &s : report.stats())
			out.emplace_back(int(s.frame_id()), int(s.result()));
		return out;
	}

	// The client gets its address in StartVideo, so it belongs to the fixture and outlasts the
	// body of the test.
	CRecordingDecoderFactory m_Factory;
};
} // namespace

TEST_F(CStreamClientStatsTest, PacketsOfOneFrameMakeOneRecord)
{
	StartVideo();
	const uint32 t = GetStreamTimestamp();
	// Packet i is sent at t - 200 + i and received at t - 100 + 10 * i, so the sends run from t -
	// 200 to t - 196 and the receives from t - 100 to t - 60. The first packet has 900 bytes, the
	// other four 50 each.
	for (int i = 0; i < 5; ++i)
		Receive(20, t - 300, t - 200 + uint32(i), t - 100 + uint32(i) * 10, i == 0 ? 900 : 50);
	const CFastFrameStats *pRecord = m_pClient->GetVideoFrameStats(20);
	ASSERT_NE(pRecord, nullptr);
	// The sizes are not added up, which would give 1100. The 12 header bytes and the type byte are
	// not counted either.
	EXPECT_EQ(pRecord->GetFrameSize(), 900);
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamFrameEventStart), t - 300);
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamFrameEventSend), t - 200);
	// The send time stays that of the first packet, but the receive time moves on to that of the
	// last one, t - 60.
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamFrameEventRecv), t - 100 + 40);

	// A host clock that runs ahead is pulled back to the receive time.
	Receive(21, t - 50, t + 100, t);
	pRecord = m_pClient->GetVideoFrameStats(21);
	ASSERT_NE(pRecord, nullptr);
	// The send time lies 100 ticks after the receive time, so both host times go back by 100: send
	// from t + 100 to t, start from t - 50 to t - 150.
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamFrameEventSend), t);
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamFrameEventStart), t - 150) << "moved by the same amount";

	// The slot of a frame 128 ids later is the same record: completing the old id does nothing.
	Receive(20 + 128, t, t, t);
	m_pClient->RecordVideoFrameComplete(20, k_EStreamFrameResultDisplayed);
	// A lookup also compares the id, so a slot taken over by a later frame gives null for the old
	// id and not the other frame's record.
	EXPECT_EQ(m_pClient->GetVideoFrameStats(20), nullptr);
	EXPECT_FALSE(m_pClient->GetVideoFrameStats(148)->IsComplete());
}

TEST_F(CStreamClientStatsTest, VideoBitrateIsBytesOverBusyAndIdleTime)
{
	StartVideo();
	// Without a received frame there is no time to divide by, and the rate is exactly 0.
	EXPECT_EQ(m_pClient->GetVideoBitrate(), 0.0f);
	// Frames 16 ms apart of 3 x 1000 bytes: each busy 4 ms (first send to last receive),
	// then idle 12 ms until the next frame's first send: 3000 bytes per 16 ms.
	const uint32 t0 = GetStreamTimestamp();
	// Receive takes raw stream ticks, so the millisecond plan has to be converted first.
	auto at = [t0](uint32 unMS) { return t0 + GetStreamTimestampFromMS(unMS); };
	for (uint32 f = 0; f < 20; ++f)
	{
		const uint32 unBase = 16 * f;
		for (uint32 p = 0; p < 3; ++p)
			Receive(uint16(100 + f), at(unBase), at(unBase + p), at(unBase + 2 + p), 1000);
	}
	// 3000 bytes * 8 / 0.016 s = 1,500,000 bits per second, with one percent allowed either way.
	EXPECT_NEAR(m_pClient->GetVideoBitrate(), 1.5e6, 1.5e4);
}

TEST_F(CStreamClientStatsTest, EchoedInputMarkAddsInputEventsOnce)
{
	StartVideo();
	const uint32 t = GetStreamTimestamp();
	// The client remembers the input time under the mark it returns; the host later echoes the
	// mark in a frame header, and the client looks the time up again.
	const uint16 unMark = m_pClient->CreateInputMark(t - 1000);
	m_pClient->CreateInputMark(t - 900);
	m_pClient->CreateInputMark(t - 800); // the echoed mark is two marks old
	Receive(30, t - 300, t - 200, t - 100, 10, unMark, t - 500);
	const CFastFrameStats *pRecord = m_pClient->GetVideoFrameStats(30);
	ASSERT_NE(pRecord, nullptr);
	EXPECT_EQ(pRecord->GetInputMark(), unMark);
	// The start comes from the client's own memory of the mark, the receive time below from the
	// frame header. The send time is not chosen by the test, so it is only checked for being set.
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamInputEventStart), t - 1000);
	EXPECT_NE(pRecord->GetTimestamp(k_EStreamInputEventSend), 0u);
	EXPECT_EQ(pRecord->GetTimestamp(k_EStreamInputEventRecv), t - 500);

	Receive(31, t - 300, t - 200, t - 100, 10, unMark, t - 500);
	// Mark 0 stands for no input, the same value Receive sends by default.
	EXPECT_EQ(m_pClient->GetVideoFrameStats(31)->GetInputMark(), 0) << "one input counts for one frame";
	// Only three marks were made, so one five further on is unknown. The cast keeps the sum within
	// the 16 bits of the header field.
	Receive(32, t - 300, t - 200, t - 100, 10, uint16(unMark + 5), t - 500);
	EXPECT_EQ(m_pClient->GetVideoFrameStats(32)->GetInputMark(), 0) << "a mark never handed out";
	EXPECT_FALSE(m_pClient->GetVideoFrameStats(32)->HasEvent(k_EStreamInputEventStart));
}

TEST_F(CStreamClientStatsTest, ReportWindowUpToTheLastDisplayedFrameAcrossTheWrap)
{
	StartVideo();
	// With this on, a report lists the frames one by one; the last part of the test turns it off
	// again.
	m_pClient->SetSendFullFrameStats(true);
	const uint32 t = GetStreamTimestamp();
	for (uint16 id = 10; id <= 15; ++id)
		Receive(id, t - 300 + id, t - 200 + id, t - 100 + id);
	// Only frame 14 is completed here. Frames 10 to 13 stay open before it and frame 15 after it,
	// which is what the window has to tell apart.
	m_pClient->RecordVideoFrameComplete(14, k_EStreamFrameResultDisplayed);

	CFrameStatsListMsg report;
	ASSERT_TRUE(Report(&report));
	// Result 1 is displayed and 6 is dropped late. Sending the report closes the open frames
	// before 14 as late, since a newer frame has already been shown.
	const std::vector<std::pair<int, int>> expected = {{10, 6}, {11, 6}, {12, 6}, {13, 6}, {14, 1}};
	EXPECT_EQ(IdsAndResults(report), expected);
	EXPECT_EQ(report.latest_frame_id(), 14);
	EXPECT_EQ(report.data_type(), k_EStreamingVideoData);
	EXPECT_EQ(m_Log.Count("Marking frame 10 complete with status k_EStreamFrameResultDroppedLate"), 1);
	for (const CFrameStatAccumulatedValue &v : report.accumulated_stats())
		EXPECT_GE(int(v.stat_type()), int(k_EFrameStatPingTimeMS)) << "full statistics carry only the network series";
	ASSERT_NE(m_pClient->GetVideoFrameStats(15), nullptr);
	EXPECT_FALSE(m_pClient->GetVideoFrameStats(15)->IsComplete()) << "frame 15 waits for the next report";

	// Nothing displayed since: no report at all.
	const size_t nReports = m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents).size();
	m_pClient->SendFrameEvents(k_EStreamingVideoData);
	// A message that must not come cannot be waited for, so these turns give a stray report time
	// to arrive before the counts are compared.
	RunTurns(10);
	EXPECT_EQ(m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents).size(), nReports);

	// Across the wrap: frame 0 is a frame like any other.
	for (uint16 id : {65534, 65535, 0, 1})
		Receive(id, t - 50, t - 40, t - 30);
	m_pClient->RecordVideoFrameComplete(1, k_EStreamFrameResultDisplayed);
	ASSERT_TRUE(Report(&report));
	// Frame 15, left open by the first report, now lies before a displayed frame and is closed as
	// late. The order follows the wrap, so 65535 comes before 0, and the ids between 15 and 65534,
	// which were never received, get no entry.
	const std::vector<std::pair<int, int>> wrapped = {{15, 6}, {65534, 6}, {65535, 6}, {0, 6}, {1, 1}};
	EXPECT_EQ(IdsAndResults(report), wrapped);
	// The newest frame is 1, although 65535 is the larger number.
	EXPECT_EQ(report.latest_frame_id(), 1);

	// Accumulated values only, when the switch is off.
	m_pClient->SetSendFullFrameStats(false);
	Receive(2, t - 50, t - 40, t - 30);
	m_pClient->RecordVideoFrameComplete(2, k_EStreamFrameResultDisplayed);
	ASSERT_TRUE(Report(&report));
	EXPECT_EQ(report.stats_size(), 0);
	bool bPing = false;
	for (const CFrameStatAccumulatedValue &v : report.accumulated_stats())
	{
		// A series without samples is left out of the report, so an entry with a count of 0 must
		// not appear.
		EXPECT_GE(v.count(), 1);
		bPing = bPing || (v.stat_type() == k_EFrameStatPingTimeMS && v.count() == 1);
	}
	EXPECT_TRUE(bPing);
}

TEST_F(CStreamClientStatsTest, ThinkStepReportsOncePerSecond)
{
	StartVideo();
	// Starts at the current stream time, so the switch to the test clock does not make time jump;
	// from here on it moves only through AdvanceMS.
	CTestStreamClock clock(GetStreamTimestamp());
	auto reports = [&] { return m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsFrameEvents).size(); };
	// Receives a frame and completes it as displayed in one go, because a report is sent only if
	// something was displayed since the last one.
	auto display = [&](uint16 id) {
		const uint32 t = clock.Now();
		Receive(id, t - 30, t - 20, t - 10);
		m_pClient->RecordVideoFrameComplete(id, k_EStreamFrameResultDisplayed);
	};
	// The think step's first report went out with the stream's start; a displayed frame
	// waits for the next one, a second later, and so on every second.
	clock.AdvanceMS(1100);
	RunTurns(5);
	// Counted after the turns, so that anything already due is part of the starting number.
	const size_t nStart = reports();
	for (uint16 id = 1; id <= 3; ++id)
	{
		display(id);
		// 600 ms is still short of the second; the further 500 ms below make 1100 ms, and the
		// report becomes due. Each round starts just after the previous report, so the same sums
		// hold for all three frames.
		clock.AdvanceMS(600);
		RunTurns(10);
		EXPECT_EQ(reports(), nStart + id - 1) << "frame " << id << ": not before a second has passed";
		clock.AdvanceMS(500);
		EXPECT_TRUE(RunUntil([&] { return reports() == nStart + id; }, 5)) << "frame " << id;
	}
}

TEST_F(CStreamClientStatsTest, LogLinesAndUploads)
{
	// mkdtemp writes the chosen name over the X characters, so this must be a writable array and
	// not a pointer to a literal.
	char rgchDir[] = "/tmp/pontis-upload-XXXXXX";
	ASSERT_NE(mkdtemp(rgchDir), nullptr);
	const std::string sDir = rgchDir;
	std::ofstream(sDir + "/empty.log").flush();
	{
		std::ofstream big(sDir + "/big.log", std::ios::binary);
		for (int i = 0; i < 2500; ++i)
			big.put(char('a' + i % 26));
	}

	// There is no stream yet: the line must not turn up later, which the count of one log message
	// below checks, and the upload is refused.
	m_pClient->SendLogMessage(3, "before streaming");
	EXPECT_FALSE(m_pClient->UploadLog(k_ELogFileSystemReset, (sDir + "/big.log").c_str(), false));
	ASSERT_TRUE(ConnectToStreaming());
	m_pClient->SendLogMessage(4, "while streaming");
	EXPECT_FALSE(m_pClient->UploadLog(k_ELogFileSystemDebug, (sDir + "/missing.log").c_str(), false));
	// An empty file still counts as an upload, unlike the missing one above.
	EXPECT_TRUE(m_pClient->UploadLog(k_ELogFileSystemBoot, (sDir + "/empty.log").c_str(), false));
	EXPECT_TRUE(m_pClient->UploadLog(k_ELogFileSystemReset, (sDir + "/big.log").c_str(), false));
	// Waits for both uploads and the log line without assuming which of them arrives first.
	ASSERT_TRUE(RunUntil([&] {
		return m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsLogUploadComplete).size() == 2 &&
		       !m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsLogMessage).empty();
	}));

	const std::vector<TestHostMessage_t> logs = m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsLogMessage);
	ASSERT_EQ(logs.size(), 1u);
	CLogMsg line;
	ASSERT_TRUE(line.ParseFromString(logs[0].m_Body));
	EXPECT_EQ(line.type(), 4);
	EXPECT_EQ(line.message(), "while streaming");

	std::vector<std::string> upload;
	for (const TestHostMessage_t &m : m_pHost->Messages())
	{
		// The upload messages are numbered from begin upwards: 4 begin, 5 data, 6 complete. The
		// log line has a lower number and is skipped.
		if (m.m_unChannel != k_EStreamChannelStats || m.m_unMessage < k_EStreamStatsLogUploadBegin)
			continue;
		CLogUploadMsg msg;
		ASSERT_TRUE(msg.ParseFromString(m.m_Body));
		// Each message becomes "number:file type:data size", with "-" if it has no data field, so
		// "5:1:452" is a data message of 452 bytes for type 1.
		upload.push_back(std::to_string(m.m_unMessage) + ":" + std::to_string(int(msg.type())) + ":" +
		                 (msg.has_data() ? std::to_string(msg.data().size()) : "-"));
	}
	// The boot log (type 0) is empty and has only begin and complete. The reset log (type 1) goes
	// out in pieces of at most 1024 bytes: 1024 + 1024 + 452 = 2500.
	const std::vector<std::string> expected = {"4:0:-", "6:0:-", "4:1:-", "5:1:1024", "5:1:1024", "5:1:452", "6:1:-"};
	EXPECT_EQ(upload, expected);

	// rmdir removes only an empty directory, so the files have to go first.
	unlink((sDir + "/empty.log").c_str());
	unlink((sDir + "/big.log").c_str());
	rmdir(sDir.c_str());
}

TEST_F(CStreamClientStatsTest, UploadCutShortByTheStreamEndKeepsTheFile)
{
	char rgchDir[] = "/tmp/pontis-upload-XXXXXX";
	ASSERT_NE(mkdtemp(rgchDir), nullptr);
	const std::string sDir = rgchDir;
	const std::string sPath = sDir + "/system_reset.log";
	{
		std::ofstream out(sPath, std::ios::binary);
		// One MiB makes 1024 pieces, and no turn runs between UploadLog and Disconnect, so the
		// upload is still going on when the stream ends.
		out << std::string(1u << 20, 'r');
	}
	ASSERT_TRUE(ConnectToStreaming());
	// The last argument asks for the file to be removed after delivery, which makes its survival
	// below meaningful.
	ASSERT_TRUE(m_pClient->UploadLog(k_ELogFileSystemReset, sPath.c_str(), true));
	ASSERT_EQ(m_pClient->GetLogUploadCount(), 1);
	m_pClient->Disconnect();
	EXPECT_EQ(m_pClient->GetLogUploadCount(), 0);
	EXPECT_EQ(access(sPath.c_str(), F_OK), 0);
	EXPECT_EQ(m_Log.Count("stopped with the stream; the file is kept"), 1);
	EXPECT_TRUE(m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsLogUploadComplete).empty());

	unlink(sPath.c_str());
	rmdir(sDir.c_str());
}

TEST_F(CStreamClientStatsTest, UploadedLogIsRemovedOnlyOnceTheHostAcknowledgedAllOfIt)
{
	char rgchDir[] = "/tmp/pontis-upload-XXXXXX";
	ASSERT_NE(mkdtemp(rgchDir), nullptr);
	const std::string sDir = rgchDir;
	const std::string sDelivered = sDir + "/system_reset.log";
	const std::string sUnconfirmed = sDir + "/system_debug.log";
	{
		std::ofstream out(sDelivered, std::ios::binary);
		out << std::string(3000, 'd');
	}
	// Two small messages, begin and complete, which the transport sends at once: with the
	// acknowledgements held back, it would hold back a longer upload's later packets too.
	std::ofstream(sUnconfirmed).flush();
	ASSERT_TRUE(ConnectToStreaming());
	// Counts over both uploads of this test: 1 after the first, 2 after the second.
	auto completes = [&] { return m_pHost->ChannelMessages(k_EStreamChannelStats, k_EStreamStatsLogUploadComplete).size(); };

	// The transport takes the whole upload at once; the file stays until the host has
	// acknowledged all of it.
	ASSERT_TRUE(m_pClient->UploadLog(k_ELogFileSystemReset, sDelivered.c_str(), true));
	// No turn has run since the call, so no acknowledgement can have arrived, and the upload still
	// counts as open.
	EXPECT_EQ(m_pClient->GetLogUploadCount(), 1);
	EXPECT_EQ(access(sDelivered.c_str(), F_OK), 0);
	// The count falls to 0 only when the acknowledgements are in, and by then the file must be
	// gone.
	ASSERT_TRUE(RunUntil([&] { return m_pClient->GetLogUploadCount() == 0; }));
	EXPECT_EQ(completes(), 1u);
	EXPECT_NE(access(sDelivered.c_str(), F_OK), 0);

	// The host gets all of it, but its acknowledgements take a second on the way back
	// (on the test clock), and the stream ends before they come: the file stays.
	CTestStreamClock clock(GetStreamTimestamp());
	// Only the way from the relay to the client is delayed, so the upload itself still reaches the
	// host promptly.
	m_pHost->GetRelay()->Impairment(k_ERelayToClient).m_unDelayMS = 1000;
	ASSERT_TRUE(m_pClient->UploadLog(k_ELogFileSystemDebug, sUnconfirmed.c_str(), true));
	// At most 500 turns of 1 ms each pass here, half of the 1000 ms delay, so the host can have
	// the whole upload while no acknowledgement for it is back yet.
	for (int nTurn = 0; nTurn < 500 && completes() < 2u; ++nTurn)
	{
		clock.AdvanceMS(1);
		Turn();
	}
	ASSERT_EQ(completes(), 2u);
	// The host has the complete message, but for the client the upload is open until the
	// acknowledgement comes.
	EXPECT_EQ(m_pClient->GetLogUploadCount(), 1);
	EXPECT_EQ(access(sUnconfirmed.c_str(), F_OK), 0);
	m_pClient->Disconnect();
	EXPECT_EQ(m_pClient->GetLogUploadCount(), 0);
	EXPECT_EQ(access(sUnconfirmed.c_str(), F_OK), 0);
	// The path is part of the searched text, so the line has to be about this upload.
	EXPECT_EQ(m_Log.Count("Upload of " + sUnconfirmed + " stopped with the stream; the file is kept"), 1);

	// The delivered file was already removed by the client, so only this one is left in the
	// directory.
	unlink(sUnconfirmed.c_str());
	rmdir(sDir.c_str());
}
