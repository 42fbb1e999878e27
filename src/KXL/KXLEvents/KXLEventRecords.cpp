// Message layout of the event records and the registration of their parsers
// (see KXLEventRecords.h and KXLEventIDs.h).
#include "KXLEvents/KXLEventRecords.h"

#include <map>

#include "KXLEvents/KXLDerivedParserFactory.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLReaderDerived.h"
#include "KXLMessage/KXLRecordIO.h"

namespace KXL {

using namespace EventID;

// The two alert subclasses declare no subscription name of their own, so
// KXLResourceAlertData::subscriptionName, found through inheritance, is also "alerts".
const std::string KXLEvent::subscriptionName = "events";
const std::string KXLAlertData::subscriptionName = "alerts";
const std::string KXLEnvConfigEvent::subscriptionName = "env_config_events";
const std::string KXLEnvStatusEvent::subscriptionName = "env_status_events";

// Each text is written into the category element, selects the data's reader in data_reader and is
// compared with the data's getCategory after reading, so changing one changes the message format.
// The alert subclasses hide the inherited constant with their own; code holding a base pointer
// must ask getCategory.
const std::string KXLAlertData::category = "alert";
const std::string KXLResourceAlertData::category = "resource_alert";
const std::string KXLServerGroupAlertData::category = "server_group_alert";
const std::string KXLEnvConfigEvent::category = "env_config";
const std::string KXLEnvStatusEvent::category = "env_status";

// The result is the key that a parser is registered under. Both halves are needed: a name joined
// from one alone, such as ":event", would identify no type, so the answer is then empty.
std::string eventTypeName(int typeID) {
    std::string ns = KXLDefaultMap::findNSID(kKXLRecordNamespace);
    std::string type = KXLDefaultMap::findTypeID(typeID);
    if (ns.empty() || type.empty()) {
        return std::string();
    }
    return ns + ":" + type;
}

namespace {

// Members every alert carries.
void write_alert(RecordWriter& w, const KXLAlertData& v) {
    w.record(elem::eid, v.eid).text(elem::message, v.message);
}

void read_alert(RecordReader& r, KXLAlertData& v) {
    r.record(elem::eid, v.eid, true).text(elem::message, v.message);
}

// Reads a record into a fresh object and hands it over only on success.
template <class Record, class Read>
int read_whole(const KXLMessageIterator& it, Record& value, Read read) {
    // Because the fields go into a new object, a member absent from the element ends with its
    // default rather than with what value held before, and a failure half way leaves value
    // untouched.
    Record fresh;
    RecordReader r(it);
    read(r, fresh);
    if (r.result() != 0) {
        return r.result();
    }
    value = fresh;
    return 0;
}

}  // namespace

// --- alerts -------------------------------------------------------------------------

int KXLAlertData::write(KXLMessageIterator& it) const {
    // Writer here is the one nested in this class, which fixes both the fields and the type mark.
    // That is why each alert subclass overrides write: inheriting this one would send a
    // KXLResourceAlertData as a plain alert, without resource and value.
    return it.putObjectInternal(*this, Writer());
}

int KXLAlertData::Writer::operator()(KXLMessageIterator& it, const KXLAlertData& v) const {
    RecordWriter w(it);
    write_alert(w, v);
    return w.result();
}

int KXLAlertData::Reader::operator()(const KXLMessageIterator& it, KXLAlertData& value) const {
    return read_whole(it, value, [](RecordReader& r, KXLAlertData& v) { read_alert(r, v); });
}

int KXLResourceAlertData::write(KXLMessageIterator& it) const {
    return it.putObjectInternal(*this, Writer());
}

int KXLResourceAlertData::Writer::operator()(KXLMessageIterator& it,
                                             const KXLResourceAlertData& v) const {
    RecordWriter w(it);
    write_alert(w, v);
    w.text(elem::resource, v.resource).integer(elem::value, v.value);
    return w.result();
}

int KXLResourceAlertData::Reader::operator()(const KXLMessageIterator& it,
                                             KXLResourceAlertData& value) const {
    // The fresh object is a whole KXLResourceAlertData; read_alert fills its base part by
    // reference, then its own two fields follow in the order the writer uses.
    return read_whole(it, value, [](RecordReader& r, KXLResourceAlertData& v) {
        read_alert(r, v);
        r.text(elem::resource, v.resource).integer(elem::value, v.value);
    });
}

int KXLServerGroupAlertData::write(KXLMessageIterator& it) const {
    return it.putObjectInternal(*this, Writer());
}

// The fields equal those of a plain alert, so only the type from the writer base (4012 instead of
// 4010) tells a reader which class to build.
int KXLServerGroupAlertData::Writer::operator()(KXLMessageIterator& it,
                                                const KXLServerGroupAlertData& v) const {
    RecordWriter w(it);
    write_alert(w, v);
    return w.result();
}

int KXLServerGroupAlertData::Reader::operator()(const KXLMessageIterator& it,
                                                KXLServerGroupAlertData& value) const {
    return read_whole(it, value,
                      [](RecordReader& r, KXLServerGroupAlertData& v) { read_alert(r, v); });
}

// --- environment events -------------------------------------------------------------------

int KXLEnvConfigEvent::write(KXLMessageIterator& it) const {
    return it.putObjectInternal(*this, Writer());
}

int KXLEnvConfigEvent::Writer::operator()(KXLMessageIterator& it,
                                          const KXLEnvConfigEvent& v) const {
    RecordWriter w(it);
    w.record(elem::eid, v.eid);
    // An invalid parent is left out instead of being written as an empty ID. The reader matches
    // this by asking for the parent without the flag it passes for eid.
    if (v.parent.isValid()) {
        w.record(elem::parent, v.parent);
    }
    w.record(elem::config, v.config);
    return w.result();
}

int KXLEnvConfigEvent::Reader::operator()(const KXLMessageIterator& it,
                                          KXLEnvConfigEvent& value) const {
    return read_whole(it, value, [](RecordReader& r, KXLEnvConfigEvent& v) {
        r.record(elem::eid, v.eid, true)
            .record(elem::parent, v.parent)
            .record(elem::config, v.config);
    });
}

int KXLEnvStatusEvent::write(KXLMessageIterator& it) const {
    return it.putObjectInternal(*this, Writer());
}

int KXLEnvStatusEvent::Writer::operator()(KXLMessageIterator& it,
                                          const KXLEnvStatusEvent& v) const {
    RecordWriter w(it);
    w.record(elem::eid, v.eid);
    if (v.parent.isValid()) {
        w.record(elem::parent, v.parent);
    }
    w.record(elem::status, v.status).record(elem::previous_status, v.previousStatus);
    return w.result();
}

int KXLEnvStatusEvent::Reader::operator()(const KXLMessageIterator& it,
                                          KXLEnvStatusEvent& value) const {
    return read_whole(it, value, [](RecordReader& r, KXLEnvStatusEvent& v) {
        r.record(elem::eid, v.eid, true)
            .record(elem::parent, v.parent)
            .record(elem::status, v.status, true)
            .record(elem::previous_status, v.previousStatus);
    });
}

// --- generic events -----------------------------------------------------------------------

void KXLEvent::setData(const boost::shared_ptr<KXLEventData>& data) {
    m_data = data;
    if (data) {
        // The call is virtual, so a resource alert yields "resource_alert" even through the base
        // pointer. A later setCategory can separate the two; Reader refuses an event whose known
        // category does not match its data.
        m_category = data->getCategory();
    }
}

namespace {

// Reads the specific record at the current element through the registry of
// its base class.
template <class Base>
int read_event_data(const KXLMessageIterator& it, boost::shared_ptr<KXLEventData>& data) {
    // Base selects the registry, while the element's type mark selects the parser in it, so record
    // may point to a subclass of Base. The caller's data is set only after success.
    boost::shared_ptr<Base> record;
    int result = KXLReaderDerived<Base, Base>(false)(it, record);
    if (result != 0) {
        return result;
    }
    data = record;
    return 0;
}

using EventDataReader = int (*)(const KXLMessageIterator&, boost::shared_ptr<KXLEventData>&);

// The reader of each category's data; null for a category without data.
EventDataReader data_reader(const std::string& category) {
    // All three alert categories go through KXLAlertData because their parsers are registered with
    // that Base; a lookup with KXLResourceAlertData as Base would use another registry, where this
    // unit registers nothing.
    static const std::map<std::string, EventDataReader> readers = {
        {KXLEnvStatusEvent::category, &read_event_data<KXLEnvStatusEvent>},
        {KXLEnvConfigEvent::category, &read_event_data<KXLEnvConfigEvent>},
        {KXLAlertData::category, &read_event_data<KXLAlertData>},
        {KXLResourceAlertData::category, &read_event_data<KXLAlertData>},
        {KXLServerGroupAlertData::category, &read_event_data<KXLAlertData>},
    };
    auto found = readers.find(category);
    return found == readers.end() ? nullptr : found->second;
}

}  // namespace

int KXLEvent::Writer::operator()(KXLMessageIterator& it, const KXLEvent& v) const {
    RecordWriter w(it);
    if (v.m_guid.isValid()) {
        w.record(elem::id, v.m_guid);
    }
    if (!v.m_source.empty()) {
        w.text(elem::source, v.m_source);
    }
    w.text(elem::category, v.m_category);
    // An event without data is complete here and returns 0; after a failed field no event_data
    // child is started.
    if (w.result() != 0 || !v.m_data) {
        return w.result();
    }
    int created = it.newChild(elem::event_data);
    if (created != 0) {
        return created;
    }
    int result = v.m_data->write(it);
    // Stepping back before the result is returned leaves the iterator on the event element even
    // when the data could not be written.
    it.seekParent();
    return result;
}

int KXLEvent::Reader::operator()(const KXLMessageIterator& it, KXLEvent& value) const {
    // Only the source is carried over. ID, category and data start empty, so nothing else of an
    // earlier event survives when a caller reuses one object, as dispatchLoggedEvents does.
    KXLEvent read(value.m_source);
    RecordReader r(it);
    r.record(elem::id, read.m_guid)
        .text(elem::source, read.m_source)
        .text(elem::category, read.m_category, true);
    if (r.result() != 0) {
        return r.result();
    }
    EventDataReader reader = data_reader(read.m_category);
    if (reader != nullptr) {
        if (it.seek(elem::event_data) != 0) {
            return -1;
        }
        int result = reader(it, read.m_data);
        // The seek moved the caller's iterator although it is const. It must return to the event
        // element before either error exit below, since dispatchLoggedEvents goes on from there
        // with seekNext.
        it.seekParent();
        if (result != 0) {
            return result;
        }
        // The shared alert registry accepts any alert type, so this check is what enforces the
        // pairing: category "alert" with data marked as a resource alert reads well, but yields
        // "resource_alert" and is refused with -1.
        if (read.m_data->getCategory() != read.m_category) {
            return -1;
        }
    }
    value = read;
    return 0;
}

// --- parser registrations -------------------------------------------------------------------

namespace {

// There is one registry for each pair of Base and Default. Default must equal Base here, as in
// KXLReaderDerived<Base, Base>; otherwise the parsers would land in a registry that those readers
// do not consult.
template <class Base, class Derived>
using Parser = KXLDerivedParser<Base, Base, Derived>;

// Untyped event and progress elements (peers that write no type mark) are
// read as well: progress records are never marked.
const Parser<KXLEvent, KXLEvent> event_parser({eventTypeName(kTypeEvent), std::string()}, false);
const Parser<KXLRequestProgressData, KXLRequestProgressData> progress_parser({std::string()}, true);

// Nothing refers to these objects by name; constructing them is what registers the parsers. The
// type names are looked up once, during static initialisation, so KXLDefaultMap must be able to
// answer by then.
const Parser<KXLAlertData, KXLAlertData> alert_parser({eventTypeName(kTypeAlert)}, false);
const Parser<KXLAlertData, KXLResourceAlertData> resource_alert_parser(
    {eventTypeName(kTypeResourceAlert)}, false);
const Parser<KXLAlertData, KXLServerGroupAlertData> server_group_alert_parser(
    {eventTypeName(kTypeServerGroupAlert)}, false);
const Parser<KXLEnvConfigEvent, KXLEnvConfigEvent> env_config_parser(
    {eventTypeName(kTypeEnvConfigEvent)}, false);
const Parser<KXLEnvStatusEvent, KXLEnvStatusEvent> env_status_parser(
    {eventTypeName(kTypeEnvStatusEvent)}, false);

}  // namespace

}  // namespace KXL
