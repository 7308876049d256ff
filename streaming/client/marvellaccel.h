#pragma once
// The hardware video back-end: feeds whole encoded frames into a libPNVideo
// decode stream, whose pictures the engine shows by itself, and hands out
// pixel-less frames carrying the frame id, timestamp and the picture size the
// stream reported last. A failed frame asks the session for a decoder reset.
//
// One thread (the video decoder's). Frames handed out come back through
// ReleaseFrame; any still out when the back-end is deleted are detached, so
// their Release deletes them without reaching the gone back-end.
#include "foundation/utlvector.h"
#include "streaming/client/videoaccel.h"

class CPNVideoContext;
class CPNVideoStream;
class CStreamClient;
class IVideoDecoderSession;

class CMarvellAccel : public IVideoAccel
{
public:
	explicit CMarvellAccel(IVideoDecoderSession *pSession);
	~CMarvellAccel() override;
	CMarvellAccel(const CMarvellAccel &) = delete;
	CMarvellAccel &operator=(const CMarvellAccel &) = delete;

	bool BInit() override;
	void Quit() override;
	void GetInfo(CUtlString *psInfo) override;
	bool BDecodeFrame(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *pData, IVideoFrame **ppFrame,
	                  EStreamFrameResult *peResult) override;
	void RenderFrame(IVideoFrame *pFrame, int nSrcX, int nSrcY, int nSrcWidth, int nSrcHeight, int nDstX, int nDstY,
	                 int nDstWidth, int nDstHeight) override;
	void ReleaseFrame(IVideoFrame *pFrame) override;
	void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator) override;
	void SetTargetBitrate(int nBitrate) override;

	int32 GetFramesOut() const { return m_vecFramesOut.Count(); }

private:
	IVideoDecoderSession *m_pSession;
	CPNVideoContext *m_pContext;
	CPNVideoStream *m_pStream;
	CUtlVector<IVideoFrame *> m_vecFramesOut;
};
