/*
 * Runs a decoder whose frames arrive on the test's thread and are decoded on a thread that lives
 * from OnStreamStarted to OnStreamStopped. Queued frames hold references to their packets, and the
 * tests follow these through decoding, stopping and resetting, using WaitFor to reach a known
 * state first. The last test runs the frame queue alone between one producer and one consumer.
 */
#include "streaming/client/tests/decodertest.h"
#include "testing/transporttest.h"

#include <random>
#include <thread>

namespace
{

class DecodeThreadTest : public CStreamTransportTest
{
};

TEST_F(DecodeThreadTest, FramesAreDecodedOnTheDecodeThreadOnlyWhileDecoding)
{
	CFrameRecordingDecoder decoder;
	CStreamFrame frame;
	MakeDataFrame(frame, 1, 200);
	decoder.OnReceiveFrame(frame); // before the start: dropped

	CUtlBuffer codec;
	decoder.OnStreamStarted(codec);
	for (uint16 id = 2; id <= 4; ++id)
	{
		// Goes out of scope right after being queued, so the queue's own reference must keep the
		// packet alive until it is decoded.
		CStreamFrame f;
		MakeDataFrame(f, id, 200);
		decoder.OnReceiveFrame(f);
	}
	// Has to come before the stop, which releases queued frames without decoding them.
	ASSERT_TRUE(decoder.WaitFor([](CFrameRecordingDecoder &d) { return d.m_vecDecoded.size() >= 3; }));
	decoder.OnStreamStopped();
	decoder.OnReceiveFrame(frame); // after the stop: dropped

	EXPECT_EQ(decoder.Decoded(), (std::vector<uint16>{2, 3, 4}));
	for (std::thread::id id : decoder.DecodeThreads())
		EXPECT_NE(id, std::this_thread::get_id());
	EXPECT_EQ(decoder.Stops(), 1);
	EXPECT_EQ(decoder.PoolInUse(), 0);
	EXPECT_EQ(frame.GetPacket()->GetRefCount(), 1) << "the queued copies gave their references back";
}

TEST_F(DecodeThreadTest, ThreadWaitingForEverWakesOnAFrameAndOnTheStop)
{
	CFrameRecordingDecoder decoder; // OnThink returns -1: the only wake-ups are frames and the stop
	CUtlBuffer codec;
	decoder.OnStreamStarted(codec);
	// Once it has thought, the thread has nothing left to do but wait without a limit.
	ASSERT_TRUE(decoder.WaitFor([](CFrameRecordingDecoder &d) { return d.m_nThinks >= 1; }));
	for (uint16 id = 1; id <= 3; ++id)
	{
		CStreamFrame frame;
		MakeDataFrame(frame, id, 50);
		decoder.OnReceiveFrame(frame);
		// Waiting for each frame before sending the next makes each one need its own wake-up; sent
		// together, one could serve all three.
		ASSERT_TRUE(decoder.WaitFor([id](CFrameRecordingDecoder &d) { return d.m_vecDecoded.size() == id; }));
	}
	// Joins without a limit: a thread that did not wake would hang here.
	decoder.OnStreamStopped();
	EXPECT_FALSE(decoder.BDecoding());
}

TEST_F(DecodeThreadTest, FramesStillQueuedAtTheStopAreReleasedNotDecoded)
{
	const int32 nBaseline = CStreamPacket::GetPoolBlocksInUse();
	{
		CFrameRecordingDecoder decoder;
		CUtlBuffer codec;
		// Closed before the start, or the thread could pass its first think step unheld.
		decoder.SetThinkGate(false);
		decoder.OnStreamStarted(codec);
		// The decode thread is held inside its think step, past the queue.
		ASSERT_TRUE(decoder.WaitFor([](CFrameRecordingDecoder &d) { return d.m_bInThink; }));
		for (uint16 id = 1; id <= 5; ++id)
		{
			CStreamFrame frame;
			MakeDataFrame(frame, id, 300);
			decoder.OnReceiveFrame(frame);
		}
		EXPECT_EQ(decoder.QueuedFrames(), 5);
		EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline + 5) << "the queue holds the packets";

		// The stop joins the decode thread, which is held until this thread opens the gate, so
		// calling it here directly would never return.
		std::thread stopper([&] { decoder.OnStreamStopped(); });
		// Let the thread go only once the decoder is no longer decoding.
		while (decoder.BDecoding())
			std::this_thread::yield();
		// Opened any earlier, the thread could go back to the queue and decode some of the five
		// frames.
		decoder.SetThinkGate(true);
		stopper.join();

		EXPECT_TRUE(decoder.Decoded().empty());
		EXPECT_EQ(decoder.QueuedFrames(), 0);
		EXPECT_EQ(decoder.PoolInUse(), 0);
		EXPECT_EQ(CStreamPacket::GetPoolBlocksInUse(), nBaseline);
	}
}

TEST_F(DecodeThreadTest, ResetRestartsTheThreadWithTheSameCodecData)
{
	CFrameRecordingDecoder decoder;
	CUtlBuffer codec;
	codec.Put("abc", 3);
	decoder.OnStreamStarted(codec);
	// Emptying the caller's buffer shows that restarts use the decoder's own copy.
	codec.Clear();
	for (int round = 0; round < 3; ++round)
	{
		CStreamFrame frame;
		MakeDataFrame(frame, uint16(round), 10);
		decoder.OnReceiveFrame(frame);
		ASSERT_TRUE(decoder.WaitFor([round](CFrameRecordingDecoder &d) { return int(d.m_vecDecoded.size()) == round + 1; }));
		decoder.Reset();
	}
	decoder.OnStreamStopped();
	// One start and three resets give four starts; three resets and the final stop give four
	// stops.
	EXPECT_EQ(decoder.Starts(), (std::vector<std::string>{"abc", "abc", "abc", "abc"}));
	EXPECT_EQ(decoder.Stops(), 4);
}

// Offers the queue a size to count. Release is empty because the vector owns the frames.
struct CCountedFrame
{
	int32 m_cub = 0;
	int32 GetFrameDataSize() const { return m_cub; }
	void Release() {}
};

TEST(StreamFrameQueueThreads, ProducerAndConsumerAgreeOnTheBytes)
{
	CStreamFrameQueue<CCountedFrame> queue;
	constexpr int k_nFrames = 20000;
	std::vector<CCountedFrame> frames(k_nFrames);
	// The fixed seed repeats the same sizes on each run, from 0 to 2999 bytes.
	std::mt19937 rng(7);
	int64 cubSent = 0;
	for (CCountedFrame &f : frames)
	{
		f.m_cub = int32(rng() % 3000);
		cubSent += f.m_cub;
	}
	int64 cubReceived = 0;
	std::thread consumer([&] {
		int nGot = 0;
		while (nGot < k_nFrames)
		{
			CCountedFrame *pFrame = nullptr;
			if (queue.BRemoveFromHead(&pFrame))
			{
				EXPECT_EQ(pFrame, &frames[nGot]) << "in order";
				cubReceived += pFrame->m_cub;
				++nGot;
				continue;
			}
			// Reached only after finding the queue empty. The wait has no limit, so a lost wake-up
			// would hang the test.
			queue.Wait(TT_INFINITE);
		}
	});
	for (CCountedFrame &f : frames)
		queue.AddToTail(&f);
	consumer.join();
	// cubReceived is a plain integer written by the consumer, so it may be read only after the
	// join.
	EXPECT_EQ(cubReceived, cubSent);
	EXPECT_EQ(queue.GetDataQueued(), 0);
	EXPECT_EQ(queue.Count(), 0);
}

} // namespace
