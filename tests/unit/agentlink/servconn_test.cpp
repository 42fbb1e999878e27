// The agent link operator "servconn": its commands (ping, subscribe), the
// connection with its configuration query, losing and closing the link,
// and the forwarding of requests to the agent and of the agent's messages
// back to the director (routing, IDs, chunks, time limits, error replies).
//
// Set-up (agentlink/servconn_support.h): a recording director in the
// test's thread holds servconn's accesser exactly as the daemon's director
// does; the agent link is one end of a socketpair (or a TCP connection, for
// the real connector), and a scripted agent answers on the other end in a
// thread of its own (the configuration query of a new link blocks the
// operator's thread).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agentlink/KXCPKXAServConnection.h"
#include "application/KXCPTimeProfile.h"
#include "agentlink/servconn_support.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLHandle.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLCore/KXLBase64.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "support/kxl_test_support.h"
#include "support/test_support.h"
#include "KXLCore/vLog.h"

namespace {

namespace fs = std::filesystem;
using namespace servconn_test;
using test_support::LogCapture;
using test_support::readFile;

// --- the in-process link's answers -------------------------------------------------------------

// A posted request is answered by what the other end sends with its ID after
// it has received it; the same ID passing through before that is not its
// answer (a ping must not take an agent reply that shares its ID).
TEST(ServconnLocalLink, OnlyWhatFollowsTheRequestAnswersIt) {
    KXL::KXLEventLoopSP loop(new KXL::KXLEventLoopPrototype);
    auto ends = KXL::KXLLocalTransport::makePair(loop);
    boost::intrusive_ptr<Recorder> director(new Recorder), servconn(new Recorder),
        pingReplies(new Recorder);
    ends.first->setDefaultHandler(director);
    ends.second->setDefaultHandler(servconn);

    std::string id = "7";
    ASSERT_EQ(ends.first->post(kxl_test::makeMessage("servconn", "d", 2, ""), pingReplies, &id), 0);
    // An agent reply with the same ID, sent before the ping arrived.
    ends.second->send(kxl_test::makeMessage("webclient1", "echo", 0, "7", "note"), -1);
    loop->poll();
    ASSERT_EQ(servconn->messages.size(), 1u) << "the ping arrived";
    ASSERT_EQ(director->messages.size(), 1u) << "the reply went past the ping's task";
    EXPECT_TRUE(pingReplies->messages.empty());

    ends.second->send(kxl_test::makeMessage("d", "servconn", 0, "7", "ok"), -1);
    loop->poll();
    ASSERT_EQ(pingReplies->messages.size(), 1u) << "the answer sent after the ping is its reply";
    EXPECT_EQ(kxl_test::hasElement(pingReplies->messages[0].get(), "/data/ok"), true);

    // Once forgotten, the ID is an ordinary one again, and a new post of it
    // is answered only after it arrives.
    ASSERT_EQ(ends.first->forgetMsg("7", 0), 0);
    ends.second->send(kxl_test::makeMessage("d", "x", 0, "7"), -1);
    loop->poll();
    EXPECT_EQ(director->messages.size(), 2u);
    id = "7";
    ASSERT_EQ(ends.first->post(kxl_test::makeMessage("servconn", "d", 2, ""), pingReplies, &id), 0);
    ends.second->send(kxl_test::makeMessage("d", "x", 0, "7"), -1);
    loop->poll();
    EXPECT_EQ(director->messages.size(), 3u) << "the old answer's tag does not match the new post";
    EXPECT_EQ(pingReplies->messages.size(), 1u);
    ends.first->disconnect();
}

// --- ping and subscribe ------------------------------------------------------------------------

TEST_F(ServconnTest, PingConnectsOnlyWhenTheLinkIsDown) {
    failConnect = true;
    EXPECT_FALSE(pingOk("p1")) << "no ok mark while connecting fails";
    EXPECT_EQ(connects, 1);
    EXPECT_FALSE(op->isConnected());

    failConnect = false;
    op->reconnect();  // the timer's attempt
    EXPECT_EQ(connects, 2);
    EXPECT_TRUE(pingOk("p2")) << "connected: the ok mark without a new attempt";
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(agents.size(), 1u);
}

// Once an attempt has failed, pings start no attempt of their own and wait
// for none: each is answered at once without the ok mark (the request
// behind it goes on marked agent-down). The timer makes the next attempt
// after the back-off, without any ping, and the link is up for the next.
TEST_F(ServconnTest, PingsDuringTheBackOffAreAnsweredAtOnce) {
    LogCapture log;
    failConnect = true;
    EXPECT_FALSE(pingOk("b1"));
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(op->backingOff());
    EXPECT_TRUE(op->inOutage());
    failConnect = false;
    std::vector<boost::intrusive_ptr<Recorder>> pings;
    for (const char* id : {"h1", "h2", "h3"}) pings.push_back(ping(id));
    const ThreadClock sent;
    ASSERT_TRUE(pump([&] {
        for (const auto& replies : pings)
            if (replies->messages.empty())
                return false;
        return true;
    }));
    EXPECT_LT(sent.elapsedMs(), 500) << "answered at once, not at the next attempt";
    EXPECT_EQ(op->heldPings(), 0u);
    EXPECT_EQ(connects, 1) << "no attempt per ping";
    for (const auto& replies : pings)
        EXPECT_FALSE(kxl_test::hasElement(replies->messages[0].get(), "/data/ok"));
    for (const char* id : {"h1", "h2", "h3"}) directorPipe->forgetMsg(id, 0);

    ASSERT_TRUE(pump([&] { return op->isConnected(); })) << "the timer's attempt";
    EXPECT_EQ(connects, 2);
    EXPECT_FALSE(op->inOutage());
    EXPECT_TRUE(pingOk("after"));
    EXPECT_NE(log.text().find("connection to kxagent is up after 1 failed attempt(s)."),
              std::string::npos)
        << log.text();
}

// A lost link is an outage too. Its first attempt goes out at once, by the
// operator's own timer; the back-off starts only after it has failed, and
// meanwhile pings are answered at once without the ok mark.
TEST_F(ServconnTest, LostLinkIsTriedAgainAtOnceThenBacksOff) {
    connect();
    const int before = connects;
    failConnect = true;
    op->disconnect(op->getAgent());
    ASSERT_FALSE(op->isConnected());
    EXPECT_TRUE(op->inOutage());
    EXPECT_TRUE(op->retryArmed());
    EXPECT_EQ(op->backoff(), 0) << "no back-off before the first attempt";
    const Clock::time_point lost = Clock::now();
    const ThreadClock sinceLost;
    ASSERT_TRUE(pump([&] { return connects == before + 1; }, 500ms)) << "the attempt at once";
    EXPECT_LT(sinceLost.elapsedMs(), 300);
    EXPECT_EQ(op->backoff(), 1) << "the back-off follows the failed attempt";
    failConnect = false;
    EXPECT_FALSE(pingOk("lost-1"));
    EXPECT_EQ(connects, before + 1) << "the ping starts no attempt";
    ASSERT_TRUE(pump([&] { return op->isConnected(); }));
    EXPECT_GE(Clock::now() - lost, 900ms) << "the second attempt after the back-off";
    EXPECT_TRUE(pingOk("lost-2"));
}

// The back-off doubles from 1 s up to its ceiling: 2 s for a local socket,
// 10 s for a remote link.
TEST_F(ServconnTest, BackOffCeilingDependsOnTheLinkKind) {
    const struct {
        const char* connection;
        std::vector<int> backoffs;
    } cases[] = {
        {"<local><socket>/nonexistent/agent.sock</socket></local>", {1, 2, 2, 2}},
        {"<remote><protocol>TCP</protocol><address>127.0.0.1</address><port>1</port>"
         "<user>u</user><password>p</password></remote>",
         {1, 2, 4, 8, 10, 10}},
    };
    failConnect = true;
    for (const auto& c : cases) {
        useConfiguration(c.connection);
        std::vector<int> seen;
        for (std::size_t i = 0; i < c.backoffs.size(); ++i) {
            op->reconnect();
            seen.push_back(op->backoff());
        }
        EXPECT_EQ(seen, c.backoffs) << c.connection;
        failConnect = false;
        op->reconnect();
        ASSERT_TRUE(op->isConnected());
        EXPECT_EQ(op->backoff(), 0);
        op->disconnect(op->getAgent());
        failConnect = true;
    }
}

// A connect that keeps failing writes its records once; the repeats are
// counted and summarised when the link comes back, before the record
// that says so. A new outage is recorded afresh.
TEST_F(ServconnTest, RepeatedFailedAttemptsAreSummarised) {
    LogCapture log;
    failConnect = true;
    failRecord = "Failed to connect to KXAgent: %m.";
    EXPECT_FALSE(pingOk("f1"));
    for (int attempt = 2; attempt <= 4; ++attempt) {
        op->reconnect();  // the timer's attempt, without waiting for the back-off
        EXPECT_EQ(connects, attempt);
    }
    const std::string failure =
        std::string("Failed to connect to KXAgent: ") + strerror(ECONNREFUSED) + ".";
    auto count = [&](const std::string& text) {
        const std::string all = log.text();
        std::size_t n = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(failure), 1u) << log.text();
    EXPECT_EQ(count("(repeated"), 0u) << "nothing summarised while the failure lasts";

    failConnect = false;
    op->reconnect();
    ASSERT_TRUE(op->isConnected());
    const std::string text = log.text();
    const std::size_t summary = text.find(failure + " (repeated 3 times)\n");
    const std::size_t up = text.find("connection to kxagent is up after 4 failed attempt(s).");
    ASSERT_NE(summary, std::string::npos) << text;
    ASSERT_NE(up, std::string::npos) << text;
    EXPECT_LT(summary, up);
    EXPECT_EQ(count("connecting to kxagent has failed;"), 2u) << "the trace and its summary";

    op->disconnect(op->getAgent());  // lost: the next outage starts afresh
    failConnect = true;
    op->reconnect();
    EXPECT_EQ(count(failure), 3u) << "written again, not counted into the old summary";
}

TEST_F(ServconnTest, PingWithoutReplyFlagStillConnects) {
    auto replies = ping("quiet", 0);
    ASSERT_TRUE(pump([&] { return op->isConnected(); }));
    loop->runFor(50ms);
    EXPECT_TRUE(replies->messages.empty());
    directorPipe->forgetMsg("quiet", 0);
}

TEST_F(ServconnTest, CommandsRunInDocumentOrderWithOneReply) {
    const struct {
        const char* data;
        bool ok;
        bool subscribed;
    } cases[] = {
        {"<servconn><subscribe><name>ev1</name></subscribe><ping/></servconn>", true, true},
        {"<ping/><subscribe><name>ev2</name></subscribe>", true, true},
        {"<nothing_known/>", false, false},
        {"<servconn><nothing_known/></servconn>", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "cmd-" + std::to_string(++n);
        auto replies = boost::intrusive_ptr<Recorder>(new Recorder);
        std::string used = id;
        ASSERT_EQ(directorPipe->post(
                      parse(packet("type=\"2\" id=\"" + id + "\" origin=\"x\" target=\"servconn\"",
                                   std::string("<data>") + c.data + "</data>")),
                      replies, &used),
                  0);
        ASSERT_TRUE(pump([&] { return !replies->messages.empty(); })) << c.data;
        loop->runFor(30ms);
        EXPECT_EQ(replies->messages.size(), 1u) << c.data;
        EXPECT_EQ(kxl_test::hasElement(replies->messages[0].get(), "/data/ok"), c.ok) << c.data;
        directorPipe->forgetMsg(id, 0);
        if (c.subscribed) {
            EXPECT_TRUE(pump([&] { return !agent().frames(is_subscription).empty(); }));
        }
    }
    // ev1 was remembered before the link came up (the ping came second) and
    // went out with the link's subscription; ev2 went out on its own.
    const std::vector<std::string> subscriptions = agent().frames(is_subscription);
    ASSERT_EQ(subscriptions.size(), 2u);
    EXPECT_NE(subscriptions[0].find("<name>ev1</name>"), std::string::npos);
    EXPECT_NE(subscriptions[1].find("<name>ev2</name>"), std::string::npos);
    EXPECT_EQ(subscriptions[1].find("ev1"), std::string::npos);
}

TEST_F(ServconnTest, SubscribeRemembersNamesAndSendsThemWithTheLink) {
    fromDirector(packet("origin=\"d\" target=\"servconn\"",
                        "<data><subscribe><name>a</name><name></name><name>servconn</name>"
                        "<name>a</name><name>b</name></subscribe></data>"));
    ASSERT_TRUE(pump([&] { return op->getSubscriptions().size() == 2; }));
    EXPECT_EQ(op->getSubscriptions(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(connects, 0) << "subscribing does not connect";

    connect();
    ASSERT_TRUE(pump([&] { return !agent().frames(is_subscription).empty(); }));
    const std::vector<std::string> frames = agent().frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(is_configuration_query(frames[0])) << frames[0];
    EXPECT_TRUE(is_subscription(frames[1])) << frames[1];
    EXPECT_NE(frames[1].find("<system><subscribe><name>a</name><name>b</name></subscribe>"),
              std::string::npos)
        << frames[1];
    EXPECT_EQ(attribute(frames[1], "origin"), "agentconn1");

    // Connected: only the new names go out, in one request.
    fromDirector(packet("origin=\"d\" target=\"servconn\"",
                        "<data><subscribe><name>a</name><name>c</name></subscribe></data>"));
    ASSERT_TRUE(pump([&] { return agent().frames(is_subscription).size() == 2; }));
    const std::string second = agent().frames(is_subscription)[1];
    EXPECT_NE(second.find("<subscribe><name>c</name></subscribe>"), std::string::npos) << second;
    EXPECT_EQ(op->getSubscriptions(), (std::set<std::string>{"a", "b", "c"}));
}

// A subscription the agent ends (an error without ID addressed to the name)
// or refuses (an error answer to the subscription request) is no longer
// held by the link: its subscribers hear of it, and the next "subscribe"
// for the name asks the agent again.
TEST_F(ServconnTest, EndedOrRefusedSubscriptionsAreAskedForAgain) {
    script = [](const std::string& frame) -> std::vector<std::string> {
        if (is_subscription(frame) && frame.find("<name>refused</name>") != std::string::npos)
            return {answer_to(frame, "<error><code>403</code><text>no</text></error>")};
        return standard_answer(frame);
    };
    const std::string subscribe = packet("origin=\"d\" target=\"servconn\"",
                                         "<data><subscribe><name>ended</name><name>refused</name>"
                                         "</subscribe></data>");
    fromDirector(subscribe);
    connect();
    ASSERT_TRUE(pump([&] { return director->to("refused").size() == 1; }));
    KXL::KXLMessage* refusal = director->to("refused")[0];
    EXPECT_EQ(kxl_test::idOf(refusal), "");
    EXPECT_EQ(error_of(refusal), std::make_pair(403, std::string("no")));
    ASSERT_EQ(director->to("ended").size(), 1u) << "every name of the refused request hears it";
    EXPECT_TRUE(op->getLinkSubscriptions().empty());

    // Refused names are asked for again, in one request.
    fromDirector(subscribe);
    ASSERT_TRUE(pump([&] { return agent().frames(is_subscription).size() == 2; }));
    ASSERT_TRUE(pump([&] { return director->to("refused").size() == 2; }));

    // The agent ends one subscription: the notice goes on, and only that
    // name is asked for again.
    script = standard_answer;
    fromDirector(packet("origin=\"d\" target=\"servconn\"",
                        "<data><subscribe><name>kept</name></subscribe></data>"));
    ASSERT_TRUE(pump([&] { return op->getLinkSubscriptions().count("kept") == 1; }));
    agent().send(packet("origin=\"kxagent\" target=\"kept\"",
                        "<data><error><code>410</code><text>subscription ended</text></error>"
                        "</data>"));
    ASSERT_TRUE(pump([&] { return director->to("kept").size() == 1; }));
    EXPECT_EQ(op->getLinkSubscriptions().count("kept"), 0u);
    const std::size_t requests = agent().frames(is_subscription).size();
    fromDirector(packet("origin=\"d\" target=\"servconn\"",
                        "<data><subscribe><name>kept</name><name>other</name></subscribe></data>"));
    ASSERT_TRUE(pump([&] { return agent().frames(is_subscription).size() == requests + 1; }));
    const std::string again = agent().frames(is_subscription).back();
    EXPECT_NE(again.find("<name>kept</name><name>other</name>"), std::string::npos) << again;
    EXPECT_EQ(op->getSubscriptions(), (std::set<std::string>{"ended", "kept", "other", "refused"}));
}

// --- connecting --------------------------------------------------------------------------------

TEST_F(ServconnTest, NewLinkSendsTheAgentsConfigurationToTheDirector) {
    connect();
    ASSERT_TRUE(pump([&] { return !director->notices().empty(); }));
    KXL::KXLMessage* notice = director->notices()[0];
    EXPECT_EQ(kxl_test::valueAt(notice, "/data/configuration/is_master"), "1");
    const std::string query = agent().frames()[0];
    EXPECT_TRUE(is_configuration_query(query));
    EXPECT_NE(query.find("<system><configuration"), std::string::npos) << query;
    EXPECT_EQ(attribute(query, "id").size(), 32u) << "the query has an ID of its own";
    EXPECT_EQ(op->getSubscriptions().size(), 0u);
    EXPECT_TRUE(agent().frames(is_subscription).empty()) << "no names: no subscription request";
}

// The configuration answer is the message with the query's ID, whatever
// comes before it; other messages go where they always go.
TEST_F(ServconnTest, ConfigurationAnswerIsMatchedById) {
    script = [](const std::string& frame) -> std::vector<std::string> {
        if (!is_configuration_query(frame))
            return standard_answer(frame);
        return {answer_to(frame, "<configuration><is_master>0</is_master></configuration>", 0,
                          "someone-else"),
                packet("origin=\"kxagent\" target=\"env_status\"", "<data><event>e</event></data>"),
                answer_to(frame, kAgentConfiguration)};
    };
    connect();
    ASSERT_TRUE(pump([&] { return !director->to("env_status").empty(); }));
    ASSERT_EQ(director->notices().size(), 1u);
    EXPECT_EQ(kxl_test::valueAt(director->notices()[0], "/data/configuration/is_master"), "1");
    for (const MessagePtr& m : director->received)
        EXPECT_NE(kxl_test::idOf(m.get()), "someone-else") << "an answer nobody awaits is dropped";
}

// A configuration query that stays unanswered fails the attempt within the
// link's time limit; the link is closed and the timer tries again.
TEST_F(ServconnTest, ConfigurationQueryHasATimeLimit) {
    script = [](const std::string& frame) -> std::vector<std::string> {
        if (is_configuration_query(frame))
            return {};
        return standard_answer(frame);
    };
    useLinkLimit(1);
    const ThreadClock started;
    EXPECT_FALSE(pingOk("slow"));
    EXPECT_LT(started.elapsedMs(), 2500) << "the link's time limit is 1 s";
    EXPECT_FALSE(op->isConnected());
    EXPECT_TRUE(director->notices().empty());
    ASSERT_TRUE(pump([&] { return agent().closed(); })) << "the unused link is closed";

    useLinkLimit(kLongLinkLimit);
    script = standard_answer;
    ASSERT_TRUE(reconnected());
    EXPECT_TRUE(pingOk("again"));
    EXPECT_EQ(connects, 2);
}

TEST_F(ServconnTest, StaleTaskFinisherRunsUntilItHasSucceeded) {
    std::vector<std::string> started;
    int result = 0;
    KXCPKXAServConnection::staleTaskStarter() = [&](KXCPKXAServConnection& target,
                                                    const KXL::KXLAccesserOnceSP& link) {
        EXPECT_EQ(&target, op.get());
        started.push_back(link->getID());
        return result;
    };
    result = 1;
    EXPECT_FALSE(pingOk("s1")) << "a finisher that cannot start fails the connection";
    ASSERT_TRUE(pump([&] { return agent().closed(); }));
    result = 0;
    ASSERT_TRUE(reconnected());
    EXPECT_TRUE(pingOk("s2"));
    EXPECT_EQ(started, (std::vector<std::string>{"agentconn1", "agentconn2"}));
    EXPECT_TRUE(op->staleTasksPending()) << "the finisher clears the flag itself";

    agent().hangUp();
    ASSERT_TRUE(lastLinkEnded());
    ASSERT_TRUE(reconnected());
    EXPECT_TRUE(pingOk("s3"));
    EXPECT_EQ(started.size(), 3u) << "runs again while the flag is set";

    op->staleTasksFinished();
    agent().hangUp();
    ASSERT_TRUE(lastLinkEnded());
    ASSERT_TRUE(reconnected());
    EXPECT_TRUE(pingOk("s4"));
    EXPECT_EQ(started.size(), 3u);
}

// --- losing and closing the link ---------------------------------------------------------------

TEST_F(ServconnTest, LostLinkAnswersPendingRequestsAndComesBackOnItsOwn) {
    LogCapture log;
    script = unanswered_echo;
    connect();
    fromDirector(request("lost-1"));
    fromDirector(request("lost-2", "", 3, "webclient2"));
    ASSERT_TRUE(pump([&] { return echoFrames().size() == 2; }));
    EXPECT_EQ(op->getRequests().size(), 2u);
    const std::size_t noticesBefore = director->notices().size();

    agent().hangUp();
    ASSERT_TRUE(pump([&] { return director->to("webclient2").size() == 1; }));
    loop->runFor(30ms);
    for (const char* client : {"webclient1", "webclient2"}) {
        ASSERT_EQ(director->to(client).size(), 1u) << client;
        KXL::KXLMessage* error = director->to(client)[0];
        EXPECT_EQ(error_of(error), std::make_pair(-1, std::string(kBroken)));
        EXPECT_EQ(kxl_test::valueAt(error, "/dst/kxl_worker"), "77.1") << "routing restored";
    }
    EXPECT_EQ(kxl_test::idOf(director->to("webclient2")[0]), "lost-2");
    EXPECT_TRUE(op->getRequests().empty());
    ASSERT_GE(director->notices().size(), noticesBefore + 1);
    EXPECT_FALSE(kxl_test::hasElement(director->notices()[noticesBefore], "/data/configuration"))
        << "the notice of a lost link holds no configuration";
    EXPECT_EQ(occurrences(log.text(), kLost), 1u);

    // Nobody asks: the link comes back on a timer all the same.
    ASSERT_TRUE(pump([&] { return op->isConnected() && connects == 2; }));
    EXPECT_EQ(connects, 2);
    EXPECT_TRUE(pingOk("after"));
    EXPECT_EQ(connects, 2);
}

// The type of a request that cannot wait for a hung agent (the log-in
// check's).
constexpr int kHangBound = 3 | KXL::KXL_TYPE_HANG_BOUND;

// A script whose agent hangs when the test says: it then answers neither
// the probe nor the echo service.
ScriptedAgent::Script hanging_when(const std::shared_ptr<std::atomic<bool>>& hung) {
    return [hung](const std::string& frame) {
        if (*hung &&
            (frame.find("<ping") != std::string::npos || attribute(frame, "target") == "echo"))
            return std::vector<std::string>();
        return standard_answer(frame);
    };
}

double seconds_of(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
}

// Halfway between the limit that is to end a wait and the next longer one
// that would end it were that limit not applied: a ceiling with a busy
// machine's margin above the one and clearly below the other.
constexpr std::chrono::milliseconds halfway(std::chrono::milliseconds limit,
                                            std::chrono::milliseconds longer) {
    return (limit + longer) / 2;
}

// The silence found by the short limit (the agent answered the link's
// probe), not by the longer one of an agent that has answered none.
constexpr std::chrono::milliseconds kShortSilenceCeiling =
    halfway(KXCPKXAServConnection::kLocalSilence, KXCPKXAServConnection::kUnprovenSilence);
// A local link dropped at its gone limit, not at a remote link's.
constexpr std::chrono::milliseconds kGoneCeiling =
    halfway(KXCPKXAServConnection::kGoneSilence, KXCPKXAServConnection::kRemoteSilence);

// The seconds since the probe that the heartbeat's record "kxagent has not
// answered for N s since the heartbeat's probe went out<rest>" gives (the
// first such record); -1 when there is none.
double recorded_silence(const std::string& log, const std::string& rest) {
    const std::string head = "kxagent has not answered for ";
    const std::string since = " s since the heartbeat's probe went out";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(head);
        if (at == std::string::npos)
            continue;
        const std::size_t figure = at + head.size();
        const std::size_t end = line.find(since, figure);
        if (end != std::string::npos && line.compare(end + since.size(), rest.size(), rest) == 0)
            return std::stod(line.substr(figure, end - figure));
    }
    return -1;
}

// The record of the heartbeat that answered the one request that could not
// wait for a hung agent says the short silence limit found it: its silence
// is at least that limit and, less the time the loop's thread waited for a
// processor meanwhile (which makes the judgement late, not the limit
// longer), clearly below the limit of an agent that has answered no probe.
void expect_short_silence_recorded(const std::string& log, std::chrono::nanoseconds waited) {
    const double silence = recorded_silence(
        log, ": 1 request(s) that cannot wait for it are answered; the link stays.");
    ASSERT_GE(silence, 0) << log;
    EXPECT_GE(silence, seconds_of(KXCPKXAServConnection::kLocalSilence));
    EXPECT_LT(silence - seconds_of(waited), seconds_of(kShortSilenceCeiling))
        << "found after " << silence << " s of silence (the thread waited " << seconds_of(waited)
        << " s for a processor): the short limit is "
        << seconds_of(KXCPKXAServConnection::kLocalSilence)
        << " s, the limit of an agent that answered no probe "
        << seconds_of(KXCPKXAServConnection::kUnprovenSilence) << " s";
}

// A link whose agent answered the new link's probe and then hangs.
class ServconnHangTest : public ServconnTest {
protected:
    void connectThenHang() {
        script = hanging_when(hung);
        connect();
        ASSERT_NO_FATAL_FAILURE(probeAnswered());
        *hung = true;
    }

    // Waits until the link's probe has ended: answered, so that the short
    // silence limit holds. When a busy machine held the answer up past the
    // probe's own limit (or the loop got to the limit first), the link has
    // not learnt that the agent answers probes: a new link tries again.
    void probeAnswered() {
        for (int attempt = 1; attempt <= 3; ++attempt) {
            ASSERT_TRUE(pump([&] { return probes_of(agent()).size() == 1 && !op->probeOut(); }))
                << "the new link's probe ends";
            if (op->probeAnswered())
                return;
            agent().hangUp();
            ASSERT_TRUE(lastLinkEnded());
            ASSERT_TRUE(reconnected());
        }
        FAIL() << "the new link's probe was never answered";
    }

    std::shared_ptr<std::atomic<bool>> hung = std::make_shared<std::atomic<bool>>(false);
};

// A hung agent keeps its link open and answers nothing, the heartbeat's
// probe included. Within about a second (the agent answered the new link's
// probe, so the short silence limit holds) the request that cannot wait is
// answered with the time-out error, and so is one that comes while the
// silence lasts, at once; the link stays. Only at the gone limit is the
// link dropped, and the request that could wait gets the link's error.
TEST_F(ServconnHangTest, HeartbeatAnswersWhatCannotWaitThenDropsTheLinkOfAGoneAgent) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connectThenHang());
    ScriptedAgent& hungAgent = agent();
    const std::size_t lostBefore = occurrences(log.text(), kLost);
    const Clock::time_point sent = Clock::now();
    const ThreadClock sinceSent;
    fromDirector(request("login-1", " timeout=\"60\"", kHangBound));
    fromDirector(request("plain", " timeout=\"60\""));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    EXPECT_GE(Clock::now() - sent,
              KXCPKXAServConnection::kQuietBeforeProbe + KXCPKXAServConnection::kLocalSilence);
    EXPECT_LT(sinceSent.elapsed(), KXCPKXAServConnection::kQuietBeforeProbe + kShortSilenceCeiling);
    KXL::KXLMessage* first = director->to("webclient1")[0];
    EXPECT_EQ(kxl_test::idOf(first), "login-1");
    EXPECT_EQ(error_of(first), std::make_pair(307, std::string(kTimedOut)));
    EXPECT_EQ(kxl_test::valueAt(first, "/dst/kxl_worker"), "77.1") << "routing restored";
    EXPECT_TRUE(op->isConnected());
    expect_short_silence_recorded(log.text(), sinceSent.waited());
    EXPECT_EQ(occurrences(log.text(), kLost), lostBefore) << "the link stays";

    const ThreadClock second;
    fromDirector(request("login-2", " timeout=\"60\"", kHangBound));
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == 2; }));
    EXPECT_LT(second.elapsed(), KXCPKXAServConnection::kLocalSilence)
        << "answered at once while the agent is silent";
    EXPECT_EQ(kxl_test::idOf(director->to("webclient1")[1]), "login-2");
    EXPECT_EQ(error_of(director->to("webclient1")[1]).first, 307);
    EXPECT_EQ(echoFrames().size(), 2u) << "the second never went to the agent";

    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == 3; }));
    EXPECT_GE(Clock::now() - sent,
              KXCPKXAServConnection::kQuietBeforeProbe + KXCPKXAServConnection::kGoneSilence);
    EXPECT_LT(sinceSent.elapsed(), KXCPKXAServConnection::kQuietBeforeProbe + kGoneCeiling);
    EXPECT_EQ(kxl_test::idOf(director->to("webclient1")[2]), "plain");
    EXPECT_EQ(error_of(director->to("webclient1")[2]), std::make_pair(-1, std::string(kBroken)));
    EXPECT_EQ(probes_of(hungAgent).size(), 2u) << "the link's first probe, then one";
    // Dropped at the local link's gone limit, counted from the probe.
    const double gone =
        recorded_silence(log.text(), " (1 request(s) waiting): the link is dropped.");
    ASSERT_GE(gone, 0) << log.text();
    EXPECT_GE(gone, seconds_of(KXCPKXAServConnection::kGoneSilence));
    EXPECT_LT(gone - seconds_of(sinceSent.waited()), seconds_of(kGoneCeiling))
        << "dropped after " << gone << " s of silence (the thread waited "
        << seconds_of(sinceSent.waited())
        << " s for a processor): the gone limit of a local link is "
        << seconds_of(KXCPKXAServConnection::kGoneSilence) << " s, a remote link's "
        << seconds_of(KXCPKXAServConnection::kRemoteSilence) << " s";
    EXPECT_EQ(occurrences(log.text(), kLost), lostBefore + 1);
}

// How log-in checks come while the agent hangs: the cases differ only in
// the pause between one's answer and the next.
struct HangBoundPause {
    const char* name;
    std::chrono::milliseconds pause;
};

// A half-open link (the agent hangs, its socket stays open) while only
// requests that cannot wait come: each is answered at the hang bound, or at
// once while the silence lasts, so that nothing waits for the probe's
// judgement, whether the next comes sooner than the probe's silence limit,
// later, or only after the gone limit. The link is dropped all the same
// once its probe has had no answer and no byte for the gone limit, counted
// from the probe, and made anew; a log-in on the new link is answered.
class ServconnHangBoundOnly : public ServconnHangTest,
                              public ::testing::WithParamInterface<HangBoundPause> {};

TEST_P(ServconnHangBoundOnly, ASilentLinkIsJudgedByItsOwnProbe) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connectThenHang());
    ScriptedAgent& halfOpen = agent();
    const std::string halfOpenName = op->getAgent()->getID();
    const std::size_t lostBefore = occurrences(log.text(), kLost);
    // The daemon's side has dropped the half-open link.
    const auto dropped = [&] {
        return !op->isConnected() || op->getAgent()->getID() != halfOpenName;
    };
    std::size_t logins = 0;
    // The first log-in's wait sends the probe that judges the link (at once,
    // or after a quiet spell): the drop comes the gone limit after it.
    const Clock::time_point firstLogin = Clock::now();
    const ThreadClock sinceFirstLogin;
    const auto probeAndGone =
        KXCPKXAServConnection::kQuietBeforeProbe + KXCPKXAServConnection::kGoneSilence;
    while (!dropped()) {
        ASSERT_LT(sinceFirstLogin.elapsed(), probeAndGone + 3s) << log.text();
        const std::string id = "login-" + std::to_string(++logins);
        fromDirector(request(id, " timeout=\"60\"", kHangBound));
        ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == logins; }, 5s)) << id;
        // One that crosses the drop gets the link's error instead.
        const int code = error_of(director->to("webclient1").back()).first;
        EXPECT_TRUE(code == 307 || (code == -1 && dropped())) << id << ": error " << code;
        if (logins == 1) {
            ASSERT_EQ(probes_of(halfOpen).size(), 2u) << "the first log-in's wait sent a probe";
        }
        pump(dropped, GetParam().pause);
    }
    EXPECT_GE(Clock::now() - firstLogin, KXCPKXAServConnection::kGoneSilence);
    EXPECT_LT(sinceFirstLogin.elapsed(), probeAndGone + 1500ms) << log.text();
    ASSERT_TRUE(pump([&] { return halfOpen.closed(); })) << "the dropped link is closed";
    EXPECT_TRUE(op->getRequests().empty());
    EXPECT_EQ(probes_of(halfOpen).size(), 2u) << "one probe judged the link";
    const double seconds =
        recorded_silence(log.text(), " (0 request(s) waiting): the link is dropped.");
    ASSERT_GE(seconds, 0) << log.text();
    EXPECT_GE(seconds, seconds_of(KXCPKXAServConnection::kGoneSilence));
    // Less the time the loop's thread waited for a processor meanwhile (a
    // busy machine makes the drop late, not the count wrong).
    const double waited = seconds_of(sinceFirstLogin.waited());
    EXPECT_LT(seconds - waited, 6.0) << "counted from the probe, not from a request (the "
                                     << "thread waited " << waited << " s for a processor)";
    EXPECT_EQ(occurrences(log.text(), kLost), lostBefore + 1);

    // The path works again: the new link answers the next log-in.
    *hung = false;
    ASSERT_TRUE(reconnected());
    fromDirector(request("after", " timeout=\"60\"", kHangBound));
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == logins + 1; }, 5s));
    EXPECT_EQ(kxl_test::valueAt(director->to("webclient1").back(), "/data/note"), "after");
}

const HangBoundPause kHangBoundPauses[] = {
    {"ShorterThanTheSilenceLimit", 300ms},
    {"LongerThanTheSilenceLimit", 2000ms},
    {"LongerThanTheGoneLimit", 7000ms},
};

INSTANTIATE_TEST_SUITE_P(Servconn, ServconnHangBoundOnly, ::testing::ValuesIn(kHangBoundPauses),
                         [](const ::testing::TestParamInfo<HangBoundPause>& info) {
                             return std::string(info.param.name);
                         });

// A hung agent that nothing was sent to is not judged: no request waited,
// no probe went out, and the link stays past the gone limit.
TEST_F(ServconnHangTest, AnIdleLinkIsNotDroppedForSilence) {
    LogCapture log;
    ASSERT_NO_FATAL_FAILURE(connectThenHang());
    const std::size_t links = agents.size();
    loop->runFor(KXCPKXAServConnection::kGoneSilence + 1s);
    EXPECT_TRUE(op->isConnected());
    EXPECT_EQ(agents.size(), links);
    EXPECT_FALSE(agent().closed());
    EXPECT_EQ(probes_of(agent()).size(), 1u);
    EXPECT_EQ(log.text().find("the link is dropped"), std::string::npos) << log.text();
}

// An agent that answers its probes late, however late within the gone
// limit, is slow, not gone: while slow requests are in flight and each probe
// is answered after the case's delay, the link stays and every request gets
// its own answer.
class ServconnSlowProbes : public ServconnTest,
                           public testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(ServconnSlowProbes, AnAgentThatAnswersProbesLateKeepsItsLink) {
    LogCapture log;
    script = [](const std::string& frame) {  // the probes are answered below
        return frame.find("<ping") != std::string::npos ? std::vector<std::string>()
                                                        : unanswered_echo(frame);
    };
    std::vector<std::pair<Clock::time_point, std::string>> due;  // probe answers
    std::size_t probesSeen = 0;
    // Answers the probes that are due; true when the condition holds.
    auto serving = [&](const std::function<bool()>& done) {
        return [&, done] {
            const std::vector<std::string> probes = probes_of(agent());
            for (; probesSeen < probes.size(); ++probesSeen)
                due.emplace_back(Clock::now() + GetParam(), answer_to(probes[probesSeen], "<ok/>"));
            while (!due.empty() && due.front().first <= Clock::now()) {
                agent().send(due.front().second);
                due.erase(due.begin());
            }
            return done();
        };
    };
    connect();
    for (int i = 0; i < 3; ++i)
        fromDirector(request("slow-" + std::to_string(i), " timeout=\"60\""));
    ASSERT_TRUE(pump(serving([&] { return echoFrames().size() == 3; })));
    // The agent works on them for 3 s, saying nothing but its probes' answers.
    ASSERT_FALSE(pump(serving([&] { return !op->isConnected(); }), 3s)) << log.text();
    for (const std::string& frame : echoFrames())
        agent().send(answer_to(frame, "<note>done</note>"));
    ASSERT_TRUE(pump(serving([&] { return director->to("webclient1").size() == 3; })));
    for (KXL::KXLMessage* answer : director->to("webclient1"))
        EXPECT_EQ(kxl_test::valueAt(answer, "/data/note"), "done") << kxl_test::idOf(answer);
    EXPECT_GE(probesSeen, 2u) << "the link's first probe, then the silent spell's";
    EXPECT_TRUE(op->probeAnswered());
    EXPECT_EQ(agents.size(), 1u);
    EXPECT_EQ(occurrences(log.text(), kLost), 0u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Servconn, ServconnSlowProbes,
                         testing::Values(std::chrono::milliseconds(300),
                                         std::chrono::milliseconds(1500),
                                         std::chrono::milliseconds(2000)),
                         [](const testing::TestParamInfo<std::chrono::milliseconds>& info) {
                             return "answered_after_" + std::to_string(info.param.count()) + "ms";
                         });

// What the link went through before the agent hangs, and the request that
// cannot wait: it is answered within the short silence limit, since the
// new link's probe went out and was answered however busy the link was
// (requests that start one after another never put it off).
enum class Before { nothing, steadyTraffic, reconnectThenTraffic };

class ServconnHangAfter : public ServconnTest, public testing::WithParamInterface<Before> {
protected:
    // Requests one after another, each answered before the next starts.
    void steadyTraffic(std::chrono::milliseconds length) {
        const Clock::time_point end = Clock::now() + length;
        for (int n = 0; Clock::now() < end; ++n) {
            const std::size_t answered = director->to("webclient1").size();
            fromDirector(request("steady-" + std::to_string(n), " timeout=\"60\""));
            ASSERT_TRUE(pump([&] { return director->to("webclient1").size() > answered; }));
        }
    }
};

TEST_P(ServconnHangAfter, TheLogInCheckIsAnsweredWithinTheShortSilenceLimit) {
    auto hung = std::make_shared<std::atomic<bool>>(false);
    script = hanging_when(hung);
    // A remembered name: the new link's subscription request starts a wait
    // at once.
    fromDirector(packet("origin=\"d\" target=\"servconn\"",
                        "<data><subscribe><name>a</name></subscribe></data>"));
    ASSERT_TRUE(pump([&] { return !op->getSubscriptions().empty(); }));
    connect();
    if (GetParam() == Before::reconnectThenTraffic) {
        agent().hangUp();
        ASSERT_TRUE(lastLinkEnded());
        ASSERT_TRUE(reconnected());
    }
    if (GetParam() != Before::nothing)
        steadyTraffic(1000ms);
    // When a busy machine kept the new link from learning that the agent
    // answers probes, a new link tries again, after the same traffic.
    for (int attempt = 1; attempt < 3; ++attempt) {
        ASSERT_TRUE(pump([&] { return !op->probeOut(); }));
        if (op->probeAnswered())
            break;
        agent().hangUp();
        ASSERT_TRUE(lastLinkEnded());
        ASSERT_TRUE(reconnected());
        if (GetParam() != Before::nothing)
            steadyTraffic(1000ms);
    }
    ASSERT_TRUE(pump([&] { return !op->probeOut(); }));
    EXPECT_TRUE(op->probeAnswered()) << "the new link's probe went out and was answered";

    *hung = true;
    const std::size_t answered = director->to("webclient1").size();
    LogCapture log;
    const ThreadClock sent;
    fromDirector(request("login", " timeout=\"60\"", kHangBound));
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() > answered; }));
    EXPECT_LT(sent.elapsed(), KXCPKXAServConnection::kQuietBeforeProbe + kShortSilenceCeiling);
    EXPECT_EQ(error_of(director->to("webclient1").back()).first, 307);
    EXPECT_TRUE(op->isConnected());
    expect_short_silence_recorded(log.text(), sent.waited());
}

INSTANTIATE_TEST_SUITE_P(Servconn, ServconnHangAfter,
                         testing::Values(Before::nothing, Before::steadyTraffic,
                                         Before::reconnectThenTraffic),
                         [](const testing::TestParamInfo<Before>& info) {
                             switch (info.param) {
                                 case Before::nothing:
                                     return std::string("a_fresh_link");
                                 case Before::steadyTraffic:
                                     return std::string("steady_traffic");
                                 case Before::reconnectThenTraffic:
                                     break;
                             }
                             return std::string("a_reconnect_then_steady_traffic");
                         });

// The agent swallows probes and answers requests only when the test says.
std::vector<std::string> probes_and_echo_unanswered(const std::string& frame) {
    if (frame.find("<ping") != std::string::npos)
        return {};
    return unanswered_echo(frame);
}

// A probe the agent swallowed does not switch the heartbeat off: once the
// agent has spoken after it (a slow answer), the probe ends on its own, and
// when the agent then hangs, the next quiet spell sends a new probe whose
// silence drops the link. (An agent that has answered no probe gets the
// longer silence limit.)
TEST_F(ServconnTest, HeartbeatWatchesOnAfterAnUnansweredProbe) {
    LogCapture log;
    script = probes_and_echo_unanswered;
    connect();
    ASSERT_TRUE(newLinkProbed());
    const std::size_t before = probes_of(agent()).size();
    fromDirector(request("slow", " timeout=\"60\""));
    ASSERT_TRUE(pump([&] { return probes_of(agent()).size() > before && !echoFrames().empty(); }));
    agent().send(answer_to(echoFrames()[0], "<note>late</note>"));
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == 1; }));
    EXPECT_EQ(kxl_test::valueAt(director->to("webclient1")[0], "/data/note"), "late")
        << "the slow answer went through";
    const std::size_t swallowed = probes_of(agent()).size();

    // The agent hangs now.
    fromDirector(request("hung", " timeout=\"60\""));
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == 2; })) << log.text();
    EXPECT_EQ(error_of(director->to("webclient1")[1]), std::make_pair(-1, std::string(kBroken)));
    EXPECT_EQ(probes_of(*agents[0]).size(), swallowed + 1) << "a new probe after the swallowed";
    EXPECT_NE(log.text().find("kxagent has not answered for"), std::string::npos) << log.text();
    EXPECT_FALSE(op->probesIgnored());
}

// An agent that never answers probes but answers the requests is not
// dropped: after a few probes outlived, the link takes it as one that does
// not know the probe, sends no more and lets a silent request run to its
// own time limit.
TEST_F(ServconnTest, AnAgentThatIgnoresProbesIsNotDroppedForSilence) {
    LogCapture log;
    script = probes_and_echo_unanswered;
    connect();
    ASSERT_TRUE(newLinkProbed());
    for (int i = 1; !op->probesIgnored(); ++i) {
        ASSERT_LE(i, static_cast<int>(KXCPKXAServConnection::kProbesBeforeDeaf));
        const std::string id = "slow-" + std::to_string(i);
        const std::size_t probes = probes_of(agent()).size();
        fromDirector(request(id, " timeout=\"60\""));
        ASSERT_TRUE(pump([&] {
            return probes_of(agent()).size() > probes && echoFrames().size() == std::size_t(i);
        })) << id;
        agent().send(answer_to(echoFrames().back(), "<note>late</note>"));
        ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == std::size_t(i); }))
            << id;
        ASSERT_TRUE(pump([&] { return !op->probeOut(); })) << "the probe ends on its own";
    }
    const std::size_t probes = probes_of(agent()).size();
    // Each round's probe was outlived (the new link's first one may have
    // been too): not taken as deaf before the last of them.
    EXPECT_GE(probes, KXCPKXAServConnection::kProbesBeforeDeaf)
        << "taken as deaf after " << probes << " probe(s)";

    fromDirector(request("silent", " timeout=\"1\""));
    const std::size_t answered = director->to("webclient1").size();
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() > answered; }, 5s));
    EXPECT_EQ(error_of(director->to("webclient1").back()).second, kTimedOut)
        << "its own time limit, not the link's end";
    EXPECT_TRUE(op->isConnected());
    EXPECT_EQ(agents.size(), 1u);
    EXPECT_EQ(probes_of(agent()).size(), probes) << "no probe after that";
    EXPECT_EQ(log.text().find("kxagent has not answered for"), std::string::npos) << log.text();
    EXPECT_EQ(occurrences(log.text(), "leaves the heartbeat's probes unanswered"), 1u);
}

// The agent is gone before the daemon has noticed: the write of a request
// fails, the link ends (answering what is pending, this request included),
// and the failed post answers nobody a second time.
TEST_F(ServconnTest, RequestWhoseWriteBreaksTheLinkIsAnsweredOnce) {
    script = unanswered_echo;
    connect();
    agent().hangUp();
    fromDirector(request("once"));
    ASSERT_TRUE(pump([&] { return connects == 2 && !director->to("webclient1").empty(); }, 500ms))
        << "the link ended and was set up again at once";
    loop->runFor(100ms);
    ASSERT_EQ(director->to("webclient1").size(), 1u);
    EXPECT_EQ(kxl_test::idOf(director->to("webclient1")[0]), "once");
    EXPECT_EQ(error_of(director->to("webclient1")[0]), std::make_pair(-1, std::string(kBroken)));
    EXPECT_TRUE(op->getRequests().empty());
    EXPECT_EQ(op->timerCount(), 0u);
}

TEST_F(ServconnTest, MalformedBytesEndTheLinkCleanly) {
    const std::string cases[] = {
        std::string("<packet><data><open></packet>") + '\0',
        std::string("<<< this is not XML at all &&&") + '\0',
        std::string(1, '\0'),
    };
    for (const std::string& bytes : cases) {
        script = unanswered_echo;
        connect();
        const std::string id = "bad-" + std::to_string(connects);
        fromDirector(request(id));
        ASSERT_TRUE(pump([&] { return echoFrames().size() == 1; }));
        agent().sendRaw(bytes);
        ASSERT_TRUE(lastLinkEnded()) << "the daemon ends the link: " << bytes;
        ASSERT_TRUE(pump([&] {
            for (KXL::KXLMessage* m : director->to("webclient1"))
                if (kxl_test::idOf(m) == id)
                    return true;
            return false;
        }));
        EXPECT_EQ(error_of(director->to("webclient1").back()),
                  std::make_pair(-1, std::string(kBroken)));
        EXPECT_TRUE(op->getRequests().empty());
    }
}

TEST_F(ServconnTest, StoppingTheOperatorClosesTheAgentLink) {
    script = unanswered_echo;
    connect();
    fromDirector(request("stop-1", " timeout=\"30\""));
    ASSERT_TRUE(pump([&] { return op->getRequests().size() == 1; }));
    EXPECT_EQ(op->timerCount(), 1u);
    accesser->opStop();
    ASSERT_TRUE(pump([&] { return agent().closed(); }));
    EXPECT_FALSE(op->isConnected());
    EXPECT_TRUE(op->getRequests().empty());
    EXPECT_EQ(op->timerCount(), 0u);
}

// The first link is set up off the loop: the dialer waits for the gate and
// fails. The pings that come meanwhile are held for the set-up's outcome.
class ServconnSetUpTest : public ServconnTest {
protected:
    void SetUp() override {
        ServconnTest::SetUp();
        KXCPKXAServConnection::dialer() = [gate = gate.get_future().share()](
                                              const KXCPConfiguration&, agent_link_setup&) {
            gate.wait_for(5s);
            return -1;
        };
    }

    // Pings and waits until the set-up holds them all.
    std::vector<boost::intrusive_ptr<Recorder>> heldPings(const std::vector<std::string>& ids) {
        std::vector<boost::intrusive_ptr<Recorder>> pings;
        for (const std::string& id : ids) pings.push_back(ping(id));
        EXPECT_TRUE(pump([&] { return op->heldPings() == ids.size(); }));
        EXPECT_TRUE(op->settingUp());
        for (const auto& replies : pings) EXPECT_TRUE(replies->messages.empty());
        return pings;
    }

    std::promise<void> gate;
};

TEST_F(ServconnSetUpTest, PingsDuringTheFirstSetUpAreAnsweredByItsOutcome) {
    const std::vector<std::string> ids = {"s1", "s2", "s3"};
    auto pings = heldPings(ids);
    gate.set_value();
    ASSERT_TRUE(pump([&] {
        return std::all_of(pings.begin(), pings.end(),
                           [](const auto& replies) { return !replies->messages.empty(); });
    }));
    EXPECT_EQ(op->heldPings(), 0u);
    EXPECT_FALSE(op->settingUp());
    loop->runFor(20ms);
    for (const auto& replies : pings) {
        ASSERT_EQ(replies->messages.size(), 1u) << "each held ping is answered once";
        EXPECT_FALSE(kxl_test::hasElement(replies->messages[0].get(), "/data/ok"));
    }
    for (const std::string& id : ids) directorPipe->forgetMsg(id, 0);
}

// An operator stopped while pings wait for its set-up lets go of their
// replies (nobody is left to answer them).
TEST_F(ServconnSetUpTest, HeldPingsGoWithTheStoppedOperator) {
    auto pings = heldPings({"s4", "s5"});
    gate.set_value();
    accesser->opStop();
    ASSERT_TRUE(pump([&] { return op->heldPings() == 0 && !op->settingUp(); }));
    for (const auto& replies : pings)
        for (const MessagePtr& reply : replies->messages)
            EXPECT_FALSE(kxl_test::hasElement(reply.get(), "/data/ok"));
}

// --- forwarding --------------------------------------------------------------------------------

TEST_F(ServconnTest, NotConnectedRequestsGetErrorMinusOne) {
    for (int type : {3, 0}) {
        const std::string id = "down-" + std::to_string(type);
        fromDirector(request(id, "", type));
        ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); })) << type;
        KXL::KXLMessage* error = director->to("webclient1").back();
        EXPECT_EQ(kxl_test::idOf(error), id);
        EXPECT_EQ(error->getOrigin(), "servconn");
        EXPECT_EQ(error_of(error), std::make_pair(-1, std::string(kBroken)));
        director->received.clear();
    }
    EXPECT_EQ(connects, 0) << "only a ping connects";
}

TEST_F(ServconnTest, RequestRoutingIsParkedAndRestored) {
    connect();
    fromDirector(packet("id=\"5\" type=\"3\" origin=\"webclient1\" target=\"echo\"",
                        "<src><kxl_worker>12.3</kxl_worker><host>h</host></src>"
                        "<kxcpauth>ticket</kxcpauth><data><note>n</note></data>"));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    const std::string sent = echoFrames().at(0);
    EXPECT_EQ(attribute(sent, "origin"), "agentconn1");
    EXPECT_EQ(attribute(sent, "id"), "5");
    EXPECT_EQ(attribute(sent, "type"), "2") << "bit 0 is cleared";
    MessagePtr seen(parse(sent));
    EXPECT_FALSE(kxl_test::hasElement(seen.get(), "/src"));
    EXPECT_FALSE(kxl_test::hasElement(seen.get(), "/kxcpauth")) << "text-only kxcpauth goes";
    EXPECT_EQ(kxl_test::valueAt(seen.get(), "/cookie/src/target"), "webclient1");
    EXPECT_EQ(kxl_test::valueAt(seen.get(), "/cookie/src/kxl_worker"), "12.3");

    KXL::KXLMessage* reply = director->to("webclient1")[0];
    EXPECT_EQ(kxl_test::idOf(reply), "5");
    EXPECT_EQ(kxl_test::valueAt(reply, "/dst/kxl_worker"), "12.3");
    EXPECT_EQ(kxl_test::valueAt(reply, "/dst/host"), "h");
    EXPECT_FALSE(kxl_test::hasElement(reply, "/dst/target"));
    EXPECT_FALSE(kxl_test::hasElement(reply, "/cookie/src/target"));
    EXPECT_EQ(kxl_test::valueAt(reply, "/data/note"), "n");
    EXPECT_TRUE(op->getRequests().empty());
}

// An answer that does not echo the request's routing (no cookie) cannot be
// routed: the requester gets an error from the request's own copy, once,
// and the request is over; what follows for it is dropped.
TEST_F(ServconnTest, AnswerWithoutEchoedRoutingGivesTheRequesterAnError) {
    LogCapture log;
    script = unanswered_echo;
    connect();
    fromDirector(request("nocookie"));
    ASSERT_TRUE(pump([&] { return echoFrames().size() == 1; }));
    const std::string sent = echoFrames()[0];
    agent().send(packet(
        "id=\"nocookie\" type=\"0\" origin=\"echo\" target=\"" + attribute(sent, "origin") + "\"",
        "<data><note>stray</note></data>"));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    KXL::KXLMessage* error = director->to("webclient1")[0];
    EXPECT_EQ(kxl_test::idOf(error), "nocookie");
    EXPECT_EQ(error_of(error), std::make_pair(-1, std::string("malformed answer from KXAgent")));
    EXPECT_EQ(kxl_test::valueAt(error, "/dst/kxl_worker"), "77.1") << "routing restored";
    EXPECT_TRUE(op->getRequests().empty());
    EXPECT_EQ(op->timerCount(), 0u);
    EXPECT_NE(log.text().find("answer nocookie of the agent lacks the request's routing"),
              std::string::npos)
        << log.text();

    agent().send(answer_to(sent, "<note>proper</note>"));
    loop->runFor(100ms);
    EXPECT_EQ(director->to("webclient1").size(), 1u) << "one answer per request";
    EXPECT_TRUE(op->isConnected());
}

// A message whose root is not "packet" is malformed input: the link ends
// and the pending request gets the broken-link error.
TEST_F(ServconnTest, ForeignRootEndsTheLink) {
    script = unanswered_echo;
    connect();
    fromDirector(request("foreign"));
    ASSERT_TRUE(pump([&] { return echoFrames().size() == 1; }));
    agent().send(
        "<?xml version=\"1.0\"?><reply id=\"foreign\"><data><note>x</note></data>"
        "</reply>");
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    EXPECT_EQ(error_of(director->to("webclient1")[0]), std::make_pair(-1, std::string(kBroken)));
    ASSERT_TRUE(linkEnded(1));
}

// A requester with no routing of its own gets an answer without routing
// leftovers (no emptied cookie, no empty dst).
TEST_F(ServconnTest, AnswerCarriesNoEmptyRouting) {
    connect();
    fromDirector(packet("id=\"bare\" type=\"3\" origin=\"webclient1\" target=\"echo\"",
                        "<data><note>n</note></data>"));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    KXL::KXLMessage* reply = director->to("webclient1")[0];
    EXPECT_EQ(kxl_test::valueAt(reply, "/data/note"), "n");
    EXPECT_FALSE(kxl_test::hasElement(reply, "/cookie"));
    EXPECT_FALSE(kxl_test::hasElement(reply, "/dst"));
}

TEST(ServconnRouting, FormatRequestRouting) {
    const struct {
        const char* inner;
        const char* path;
        const char* expected;
    } cases[] = {
        // A kxcpauth with a child element stays.
        {"<kxcpauth><ticket>t</ticket></kxcpauth><data/>", "/kxcpauth/ticket", "t"},
        // No src: the cookie gets one with the target alone.
        {"<data/>", "/cookie/src/target", "webclient9"},
        // A target among the src children is overwritten in place.
        {"<src><target>old</target><w>1</w></src><data/>", "/cookie/src/target", "webclient9"},
        // A cookie the request carried keeps its children; the new src is last.
        {"<cookie><mine>m</mine></cookie><src><w>2</w></src><data/>", "/cookie/mine", "m"},
    };
    for (const auto& c : cases) {
        MessagePtr m(parse(packet("type=\"3\" origin=\"webclient9\"", c.inner)));
        format_request_routing(*m);
        EXPECT_EQ(kxl_test::valueAt(m.get(), c.path), c.expected) << c.inner;
        EXPECT_FALSE(kxl_test::hasElement(m.get(), "/src")) << c.inner;
        int type = 0;
        m->getType(type);
        EXPECT_EQ(type, 2) << c.inner;

        restore_reply_routing(m.get());
        EXPECT_EQ(m->getTarget(), "webclient9") << c.inner;
        EXPECT_FALSE(kxl_test::hasElement(m.get(), "/dst/target")) << c.inner;
    }
    // A message without parked routing is left as it is.
    MessagePtr plain(parse(packet("target=\"env_status\"", "<dst><x/></dst><data/>")));
    restore_reply_routing(plain.get());
    EXPECT_EQ(plain->getTarget(), "env_status");
    EXPECT_TRUE(kxl_test::hasElement(plain.get(), "/dst/x"));
}

// Two requests with one ID pending at once: the second is posted under a
// new ID; every message of each answer (progress, every chunk) reaches its
// own requester with the ID it came with.
TEST_F(ServconnTest, RenamedRequestGetsEveryChunkBackUnderItsOwnId) {
    // The agent keeps the echo requests unanswered; the test answers them.
    struct Held {
        std::mutex mutex;
        std::vector<std::string> frames;
    };
    auto kept = std::make_shared<Held>();
    script = [kept](const std::string& frame) -> std::vector<std::string> {
        if (attribute(frame, "target") != "echo")
            return standard_answer(frame);
        std::lock_guard<std::mutex> lock(kept->mutex);
        kept->frames.push_back(frame);
        return {};
    };
    connect();
    fromDirector(request("dup"));
    fromDirector(request("dup", "", 3, "webclient2"));
    ASSERT_TRUE(pump([&] {
        std::lock_guard<std::mutex> lock(kept->mutex);
        return kept->frames.size() == 2;
    }));
    const std::vector<std::string> held = kept->frames;
    EXPECT_EQ(attribute(held[0], "id"), "dup");
    const std::string renamed = attribute(held[1], "id");
    EXPECT_EQ(renamed.size(), 32u) << "a generated ID on the agent link";
    EXPECT_EQ(op->getRequests().at(renamed), "dup");

    // The second's answer first: a progress report, then three chunks.
    const int flags[] = {0x10, 0x140, 0x100, 0x180};
    for (int flag : flags)
        agent().send(answer_to(held[1], "<blob><block><id>0</id></block></blob>", flag));
    agent().send(answer_to(held[0], "<note>first</note>"));
    ASSERT_TRUE(pump([&] {
        return director->to("webclient2").size() == 4 && director->to("webclient1").size() == 1;
    }));
    for (KXL::KXLMessage* m : director->to("webclient2")) EXPECT_EQ(kxl_test::idOf(m), "dup");
    int type = 0;
    director->to("webclient2").back()->getType(type);
    EXPECT_EQ(type, 0x180);
    EXPECT_EQ(kxl_test::idOf(director->to("webclient1")[0]), "dup");
    EXPECT_TRUE(op->getRequests().empty()) << "the last chunk ends the request";
}

TEST_F(ServconnTest, RequestWithoutIdIsAnsweredWithoutId) {
    connect();
    fromDirector(request(""));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    EXPECT_EQ(attribute(echoFrames().at(0), "id").size(), 32u);
    EXPECT_EQ(kxl_test::idOf(director->to("webclient1")[0]), "");
}

TEST_F(ServconnTest, AnswerToARequestWithoutReplyFlagIsDropped) {
    script = [](const std::string& frame) -> std::vector<std::string> {
        if (attribute(frame, "target") != "echo")
            return standard_answer(frame);
        return {answer_to(frame, "<a/>", 0x140), answer_to(frame, "<a/>", 0x180)};
    };
    connect();
    const std::size_t before = director->received.size();
    fromDirector(request("silent", "", 1));
    ASSERT_TRUE(pump([&] { return echoFrames().size() == 1; }));
    ASSERT_TRUE(pump([&] { return op->getRequests().empty(); }));
    loop->runFor(50ms);
    EXPECT_EQ(director->received.size(), before) << "no chunk reaches the requester";
}

TEST_F(ServconnTest, TimeLimitAnswers307AndTheTimerGoesWithTheRequest) {
    script = [](const std::string& frame) -> std::vector<std::string> {
        if (attribute(frame, "target") == "echo" && attribute(frame, "timeout") != "1")
            return {};
        return standard_answer(frame);
    };
    connect();
    // Answered in time: the timer is withdrawn with the request.
    fromDirector(request("limit", " timeout=\"1\""));
    ASSERT_TRUE(pump([&] { return director->to("webclient1").size() == 1; }));
    EXPECT_EQ(op->timerCount(), 0u);
    // Unanswered with a limit: 307 after it (recorded), and nothing is left
    // pending.
    LogCapture log;
    fromDirector(request("late", " timeout=\"2\"", 3, "webclient2"));
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(pump([&] { return !director->to("webclient2").empty(); }, 5s));
    EXPECT_GE(Clock::now() - sent, 1500ms);
    KXL::KXLMessage* error = director->to("webclient2")[0];
    EXPECT_EQ(kxl_test::idOf(error), "late");
    EXPECT_EQ(error_of(error), std::make_pair(307, std::string(kTimedOut)));
    EXPECT_TRUE(op->getRequests().empty());
    EXPECT_NE(log.text().find("request late to echo got no answer from the agent in time"),
              std::string::npos)
        << log.text();

    // Without a limit of its own (none, or 0) a request waits as long as
    // the link's limit (1 s here), then gets the same 307.
    useLinkLimit(1);
    for (const char* limit : {"", " timeout=\"0\""}) {
        director->received.clear();
        fromDirector(request("limit", limit));
        ASSERT_TRUE(pump([&] { return op->getRequests().size() == 1; }));
        EXPECT_EQ(op->timerCount(), 1u) << limit;
        const Clock::time_point posted = Clock::now();
        ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }, 4s)) << limit;
        EXPECT_GE(Clock::now() - posted, 800ms) << limit;
        EXPECT_EQ(error_of(director->to("webclient1")[0]),
                  std::make_pair(307, std::string(kTimedOut)));
        EXPECT_TRUE(op->getRequests().empty());
        EXPECT_EQ(op->timerCount(), 0u);
    }

    // A late answer finds nothing pending: it is dropped, not passed on.
    const std::string lateFrame = echoFrames().back();
    const std::size_t before = director->received.size();
    agent().send(answer_to(lateFrame, "<note>late</note>"));
    loop->runFor(100ms);
    EXPECT_EQ(director->received.size(), before);
}

TEST_F(ServconnTest, EventsGoToTheDirector) {
    connect();
    const std::size_t before = director->received.size();
    agent().send(packet("origin=\"kxagent\" target=\"env_status\"", "<data><e>1</e></data>"));
    agent().send(packet("origin=\"kxagent\" target=\"alert\"",
                        "<cookie><src><w>3</w><target>xslt</target></src></cookie><data/>"));
    ASSERT_TRUE(pump([&] { return director->received.size() == before + 2; }));
    EXPECT_EQ(kxl_test::valueAt(director->to("env_status").at(0), "/data/e"), "1");
    KXL::KXLMessage* routed = director->to("xslt").at(0);
    EXPECT_EQ(kxl_test::valueAt(routed, "/dst/w"), "3");
}

// A ping must never take an agent reply that shares its ID (the reply goes
// to its requester, the ping gets its own answer).
TEST_F(ServconnTest, AgentReplyWithThePingsIdIsNotThePingsReply) {
    connect();
    auto replies = ping("shared");
    MessagePtr reply(parse(packet("id=\"shared\" type=\"0\" origin=\"echo\" target=\"agentconn1\"",
                                  "<cookie><src><target>webclient3</target></src></cookie>"
                                  "<data><note>agent</note></data>")));
    op->sendToDirector(reply.get());
    ASSERT_TRUE(pump([&] { return !replies->messages.empty(); }));
    ASSERT_TRUE(pump([&] { return !director->to("webclient3").empty(); }));
    EXPECT_TRUE(kxl_test::hasElement(replies->messages[0].get(), "/data/ok"));
    EXPECT_EQ(replies->messages.size(), 1u);
    EXPECT_EQ(kxl_test::valueAt(director->to("webclient3")[0], "/data/note"), "agent");
    directorPipe->forgetMsg("shared", 0);
}

// --- logs --------------------------------------------------------------------------------------

TEST_F(ServconnTest, DumpsNeverShowSecrets) {
    LogCapture log;
    connect();
    fromDirector(packet("id=\"pw\" type=\"3\" origin=\"webclient1\" target=\"echo\"",
                        "<data><login><password>" + std::string(kPassword) +
                            "</password></login><item><name>LoginPass</name><value>" + kPassword +
                            "</value></item></data>"));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    const std::string text = log.text();
    EXPECT_NE(text.find("qorhb -> agent"), std::string::npos);
    EXPECT_NE(text.find("agent -> qorhb"), std::string::npos);
    EXPECT_NE(text.find("***"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

// The real connector over TCP: the log-on carries the password to the agent,
// and no record of either channel shows it, plain or in Base64.
TEST_F(ServconnTest, RealLinkKeepsThePasswordOutOfTheLogs) {
    LogCapture log;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
    ::listen(listener, 2);
    useConfiguration("<remote><protocol>TCP</protocol><address>127.0.0.1</address><port>" +
                     std::to_string(ntohs(addr.sin_port)) + "</port><user>admin</user><password>" +
                     kPassword + "</password><timeout>" + std::to_string(kLongLinkLimit) +
                     "</timeout></remote>");
    KXCPKXAServConnection::connector() = defaultConnector;
    agents.emplace_back(
        new ScriptedAgent(listener, standard_answer, true,
                          packet("origin=\"kxagent\" target=\"agentconn7\"", "<data/>")));

    EXPECT_TRUE(pingOk("real")) << log.text();
    EXPECT_EQ(op->getAgent()->getID(), "agentconn7");
    fromDirector(request("real-1"));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    const std::vector<std::string> logins = agent().frames(is_login);
    ASSERT_EQ(logins.size(), 1u);
    const std::string encoded = KXL::Base64::encode(std::string(kPassword));
    EXPECT_NE(logins[0].find(encoded), std::string::npos) << "the agent gets the password";
    const std::string text = log.text();
    EXPECT_NE(text.find("qorhb -> agent"), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(encoded), std::string::npos) << text;
}

TEST_F(ServconnTest, ProfileLineForEachForwardedRequest) {
    LogCapture log;
    set_profile_flag_source([] { return true; });
    connect();
    fromDirector(request("prof-1"));
    ASSERT_TRUE(pump([&] { return !director->to("webclient1").empty(); }));
    EXPECT_TRUE(pump([&] {
        return log.text().find("time_profile:kxa:echo:prof-1") != std::string::npos;
    })) << log.text();
    set_profile_flag_source(nullptr);
}

}  // namespace
