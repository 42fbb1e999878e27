// Message layout of access checks and their answers.
#include "KXLCore/KXLAccess.h"

#include "KXLCore/KXLRecordIDs.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

using namespace RecordID;

namespace {

// Serves both KXLAce and KXLCheck, which need only share the member names scope, operations and
// names. A change of layout here changes both records, and read_access must look for the same IDs.
template <class Record>
int write_access(KXLMessageIterator& it, const Record& v) {
    return RecordWriter(it)
        .record(kScope, v.scope)
        .list(kOperations, kOp, v.operations, KXLIntWriter())
        .list(kNames, elem::name, v.names, KXLStringWriter())
        .result();
}

template <class Record>
int read_access(const KXLMessageIterator& it, Record& value) {
    // Filled apart from the caller's record, so a failed read leaves value as it was and a good
    // one replaces all three members, keeping no old list items.
    Record read;
    RecordReader r(it);
    r.record(kScope, read.scope, true)
        .list(kOperations, kOp, read.operations, KXLIntReader())
        .list(kNames, elem::name, read.names, KXLStringReader());
    if (r.result() != 0) {
        return r.result();
    }
    value = read;
    return 0;
}

}  // namespace

// The four operators below only pick the record type for the shared templates.
int KXLAce::Writer::operator()(KXLMessageIterator& it, const KXLAce& v) const {
    return write_access(it, v);
}
int KXLAce::Reader::operator()(const KXLMessageIterator& it, KXLAce& v) const {
    return read_access(it, v);
}
int KXLCheck::Writer::operator()(KXLMessageIterator& it, const KXLCheck& v) const {
    return write_access(it, v);
}
int KXLCheck::Reader::operator()(const KXLMessageIterator& it, KXLCheck& v) const {
    return read_access(it, v);
}

}  // namespace KXL
