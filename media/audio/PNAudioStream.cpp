/*
 * Plays PCM frames through the engine or through the SDL device, chosen anew at each submitted
 * frame. BInit must succeed first: it builds buffers, source and stream, then tells the device
 * manager the format. After that the caller repeats BeginFrame, which lends engine memory for one
 * frame, and SubmitFrame, which commits that memory or hands it to the device manager.
 * GetQueuedAudioSamples asks whichever output is in use. Handles stay zero until created, and the
 * destructor relies on that to release a half-built stream.
 */
#include "media/audio/PNAudioStream.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "media/audio/PNAudioLog.h"
#include "platform/pe/peagent.h"

namespace pnaudio {

namespace {

// Engine settings for one channel count. Six channels, for instance, use entry 5: speaker mode 7
// with the subwoofer on. Five and seven channels have mode 0 and are refused by BInit.
struct CChannelMapping
{
	uint16_t m_usSpeakerMode; // 0: unsupported
	uint16_t m_usSubWoofer;
};

// Indexed by channel count - 1.
const CChannelMapping s_arrChannelMap[8] = {
	{ 1, 0 }, { 2, 0 }, { 3, 0 }, { 6, 0 }, { 0, 0 }, { 7, 1 }, { 0, 0 }, { 8, 1 },
};

const uint32_t k_unSideBufferSize = 0xE000;
const uint32_t k_unFramesPerInputBuffer = 256;
const uint32_t k_unWantedWriteSpace = 0x800000;
// With 10 ms between attempts, a busy engine holds BInit up for nine sleeps, about 90 ms.
const int k_nStreamCreateAttempts = 10;

// Writes through memcpy, because the record is raw bytes and an offset need not suit a direct
// 16-bit store.
void Put16(uint8_t *p, size_t nOffset, uint16_t usValue)
{
	memcpy(p + nOffset, &usValue, sizeof(usValue));
}

void Put32(uint8_t *p, size_t nOffset, uint32_t unValue)
{
	memcpy(p + nOffset, &unValue, sizeof(unValue));
}

// The engine's attribute record, freed on every way out of stream creation.
struct CAttribSet
{
	void *m_pRecord = MV_PE_StreamAllocateAttribSet(MV_PE_ATTRIB_TYPE_AUDIO, 0);
	~CAttribSet()
	{
		if (m_pRecord)
			MV_PE_StreamFreeAttribSet(m_pRecord);
	}
	// Clears the pointer so that the destructor does not free the record a second time.
	void Free()
	{
		MV_PE_StreamFreeAttribSet(m_pRecord);
		m_pRecord = nullptr;
	}
};

} // namespace

} // namespace pnaudio

using namespace pnaudio;

CPNAudioStream::CPNAudioStream(CPNAudioContext *pContext)
    : CPNAudioStreamBase(pContext), m_pDeviceManager(&pContext->GetDeviceManager()), m_hEngine(pContext->GetEngine())
{
}

// Takes things down in reverse order of creation: the stream goes before its source, and the
// source before the buffers it reads. The stream handle is tested separately because BInit can
// fail between opening the source and creating the stream.
CPNAudioStream::~CPNAudioStream()
{
	if (m_hSource != 0)
	{
		MV_PE_Stop(m_hEngine, m_hSource);
		if (m_hStream != 0)
			MV_PE_StreamRemove(m_hEngine, m_hStream);
		MV_PE_SourceClose(m_hEngine, m_hSource);
	}
	if (m_hInputBuffer != 0)
		MV_PE_InputBufRelease(m_hEngine, m_hInputBuffer);
	if (m_hSideBuffer != 0)
		MV_PE_InputBufRelease(m_hEngine, m_hSideBuffer);
}

// On failure it returns at once and leaves what was already created in the members, for the
// destructor to release.
bool CPNAudioStream::BInit(int nSampleRate, int nChannels, int nFrameBytes, bool bLowLatency)
{
	if (nSampleRate <= 0)
	{
		Log(k_EPNAudioLogError, "Unsupported sample rate %d\n", nSampleRate);
		return false;
	}
	// The product is taken in 64 bits so that it cannot wrap. The largest accepted frame is
	// 16777215 bytes; one byte more gives 2^32, which no longer fits the 32-bit buffer size.
	if (nFrameBytes <= 0 || (uint64_t)nFrameBytes * k_unFramesPerInputBuffer > UINT32_MAX)
	{
		Log(k_EPNAudioLogError, "Unsupported frame size %d\n", nFrameBytes);
		return false;
	}
	m_unFrameSize = (uint32_t)nFrameBytes;
	m_nChannels = nChannels;
	// Two bytes per sample, so stereo gives 4 and six channels give 12.
	m_unBytesPerSampleFrame = (uint32_t)nChannels * 2u;
	m_unInputBufferSize = m_unFrameSize * k_unFramesPerInputBuffer;

	MV_PE_RESULT r = MV_PE_InputBufAllocate(m_hEngine, m_unInputBufferSize, &m_hInputBuffer);
	if (r == MV_PE_SUCCESS)
		r = MV_PE_InputBufAllocate(m_hEngine, k_unSideBufferSize, &m_hSideBuffer);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_InputBufAllocate() failed, error code 0x%x\n", r);
		return false;
	}
	if ((r = MV_PE_InputBufAssociate(m_hEngine, m_hInputBuffer, m_hSideBuffer)) != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_InputBufAssociate() failed, error code 0x%x\n", r);
		return false;
	}
	if ((r = MV_PE_SourceOpen(m_hEngine, MV_PE_SOURCE_INPUT_BUFFER, m_hInputBuffer, 0, &m_hSource)) != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_SourceOpen() failed, error code 0x%x\n", r);
		// Zero tells the destructor that there is no source to stop or close.
		m_hSource = 0;
		return false;
	}
	CAttribSet attrib;
	if (!attrib.m_pRecord)
	{
		Log(k_EPNAudioLogError, "MV_PE_StreamAllocateAttribSet() failed\n");
		return false;
	}
	// The range test must come first, as the count minus one indexes the table.
	if (nChannels < 1 || nChannels > 8 || s_arrChannelMap[nChannels - 1].m_usSpeakerMode == 0)
	{
		Log(k_EPNAudioLogError, "Unsupported channel count %d\n", nChannels);
		return false;
	}
	const CChannelMapping &mapping = s_arrChannelMap[nChannels - 1];

	uint8_t *pRecord = static_cast<uint8_t *>(attrib.m_pRecord);
	Put16(pRecord, 6, MV_PE_ATTRIB_LAYOUT);
	Put16(pRecord, 8, 0);
	Put32(pRecord, 12, MV_PE_CONTENT_PCM);
	uint8_t *pSub = nullptr;
	// The record holds a pointer to a second block. It is copied out bytewise, and the format
	// fields below go into that block.
	memcpy(&pSub, pRecord + MV_PE_ATTRIB_SUB_RECORD_OFFSET, sizeof(pSub));
	Put16(pSub, 0, 16);
	Put16(pSub, 2, 16);
	Put32(pSub, 4, (uint32_t)nSampleRate);
	Put16(pSub, 8, mapping.m_usSpeakerMode);
	Put16(pSub, 10, mapping.m_usSubWoofer);
	Put32(pSub, 84, bLowLatency ? 3 : 0);

	for (int nAttempt = 1;; ++nAttempt)
	{
		r = MV_PE_StreamCreate(m_hEngine, m_hSource, attrib.m_pRecord, &m_hStream);
		// Only a busy engine is worth another try; success, another error or the tenth attempt
		// ends the loop.
		if (r != MV_PE_ERROR_BUSY || nAttempt == k_nStreamCreateAttempts)
			break;
		usleep(10000);
	}
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_StreamCreate() failed, error code 0x%x\n", r);
		m_hStream = 0;
		return false;
	}
	if ((r = MV_PE_AOutSetHDMIFormat(m_hEngine, 8, 1)) != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_AOutSetHDMIFormat() failed, error code 0x%x\n", r);
		return false;
	}
	if ((r = MV_PE_AOutSetSpkMode(m_hEngine, 5, mapping.m_usSpeakerMode)) != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_AOutSetSpkMode() failed, error code 0x%x\n", r);
		return false;
	}
	if ((r = MV_PE_AOutSetSubWooferMode(m_hEngine, 5, mapping.m_usSubWoofer)) != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_AOutSetSubWooferMode() failed, error code 0x%x\n", r);
		return false;
	}
	// The record is needed only until the stream exists, so it goes before playback starts.
	attrib.Free();
	if ((r = MV_PE_Play(m_hEngine, m_hSource)) != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_Play() failed, error code 0x%x\n", r);
		return false;
	}
	// Reached only once the engine plays, so a failed BInit never sets up the output device.
	m_pDeviceManager->Init((uint32_t)nSampleRate, (uint32_t)nChannels);
	return true;
}

void *CPNAudioStream::BeginFrame()
{
	// Cleared before anything can fail, so SubmitFrame refuses a frame that this call did not
	// deliver.
	m_bFrameBegun = false;
	// Goes in as the space asked for and is then read back as the space available.
	m_nCurrentIBFree = k_unWantedWriteSpace;
	uint8_t *pWritePtr = nullptr;
	MV_PE_RESULT r = MV_PE_InputBufGetWritePtr(m_hEngine, m_hInputBuffer, &m_nCurrentIBFree, &pWritePtr);
	if (r != MV_PE_SUCCESS || !pWritePtr)
	{
		Log(k_EPNAudioLogError, "MV_PE_InputBufGetWritePtr() failed, error code 0x%x\n", r);
		return nullptr;
	}
	// A frame must fit in one piece, since the caller gets a single pointer and writes a whole
	// frame.
	if (m_nCurrentIBFree < m_unFrameSize)
	{
		Log(k_EPNAudioLogError, "MV_PE_InputBufGetWritePtr() m_nCurrentIBFree = %u, m_unFrameSize = %u\n",
		         m_nCurrentIBFree, m_unFrameSize);
		return nullptr;
	}
	m_pWritePtr = pWritePtr;
	m_bFrameBegun = true;
	return m_pWritePtr;
}

void CPNAudioStream::SubmitFrame()
{
	if (!m_bFrameBegun)
	{
		// Without room for a frame there is nothing sound to commit or to queue.
		Log(k_EPNAudioLogError, "PNAudio_SubmitFrame: no frame begun\n");
		return;
	}
	// Each BeginFrame pays for one submit; a second submit in a row is refused.
	m_bFrameBegun = false;
	// This call also carries out pending device changes, so the output may switch between two
	// frames.
	if (m_pDeviceManager->IsOutputToHDMI())
	{
		MV_PE_RESULT r = MV_PE_InputBufWrite(m_hEngine, m_hInputBuffer, 0, m_unFrameSize);
		if (r != MV_PE_SUCCESS)
			Log(k_EPNAudioLogError, "MV_PE_InputBufWrite() failed, error code 0x%x\n", r);
		return;
	}
	// The engine's buffer is not advanced: the next frame goes to the same memory.
	m_pDeviceManager->PutAudioData(m_pWritePtr, m_unFrameSize);
}

int CPNAudioStream::GetQueuedAudioSamples()
{
	// The SDL path needs none of the engine's figures.
	if (!m_pDeviceManager->IsOutputToHDMI())
		return m_pDeviceManager->GetQueuedAudioSamples();
	uint32_t unSampleRate = 0;
	uint32_t unHeld = 0;
	MV_PE_RESULT r = MV_PE_StreamGetAudioSampleRateEx(m_hEngine, m_hStream, &unSampleRate, &unHeld);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_StreamGetAudioSampleRateEx() failed, error code 0x%x\n", r);
		unHeld = 0;
	}
	uint32_t unFree = m_unInputBufferSize;
	r = MV_PE_InputBufCheckSpace(m_hEngine, m_hInputBuffer, &unFree);
	if (r != MV_PE_SUCCESS)
	{
		Log(k_EPNAudioLogError, "MV_PE_InputBufCheckSpace() failed, error code 0x%x\n", r);
		// Counts the buffer as empty when its fill is unknown, so only the samples held by the
		// stream remain in the result.
		unFree = m_unInputBufferSize;
	}
	// Without this cap the unsigned subtraction below would wrap to a huge count.
	if (unFree > m_unInputBufferSize)
	{
		Log(k_EPNAudioLogError, "Bad value: nIBFree=%u, m_unInputBufferSize=%u\n", unFree, m_unInputBufferSize);
		unFree = m_unInputBufferSize;
	}
	// Bytes waiting in the buffer become sample frames, then the engine's own count is added. With
	// a 491520-byte stereo buffer, 483840 free and 500 held: 7680 / 4 + 500 = 2420.
	return (int)((m_unInputBufferSize - unFree) / m_unBytesPerSampleFrame + unHeld);
}
