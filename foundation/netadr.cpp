/*
 * Converts an IPv4 endpoint between host-order fields, socket addresses and text, and compares two
 * endpoints. The type steers this: comparison, printing and export use ip for k_ENetAdrIP alone,
 * while loopback and broadcast stand for fixed addresses. Byte order is swapped just at the
 * sockaddr boundary. Parsing and import write straight into the object, so a failed call still
 * replaces its earlier value.
 */
#include "foundation/netadr.h"
#include "foundation/dbg.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdio>
#include <cstring>

void netadr_t::Clear()
{
	ip = 0;
	port = 0;
	type = k_ENetAdrNone;
}

void netadr_t::SetIP(uint8 a, uint8 b, uint8 c, uint8 d)
{
	ip = (uint32(a) << 24) | (uint32(b) << 16) | (uint32(c) << 8) | uint32(d);
}

bool netadr_t::IsValid() const
{
	return port != 0 && type != k_ENetAdrNone && ip != 0;
}

// Loopback and broadcast pairs match whatever their ports, even with bOnlyBase false. Two
// k_ENetAdrNone values never match, so such an object is not even equal to itself.
bool netadr_t::CompareAdr(const netadr_t &other, bool bOnlyBase) const
{
	if (type != other.type)
		return false;
	switch (type)
	{
	case k_ENetAdrLoopback:
	case k_ENetAdrBroadcast:
		return true;
	case k_ENetAdrIP:
		return ip == other.ip && (bOnlyBase || port == other.port);
	default:
		return false;
	}
}

void netadr_t::ToString(char *pchBuffer, uint32 cubBuffer, bool bOnlyBase) const
{
	if (!pchBuffer || cubBuffer == 0)
	{
		Assert(pchBuffer && cubBuffer);
		return;
	}
	switch (type)
	{
	case k_ENetAdrLoopback:
		snprintf(pchBuffer, cubBuffer, "loopback");
		break;
	case k_ENetAdrBroadcast:
		snprintf(pchBuffer, cubBuffer, "broadcast");
		break;
	case k_ENetAdrIP:
		if (bOnlyBase)
			snprintf(pchBuffer, cubBuffer, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
		else
			snprintf(pchBuffer, cubBuffer, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF,
			         unsigned(port));
		break;
	default:
		snprintf(pchBuffer, cubBuffer, "unknown");
		break;
	}
}

void netadr_t::ToSockadr(sockaddr *pSockAddr) const
{
	if (!pSockAddr)
	{
		Assert(pSockAddr);
		return;
	}
	// The INADDR constants are in host order like ip, so the one htonl below serves every case.
	uint32 unAddr;
	switch (type)
	{
	case k_ENetAdrLoopback:
		unAddr = INADDR_LOOPBACK;
		break;
	case k_ENetAdrBroadcast:
		unAddr = INADDR_BROADCAST;
		break;
	case k_ENetAdrIP:
		unAddr = ip;
		break;
	default:
		unAddr = INADDR_ANY;
		break;
	}
	sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(unAddr);
	memcpy(pSockAddr, &sin, sizeof(sin));
}

bool netadr_t::SetFromSockadr(const sockaddr *pSockAddr)
{
	if (!pSockAddr || pSockAddr->sa_family != AF_INET)
	{
		Clear();
		return false;
	}
	sockaddr_in sin;
	memcpy(&sin, pSockAddr, sizeof(sin));
	type = k_ENetAdrIP;
	ip = ntohl(sin.sin_addr.s_addr);
	port = ntohs(sin.sin_port);
	return true;
}

// Reads one "%d"-style integer (optional leading space and sign). Returns false when no
// number stands there; *pbInRange tells whether it lies within 0..unMax. Digits past the
// bound are still consumed, so a long number cannot overflow.
static bool BReadBoundedInt(const char *&pch, uint32 unMax, uint32 &unValue, bool *pbInRange)
{
	const char *p = pch;
	while (isspace(static_cast<unsigned char>(*p)))
		++p;
	bool bNegative = false;
	if (*p == '+' || *p == '-')
		bNegative = (*p++ == '-');
	if (!isdigit(static_cast<unsigned char>(*p)))
		return false;
	uint32 un = 0;
	bool bInRange = true;
	while (isdigit(static_cast<unsigned char>(*p)))
	{
		const uint32 unDigit = uint32(*p++ - '0');
		// Tests the bound before multiplying. With unMax 255 and un 25, digit 5 gives (255 - 5) /
		// 10 = 25 and is taken; digit 6 gives 24 and is refused.
		if (un > (unMax - unDigit) / 10u)
			bInRange = false;
		else
			un = un * 10u + unDigit;
	}
	if (bNegative && un != 0)
		bInRange = false;
	unValue = un;
	*pbInRange = bInRange;
	pch = p;
	return true;
}

bool netadr_t::SetFromString(const char *pchAddress)
{
	ip = 0;
	port = 0;
	type = k_ENetAdrIP;

	if (!pchAddress || !isdigit(static_cast<unsigned char>(pchAddress[0])) || !strchr(pchAddress, '.'))
		return false;

	// Pattern "%d.%d.%d.%d:%d": stop at the first piece that does not match. A number out of
	// its range refuses the whole text: wrapped, it would name some other host or port.
	static const char k_rgchSeparators[] = {'.', '.', '.', ':'};
	uint32 rgunValues[5] = {};
	int nRead = 0;
	const char *p = pchAddress;
	while (nRead < 5)
	{
		bool bInRange = true;
		if (!BReadBoundedInt(p, nRead < 4 ? 255u : 65535u, rgunValues[nRead], &bInRange))
			break;
		if (!bInRange)
			return false;
		++nRead;
		if (nRead == 5 || *p != k_rgchSeparators[nRead - 1])
			break;
		++p;
	}
	if (nRead < 4)
		return false;

	SetIP(uint8(rgunValues[0]), uint8(rgunValues[1]), uint8(rgunValues[2]), uint8(rgunValues[3]));
	if (nRead == 5)
		port = uint16(rgunValues[4]);
	return true;
}

CUtlNetAdrRender::CUtlNetAdrRender(const netadr_t &adr, bool bOnlyBase)
{
	adr.ToString(m_rgchString, sizeof(m_rgchString), bOnlyBase);
}
