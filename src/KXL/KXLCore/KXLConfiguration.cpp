// The agent configuration's getters and message layout (see
// KXLConfiguration.h).
#include "KXLCore/KXLConfiguration.h"

#include "KXLMessage/KXLMessageIteratorT.h"

namespace KXL {

namespace {

constexpr int kEid = 1866;
constexpr int kIsMaster = 4000;
constexpr int kMaster = 4001;
constexpr int kBuiltinRealmId = 4002;

// A valid GUID from the child `id` of the current element.
int read_guid(const KXLMessageIterator& it, int id, KXLGUIDBase& out) {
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
    return it == nullptr ? -1 : read_guid(*it, kEid, eid);
}

int KXLConfiguration::getMaster(KXLEID& eid) const {
    const KXLMessageIterator* it = iterator();
    if (it == nullptr || it->seek(kMaster) != 0) {
        return -1;
    }
    int result = read_guid(*it, kEid, eid);
    if (result != 0) {
        result = read_guid(*it, 0, eid);
    }
    it->seekParent();
    return result;
}

bool KXLConfiguration::isMaster() const {
    const KXLMessageIterator* it = iterator();
    bool master = false;
    if (it == nullptr || it->seekPresence(kIsMaster) != 0 || it->getValue(master, kIsMaster) != 0) {
        return false;
    }
    return master;
}

int KXLConfiguration::getBuiltinRealmID(KXLGUID& id) const {
    const KXLMessageIterator* it = iterator();
    return it == nullptr ? -1 : read_guid(*it, kBuiltinRealmId, id);
}

int KXLConfiguration::Writer::operator()(KXLMessageIterator& it,
                                         const KXLConfiguration& value) const {
    if (value.empty()) {
        return 0;
    }
    return value.m_config.copyContentTo(it);
}

int KXLConfiguration::Reader::operator()(const KXLMessageIterator& it,
                                         KXLConfiguration& value) const {
    KXLMessageHolder copy;
    if (copy.copyFrom(it) != 0) {
        return -1;
    }
    value.m_config = copy;
    return 0;
}

}  // namespace KXL
