#pragma once
// The player as the session, the decoders and the back-ends drive it, and the
// frames that travel from the decoders to the player.
//
// The base class keeps the stream formats and two frame queues and reports
// finished frames to the session; everything that touches the screen, the sound
// or the input is the player's. A frame put into a queue belongs to the player,
// which ends it with AudioFrameComplete / VideoFrameComplete or releases it when
// it flushes; a frame's Release is the last call on it. The queues are the only
// part built for more than one thread (a decode thread puts, the player takes).
#include "foundation/basetypes.h"
#include "foundation/dbg.h"
#include "streaming/client/streamdecoder.h"
#include "streaming/common/streamframe.h"
#include "streaming/proto/stream.pb.h"

class CStreamClient;
class CHIDMessageToRemote;
class IVideoAccel;

// Codes given to the player's OnStreamError.
enum EStreamResult
{
	k_EStreamResultNone = 1,
	k_EStreamResultUnexpectedError = 2,
	k_EStreamResultNoHostFound = 3,
	k_EStreamResultConnectionFailed = 4,
	k_EStreamResultClientOutOfDate = 5,
	k_EStreamResultHostOutOfDate = 6,
	k_EStreamResultAuthenticationFailed = 7,
	k_EStreamResultRendererFailed = 8,
};

// A video frame handed to the player: pixels in memory, or a picture held by a
// hardware back-end (m_pVideoAccel), which takes the frame back on Release.
class IVideoFrame
{
public:
	IVideoFrame() : m_pVideoAccel(nullptr), m_eFormat(k_EVideoFormatNone), m_nWidth(0), m_nHeight(0) {}
	virtual ~IVideoFrame() = default;
	IVideoFrame(const IVideoFrame &) = delete;
	IVideoFrame &operator=(const IVideoFrame &) = delete;

	virtual uint16 GetFrameID() = 0;
	// Stream timestamp (16.16 seconds).
	virtual uint32 GetFrameTimestamp() = 0;
	virtual int32 GetFrameDataSize() const = 0;
	virtual uint8 *GetYPlane() { return nullptr; }
	virtual uint8 *GetUPlane() { return nullptr; }
	virtual uint8 *GetVPlane() { return nullptr; }
	virtual int32 GetYPitch() const { return 0; }
	virtual int32 GetUPitch() const { return 0; }
	virtual int32 GetVPitch() const { return 0; }
	// Back to the back-end that made the frame, or deleted.
	virtual void Release();

	void SetAccel(IVideoAccel *pVideoAccel) { m_pVideoAccel = pVideoAccel; }
	IVideoAccel *GetVideoAccel() const { return m_pVideoAccel; }
	void SetFormat(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight)
	{
		m_eFormat = eFormat;
		m_nWidth = unWidth;
		m_nHeight = unHeight;
	}
	EVideoFormat GetFormat() const { return m_eFormat; }
	uint32 GetWidth() const { return m_nWidth; }
	uint32 GetHeight() const { return m_nHeight; }

protected:
	IVideoAccel *m_pVideoAccel;
	EVideoFormat m_eFormat;
	uint32 m_nWidth;
	uint32 m_nHeight;
};

// A YV12 picture held in the frame data of its stream frame: the Y plane
// (height rows of width bytes), then V, then U (height / 2 rows of width / 2).
class CVideoFrame : public IVideoFrame, public CStreamFrame
{
public:
	CVideoFrame() = default;
	~CVideoFrame() override = default;

	uint16 GetFrameID() override { return CStreamFrame::GetFrameID(); }
	uint32 GetFrameTimestamp() override { return CStreamFrame::GetFrameTimestamp(); }
	int32 GetFrameDataSize() const override { return int32(CStreamFrame::GetFrameDataSize()); }
	uint8 *GetYPlane() override;
	uint8 *GetUPlane() override;
	uint8 *GetVPlane() override;
	int32 GetYPitch() const override { return int32(m_nWidth); }
	int32 GetUPitch() const override { return int32(m_nWidth >> 1); }
	int32 GetVPitch() const override { return int32(m_nWidth >> 1); }
};

// A picture that a hardware back-end shows by itself: no pixels, only the id,
// the timestamp and the size.
class CDummyFrame : public IVideoFrame
{
public:
	explicit CDummyFrame(IVideoAccel *pVideoAccel) : m_nFrameID(0), m_nFrameTimestamp(0) { m_pVideoAccel = pVideoAccel; }
	~CDummyFrame() override = default;

	void SetFrame(uint16 unFrameID, uint32 unFrameTimestamp)
	{
		m_nFrameID = unFrameID;
		m_nFrameTimestamp = unFrameTimestamp;
	}
	uint16 GetFrameID() override { return m_nFrameID; }
	uint32 GetFrameTimestamp() override { return m_nFrameTimestamp; }
	int32 GetFrameDataSize() const override { return 0; }

private:
	uint16 m_nFrameID;
	uint32 m_nFrameTimestamp;
};

// An audio frame handed to the player's audio path.
class IAudioFrame
{
public:
	IAudioFrame() : m_eFormat(k_EAudioFormatNone), m_unFrequency(0), m_unChannels(0) {}
	virtual ~IAudioFrame() = default;
	IAudioFrame(const IAudioFrame &) = delete;
	IAudioFrame &operator=(const IAudioFrame &) = delete;

	virtual uint16 GetFrameID() = 0;
	virtual uint32 GetFrameTimestamp() = 0;
	virtual void *GetFrameData() = 0;
	virtual int32 GetFrameDataSize() const = 0;
	// Copies samples into *ppDest (at most *pnBytes), moving both on; silence
	// fills with zeros. Returns the bytes written.
	virtual int32 Fill(uint8 **ppDest, int32 *pnBytes, bool bSilence) = 0;
	virtual void Seek(uint32 unPosition) = 0;
	virtual uint32 GetDataPos() const = 0;
	virtual bool IsEmpty() const = 0;
	virtual void Release() = 0;

	void SetFormat(EAudioFormat eFormat, uint32 unFrequency, uint32 unChannels)
	{
		m_eFormat = eFormat;
		m_unFrequency = unFrequency;
		m_unChannels = unChannels;
	}
	EAudioFormat GetFormat() const { return m_eFormat; }
	uint32 GetFreq() const { return m_unFrequency; }
	uint32 GetChannels() const { return m_unChannels; }

protected:
	EAudioFormat m_eFormat;
	uint32 m_unFrequency;
	uint32 m_unChannels;
};

// Read access to the pieces of one encoded video frame.
class IStreamDataBuffers
{
public:
	// At least 1.
	virtual int32 GetBufferCount() = 0;
	virtual int32 GetTotalSize() = 0;
	// Null and size 0 for an index out of range.
	virtual const uint8 *GetBuffer(int32 nIndex, int32 *pnSize) = 0;
	// All pieces in one buffer followed by zero padding.
	virtual void MakeContiguous() = 0;
	virtual void ResetRead() = 0;
	// Copies up to nCount bytes from the read cursor on, across pieces; the
	// number copied.
	virtual int32 Read(void *pDest, int32 nCount) = 0;
	virtual ~IStreamDataBuffers() = default;
};

// Where the player base reports finished frames: the session's frame
// statistics for the audio and the video data type.
class IStreamFrameReporter
{
public:
	virtual void RecordAudioFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) = 0;
	virtual void RecordVideoFrameComplete(uint16 unFrameID, EStreamFrameResult eResult) = 0;

protected:
	~IStreamFrameReporter() = default;
};

class IStreamPlayer
{
public:
	// Registers the player with the session, which must be idle.
	explicit IStreamPlayer(CStreamClient *pClient);
	// Frames still queued are not released: the player flushes before.
	virtual ~IStreamPlayer();
	IStreamPlayer(const IStreamPlayer &) = delete;
	IStreamPlayer &operator=(const IStreamPlayer &) = delete;

	virtual bool BStartAudioStream(uint32 unFrequency, uint32 unChannels);
	virtual void FlushAudioStream() {}
	virtual void SetAudioFormat(EAudioFormat eFormat, uint32 unFrequency, uint32 unChannels);
	virtual bool BStartVideoStream(uint32 unWidth, uint32 unHeight);
	virtual void FlushVideoStream() {}
	virtual void SetVideoFormat(EVideoFormat eFormat, uint32 unWidth, uint32 unHeight);
	virtual void PutAudioFrame(IAudioFrame *pFrame);
	virtual void PutVideoFrame(IVideoFrame *pFrame);
	virtual void OnRemoteHIDMessage(const CHIDMessageToRemote *pMsg) { (void)pMsg; }
	virtual bool BInitializeMicrophone(int32 nSampleRate, int32 nChannels) = 0;
	// On the audio capture thread.
	virtual void RecordAudio(const uint8 *pubSamples, int32 cubSamples) = 0;
	virtual void ShutdownMicrophone() = 0;
	virtual void OnStreamError(EStreamResult eResult) = 0;
	virtual void OnStreamStarted() = 0;
	virtual void OnStreamStopped() = 0;
	// Adds the video modes the player can show.
	virtual void GetVideoModes(CNegotiatedConfig *pConfig) = 0;
	virtual void SetActivity(EStreamActivity eActivity) = 0;
	virtual void SuspendSystem() = 0;
	virtual void SetCastviewConfig(const CCastviewConfig &config) = 0;
	virtual void SetTargetFramerate(uint32 unNumerator, uint32 unDenominator, int32 nReasons) = 0;
	virtual void SetTitle(const char *pszTitle) = 0;
	virtual void SetIcon(int32 nWidth, int32 nHeight, const uint8 *pubImage) = 0;
	// Normalized to the video.
	virtual void ShowCursor(float flX, float flY) = 0;
	virtual void HideCursor() = 0;
	virtual void SetCursor(uint64 ulCursorID) = 0;
	virtual void SetCursorImage(uint64 ulCursorID, int32 nWidth, int32 nHeight, int32 nHotX, int32 nHotY,
	                            const uint8 *pubImage) = 0;
	virtual void DeleteCursor(uint64 ulCursorID) = 0;
	virtual void SetGamepadRumble(int32 nController, int32 nLeftMotor, int32 nRightMotor) = 0;
	virtual void OverlayEnabled(bool bEnabled) = 0;
	// 768 entries: 0-255 red, 256-511 green, 512-767 blue.
	virtual void SetGammaRamp(const uint16 *punRamp) = 0;
	virtual void KalimoReady() = 0;
	virtual void SetSpectatorMode(bool bSpectator) = 0;

	// A new YV12-sized frame of the session's video channel with the current
	// video format; the caller sizes its frame data.
	CVideoFrame *GetVideoFrame(uint16 unFrameID, uint32 unFrameTimestamp);
	// Report the result for the frame's id to the session, then release it.
	void AudioFrameComplete(IAudioFrame *pFrame, EStreamFrameResult eResult);
	void VideoFrameComplete(IVideoFrame *pFrame, EStreamFrameResult eResult);
	void SetDisplayLatency(int32 nMilliseconds) { m_nDisplayLatency = nMilliseconds; }
	// The session names itself here; until then finished frames are only released.
	void SetFrameReporter(IStreamFrameReporter *pReporter) { m_pFrameReporter = pReporter; }
	IStreamFrameReporter *GetFrameReporter() const { return m_pFrameReporter; }
	int32 GetDisplayLatency() const { return m_nDisplayLatency; }

	CStreamClient *GetClient() const { return m_pClient; }
	EAudioFormat GetDataAudioFormat() const { return m_nDataAudioFormat; }
	uint32 GetDataAudioFrequency() const { return m_nDataAudioFrequency; }
	uint32 GetDataAudioChannels() const { return m_nDataAudioChannels; }
	EVideoFormat GetDataVideoFormat() const { return m_nDataVideoFormat; }
	uint32 GetDataVideoWidth() const { return m_nDataVideoWidth; }
	uint32 GetDataVideoHeight() const { return m_nDataVideoHeight; }

protected:
	CStreamClient *m_pClient;
	EAudioFormat m_nDataAudioFormat;
	uint32 m_nDataAudioFrequency;
	uint32 m_nDataAudioChannels;
	EVideoFormat m_nDataVideoFormat;
	uint32 m_nDataVideoWidth;
	uint32 m_nDataVideoHeight;
	CStreamFrameQueue<IAudioFrame> m_AudioFrames;
	CStreamFrameQueue<IVideoFrame> m_VideoFrames;
	int32 m_nDisplayLatency;
	IStreamFrameReporter *m_pFrameReporter;
};
