// Data of any shape, as session values travel.
//
// A KXLAnyData is one element (by default "value", element 1018) that the
// caller fills and reads through the iterator any() gives, with element ID 0
// for the element itself or child IDs below it. Copies are deep. In messages
// the writer copies the element's content under the current element and the
// reader takes the current element's content.
//
// KXLSession::ValueData is the value of one key in an agent session.
#pragma once

#include "KXLCore/KXLMessageHolder.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLWriterBase.h"

namespace KXL {

class KXLAnyData {
public:
    static constexpr int kDefaultElement = elem::value;

    explicit KXLAnyData(int elementID = kDefaultElement);
    KXLAnyData(const KXLAnyData&) = default;
    KXLAnyData& operator=(const KXLAnyData&) = default;
    virtual ~KXLAnyData() = default;

    // The iterator on the element; null only when no message could be made.
    KXLMessageIterator* any() const { return m_data.element(); }

    KXL_RECORD_IO(KXLAnyData);

private:
    KXLMessageHolder m_data;
};

struct KXLSession {
    class ValueData : public KXLAnyData {
    public:
        ValueData() : KXLAnyData(kDefaultElement) {}
    };
};

}  // namespace KXL
