// Message layout of the info, progress and status records.
#include "KXLCore/KXLInfo.h"

#include <sstream>

#include "KXLCore/KXLRecordIDs.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

using namespace RecordID;

// Built during static initialization, so initializers of static objects in other source files
// cannot count on it being ready.
const std::string KXLRequestProgressData::subscriptionName = "request_progress";

namespace {

// Info parameters are written in the multimap's order; each keeps its own
// name, which is also its key when read back.
struct ParameterWriter : KXLWriterBase {
    int operator()(KXLMessageIterator& it, const KXLInfo::Parameters::value_type& entry) const {
        // The map key itself is not written. A parameter renamed through the mutable
        // getParameters() is therefore read back under its new name.
        return KXLInfo::Writer()(it, entry.second);
    }
};

struct ParameterReader {
    int operator()(const KXLMessageIterator& it, KXLInfo& info) const {
        // The parameter is read completely before it is added, because addParameter() takes the
        // map key from its name. KXLInfo::Reader uses this reader in turn for the parameter's own
        // parameters, so nesting is handled by recursion.
        KXLInfo parameter;
        int result = KXLInfo::Reader()(it, parameter);
        if (result == 0) {
            info.addParameter(parameter);
        }
        return result;
    }
};

}  // namespace

int KXLInfo::Writer::operator()(KXLMessageIterator& it, const KXLInfo& v) const {
    RecordWriter w(it);
    w.text(elem::name, v.m_name).text(elem::message, v.m_message).flag(kFlag, v.m_flag);
    // An info record without parameters gets no kParameters element at all, which is why the
    // reader treats that element as optional.
    if (!v.m_parameters.empty()) {
        w.list(kParameters, kInfoParameter, v.m_parameters, ParameterWriter());
    }
    return w.result();
}

int KXLInfo::Reader::operator()(const KXLMessageIterator& it, KXLInfo& value) const {
    // Reading into a fresh record keeps the caller's value unchanged on failure. It also drops the
    // caller's old parameters on success, since ParameterReader only adds to the map.
    KXLInfo read;
    RecordReader r(it);
    r.text(elem::name, read.m_name).text(elem::message, read.m_message).flag(kFlag, read.m_flag);
    if (r.result() != 0) {
        return r.result();
    }
    // The outer reader finds the kParameters element, and the list reader inside it hands each
    // kInfoParameter item to ParameterReader with the new record as the target.
    int result =
        KXLReaderID(KXLReaderListEx(ParameterReader(), kInfoParameter, KXL_READER_OPTIONAL),
                    kParameters, KXL_READER_OPTIONAL)(it, read);
    if (result != 0) {
        return result;
    }
    value = read;
    return 0;
}

std::string KXLRequestProgressData::toString() const {
    std::ostringstream out;
    // Only the message is taken from the info record. The title, environments, session, times,
    // priority and flags do not appear, so two records that differ only in those give the same
    // text.
    out << "request " << requestID << " operation '" << operation << "' progress " << progress
        << " status " << status << " code " << code << " message '" << info.getMessage() << "'";
    return out.str();
}

bool KXLRequestProgressData::operator==(const KXLRequestProgressData& o) const {
    // Covers every data member, so a new member has to be added here as well as to the writer and
    // reader. The info comparison goes down through nested parameters and depends on order: two
    // parameters of the same name, added the other way round, make the records unequal.
    return requestID == o.requestID && title == o.title && info == o.info &&
           operation == o.operation && progress == o.progress && status == o.status &&
           code == o.code && environments == o.environments && sessionID == o.sessionID &&
           startTime == o.startTime && updateTime == o.updateTime && priority == o.priority &&
           flags == o.flags;
}

int KXLRequestProgressData::Writer::operator()(KXLMessageIterator& it,
                                               const KXLRequestProgressData& v) const {
    // Each element ID here has its counterpart in the reader below. The session goes out as plain
    // text and each environment as GUID text inside kEnvironments.
    return RecordWriter(it)
        .text(elem::id, v.requestID)
        .text(kTitle, v.title)
        .record(kInfo, v.info)
        .text(kOperation, v.operation)
        .integer(kProgress, v.progress)
        .integer(elem::status, v.status)
        .integer(elem::code, v.code)
        .list(kEnvironments, elem::eid, v.environments, KXLGUID::Writer())
        .text(kSessionId, v.sessionID.get())
        .integer(kStartTime, v.startTime)
        .integer(kUpdateTime, v.updateTime)
        .integer(kPriority, v.priority)
        .integer(kFlags, v.flags)
        .result();
}

int KXLRequestProgressData::Reader::operator()(const KXLMessageIterator& it,
                                               KXLRequestProgressData& value) const {
    KXLRequestProgressData read;
    // The session arrives as text and is held here until the other members have been read, then
    // handed to sessionID.
    std::string session;
    RecordReader r(it);
    r.text(elem::id, read.requestID)
        .text(kTitle, read.title)
        .record(kInfo, read.info)
        .text(kOperation, read.operation)
        .integer(kProgress, read.progress)
        .integer(elem::status, read.status)
        .integer(elem::code, read.code)
        .list(kEnvironments, elem::eid, read.environments, KXLGUID::Reader())
        .text(kSessionId, session)
        .integer(kStartTime, read.startTime)
        .integer(kUpdateTime, read.updateTime)
        .integer(kPriority, read.priority)
        .integer(kFlags, read.flags);
    if (r.result() != 0) {
        return r.result();
    }
    read.sessionID.set(session);
    value = read;
    return 0;
}

int KXLEnvStatus::Writer::operator()(KXLMessageIterator& it, const KXLEnvStatus& v) const {
    return RecordWriter(it)
        .integer(elem::state, v.m_state)
        .integer(kTransition, v.m_transition)
        .result();
}

int KXLEnvStatus::Reader::operator()(const KXLMessageIterator& it, KXLEnvStatus& value) const {
    // Starts as state 1 with transition 0, the pair that isAbsent() tests for. The caller's status
    // is replaced only when the whole record has been read.
    KXLEnvStatus read;
    RecordReader r(it);
    r.integer(elem::state, read.m_state, true).integer(kTransition, read.m_transition);
    if (r.result() != 0) {
        return r.result();
    }
    value = read;
    return 0;
}

}  // namespace KXL
