// KXLEnvCacheUpdater: agent events applied to the shared environment cache.
//
// The environment-cache maintainer hands every environment status,
// configuration and alert event it receives to one updater, which turns it
// into one change of the cache (KXLEnvCache::apply):
//   status         the environment's state and transition (and its parent,
//                  when the event names one); an environment the cache does
//                  not know yet is added with what the event says;
//   configuration  the environment's configuration element (and parent);
//                  an unknown environment is added with state 0 (unknown);
//   alert          nothing: alerts describe no environment data.
// Results are the cache's (0, or a KXLCacheResult).
//
// With a scheduler (the event loop's post), the events that arrive in one
// loop turn are written together: each is deferred in the cache and one
// flush, scheduled by the first, publishes them all (the agent sends events
// in batches; a publish replaces the whole store file). Readers of this
// process see the deferred changes at once (KXLEnvCache::getEnvList).
#pragma once

#include <functional>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "KXLCache/KXLSharedCache.h"
#include "KXLCore/KXLRefCounter.h"
#include "KXLEvents/KXLEventRecords.h"

namespace KXL {

class KXLEnvCacheUpdater : public KXLRefCounter {
public:
    // Runs a function later, in the same thread (null: write at once).
    typedef std::function<void(std::function<void()>)> Scheduler;

    explicit KXLEnvCacheUpdater(const boost::intrusive_ptr<KXLEnvCache>& cache,
                                Scheduler scheduler = nullptr)
        : m_cache(cache), m_scheduler(std::move(scheduler)) {}

    int handleEvent(const KXLEnvStatusEvent& event);
    int handleEvent(const KXLEnvConfigEvent& event);
    int handleEvent(const KXLAlertData& event);

private:
    // Writes now, or defers and makes sure a flush is scheduled.
    int write(KXLEnvCache::Transaction transaction);

    boost::intrusive_ptr<KXLEnvCache> m_cache;
    Scheduler m_scheduler;
    std::shared_ptr<bool> m_flushScheduled = std::make_shared<bool>(false);
};

}  // namespace KXL
