#include "streaming/common/streamchannel.h"

#include "foundation/dbg.h"
#include "foundation/utlvector.h"
#include "streaming/common/streamclock.h"
#include "streaming/common/streamconnection.h"

#include <algorithm>
#include <cstring>

namespace
{
EStreamSendResult BusyIsQueued(EStreamSendResult eResult)
{
	return eResult == k_EStreamSendBusy ? k_EStreamSendOK : eResult;
}

uint32 TicksFromMS(float flMS)
{
	return flMS > 0.0f ? GetStreamTimestampFromMS(uint32(flMS)) : 0;
}

// Locks a side for the scope.
class CSideLock
{
public:
	explicit CSideLock(CStreamChannel::ChannelState_t &state) : m_state(state) { m_state.m_lock.Lock(); }
	~CSideLock() { m_state.m_lock.Unlock(); }
	CSideLock(const CSideLock &) = delete;
	CSideLock &operator=(const CSideLock &) = delete;

private:
	CStreamChannel::ChannelState_t &m_state;
};
} // namespace

// The pending ACK id starts one before the first id: with 0 the first packet would count
// as acknowledged before it arrived, and a NACK would release it at the sender unsent.
CStreamChannel::ChannelState_t::ChannelState_t()
    : m_bReceived(false), m_bAckNeeded(false), m_nPendingAckID(uint16(0xFFFF)), m_unLatestRemoteSendTime(0),
      m_unLatestLocalRecvTime(0), m_unLastNackTime(0), m_unNextAckNackTime(GetStreamTimestamp()),
      m_nUnreliableSendCursor(0), m_nReliableSendCursor(0), m_bReserved(false), m_unReservedFirst(0),
      m_unReservedEnd(0), m_unReservedActive(0)
{
}

CStreamChannel::CStreamChannel(CStreamSocket *pSocket, CStreamConnection *pConnection, uint8 unChannel)
    : m_pSocket(pSocket), m_pConnection(pConnection), m_unChannelID(unChannel), m_nOutgoingPriority(0),
      m_nMaxRecvDelay(int32(OUT_OF_ORDER_PACKET_WAIT_TICKS)), m_nDroppedFarAhead(0), m_nRefusedWindowFull(0)
{
}

CStreamChannel::~CStreamChannel()
{
	for (CStreamPacket *pPacket : m_UnreliableState.m_vecFollowEvidence)
		pPacket->Release();
}

#ifdef PONTIS_TEST_HOOKS
void (*CStreamChannel::s_pfnAfterSizeCheckForTest)() = nullptr;
#endif

CStreamPacket *CStreamChannel::CreatePacket(EStreamPacketType eType)
{
	CStreamPacket *pPacket = CStreamPacket::Create();
	if (!pPacket)
		return nullptr;
	pPacket->Init(eType, m_pConnection->GetLocalConnectionID(), m_pConnection->GetRemoteConnectionID(), m_unChannelID);
	pPacket->SetAddress(m_pConnection->GetRemoteAddress());
	return pPacket;
}

float CStreamChannel::GetWorstExpectedRTT() const
{
	return m_pConnection->GetRTT() + 2.0f;
}

uint32 CStreamChannel::GetRTO() const
{
	const uint32 unRTT = m_pConnection->GetPacketRTT();
	if (unRTT < MINIMUM_RETRANSMIT_TICKS)
		return MINIMUM_RETRANSMIT_TICKS;
	if (unRTT > MAXIMUM_RETRANSMIT_TICKS)
		return MAXIMUM_RETRANSMIT_TICKS;
	return unRTT;
}

uint32 CStreamChannel::GetAckNackSpacing() const
{
	const uint32 unQuarter = GetRTO() / 4;
	return unQuarter > OUT_OF_ORDER_PACKET_WAIT_TICKS ? unQuarter : OUT_OF_ORDER_PACKET_WAIT_TICKS;
}

int32 CStreamChannel::GetReliableOutgoingCount()
{
	CSideLock lock(m_ReliableState);
	return m_ReliableState.m_OutgoingWindow.GetPacketCount();
}

int32 CStreamChannel::GetUnreliableOutgoingCount()
{
	CSideLock lock(m_UnreliableState);
	return m_UnreliableState.m_OutgoingWindow.GetPacketCount();
}

uint16 CStreamChannel::GetReliableNextOutgoingID()
{
	CSideLock lock(m_ReliableState);
	return m_ReliableState.m_OutgoingWindow.GetNextOutboundPacketID();
}

bool CStreamChannel::BReliableAcknowledgedBefore(uint16 unID)
{
	CSideLock lock(m_ReliableState);
	// The outgoing window starts at the oldest packet not yet acknowledged; it spans far
	// less than half the id space, so the signed distance tells the order.
	return int16(uint16(m_ReliableState.m_OutgoingWindow.GetWindowStart() - unID)) >= 0;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

EStreamSendResult CStreamChannel::Send(CStreamPacket *pPacket)
{
	return SendMessage(pPacket, true);
}

EStreamSendResult CStreamChannel::SendUnreliable(CStreamPacket *pPacket)
{
	return SendMessage(pPacket, false);
}

EStreamSendResult CStreamChannel::SendMessage(CStreamPacket *pPacket, bool bReliable)
{
	if (!pPacket)
	{
		AssertMsg(false, "CStreamChannel::Send without a packet");
		return k_EStreamSendError;
	}
	ChannelState_t &state = bReliable ? m_ReliableState : m_UnreliableState;
	CSideLock lock(state);

	const int32 cubPayload = pPacket->GetPayloadSize();
	const int32 cubMaxPayload = m_pConnection->GetMaxPayload();
	if (int64(cubPayload) > m_pConnection->GetMaxPayloadTotal())
		return k_EStreamSendTooLarge;
	// A message that does not fit the window as a whole is refused: queued in part, it
	// would be glued to the next message at the receiver.
	const int32 nPackets = cubPayload <= cubMaxPayload ? 1 : 1 + (cubPayload - 1) / cubMaxPayload;
	CStreamPacketWindow &window = state.m_OutgoingWindow;
	const int32 nOver = window.GetWindowSize() + nPackets - CStreamPacketWindow::kMaxWindowSize;
	if (nOver > 0 && !bReliable)
	{
		// Unreliable packets already sent are kept only for a NACK; under a high rate they
		// make room for new messages before their age would drop them.
		const int32 nSent = uint16(state.m_nUnreliableSendCursor - window.GetWindowStart());
		if (nSent <= window.GetWindowSize())
			window.Advance(nSent < nOver ? nSent : nOver);
	}
	if (window.GetWindowSize() + nPackets > CStreamPacketWindow::kMaxWindowSize)
	{
		// Rate-limited: a sender that keeps trying would flood the log.
		const int64 nRefused = ++m_nRefusedWindowFull;
		if ((nRefused & (nRefused - 1)) == 0)
			Log("Message of %d bytes does not fit the outgoing window of channel %d, refusing (%lld so far)\n",
			    cubPayload, int(m_unChannelID), (long long)nRefused);
		return k_EStreamSendTooLarge;
	}

#ifdef PONTIS_TEST_HOOKS
	if (s_pfnAfterSizeCheckForTest)
		s_pfnAfterSizeCheckForTest();
#endif
	pPacket->SetAddress(m_pConnection->GetRemoteAddress());
	pPacket->Init(bReliable ? k_EStreamPacketTypeReliableMessage : k_EStreamPacketTypeUnreliableMessage,
	              m_pConnection->GetLocalConnectionID(), m_pConnection->GetRemoteConnectionID(), m_unChannelID);
	// Fragmented with the size it was checked with, even if the MTU changes meanwhile.
	const uint32 unNow = GetStreamTimestamp();
	if (!BAddToOutgoingPacketWindow(state, pPacket, cubMaxPayload, unNow))
		return k_EStreamSendError;

	if (bReliable)
		return BusyIsQueued(SendReliablePackets(unNow));
	return BusyIsQueued(SendUnreliablePackets(false, unNow));
}

bool CStreamChannel::BAddToOutgoingPacketWindow(ChannelState_t &state, CStreamPacket *pPacket, int32 cubMaxPayload,
                                                uint32 unNow)
{
	CStreamPacketWindow &window = state.m_OutgoingWindow;
	const int32 cubPayload = pPacket->GetPayloadSize();
	const int32 nFragments = cubPayload <= cubMaxPayload ? 0 : (cubPayload - 1) / cubMaxPayload;

	// Every fragment is made before anything is queued, so a failure queues nothing.
	CUtlVector<CStreamPacket *> vecFragments;
	const EStreamPacketType eFragmentType = pPacket->GetPacketType() == k_EStreamPacketTypeReliableMessage
	                                            ? k_EStreamPacketTypeReliableMessageFragment
	                                            : k_EStreamPacketTypeUnreliableMessageFragment;
	pPacket->SetFragmentCount(uint16(nFragments));
	pPacket->SetSendTimestamp(unNow);
	for (int32 i = 0; i < nFragments; ++i)
	{
		CStreamPacket *pFragment = CStreamPacket::Create();
		if (!pFragment)
		{
			Error("Out of packets for a fragmented message on channel %d\n", int(m_unChannelID));
			for (CStreamPacket *p : vecFragments)
				p->Release();
			return false;
		}
		pFragment->SetAddress(pPacket->GetAddress());
		memcpy(pFragment->GetHeader(), pPacket->GetHeader(), STREAM_HEADER_SIZE);
		pFragment->SetPacketType(eFragmentType);
		pFragment->SetFragmentID(uint16(i));
		const int32 nOffset = (i + 1) * cubMaxPayload;
		const int32 cubChunk = cubPayload - nOffset < cubMaxPayload ? cubPayload - nOffset : cubMaxPayload;
		memcpy(pFragment->GetPayload(), pPacket->GetPayload() + nOffset, size_t(cubChunk));
		pFragment->SetPayloadSize(cubChunk);
		vecFragments.AddToTail(pFragment);
	}

	pPacket->SetPacketID(window.GetNextOutboundPacketID());
	bool bStored = window.BInsertPacket(pPacket);
	for (CStreamPacket *pFragment : vecFragments)
	{
		pFragment->SetPacketID(window.GetNextOutboundPacketID());
		bStored &= window.BInsertPacket(pFragment);
		pFragment->Release();
	}
	if (nFragments > 0)
		pPacket->SetPayloadSize(cubMaxPayload);
	// Room was checked up front.
	Assert(bStored);
	return bStored;
}

EStreamSendResult CStreamChannel::SendOne(CStreamPacket *pPacket)
{
	const EStreamSendResult eResult = m_pSocket->Send(m_pConnection, pPacket);
	if (eResult == k_EStreamSendOK)
		pPacket->IncrementRetransmits();
	return eResult;
}

// Under the reliable lock. Packets go out in id order: the resends due (marked by a NACK,
// or unacknowledged for RTO × 1.25), which all lie before the send cursor, then the packets
// never sent. The resends are found from the marks and the head of the time-ordered send
// queue, so the cost follows what is due, not how many packets wait for an ACK.
EStreamSendResult CStreamChannel::SendReliablePackets(uint32 unNow)
{
	ChannelState_t &state = m_ReliableState;
	CStreamPacketWindow &window = state.m_OutgoingWindow;
	const uint32 unRTO = GetRTO();
	const uint32 unResendBefore = unNow - (unRTO + unRTO / 4);
	const uint16 unStart = window.GetWindowStart();
	if (uint16(state.m_nReliableSendCursor - unStart) > window.GetWindowSize())
		state.m_nReliableSendCursor = unStart;

	CUtlVector<uint16> &vecDue = state.m_vecResendIDs;
	while (!state.m_queueSent.IsEmpty())
	{
		const ChannelState_t::Sent_t &sent = state.m_queueSent[state.m_queueSent.Head()];
		if (!StreamTimestampIsOlder(sent.m_unTime, unResendBefore))
			break;
		// Entries of packets acknowledged or sent again since are stale.
		const CStreamPacket *pPacket = window.AccessPacketByID(sent.m_unID);
		if (pPacket && pPacket->GetSendTimestamp() == sent.m_unTime)
			vecDue.AddToTail(sent.m_unID);
		state.m_queueSent.BRemoveFromHead();
	}

	auto sendAndQueue = [&](CStreamPacket *pPacket) {
		const EStreamSendResult eResult = SendOne(pPacket);
		if (eResult == k_EStreamSendOK)
			state.m_queueSent.AddToTail({pPacket->GetPacketID(), pPacket->GetSendTimestamp()});
		return eResult;
	};

	if (vecDue.Count() > 0)
	{
		const uint16 unSpan = uint16(state.m_nReliableSendCursor - unStart);
		std::sort(vecDue.begin(), vecDue.end(),
		          [unStart](uint16 a, uint16 b) { return uint16(a - unStart) < uint16(b - unStart); });
		int32 iNext = 0;
		EStreamSendResult eResult = k_EStreamSendOK;
		for (; iNext < vecDue.Count(); ++iNext)
		{
			const uint16 unID = vecDue[iNext];
			if ((iNext > 0 && unID == vecDue[iNext - 1]) || uint16(unID - unStart) >= unSpan)
				continue;
			CStreamPacket *pPacket = window.AccessPacketByID(unID);
			if (!pPacket)
				continue;
			const uint32 unSent = pPacket->GetSendTimestamp();
			if (pPacket->WasSent() && unSent != 0 && !StreamTimestampIsOlder(unSent, unResendBefore))
				continue;
			eResult = sendAndQueue(pPacket);
			if (eResult != k_EStreamSendOK)
				break;
		}
		vecDue.RemoveMultiple(0, iNext);
		if (eResult != k_EStreamSendOK)
			return eResult;
	}

	while (state.m_nReliableSendCursor != window.GetNextOutboundPacketID())
	{
		if (CStreamPacket *pPacket = window.AccessPacketByID(state.m_nReliableSendCursor))
		{
			const EStreamSendResult eResult = sendAndQueue(pPacket);
			if (eResult != k_EStreamSendOK)
				return eResult;
		}
		++state.m_nReliableSendCursor;
	}
	return k_EStreamSendOK;
}

// Under the unreliable lock.
EStreamSendResult CStreamChannel::SendUnreliablePackets(bool bLowPriority, uint32 unNow)
{
	ChannelState_t &state = m_UnreliableState;
	CStreamPacketWindow &window = state.m_OutgoingWindow;
	const uint32 unDropBefore = unNow - CHANNEL_DELAY - 2 * TicksFromMS(GetWorstExpectedRTT());
	while (window.GetWindowSize() > 0 &&
	       StreamTimestampIsOlder(window.GetWindowTimestampByID(window.GetWindowStart()), unDropBefore))
		window.Advance(1);

	if (uint16(state.m_nUnreliableSendCursor - window.GetWindowStart()) > window.GetWindowSize())
		state.m_nUnreliableSendCursor = window.GetWindowStart();
	const uint16 unOldCursor = state.m_nUnreliableSendCursor;

	// The packets from the cursor on, a batch per system call (a fragmented message leaves
	// at once).
	EStreamSendResult eResult = k_EStreamSendOK;
	while (state.m_nUnreliableSendCursor != window.GetNextOutboundPacketID())
	{
		CStreamPacket *rgpBatch[CStreamSocket::k_nMaxDatagramsPerBatch];
		uint16 rgunIDs[CStreamSocket::k_nMaxDatagramsPerBatch];
		int32 nBatch = 0;
		uint16 unCursor = state.m_nUnreliableSendCursor;
		for (; unCursor != window.GetNextOutboundPacketID() && nBatch < CStreamSocket::k_nMaxDatagramsPerBatch;
		     ++unCursor)
		{
			if (CStreamPacket *pPacket = window.AccessPacketByID(unCursor))
			{
				rgpBatch[nBatch] = pPacket;
				rgunIDs[nBatch++] = unCursor;
			}
		}
		int32 nSent = 0;
		if (nBatch > 0)
			eResult = m_pSocket->SendBatch(m_pConnection, rgpBatch, nBatch, &nSent);
		for (int32 i = 0; i < nSent; ++i)
			rgpBatch[i]->IncrementRetransmits();
		if (eResult != k_EStreamSendOK)
		{
			state.m_nUnreliableSendCursor = rgunIDs[nSent];
			break;
		}
		state.m_nUnreliableSendCursor = unCursor;
	}

	CUtlVector<uint16> &vecResend = state.m_vecResendIDs;
	if (bLowPriority && eResult == k_EStreamSendOK && vecResend.Count() > 0)
	{
		// Marked ids in id order from the window start; those dropped or sent since are
		// skipped, and what a full socket held back waits for the next pass.
		const uint16 unStart = window.GetWindowStart();
		const uint16 unSpan = uint16(unOldCursor - unStart);
		std::sort(vecResend.begin(), vecResend.end(),
		          [unStart](uint16 a, uint16 b) { return uint16(a - unStart) < uint16(b - unStart); });
		int32 iNext = 0;
		for (; iNext < vecResend.Count(); ++iNext)
		{
			const uint16 unID = vecResend[iNext];
			if ((iNext > 0 && unID == vecResend[iNext - 1]) || uint16(unID - unStart) >= unSpan)
				continue;
			CStreamPacket *pPacket = window.AccessPacketByID(unID);
			if (!pPacket || pPacket->GetSendTimestamp() != 0)
				continue;
			eResult = SendOne(pPacket);
			if (eResult != k_EStreamSendOK)
				break;
		}
		vecResend.RemoveMultiple(0, iNext);
	}
	return BusyIsQueued(eResult);
}

void CStreamChannel::SendAck(uint32 unNow)
{
	ChannelState_t &state = m_ReliableState;
	CStreamPacket *pPacket = CreatePacket(k_EStreamPacketTypeReliableAck);
	if (!pPacket)
		return;
	pPacket->SetPacketID(state.m_nPendingAckID);
	// The peer's send time moved forward by the time the packet waited here.
	const uint32 unEcho = state.m_unLatestRemoteSendTime + (unNow - state.m_unLatestLocalRecvTime);
	uint8 *pCursor = pPacket->GetPayload();
	pPacket->Put(pCursor, &unEcho);
	m_pSocket->Send(m_pConnection, pPacket);
	pPacket->Release();
}

void CStreamChannel::SendNack(ChannelState_t &state, EStreamPacketType eType, uint16 unNackID, uint16 unLastBeforeGap)
{
	CStreamPacket *pPacket = CreatePacket(eType);
	if (!pPacket)
		return;
	pPacket->SetPacketID(unNackID);
	uint8 *pCursor = pPacket->GetPayload();
	pPacket->Put(pCursor, &state.m_unLatestRemoteSendTime);
	pPacket->Put(pCursor, &unLastBeforeGap);
	const int32 cubBits =
	    state.m_IncomingWindow.EncodeWindowAsBitfield(pCursor, STREAM_NACK_BITFIELD_MAX, unNackID);
	pPacket->SetPayloadSize(STREAM_NACK_HEADER_SIZE + cubBits);
	m_pSocket->Send(m_pConnection, pPacket);
	pPacket->Release();
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

void CStreamChannel::HandlePacket(CStreamPacket *pPacket, uint32 unPassTime)
{
	switch (pPacket->GetPacketType())
	{
	case k_EStreamPacketTypeUnreliableMessage:
	case k_EStreamPacketTypeUnreliableMessageFragment:
		HandleData(m_UnreliableState, pPacket, unPassTime);
		break;
	case k_EStreamPacketTypeReliableMessage:
	case k_EStreamPacketTypeReliableMessageFragment:
		HandleData(m_ReliableState, pPacket, unPassTime);
		break;
	case k_EStreamPacketTypeReliableAck:
		HandleAck(pPacket);
		break;
	case k_EStreamPacketTypeReliableNack:
		HandleNack(m_ReliableState, true, pPacket);
		break;
	case k_EStreamPacketTypeUnreliableNack:
		HandleNack(m_UnreliableState, false, pPacket);
		break;
	default:
		break;
	}
}

int32 CStreamChannel::GetIncomingCharge(const ChannelState_t &state) const
{
	const CStreamPacketWindow &window = state.m_IncomingWindow;
	if (&state != &m_ReliableState)
		return GetIncomingHeld(state);
	const int32 nSize = window.GetWindowSize();
	const int32 nReserved = state.m_bReserved ? uint16(state.m_unReservedEnd - window.GetWindowStart()) + 1 : 0;
	return nReserved > nSize ? nReserved : nSize;
}

// Within its share, and within what it is charged already, a reliable window takes what
// comes. Beyond that it takes only packets of messages it holds room for: when such a
// packet arrives and the window holds its message's first packet (or it is one; the
// fragment count gives the extent), the room up to the message's end is reserved if the
// connection has it for the whole message; otherwise the packet is dropped and comes
// again. Reserved room is filled by resends and freed by delivery, so two messages that do
// not fit together arrive one after the other, where taking packets as far as room lasts
// could split the room between them and complete neither. Room reserved by a window that takes nothing more (a forged fragment count, a
// sender gone quiet) goes to the next window that asks, once it has been idle long enough;
// the idle window reserves again when its packets come.
bool CStreamChannel::BReliableRoom(const CStreamPacket *pPacket, int32 nAhead, int32 nChargeBefore, uint32 unNow)
{
	ChannelState_t &state = m_ReliableState;
	const CStreamPacketWindow &window = state.m_IncomingWindow;
	const uint16 unStart = window.GetWindowStart();
	if (nAhead < std::max(m_pConnection->GetIncomingWindowShare(), nChargeBefore))
		return true;

	int32 nFirst = nAhead;
	int32 nFragments = pPacket->GetFragmentCount();
	if (pPacket->IsFragment())
	{
		const int32 iFragment = nFragments;
		const CStreamPacket *pFirst = window.AccessPacket(nAhead - iFragment - 1);
		if (!pFirst || pFirst->IsFragment() || pFirst->GetFragmentCount() <= iFragment)
			return false;
		nFirst = nAhead - iFragment - 1;
		nFragments = pFirst->GetFragmentCount();
	}
	// A message that would end beyond the window's reach is malformed: it gets no room.
	const int32 nEnd = nFirst + nFragments;
	if (nEnd >= CStreamPacketWindow::kMaxWindowSize)
		return false;
	const int32 nChargeAfter = std::max(nChargeBefore, nEnd + 1);
	if (!m_pConnection->BIncomingRoom(nChargeBefore, nChargeAfter))
	{
		m_pConnection->ReleaseIdleReservations(unNow, this);
		if (!m_pConnection->BIncomingRoom(nChargeBefore, nChargeAfter))
			return false;
	}
	state.m_bReserved = true;
	state.m_unReservedFirst = uint16(unStart + nFirst);
	state.m_unReservedEnd = uint16(unStart + nEnd);
	state.m_unReservedActive = unNow;
	return true;
}

void CStreamChannel::ReleaseIdleReservation(uint32 unNow)
{
	ChannelState_t &state = m_ReliableState;
	if (!state.m_bReserved || GetStreamTimestampDelta(state.m_unReservedActive, unNow) < int32(RESERVATION_IDLE_TICKS))
		return;
	const int32 nChargeBefore = GetIncomingCharge(state);
	state.m_bReserved = false;
	NoteIncomingChange(state, GetIncomingHeld(state), nChargeBefore);
}

int32 CStreamChannel::GetIncomingHeld(const ChannelState_t &state) const
{
	return state.m_IncomingWindow.GetPacketCount() + state.m_vecFollowEvidence.Count();
}

void CStreamChannel::NoteIncomingChange(const ChannelState_t &state, int32 nPacketsBefore, int32 nChargeBefore)
{
	m_pConnection->NoteIncomingChange(GetIncomingHeld(state) - nPacketsBefore, nChargeBefore,
	                                  GetIncomingCharge(state));
}

// The sender's ids ran beyond the unreliable window's reach while nothing arrived (a
// stall, or packets dropped for want of room); 32768 ids on they seem to lie behind it.
// Only first sends newer than anything received get here: every id the window ever passed
// was sent before something received. The window moves to where the sender is, skipping
// what lies behind as lost, but only on evidence that one datagram, or a handful, cannot
// give: FOLLOW_EVIDENCE_PACKETS such packets in id and time order with none landing inside
// the window meanwhile. They are kept until then, and the window then starts at the first
// of them.
void CStreamChannel::FollowTheSender(CStreamPacket *pPacket, uint32 unPassTime)
{
	ChannelState_t &state = m_UnreliableState;
	CStreamPacketWindow &window = state.m_IncomingWindow;
	CUtlVector<CStreamPacket *> &vecEvidence = state.m_vecFollowEvidence;
	const int32 nPacketsBefore = GetIncomingHeld(state);
	const int32 nChargeBefore = GetIncomingCharge(state);
	const uint16 unID = pPacket->GetPacketID();
	if (vecEvidence.Count() > 0)
	{
		const CStreamPacket *pFirst = vecEvidence[0];
		const CStreamPacket *pLast = vecEvidence[vecEvidence.Count() - 1];
		const uint16 unSpan = uint16(pLast->GetPacketID() - pFirst->GetPacketID());
		if (uint16(unID - pFirst->GetPacketID()) <= unSpan)
			return; // a duplicate, or late
		if (uint16(unID - pFirst->GetPacketID()) >= uint16(CStreamPacketWindow::kMaxWindowSize) ||
		    StreamTimestampIsOlder(pPacket->GetSendTimestamp(), pLast->GetSendTimestamp()))
			SettleFollowEvidence();
	}
	const int32 nCharge = GetIncomingCharge(state);
	if (!m_pConnection->BIncomingRoom(nCharge, nCharge + 1))
	{
		++m_nDroppedFarAhead;
		NoteIncomingChange(state, nPacketsBefore, nChargeBefore);
		return;
	}
	pPacket->AddRef();
	vecEvidence.AddToTail(pPacket);
	if (vecEvidence.Count() >= FOLLOW_EVIDENCE_PACKETS)
	{
		DeliverUnreliable(unPassTime, uint16(vecEvidence[0]->GetPacketID() - window.GetWindowStart()), nullptr);
		SettleFollowEvidence();
		state.m_unLatestRemoteSendTime = pPacket->GetSendTimestamp();
		state.m_unLatestLocalRecvTime = pPacket->GetRecvTimestamp();
		state.m_bReceived = true;
	}
	NoteIncomingChange(state, nPacketsBefore, nChargeBefore);
}

// Network pass; the caller accounts for the change.
void CStreamChannel::SettleFollowEvidence()
{
	CStreamPacketWindow &window = m_UnreliableState.m_IncomingWindow;
	CUtlVector<CStreamPacket *> &vecEvidence = m_UnreliableState.m_vecFollowEvidence;
	for (CStreamPacket *pPacket : vecEvidence)
	{
		const int32 nAhead = StreamPacketIDDelta(pPacket->GetPacketID(), window.GetWindowStart());
		if (nAhead >= 0 && nAhead < CStreamPacketWindow::kMaxWindowSize)
			window.BInsertPacket(pPacket);
		pPacket->Release();
	}
	vecEvidence.RemoveAll();
}

void CStreamChannel::HandleData(ChannelState_t &state, CStreamPacket *pPacket, uint32 unPassTime)
{
	const bool bReliable = &state == &m_ReliableState;
	CStreamPacketWindow &window = state.m_IncomingWindow;
	const int32 nPacketsBefore = GetIncomingHeld(state);
	const int32 nChargeBefore = GetIncomingCharge(state);
	const uint16 unID = pPacket->GetPacketID();
	const uint32 unSent = pPacket->GetSendTimestamp();
	// A send time ahead of what the peer's clock can show (the connection's estimate of it,
	// give or take the estimate's error) is forged: it never becomes the newest time (which
	// the ACK echoes and which decides what may move the window), nor a deadline.
	const uint32 unPeerNow = m_pConnection->GetRemoteTimestamp(pPacket->GetRecvTimestamp());
	const bool bTrusted = !StreamTimestampIsNewer(unSent, unPeerNow + REMOTE_CLOCK_TOLERANCE_TICKS);
	const bool bNewest = bTrusted && (state.m_unLatestRemoteSendTime == 0 ||
	                                  StreamTimestampIsNewer(unSent, state.m_unLatestRemoteSendTime));
	const int32 nAhead = StreamPacketIDDelta(unID, window.GetWindowStart());
	if (!bReliable && (nAhead < 0 || nAhead >= CStreamPacketWindow::kMaxWindowSize) && bNewest &&
	    pPacket->GetRetransmitCount() == 0)
	{
		FollowTheSender(pPacket, unPassTime);
		return;
	}

	// A window takes ids as far ahead as it spans, so every message a sender may queue
	// fits, and as far as the connection leaves it room (a peer or a spoofer cannot pin
	// pool blocks in every window, nor take every other window's room). What is dropped
	// here comes again (reliable) or is lost (unreliable).
	if (nAhead >= 0 && !window.BHasPacketByID(unID) &&
	    (nAhead >= CStreamPacketWindow::kMaxWindowSize ||
	     !(bReliable ? BReliableRoom(pPacket, nAhead, nChargeBefore, pPacket->GetRecvTimestamp())
	                 : m_pConnection->BIncomingRoom(nChargeBefore, nChargeBefore + 1))))
	{
		const int64 nDropped = ++m_nDroppedFarAhead;
		if ((nDropped & (nDropped - 1)) == 0)
			Log("Packet %d ids ahead of the window on channel %d, dropping (%lld so far)\n", nAhead,
			    int(m_unChannelID), (long long)nDropped);
		NoteIncomingChange(state, nPacketsBefore, nChargeBefore);
		return;
	}
	state.m_bReceived = true;
	if (bNewest)
	{
		state.m_unLatestRemoteSendTime = unSent;
		state.m_unLatestLocalRecvTime = pPacket->GetRecvTimestamp();
	}
	if (window.BInsertPacket(pPacket, bTrusted ? unSent : unPeerNow))
	{
		if (bReliable && state.m_bReserved)
			state.m_unReservedActive = pPacket->GetRecvTimestamp();
		// Traffic inside the window: the sender is where the window is. What the window
		// was shown beyond its reach is kept as far as it now lies within it.
		if (!bReliable)
			SettleFollowEvidence();
		const int32 nSendCount = pPacket->GetRetransmitCount();
		if (nSendCount >= 2)
			m_pConnection->RecordPacketStats(pPacket->GetRecvTimestamp(), nSendCount - 1, true);
	}
	else if (STREAM_OLDER_PACKET_ID(pPacket->GetPacketID(), window.GetWindowStart()) ||
	         window.BHasPacketByID(pPacket->GetPacketID()))
	{
		// A resend of something already delivered, or held as part of a message not yet
		// complete: the peer missed our ACK and would resend it for ever.
		state.m_bAckNeeded = true;
	}
	NoteIncomingChange(state, nPacketsBefore, nChargeBefore);
}

void CStreamChannel::HandleAck(CStreamPacket *pPacket)
{
	if (pPacket->GetPayloadSize() < 4)
	{
		Log("Short acknowledgement on channel %d, dropping\n", int(m_unChannelID));
		return;
	}
	const uint32 unEcho = CStreamPacket::ReadU32(pPacket->GetPayload());
	// The time the ACK was read, not the pass's: on a fast path the ACK can arrive after
	// the pass time was taken, and the round trip would come out as nothing.
	m_pConnection->ProcessTimestamp(unEcho, pPacket->GetSendTimestamp(), pPacket->GetRecvTimestamp());
	CSideLock lock(m_ReliableState);
	m_ReliableState.m_OutgoingWindow.AdvanceToFirstPacketAfterID(pPacket->GetPacketID());
}

void CStreamChannel::MarkForResend(ChannelState_t &state, uint16 unID, uint32 unThreshold)
{
	CStreamPacket *pPacket = state.m_OutgoingWindow.AccessPacketByID(unID);
	if (!pPacket || !pPacket->WasSent())
		return;
	const uint32 unSent = pPacket->GetSendTimestamp();
	if (unSent != 0 && !StreamTimestampIsNewer(unSent, unThreshold))
	{
		pPacket->SetSendTimestamp(0);
		state.m_vecResendIDs.AddToTail(unID);
	}
}

void CStreamChannel::HandleNack(ChannelState_t &state, bool bReliable, CStreamPacket *pPacket)
{
	const int32 cubPayload = pPacket->GetPayloadSize();
	if (cubPayload > STREAM_NACK_HEADER_SIZE + STREAM_NACK_BITFIELD_MAX)
	{
		Log("NACK with %d payload bytes on channel %d, dropping\n", cubPayload, int(m_unChannelID));
		return;
	}
	const uint32 unNackTime = pPacket->GetSendTimestamp();
	if (state.m_unLastNackTime != 0 && StreamTimestampIsNewer(state.m_unLastNackTime, unNackTime))
		return;
	state.m_unLastNackTime = unNackTime;

	CSideLock lock(state);
	CStreamPacketWindow &window = state.m_OutgoingWindow;
	const uint32 unWorst = TicksFromMS(GetWorstExpectedRTT() * 0.75f);
	uint32 unThreshold = GetStreamTimestamp() - (unWorst < MAXIMUM_RETRANSMIT_TICKS ? unWorst : MAXIMUM_RETRANSMIT_TICKS);
	if (cubPayload > 0 && cubPayload < STREAM_NACK_HEADER_SIZE)
		return;

	const uint16 unNackID = pPacket->GetPacketID();
	if (cubPayload >= STREAM_NACK_HEADER_SIZE)
	{
		const uint8 *pCursor = pPacket->GetPayload();
		uint32 unEcho = 0;
		uint16 unLastBeforeGap = 0;
		CStreamPacket::Get(pCursor, &unEcho);
		CStreamPacket::Get(pCursor, &unLastBeforeGap);
		if (StreamTimestampIsOlder(unThreshold, unEcho))
			unThreshold = unEcho;
		window.AdvanceToFirstPacketAfterID(unLastBeforeGap);

		// A clear bit is a known gap only below the last set bit of the whole bitfield
		// (the peer received something after it); beyond that the peer has seen nothing
		// yet. Within one byte a gap may lie above the byte's last set bit: burst loss.
		const int32 cubBits = cubPayload - STREAM_NACK_HEADER_SIZE;
		int32 nBits = 0;
		for (int32 k = cubBits - 1; k >= 0 && nBits == 0; --k)
		{
			for (int32 i = 7; i >= 0 && nBits == 0; --i)
			{
				if (pCursor[k] & (1 << i))
					nBits = 8 * k + i + 1;
			}
		}
		for (int32 n = 0; n < nBits; ++n)
		{
			const uint16 unID = uint16(unNackID + n);
			if (!(pCursor[n / 8] & (1 << (n % 8))))
				MarkForResend(state, unID, unThreshold);
			else if (bReliable || STREAM_OLDER_PACKET_ID(unID, state.m_nUnreliableSendCursor))
				window.ReleasePacketByID(unID);
		}
	}

	int32 nBefore = StreamPacketIDDelta(unNackID, window.GetWindowStart());
	if (nBefore > window.GetWindowSize())
		nBefore = window.GetWindowSize();
	const uint16 unStart = window.GetWindowStart();
	for (int32 i = 0; i < nBefore; ++i)
		MarkForResend(state, uint16(unStart + i), unThreshold);
}

bool CStreamChannel::BDropOrphanFragments(CStreamPacketWindow &window)
{
	int32 nRun = 0;
	for (;;)
	{
		const CStreamPacket *pPacket = window.AccessPacket(nRun);
		if (!pPacket || !pPacket->IsFragment() || nRun >= window.GetWindowSize())
			break;
		++nRun;
	}
	if (nRun > 0)
		window.Advance(nRun);
	return nRun > 0;
}

CStreamPacket *CStreamChannel::PopHeadOfPacketWindow_WithRef(CStreamPacketWindow &window, int32 *pnSendCounts)
{
	for (;;)
	{
		// Fragments whose first packet is gone can never be delivered.
		BDropOrphanFragments(window);
		CStreamPacket *pFirst = window.AccessPacket(0);
		if (!pFirst)
			return nullptr;

		const int32 nFragments = pFirst->GetFragmentCount();
		bool bMalformed = nFragments >= CStreamPacketWindow::kMaxWindowSize;
		int32 cubTotal = pFirst->GetDataSize();
		for (int32 i = 0; i < nFragments && !bMalformed; ++i)
		{
			const CStreamPacket *pFragment = window.AccessPacket(i + 1);
			if (!pFragment)
				return nullptr;
			// Each fragment must be where its first packet announced it.
			if (!pFragment->IsFragment() || pFragment->GetFragmentCount() != i)
				bMalformed = true;
			else
				cubTotal += pFragment->GetPayloadSize();
		}
		if (bMalformed)
		{
			Log("Malformed fragmented message (%d fragments announced) on channel %d, dropping\n", nFragments,
			    int(m_unChannelID));
			window.Advance(1);
			continue;
		}

		uint32 unLatestRecv = pFirst->GetRecvTimestamp();
		int32 nSendCounts = pFirst->GetRetransmitCount();
		if (nFragments > 0)
		{
			// Sized from the fragments themselves, so nothing has to be cut.
			pFirst->EnsureCapacity(cubTotal);
			if (pFirst->GetCapacity() < cubTotal)
			{
				// Growing failed (logged); joining would write past the packet.
				Log("Fragmented message of %d bytes on channel %d could not be joined, dropping\n", cubTotal,
				    int(m_unChannelID));
				window.Advance(nFragments + 1);
				continue;
			}
			for (int32 i = 0; i < nFragments; ++i)
			{
				const CStreamPacket *pFragment = window.AccessPacket(i + 1);
				const int32 cubChunk = pFragment->GetPayloadSize();
				memcpy(pFirst->GetData() + pFirst->GetDataSize(), pFragment->GetPayload(), size_t(cubChunk));
				pFirst->SetDataSize(pFirst->GetDataSize() + cubChunk);
				if (StreamTimestampIsNewer(pFragment->GetRecvTimestamp(), unLatestRecv))
					unLatestRecv = pFragment->GetRecvTimestamp();
				nSendCounts += pFragment->GetRetransmitCount();
			}
			pFirst->SetRecvTimestamp(unLatestRecv);
		}
		if (pnSendCounts)
			*pnSendCounts += nSendCounts;
		pFirst->AddRef();
		window.Advance(nFragments + 1);
		return pFirst;
	}
}

void CStreamChannel::DeliverMessage(CStreamPacket *pMessage)
{
	m_pConnection->DeliverPacket(pMessage);
	pMessage->Release();
}

void CStreamChannel::UpdateReliableReceive(uint32 unPassTime)
{
	ChannelState_t &state = m_ReliableState;
	if (!state.m_bReceived)
		return;
	state.m_bReceived = false;
	CStreamPacketWindow &window = state.m_IncomingWindow;
	const bool bTooEarly = StreamTimestampIsOlder(unPassTime, state.m_unNextAckNackTime);

	int32 nSendCounts = 0;
	const int32 nPacketsBefore = GetIncomingHeld(state);
	const int32 nChargeBefore = GetIncomingCharge(state);
	while (CStreamPacket *pMessage = PopHeadOfPacketWindow_WithRef(window, &nSendCounts))
		DeliverMessage(pMessage);
	if (state.m_bReserved && STREAM_OLDER_PACKET_ID(state.m_unReservedFirst, window.GetWindowStart()))
		state.m_bReserved = false;
	NoteIncomingChange(state, nPacketsBefore, nChargeBefore);
	if (nSendCounts > 0)
		m_pConnection->RecordPacketStats(unPassTime, nSendCounts, true);

	uint16 unLast = uint16(window.GetWindowStart() - 1);
	while (window.BHasPacketByID(uint16(unLast + 1)))
		++unLast;
	if (unLast != state.m_nPendingAckID)
	{
		state.m_nPendingAckID = unLast;
		state.m_bAckNeeded = true;
	}

	bool bSent = false;
	if (state.m_bAckNeeded)
	{
		if (bTooEarly)
		{
			state.m_bReceived = true;
		}
		else
		{
			SendAck(GetStreamTimestamp());
			state.m_bAckNeeded = false;
			bSent = true;
		}
	}

	// First held packet after the first gap, and whether anything from there on has
	// waited long enough to report the gap.
	const int32 nSize = window.GetWindowSize();
	int32 iGap = 0;
	while (iGap < nSize && window.AccessPacket(iGap))
		++iGap;
	int32 iNack = -1;
	bool bDue = false;
	const uint32 unDueBefore = unPassTime - OUT_OF_ORDER_PACKET_WAIT_TICKS;
	for (int32 i = iGap + 1; i < nSize; ++i)
	{
		const CStreamPacket *pPacket = window.AccessPacket(i);
		if (!pPacket)
			continue;
		if (iNack < 0)
			iNack = i;
		if (StreamTimestampIsOlder(pPacket->GetRecvTimestamp(), unDueBefore))
		{
			bDue = true;
			break;
		}
	}
	if (iNack >= 0)
	{
		if (bDue && !bTooEarly)
		{
			SendNack(state, k_EStreamPacketTypeReliableNack, uint16(window.GetWindowStart() + iNack),
			         state.m_nPendingAckID);
			bSent = true;
		}
		else
		{
			state.m_bReceived = true;
		}
	}
	if (bSent)
		state.m_unNextAckNackTime = unPassTime + GetAckNackSpacing();
}

void CStreamChannel::DeliverUnreliable(uint32 unPassTime, int32 nSkip, const uint32 *punDeadline)
{
	CStreamPacketWindow &window = m_UnreliableState.m_IncomingWindow;
	int32 nLost = 0;
	for (;;)
	{
		const uint16 unStart = window.GetWindowStart();
		while (CStreamPacket *pMessage = PopHeadOfPacketWindow_WithRef(window, nullptr))
			DeliverMessage(pMessage);
		nSkip -= uint16(window.GetWindowStart() - unStart);
		if (window.GetPacketCount() == 0)
		{
			// Nothing held: the ids still to skip never arrived.
			if (nSkip > 0)
			{
				nLost += nSkip;
				window.Advance(nSkip);
			}
			break;
		}
		// Skip missing ids, the incomplete message at the start and the fragments behind
		// it. The walk stops at the next message that arrived, so complete messages held
		// behind the gap are delivered, not skipped with it.
		const int32 nSize = window.GetWindowSize();
		int32 nWalk = 0;
		while (nWalk < nSize &&
		       (nWalk < nSkip ||
		        (punDeadline && StreamTimestampIsOlder(
		                            window.GetWindowTimestampByID(uint16(window.GetWindowStart() + nWalk)), *punDeadline))))
		{
			const CStreamPacket *pPacket = window.AccessPacket(nWalk);
			if (!pPacket)
				++nLost;
			else if (nWalk > 0 && !pPacket->IsFragment())
				break;
			++nWalk;
		}
		if (nWalk == 0)
			break;
		window.Advance(nWalk);
		nSkip -= nWalk;
	}
	if (nLost > 0)
		m_pConnection->RecordPacketStats(unPassTime, nLost, true);
}

void CStreamChannel::UpdateUnreliableReceive(uint32 unPassTime)
{
	ChannelState_t &state = m_UnreliableState;
	CStreamPacketWindow &window = state.m_IncomingWindow;
	// Messages held behind a gap wait for its deadline even when nothing more arrives, so
	// a window that holds packets is looked at every pass; the gap report below still
	// waits for new data.
	const bool bReceived = state.m_bReceived;
	if (!bReceived && window.GetPacketCount() == 0)
		return;
	state.m_bReceived = false;

	// Deadline on the peer's clock: what was sent before it and is still missing is skipped.
	const uint32 unDeadline = m_pConnection->GetRemoteTimestamp(
	    unPassTime - uint32(GetMaxRecvDelay()) - TicksFromMS(GetWorstExpectedRTT() * 0.5f));
	const int32 nPacketsBefore = GetIncomingHeld(state);
	const int32 nChargeBefore = GetIncomingCharge(state);
	DeliverUnreliable(unPassTime, 0, &unDeadline);
	NoteIncomingChange(state, nPacketsBefore, nChargeBefore);
	if (!bReceived)
		return;

	const int32 nSize = window.GetWindowSize();
	int32 iGap = 0;
	while (iGap < nSize && window.AccessPacket(iGap))
		++iGap;
	if (iGap >= nSize)
		return;
	if (StreamTimestampIsOlder(unPassTime, state.m_unNextAckNackTime))
	{
		state.m_bReceived = true;
		return;
	}
	const uint16 unLastBeforeGap = uint16(window.GetWindowStart() + iGap - 1);
	int32 iNext = iGap + 1;
	while (iNext < nSize && !window.AccessPacket(iNext))
		++iNext;
	if (iNext >= nSize)
		return;
	const CStreamPacket *pNext = window.AccessPacket(iNext);
	if (pNext->GetRetransmitCount() == 1 && pNext->GetRecvTimestampAge() < int32(OUT_OF_ORDER_PACKET_WAIT_TICKS))
	{
		// A first resend has just arrived; more may follow.
		state.m_bReceived = true;
		return;
	}
	SendNack(state, k_EStreamPacketTypeUnreliableNack, uint16(window.GetWindowStart() + iNext), unLastBeforeGap);
	state.m_unNextAckNackTime = unPassTime + GetAckNackSpacing();
}

void CStreamChannel::Update(uint32 unPassTime)
{
	UpdateReliableReceive(unPassTime);
	UpdateUnreliableReceive(unPassTime);
	{
		CSideLock lock(m_ReliableState);
		SendReliablePackets(unPassTime);
	}
	{
		CSideLock lock(m_UnreliableState);
		SendUnreliablePackets(false, unPassTime);
	}
}

void CStreamChannel::UpdateLowPriority(uint32 unPassTime)
{
	CSideLock lock(m_UnreliableState);
	SendUnreliablePackets(true, unPassTime);
}
