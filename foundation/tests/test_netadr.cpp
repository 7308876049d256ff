#include "foundation/netadr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

TEST(NetAdr, ParseTable)
{
	// A missing or empty port reads as 0, and letters after the last octet are ignored, but fewer
	// than four octets are refused. A refused text expects ip and port 0.
	struct Case
	{
		const char *text;
		bool bOk;
		uint32 ip;
		uint16 port;
	} cases[] = {
		{"10.0.0.5:27031", true, 0x0A000005, 27031},
		{"10.0.0.5", true, 0x0A000005, 0},
		{"10.0.0.5:", true, 0x0A000005, 0},
		{"192.168.1.20:1", true, 0xC0A80114, 1},
		{"255.255.255.255:65535", true, 0xFFFFFFFF, 65535},
		{"1.2.3.4:0", true, 0x01020304, 0},
		// Out of range: refused, never wrapped onto another host or port.
		{"256.0.0.1", false, 0, 0},
		{"999.1.1.1", false, 0, 0},
		{"1.2.3.4:65536", false, 0, 0},
		{"1.2.3.4:99999", false, 0, 0},
		{"1.2.3.4:-1", false, 0, 0},
		{"1.2.3.-1", false, 0, 0},
		{"99999999999999999999.2.3.4:99999999999999999999", false, 0, 0},
		{"1.2.3.4trailing", true, 0x01020304, 0},
		{"10.0.5", false, 0, 0},
		{"10.0.5:27031", false, 0, 0},
		{"a.b.c.d", false, 0, 0},
		{".1.2.3.4", false, 0, 0},
		{"12345", false, 0, 0},
		{"", false, 0, 0},
		{nullptr, false, 0, 0},
	};
	for (const Case &c : cases)
	{
		netadr_t adr;
		// Filled with other values first, so that the checks prove SetFromString resets the ip,
		// port and type even when it refuses the text.
		adr.SetIP(0xDEADBEEF);
		adr.SetPort(9);
		adr.SetType(k_ENetAdrLoopback);
		EXPECT_EQ(adr.SetFromString(c.text), c.bOk) << (c.text ? c.text : "(null)");
		EXPECT_EQ(adr.GetIP(), c.ip) << (c.text ? c.text : "(null)");
		EXPECT_EQ(adr.GetPort(), c.port) << (c.text ? c.text : "(null)");
		EXPECT_EQ(adr.GetType(), k_ENetAdrIP);
	}
}

static netadr_t MakeAdr(netadrtype_t eType, uint32 ip, uint16 port)
{
	netadr_t adr;
	adr.SetType(eType);
	adr.SetIP(ip);
	adr.SetPort(port);
	return adr;
}

TEST(NetAdr, ToStringTable)
{
	netadr_t cleared;
	cleared.Clear();
	// Loopback and broadcast print as a word, whatever their ip and port; for an ip address
	// bOnlyBase drops the port. A type value of 7 prints the same as a cleared address.
	struct Case
	{
		netadr_t adr;
		bool bOnlyBase;
		const char *expected;
	} cases[] = {
		{MakeAdr(k_ENetAdrIP, 0xC0A80114, 27031), false, "192.168.1.20:27031"},
		{MakeAdr(k_ENetAdrIP, 0xC0A80114, 27031), true, "192.168.1.20"},
		{MakeAdr(k_ENetAdrIP, 0xFFFFFFFF, 65535), false, "255.255.255.255:65535"},
		{MakeAdr(k_ENetAdrLoopback, 0x01020304, 5), false, "loopback"},
		{MakeAdr(k_ENetAdrBroadcast, 0, 5), true, "broadcast"},
		{cleared, false, "unknown"},
		{MakeAdr(netadrtype_t(7), 1, 1), false, "unknown"},
	};
	for (const Case &c : cases)
	{
		char rgch[128];
		EXPECT_STREQ(c.adr.ToString_safe(rgch, c.bOnlyBase), c.expected);
		EXPECT_STREQ(CUtlNetAdrRender(c.adr, c.bOnlyBase).String(), c.expected);
	}

	// Cut to the buffer, NUL inside it, nothing written past it.
	char rgchSmall[10];
	memset(rgchSmall, 'X', sizeof(rgchSmall));
	// The size passed is 8 although the array has 10, which makes index 8 a sentinel: seven
	// characters and the NUL fill 0 to 7.
	MakeAdr(k_ENetAdrIP, 0xC0A80114, 27031).ToString(rgchSmall, 8);
	EXPECT_STREQ(rgchSmall, "192.168");
	EXPECT_EQ(rgchSmall[8], 'X');
}

TEST(NetAdr, CompareAndValidity)
{
	netadr_t a, b;
	a.Clear();
	b.Clear();
	EXPECT_FALSE(a == b);
	// A cleared address equals nothing, not even itself, so equality cannot be used to test for
	// one.
	EXPECT_FALSE(a == a);

	struct Case
	{
		netadr_t x, y;
		bool bEqual, bEqualBase;
	} cases[] = {
		{MakeAdr(k_ENetAdrLoopback, 1, 10), MakeAdr(k_ENetAdrLoopback, 2, 20), true, true},
		{MakeAdr(k_ENetAdrBroadcast, 1, 10), MakeAdr(k_ENetAdrBroadcast, 2, 20), true, true},
		{MakeAdr(k_ENetAdrIP, 5, 10), MakeAdr(k_ENetAdrIP, 5, 20), false, true},
		{MakeAdr(k_ENetAdrIP, 5, 10), MakeAdr(k_ENetAdrIP, 5, 10), true, true},
		{MakeAdr(k_ENetAdrIP, 5, 10), MakeAdr(k_ENetAdrIP, 6, 10), false, false},
		{MakeAdr(k_ENetAdrIP, 0x7F000001, 10), MakeAdr(k_ENetAdrLoopback, 0x7F000001, 10), false, false},
	};
	for (const Case &c : cases)
	{
		EXPECT_EQ(c.x == c.y, c.bEqual) << CUtlNetAdrRender(c.x).String() << " vs " << CUtlNetAdrRender(c.y).String();
		// Passing true leaves the port out of the comparison.
		EXPECT_EQ(c.x.CompareAdr(c.y, true), c.bEqualBase) << CUtlNetAdrRender(c.x).String();
	}

	EXPECT_TRUE(MakeAdr(k_ENetAdrIP, 1, 1).IsValid());
	EXPECT_FALSE(MakeAdr(k_ENetAdrIP, 1, 0).IsValid());
	EXPECT_FALSE(MakeAdr(k_ENetAdrLoopback, 0, 1).IsValid()); // ip 0 counts even for loopback
	// A new address has an ip type but ip 0 and port 0, so it is not valid yet.
	EXPECT_FALSE(netadr_t().IsValid());
}

TEST(NetAdr, SockaddrRoundTrip)
{
	netadr_t cleared;
	cleared.Clear();
	cleared.SetIP(0x01020304); // ignored for type none
	cleared.SetPort(7);
	struct Case
	{
		netadr_t adr;
		const char *expectedIP;
	} cases[] = {
		{MakeAdr(k_ENetAdrIP, 0xC0A80114, 27031), "192.168.1.20"},
		{MakeAdr(k_ENetAdrBroadcast, 0x01020304, 4000), "255.255.255.255"},
		{MakeAdr(k_ENetAdrLoopback, 0x01020304, 1), "127.0.0.1"},
		{cleared, "0.0.0.0"},
	};
	for (const Case &c : cases)
	{
		sockaddr_in sin;
		// The 0xAB fill proves that ToSockadr clears the padding itself; the sin_zero check below
		// would otherwise find 0xAB.
		memset(&sin, 0xAB, sizeof(sin));
		c.adr.ToSockadr(reinterpret_cast<sockaddr *>(&sin));
		char rgch[INET_ADDRSTRLEN];
		ASSERT_NE(inet_ntop(AF_INET, &sin.sin_addr, rgch, sizeof(rgch)), nullptr);
		EXPECT_EQ(sin.sin_family, AF_INET);
		// Broadcast and loopback write their fixed addresses and ignore the stored ip, but each
		// type keeps its port.
		EXPECT_STREQ(rgch, c.expectedIP);
		EXPECT_EQ(ntohs(sin.sin_port), c.adr.GetPort());
		EXPECT_EQ(sin.sin_zero[0], 0);

		netadr_t back;
		EXPECT_TRUE(back.SetFromSockadr(reinterpret_cast<const sockaddr *>(&sin)));
		EXPECT_EQ(back.GetType(), k_ENetAdrIP);
		EXPECT_EQ(back.GetPort(), c.adr.GetPort());
		EXPECT_EQ(back.GetIP(), ntohl(sin.sin_addr.s_addr));
	}

	sockaddr_in6 sin6;
	memset(&sin6, 0, sizeof(sin6));
	// Any other family is refused, and the refusal also wipes the ip and port of 5 set below.
	sin6.sin6_family = AF_INET6;
	netadr_t adr = MakeAdr(k_ENetAdrIP, 5, 5);
	EXPECT_FALSE(adr.SetFromSockadr(reinterpret_cast<const sockaddr *>(&sin6)));
	EXPECT_EQ(adr.GetType(), k_ENetAdrNone);
	EXPECT_EQ(adr.GetIP(), 0u);
	EXPECT_EQ(adr.GetPort(), 0u);
	EXPECT_FALSE(adr.SetFromSockadr(nullptr));
}

TEST(NetAdr, ConstructionAndSetIPBytes)
{
	netadr_t adr;
	EXPECT_EQ(adr.GetType(), k_ENetAdrIP);
	EXPECT_EQ(adr.GetIP(), 0u);
	EXPECT_EQ(adr.GetPort(), 0u);
	EXPECT_EQ(adr.reserved, 0u);
	// The first argument lands in the top byte, in the order the address is written.
	adr.SetIP(10, 0, 0, 5);
	EXPECT_EQ(adr.GetIP(), 0x0A000005u);
}
