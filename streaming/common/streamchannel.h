#pragma once
// One channel of a connection: a reliable side that delivers every message in order,
// resending what the peer reports missing or does not acknowledge in time, and an
// unreliable side that delivers in order as far as messages arrive, skips what stays
// missing beyond a deadline and drops what waited too long to be sent. Both sides split
// large messages into fragments and join them again.
//
// Send and SendUnreliable may run on any thread; everything else runs inside the network
// pass. A side's lock guards its outgoing window and send path; it is taken inside the
// network lock, never the other way round.
#include "foundation/basetypes.h"
#include "foundation/threadtools.h"
#include "foundation/utlqueue.h"
#include "foundation/utlvector.h"
#include "streaming/common/packetwindow.h"
#include "streaming/common/streampacket.h"
#include "streaming/common/streamsocket.h"
#include "streaming/common/streamstats.h"

#include <atomic>

class CStreamConnection;

// Stream-clock ticks.
constexpr uint32 MINIMUM_RETRANSMIT_TICKS = TIMESTAMP_ONE_MILLISECOND;
constexpr uint32 MAXIMUM_RETRANSMIT_TICKS = 50u * TIMESTAMP_ONE_SECOND / 1000u; // 50 ms
constexpr uint32 CHANNEL_DELAY = 200u * TIMESTAMP_ONE_SECOND / 1000u;           // 200 ms
// A reliable incoming window's reserved room goes to another window that asks for it once
// the window has taken nothing for this long (a genuine sender resends at least every
// 1.25 x MAXIMUM_RETRANSMIT_TICKS).
constexpr uint32 RESERVATION_IDLE_TICKS = 500u * TIMESTAMP_ONE_SECOND / 1000u; // 500 ms
// How far a packet's send time may lie ahead of the connection's estimate of the peer's
// clock (the estimate is off by up to half a round trip, and drifts between samples);
// beyond it the time is not trusted.
constexpr uint32 REMOTE_CLOCK_TOLERANCE_TICKS = 250u * TIMESTAMP_ONE_SECOND / 1000u; // 250 ms
// First sends in a row beyond the unreliable window's reach that move it to the sender.
constexpr int32 FOLLOW_EVIDENCE_PACKETS = 16;
// Largest NACK bitfield: 320 ids.
constexpr int32 STREAM_NACK_BITFIELD_MAX = 40;
// NACK payload: echo (4), last id before the gap (2), bitfield.
constexpr int32 STREAM_NACK_HEADER_SIZE = 6;

class CStreamChannel
{
public:
	struct ChannelState_t
	{
		ChannelState_t();

		bool m_bReceived;
		bool m_bAckNeeded;
		uint16 m_nPendingAckID;
		uint32 m_unLatestRemoteSendTime;
		uint32 m_unLatestLocalRecvTime;
		uint32 m_unLastNackTime;
		KorvaThreadTools::CThreadMutex m_lock;
		uint32 m_unNextAckNackTime;
		uint16 m_nUnreliableSendCursor;
		CStreamPacketWindow m_OutgoingWindow;
		CStreamPacketWindow m_IncomingWindow;
		// Ids a NACK marked for resending (both sides), and on the reliable side ids whose
		// retransmit timeout passed, so a pass need not scan every held packet for them.
		CUtlVector<uint16> m_vecResendIDs;
		// Reliable side: the first id never sent, and every send in time order, so the
		// packets due for a resend are found at the queue's head.
		struct Sent_t
		{
			uint16 m_unID;
			uint32 m_unTime;
		};
		uint16 m_nReliableSendCursor;
		CUtlQueue<Sent_t> m_queueSent;
		// Reliable side: room of the connection held for whole messages, from the window
		// start up to m_unReservedEnd, until the first packet of the message that asked for
		// it (m_unReservedFirst) leaves the window; m_unReservedActive is when it was made or
		// the window last took a packet.
		bool m_bReserved;
		uint16 m_unReservedFirst;
		uint16 m_unReservedEnd;
		uint32 m_unReservedActive;
		// Unreliable side: first sends beyond the window's reach that may show the sender
		// moved on (see FollowTheSender), with a reference each.
		CUtlVector<CStreamPacket *> m_vecFollowEvidence;
	};

	CStreamChannel(CStreamSocket *pSocket, CStreamConnection *pConnection, uint8 unChannel);
	~CStreamChannel();
	CStreamChannel(const CStreamChannel &) = delete;
	CStreamChannel &operator=(const CStreamChannel &) = delete;

	// The packet's payload is the message; the channel fills in the header and keeps its
	// own reference. 0 queued (sent as far as shaper and socket allowed), 2 too large for
	// the outgoing window or refused by the socket as too large, 3 invalid socket, 4 error.
	EStreamSendResult Send(CStreamPacket *pPacket);
	EStreamSendResult SendUnreliable(CStreamPacket *pPacket);

	// Network pass.
	void HandlePacket(CStreamPacket *pPacket, uint32 unPassTime);
	void Update(uint32 unPassTime);
	void UpdateLowPriority(uint32 unPassTime);

	void SetOutgoingPriority(int32 nPriority) { m_nOutgoingPriority.store(nPriority); }
	int32 GetOutgoingPriority() const { return m_nOutgoingPriority.load(); }
	void SetMaxRecvDelay(int32 nTicks) { m_nMaxRecvDelay.store(nTicks); }
	int32 GetMaxRecvDelay() const { return m_nMaxRecvDelay.load(); }
	uint8 GetChannelID() const { return m_unChannelID; }

	// A new packet addressed to the peer, initialised with this channel's ids.
	CStreamPacket *CreatePacket(EStreamPacketType eType);
	float GetWorstExpectedRTT() const;

	// Packets queued or sent and not yet acknowledged or dropped (any thread).
	int32 GetReliableOutgoingCount();
	int32 GetUnreliableOutgoingCount();
	// Network pass: gives up the reliable incoming window's reserved room when the window
	// took nothing for RESERVATION_IDLE_TICKS (what it holds stays).
	void ReleaseIdleReservation(uint32 unNow);
	// Reliable side (any thread): the id the next packet queued gets, and whether the peer
	// has acknowledged every packet queued before an id of that kind.
	uint16 GetReliableNextOutgoingID();
	bool BReliableAcknowledgedBefore(uint16 unID);
	// Incoming packets dropped for lying beyond their window (reliable side) or the room
	// the connection leaves the window (any thread).
	int64 GetDroppedFarAheadCount() const { return m_nDroppedFarAhead.load(); }
	const ChannelState_t &GetReliableState() const { return m_ReliableState; }
	const ChannelState_t &GetUnreliableState() const { return m_UnreliableState; }

#ifdef PONTIS_TEST_HOOKS
	// Called by a send between its size check and queueing (tests change the MTU there).
	static void (*s_pfnAfterSizeCheckForTest)();
#endif

private:
	EStreamSendResult SendMessage(CStreamPacket *pPacket, bool bReliable);
	bool BAddToOutgoingPacketWindow(ChannelState_t &state, CStreamPacket *pPacket, int32 cubMaxPayload, uint32 unNow);
	// Pops the complete message at the incoming window start, with a reference for the
	// caller; null when none is complete. Malformed messages at the start are dropped.
	CStreamPacket *PopHeadOfPacketWindow_WithRef(CStreamPacketWindow &window, int32 *pnSendCounts);
	// Drops a run of fragments at the window start whose first packet is gone; true when
	// anything was dropped.
	bool BDropOrphanFragments(CStreamPacketWindow &window);

	void HandleData(ChannelState_t &state, CStreamPacket *pPacket, uint32 unPassTime);
	// What a side holds of received packets, and what its incoming window costs of the
	// connection's room (see CStreamConnection).
	int32 GetIncomingHeld(const ChannelState_t &state) const;
	int32 GetIncomingCharge(const ChannelState_t &state) const;
	// Whether the reliable incoming window may take a packet nAhead ids past its start;
	// reserves room for the packet's message when it needs that.
	bool BReliableRoom(const CStreamPacket *pPacket, int32 nAhead, int32 nChargeBefore, uint32 unNow);
	// Reports a change of the side's incoming window, measured from the figures before it.
	void NoteIncomingChange(const ChannelState_t &state, int32 nPacketsBefore, int32 nChargeBefore);
	void FollowTheSender(CStreamPacket *pPacket, uint32 unPassTime);
	// Stores the evidence that lies within the window's reach, drops the rest.
	void SettleFollowEvidence();
	void HandleAck(CStreamPacket *pPacket);
	void HandleNack(ChannelState_t &state, bool bReliable, CStreamPacket *pPacket);
	void MarkForResend(ChannelState_t &state, uint16 unID, uint32 unThreshold);

	void UpdateReliableReceive(uint32 unPassTime);
	void UpdateUnreliableReceive(uint32 unPassTime);
	// Unreliable incoming window: delivers the complete messages at its start and skips
	// the next nSkip ids and, with a deadline (peer's clock), what was sent before it.
	void DeliverUnreliable(uint32 unPassTime, int32 nSkip, const uint32 *punDeadline);
	void DeliverMessage(CStreamPacket *pMessage);

	EStreamSendResult SendReliablePackets(uint32 unNow);
	// unNow: the caller's clock read, or the pass time inside a pass.
	EStreamSendResult SendUnreliablePackets(bool bLowPriority, uint32 unNow);
	EStreamSendResult SendOne(CStreamPacket *pPacket);
	void SendAck(uint32 unNow);
	void SendNack(ChannelState_t &state, EStreamPacketType eType, uint16 unNackID, uint16 unLastBeforeGap);

	uint32 GetRTO() const;
	uint32 GetAckNackSpacing() const;

	CStreamSocket *m_pSocket;
	CStreamConnection *m_pConnection;
	uint8 m_unChannelID;
	std::atomic<int32> m_nOutgoingPriority;
	std::atomic<int32> m_nMaxRecvDelay;
	std::atomic<int64> m_nDroppedFarAhead;
	std::atomic<int64> m_nRefusedWindowFull;
	ChannelState_t m_ReliableState;
	ChannelState_t m_UnreliableState;
};
