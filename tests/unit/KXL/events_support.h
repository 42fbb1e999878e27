// The harness of the event dispatch tests: a polymorphic test record for the
// parser registry, receivers that journal, call back or throw, and messages
// of event records built and read as text.
#pragma once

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

namespace evtest {

// A polymorphic test record with two subclasses, for the parser registry.
struct Figure {
    virtual ~Figure() = default;
    virtual std::string kind() const { return "figure"; }
    std::string name;
    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, Figure& f) const {
            return it.getValue(f.name, 1026);
        }
    };
};

struct Circle : Figure {
    std::string kind() const override { return "circle"; }
    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, Circle& c) const {
            return it.getValue(c.name, 1026);
        }
    };
};

struct Square : Figure {
    std::string kind() const override { return "square"; }
    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, Square& s) const {
            return it.getValue(s.name, 1026);
        }
    };
};

}  // namespace evtest

namespace events_test {

using namespace KXL;
using evtest::Circle;
using evtest::Figure;
using evtest::Square;

// --- helpers ----------------------------------------------------------------------------

struct Note {
    int value = 0;
};

using Journal = std::vector<std::string>;

// Writes "name:value" for every record and "name:loss" for every loss report.
class JournalReceiver : public KXLReceiver<Note> {
public:
    JournalReceiver(Journal& journal, std::string name) : m_journal(journal), m_name(name) {}
    void handleEvent(const Note& note) override {
        m_journal.push_back(m_name + ":" + std::to_string(note.value));
    }
    void handleEventLoss(const KXLEID& eid) override {
        m_journal.push_back(m_name + ":loss" + (eid.isValid() ? "" : "(invalid)"));
    }

private:
    Journal& m_journal;
    std::string m_name;
};

// Runs a function for every record; keeps the default loss handler.
template <class T>
class CallReceiver : public KXLReceiver<T> {
public:
    explicit CallReceiver(std::function<void(const T&)> fn) : m_fn(std::move(fn)) {}
    void handleEvent(const T& event) override { m_fn(event); }

private:
    std::function<void(const T&)> m_fn;
};

template <class T>
boost::intrusive_ptr<KXLReceiver<T>> calling(std::function<void(const T&)> fn) {
    return new CallReceiver<T>(std::move(fn));
}

inline boost::intrusive_ptr<KXLReceiver<Note>> journaling(Journal& journal,
                                                          const std::string& name) {
    return new JournalReceiver(journal, name);
}

// A receiver whose both handlers throw.
class ThrowingReceiver : public KXLReceiver<Note> {
public:
    explicit ThrowingReceiver(bool standard) : m_standard(standard) {}
    void handleEvent(const Note&) override { fail(); }
    void handleEventLoss(const KXLEID&) override { fail(); }

private:
    void fail() {
        if (m_standard) {
            throw std::runtime_error("receiver broke");
        }
        throw 42;
    }
    bool m_standard;
};

// A message parsed from text.
inline auto_destroy<KXAXML> parsed(const std::string& xml) {
    auto_destroy<KXAXML> message(new KXAXML);
    EXPECT_EQ(message->parse(xml.c_str()), 0) << xml;
    return auto_destroy<KXAXML>(message.release());
}

// The message's XML text without the declaration and the final NUL.
inline std::string text_of(KXLMessage& message) {
    char* out = nullptr;
    int length = 0;
    if (message.serialize(&out, &length) != 0) {
        return std::string();
    }
    std::string s(out, length > 0 ? length - 1 : 0);
    std::free(out);
    std::size_t body = s.find("?>");
    return body == std::string::npos ? s : s.substr(s.find('<', body));
}

// A packet whose data element holds every given event, written with the
// event writer under the record tag.
inline auto_destroy<KXAXML> event_message(const std::vector<KXLEvent>& events) {
    auto_destroy<KXAXML> message(new KXAXML);
    EXPECT_EQ(message->create("packet"), 0);
    KXL::KXLIteratorPtr it(message->newIterator());
    EXPECT_EQ(it->newChild(elem::data), 0);
    for (const KXLEvent& event : events) {
        EXPECT_EQ(it->newChild(KXLEvent::eventTag), 0);
        EXPECT_EQ(it->putObject(event, KXLEvent::Writer(), 0), 0);
        it->seekParent();
    }
    it.reset();
    return auto_destroy<KXAXML>(message.release());
}

inline const KXLEID kNode(0x1111111111111111LL, 0x2222222222222222LL);
inline const KXLEID kContainer(0x3333333333333333LL, 0x4444444444444444LL);

inline KXLEvent status_event(const KXLEID& eid, int state) {
    KXLEvent event("agent");
    event.setData(boost::shared_ptr<KXLEventData>(
        new KXLEnvStatusEvent(eid, KXLEID::EID_INVALID, KXLEnvStatus(state, 0), KXLEnvStatus())));
    return event;
}

}  // namespace events_test
