#pragma once
// IPv4 endpoint value: address, port and kind. Only literal dotted quads are parsed; no name lookup.
#include "foundation/basetypes.h"

struct sockaddr;

enum netadrtype_t : int32
{
	k_ENetAdrNone = 0,      // after Clear; 0.0.0.0 on the socket
	k_ENetAdrLoopback = 1,  // 127.0.0.1
	k_ENetAdrBroadcast = 2, // 255.255.255.255
	k_ENetAdrIP = 3,        // the ip field
};

struct netadr_t
{
	netadr_t() : port(0), reserved(0), ip(0), type(k_ENetAdrIP) {}

	void Clear();
	void SetIP(uint32 unIP) { ip = unIP; }
	void SetIP(uint8 a, uint8 b, uint8 c, uint8 d);
	void SetPort(uint16 unPort) { port = unPort; }
	uint16 GetPort() const { return port; }
	uint32 GetIP() const { return ip; }
	void SetType(netadrtype_t eType) { type = eType; }
	netadrtype_t GetType() const { return type; }

	// Port, type and ip all non-zero.
	bool IsValid() const;
	bool CompareAdr(const netadr_t &other, bool bOnlyBase = false) const;
	bool operator==(const netadr_t &other) const { return CompareAdr(other, false); }

	// Text form, cut to the buffer and always NUL-terminated inside it.
	void ToString(char *pchBuffer, uint32 cubBuffer, bool bOnlyBase = false) const;
	template <size_t N>
	const char *ToString_safe(char (&rgchBuffer)[N], bool bOnlyBase = false) const
	{
		ToString(rgchBuffer, N, bOnlyBase);
		return rgchBuffer;
	}

	// The sockaddr must have room for a sockaddr_in.
	void ToSockadr(sockaddr *pSockAddr) const;
	bool SetFromSockadr(const sockaddr *pSockAddr);
	// "a.b.c.d" or "a.b.c.d:port"; false for a number above 255 (port: above 65535) or
	// below 0. Port 0, or none, is left for the caller to fill in.
	bool SetFromString(const char *pchAddress);

	uint16 port;     // host order
	uint16 reserved; // zero; never read
	uint32 ip;       // host order, first number of the quad most significant
	netadrtype_t type;
};

// Text of one address for use as a temporary inside a log call.
class CUtlNetAdrRender
{
public:
	explicit CUtlNetAdrRender(const netadr_t &adr, bool bOnlyBase = false);
	const char *String() const { return m_rgchString; }

private:
	char m_rgchString[1024];
};
