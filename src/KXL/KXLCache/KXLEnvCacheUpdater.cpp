// Agent events applied to the shared environment cache (see
// KXLEnvCacheUpdater.h).
#include "KXL/KXLCache/KXLEnvCacheUpdater.h"

#include <cstdlib>

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

int KXLEnvCacheUpdater::handleEvent(const KXLEnvStatusEvent& event) {
    if (!m_cache || !event.eid.isValid())
        return 0;
    return m_cache->apply([&event](KXLEnvCache::Records& records) {
        auto found = records.find(event.eid);
        if (found == records.end()) {
            KXLEnvCache::Record record;
            record.core.eid = event.eid;
            found = records.emplace(event.eid, record).first;
        }
        KXLEnvCore& core = found->second.core;
        if (event.parent.isValid())
            core.parent = event.parent;
        core.state = event.status.getState();
        core.transition = event.status.getTransition();
        return 0;
    });
}

int KXLEnvCacheUpdater::handleEvent(const KXLEnvConfigEvent& event) {
    if (!m_cache || !event.eid.isValid())
        return 0;
    std::string text;
    const KXLMessageIterator* config = event.config.iterator();
    if (config != nullptr) {
        char* serialized = config->serializeFromChild();
        if (serialized != nullptr) {
            text = serialized;
            ::free(serialized);
        }
    }
    return m_cache->apply([&event, &text](KXLEnvCache::Records& records) {
        auto found = records.find(event.eid);
        if (found == records.end()) {
            KXLEnvCache::Record record;
            record.core.eid = event.eid;
            record.core.state = 0;
            found = records.emplace(event.eid, record).first;
        }
        if (event.parent.isValid())
            found->second.core.parent = event.parent;
        found->second.config = text;
        return 0;
    });
}

int KXLEnvCacheUpdater::handleEvent(const KXLAlertData& event) {
    (void)event;
    return 0;
}

}  // namespace KXL
