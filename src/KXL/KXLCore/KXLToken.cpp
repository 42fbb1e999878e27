// Access token comparison and message layout.
#include "KXLCore/KXLToken.h"

#include "KXLCore/KXLRecordIDs.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

// Compares access tokens and moves them to and from messages. Writer and Reader name the same
// children in the same order, so a field added to one belongs in the other and in the comparison.
// Two tokens are equal only if their auth names also agree on being specified.
bool KXLToken::operator==(const KXLToken& other) const {
    return m_userSID == other.m_userSID && m_sids == other.m_sids &&
           m_restrictedSIDs == other.m_restrictedSIDs && m_privileges == other.m_privileges &&
           m_authName.isSpecified() == other.m_authName.isSpecified() &&
           m_authName.get() == other.m_authName.get();
}

int KXLToken::Writer::operator()(KXLMessageIterator& it, const KXLToken& value) const {
    RecordWriter w(it);
    w.record(RecordID::kUserSid, value.m_userSID)
        .recordList(RecordID::kSids, RecordID::kSid, value.m_sids)
        .recordList(RecordID::kRestrictedSids, RecordID::kSid, value.m_restrictedSIDs)
        .list(RecordID::kPrivileges, RecordID::kPrivilege, value.m_privileges, KXLStringWriter())
        .optionalRecord(RecordID::kAuthName, value.m_authName);
    // Asked once, for the whole chain of writes.
    return w.result();
}

int KXLToken::Reader::operator()(const KXLMessageIterator& it, KXLToken& value) const {
    // Reading goes into a fresh token, so a failure leaves value untouched and no entries of its
    // old sets survive a success.
    KXLToken read;
    RecordReader r(it);
    r.record(RecordID::kUserSid, read.m_userSID, true)
        .recordList(RecordID::kSids, RecordID::kSid, read.m_sids)
        .recordList(RecordID::kRestrictedSids, RecordID::kSid, read.m_restrictedSIDs)
        .list(RecordID::kPrivileges, RecordID::kPrivilege, read.m_privileges, KXLStringReader())
        .optionalRecord(RecordID::kAuthName, read.m_authName);
    if (r.result() != 0) {
        return r.result();
    }
    value = read;
    return 0;
}

}  // namespace KXL
