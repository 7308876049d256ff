#pragma once
// The encoded data of the one video frame a video decoder is assembling, in
// one of two forms: references to the received transport packets, each with
// the offset of its video payload (nothing copied), or bytes in one contiguous
// buffer that the decoder appends rewritten data to. A frame never mixes the
// forms: a packet offered while the buffer holds data, or the buffer asked for
// while packets are held, is refused. The packets are held until Clear,
// MakeContiguous or the destructor. One thread at a time.
#include "foundation/autorelease.h"
#include "foundation/basetypes.h"
#include "foundation/utlbuffer.h"
#include "foundation/utlvector.h"
#include "streaming/client/streamplayer.h"
#include "streaming/common/streampacket.h"

class CStreamDataBuffersVideoFrame : public IStreamDataBuffers
{
public:
	CStreamDataBuffersVideoFrame();
	~CStreamDataBuffersVideoFrame() override;

	// Takes over the caller's reference. A packet with no payload behind the
	// offset is released at once; false when the packet is not kept.
	bool AppendPacketTakeOwnership(CStreamPacket *pPacket, int32 nOffset);
	// The contiguous form, to append to; null while packets are held.
	CUtlBuffer *AccessContiguousBuffer();
	// Total payload bytes, kept for GetTotalSize.
	int32 FinishFrame();
	// Releases the packets; the contiguous buffer keeps its memory.
	void Clear();

	int32 GetBufferCount() override;
	int32 GetTotalSize() override { return m_nTotalBytes; }
	const uint8 *GetBuffer(int32 nIndex, int32 *pnSize) override;
	// Gathers the pieces into the contiguous buffer, which grows in 64 KiB steps
	// and has at least k_cubPadding zero bytes behind the data.
	void MakeContiguous() override;
	void ResetRead() override;
	int32 Read(void *pDest, int32 nCount) override;

	static constexpr int32 k_cubPadding = 32;
	static constexpr int32 k_cubContiguousStep = 65536;

private:
	void ZeroPadding();

	CUtlBuffer m_bufContiguous;
	CUtlVector<CAutoRelease<CStreamPacket>> m_vecPackets;
	CUtlVector<int32> m_vecOffsets;
	int32 m_iReadBuffer;
	int32 m_iReadBufferPos;
	int32 m_nTotalBytes;
};
