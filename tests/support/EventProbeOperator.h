// A test-only operator "eventprobe" of the director's process, registered by
// the test copy of the daemon (qorhbd-test), never by qorhbd. It follows the
// agent's request-progress events the way the daemon's own event followers
// do: a KXLSubscriber over its local access, whose subscription request
// travels on the operator's link to the director.
//
// Commands (children of /data, or of /data/eventprobe):
//   <start/>   starts the subscription; reply: the ok mark, or error 500
//              when it cannot be started
//   <events/>  reply: /data/subscribed (1 while a link carries the
//              subscription, else 0) and one /data/entry per request ID of
//              a record and per loss ("loss"), in arrival order
// Include this header in exactly one translation unit of a program and call
// kxcp_register_event_probe_operator() from a static initialiser there.
#pragma once

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLEvents/KXLSubscriber.h"
#include "KXLMessage/KXLMessageIterator.h"

class KXCPEventProbeOperator : public KXL::KXLOperatorAsyncPrototype {
public:
    typedef KXL::KXLSubscriber<KXL::KXLRequestProgressData> Subscriber;

    KXCPEventProbeOperator() {
        addMethod("start", KXLOpMethodInfo(&KXCPEventProbeOperator::methodStart, 100, 0));
        addMethod("events", KXLOpMethodInfo(&KXCPEventProbeOperator::methodEvents, 100, 0));
    }
    ~KXCPEventProbeOperator() override {
        if (m_subscriber)
            m_subscriber->stop();
    }

    int methodStart(KXL::KXLMessageIterator*, KXL::KXLMessageIterator* reply) {
        if (!m_subscriber) {
            m_subscriber = new Subscriber(KXL::KXLEID(), getLocalAccess(), false, nullptr);
            m_subscriber->subscribe(new Journal(m_entries), 0);
        }
        const int rc = m_subscriber->start();
        if (reply == nullptr)
            return 0;
        if (rc != 0)
            addErrorText(reply, 500, "the subscription cannot be started");
        else
            addOk(reply);
        return 0;
    }

    int methodEvents(KXL::KXLMessageIterator*, KXL::KXLMessageIterator* reply) {
        if (reply == nullptr)
            return 0;
        reply->putValue(m_subscriber && m_subscriber->isSubscribed() ? 1 : 0, "subscribed");
        for (const std::string& entry : m_entries) {
            if (reply->newChild("entry") != 0 || reply->putValue(entry, std::string()) != 0 ||
                reply->seekParent() != 0) {
                addErrorText(reply, 500, "the journal cannot be written");
                break;
            }
        }
        return 0;
    }

private:
    // Writes each record's request ID, and "loss", into the operator's
    // journal (which outlives it: the operator stops its subscriber first).
    class Journal : public KXL::KXLReceiver<KXL::KXLRequestProgressData> {
    public:
        explicit Journal(std::vector<std::string>& entries) : m_entries(entries) {}
        void handleEvent(const KXL::KXLRequestProgressData& record) override {
            m_entries.push_back(record.requestID);
        }
        void handleEventLoss(const KXL::KXLEID&) override { m_entries.push_back("loss"); }

    private:
        std::vector<std::string>& m_entries;
    };

    std::vector<std::string> m_entries;
    boost::intrusive_ptr<Subscriber> m_subscriber;
};

// One instance in the director's process.
inline void kxcp_register_event_probe_operator() {
    static KXL::KXLOpFactory* factory =
        new KXL::KXLOperatorFactory<KXCPEventProbeOperator, const char*, 1, 1, 1, true>(
            "eventprobe", "", 10);
    (void)factory;
}
