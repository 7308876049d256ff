/*
 * Runs one end of a streaming connection: the handshake, the packet checks, the channels and the
 * shutdown. The owner calls Connect, Send, Disconnect and Close, while a network pass drives
 * Update and HandlePacket; the two sides share state through atomics, the network lock and m_lock.
 * A connector repeats its Connect until a matching Connected arrives, whereas an accepting
 * connection stays a listener and makes a new connection on the same socket for a Connect it
 * admits. Disconnect just requests the end: a later Update tells the handler, resets ids and
 * address, and makes a new Connect possible. After Close, Update returns false once no guarded
 * call is in flight.
 */
#include "streaming/common/streamconnection.h"

#include "foundation/dbg.h"
#include "streaming/common/streamchannel.h"
#include "streaming/common/streamclock.h"

#include <algorithm>
#include <cerrno>
#include <sys/random.h>

using KorvaThreadTools::CThreadMutex;

// ---------------------------------------------------------------------------
// Handler defaults
// ---------------------------------------------------------------------------

bool IStreamConnectionHandler::BStreamAllowConnection(const netadr_t &)
{
	// Without an override each address is admitted; HandleUnmatchedConnect asks this before it
	// makes a connection.
	return true;
}

void IStreamConnectionHandler::OnStreamAcceptedConnection(CStreamConnection *)
{
	// A handler passed to CreateAccepting has to override this, because this call is how it gets
	// the pointer to the new connection.
	AssertMsg(false, "This should be implemented for server connections");
}

void IStreamConnectionHandler::OnStreamUnconnectedPacket(CStreamConnection *, CStreamPacket *) {}
void IStreamConnectionHandler::OnStreamConnected(CStreamConnection *) {}
void IStreamConnectionHandler::OnStreamDisconnected(CStreamConnection *) {}

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

namespace
{
// Guards s_nNextConnectionID, which is shared by the connections of the whole process.
CThreadMutex s_NextConnectionIDLock;
// The next id to hand out, 1 to 255. 0 means that no starting point has been drawn yet.
uint8 s_nNextConnectionID = 0;

// Holds the network lock for a scope, so the early returns in Connect and Close release it too.
// Close calls Disconnect with the lock held and Disconnect takes it again, so the lock has to be
// re-entrant on one thread.
class CNetworkLock
{
public:
	CNetworkLock() { StreamSocketManager().Lock(); }
	~CNetworkLock() { StreamSocketManager().Unlock(); }
	CNetworkLock(const CNetworkLock &) = delete;
	CNetworkLock &operator=(const CNetworkLock &) = delete;
};

// Packs a whole address into one word, so that a single atomic store replaces it and a reader
// can't get the IP of one peer with the port of another. The IP takes bits 0 to 31, the port 32 to
// 47 and the type 48 to 55: IP 0x0A000001, port 0x1234 and type 3 give 0x000312340A000001.
uint64 PackAddress(const netadr_t &adr)
{
	return uint64(adr.GetIP()) | (uint64(adr.GetPort()) << 32) | (uint64(uint8(adr.GetType())) << 48);
}

// The exact reverse of PackAddress: the narrowing casts cut off the fields above the one wanted,
// so both must change together.
netadr_t UnpackAddress(uint64 unPacked)
{
	netadr_t adr;
	adr.SetIP(uint32(unPacked));
	adr.SetPort(uint16(unPacked >> 32));
	adr.SetType(netadrtype_t(uint8(unPacked >> 48)));
	return adr;
}

// The text is written into the caller's buffer, which must outlive its use; the array reference
// fixes the size at 64.
const char *AdrText(const CStreamPacket *pPacket, char (&rgch)[64])
{
	return pPacket->GetAddress().ToString_safe(rgch);
}
} // namespace

// Marks an owner's call in flight for its whole length. Sequentially consistent with the
// pass's check, so a call that starts after the pass saw none in flight sees the
// connection closed.
class CStreamConnection::CCallGuard
{
public:
	explicit CCallGuard(CStreamConnection &connection) : m_connection(connection)
	{
		m_connection.m_nCallsInFlight.fetch_add(1);
	}
	~CCallGuard() { m_connection.m_nCallsInFlight.fetch_sub(1); }
	CCallGuard(const CCallGuard &) = delete;
	CCallGuard &operator=(const CCallGuard &) = delete;

private:
	CStreamConnection &m_connection;
};

// The first connection id of a run comes from the system's random source: an id that
// follows from the start time would help a spoofer guess it.
static uint8 RandomConnectionID()
{
	// A zero may be returned from here; NextConnectionID draws again in that case.
	uint8 ub = 0;
	for (;;)
	{
		const ssize_t n = getrandom(&ub, sizeof(ub), 0);
		if (n == ssize_t(sizeof(ub)))
			return ub;
		// A signal interrupted the call before it gave a byte, so it is simply tried again.
		if (n < 0 && errno == EINTR)
			continue;
		Warning("No random source for connection ids (errno %d)\n", errno);
		// Falls back to the clock; the remainder 0 to 254 plus 1 stays within the valid ids 1 to
		// 255.
		return uint8(GetStreamTimestamp() % 255 + 1);
	}
}

// Hands out ids in sequence from the random start and skips 0, so 254 is followed by 255 and then
// 1. With 255 values an id comes round again after 255 calls, which is why the match functions
// compare the address as well.
uint8 CStreamConnection::NextConnectionID()
{
	s_NextConnectionIDLock.Lock();
	// 0 stands for "not drawn", so a random 0 can't be the start; about one draw in 256 repeats.
	while (s_nNextConnectionID == 0)
		s_nNextConnectionID = RandomConnectionID();
	const uint8 unID = s_nNextConnectionID;
	s_nNextConnectionID = unID == 255 ? 1 : uint8(unID + 1);
	s_NextConnectionIDLock.Unlock();
	return unID;
}

#ifdef PONTIS_TEST_HOOKS
// Puts back the undrawn state, so the next id starts from a fresh random value rather than from 1.
void CStreamConnection::ResetConnectionIDsForTest()
{
	s_NextConnectionIDLock.Lock();
	s_nNextConnectionID = 0;
	s_NextConnectionIDLock.Unlock();
}
#endif

// Starts disconnected with a local id of its own. The last receive time is set to now, so that
// silence is measured from construction and not from clock value 0.
CStreamConnection::CStreamConnection(CStreamSocket *pSocket)
    : m_nCallsInFlight(0), m_pSocket(pSocket), m_bAcceptingConnections(false), m_bCRCRequired(false),
      m_unLocalConnectionID(NextConnectionID()), m_unRemoteConnectionID(0),
      m_nConnectionState(k_EStreamConnectionDisconnected), m_unRemoteAddress(PackAddress(netadr_t())), m_unLastConnectSent(0),
      m_unLastReceive(GetStreamTimestamp()), m_pConnectionHandler(nullptr), m_bChannelOrderDirty(false),
      m_nLowPriorityStart(0), m_Stats(GetStreamTimestamp())
{
	for (int32 i = 0; i < STREAM_MAX_CHANNELS; ++i)
	{
		m_rgpChannels[i].store(nullptr);
		// RebuildChannelOrder has not run yet; the null in the first slot makes the loops over the
		// order list see no channels.
		m_rgpChannelOrder[i] = nullptr;
	}
}

// Deletes the channels but not the socket, which accepted connections share with their listener.
CStreamConnection::~CStreamConnection()
{
	for (int32 i = 0; i < STREAM_MAX_CHANNELS; ++i)
		delete m_rgpChannels[i].exchange(nullptr);
}

// Makes a connection on a socket of its own. It has no handler yet, and Connect refuses until
// SetConnectionHandler has supplied one.
CStreamConnection *CStreamConnection::Create()
{
	CStreamSocket *pSocket = new CStreamSocket();
	CStreamConnection *pConnection = new CStreamConnection(pSocket);
	pSocket->AddConnection(pConnection);
	return pConnection;
}

CStreamConnection *CStreamConnection::CreateAccepting(const netadr_t &adrLocal, IStreamConnectionHandler *pHandler)
{
	if (!pHandler)
	{
		AssertMsg(false, "An accepting connection needs a handler");
		return nullptr;
	}
	CStreamSocket *pSocket = new CStreamSocket();
	// Binding comes before the connection exists, so on failure the socket is all there is to free
	// and the caller gets null.
	if (!pSocket->BBind(adrLocal))
	{
		delete pSocket;
		return nullptr;
	}
	CStreamConnection *pConnection = new CStreamConnection(pSocket);
	// The accepting flag and the handler are set before AddConnection, because from then on the
	// socket knows the connection and both are needed to answer a Connect.
	pConnection->m_bAcceptingConnections = true;
	pConnection->m_pConnectionHandler.store(pHandler);
	pSocket->AddConnection(pConnection);
	return pConnection;
}

// ---------------------------------------------------------------------------
// Owner's calls
// ---------------------------------------------------------------------------

void CStreamConnection::SetConnectionHandler(IStreamConnectionHandler *pHandler)
{
	m_pConnectionHandler.store(pHandler);
}

netadr_t CStreamConnection::GetRemoteAddress() const
{
	return UnpackAddress(m_unRemoteAddress.load(std::memory_order_acquire));
}

void CStreamConnection::SetRemoteAddress(const netadr_t &adr)
{
	m_unRemoteAddress.store(PackAddress(adr), std::memory_order_release);
}

// Gives 0 after Close, when there is no socket to ask.
uint16 CStreamConnection::GetLocalPort() const
{
	CStreamSocket *pSocket = m_pSocket.load();
	return pSocket ? pSocket->GetLocalPort() : 0;
}

bool CStreamConnection::Connect(const netadr_t &adrHost)
{
	if (IsClosed() || m_bAcceptingConnections || !GetConnectionHandler())
	{
		AssertMsg(false, "Connect needs an open, non-accepting connection with a handler");
		return false;
	}
	CNetworkLock lock;
	// Waiting here for a pass to finish an earlier disconnect could wait for ever (on the
	// thread that runs the passes it always would): the caller disconnects first.
	if (m_nConnectionState.load() != k_EStreamConnectionDisconnected)
	{
		Log("Connect refused: the connection is not disconnected yet\n");
		return false;
	}
	SetRemoteAddress(adrHost);
	// 0 means "none sent" to Update, so its next pass sends a Connect whatever the outcome of the
	// send below.
	m_unLastConnectSent = 0;
	// The Connect asks for CRC protection and carries the trailer itself; the Connected
	// settles the mode.
	m_bCRCRequired.store(true);
	// The address and the CRC mode are in place before the state changes, since Update acts on the
	// state.
	m_nConnectionState.store(k_EStreamConnectionConnecting);
	// A false here reports that this first send failed, but the state stays Connecting, so Update
	// goes on retrying until the inactivity timeout.
	return SendConnect();
}

bool CStreamConnection::SendConnect()
{
	CStreamSocket *pSocket = m_pSocket.load();
	CStreamPacket *pPacket = pSocket ? CStreamPacket::Create() : nullptr;
	if (!pPacket)
		return false;
	// The destination id is 0 because the host's id is not known before its Connected arrives. If
	// this side has id 7 and the host picks 42, the Connect carries 7 to 0 and the answer 42 to 7.
	pPacket->Init(k_EStreamPacketTypeConnect, GetLocalConnectionID(), 0, 0);
	pPacket->SetAddress(GetRemoteAddress());
	uint8 *pCursor = pPacket->GetPayload();
	const uint32 unCheck = STREAM_CONNECT_CHECK_VALUE;
	pPacket->Put(pCursor, &unCheck);
	const EStreamSendResult eResult = pSocket->Send(this, pPacket);
	// Drops the reference that Create gave us; the send result is kept separately.
	pPacket->Release();
	return eResult == k_EStreamSendOK;
}

EStreamSendResult CStreamConnection::Send(CStreamPacket *pPacket, uint8 unChannel)
{
	// The guard comes before the state and socket are read, so Update can't report the connection
	// as finished while this call is using a channel.
	CCallGuard guard(*this);
	if (!IsConnected())
		return k_EStreamSendInvalid;
	CStreamChannel *pChannel = GetChannel(unChannel);
	return pChannel ? pChannel->Send(pPacket) : k_EStreamSendInvalid;
}

EStreamSendResult CStreamConnection::SendUnreliable(CStreamPacket *pPacket, uint8 unChannel)
{
	CCallGuard guard(*this);
	if (!IsConnected())
		return k_EStreamSendInvalid;
	CStreamChannel *pChannel = GetChannel(unChannel);
	return pChannel ? pChannel->SendUnreliable(pPacket) : k_EStreamSendInvalid;
}

// Needs no connected state, only a socket. The packet's address and header are overwritten here,
// so the caller supplies just the payload; both ids are 0 as no connection is involved.
EStreamSendResult CStreamConnection::SendUnconnected(const netadr_t &adrTo, CStreamPacket *pPacket)
{
	CCallGuard guard(*this);
	CStreamSocket *pSocket = m_pSocket.load();
	if (!pSocket || !pPacket)
		return k_EStreamSendInvalid;
	pPacket->SetAddress(adrTo);
	pPacket->Init(k_EStreamPacketTypeUnconnected, 0, 0, STREAM_PROTOCOL_VERSION);
	return pSocket->Send(this, pPacket);
}

void CStreamConnection::SetChannelPriority(uint8 unChannel, int32 nPriority)
{
	CCallGuard guard(*this);
	if (CStreamChannel *pChannel = GetChannel(unChannel))
	{
		pChannel->SetOutgoingPriority(nPriority);
		// Marked after the priority is stored. RebuildChannelOrder clears the mark before it
		// reads, so a change it misses leaves the mark set for the next pass.
		m_bChannelOrderDirty.store(true);
	}
}

void CStreamConnection::SetChannelMaxRecvDelay(uint8 unChannel, int32 nTicks)
{
	CCallGuard guard(*this);
	if (CStreamChannel *pChannel = GetChannel(unChannel))
		pChannel->SetMaxRecvDelay(nTicks);
}

void CStreamConnection::SetQOS(EStreamQOSType eType)
{
	CCallGuard guard(*this);
	if (CStreamSocket *pSocket = m_pSocket.load())
		pSocket->SetQOS(eType, GetRemoteAddress());
}

// Tells a connected peer, then marks the connection for the next Update to finish. The callback
// and the reset are left to CompleteDisconnect, so the handler hears of the end from the pass and
// not from inside this call.
void CStreamConnection::Disconnect()
{
	CStreamSocket *pSocket = m_pSocket.load();
	if (!pSocket)
	{
		Assert(!IsClosed());
		return;
	}
	if (IsConnected())
	{
		// The notice is best effort: if no packet can be had or the send fails, the disconnect
		// goes ahead and the peer is left to its inactivity timeout.
		if (CStreamPacket *pPacket = CStreamPacket::Create())
		{
			pPacket->Init(k_EStreamPacketTypeDisconnected, GetLocalConnectionID(), GetRemoteConnectionID(), 0);
			pPacket->SetAddress(GetRemoteAddress());
			pSocket->Send(this, pPacket);
			pPacket->Release();
		}
	}
	CNetworkLock lock;
	// Checked under the lock that Connect also takes. Without the check, a connection that is
	// already disconnected would go through CompleteDisconnect and report a second end.
	if (m_nConnectionState.load() != k_EStreamConnectionDisconnected)
		m_nConnectionState.store(k_EStreamConnectionDisconnecting);
}

void CStreamConnection::Close()
{
	// Under the network lock, so no pass is inside a callback of the handler we detach.
	CNetworkLock lock;
	if (IsClosed())
		return;
	// Has to run while the socket is still set, since it sends the notice through it. The handler
	// is detached afterwards, so an owner that closes directly gets no OnStreamDisconnected.
	Disconnect();
	m_pSocket.store(nullptr);
	m_pConnectionHandler.store(nullptr);
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

CStreamChannel *CStreamConnection::FindChannel(uint8 unChannel) const
{
	return unChannel <= STREAM_LAST_VALID_CHANNEL_ID ? m_rgpChannels[unChannel].load() : nullptr;
}

// Returns the channel and creates it on first use, along with the lower ones that are missing.
// Null means an invalid id, or a channel that does not exist yet on a closed connection.
CStreamChannel *CStreamConnection::GetChannel(uint8 unChannel)
{
	if (unChannel > STREAM_LAST_VALID_CHANNEL_ID)
	{
		Assert(unChannel <= STREAM_LAST_VALID_CHANNEL_ID);
		return nullptr;
	}
	// Existing channels are found without the lock; they stay in their slots until the destructor.
	if (CStreamChannel *pChannel = m_rgpChannels[unChannel].load())
		return pChannel;
	CStreamSocket *pSocket = m_pSocket.load();
	if (!pSocket)
		return nullptr;
	m_lock.Lock();
	// Fills from 0 upwards so the array has no gaps: first use of channel 3 creates 0, 1, 2 and 3.
	// RebuildChannelOrder stops at the first null and would miss channels beyond a gap.
	for (int32 i = 0; i <= unChannel; ++i)
	{
		// Looked at again under the lock, as another thread may have created the channel since the
		// check above; a second one would leak the first.
		if (!m_rgpChannels[i].load())
			m_rgpChannels[i].store(new CStreamChannel(pSocket, this, uint8(i)));
	}
	// The pass does not update a new channel until the order list has been rebuilt.
	m_bChannelOrderDirty.store(true);
	m_lock.Unlock();
	return m_rgpChannels[unChannel].load();
}

// Goes over the raw slots instead of the order list, so channels that have not been ranked yet are
// covered too. pExcept may be null to spare none.
void CStreamConnection::ReleaseIdleReservations(uint32 unNow, const CStreamChannel *pExcept)
{
	for (int32 i = 0; i < STREAM_MAX_CHANNELS; ++i)
	{
		CStreamChannel *pChannel = m_rgpChannels[i].load();
		if (pChannel && pChannel != pExcept)
			pChannel->ReleaseIdleReservation(unNow);
	}
}

void CStreamConnection::RebuildChannelOrder()
{
	// Sorted on one reading of the priorities: the owner may change them meanwhile, and
	// comparisons that read them afresh contradict each other, which walks the sort off
	// the front of the array.
	struct Ranked_t
	{
		int32 m_nPriority;
		CStreamChannel *m_pChannel;
	};
	Ranked_t rgRanked[STREAM_MAX_CHANNELS];
	m_lock.Lock();
	// Cleared before the priorities are read; clearing it afterwards could wipe out a change made
	// during the sort.
	m_bChannelOrderDirty.store(false);
	int32 nChannels = 0;
	while (nChannels < STREAM_MAX_CHANNELS && m_rgpChannels[nChannels].load())
	{
		CStreamChannel *pChannel = m_rgpChannels[nChannels].load();
		rgRanked[nChannels++] = {pChannel->GetOutgoingPriority(), pChannel};
	}
	// Highest priority first, with equal ones kept in id order: priorities 0, 5, 5 for channels 0,
	// 1, 2 give the order 1, 2, 0.
	std::stable_sort(rgRanked, rgRanked + nChannels,
	                 [](const Ranked_t &a, const Ranked_t &b) { return a.m_nPriority > b.m_nPriority; });
	for (int32 i = 0; i < nChannels; ++i)
		m_rgpChannelOrder[i] = rgRanked[i].m_pChannel;
	// Ends the list for the loops that read it. A full list has no terminator, so those loops also
	// test against STREAM_MAX_CHANNELS.
	if (nChannels < STREAM_MAX_CHANNELS)
		m_rgpChannelOrder[nChannels] = nullptr;
	m_lock.Unlock();
}

// Writes the ids in update order and returns how many, at most nMax; the list reflects the last
// rebuild, not priorities set since.
int32 CStreamConnection::GetChannelOrder(uint8 *pChannels, int32 nMax) const
{
	int32 n = 0;
	while (n < STREAM_MAX_CHANNELS && n < nMax && m_rgpChannelOrder[n])
	{
		pChannels[n] = m_rgpChannelOrder[n]->GetChannelID();
		++n;
	}
	return n;
}

// ---------------------------------------------------------------------------
// Network pass
// ---------------------------------------------------------------------------

bool CStreamConnection::Update(uint32 unPassTime)
{
	switch (m_nConnectionState.load())
	{
	case k_EStreamConnectionConnecting:
		// The unsigned difference holds across the clock's wrap: last sent 0xFFFFFFF0 and now 0x10
		// give 0x20 ticks.
		if (m_unLastConnectSent == 0 || uint32(unPassTime - m_unLastConnectSent) >= CONNECT_ACK_TIMEOUT_TICKS)
		{
			SendConnect();
			m_unLastConnectSent = unPassTime;
		}
		break;
	case k_EStreamConnectionConnected:
	{
		// Rebuilt here, ahead of the loops, so the order stays fixed while this pass walks it.
		if (m_bChannelOrderDirty.load())
			RebuildChannelOrder();
		int32 nChannels = 0;
		while (nChannels < STREAM_MAX_CHANNELS && m_rgpChannelOrder[nChannels])
			m_rgpChannelOrder[nChannels++]->Update(unPassTime);
		if (nChannels > 0)
		{
			// The start is a position in the order list kept between passes, so it is brought back
			// into range before use.
			if (m_nLowPriorityStart >= nChannels)
				m_nLowPriorityStart = 0;
			// The first loop favours high priorities on each pass; this one rotates who goes
			// first. With three channels and a start of 2 the positions run 2, 0, 1, and the next
			// pass starts at 0.
			for (int32 i = 0; i < nChannels; ++i)
				m_rgpChannelOrder[(m_nLowPriorityStart + i) % nChannels]->UpdateLowPriority(unPassTime);
			m_nLowPriorityStart = int8(m_nLowPriorityStart + 1 >= nChannels ? 0 : m_nLowPriorityStart + 1);
		}
		break;
	}
	case k_EStreamConnectionDisconnecting:
		// Reached on the pass after the request, so a timeout found below is reported to the
		// handler by the next Update.
		CompleteDisconnect();
		break;
	default:
		break;
	}

	// Signed: a connection made after this pass's time was taken has a newer last receive,
	// which must not read as a silence of nearly 2^32 ticks.
	const EStreamConnectionState eState = m_nConnectionState.load();
	// The state is read afresh because the work above may have changed it. With a last receive 100
	// ticks newer than the pass time the difference is -100, well below the timeout.
	if (GetStreamTimestampDelta(m_unLastReceive, unPassTime) >= int32(INACTIVITY_TIMEOUT_TICKS) &&
	    (eState == k_EStreamConnectionConnecting || eState == k_EStreamConnectionConnected) && !IsClosed())
	{
		Log("Disconnecting due to inactivity, has the network failed or the remote side crashed?\n");
		Disconnect();
	}
	// A send that began before Close may still use the channels and the socket.
	return !IsClosed() || m_nCallsInFlight.load() > 0;
}

// Finishes a disconnect within the pass. The handler is called first, while the address and ids of
// the ended session can still be read; a Connect from inside that callback is refused, as the
// state is still Disconnecting.
void CStreamConnection::CompleteDisconnect()
{
	if (IStreamConnectionHandler *pHandler = m_pConnectionHandler.load())
		pHandler->OnStreamDisconnected(this);
	netadr_t adrNone;
	adrNone.Clear();
	SetRemoteAddress(adrNone);
	// A new local id makes late packets of the old session fail BLocalMatch if the same peer is
	// connected again.
	m_unLocalConnectionID.store(NextConnectionID());
	m_unRemoteConnectionID.store(0);
	// Stored last, because this is the state that lets Connect start over, and the reset must be
	// complete by then.
	m_nConnectionState.store(k_EStreamConnectionDisconnected);
}

void CStreamConnection::RecordIncomingData(uint32 unTime, int32 cubData)
{
	m_unLastReceive = unTime;
	m_Stats.RecordIncomingData(unTime, cubData);
}

// The packet is addressed to us and comes from our peer's address. This is all that can be checked
// on a Connected, since the peer's id is first learned from it.
bool CStreamConnection::BLocalMatch(const CStreamPacket *pPacket) const
{
	return pPacket->GetDstConnectionID() == GetLocalConnectionID() && pPacket->GetAddress() == GetRemoteAddress();
}

// The packet's source is the peer we know, by id and address. A Connect is checked by this alone,
// as its destination id is 0.
bool CStreamConnection::BRemoteMatch(const CStreamPacket *pPacket) const
{
	return pPacket->GetSrcConnectionID() == GetRemoteConnectionID() && pPacket->GetAddress() == GetRemoteAddress();
}

// Returns true if the packet belongs to this connection, even when it is then dropped, and false
// if it does not match or the connection is closed.
bool CStreamConnection::HandlePacket(CStreamPacket *pPacket, uint32 unPassTime)
{
	if (IsClosed())
		return false;
	char rgchAdr[64];
	const EStreamPacketType eType = pPacket->GetPacketType();
	switch (eType)
	{
	case k_EStreamPacketTypeConnected:
		if (!BLocalMatch(pPacket))
			return false;
		RecordIncomingData(unPassTime, pPacket->GetDataSize());
		HandleConnected(pPacket);
		return true;

	case k_EStreamPacketTypeDisconnected:
		if (!BLocalMatch(pPacket) || !BRemoteMatch(pPacket))
			return false;
		RecordIncomingData(unPassTime, pPacket->GetDataSize());
		// A connected side answers with its own notice through Disconnect; one that is already
		// disconnecting stays quiet, so the two ends don't keep answering each other.
		if (IsConnected())
			Disconnect();
		return true;

	case k_EStreamPacketTypeConnect:
	{
		// A listener leaves Connects to HandleUnmatchedConnect, which makes a separate connection
		// for the peer.
		if (m_bAcceptingConnections || pPacket->GetProtocolVersion() != STREAM_PROTOCOL_VERSION)
			return false;
		// A side that is connecting itself waits for Connected: a Connect from the host's
		// address with any id would otherwise take the handshake over. Otherwise only the
		// known peer repeating its Connect is answered.
		if (m_nConnectionState.load() == k_EStreamConnectionConnecting || !BRemoteMatch(pPacket))
			return false;
		RecordIncomingData(unPassTime, pPacket->GetDataSize());
		bool bCRC = false;
		// A malformed repeat is dropped but still claimed, so it is not reported as unmatched.
		if (!BCheckConnect(pPacket, &bCRC))
			return true;
		// A live connection keeps the mode it was set up with: packets queued under it
		// are resent under it, and a stray Connect must not turn the checks off.
		if (IsConnected())
			bCRC = IsPacketCRCRequired();
		AnswerConnect(pPacket, bCRC, false);
		return true;
	}

	default:
		break;
	}

	if (!BLocalMatch(pPacket) || !BRemoteMatch(pPacket))
		return false;
	// The mode is checked before the packet counts as received: dropped packets here and below
	// don't hold off the inactivity timeout.
	if (IsPacketCRCRequired() && !pPacket->GetCRCFlag())
	{
		Log("Unexpected no-CRC message received from %s, dropping\n", AdrText(pPacket, rgchAdr));
		return true;
	}
	if (eType >= k_EStreamPacketTypeMax)
	{
		Log("Unknown packet type %d received from %s, dropping\n", int(eType), AdrText(pPacket, rgchAdr));
		return true;
	}
	// Filtered here because GetChannel asserts on a bad id, and what a peer sends must not set off
	// an assert.
	if (pPacket->GetChannelID() > STREAM_LAST_VALID_CHANNEL_ID)
	{
		Log("Invalid channel number %d received from %s, dropping\n", int(pPacket->GetChannelID()),
		    AdrText(pPacket, rgchAdr));
		return true;
	}
	RecordIncomingData(unPassTime, pPacket->GetDataSize());
	if (CStreamChannel *pChannel = GetChannel(pPacket->GetChannelID()))
		pChannel->HandlePacket(pPacket, unPassTime);
	return true;
}

void CStreamConnection::HandleUnconnectedPacket(CStreamPacket *pPacket)
{
	if (IStreamConnectionHandler *pHandler = m_pConnectionHandler.load())
		pHandler->OnStreamUnconnectedPacket(this, pPacket);
}

void CStreamConnection::DeliverPacket(CStreamPacket *pPacket)
{
	if (IStreamConnectionHandler *pHandler = m_pConnectionHandler.load())
		pHandler->OnStreamPacket(this, pPacket);
}

void CStreamConnection::HandleConnected(CStreamPacket *pPacket)
{
	// A repeated Connected finds the state already changed and is ignored, so OnStreamConnected is
	// called once per handshake.
	if (m_nConnectionState.load() != k_EStreamConnectionConnecting)
		return;
	// The payload is the send time of our Connect, echoed as four bytes.
	if (pPacket->GetPayloadSize() != 4)
	{
		char rgchAdr[64];
		Log("Bad size for Connected received from %s, dropping\n", AdrText(pPacket, rgchAdr));
		return;
	}
	m_bCRCRequired.store(pPacket->GetCRCFlag());
	m_unRemoteConnectionID.store(pPacket->GetSrcConnectionID());
	// The mode and the peer's id are stored first, because a sender that sees Connected uses them
	// at once.
	m_nConnectionState.store(k_EStreamConnectionConnected);
	// A Connect sent at 1000 and answered by a packet stamped 5000 that arrives at 1040 passes
	// 1000, 5000 and 1040: the first and last are on our clock and lie a round trip of 40 ticks
	// apart. This runs before the callback so the handler finds the sample already taken.
	ProcessTimestamp(CStreamPacket::ReadU32(pPacket->GetPayload()), pPacket->GetSendTimestamp(),
	                 pPacket->GetRecvTimestamp());
	if (IStreamConnectionHandler *pHandler = m_pConnectionHandler.load())
		pHandler->OnStreamConnected(this);
}

// Decides whether a Connect is acceptable and which mode it asks for. No payload is accepted
// without CRCs, 1 to 3 bytes are dropped, and from 4 bytes on the first four must hold the check
// value, which turns CRCs on.
bool CStreamConnection::BCheckConnect(const CStreamPacket *pPacket, bool *pbCRC)
{
	*pbCRC = false;
	const int32 cubPayload = pPacket->GetPayloadSize();
	if (cubPayload == 0)
		return true;
	char rgchAdr[64];
	if (cubPayload < 4)
	{
		Log("Bad size for Connect received from %s, dropping\n", AdrText(pPacket, rgchAdr));
		return false;
	}
	if (CStreamPacket::ReadU32(pPacket->GetPayload()) != STREAM_CONNECT_CHECK_VALUE)
	{
		Log("Bad CRC for Connect received from %s, dropping\n", AdrText(pPacket, rgchAdr));
		return false;
	}
	*pbCRC = true;
	return true;
}

// Takes the sender as the peer, becomes connected and sends Connected. It serves both a new
// connection and a repeated Connect whose answer may have been lost.
void CStreamConnection::AnswerConnect(CStreamPacket *pPacket, bool bCRC, bool bFirst)
{
	m_bCRCRequired.store(bCRC);
	SetRemoteAddress(pPacket->GetAddress());
	m_unRemoteConnectionID.store(pPacket->GetSrcConnectionID());
	m_nConnectionState.store(k_EStreamConnectionConnected);
	// Both times are copied out now, because the packet is rebuilt as the answer further down.
	const uint32 unConnectSent = pPacket->GetSendTimestamp();
	const uint32 unRecvTime = pPacket->GetRecvTimestamp();
	// The answer's sample has no round trip, so it always counts as one of the least
	// delayed: only the first Connect may set the clock offset. A repeated one (anyone's,
	// any number of times) leaves the offset and the echo state as they are.
	if (bFirst)
		ProcessTimestamp(unRecvTime, unConnectSent, unRecvTime);

	// The Connect's own packet carries the answer; with CRCs it gets the trailer and so
	// the flag that tells the connector the mode.
	pPacket->ResetData();
	// The source id was stored above, so the answer can be addressed to it although this
	// overwrites the header.
	pPacket->Init(k_EStreamPacketTypeConnected, GetLocalConnectionID(), GetRemoteConnectionID(), 0);
	uint8 *pCursor = pPacket->GetPayload();
	pPacket->Put(pCursor, &unConnectSent);
	if (CStreamSocket *pSocket = m_pSocket.load())
		pSocket->Send(this, pPacket);
}

// Turns a Connect that matched no connection into a new one. Content, permission and the
// connection limit are checked first, so a refused peer costs no allocation and gets no answer.
void CStreamConnection::HandleUnmatchedConnect(CStreamPacket *pPacket, uint32 unPassTime)
{
	CStreamSocket *pSocket = m_pSocket.load();
	IStreamConnectionHandler *pHandler = m_pConnectionHandler.load();
	if (!m_bAcceptingConnections || !pSocket || !pHandler)
		return;
	bool bCRC = false;
	if (!BCheckConnect(pPacket, &bCRC))
		return;
	char rgchAdr[64];
	if (!pHandler->BStreamAllowConnection(pPacket->GetAddress()))
	{
		Log("Connection from %s not allowed, dropping\n", AdrText(pPacket, rgchAdr));
		return;
	}
	if (pSocket->GetConnectionCount() >= k_nMaxConnectionsPerSocket)
	{
		Log("Too many connections, dropping Connect from %s\n", AdrText(pPacket, rgchAdr));
		return;
	}
	// Shares the listener's socket and handler but not its accepting flag, so repeated Connects
	// from this peer are answered by the new connection itself.
	CStreamConnection *pConnection = new CStreamConnection(pSocket);
	pConnection->m_pConnectionHandler.store(pHandler);
	pSocket->AddConnection(pConnection);
	pConnection->RecordIncomingData(unPassTime, pPacket->GetDataSize());
	pConnection->AnswerConnect(pPacket, bCRC, true);
	// Called once the answer has been handed to the socket, so the handler receives a connection
	// that is already connected; OnStreamConnected is not called for this side.
	pHandler->OnStreamAcceptedConnection(pConnection);
}
