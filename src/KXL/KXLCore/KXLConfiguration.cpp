// The agent configuration's getters and message layout (see
// KXLConfiguration.h).
#include "KXLCore/KXLConfiguration.h"

#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIteratorT.h"

namespace KXL {

namespace {

// A valid GUID from the child `id` of the current element.
int read_guid(const KXLMessageIterator& it, int id, KXLGUIDBase& out) {
    // Reading into a local keeps `out` unchanged when the child is missing or its GUID is invalid.
    KXLGUID read;
    if (it.getObj(read, id) != 0 || !read.isValid()) {
        return -1;
    }
    out = read;
    return 0;
}

}  // namespace

const std::string KXLConfiguration::subscriptionName = KXLConfiguration::kSubscriptionName;

KXLConfiguration::KXLConfiguration(const KXLMessageIterator& element) {
    m_config.copyFrom(element);
}

const KXLMessage* KXLConfiguration::getMessage() const {
    const KXLMessageIterator* it = iterator();
    return it == nullptr ? nullptr : it->getMessage();
}

int KXLConfiguration::getEID(KXLEID& eid) const {
    const KXLMessageIterator* it = iterator();
    return it == nullptr ? -1 : read_guid(*it, elem::eid, eid);
}

int KXLConfiguration::getMaster(KXLEID& eid) const {
    const KXLMessageIterator* it = iterator();
    // The seek moves the iterator that m_config holds, although the method is const, so each path
    // after a successful seek has to step back out.
    if (it == nullptr || it->seek(elem::master) != 0) {
        return -1;
    }
    // Two layouts are accepted. With <master><eid>G</eid></master> the first read succeeds; with
    // <master>G</master> it gives -1 and the read with ID 0 takes the element's own text. A failed
    // first read leaves eid untouched for the second.
    int result = read_guid(*it, elem::eid, eid);
    if (result != 0) {
        result = read_guid(*it, 0, eid);
    }
    // Needed after success and failure alike: left inside <master>, the next getEID would find the
    // master's <eid> and report it as this node's.
    it->seekParent();
    return result;
}

bool KXLConfiguration::isMaster() const {
    const KXLMessageIterator* it = iterator();
    bool master = false;
    // An absent and an unreadable element both give false, so callers cannot tell them apart.
    if (it == nullptr || it->seekPresence(elem::is_master) != 0 ||
        it->getValue(master, elem::is_master) != 0) {
        return false;
    }
    return master;
}

int KXLConfiguration::getBuiltinRealmID(KXLGUID& id) const {
    const KXLMessageIterator* it = iterator();
    return it == nullptr ? -1 : read_guid(*it, elem::builtin_realm_id, id);
}

int KXLConfiguration::Writer::operator()(KXLMessageIterator& it,
                                         const KXLConfiguration& value) const {
    return KXLMessageHolder::Writer()(it, value.m_config);
}

int KXLConfiguration::Reader::operator()(const KXLMessageIterator& it,
                                         KXLConfiguration& value) const {
    return KXLMessageHolder::Reader()(it, value.m_config);
}

}  // namespace KXL
