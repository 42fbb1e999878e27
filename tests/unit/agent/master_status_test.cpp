// The agent configuration (KXL::KXLConfiguration) and its notices read as
// Master::Status events: one dispatch per notice, configuration owned by the
// event and seen by every receiver, and the configuration-following receiver
// base.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXAXML/KXAXML.h"
#include "agent/KXCPMasterStatus.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLGUID.h"
#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventMessage.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIteratorT.h"

namespace {

using namespace KXL;
using Master::Status::Event;

// The three texts are distinct, so a getter that returned the wrong member would fail its
// comparison. They are kept in lower case because the tests compare them letter for letter with
// what toString() gives back.
const char kNodeText[] = "8c3e7755-d5d1-2b4f-ba73-e73f13c140d6";
const char kMasterText[] = "0a0b0c0d-0000-4000-8000-00000000000f";
const char kRealmText[] = "11111111-2222-4333-8444-555555555555";

// A text that does not parse is reported together with the text itself, but the test goes on with
// whatever eid then holds.
KXLEID eid_of(const char* text) {
    KXLEID eid;
    EXPECT_EQ(eid.fromString(text), 0) << text;
    return eid;
}

// EXPECT is used here because gtest's ASSERT macros return without a value and so do not compile
// in a function that returns one. A message that failed to parse is therefore still handed to the
// caller. release() gives up the local holder's ownership, so exactly one holder destroys the
// message.
auto_destroy<KXAXML> parsed(const std::string& xml) {
    auto_destroy<KXAXML> message(new KXAXML);
    EXPECT_EQ(message->parse(xml.c_str()), 0) << xml;
    return auto_destroy<KXAXML>(message.release());
}

// A configuration read from the element text.
KXLConfiguration configuration_of(const std::string& xml) {
    // The message and its iterator both end with this function while the callers go on reading the
    // result, so the returned configuration must not depend on either of them. The iterator is
    // declared second and is therefore destroyed before the message it walks.
    auto message = parsed(xml);
    KXL::KXLIteratorPtr it(message->newIterator());
    return KXLConfiguration(*it);
}

// A notice as the agent-link operator sends it: the data element holding
// the given content.
auto_destroy<KXAXML> notice(const std::string& dataContent) {
    return parsed("<packet><data>" + dataContent + "</data></packet>");
}

// The node is a parameter so that a test can send two configurations that differ in nothing else;
// role, master and realm stay the same.
std::string full_configuration(const char* node = kNodeText) {
    return std::string("<configuration><eid>") + node + "</eid><is_master>1</is_master>" +
           "<master><eid>" + kMasterText + "</eid><name>hw1</name></master>" +
           "<builtin_realm_id>" + kRealmText + "</builtin_realm_id></configuration>";
}

// --- the configuration record -------------------------------------------------------------

TEST(KXLConfiguration, ReadsTheAgentsAnswer) {
    KXLConfiguration config = configuration_of(full_configuration());
    ASSERT_NE(config.getMessage(), nullptr);
    KXLEID eid;
    ASSERT_EQ(config.getEID(eid), 0);
    EXPECT_EQ(eid.toString(), kNodeText);
    // The same eid is used again and still holds the node's EID, so the next check passes only if
    // getMaster() has overwritten it.
    ASSERT_EQ(config.getMaster(eid), 0);
    EXPECT_EQ(eid.toString(), kMasterText);
    EXPECT_TRUE(config.isMaster());
    KXLGUID realm;
    ASSERT_EQ(config.getBuiltinRealmID(realm), 0);
    EXPECT_EQ(realm.toString(), kRealmText);
}

// The flags say whether the getter is expected to return 0. There is no flag for the realm because
// none of the rows carries one.
struct PartialCase {
    const char* name;
    const char* xml;
    bool hasEID;
    bool hasMaster;
    bool isMaster;
};

// The master is also accepted as text directly inside its element, without an eid child. A nil
// GUID counts as missing, just like one that does not parse, and is_master reads as false for
// "no", for "maybe" and when it is absent.
const PartialCase kPartial[] = {
    {"stand-in default", "<configuration><is_master>1</is_master></configuration>", false, false,
     true},
    {"master as text",
     "<configuration><master>0a0b0c0d-0000-4000-8000-00000000000f</master>"
     "<is_master>no</is_master></configuration>",
     false, true, false},
    {"nil and broken GUIDs",
     "<configuration><eid>00000000-0000-0000-0000-000000000000</eid>"
     "<master><eid>nonsense</eid></master><is_master>maybe</is_master></configuration>",
     false, false, false},
    {"empty element", "<configuration/>", false, false, false},
};

TEST(KXLConfiguration, MissingOrBadMembersFailWithoutChangingTheTarget) {
    // This EID occurs in none of the rows, so a getter that writes to its target before failing is
    // caught by the comparison with it.
    const KXLEID sentinel = eid_of(kRealmText);
    for (const PartialCase& c : kPartial) {
        SCOPED_TRACE(c.name);
        KXLConfiguration config = configuration_of(c.xml);
        KXLEID eid = sentinel;
        // Success is compared as a truth value, because these cases fix that the call fails and
        // not which code it returns.
        EXPECT_EQ(config.getEID(eid) == 0, c.hasEID);
        // No row holds a usable node EID, so the target must still be the sentinel each time. That
        // also makes it a valid starting value for the getMaster() check that follows.
        EXPECT_EQ(eid, sentinel);
        EXPECT_EQ(config.getMaster(eid) == 0, c.hasMaster);
        if (c.hasMaster) {
            EXPECT_EQ(eid.toString(), kMasterText);
        } else {
            EXPECT_EQ(eid, sentinel);
        }
        EXPECT_EQ(config.isMaster(), c.isMaster);
        KXLGUID realm;
        EXPECT_NE(config.getBuiltinRealmID(realm), 0);
    }
}

// Without any message behind it the failure code is fixed at -1, which is stricter than the
// non-zero result asked of the partial configurations.
TEST(KXLConfiguration, EmptyConfigurationHoldsNothing) {
    KXLConfiguration config;
    EXPECT_TRUE(config.empty());
    EXPECT_EQ(config.getMessage(), nullptr);
    KXLEID eid;
    EXPECT_EQ(config.getEID(eid), -1);
    EXPECT_EQ(config.getMaster(eid), -1);
    EXPECT_FALSE(config.isMaster());
    KXLGUID realm;
    EXPECT_EQ(config.getBuiltinRealmID(realm), -1);

    // Written, it adds nothing.
    auto message = parsed("<packet/>");
    KXL::KXLIteratorPtr it(message->newIterator());
    EXPECT_EQ(it->putObj(config, 0), 0);
    // putObj() reports success although it wrote nothing, so its result cannot show the
    // difference. The failing step to a child of the fresh packet element is what proves that the
    // packet is still empty.
    EXPECT_NE(it->seekChild(), 0);
}

// Assignment and copy construction are both exercised. The inner block ends the original's life
// before the assigned copy is read, so content shared without ownership would show up here.
TEST(KXLConfiguration, CopiesAreIndependent) {
    KXLConfiguration copy;
    {
        KXLConfiguration original = configuration_of(full_configuration());
        copy = original;
        KXLConfiguration another(original);
        // Different message pointers mean that the copy has a message of its own instead of a
        // second reference to the original's.
        EXPECT_NE(another.getMessage(), original.getMessage());
    }
    KXLEID eid;
    ASSERT_EQ(copy.getMaster(eid), 0) << "the copy outlives the original";
    EXPECT_EQ(eid.toString(), kMasterText);
}

TEST(KXLConfiguration, SurvivesTheWireAtTheNoticeTag) {
    KXLConfiguration config = configuration_of(full_configuration());
    auto message = parsed("<packet><data/></packet>");
    KXL::KXLIteratorPtr it(message->newIterator());
    ASSERT_EQ(it->seek("data"), 0);
    ASSERT_EQ(it->putObj(config, KXLConfiguration::eventTag), 0);
    EXPECT_EQ(it->seekPresence("configuration"), 0) << "the tag is the configuration element";

    // Reading into a fresh object ensures that the values checked below come from the message and
    // not from the configuration that was written.
    KXLConfiguration read;
    ASSERT_EQ(it->getObj(read, KXLConfiguration::eventTag), 0);
    KXLEID eid;
    ASSERT_EQ(read.getEID(eid), 0);
    EXPECT_EQ(eid.toString(), kNodeText);
    EXPECT_TRUE(read.isMaster());
}

// --- the event ----------------------------------------------------------------------------------

TEST(MasterStatusEvent, SubscribesUnderTheConfigurationName) {
    // Two empty names would be equal as well, so the name is first shown to hold something.
    EXPECT_FALSE(Event::subscriptionName.empty());
    EXPECT_EQ(Event::subscriptionName, KXLConfiguration::subscriptionName);
}

// A configuration that counts its destructions.
class CountedConfiguration : public KXLConfiguration {
public:
    // The counter is held by reference and must outlive the object. In the test it is declared
    // outside the block in which the event lives.
    explicit CountedConfiguration(int& destroyed) : m_destroyed(destroyed) {}
    // The override compiles only while the base destructor is virtual, which is also what lets a
    // delete through a KXLConfiguration pointer reach this count.
    ~CountedConfiguration() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

TEST(MasterStatusEvent, OwnsItsConfiguration) {
    int destroyed = 0;
    {
        Event event;
        event.setConfiguration(std::make_unique<CountedConfiguration>(destroyed));
        // The plain pointer is kept so that the event can be offered the object it already owns.
        // During that call two unique_ptrs name one object, and the setter has to let go of one
        // without deleting; otherwise the count would be 1 and the event would keep a dangling
        // pointer.
        KXLConfiguration* first = event.configuration.get();

        // The same object again: kept, not deleted.
        event.setConfiguration(std::unique_ptr<KXLConfiguration>(first));
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(event.configuration.get(), first);

        // Another one: the first goes through its virtual destructor.
        event.setConfiguration(std::make_unique<CountedConfiguration>(destroyed));
        EXPECT_EQ(destroyed, 1);
        // Setting null releases the held configuration at once, which takes the count from 1 to 2.
        event.setConfiguration(nullptr);
        EXPECT_EQ(destroyed, 2);
        // A third object is left in the event on purpose, so that the end of the block has
        // something to delete and the count ends at 3.
        event.setConfiguration(std::make_unique<CountedConfiguration>(destroyed));
    }
    EXPECT_EQ(destroyed, 3) << "the event deletes what it holds";
}

TEST(MasterStatusEvent, ReaderTakesTheConfigurationOrLeavesTheEventAlone) {
    auto with = notice(full_configuration());
    KXL::KXLIteratorPtr it(with->newIterator());
    ASSERT_EQ(it->seek("data"), 0);
    Event event;
    EXPECT_EQ(it->getObj(event, 0), 0);
    ASSERT_TRUE(event.configuration);
    EXPECT_TRUE(event.configuration->isMaster());

    auto without = notice("<other/>");
    KXL::KXLIteratorPtr empty(without->newIterator());
    ASSERT_EQ(empty->seek("data"), 0);
    // The event still holds the configuration of the first notice. Comparing addresses shows that
    // it was neither cleared nor exchanged for an equal copy.
    const KXLConfiguration* kept = event.configuration.get();
    // The result is 0 with or without a configuration in the data, so a caller learns nothing from
    // it and has to look at event.configuration.
    EXPECT_EQ(empty->getObj(event, 0), 0) << "always 0";
    EXPECT_EQ(event.configuration.get(), kept);
}

TEST(MasterStatusEvent, WriterPutsTheConfigurationOrNothing) {
    auto message = parsed("<packet/>");
    KXL::KXLIteratorPtr it(message->newIterator());
    Event none;
    // An event without a configuration is written successfully and leaves no child behind, which
    // is how an empty KXLConfiguration behaves too.
    EXPECT_EQ(it->putObject(none, Event::Writer(), 0), 0);
    EXPECT_NE(it->seekChild(), 0);

    Event event;
    event.setConfiguration(
        std::make_unique<KXLConfiguration>(configuration_of(full_configuration())));
    EXPECT_EQ(it->putObject(event, Event::Writer(), 0), 0);
    KXLConfiguration read;
    ASSERT_EQ(it->getObj(read, 0), 0);
    KXLEID eid;
    ASSERT_EQ(read.getMaster(eid), 0);
    EXPECT_EQ(eid.toString(), kMasterText);
}

// --- notices to dispatches ----------------------------------------------------------------------

// Records what every event held: the node EID, or "none".
class RecordingReceiver : public KXLReceiver<Event> {
public:
    // An event adds one entry to seen in each case, but to addresses only when it has a
    // configuration, so the two vectors can differ in length. The addresses are meant for
    // comparison and must not be read through after the dispatch, since the event owns the object.
    void handleEvent(const Event& event) override {
        if (!event.configuration) {
            seen.push_back("none");
            return;
        }
        addresses.push_back(event.configuration.get());
        KXLEID eid;
        seen.push_back(event.configuration->getEID(eid) == 0 ? eid.toString() : "no eid");
    }
    std::vector<std::string> seen;
    std::vector<const KXLConfiguration*> addresses;
};

class NoticeDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_first = new RecordingReceiver;
        m_second = new RecordingReceiver;
        // The receivers are subscribed in the reverse of their names and with different second
        // arguments. The tests compare each receiver's own record, so they do not depend on who is
        // called first. A failed ASSERT in SetUp() keeps the test body from running.
        ASSERT_EQ(m_dispatcher.subscribe(m_second, 10), 0);
        ASSERT_EQ(m_dispatcher.subscribe(m_first, 0), 0);
    }
    // Returns the number of events dispatched, which is 0 or 1 in these tests. The message lives
    // until the dispatch has returned.
    int dispatch(const std::string& xml) {
        auto message = parsed(xml);
        return KXLEventMessageReader<Event>::dispatch(*message, m_dispatcher);
    }

    KXLDispatcher<Event> m_dispatcher;
    boost::intrusive_ptr<RecordingReceiver> m_first;
    boost::intrusive_ptr<RecordingReceiver> m_second;
};

// The seen text is ignored in a row with 0 dispatches, where both receivers must have recorded
// nothing.
struct NoticeCase {
    const char* name;
    std::string xml;
    int dispatches;
    const char* seen;  // what each receiver saw, when dispatched
};

TEST_F(NoticeDispatchTest, OneEventPerNoticeWithData) {
    // The data element alone decides whether there is an event, and its content decides what the
    // event holds. Empty data gives one event with "none", whereas a configuration directly under
    // the packet gives no event at all.
    const NoticeCase cases[] = {
        {"configuration", "<packet><data>" + full_configuration() + "</data></packet>", 1,
         kNodeText},
        {"configuration without the node",
         "<packet><data><configuration><is_master>1</is_master></configuration></data></packet>", 1,
         "no eid"},
        {"link down: empty data", "<packet><data/></packet>", 1, "none"},
        {"data without configuration", "<packet><data><ok/></data></packet>", 1, "none"},
        {"no data element", "<packet><configuration/></packet>", 0, ""},
    };
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_first->seen.clear();
        m_second->seen.clear();
        EXPECT_EQ(dispatch(c.xml), c.dispatches);
        // This stays empty for the row without a dispatch, so the comparisons below also prove
        // that no receiver was called.
        std::vector<std::string> expected;
        if (c.dispatches == 1) {
            expected.push_back(c.seen);
        }
        EXPECT_EQ(m_first->seen, expected);
        EXPECT_EQ(m_second->seen, expected) << "every receiver sees the configuration";
    }
}

TEST_F(NoticeDispatchTest, EveryReceiverSeesTheSameConfiguration) {
    ASSERT_EQ(dispatch("<packet><data>" + full_configuration() + "</data></packet>"), 1);
    // The sizes are asserted before the elements are read, because indexing an empty vector is
    // undefined.
    ASSERT_EQ(m_first->addresses.size(), 1u);
    ASSERT_EQ(m_second->addresses.size(), 1u);
    EXPECT_EQ(m_first->addresses[0], m_second->addresses[0]);
}

TEST_F(NoticeDispatchTest, EachNoticeMakesItsOwnEvent) {
    const char other[] = "0f0e0d0c-0000-4000-8000-000000000001";
    ASSERT_EQ(dispatch("<packet><data>" + full_configuration() + "</data></packet>"), 1);
    ASSERT_EQ(dispatch("<packet><data>" + full_configuration(other) + "</data></packet>"), 1);
    // Both EIDs appear in the order sent; a configuration left over from the first notice would
    // show the first EID twice.
    EXPECT_EQ(m_first->seen, (std::vector<std::string>{kNodeText, other}));
}

TEST_F(NoticeDispatchTest, WrittenEventReadsBackAsTheSameNotice) {
    Event event;
    event.setConfiguration(
        std::make_unique<KXLConfiguration>(configuration_of(full_configuration())));
    auto message = parsed("<packet/>");
    KXL::KXLIteratorPtr it(message->newIterator());
    // The writer is called with tag 0 and fills the element the iterator stands on, so
    // data/configuration has to be created first. The reader finds the notice again by that same
    // path.
    ASSERT_EQ(it->newChild("data/configuration"), 0);
    ASSERT_EQ(it->putObject(event, Event::Writer(), 0), 0);
    it.reset();
    EXPECT_EQ(KXLEventMessageReader<Event>::dispatch(*message, m_dispatcher), 1);
    EXPECT_EQ(m_first->seen, (std::vector<std::string>{kNodeText}));
}

// --- the configuration-following receiver
// ---------------------------------------------------------

// Stands in for the application object: keeps what it was given.
struct FakeApplication {
    // The function-local static gives one object for the whole process, so what it stored outlives
    // a test and has to be cleared by the next user.
    static FakeApplication* instance() {
        static FakeApplication application;
        return &application;
    }
    void setAgentConfiguration(const KXLConfiguration& configuration) {
        stored.push_back(configuration);
    }
    std::vector<KXLConfiguration> stored;
};

// The class passes itself and the application type to the base as template arguments. The two
// methods below are not marked override, so their names and parameters have to fit what the base
// expects.
class FollowingAgent : public Master::Status::Receiver<FollowingAgent, FakeApplication> {
public:
    void startReplication(const KXLConfiguration& configuration) {
        KXLEID eid;
        replications.push_back(configuration.getEID(eid) == 0 ? eid.toString() : "?");
    }
    void withdrawConfiguration() { ++withdrawals; }

    std::vector<std::string> replications;
    int withdrawals = 0;
};

// Four notices are sent: node, second, nothing, second. The first starts a replication, the second
// does not because the agent is already configured, the third withdraws, and the fourth starts a
// replication again. That makes two replications, one withdrawal and four stored configurations.
TEST(MasterStatusReceiver, ReplicatesOnTheFirstConfigurationAfterStartOrWithdrawal) {
    const char second[] = "0f0e0d0c-0000-4000-8000-000000000001";
    std::vector<KXLConfiguration>& stored = FakeApplication::instance()->stored;
    stored.clear();
    boost::intrusive_ptr<FollowingAgent> agent(new FollowingAgent);
    KXLDispatcher<Event> dispatcher;
    dispatcher.subscribe(agent, 0);

    // A failed ASSERT inside the lambda leaves the lambda and not the test, so the checks after a
    // failed send still run.
    auto send = [&](const std::string& data) {
        auto message = parsed("<packet><data>" + data + "</data></packet>");
        ASSERT_EQ(KXLEventMessageReader<Event>::dispatch(*message, dispatcher), 1);
    };

    send(full_configuration());
    send(full_configuration(second));
    EXPECT_TRUE(agent->isConfigured());
    EXPECT_EQ(agent->replications, (std::vector<std::string>{kNodeText}))
        << "a repeated configuration starts no replication";

    send("");
    EXPECT_FALSE(agent->isConfigured());
    EXPECT_EQ(agent->withdrawals, 1);

    send(full_configuration(second));
    EXPECT_EQ(agent->replications, (std::vector<std::string>{kNodeText, second}));
    EXPECT_EQ(agent->withdrawals, 1);

    ASSERT_EQ(stored.size(), 4u) << "every notice reaches the application object";
    KXLEID eid;
    // The second notice started no replication, yet its changed EID must have reached the
    // application object.
    ASSERT_EQ(stored[1].getEID(eid), 0);
    EXPECT_EQ(eid.toString(), second);
    EXPECT_TRUE(stored[2].empty()) << "withdrawn: an empty configuration";
    EXPECT_FALSE(stored[3].empty());
}

}  // namespace
