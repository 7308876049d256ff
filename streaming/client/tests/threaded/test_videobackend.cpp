// The H.264 decoder over a back-end, the hardware back-end over the software
// engine, and the raw video decoder. The engine runs its own thread.
#include "media/video/PNVideo.h"
#include "platform/pe/pe_control.h"
#include "streaming/client/marvellaccel.h"
#include "streaming/client/streamdecodervideo.h"
#include "streaming/client/tests/videodecodertest.h"
#include "testing/logcapture.h"
#include "testing/transporttest.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace
{

typedef std::vector<uint8> Bytes;

// Hands out frames of the sizes it is told, one per decoded frame.
class CSizedVideoAccel : public IVideoAccel
{
public:
	bool BInit() override { return m_bInitOK; }
	void Quit() override { ++m_nQuits; }
	void GetInfo(CUtlString *psInfo) override { psInfo->Set("sized test decoding"); }
	// Each call takes the front entry of m_vecSizes. Once the list is empty, further frames come
	// out as 0x0, which the decoder treats as having no size yet. Decoding itself never fails
	// here.
	bool BDecodeFrame(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *, IVideoFrame **ppFrame,
	                  EStreamFrameResult *) override
	{
		CDummyFrame *pFrame = new CDummyFrame(this);
		pFrame->SetFrame(unFrameID, unFrameTimestamp);
		const auto size = m_vecSizes.empty() ? std::pair<uint32, uint32>(0, 0) : m_vecSizes.front();
		if (!m_vecSizes.empty())
			m_vecSizes.erase(m_vecSizes.begin());
		pFrame->SetFormat(k_EVideoFormatAccel, size.first, size.second);
		*ppFrame = pFrame;
		// Counts frames handed out and not yet given back. ReleaseFrame takes one off, so 0 means
		// that the decoder and the player hold none.
		++m_nOut;
		return true;
	}
	void RenderFrame(IVideoFrame *, int, int, int, int, int, int, int, int) override {}
	void ReleaseFrame(IVideoFrame *pFrame) override
	{
		--m_nOut;
		delete pFrame;
	}

	bool m_bInitOK = true;
	int m_nQuits = 0;
	int m_nOut = 0;
	std::vector<std::pair<uint32, uint32>> m_vecSizes;
};

class CTestStandalone : public CStreamDecoderH264Standalone
{
public:
	// The tests create pAccel with new and never delete it, because the decoder takes it over
	// through CreateVideoAccel and deletes it.
	CTestStandalone(IStreamPlayer *pPlayer, bool bHEVC, IVideoDecoderSession *pSession, CSizedVideoAccel *pAccel)
		: CStreamDecoderH264Standalone(nullptr, pPlayer, bHEVC, pSession), m_pNextAccel(pAccel)
	{
	}

protected:
	// Gives out the prepared back-end once and clears the pointer, so a second call cannot return
	// one that the decoder may already have deleted. With no prepared back-end the call goes to
	// the real choice of the base class, which is what the HEVC test relies on.
	IVideoAccel *CreateVideoAccel() override
	{
		IVideoAccel *pAccel = m_pNextAccel;
		m_pNextAccel = nullptr;
		return pAccel ? pAccel : CStreamDecoderH264Standalone::CreateVideoAccel();
	}

private:
	CSizedVideoAccel *m_pNextAccel;
};

// A fresh engine and a mkdtemp device root per test.
class VideoBackEndTest : public CStreamTransportTest
{
protected:
	void SetUp() override
	{
		CStreamTransportTest::SetUp();
		// The last argument 0 keeps a driver that is already set in the environment, while the
		// root below is replaced whatever it was.
		setenv("SDL_VIDEODRIVER", "dummy", 0);
		// Must be a writable array: mkdtemp replaces the X characters in place, and the result is
		// the path used from here on.
		char szRoot[] = "/tmp/videobackend_test.XXXXXX";
		ASSERT_NE(mkdtemp(szRoot), nullptr);
		m_sRoot = szRoot;
		setenv("PONTIS_ROOT", szRoot, 1);
		PeControl_Reset();
	}
	void TearDown() override
	{
		// Counted before the reset, which could otherwise clear away the very objects this check
		// looks for.
		EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0) << "engine objects left open";
		PeControl_Reset();
		unsetenv("PONTIS_ROOT");
		std::filesystem::remove_all(m_sRoot);
		CStreamTransportTest::TearDown();
	}
	// Sends a whole frame as one packet, so the group start and packet index stay 0 and unFlags
	// has to contain the frame end. The sequence number rises by one per call across the test.
	// OnThink is then called for as long as it returns 1, so the results can be checked right
	// after the return.
	void FeedFrame(IStreamDecoder &decoder, uint16 unFrameID, uint8 unFlags, Bytes payload)
	{
		FeedVideoPacket(decoder, unFrameID, GetStreamTimestamp(), { m_unSequence++, unFlags, 0, 0, std::move(payload) });
		while (decoder.OnThink() == 1)
		{
		}
	}

	std::string m_sRoot;
	CLogCapture m_Log;
	CRecordingVideoSession m_Session;
	uint16 m_unSequence = 0;
};

// Flags for frames of a single packet: the first kind can start a stream, the second depends on an
// earlier frame.
constexpr uint8 k_SyncEnd = CStreamDecoderVideo::k_VideoFlagSyncPoint | CStreamDecoderVideo::k_VideoFlagFrameEnd;
constexpr uint8 k_End = CStreamDecoderVideo::k_VideoFlagFrameEnd;

TEST_F(VideoBackEndTest, StandaloneAnnouncesSizeChangesOnceAndReleasesSizelessFrames)
{
	CVideoTestPlayer player;
	auto *pAccel = new CSizedVideoAccel;
	// One size for each of the frames 0 to 3. The repeated 1280x720 must not be announced again,
	// so three sized frames give only two format entries below.
	pAccel->m_vecSizes = { { 0, 0 }, { 1280, 720 }, { 1280, 720 }, { 1920, 1080 } };
	CTestStandalone decoder(&player, false, &m_Session, pAccel);
	CUtlBuffer bufCodec;
	decoder.StartDecoding(bufCodec);
	// The part after the slash is the thread count, joined on by the recording session.
	EXPECT_EQ(m_Session.m_vecDecoderInfo, (std::vector<std::string>{ "sized test decoding/1" }));
	EXPECT_EQ(m_Log.Count("sized test decoding"), 1);

	FeedFrame(decoder, 0, k_SyncEnd, { 1 });
	// No size yet: released at once, counted as shown by the engine.
	EXPECT_TRUE(player.m_vecFrames.empty());
	// The back-end counted this frame up to 1 when it decoded it, and the release brought it back
	// to 0.
	EXPECT_EQ(pAccel->m_nOut, 0);
	EXPECT_EQ(m_Session.m_vecComplete, (std::vector<std::pair<uint16, EStreamFrameResult>>{
	                                       { 0, k_EStreamFrameResultDisplayed } }));
	for (uint16 unID = 1; unID <= 3; ++unID)
		FeedFrame(decoder, unID, k_End, { 1 });
	EXPECT_EQ(player.m_vecFormats, (std::vector<std::string>{ "1:1280x720", "1:1920x1080" }));
	ASSERT_EQ(player.m_vecFrames.size(), 3u);
	// Index 2 holds frame 3, since frame 0 was never passed to the player.
	EXPECT_EQ(player.m_vecFrames[2]->GetFrameID(), 3);

	// The player's frames go back before the back-end is deleted.
	decoder.StopDecoding();
	EXPECT_EQ(player.m_nFlushes, 1);
	EXPECT_TRUE(player.m_vecFrames.empty());
	// pAccel is dangling by now, so the check asks the decoder and does not look at the back-end's
	// own counters.
	EXPECT_EQ(decoder.GetVideoAccel(), nullptr);
}

TEST_F(VideoBackEndTest, HEVCHasNoBackEndAndEveryFrameIsCorrupt)
{
	EXPECT_TRUE(CStreamDecoderH264Standalone::BAvailable(false));
	EXPECT_FALSE(CStreamDecoderH264Standalone::BAvailable(true));
	CVideoTestPlayer player;
	// The null back-end sends CreateVideoAccel to the base class, which has nothing to offer for
	// HEVC.
	CTestStandalone decoder(&player, true, &m_Session, nullptr);
	CUtlBuffer bufCodec;
	decoder.StartDecoding(bufCodec);
	EXPECT_EQ(m_Log.Count("Couldn't create HEVC hardware decoder"), 1);
	FeedFrame(decoder, 0, k_SyncEnd, { 0x40, 0x01 });
	FeedFrame(decoder, 1, k_End, { 0x02, 0x01 });
	// Without a back-end each frame is still completed, in order, so no frame is left pending in
	// the statistics.
	EXPECT_EQ(m_Session.CompletedWith(k_EStreamFrameResultDroppedDecodeCorrupt), (std::vector<uint16>{ 0, 1 }));
	EXPECT_TRUE(player.m_vecFrames.empty());
	EXPECT_EQ(PeControl_OpenCount(k_EPeObjectKindCount), 0);
}

TEST_F(VideoBackEndTest, HardwareBackEndOverTheEngine)
{
	CMarvellAccel accel(&m_Session);
	ASSERT_TRUE(accel.BInit());
	EXPECT_FALSE(accel.BCanDecodeFrame());
	CUtlString sInfo;
	accel.GetInfo(&sInfo);
	EXPECT_STREQ(sInfo.String(), "Marvell hardware decoding");

	// A frame of no pieces is begun with 0 bytes and submitted.
	CStreamDataBuffersVideoFrame empty;
	empty.FinishFrame();
	IVideoFrame *pFrame = nullptr;
	EStreamFrameResult eResult = k_EStreamFrameResultPending;
	ASSERT_TRUE(accel.BDecodeFrame(7, 1234, &empty, &pFrame, &eResult));
	ASSERT_NE(pFrame, nullptr);
	// Success leaves the result at the pending value passed in; only a failed decode replaces it,
	// as the second half shows.
	EXPECT_EQ(eResult, k_EStreamFrameResultPending);
	EXPECT_EQ(pFrame->GetFrameID(), 7);
	EXPECT_EQ(pFrame->GetFrameTimestamp(), 1234u);
	EXPECT_EQ(pFrame->GetFormat(), k_EVideoFormatAccel);
	EXPECT_EQ(pFrame->GetVideoAccel(), &accel);
	EXPECT_EQ(accel.GetFramesOut(), 1);
	// Releasing the frame reports back to its back-end, which lowers the count from 1 to 0.
	pFrame->Release();
	EXPECT_EQ(accel.GetFramesOut(), 0);
	EXPECT_EQ(m_Session.m_nResets, 0);

	// A frame the input buffer cannot take: dropped, one reset asked.
	CStreamDataBuffersVideoFrame huge;
	CUtlBuffer *pBuf = huge.AccessContiguousBuffer();
	ASSERT_NE(pBuf, nullptr);
	// 0x200000 is 2,097,152 bytes in one contiguous piece, more than the engine's input buffer
	// accepts.
	std::vector<uint8> bytes(0x200000, 0x11);
	pBuf->Put(bytes.data(), int32(bytes.size()));
	huge.FinishFrame();
	// Cleared because it still points to the frame released above; only then does the null check
	// prove that the failed call handed out nothing.
	pFrame = nullptr;
	EXPECT_FALSE(accel.BDecodeFrame(8, 0, &huge, &pFrame, &eResult));
	EXPECT_EQ(pFrame, nullptr);
	EXPECT_EQ(eResult, k_EStreamFrameResultDroppedReset);
	EXPECT_EQ(m_Session.m_nResets, 1);
	EXPECT_EQ(m_Log.Count("CMarvellAccel: decode failed or out of space, resetting decoder"), 1);
	accel.Quit();
	// A second Quit has to be harmless, as the back-end may already be shut down when it is called
	// again.
	accel.Quit();
}

TEST_F(VideoBackEndTest, FramesStillOutWhenTheBackEndGoesAreDetached)
{
	auto *pAccel = new CMarvellAccel(&m_Session);
	ASSERT_TRUE(pAccel->BInit());
	CStreamDataBuffersVideoFrame empty;
	empty.FinishFrame();
	IVideoFrame *pFrame = nullptr;
	EStreamFrameResult eResult = k_EStreamFrameResultPending;
	ASSERT_TRUE(pAccel->BDecodeFrame(1, 0, &empty, &pFrame, &eResult));
	// Deleting the back-end first is the point of the test: it must clear the pointer in the
	// frame, so that the later Release has nothing to call back into.
	delete pAccel;
	EXPECT_EQ(pFrame->GetVideoAccel(), nullptr);
	pFrame->Release(); // under ASan: no use of the deleted back-end
	EXPECT_EQ(m_Log.Count("frames still out at delete"), 1);
}

TEST_F(VideoBackEndTest, FailedInitDeletesTheBackEnd)
{
	CVideoTestPlayer player;
	auto *pAccel = new CSizedVideoAccel;
	// Has to be set before StartDecoding, which creates and initializes the back-end.
	pAccel->m_bInitOK = false;
	CTestStandalone decoder(&player, false, &m_Session, pAccel);
	CUtlBuffer bufCodec;
	decoder.StartDecoding(bufCodec);
	EXPECT_EQ(decoder.GetVideoAccel(), nullptr);
	EXPECT_EQ(m_Log.Count("Couldn't create H.264 hardware decoder"), 1);
	// Frame-rate hints reach no back-end.
	decoder.SetTargetFramerate(60, 1);
	decoder.SetTargetBitrate(1000);
}

// ---------------------------------------------------------------------------------------------
// Raw video

Bytes RawFrameData(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight, size_t cubPicture, int nLengthDelta = 0)
{
	// Builds one length byte, the serialized format record and then the picture. nLengthDelta
	// alters only the length byte, so a record can claim more bytes than follow: a 6-byte record
	// with a delta of 40 says 46 in a frame of 7 bytes.
	CVideoFormat format;
	format.set_format(eFormat);
	format.set_width(unWidth);
	format.set_height(unHeight);
	const std::string sFormat = format.SerializePartialAsString();
	Bytes data(1 + sFormat.size() + cubPicture);
	data[0] = uint8(int(sFormat.size()) + nLengthDelta);
	memcpy(data.data() + 1, sFormat.data(), sFormat.size());
	// Each picture byte is its own offset modulo 256, so a plane's first byte tells where the
	// decoder placed that plane.
	for (size_t i = 0; i < cubPicture; ++i)
		data[1 + sFormat.size() + i] = uint8(i);
	return data;
}

TEST_F(VideoBackEndTest, RawVideo)
{
	struct Case_t
	{
		const char *m_pszName;
		Bytes m_Data;
		bool m_bShown;
	};
	// A 4x2 YV12 picture needs 8 luma bytes and two chroma planes of 2x1, 12 in all, so 11 is one
	// short and 20 has 8 to spare. The too wide case has its full 100000 * 2 * 3 / 2 = 300000
	// bytes, so only the width can reject it. For the lying size, width times height wraps to 1 in
	// 32 bits, which 64 bytes would seem to satisfy.
	const std::vector<Case_t> cases = {
		{ "4x2 YV12", RawFrameData(k_EVideoFormatYV12, 4, 2, 12), true },
		{ "longer picture", RawFrameData(k_EVideoFormatYV12, 4, 2, 20), true },
		{ "short picture", RawFrameData(k_EVideoFormatYV12, 4, 2, 11), false },
		{ "lying size", RawFrameData(k_EVideoFormatYV12, 0xFFFFFFFF, 0xFFFFFFFF, 64), false },
		{ "too wide", RawFrameData(k_EVideoFormatYV12, 100000, 2, 300000), false },
		{ "length past the data", RawFrameData(k_EVideoFormatYV12, 4, 2, 0, 40), false },
		{ "format that does not parse", Bytes{ 3, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4 }, false },
		{ "empty", Bytes{}, false },
		{ "no pixels in memory", RawFrameData(k_EVideoFormatAccel, 4, 2, 12), false },
	};
	uint16 unID = 0;
	for (const Case_t &c : cases)
	{
		SCOPED_TRACE(c.m_pszName);
		// Declared first and so destroyed last: the player releases its frames after the decoder
		// and the stream frame are gone, so a picture must not depend on either.
		CVideoTestPlayer player;
		CRecordingVideoSession session;
		CStreamDecoderRawVideo decoder(nullptr, &player, &session);
		EXPECT_STREQ(decoder.GetName(), "CStreamDecoderRawVideo");
		CStreamFrame frame;
		frame.SetMessage(3, k_EStreamDataPacket);
		frame.SetFrame(unID, 99);
		ASSERT_TRUE(frame.Resize(uint32(c.m_Data.size())));
		if (!c.m_Data.empty())
			memcpy(frame.GetFrameData(), c.m_Data.data(), c.m_Data.size());
		decoder.DecodeFrame(frame);
		if (c.m_bShown)
		{
			ASSERT_EQ(player.m_vecFrames.size(), 1u);
			IVideoFrame *pFrame = player.m_vecFrames[0];
			EXPECT_EQ(pFrame->GetFrameID(), unID);
			EXPECT_EQ(pFrame->GetWidth(), 4u);
			// All that follows the length byte and the record is kept: 19 - 1 - 6 = 12 bytes for
			// the first case, 27 - 1 - 6 = 20 for the longer picture.
			EXPECT_EQ(pFrame->GetFrameDataSize(), int32(c.m_Data.size() - 1 - c.m_Data[0]));
			EXPECT_EQ(pFrame->GetYPlane()[0], 0);
			// YV12 stores V before U, so V starts right after the 8 luma bytes.
			EXPECT_EQ(pFrame->GetVPlane()[0], 8);
			EXPECT_EQ(player.m_vecFormats, (std::vector<std::string>{ "1:4x2" }));
			// The decoder reports only dropped frames; a shown one is left for the player to
			// complete.
			EXPECT_TRUE(session.m_vecComplete.empty());
		}
		else
		{
			EXPECT_TRUE(player.m_vecFrames.empty());
			EXPECT_EQ(session.CompletedWith(k_EStreamFrameResultDroppedDecodeCorrupt), (std::vector<uint16>{ unID }));
		}
		++unID;
	}
	// A format record of 6 bytes puts the picture at frame data offset 7.
	const Bytes data = RawFrameData(k_EVideoFormatYV12, 4, 2, 12);
	// Three fields of a tag byte and a one-byte value each; larger dimensions would lengthen the
	// record and move the picture.
	ASSERT_EQ(data[0], 6);
	CVideoTestPlayer player;
	CStreamDecoderRawVideo decoder(nullptr, &player, &m_Session);
	CStreamFrame frame;
	frame.SetMessage(3, k_EStreamDataPacket);
	frame.SetFrame(1, 1);
	ASSERT_TRUE(frame.Resize(uint32(data.size())));
	memcpy(frame.GetFrameData(), data.data(), data.size());
	decoder.DecodeFrame(frame);
	EXPECT_EQ(frame.GetFrameDataOffset(), 7);
}

} // namespace
