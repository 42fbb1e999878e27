// The environment-cache maintainer without the agent: vocabulary records
// dropped by node status, the configuration receiver's replication pairs,
// the withdrawal, and the environment replicator's passes with events
// arriving while the list is on its way (and the cap on passes), the retry
// after a request that cannot go out, and a withdrawal before the timer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KXAXML/KXAXML.h"
#include "watcher/KXCPEnvCacheMaintainer.h"
#include "KXLCache/KXLSharedCache.h"
#include "agent/Vocabulary.h"
#include "support/test_support.h"

namespace {

using KXL::KXLEID;

// The non-fatal EXPECT_EQ is used because gtest allows the fatal ASSERT macros only in functions
// that return void. The message is local and gone when the function ends, so the configuration
// returned has to stand on its own.
KXL::KXLConfiguration configuration(const char* node = "00000000-0000-0000-0000-000000000001") {
    KXAXML message;
    EXPECT_EQ(
        message.fromText(std::string("<configuration><eid>") + node + "</eid></configuration>"), 0);
    KXL::KXLIteratorPtr it(message.newIterator());
    return KXL::KXLConfiguration(*it);
}

// The type doubles as a marker: the tests store "old-a" and offer "new-a" under the same ID, then
// read the type back to learn which copy the cache holds. The parent is always (0, 1), the node
// used throughout these tests.
boost::shared_ptr<KXL::KXLEnv> env(long long id, const char* type, int state = 6) {
    boost::shared_ptr<KXL::KXLEnv> e(new KXL::KXLEnv(KXLEID(0, id), KXL::KXLEnvConfig()));
    e->setParentEID(KXLEID(0, 1));
    e->setType(KXL::KXLEnvType(type));
    e->setStatus(KXL::KXLEnvStatus(state, 0));
    return e;
}

// A parent of 0 gives a default KXLEID instead of (0, 0), which is how the events about the node
// itself are built: status(1, 3, 0) is node 1 in state 3 with no parent. The last status argument
// stays at state 6 whatever the new state is.
KXL::KXLEnvStatusEvent status(long long id, int state, long long parent = 1) {
    return KXL::KXLEnvStatusEvent(KXLEID(0, id), parent != 0 ? KXLEID(0, parent) : KXLEID(),
                                  KXL::KXLEnvStatus(state, 0), KXL::KXLEnvStatus(6, 0));
}

// Counts what passes the chain after the head.
class Counter : public envcache::EventHandler {
public:
    void handleAlert(const KXL::KXLAlertData&) override { ++events; }
    void handleConfig(const KXL::KXLEnvConfigEvent&) override { ++events; }
    void handleStatus(const KXL::KXLEnvStatusEvent& e) override {
        ++events;
        // State 0 is the one the node table below labels unknown; withdrawal is expected to send
        // it for each environment.
        unknown += e.status.getState() == 0 ? 1 : 0;
    }
    int events = 0;
    int unknown = 0;
};

class EnvCacheTest : public ::testing::Test {
protected:
    // The Updater is given the result of envCache(), so it has to be made after initEnvCache. Both
    // cache files live in the test's own directory, and gtest builds a new fixture for each test,
    // so no test sees another's entries. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(KXL::initEnvCache(dir.path() + "/env.cache", true), 0);
        ASSERT_EQ(KXL::initVocCache(dir.path() + "/voc.cache", true), 0);
        head = new envcache::Updater(KXL::envCache());
    }
    // This runs before the fixture's members are destroyed, so head still exists while the caches
    // are being shut down.
    void TearDown() override {
        KXL::finiEnvCache();
        KXL::finiVocCache();
    }
    // The list is fetched anew on each call, so the answer shows the cache as it is now. "(none)"
    // covers both a cache without a list and a list without this ID, and stays distinct from "",
    // which means the environment is there but has no type.
    std::string typeOf(long long id) {
        auto list = KXL::envCache()->getEnvList();
        auto e = list ? list->getEnv(KXLEID(0, id)) : nullptr;
        return e ? e->getType().c_str() : "(none)";
    }
    // The record goes in through KXCPVocabularyCache rather than straight into the shared cache,
    // so it is stored under the key the real code uses. An ASSERT that fails here leaves only this
    // helper; the calling test goes on.
    void storeRecord(const KXLEID& eid) {
        KXAXML message;
        ASSERT_EQ(
            message.fromText("<vocabulary><name>basic</name><version>1</version></vocabulary>"), 0);
        KXCPVocabularySet set;
        set.vocabularies.push_back(new KXL::KXLVocPrototype(&message));
        KXCPVocabularyCache cache(nullptr, KXL::vocCache());
        ASSERT_EQ(cache.fillEnvVocabulary(eid, set), 0);
    }
    // Only presence counts and the text found is thrown away. The key joins the ID's text with a
    // fixed version string, so a record stored under another version would count as missing.
    bool hasRecord(const KXLEID& eid) {
        std::string text;
        return KXL::vocCache()->find(KXL::KXLVocID(eid.toString().c_str(), "4.0.0-1"), text);
    }

    test_support::TempDir dir{"envcache-test"};
    boost::intrusive_ptr<envcache::Updater> head;
};

TEST_F(EnvCacheTest, NodeStatusDropsVocabularyRecords) {
    const KXLEID node(0, 1);
    // Two records are watched: the group's, under EID_INVALID, and the node's own. State 6 drops
    // the first, state 0 the second, state 1 both and state 3 neither. The container row repeats
    // state 1 for ID 5 to show that the drop depends on the node and not on the state alone.
    struct Case {
        const char* what;
        KXL::KXLEnvStatusEvent event;
        bool groupKept, nodeKept;
    } cases[] = {
        {"node running", status(1, 6, 0), false, true},
        {"node unknown", status(1, 0, 0), true, false},
        {"node absent", status(1, 1, 0), false, false},
        {"node stopped", status(1, 3, 0), true, true},
        {"container absent", status(5, 1, 1), true, true},
    };
    for (const Case& c : cases) {
        // Both records are stored again for each case, since the case before may have dropped
        // them; after "node absent" neither is left.
        storeRecord(KXLEID::EID_INVALID);
        storeRecord(node);
        head->handleStatus(c.event);
        EXPECT_EQ(hasRecord(KXLEID::EID_INVALID), c.groupKept) << c.what;
        EXPECT_EQ(hasRecord(node), c.nodeKept) << c.what;
    }
}

TEST_F(EnvCacheTest, ConfigurationWithdrawalConfigurationGivesTwoReplicationPairs) {
    boost::intrusive_ptr<envcache::Agent> agent(new envcache::Agent(nullptr, head));
    // The qualified name selects handleEvent of the receiver base and bypasses virtual dispatch.
    // The configuration is passed in a unique_ptr, so the receiver becomes its owner.
    agent->Master::Status::Receiver<envcache::Agent>::handleEvent(
        std::unique_ptr<KXL::KXLConfiguration>(new KXL::KXLConfiguration(configuration())));
    agent->Master::Status::Receiver<envcache::Agent>::handleEvent(
        std::unique_ptr<KXL::KXLConfiguration>(new KXL::KXLConfiguration(configuration())));
    EXPECT_EQ(agent->replications(), 1) << "a repeated configuration starts nothing";
    // An empty type, not "(none)", proves that the cache now has an entry for the node, which was
    // never inserted by hand.
    EXPECT_EQ(typeOf(1), "") << "the node itself is entered as running";
    // A null pointer stands for the withdrawal. After it the same configuration counts as new
    // again, so the count goes from 1 to 2 although the node ID has not changed.
    agent->Master::Status::Receiver<envcache::Agent>::handleEvent(nullptr);
    EXPECT_FALSE(agent->isConfigured());
    agent->Master::Status::Receiver<envcache::Agent>::handleEvent(
        std::unique_ptr<KXL::KXLConfiguration>(new KXL::KXLConfiguration(configuration())));
    EXPECT_EQ(agent->replications(), 2);
}

TEST_F(EnvCacheTest, WithdrawalTurnsEveryEnvironmentUnknownThroughTheChain) {
    // Both environments start in state 6 and go directly into the cache, past the chain. State 0
    // afterwards, and the two events counted, can therefore only come from the withdrawal.
    ASSERT_EQ(KXL::envCache()->insert(*env(10, "ct")), 0);
    ASSERT_EQ(KXL::envCache()->insert(*env(11, "vm")), 0);
    boost::intrusive_ptr<Counter> counter(new Counter);
    head->next = counter;
    envcache::Agent agent(nullptr, head);
    agent.withdrawConfiguration();
    EXPECT_EQ(counter->unknown, 2);
    for (auto it = KXL::envCache()->getEnvList()->begin();
         it != KXL::envCache()->getEnvList()->end(); ++it)
        EXPECT_EQ((*it)->getStatus().getState(), 0);
}

TEST_F(EnvCacheTest, EventDuringTheQueryKeepsItsEnvironmentForAnotherPass) {
    ASSERT_EQ(KXL::envCache()->insert(*env(10, "old-a")), 0);
    ASSERT_EQ(KXL::envCache()->insert(*env(11, "old-b")), 0);
    ASSERT_EQ(KXL::envCache()->insert(*env(12, "gone")), 0);
    boost::intrusive_ptr<envcache::Agent> agent(new envcache::Agent(nullptr, head));
    boost::intrusive_ptr<envcache::EnvReplicator> replicator(
        new envcache::EnvReplicator(head, agent));

    // Pass 1 asks for everything; an event about 11 comes before the list.
    replicator->beginPass();
    // The event has to come after beginPass, because that call puts the monitor behind head and
    // only then are passing events noted.
    envcache::dispatch(head,
                       KXL::KXLEnvStatusEvent(KXLEID(0, 11), KXLEID(0, 1), KXL::KXLEnvStatus(3, 0),
                                              KXL::KXLEnvStatus(6, 0)));
    auto& result = replicator->result();
    for (auto e : {env(10, "new-a"), env(11, "stale-b")}) {
        // The test fills the result list itself, in place of the agent's answer, before process
        // works through it.
        result.emplace_back(new envcache::ReplicatedEnv{e});
    }
    // DONE_TOUCHED asks for another pass because 11 was touched while the list was on its way. The
    // other two are settled now: 10 is replaced, and 12 is removed because a pass over everything
    // did not list it.
    EXPECT_EQ(replicator->process(nullptr), KXL::KXL_STEP_DONE_TOUCHED);
    EXPECT_EQ(typeOf(10), "new-a");
    EXPECT_EQ(typeOf(11), "old-b") << "the event's data is newer than the list";
    EXPECT_EQ(typeOf(12), "(none)") << "what the agent no longer reports goes";

    // Pass 2 asks for 11 only; an event about 10 is outside its scope.
    replicator->beginPass();
    // What pass 1 noted as touched has become the scope of pass 2.
    EXPECT_EQ(replicator->monitor()->scope, KXL::KXLEIDList({KXLEID(0, 11)}));
    envcache::dispatch(head, status(10, 3));
    result.clear();
    result.emplace_back(new envcache::ReplicatedEnv{env(11, "fresh-b")});
    EXPECT_EQ(replicator->process(nullptr), KXL::KXL_STEP_DONE);
    EXPECT_EQ(typeOf(11), "fresh-b");
    // Environment 10 is absent from the second list and still stays: a pass removes only what lies
    // within its scope. The event about 10 does not cause a third pass either.
    EXPECT_EQ(typeOf(10), "new-a");
    EXPECT_EQ(replicator->passes(), 2);
    EXPECT_EQ(head->next, replicator->monitor());
    // The monitor stays behind head after the last pass and leaves only when the replicator is
    // destroyed, which this reset of its last reference brings about.
    replicator.reset();
    EXPECT_FALSE(head->next) << "a finished replication leaves the chain";
}

TEST_F(EnvCacheTest, TheFirstLoadFillsAnEmptyCacheAndNoCacheIsLeftAlone) {
    // An empty shared cache answers no environment list; the first load
    // after start must still fill it.
    ASSERT_FALSE(KXL::envCache()->getEnvList());
    envcache::Updater* updater = dynamic_cast<envcache::Updater*>(head.get());
    ASSERT_NE(updater, nullptr);
    // A default Monitor has nothing touched and no scope, so the list is taken as complete and no
    // entry is held back.
    updater->store({env(10, "first"), env(11, "second")}, envcache::Monitor());
    EXPECT_EQ(typeOf(10), "first");
    EXPECT_EQ(typeOf(11), "second");

    // An updater without a cache stores nothing anywhere.
    envcache::Updater bare{boost::intrusive_ptr<KXL::KXLEnvCache>()};
    // Environment 12 is looked up in the shared cache, to show that an updater without a cache
    // does not fall back to it.
    bare.store({env(12, "elsewhere")}, envcache::Monitor());
    EXPECT_EQ(typeOf(12), "(none)");
}

TEST_F(EnvCacheTest, AnEarlierReplicationLeavesALaterOnesMonitorInPlace) {
    boost::intrusive_ptr<envcache::Agent> agent(new envcache::Agent(nullptr, head));
    boost::intrusive_ptr<envcache::EnvReplicator> first(new envcache::EnvReplicator(head, agent));
    boost::intrusive_ptr<envcache::EnvReplicator> second(new envcache::EnvReplicator(head, agent));
    first->beginPass();
    second->beginPass();
    first.reset();  // its request let go of it only now
    // The destructor must take out its own monitor only. If it simply cleared head->next, the
    // later replication would miss events and could overwrite newer data with its list.
    EXPECT_EQ(head->next, second->monitor());
    envcache::dispatch(head, status(10, 3));
    EXPECT_EQ(second->monitor()->touched.size(), 1u);
}

TEST_F(EnvCacheTest, PassesStopAtTheCapUnderASteadyStream) {
    boost::intrusive_ptr<envcache::Agent> agent(new envcache::Agent(nullptr, head));
    boost::intrusive_ptr<envcache::EnvReplicator> replicator(
        new envcache::EnvReplicator(head, agent));
    int last = 0;
    // The bound of 20 is a backstop, so that a cap that does not work fails the test instead of
    // looping forever. It has to stay at or above kMaxPasses.
    for (int pass = 1; pass <= 20; ++pass) {
        replicator->beginPass();
        // Environment 10 is touched in each pass, with states 3 and 6 taking turns, so without the
        // cap process would ask for another pass each time.
        envcache::dispatch(head, status(10, pass % 2 ? 3 : 6));
        last = replicator->process(nullptr);
        if (last != KXL::KXL_STEP_DONE_TOUCHED)
            break;
    }
    EXPECT_EQ(last, KXL::KXL_STEP_DONE);
    EXPECT_EQ(replicator->passes(), envcache::kMaxPasses);
}

// An access without a link to the agent that keeps the timers it is given.
class TimerAccess : public KXL::KXLAccessPrototype {
public:
    // Nothing fires by itself: a test runs a timer by calling its timeoutEvent, and sees a retry
    // as a new entry at the end of the list.
    int addTimeoutHandler(const KXL::KXLTimeoutHandlerSP& handler) override {
        timers.push_back(handler);
        return 0;
    }
    std::vector<KXL::KXLTimeoutHandlerSP> timers;
};

// The kept timers hold replicators, which hold their agent, which holds
// this access: a test lets go of the timers at its end to break the cycle.
struct TimersDropped {
    boost::intrusive_ptr<TimerAccess> access;
    // The destructor also runs when a failed ASSERT leaves the test early. Its own reference keeps
    // the access alive until the timers are cleared.
    ~TimersDropped() { access->timers.clear(); }
};

// A configured receiver with its replication pair registered.
boost::intrusive_ptr<envcache::Agent> configured(const boost::intrusive_ptr<TimerAccess>& access,
                                                 const envcache::EventHandlerSP& head) {
    boost::intrusive_ptr<envcache::Agent> agent(new envcache::Agent(access, head));
    // Taking the configuration registers two timers, the environments' first and the vocabularies'
    // second; the tests below rely on that order.
    agent->Master::Status::Receiver<envcache::Agent>::handleEvent(
        std::unique_ptr<KXL::KXLConfiguration>(new KXL::KXLConfiguration(configuration())));
    return agent;
}

TEST_F(EnvCacheTest, AReplicationThatCannotAskTriesAgainLater) {
    boost::intrusive_ptr<TimerAccess> access(new TimerAccess);
    TimersDropped dropped{access};
    boost::intrusive_ptr<envcache::Agent> agent = configured(access, head);
    ASSERT_EQ(access->timers.size(), 2u) << "environments and vocabularies";
    test_support::LogCapture log;
    // No link: the environment request cannot go out, and its replicator
    // leaves a fresh one, due once after the retry delay.
    KXL::KXLTimeoutHandlerSP first = access->timers[0];
    // The handler is held by a copy of its pointer, since firing it appends to the vector, which
    // may move the elements.
    first->timeoutEvent(0, 0);
    EXPECT_NE(log.text().find("proxy.getInfo has failed."), std::string::npos) << log.text();
    ASSERT_EQ(access->timers.size(), 3u);
    auto* retry = dynamic_cast<envcache::EnvReplicator*>(access->timers.back().get());
    ASSERT_NE(retry, nullptr);
    EXPECT_NE(access->timers.back(), first);
    EXPECT_EQ(retry->getInterval(), static_cast<unsigned int>(envcache::kRetryDelay));
    // The vocabulary request that cannot go out is logged and not retried.
    access->timers[1]->timeoutEvent(0, 0);
    EXPECT_NE(log.text().find("proxy.getVocabulary has failed."), std::string::npos);
    EXPECT_EQ(access->timers.size(), 3u);
    // A failed answer asks again for everything.
    boost::intrusive_ptr<envcache::EnvReplicator> replicator(
        new envcache::EnvReplicator(head, agent, {KXLEID(0, 10)}));
    // This replicator was limited to environment 10 and was never registered, so the one new
    // timer, the fourth, can only come from reportError.
    replicator->reportError(nullptr);
    ASSERT_EQ(access->timers.size(), 4u);
    auto* again = dynamic_cast<envcache::EnvReplicator*>(access->timers.back().get());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->monitor()->touched.empty());
}

TEST_F(EnvCacheTest, AConfigurationWithdrawnBeforeTheTimerFiresAsksNothing) {
    boost::intrusive_ptr<TimerAccess> access(new TimerAccess);
    TimersDropped dropped{access};
    boost::intrusive_ptr<envcache::Agent> agent = configured(access, head);
    ASSERT_EQ(access->timers.size(), 2u);
    // The withdrawal does not take back timers already registered: both are still in the list and
    // will fire, so each has to find out for itself that the configuration is gone.
    agent->Master::Status::Receiver<envcache::Agent>::handleEvent(nullptr);
    ASSERT_FALSE(agent->isConfigured());
    const std::vector<KXL::KXLTimeoutHandlerSP> due = access->timers;
    // The loop runs over a copy, because a handler that registered a retry would append to the
    // original and could invalidate its iterators.
    for (const auto& timer : due) timer->timeoutEvent(0, 0);
    EXPECT_EQ(access->timers.size(), 2u) << "no retry for a configuration that is gone";
    EXPECT_FALSE(head->next) << "no pass began";
}

}  // namespace
