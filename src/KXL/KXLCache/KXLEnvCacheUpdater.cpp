// Agent events applied to the shared environment cache (see
// KXLEnvCacheUpdater.h).
#include "KXLCache/KXLEnvCacheUpdater.h"

#include <cstdlib>

#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

// Turns status and configuration events into transactions on the environment records and passes
// them to write, which applies each at once or defers it until a scheduled flush. Without a cache,
// or with an invalid environment ID, an event returns 0 and changes nothing. The transactions
// capture copies of the event's fields, because a deferred one may run after the event is gone.
int KXLEnvCacheUpdater::handleEvent(const KXLEnvStatusEvent& event) {
    if (!m_cache || !event.eid.isValid())
        return 0;
    return write([eid = event.eid, parent = event.parent,
                  status = event.status](KXLEnvCache::Records& records) {
        auto found = records.find(eid);
        if (found == records.end()) {
            KXLEnvCache::Record record;
            record.core.eid = eid;
            found = records.emplace(eid, record).first;
        }
        KXLEnvCore& core = found->second.core;
        // An invalid parent means that the event names none, so the known one stays.
        if (parent.isValid())
            core.parent = parent;
        core.state = status.getState();
        core.transition = status.getTransition();
        return 0;
    });
}

int KXLEnvCacheUpdater::handleEvent(const KXLEnvConfigEvent& event) {
    if (!m_cache || !event.eid.isValid())
        return 0;
    std::string text;
    // Serialized before the transaction is built, since the event may be gone when that runs.
    // Without a configuration, text stays empty and replaces the stored one.
    const KXLMessageIterator* config = event.config.iterator();
    if (config != nullptr) {
        char* serialized = config->serializeFromChild();
        if (serialized != nullptr) {
            text = serialized;
            ::free(serialized);
        }
    }
    return write([eid = event.eid, parent = event.parent, text](KXLEnvCache::Records& records) {
        auto found = records.find(eid);
        if (found == records.end()) {
            KXLEnvCache::Record record;
            record.core.eid = eid;
            record.core.state = 0;
            found = records.emplace(eid, record).first;
        }
        if (parent.isValid())
            found->second.core.parent = parent;
        found->second.config = text;
        return 0;
    });
}

int KXLEnvCacheUpdater::write(KXLEnvCache::Transaction transaction) {
    if (!m_scheduler)
        return m_cache->apply(transaction);
    m_cache->defer(std::move(transaction));
    // One pending flush serves all: of three events in a turn, the first schedules it and the
    // other two just defer.
    if (*m_flushScheduled)
        return 0;
    *m_flushScheduled = true;
    // The flush holds what it needs: the updater may be gone by then.
    m_scheduler([cache = m_cache, scheduled = m_flushScheduled] {
        *scheduled = false;
        // The flag is cleared first, so a change deferred from then on schedules a flush of its
        // own.
        cache->flush();
    });
    return 0;
}

int KXLEnvCacheUpdater::handleEvent(const KXLAlertData& event) {
    (void)event;
    return 0;
}

}  // namespace KXL
