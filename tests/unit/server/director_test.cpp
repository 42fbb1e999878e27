// The daemon's director: local names, the agent-link ping that holds web
// requests back, the forwarding of unroutable messages to the agent, the
// progress interceptor, the director commands, the web clients, the agent's
// configuration notices and the event subscriptions of the operators of
// the director's process (a KXLSubscriber over an operator's local access).
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "server/KXCPCONDirector.h"
#include "agent/KXCPMasterStatus.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLControl/KXLOperator.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLEvents/KXLSubscriber.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "support/agent_test_transport.h"
#include "support/test_support.h"
#include "server/director_support.h"
#include "utils/FSUtils.h"
#include "KXLCore/vLog.h"
#include "KXL/thread_clock.h"

namespace {

using namespace director_test;

// --- names -------------------------------------------------------------------------------------

TEST(DirectorNames, LocalNamesAreSortedAndComplete) {
    ensure_unit_configuration();
    const std::vector<std::string>& names = local_names();
    // The order matters beyond this test: LocalNamesAreAnnouncedToServconnOnce walks this list to
    // build the sequence of names it expects in the announcement.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const char* name : {"webclient", kService, "request_progress"})
        EXPECT_TRUE(is_local_name(name)) << name;
    // Names are matched whole. The bare "webclient" is in the list, but "webclient1" is not local
    // merely because it begins with it, and an empty string is no name at all.
    for (const char* name : {"webclient1", "op_log", "system", ""})
        EXPECT_FALSE(is_local_name(name)) << name;
}

// The prefix has to stand at the start and at least one character has to follow it, a digit or
// not: "webclientX" counts, while "webclient" alone and "xwebclient1" do not.
TEST(DirectorNames, WebClientNames) {
    const struct {
        const char* name;
        bool web;
    } cases[] = {{"webclient1", true}, {"webclient", false},   {"webclientX", true},
                 {"webclien", false},  {"xwebclient1", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_webclient_name(c.name), c.web) << c.name;
}

// One local name among several targets is enough: "op_log" alone is not local, "op_log
// qorhbd-unit" is. Without a target the element in the data decides, so a system element counts as
// local and an unknown one does not.
TEST_F(DirectorTest, GuessLocalTarget) {
    const struct {
        const char* attributes;
        const char* data;
        bool local;
    } cases[] = {
        {"target=\"qorhbd-unit\"", "", true},
        {"target=\"request_progress\"", "", true},
        {"target=\"webclient3\"", "", false},
        {"target=\"op_log\"", "", false},
        {"target=\"op_log qorhbd-unit\"", "", true},
        {"", "<system><x/></system>", true},
        {"", "<other/>", false},
    };
    for (const auto& c : cases) {
        // guess_local_target() only gets a reference, so the test keeps the message and
        // auto_destroy ends it with each round.
        KXL::auto_destroy<KXL::KXLMessage> message(parse(request(c.attributes, c.data)));
        EXPECT_EQ(director->guess_local_target(*message), c.local) << c.attributes << c.data;
    }
}

// --- the ping hold-back -------------------------------------------------------------------------

TEST_F(DirectorTest, WebRequestIsPingedOnceThenDispatchedOnce) {
    // The link has to stand before the request is sent. Without it the request would reach the
    // probe with 0x400 added to its type, as in WithoutAgentPipeTheRequestGoesOnAgentDown.
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-1\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    // The pump above ends at the first message. Running the loop through once more gives a second
    // ping or a second dispatch the chance to appear, so that the counts of one below mean exactly
    // one and not one so far.
    ASSERT_TRUE(flush({probe.get()}));
    ASSERT_EQ(servconn->pings.size(), 1u);
    // The ping borrows the ID and the type of the request it stands for, but it is addressed to
    // servconn and names the director as its origin.
    EXPECT_EQ(servconn->pings[0].id, "req-1");
    EXPECT_EQ(servconn->pings[0].targets, std::vector<std::string>{"servconn"});
    EXPECT_EQ(servconn->pings[0].origin, kService);
    EXPECT_EQ(servconn->pings[0].type, 2);
    ASSERT_EQ(probe->seen.size(), 1u);
    EXPECT_EQ(probe->seen[0].type, 2) << "the ok mark leaves the flags alone";
    // The request named no origin, so the director filled in the name it had given to this client;
    // an answer can then find its way back.
    EXPECT_EQ(probe->seen[0].origin, client.name);
    // Once the ping is answered its entry has to be gone from the pipe, or it would still count as
    // being out.
    EXPECT_FALSE(director->getAgentPipe()->isPending("req-1"));
}

TEST_F(DirectorTest, PingWithoutOkMarksTheRequestAgentDown) {
    withAgentLink();
    // The fake still answers the ping, only without the ok mark. A ping that gets no answer at all
    // is the `silent` case further down.
    servconn->linkUp = false;
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-2\" origin=\"front\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    // 2 | 0x400 is 1026: the request is delivered all the same and keeps its own type, with one
    // bit added that tells the operator about the agent.
    EXPECT_EQ(probe->seen[0].type, 2 | 0x400);
    EXPECT_EQ(probe->seen[0].origin, "front") << "an origin given is kept";
}

TEST_F(DirectorTest, WithoutAgentPipeTheRequestGoesOnAgentDown) {
    // There is no pipe after this failure, hence no ping to wait for: the request is passed on
    // directly instead of being held, marked the same way as after a ping without ok.
    EXPECT_EQ(director->connect_to_kxagent(), -1);
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-3\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    EXPECT_EQ(probe->seen[0].type, 2 | 0x400);
}

TEST_F(DirectorTest, AbortedPingReleasesTheRequestAgentDown) {
    withAgentLink();
    // The fake notes the ping but does not answer it, so the request stays held until the test
    // ends the ping itself.
    servconn->silent = true;
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"req-4\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 1; }));
    // Running the loop through first makes the empty list below mean that the request is held, not
    // merely that it has not arrived yet.
    ASSERT_TRUE(flush({probe.get()}));
    EXPECT_TRUE(probe->seen.empty()) << "held while the ping is out";
    // Ending the pending ping is what sets the request free. The ping is looked up by the
    // request's own ID, and the result 0 shows that the pipe still knew it.
    ASSERT_EQ(director->getAgentPipe()->forgetMsg("req-4", KXL::KXL_ABORT_TIMEOUT), 0);
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    EXPECT_EQ(probe->seen[0].type, 2 | 0x400);
}

// The orderly end: a request held behind its ping keeps the loop running
// until it has been dispatched; a web client's new message is refused at
// once with error 3 (busy); then the loop stops.
TEST_F(DirectorTest, DrainWaitsForWorkInFlightAndRefusesNewRequests) {
    withAgentLink();
    servconn->silent = true;
    auto probe = addLocal<ProbeOperator>("probe");
    // Both clients connect before the drain begins; `late` stands for one that is already
    // connected but sends its first request only afterwards.
    TestClient client(*director), late(*director);
    client.send(request("type=\"2\" id=\"held\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 1; }));
    // drain() returns while the request is still held. Its grace of 5 s is longer than the 2 s the
    // loop is run below, so a stop seen there comes from the end of the work and not from the end
    // of the grace.
    director->drain(5s);
    EXPECT_TRUE(director->draining());
    EXPECT_TRUE(director->inFlight());
    // The director answers getVersion itself and needs neither the agent nor an operator for it,
    // yet while draining even this request is turned away.
    late.send(request("type=\"2\" id=\"late\" target=\"qorhbd-unit\"", "<getVersion/>"));
    std::unique_ptr<KXAXML> refused = late.read();
    ASSERT_TRUE(refused);
    KXL::KXLIteratorPtr it(refused->newIterator());
    int code = 0;
    ASSERT_EQ(it->getValue(code, "/data/error/code"), 0) << refused->toText();
    EXPECT_EQ(code, KXL::KXL_ERR_BUSY);
    EXPECT_FALSE(director->getEventLoop()->context().stopped()) << "the held request is due";

    // This releases the request like an aborted ping does at other times: it still goes to the
    // probe, and only after that is nothing in flight.
    ASSERT_EQ(director->getAgentPipe()->forgetMsg("held", KXL::KXL_ABORT_TIMEOUT), 0);
    const kxl_test::ThreadClock begin;  // a busy machine's delays do not count
    director->getEventLoop()->runFor(2s);
    EXPECT_TRUE(director->getEventLoop()->context().stopped());
    EXPECT_LT(begin.elapsed(), 1s) << "the loop stops once the held request is done";
    ASSERT_EQ(probe->seen.size(), 1u) << "the held request was served before the end";
    EXPECT_FALSE(director->inFlight());
}

// Work that does not end within the grace is cut off, with a record: what
// still waits is answered with an error, then the loop stops.
TEST_F(DirectorTest, DrainEndsAfterItsGrace) {
    // Set up before the drain, so that the record written at the end of the grace falls into the
    // capture.
    LogCapture log;
    withAgentLink();
    servconn->silent = true;
    addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    client.send(request("type=\"2\" id=\"stuck\" target=\"probe\"", "<x/>"));
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 1; }));
    const kxl_test::ThreadClock begin;  // a busy machine's delays do not count
    // Nothing ends the ping of "stuck" during the run, so the work cannot finish by itself and
    // only the grace of 100 ms can stop the loop. The 2 s below are merely the limit for the case
    // that it does not.
    director->drain(100ms);
    director->getEventLoop()->runFor(2s);
    EXPECT_TRUE(director->getEventLoop()->context().stopped());
    EXPECT_LT(begin.elapsed(), 1s) << "the loop stops at the end of the grace";
    EXPECT_NE(log.text().find("requests still in flight at the end of the grace period are "
                              "answered with an error."),
              std::string::npos)
        << log.text();
    // The ping was never answered and is still entered in the pipe. It is taken out only now,
    // after the loop's state and the log have been looked at, so that it cannot influence them.
    director->getAgentPipe()->forgetMsg("stuck", 0);
}

TEST_F(DirectorTest, RequestWithoutIdGetsOneBeforeItsPing) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient client(*director);
    // The two forms of a missing ID: an empty attribute and no attribute. The casts give both
    // elements the same type, without which the braced list could not be deduced.
    for (const char* id : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        // Each round counts from zero, since the checks below expect one ping and one message per
        // round.
        probe->seen.clear();
        servconn->pings.clear();
        // The pointer itself selects the form: "" is not null and adds id="" to the attributes,
        // while nullptr leaves the attribute out.
        const std::string attributes =
            std::string("type=\"2\" target=\"probe\"") + (id ? " id=\"\"" : "");
        client.send(request(attributes, "<x/>"));
        ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
        ASSERT_TRUE(flush({probe.get()}));
        ASSERT_EQ(servconn->pings.size(), 1u) << "pinged once, not on every re-dispatch";
        ASSERT_EQ(probe->seen.size(), 1u);
        EXPECT_FALSE(probe->seen[0].id.empty());
        // The same generated ID on both shows that it is made once, before the ping goes out, and
        // then stays with the request. A new one at the dispatch would break the tie between the
        // ping and what it holds back.
        EXPECT_EQ(probe->seen[0].id, servconn->pings[0].id);
    }
}

// Clients number their messages each on their own: a message with the ID
// of one that is held (another client's, or the same client's) is held
// under a ping of its own, and each goes on once, neither swapped.
TEST_F(DirectorTest, SameIdAsAHeldRequestIsHeldUnderItsOwnPing) {
    withAgentLink();
    servconn->silent = true;
    auto probe = addLocal<ProbeOperator>("probe");
    TestClient first(*director);
    TestClient second(*director);
    first.send(request("type=\"2\" id=\"dup\" target=\"probe\"", "<x/>"));
    // The first ping has to be out before the others are sent, so that it is the one that holds
    // "dup" and the later two are those that collide with it.
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 1; }));
    second.send(request("type=\"2\" id=\"dup\" target=\"probe\"", "<second/>"));
    // The third message comes from the first client again: a clash within one connection must be
    // handled just like one between two clients.
    first.send(request("type=\"2\" id=\"dup\" target=\"probe\"", "<third/>"));
    ASSERT_TRUE(pump([&] { return servconn->pings.size() == 3; }));
    EXPECT_EQ(servconn->pings[0].id, "dup");
    // Only the colliding pings get an ID of their own. They must differ from each other as well,
    // or the second and the third request would share one pending entry.
    EXPECT_NE(servconn->pings[1].id, "dup");
    EXPECT_NE(servconn->pings[2].id, servconn->pings[1].id);
    EXPECT_TRUE(probe->seen.empty()) << "held while the pings are out";
    // The pings are ended in the order in which they went out, and each by its own ID, as "dup"
    // names only the first. The checks by position below depend on this order.
    for (const auto& ping : servconn->pings)
        ASSERT_EQ(director->getAgentPipe()->forgetMsg(ping.id, KXL::KXL_ABORT_TIMEOUT), 0);
    ASSERT_TRUE(pump([&] { return probe->seen.size() == 3; }));
    // Only the beginning of each tag is searched for, so it does not matter how the empty element
    // is written out again.
    const char* const bodies[] = {"<x", "<second", "<third"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The substitute ID lives on the ping alone. The request reaches the operator with the ID
        // its client chose, by which the client can tell the answer.
        EXPECT_EQ(probe->seen[i].id, "dup");
        EXPECT_NE(probe->seen[i].text.find(bodies[i]), std::string::npos) << probe->seen[i].text;
    }
    // Position 1 is the only message of the second client. Its origin shows that the equal IDs did
    // not mix up the senders.
    EXPECT_EQ(probe->seen[1].origin, second.name);
}

// --- director commands
// ----------------------------------------------------------------------------

TEST_F(DirectorTest, GetVersionAnswersTheWebClient) {
    TestClient client(*director);
    ASSERT_TRUE(client.greeting);
    // No agent link is set up here: the director serves this command by itself, and the missing
    // link does not keep the answer back.
    client.send(request("type=\"2\" id=\"v1\" target=\"qorhbd-unit\"", "<getVersion/>"));
    std::unique_ptr<KXAXML> reply = client.read();
    ASSERT_TRUE(reply);
    KXL::KXLIteratorPtr it(reply->newIterator());
    int version = 0;
    ASSERT_EQ(it->getValue(version, "/data/version"), 0) << reply->toText();
    // The same number stands in the greeting to each client and on the preload request; the tests
    // for those compare it too.
    EXPECT_EQ(version, 40500);
    std::string id;
    reply->getID(id);
    EXPECT_EQ(id, "v1");
    // The request did not state the client's name; the director addresses the reply to the name
    // under which it entered the connection.
    EXPECT_EQ(reply->getTarget(), client.name);
}

// The four commands report 2 and write nothing. They get a null input iterator, so they also have
// to return before they read their input.
TEST_F(DirectorTest, WithheldCommandsLeaveTheReplyEmpty) {
    KXL::auto_destroy<KXL::KXLMessage> reply(parse("<packet><data/></packet>"));
    KXL::KXLIteratorPtr it(reply->newIterator());
    // The commands write at the place where the output iterator stands. All four get the same
    // iterator, so the single look for a child at the end covers them together.
    ASSERT_EQ(it->seek("/data"), 0);
    EXPECT_EQ(director->connect(nullptr, it.get()), 2);
    EXPECT_EQ(director->getVocabulary(nullptr, it.get()), 2);
    EXPECT_EQ(director->redirectToSystemOperator(nullptr, it.get()), 2);
    EXPECT_EQ(director->getSystemEID(nullptr, it.get()), 2);
    EXPECT_NE(it->seekChild(), 0) << reply->toText();
}

TEST_F(DirectorTest, WebClientsMayNotChangeTheDirector) {
    TestClient client(*director);
    // In the last row a harmless command stands before a refused one: the refusal has to appear
    // for the message although its first command alone would be allowed.
    const struct {
        const char* data;
        bool refused;
    } cases[] = {
        {"<configuration>PHFvcmhiLz4=</configuration>", true},
        {"<qorhbd-unit><subscribe><name>x</name></subscribe></qorhbd-unit>", true},
        {"<getState/>", false},
        {"<getVersion/><configuration>x</configuration>", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "cmd" + std::to_string(++n);
        client.send(request("type=\"2\" id=\"" + id + "\" target=\"qorhbd-unit\"", c.data));
        std::unique_ptr<KXAXML> reply = client.read();
        ASSERT_TRUE(reply) << c.data;
        const std::string text = reply->toText();
        // The comparison works both ways: the phrase has to be there for a refused command and has
        // to be missing for an allowed one.
        EXPECT_EQ(text.find("not allowed for web clients") != std::string::npos, c.refused)
            << c.data << "\n"
            << text;
    }
    // A refusal in the reply is not enough. The name "x" from the second row must not have been
    // entered before the refusal was made.
    EXPECT_TRUE(director->getSubscriberMap().find("x") == director->getSubscriberMap().end());
}

// --- routing to the agent
// --------------------------------------------------------------------------

TEST_F(DirectorTest, UnroutableMessagesGoToTheAgentButNotBackToIt) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    // handleIncoming() is told through which accesser a message arrived, and the forwarding
    // depends on it: from the probe an unknown target leads to the agent, from the agent it leads
    // nowhere.
    KXL::KXLAccesserSP local = director->findAccesser("probe");
    director->handleIncoming(parse(request("id=\"o1\" target=\"op_log\" origin=\"probe\"", "<a/>")),
                             local);
    ASSERT_TRUE(pump([&] { return servconn->toAgent.size() == 1; }));
    EXPECT_EQ(servconn->toAgent[0].id, "o1");
    EXPECT_EQ(servconn->toAgent[0].targets, std::vector<std::string>{"op_log"});

    // The same arriving from the agent is not sent back.
    director->handleIncoming(parse(request("id=\"o2\" target=\"op_log\"", "<a/>")),
                             director->getAccesser());
    // A message that is not sent gives nothing to wait for, so the loop is run through before the
    // count is compared with the one message from above.
    ASSERT_TRUE(flush({probe.get()}));
    EXPECT_EQ(servconn->toAgent.size(), 1u);
}

TEST_F(DirectorTest, ReplyForADisconnectedWebClientIsDropped) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    std::string gone;
    {
        TestClient client(*director);
        // The name is kept beyond the block, at whose end the client goes away and its connection
        // with it.
        gone = client.name;
    }
    // The director learns of the closed connection only in its loop, so the test has to wait until
    // the name is taken out.
    ASSERT_TRUE(pump([&] { return !director->findAccesser(gone); }));
    EXPECT_EQ(director->getAccesser(), director->getAccesser());
    EXPECT_TRUE(director->getAccesser()) << "the agent accesser survives the broadcast";
    // Such a name is not local, so by the rule for unroutable messages it would go to the agent
    // like "op_log" does. A reply for a client that has left is dropped instead, as the agent has
    // no use for it.
    director->handleIncoming(parse(request("id=\"r1\" target=\"" + gone + "\"", "<page/>")),
                             director->findAccesser("probe"));
    ASSERT_TRUE(flush({probe.get()}));
    EXPECT_TRUE(servconn->toAgent.empty());
}

// A director whose broadcasts of disconnections reach the test's own
// operators of its process, as they reach those its factories made.
class BroadcastDirector : public KXCPDirectorPrototype {
public:
    using KXCPDirectorPrototype::KXCPDirectorPrototype;
    // The accesser goes into two lists: the inherited one lets the broadcast reach it, and m_heard
    // remembers which entries forgetListeners() has to take out again.
    void hearDisconnections(const KXL::KXLAccesserSP& accesser) {
        m_operatorAccessers.push_back(accesser);
        m_heard.push_back(accesser);
    }
    // Takes back only what the test added: the operators the factories made
    // stay listed, so that stopOperators still ends them.
    void forgetListeners() {
        // std::erase removes every equal entry, so an accesser that was added twice is gone after
        // its first round and the second finds nothing more.
        for (const KXL::KXLAccesserSP& accesser : m_heard)
            std::erase(m_operatorAccessers, accesser);
        m_heard.clear();
    }

private:
    std::vector<KXL::KXLAccesserSP> m_heard;
};

// Notes, at each disconnection it hears of, the director's agent accesser.
class DisconnectWitness : public KXL::KXLOperatorFunctionalPrototype {
public:
    void disconnectClient(const std::string& client, const std::string&) override {
        clients.push_back(client);
        // The accesser is read during the call, because the state of interest exists only while
        // the broadcast runs; afterwards it could no longer be seen.
        agentDuringBroadcast.push_back(director != nullptr ? director->getAccesser()
                                                           : KXL::KXLAccesserSP());
    }
    // Has to be set before a client disconnects. While it is null an empty accesser is noted,
    // which looks the same as the result the test hopes for.
    KXCPDirectorPrototype* director = nullptr;
    std::vector<std::string> clients;
    std::vector<KXL::KXLAccesserSP> agentDuringBroadcast;
};

TEST_F(DirectorTest, DisconnectionIsBroadcastWithoutTheAgentAccesser) {
    // `own` and the fixture's `director` point to the same object: through `own` the test reaches
    // the added methods, through `director` the helpers of the fixture work on it.
    boost::intrusive_ptr<BroadcastDirector> own(new BroadcastDirector(kService));
    // The fixture's director gives way; its operators let go of it first.
    director->stopOperators();
    // The exchange comes before withAgentLink() and addLocal(), so that the link and the witness
    // belong to the new director and not to the one that was stopped.
    director = own;
    withAgentLink();
    const KXL::KXLAccesserSP agent = director->getAccesser();
    ASSERT_TRUE(agent);
    auto witness = addLocal<DisconnectWitness>("witness");
    witness->director = director.get();
    // Being added as a local operator does not put the witness among those that hear of
    // disconnections; this call does.
    own->hearDisconnections(director->findAccesser("witness"));
    std::string gone;
    {
        TestClient client(*director);
        gone = client.name;
    }
    ASSERT_TRUE(pump([&] { return !witness->clients.empty(); }));
    // Placed before the ASSERT_EQ below, since a failure there leaves the test at once and would
    // skip it.
    own->forgetListeners();
    EXPECT_EQ(witness->clients, std::vector<std::string>{gone});
    ASSERT_EQ(witness->agentDuringBroadcast.size(), 1u);
    EXPECT_FALSE(witness->agentDuringBroadcast.front()) << "no agent accesser during the broadcast";
    EXPECT_EQ(director->getAccesser(), agent) << "the agent accesser is back afterwards";
}

TEST_F(DirectorTest, ProgressOfLocalOperatorsBecomesOperationLog) {
    withAgentLink();
    auto probe = addLocal<ProbeOperator>("probe");
    // Both messages come from the same accesser, so the origin makes the difference: progress of
    // the director's own service becomes a log entry, progress with a web client as origin does
    // not. The children of data move under op_log/put_ops, so /data/step turns into
    // /data/op_log/put_ops/step.
    director->handleIncoming(
        parse(request("id=\"p1\" target=\"request_progress\" origin=\"qorhbd-unit\"",
                      "<step>1</step><info><text>t</text></info>")),
        director->findAccesser("probe"));
    director->handleIncoming(
        parse(request("id=\"p2\" target=\"request_progress\" origin=\"webclient4\"", "<step/>")),
        director->findAccesser("probe"));
    ASSERT_TRUE(pump([&] { return !servconn->toAgent.empty(); }));
    // Both messages were handed in before the loop ran. After the first entry has arrived this
    // gives the one for "p2" time to turn up, if there were one.
    ASSERT_TRUE(flush({probe.get()}));
    ASSERT_EQ(servconn->toAgent.size(), 1u);
    const Seen& entry = servconn->toAgent[0];
    EXPECT_EQ(entry.id, "p1");
    EXPECT_EQ(entry.targets, std::vector<std::string>{"op_log"});
    KXL::auto_destroy<KXL::KXLMessage> message(parse(entry.text));
    KXL::KXLIteratorPtr it(message->newIterator());
    std::string step, text;
    EXPECT_EQ(it->getValue(step, "/data/op_log/put_ops/step"), 0) << entry.text;
    EXPECT_EQ(step, "1");
    EXPECT_EQ(it->getValue(text, "/data/op_log/put_ops/info/text"), 0) << entry.text;
}

TEST_F(DirectorTest, HostsAreNotedWithoutRegardToCase) {
    auto probe = addLocal<ProbeOperator>("probe");
    // The first two spellings must fall together under NODE1, and the empty host must leave no
    // entry, so three messages make one entry in the map.
    for (const char* host : {"Node1", "node1", ""}) {
        const std::string data = std::string("<x/>");
        director->handleIncoming(parse("<packet target=\"probe\"><dst><host>" + std::string(host) +
                                       "</host></dst><data>" + data + "</data></packet>"),
                                 director->findAccesser("probe"));
    }
    EXPECT_EQ(director->getHostMap().size(), 1u);
    EXPECT_EQ(director->getHostMap().count("NODE1"), 1u);
}

TEST_F(DirectorTest, DiedAndTimedOutRequestsAreAnsweredWithErrors) {
    TestClient client(*director);
    // notify() gets the original request back with a reason, 1 or 5 here, and makes the error
    // answer from it. The origin is the client's name, as the answer goes there; "echo" is only
    // the name put into the text.
    director->notify(parse(request("type=\"2\" id=\"d1\" origin=\"" + client.name + "\"", "")), 1,
                     "echo");
    std::unique_ptr<KXAXML> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("echo has died"), std::string::npos) << reply->toText();
    director->notify(parse(request("type=\"2\" id=\"d2\" origin=\"" + client.name + "\"", "")), 5,
                     "echo");
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("timed out"), std::string::npos) << reply->toText();
}

// --- listener and web clients
// ------------------------------------------------------------------------

TEST_F(DirectorTest, ClientsAreGreetedAndNumberedOnce) {
    // The counter belongs to the class and runs on through all tests of the process, so the names
    // are worked out from its present value: with 7 counted before, the clients are webclient8 and
    // webclient9.
    const int before = KXCPDirectorPrototype::webClientCount();
    std::string first;
    {
        TestClient client(*director);
        ASSERT_TRUE(client.greeting);
        first = client.name;
        int version = 0;
        EXPECT_EQ(client.greeting->getVersion(version), 0);
        EXPECT_EQ(version, 40500);
        EXPECT_EQ(client.greeting->getOrigin(), kService);
    }
    // The first client has already gone when the second connects, and still the second gets the
    // next number: a name is not given out again, so a late reply cannot reach the wrong client.
    EXPECT_EQ(first, "webclient" + std::to_string(before + 1));
    TestClient second(*director);
    EXPECT_EQ(second.name, "webclient" + std::to_string(before + 2));
    EXPECT_TRUE(director->findAccesser(second.name));
}

TEST_F(DirectorTest, ListenerReplacesAStaleSocketAndSetsItsGroup) {
    // The same path that configurationText() gives as the listener's socket.
    const std::string path = unit_dir() + "/s.sock";
    // A socket file still bound by someone (a crashed daemon's survivor).
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left out of the copy, so the path always ends with a
    // null byte; a longer path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // bind() fails when a file already stands at the path, so what an earlier test may have left
    // is removed first.
    unlink(path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(stale, 1), 0);

    const bool root = getuid() == 0;
    // Only root can rely on giving the socket to a group it does not belong to. Other users run
    // the test without the checks of mode and group, so they do not need the group to exist.
    if (root && getgrnam("apache") == nullptr)
        GTEST_SKIP() << "no group apache (scripts/install-deps creates it)";
    ASSERT_EQ(director->initListeners(), 0);
    EXPECT_EQ(director->initListeners(), 0) << "a second call does nothing";
    EXPECT_EQ(director->getListenerMap().size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    if (root) {
        // 060 grants read and write to the group and nothing to the owner or to others: a client
        // has to be in the group to connect.
        EXPECT_EQ(st.st_mode & 0777, 060u);
        EXPECT_EQ(st.st_gid, getgrnam("apache")->gr_gid);
    }
    ::close(stale);

    // The daemon's socket takes connections.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // connect() succeeds as soon as the kernel has queued the connection. The director counts it
    // only when its loop accepts it, so the old count can still be read here, and the loop has to
    // run after it.
    const int before = KXCPDirectorPrototype::webClientCount();
    ASSERT_TRUE(pump([&] { return KXCPDirectorPrototype::webClientCount() == before + 1; }));
    ::close(fd);
}

// --- agent connection and configuration notices -------------------------------------------------

// The texts of every `child` (or of its `field`, when given) under the
// element at `parent` of a message's text.
std::vector<std::string> values_in(const std::string& text, const std::string& parent,
                                   const std::string& child, const std::string& field = "") {
    // The message lives only for this call, and the strings are returned by value. With a field
    // the text is taken from below each child: child "xslt" with field "compile/stylesheet/path"
    // gives one path per xslt element.
    KXL::auto_destroy<KXL::KXLMessage> message(parse(text));
    return agenttest::valuesAt(*message, parent, child, field);
}

TEST_F(DirectorTest, LocalNamesAreAnnouncedToServconnOnce) {
    auto probe = addLocal<ProbeOperator>("probe");
    withAgentLink();
    ASSERT_TRUE(pump([&] { return !servconn->subscribes.empty(); }));
    ASSERT_TRUE(flush({probe.get()}));
    ASSERT_EQ(servconn->subscribes.size(), 1u);
    const Seen& command = servconn->subscribes[0];
    EXPECT_EQ(command.origin, kService);
    EXPECT_EQ(command.type & KXL::KXL_TYPE_WANTS_REPLY, 0) << "servconn sends no reply";
    const std::vector<std::string> names = values_in(command.text, "/data/subscribe", "name");
    std::vector<std::string> expected;
    // "system" and the numbered web clients are left out of the announcement. The bare "webclient"
    // stays in, because is_webclient_name() wants at least one more character.
    for (const std::string& name : local_names())
        if (name != "system" && !is_webclient_name(name))
            expected.push_back(name);
    EXPECT_EQ(names, expected) << "every local name, in order";
    for (const char* name : {"webclient", kService, "agent_configuration", "request_progress"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_TRUE(servconn->toAgent.empty()) << "the announcement is servconn's, not the agent's";
}

TEST_F(DirectorTest, WithoutServconnThereIsNoAgentLink) {
    EXPECT_EQ(director->connect_to_kxagent(), -1);
    EXPECT_FALSE(director->getAgentPipe());
    EXPECT_EQ(director->reconfigure(), -1) << "no pool sections without the agent accesser";
}

// Records what the director's configuration looked like at each of its
// reconfigure calls: the pool section handed in ("-" for the real file).
class RecordingAccesser : public KXL::KXLAccesserPrototype {
public:
    explicit RecordingAccesser(std::string id) : m_id(std::move(id)) {}

    // Takes the message over although it delivers nothing: it is destroyed here and false is
    // returned, so the caller must not use it afterwards.
    bool send(KXL::KXLMessage* message, int) override {
        KXL::ifDestroy(message);
        return false;
    }
    const std::string& getID() const override { return m_id; }
    using KXL::KXLAccesserPrototype::reconfigure;
    // Runs while the director has a temporary configuration in place, and reads what an operator
    // would read at that moment. The real file has no /data/system/content, so the first seek
    // fails on it and "-" is noted.
    int reconfigure() override {
        KXL::KXLMessage* cfg =
            getDirector() != nullptr ? getDirector()->getConfiguration() : nullptr;
        KXL::KXLIteratorPtr it(cfg != nullptr ? cfg->newIterator() : nullptr);
        std::string section = "-";
        if (it && it->seek("/data/system/content") == 0 && KXL::seekFirstChildElement(*it) == 0) {
            // The first element under content names the section that was handed in, and the
            // iterator then stands on it, so max_instances is read relative to it. With
            // content/webcp/max_instances holding 5 the section is "webcp" and the limit "5".
            section = it->getName();
            it->getValue(limit, "max_instances");
        }
        // One entry is added per call, also when no section was found, so the size of the list
        // tells how often the accesser was reconfigured.
        sections.push_back(section);
        return 0;
    }

    std::vector<std::string> sections;
    std::string limit;

private:
    std::string m_id;
};

class DirectorConfigTest : public DirectorTest {
protected:
    void TearDown() override {
        // The agent configuration is kept in the application object, which outlives the test; left
        // in place it would be the starting state of the next one.
        KXCPApplicationPrototype::instance()->setAgentConfiguration(KXL::KXLConfiguration());
        DirectorTest::TearDown();
    }

    // Only sets the configuration. The accessers hear of it at the next reconfigure(), which a
    // test has to call itself or bring about with a notice.
    void configure(const std::string& sections) {
        KXL::auto_destroy<KXL::KXLMessage> message(parse(configurationText(sections)));
        director->setConfiguration(message.get());
    }

    // The sections are inserted beside the director and connection elements, directly under the
    // root. With an empty string the result has no operators section at all, which reconfigure()
    // treats differently from an empty one.
    static std::string configurationText(const std::string& sections) {
        return std::string("<qorhb><director><service-name>") + kService +
               "</service-name><listener><socket>" + unit_dir() +
               "/s.sock</socket></listener></director>" + connectionText() + sections + "</qorhb>";
    }
    // Separate from configurationText() so that a test can put together a configuration that has a
    // connection but no service name.
    static std::string connectionText() {
        return "<connection><local><socket>" + unit_dir() +
               "/agent.sock</socket></local></connection>";
    }

    // Each call makes a new recorder whose list starts empty, also for a name that was used
    // before, so rounds of a loop do not see each other's entries.
    boost::intrusive_ptr<RecordingAccesser> addRecorder(const std::string& name) {
        boost::intrusive_ptr<RecordingAccesser> recorder(new RecordingAccesser(name));
        director->addAccesser(name, recorder);
        return recorder;
    }

    // The sections each recorder got in the last reconfigure of the director.
    std::string lastSection(const RecordingAccesser& recorder) {
        // "none" means that the recorder was not reconfigured at all, in contrast to "-", which it
        // notes itself when it was called without a section.
        return recorder.sections.empty() ? "none" : recorder.sections.back();
    }
};

TEST_F(DirectorConfigTest, ConfigurationNoticesAreStoredAndPassedOn) {
    withAgentLink();
    configure(
        "<operators><default_pool><max_instances>2</max_instances></default_pool></operators>");
    auto webcp = addRecorder("webcp");
    auto follower = addLocal<ProbeOperator>("follower");
    // The follower is entered directly, without a subscription request, so this test depends only
    // on the passing on of notices.
    ASSERT_EQ(director->addSubscriber(KXL::KXLConfiguration::kSubscriptionName,
                                      director->findAccesser("follower")),
              0);
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();

    servconn->sendNotice(
        "<configuration><eid>8c3e7755-0000-4000-8000-000000000001</eid><is_master>1</is_master>"
        "</configuration>");
    ASSERT_TRUE(pump([&] { return !app->agentConfiguration().empty(); }));
    EXPECT_TRUE(app->agentConfiguration().isMaster());
    // The configuration has no section of its own for webcp, so it was given the default pool.
    EXPECT_EQ(lastSection(*webcp), "default_pool") << "each notice reconfigures";
    ASSERT_TRUE(pump([&] { return follower->seen.size() == 1; }));
    EXPECT_NE(follower->seen[0].text.find("is_master"), std::string::npos)
        << "the notice goes on to the configuration's subscribers";

    // The link went down: an empty notice withdraws the configuration.
    const std::size_t reconfigured = webcp->sections.size();
    // Besides emptying the stored configuration, this notice too has to reconfigure the accessers
    // and reach the follower, like one with content.
    servconn->sendNotice("");
    ASSERT_TRUE(pump([&] { return app->agentConfiguration().empty(); }));
    EXPECT_GT(webcp->sections.size(), reconfigured);
    ASSERT_TRUE(pump([&] { return follower->seen.size() == 2; }));

    // A configuration that cannot be read counts as none.
    servconn->sendNotice(
        "<configuration><eid>8c3e7755-0000-4000-8000-000000000001</eid>"
        "</configuration>");
    // A readable configuration is put in place again first. Without it the application would still
    // be empty from the step before, and the last check would prove nothing.
    ASSERT_TRUE(pump([&] { return !app->agentConfiguration().empty(); }));
    servconn->sendNotice("<other/>");
    // Four notices were sent by now and each has reached the follower: readable, empty, readable
    // again and unreadable. Waiting for the fourth shows that the director has dealt with it
    // before the result is looked at.
    ASSERT_TRUE(pump([&] { return follower->seen.size() == 4; }));
    EXPECT_TRUE(app->agentConfiguration().empty());
}

TEST_F(DirectorConfigTest, EveryAccesserGetsItsOwnPoolSectionOrTheDefault) {
    // A section of the accesser's own name wins, even an empty one; otherwise the default pool is
    // used, and without that nothing is handed in. The third row shows the last case: webcp has
    // its section, xslt finds neither.
    const struct {
        const char* operators;
        const char* webcp;  // the section each recorder reads; "-": none handed in
        const char* xslt;
    } cases[] = {
        {"<default_pool><max_instances>1</max_instances></default_pool>"
         "<webcp><max_instances>2</max_instances></webcp>",
         "webcp", "default_pool"},
        {"<default_pool/><webcp/><xslt/>", "webcp", "xslt"},
        {"<webcp/>", "webcp", "-"},
        {"", "-", "-"},
    };
    withAgentLink();
    for (const auto& c : cases) {
        auto webcp = addRecorder("webcp");
        auto xslt = addRecorder("xslt");
        configure(std::string("<operators>") + c.operators + "</operators>");
        KXL::KXLMessage* before = director->getConfiguration();
        EXPECT_EQ(director->reconfigure(), 0) << c.operators;
        // The pointers are compared, not the texts: after the calls with temporary configurations
        // the very same message object has to be in place again.
        EXPECT_EQ(director->getConfiguration(), before) << "the real configuration is put back";
        EXPECT_EQ(lastSection(*webcp), c.webcp) << c.operators;
        EXPECT_EQ(lastSection(*xslt), c.xslt) << c.operators;
    }
}

TEST_F(DirectorConfigTest, PoolSectionStandsUnderSystemAndUnderTheServiceName) {
    withAgentLink();
    auto webcp = addRecorder("webcp");
    configure("<operators><webcp><max_instances>5</max_instances></webcp></operators>");
    std::string sectionUnderService;
    class Peek : public RecordingAccesser {
    public:
        using RecordingAccesser::RecordingAccesser;
        // Looks for the section under the service name first and then lets the base class look
        // under system. Both reads have to happen inside this call, since the configuration with
        // the section is in place only then.
        int reconfigure() override {
            KXL::KXLMessage* cfg = getDirector()->getConfiguration();
            KXL::KXLIteratorPtr it(cfg->newIterator());
            std::string value;
            if (it->getValue(
                    value, std::string("/data/") + kService + "/content/webcp/max_instances") == 0)
                underService = value;
            return RecordingAccesser::reconfigure();
        }
        std::string underService;
    };
    boost::intrusive_ptr<Peek> peek(new Peek("webcp"));
    director->addAccesser("webcp", peek);
    ASSERT_EQ(director->reconfigure(), 0);
    EXPECT_EQ(peek->limit, "5");
    EXPECT_EQ(peek->underService, "5");
}

// A missing operators section is an error, while an empty one is not: the last row of the table in
// the test before last has an empty section and gets 0.
TEST_F(DirectorConfigTest, WithoutOperatorsSectionNothingIsHandedOut) {
    withAgentLink();
    auto webcp = addRecorder("webcp");
    configure("");
    EXPECT_EQ(director->reconfigure(), -1);
    EXPECT_EQ(webcp->sections, std::vector<std::string>{"-"}) << "only the framework's pass";
}

// --- event subscriptions of the operators --------------------------------------------------------

// Writes "<name>:<what>" for every record and "<name>:loss" for every loss.
template <class T>
class JournalReceiver : public KXL::KXLReceiver<T> {
public:
    typedef std::function<std::string(const T&)> Describe;
    // The journal is held by reference and has to outlive the receiver. DirectorSubscriptionTest
    // owns it and stops its subscribers in TearDown, before the journal goes away.
    JournalReceiver(std::vector<std::string>& journal, std::string name, Describe what)
        : m_journal(journal), m_name(std::move(name)), m_what(std::move(what)) {}
    void handleEvent(const T& record) override {
        m_journal.push_back(m_name + ":" + m_what(record));
    }
    // The loss is noted without saying which ID it concerned, as the test receivers watch one
    // source only.
    void handleEventLoss(const KXL::KXLEID&) override { m_journal.push_back(m_name + ":loss"); }

private:
    std::vector<std::string>& m_journal;
    std::string m_name;
    Describe m_what;
};

typedef KXL::KXLSubscriber<KXL::KXLRequestProgressData> ProgressSubscriber;
typedef KXL::KXLSubscriber<Master::Status::Event> NoticeSubscriber;

const KXL::KXLEID kWatched(0x1111111111111111LL, 0x2222222222222222LL);
const std::string kProgress = KXL::KXLRequestProgressData::subscriptionName;
const std::string kNotices = KXL::KXLConfiguration::kSubscriptionName;

// The answer of the director to a request: 0 for the ok mark, the error
// code otherwise, -1 when it is neither.
int answer_code(const Seen& answer) {
    KXL::auto_destroy<KXL::KXLMessage> message(parse(answer.text));
    KXL::KXLIteratorPtr it(message->newIterator());
    if (it->seekPresence("/data/ok") == 0)
        return 0;
    // Starts at -1 so that an answer with neither an ok mark nor an error code cannot be taken for
    // success.
    int code = -1;
    it->getValue(code, "/data/error/code");
    return code;
}

class DirectorSubscriptionTest : public DirectorConfigTest {
protected:
    void SetUp() override {
        DirectorConfigTest::SetUp();
        watcher = addLocal<ProbeOperator>("watcher");
        // A copy of its own is kept because entries() compares with it even after the director has
        // dropped the watcher.
        watcherAccesser = director->findAccesser("watcher");
    }

    void TearDown() override {
        // The subscribers work through the watcher's local access, so they are stopped while the
        // operator and the director still exist; the base class takes those down afterwards.
        for (const auto& subscriber : m_subscribers) subscriber->stop();
        m_subscribers.clear();
        DirectorConfigTest::TearDown();
    }

    // Connects the agent link and lets the announcement of the local names
    // go by.
    void linkUp() {
        withAgentLink();
        // The announcement takes position 0 in servconn->subscribes. The tests count on from
        // there: the first subscription of an operator is command 1 and makes the size 2.
        ASSERT_TRUE(pump([&] { return servconn->subscribes.size() == 1; }));
    }

    // Runs the loop until what went to and from the watcher is through.
    void settle() { ASSERT_TRUE(flush({watcher.get()})); }

    // A subscriber of the watcher's, started, with its receiver "w".
    template <class Subscriber, class Record>
    boost::intrusive_ptr<Subscriber> subscribe(typename JournalReceiver<Record>::Describe what) {
        boost::intrusive_ptr<Subscriber> subscriber(
            new Subscriber(kWatched, watcher->getLocalAccess(), false, nullptr));
        // The receiver is registered before the start, so that it is in place when the first event
        // arrives.
        subscriber->subscribe(new JournalReceiver<Record>(journal, "w", what), 0);
        // Kept here so that TearDown also stops subscribers of a test that ended early at a failed
        // ASSERT.
        m_subscribers.push_back(subscriber);
        // start() returning 0 says only that the request went out. The answer comes in through the
        // loop, so settle() has to run before isSubscribed() can be asked, and a refusal shows up
        // only there.
        EXPECT_EQ(subscriber->start(), 0);
        settle();
        return subscriber;
    }
    boost::intrusive_ptr<ProgressSubscriber> subscribeProgress() {
        return subscribe<ProgressSubscriber, KXL::KXLRequestProgressData>(
            [](const KXL::KXLRequestProgressData& p) { return p.requestID; });
    }

    // How often the watcher stands in the subscriber map under name.
    std::size_t entries(const std::string& name) const {
        // Several accessers can be entered under one name. Only the entries of the watcher are
        // counted, so 2 would mean that it gets each event twice.
        const auto range = director->getSubscriberMap().equal_range(name);
        return static_cast<std::size_t>(
            std::count_if(range.first, range.second,
                          [&](const auto& entry) { return entry.second == watcherAccesser; }));
    }

    // The names of the "subscribe" command servconn got at position n.
    std::vector<std::string> commandNames(std::size_t n) const {
        // at() throws when there is no such command, which makes the test fail instead of reading
        // past the end.
        return values_in(servconn->subscribes.at(n).text, "/data/subscribe", "name");
    }

    // A subscription request of the watcher's, written by hand, with the
    // given content of its subscribe element; its answer (or none).
    const Seen* ask(const std::string& id, const std::string& names) {
        // Cleared first, so that what arrives next is the answer to this request and not something
        // left from an earlier one.
        watcher->seen.clear();
        // The request has no target; the system element in its data is what makes the director
        // take it for itself.
        director->handleIncoming(
            parse(request("type=\"2\" id=\"" + id + "\"",
                          "<system><subscribe>" + names + "</subscribe></system>")),
            watcherAccesser);
        if (!pump([&] { return !watcher->seen.empty(); }))
            return nullptr;
        // Points into the watcher's list, so it is valid only until the list changes; the next
        // ask() clears it.
        return &watcher->seen.back();
    }

    // A progress event from the agent, and the loop run until the director
    // has passed it on (witness: an operator it still reaches; the watcher
    // unless given).
    void publish(const std::string& id, ProbeOperator* witness = nullptr) {
        // The event comes from servconn addressed to the subscription name, not to an operator.
        // The director finds the receivers in its subscriber map.
        servconn->sendTo(kProgress, "<event><id>" + id + "</id><progress>10</progress></event>");
        ASSERT_TRUE(flush({witness != nullptr ? witness : watcher.get()}));
    }

    boost::intrusive_ptr<ProbeOperator> watcher;
    KXL::KXLAccesserSP watcherAccesser;
    std::vector<std::string> journal;

private:
    std::vector<KXL::KXLSubscriberBaseSP> m_subscribers;
};

TEST_F(DirectorSubscriptionTest, OperatorSubscribesThroughTheDirector) {
    linkUp();
    auto subscriber = subscribeProgress();
    EXPECT_TRUE(subscriber->isSubscribed()) << "the director accepted the request";
    EXPECT_EQ(entries(kProgress), 1u);
    // Command 0 was the announcement. The second one carries the operator's name for the events,
    // but the director sends it under its own name.
    ASSERT_EQ(servconn->subscribes.size(), 2u);
    EXPECT_EQ(commandNames(1), std::vector<std::string>{kProgress});
    EXPECT_EQ(servconn->subscribes[1].origin, kService);
    EXPECT_TRUE(servconn->toAgent.empty()) << "the request itself never goes to the agent";

    publish("p1");
    EXPECT_EQ(journal, std::vector<std::string>{"w:p1"});

    // Asking again: servconn hears it again (it knows which names its link
    // holds), the subscriber map keeps one entry.
    subscriber->stop();
    ASSERT_EQ(subscriber->start(), 0);
    settle();
    EXPECT_TRUE(subscriber->isSubscribed());
    // A second entry for the same accesser would deliver each event twice, which the "p2" event
    // below would show in the journal.
    EXPECT_EQ(entries(kProgress), 1u);
    EXPECT_EQ(servconn->subscribes.size(), 3u);
    publish("p2");
    EXPECT_EQ(journal, (std::vector<std::string>{"w:p1", "w:p2"})) << "one copy per event";
}

TEST_F(DirectorSubscriptionTest, RequestsAreCheckedBeforeAnythingIsEntered) {
    linkUp();
    // The third row repeats the first: it is accepted and passed on again, but adds no second
    // entry. A request is refused as a whole, so the good names "ev_d" and "ev_e" beside a bad one
    // are not entered either. Names of operators, of the director and of web clients cannot be
    // taken as event names.
    const struct {
        const char* names;
        int code;  // of the answer; 0: the ok mark
        std::vector<std::string> entered;
    } cases[] = {
        {"<name>ev_a</name>", 0, {"ev_a"}},
        {"<name>ev_b</name><name>ev_c</name>", 0, {"ev_b", "ev_c"}},
        {"<name>ev_a</name>", 0, {"ev_a"}},
        {"", 400, {}},
        {"<name/>", 400, {}},
        {"<name>ev_d</name><name></name>", 400, {}},
        {"<name>ev_e</name><name>watcher</name>", 400, {}},
        {"<name>qorhbd-unit</name>", 400, {}},
        {"<name>servconn</name>", 400, {}},
        {"<name>webclient9</name>", 400, {}},
        {"<name>system</name>", 400, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        // The number of commands is taken before the request, because accepted rows add one and
        // refused ones must add none.
        const std::size_t commands = servconn->subscribes.size();
        const std::string id = "s" + std::to_string(++n);
        const Seen* answer = ask(id, c.names);
        ASSERT_NE(answer, nullptr) << "every request is answered";
        EXPECT_EQ(answer->id, id);
        EXPECT_EQ(answer_code(*answer), c.code) << answer->text;
        settle();
        if (c.code != 0) {
            EXPECT_EQ(servconn->subscribes.size(), commands);
            // All the refused names are looked up in each refused round, so a name that was
            // entered from a request with one good and one bad name would be noticed.
            for (const char* name : {"ev_d", "ev_e", "watcher", "qorhbd-unit", "servconn"})
                EXPECT_EQ(entries(name), 0u) << name;
            continue;
        }
        ASSERT_EQ(servconn->subscribes.size(), commands + 1);
        EXPECT_EQ(commandNames(commands), c.entered) << "one command with every name";
        for (const std::string& name : c.entered) EXPECT_EQ(entries(name), 1u) << name;
    }
    EXPECT_TRUE(servconn->toAgent.empty());
}

TEST_F(DirectorSubscriptionTest, WithoutAgentLinkTheSubscriberIsRefused) {
    // First no agent accesser at all, then one that cannot be reached (its
    // operator was never started): refused both times, nothing entered.
    director->removeAccesser("servconn");
    EXPECT_EQ(director->connect_to_kxagent(), -1);
    ASSERT_FALSE(director->getAccesser());
    // An accesser around an operator that was never started: the director can enter it and return
    // it, but a message to it cannot be delivered.
    KXL::KXLAccesserSP unstarted(new KXL::KXLAccesserSinglePrototype(
        KXL::KXLOperatorSP(new FakeServconn), KXL::KXLOpFactorySP()));
    for (const bool withAccesser : {false, true}) {
        SCOPED_TRACE(withAccesser);
        if (withAccesser) {
            director->addAccesser("servconn", unstarted);
            EXPECT_EQ(director->connect_to_kxagent(), -1);
            // The connection failed, yet the accesser is known from now on. This leads the request
            // past the check for a missing accesser, to the point where sending the command fails.
            ASSERT_EQ(director->getAccesser(), unstarted);
        }
        auto subscriber = subscribeProgress();
        EXPECT_FALSE(subscriber->isSubscribed()) << "the answer is an error";
        EXPECT_EQ(entries(kProgress), 0u) << "the entry is taken back";
        // The subscriber tells only that it was refused. The request written by hand brings out
        // the error code, which has to be the same in both rounds.
        const Seen* answer = ask("n1", "<name>ev_a</name>");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer_code(*answer), KXL::KXL_ERR_UNDELIVERABLE) << answer->text;
        EXPECT_EQ(entries("ev_a"), 0u);
        // Each round has a subscriber of its own for the same name, so this one is ended before
        // the next round asks.
        subscriber->stop();
    }
}

TEST_F(DirectorSubscriptionTest, WebClientsMayNotSubscribe) {
    linkUp();
    TestClient client(*director);
    // As in ask(), there is no target, and the system element makes the director handle the
    // request; this time the sender is a web client.
    client.send(request("type=\"2\" id=\"w1\"",
                        "<system><subscribe><name>ev_a</name></subscribe></system>"));
    std::unique_ptr<KXAXML> reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->toText().find("<code>400</code>"), std::string::npos) << reply->toText();
    EXPECT_NE(reply->toText().find("not allowed for web clients"), std::string::npos);
    settle();
    EXPECT_EQ(director->getSubscriberMap().count("ev_a"), 0u);
    // The one command is the announcement of the local names from linkUp(); nothing was added to
    // it.
    EXPECT_EQ(servconn->subscribes.size(), 1u);
    EXPECT_TRUE(servconn->toAgent.empty()) << "nor does the request reach the agent";
}

TEST_F(DirectorSubscriptionTest, EndedSubscriptionIsRenewedThroughTheDirector) {
    linkUp();
    auto subscriber = subscribeProgress();
    publish("p1");
    servconn->sendTo(kProgress, "<error><code>410</code><text>subscription ended</text></error>");
    // The three commands are the announcement, the first subscription and its renewal.
    ASSERT_TRUE(pump([&] { return servconn->subscribes.size() == 3; }))
        << "the subscriber asked again at once, and servconn heard of it";
    settle();
    // The receiver is told of the loss once, because events may have been missed between the end
    // and the renewal; it gets no other sign of the interruption.
    EXPECT_EQ(journal, (std::vector<std::string>{"w:p1", "w:loss"}));
    EXPECT_EQ(commandNames(2), std::vector<std::string>{kProgress});
    EXPECT_TRUE(subscriber->isSubscribed());
    EXPECT_EQ(entries(kProgress), 1u);
    publish("p2");
    EXPECT_EQ(journal.back(), "w:p2");
}

TEST_F(DirectorSubscriptionTest, EndOfTheConfigurationNoticesIsNoLinkDown) {
    linkUp();
    configure("<operators><default_pool/></operators>");
    auto webcp = addRecorder("webcp");
    KXCPApplicationPrototype* app = KXCPApplicationPrototype::instance();
    // A configuration with is_master set is put in place first, so that the checks below can see
    // whether it survives the end of a subscription.
    servconn->sendNotice(
        "<configuration><eid>8c3e7755-0000-4000-8000-000000000001</eid><is_master>1</is_master>"
        "</configuration>");
    ASSERT_TRUE(pump([&] { return !app->agentConfiguration().empty(); }));
    auto notices = subscribe<NoticeSubscriber, Master::Status::Event>(
        [](const Master::Status::Event& e) { return e.configuration ? "config" : "none"; });
    ASSERT_TRUE(notices->isSubscribed());
    EXPECT_EQ(entries(kNotices), 1u);

    // An absent ID and an empty one count alike: both errors mean that a subscription ended. They
    // go to the subscribers as a loss and leave the stored configuration alone, unlike the error
    // with the ID "q1" at the end.
    const struct {
        const char* attributes;
        const char* data;
    } ends[] = {
        {"", "<error><code>410</code><text>subscription ended</text></error>"},
        {"id=\"\"", "<error><code>403</code><text>subscription refused</text></error>"},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.data);
        journal.clear();
        // The notice above has already reconfigured webcp, so the count is compared with its
        // present value and not with zero.
        const std::size_t reconfigured = webcp->sections.size();
        servconn->sendTo(kNotices, end.data, end.attributes);
        ASSERT_TRUE(pump([&] { return !journal.empty(); }));
        EXPECT_EQ(journal, std::vector<std::string>{"w:loss"}) << "the subscriber hears the end";
        EXPECT_FALSE(app->agentConfiguration().empty()) << "the configuration stays";
        EXPECT_TRUE(app->agentConfiguration().isMaster());
        EXPECT_EQ(webcp->sections.size(), reconfigured) << "nothing is reconfigured";
    }

    // The agent's error answer to the configuration query of a new link
    // (it has an ID) is a notice without configuration.
    servconn->sendTo(kNotices, "<error><code>500</code><text>no configuration</text></error>",
                     "id=\"q1\"");
    ASSERT_TRUE(pump([&] { return app->agentConfiguration().empty(); }));
}

TEST_F(DirectorSubscriptionTest, EndOfTheOperatorsLinkTakesItsEntriesOut) {
    linkUp();
    auto subscriber = subscribeProgress();
    ASSERT_EQ(entries(kProgress), 1u);
    // The operator's side ends the link.
    KXL::KXLTransportBaseSP link = watcher->getAccesser()->getFreeTransport();
    ASSERT_TRUE(link);
    link->disconnect();
    // Taken out of the subscriber map by the end of the link alone: the subscriber did not
    // unsubscribe and was not stopped.
    ASSERT_TRUE(pump([&] { return entries(kProgress) == 0; }));
    EXPECT_FALSE(director->findAccesser("watcher"));
    // The watcher can no longer be reached, so flush() needs another operator whose messages show
    // that the event has been dealt with.
    auto witness = addLocal<ProbeOperator>("witness");
    publish("p1", witness.get());
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "w:p1"), 0);
}

// --- the configuration command -------------------------------------------------------------------

// Runs the command with the given element text; the reply's data as text.
struct CommandOutcome {
    // The code of a refusal such as 400 or 407; it has to be read together with ok.
    int code = 0;  // 0: ok mark
    std::string text;
    bool ok = false;
};

class DirectorCommandTest : public DirectorConfigTest {
protected:
    void SetUp() override {
        DirectorConfigTest::SetUp();
        // The link comes first, because reconfigure(), which hands out the sections of an accepted
        // configuration, fails without the agent accesser.
        withAgentLink();
        configure(kOldSections);
        // The text of the configuration in force, against which the refused commands are compared.
        previousText = director->getConfiguration()->toText();
    }

    // Calls the command directly instead of sending a message: the input iterator stands on the
    // configuration element, the output iterator on the data of the reply. Of the sender only the
    // name matters, so "webclient7" is enough to be treated as a web client.
    CommandOutcome run(const std::string& text, const std::string& from = "probe") {
        // The text goes into the XML as it is, which suits Base64, since its alphabet contains no
        // markup characters.
        KXL::auto_destroy<KXL::KXLMessage> request(
            parse("<packet><data><configuration>" + text + "</configuration></data></packet>"));
        KXL::auto_destroy<KXL::KXLMessage> reply(parse("<packet><data/></packet>"));
        KXL::KXLIteratorPtr in(request->newIterator());
        KXL::KXLIteratorPtr out(reply->newIterator());
        EXPECT_EQ(in->seek("/data/configuration"), 0);
        EXPECT_EQ(out->seek("/data"), 0);
        KXL::KXLAccesserSP sender(new RecordingAccesser(from));
        // The return value is 0 for refused configurations too; the refusal itself stands in the
        // reply.
        EXPECT_EQ(director->configuration(in.get(), out.get(), request.get(), sender), 0);
        CommandOutcome outcome;
        // Read from the mark itself and not concluded from the missing error code, as a reply with
        // neither would otherwise pass for success.
        outcome.ok = out->seekPresence("ok") == 0;
        out->getValue(outcome.code, "error/code");
        out->getValue(outcome.text, "error/text");
        return outcome;
    }

    static std::string base64(const std::string& text) { return KXL::Base64::encode(text); }

    static constexpr const char* kOldSections =
        "<operators><default_pool><max_instances>1</max_instances></default_pool></operators>";
    std::string previousText;
};

TEST_F(DirectorCommandTest, RefusedConfigurationsChangeNothing) {
    // The rows fail at successive stages: the decoding, the parsing and then the content. The last
    // two are well-formed XML and lack only a part the director cannot do without.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not Base64", "not base64 at all!"},
        {"empty", ""},
        {"not XML", base64("<qorhb><director>")},
        {"no service name", base64("<qorhb>" + connectionText() + "<operators/></qorhb>")},
        {"no operators section", base64(configurationText(""))},
    };
    auto app = KXCPApplicationPrototype::instance();
    for (const auto& c : cases) {
        const auto appConfiguration = app->configuration();
        const CommandOutcome outcome = run(c.text);
        EXPECT_FALSE(outcome.ok) << c.name;
        EXPECT_EQ(outcome.code, 400) << c.name;
        // rfind() with position 0 looks at the beginning only, so this checks the prefix and
        // leaves the reason after it open.
        EXPECT_EQ(outcome.text.rfind("Bad request: ", 0), 0u) << c.name << ": " << outcome.text;
        EXPECT_EQ(director->getConfiguration()->toText(), previousText) << c.name;
        EXPECT_EQ(app->configuration(), appConfiguration) << c.name;
    }
}

TEST_F(DirectorCommandTest, WebClientsAreRefused) {
    // The same text gets as far as the writing of the file in
    // UnwritableFileAnswers407AndKeepsTheOldConfiguration, so here it is the sender's name that
    // causes the refusal.
    const CommandOutcome outcome = run(base64(configurationText("<operators/>")), "webclient7");
    EXPECT_EQ(outcome.code, 400);
    EXPECT_EQ(director->getConfiguration()->toText(), previousText);
}

TEST_F(DirectorCommandTest, CommandIsServedThroughTheRouting) {
    auto probe = addLocal<ProbeOperator>("probe");
    // The content is not valid Base64, so the command is refused before it touches a file. What
    // counts is the way there and back: the routing finds the director, and the answer returns to
    // the probe with the request's ID.
    director->handleIncoming(
        parse(request(
            std::string("type=\"2\" id=\"c1\" origin=\"probe\" target=\"") + kService + "\"",
            "<configuration>%%%</configuration>")),
        director->findAccesser("probe"));
    ASSERT_TRUE(pump([&] { return !probe->seen.empty(); }));
    EXPECT_EQ(probe->seen[0].id, "c1");
    EXPECT_NE(probe->seen[0].text.find("<code>400</code>"), std::string::npos)
        << probe->seen[0].text;
}

// The command rewrites the file that the application read at start: the
// application object is initialised from a file of this test's own.
class DirectorConfigFileTest : public DirectorCommandTest {
protected:
    void SetUp() override {
        DirectorCommandTest::SetUp();
        std::string pattern = ::testing::TempDir() + "director_config.XXXXXX";
        // mkdtemp() replaces the X characters in the string itself, so the pattern holds the real
        // name afterwards. `dir` is set only after this succeeded, and TearDown removes nothing
        // while it is empty.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
        dir = pattern;
        path = dir + "/qorhb.conf";
        std::ofstream(path) << configurationText(kOldSections);
        // Set explicitly so that the later check of the mode does not depend on the umask of the
        // process.
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        // Taken before initialize(), which may change the logging. The one value from mainLog is
        // what TearDown puts on all three channels.
        savedFlags = mainLog.flags();
        KXCPCommandLine cmd;
        cmd.configPath = path;
        cmd.cacheLevel = 0;
        // From here on the application knows this test's path, and the configuration command
        // writes there.
        ASSERT_EQ(KXCPApplicationPrototype::instance()->initialize(cmd), 0);
    }
    void TearDown() override {
        for (vLog* channel : {&mainLog, &agentLog, &transformationLog})
            channel->clearFlags(~0).setFlags(savedFlags);
        // The error handlers of libxml2 and libxslt are global to the process; a null function
        // puts the libraries' default handler back.
        xmlSetGenericErrorFunc(nullptr, nullptr);
        xsltSetGenericErrorFunc(nullptr, nullptr);
        DirectorCommandTest::TearDown();
        std::error_code ignored;
        if (!dir.empty()) {
            // The directory stands under this name when a test moved it away and stopped before
            // moving it back. The error code variant does not throw when nothing is there.
            std::filesystem::remove_all(dir + ".away", ignored);
            std::filesystem::remove_all(dir, ignored);
        }
    }

    std::string fileText() {
        std::string text;
        ZUL::FSUtils::loadFile(path, text);
        return text;
    }
    std::vector<std::string> dirEntries() {
        std::vector<std::string> names;
        // The iterator leaves out "." and "..". Its order is not defined, which does no harm as
        // long as a test expects a single name.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string dir;
    std::string path;
    int savedFlags = 0;
};

TEST_F(DirectorConfigFileTest, AcceptedConfigurationReplacesTheFile) {
    const std::string fresh = configurationText(
        "<operators><default_pool><max_instances>4</max_instances>"
        "</default_pool></operators><cache><level>0</level></cache>");
    auto webcp = addRecorder("webcp");
    const auto before = KXCPApplicationPrototype::instance()->configuration();
    const CommandOutcome outcome = run(base64(fresh));
    EXPECT_TRUE(outcome.ok) << outcome.code << " " << outcome.text;
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(webcp->limit, "4") << "the accessers got the new sections";

    KXL::auto_destroy<KXL::KXLMessage> written(parse(fileText()));
    KXL::KXLIteratorPtr it(written->newIterator());
    std::string limit;
    // Unlike the messages, the file has no data element: the sections stand directly below its
    // root, so the path begins with /operators.
    EXPECT_EQ(it->getValue(limit, "/operators/default_pool/max_instances"), 0);
    EXPECT_EQ(limit, "4");
    // The text that was sent contains no line breaks, so a line beginning with two spaces and a
    // tag can only come from the writing.
    EXPECT_NE(fileText().find("\n  <"), std::string::npos) << "written indented";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 07777 also covers the setuid, setgid and sticky bits. The check matters because a file put
    // in place by a rename has its own mode unless it is given that of the old one.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file keeps its mode";
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"qorhb.conf"}) << "no temporary file left";
    EXPECT_NE(KXCPApplicationPrototype::instance()->configuration(), before);
    EXPECT_NE(director->getConfiguration()->toText().find("<max_instances>4<"), std::string::npos);
}

TEST_F(DirectorConfigFileTest, UnwritableFileAnswers407AndKeepsTheOldConfiguration) {
    const std::string moved = dir + ".away";
    // Moving the whole directory away makes the writing fail for root too, whom missing write
    // permission would not stop.
    ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    const CommandOutcome outcome = run(base64(configurationText("<operators/>")));
    // Moved back before anything is compared, so that the file can be read below and TearDown
    // finds the directory under its usual name.
    ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, 407);
    EXPECT_EQ(outcome.text, "Cannot write file " + path + ": No such file or directory");
    EXPECT_EQ(director->getConfiguration()->toText(), previousText);
    // The old file has to be unchanged to the byte; neither an empty nor a half-written one may
    // take its place.
    EXPECT_EQ(fileText(), configurationText(kOldSections));
}

TEST(DirectorConfigurationFile, OverwriteFailuresLeaveNothingBehind) {
    KXAXML message;
    const std::string text = "<qorhb><a>1</a></qorhb>";
    ASSERT_EQ(message.parseBuffer(text.c_str(), static_cast<int>(text.size())), 0);
    // Cleared so that the value checked below comes from these calls.
    errno = 0;
    EXPECT_EQ(overwrite_configuration_file("", message), -1);
    EXPECT_EQ(overwrite_configuration_file("/nonexistent-dir-for-test/qorhb.conf", message), -1);
    // The caller needs errno to survive the clean-up inside the function: the text of the 407
    // answer ends with the message for this error.
    EXPECT_EQ(errno, ENOENT);

    const test_support::TempDir scratch("director_overwrite");
    ASSERT_FALSE(scratch.path().empty()) << std::strerror(errno);
    const std::string& dir = scratch.path();
    // The target is a directory: the rename fails, the temporary file goes.
    ASSERT_EQ(mkdir((dir + "/qorhb.conf").c_str(), 0700), 0);
    // With something inside, the directory cannot be replaced as an empty one might be, so the
    // last step has to fail after the new text was already written.
    ASSERT_EQ(mkdir((dir + "/qorhb.conf/x").c_str(), 0700), 0);
    EXPECT_EQ(overwrite_configuration_file(dir + "/qorhb.conf", message), -1);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++entries;
    }
    // The one entry is the directory qorhb.conf itself; a temporary file left beside it would make
    // two.
    EXPECT_EQ(entries, 1u);
}

// --- stylesheet preload
// ---------------------------------------------------------------------------

TEST_F(DirectorConfigTest, PreloadSendsOneCompileRequestInFileOrder) {
    withAgentLink();
    auto xslt = addLocal<ProbeOperator>("xslt");
    // The unrelated element between the entries must not end the search: /b.xsl and /c.xsl come
    // after it and still have to be in the request.
    configure(
        "<cache><level>1</level><preload>/a.xsl</preload><other/>"
        "<preload>/b.xsl</preload><preload>/c.xsl</preload></cache>");
    EXPECT_EQ(director->preloadStylesheets(), 0);
    ASSERT_TRUE(pump([&] { return !xslt->seen.empty(); }));
    // Waits for a possible second request, since the paths must travel together and not in one
    // message each.
    ASSERT_TRUE(flush({xslt.get()}));
    ASSERT_EQ(xslt->seen.size(), 1u);
    const Seen& compile = xslt->seen[0];
    EXPECT_EQ(compile.origin, "unknown");
    EXPECT_EQ(compile.type, KXL::KXL_TYPE_WANTS_REPLY);
    EXPECT_EQ(compile.id.size(), 32u) << "a generated ID";
    // Each stylesheet has an xslt element of its own under data, and their order is that of the
    // preload entries in the configuration.
    EXPECT_EQ(values_in(compile.text, "/data", "xslt", "compile/stylesheet/path"),
              (std::vector<std::string>{"/a.xsl", "/b.xsl", "/c.xsl"}));
    KXL::auto_destroy<KXL::KXLMessage> message(parse(compile.text));
    int version = 0;
    EXPECT_EQ(message->getVersion(version), 0);
    EXPECT_EQ(version, 40500);
}

TEST_F(DirectorConfigTest, PreloadSendsNothingWhenItHasNothingToDo) {
    // Level 0 switches the preload off and is no error, and neither is an empty list of
    // stylesheets; a missing level or a missing cache section gives -1. The row without the xslt
    // operator has to stay last, because the operator is removed for it and not put back.
    const struct {
        const char* sections;
        int result;
        bool withXslt;
    } cases[] = {
        {"<cache><level>0</level><preload>/a.xsl</preload></cache>", 0, true},
        {"<cache><preload>/a.xsl</preload></cache>", -1, true},
        {"", -1, true},
        {"<cache><level>1</level></cache>", 0, true},
        // Nobody would compile them: nothing may wander off to the agent.
        {"<cache><level>1</level><preload>/a.xsl</preload></cache>", 0, false},
    };
    withAgentLink();
    boost::intrusive_ptr<ProbeOperator> xslt = addLocal<ProbeOperator>("xslt");
    // A second operator is needed for the last round, in which xslt is no longer there to run the
    // loop through with.
    boost::intrusive_ptr<ProbeOperator> witness = addLocal<ProbeOperator>("witness");
    for (const auto& c : cases) {
        if (!c.withXslt)
            director->removeAccesser("xslt");
        configure(c.sections);
        EXPECT_EQ(director->preloadStylesheets(), c.result) << c.sections;
        // Only operators the director still reaches can be waited for, so xslt is left out once it
        // is removed.
        if (c.withXslt)
            ASSERT_TRUE(flush({witness.get(), xslt.get()}));
        else
            ASSERT_TRUE(flush({witness.get()}));
        // The test's own pointer keeps the operator alive after its removal, so its list can still
        // be read in the last round.
        EXPECT_TRUE(xslt->seen.empty()) << c.sections;
        // Without the xslt operator a compile request would be unroutable and would be passed to
        // the agent, so the director has to hold it back before it is sent.
        EXPECT_TRUE(servconn->toAgent.empty()) << c.sections;
    }
}

}  // namespace
