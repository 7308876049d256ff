#pragma once
// The video decoders: CStreamDecoderVideo turns the data packets of the video
// channel into whole encoded frames (sequence and loss handling, in-place
// decryption, ordering, jitter gate, overflow check) and hands each to a
// subclass's FinalDecode; CStreamDecoderH264 rebuilds NAL payloads into Annex B
// bytes; CStreamDecoderH264Standalone feeds the frames to a hardware back-end;
// CStreamDecoderRawVideo hands uncompressed pictures to the player.
//
// Every operation runs on the decoder's thread; no locks. The partial-frame
// list and the frame buffers each own one reference on the packets they hold.
// The session is reached through IVideoDecoderSession, so tests can watch what
// the decoders report and request.
#include "foundation/basetypes.h"
#include "foundation/utlbuffer.h"
#include "foundation/utllinkedlist.h"
#include "streaming/client/networkjittertracker.h"
#include "streaming/client/streamdatabuffers.h"
#include "streaming/client/streamdecoder.h"
#include "streaming/proto/stream.pb.h"

class CFastFrameStats;
class CStreamClient;
class IVideoAccel;

// What the video decoders and the hardware back-end need of the session.
class IVideoDecoderSession
{
public:
	virtual void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) = 0;
	// 0 means now.
	virtual void RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp) = 0;
	// Null when the session no longer holds the frame.
	virtual CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) = 0;
	virtual void SendVideoDataLost() = 0;
	// Key of encrypted payloads; empty when the session has none.
	virtual const CUtlBuffer &GetAuthToken() = 0;
	virtual void SendVideoDecoderInfo(const char *pszInfo, int nThreads) = 0;
	// At the session's next think step.
	virtual void ResetVideoDecoder() = 0;

protected:
	~IVideoDecoderSession() = default;
};

// The session itself (null: nothing reported, nothing sent).
class CStreamClientVideoSession final : public IVideoDecoderSession
{
public:
	explicit CStreamClientVideoSession(CStreamClient *pClient) : m_pClient(pClient) {}
	void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) override;
	void RecordVideoFrameEvent(uint16 unFrameID, EStreamFrameEvent eEvent, uint32 unTimestamp) override;
	CFastFrameStats *GetVideoFrameStats(uint16 unFrameID) override;
	void SendVideoDataLost() override;
	const CUtlBuffer &GetAuthToken() override;
	void SendVideoDecoderInfo(const char *pszInfo, int nThreads) override;
	void ResetVideoDecoder() override;

private:
	CStreamClient *m_pClient;
	CUtlBuffer m_bufNoToken;
};

class CStreamDecoderVideo : public IStreamDecoder
{
public:
	struct PartialFrame_t
	{
		uint16 m_nSequence;
		uint16 m_nFrameID;
		uint32 m_nTimestamp;
		uint8 m_nFlags;
		int32 m_nGroupStart;
		int32 m_nPacketIndex;
		int32 m_nDataOffset;
		CStreamPacket *m_pPacket;
	};

	static constexpr int32 k_VideoHeaderSize = 7;
	static constexpr uint8 k_VideoFlagNALHeader = 0x01;
	static constexpr uint8 k_VideoFlagEscape = 0x02;
	static constexpr uint8 k_VideoFlagGroupEnd = 0x04;
	static constexpr uint8 k_VideoFlagFrameEnd = 0x08;
	static constexpr uint8 k_VideoFlagSyncPoint = 0x10;
	static constexpr uint8 k_VideoFlagEncrypted = 0x20;
	static constexpr uint32 k_nMaxKeyframeWaitMS = 100;
	// Bounds of the partial-frame list; past them the decoder starts over at a keyframe.
	static constexpr int32 k_nMaxPartialPackets = 2048;
	static constexpr int64 k_cubMaxPartialBytes = 8 * 1024 * 1024;

	// pSession null: the session pClient itself.
	CStreamDecoderVideo(CStreamClient *pClient, IStreamPlayer *pPlayer, IVideoDecoderSession *pSession = nullptr);
	~CStreamDecoderVideo() override;

	int32 OnThink() override;
	void StartDecoding(CUtlBuffer &bufCodecData) override { (void)bufCodecData; }
	void DecodeFrame(CStreamFrame &frame) override;
	void StopDecoding() override;

	virtual void AppendBuffer(PartialFrame_t &entry);
	virtual void FinalDecode(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *pBuffers) = 0;

	void CheckOverflow();
	void FlushPendingData();
	void UpdateVideoSize(int32 nWidth, int32 nHeight);

	// For tests and statistics.
	bool BWaitingForKeyframe() const { return m_bWaitingForKeyframe; }
	bool BOverflow() const { return m_bOverflow; }
	bool BFrameReady() const { return m_bFrameReady; }
	int32 GetPartialFrameCount() const { return m_PartialFrames.Count(); }
	uint16 GetExpectedSequence() const { return m_nExpectedSequence; }
	CNetworkJitterTracker &GetJitterTracker() { return m_JitterTracker; }

protected:
	// Asks for a keyframe now unless a request is already running.
	void RequestKeyframe();
	// Reports a frame waiting at the jitter gate as dropped, before its data is flushed.
	void DropReadyFrame();

	CStreamClientVideoSession m_ClientSession;
	IVideoDecoderSession *m_pSession;
	int32 m_nVideoWidth;
	int32 m_nVideoHeight;
	bool m_bWaitingForKeyframe;
	bool m_bOverflow;
	uint32 m_nLastLostDataTime;
	uint16 m_nExpectedSequence;
	uint16 m_nLastCompleteFrameID;
	int32 m_nNextGroupStart;
	CUtlLinkedList<PartialFrame_t, int> m_PartialFrames;
	int64 m_cubPartialFrames;
	CStreamDataBuffersVideoFrame m_FrameBuffers;
	bool m_bFrameReady;
	uint16 m_nReadyFrameID;
	uint32 m_nReadyFrameTimestamp;
	CNetworkJitterTracker m_JitterTracker;
};

// The escaping copy: nZerosBefore is how many 0x00 bytes (0 to 2) end the output
// just before pDst. Returns the end of what was written.
typedef uint8 *(*CopyAndEscapeFn_t)(uint8 *pDst, const uint8 *pSrc, int32 nCount, int32 nZerosBefore);

class CStreamDecoderH264 : public CStreamDecoderVideo
{
public:
	static constexpr int32 k_VideoNALHeaderSize = 1;

	CStreamDecoderH264(CStreamClient *pClient, IStreamPlayer *pPlayer, IVideoDecoderSession *pSession = nullptr);

	void AppendBuffer(PartialFrame_t &entry) override;

	// The two bytes before pDst must be readable (the output written so far).
	static uint8 *CopyAndEscapeNAL(uint8 *pDst, const uint8 *pSrc, int32 nCount);
	static uint8 *CopyAndEscapeNAL_SIMD(uint8 *pDst, const uint8 *pSrc, int32 nCount);
	static uint8 *CopyAndEscapeNALFrom(uint8 *pDst, const uint8 *pSrc, int32 nCount, int32 nZerosBefore);
	static uint8 *CopyAndEscapeNALFrom_SIMD(uint8 *pDst, const uint8 *pSrc, int32 nCount, int32 nZerosBefore);
	// Room reserved for one escaped payload of cubPayload bytes.
	static int32 EscapeReserveSize(int32 cubPayload) { return 3 * cubPayload / 2 + 5; }

protected:
	CopyAndEscapeFn_t m_pfnCopyAndEscape;
};

class CStreamDecoderH264Standalone : public CStreamDecoderH264
{
public:
	CStreamDecoderH264Standalone(CStreamClient *pClient, IStreamPlayer *pPlayer, bool bHEVC,
	                             IVideoDecoderSession *pSession = nullptr);
	~CStreamDecoderH264Standalone() override;

	static bool BAvailable(bool bHEVC) { return !bHEVC; }

	const char *GetName() override { return "CStreamDecoderH264Standalone"; }
	void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator) override;
	void SetTargetBitrate(int32 nBitrate) override;
	void StartDecoding(CUtlBuffer &bufCodecData) override;
	void StopDecoding() override;
	void FinalDecode(uint16 unFrameID, uint32 unFrameTimestamp, IStreamDataBuffers *pBuffers) override;

	IVideoAccel *GetVideoAccel() const { return m_pVideoAccel; }

protected:
	// The hardware back-end, not yet initialised; tests put their own in place.
	virtual IVideoAccel *CreateVideoAccel();

	bool m_bHEVC;
	IVideoAccel *m_pVideoAccel;
};

class CStreamDecoderRawVideo : public IStreamDecoder
{
public:
	// Caps on the announced picture size.
	static constexpr uint32 k_nMaxRawDimension = 8192;

	CStreamDecoderRawVideo(CStreamClient *pClient, IStreamPlayer *pPlayer, IVideoDecoderSession *pSession = nullptr);

	const char *GetName() override { return "CStreamDecoderRawVideo"; }
	void DecodeFrame(CStreamFrame &frame) override;

	// Bytes a picture of the format needs; 0 for a format without pixels in memory.
	static uint64 RequiredPictureBytes(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight);

private:
	CStreamClientVideoSession m_ClientSession;
	IVideoDecoderSession *m_pSession;
};
