#pragma once
// One hardware H.264 decode pipeline: input buffers, source and stream of the engine.
#include <atomic>
#include <cstdint>

#include "media/video/PNVideo.h"
#include "platform/pe/peagent.h"

namespace pnvideo {

constexpr uint32_t k_cbVideoEndPadding = 8192;
constexpr uint32_t k_cbVideoPage = 4096;
constexpr uint32_t k_cbLowLatencyBuffer = 0x100000;
constexpr uint32_t k_cbStreamBuffer = 0x400000;
constexpr uint32_t k_cbSideBuffer = 0xE000;
constexpr int k_nStreamCreateAttempts = 10;

// The padding that follows every frame: a filler header, then 0x88 bytes.
const uint8_t *VideoEndPadding();
// Bytes of padding after a frame of cbFrame bytes, so that the two end on a page boundary.
uint32_t VideoEndPaddingSize(uint32_t cbFrame);
// The engine's code for a transfer matrix; false for an unknown matrix.
bool BEngineTransferMatrix(int eMatrix, uint32_t *puCode);
// The underscan window for a display scale on a W x H output; false when no window is set
// (scale 1.0 or out of range, with *pbValid false for the latter).
bool BUnderscanWindow(float flScale, int nWidth, int nHeight, MV_PE_RECT *pWindow, bool *pbValid);

} // namespace pnvideo

class CPNVideoStream
{
public:
	CPNVideoStream() = default;
	~CPNVideoStream();
	CPNVideoStream(const CPNVideoStream &) = delete;
	CPNVideoStream &operator=(const CPNVideoStream &) = delete;

	bool BInit(CPNVideoContext *pContext, EPNVideoFormat eFormat, bool bLowLatency);
	// Flushes and waits for the drain (at most 5 s), stops and releases everything.
	void Quit();

	CPNVideoContext *GetContext() const { return m_pContext; }
	void SetVideoTransferMatrix(int eMatrix);
	void SetTargetFramerate(unsigned int unNumerator, unsigned int unDenominator);
	void SetTargetBitrate(int nBitrate);
	void GetResolution(int *pnWidth, int *pnHeight) const;

	bool BBeginFrame(int cbFrame);
	bool BWriteFrameData(const void *pData, int cbData);
	bool BSubmitFrame();
	int GetQueuedVideoMS();

	// Runs on the engine's event thread.
	void HandleEvent(uint32_t uEventId, const void *pEventData);

	MV_PE_BUFFER_HANDLE GetInputBuffer() const { return m_hInputBuffer; }
	MV_PE_STREAM_HANDLE GetEngineStream() const { return m_hEngineStream; }
	bool BMacroblockError() const { return m_bMacroblockError.load(); }
	bool BDrained() const { return m_bDrained.load(); }

private:
	bool BOpen(bool bLowLatency);
	bool BCreateEngineStream(bool bLowLatency);
	// Registers the five events with a handler of this stream's own.
	bool BRegisterEvents();
	void UnregisterEvents();
	bool BSetDisplayWindow();
	void FailFrame() { m_bFrameOpen = false; }

	bool m_bLowLatency = false;
	CPNVideoContext *m_pContext = nullptr;
	MV_PE_HANDLE m_hEngine = 0;
	MV_PE_BUFFER_HANDLE m_hInputBuffer = 0;
	MV_PE_BUFFER_HANDLE m_hSideBuffer = 0;
	MV_PE_SOURCE_HANDLE m_hSource = 0;
	MV_PE_STREAM_HANDLE m_hEngineStream = 0;
	uint32_t m_uWriteSpace = 0;
	uint8_t *m_pWritePtr = nullptr;
	int32_t m_cbFrame = 0;
	int32_t m_cbPadding = 0;
	int32_t m_cbWritten = 0;
	bool m_bFrameOpen = false; // set only by a successful begin
	int m_nEventHandler = -1;        // this stream's handler while it has one
	uint32_t m_uRegisteredEvents = 0; // bit i: the i-th event is registered (bit 0 the drain)
	int32_t m_nFramesSubmitted = 0;
	int32_t m_nFrameDurationMS = 0;
	// Written by the engine's event thread.
	std::atomic<bool> m_bMacroblockError{ false };
	std::atomic<bool> m_bDrained{ false };
	std::atomic<uint32_t> m_uPictureSize{ 0 }; // width << 16 | height, so the two never tear
};
