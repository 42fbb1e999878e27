// Data of any shape (see KXLAnyData.h).
#include "KXLCore/KXLAnyData.h"

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

KXLAnyData::KXLAnyData(int elementID) {
    std::string name = KXLDefaultMap::findElemID(elementID);
    // The element is created by name, so the ID is looked up first. An ID without a name gets
    // KXL_INVALID_TAG instead of an empty element name.
    m_data.create(name.empty() ? std::string(KXL_INVALID_TAG) : name);
}

int KXLAnyData::Writer::operator()(KXLMessageIterator& it, const KXLAnyData& value) const {
    return value.m_data.copyContentTo(it);
}

int KXLAnyData::Reader::operator()(const KXLMessageIterator& it, KXLAnyData& value) const {
    return value.m_data.copyContentFrom(it);
}

}  // namespace KXL
