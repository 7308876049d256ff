#pragma once
// The transport's contact with the operating system: one non-blocking UDP socket per
// connection set, and the process-wide socket manager whose network pass waits on every
// socket with epoll, reads and checks what arrived, dispatches it to the connections and
// updates them. The manager's mutex is the network lock.
//
// Lock order: the network lock, then a connection's or channel side's lock, then a
// bitrate statistic's lock; never the reverse.
#include "foundation/basetypes.h"
#include "foundation/netadr.h"
#include "foundation/threadtools.h"
#include "foundation/utlvector.h"
#include "streaming/common/streampacket.h"

#include <atomic>

// Send results, also used by the channels and the connection.
enum EStreamSendResult : int32
{
	k_EStreamSendOK = 0,
	k_EStreamSendBusy = 1,     // shaper or full socket buffer: try again in a later pass
	k_EStreamSendTooLarge = 2, // EMSGSIZE (or, in the channels, a message beyond the largest)
	k_EStreamSendInvalid = 3,  // EBADF, or not connected
	k_EStreamSendError = 4,
};

enum EStreamQOSType : int32
{
	k_EStreamQOSTypeNone = 0,
	k_EStreamQOSType1 = 1,
	k_EStreamQOSType2 = 2,
	k_EStreamQOSType3 = 3,
	k_EStreamQOSType4 = 4,
	k_EStreamQOSTypeMax = 5,
};

// What a socket needs of the connections that use it. The connection implements it; every
// call except RecordOutgoingData comes from inside the network pass with the network lock
// held.
class IStreamSocketConnection
{
public:
	// A socket destroys a connection whose Update returned false, and at reset or exit any
	// connection still registered.
	virtual ~IStreamSocketConnection() {}
	// A datagram that passed the socket's checks (header present, CRC right when flagged,
	// ACK payload at least 4 bytes). True when this connection took it (also when it
	// dropped it with its own log line); false leaves it to the other connections.
	virtual bool HandlePacket(CStreamPacket *pPacket, uint32 unPassTime) = 0;
	// An Unconnected datagram of protocol version 0; goes to the socket's first connection.
	virtual void HandleUnconnectedPacket(CStreamPacket *pPacket) = 0;
	// A version-0 Connect that no connection took; goes to the socket's first connection,
	// which may accept the peer. Connections that never accept ignore it.
	virtual void HandleUnmatchedConnect(CStreamPacket *, uint32) {}
	// Once per pass, after the shaper; false when the connection is closed.
	virtual bool Update(uint32 unPassTime) = 0;
	// Every packet sent as this connection gets the CRC-32C trailer.
	virtual bool IsPacketCRCRequired() const = 0;
	// Any thread: a datagram of cubData bytes left for this connection at unTime.
	virtual void RecordOutgoingData(uint32 unTime, int32 cubData) = 0;
	// Any thread: the connection's MTU (the shaper lets one of the largest per pass).
	virtual int32 GetMTU() const { return CStreamPacket::GetMTU(); }
};

// Holds reliable data back to at most one MTU per pass and 625000 bytes per second.
class CTrafficShaper
{
public:
	static constexpr int32 k_nBytesPerSecond = 625000;

	CTrafficShaper();
	// Only reliable data is held back.
	static bool BIsShaped(const CStreamPacket *pPacket);
	// Refills for the time since the last update (the pass time, or the clock).
	void Update(uint32 unNow);
	void Update();
	bool BCanSendPacket(const CStreamPacket *pPacket) const;
	void SentPacket(const CStreamPacket *pPacket);
	int32 GetReliableBudget() const { return m_nReliableBudget.GetRaw(); }
	// The cap of the budget: the largest MTU of the socket's connections (the process-wide
	// one at first).
	void SetMTU(int32 nMTU) { m_nMTU.store(nMTU, std::memory_order_relaxed); }
	int32 GetMTU() const { return m_nMTU.load(std::memory_order_relaxed); }

private:
	KorvaThreadTools::CInterlockedIntT<int> m_nReliableBudget;
	uint32 m_unLastUpdate; // network pass only
	std::atomic<int32> m_nMTU;
};

// Marks a socket's traffic with a TOS byte and a socket priority.
class CQOS
{
public:
	static const uint8 s_arrDSCPValues[k_EStreamQOSTypeMax];
	static const int32 s_arrPriorityValues[k_EStreamQOSTypeMax];

	bool BInit() { return true; }
	void Quit() {}
	// The peer address is not needed on this platform.
	bool SetQOS(int hSocket, EStreamQOSType eType, const netadr_t &adrPeer);
};

class CStreamSocket
{
public:
	// A datagram larger than the packet buffer is cut by the receive call.
	static constexpr int32 k_cubSocketBuffer = 262144;

	CStreamSocket();
	virtual ~CStreamSocket();
	CStreamSocket(const CStreamSocket &) = delete;
	CStreamSocket &operator=(const CStreamSocket &) = delete;

	// Under the network lock; the first connection registers the socket with the manager.
	void AddConnection(IStreamSocketConnection *pConnection);
	// Binds to a chosen local address and port (port 0: the kernel picks one). Only before
	// the first send; false with a log line when the address is taken or invalid.
	bool BBind(const netadr_t &adrLocal);
	// Any thread. With a null connection no trailer and no statistics.
	EStreamSendResult Send(IStreamSocketConnection *pConnection, CStreamPacket *pPacket);
	// Any thread. The packets in order, under Send's rules for each, up to
	// k_nMaxDatagramsPerBatch per system call; stops at the first not sent and returns its
	// result (OK when all went). *pnSent: how many from the start were sent.
	EStreamSendResult SendBatch(IStreamSocketConnection *pConnection, CStreamPacket *const *ppPackets, int32 nPackets,
	                            int32 *pnSent);
	// The kernel refused a datagram for lack of buffer space: busy until the socket is
	// writable again.
	void NoteSendWouldBlock();
	// Network pass: read up to k_nMaxDatagramsPerPass waiting datagrams, each stamped
	// with the clock read after the system call that read it.
	void Ready(uint32 unPassTime);
	// Network pass: shaper and connections; false when no connection remains.
	bool Update(uint32 unPassTime);
	void SetQOS(EStreamQOSType eType, const netadr_t &adrPeer);

	int GetSocket() const { return m_hSocket; }
	int GetSocketDup() const { return m_hSocketDup; }
	bool WasBusy() const { return m_bWasBusy.load(); }
	void ClearBusy() { m_bWasBusy.store(false); }
	bool BWaitingForShaper() const { return m_bWaitingForShaper.load(std::memory_order_relaxed); }
	EStreamQOSType GetQOSType() const { return m_eQOSType; }
	int32 GetConnectionCount() const { return m_vecConnections.Count(); }
	const CTrafficShaper &GetShaper() const { return m_Shaper; }
	// The port the kernel gave the socket (0 before the first send).
	uint16 GetLocalPort() const;

	// Bound on the datagrams one pass reads from one socket, so a flood cannot hold the
	// pass; what is left stays readable and is read by the next pass.
	static constexpr int32 k_nMaxDatagramsPerPass = 256;
	// Datagrams one receive call reads at most, and at first in a pass.
	static constexpr int32 k_nMaxDatagramsPerBatch = 64;
	static constexpr int32 k_nFirstBatch = 8;

private:
	friend class CStreamSocketManager;

	// Stamps the packet with unNow and adds the trailer the connection asks for; the bytes
	// to send, or -1 when the trailer does not fit.
	static int32 PrepareDatagram(IStreamSocketConnection *pConnection, CStreamPacket *pPacket, uint32 unNow);
	void NoteSent(IStreamSocketConnection *pConnection, const CStreamPacket *pPacket);
	EStreamSendResult SendFailed(const CStreamPacket *pPacket, int32 cubSend, int nErr);
	// Checks a datagram of nBytes just read into pPacket; true when it may be dispatched.
	bool BCheckDatagram(CStreamPacket *pPacket, int32 nBytes, uint32 unRecvTime);
	void HandleMessage(CStreamPacket *pPacket, uint32 unPassTime);

	int m_hSocket;
	int m_hSocketDup;
	CUtlVector<IStreamSocketConnection *> m_vecConnections;
	EStreamQOSType m_eQOSType;
	std::atomic<bool> m_bWasBusy;
	std::atomic<bool> m_bWaitingForShaper;
	std::atomic<bool> m_bRegistered;       // with the manager's epoll set
	std::atomic<bool> m_bWatchingWritable; // the duplicate is in the epoll set
	bool m_bReadable;                      // network pass: the wait reported data
	CTrafficShaper m_Shaper;
};

class CStreamSocketManager : public KorvaThreadTools::CThread
{
public:
	static constexpr uint32 DATA_TIMEOUT = 2; // ms
	static constexpr uint64 k_unWakeBySet = uint64(1) << 32;

	CStreamSocketManager();
	~CStreamSocketManager() override;

	void AddSocket(CStreamSocket *pSocket);
	// Any thread: reports the busy socket's next writability to a pass, once.
	void WatchWritable(CStreamSocket *pSocket);
	// One network pass; false when no usable socket exists.
	bool CheckSockets();
	void SetThreadedNetworkProcessing(bool bThreaded);
	bool BThreadedNetworkProcessing() const { return m_bThreaded.load(); }
	bool BThreadRunning() const { return m_bThreadRunning.load(); }

	// Any thread: the next pass waits for data no longer than until unTime (stream clock),
	// for a caller that pumps the network and has work of its own due then. The earliest of
	// several calls counts; the next pass uses it up.
	void WakeBy(uint32 unTime);
	// How long a pass waits for data, in nanoseconds: none while a socket waits for the
	// shaper, DATA_TIMEOUT otherwise, cut short by a WakeBy time (unWakeBy: bit 32 set
	// when there is one).
	static int64 WaitNanoseconds(bool bShaperWaiting, uint64 unWakeBy, uint32 unNow);

	void Lock() { m_NetworkLock.Lock(); }
	void Unlock() { m_NetworkLock.Unlock(); }
	CQOS &GetQOS() { return m_QOS; }
	int32 GetSocketCount();

#ifdef PONTIS_TEST_HOOKS
	// Back to the start: stops the thread, destroys every socket (with its connections),
	// threaded processing on, MTU 1024.
	void ResetForTest();
	uint64 PeekWakeByForTest() const { return m_unWakeBy.load(); }
#endif

protected:
	int Run() override;

private:
	void DestroySocket(CStreamSocket *pSocket);
	void DestroyAllSockets();
	void StopThread();

	KorvaThreadTools::CThreadMutex m_NetworkLock;
	CUtlVector<CStreamSocket *> m_vecSockets;
	std::atomic<uint64> m_unWakeBy; // bit 32: set; low 32 bits: the time
	CQOS m_QOS;
	int m_hEpoll;
	std::atomic<bool> m_bThreaded;
	std::atomic<bool> m_bStopRequested;
	std::atomic<bool> m_bThreadRunning;
};

// The one manager, built at program start.
CStreamSocketManager &StreamSocketManager();

void StreamSetThreadedNetworkProcessing(bool bThreaded);
bool StreamProcessNetwork();
// See CStreamSocketManager::WakeBy.
void StreamWakeNetworkBy(uint32 unTime);
void StreamLockNetworkProcessing();
void StreamUnlockNetworkProcessing();

// Holds the network lock for its scope: no network pass runs meanwhile.
class CNetworkLockGuard
{
public:
	CNetworkLockGuard() { StreamLockNetworkProcessing(); }
	~CNetworkLockGuard() { StreamUnlockNetworkProcessing(); }
	CNetworkLockGuard(const CNetworkLockGuard &) = delete;
	CNetworkLockGuard &operator=(const CNetworkLockGuard &) = delete;
};

// The text of the current errno, written into the buffer.
const char *GetSocketError(char *pchBuffer, uint32 cubBuffer);

#ifdef PONTIS_TEST_HOOKS
// Brings the process-wide transport state back to its start between tests.
void StreamResetTransportForTest();
#endif
