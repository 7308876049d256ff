/*
 * Queues incoming audio packets and plays them through PNAudio, either as raw PCM or decoded with
 * Opus. StartDecoding must run first, as it creates the engine stream that playback uses.
 * DecodeFrame only accounts for missing frame ids and queues the packet; OnThink then plays queued
 * packets through BProcessAudioFrame for as long as the jitter tracker finds the head ready.
 * BCheckOverrun watches how much the engine has buffered and has packets treated as silence until
 * a backlog is played down. Microphone data runs the other way, from the engine's callbacks to the
 * player.
 */
#include "streaming/client/marvellaudio.h"

#include "foundation/dbg.h"
#include "streaming/client/streamclient.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streamclock.h"

#include <opus_multistream.h>

#include <cstring>

namespace
{
const unsigned char s_rgubCoupledStreams[8] = {0, 1, 1, 2, 2, 2, 2, 3};
// Row is the channel count minus one; entry i names the decoded channel that output i plays. Opus
// numbers the channels of coupled streams first, so with 6 channels and 2 coupled streams, 0 to 3
// are two stereo pairs and 4 and 5 are mono: output 1 takes mono channel 4, output 2 the second
// half of the first pair.
const unsigned char s_rgubChannelStreamMap[8][8] = {
	{0},
	{0, 1},
	{0, 2, 1},
	{0, 1, 2, 3},
	{0, 4, 1, 2, 3},
	{0, 4, 1, 2, 3, 5},
	{0, 4, 1, 2, 3, 5, 6},
	{0, 6, 1, 2, 3, 4, 5, 7},
};

void PNAudioLog(void *, EPNAudioLog, const char *pszText) { Log("%s", pszText ? pszText : ""); }

// pUser is the object that StartDecoding passed when it created the input stream.
void PNAudioInputStreamChanged(void *pUser, CPNAudioInputStream *, int nChannels, int nFrequency)
{
	static_cast<CMarvellAudio *>(pUser)->OnInputStreamChanged(nChannels, nFrequency);
}

void PNAudioInputStreamData(void *pUser, CPNAudioInputStream *, const void *pSamples, int nBytes)
{
	static_cast<CMarvellAudio *>(pUser)->OnInputData(pSamples, nBytes);
}

// True for zero bytes, so an empty remainder does not stop a packet from counting as silent.
bool BAllZero(const uint8 *pData, int32 cub)
{
	for (int32 i = 0; i < cub; ++i)
		if (pData[i])
			return false;
	return true;
}
} // namespace

// m_bPreviousSilent starts true so that the first audible packet gets the lead-in of zeros. The
// jitter tracker is given packets per second, with 1 standing in when the rate is not positive, as
// the format is only refused later, in StartDecoding.
CMarvellAudio::CMarvellAudio(CStreamClient *pClient, IStreamPlayer *pPlayer, EStreamAudioCodec eCodec,
                             int nSampleRate, int nChannels)
	: IStreamDecoder(pClient, pPlayer), m_eCodec(eCodec), m_nSampleRate(nSampleRate), m_nChannels(nChannels),
	  m_bValidFormat(BValidFormat(eCodec, nSampleRate, nChannels)), m_pDecoder(nullptr), m_unNextFrameID(0),
	  m_pAudioContext(nullptr), m_pAudioStream(nullptr), m_unLastOverflowCheck(0), m_bOverLimitOnce(false),
	  m_bFlushing(false), m_bPreviousSilent(true), m_unFlushEnd(0),
	  m_JitterTracker("Audio", nSampleRate > 0 ? nSampleRate / k_nOpusPacketSamples : 1), m_pInputStream(nullptr),
	  m_bMicrophoneActive(false)
{
}

CMarvellAudio::~CMarvellAudio()
{
	if (m_pAudioStream)
		PNAudio_FreeStream(m_pAudioStream);
	// Also frees the input stream; the capture callbacks stop before it returns.
	if (m_pAudioContext)
		PNAudio_FreeContext(m_pAudioContext);
	if (m_pDecoder)
		opus_multistream_decoder_destroy(m_pDecoder);
	// Packets still queued hold the reference taken in DecodeFrame, which has to be given back
	// here.
	AudioData_t data;
	while (m_Queue.BRemoveFromHead(&data))
	{
		if (data.m_pPacket)
			data.m_pPacket->Release();
	}
}

// The limit of 8 channels matches the layout tables, and the listed rates are the ones an Opus
// decoder accepts. Raw audio may have any positive rate.
bool CMarvellAudio::BValidFormat(EStreamAudioCodec eCodec, int nSampleRate, int nChannels)
{
	if (nChannels < 1 || nChannels > 8)
		return false;
	if (eCodec == k_EStreamAudioCodecOpus)
		return nSampleRate == 8000 || nSampleRate == 12000 || nSampleRate == 16000 || nSampleRate == 24000 ||
		       nSampleRate == 48000;
	if (eCodec == k_EStreamAudioCodecRaw)
		return nSampleRate > 0;
	return false;
}

// A coupled stream carries two channels and the others one, so streams are channels minus coupled:
// 6 channels with 2 coupled make 4 streams. The outputs are not written when the count is refused.
bool CMarvellAudio::BGetOpusLayout(int nChannels, int *pnStreams, int *pnCoupled, const unsigned char **ppMapping)
{
	if (nChannels < 1 || nChannels > 8)
		return false;
	*pnCoupled = s_rgubCoupledStreams[nChannels - 1];
	*pnStreams = nChannels - *pnCoupled;
	*ppMapping = s_rgubChannelStreamMap[nChannels - 1];
	return true;
}

void CMarvellAudio::StartDecoding(CUtlBuffer &)
{
	m_unNextFrameID = 0;
	if (!m_bValidFormat)
	{
		// Zero channels or a zero rate would loop or divide by zero further on.
		Warning("Audio stream refused: codec %d, %d Hz, %d channels\n", int(m_eCodec), m_nSampleRate, m_nChannels);
		return;
	}
	if (m_eCodec == k_EStreamAudioCodecOpus && !m_pDecoder)
	{
		int nStreams = 0, nCoupled = 0;
		const unsigned char *pMapping = nullptr;
		BGetOpusLayout(m_nChannels, &nStreams, &nCoupled, &pMapping);
		int nError = OPUS_OK;
		m_pDecoder =
			opus_multistream_decoder_create(m_nSampleRate, m_nChannels, nStreams, nCoupled, pMapping, &nError);
		AssertMsg(m_pDecoder, "m_pDecoder");
	}
	if (m_pPlayer)
		m_pPlayer->SetAudioFormat(k_EAudioFormatFloat, uint32(m_nSampleRate), uint32(m_nChannels));

	PNAudio_SetLogFunction(PNAudioLog, nullptr);
	m_pAudioContext = PNAudio_CreateContext();
	m_pAudioStream = PNAudio_CreateStream(m_pAudioContext, m_nSampleRate, m_nChannels, GetBytesPerPacket(), true);
	m_pInputStream =
		PNAudio_CreateInputStream(m_pAudioContext, PNAudioInputStreamChanged, PNAudioInputStreamData, this);
}

void CMarvellAudio::DecodeFrame(CStreamFrame &frame)
{
	const uint16 unID = frame.GetFrameID();
	if (!m_bValidFormat)
		return;
	// Backwards means the host restarted its numbering, not 65535 lost frames.
	if (int16(uint16(unID - m_unNextFrameID)) > 0)
	{
		// With 10 expected and 13 arriving, 10, 11 and 12 are recorded as lost. The 16-bit
		// difference also works across the wrap: 65534 expected and 1 arriving gives 3, so 65534,
		// 65535 and 0 are lost.
		while (m_unNextFrameID != unID)
		{
			RecordFrameComplete(m_unNextFrameID, k_EStreamFrameResultDroppedNetworkLost);
			++m_unNextFrameID;
		}
	}
	m_unNextFrameID = uint16(unID + 1);

	if (CFastFrameStats *pStats = GetFrameStats(unID))
		m_JitterTracker.Update(pStats, frame.GetFrameTimestamp());

	AudioData_t data;
	data.m_unFrameID = unID;
	data.m_unFrameTimestamp = frame.GetFrameTimestamp();
	data.m_pData = frame.GetFrameData();
	data.m_nDataSize = int32(frame.GetFrameDataSize());
	// The queue entry keeps a pointer to the data and not a copy, so it takes a reference on the
	// packet that lasts until the frame has been played.
	data.m_pPacket = frame.GetPacket();
	if (data.m_pPacket)
		data.m_pPacket->AddRef();
	m_Queue.AddToTail(data);
}

// Each successful pass removes one entry, so the loop ends when the queue is empty or its head is
// not ready yet. The result is -1 for the first case and 1 for the second.
int32 CMarvellAudio::OnThink()
{
	while (BProcessAudioFrame())
	{
	}
	return m_Queue.IsEmpty() ? -1 : 1;
}

// Decides whether the current packet is to be dropped as part of a flush. A flush starts only when
// two checks in a row, about a second of stream time apart, find too much queued, so a single
// burst does not cost any sound.
bool CMarvellAudio::BCheckOverrun(uint32 unHeadTimestamp, int32 nQueued)
{
	if (m_bFlushing)
	{
		const bool bDrained = nQueued <= k_nFlushedQueuedAudioSamples;
		// The time limit ends the flush even if the engine's queue does not drain as expected.
		if (bDrained || StreamTimestampIsNewer(GetStreamTimestamp(), m_unFlushEnd))
		{
			m_bFlushing = false;
			Log("Stopped flushing audio (%s)\n",
			    bDrained ? "queued samples dropped below threshold" : "flushing time complete");
		}
		return m_bFlushing;
	}
	if (m_unLastOverflowCheck != 0 &&
	    StreamTimestampIsOlder(unHeadTimestamp, m_unLastOverflowCheck + GetStreamTimestampFromSeconds(1)))
		return false;

	const int32 nDelay = m_JitterTracker.GetDeliveryDelay();
	// The allowance grows with the measured delivery delay: at 48000 Hz and 50 ms the delay part
	// is 2400 samples, doubled to 4800, on top of the fixed maximum. The sums are 64-bit because a
	// sample count times 1000 can exceed an int32.
	const int64 nLimit = 2 * (int64(m_nSampleRate) * nDelay / 1000 + k_nMaximumQueuedAudioSamples / 2);
	if (nQueued <= nLimit)
		m_bOverLimitOnce = false;
	else if (m_bOverLimitOnce)
	{
		Log("Flushing audio, %d ms queued, %d ms maximum, delivery delay = %d\n",
		    int32(int64(nQueued) * 1000 / m_nSampleRate), int32(nLimit * 1000 / m_nSampleRate), nDelay);
		m_bFlushing = true;
		// The time the surplus takes to play: 24000 samples above the flushed level at 48000 Hz
		// give 500 ms.
		const int64 nPlayDownMS =
			(int64(nQueued) * 1000 - int64(k_nFlushedQueuedAudioSamples) * 1000) / m_nSampleRate;
		m_unFlushEnd = GetStreamTimestamp() + GetStreamTimestampFromMS(uint32(nPlayDownMS));
	}
	else
		m_bOverLimitOnce = true;
	m_unLastOverflowCheck = unHeadTimestamp;
	return m_bFlushing;
}

bool CMarvellAudio::BIsSilent(const AudioData_t &data) const
{
	if (m_eCodec == k_EStreamAudioCodecRaw)
	{
		AssertMsg(data.m_nDataSize > 0, "Data.m_nDataSize > 0");
		// The remainder is checked too, because PlayRaw clears it for a silent packet and would
		// otherwise discard sound left from the previous one.
		return BAllZero(data.m_pData, data.m_nDataSize) &&
		       BAllZero(m_bufPCMRemainder.Base(), m_bufPCMRemainder.TellPut());
	}
	if (m_eCodec == k_EStreamAudioCodecOpus)
		// Without a decoder nothing can be decoded: play it as silence.
		return data.m_nDataSize < k_nOpusSilenceBytes || !m_pDecoder;
	return false;
}

// Plays the packet at the head of the queue, or returns false when there is none or it is not yet
// due. A silent or flushed packet submits nothing to the engine but is still removed and recorded
// as displayed, which is how a flush lets the engine's queue run down.
bool CMarvellAudio::BProcessAudioFrame()
{
	if (m_Queue.IsEmpty())
		return false;
	AudioData_t data = m_Queue[m_Queue.Head()];
	if (!m_JitterTracker.BReady(data.m_unFrameTimestamp))
		return false;

	const int32 nQueued = PNAudio_GetQueuedAudioSamples(m_pAudioStream);
	const bool bFlushing = BCheckOverrun(data.m_unFrameTimestamp, nQueued);
	const bool bSilent = bFlushing || BIsSilent(data);

	if (m_bPreviousSilent && !bSilent && nQueued <= k_nSilenceResumeSamples)
	{
		// A frame of zeros ahead of the first sound keeps the engine from running dry at once.
		if (void *pFrame = PNAudio_BeginFrame(m_pAudioStream))
		{
			memset(pFrame, 0, size_t(GetBytesPerPacket()));
			PNAudio_SubmitFrame(m_pAudioStream);
		}
	}

	if (m_eCodec == k_EStreamAudioCodecRaw)
		PlayRaw(data, bSilent);
	else if (m_eCodec == k_EStreamAudioCodecOpus)
		PlayOpus(data, bSilent);

	RecordFrameComplete(data.m_unFrameID, k_EStreamFrameResultDisplayed);
	m_bPreviousSilent = bSilent;
	// Released only after playing, since data.m_pData was read until now.
	if (data.m_pPacket)
		data.m_pPacket->Release();
	m_Queue.BRemoveFromHead();
	return true;
}

void CMarvellAudio::AppendRemainder(const uint8 *pData, int32 cub)
{
	if (cub <= 0)
		return;
	m_bufPCMRemainder.Put(pData, cub);
}

// Cuts a byte stream into engine frames of fixed size, carrying the tail over to the next packet.
// With 1920-byte frames, 500 bytes held and 4000 arriving, 1420 complete the first frame, 1920
// fill a second and 660 are kept. After each call the remainder is shorter than one frame.
void CMarvellAudio::PlayRaw(const AudioData_t &data, bool bSilent)
{
	RecordFrameEvent(data.m_unFrameID, k_EStreamFrameEventUploadBegin);
	const int32 cubFrame = GetBytesPerPacket();
	const int32 cubRemainder = m_bufPCMRemainder.TellPut();
	const uint8 *pData = data.m_pData;
	int32 cubLeft = data.m_nDataSize;
	if (bSilent)
		m_bufPCMRemainder.Clear();
	else if (cubRemainder + cubLeft < cubFrame)
		AppendRemainder(pData, cubLeft);
	else
	{
		if (cubRemainder > 0)
		{
			if (uint8 *pFrame = static_cast<uint8 *>(PNAudio_BeginFrame(m_pAudioStream)))
			{
				// Positive because the remainder is shorter than a frame, and no more than cubLeft
				// because the branch above took the case where both together do not fill one.
				const int32 cubCopy = cubFrame - cubRemainder;
				AssertMsg(cubCopy > 0, "nBytesToCopy > 0");
				memcpy(pFrame, m_bufPCMRemainder.Base(), size_t(cubRemainder));
				memcpy(pFrame + cubRemainder, pData, size_t(cubCopy));
				PNAudio_SubmitFrame(m_pAudioStream);
				pData += cubCopy;
				cubLeft -= cubCopy;
			}
			else
				// The remainder ahead of this packet cannot be played; keeping it would let it grow past a frame.
				Log("No room for audio, %d buffered bytes dropped\n", cubRemainder);
			m_bufPCMRemainder.Clear();
		}
		while (cubLeft >= cubFrame)
		{
			uint8 *pFrame = static_cast<uint8 *>(PNAudio_BeginFrame(m_pAudioStream));
			if (!pFrame)
			{
				// Waiting would stall the stream; whole frames go, the tail keeps the frames aligned.
				const int32 cubDrop = cubLeft - cubLeft % cubFrame;
				// With 5000 bytes left and 1920-byte frames, 3840 are dropped and 1160 go to the
				// remainder.
				Log("No room for audio, %d bytes dropped\n", cubDrop);
				pData += cubDrop;
				cubLeft -= cubDrop;
				break;
			}
			memcpy(pFrame, pData, size_t(cubFrame));
			PNAudio_SubmitFrame(m_pAudioStream);
			pData += cubFrame;
			cubLeft -= cubFrame;
		}
		AppendRemainder(pData, cubLeft);
	}
	RecordFrameEvent(data.m_unFrameID, k_EStreamFrameEventUploadEnd);
}

// Decodes straight into the engine's frame buffer, so no copy is needed. A silent packet, or one
// for which the engine has no room, is not decoded at all, yet all four events are recorded so
// that its timing is complete.
void CMarvellAudio::PlayOpus(const AudioData_t &data, bool bSilent)
{
	RecordFrameEvent(data.m_unFrameID, k_EStreamFrameEventDecodeBegin);
	int16 *pFrame = nullptr;
	if (!bSilent)
	{
		pFrame = static_cast<int16 *>(PNAudio_BeginFrame(m_pAudioStream));
		if (pFrame)
		{
			// The size argument counts samples per channel, and a negative result is an error
			// code.
			const int nDecoded = opus_multistream_decode(m_pDecoder, data.m_pData, data.m_nDataSize, pFrame,
			                                             k_nOpusPacketSamples, 0);
			AssertMsg(nDecoded == k_nOpusPacketSamples, "nDecoded == k_nOpusPacketSamples");
			// Whatever was not decoded plays as silence, not as stale buffer contents.
			const int nGood = nDecoded < 0 ? 0 : (nDecoded > k_nOpusPacketSamples ? k_nOpusPacketSamples : nDecoded);
			// Samples are interleaved, so the offset counts channels as well: 100 good samples in
			// stereo put the first zero at index 200.
			if (nGood < k_nOpusPacketSamples)
				memset(pFrame + nGood * m_nChannels, 0,
				       size_t(k_nOpusPacketSamples - nGood) * size_t(m_nChannels) * sizeof(int16));
		}
	}
	RecordFrameEvent(data.m_unFrameID, k_EStreamFrameEventDecodeEnd);
	RecordFrameEvent(data.m_unFrameID, k_EStreamFrameEventUploadBegin);
	if (pFrame)
		PNAudio_SubmitFrame(m_pAudioStream);
	RecordFrameEvent(data.m_unFrameID, k_EStreamFrameEventUploadEnd);
}

// A frequency of 0 means that capture has stopped; other values start the microphone with the new
// format.
void CMarvellAudio::OnInputStreamChanged(int nChannels, int nFrequency)
{
	Log("OnInputStreamChanged %d %d\n", nChannels, nFrequency);
	if (!m_pPlayer)
		return;
	if (nFrequency != 0)
	{
		m_pPlayer->BInitializeMicrophone(nFrequency, nChannels);
		// Set after the microphone is initialized, so OnInputData does not pass on samples before
		// the player is ready for them.
		m_bMicrophoneActive.store(true);
	}
	else
	{
		m_pPlayer->ShutdownMicrophone();
		m_bMicrophoneActive.store(false);
	}
}

void CMarvellAudio::OnInputData(const void *pSamples, int nBytes)
{
	if (m_bMicrophoneActive.load() && m_pPlayer)
		m_pPlayer->RecordAudio(static_cast<const uint8 *>(pSamples), nBytes);
}

// Null without a client, in which case DecodeFrame leaves the jitter tracker as it is.
CFastFrameStats *CMarvellAudio::GetFrameStats(uint16 unFrameID)
{
	return m_pClient ? m_pClient->GetAudioFrameStats(unFrameID) : nullptr;
}

void CMarvellAudio::RecordFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent)
{
	if (m_pClient)
		m_pClient->RecordAudioFrameEvent(unFrameID, eEvent, 0);
}

void CMarvellAudio::RecordFrameComplete(uint16 unFrameID, EStreamFrameResult eResult)
{
	if (m_pClient)
		m_pClient->RecordAudioFrameComplete(unFrameID, eResult);
}
