/*
 * Drives the connection manager's client classes against a fake manager on a private bus and
 * checks what they cache, signal and send. The tests steer the fake with text commands through
 * BCommand and run the Qt event loop until the expected state shows up. Traffic towards the
 * manager is checked through the fake's "call ..." lines, which BWaitLine removes as it matches
 * them. A finished command says only that the fake has acted, so a change on the client side is
 * awaited separately before it is compared.
 */
#include "shell/connman/networkmanager.h"
#include "shell/connman/networkservice.h"
#include "shell/connman/networktechnology.h"
#include "shell/connman/useragent.h"
#include "shell/tests/bus/fakeconnmantest.h"
#include "testing/qt/qteventwait.h"
#include "testing/qt/qtlogcapture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// The fake's commands name a service by the last part of its path, such as s1.
const QString k_sService1 = "/net/connman/service/s1";
const QString k_sService2 = "/net/connman/service/s2";

// Every value a spy saw, in order, for failure messages.
std::string SpiedValues(const QSignalSpy &spy)
{
	QStringList list;
	for (const QList<QVariant> &args : spy)
		list << args.value(0).toString();
	return list.join(", ").toStdString();
}

// Keeps the vector's order, so a comparison checks the order of the services as well as their
// presence.
QStringList Paths(const QVector<NetworkService *> &vec)
{
	QStringList list;
	for (NetworkService *p : vec)
		list << p->path();
	return list;
}

class ConnmanTest : public CFakeConnmanTest
{
};

} // namespace

TEST_F(ConnmanTest, ServicesFollowTheManagerOrderAndPartialUpdatesKeepTheCache)
{
	ASSERT_TRUE(BStartFake());
	ASSERT_TRUE(BCommand("add s1 ethernet online Wired 100"));
	ASSERT_TRUE(BCommand("add s2 wifi idle Cafe 70"));

	NetworkManager manager;
	QSignalSpy lists(&manager, &NetworkManager::servicesChanged);
	// The first list and the one asked for again after it.
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.isAvailable() && lists.count() >= 2; }));
	EXPECT_EQ(Paths(manager.getServices()), QStringList({k_sService1, k_sService2}));
	EXPECT_EQ(manager.getServices()[1]->name(), "Cafe");
	EXPECT_EQ(manager.getServices()[1]->strength(), 70);
	EXPECT_EQ(Paths(manager.getServices("wifi")), QStringList({k_sService2}));

	// A fresh spy is needed: the first has already counted at least two lists, so waiting on it
	// would succeed at once.
	QSignalSpy changed(&manager, &NetworkManager::servicesChanged);
	ASSERT_TRUE(BCommand("move-first s2"));
	ASSERT_TRUE(BRunEventsUntil([&] { return changed.count() >= 1; }));
	EXPECT_EQ(Paths(manager.getServices()), QStringList({k_sService2, k_sService1}));
	// Entries that came without properties keep what was known.
	EXPECT_EQ(manager.getServices()[0]->name(), "Cafe");
	EXPECT_EQ(manager.getServices()[1]->type(), "ethernet");

	ASSERT_TRUE(BCommand("set s2 Strength 90"));
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.getServices()[0]->strength() == 90; }));
	// The update names s2 alone, so s1 keeps the 100 it was added with.
	EXPECT_EQ(manager.getServices()[1]->strength(), 100);

	ASSERT_TRUE(BCommand("remove s1"));
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.getServices().size() == 1; }));
	EXPECT_EQ(Paths(manager.getServices()), QStringList({k_sService2}));
	EXPECT_EQ(manager.getServices()[0]->name(), "Cafe");
}

TEST_F(ConnmanTest, ServiceAndManagerStateChangesAreSignalled)
{
	ASSERT_TRUE(BStartFake());
	ASSERT_TRUE(BCommand("add s2 wifi idle Cafe"));
	NetworkManager manager;
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.getServices().size() == 1 && manager.state() == "idle"; }));
	NetworkService *pService = manager.getServices()[0];
	QSignalSpy state(pService, &NetworkService::stateChanged);
	QSignalSpy connected(pService, &NetworkService::connectedChanged);
	QSignalSpy managerState(&manager, &NetworkManager::stateChanged);

	ASSERT_TRUE(BCommand("set s2 State ready"));
	ASSERT_TRUE(BRunEventsUntil([&] { return state.count() >= 1; }));
	EXPECT_EQ(state.first().at(0).toString(), "ready");
	// PropertyChanged and the merge carry the same change once.
	EXPECT_EQ(state.count(), 1) << SpiedValues(state);
	// Going from idle to ready crosses from not connected to connected, so the flag signals once,
	// with true.
	ASSERT_EQ(connected.count(), 1) << SpiedValues(connected);
	EXPECT_TRUE(connected.first().at(0).toBool());
	EXPECT_TRUE(pService->connected());

	ASSERT_TRUE(BCommand("state online"));
	ASSERT_TRUE(BRunEventsUntil([&] { return managerState.count() >= 1; }));
	EXPECT_EQ(managerState.first().at(0).toString(), "online");
	EXPECT_EQ(manager.state(), "online");
}

TEST_F(ConnmanTest, ConnectFailureIsReportedAndConfigurationReachesTheManager)
{
	ASSERT_TRUE(BStartFake());
	ASSERT_TRUE(BCommand("add s1 ethernet idle Wired"));
	ASSERT_TRUE(BCommand("add s2 wifi idle Cafe"));
	ASSERT_TRUE(BCommand("fail-connect s2"));

	// The two services here are made without a NetworkManager: setting the path is enough for them
	// to fetch their own properties.
	NetworkService failing;
	failing.setPath(k_sService2);
	ASSERT_TRUE(BRunEventsUntil([&] { return failing.name() == "Cafe"; }));
	QSignalSpy failed(&failing, &NetworkService::connectRequestFailed);
	failing.requestConnect();
	ASSERT_TRUE(BRunEventsUntil([&] { return failed.count() == 1; }));
	EXPECT_FALSE(failed.first().at(0).toString().isEmpty());
	EXPECT_TRUE(BWaitLine("call Connect s2"));

	NetworkService working;
	working.setPath(k_sService1);
	QSignalSpy notFailed(&working, &NetworkService::connectRequestFailed);
	working.requestConnect();
	EXPECT_TRUE(BWaitLine("call Connect s1"));
	working.setIpv4Config({{"Method", "manual"}, {"Address", "192.0.2.5"}});
	// The report lists the keys alphabetically, so Address comes before Method although it was
	// given second.
	EXPECT_TRUE(BWaitLine("call SetProperty s1 IPv4.Configuration Address=192.0.2.5 Method=manual"));
	EXPECT_EQ(notFailed.count(), 0);
	ASSERT_TRUE(BRunEventsUntil([&] { return working.name() == "Wired"; }));
	// ipv4() holds what the manager reports, not what was just requested, so it still says dhcp.
	EXPECT_EQ(working.ipv4().value("Method").toString(), "dhcp");
}

TEST_F(ConnmanTest, ScanByNameReachesOnlyTheWiFiTechnology)
{
	ASSERT_TRUE(BStartFake());
	NetworkManager manager;
	// The fake offers two technologies from the start, without any command.
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.getTechnologies().size() == 2; }));
	for (NetworkTechnology *pTechnology : manager.getTechnologies())
		if (pTechnology->name() == "WiFi")
			pTechnology->scan();
	ASSERT_TRUE(BWaitLine("call Scan wifi"));
	ASSERT_TRUE(BCommand("state idle")); // a round trip after any other scan call
	// BWaitLine took only the WiFi line out, so a stray ethernet scan would still be among the
	// stored lines.
	EXPECT_FALSE(BSawLine("call Scan ethernet"));
	ASSERT_NE(manager.getTechnology("ethernet"), nullptr);
	EXPECT_EQ(manager.getTechnology("ethernet")->name(), "Wired");
}

TEST_F(ConnmanTest, InputRequestReachesTheUserAndTheReplyReachesTheManager)
{
	CQtLogCapture log;
	ASSERT_TRUE(BStartFake());
	ASSERT_TRUE(BCommand("add s2 wifi idle Cafe"));
	UserAgent agent;
	ASSERT_TRUE(BWaitLine("call RegisterAgent " + agent.path().toStdString()));
	QSignalSpy requested(&agent, &UserAgent::userInputRequested);

	ASSERT_TRUE(BCommand("request-input s2"));
	ASSERT_TRUE(BRunEventsUntil([&] { return requested.count() == 1; }));
	EXPECT_EQ(requested.first().at(0).toString(), k_sService2);
	EXPECT_TRUE(requested.first().at(1).toMap().contains("Passphrase"));

	ASSERT_TRUE(agent.sendUserReply({{"Passphrase", "correct horse"}}));
	std::string line;
	// The short prefix also matches other outcomes, so a wrong one fails at once with its text
	// instead of running into the timeout.
	ASSERT_TRUE(BWaitLine("input-", &line));
	EXPECT_EQ(line, "input-reply Passphrase=correct horse");
	EXPECT_FALSE(agent.BRequestPending());
	// The passphrase goes to the manager but must not show up in the log, which has been captured
	// since before the agent was made.
	EXPECT_EQ(log.Count("correct horse"), 0);

	QSignalSpy errors(&agent, &UserAgent::errorReported);
	QSignalSpy canceled(&agent, &UserAgent::userInputCanceled);
	ASSERT_TRUE(BCommand("report-error s2 invalid-key"));
	ASSERT_TRUE(BCommand("cancel"));
	ASSERT_TRUE(BRunEventsUntil([&] { return errors.count() == 1 && canceled.count() == 1; }));
	EXPECT_EQ(errors.first().at(1).toString(), "invalid-key");
}

TEST_F(ConnmanTest, AgentCallFromAnotherConnectionIsRefused)
{
	ASSERT_TRUE(BStartFake());
	ASSERT_TRUE(BCommand("add s2 wifi idle Cafe"));
	UserAgent agent;
	ASSERT_TRUE(BWaitLine("call RegisterAgent"));
	QSignalSpy requested(&agent, &UserAgent::userInputRequested);

	// The fake makes this call from a connection other than the one the agent registered with. The
	// refusal must come before any signal or pending request.
	ASSERT_TRUE(BCommand("foreign-request-input s2"));
	std::string line;
	ASSERT_TRUE(BWaitLine("foreign-", &line));
	EXPECT_EQ(line, "foreign-error org.freedesktop.DBus.Error.AccessDenied");
	EXPECT_EQ(requested.count(), 0);
	EXPECT_FALSE(agent.BRequestPending());
}

TEST_F(ConnmanTest, MissingManagerGivesEmptyListsAndItsArrivalFillsThem)
{
	NetworkManager manager;
	UserAgent agent;
	// Absence raises no event to wait for, so the loop simply runs for a while to let a wrong
	// answer show.
	RunEventsFor(200);
	EXPECT_FALSE(manager.isAvailable());
	EXPECT_TRUE(manager.getServices().isEmpty());
	EXPECT_TRUE(manager.getTechnologies().isEmpty());

	ASSERT_TRUE(BStartFake());
	// The agent was built while no manager was on the bus, so this call shows that it registers
	// once one appears.
	ASSERT_TRUE(BWaitLine("call RegisterAgent"));
	ASSERT_TRUE(BCommand("add s1 ethernet online Wired"));
	ASSERT_TRUE(BRunEventsUntil([&] {
		return manager.isAvailable() && manager.getServices().size() == 1 && manager.getTechnologies().size() == 2;
	}));

	// The manager goes: everything it said is forgotten; it comes back: the agent registers again.
	m_fake.Stop();
	ASSERT_TRUE(BRunEventsUntil([&] { return !manager.isAvailable(); }));
	EXPECT_TRUE(manager.getServices().isEmpty());
	EXPECT_TRUE(manager.getTechnologies().isEmpty());
	EXPECT_TRUE(manager.state().isEmpty());

	ASSERT_TRUE(BStartFake());
	// BStartFake has cleared the stored lines, so this is a report from the new process and can't
	// be the earlier registration.
	ASSERT_TRUE(BWaitLine("call RegisterAgent"));
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.isAvailable() && manager.getTechnologies().size() == 2; }));
}

TEST_F(ConnmanTest, ServiceWhoseAnnouncementWasMissedIsFetchedWhole)
{
	ASSERT_TRUE(BStartFake());
	NetworkManager manager;
	QSignalSpy lists(&manager, &NetworkManager::servicesChanged);
	// The first list and the one asked for again after it.
	ASSERT_TRUE(BRunEventsUntil([&] { return manager.isAvailable() && lists.count() >= 2; }));
	// The addition's signal never reaches us; the next change names the service with
	// only the changed property.
	ASSERT_TRUE(BCommand("add-quiet s1 wifi ready Cafe 40"));
	// The quiet addition had to wait for the second list: fetched any later, that list would
	// already hold s1 and nothing would have been missed.
	ASSERT_TRUE(BCommand("set s1 Strength 90"));
	// The change carries only Strength, so a type of "wifi" shows that the rest was fetched.
	ASSERT_TRUE(BRunEventsUntil([&] {
		return manager.getServices().size() == 1 && manager.getServices()[0]->type() == "wifi";
	}));
	EXPECT_EQ(manager.getServices()[0]->state(), "ready");
	EXPECT_EQ(manager.getServices()[0]->name(), "Cafe");
	// The value is 90, not the 40 given at the addition: fetching the whole service must not undo
	// the change.
	EXPECT_EQ(manager.getServices()[0]->strength(), 90);
}
