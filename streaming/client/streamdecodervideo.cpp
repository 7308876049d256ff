/*
 * Packets enter through DecodeFrame, which checks sequence, decrypts and files them in
 * m_PartialFrames; OnThink moves them in order into m_FrameBuffers until one frame is whole, holds
 * it at the jitter gate and passes it to FinalDecode. Loss, a failed decryption or a full backlog
 * puts the decoder into a waiting state that only a packet with the sync point flag ends. The
 * H.264 layer changes how a packet is appended, and its standalone subclass owns the hardware
 * back-end between StartDecoding and StopDecoding. Raw pictures skip all of this and go from
 * packet to player in a single call.
 */
#include "streaming/client/streamdecodervideo.h"

#include "common/crypto.h"
#include "foundation/byteorder.h"
#include "foundation/dbg.h"
#include "foundation/platform.h"
#include "streaming/client/marvellaccel.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamplayer.h"
#include "streaming/client/videoaccel.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamsocket.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// The session seen by the video decoders

void CStreamClientVideoSession::RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult)
{
	if (m_pClient)
		m_pClient->RecordVideoFrameComplete(unFrameID, eResult);
}

void CStreamClientVideoSession::RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp)
{
	if (m_pClient)
		m_pClient->RecordVideoFrameEvent(unFrameID, eEvent, unTimestamp);
}

CFastFrameStats *CStreamClientVideoSession::GetVideoFrameStats(uint16 unFrameID)
{
	return m_pClient ? m_pClient->GetVideoFrameStats(unFrameID) : nullptr;
}

void CStreamClientVideoSession::SendVideoDataLost()
{
	if (m_pClient)
		m_pClient->SendVideoDataLost();
}

const CUtlBuffer &CStreamClientVideoSession::GetAuthToken()
{
	// The result is a reference, so the empty token for a missing client has to be a member; a
	// local buffer would be gone before the caller read it.
	return m_pClient ? m_pClient->GetAuthToken() : m_bufNoToken;
}

void CStreamClientVideoSession::SendVideoDecoderInfo(const char *pszInfo, int nThreads)
{
	if (m_pClient)
		m_pClient->SendVideoDecoderInfo(pszInfo, nThreads);
}

void CStreamClientVideoSession::ResetVideoDecoder()
{
	if (m_pClient)
		m_pClient->ResetVideoDecoder();
}

// ---------------------------------------------------------------------------------------------
// CStreamDecoderVideo

CStreamDecoderVideo::CStreamDecoderVideo(CStreamClient *pClient, IStreamPlayer *pPlayer,
                                         IVideoDecoderSession *pSession)
	: IStreamDecoder(pClient, pPlayer), m_ClientSession(pClient), m_pSession(pSession ? pSession : &m_ClientSession),
	  m_nVideoWidth(0), m_nVideoHeight(0), m_bWaitingForKeyframe(true), m_bOverflow(false), m_nLastLostDataTime(0),
	  m_nExpectedSequence(0), m_nLastCompleteFrameID(0xFFFF), m_nNextGroupStart(0), m_cubPartialFrames(0),
	  m_bFrameReady(false), m_nReadyFrameID(0), m_nReadyFrameTimestamp(0), m_JitterTracker("Video", 60)
{
}

CStreamDecoderVideo::~CStreamDecoderVideo()
{
	// Gives back the packet references the list and the frame buffers still hold.
	FlushPendingData();
}

// Either flag means a request has already gone out, so no second one is sent here. The time stored
// is what DecodeFrame measures its repeat interval from.
void CStreamDecoderVideo::RequestKeyframe()
{
	if (!m_bWaitingForKeyframe && !m_bOverflow)
	{
		m_pSession->SendVideoDataLost();
		m_nLastLostDataTime = GetStreamTimestamp();
	}
	m_bWaitingForKeyframe = true;
}

// Takes one data packet: header checks, sync and loss handling, decryption, then a sorted insert
// into the partial-frame list. Nothing is decoded here; OnThink does that. The header is 7 bytes:
// sequence (2), flags (1), group start (2) and packet index (2), the numbers little-endian.
void CStreamDecoderVideo::DecodeFrame(CStreamFrame &frame)
{
	const uint32 cubFrameData = frame.GetFrameDataSize();
	uint8 *pubData = frame.GetFrameData();
	// A short packet leaves before the expected sequence advances, so if it used up a number, the
	// next packet shows the gap and triggers the loss handling.
	if (cubFrameData < uint32(k_VideoHeaderSize) || !pubData || !frame.GetPacket())
	{
		Warning("Video packet of %u bytes is shorter than its header, dropped\n", cubFrameData);
		return;
	}
	const uint16 unFrameID = frame.GetFrameID();
	const uint16 unSequence = ReadLittleEndian<uint16>(pubData);
	const uint8 unFlags = pubData[2];

	if (unFlags & k_VideoFlagSyncPoint)
	{
		// Reports the frames that were skipped on the way to this sync point. With 10 as the last
		// complete frame and 13 arriving, 11 and 12 are reported as dropped. The counter is 16
		// bits wide and wraps, so its start value 0xFFFF makes frame 0 the first one expected.
		for (++m_nLastCompleteFrameID; m_nLastCompleteFrameID != unFrameID; ++m_nLastCompleteFrameID)
			m_pSession->RecordVideoFrameComplete(m_nLastCompleteFrameID, k_EStreamFrameResultDroppedReset);
		// A ready frame already counts as complete, so the loop above passed it over and it needs
		// its own report. This must come before the flush, which discards its data but leaves
		// m_bFrameReady alone.
		DropReadyFrame();
		FlushPendingData();
		m_bWaitingForKeyframe = false;
		m_bOverflow = false;
		// Taking over the packet's own sequence lets it pass the gap test below, whatever was lost
		// before it.
		m_nExpectedSequence = unSequence;
		// The sync frame itself is still incomplete, so the counter stops one short of it.
		m_nLastCompleteFrameID = uint16(unFrameID - 1);
	}

	const uint32 unNow = GetStreamTimestamp();
	// Repeats the request when 100 ms have passed without a sync point, in case the request or its
	// answer was lost. The test runs only when a packet arrives, and a sync packet has just
	// cleared both flags.
	if ((m_bWaitingForKeyframe || m_bOverflow) &&
	    StreamTimestampIsNewer(unNow, m_nLastLostDataTime + GetStreamTimestampFromMS(k_nMaxKeyframeWaitMS)))
	{
		Log("Didn't get keyframe, resending lost data notification\n");
		m_pSession->SendVideoDataLost();
		m_nLastLostDataTime = unNow;
	}

	// Any mismatch counts as loss, a late or repeated packet included.
	if (unSequence != m_nExpectedSequence)
	{
		if (!m_bWaitingForKeyframe && !m_bOverflow)
		{
			Log("Got video sequence %d, expected %d, sending lost data notification\n", int(unSequence),
			    int(m_nExpectedSequence));
			m_pSession->SendVideoDataLost();
			m_nLastLostDataTime = unNow;
		}
		m_bWaitingForKeyframe = true;
		// Resuming from the packet at hand means one gap is noticed once, instead of at each
		// packet that follows.
		m_nExpectedSequence = unSequence;
	}
	++m_nExpectedSequence;

	// Sequence tracking goes on while waiting, but the data is useless without its predecessors.
	// Overflow alone does not stop packets here: they are still queued and decoded until the sync
	// point arrives.
	if (m_bWaitingForKeyframe)
		return;

	if (unFlags & k_VideoFlagEncrypted)
	{
		const CUtlBuffer &bufToken = m_pSession->GetAuthToken();
		static const uint8 s_rgubZeroIV[16] = {};
		uint32 cubPlain = cubFrameData - k_VideoHeaderSize;
		uint8 *pubPayload = pubData + k_VideoHeaderSize;
		// Decrypts the payload onto itself; the 7 header bytes are sent in the clear, which is why
		// the flags could be read already. An encrypted packet with no payload counts as a
		// failure.
		const bool bOK = cubPlain > 0 &&
		                 CCrypto::SymmetricDecryptWithIV(pubPayload, cubPlain, s_rgubZeroIV, sizeof(s_rgubZeroIV),
		                                                 pubPayload, &cubPlain, bufToken.Base(),
		                                                 uint32(bufToken.TellPut()), true);
		if (!bOK)
		{
			// What the decryption left is no video: lose the packet as if it never came.
			Warning("Video packet %d failed to decrypt, dropped\n", int(unSequence));
			RequestKeyframe();
			return;
		}
		// The plain text can be shorter than the encrypted data, so the frame is cut to the new
		// length and its data pointer fetched again before the remaining header fields are read.
		frame.Resize(uint32(k_VideoHeaderSize) + cubPlain);
		pubData = frame.GetFrameData();
	}

	PartialFrame_t entry;
	entry.m_nSequence = unSequence;
	entry.m_nFrameID = unFrameID;
	entry.m_nTimestamp = frame.GetFrameTimestamp();
	entry.m_nFlags = unFlags;
	entry.m_nGroupStart = ReadLittleEndian<uint16>(pubData + 3);
	entry.m_nPacketIndex = ReadLittleEndian<uint16>(pubData + 5);
	// Measured from the start of the packet, not of the frame, because the list keeps only the
	// packet.
	entry.m_nDataOffset = int32(pubData - frame.GetPacket()->GetData()) + k_VideoHeaderSize;
	entry.m_pPacket = frame.GetPacket();

	// The byte bound counts whole packets, headers included, the same measure that OnThink
	// subtracts. Hitting either bound discards the backlog, the half-built frame and this packet.
	if (m_PartialFrames.Count() >= k_nMaxPartialPackets ||
	    m_cubPartialFrames + frame.GetPacket()->GetDataSize() > k_cubMaxPartialBytes)
	{
		Warning("Video backlog of %d packets (%lld bytes) is full, requesting keyframe synchronization\n",
		        m_PartialFrames.Count(), (long long)m_cubPartialFrames);
		DropReadyFrame();
		FlushPendingData();
		RequestKeyframe();
		return;
	}

	// The caller's frame keeps its own reference; this one belongs to the list entry.
	entry.m_pPacket->AddRef();
	int iBefore = m_PartialFrames.Head();
	// Finds the first entry of the same frame whose group begins after this packet. With packet 3
	// of the group starting at 3 already queued, a packet with index 2 goes in front of it, since
	// 3 > 2. Packets within one group stay in arrival order, and if nothing matches the entry goes
	// to the end.
	while (iBefore != m_PartialFrames.InvalidIndex())
	{
		const PartialFrame_t &other = m_PartialFrames[iBefore];
		if (other.m_nFrameID == entry.m_nFrameID && other.m_nGroupStart > entry.m_nPacketIndex)
			break;
		iBefore = m_PartialFrames.Next(iBefore);
	}
	m_PartialFrames.InsertBefore(iBefore, entry);
	m_cubPartialFrames += entry.m_pPacket->GetDataSize();
}

// Assembles at most one frame, then decodes it if the jitter tracker lets it through. A return of
// 1 asks for another think within a millisecond; -1 means only new data can bring progress.
int32 CStreamDecoderVideo::OnThink()
{
	int iEntry = m_PartialFrames.Head();
	// m_FrameBuffers holds a single frame, so gathering stops while one is waiting to be decoded.
	while (iEntry != m_PartialFrames.InvalidIndex() && !m_bFrameReady)
	{
		PartialFrame_t &entry = m_PartialFrames[iEntry];
		if (entry.m_nPacketIndex != 0)
		{
			// The group that should come next has not arrived, so everything from here on waits.
			// After a group ending at packet 2 the next start is 3, and an entry with group start
			// 6 is held back. The end of a frame sets the expected start back to 0.
			if (entry.m_nGroupStart != m_nNextGroupStart)
				break;
			if (entry.m_nFlags & k_VideoFlagGroupEnd)
				m_nNextGroupStart = (entry.m_nFlags & k_VideoFlagFrameEnd) ? 0 : entry.m_nPacketIndex + 1;
		}
		const uint16 unFrameID = entry.m_nFrameID;
		const uint32 unTimestamp = entry.m_nTimestamp;
		const bool bFrameEnd = (entry.m_nFlags & k_VideoFlagFrameEnd) != 0;
		// The buffers take over the entry's reference; the byte count goes with it.
		m_cubPartialFrames -= entry.m_pPacket->GetDataSize();
		// An override may release the packet inside this call, so its size, and the fields needed
		// afterwards, are read first.
		AppendBuffer(entry);
		entry.m_pPacket = nullptr;
		if (bFrameEnd)
		{
			// Set when the frame is assembled, not when it is decoded; from here on the frame
			// counts as ready, and dropping it is reported by DropReadyFrame.
			m_nLastCompleteFrameID = unFrameID;
			m_FrameBuffers.FinishFrame();
			// The session may no longer hold the statistics of the frame; the jitter tracker then
			// gets no sample from it.
			if (CFastFrameStats *pStats = m_pSession->GetVideoFrameStats(unFrameID))
				m_JitterTracker.Update(pStats, unTimestamp);
			m_bFrameReady = true;
			m_nReadyFrameID = unFrameID;
			m_nReadyFrameTimestamp = unTimestamp;
		}
		// The successor is fetched before the removal, which invalidates both the entry and its
		// index.
		const int iNext = m_PartialFrames.Next(iEntry);
		m_PartialFrames.Remove(iEntry);
		iEntry = iNext;
	}

	int32 nResult = -1;
	if (m_bFrameReady && !m_JitterTracker.BReady(m_nReadyFrameTimestamp))
	{
		// A pumped network pass must not sleep past the frame's turn.
		StreamWakeNetworkBy(m_nReadyFrameTimestamp +
		                    GetStreamTimestampFromMS(uint32(m_JitterTracker.GetDeliveryDelay())) + 1);
		nResult = 1;
	}
	else if (m_bFrameReady)
	{
		m_pSession->RecordVideoFrameEvent(m_nReadyFrameID, k_EStreamFrameEventDecodeBegin, GetStreamTimestamp());
		// The buffers are cleared as soon as this returns, so a back-end that needs the bytes for
		// longer must keep its own copy or reference.
		FinalDecode(m_nReadyFrameID, m_nReadyFrameTimestamp, &m_FrameBuffers);
		m_pSession->RecordVideoFrameEvent(m_nReadyFrameID, k_EStreamFrameEventDecodeEnd, GetStreamTimestamp());
		m_FrameBuffers.Clear();
		m_bFrameReady = false;
		// Packets left in the list may already form the next frame, and no new arrival need come
		// to trigger a think for it.
		if (m_PartialFrames.Count() > 0)
			nResult = 1;
	}
	CheckOverflow();
	return nResult;
}

void CStreamDecoderVideo::DropReadyFrame()
{
	if (!m_bFrameReady)
		return;
	// Its data goes with the flush that follows, so it can no longer be decoded.
	m_pSession->RecordVideoFrameComplete(m_nReadyFrameID, k_EStreamFrameResultDroppedReset);
	m_bFrameReady = false;
}

void CStreamDecoderVideo::AppendBuffer(PartialFrame_t &entry)
{
	m_FrameBuffers.AppendPacketTakeOwnership(entry.m_pPacket, entry.m_nDataOffset);
}

// Detects a decoder that has fallen behind by comparing the timestamps of the first and last
// queued packets. It only requests a keyframe and sets m_bOverflow; the backlog is discarded when
// the sync point arrives.
void CStreamDecoderVideo::CheckOverflow()
{
	// A request is already running, or there are too few packets to span any time.
	if (m_bWaitingForKeyframe || m_bOverflow || m_PartialFrames.Count() <= 1)
		return;
	// Twice the delivery delay plus a margin: with a delay of 20 ms the limit is 2 * (20 + 50) =
	// 140 ms.
	const uint32 unLimit = GetStreamTimestampFromMS(uint32(2 * (m_JitterTracker.GetDeliveryDelay() + 50)));
	const uint32 unHead = m_PartialFrames[m_PartialFrames.Head()].m_nTimestamp;
	const uint32 unTail = m_PartialFrames[m_PartialFrames.Tail()].m_nTimestamp;
	if (StreamTimestampIsNewer(unTail, unHead + unLimit))
	{
		Log("Video overflow (%2.2fms queued), requesting keyframe synchronization\n",
		    double(GetStreamTimestampDeltaMS(unHead, unTail)));
		m_pSession->SendVideoDataLost();
		m_bOverflow = true;
		m_nLastLostDataTime = GetStreamTimestamp();
	}
}

// Drops queued packets and the half-built frame together. It does not touch m_bFrameReady, so a
// caller must clear that itself, or OnThink would decode empty buffers.
void CStreamDecoderVideo::FlushPendingData()
{
	for (int i = m_PartialFrames.Head(); i != m_PartialFrames.InvalidIndex(); i = m_PartialFrames.Next(i))
	{
		if (m_PartialFrames[i].m_pPacket)
			m_PartialFrames[i].m_pPacket->Release();
	}
	m_PartialFrames.RemoveAll();
	m_cubPartialFrames = 0;
	m_FrameBuffers.Clear();
	// The next frame begins with the group at 0.
	m_nNextGroupStart = 0;
}

void CStreamDecoderVideo::StopDecoding()
{
	if (m_pPlayer)
		m_pPlayer->FlushVideoStream();
	FlushPendingData();
	m_bFrameReady = false;
	// Decoding after a restart can begin only at a sync point. Setting the time to now gives the
	// stream 100 ms to deliver one before DecodeFrame asks for it.
	m_bWaitingForKeyframe = true;
	m_bOverflow = false;
	m_nLastLostDataTime = GetStreamTimestamp();
}

void CStreamDecoderVideo::UpdateVideoSize(int32 nWidth, int32 nHeight)
{
	if (m_pPlayer)
		m_pPlayer->SetVideoFormat(k_EVideoFormatYV12, uint32(nWidth), uint32(nHeight));
	m_nVideoWidth = nWidth;
	m_nVideoHeight = nHeight;
}

// ---------------------------------------------------------------------------------------------
// CStreamDecoderH264

CStreamDecoderH264::CStreamDecoderH264(CStreamClient *pClient, IStreamPlayer *pPlayer, IVideoDecoderSession *pSession)
	: CStreamDecoderVideo(pClient, pPlayer, pSession),
	  m_pfnCopyAndEscape(GetCPUInformation().m_bSSE2 ? &CopyAndEscapeNALFrom_SIMD : &CopyAndEscapeNALFrom)
{
}

// Inserts 0x03 wherever two zeros would be followed by a byte of 3 or less, so the payload cannot
// imitate a start code. 00 00 01 becomes 00 00 03 01, and 00 00 00 00 becomes 00 00 03 00 00. The
// destination must have room for the growth, at worst about one extra byte for every two copied.
uint8 *CStreamDecoderH264::CopyAndEscapeNALFrom(uint8 *pDst, const uint8 *pSrc, int32 nCount, int32 nZerosBefore)
{
	int32 nZeros = nZerosBefore;
	for (int32 i = 0; i < nCount; ++i)
	{
		const uint8 ub = pSrc[i];
		if (ub <= 3 && nZeros >= 2)
		{
			*pDst++ = 0x03;
			// The inserted byte breaks the run, so counting starts again with the byte about to be
			// written. This also keeps nZeros from exceeding 2.
			nZeros = 0;
		}
		*pDst++ = ub;
		nZeros = ub == 0 ? nZeros + 1 : 0;
	}
	return pDst;
}

// Must give the same bytes as CopyAndEscapeNALFrom, since the constructor picks either one by
// processor.
uint8 *CStreamDecoderH264::CopyAndEscapeNALFrom_SIMD(uint8 *pDst, const uint8 *pSrc, int32 nCount,
                                                     int32 nZerosBefore)
{
#if !defined(__SSE2__)
	// Without SSE2 (the box's ARM processor) the plain loop does the work.
	return CopyAndEscapeNALFrom(pDst, pSrc, nCount, nZerosBefore);
#else
	// Blocks of 16 with no byte below 4 need no escape and end in no zero: copied whole.
	const __m128i vThree = _mm_set1_epi8(3);
	int32 i = 0;
	int32 nZeros = nZerosBefore;
	while (i + 16 <= nCount)
	{
		const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSrc + i));
		// min(v, 3) == v exactly for the bytes 0..3.
		const __m128i vSmall = _mm_cmpeq_epi8(_mm_min_epu8(v, vThree), v);
		if (_mm_movemask_epi8(vSmall) == 0)
		{
			_mm_storeu_si128(reinterpret_cast<__m128i *>(pDst), v);
			pDst += 16;
			i += 16;
			// The block contains no zero, so a run from before it ends here.
			nZeros = 0;
			continue;
		}
		pDst = CopyAndEscapeNALFrom(pDst, pSrc + i, 16, nZeros);
		// The plain loop does not return its zero count, so it is read back from the output. At
		// least 16 bytes were just written, so both are there to read. An inserted 0x03 ends the
		// run here just as it does in the loop.
		nZeros = pDst[-1] != 0 ? 0 : (pDst[-2] != 0 ? 1 : 2);
		i += 16;
	}
	// Handles the last 0 to 15 bytes.
	return CopyAndEscapeNALFrom(pDst, pSrc + i, nCount - i, nZeros);
#endif
}

// Counts the zeros just before pEnd, up to 2, which is as many as the escaping needs to know.
// cubAvailable keeps it from reading in front of the buffer.
static int32 TrailingZeros(const uint8 *pEnd, int32 cubAvailable)
{
	if (cubAvailable < 1 || pEnd[-1] != 0)
		return 0;
	if (cubAvailable < 2 || pEnd[-2] != 0)
		return 1;
	return 2;
}

uint8 *CStreamDecoderH264::CopyAndEscapeNAL(uint8 *pDst, const uint8 *pSrc, int32 nCount)
{
	return CopyAndEscapeNALFrom(pDst, pSrc, nCount, TrailingZeros(pDst, 2));
}

uint8 *CStreamDecoderH264::CopyAndEscapeNAL_SIMD(uint8 *pDst, const uint8 *pSrc, int32 nCount)
{
	return CopyAndEscapeNALFrom_SIMD(pDst, pSrc, nCount, TrailingZeros(pDst, 2));
}

// Plain packets are passed on by reference; packets with the escape flag are copied, escaped, into
// the frame's contiguous buffer. For the latter this method owns the packet reference and releases
// it on every way out.
void CStreamDecoderH264::AppendBuffer(PartialFrame_t &entry)
{
	if (!(entry.m_nFlags & k_VideoFlagEscape))
	{
		CStreamDecoderVideo::AppendBuffer(entry);
		return;
	}
	CStreamPacket *pPacket = entry.m_pPacket;
	entry.m_pPacket = nullptr;
	CUtlBuffer *pBuf = m_FrameBuffers.AccessContiguousBuffer();
	int32 cubPayload = pPacket->GetDataSize() - entry.m_nDataOffset;
	const uint8 *pSrc = pPacket->GetData() + entry.m_nDataOffset;
	if (!pBuf)
	{
		Warning("Video packet %d mixes escaped and plain data in frame %d, dropped\n", int(entry.m_nSequence),
		        int(entry.m_nFrameID));
		pPacket->Release();
		return;
	}
	// The header byte is read without a further check below, so it has to exist.
	if ((entry.m_nFlags & k_VideoFlagNALHeader) && cubPayload < k_VideoNALHeaderSize)
	{
		Warning("Video packet %d has a NAL header flag and no payload, dropped\n", int(entry.m_nSequence));
		pPacket->Release();
		return;
	}
	if (cubPayload < 0)
		cubPayload = 0;
	// A zero run can cross packets: if the previous one ended in 00 00 and this one starts with
	// 01, the 0x03 belongs between them. The count is taken before ReservePut, which may move the
	// buffer.
	const int32 nZerosBefore = TrailingZeros(static_cast<uint8 *>(pBuf->PeekPut()), pBuf->TellPut());
	// Room for the worst case: 100 payload bytes reserve 155, half as much again for escapes plus
	// 5 for the start code and header byte.
	uint8 *pStart = static_cast<uint8 *>(pBuf->ReservePut(EscapeReserveSize(cubPayload)));
	if (!pStart)
	{
		Warning("No room for %d bytes of video frame %d, dropped\n", cubPayload, int(entry.m_nFrameID));
		pPacket->Release();
		return;
	}
	uint8 *pOut = pStart;
	int32 nZeros = nZerosBefore;
	if (entry.m_nFlags & k_VideoFlagNALHeader)
	{
		// A new NAL unit starts here: the four-byte start code goes out first, then its header
		// byte.
		const uint8 ubHeader = *pSrc++;
		cubPayload -= 1;
		*pOut++ = 0x00;
		*pOut++ = 0x00;
		*pOut++ = 0x00;
		*pOut++ = 0x01;
		*pOut++ = ubHeader;
		// The two bytes after the header go unescaped.
		for (int k = 0; k < 2; ++k)
		{
			if (cubPayload > 0)
				*pOut++ = *pSrc++;
			// The count may fall below zero for a tiny payload. One byte is used up by the header,
			// so the count ends at -2, and the test for > 0 below then skips the escaping copy.
			cubPayload -= 1;
		}
		// The bytes just written replace the state carried from the previous packet; if the two
		// unescaped bytes were both zero, the copy starts with a run of 2.
		nZeros = TrailingZeros(pOut, int32(pOut - pStart));
	}
	if (cubPayload > 0)
		pOut = m_pfnCopyAndEscape(pOut, pSrc, cubPayload, nZeros);
	// Advances by what was really written; the rest of the reservation is left for the next packet
	// to overwrite.
	pBuf->SeekPut(CUtlBuffer::SEEK_CURRENT, int32(pOut - pStart));
	pPacket->Release();
}

// ---------------------------------------------------------------------------------------------
// CStreamDecoderH264Standalone

CStreamDecoderH264Standalone::CStreamDecoderH264Standalone(CStreamClient *pClient, IStreamPlayer *pPlayer, bool bHEVC,
                                                           IVideoDecoderSession *pSession)
	: CStreamDecoderH264(pClient, pPlayer, pSession), m_bHEVC(bHEVC), m_pVideoAccel(nullptr)
{
}

CStreamDecoderH264Standalone::~CStreamDecoderH264Standalone()
{
	// Covers a decoder deleted while its back-end still exists; after StopDecoding the pointer is
	// null and nothing happens.
	if (m_pVideoAccel)
	{
		m_pVideoAccel->Quit();
		delete m_pVideoAccel;
		m_pVideoAccel = nullptr;
	}
}

// The caller owns the result and must call BInit on it before use.
IVideoAccel *CStreamDecoderH264Standalone::CreateVideoAccel()
{
	return new CMarvellAccel(m_pSession);
}

void CStreamDecoderH264Standalone::SetTargetFramerate(uint32 unNumerator, uint32 unDenominator)
{
	if (m_pVideoAccel)
		m_pVideoAccel->SetTargetFramerate(unNumerator, unDenominator);
}

void CStreamDecoderH264Standalone::SetTargetBitrate(int32 nBitrate)
{
	if (m_pVideoAccel)
		m_pVideoAccel->SetTargetBitrate(nBitrate);
}

void CStreamDecoderH264Standalone::StartDecoding(CUtlBuffer &bufCodecData)
{
	CStreamDecoderH264::StartDecoding(bufCodecData);
	// A back-end that already exists is kept. The member is set only after BInit succeeds, so
	// elsewhere a non-null pointer means a working back-end. Without one the stream still runs,
	// but FinalDecode reports its frames as dropped.
	if (!m_pVideoAccel && !m_bHEVC)
	{
		IVideoAccel *pAccel = CreateVideoAccel();
		if (pAccel && pAccel->BInit())
			m_pVideoAccel = pAccel;
		else
			delete pAccel;
	}
	if (m_pVideoAccel)
	{
		CUtlString sInfo;
		m_pVideoAccel->GetInfo(&sInfo);
		Log("%s\n", sInfo.String());
		m_pSession->SendVideoDecoderInfo(sInfo.String(), 1);
	}
	else
	{
		Log("Couldn't create %s hardware decoder\n", m_bHEVC ? "HEVC" : "H.264");
	}
}

void CStreamDecoderH264Standalone::StopDecoding()
{
	// The base class flushes the player's video stream first. Keep that order, because the player
	// may still hold pictures that came from the back-end.
	CStreamDecoderH264::StopDecoding();
	if (m_pVideoAccel)
	{
		m_pVideoAccel->Quit();
		delete m_pVideoAccel;
		m_pVideoAccel = nullptr;
	}
}

// Decodes one assembled frame and passes the picture to the player, which then owns it. Frames
// that never reach the player through this path have their result recorded here.
void CStreamDecoderH264Standalone::FinalDecode(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *pBuffers)
{
	// This start value is what gets reported when there is no back-end to set a better one.
	EStreamFrameResult eResult = k_EStreamFrameResultDroppedDecodeCorrupt;
	IVideoFrame *pFrame = nullptr;
	const bool bOK =
		m_pVideoAccel && m_pVideoAccel->BDecodeFrame(unFrameID, unFrameTimestamp, pBuffers, &pFrame, &eResult);
	// The back-end may also succeed without returning a picture; the result it set is then
	// recorded.
	if (!bOK || !pFrame)
	{
		m_pSession->RecordVideoFrameComplete(unFrameID, eResult);
		return;
	}
	const int32 nWidth = int32(pFrame->GetWidth());
	const int32 nHeight = int32(pFrame->GetHeight());
	if (nWidth < 1 || nHeight < 1)
	{
		// No picture size yet: the engine shows the picture by itself.
		pFrame->Release();
		m_pSession->RecordVideoFrameComplete(unFrameID, k_EStreamFrameResultDisplayed);
		return;
	}
	// The player learns of a new size before it receives the first picture that has it.
	if (nWidth != m_nVideoWidth || nHeight != m_nVideoHeight)
		UpdateVideoSize(nWidth, nHeight);
	if (m_pPlayer)
		m_pPlayer->PutVideoFrame(pFrame);
	else
		pFrame->Release();
}

// ---------------------------------------------------------------------------------------------
// CStreamDecoderRawVideo

CStreamDecoderRawVideo::CStreamDecoderRawVideo(CStreamClient *pClient, IStreamPlayer *pPlayer,
                                               IVideoDecoderSession *pSession)
	: IStreamDecoder(pClient, pPlayer), m_ClientSession(pClient), m_pSession(pSession ? pSession : &m_ClientSession)
{
}

uint64 CStreamDecoderRawVideo::RequiredPictureBytes(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight)
{
	if (eFormat != k_EVideoFormatYV12)
		return 0;
	// One full-size plane plus two of half width and half height: 640x480 needs 307200 + 2 * 76800
	// = 460800 bytes. DecodeFrame calls this before it applies the size cap, so the result counts
	// only together with those tests.
	return uint64(unWidth) * unHeight + 2 * (uint64(unWidth / 2) * (unHeight / 2));
}

// The frame holds one length byte, a serialized CVideoFormat of that length, then the picture.
// Each frame describes itself, so there is no sequence tracking and no waiting for a keyframe.
void CStreamDecoderRawVideo::DecodeFrame(CStreamFrame &frame)
{
	const uint16 unFrameID = frame.GetFrameID();
	const uint32 cubData = frame.GetFrameDataSize();
	const uint8 *pubData = frame.GetFrameData();
	const uint32 cubFormat = cubData > 0 && pubData ? pubData[0] : 0;
	CVideoFormat format;
	// The length must fit inside the frame before parsing, which also keeps the subtraction for
	// cubPicture below from wrapping.
	if (cubData == 0 || cubFormat + 1 > cubData || !format.ParseFromArray(pubData + 1, int(cubFormat)))
	{
		Warning("Raw video frame %d has no readable format, dropped\n", int(unFrameID));
		m_pSession->RecordVideoFrameComplete(unFrameID, k_EStreamFrameResultDroppedDecodeCorrupt);
		return;
	}
	const uint32 cubPicture = cubData - (cubFormat + 1);
	const uint64 cubNeeded = RequiredPictureBytes(format.format(), format.width(), format.height());
	if (format.format() != k_EVideoFormatYV12 || format.width() < 1 || format.height() < 1 ||
	    format.width() > k_nMaxRawDimension || format.height() > k_nMaxRawDimension || cubPicture < cubNeeded)
	{
		Warning("Raw video frame %d: %u bytes for a %ux%u picture of format %d, dropped\n", int(unFrameID), cubPicture,
		        format.width(), format.height(), int(format.format()));
		m_pSession->RecordVideoFrameComplete(unFrameID, k_EStreamFrameResultDroppedDecodeCorrupt);
		return;
	}
	if ((format.width() | format.height()) & 1)
	{
		// The planes hold (width / 2) x (height / 2) chroma samples, the texture upload takes
		// them rounded up: an odd size would be read past the end of the picture.
		Warning("Raw video frame %d: odd picture size %ux%u, dropped\n", int(unFrameID), format.width(),
		        format.height());
		m_pSession->RecordVideoFrameComplete(unFrameID, k_EStreamFrameResultDroppedDecodeCorrupt);
		return;
	}
	// Moves the start of the data past the format, so the player's frame sees only the picture: a
	// length byte of 6 moves it by 7.
	frame.SetFrameDataOffset(frame.GetFrameDataOffset() + int32(cubFormat) + 1);
	if (!m_pPlayer)
		return;
	// The format is set before a frame is requested, so the player knows the layout of the picture
	// it is about to get.
	m_pPlayer->SetVideoFormat(format.format(), format.width(), format.height());
	CVideoFrame *pVideoFrame = m_pPlayer->GetVideoFrame(0, 0);
	pVideoFrame->SetFrame(frame);
	m_pPlayer->PutVideoFrame(pVideoFrame);
}
