// The shell object's network services against the fake connection manager: the network
// list, the overall state and the update-check arming, the proxy, and the relayed requests.
#include "shell/shellsystem.h"
#include "shell/tests/bus/fakeconnmantest.h"
#include "testing/fakedevice.h"
#include "testing/httpserver/httptestserver.h"
#include "testing/qt/qtlogcapture.h"

#include <QNetworkProxy>
#include <QSignalSpy>

#include <memory>

namespace
{
class ShellNetworkTest : public CFakeConnmanTest
{
protected:
	void SetUp() override
	{
		qRegisterMetaType<ENetworkState>("ENetworkState");
		qunsetenv("http_proxy");
		qunsetenv("https_proxy");
		ASSERT_TRUE(m_root.BMakeDir("/tmp"));
		ASSERT_TRUE(m_root.BWriteFile("/build.prop", "ro.product.device=dev\nro.build.fingerprint=103\n"));
		ASSERT_TRUE(BStartFake());
		m_pShell = std::make_unique<CShellSystem>();
		m_pShell->SetCommandRunnerForTest([](const QByteArray &) { return 0; });
		m_pStates = std::make_unique<QSignalSpy>(m_pShell.get(), &CShellSystem::networkStateChanged);
	}
	void TearDown() override
	{
		m_pStates.reset();
		m_pShell.reset();
		CFakeConnmanTest::TearDown();
		qunsetenv("http_proxy");
		qunsetenv("https_proxy");
	}

	// The states emitted since the last call.
	std::vector<int> States()
	{
		std::vector<int> states;
		for (const QList<QVariant> &args : *m_pStates)
			states.push_back(args.at(0).value<ENetworkState>());
		m_pStates->clear();
		return states;
	}

	// Runs a fake command and waits until the shell has seen the resulting change.
	bool BChange(const std::string &command, const std::function<bool()> &fnSeen)
	{
		return BCommand(command) && BRunEventsUntil(fnSeen);
	}

	CFakeDeviceRoot m_root;
	CQtLogCapture m_log;
	std::unique_ptr<CShellSystem> m_pShell;
	std::unique_ptr<QSignalSpy> m_pStates;
};

const QString k_sPath1 = "/net/connman/service/s1";
const QString k_sPath2 = "/net/connman/service/s2";
} // namespace

TEST_F(ShellNetworkTest, StateFollowsTheBestServiceAndArmsTheUpdateCheck)
{
	EXPECT_TRUE(m_pShell->BNetworkInitializing());
	EXPECT_EQ(m_pShell->GetIPAddress(), "0.0.0.0");
	EXPECT_EQ(m_pShell->GetUpdateCheckArmedMsForTest(), 0);

	ASSERT_TRUE(BChange("add s1 wifi association Cafe 60", [&] { return m_pShell->GetNetworks().size() == 1; }));
	EXPECT_TRUE(m_pShell->BNetworkInitializing());
	EXPECT_EQ(m_pShell->GetNetworks()[0].m_eState, k_ENetworkStateConnecting);
	EXPECT_EQ(m_pShell->GetNetworkState(), k_ENetworkStateDisconnected);

	// Ready without a proxy: connected, check in 3 s.
	ASSERT_TRUE(BChange("set s1 State ready", [&] { return m_pShell->GetNetworkState() == k_ENetworkStateConnected; }));
	EXPECT_EQ(States(), std::vector<int>({2}));
	EXPECT_EQ(m_pShell->GetUpdateCheckArmedMsForTest(), 3000);
	EXPECT_FALSE(m_pShell->BNetworkInitializing());
	EXPECT_TRUE(m_pShell->GetIPAddress().startsWith("192.0.2."));
	Network_t network;
	ASSERT_TRUE(m_pShell->BGetConnectedNetwork(&network));
	EXPECT_EQ(network.m_sPath, k_sPath1);
	EXPECT_EQ(network.m_sName, "Cafe");
	EXPECT_EQ(network.m_eType, 2);

	// Ready behind a manual proxy counts as online: check at once.
	ASSERT_TRUE(BChange("proxy s1 proxy.invalid:3128", [&] { return m_pShell->GetNetworkState() == k_ENetworkStateOnline; }));
	EXPECT_EQ(States(), std::vector<int>({3}));
	EXPECT_EQ(m_pShell->GetUpdateCheckArmedMsForTest(), 1);

	// A wired service later in the order: listed, the wired flag moves, the state does not.
	QSignalSpy wired(m_pShell.get(), &CShellSystem::networkWiredConnectivityChanged);
	QSignalSpy lists(m_pShell.get(), &CShellSystem::networksChanged);
	ASSERT_TRUE(BChange("add s2 ethernet online Wired 100", [&] { return m_pShell->GetNetworks().size() == 2; }));
	EXPECT_EQ(wired.count(), 1);
	EXPECT_TRUE(m_pShell->BWiredNetworkConnected());
	EXPECT_GE(lists.count(), 1);
	EXPECT_EQ(m_pShell->GetNetworkServicePath(), k_sPath1);
	EXPECT_TRUE(States().empty());

	// The wired service moves first: the followed network changes, 0 then 3.
	ASSERT_TRUE(BChange("move-first s2", [&] { return m_pShell->GetNetworkServicePath() == k_sPath2; }));
	EXPECT_EQ(States(), std::vector<int>({0, 3}));
	EXPECT_EQ(m_pShell->GetNetworks()[0].m_sPath, k_sPath2);

	// Everything gone: the state drops to 0 once.
	ASSERT_TRUE(BChange("remove s2", [&] { return m_pShell->GetNetworks().size() == 1; }));
	ASSERT_TRUE(BChange("remove s1", [&] { return m_pShell->GetNetworks().isEmpty(); }));
	EXPECT_EQ(m_pShell->GetNetworkState(), k_ENetworkStateDisconnected);
	EXPECT_FALSE(m_pShell->BWiredNetworkConnected());
	EXPECT_EQ(wired.count(), 2);
}

TEST_F(ShellNetworkTest, BarsSecurityAndStateTexts)
{
	struct Case_t
	{
		const char *pszAdd;
		int nBars;
		ENetworkState eState;
	};
	const Case_t cases[] = {
		{"add a wifi idle A 19", 0, k_ENetworkStateDisconnected}, {"add b wifi idle B 20", 1, k_ENetworkStateDisconnected},
		{"add c wifi idle C 49", 2, k_ENetworkStateDisconnected}, {"add d wifi idle D 50", 3, k_ENetworkStateDisconnected},
		{"add e wifi failure E 79", 3, k_ENetworkStateFailure},   {"add f wifi disconnect F 80", 4, k_ENetworkStateDisconnected},
	};
	int nAdded = 0;
	for (const Case_t &c : cases)
	{
		++nAdded;
		ASSERT_TRUE(BChange(c.pszAdd, [&] { return m_pShell->GetNetworks().size() == nAdded; })) << c.pszAdd;
	}
	for (size_t i = 0; i < std::size(cases); ++i)
	{
		SCOPED_TRACE(cases[i].pszAdd);
		EXPECT_EQ(m_pShell->GetNetworks()[int(i)].m_nStrength, cases[i].nBars);
		EXPECT_EQ(m_pShell->GetNetworks()[int(i)].m_eState, cases[i].eState);
		EXPECT_TRUE(m_pShell->GetNetworks()[int(i)].m_bSecured);
	}
	EXPECT_EQ(m_log.Count("State of network service /net/connman/service/f(disconnect) is unaccounted for"), 1);

	struct Security_t
	{
		const char *pszWords;
		bool bSecured;
		bool bWPS;
	};
	const Security_t security[] = {{"none wps", false, true}, {"wep", true, false}, {"ieee8021x", false, false},
	                               {"wpa wps", true, true}};
	for (const Security_t &s : security)
	{
		SCOPED_TRACE(s.pszWords);
		const std::string command = std::string("security a ") + s.pszWords;
		ASSERT_TRUE(BChange(command, [&] {
			Network_t network;
			return m_pShell->BGetNetworkPath("/net/connman/service/a", &network) && network.m_bWPS == s.bWPS &&
			       network.m_bSecured == s.bSecured;
		}));
	}
	EXPECT_FALSE(m_pShell->BGetNetworkPath("/net/connman/service/zz", nullptr));
	EXPECT_FALSE(m_pShell->BGetConnectedNetwork(nullptr));
}

TEST_F(ShellNetworkTest, ProxyOfTheFollowedNetworkCarriesTheUpdateCheck)
{
	// The update server's name does not resolve: the check can only succeed through the proxy.
	CHttpTestServer proxy;
	ASSERT_TRUE(proxy.BListen());
	HttpTestResource_t list;
	list.m_body = "101\n103\n";
	proxy.SetResource("http://updates.pontis.invalid/pontis/dev/public_builds.txt", list);
	ASSERT_TRUE(m_root.BWriteFile("/mnt/config/system/update_url.txt", "http://updates.pontis.invalid/pontis/dev/\n"));

	const std::string server = "127.0.0.1:" + std::to_string(proxy.Port());
	// The service gets its proxy before it is ready, so no check is armed without it (a
	// ready service without a proxy arms one in 3 s, which a loaded machine can reach
	// before the proxy arrives).
	ASSERT_TRUE(BChange("add s1 ethernet idle Wired 100", [&] { return m_pShell->GetNetworks().size() == 1; }));
	ASSERT_TRUE(BCommand("proxy s1 " + server));
	// Going online arms the check; the one it starts is the one awaited (a second one
	// started by hand could abandon it after its request went out).
	QSignalSpy result(m_pShell.get(), &CShellSystem::updateCheckResult);
	ASSERT_TRUE(BChange("set s1 State ready", [&] { return m_pShell->GetNetworkState() == k_ENetworkStateOnline; }));
	EXPECT_EQ(qgetenv("http_proxy").toStdString(), "http://" + server);
	EXPECT_EQ(qgetenv("https_proxy").toStdString(), "https://" + server);
	EXPECT_EQ(m_pShell->GetNetworkAccessManager().proxy().port(), proxy.Port());
	ASSERT_TRUE(BRunEventsUntil([&] { return result.count() == 1; }));
	EXPECT_TRUE(result.first().at(0).toBool());
	ASSERT_EQ(proxy.Requests("GET").size(), 1);
	EXPECT_EQ(proxy.Requests("GET").first().m_sPath, "http://updates.pontis.invalid/pontis/dev/public_builds.txt");

	// The proxy is taken when the followed network's state changes. A bare host name without
	// a port goes to port 80; direct again removes it all.
	ASSERT_TRUE(BChange("set s1 State idle", [&] { return m_pShell->GetNetworkState() == k_ENetworkStateDisconnected; }));
	ASSERT_TRUE(BCommand("proxy s1 proxyhost"));
	ASSERT_TRUE(BChange("set s1 State ready", [&] { return qgetenv("http_proxy") == "http://proxyhost"; }));
	EXPECT_EQ(m_pShell->GetNetworkAccessManager().proxy().port(), 80);
	ASSERT_TRUE(BChange("proxy s1 -", [&] { return m_pShell->GetNetworkState() == k_ENetworkStateConnected; }));
	EXPECT_FALSE(qEnvironmentVariableIsSet("http_proxy"));
	EXPECT_FALSE(qEnvironmentVariableIsSet("https_proxy"));
	EXPECT_EQ(m_pShell->GetNetworkAccessManager().proxy().type(), QNetworkProxy::NoProxy);
}

TEST_F(ShellNetworkTest, ConnectionAttemptsAndAgentRequestsReachTheUserInterface)
{
	ASSERT_TRUE(BChange("add s1 wifi idle Cafe 70", [&] { return m_pShell->GetNetworks().size() == 1; }));
	QSignalSpy errors(m_pShell.get(), &CShellSystem::networkErrorReported);

	ASSERT_TRUE(BCommand("fail-connect s1"));
	m_pShell->ConnectNetwork(k_sPath1);
	ASSERT_TRUE(BWaitLine("call Connect s1"));
	ASSERT_TRUE(BRunEventsUntil([&] { return errors.count() == 1; }));
	EXPECT_EQ(errors.first().at(0).toString(), "");
	EXPECT_FALSE(errors.first().at(1).toString().isEmpty());
	EXPECT_FALSE(m_pShell->BNetworkAssociatedWithAP(k_sPath1));

	QSignalSpy input(m_pShell.get(), &CShellSystem::networkUserInputRequested);
	ASSERT_TRUE(BCommand("request-input s1"));
	ASSERT_TRUE(BRunEventsUntil([&] { return input.count() == 1; }));
	EXPECT_EQ(input.first().at(0).toString(), k_sPath1);
	EXPECT_TRUE(input.first().at(1).toMap().contains("Passphrase"));
	m_pShell->SendNetworkUserInput(k_sPath1, {{"Passphrase", "secret"}});
	ASSERT_TRUE(BWaitLine("input-reply Passphrase=secret"));

	QSignalSpy canceled(m_pShell.get(), &CShellSystem::networkUserInputCanceled);
	ASSERT_TRUE(BCommand("cancel"));
	ASSERT_TRUE(BRunEventsUntil([&] { return canceled.count() == 1; }));

	ASSERT_TRUE(BChange("add s2 wifi idle Home 70", [&] { return m_pShell->GetNetworks().size() == 2; }));
	m_pShell->ConnectNetwork(k_sPath2);
	ASSERT_TRUE(BWaitLine("call Connect s2"));
	ASSERT_TRUE(BCommand("report-error s2 invalid-key"));
	ASSERT_TRUE(BRunEventsUntil([&] { return errors.count() == 2; }));
	EXPECT_EQ(errors.last().at(0).toString(), k_sPath2);
	EXPECT_EQ(errors.last().at(1).toString(), "invalid-key");

	m_pShell->DisconnectNetwork(k_sPath1);
	ASSERT_TRUE(BWaitLine("call Disconnect s1"));
	// An unknown path asks nothing.
	m_pShell->DisconnectNetwork("/net/connman/service/zz");

	QVariantMap config = {{"Method", "manual"}, {"Address", "10.0.0.2"}};
	EXPECT_TRUE(m_pShell->SetNetworkServiceConfiguration(k_sPath1, config));
	ASSERT_TRUE(BWaitLine("call SetProperty s1 IPv4.Configuration Address=10.0.0.2 Method=manual"));
	EXPECT_FALSE(m_pShell->SetNetworkServiceConfiguration("/net/connman/service/zz", config));
	EXPECT_EQ(m_pShell->GetNetworkServiceConfiguration(k_sPath1).value("Method").toString(), "dhcp");
	EXPECT_TRUE(m_pShell->GetNetworkServiceConfiguration("/net/connman/service/zz").isEmpty());
}
