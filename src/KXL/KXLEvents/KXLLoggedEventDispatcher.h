// The dispatcher of events that the agent delivers as generic records.
//
// The agent's alert, environment configuration and environment status
// streams arrive as generic event records (KXLEvent), each with its specific
// record as data. KXLLoggedEventDispatcher<T> carries two receiver lists: the
// T receivers (a virtual base, so that a subscriber that is also a
// KXLDispatcher<T> shares it) and the receivers of the generic records. A
// generic record goes first to the generic receivers, then, when its data is
// a T, the data goes to the T receivers: one T dispatch per generic record
// of T's kind, none for any other. A loss report reaches the generic
// receivers first, then the T receivers.
#pragma once

#include <boost/pointer_cast.hpp>

#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventRecords.h"

namespace KXL {

template <class T>
class KXLLoggedEventDispatcher : public virtual KXLDispatcher<T>, public KXLDispatcher<KXLEvent> {
public:
    using TDispatcher = KXLDispatcher<T>;
    using EventDispatcher = KXLDispatcher<KXLEvent>;

    // Receivers of either list; getSubscribers() gives the T list (the
    // generic one through EventDispatcher::getSubscribers()).
    using EventDispatcher::subscribe;
    using TDispatcher::getSubscribers;
    using TDispatcher::handleEvent;
    using TDispatcher::subscribe;

    // One generic record: to the generic receivers, then its T data to the
    // T receivers.
    void handleEvent(const KXLEvent& event) {
        EventDispatcher::handleEvent(event);
        boost::shared_ptr<T> data = boost::dynamic_pointer_cast<T>(event.getData());
        if (data) {
            TDispatcher::handleEvent(*data);
        }
    }

    // Records of the environment may have been lost: every receiver of both
    // lists hears of it, the generic ones first.
    void handleEventLoss(const KXLEID& eid) {
        EventDispatcher::handleEventLoss(eid);
        TDispatcher::handleEventLoss(eid);
    }
};

}  // namespace KXL
