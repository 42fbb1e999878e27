// KXLEnvCacheUpdater: agent events applied to the shared environment cache.
//
// The environment-cache maintainer hands every environment status,
// configuration and alert event it receives to one updater, which turns it
// into one write of the cache (KXLEnvCache::apply: one publish per event):
//   status         the environment's state and transition (and its parent,
//                  when the event names one); an environment the cache does
//                  not know yet is added with what the event says;
//   configuration  the environment's configuration element (and parent);
//                  an unknown environment is added with state 0 (unknown);
//   alert          nothing: alerts describe no environment data.
// Results are the cache's (0, or a KXLCacheResult).
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "KXL/KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLEvents/KXLEventRecords.h"

namespace KXL {

class KXLEnvCacheUpdater : public KXLRefCounter {
public:
    explicit KXLEnvCacheUpdater(const boost::intrusive_ptr<KXLEnvCache>& cache) : m_cache(cache) {}

    int handleEvent(const KXLEnvStatusEvent& event);
    int handleEvent(const KXLEnvConfigEvent& event);
    int handleEvent(const KXLAlertData& event);

private:
    boost::intrusive_ptr<KXLEnvCache> m_cache;
};

}  // namespace KXL
