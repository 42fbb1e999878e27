// Event receivers and the dispatcher that calls them.
//
// A subscriber turns agent event messages into records of one type T and
// hands each record, and each report that records may have been lost, to its
// dispatcher. The dispatcher keeps the receivers that other parts of the
// program registered, ordered by priority (lowest number first; equal
// priorities in the order of registration), and calls every one of them.
//
// Dispatch works on a copy of the receiver list taken under the lock, so the
// receivers run without the lock: a receiver may register further receivers
// (they hear from the next record on) without deadlock, and a registration
// keeps its receiver alive for the whole dispatch. A receiver that throws
// does not keep the record, or the loss report, from the receivers after it:
// the exception is logged and the dispatch goes on.
//
// Receivers are reference-counted and held by the dispatcher for as long as
// it lives; the program never removes one. All of it runs in the single
// thread of the event loop; the lock only keeps the list consistent.
#pragma once

#include <exception>
#include <map>
#include <utility>

#include <boost/intrusive_ptr.hpp>

#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLLock.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLCore/vLog.h"

namespace KXL {

template <class T>
class KXLReceiver : public virtual KXLRefCounter {
public:
    // One record.
    virtual void handleEvent(const T& event) = 0;
    // Records of the environment may have been missed (the subscription
    // broke); the default ignores it.
    virtual void handleEventLoss(const KXLEID& eid) { (void)eid; }
    ~KXLReceiver() override = default;
};

template <class T>
class KXLDispatcher {
public:
    using ReceiverSP = boost::intrusive_ptr<KXLReceiver<T>>;
    using Receivers = std::multimap<int, ReceiverSP>;

    KXLDispatcher() = default;
    KXLDispatcher(const KXLDispatcher&) = delete;
    KXLDispatcher& operator=(const KXLDispatcher&) = delete;
    ~KXLDispatcher() = default;

    // Adds the receiver under the priority, after the receivers already
    // registered with the same priority; 0, or -1 for a null receiver.
    int subscribe(const ReceiverSP& receiver, int priority) {
        if (!receiver) {
            return -1;
        }
        KXLGuard guard(m_lock);
        m_receivers.emplace(priority, receiver);
        return 0;
    }

    // A copy of the receiver list, with its own references.
    Receivers getSubscribers() const {
        KXLGuard guard(m_lock);
        return m_receivers;
    }

    // Calls every receiver's handleEvent, in priority order.
    void handleEvent(const T& event) {
        const Receivers receivers = getSubscribers();
        for (const auto& entry : receivers) {
            try {
                entry.second->handleEvent(event);
            } catch (const std::exception& e) {
                KXCP_ERROR() << "receiver has failed: " << e.what() << std::endl;
            } catch (...) {
                KXCP_ERROR() << "receiver has failed: unknown exception." << std::endl;
            }
        }
    }

    // Calls every receiver's handleEventLoss, in priority order.
    void handleEventLoss(const KXLEID& eid) {
        const Receivers receivers = getSubscribers();
        for (const auto& entry : receivers) {
            try {
                entry.second->handleEventLoss(eid);
            } catch (const std::exception& e) {
                KXCP_ERROR() << "receiver has failed: " << e.what() << std::endl;
            } catch (...) {
                KXCP_ERROR() << "receiver has failed: unknown exception." << std::endl;
            }
        }
    }

private:
    mutable KXLLock m_lock;
    Receivers m_receivers;
};

}  // namespace KXL
