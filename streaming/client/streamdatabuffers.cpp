/*
 * Collects one encoded video frame and hands it out by piece, as a sequential read or as one
 * padded block. A frame starts with Clear, is filled with packets or through the contiguous
 * buffer, and is then closed by FinishFrame. That call has to come before MakeContiguous, which
 * sizes its buffer from the stored total. Read is built on GetBuffer, so it works the same for
 * both forms.
 */
#include "streaming/client/streamdatabuffers.h"

#include <cstring>

CStreamDataBuffersVideoFrame::CStreamDataBuffersVideoFrame() : m_iReadBuffer(0), m_iReadBufferPos(0), m_nTotalBytes(0)
{
}

CStreamDataBuffersVideoFrame::~CStreamDataBuffersVideoFrame() = default;

bool CStreamDataBuffersVideoFrame::AppendPacketTakeOwnership(CStreamPacket *pPacket, int32 nOffset)
{
	if (!pPacket)
		return false;
	if (m_bufContiguous.TellPut() != 0)
	{
		Assert(m_bufContiguous.TellPut() == 0);
		Warning("Video frame piece refused: the frame is already contiguous\n");
		// The reference is given up on refusal too, so the caller must not release the packet
		// after a false.
		pPacket->Release();
		return false;
	}
	if (nOffset < 0 || pPacket->GetDataSize() <= nOffset)
	{
		pPacket->Release();
		return false;
	}
	// Packets and offsets are parallel arrays and must grow and shrink together.
	const int32 iPacket = m_vecPackets.AddToTail();
	m_vecPackets[iPacket].Attach(pPacket);
	m_vecOffsets.AddToTail(nOffset);
	return true;
}

CUtlBuffer *CStreamDataBuffersVideoFrame::AccessContiguousBuffer()
{
	if (m_vecPackets.Count() != 0)
	{
		Assert(m_vecPackets.Count() == 0);
		Warning("Contiguous video buffer refused: the frame holds packets\n");
		return nullptr;
	}
	return &m_bufContiguous;
}

int32 CStreamDataBuffersVideoFrame::FinishFrame()
{
	Assert(m_vecPackets.Count() == 0 || m_bufContiguous.TellPut() == 0);
	// Summed in 64 bits so that the total can be capped at INT32_MAX instead of overflowing.
	int64 cubTotal = m_bufContiguous.TellPut();
	for (int32 i = 0; i < m_vecPackets.Count(); ++i)
		cubTotal += m_vecPackets[i]->GetDataSize() - m_vecOffsets[i];
	m_nTotalBytes = cubTotal > INT32_MAX ? INT32_MAX : int32(cubTotal);
	return m_nTotalBytes;
}

void CStreamDataBuffersVideoFrame::Clear()
{
	m_bufContiguous.Clear();
	m_vecPackets.RemoveAll();
	m_vecOffsets.RemoveAll();
	m_iReadBuffer = 0;
	m_iReadBufferPos = 0;
	m_nTotalBytes = 0;
}

int32 CStreamDataBuffersVideoFrame::GetBufferCount()
{
	// Without packets the contiguous buffer counts as one piece, even when empty.
	return m_vecPackets.Count() > 0 ? m_vecPackets.Count() : 1;
}

const uint8 *CStreamDataBuffersVideoFrame::GetBuffer(int32 nIndex, int32 *pnSize)
{
	int32 cub = 0;
	const uint8 *pub = nullptr;
	if (nIndex >= 0 && nIndex < m_vecPackets.Count())
	{
		const CStreamPacket *pPacket = m_vecPackets[nIndex].Get();
		pub = pPacket->GetData() + m_vecOffsets[nIndex];
		cub = pPacket->GetDataSize() - m_vecOffsets[nIndex];
	}
	else if (nIndex == 0 && m_vecPackets.Count() == 0)
	{
		pub = m_bufContiguous.Base();
		cub = m_bufContiguous.TellPut();
	}
	if (pnSize)
		*pnSize = cub;
	return pub;
}

void CStreamDataBuffersVideoFrame::ZeroPadding()
{
	const int32 cubData = m_bufContiguous.TellPut();
	m_bufContiguous.EnsureCapacity(cubData + k_cubPadding);
	// The put position stays put, so the padding never counts as data. Base is read after
	// EnsureCapacity, which may move the memory.
	memset(m_bufContiguous.Base() + cubData, 0, k_cubPadding);
}

void CStreamDataBuffersVideoFrame::MakeContiguous()
{
	if (m_vecPackets.Count() == 0)
	{
		ZeroPadding();
		return;
	}
	Assert(m_iReadBuffer == 0 && m_iReadBufferPos == 0);
	Assert(m_bufContiguous.TellPut() == 0);

	// Whole 64 KiB steps with room for the padding.
	const int64 cubCapacity = (int64(m_nTotalBytes) + k_cubPadding + k_cubContiguousStep - 1) & ~int64(k_cubContiguousStep - 1);
	// 65504 bytes plus 32 of padding just fill one step of 65536; 65505 bytes already need 131072.
	m_bufContiguous.EnsureCapacity(int32(cubCapacity));
	m_bufContiguous.SeekPut(CUtlBuffer::SEEK_HEAD, 0);
	for (int32 i = 0; i < m_vecPackets.Count(); ++i)
	{
		const CStreamPacket *pPacket = m_vecPackets[i].Get();
		m_bufContiguous.Put(pPacket->GetData() + m_vecOffsets[i], pPacket->GetDataSize() - m_vecOffsets[i]);
	}
	// The packets own the bytes copied above, so they are let go only now.
	m_vecPackets.RemoveAll();
	m_vecOffsets.RemoveAll();
	Assert(m_bufContiguous.TellPut() == m_nTotalBytes);
	m_iReadBuffer = 0;
	m_iReadBufferPos = 0;
	ZeroPadding();
}

void CStreamDataBuffersVideoFrame::ResetRead()
{
	m_iReadBuffer = 0;
	m_iReadBufferPos = 0;
}

int32 CStreamDataBuffersVideoFrame::Read(void *pDest, int32 nCount)
{
	if (!pDest)
		return 0;
	uint8 *pubDest = static_cast<uint8 *>(pDest);
	int32 nCopied = 0;
	while (nCount > 0)
	{
		int32 nCurrentSize = 0;
		const uint8 *pubPiece = GetBuffer(m_iReadBuffer, &nCurrentSize);
		// An empty contiguous buffer has nothing to read.
		if (!pubPiece || nCurrentSize <= 0)
			break;
		if (m_iReadBufferPos >= nCurrentSize)
		{
			Assert(m_iReadBufferPos < nCurrentSize);
			break;
		}
		const int32 nAvailable = nCurrentSize - m_iReadBufferPos;
		// A read that exactly uses up a piece takes the other branch, so the position never rests
		// at a piece's end. With pieces of 100 and 50 bytes, a read of 120 copies 100, moves on
		// and stops at position 20 of the second.
		if (nCount < nAvailable)
		{
			memcpy(pubDest + nCopied, pubPiece + m_iReadBufferPos, size_t(nCount));
			m_iReadBufferPos += nCount;
			nCopied += nCount;
			nCount = 0;
		}
		else
		{
			memcpy(pubDest + nCopied, pubPiece + m_iReadBufferPos, size_t(nAvailable));
			nCopied += nAvailable;
			nCount -= nAvailable;
			++m_iReadBuffer;
			m_iReadBufferPos = 0;
		}
	}
	return nCopied;
}
