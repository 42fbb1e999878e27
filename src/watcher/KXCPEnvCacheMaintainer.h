// KXCPEnvCache: the bus operator "kxcpenvcache", which keeps the shared
// environment and vocabulary caches in step with the agent.
//
// It subscribes to the agent's environment status, configuration and alert
// events and hands each down a chain of handlers: first the Updater, which
// applies it to the shared environment cache (and, when a node changes
// state, drops the node's or the server group's vocabulary map record so
// that the next reader fetches it again), then, while an environment
// replication is waiting for its answer, that replication's Monitor, which
// notes the environments the event touched.
//
// It follows the agent's configuration too: the first configuration after
// start, and the first after each withdrawal, starts one replication pair:
// the EnvReplicator loads the server group's whole environment list and
// replaces the cache's content with it (one write: readers see the old
// list or the new one), leaving alone what events touched meanwhile and
// asking again for those; the VocReplicator stores the server group's
// vocabularies. A withdrawn configuration marks every cached environment
// unknown. Right after start the operator pings servconn once, so that the
// daemon connects to the agent.
//
// A steady stream of changes could keep the replication asking again and
// again; it stops after kMaxPasses passes with a record, and a new
// replication in kRetryDelay seconds asks for the rest.
//
// Everything runs in the daemon's event loop, one event at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "application/KXCPApplication.h"
#include "agent/KXCPMasterStatus.h"
#include "KXLCache/KXLEnvCacheUpdater.h"
#include "KXLCache/KXLSharedCache.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLControl/KXLComplexRequestHandler.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLControl/KXLOperator.h"
#include "KXLCore/KXLEnv.h"
#include "KXLCore/KXLGUID.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLSubscriber.h"
#include "agent/Vocabulary.h"

namespace envcache {

const int kMaxPasses = 10;
const int kRetryDelay = 10;

class EventHandler : public KXL::KXLRefCounter {
public:
    virtual void handleAlert(const KXL::KXLAlertData& event) = 0;
    virtual void handleConfig(const KXL::KXLEnvConfigEvent& event) = 0;
    virtual void handleStatus(const KXL::KXLEnvStatusEvent& event) = 0;

    boost::intrusive_ptr<EventHandler> next;
};
typedef boost::intrusive_ptr<EventHandler> EventHandlerSP;

// Each handler of the chain, head first.
void dispatch(const EventHandlerSP& head, const KXL::KXLAlertData& event);
void dispatch(const EventHandlerSP& head, const KXL::KXLEnvConfigEvent& event);
void dispatch(const EventHandlerSP& head, const KXL::KXLEnvStatusEvent& event);

// Notes the environments events touch during one query pass.
class Monitor : public EventHandler {
public:
    Monitor() = default;
    explicit Monitor(const KXL::KXLEIDList& scope) : scope(scope) {}

    void handleAlert(const KXL::KXLAlertData& event) override { note(event.eid); }
    void handleConfig(const KXL::KXLEnvConfigEvent& event) override { note(event.eid); }
    void handleStatus(const KXL::KXLEnvStatusEvent& event) override { note(event.eid); }

    bool inScope(const KXL::KXLEID& eid) const { return scope.empty() || scope.count(eid) != 0; }
    bool untouched(const KXL::KXLEID& eid) const { return inScope(eid) && touched.count(eid) == 0; }

    KXL::KXLEIDList touched;
    KXL::KXLEIDList scope;

private:
    void note(const KXL::KXLEID& eid) {
        if (inScope(eid))
            touched.insert(eid);
    }
};

// The head of the chain: events to the shared caches.
class Updater : public EventHandler {
public:
    explicit Updater(const boost::intrusive_ptr<KXL::KXLEnvCache>& cache,
                     KXL::KXLEnvCacheUpdater::Scheduler scheduler = nullptr);

    void handleAlert(const KXL::KXLAlertData& event) override;
    void handleConfig(const KXL::KXLEnvConfigEvent& event) override;
    void handleStatus(const KXL::KXLEnvStatusEvent& event) override;

    // An unknown status for every cached environment, down the chain.
    static void invalidateAll(const EventHandlerSP& head);
    // Replaces the cached environments that the monitor leaves untouched
    // by the list's, in one write.
    void store(const std::vector<boost::shared_ptr<KXL::KXLEnv>>& list, const Monitor& monitor);

    const boost::intrusive_ptr<KXL::KXLEnvCache>& cache() const { return m_cache; }

private:
    boost::intrusive_ptr<KXL::KXLEnvCache> m_cache;
    boost::intrusive_ptr<KXL::KXLEnvCacheUpdater> m_updater;
};

// The receiver of the agent's configuration.
class Agent : public Master::Status::Receiver<Agent> {
public:
    Agent(const KXL::KXLAccessSP& access, const EventHandlerSP& head)
        : m_access(access), m_head(head) {}

    void startReplication(const KXL::KXLConfiguration& configuration);
    void withdrawConfiguration();

    // The access while configured, else null.
    KXL::KXLAccessSP access() const { return isConfigured() ? m_access : KXL::KXLAccessSP(); }
    const EventHandlerSP& head() const { return m_head; }
    // How many replication pairs this receiver started.
    int replications() const { return m_replications; }

private:
    KXL::KXLAccessSP m_access;
    EventHandlerSP m_head;
    int m_replications = 0;
};

// One environment of a getInfo answer.
struct ReplicatedEnv {
    boost::shared_ptr<KXL::KXLEnv> env;
    struct Reader {
        int operator()(const KXL::KXLMessageIterator& it, ReplicatedEnv& value) const;
    };
};

class EnvReplicator : public KXL::KXLTimeoutHandlerPrototype {
public:
    // scope: the environments to ask for (empty: all).
    EnvReplicator(const EventHandlerSP& head, const boost::intrusive_ptr<Agent>& agent,
                  const KXL::KXLEIDList& scope = KXL::KXLEIDList());
    ~EnvReplicator() override;

    void timeoutEvent(long now, unsigned int extra) override;
    // One pass as a request chain: query, then process (no agent: nothing).
    void startChain();
    int query(const KXL::KXLComplexRequestHandlerSP& handler);
    // 18 when events touched environments during the pass (another pass
    // is due), else 17.
    int process(const KXL::KXLComplexRequestHandlerSP& handler);
    int reportError(const KXL::KXLComplexRequestHandlerSP& handler);
    // A new pass's monitor (scope: what the last pass saw touched) joins
    // the chain; query calls it once the request is out.
    void beginPass();
    // A new replication of scope, due in kRetryDelay seconds.
    void retry(const KXL::KXLAccessSP& access, const KXL::KXLEIDList& scope);

    int passes() const { return m_passes; }
    const boost::intrusive_ptr<Monitor>& monitor() const { return m_monitor; }
    std::vector<boost::shared_ptr<ReplicatedEnv>>& result() { return m_result; }

private:
    std::vector<boost::shared_ptr<ReplicatedEnv>> m_result;
    boost::intrusive_ptr<Agent> m_agent;
    EventHandlerSP m_head;
    boost::intrusive_ptr<Monitor> m_monitor;
    int m_passes = 0;
};

class VocReplicator : public KXL::KXLTimeoutHandlerPrototype {
public:
    explicit VocReplicator(const boost::intrusive_ptr<Agent>& agent) : m_agent(agent) {}

    void timeoutEvent(long now, unsigned int extra) override;
    int query(const KXL::KXLComplexRequestHandlerSP& handler);
    int process(const KXL::KXLComplexRequestHandlerSP& handler);

private:
    KXCPVocabularySet m_vocabularies;
    boost::intrusive_ptr<Agent> m_agent;
};

// The subscriptions of the maintainer.
class EnvCache {
public:
    EnvCache();
    ~EnvCache();

    // Events arriving in one loop turn are published together when a
    // scheduler is set before start (KXLEnvCacheUpdater.h).
    void setScheduler(KXL::KXLEnvCacheUpdater::Scheduler scheduler) {
        m_scheduler = std::move(scheduler);
    }
    int start(const KXL::KXLAccessSP& access);
    int stop();

    const EventHandlerSP& head() const { return m_head; }
    const boost::intrusive_ptr<Agent>& agent() const { return m_agent; }

private:
    KXL::KXLAccessSP m_access;
    boost::intrusive_ptr<KXL::KXLEnvCache> m_cache;
    EventHandlerSP m_head;
    boost::intrusive_ptr<Agent> m_agent;
    std::vector<KXL::KXLSubscriberBaseSP> m_subscribers;
    KXL::KXLSubscriberBaseSP m_agentSubscriber;
    KXL::KXLEnvCacheUpdater::Scheduler m_scheduler;
};

}  // namespace envcache

class KXCPEnvCache : public KXL::KXLOperatorAsyncPrototype {
public:
    KXCPEnvCache();
    ~KXCPEnvCache() override;

    void init() override;

    envcache::EnvCache& cache() { return m_cache; }

private:
    envcache::EnvCache m_cache;
};
