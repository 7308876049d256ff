#pragma once
// A hardware video decoder back-end: takes whole encoded frames, hands out
// decoded pictures as frames that point back to it, shows them for the player
// and takes them back when the player releases them.
#include "foundation/basetypes.h"
#include "streaming/proto/stream.pb.h"

class CUtlString;
class IStreamDataBuffers;
class IVideoFrame;

class IVideoAccel
{
public:
	virtual ~IVideoAccel() = default;

	virtual bool BInit() = 0;
	virtual void Quit() = 0;
	// One line describing the decoder.
	virtual void GetInfo(CUtlString *psInfo) = 0;
	virtual bool BCanDecodeFrame() { return false; }
	// The decoded picture, if any, goes to *ppFrame; *peResult says what became of the frame.
	virtual bool BDecodeFrame(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *pData,
	                          IVideoFrame **ppFrame, EStreamFrameResult *peResult)
	{
		(void)unFrameID;
		(void)unFrameTimestamp;
		(void)pData;
		(void)ppFrame;
		(void)peResult;
		return false;
	}
	virtual void RenderFrame(IVideoFrame *pFrame, int nSrcX, int nSrcY, int nSrcWidth, int nSrcHeight, int nDstX,
	                         int nDstY, int nDstWidth, int nDstHeight) = 0;
	// Takes back a frame this back-end handed out.
	virtual void ReleaseFrame(IVideoFrame *pFrame) = 0;
	virtual void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator)
	{
		(void)unNumerator;
		(void)unDenominator;
	}
	virtual void SetTargetBitrate(int nBitrate) { (void)nBitrate; }
};
