#include "streaming/common/streamsocket.h"

#include "foundation/checksum_crc.h"
#include "foundation/dbg.h"
#include "streaming/common/streamclock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

using KorvaThreadTools::CThreadMutex;

const char *GetSocketError(char *pchBuffer, uint32 cubBuffer)
{
	if (!pchBuffer || cubBuffer == 0)
		return "";
	pchBuffer[0] = '\0';
	// The GNU form may return a static text in place of filling the buffer.
	const char *pszText = strerror_r(errno, pchBuffer, cubBuffer);
	if (pszText != pchBuffer)
	{
		strncpy(pchBuffer, pszText, cubBuffer - 1);
		pchBuffer[cubBuffer - 1] = '\0';
	}
	return pchBuffer;
}

// ---------------------------------------------------------------------------
// Traffic shaper
// ---------------------------------------------------------------------------

CTrafficShaper::CTrafficShaper()
    : m_nReliableBudget(0), m_unLastUpdate(GetStreamTimestamp()), m_nMTU(CStreamPacket::GetMTU())
{
}

bool CTrafficShaper::BIsShaped(const CStreamPacket *pPacket)
{
	const EStreamPacketType eType = pPacket->GetPacketType();
	return eType == k_EStreamPacketTypeReliableMessage || eType == k_EStreamPacketTypeReliableMessageFragment;
}

void CTrafficShaper::Update()
{
	Update(GetStreamTimestamp());
}

void CTrafficShaper::Update(uint32 unNow)
{
	const float flElapsedMS = GetStreamTimestampDeltaMS(m_unLastUpdate, unNow);
	m_unLastUpdate = unNow;
	float flRefill = float(k_nBytesPerSecond) * flElapsedMS / 1000.0f;
	// A long gap between passes must not overflow the conversion; the cap below wins anyway.
	if (flRefill > 1.0e9f)
		flRefill = 1.0e9f;
	else if (flRefill < 0.0f)
		flRefill = 0.0f;
	const int32 nRefill = int32(flRefill);
	const int32 nMTU = GetMTU();
	// Senders on other threads take from the budget at the same time: swap only if unchanged.
	for (;;)
	{
		const int nOld = m_nReliableBudget.GetRaw();
		const int64 nNew = int64(nOld) + nRefill;
		if (m_nReliableBudget.AssignIf(nOld, int(nNew < nMTU ? nNew : nMTU)))
			break;
	}
}

bool CTrafficShaper::BCanSendPacket(const CStreamPacket *pPacket) const
{
	if (!BIsShaped(pPacket))
		return true;
	// A full budget lets one packet of any size through: one queued while the MTU was
	// larger would otherwise never pass, and its channel would stall behind it.
	const int nBudget = m_nReliableBudget.GetRaw();
	return nBudget >= pPacket->GetDataSize() || nBudget >= GetMTU();
}

void CTrafficShaper::SentPacket(const CStreamPacket *pPacket)
{
	if (BIsShaped(pPacket))
		m_nReliableBudget -= pPacket->GetDataSize();
}

// ---------------------------------------------------------------------------
// QoS
// ---------------------------------------------------------------------------

const uint8 CQOS::s_arrDSCPValues[k_EStreamQOSTypeMax] = {0, 32, 160, 192, 224};
const int32 CQOS::s_arrPriorityValues[k_EStreamQOSTypeMax] = {0, 2, 5, 6, 7};

bool CQOS::SetQOS(int hSocket, EStreamQOSType eType, const netadr_t &)
{
	if (eType < 0 || eType >= k_EStreamQOSTypeMax)
	{
		Log("Unknown QoS type %d, ignoring\n", int(eType));
		return false;
	}
	// Refusals (a priority above 6 needs privileges) are ignored: marking is best effort.
	const int nTOS = s_arrDSCPValues[eType];
	setsockopt(hSocket, IPPROTO_IP, IP_TOS, &nTOS, sizeof(nTOS));
	if (eType != k_EStreamQOSTypeNone)
	{
		const int nPriority = s_arrPriorityValues[eType];
		setsockopt(hSocket, SOL_SOCKET, SO_PRIORITY, &nPriority, sizeof(nPriority));
	}
	return true;
}

// ---------------------------------------------------------------------------
// Socket
// ---------------------------------------------------------------------------

CStreamSocket::CStreamSocket()
    : m_hSocket(-1), m_hSocketDup(-1), m_eQOSType(k_EStreamQOSTypeNone), m_bWasBusy(false), m_bWaitingForShaper(false),
      m_bRegistered(false), m_bWatchingWritable(false), m_bReadable(false)
{
	char rgchError[256];
	m_hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
	if (m_hSocket < 0)
	{
		Error("Couldn't create socket: %s\n", GetSocketError(rgchError, sizeof(rgchError)));
		m_hSocket = -1;
		return;
	}
	const int nOn = 1;
	const int nBuffer = k_cubSocketBuffer;
	// Never fragmented by the host: a datagram above the path MTU fails with EMSGSIZE.
	const int nPMTU = IP_PMTUDISC_DO;
	setsockopt(m_hSocket, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
	setsockopt(m_hSocket, SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof(nBuffer));
	setsockopt(m_hSocket, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof(nBuffer));
	setsockopt(m_hSocket, IPPROTO_IP, IP_MTU_DISCOVER, &nPMTU, sizeof(nPMTU));

	// A second descriptor of the same socket, registered for write readiness alone.
	m_hSocketDup = fcntl(m_hSocket, F_DUPFD_CLOEXEC, 0);
	if (m_hSocketDup < 0)
	{
		Error("Failed to dup() socket - errno = %d\n", errno);
		m_hSocketDup = -1;
	}
}

CStreamSocket::~CStreamSocket()
{
	// Only at reset or exit do connections remain here.
	for (int32 i = m_vecConnections.Count() - 1; i >= 0; --i)
		delete m_vecConnections[i];
	m_vecConnections.Purge();

	if (m_hSocket >= 0)
		SetQOS(k_EStreamQOSTypeNone, netadr_t());
	if (m_hSocketDup >= 0)
		close(m_hSocketDup);
	if (m_hSocket >= 0)
		close(m_hSocket);
}

uint16 CStreamSocket::GetLocalPort() const
{
	sockaddr_in sin = {};
	socklen_t len = sizeof(sin);
	if (m_hSocket < 0 || getsockname(m_hSocket, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
		return 0;
	return ntohs(sin.sin_port);
}

void CStreamSocket::AddConnection(IStreamSocketConnection *pConnection)
{
	CStreamSocketManager &manager = StreamSocketManager();
	manager.Lock();
	m_vecConnections.AddToTail(pConnection);
	if (m_vecConnections.Count() == 1)
		manager.AddSocket(this);
	manager.Unlock();
}

bool CStreamSocket::BBind(const netadr_t &adrLocal)
{
	char rgchError[256];
	if (m_hSocket < 0)
		return false;
	sockaddr_in sin = {};
	adrLocal.ToSockadr(reinterpret_cast<sockaddr *>(&sin));
	if (bind(m_hSocket, reinterpret_cast<const sockaddr *>(&sin), sizeof(sin)) != 0)
	{
		Error("Couldn't bind socket to %s: %s\n", CUtlNetAdrRender(adrLocal).String(),
		      GetSocketError(rgchError, sizeof(rgchError)));
		return false;
	}
	return true;
}

int32 CStreamSocket::PrepareDatagram(IStreamSocketConnection *pConnection, CStreamPacket *pPacket, uint32 unNow)
{
	pPacket->SetSendTimestamp(unNow);
	int32 cubSend = pPacket->GetDataSize();
	if (pConnection && pConnection->IsPacketCRCRequired())
	{
		pPacket->EnsureCapacity(cubSend + STREAM_CRC_SIZE);
		if (pPacket->GetCapacity() < cubSend + STREAM_CRC_SIZE)
			return -1;
		// The flag is covered by the checksum.
		pPacket->SetCRCFlag(true);
		const uint32 unCRC = CRC32PolyC_ProcessSingleBuffer(pPacket->GetData(), cubSend);
		CStreamPacket::WriteU32(pPacket->GetData() + cubSend, unCRC);
		cubSend += STREAM_CRC_SIZE;
	}
	else if (pPacket->GetCRCFlag())
	{
		// A flag without a trailer would make the peer drop the packet as bad. A resend
		// may carry it from a send under another CRC mode; on a fresh packet it is a
		// caller's mistake.
		Assert(pPacket->WasSent());
		pPacket->SetCRCFlag(false);
	}
	return cubSend;
}

void CStreamSocket::NoteSent(IStreamSocketConnection *pConnection, const CStreamPacket *pPacket)
{
	if (pConnection)
		pConnection->RecordOutgoingData(pPacket->GetSendTimestamp(), pPacket->GetDataSize());
	m_Shaper.SentPacket(pPacket);
}

EStreamSendResult CStreamSocket::SendFailed(const CStreamPacket *pPacket, int32 cubSend, int nErr)
{
	if (nErr == EAGAIN || nErr == EWOULDBLOCK)
	{
		NoteSendWouldBlock();
		return k_EStreamSendBusy;
	}
	char rgchError[256];
	errno = nErr;
	Log("Send to %s with size %d failed (%d): %s", CUtlNetAdrRender(pPacket->GetAddress()).String(), cubSend, nErr,
	    GetSocketError(rgchError, sizeof(rgchError)));
	if (nErr == EMSGSIZE)
		return k_EStreamSendTooLarge;
	if (nErr == EBADF)
		return k_EStreamSendInvalid;
	return k_EStreamSendError;
}

EStreamSendResult CStreamSocket::Send(IStreamSocketConnection *pConnection, CStreamPacket *pPacket)
{
	Assert(pPacket->GetPacketType() < k_EStreamPacketTypeMax);

	if (!m_Shaper.BCanSendPacket(pPacket))
	{
		m_bWaitingForShaper.store(true, std::memory_order_relaxed);
		return k_EStreamSendBusy;
	}
	m_bWaitingForShaper.store(false, std::memory_order_relaxed);
	if (m_bWasBusy.load(std::memory_order_relaxed))
		return k_EStreamSendBusy;

	const int32 cubSend = PrepareDatagram(pConnection, pPacket, GetStreamTimestamp());
	if (cubSend < 0)
		return k_EStreamSendError;
	sockaddr_in sin = {};
	pPacket->GetAddress().ToSockadr(reinterpret_cast<sockaddr *>(&sin));
	const ssize_t nSent = sendto(m_hSocket, pPacket->GetData(), size_t(cubSend), 0,
	                             reinterpret_cast<const sockaddr *>(&sin), sizeof(sin));
	if (nSent == cubSend)
	{
		NoteSent(pConnection, pPacket);
		return k_EStreamSendOK;
	}
	return SendFailed(pPacket, cubSend, nSent < 0 ? errno : EMSGSIZE);
}

EStreamSendResult CStreamSocket::SendBatch(IStreamSocketConnection *pConnection, CStreamPacket *const *ppPackets,
                                           int32 nPackets, int32 *pnSent)
{
	*pnSent = 0;
	while (*pnSent < nPackets)
	{
		CStreamPacket *const *ppLeft = ppPackets + *pnSent;
		const int32 nLeft = nPackets - *pnSent;
		if (nLeft == 1)
		{
			const EStreamSendResult eResult = Send(pConnection, ppLeft[0]);
			*pnSent += eResult == k_EStreamSendOK ? 1 : 0;
			return eResult;
		}

		// The prefix the shaper lets through, counting what the batch itself spends.
		int32 nBudget = m_Shaper.GetReliableBudget();
		const int32 nMTU = m_Shaper.GetMTU();
		const int32 nMax = nLeft < k_nMaxDatagramsPerBatch ? nLeft : k_nMaxDatagramsPerBatch;
		int32 nPass = 0;
		for (; nPass < nMax; ++nPass)
		{
			const CStreamPacket *pPacket = ppLeft[nPass];
			Assert(pPacket->GetPacketType() < k_EStreamPacketTypeMax);
			if (!CTrafficShaper::BIsShaped(pPacket))
				continue;
			if (nBudget < pPacket->GetDataSize() && nBudget < nMTU)
				break;
			nBudget -= pPacket->GetDataSize();
		}
		const bool bHeld = nPass < nMax;
		m_bWaitingForShaper.store(bHeld && nPass == 0, std::memory_order_relaxed);
		if (nPass == 0)
			return k_EStreamSendBusy;
		if (m_bWasBusy.load(std::memory_order_relaxed))
			return k_EStreamSendBusy;

		mmsghdr rgMsgs[k_nMaxDatagramsPerBatch];
		iovec rgIov[k_nMaxDatagramsPerBatch];
		sockaddr_in rgAdr[k_nMaxDatagramsPerBatch];
		const uint32 unNow = GetStreamTimestamp();
		for (int32 i = 0; i < nPass; ++i)
		{
			CStreamPacket *pPacket = ppLeft[i];
			const int32 cubSend = PrepareDatagram(pConnection, pPacket, unNow);
			if (cubSend < 0)
			{
				// Sent up to here; this one fails alone below.
				nPass = i;
				break;
			}
			memset(&rgAdr[i], 0, sizeof(rgAdr[i]));
			pPacket->GetAddress().ToSockadr(reinterpret_cast<sockaddr *>(&rgAdr[i]));
			rgIov[i].iov_base = pPacket->GetData();
			rgIov[i].iov_len = size_t(cubSend);
			memset(&rgMsgs[i], 0, sizeof(rgMsgs[i]));
			rgMsgs[i].msg_hdr.msg_name = &rgAdr[i];
			rgMsgs[i].msg_hdr.msg_namelen = sizeof(rgAdr[i]);
			rgMsgs[i].msg_hdr.msg_iov = &rgIov[i];
			rgMsgs[i].msg_hdr.msg_iovlen = 1;
		}
		if (nPass == 0)
			return k_EStreamSendError;

		const int nDone = sendmmsg(m_hSocket, rgMsgs, unsigned(nPass), 0);
		if (nDone <= 0)
			return SendFailed(ppLeft[0], int32(rgIov[0].iov_len), nDone < 0 ? errno : EIO);
		for (int32 i = 0; i < nDone; ++i)
			NoteSent(pConnection, ppLeft[i]);
		*pnSent += nDone;
		// A datagram that was not taken is tried again first and reports its own error;
		// one the shaper held back waits for the next pass.
		if (nDone == nPass && bHeld)
		{
			m_bWaitingForShaper.store(true, std::memory_order_relaxed);
			return k_EStreamSendBusy;
		}
	}
	return k_EStreamSendOK;
}

void CStreamSocket::NoteSendWouldBlock()
{
	m_bWasBusy.store(true);
	// Writability is watched only while busy: registered for good, the duplicate would wake
	// the epoll set for every datagram sent. The registration reports at once a socket
	// that is writable already.
	if (m_bRegistered.load() && !m_bWatchingWritable.exchange(true))
		StreamSocketManager().WatchWritable(this);
	// Clears the flag at once when the buffer has room again already.
	pollfd pfd = {};
	pfd.fd = m_hSocket;
	pfd.events = POLLOUT;
	if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT))
		m_bWasBusy.store(false);
}

void CStreamSocket::Ready(uint32 unPassTime)
{
	// Datagrams come in batches, one system call each, into packets taken from the pool
	// beforehand. A batch starts small, so a pass that finds one datagram does not take
	// and return a batch's worth of packets, and doubles while batches come back full.
	CStreamPacket *rgpPackets[k_nMaxDatagramsPerBatch];
	mmsghdr rgMsgs[k_nMaxDatagramsPerBatch];
	iovec rgIov[k_nMaxDatagramsPerBatch];
	sockaddr_in rgAdr[k_nMaxDatagramsPerBatch];
	int32 nHeld = 0;
	int32 nBatch = k_nFirstBatch;
	for (int32 nRead = 0; nRead < k_nMaxDatagramsPerPass;)
	{
		const int32 nWant = nBatch < k_nMaxDatagramsPerPass - nRead ? nBatch : k_nMaxDatagramsPerPass - nRead;
		while (nHeld < nWant)
		{
			CStreamPacket *pPacket = CStreamPacket::Create();
			if (!pPacket)
				break;
			rgpPackets[nHeld++] = pPacket;
		}
		if (nHeld == 0)
		{
			Error("Out of packets, leaving datagrams for the next pass\n");
			return;
		}
		const int32 nAsk = nWant < nHeld ? nWant : nHeld;
		for (int32 i = 0; i < nAsk; ++i)
		{
			rgIov[i].iov_base = rgpPackets[i]->GetData();
			rgIov[i].iov_len = size_t(rgpPackets[i]->GetCapacity());
			memset(&rgMsgs[i], 0, sizeof(rgMsgs[i]));
			rgMsgs[i].msg_hdr.msg_name = &rgAdr[i];
			rgMsgs[i].msg_hdr.msg_namelen = sizeof(rgAdr[i]);
			rgMsgs[i].msg_hdr.msg_iov = &rgIov[i];
			rgMsgs[i].msg_hdr.msg_iovlen = 1;
		}
		const int nGot = recvmmsg(m_hSocket, rgMsgs, unsigned(nAsk), MSG_DONTWAIT, nullptr);
		if (nGot <= 0)
			break;
		// Read after the datagrams arrived, so a reply never seems to come before its cause.
		const uint32 unRecvTime = GetStreamTimestamp();
		for (int32 i = 0; i < nGot; ++i)
		{
			CStreamPacket *pPacket = rgpPackets[i];
			netadr_t adr;
			adr.SetFromSockadr(reinterpret_cast<const sockaddr *>(&rgAdr[i]));
			pPacket->SetAddress(adr);
			if (BCheckDatagram(pPacket, int32(rgMsgs[i].msg_len), unRecvTime))
				HandleMessage(pPacket, unPassTime);
			pPacket->Release();
		}
		nHeld -= nGot;
		for (int32 i = 0; i < nHeld; ++i)
			rgpPackets[i] = rgpPackets[i + nGot];
		nRead += nGot;
		// A short batch emptied the queue; what arrives meanwhile makes the socket readable
		// for the next pass.
		if (nGot < nAsk)
			break;
		if (nBatch < k_nMaxDatagramsPerBatch)
			nBatch *= 2;
	}
	for (int32 i = 0; i < nHeld; ++i)
		rgpPackets[i]->Release();
}

bool CStreamSocket::BCheckDatagram(CStreamPacket *pPacket, int32 nBytes, uint32 unRecvTime)
{
	if (nBytes < STREAM_HEADER_SIZE)
	{
		Log("Short message received from %s, dropping\n", CUtlNetAdrRender(pPacket->GetAddress()).String());
		return false;
	}
	int32 cubData = nBytes;
	bool bBadCRC = false;
	if (pPacket->GetCRCFlag())
	{
		if (nBytes < STREAM_HEADER_SIZE + STREAM_CRC_SIZE)
		{
			bBadCRC = true;
		}
		else
		{
			cubData = nBytes - STREAM_CRC_SIZE;
			const uint32 unCRC = CRC32PolyC_ProcessSingleBuffer(pPacket->GetData(), cubData);
			bBadCRC = unCRC != CStreamPacket::ReadU32(pPacket->GetData() + cubData);
		}
	}
	pPacket->SetRecvTimestamp(unRecvTime);
	pPacket->SetDataSize(cubData);
	if (bBadCRC)
	{
		Log("Bad CRC on message received from %s, dropping\n", CUtlNetAdrRender(pPacket->GetAddress()).String());
		return false;
	}
	// The only fixed-size record the connections read without a size check of their own.
	if (pPacket->GetPacketType() == k_EStreamPacketTypeReliableAck && pPacket->GetPayloadSize() < 4)
	{
		Log("Short acknowledgement received from %s, dropping\n", CUtlNetAdrRender(pPacket->GetAddress()).String());
		return false;
	}
	return true;
}

void CStreamSocket::HandleMessage(CStreamPacket *pPacket, uint32 unPassTime)
{
	const EStreamPacketType eType = pPacket->GetPacketType();
	if (eType == k_EStreamPacketTypeUnconnected)
	{
		if (pPacket->GetProtocolVersion() != STREAM_PROTOCOL_VERSION)
		{
			Log("Unconnected message with unknown version %d received from %s, dropping\n",
			    pPacket->GetProtocolVersion(), CUtlNetAdrRender(pPacket->GetAddress()).String());
			return;
		}
		if (m_vecConnections.Count() > 0)
			m_vecConnections[0]->HandleUnconnectedPacket(pPacket);
		return;
	}

	for (int32 i = m_vecConnections.Count() - 1; i >= 0; --i)
	{
		if (m_vecConnections[i]->HandlePacket(pPacket, unPassTime))
			return;
	}

	// An unmatched version-0 Connect is the first connection's to accept or ignore; it is
	// never answered with Disconnected, and neither is a Disconnected.
	if (eType == k_EStreamPacketTypeConnect && pPacket->GetChannelID() == STREAM_PROTOCOL_VERSION)
	{
		if (m_vecConnections.Count() > 0)
			m_vecConnections[0]->HandleUnmatchedConnect(pPacket, unPassTime);
		return;
	}
	if (eType == k_EStreamPacketTypeDisconnected)
		return;

	const uint8 unSrc = pPacket->GetSrcConnectionID();
	const uint8 unDst = pPacket->GetDstConnectionID();
	pPacket->ResetData();
	pPacket->Init(k_EStreamPacketTypeDisconnected, unDst, unSrc, 0);
	Send(nullptr, pPacket);
}

bool CStreamSocket::Update(uint32 unPassTime)
{
	if (m_vecConnections.Count() > 0)
	{
		int32 nMTU = 0;
		for (IStreamSocketConnection *pConnection : m_vecConnections)
			nMTU = std::max(nMTU, pConnection->GetMTU());
		m_Shaper.SetMTU(nMTU);
	}
	m_Shaper.Update(unPassTime);
	// The channels try their held packets again below and set it anew if one still
	// waits; nothing left to send (a disconnect included) lets the pass sleep again.
	m_bWaitingForShaper.store(false, std::memory_order_relaxed);
	for (int32 i = m_vecConnections.Count() - 1; i >= 0; --i)
	{
		if (i >= m_vecConnections.Count())
			continue;
		IStreamSocketConnection *pConnection = m_vecConnections[i];
		if (!pConnection->Update(unPassTime))
		{
			m_vecConnections.FindAndRemove(pConnection);
			delete pConnection;
		}
	}
	return m_vecConnections.Count() > 0;
}

void CStreamSocket::SetQOS(EStreamQOSType eType, const netadr_t &adrPeer)
{
	if (eType == m_eQOSType)
		return;
	if (StreamSocketManager().GetQOS().SetQOS(m_hSocket, eType, adrPeer))
		m_eQOSType = eType;
}

// ---------------------------------------------------------------------------
// Socket manager
// ---------------------------------------------------------------------------

CStreamSocketManager &StreamSocketManager()
{
	static CStreamSocketManager s_SocketManager;
	return s_SocketManager;
}

// Built at program start, like the packet pool it depends on.
[[maybe_unused]] static CStreamSocketManager &s_rSocketManager = StreamSocketManager();

CStreamSocketManager::CStreamSocketManager()
    : m_unWakeBy(0), m_hEpoll(-1), m_bThreaded(true), m_bStopRequested(false), m_bThreadRunning(false)
{
	// The pool must be built first so that it is destroyed after us.
	CStreamPacket::GetPoolBlocksInUse();
	SetName("StreamSocketManagerThread");
	m_hEpoll = epoll_create1(EPOLL_CLOEXEC);
	if (m_hEpoll < 0)
		Error("Failed to create epoll set - errno = %d\n", errno);
}

CStreamSocketManager::~CStreamSocketManager()
{
	StopThread();
	DestroyAllSockets();
	if (m_hEpoll >= 0)
		close(m_hEpoll);
}

void CStreamSocketManager::StopThread()
{
	m_bStopRequested.store(true);
	Join();
	m_bThreadRunning.store(false);
	m_bStopRequested.store(false);
}

// Under the network lock.
void CStreamSocketManager::DestroySocket(CStreamSocket *pSocket)
{
	m_vecSockets.FindAndRemove(pSocket);
	if (pSocket->GetSocket() >= 0)
	{
		epoll_ctl(m_hEpoll, EPOLL_CTL_DEL, pSocket->GetSocket(), nullptr);
		if (pSocket->GetSocketDup() >= 0)
			epoll_ctl(m_hEpoll, EPOLL_CTL_DEL, pSocket->GetSocketDup(), nullptr);
	}
	delete pSocket;
}

void CStreamSocketManager::DestroyAllSockets()
{
	Lock();
	for (int32 i = m_vecSockets.Count() - 1; i >= 0; --i)
	{
		DestroySocket(m_vecSockets[i]);
	}
	m_vecSockets.Purge();
	Unlock();
}

int32 CStreamSocketManager::GetSocketCount()
{
	Lock();
	const int32 n = m_vecSockets.Count();
	Unlock();
	return n;
}

void CStreamSocketManager::AddSocket(CStreamSocket *pSocket)
{
	Lock();
	m_vecSockets.AddToTail(pSocket);
	if (pSocket->GetSocket() >= 0)
	{
		epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.ptr = pSocket;
		if (epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, pSocket->GetSocket(), &ev) != 0)
			Error("Failed to add socket to epoll set (read) - errno = %d\n", errno);
		if (pSocket->GetSocketDup() < 0)
			Error("Failed to add socket to epoll set (write) - errno = %d\n", EBADF);
	}
	// Writability is registered on the duplicate while the socket is busy (NoteSendWouldBlock).
	pSocket->m_bRegistered.store(true);
	if (pSocket->WasBusy() && !pSocket->m_bWatchingWritable.exchange(true))
		WatchWritable(pSocket);
	if (m_bThreaded.load() && !m_bThreadRunning.load())
	{
		// An earlier thread that saw no socket left ends without taking the lock again.
		Join();
		m_bThreadRunning.store(true);
		if (!Start())
		{
			Error("Failed to start the network thread\n");
			m_bThreadRunning.store(false);
		}
	}
	Unlock();
}

void CStreamSocketManager::WatchWritable(CStreamSocket *pSocket)
{
	epoll_event ev = {};
	ev.events = EPOLLOUT;
	ev.data.ptr = pSocket;
	if (pSocket->GetSocketDup() < 0 || epoll_ctl(m_hEpoll, EPOLL_CTL_ADD, pSocket->GetSocketDup(), &ev) != 0)
	{
		Error("Failed to add socket to epoll set (write) - errno = %d\n", errno);
		// Without the watch nothing would clear the mark.
		pSocket->m_bWatchingWritable.store(false);
		pSocket->ClearBusy();
	}
}

void CStreamSocketManager::WakeBy(uint32 unTime)
{
	const uint64 unNew = k_unWakeBySet | unTime;
	uint64 unOld = m_unWakeBy.load();
	while ((!(unOld & k_unWakeBySet) || StreamTimestampIsOlder(unTime, uint32(unOld))) &&
	       !m_unWakeBy.compare_exchange_weak(unOld, unNew))
	{
	}
}

int64 CStreamSocketManager::WaitNanoseconds(bool bShaperWaiting, uint64 unWakeBy, uint32 unNow)
{
	const int64 nFull = int64(DATA_TIMEOUT) * 1000000;
	if (bShaperWaiting)
		return 0;
	if (!(unWakeBy & k_unWakeBySet))
		return nFull;
	const int32 nTicks = GetStreamTimestampDelta(unNow, uint32(unWakeBy));
	if (nTicks <= 0)
		return 0;
	// Rounded up, so the caller's work is due when the wait ends.
	const int64 nNS = (int64(nTicks) * 1000000000 + 65535) / 65536;
	return nNS < nFull ? nNS : nFull;
}

void CStreamSocketManager::SetThreadedNetworkProcessing(bool bThreaded)
{
	Assert(!m_bThreadRunning);
	m_bThreaded.store(bThreaded);
}

bool CStreamSocketManager::CheckSockets()
{
	Lock();
	bool bAnyValid = false;
	bool bAnyWaiting = false;
	for (CStreamSocket *pSocket : m_vecSockets)
	{
		bAnyValid |= pSocket->GetSocket() >= 0;
		bAnyWaiting |= pSocket->BWaitingForShaper();
	}
	if (!bAnyValid)
	{
		m_bThreadRunning.store(false);
		Unlock();
		return false;
	}
	const int32 nSockets = m_vecSockets.Count();
	Unlock();

	constexpr int32 k_nMaxEvents = 64;
	epoll_event rgEvents[k_nMaxEvents];
	const int32 nMaxEvents = 2 * nSockets < k_nMaxEvents ? 2 * nSockets : k_nMaxEvents;
	const uint64 unWakeBy = m_unWakeBy.exchange(0);
	const int64 nWaitNS = WaitNanoseconds(bAnyWaiting, unWakeBy, unWakeBy ? GetStreamTimestamp() : 0);
	int nEvents = -1;
	if (nWaitNS % 1000000 != 0)
	{
		// A wait to a point between whole milliseconds.
		const timespec ts = {time_t(nWaitNS / 1000000000), long(nWaitNS % 1000000000)};
		nEvents = epoll_pwait2(m_hEpoll, rgEvents, nMaxEvents, &ts, nullptr);
	}
	if (nEvents < 0)
		nEvents = epoll_wait(m_hEpoll, rgEvents, nMaxEvents, int(nWaitNS / 1000000));
	if (nEvents < 0)
		nEvents = 0;

	// Taken after the wait: every timing decision of the pass (resends, acknowledgements,
	// timeouts) uses it; received datagrams carry the time they were read.
	const uint32 unPassTime = GetStreamTimestamp();
	Lock();

	for (int i = 0; i < nEvents; ++i)
	{
		const int32 iSocket = m_vecSockets.Find(static_cast<CStreamSocket *>(rgEvents[i].data.ptr));
		if (iSocket < 0)
			continue;
		CStreamSocket *pSocket = m_vecSockets[iSocket];
		if (rgEvents[i].events & EPOLLOUT)
		{
			// Off before the mark is cleared: a sender that finds the socket full again
			// afterwards registers the watch anew.
			epoll_ctl(m_hEpoll, EPOLL_CTL_DEL, pSocket->GetSocketDup(), nullptr);
			pSocket->m_bWatchingWritable.store(false);
			pSocket->ClearBusy();
		}
		if (rgEvents[i].events & EPOLLIN)
			pSocket->m_bReadable = true;
	}

	for (int32 i = m_vecSockets.Count() - 1; i >= 0; --i)
	{
		if (i >= m_vecSockets.Count())
			continue;
		CStreamSocket *pSocket = m_vecSockets[i];
		if (pSocket->m_bReadable)
		{
			pSocket->m_bReadable = false;
			pSocket->Ready(unPassTime);
		}
		if (!pSocket->Update(unPassTime))
			DestroySocket(pSocket);
	}
	Unlock();
	return true;
}

int CStreamSocketManager::Run()
{
	KorvaThreadTools::ThreadSetPriority(15);
	m_QOS.BInit();
	while (!m_bStopRequested.load() && CheckSockets())
	{
	}
	m_QOS.Quit();
	return 0;
}

#ifdef PONTIS_TEST_HOOKS
void CStreamSocketManager::ResetForTest()
{
	StopThread();
	DestroyAllSockets();
	m_unWakeBy.store(0);
	m_bThreaded.store(true);
	CStreamPacket::SetMTU(STREAM_DEFAULT_MTU);
}

void StreamResetTransportForTest()
{
	StreamSocketManager().ResetForTest();
}
#endif

void StreamSetThreadedNetworkProcessing(bool bThreaded)
{
	StreamSocketManager().SetThreadedNetworkProcessing(bThreaded);
}

bool StreamProcessNetwork()
{
	return StreamSocketManager().CheckSockets();
}

void StreamWakeNetworkBy(uint32 unTime)
{
	StreamSocketManager().WakeBy(unTime);
}

void StreamLockNetworkProcessing()
{
	StreamSocketManager().Lock();
}

void StreamUnlockNetworkProcessing()
{
	StreamSocketManager().Unlock();
}
