// Auth name comparison and message layout.
#include "KXLCore/KXLAuthName.h"

#include "KXLCore/KXLRecordIDs.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

namespace {

// Compares the specified state as well as the text, so an unspecified realm differs from one
// specified as an empty text.
bool same(const KXLOptionalProperty<std::string>& a, const KXLOptionalProperty<std::string>& b) {
    return a.isSpecified() == b.isSpecified() && a.get() == b.get();
}

}  // namespace

bool KXLAuthName::operator==(const KXLAuthName& other) const {
    return same(m_loginName, other.m_loginName) && same(m_realm, other.m_realm) &&
           m_realmID == other.m_realmID;
}

int KXLAuthName::Writer::operator()(KXLMessageIterator& it, const KXLAuthName& value) const {
    RecordWriter w(it);
    w.optionalText(RecordID::kLoginName, value.m_loginName)
        .optionalText(RecordID::kRealm, value.m_realm);
    // A nil GUID is left out of the message. The reader then keeps the default GUID of its fresh
    // record, so the member comes back nil.
    if (value.m_realmID.isValid()) {
        w.record(RecordID::kRealmId, value.m_realmID);
    }
    return w.result();
}

int KXLAuthName::Reader::operator()(const KXLMessageIterator& it, KXLAuthName& value) const {
    // Starting from an empty record means a missing child cannot leave an old member of value in
    // place, and value changes only when the whole read succeeds.
    KXLAuthName read;
    RecordReader r(it);
    r.optionalText(RecordID::kLoginName, read.m_loginName)
        .optionalText(RecordID::kRealm, read.m_realm)
        .record(RecordID::kRealmId, read.m_realmID);
    if (r.result() != 0) {
        return r.result();
    }
    value = read;
    return 0;
}

}  // namespace KXL
