#pragma once
// One conversation with one peer over the stream transport: a two-packet handshake that
// also settles whether every packet carries the CRC-32C trailer, a one-byte connection id
// per side, up to 32 channels run once per network pass in priority order, a timeout for a
// silent peer and an orderly close. The owner hears of it through IStreamConnectionHandler;
// every callback runs inside a network pass with the network lock held.
//
// Lock order: the network lock, then the connection's lock (channel table and order) or a
// channel side's lock, then a bitrate statistic's lock. The connection's lock is never
// held while another lock is taken.
#include "foundation/basetypes.h"
#include "foundation/netadr.h"
#include "foundation/threadtools.h"
#include "streaming/common/packetwindow.h"
#include "streaming/common/streampacket.h"
#include "streaming/common/streamprotocol.h"
#include "streaming/common/streamsocket.h"
#include "streaming/common/streamstats.h"

#include <atomic>

class CStreamChannel;
class CStreamConnection;

// Stream-clock ticks.
constexpr uint32 CONNECT_ACK_TIMEOUT_TICKS = 100u * TIMESTAMP_ONE_SECOND / 1000u; // 100 ms
constexpr uint32 INACTIVITY_TIMEOUT_TICKS = 15u * TIMESTAMP_ONE_SECOND;           // 15 s

constexpr int32 STREAM_MAX_CHANNELS = STREAM_LAST_VALID_CHANNEL_ID + 1;

enum EStreamConnectionState : int32
{
	k_EStreamConnectionConnecting = 0,
	k_EStreamConnectionConnected = 1,
	k_EStreamConnectionDisconnecting = 2,
	k_EStreamConnectionDisconnected = 3,
};

// What the owner of a connection implements. The packet handed to OnStreamUnconnectedPacket
// and OnStreamPacket belongs to the transport: take a reference to keep it beyond the call.
class IStreamConnectionHandler
{
public:
	virtual ~IStreamConnectionHandler() {}
	// Accepting connections: may a Connect from this address open a new connection?
	virtual bool BStreamAllowConnection(const netadr_t &adrRemote);
	// Accepting connections: a new connection, connected and answered. The handler owns it
	// (it closes it when done); its handler starts as the accepting connection's.
	virtual void OnStreamAcceptedConnection(CStreamConnection *pConnection);
	virtual void OnStreamUnconnectedPacket(CStreamConnection *pConnection, CStreamPacket *pPacket);
	virtual void OnStreamConnected(CStreamConnection *pConnection);
	virtual void OnStreamPacket(CStreamConnection *pConnection, CStreamPacket *pPacket) = 0;
	virtual void OnStreamDisconnected(CStreamConnection *pConnection);
};

class CStreamConnection : public IStreamSocketConnection
{
public:
	// A new connection on a socket of its own, registered with the socket manager;
	// disconnected.
	static CStreamConnection *Create();
	// A connection on a socket of its own bound to adrLocal (port 0: the kernel picks one,
	// see GetLocalPort) that answers Connects from new peers: each allowed Connect makes a
	// new connection on the same socket, answers it and hands it to the handler's
	// OnStreamAcceptedConnection. Null when the socket cannot be bound.
	static CStreamConnection *CreateAccepting(const netadr_t &adrLocal, IStreamConnectionHandler *pHandler);
	// Live connections one accepting socket carries at most; further Connects are dropped.
	static constexpr int32 k_nMaxConnectionsPerSocket = 64;

	void SetConnectionHandler(IStreamConnectionHandler *pHandler);
	// Starts the handshake; true when the first Connect left. False (with a log line) on a
	// closed or accepting connection, without a handler, or when not disconnected.
	bool Connect(const netadr_t &adrHost);

	// 3 when not connected; otherwise the channel's send (see CStreamChannel).
	EStreamSendResult Send(CStreamPacket *pPacket, uint8 unChannel);
	EStreamSendResult SendUnreliable(CStreamPacket *pPacket, uint8 unChannel);
	EStreamSendResult SendUnconnected(const netadr_t &adrTo, CStreamPacket *pPacket);

	void SetChannelPriority(uint8 unChannel, int32 nPriority);
	void SetChannelMaxRecvDelay(uint8 unChannel, int32 nTicks);
	void SetQOS(EStreamQOSType eType);
	// This connection's MTU, clamped like the process-wide one it starts with; messages
	// are cut to it from the next send on (any thread).
	void SetMTU(int32 nMTU) { m_nMTU.store(CStreamPacket::ClampMTU(nMTU), std::memory_order_relaxed); }
	int32 GetMTU() const override { return m_nMTU.load(std::memory_order_relaxed); }
	int32 GetMaxPayload() const { return CStreamPacket::GetMaxPayload(GetMTU()); }
	int64 GetMaxPayloadTotal() const { return CStreamPacket::GetMaxPayloadTotal(GetMTU()); }

	void Disconnect();
	// The object is destroyed by a later network pass, not by the caller, and not while a
	// send that began before Close is still running on another thread; no call may begin
	// after Close.
	void Close();

	bool IsConnected() const { return m_nConnectionState.load() == k_EStreamConnectionConnected; }
	bool IsClosed() const { return m_pSocket.load() == nullptr; }
	EStreamConnectionState GetConnectionState() const { return m_nConnectionState.load(); }
	uint8 GetLocalConnectionID() const { return m_unLocalConnectionID.load(); }
	uint8 GetRemoteConnectionID() const { return m_unRemoteConnectionID.load(); }
	netadr_t GetRemoteAddress() const;
	bool IsPacketCRCRequired() const override { return m_bCRCRequired.load(); }
	IStreamConnectionHandler *GetConnectionHandler() const { return m_pConnectionHandler.load(); }
	bool GetAcceptingConnections() const { return m_bAcceptingConnections; }
	// The port of the connection's socket (0 before its first send unless bound).
	uint16 GetLocalPort() const;

	// Statistics.
	float GetRTT() const { return m_Stats.GetRTT(); }
	uint32 GetPacketRTT() const { return m_Stats.GetPacketRTT(); }
	int32 GetRemoteTimestampOffset() const { return m_Stats.GetRemoteTimestampOffset(); }
	uint32 GetRemoteTimestamp(uint32 unLocalTime) const { return m_Stats.GetRemoteTimestamp(unLocalTime); }
	uint32 GetLocalTimestamp(uint32 unRemoteTime) const { return m_Stats.GetLocalTimestamp(unRemoteTime); }
	float GetOutgoingBitrate() const { return m_Stats.GetOutgoingBitrate(); }
	float GetIncomingBitrate() const { return m_Stats.GetIncomingBitrate(); }
	float GetPacketLossPercentage() const { return m_Stats.GetPacketLossPercentage(); }
	const CStreamConnectionStats &GetStats() const { return m_Stats; }

	// Used by the socket and the channels.
	bool Update(uint32 unPassTime) override;
	bool HandlePacket(CStreamPacket *pPacket, uint32 unPassTime) override;
	void HandleUnconnectedPacket(CStreamPacket *pPacket) override;
	void HandleUnmatchedConnect(CStreamPacket *pPacket, uint32 unPassTime) override;
	void RecordOutgoingData(uint32 unTime, int32 cubData) override { m_Stats.RecordOutgoingData(unTime, cubData); }
	// Null for a channel above 31 (a failed check); creates it and all lower ones.
	CStreamChannel *GetChannel(uint8 unChannel);
	// The channel if it exists already (any thread), else null.
	CStreamChannel *FindChannel(uint8 unChannel) const;
	void RecordIncomingData(uint32 unTime, int32 cubData);
	// Room of the incoming windows of all channels together (network pass), in packets:
	// a largest message on one channel and as much again on the others. Half of it is
	// split into equal shares, one for each window (both sides of 32 channels), that no
	// other window can take; the other half is open to any window. A window is charged
	// what it holds (unreliable: its gaps are skipped by deadline) or, on the reliable
	// side, every id up to its farthest packet or to the end of the messages it reserved
	// room for, so that it can always fill its gaps in; beyond its share a reliable window
	// takes only packets of messages whose whole room it reserved (see CStreamChannel).
	// A window may go beyond its share only while the room left covers every other
	// window's unused share: a backlog that never drains cannot starve the others.
	static constexpr int32 k_nIncomingPacketBudget = 2 * CStreamPacketWindow::kMaxWindowSize;
	static constexpr int32 k_nIncomingWindows = 2 * STREAM_MAX_CHANNELS;
	int32 GetIncomingPacketsHeld() const { return m_nIncomingPacketsHeld; }
	int32 GetIncomingPacketBudget() const { return m_nIncomingPacketBudget; }
	int32 GetIncomingWindowShare() const { return m_nIncomingWindowShare; }
	// Whether a window whose charge is nChargeBefore may grow to nChargeAfter.
	bool BIncomingRoom(int32 nChargeBefore, int32 nChargeAfter) const
	{
		return k_nIncomingWindows * m_nIncomingWindowShare + m_nIncomingBeyondShares - BeyondShare(nChargeBefore) +
		           BeyondShare(nChargeAfter) <=
		       m_nIncomingPacketBudget;
	}
	// Gives up the reliable incoming windows' idle reserved room, but pExcept's.
	void ReleaseIdleReservations(uint32 unNow, const CStreamChannel *pExcept);
	// A window's packets and charge changed.
	void NoteIncomingChange(int32 nPackets, int32 nChargeBefore, int32 nChargeAfter)
	{
		m_nIncomingPacketsHeld += nPackets;
		m_nIncomingBeyondShares += BeyondShare(nChargeAfter) - BeyondShare(nChargeBefore);
	}
#ifdef PONTIS_TEST_HOOKS
	// Before any packet arrives.
	void SetIncomingPacketBudgetForTest(int32 nPackets)
	{
		m_nIncomingPacketBudget = nPackets;
		m_nIncomingWindowShare = ShareOfBudget(nPackets);
	}
	// The next connection id is drawn afresh, as at program start.
	static void ResetConnectionIDsForTest();
#endif
	void RecordPacketStats(uint32 unTime, int32 nCount, bool bLost) { m_Stats.RecordPacketStats(unTime, nCount, bLost); }
	void ProcessTimestamp(uint32 unEcho, uint32 unRemoteSendTime, uint32 unLocalRecvTime)
	{
		m_Stats.ProcessTimestamp(unEcho, unRemoteSendTime, unLocalRecvTime);
	}
	// A channel hands a delivered message to the handler.
	void DeliverPacket(CStreamPacket *pPacket);
	CStreamSocket *GetSocket() const { return m_pSocket.load(); }

	// The channels in the order of the last pass, highest priority first (network pass).
	int32 GetChannelOrder(uint8 *pChannels, int32 nMax) const;

	// Only the socket destroys a connection (after Close, or at reset and exit).
	~CStreamConnection() override;

private:
	explicit CStreamConnection(CStreamSocket *pSocket);
	static uint8 NextConnectionID();

	bool SendConnect();
	// Local, remote and full match of a received packet.
	bool BLocalMatch(const CStreamPacket *pPacket) const;
	bool BRemoteMatch(const CStreamPacket *pPacket) const;
	// Checks a Connect's payload; sets *pbCRC. False (logged) for a bad one.
	static bool BCheckConnect(const CStreamPacket *pPacket, bool *pbCRC);
	void HandleConnected(CStreamPacket *pPacket);
	// Answering step, with a payload already checked; bFirst for the Connect that opens
	// the connection, which alone feeds the clock statistics.
	void AnswerConnect(CStreamPacket *pPacket, bool bCRC, bool bFirst);
	void CompleteDisconnect();
	void RebuildChannelOrder();
	void SetRemoteAddress(const netadr_t &adr);
	static constexpr int32 ShareOfBudget(int32 nBudget) { return nBudget / (2 * k_nIncomingWindows); }
	int32 BeyondShare(int32 nCharge) const
	{
		return nCharge > m_nIncomingWindowShare ? nCharge - m_nIncomingWindowShare : 0;
	}

	// Counts the owner's calls that use the socket or channels (sends, possibly on other
	// threads); a closed connection is destroyed only once none is inside.
	class CCallGuard;
	std::atomic<int32> m_nCallsInFlight;
	std::atomic<CStreamSocket *> m_pSocket;
	bool m_bAcceptingConnections;
	std::atomic<bool> m_bCRCRequired;
	std::atomic<uint8> m_unLocalConnectionID;
	std::atomic<uint8> m_unRemoteConnectionID;
	std::atomic<EStreamConnectionState> m_nConnectionState;
	// The remote address packed in one word (ip, port, kind): senders read it on their
	// threads for every message, so without a lock.
	std::atomic<uint64> m_unRemoteAddress;
	uint32 m_unLastConnectSent;
	uint32 m_unLastReceive;
	KorvaThreadTools::CThreadMutex m_lock;
	std::atomic<CStreamChannel *> m_rgpChannels[STREAM_MAX_CHANNELS];
	std::atomic<IStreamConnectionHandler *> m_pConnectionHandler;
	std::atomic<bool> m_bChannelOrderDirty;
	int8 m_nLowPriorityStart;
	CStreamChannel *m_rgpChannelOrder[STREAM_MAX_CHANNELS];
	CStreamConnectionStats m_Stats;
	// Network pass.
	int32 m_nIncomingPacketsHeld = 0;
	int32 m_nIncomingBeyondShares = 0; // the windows' charges beyond their shares, summed
	int32 m_nIncomingPacketBudget = k_nIncomingPacketBudget;
	int32 m_nIncomingWindowShare = ShareOfBudget(k_nIncomingPacketBudget);
	std::atomic<int32> m_nMTU{CStreamPacket::GetMTU()};
};
