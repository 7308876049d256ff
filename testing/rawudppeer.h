#pragma once
// A plain UDP peer on 127.0.0.1 for transport tests. It builds and parses transport
// datagrams byte by byte with its own little-endian writer and reader and its own bitwise
// CRC-32C, so it shares no code with the transport it checks.
#include <cstdint>
#include <string>
#include <vector>

struct RawStreamHeader_t
{
	uint8_t m_unType = 0;
	bool m_bCRCFlag = false;
	uint8_t m_unSendCount = 0;
	uint8_t m_unSrcID = 0;
	uint8_t m_unDstID = 0;
	uint8_t m_unChannel = 0;
	uint16_t m_unFragment = 0;
	uint16_t m_unPacketID = 0;
	uint32_t m_unSendTimestamp = 0;
};

struct RawStreamDatagram_t
{
	RawStreamHeader_t m_Header;
	std::vector<uint8_t> m_Payload;
	bool m_bHasTrailer = false; // the CRC flag was set and 4 trailer bytes were present
	bool m_bCRCGood = false;    // the trailer matched
};

// Bitwise CRC-32C (reflected polynomial 0x82F63B78).
uint32_t RawCRC32C(const uint8_t *pData, size_t cubData);

void RawPutU8(std::vector<uint8_t> &buf, uint8_t v);
void RawPutU16(std::vector<uint8_t> &buf, uint16_t v);
void RawPutU32(std::vector<uint8_t> &buf, uint32_t v);
uint16_t RawGetU16(const uint8_t *p);
uint32_t RawGetU32(const uint8_t *p);

// Header, payload and, when bAppendCRC, the trailer (the CRC flag is set for it).
std::vector<uint8_t> RawBuildDatagram(const RawStreamHeader_t &header, const std::vector<uint8_t> &payload,
                                      bool bAppendCRC);
// False for a datagram shorter than the header.
bool RawParseDatagram(const std::vector<uint8_t> &datagram, RawStreamDatagram_t *pOut);

class CRawUdpPeer
{
public:
	// Binds to 127.0.0.1 on a port the kernel picks.
	CRawUdpPeer();
	~CRawUdpPeer();
	CRawUdpPeer(const CRawUdpPeer &) = delete;
	CRawUdpPeer &operator=(const CRawUdpPeer &) = delete;

	bool BValid() const { return m_hSocket >= 0; }
	uint16_t GetPort() const { return m_unPort; }
	int GetSocket() const { return m_hSocket; }

	bool BSendTo(uint16_t unPort, const std::vector<uint8_t> &datagram);
	// Waits up to nTimeoutMS for one datagram; false when none came.
	bool BReceive(std::vector<uint8_t> *pDatagram, int nTimeoutMS, uint16_t *pFromPort = nullptr);
	// The next datagram waiting now, into the caller's buffer (cut to its size); its length,
	// or -1 when none waits.
	int ReceiveInto(uint8_t *pBuffer, size_t cubBuffer, uint16_t *pFromPort = nullptr);
	// Reads and discards what is waiting now, without blocking; returns how many.
	int DrainWaiting();

private:
	int m_hSocket = -1;
	uint16_t m_unPort = 0;
};
