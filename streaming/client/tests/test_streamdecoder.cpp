/*
 * Checks the rules that decoders share for starting, stopping, resetting and threading, then the
 * queue that holds frames for a decoder, and last the release of pooled frames. The decoder tests
 * use a decoder that records its calls, mostly unthreaded, so that frames are decoded inside the
 * call and the results can be read right after it. The threading mode may change only while no
 * stream is being decoded. The queue tests use a small frame type that counts its releases.
 */
#include "foundation/tests/assert_watch.h"
#include "streaming/client/tests/decodertest.h"
#include "testing/transporttest.h"

#include <random>

namespace
{

class StreamDecoderTest : public CStreamTransportTest
{
};

// The caller owns the returned buffer. The terminating zero is not part of the data.
CUtlBuffer *MakeBuffer(const char *psz)
{
	CUtlBuffer *pBuf = new CUtlBuffer();
	pBuf->Put(psz, int32(strlen(psz)));
	return pBuf;
}

TEST_F(StreamDecoderTest, ResetRestartsWithTheFirstCodecDataAfterTheCallersBufferChangedAndWent)
{
	CFrameRecordingDecoder decoder;
	decoder.SetUseThreads(false);
	CUtlBuffer *pCaller = MakeBuffer("sps+pps");
	decoder.OnStreamStarted(*pCaller);
	// The buffer is overwritten and then deleted, so Reset can find "sps+pps" only if the decoder
	// kept its own copy.
	pCaller->Clear();
	pCaller->Put("other", 5);
	delete pCaller;

	decoder.Reset();
	decoder.Reset();
	// One start and two resets make three starts; each reset stops the stream first, which makes
	// two stops.
	EXPECT_EQ(decoder.Starts(), (std::vector<std::string>{"sps+pps", "sps+pps", "sps+pps"}));
	EXPECT_EQ(decoder.Stops(), 2);
	EXPECT_TRUE(decoder.BDecoding());
	decoder.OnStreamStopped();
	EXPECT_FALSE(decoder.BDecoding());
}

TEST_F(StreamDecoderTest, EmptyCodecDataStartsEmpty)
{
	CFrameRecordingDecoder decoder;
	decoder.SetUseThreads(false);
	CUtlBuffer empty;
	decoder.OnStreamStarted(empty);
	decoder.Reset();
	EXPECT_EQ(decoder.Starts(), (std::vector<std::string>{"", ""}));
	decoder.OnStreamStopped();
}

TEST_F(StreamDecoderTest, UnthreadedDecodesAtOnceWhetherStartedOrNot)
{
	CFrameRecordingDecoder decoder;
	decoder.SetUseThreads(false);
	CStreamFrame frame;
	MakeDataFrame(frame, 1, 100);
	decoder.OnReceiveFrame(frame);
	CUtlBuffer codec;
	decoder.OnStreamStarted(codec);
	// Lets go of the packet of the previous round before the frame gets a new one.
	frame.SetPacket(nullptr);
	MakeDataFrame(frame, 2, 100);
	decoder.OnReceiveFrame(frame);
	decoder.OnStreamStopped();
	frame.SetPacket(nullptr);
	MakeDataFrame(frame, 3, 100);
	decoder.OnReceiveFrame(frame);

	EXPECT_EQ(decoder.Decoded(), (std::vector<uint16>{1, 2, 3}));
	for (std::thread::id id : decoder.DecodeThreads())
		EXPECT_EQ(id, std::this_thread::get_id());
	EXPECT_EQ(decoder.m_nThinks, 0) << "unthreaded, the session thinks the decoder";
}

TEST_F(StreamDecoderTest, ThreadedModeDropsFramesWhileNotDecoding)
{
	CFrameRecordingDecoder decoder;
	EXPECT_TRUE(decoder.BUseThreads()) << "threaded until the session says otherwise";
	CStreamFrame frame;
	MakeDataFrame(frame, 1, 100);
	decoder.OnReceiveFrame(frame);
	EXPECT_EQ(decoder.QueuedFrames(), 0);
	EXPECT_EQ(decoder.PoolInUse(), 0);
	// Only the test's frame still holds the packet, so the dropped frame left no reference behind.
	EXPECT_EQ(frame.GetPacket()->GetRefCount(), 1);
	EXPECT_TRUE(decoder.Decoded().empty());
}

TEST_F(StreamDecoderTest, ModeChangeWhileDecodingIsReportedAndRefused)
{
	CAssertWatch watch;
	CFrameRecordingDecoder decoder;
	decoder.SetUseThreads(false);
	CUtlBuffer codec;
	decoder.OnStreamStarted(codec);
	decoder.SetUseThreads(true);
	EXPECT_EQ(CAssertWatch::Get(), (std::vector<std::string>{"Assertion Failed: !m_bDecoding"}));
	EXPECT_FALSE(decoder.BUseThreads());
	decoder.OnStreamStopped();
	decoder.SetUseThreads(true);
	EXPECT_TRUE(decoder.BUseThreads());
}

// A frame type for queue tests: counts releases.
struct CTestQueueFrame
{
	int32 m_cub = 0;
	// Points to a counter of the test, because the frames live in the test's own storage and
	// Release must not free them.
	int *m_pnReleased = nullptr;
	int32 GetFrameDataSize() const { return m_cub; }
	void Release() { ++*m_pnReleased; }
};

TEST(StreamFrameQueue, QueuedBytesMatchTheQueuedFramesAfterARandomMix)
{
	CStreamFrameQueue<CTestQueueFrame> queue;
	int nReleased = 0;
	// Sized once and never grown, because the queue and the model keep pointers to the elements.
	std::vector<CTestQueueFrame> frames(2000);
	// The fixed seed gives the same mix on every run, so a failure can be repeated.
	std::mt19937 rng(20);
	std::vector<CTestQueueFrame *> model;
	// The model never erases; frames before this index have left the queue.
	size_t iModelHead = 0;
	size_t iNext = 0;
	for (int step = 0; step < 3000; ++step)
	{
		// About two steps in three add a frame, so the queue grows and something is left for the
		// purge. Once the frames are used up, the steps only remove.
		if (iNext < frames.size() && rng() % 3 != 0)
		{
			CTestQueueFrame *pFrame = &frames[iNext++];
			pFrame->m_cub = int32(rng() % 5000);
			pFrame->m_pnReleased = &nReleased;
			queue.AddToTail(pFrame);
			model.push_back(pFrame);
		}
		else
		{
			// A value that is not null, so the test sees that an empty queue sets the pointer to
			// null.
			CTestQueueFrame *pOut = reinterpret_cast<CTestQueueFrame *>(1);
			const bool bGot = queue.BRemoveFromHead(&pOut);
			ASSERT_EQ(bGot, iModelHead < model.size());
			ASSERT_EQ(pOut, bGot ? model[iModelHead] : nullptr);
			if (bGot)
				++iModelHead;
		}
		int32 cubExpected = 0;
		for (size_t i = iModelHead; i < model.size(); ++i)
			cubExpected += model[i]->m_cub;
		ASSERT_EQ(queue.GetDataQueued(), cubExpected);
		ASSERT_EQ(queue.Count(), int32(model.size() - iModelHead));
	}
	EXPECT_EQ(nReleased, 0) << "removing hands the frame over, it does not release it";
	const int nLeft = queue.Count();
	ASSERT_GT(nLeft, 0);
	queue.Purge();
	EXPECT_EQ(nReleased, nLeft);
	EXPECT_EQ(queue.Count(), 0);
	EXPECT_EQ(queue.GetDataQueued(), 0);

	// Still usable after a purge.
	queue.AddToTail(&frames[0]);
	EXPECT_EQ(queue.GetDataQueued(), frames[0].m_cub);
	CTestQueueFrame *pOut = nullptr;
	EXPECT_TRUE(queue.BRemoveFromHead(&pOut));
	EXPECT_EQ(pOut, &frames[0]);
}

TEST(StreamFrameQueue, EventIsSignalledByAddsAndSetAndResetsItself)
{
	CStreamFrameQueue<CTestQueueFrame> queue;
	EXPECT_FALSE(queue.Wait(0));
	int nReleased = 0;
	CTestQueueFrame frame{10, &nReleased};
	queue.AddToTail(&frame);
	EXPECT_TRUE(queue.Wait(0));
	// The first wait used up the signal although the frame is still queued, so a reader has to
	// empty the queue after each wake-up.
	EXPECT_FALSE(queue.Wait(0)) << "auto-reset";
	queue.Set();
	// Set signals without adding a frame; if it did not, this wait would never end.
	EXPECT_TRUE(queue.Wait(TT_INFINITE));
	EXPECT_EQ(queue.Count(), 1);
	queue.Purge();
	EXPECT_EQ(nReleased, 1);
}

TEST(StreamFrameQueue, NullFrameIsRefused)
{
	CAssertWatch watch;
	CStreamFrameQueue<CTestQueueFrame> queue;
	queue.AddToTail(nullptr);
	EXPECT_EQ(queue.Count(), 0);
	// A refused frame must not wake a waiting reader either.
	EXPECT_FALSE(queue.Wait(0));
	EXPECT_EQ(CAssertWatch::Get().size(), 1u);
}

TEST_F(StreamDecoderTest, ReleasableFrameGoesBackToItsPoolOrIsDeleted)
{
	CStreamTSMemoryPool<CReleasableStreamFrame> pool;
	CStreamFrame source;
	MakeDataFrame(source, 9, 64);
	CReleasableStreamFrame *pPooled = pool.Alloc();
	// The pool pointer decides what Release does: with it the frame goes back to that pool,
	// without it the frame is deleted.
	pPooled->m_pPool = &pool;
	pPooled->SetFrame(source);
	EXPECT_EQ(source.GetPacket()->GetRefCount(), 2);
	EXPECT_EQ(pool.BlocksInUse(), 1);
	pPooled->Release();
	EXPECT_EQ(pool.BlocksInUse(), 0);
	EXPECT_EQ(source.GetPacket()->GetRefCount(), 1);

	// No pool is set here, so Release deletes the object, and the pointer must not be used
	// afterwards.
	CReleasableStreamFrame *pHeap = new CReleasableStreamFrame();
	pHeap->SetFrame(source);
	EXPECT_EQ(source.GetPacket()->GetRefCount(), 2);
	pHeap->Release();
	EXPECT_EQ(source.GetPacket()->GetRefCount(), 1);
}

} // namespace
