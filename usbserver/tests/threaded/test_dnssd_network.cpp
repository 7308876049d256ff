// The advertisement with the embedded responder on a real multicast network: the loopback
// interface of a network namespace that each test makes for itself (root only).
#include "usbserver/tests/advertisefixture.h"
#include "usbserver/tests/support/mdnspeer.h"

#include <optional>

using kmusbtest::DnsName;
using kmusbtest::DnsRecord;
using kmusbtest::kTestSerial;
using kmusbtest::MdnsQueryClient;
using kmusbtest::ScopedNetworkNamespace;

namespace
{
const DnsName kServiceType = {"_kmusb", "_tcp", "local"};

// Puts the server, its responder and a query client on one private loopback, so names from the
// host's network cannot mix in.
class DnsSdNetwork : public kmusbtest::AdvertisedServerFixture
{
protected:
	void SetUp() override
	{
		AdvertisedServerFixture::SetUp();
		std::string why;
		m_namespace.emplace();
		if (!m_namespace->Enter(&why))
		{
			// Leaves no half-entered namespace behind. The skip returns from SetUp, but TearDown
			// still runs and copes with the empty optional.
			m_namespace.reset();
			GTEST_SKIP() << why;
		}
		// Set after the base SetUp so that it has the last word: a null factory selects the
		// embedded responder.
		DnsSd_setResponderFactoryForTest(nullptr);
		DnsSd_setRetryPauseForTest(100);
		// Opened after entering the namespace, because a Linux socket belongs to the network
		// namespace in which it was created.
		ASSERT_TRUE(m_client.Open());
	}
	void TearDown() override
	{
		AdvertisedServerFixture::TearDown();
		m_namespace.reset(); // after every server thread has ended
	}

	// The record of the name and type among what a query collected.
	static const DnsRecord *Find(const std::vector<DnsRecord> &records, const DnsName &name, uint16_t type)
	{
		// The result points into the caller's vector and dies when that is cleared or grows.
		for (const auto &record : records)
		{
			if (record.type == type && kmusbtest::DnsNameEqual(record.name, name))
				return &record;
		}
		return nullptr;
	}

	// The instance names that answer a browse of the service type.
	std::vector<std::string> Browse()
	{
		std::vector<DnsRecord> records;
		std::vector<std::string> names;
		if (!m_client.Ask(kServiceType, kmusbtest::DNS_TYPE_PTR, records))
			return names;
		for (const auto &record : records)
		{
			// The first label of the target is the instance name, so a record with an empty target
			// is passed over.
			if (record.type == kmusbtest::DNS_TYPE_PTR && kmusbtest::DnsNameEqual(record.name, kServiceType) &&
				!record.target.empty())
				names.push_back(record.target[0]);
		}
		return names;
	}

	std::optional<ScopedNetworkNamespace> m_namespace;
	MdnsQueryClient m_client;
};

TEST_F(DnsSdNetwork, QueryIsAnsweredWithPointerServiceTextAndAddress)
{
	StartServer();
	std::vector<DnsRecord> records;
	ASSERT_TRUE(m_client.Ask(kServiceType, kmusbtest::DNS_TYPE_PTR, records)) << m_log.Dump();
	const DnsRecord *pointer = Find(records, kServiceType, kmusbtest::DNS_TYPE_PTR);
	ASSERT_NE(pointer, nullptr);
	const DnsName instance = {"Kalimo USB Sharing", "_kmusb", "_tcp", "local"};
	EXPECT_EQ(kmusbtest::DnsNameText(pointer->target), kmusbtest::DnsNameText(instance));

	records.clear();
	ASSERT_TRUE(m_client.Ask(instance, kmusbtest::DNS_TYPE_SRV, records));
	ASSERT_NE(Find(records, instance, kmusbtest::DNS_TYPE_SRV), nullptr);
	// Copied, because the vector is cleared for the next query while the target host name is still
	// needed for the address query.
	const DnsRecord service = *Find(records, instance, kmusbtest::DNS_TYPE_SRV);
	EXPECT_EQ(service.port, m_port);

	records.clear();
	ASSERT_TRUE(m_client.Ask(instance, kmusbtest::DNS_TYPE_TXT, records));
	const DnsRecord *text = Find(records, instance, kmusbtest::DNS_TYPE_TXT);
	ASSERT_NE(text, nullptr);
	EXPECT_EQ(text->texts, std::vector<std::string>{kTestSerial});

	records.clear();
	ASSERT_TRUE(m_client.Ask(service.target, kmusbtest::DNS_TYPE_A, records));
	const DnsRecord *address = Find(records, service.target, kmusbtest::DNS_TYPE_A);
	ASSERT_NE(address, nullptr);
	EXPECT_EQ(address->address, "127.0.0.1");
	// The log escapes characters as a backslash and three decimal digits, so \032 is a space.
	EXPECT_EQ(m_log.LevelOf("Callback: Kalimo\\032USB\\032Sharing._kmusb._tcp.local Name Registered"),
		KMUSB_LOG_INFO);
}

TEST_F(DnsSdNetwork, NewAddressLeadsToANewRegistration)
{
	StartServer();
	ASSERT_TRUE(m_log.WaitFor("Name Registered"));
	// The address is added once the watcher runs; a change made earlier could go unnoticed and
	// bring no second registration.
	ASSERT_TRUE(kmusbtest::WaitUntil([] { return DnsSd_isWatchingForTest(); }));
	ASSERT_TRUE(ScopedNetworkNamespace::AddLoopbackAddress("10.77.0.1", 32));
	// Withdrawn, paused, and registered again by a fresh responder.
	ASSERT_TRUE(kmusbtest::WaitUntil([this] { return m_log.CountOf("Name Registered") >= 2; }, 60)) << m_log.Dump();
	std::vector<std::string> names = Browse();
	// Exactly one name: the withdrawn registration is gone, and the new one did not have to rename
	// itself.
	EXPECT_EQ(names, std::vector<std::string>{"Kalimo USB Sharing"});
}

TEST_F(DnsSdNetwork, NameConflictTakesTheNextFreeName)
{
	kmusbtest::MdnsNameHolder other;
	// The other holder has the name before the server asks for it, so the conflict is met while
	// registering.
	ASSERT_TRUE(other.Start({"Kalimo USB Sharing", "_kmusb", "_tcp", "local"}));
	StartServer();
	// \035 is the # sign and the 2 after it is plain text, so the name reads "Kalimo USB Sharing
	// #2".
	ASSERT_TRUE(m_log.WaitFor("Callback: Kalimo\\032USB\\032Sharing\\032\\0352._kmusb._tcp.local Name Registered"))
		<< m_log.Dump();
	// At least one answer from the other holder shows that the conflict came over the network.
	EXPECT_GE(other.Answered(), 1);
	EXPECT_EQ(Browse(), std::vector<std::string>{"Kalimo USB Sharing #2"});
}
} // namespace
