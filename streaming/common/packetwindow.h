#pragma once
// A ring of packets indexed by their 16-bit ids, from the window start up to the next id.
// It holds one reference on every packet stored and a timestamp per slot, grows on demand
// from 64 slots to kMaxWindowSize, and refuses ids beyond that distance. No lock of its
// own: the owner serialises its use.
#include "foundation/basetypes.h"

class CStreamPacket;

class CStreamPacketWindow
{
public:
	static constexpr int32 kMinWindowSize = 64;
	static constexpr int32 kMaxWindowSize = 16384;

	CStreamPacketWindow();
	~CStreamPacketWindow();
	CStreamPacketWindow(const CStreamPacketWindow &) = delete;
	CStreamPacketWindow &operator=(const CStreamPacketWindow &) = delete;

	void ClearAndRestartWindow(uint16 unID);
	void EnsureCapacity(int32 nCapacity);

	int32 GetPacketCount() const { return m_nCount; }
	int32 GetCapacity() const { return m_pPackets ? m_nMask + 1 : 0; }
	int32 GetWindowSize() const { return uint16(m_unNextID - m_unWindowStart); }
	uint16 GetWindowStart() const { return m_unWindowStart; }
	uint16 GetNextOutboundPacketID() const { return m_unNextID; }

	bool IsPacketIDValid(uint16 unID) const;
	bool BHasPacketByID(uint16 unID) const;
	uint32 GetWindowTimestampByID(uint16 unID) const;

	// True when stored; the window then holds its own reference. The slot's time is the
	// packet's send time, or the one given.
	bool BInsertPacket(CStreamPacket *pPacket);
	bool BInsertPacket(CStreamPacket *pPacket, uint32 unSendTime);
	CStreamPacket *AccessPacket(int32 nOffset) const;
	CStreamPacket *AccessPacketByID(uint16 unID) const;

	void Advance(int32 nCount);
	void AdvanceToFirstPacketAfterID(uint16 unID);
	void ReleasePacketByID(uint16 unID);

	// Bit i of byte k is set when the window holds id unFirstID + 8k + i. Returns the
	// number of bytes written (0 when unFirstID is outside the window's capacity).
	int32 EncodeWindowAsBitfield(uint8 *pBuffer, int32 cubBuffer, uint16 unFirstID) const;

private:
	int32 m_nCount;
	int32 m_nMask;
	uint16 m_unWindowStart;
	uint16 m_unNextID;
	CStreamPacket **m_pPackets;
	uint32 *m_pTimestamps;
};
