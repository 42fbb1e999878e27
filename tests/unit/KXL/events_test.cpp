// Event dispatch: receiver order and loss reports, the logged-event
// dispatcher, the derived-record parser registry, the event records and
// their messages read into dispatches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "KXAXML/KXAXML.h"
#include "KXLCore/KXLInfo.h"
#include "KXLEvents/KXLDerivedParserFactory.h"
#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventIDs.h"
#include "KXLEvents/KXLEventMessage.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLLoggedEventDispatcher.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLReaderDerived.h"
#include "KXL/events_support.h"

namespace {

using namespace KXL;
using namespace events_test;

// --- dispatcher ---------------------------------------------------------------------------

TEST(KXLDispatcher, CallsReceiversByPriorityThenRegistrationOrder) {
    Journal journal;
    KXLDispatcher<Note> dispatcher;
    // Lower numbers are called first and equal numbers keep the order of registration: b and e at
    // -100, then a and c at 0, then d at 5.
    EXPECT_EQ(dispatcher.subscribe(journaling(journal, "a"), 0), 0);
    EXPECT_EQ(dispatcher.subscribe(journaling(journal, "b"), -100), 0);
    EXPECT_EQ(dispatcher.subscribe(journaling(journal, "c"), 0), 0);
    EXPECT_EQ(dispatcher.subscribe(journaling(journal, "d"), 5), 0);
    EXPECT_EQ(dispatcher.subscribe(journaling(journal, "e"), -100), 0);

    dispatcher.handleEvent(Note{7});
    EXPECT_EQ(journal, (Journal{"b:7", "e:7", "a:7", "c:7", "d:7"}));

    // A loss report reaches every receiver, in the same order.
    journal.clear();
    dispatcher.handleEventLoss(kNode);
    EXPECT_EQ(journal, (Journal{"b:loss", "e:loss", "a:loss", "c:loss", "d:loss"}));
}

TEST(KXLDispatcher, ReceiverRegisteredTwiceHearsEverythingTwice) {
    Journal journal;
    KXLDispatcher<Note> dispatcher;
    // The same object is registered under two priorities. Each registration is an entry of its
    // own, so one record gives two calls and one loss report gives two more.
    auto receiver = journaling(journal, "r");
    dispatcher.subscribe(receiver, 0);
    dispatcher.subscribe(receiver, 3);
    dispatcher.handleEvent(Note{1});
    dispatcher.handleEventLoss(KXLEID::EID_INVALID);
    EXPECT_EQ(journal, (Journal{"r:1", "r:1", "r:loss(invalid)", "r:loss(invalid)"}));
}

TEST(KXLDispatcher, ReceiverAddedDuringDispatchHearsFromTheNextRecord) {
    Journal journal;
    KXLDispatcher<Note> dispatcher;
    bool added = false;
    dispatcher.subscribe(calling<Note>([&](const Note& note) {
                             journal.push_back("adder:" + std::to_string(note.value));
                             if (!added) {
                                 added = true;
                                 // Priority 10 places the new receiver behind the running one,
                                 // where a walk over the live list would still reach it for record
                                 // 1. The dispatch must therefore work on the receivers it started
                                 // with, and "late" first appears with record 2.
                                 dispatcher.subscribe(journaling(journal, "late"), 10);
                             }
                         }),
                         0);
    dispatcher.handleEvent(Note{1});
    dispatcher.handleEvent(Note{2});
    EXPECT_EQ(journal, (Journal{"adder:1", "adder:2", "late:2"}));
}

TEST(KXLDispatcher, NothingToDoWithoutReceivers) {
    KXLDispatcher<Note> dispatcher;
    dispatcher.handleEvent(Note{1});
    dispatcher.handleEventLoss(kNode);
    EXPECT_TRUE(dispatcher.getSubscribers().empty());
}

TEST(KXLDispatcher, DefaultLossHandlerIgnoresTheReport) {
    Journal journal;
    KXLDispatcher<Note> dispatcher;
    // CallReceiver overrides handleEvent alone, so a loss report ends in the inherited handler.
    // "quiet" could only get into the journal if the report were delivered as a record.
    dispatcher.subscribe(calling<Note>([&](const Note&) { journal.push_back("quiet"); }), 0);
    dispatcher.subscribe(journaling(journal, "j"), 1);
    dispatcher.handleEventLoss(kNode);
    EXPECT_EQ(journal, (Journal{"j:loss"}));
}

TEST(KXLDispatcher, ThrowingReceiverDoesNotStopTheOthers) {
    Journal journal;
    KXLDispatcher<Note> dispatcher;
    dispatcher.subscribe(journaling(journal, "first"), -10);
    // The two throwing receivers stand between "first" and "last", so an exception that escaped
    // would cost "last" its call. One throws a std::runtime_error and the other a plain int, so
    // catching std::exception would not be enough.
    dispatcher.subscribe(new ThrowingReceiver(true), -5);
    dispatcher.subscribe(new ThrowingReceiver(false), -1);
    dispatcher.subscribe(journaling(journal, "last"), 0);

    dispatcher.handleEvent(Note{3});
    dispatcher.handleEventLoss(kNode);
    EXPECT_EQ(journal, (Journal{"first:3", "last:3", "first:loss", "last:loss"}));
}

TEST(KXLDispatcher, RefusesNullReceiver) {
    KXLDispatcher<Note> dispatcher;
    // The refusal happens at registration and leaves no entry, so the later handleEvent() has no
    // null pointer to call through.
    EXPECT_EQ(dispatcher.subscribe(nullptr, 0), -1);
    EXPECT_TRUE(dispatcher.getSubscribers().empty());
    dispatcher.handleEvent(Note{1});
}

TEST(KXLDispatcher, HoldsItsReceiversForItsLifetime) {
    Journal journal;
    boost::intrusive_ptr<KXLReceiver<Note>> receiver = journaling(journal, "r");
    {
        KXLDispatcher<Note> dispatcher;
        dispatcher.subscribe(receiver, 0);
        // One reference is the local pointer, the other belongs to the dispatcher. The copied list
        // below adds a third; leaving the inner block gives it back, and the end of the dispatcher
        // returns the count to 1.
        EXPECT_EQ(receiver->refCount(), 2);
        {
            KXLDispatcher<Note>::Receivers copy = dispatcher.getSubscribers();
            ASSERT_EQ(copy.size(), 1u);
            EXPECT_EQ(receiver->refCount(), 3) << "the copy holds its own reference";
        }
        EXPECT_EQ(receiver->refCount(), 2);
    }
    EXPECT_EQ(receiver->refCount(), 1);
}

// --- logged-event dispatcher --------------------------------------------------------------

TEST(KXLLoggedEventDispatcher, GenericRecordFirstThenItsDataOfTheType) {
    Journal journal;
    // This dispatcher serves two groups of receivers, those of KXLEvent and those of its own type.
    // The type of the receiver passed to subscribe() decides which group it joins.
    KXLLoggedEventDispatcher<KXLEnvStatusEvent> dispatcher;
    dispatcher.subscribe(calling<KXLEvent>([&](const KXLEvent& e) {
                             journal.push_back("generic:" + e.getCategory());
                         }),
                         0);
    // The priority of -100 does not put this receiver ahead of the generic one at 0: priorities
    // order receivers within their group, and the generic group goes first.
    dispatcher.subscribe(calling<KXLEnvStatusEvent>([&](const KXLEnvStatusEvent& e) {
                             journal.push_back("status:" + std::to_string(e.status.getState()));
                         }),
                         -100);

    dispatcher.handleEvent(status_event(kNode, 6));

    KXLEvent config("agent");
    // Configuration data is not a KXLEnvStatusEvent, so this record stops at the generic receiver.
    config.setData(boost::shared_ptr<KXLEventData>(new KXLEnvConfigEvent));
    dispatcher.handleEvent(config);

    KXLEvent bare("agent");
    // The category claims a status event but no data is attached. The typed receivers are served
    // from the data and not from the category, so only the generic line appears.
    bare.setCategory("env_status");
    dispatcher.handleEvent(bare);

    // A T record can still be dispatched directly to the T receivers.
    dispatcher.handleEvent(
        KXLEnvStatusEvent(kNode, KXLEID::EID_INVALID, KXLEnvStatus(1, 0), KXLEnvStatus(6, 0)));

    // The four dispatches give 2 + 1 + 1 + 1 lines. The last is a typed record, which bypasses the
    // generic receiver, and its 1 is the current state, not the previous state 6.
    EXPECT_EQ(journal, (Journal{"generic:env_status", "status:6", "generic:env_config",
                                "generic:env_status", "status:1"}));
}

TEST(KXLLoggedEventDispatcher, LossReachesGenericThenTypedReceivers) {
    Journal journal;
    KXLLoggedEventDispatcher<KXLAlertData> dispatcher;

    class Loss : public KXLReceiver<KXLEvent> {
    public:
        explicit Loss(Journal& j) : m_journal(j) {}
        void handleEvent(const KXLEvent&) override {}
        void handleEventLoss(const KXLEID&) override { m_journal.push_back("generic"); }
        Journal& m_journal;
    };
    class AlertLoss : public KXLReceiver<KXLAlertData> {
    public:
        explicit AlertLoss(Journal& j) : m_journal(j) {}
        void handleEvent(const KXLAlertData&) override {}
        void handleEventLoss(const KXLEID&) override { m_journal.push_back("alert"); }
        Journal& m_journal;
    };
    // The registrations work against the expected result: typed at -100 comes first, generic at
    // 100 second. Generic still leads the journal, as it does for records.
    dispatcher.subscribe(boost::intrusive_ptr<KXLReceiver<KXLAlertData>>(new AlertLoss(journal)),
                         -100);
    dispatcher.subscribe(boost::intrusive_ptr<KXLReceiver<KXLEvent>>(new Loss(journal)), 100);
    dispatcher.subscribe(boost::intrusive_ptr<KXLReceiver<KXLAlertData>>(new AlertLoss(journal)),
                         0);

    dispatcher.handleEventLoss(kNode);
    EXPECT_EQ(journal, (Journal{"generic", "alert", "alert"}));
}

// --- parser registry ------------------------------------------------------------------------

using FigureFactory = KXLDerivedParserFactory<Figure, Figure>;
using FigureReader = KXLReaderDerived<Figure, Figure>;

// Registers a parser on demand; the registration ends with the object.
template <class Derived>
using FigureParser = KXLDerivedParser<Figure, Figure, Derived>;

// The prefix t stands for urn:test, so xsi:type 't:circle' is looked up as "urn:test:circle", the
// form in which the tests register their parsers. The three figures cover a type with a parser, a
// type no test registers and an element without a type.
const char kFigures[] =
    "<packet xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xmlns:t='urn:test'>"
    "<fig xsi:type='t:circle'><name>c1</name></fig>"
    "<fig xsi:type='t:hexagon'><name>h1</name></fig>"
    "<fig><name>plain</name></fig>"
    "</packet>";

class ParserRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture takes over the message, because the iterator made from it is used until the
        // test ends.
        m_message.reset(parsed(kFigures).release());
        m_it.reset(m_message->newIterator());
        ASSERT_NE(m_it, nullptr);
    }
    // Lets go of the iterator while the message it walks still exists.
    void TearDown() override { m_it.reset(); }

    // Reads the n-th figure (0-based) into `out`.
    int read(int n, boost::shared_ptr<Figure>& out, bool useDefault) {
        // Starts from the root each time, so the result does not depend on where an earlier read
        // left the iterator. For n = 1, seekChild() stands on the circle and one seekNext() moves
        // on to the hexagon.
        m_it->seekRoot();
        m_it->seekChild("fig");
        for (int i = 0; i < n; ++i) {
            m_it->seekNext("fig");
        }
        // useDefault allows the default parser to step in when the element's type is missing or
        // has no parser. Without it such an element is an error.
        return m_it->getObject(out, FigureReader(useDefault), 0);
    }

    auto_destroy<KXAXML> m_message;
    KXL::KXLIteratorPtr m_it;
};

TEST_F(ParserRegistryTest, RegistryIsMadeOnceAndKeptByItsParsers) {
    // Kept as a plain pointer so that this test adds no reference of its own to the counts taken
    // below.
    const FigureFactory::FactoryData* data = FigureFactory::factoryInternalData().get();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(FigureFactory::factoryInternalData().get(), data);
    // The registry is shared by the whole program, so this holds only if each earlier test has
    // taken its entries out again.
    EXPECT_TRUE(FigureFactory::factories().empty());
    EXPECT_EQ(FigureFactory::defaultFactory(), nullptr);

    // Measured and not assumed, since other holders may exist; what counts is that one parser adds
    // exactly one reference and returns it.
    long before = FigureFactory::factoryInternalData().use_count();
    {
        FigureParser<Circle> circles({"urn:test:circle"}, false);
        EXPECT_EQ(FigureFactory::factoryInternalData().use_count(), before + 1);
    }
    EXPECT_EQ(FigureFactory::factoryInternalData().use_count(), before);
}

TEST_F(ParserRegistryTest, ReadsTheRegisteredSubclass) {
    FigureParser<Circle> circles({"urn:test:circle"}, false);
    boost::shared_ptr<Figure> figure;
    ASSERT_EQ(read(0, figure, false), 0);
    EXPECT_EQ(figure->kind(), "circle");
    EXPECT_EQ(figure->name, "c1");
}

TEST_F(ParserRegistryTest, UnknownTypeNeedsTheDefaultFlagAndADefaultParser) {
    FigureParser<Circle> circles({"urn:test:circle"}, false);
    // Starts out with a Square, a class that no read in this test can produce, so a target that
    // was replaced or cleared by a failed read would be noticed.
    boost::shared_ptr<Figure> figure(new Square);
    EXPECT_NE(read(1, figure, false), 0);
    EXPECT_EQ(figure->kind(), "square") << "a failed read leaves the target alone";
    EXPECT_NE(read(1, figure, true), 0) << "no default parser yet";

    // An empty list of names with the flag set registers this parser as the default and under no
    // type.
    FigureParser<Figure> fallback({}, true);
    EXPECT_NE(read(1, figure, false), 0) << "the flag is clear: the default is not used";
    ASSERT_EQ(read(1, figure, true), 0);
    // The default parser makes the base class, although the element is marked as a hexagon; its
    // name is still read.
    EXPECT_EQ(figure->kind(), "figure");
    EXPECT_EQ(figure->name, "h1");
    ASSERT_EQ(read(2, figure, true), 0) << "an untyped element reads with the default";
    EXPECT_EQ(figure->name, "plain");
}

TEST_F(ParserRegistryTest, NullEntryCountsAsMissing) {
    FigureParser<Figure> fallback({}, true);
    // The key exists but holds no parser. A lookup that tested only for the key would call through
    // null; the reader has to treat the entry like an unknown type, an error without the flag and
    // a case for the default with it.
    FigureFactory::factories()["urn:test:circle"] = nullptr;
    boost::shared_ptr<Figure> figure;
    EXPECT_NE(read(0, figure, false), 0);
    ASSERT_EQ(read(0, figure, true), 0);
    EXPECT_EQ(figure->kind(), "figure");
    // An entry put in by hand belongs to no parser, so no destructor removes it. Left behind, it
    // would break the tests that expect an empty registry.
    FigureFactory::factories().erase("urn:test:circle");
}

TEST_F(ParserRegistryTest, ParserThatGoesLeavesNoEntryBehind) {
    // Outlives the inner block, to show that a parser takes out its own entries and leaves those
    // of others.
    FigureParser<Square> squares({"urn:test:square"}, false);
    {
        // One parser under two type names, in the second index and as the
        // default: every one of its entries goes with it.
        FigureParser<Circle> circles({"urn:test:circle", "urn:test:round"}, true);
        // One name for squares and two for circles make 3; being the default adds no named entry.
        EXPECT_EQ(FigureFactory::factories().size(), 3u);
        EXPECT_EQ(FigureFactory::defaultFactory(), &circles);
        // The second index is keyed by the parser's typeKey(), so circles has one entry here in
        // spite of its two names.
        EXPECT_EQ(FigureFactory::factoriesByType().count(circles.typeKey()), 1u);
    }
    EXPECT_EQ(FigureFactory::factories().count("urn:test:circle"), 0u);
    EXPECT_EQ(FigureFactory::factories().count("urn:test:round"), 0u);
    EXPECT_EQ(FigureFactory::defaultFactory(), nullptr);
    ASSERT_EQ(FigureFactory::factoriesByType().size(), 1u);
    EXPECT_EQ(FigureFactory::factoriesByType().begin()->second, &squares);
    ASSERT_EQ(FigureFactory::factories().count("urn:test:square"), 1u);

    boost::shared_ptr<Figure> figure;
    // The flag is set, but the default went away together with its parser, so there is nothing to
    // fall back on.
    EXPECT_NE(read(0, figure, true), 0) << "nothing reads circles any more";
}

TEST(KXLIsFactoryEqual, MatchesEntriesOfThatParser) {
    FigureParser<Circle> circles({"urn:test:circle"}, false);
    FigureParser<Square> squares({"urn:test:square"}, false);
    const FigureFactory::FactoryMap& map = FigureFactory::factories();
    // The predicate is bound to one parser and takes a whole map entry, key and value, so it can
    // be used while walking the registry's maps.
    KXLIsFactoryEqual<FigureFactory> isCircles(&circles);
    EXPECT_TRUE(isCircles(*map.find("urn:test:circle")));
    EXPECT_FALSE(isCircles(*map.find("urn:test:square")));
}

// --- event records ----------------------------------------------------------------------------

// The event data of every kind, with members set.
std::vector<boost::shared_ptr<KXLEventData>> every_kind_of_data() {
    std::vector<boost::shared_ptr<KXLEventData>> all;
    // The current status (6, 0) and the previous one (3, 2) differ in both numbers, so a swapped
    // or dropped member changes the text that the round trip compares.
    all.emplace_back(
        new KXLEnvStatusEvent(kContainer, kNode, KXLEnvStatus(6, 0), KXLEnvStatus(3, 2)));
    auto config = boost::make_shared<KXLEnvConfigEvent>();
    config->eid = kContainer;
    config->parent = kNode;
    auto holder = parsed("<config><architecture>x86_64</architecture></config>");
    // A new iterator stands on the root, here the config element, and the configuration is built
    // from that position.
    KXL::KXLIteratorPtr at(holder->newIterator());
    config->config = KXLEnvConfig(*at);
    all.push_back(config);
    auto alert = boost::make_shared<KXLAlertData>();
    alert->eid = kNode;
    // The characters <, > and & have to be escaped when written and restored when read, or the
    // wire text does not parse back to the same message.
    alert->message = "disk <almost> full & hot";
    all.push_back(alert);
    auto resource = boost::make_shared<KXLResourceAlertData>();
    resource->eid = kContainer;
    resource->message = "memory";
    resource->resource = "ram";
    resource->value = 97;
    all.push_back(resource);
    auto group = boost::make_shared<KXLServerGroupAlertData>();
    group->eid = kNode;
    group->message = "license";
    all.push_back(group);
    return all;
}

TEST(KXLEventRecords, EveryKindSurvivesTheWireWithItsClass) {
    for (const auto& data : every_kind_of_data()) {
        SCOPED_TRACE(data->getCategory());
        KXLEvent event("agent");
        KXLGUID guid;
        ASSERT_EQ(guid.generate(), 0);
        event.setGUID(guid);
        event.setData(data);
        // The category was never set by hand: setData() takes it from the data.
        EXPECT_EQ(event.getCategory(), data->getCategory());

        auto written = event_message({event});
        std::string wire = text_of(*written);
        // Goes through text instead of reading the written message directly, so the class of the
        // data has to be recovered from what the XML itself says.
        auto reparsed = parsed(wire);
        KXL::KXLIteratorPtr it(reparsed->newIterator());
        ASSERT_EQ(it->seek("data/event"), 0);
        KXLEvent read;
        ASSERT_EQ(it->getObj(read, 0), 0) << wire;
        EXPECT_EQ(read.getGUID(), guid);
        EXPECT_EQ(read.getSource(), "agent");
        EXPECT_EQ(read.getCategory(), data->getCategory());
        ASSERT_TRUE(read.getData());
        const KXLEventData& readData = *read.getData();
        const KXLEventData& writtenData = *data;
        // typeid on a reference to a polymorphic object gives the class of the object itself; on
        // the pointers it would give the same declared type for both sides. This catches data that
        // came back as another class with a matching category.
        EXPECT_EQ(typeid(readData), typeid(writtenData));

        // Written again, the record gives the same text.
        auto again = event_message({read});
        // Comparing the whole text covers the members that have no check of their own, such as the
        // resource and value of a resource alert.
        EXPECT_EQ(text_of(*again), wire);
    }
}

TEST(KXLEventRecords, ElementsAreMarkedWithTheirTypes) {
    auto message = event_message({status_event(kNode, 6)});
    std::string wire = text_of(*message);
    // The search starts at the colon because the namespace prefix is the writer's choice. The
    // closing quote keeps longer names that begin with "event" from matching.
    EXPECT_NE(wire.find(":event\""), std::string::npos) << wire;
    EXPECT_NE(wire.find(":env_status_event\""), std::string::npos) << wire;
    EXPECT_EQ(eventTypeName(EventID::kTypeEnvStatusEvent), "urn:qorhb:kxl:env_status_event");
}

TEST(KXLEventRecords, StatusEventMembers) {
    KXLEnvStatusEvent blank;
    EXPECT_FALSE(blank.eid.isValid());
    EXPECT_FALSE(blank.parent.isValid());
    // A blank record is not empty: both states start as (1, 0), whereas the two ids start invalid.
    EXPECT_EQ(blank.status, KXLEnvStatus(1, 0));
    EXPECT_EQ(blank.previousStatus, KXLEnvStatus(1, 0));

    auto message = event_message({status_event(kNode, 6)});
    KXL::KXLIteratorPtr it(message->newIterator());
    // Steps into the data element, past the event around it, so the status record is read on its
    // own.
    ASSERT_EQ(it->seek("data/event/event_data"), 0);
    boost::shared_ptr<KXLEnvStatusEvent> read;
    // Reads into a pointer of the derived class, so no cast from KXLEventData is needed. The false
    // flag rules out a default parser: the element's own type mark has to find the right one.
    ASSERT_EQ(it->getObject(read, KXLReaderDerived<KXLEnvStatusEvent, KXLEnvStatusEvent>(false), 0),
              0);
    EXPECT_EQ(read->eid, kNode);
    EXPECT_FALSE(read->parent.isValid()) << "a node has no parent";
    EXPECT_TRUE(read->status.isRunning());
    // status_event() passes a default KXLEnvStatus as the previous status, and that has to come
    // back from the message as absent.
    EXPECT_TRUE(read->previousStatus.isAbsent());
}

struct EventReadCase {
    const char* name;
    const char* body;  // the content of the event element
    // Whether the record as a whole can be read; there is no partial success.
    bool reads;
};

// A known category demands a data element whose xsi:type fits that category and whose id is
// present. An unknown category is accepted whatever its data looks like, here the bare text "x",
// while a record without a category is refused.
const EventReadCase kEventReads[] = {
    {"status without data", "<category>env_status</category>", false},
    {"status with alert data",
     "<category>env_status</category>"
     "<event_data xsi:type='k:alert'><eid>11111111-1111-1111-2222-222222222222</eid></event_data>",
     false},
    {"category and class disagree",
     "<category>resource_alert</category>"
     "<event_data xsi:type='k:server_group_alert'>"
     "<eid>11111111-1111-1111-2222-222222222222</eid></event_data>",
     false},
    {"status without its environment",
     "<category>env_status</category>"
     "<event_data xsi:type='k:env_status_event'><status><state>6</state></status></event_data>",
     false},
    {"no category", "<source>agent</source>", false},
    {"unknown category", "<category>backup</category><event_data>x</event_data>", true},
    {"untyped data of a known category",
     "<category>alert</category>"
     "<event_data><eid>11111111-1111-1111-2222-222222222222</eid></event_data>",
     false},
    {"alert",
     "<category>alert</category>"
     "<event_data xsi:type='k:alert'><eid>11111111-1111-1111-2222-222222222222</eid>"
     "<message>m</message></event_data>",
     true},
};

TEST(KXLEventRecords, ReadsWholeRecordsOrNothing) {
    for (const EventReadCase& c : kEventReads) {
        SCOPED_TRACE(c.name);
        // Both prefixes are declared on the event element around the body, so 'k:alert' in a case
        // resolves to urn:qorhb:kxl:alert.
        auto message =
            parsed(std::string("<event xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                               "xmlns:k='urn:qorhb:kxl'>") +
                   c.body + "</event>");
        KXL::KXLIteratorPtr it(message->newIterator());
        // Source and category hold recognisable values before the read, so the checks can tell a
        // member that was left alone from one that was assigned.
        KXLEvent event("earlier");
        event.setCategory("before");
        int result = it->getObj(event, 0);
        if (c.reads) {
            EXPECT_EQ(result, 0);
            EXPECT_NE(event.getCategory(), "before");
            EXPECT_EQ(event.getSource(), "earlier") << "no source element: the event's own";
        } else {
            EXPECT_NE(result, 0);
            // A failed read must not assign anything it had read up to then: in most failing cases
            // the category itself is well formed, and yet "before" has to remain.
            EXPECT_EQ(event.getCategory(), "before");
            EXPECT_FALSE(event.getData());
        }
    }
}

TEST(KXLEventRecords, UnknownCategoryReadsWithoutData) {
    auto message = parsed("<event><category>backup</category></event>");
    KXL::KXLIteratorPtr it(message->newIterator());
    KXLEvent event;
    // Without an event_data element a known category would fail here; an unknown one succeeds and
    // leaves the data pointer empty, so users of getData() have to test it.
    ASSERT_EQ(it->getObj(event, 0), 0);
    EXPECT_EQ(event.getCategory(), "backup");
    EXPECT_FALSE(event.getData());
}

// --- event messages ------------------------------------------------------------------------------

TEST(KXLEventMessageReader, DispatchesReadableRecordsInDocumentOrder) {
    // Of the four children, "other" is not an event element and "broken" has an id that cannot be
    // parsed. Neither may end the walk, since "third" comes after both.
    auto message = parsed(
        "<packet><data>"
        "<event><id>first</id><progress>10</progress></event>"
        "<other><id>not a record</id></other>"
        "<event><id>broken</id><environments><eid>bad</eid></environments></event>"
        "<event><id>third</id><progress>30</progress></event>"
        "</data></packet>");
    Journal journal;
    KXLDispatcher<KXLRequestProgressData> dispatcher;
    dispatcher.subscribe(calling<KXLRequestProgressData>([&](const KXLRequestProgressData& p) {
                             journal.push_back(p.requestID + ":" + std::to_string(p.progress));
                         }),
                         0);
    // The result counts the records handed to the dispatcher, so the unreadable event is left out:
    // 2, not 3.
    EXPECT_EQ(KXLEventMessageReader<KXLRequestProgressData>::dispatch(*message, dispatcher), 2);
    EXPECT_EQ(journal, (Journal{"first:10", "third:30"}));
}

TEST(KXLEventMessageReader, MessagesWithoutRecordsDispatchNothing) {
    // The cases are no data element, an empty one, one with a foreign child, and an event placed
    // directly under the packet, which does not count because records are looked for inside data.
    const char* const messages[] = {
        "<packet/>",
        "<packet><data/></packet>",
        "<packet><data><ok/></data></packet>",
        "<packet><event><category>x</category></event></packet>",
    };
    int calls = 0;
    KXLDispatcher<KXLEvent> dispatcher;
    dispatcher.subscribe(calling<KXLEvent>([&](const KXLEvent&) { ++calls; }), 0);
    for (const char* xml : messages) {
        auto message = parsed(xml);
        EXPECT_EQ(KXLEventMessageReader<KXLEvent>::dispatch(*message, dispatcher), 0) << xml;
    }
    // Checked apart from the returned counts, so a call that was made but not counted is noticed
    // too.
    EXPECT_EQ(calls, 0);
}

TEST(KXLEventMessageReader, GenericEventsKeepTheirData) {
    auto message = event_message({status_event(kNode, 6), status_event(kContainer, 1)});
    std::vector<KXLEID> seen;
    KXLDispatcher<KXLEvent> dispatcher;
    dispatcher.subscribe(calling<KXLEvent>([&](const KXLEvent& e) {
                             auto data =
                                 boost::dynamic_pointer_cast<KXLEnvStatusEvent>(e.getData());
                             // A fatal assertion returns from this lambda only, not from the test.
                             // The id is then missing from the list, and the comparison at the end
                             // fails as well.
                             ASSERT_TRUE(data);
                             seen.push_back(data->eid);
                         }),
                         -100);
    EXPECT_EQ(KXLEventMessageReader<KXLEvent>::dispatch(*message, dispatcher), 2);
    EXPECT_EQ(seen, (std::vector<KXLEID>{kNode, kContainer}));
}

TEST(KXLEventMessageReader, LoggedStreamDeliversItsTypeToTheTypedReceivers) {
    // The configuration event sits between two status events, to show that a record of another
    // class is passed over by the typed receivers without holding up the next one.
    KXLEvent config("agent");
    auto configData = boost::make_shared<KXLEnvConfigEvent>();
    configData->eid = kNode;
    config.setData(configData);
    auto message = event_message({status_event(kNode, 6), config, status_event(kContainer, 0)});
    // The first record without a source: it reads as the agent's.
    KXL::KXLIteratorPtr it(message->newIterator());
    // The path leads to the first event's source; the other two records keep theirs.
    ASSERT_EQ(it->seek("data/event/source"), 0);
    ASSERT_EQ(it->deleteCurrent(), 0);
    it.reset();

    Journal journal;
    KXLLoggedEventDispatcher<KXLEnvStatusEvent> dispatcher;
    dispatcher.subscribe(calling<KXLEvent>([&](const KXLEvent& e) {
                             journal.push_back(e.getSource() + ":" + e.getCategory());
                         }),
                         0);
    dispatcher.subscribe(calling<KXLEnvStatusEvent>([&](const KXLEnvStatusEvent& e) {
                             journal.push_back("status:" + e.eid.toString());
                         }),
                         0);
    // The count is of records read, not of typed deliveries: the configuration event is included
    // although the status receiver never hears of it.
    EXPECT_EQ(dispatchLoggedEvents(*message, dispatcher), 3);
    // Each status record gives its generic line and then its typed line before the next record is
    // taken up, so the journal alternates instead of listing the generic lines first.
    EXPECT_EQ(journal,
              (Journal{"agent:env_status", "status:" + kNode.toString(), "agent:env_config",
                       "agent:env_status", "status:" + kContainer.toString()}));
}

}  // namespace
