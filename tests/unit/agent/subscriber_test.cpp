// Event subscriptions against a scripted peer, through a director, and
// against the stand-in agent.
//
// The scripted peer: the subscriber's link is one
// end of an in-process link, and the test plays the other end (what the
// director and the agent do for a subscription): it answers subscription
// requests (accept, refuse, stay silent, drop the link), sends event
// messages and configuration notices, and ends subscriptions the ways the
// stand-in agent does (an error notice addressed to the name, a dropped
// link, silently). The access hands out the current link, and a new one once
// it is lost, and keeps restart timers for the test to look at and fire;
// the subscriber's clock is the test's. Through a director: an operator of
// the director's process subscribes over its local access. The stand-in
// agent (standins/agent/agent.py, steered through its control socket) takes
// the subscription request itself, as the agent does, and ends
// subscriptions with a notice, a dropped link or silently, or refuses them
// (subscriptions.refuse of the scenario).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXAXML/KXAXML.h"
#include "agent/KXCPMasterStatus.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLInfo.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLSubscriber.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "support/kxl_test_support.h"
#include "support/standin_process.h"
#include "agent/subscriber_support.h"

// Every subscriber the program holds compiles in full.
template class KXL::KXLSubscriber<KXL::KXLEvent>;
template class KXL::KXLSubscriber<KXL::KXLRequestProgressData>;
template class KXL::KXLSubscriber<Master::Status::Event>;
template class KXL::KXLLoggedEventSubscriber<KXL::KXLAlertData>;
template class KXL::KXLLoggedEventSubscriber<KXL::KXLEnvConfigEvent>;
template class KXL::KXLLoggedEventSubscriber<KXL::KXLEnvStatusEvent>;

namespace {

using namespace KXL;
using namespace subscriber_test;

// --- starting and stopping ----------------------------------------------------------------

TEST_F(SubscriberTest, StartSubscribesOnceWithOneRequest) {
    EXPECT_TRUE(subscriber->isStopped());
    EXPECT_EQ(access->sharedConnections, 0) << "nothing happens before start()";
    ASSERT_EQ(subscriber->start(), 0);
    EXPECT_FALSE(subscriber->isStopped());
    EXPECT_TRUE(subscriber->isSubscribed());
    ASSERT_EQ(access->link().requests, std::vector<std::string>{name});
    EXPECT_EQ(subscriber->start(), 0) << "subscribed already";
    EXPECT_EQ(access->requestCount(), 1u) << "no second subscription";
    EXPECT_EQ(access->ownConnections, 0) << "the access's shared connection is used";
}

TEST_F(SubscriberTest, OwnConnectionIsOpenedAndClosed) {
    KXLConnectivityInfo where("NamedPipe", "/tmp/agent.sock", 0);
    ProgressSubscriberSP own(new ProgressSubscriber(kTarget, provider, true, &where));
    EXPECT_EQ(own->getConnectivity().getAddress(), "/tmp/agent.sock");
    ASSERT_EQ(own->start(), 0);
    EXPECT_EQ(access->ownConnections, 1);
    EXPECT_EQ(access->sharedConnections, 0);
    own->stop();
    EXPECT_FALSE(own->isSubscribed());
    EXPECT_EQ(own->refCount(), 1) << "nothing holds the subscriber after stop()";
}

TEST_F(SubscriberTest, StopBeforeStartOnlySetsStopped) {
    subscriber->stop();
    EXPECT_TRUE(subscriber->isStopped());
    EXPECT_FALSE(subscriber->isSubscribed());
    EXPECT_EQ(access->sharedConnections, 0);
    EXPECT_EQ(subscriber->refCount(), 1);
}

TEST_F(SubscriberTest, StopTakesTheSubscriptionOffTheLink) {
    ASSERT_EQ(subscriber->start(), 0);
    EXPECT_GT(subscriber->refCount(), 1) << "the link holds the subscriber while subscribed";
    subscriber->stop();
    EXPECT_TRUE(subscriber->isStopped());
    EXPECT_FALSE(subscriber->isSubscribed());
    EXPECT_EQ(subscriber->refCount(), 1) << "the cycle with the link is broken";
    access->link().sendTo(name, progress_record("after-stop"));
    EXPECT_TRUE(journal.empty()) << "no record reaches the receivers after stop()";
    ASSERT_EQ(subscriber->start(), 0) << "a stopped subscriber can start again";
    EXPECT_EQ(access->link().requests.size(), 2u);
}

TEST_F(SubscriberTest, NoAccessOrNoConnectionFailsTheStart) {
    provider->on = false;
    EXPECT_EQ(subscriber->start(), -1);
    EXPECT_FALSE(subscriber->isSubscribed());
    provider->on = true;
    ASSERT_EQ(subscriber->start(), 0) << "the next start() tries again";
}

// --- refused subscriptions ------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    bool throughLoop;  // the answer comes later (through the loop), not at once
    Answer answer;
    bool brokenLink;
    int startResult;  // what start() answers
};

const RefusalCase kRefusals[] = {
    {"refused at once", false, Answer::Refuse, false, -1},
    {"refused later", true, Answer::Refuse, false, 0},
    {"link dropped on the request", false, Answer::DropLink, false, -1},
    {"link lost before the request", false, Answer::Accept, true, -1},
};

TEST_F(SubscriberTest, RefusedSubscriptionIsNeverTakenForALiveOne) {
    for (const RefusalCase& c : kRefusals) {
        SCOPED_TRACE(c.name);
        journal.clear();
        makeSubscriber(c.throughLoop ? KXLEventLoopSP(new KXLEventLoopPrototype)
                                     : KXLEventLoopSP());
        access->answer = c.answer;
        access->brokenLinks = c.brokenLink;
        EXPECT_EQ(subscriber->start(), c.startResult);
        settle();
        EXPECT_FALSE(subscriber->isSubscribed()) << "nothing stays held";
        EXPECT_TRUE(access->timers.empty()) << "a refusal schedules no restart";
        EXPECT_EQ(subscriber->refCount(), 1) << "neither the link nor a request holds it";
        EXPECT_TRUE(journal.empty()) << "nothing was live, so nothing was lost";

        // A later start() tries again, and succeeds once the peer accepts.
        const std::size_t before = access->requestCount();
        access->answer = Answer::Accept;
        access->brokenLinks = false;
        ASSERT_EQ(subscriber->start(), 0);
        settle();
        EXPECT_EQ(access->requestCount(), before + 1);
        EXPECT_TRUE(subscriber->isSubscribed());
        access->link().sendTo(name, progress_record("live"));
        settle();
        EXPECT_EQ(journal, Journal{"a:live"});
        subscriber->stop();
        settle();
    }
}

TEST_F(SubscriberTest, AnswerToAGivenUpRequestChangesNothing) {
    makeSubscriber(KXLEventLoopSP(new KXLEventLoopPrototype));
    access->answer = Answer::Refuse;
    ASSERT_EQ(subscriber->start(), 0);
    subscriber->stop();
    settle();  // the refusal arrives for a request that was forgotten
    EXPECT_TRUE(subscriber->isStopped());
    EXPECT_EQ(subscriber->refCount(), 1);
}

// --- events ---------------------------------------------------------------------------------

TEST_F(SubscriberTest, RecordsReachTheReceiversInPriorityOrder) {
    subscriber->subscribe(receiver("first"), -100);
    subscriber->subscribe(receiver("b"), 0);
    ASSERT_EQ(subscriber->start(), 0);
    access->link().sendTo(name, progress_record("p1") + "<other><id>no record</id></other>" +
                                    progress_record("") + progress_record("p3"));
    EXPECT_EQ(journal, (Journal{"first:p1", "a:p1", "b:p1", "first:p3", "a:p3", "b:p3"}))
        << "the unreadable record is skipped, the rest go in document order";
    access->link().sendTo(name, "");
    access->link().sendTo("other_events", progress_record("elsewhere"));
    EXPECT_EQ(journal.size(), 6u) << "no records, or another name: nothing dispatched";
}

TEST_F(SubscriberTest, ConfigurationNoticeIsReadAndDispatched) {
    typedef KXLSubscriber<Master::Status::Event> NoticeSubscriber;
    boost::intrusive_ptr<NoticeSubscriber> notices(
        new NoticeSubscriber(kTarget, provider, false, nullptr));
    std::vector<std::string> seen;
    struct Receiver : KXLReceiver<Master::Status::Event> {
        explicit Receiver(std::vector<std::string>& seen) : seen(seen) {}
        void handleEvent(const Master::Status::Event& event) override {
            KXLEID master;
            if (!event.configuration)
                seen.push_back("none");
            else if (event.configuration->getMaster(master) == 0)
                seen.push_back(master.toString());
            else
                seen.push_back("unreadable");
        }
        std::vector<std::string>& seen;
    };
    notices->subscribe(new Receiver(seen), 0);
    ASSERT_EQ(notices->start(), 0);
    ASSERT_EQ(access->link().requests, std::vector<std::string>{"agent_configuration"});

    const std::string master = "0a0b0c0d-0000-4000-8000-00000000000f";
    access->link().sendTo("agent_configuration",
                          "<configuration><is_master>1</is_master><master><eid>" + master +
                              "</eid></master></configuration>");
    access->link().sendTo("agent_configuration", "");
    EXPECT_EQ(seen, (std::vector<std::string>{master, "none"}))
        << "one event a notice; the link-down notice carries no configuration";
    notices->stop();
}

TEST_F(SubscriberTest, LoggedSubscriberDeliversGenericThenTypedRecords) {
    typedef KXLLoggedEventSubscriber<KXLEnvStatusEvent> StatusSubscriber;
    boost::intrusive_ptr<StatusSubscriber> status(
        new StatusSubscriber(kTarget, provider, false, nullptr));
    status->setClock([this] { return now; });
    status->subscribe(boost::intrusive_ptr<KXLReceiver<KXLEvent>>(new JournalReceiver<KXLEvent>(
                          journal, "generic", [](const KXLEvent& e) { return e.getCategory(); })),
                      0);
    status->subscribe(
        boost::intrusive_ptr<KXLReceiver<KXLEnvStatusEvent>>(new JournalReceiver<KXLEnvStatusEvent>(
            journal, "status",
            [](const KXLEnvStatusEvent& e) { return std::to_string(e.status.getState()); })),
        0);
    ASSERT_EQ(status->start(), 0);
    ASSERT_EQ(access->link().requests, std::vector<std::string>{"env_status_events"});

    const std::string eid = "11111111-1111-1111-2222-222222222222";
    access->link().sendTo(
        "env_status_events",
        "<event xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:k='urn:qorhb:kxl' "
        "xsi:type='k:event'><source>agent</source><category>env_status</category>"
        "<event_data xsi:type='k:env_status_event'><eid>" +
            eid +
            "</eid><status><state>6</state><transition>0</transition></status>"
            "</event_data></event>"
            "<event><category>backup</category></event>");
    EXPECT_EQ(journal, (Journal{"generic:env_status", "status:6", "generic:backup"}));

    journal.clear();
    access->link().drop();
    EXPECT_EQ(journal, (Journal{"generic:loss", "status:loss"})) << "generic receivers first";
    EXPECT_TRUE(status->isSubscribed()) << "restarted at once on a new link";
    status->stop();
}

// --- breaking and restarting ------------------------------------------------------------------

// The ways a subscription ends, as the stand-in agent's control socket
// offers them.
struct EndCase {
    const char* how;
    bool lost;          // the receivers hear of a loss
    std::size_t links;  // links used afterwards
    std::size_t requests;
};

const EndCase kEnds[] = {
    {"notice", true, 1, 2},  // resubscribed on the same link
    {"drop", true, 2, 2},    // resubscribed on a new link
    {"silent", false, 1, 1},
};

TEST_F(SubscriberTest, EndedSubscriptionIsReportedAndRenewed) {
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.how);
        journal.clear();
        makeSubscriber(KXLEventLoopSP());
        ASSERT_EQ(subscriber->start(), 0);
        const std::string how = c.how;
        if (how == "notice")
            access->link().endSubscription(name);
        else if (how == "drop")
            access->link().drop();
        EXPECT_EQ(journal, c.lost ? Journal{"a:loss"} : Journal{});
        EXPECT_EQ(access->linkCount(), c.links);
        EXPECT_EQ(access->requestCount(), c.requests);
        EXPECT_TRUE(access->timers.empty()) << "the first failure restarts at once";
        EXPECT_TRUE(subscriber->isSubscribed());
        EXPECT_EQ(subscriber->getLastFailure(), c.lost ? now : 0);
        access->link().sendTo(name, progress_record("again"));
        EXPECT_EQ(journal.back(), "a:again") << "records flow again";
        subscriber->stop();
    }
}

TEST_F(SubscriberTest, NoticeEndsOnlyItsOwnSubscription) {
    ASSERT_EQ(subscriber->start(), 0);
    access->link().endSubscription("other_events");
    EXPECT_TRUE(journal.empty());
    access->link().endSubscription(name, 403, "no longer allowed");
    EXPECT_EQ(journal, Journal{"a:loss"}) << "any error addressed to the name ends it";
    EXPECT_EQ(access->link().requests.size(), 2u);
}

TEST_F(SubscriberTest, RestartDelayGrowsWithTheRateOfFailures) {
    ASSERT_EQ(subscriber->start(), 0);
    breakLink();  // the first failure: at once
    ASSERT_TRUE(access->timers.empty());
    ASSERT_TRUE(subscriber->isSubscribed());

    struct Step {
        long gap;  // seconds since the previous failure
        unsigned int delay;
    };
    const Step steps[] = {
        {1, 2},    {10, 20}, {15, 30},
        {100, 30}, {0, 1},  // two failures in one second: one second, never at once
        {-5, 1},            // a clock that went back
        {3, 6},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.gap);
        now += step.gap;
        const std::size_t links = access->linkCount();
        breakLink();
        EXPECT_FALSE(subscriber->isSubscribed()) << "waiting for the timer";
        ASSERT_EQ(access->timers.size(), 1u);
        EXPECT_EQ(access->timers[0]->getInterval(), step.delay);
        EXPECT_EQ(access->linkCount(), links) << "no new link before the timer";
        EXPECT_EQ(access->fireTimers(), 1u);
        EXPECT_EQ(access->linkCount(), links + 1);
        EXPECT_TRUE(subscriber->isSubscribed());
        EXPECT_EQ(access->link().requests.size(), 1u);
    }

    // An event message clears the record: the next failure restarts at once.
    access->link().sendTo(name, progress_record("ok"));
    EXPECT_EQ(subscriber->getLastFailure(), 0);
    breakLink();
    EXPECT_TRUE(access->timers.empty());
    EXPECT_TRUE(subscriber->isSubscribed());
}

TEST_F(SubscriberTest, ErrorNoticeIsNoEventMessage) {
    ASSERT_EQ(subscriber->start(), 0);
    access->link().endSubscription(name);  // first failure: at once
    now += 4;
    access->link().endSubscription(name);
    ASSERT_EQ(access->timers.size(), 1u) << "the notice did not clear the record of failures";
    EXPECT_EQ(access->timers[0]->getInterval(), 8u);
}

TEST_F(SubscriberTest, TimerAfterStopDoesNothing) {
    ASSERT_EQ(subscriber->start(), 0);
    breakLink();
    breakLink();
    ASSERT_EQ(access->timers.size(), 1u);
    subscriber->stop();
    const std::size_t requests = access->requestCount();
    EXPECT_EQ(subscriber->refCount(), 2) << "the pending timer holds the subscriber";
    access->fireTimers();
    EXPECT_EQ(access->requestCount(), requests);
    EXPECT_FALSE(subscriber->isSubscribed());
    EXPECT_EQ(subscriber->refCount(), 1) << "a fired timer lets go";
}

TEST_F(SubscriberTest, FailureWithoutAccessSchedulesNothing) {
    ASSERT_EQ(subscriber->start(), 0);
    provider->on = false;
    breakLink();
    EXPECT_EQ(journal, Journal{"a:loss"});
    EXPECT_EQ(subscriber->getLastFailure(), now);
    EXPECT_FALSE(subscriber->isSubscribed()) << "the immediate restart found no access";
    EXPECT_TRUE(access->timers.empty());
    EXPECT_EQ(subscriber->refCount(), 1);

    provider->on = true;
    ASSERT_EQ(subscriber->start(), 0) << "start() brings a dead subscriber back";
    EXPECT_TRUE(subscriber->isSubscribed());
}

TEST_F(SubscriberTest, BackOffWorksThroughTheLoop) {
    makeSubscriber(KXLEventLoopSP(new KXLEventLoopPrototype));
    ASSERT_EQ(subscriber->start(), 0);
    settle();
    access->link().sendTo(name, progress_record("p"));
    settle();
    breakLink();
    settle();
    EXPECT_EQ(journal, (Journal{"a:p", "a:loss"}));
    EXPECT_TRUE(subscriber->isSubscribed());
    access->link().endSubscription(name);
    settle();
    ASSERT_EQ(access->timers.size(), 1u);
    EXPECT_EQ(access->timers[0]->getInterval(), 1u);
    access->fireTimers();
    settle();
    EXPECT_TRUE(subscriber->isSubscribed());
    subscriber->stop();
    settle();
    EXPECT_EQ(subscriber->refCount(), 1);
}

// --- through a director -------------------------------------------------------------------------

// A director that takes subscription requests of its own process's
// operators the way docs/bus.md ("Event subscriptions") lays down: the
// operator's accesser joins the subscriber map under the name, and the
// request is answered; names on the refused list get error 403 instead.
class SubscribingDirector : public KXLDirectorPrototype {
public:
    explicit SubscribingDirector(const KXLEventLoopSP& loop)
        : KXLDirectorPrototype("kxltest_director", loop, nullptr) {}

    void systemMessage(KXLMessage* message, KXLAccesserSP from) override {
        MessagePtr owned(message);
        KXL::KXLIteratorPtr it(message->newIterator());
        std::string name;
        if (!it || it->getValue(name, "/data/system/subscribe/name") != 0) {
            KXLDirectorPrototype::systemMessage(owned.release(), from);
            return;
        }
        const bool refused = name == refuse;
        if (!refused)
            addSubscriber(name, from);
        KXLMessage* reply = message->genReply(getID());
        KXL::KXLIteratorPtr at(reply->newIterator());
        at->seek(1307);
        if (refused)
            addErrorText(at.get(), 403, "subscription refused: " + name);
        else
            addOk(at.get());
        at.reset();
        route(reply, KXLAccesserSP());
    }

    std::string refuse;
};

// An operator of the director's process that subscribes through its local
// access.
class WatchingOperator : public KXLOperatorAsyncPrototype {};

class ClientAccesser : public KXLAccesserPrototype {
public:
    bool send(KXLMessage* m, int) override {
        ifDestroy(m);
        return true;
    }
    const std::string& getID() const override { return m_name; }

private:
    std::string m_name = "kxltest_agent";
};

class DirectorPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        factory = new KXLOperatorFactory<WatchingOperator, const char*, 1, 1, 1, true>(
            "kxltest_watcher", "", 500);
        director = new SubscribingDirector(loop);
        std::vector<std::string> names = {"kxltest_watcher"};
        director->addOperators(&names);
        director->runOperators();
        auto* op = dynamic_cast<WatchingOperator*>(
            director->findAccesser("kxltest_watcher")->getOperator().get());
        ASSERT_NE(op, nullptr);
        subscriber = new ProgressSubscriber(kTarget, op->getLocalAccess(), false, nullptr);
        subscriber->subscribe(
            new JournalReceiver<KXLRequestProgressData>(journal, "w", progress_of), 0);
        agent = new ClientAccesser;
    }

    void TearDown() override {
        subscriber->stop();
        director->stopOperators();
        loop->poll();
        director.reset();
        factory->unregister();
    }

    bool until(const std::function<bool()>& done) { return kxl_test::runUntil(*loop, done); }

    // The subscription request has reached the director, which took the
    // operator as a subscriber (its answer is on the way).
    bool subscribedAtTheDirector() {
        return until([this] {
            return director->getSubscriberMap().count(KXLRequestProgressData::subscriptionName) ==
                   1;
        });
    }

    // An event message from the agent's side of the director; true once its
    // record has reached the receiver. Whatever the director sent the
    // operator before (an answer) has then been taken too: the operator's
    // link delivers in order.
    bool publish(const std::string& id) {
        MessagePtr event = parsed("<packet version=\"4.5.0\" origin=\"kxagent\" target=\"" +
                                  KXLRequestProgressData::subscriptionName + "\"><data>" +
                                  progress_record(id) + "</data></packet>");
        director->handleIncoming(event.release(), agent);
        const std::string entry = "w:" + id;
        return until(
            [&] { return std::find(journal.begin(), journal.end(), entry) != journal.end(); });
    }

    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    boost::intrusive_ptr<KXLOpFactory> factory;
    boost::intrusive_ptr<SubscribingDirector> director;
    ProgressSubscriberSP subscriber;
    KXLAccesserSP agent;
    Journal journal;
};

TEST_F(DirectorPathTest, EventsReachTheOperatorsSubscriber) {
    ASSERT_EQ(subscriber->start(), 0);
    ASSERT_TRUE(subscribedAtTheDirector());
    ASSERT_TRUE(publish("p1")) << "journal: " << ::testing::PrintToString(journal);
    EXPECT_EQ(journal, Journal{"w:p1"});
    EXPECT_TRUE(subscriber->isSubscribed()) << "the director's answer kept it";
}

TEST_F(DirectorPathTest, RefusalAtTheDirectorDropsTheSubscription) {
    director->refuse = KXLRequestProgressData::subscriptionName;
    ASSERT_EQ(subscriber->start(), 0) << "the answer comes through the loop";
    EXPECT_TRUE(subscriber->isSubscribed()) << "held until the answer comes";
    ASSERT_TRUE(until([this] { return !subscriber->isSubscribed(); }))
        << "the refusal was not taken";
    loop->poll();  // whatever the refusal left queued
    EXPECT_EQ(subscriber->refCount(), 1);
    EXPECT_EQ(director->getSubscriberMap().count(KXLRequestProgressData::subscriptionName), 0u);
    director->refuse.clear();
    ASSERT_EQ(subscriber->start(), 0);
    ASSERT_TRUE(subscribedAtTheDirector());
    ASSERT_TRUE(publish("p2")) << "journal: " << ::testing::PrintToString(journal);
    EXPECT_EQ(journal, Journal{"w:p2"});
    EXPECT_TRUE(subscriber->isSubscribed());
}

TEST_F(DirectorPathTest, EndOfTheOperatorsLinkIsALoss) {
    ASSERT_EQ(subscriber->start(), 0);
    ASSERT_TRUE(subscribedAtTheDirector());
    ASSERT_TRUE(publish("p3")) << "journal: " << ::testing::PrintToString(journal);
    director->stopOperators();
    ASSERT_TRUE(until([this] { return journal.size() >= 2; }))
        << "journal: " << ::testing::PrintToString(journal);
    loop->poll();  // the restart the loss leads to, and what it queued
    EXPECT_EQ(journal, (Journal{"w:p3", "w:loss"}));
    EXPECT_FALSE(subscriber->isSubscribed()) << "no link to restart on";
}

// --- against the stand-in agent ---------------------------------------------------------------

// The stand-in agent with what the subscription tests ask of it.
class StandInAgent : public standin::StandInAgent {
public:
    // How many links hold a subscription of the name now.
    int subscribedLinks(const std::string& name) const {
        const std::string state = control("{\"cmd\": \"state\"}");
        int n = 0;
        for (std::size_t at = state.find("\"" + name + "\""); at != std::string::npos;
             at = state.find("\"" + name + "\"", at + 1))
            ++n;
        return n;
    }

    // Sends a progress record with that ID to the subscribers of the name.
    std::string publish(const std::string& name, const std::string& id) const {
        return control("{\"cmd\": \"event\", \"name\": \"" + name +
                       "\", \"records\": [{\"progress\": {\"id\": \"" + id +
                       "\", \"progress\": 50, \"status\": 1}}]}");
    }
};

// Connections over a local-socket link to the stand-in (a new link once the
// last one has closed); timers are kept.
class AgentLinkAccess : public KXLAccessPrototype {
public:
    AgentLinkAccess(const KXLEventLoopSP& loop, std::string path)
        : m_loop(loop), m_path(std::move(path)) {}

    KXLAsyncConnectionSP getAsyncConnection() override {
        if (!m_pipe || m_pipe->isClosed()) {
            boost::intrusive_ptr<KXLNamedPipePrototype> pipe(new KXLNamedPipePrototype);
            if (pipe->connect(KXLConnectivityInfo("NamedPipe", m_path, 0)) != 0 ||
                pipe->initialize(m_loop) != 0)
                return KXLAsyncConnectionSP();
            m_pipe = pipe;
            ++links;
        }
        return KXLAsyncConnectionSP(new KXLAsyncConnectionPrototype(KXLPipeSP(m_pipe.get())));
    }
    int addTimeoutHandler(const KXLTimeoutHandlerSP& handler) override {
        timers.push_back(handler);
        return 0;
    }
    void close() {
        if (m_pipe)
            m_pipe->disconnect();
    }

    int links = 0;
    std::vector<KXLTimeoutHandlerSP> timers;

private:
    KXLEventLoopSP m_loop;
    std::string m_path;
    boost::intrusive_ptr<KXLNamedPipePrototype> m_pipe;
};

class StandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!StandInAgent::available())
            GTEST_SKIP() << "the stand-in agent or /usr/bin/python3 is missing";
    }

    void TearDown() override {
        if (subscriber)
            subscriber->stop();
        if (access)
            access->close();
        if (loop)
            loop->poll();
    }

    void startAgent(const std::string& scenario) { ASSERT_TRUE(agent.start(scenario)); }

    void makeSubscriber() {
        if (subscriber)
            subscriber->stop();
        if (access)
            access->close();
        access = new AgentLinkAccess(loop, agent.socketPath());
        subscriber = new ProgressSubscriber(kTarget, access, false, nullptr);
        subscriber->setClock([this] { return now; });
        subscriber->subscribe(
            new JournalReceiver<KXLRequestProgressData>(journal, "p", progress_of), 0);
    }

    // The agent ends the subscription with its notice.
    void endByNotice() {
        const std::string ended = agent.control("{\"cmd\": \"subscription.end\", \"name\": \"" +
                                                name + "\", \"how\": \"notice\"}");
        ASSERT_TRUE(StandInAgent::succeeded(ended)) << ended;
    }

    bool until(const std::function<bool()>& done) { return kxl_test::runUntil(*loop, done); }
    // The first link named in the answer to subscription.end.
    static std::string firstEnded(const std::string& answer) {
        const std::string key = "\"ended\": [\"";
        const std::size_t at = answer.find(key);
        if (at == std::string::npos)
            return std::string();
        const std::size_t from = at + key.size();
        const std::size_t to = answer.find('"', from);
        return to == std::string::npos ? std::string() : answer.substr(from, to - from);
    }
    bool journalHas(const std::string& entry) const {
        return std::find(journal.begin(), journal.end(), entry) != journal.end();
    }

    const std::string name = KXLRequestProgressData::subscriptionName;
    time_t now = 1000;
    StandInAgent agent;
    KXLEventLoopSP loop{new KXLEventLoopPrototype};
    boost::intrusive_ptr<AgentLinkAccess> access;
    ProgressSubscriberSP subscriber;
    Journal journal;
};

TEST_F(StandInTest, AgentEndsSubscriptionsInEachWay) {
    startAgent("{}");
    for (const EndCase& c : kEnds) {
        SCOPED_TRACE(c.how);
        const std::string how = c.how;
        journal.clear();
        makeSubscriber();
        ASSERT_EQ(subscriber->start(), 0);
        ASSERT_TRUE(until([&] { return agent.subscribedLinks(name) == 1; }));
        agent.publish(name, "before-" + how);
        ASSERT_TRUE(until([&] { return journalHas("p:before-" + how); }));

        const std::string ended = agent.control("{\"cmd\": \"subscription.end\", \"name\": \"" +
                                                name + "\", \"how\": \"" + how + "\"}");
        ASSERT_NE(ended.find("\"ok\": true"), std::string::npos) << ended;
        if (!c.lost) {
            // Nothing tells the subscriber: an event the agent sends on the
            // same link afterwards arrives with nothing before it.
            const std::string link = firstEnded(ended);
            ASSERT_FALSE(link.empty()) << ended;
            const std::string sent = agent.control(
                "{\"cmd\": \"event\", \"name\": \"" + name + "\", \"connection\": \"" + link +
                "\", \"records\": [{\"progress\": {\"id\": \"after-silent\", \"progress\": 50, "
                "\"status\": 1}}]}");
            ASSERT_NE(sent.find("\"sent\": 1"), std::string::npos) << sent;
            ASSERT_TRUE(until([&] { return journalHas("p:after-silent"); }))
                << "journal: " << ::testing::PrintToString(journal);
            EXPECT_FALSE(journalHas("p:loss")) << ::testing::PrintToString(journal);
            EXPECT_TRUE(subscriber->isSubscribed());
            EXPECT_NE(agent.publish(name, "unheard").find("\"sent\": 0"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(until([&] { return journalHas("p:loss"); }));
        ASSERT_TRUE(until([&] { return agent.subscribedLinks(name) == 1; }))
            << "subscribed again at once";
        EXPECT_EQ(access->links, static_cast<int>(c.links));
        EXPECT_TRUE(access->timers.empty());
        agent.publish(name, "after-" + how);
        ASSERT_TRUE(until([&] { return journalHas("p:after-" + how); }));
    }
}

TEST_F(StandInTest, RefusalByTheAgentLeavesNothingHeld) {
    startAgent("{\"subscriptions\": {\"refuse\": [\"" + name + "\"]}}");
    makeSubscriber();
    ASSERT_EQ(subscriber->start(), 0) << "the answer comes later";
    ASSERT_TRUE(until([&] { return !subscriber->isSubscribed(); }));
    EXPECT_EQ(agent.subscribedLinks(name), 0);
    EXPECT_EQ(subscriber->refCount(), 1);
    EXPECT_TRUE(access->timers.empty()) << "a refusal is not retried by itself";

    agent.control(
        "{\"cmd\": \"scenario\", \"key\": \"subscriptions\", \"value\": {\"refuse\": []}}");
    ASSERT_EQ(subscriber->start(), 0);
    ASSERT_TRUE(until([&] { return agent.subscribedLinks(name) == 1; }));
    agent.publish(name, "granted");
    ASSERT_TRUE(until([&] { return journalHas("p:granted"); }));
    EXPECT_EQ(access->links, 1) << "the link stayed: only the subscription was refused";
}

TEST_F(StandInTest, RestartWaitsLongerTheFasterSubscriptionsEnd) {
    startAgent("{}");
    makeSubscriber();
    ASSERT_EQ(subscriber->start(), 0);
    ASSERT_TRUE(until([&] { return agent.subscribedLinks(name) == 1; }));
    endByNotice();  // the first end: subscribed again at once
    ASSERT_TRUE(until([&] { return journalHas("p:loss") && agent.subscribedLinks(name) == 1; }));
    ASSERT_TRUE(access->timers.empty());

    struct Step {
        long gap;  // seconds since the last end
        unsigned int delay;
    };
    const Step steps[] = {{10, 20}, {3, 6}, {100, 30}, {0, 1}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.gap);
        now += step.gap;
        journal.clear();
        endByNotice();
        ASSERT_TRUE(until([&] { return journalHas("p:loss"); }));
        ASSERT_EQ(access->timers.size(), 1u) << "the restart waits for its timer";
        EXPECT_EQ(access->timers[0]->getInterval(), step.delay);
        EXPECT_EQ(agent.subscribedLinks(name), 0);

        std::vector<KXLTimeoutHandlerSP> due;
        due.swap(access->timers);
        due[0]->timeoutEvent(now, 0);
        ASSERT_TRUE(until([&] { return agent.subscribedLinks(name) == 1; }));
    }
    EXPECT_EQ(access->links, 1) << "a notice ends the subscription, not the link";

    // An event clears the record of ends: the next end restarts at once.
    agent.publish(name, "flowing");
    ASSERT_TRUE(until([&] { return journalHas("p:flowing"); }));
    EXPECT_EQ(subscriber->getLastFailure(), 0);
    now += 1;
    endByNotice();
    ASSERT_TRUE(until([&] { return journalHas("p:loss") && agent.subscribedLinks(name) == 1; }));
    EXPECT_TRUE(access->timers.empty());
}

TEST_F(StandInTest, AgentEventsReachTheReceiversInPriorityOrder) {
    startAgent("{}");
    makeSubscriber();  // receiver "p" at priority 0
    subscriber->subscribe(new JournalReceiver<KXLRequestProgressData>(journal, "late", progress_of),
                          10);
    subscriber->subscribe(
        new JournalReceiver<KXLRequestProgressData>(journal, "early", progress_of), -10);
    ASSERT_EQ(subscriber->start(), 0);
    ASSERT_TRUE(until([&] { return agent.subscribedLinks(name) == 1; }));
    const std::string sent = agent.control(
        "{\"cmd\": \"event\", \"name\": \"" + name +
        "\", \"records\": [{\"progress\": {\"id\": \"r1\", \"progress\": 10, \"status\": 1}}, "
        "{\"progress\": {\"id\": \"r2\", \"progress\": 20, \"status\": 1}}]}");
    ASSERT_NE(sent.find("\"sent\": 1"), std::string::npos) << sent;
    ASSERT_TRUE(until([&] { return journal.size() >= 6; }));
    EXPECT_EQ(journal, (Journal{"early:r1", "p:r1", "late:r1", "early:r2", "p:r2", "late:r2"}))
        << "every receiver in priority order, record after record";
}

TEST_F(StandInTest, ConfigurationNoticeIsReadAndDispatched) {
    const std::string master = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6";
    startAgent("{\"environments\": [{\"eid\": \"" + master +
               "\", \"name\": \"hw-master\", \"type\": \"node\", \"master\": true, "
               "\"address\": \"10.0.0.1\"}]}");
    access = new AgentLinkAccess(loop, agent.socketPath());
    typedef KXLSubscriber<Master::Status::Event> NoticeSubscriber;
    boost::intrusive_ptr<NoticeSubscriber> notices(
        new NoticeSubscriber(kTarget, access, false, nullptr));
    struct Receiver : KXLReceiver<Master::Status::Event> {
        explicit Receiver(Journal& seen) : seen(seen) {}
        void handleEvent(const Master::Status::Event& event) override {
            KXLEID found;
            if (!event.configuration)
                seen.push_back("none");
            else if (event.configuration->getMaster(found) != 0)
                seen.push_back("unreadable");
            else
                seen.push_back(std::string(event.configuration->isMaster() ? "master " : "node ") +
                               found.toString());
        }
        void handleEventLoss(const KXLEID&) override { seen.push_back("loss"); }
        Journal& seen;
    };
    notices->subscribe(new Receiver(journal), 0);
    ASSERT_EQ(notices->start(), 0);
    ASSERT_TRUE(until([&] { return agent.subscribedLinks("agent_configuration") == 1; }));

    std::string sent = agent.control("{\"cmd\": \"configuration.notify\"}");
    ASSERT_NE(sent.find("\"sent\": 1"), std::string::npos) << sent;
    ASSERT_TRUE(until([&] { return journal.size() == 1; }));
    sent = agent.control("{\"cmd\": \"configuration.notify\", \"empty\": true}");
    ASSERT_NE(sent.find("\"sent\": 1"), std::string::npos) << sent;
    ASSERT_TRUE(until([&] { return journal.size() == 2; }));
    EXPECT_EQ(journal, (Journal{"master " + master, "none"}))
        << "the agent's configuration, then the notice of a link without one";
    notices->stop();
}

// --- delay, request and error on their own -------------------------------------------------------

TEST(KXLSubscriberParts, RestartDelayBounds) {
    EXPECT_EQ(subscriberRestartDelay(1000, 1000), 1);
    EXPECT_EQ(subscriberRestartDelay(1001, 1000), 2);
    EXPECT_EQ(subscriberRestartDelay(1014, 1000), 28);
    EXPECT_EQ(subscriberRestartDelay(1015, 1000), 30);
    EXPECT_EQ(subscriberRestartDelay(2147483647, -2147483647 - 1), 30) << "no overflow";
    EXPECT_EQ(subscriberRestartDelay(900, 1000), 1);
}

TEST(KXLSubscriberParts, SubscriptionRequestLayout) {
    MessagePtr request(newSubscriptionRequest("alerts"));
    ASSERT_TRUE(request);
    KXL::KXLIteratorPtr it(request->newIterator());
    std::string name;
    ASSERT_EQ(it->getValue(name, "/data/system/subscribe/name"), 0);
    EXPECT_EQ(name, "alerts");
    EXPECT_TRUE(request->getTarget().empty());
    int type = 0;
    ASSERT_EQ(request->getType(type), 0);
    EXPECT_EQ(type, 2);
}

TEST(KXLSubscriberParts, ReadsTheErrorOfAMessage) {
    KXLRequestErrorData error;
    EXPECT_TRUE(readMessageError(
        *parsed("<packet><data><error><code>410</code><text>gone</text></error></data></packet>"),
        error));
    EXPECT_EQ(error.code, 410);
    EXPECT_EQ(error.text, "gone");
    EXPECT_TRUE(readMessageError(*parsed("<packet><data><error/></data></packet>"), error));
    EXPECT_EQ(error.code, 0) << "an error without a code";
    EXPECT_FALSE(readMessageError(*parsed("<packet><data><ok/></data></packet>"), error));
    EXPECT_FALSE(readMessageError(*parsed("<packet><error/></packet>"), error));
}

}  // namespace
