// From an event message to dispatched records: the reading half of a
// subscriber's handle().
//
// KXLEventMessageReader<T>::dispatch reads every record of one event message
// and hands each to a dispatcher, in document order: the records are the
// children of the data element (1307) tagged T::eventTag, each read through
// the derived-record registry of T without a default parser
// (KXLReaderDerived<T, T>). A record that cannot be read is skipped; a
// message without the data element or without records dispatches nothing.
// Event types that arrive differently specialise the template (the agent
// configuration notice does, in KXCPMasterStatus.h).
//
// dispatchLoggedEvents reads the generic records (KXLEvent, tagged
// KXLEvent::eventTag) of a message of a logged stream into one event built
// with the source "agent", and hands each that reads to a logged-event
// dispatcher, which passes its data on to the T receivers.
//
// Both answer the number of records dispatched. The caller keeps the
// message: a subscriber destroys it after the call.
#pragma once

#include <memory>

#include <boost/shared_ptr.hpp>

#include "KXLEvents/KXLDerivedParserFactory.h"
#include "KXLEvents/KXLDispatcher.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLLoggedEventDispatcher.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLReaderDerived.h"

namespace KXL {

namespace detail {

// An iterator on the first child tagged `tag` of the message's data
// element; null when there is none.
inline KXLIteratorPtr firstEventRecord(const KXLMessage& message, int tag) {
    KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(elem::data) != 0 || it->seekChild(tag) != 0) {
        return nullptr;
    }
    return it;
}

}  // namespace detail

template <class T>
struct KXLEventMessageReader {
    static int dispatch(const KXLMessage& message, KXLDispatcher<T>& dispatcher) {
        KXLIteratorPtr it = detail::firstEventRecord(message, T::eventTag);
        if (!it) {
            return 0;
        }
        int dispatched = 0;
        boost::shared_ptr<T> record;
        do {
            if (it->getObject(record, KXLReaderDerived<T, T>(false), 0) == 0) {
                dispatcher.handleEvent(*record);
                ++dispatched;
            }
        } while (it->seekNext(T::eventTag) == 0);
        return dispatched;
    }
};

template <class T>
int dispatchLoggedEvents(const KXLMessage& message, KXLLoggedEventDispatcher<T>& dispatcher) {
    KXLIteratorPtr it = detail::firstEventRecord(message, KXLEvent::eventTag);
    if (!it) {
        return 0;
    }
    int dispatched = 0;
    KXLEvent event("agent");
    do {
        if (it->getObj(event, 0) == 0) {
            dispatcher.handleEvent(event);
            ++dispatched;
        }
    } while (it->seekNext(KXLEvent::eventTag) == 0);
    return dispatched;
}

}  // namespace KXL
