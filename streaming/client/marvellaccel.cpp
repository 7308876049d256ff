/*
 * Feeds encoded H.264 frames to a PNVideo stream and gives the caller a placeholder frame for each
 * one accepted. BInit has to succeed before frames are decoded or targets set, because those calls
 * use the stream it creates. Placeholders are tracked in m_vecFramesOut from BDecodeFrame until
 * ReleaseFrame deletes them.
 */
#include "streaming/client/marvellaccel.h"

#include "foundation/dbg.h"
#include "foundation/utlstring.h"
#include "media/video/PNVideo.h"
#include "streaming/client/streamdecodervideo.h"
#include "streaming/client/streamplayer.h"

namespace
{
void PNVideoLog(void *pContext, EPNVideoLog eLevel, const char *pszMessage)
{
	(void)pContext;
	(void)eLevel;
	// Passed as an argument, so percent signs in the message are not taken as format codes.
	Log("%s", pszMessage);
}
} // namespace

CMarvellAccel::CMarvellAccel(IVideoDecoderSession *pSession)
	: m_pSession(pSession), m_pContext(nullptr), m_pStream(nullptr)
{
}

CMarvellAccel::~CMarvellAccel()
{
	Quit();
	if (m_vecFramesOut.Count() > 0)
	{
		Warning("CMarvellAccel: %d frames still out at delete, detached\n", m_vecFramesOut.Count());
		for (int32 i = 0; i < m_vecFramesOut.Count(); ++i)
			m_vecFramesOut[i]->SetAccel(nullptr);
	}
}

bool CMarvellAccel::BInit()
{
	PNVideo_SetLogFunction(&PNVideoLog, nullptr);
	m_pContext = PNVideo_CreateContext();
	// A failure here or below leaves cleanup to Quit, which the destructor calls.
	if (!m_pContext)
		return false;
	m_pStream = PNVideo_CreateStream(m_pContext, k_EPNVideoFormatH264, true);
	if (!m_pStream)
		return false;
	PNVideo_SetStreamVideoTransferMatrix(m_pStream, k_EPNVideoTransferMatrix1);
	return true;
}

// Frees the stream before the context it was created on. Clearing the pointers makes a second
// call, such as the destructor's, do nothing.
void CMarvellAccel::Quit()
{
	if (m_pStream)
	{
		PNVideo_FreeStream(m_pStream);
		m_pStream = nullptr;
	}
	if (m_pContext)
	{
		PNVideo_FreeContext(m_pContext);
		m_pContext = nullptr;
	}
}

void CMarvellAccel::GetInfo(CUtlString *psInfo)
{
	if (psInfo)
		psInfo->Set("Marvell hardware decoding");
}

bool CMarvellAccel::BDecodeFrame(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *pData,
                                 IVideoFrame **ppFrame, EStreamFrameResult *peResult)
{
	// Once a step fails, bOK skips the rest, so null data and a failed begin, write or submit all
	// end in the reset below.
	bool bOK = pData && PNVideo_BeginFrame(m_pStream, pData->GetTotalSize()) >= 0;
	for (int32 i = 0; bOK && i < pData->GetBufferCount(); ++i)
	{
		int32 cubPiece = 0;
		const uint8 *pubPiece = pData->GetBuffer(i, &cubPiece);
		if (!pubPiece || cubPiece <= 0)
			continue;
		bOK = PNVideo_WriteFrameData(m_pStream, pubPiece, cubPiece) >= 0;
	}
	if (bOK)
		bOK = PNVideo_SubmitFrame(m_pStream) == 0;
	if (!bOK)
	{
		Log("CMarvellAccel: decode failed or out of space, resetting decoder\n");
		if (m_pSession)
			m_pSession->ResetVideoDecoder();
		if (peResult)
			*peResult = k_EStreamFrameResultDroppedReset;
		if (ppFrame)
			*ppFrame = nullptr;
		return false;
	}
	int nWidth = 0;
	int nHeight = 0;
	PNVideo_GetStreamResolution(m_pStream, &nWidth, &nHeight);
	CDummyFrame *pFrame = new CDummyFrame(this);
	pFrame->SetFrame(unFrameID, unFrameTimestamp);
	// A negative size is clamped to 0, since -1 as a uint32 would become 4294967295.
	pFrame->SetFormat(k_EVideoFormatAccel, uint32(nWidth > 0 ? nWidth : 0), uint32(nHeight > 0 ? nHeight : 0));
	m_vecFramesOut.AddToTail(pFrame);
	if (ppFrame)
		*ppFrame = pFrame;
	else
		ReleaseFrame(pFrame);
	return true;
}

void CMarvellAccel::RenderFrame(IVideoFrame *, int, int, int, int, int, int, int, int)
{
	// The engine presents decoded pictures itself.
}

void CMarvellAccel::ReleaseFrame(IVideoFrame *pFrame)
{
	if (!pFrame)
		return;
	// Must leave the list before the delete: the destructor calls SetAccel on whatever the list
	// still holds.
	m_vecFramesOut.FindAndRemove(pFrame);
	delete pFrame;
}

void CMarvellAccel::SetTargetFramerate(uint32 unNumerator, uint32 unDenominator)
{
	PNVideo_SetStreamTargetFramerate(m_pStream, unNumerator, unDenominator);
}

void CMarvellAccel::SetTargetBitrate(int nBitrate)
{
	PNVideo_SetStreamTargetBitrate(m_pStream, nBitrate);
}
