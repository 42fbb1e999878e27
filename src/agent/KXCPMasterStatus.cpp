// Configuration notices read as Master::Status events (see
// KXCPMasterStatus.h).
#include "agent/KXCPMasterStatus.h"

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIteratorT.h"

namespace Master {
namespace Status {

// Initialised from the constant, not from KXLConfiguration::subscriptionName:
// the two strings live in different units, whose static initialisation
// order is not defined.
const std::string Event::subscriptionName = KXL::KXLConfiguration::kSubscriptionName;

int Event::Reader::operator()(const KXL::KXLMessageIterator& it, Event& event) const {
    auto configuration = std::make_unique<KXL::KXLConfiguration>();
    if (it.getObj(*configuration, KXL::KXLConfiguration::eventTag) == 0 &&
        configuration->getMessage() != nullptr) {
        event.setConfiguration(std::move(configuration));
    }
    return 0;
}

int Event::Writer::operator()(KXL::KXLMessageIterator& it, const Event& event) const {
    if (!event.configuration) {
        return 0;
    }
    return it.putObj(*event.configuration, 0);
}

int dispatchNotice(const KXL::KXLMessage& notice, KXL::KXLDispatcher<Event>& dispatcher) {
    KXL::KXLIteratorPtr it(notice.newIterator());
    if (!it || it->seek(KXL::elem::data) != 0) {
        return 0;
    }
    Event event;
    if (it->getObj(event, 0) != 0) {
        return 0;
    }
    dispatcher.handleEvent(event);
    return 1;
}

}  // namespace Status
}  // namespace Master
