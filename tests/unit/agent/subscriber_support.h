// The scripted peer of the subscription tests: the subscriber's link is one
// end of an in-process link, and the test plays the other end (what the
// director and the agent do for a subscription): it answers subscription
// requests (accept, refuse, stay silent, drop the link), sends event
// messages and configuration notices, and ends subscriptions. The access
// hands out the current link, and a new one once it is lost, and keeps
// restart timers for the test to look at and fire; the fixture gives the
// subscriber the test's clock and a receiver that journals what it hears.
#pragma once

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
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLControl/KXLOperator.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLSubscriber.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace subscriber_test {

using namespace KXL;

using Journal = std::vector<std::string>;

typedef KXL::auto_destroy<KXL::KXLMessage> MessagePtr;

inline MessagePtr parsed(const std::string& xml) {
    MessagePtr message(new KXAXML);
    EXPECT_EQ(message->parse(xml.c_str()), 0) << xml;
    return message;
}

// What the peer does with a subscription request.
enum class Answer { Accept, Refuse, Ignore, DropLink };

class ScriptedLink;

// The peer end's handler: every message the subscriber sends.
class PeerHandler : public KXLTaskHandlerPrototype {
public:
    explicit PeerHandler(ScriptedLink* link) : m_link(link) {}
    void handle(KXLMessage* message) override;
    void abort(int) override {}

private:
    ScriptedLink* m_link;
};

// One link between the subscriber (near end) and the test (far end).
class ScriptedLink {
public:
    // answer: what the access says now, looked at for every request.
    ScriptedLink(const KXLEventLoopSP& loop, const Answer& answer) : answer(answer) {
        auto ends = KXLLocalTransport::makePair(loop);
        near = ends.first;
        far = ends.second;
        far->setDefaultHandler(KXLTaskHandlerSP(new PeerHandler(this)));
    }
    // The link is left as it is: whoever still uses it is the test's to stop.
    ~ScriptedLink() { far->setDefaultHandler(KXLTaskHandlerSP()); }

    bool lost() const { return !near->isConnected(); }

    void receive(KXLMessage* message) {
        MessagePtr owned(message);
        KXL::KXLIteratorPtr it(message->newIterator());
        std::string name;
        if (!it || it->getValue(name, "/data/system/subscribe/name") != 0) {
            others.push_back(message->toText());
            return;
        }
        int type = 0;
        message->getType(type);
        EXPECT_EQ(type & 2, 2) << "a subscription request asks for an answer";
        EXPECT_TRUE(message->getTarget().empty()) << "a system message has no target";
        requests.push_back(name);
        it.reset();
        switch (answer) {
            case Answer::Accept:
                reply(*message, 0, name);
                return;
            case Answer::Refuse:
                reply(*message, 403, "subscription refused: " + name);
                return;
            case Answer::Ignore:
                return;
            case Answer::DropLink:
                drop();
                return;
        }
    }

    // An answer with the request's ID: the ok mark, or an error.
    void reply(const KXLMessage& request, int code, const std::string& text) {
        KXLMessage* reply = request.genReply("kxagent");
        ASSERT_NE(reply, nullptr);
        KXL::KXLIteratorPtr it(reply->newIterator());
        ASSERT_EQ(it->seek(1307), 0);
        if (code == 0) {
            KXLOperatorFunctionalPrototype::addOk(it.get());
        } else {
            KXLOperatorFunctionalPrototype::addErrorText(it.get(), code, text);
        }
        it.reset();
        far->send(reply, -1);
    }

    // A message without ID addressed to the name, with that data content.
    void sendTo(const std::string& name, const std::string& dataContent) {
        MessagePtr message = parsed("<packet version=\"4.5.0\" origin=\"kxagent\" target=\"" +
                                    name + "\"><data>" + dataContent + "</data></packet>");
        far->send(message.release(), -1);
    }

    // The agent's notice of an ended subscription.
    void endSubscription(const std::string& name, int code = 410,
                         const std::string& text = "subscription ended") {
        sendTo(name,
               "<error><code>" + std::to_string(code) + "</code><text>" + text + "</text></error>");
    }

    void drop() { far->disconnect(); }

    const Answer& answer;
    KXLLocalTransport::SP near;
    KXLLocalTransport::SP far;
    std::vector<std::string> requests;  // the names subscribed, in order
    std::vector<std::string> others;    // anything else the subscriber sent
};

inline void PeerHandler::handle(KXLMessage* message) {
    m_link->receive(message);
}

// Connections over the current link (a new one once it is lost); timers are
// kept, not run.
class ScriptedAccess : public KXLAccessPrototype {
public:
    explicit ScriptedAccess(const KXLEventLoopSP& loop) : m_loop(loop) {}

    KXLAsyncConnectionSP getAsyncConnection() override {
        ++sharedConnections;
        return connect();
    }
    KXLAsyncConnectionSP newAsyncConnection() override {
        ++ownConnections;
        return connect();
    }
    int addTimeoutHandler(const KXLTimeoutHandlerSP& handler) override {
        timers.push_back(handler);
        return 0;
    }

    // Fires the timers registered so far; how many.
    std::size_t fireTimers() {
        std::vector<KXLTimeoutHandlerSP> due;
        due.swap(timers);
        for (const KXLTimeoutHandlerSP& timer : due) timer->timeoutEvent(::time(nullptr), 0);
        return due.size();
    }

    ScriptedLink& link() { return *links.back(); }
    std::size_t linkCount() const { return links.size(); }
    // Every subscription request on every link.
    std::size_t requestCount() const {
        std::size_t n = 0;
        for (const auto& l : links) n += l->requests.size();
        return n;
    }

    Answer answer = Answer::Accept;
    bool brokenLinks = false;  // new links are lost before they are used
    int sharedConnections = 0;
    int ownConnections = 0;
    std::vector<KXLTimeoutHandlerSP> timers;

private:
    KXLAsyncConnectionSP connect() {
        if (links.empty() || links.back()->lost()) {
            links.push_back(std::make_unique<ScriptedLink>(m_loop, answer));
            if (brokenLinks)
                links.back()->drop();
        }
        return KXLAsyncConnectionSP(new KXLAsyncConnectionPrototype(KXLPipeSP(link().near.get())));
    }

    KXLEventLoopSP m_loop;
    std::vector<std::unique_ptr<ScriptedLink>> links;
};

// Gives the access, or none while switched off.
class SwitchedProvider : public KXLAccessProviderPrototype {
public:
    explicit SwitchedProvider(const KXLAccessSP& access) : m_access(access) {}
    KXLAccessSP getAccess() override { return on ? m_access : KXLAccessSP(); }
    bool on = true;

private:
    KXLAccessSP m_access;
};

// Writes "name:record" for every record and "name:loss" for every loss.
template <class T>
class JournalReceiver : public KXLReceiver<T> {
public:
    typedef std::function<std::string(const T&)> Describe;
    JournalReceiver(Journal& journal, std::string name, Describe describe)
        : m_journal(journal), m_name(std::move(name)), m_describe(std::move(describe)) {}
    void handleEvent(const T& record) override {
        m_journal.push_back(m_name + ":" + m_describe(record));
    }
    void handleEventLoss(const KXLEID& eid) override {
        m_journal.push_back(m_name + ":loss" + (eid == kTarget ? "" : "(other)"));
    }
    static const KXLEID kTarget;

private:
    Journal& m_journal;
    std::string m_name;
    Describe m_describe;
};

template <class T>
const KXLEID JournalReceiver<T>::kTarget(0x1111111111111111LL, 0x2222222222222222LL);

inline const KXLEID kTarget = JournalReceiver<KXLRequestProgressData>::kTarget;

inline std::string progress_of(const KXLRequestProgressData& p) {
    return p.requestID;
}

// A progress record that reads, or (without an ID: broken) one that does not.
inline std::string progress_record(const std::string& id) {
    if (id.empty())
        return "<event><id>broken</id><environments><eid>bad</eid></environments></event>";
    return "<event><id>" + id + "</id><progress>10</progress></event>";
}

typedef KXLSubscriber<KXLRequestProgressData> ProgressSubscriber;
typedef boost::intrusive_ptr<ProgressSubscriber> ProgressSubscriberSP;

class SubscriberTest : public ::testing::Test {
protected:
    void SetUp() override { makeSubscriber(KXLEventLoopSP()); }
    // A real loop releases its timers when it goes; the scripted access
    // keeps them for the tests, so they are dropped here.
    void TearDown() override {
        subscriber->stop();
        access->timers.clear();
    }

    // A subscriber over links that deliver at once (no loop) or through the
    // loop given.
    void makeSubscriber(const KXLEventLoopSP& messageLoop) {
        if (subscriber)
            subscriber->stop();
        loop = messageLoop;
        access = new ScriptedAccess(loop);
        provider = new SwitchedProvider(access);
        subscriber = new ProgressSubscriber(kTarget, provider, false, nullptr);
        subscriber->setClock([this] { return now; });
        subscriber->subscribe(receiver("a"), 0);
    }

    boost::intrusive_ptr<KXLReceiver<KXLRequestProgressData>> receiver(const std::string& name) {
        return new JournalReceiver<KXLRequestProgressData>(journal, name, progress_of);
    }

    void settle() {
        if (loop)
            loop->poll();
    }

    // The peer drops the current link; settles.
    void breakLink() {
        access->link().drop();
        settle();
    }

    const std::string name = KXLRequestProgressData::subscriptionName;
    time_t now = 1000;
    KXLEventLoopSP loop;
    boost::intrusive_ptr<ScriptedAccess> access;
    boost::intrusive_ptr<SwitchedProvider> provider;
    ProgressSubscriberSP subscriber;
    Journal journal;
};

}  // namespace subscriber_test
