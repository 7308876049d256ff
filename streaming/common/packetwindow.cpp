/*
 * Stores packets in a ring where an id's slot is its low bits, so lookup needs no search and ids
 * may wrap past 65535. Inserting takes a reference and pushes the next id forward; advancing gives
 * references back and moves the start. Ids between the two may be gaps, with no packet but
 * possibly a time. Growth moves the live ids into a larger ring.
 */
#include "streaming/common/packetwindow.h"

#include "foundation/dbg.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streampacket.h"

#include <cstring>

CStreamPacketWindow::CStreamPacketWindow()
    : m_nCount(0), m_nMask(0), m_unWindowStart(0), m_unNextID(0), m_pPackets(nullptr), m_pTimestamps(nullptr)
{
}

CStreamPacketWindow::~CStreamPacketWindow()
{
	ClearAndRestartWindow(0);
}

void CStreamPacketWindow::ClearAndRestartWindow(uint16 unID)
{
	if (m_pPackets)
	{
		for (int32 i = 0; i <= m_nMask; ++i)
		{
			if (m_pPackets[i])
				m_pPackets[i]->Release();
		}
	}
	delete[] m_pPackets;
	delete[] m_pTimestamps;
	m_pPackets = nullptr;
	m_pTimestamps = nullptr;
	m_nCount = 0;
	m_nMask = 0;
	// Equal start and next id mean an empty window; the arrays come back with the next insertion.
	m_unWindowStart = m_unNextID = unID;
}

void CStreamPacketWindow::EnsureCapacity(int32 nCapacity)
{
	Assert(nCapacity <= kMaxWindowSize);
	if (nCapacity > kMaxWindowSize)
		return;
	const int32 nOld = GetCapacity();
	if (nCapacity <= nOld)
		return;
	int32 nNew = nOld > kMinWindowSize ? nOld : kMinWindowSize;
	// Doubling from 64 keeps the size a power of two, which masking with size - 1 relies on: a
	// request for 65 gives 128, one for 200 gives 256.
	while (nNew < nCapacity)
		nNew *= 2;

	CStreamPacket **pPackets = new CStreamPacket *[size_t(nNew)]();
	uint32 *pTimestamps = new uint32[size_t(nNew)]();
	if (m_pPackets)
	{
		const int32 nSize = GetWindowSize();
		for (int32 i = 0; i < nSize; ++i)
		{
			const uint16 unID = uint16(m_unWindowStart + i);
			// The slot depends on the mask, so entries are placed anew: id 70 moves from slot 6 of
			// 64 to slot 70 of 128. Gaps carry their times along.
			pPackets[unID & (nNew - 1)] = m_pPackets[unID & m_nMask];
			pTimestamps[unID & (nNew - 1)] = m_pTimestamps[unID & m_nMask];
		}
		delete[] m_pPackets;
		delete[] m_pTimestamps;
	}
	m_pPackets = pPackets;
	m_pTimestamps = pTimestamps;
	m_nMask = nNew - 1;
}

// Tests against the capacity, not the next id, so an id not yet reached can be valid. Before
// allocation the mask is 0 and the start id still passes, hence the separate m_pPackets checks.
bool CStreamPacketWindow::IsPacketIDValid(uint16 unID) const
{
	const int32 nOffset = StreamPacketIDDelta(unID, m_unWindowStart);
	return nOffset >= 0 && nOffset <= m_nMask;
}

bool CStreamPacketWindow::BHasPacketByID(uint16 unID) const
{
	return m_pPackets && IsPacketIDValid(unID) && m_pPackets[unID & m_nMask];
}

uint32 CStreamPacketWindow::GetWindowTimestampByID(uint16 unID) const
{
	if (!m_pPackets || !IsPacketIDValid(unID))
		return 0;
	return m_pTimestamps[unID & m_nMask];
}

bool CStreamPacketWindow::BInsertPacket(CStreamPacket *pPacket)
{
	return BInsertPacket(pPacket, pPacket->GetSendTimestamp());
}

bool CStreamPacketWindow::BInsertPacket(CStreamPacket *pPacket, uint32 unSendTime)
{
	const uint16 unID = pPacket->GetPacketID();
	if (!m_pPackets || !IsPacketIDValid(unID))
	{
		// Unsigned on purpose: an id just behind the start gives 65535 and is refused as too far,
		// while start 65530 and id 4 give 10.
		const int32 nDistance = uint16(unID - m_unWindowStart);
		if (nDistance >= kMaxWindowSize)
			return false;
		EnsureCapacity(nDistance + 1);
	}

	const int32 iSlot = unID & m_nMask;
	// Valid ids never share a slot, so an occupied one means a duplicate. Returning here leaves
	// the reference count and times untouched.
	if (m_pPackets[iSlot])
		return false;

	if (StreamPacketIDDelta(m_unNextID, unID) <= 0)
		m_unNextID = uint16(unID + 1);

	++m_nCount;
	Assert(m_nCount <= kMaxWindowSize);
	pPacket->AddRef();
	m_pPackets[iSlot] = pPacket;

	// A gap before a received packet carries the time by which the missing packet had
	// certainly been sent.
	uint32 &unSlotTime = m_pTimestamps[iSlot];
	if (unSlotTime == 0 || StreamTimestampIsOlder(unSlotTime, unSendTime))
	{
		unSlotTime = unSendTime;
		for (uint16 unPrev = unID; unPrev != m_unWindowStart;)
		{
			--unPrev;
			uint32 &unPrevTime = m_pTimestamps[unPrev & m_nMask];
			// With id 10 at time 100, inserting id 13 at 130 gives 12 and 11 the time 130 and
			// stops at 10, which is already older.
			if (unPrevTime != 0 && !StreamTimestampIsNewer(unPrevTime, unSendTime))
				break;
			unPrevTime = unSendTime;
		}
	}
	return true;
}

CStreamPacket *CStreamPacketWindow::AccessPacket(int32 nOffset) const
{
	if (!m_pPackets || nOffset < 0 || nOffset > m_nMask)
		return nullptr;
	return m_pPackets[(m_unWindowStart + nOffset) & m_nMask];
}

CStreamPacket *CStreamPacketWindow::AccessPacketByID(uint16 unID) const
{
	return AccessPacket(StreamPacketIDDelta(unID, m_unWindowStart));
}

void CStreamPacketWindow::Advance(int32 nCount)
{
	for (int32 i = 0; i < nCount; ++i)
	{
		if (m_pPackets)
		{
			const int32 iSlot = m_unWindowStart & m_nMask;
			if (CStreamPacket *pPacket = m_pPackets[iSlot])
			{
				m_pPackets[iSlot] = nullptr;
				--m_nCount;
				Assert(m_nCount >= 0);
				pPacket->Release();
			}
			// The slot will serve the id one capacity further on, 69 after 5 in a ring of 64, and
			// an old time would pass for that id's own.
			m_pTimestamps[iSlot] = 0;
		}
		++m_unWindowStart;
	}
	// Without this, a start of 20 and a next id of 18 would read as a window of 65534 ids.
	if (StreamPacketIDDelta(m_unWindowStart, m_unNextID) > 0)
		m_unNextID = m_unWindowStart;
}

void CStreamPacketWindow::AdvanceToFirstPacketAfterID(uint16 unID)
{
	// Counts unID itself: start 10 and unID 12 give 3, so the window moves to 13. An id before the
	// start gives 0 or less and skips nothing.
	const int32 nDistance = StreamPacketIDDelta(uint16(unID - m_unWindowStart + 1), 0);
	if (nDistance > 0)
	{
		const int32 nSize = GetWindowSize();
		Advance(nDistance < nSize ? nDistance : nSize);
	}
	// Also passes gaps that ReleasePacketByID left at the start, even when unID is old.
	while (m_unWindowStart != m_unNextID && !BHasPacketByID(m_unWindowStart))
		Advance(1);
}

// Leaves a gap: start, next id and slot time stay, and the window shrinks only when it advances.
void CStreamPacketWindow::ReleasePacketByID(uint16 unID)
{
	if (!BHasPacketByID(unID))
		return;
	const int32 iSlot = unID & m_nMask;
	CStreamPacket *pPacket = m_pPackets[iSlot];
	m_pPackets[iSlot] = nullptr;
	--m_nCount;
	Assert(m_nCount >= 0);
	pPacket->Release();
}

int32 CStreamPacketWindow::EncodeWindowAsBitfield(uint8 *pBuffer, int32 cubBuffer, uint16 unFirstID) const
{
	if (!m_pPackets || !IsPacketIDValid(unFirstID) || cubBuffer <= 0)
		return 0;
	int32 nIDs = uint16(m_unNextID - unFirstID);
	if (nIDs > 8 * cubBuffer)
		nIDs = 8 * cubBuffer;
	uint8 ubByte = 0;
	for (int32 i = 0; i < nIDs; ++i)
	{
		if (m_pPackets[uint16(unFirstID + i) & m_nMask])
			ubByte |= uint8(1u << (i & 7));
		if ((i & 7) == 7)
		{
			pBuffer[i >> 3] = ubByte;
			ubByte = 0;
		}
	}
	// Writes the last, partly filled byte: 10 ids take 2 bytes, the second holding 2 of them with
	// its upper bits clear.
	if (nIDs & 7)
		pBuffer[nIDs >> 3] = ubByte;
	return (nIDs + 7) / 8;
}
