/*
 * Builds, parses, sends and receives transport datagrams over loopback UDP. RawBuildDatagram
 * writes a 13-byte little-endian header, the payload and an optional four-byte CRC trailer, and
 * RawParseDatagram takes the same layout apart. CRawUdpPeer only moves bytes through its one
 * socket; it neither builds nor checks what it carries.
 */
#include "testing/rawudppeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

uint32_t RawCRC32C(const uint8_t *pData, size_t cubData)
{
	// Starts from all ones and inverts at the end, as CRC-32C requires; the text "123456789" gives
	// 0xE3069283.
	uint32_t crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < cubData; ++i)
	{
		crc ^= pData[i];
		for (int bit = 0; bit < 8; ++bit)
			crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
	}
	return ~crc;
}

void RawPutU8(std::vector<uint8_t> &buf, uint8_t v) { buf.push_back(v); }
void RawPutU16(std::vector<uint8_t> &buf, uint16_t v)
{
	buf.push_back(uint8_t(v & 0xFF));
	buf.push_back(uint8_t(v >> 8));
}
void RawPutU32(std::vector<uint8_t> &buf, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		buf.push_back(uint8_t((v >> (8 * i)) & 0xFF));
}
uint16_t RawGetU16(const uint8_t *p) { return uint16_t(p[0] + 256u * p[1]); }
uint32_t RawGetU32(const uint8_t *p) { return p[0] + 256u * p[1] + 65536u * p[2] + 16777216u * p[3]; }

std::vector<uint8_t> RawBuildDatagram(const RawStreamHeader_t &h, const std::vector<uint8_t> &payload, bool bAppendCRC)
{
	std::vector<uint8_t> out;
	// The type takes the low seven bits and the CRC flag the top one, so type 3 with a CRC becomes
	// 0x83. With m_bCRCFlag set but bAppendCRC false, the flag goes out with no trailer behind it.
	RawPutU8(out, uint8_t((h.m_unType & 0x7F) | ((h.m_bCRCFlag || bAppendCRC) ? 0x80 : 0)));
	RawPutU8(out, h.m_unSendCount);
	RawPutU8(out, h.m_unSrcID);
	RawPutU8(out, h.m_unDstID);
	RawPutU8(out, h.m_unChannel);
	RawPutU16(out, h.m_unFragment);
	RawPutU16(out, h.m_unPacketID);
	RawPutU32(out, h.m_unSendTimestamp);
	out.insert(out.end(), payload.begin(), payload.end());
	// Comes last because the CRC covers the header, flag bit included, and the payload.
	if (bAppendCRC)
		RawPutU32(out, RawCRC32C(out.data(), out.size()));
	return out;
}

bool RawParseDatagram(const std::vector<uint8_t> &d, RawStreamDatagram_t *pOut)
{
	if (d.size() < 13)
		return false;
	RawStreamHeader_t &h = pOut->m_Header;
	h.m_unType = d[0] & 0x7F;
	h.m_bCRCFlag = (d[0] & 0x80) != 0;
	h.m_unSendCount = d[1];
	h.m_unSrcID = d[2];
	h.m_unDstID = d[3];
	h.m_unChannel = d[4];
	h.m_unFragment = RawGetU16(&d[5]);
	h.m_unPacketID = RawGetU16(&d[7]);
	h.m_unSendTimestamp = RawGetU32(&d[9]);
	size_t cubEnd = d.size();
	// 17 is the header plus the trailer. A flagged datagram of 13 to 16 bytes still parses; its
	// extra bytes stay in the payload.
	pOut->m_bHasTrailer = h.m_bCRCFlag && d.size() >= 17;
	pOut->m_bCRCGood = false;
	if (pOut->m_bHasTrailer)
	{
		cubEnd -= 4;
		// A mismatch does not fail the parse, so callers must look at m_bCRCGood themselves.
		pOut->m_bCRCGood = RawCRC32C(d.data(), cubEnd) == RawGetU32(&d[cubEnd]);
	}
	pOut->m_Payload.assign(d.begin() + 13, d.begin() + long(cubEnd));
	return true;
}

CRawUdpPeer::CRawUdpPeer()
{
	m_hSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	if (m_hSocket < 0)
		return;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sin);
	// Port 0 lets the kernel choose; getsockname then writes the chosen port back into sin.
	if (bind(m_hSocket, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 ||
	    getsockname(m_hSocket, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
	{
		close(m_hSocket);
		m_hSocket = -1;
		return;
	}
	m_unPort = ntohs(sin.sin_port);
}

CRawUdpPeer::~CRawUdpPeer()
{
	if (m_hSocket >= 0)
		close(m_hSocket);
}

bool CRawUdpPeer::BSendTo(uint16_t unPort, const std::vector<uint8_t> &datagram)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sin.sin_port = htons(unPort);
	return sendto(m_hSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) ==
	       ssize_t(datagram.size());
}

bool CRawUdpPeer::BReceive(std::vector<uint8_t> *pDatagram, int nTimeoutMS, uint16_t *pFromPort)
{
	pollfd pfd = {m_hSocket, POLLIN, 0};
	if (poll(&pfd, 1, nTimeoutMS) <= 0)
		return false;
	// Larger than any UDP payload, so nothing is cut off.
	pDatagram->resize(65536);
	const int n = ReceiveInto(pDatagram->data(), pDatagram->size(), pFromPort);
	if (n < 0)
		return false;
	pDatagram->resize(size_t(n));
	return true;
}

int CRawUdpPeer::ReceiveInto(uint8_t *pBuffer, size_t cubBuffer, uint16_t *pFromPort)
{
	sockaddr_in sin = {};
	socklen_t len = sizeof(sin);
	const ssize_t n =
	    recvfrom(m_hSocket, pBuffer, cubBuffer, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&sin), &len);
	// An empty datagram gives 0, which counts as received; only a negative result is a failure.
	if (n < 0)
		return -1;
	if (pFromPort)
		*pFromPort = ntohs(sin.sin_port);
	return int(n);
}

int CRawUdpPeer::DrainWaiting()
{
	int n = 0;
	std::vector<uint8_t> d;
	while (BReceive(&d, 0))
		++n;
	return n;
}
