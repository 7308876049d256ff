// The advertisement's pieces that need no thread: the instance name's cut, the service file's
// escaping, the address messages, and the registration callback.
#include "usbserver/dnssd.h"
#include "usbserver/tests/fakeresponder.h"
#include "usbserver/tests/kmusbtest.h"

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

using kmusbtest::CFakeResponder;
using kmusbtest::FakeScript;

namespace
{
// n letters 'a' followed by the tail, built in place: the temporaries of a chain of '+'
// would make the compiler reason about copies it cannot bound.
std::string Letters(size_t n, const char *pszTail = "")
{
	std::string s(n, 'a');
	s.append(pszTail);
	return s;
}

// A DNS label holds at most 63 bytes. With 62 letters and a two-byte character the name has 64,
// and a cut at 63 would leave half a character, so the whole character goes and 62 bytes remain.
// With 61 letters the character ends exactly at 63 and stays, and only the x is lost.
TEST(DnsSdName, ClippedToOneLabelAtACharacterBoundary)
{
	struct
	{
		std::string name;
		std::string expected;
	} cases[] = {
		{"Kalimo USB Sharing", "Kalimo USB Sharing"},
		{"", ""},
		{Letters(63), Letters(63)},
		{Letters(63, "b"), Letters(63)},
		{Letters(62, "\xC3\xA9"), Letters(62)}, // a two-byte letter across the end
		{Letters(61, "\xC3\xA9x"), Letters(61, "\xC3\xA9")},
		{Letters(60, "\xF0\x9F\x8E\xAE"), Letters(60)}, // four bytes
		{Letters(59, "\xF0\x9F\x8E\xAEzz"), Letters(59, "\xF0\x9F\x8E\xAE")},
	};
	for (const auto &c : cases)
		EXPECT_EQ(DnsSd_clipName(c.name.c_str()), c.expected) << c.name.size();
}

TEST(DnsSdName, ServiceFileTextIsEscaped)
{
	EXPECT_EQ(DnsSd_escapeXml("Den & <Kids'> \"Box\""), "Den &amp; &lt;Kids&apos;&gt; &quot;Box&quot;");
	// Bytes outside ASCII pass through unchanged, so UTF-8 text stays intact.
	EXPECT_EQ(DnsSd_escapeXml("plain Kalimo \xC3\xA9"), "plain Kalimo \xC3\xA9");
}

// Builds netlink messages as the kernel lays them out.
class AddressMessages
{
public:
	// A message of the type with attributes of the given types (4 bytes of data each).
	AddressMessages &Add(uint16_t type, std::initializer_list<uint16_t> attributes)
	{
		// Each call appends one message behind the earlier ones, so chained calls give a buffer
		// like that of a single read holding several messages.
		size_t start = m_bytes.size();
		m_bytes.resize(start + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg)), 0);
		for (uint16_t attribute : attributes)
		{
			// The length counts the 4-byte attribute header as well as the data, so it is 8. The
			// data itself stays zero.
			rtattr header{static_cast<unsigned short>(RTA_LENGTH(4)), attribute};
			size_t at = m_bytes.size();
			m_bytes.resize(at + RTA_SPACE(4), 0);
			memcpy(m_bytes.data() + at, &header, sizeof(header));
		}
		// The header is filled in last because its length is known only once the attributes are
		// there. It counts from start, leaving out earlier messages, since a reader uses it to
		// step to the next one.
		nlmsghdr header{};
		header.nlmsg_len = static_cast<uint32_t>(m_bytes.size() - start);
		header.nlmsg_type = type;
		memcpy(m_bytes.data() + start, &header, sizeof(header));
		return *this;
	}
	std::vector<uint8_t> &Bytes() { return m_bytes; }

private:
	std::vector<uint8_t> m_bytes;
};

// A message counts when it is RTM_NEWADDR and carries IFA_LOCAL. Other messages are passed over
// and the search goes on behind them, but NLMSG_DONE ends it even if a matching message follows.
TEST(DnsSdAddressWatch, OnlyANewLocalAddressCounts)
{
	struct
	{
		const char *what;
		AddressMessages messages;
		bool expected;
	} cases[] = {
		{"new local address", AddressMessages().Add(RTM_NEWADDR, {IFA_ADDRESS, IFA_LOCAL}), true},
		{"new address without a local one", AddressMessages().Add(RTM_NEWADDR, {IFA_ADDRESS, IFA_LABEL}), false},
		{"removed address", AddressMessages().Add(RTM_DELADDR, {IFA_LOCAL}), false},
		{"in the second message", AddressMessages().Add(RTM_DELADDR, {IFA_LOCAL}).Add(RTM_NEWADDR, {IFA_LOCAL}),
			true},
		{"after the done message", AddressMessages().Add(NLMSG_DONE, {}).Add(RTM_NEWADDR, {IFA_LOCAL}), false},
	};
	for (auto &c : cases)
	{
		auto &bytes = c.messages.Bytes();
		EXPECT_EQ(DnsSd_addressAdded(bytes.data(), bytes.size()), c.expected) << c.what;
	}
}

TEST(DnsSdAddressWatch, BrokenMessagesAreNotLookedInto)
{
	// One good message of 32 bytes: 16 for the netlink header, 8 for the address header, 8 for the
	// attribute. Each case below spoils a single thing in it, so the refusal comes from that
	// alone.
	auto intact = AddressMessages().Add(RTM_NEWADDR, {IFA_LOCAL}).Bytes();
	// The vector is taken by value, so intact itself is never changed.
	auto patch32 = [](std::vector<uint8_t> bytes, size_t at, uint32_t value) {
		memcpy(bytes.data() + at, &value, sizeof(value));
		return bytes;
	};
	auto patch16 = [](std::vector<uint8_t> bytes, size_t at, uint16_t value) {
		memcpy(bytes.data() + at, &value, sizeof(value));
		return bytes;
	};
	// The attribute starts at 16 + 8 = 24, and its 16-bit length comes first there. The message's
	// own 32-bit length is at offset 0. A length of 16 + 4 = 20 therefore ends inside the address
	// header, and an attribute length of 200 runs far beyond the 8 bytes left.
	const size_t attribute = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifaddrmsg));
	struct
	{
		const char *what;
		std::vector<uint8_t> bytes;
	} cases[] = {
		{"message longer than the read", patch32(intact, 0, static_cast<uint32_t>(intact.size() + 4))},
		{"message shorter than its header", patch32(intact, 0, 8)},
		{"cut inside the header", std::vector<uint8_t>(intact.begin(), intact.begin() + 10)},
		{"attribute of length zero", patch16(intact, attribute, 0)},
		{"attribute past the message", patch16(intact, attribute, 200)},
		{"no room for the address header", patch32(intact, 0, NLMSG_HDRLEN + 4)},
	};
	for (auto &c : cases)
		EXPECT_FALSE(DnsSd_addressAdded(c.bytes.data(), c.bytes.size())) << c.what;
	// The bytes are good but none may be read, as the given length is zero.
	EXPECT_FALSE(DnsSd_addressAdded(intact.data(), 0));
}

// The responder is passed as the callback's context, and the callback asks it for a new name on a
// conflict. The steps build on each other: the first status sets the registered state that the
// conflict then has to clear.
TEST(DnsSdCallback, EachStatusHasItsAction)
{
	kmusbtest::LogLines log;
	// The script is shared between tests, so counts and queued results of earlier ones must go
	// first.
	FakeScript().Reset();
	CFakeResponder responder;

	DnsSd_callback(k_EDnsSdStatusNoError, "Den._kmusb._tcp.local.", &responder);
	EXPECT_EQ(log.LevelOf("Callback: Den._kmusb._tcp.local. Name Registered"), KMUSB_LOG_INFO);
	EXPECT_TRUE(DnsSd_isRegistered());

	// A conflict lets the responder pick the next free name.
	DnsSd_callback(k_EDnsSdStatusNameConflict, "Den._kmusb._tcp.local.", &responder);
	EXPECT_EQ(FakeScript().Read([](auto &s) { return s.renames; }), 1);
	EXPECT_FALSE(DnsSd_isRegistered());
	// Queued for the next rename, which then fails with -3 and is logged as an error.
	FakeScript().renameResults.push_back(-3);
	DnsSd_callback(k_EDnsSdStatusNameConflict, "Den._kmusb._tcp.local.", &responder);
	EXPECT_EQ(log.LevelOf("Error -3 renaming dnssd service"), KMUSB_LOG_ERR);

	// This status must add no log line, so the count is taken before the call and compared after
	// it.
	size_t lines = log.Count();
	DnsSd_callback(k_EDnsSdStatusMemFree, "Den._kmusb._tcp.local.", &responder);
	EXPECT_EQ(log.Count(), lines);

	DnsSd_callback(-7, "Den._kmusb._tcp.local.", &responder);
	EXPECT_EQ(log.LevelOf("mdns callback: Den._kmusb._tcp.local. Unknown Status -7"), KMUSB_LOG_WARNING);
}
} // namespace
