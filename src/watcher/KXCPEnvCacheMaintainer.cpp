// The environment-cache maintainer and its replicators (see
// KXCPEnvCacheMaintainer.h).
#include "watcher/KXCPEnvCacheMaintainer.h"

#include <memory>

#include "KXLAgents/KXLRawRequestAgent.h"
#include "KXLAgents/KXLServerGroupAgent.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLCore/vLog.h"

namespace envcache {

namespace {

// Keeps the environment and vocabulary caches in step with events and with the server group's
// answers. Events walk a linked chain of handlers headed by an Updater, and an EnvReplicator hangs
// its Monitor behind that head to learn what changes while its request is under way.
// Agent::startReplication adds one replicator for environments and one for vocabularies, each
// running a query step and then a process step. Environments touched during a pass are not stored
// from its answer but asked for again. EnvCache::start builds head, agent and subscriptions, and
// the operator at the end starts it from init.
typedef KXL::KXLComplexRequestHandler Chain;

template <class Event>
class CacheEventHandler : public KXL::KXLReceiver<Event> {
public:
    explicit CacheEventHandler(EventHandler* head) : m_head(head) {}
    // The counted pointer made here holds the head for the length of the walk.
    void handleEvent(const Event& event) override { dispatch(EventHandlerSP(m_head), event); }

private:
    EventHandler* m_head;  // owned by the agent receiver and the replicators
};

// A request handler that ignores the outcome.
class IgnoreOutcome : public KXL::KXLRequestHandlerAgentPrototype {
public:
    void handleSuccess() override {}
    void handleError(int code) override { (void)code; }
};

class Ping : public KXL::KXLTimeoutHandlerPrototype {
public:
    explicit Ping(const KXL::KXLAccessSP& access) : m_access(access) {}

    // Only a ping that could not be sent is logged; the outcome of one that was sent goes to
    // IgnoreOutcome. Unlike the replicators, this handler does not make itself one-shot.
    void timeoutEvent(long now, unsigned int extra) override {
        (void)now;
        (void)extra;
        KXL::KXLRawRequestAgent agent(KXL::KXLEID::EID_INVALID, m_access);
        agent.setTarget("servconn");
        KXL::KXLIteratorPtr it(agent.beginCommand("ping", 0, "servconn"));
        const int rc = agent.async(new IgnoreOutcome, std::string())->endCommand();
        if (rc != 0)
            KXCP_FAILURE("KXLRawRequestAgent::endCommand") << " return code is " << rc << std::endl;
    }

private:
    KXL::KXLAccessSP m_access;
};

int env_query(void* self, KXL::KXLComplexRequestHandlerSP h) {
    return static_cast<EnvReplicator*>(self)->query(h);
}
// Our request chain ends a step that answers 18 as one that answers 17,
// so the next pass runs as a chain of its own.
int env_process(void* self, KXL::KXLComplexRequestHandlerSP h) {
    EnvReplicator* replicator = static_cast<EnvReplicator*>(self);
    if (replicator->process(h) != KXL::KXL_STEP_DONE_TOUCHED)
        return KXL::KXL_STEP_DONE;
    // process left the touched ids in m_monitor, and the query of the new chain takes them as its
    // scope.
    replicator->startChain();
    return KXL::KXL_STEP_DONE;
}
int env_error(void* self, KXL::KXLComplexRequestHandlerSP h) {
    return static_cast<EnvReplicator*>(self)->reportError(h);
}
int voc_query(void* self, KXL::KXLComplexRequestHandlerSP h) {
    return static_cast<VocReplicator*>(self)->query(h);
}
int voc_process(void* self, KXL::KXLComplexRequestHandlerSP h) {
    return static_cast<VocReplicator*>(self)->process(h);
}

// self comes back to function as a plain void*, so it must be a pointer to exactly the class that
// function casts to; the callers pass their own this.
Chain::KXLStepInfo step(const char* name, void* self,
                        int (*function)(void*, KXL::KXLComplexRequestHandlerSP)) {
    return Chain::KXLStepInfo(name, 8, Chain::StepDelegate::fromStub(self, function));
}

}  // namespace

// --- the chain -------------------------------------------------------------------------

void dispatch(const EventHandlerSP& head, const KXL::KXLAlertData& event) {
    // next is read after the handler returns, so a monitor hung behind the head or taken away
    // during the call already counts in this walk.
    for (EventHandlerSP h = head; h; h = h->next) h->handleAlert(event);
}

void dispatch(const EventHandlerSP& head, const KXL::KXLEnvConfigEvent& event) {
    for (EventHandlerSP h = head; h; h = h->next) h->handleConfig(event);
}

void dispatch(const EventHandlerSP& head, const KXL::KXLEnvStatusEvent& event) {
    for (EventHandlerSP h = head; h; h = h->next) h->handleStatus(event);
}

Updater::Updater(const boost::intrusive_ptr<KXL::KXLEnvCache>& cache,
                 KXL::KXLEnvCacheUpdater::Scheduler scheduler)
    : m_cache(cache), m_updater(new KXL::KXLEnvCacheUpdater(cache, std::move(scheduler))) {}

void Updater::handleAlert(const KXL::KXLAlertData& event) {
    m_updater->handleEvent(event);
}

void Updater::handleConfig(const KXL::KXLEnvConfigEvent& event) {
    m_updater->handleEvent(event);
}

void Updater::handleStatus(const KXL::KXLEnvStatusEvent& event) {
    if (!event.parent.isValid()) {
        // A node changed state: its vocabularies (or the server group's)
        // are to be fetched again by the next reader.
        KXCPVocabularyCache vocabularies(nullptr, KXL::vocCache());
        // A running node clears the server group's vocabularies, kept under EID_INVALID; state 0
        // clears only the node's own; an absent node clears both.
        if (event.status.isRunning()) {
            vocabularies.removeEnvVocabulary(KXL::KXLEID::EID_INVALID);
        } else if (event.status.getState() == 0) {
            vocabularies.removeEnvVocabulary(event.eid);
        } else if (event.status.isAbsent()) {
            vocabularies.removeEnvVocabulary(KXL::KXLEID::EID_INVALID);
            vocabularies.removeEnvVocabulary(event.eid);
        }
    }
    // The environment cache gets every status event, whether or not vocabularies were dropped for
    // it.
    m_updater->handleEvent(event);
}

// Does not empty the cache directly: each cached environment is announced to the whole chain with
// KXLEnvStatus(0, 0) as its new status and the cached one as its old. Handlers behind the Updater,
// such as a monitor, therefore hear of it too. Does nothing when head is not an Updater or has no
// cache.
void Updater::invalidateAll(const EventHandlerSP& head) {
    Updater* updater = dynamic_cast<Updater*>(head.get());
    if (updater == nullptr || !updater->m_cache)
        return;
    boost::intrusive_ptr<KXL::KXLEnvCache::EnvValuesList> list = updater->m_cache->getEnvList();
    if (!list)
        return;
    for (auto it = list->begin(); it != list->end(); ++it) {
        // This copy keeps the environment alive while the handlers work on the cache.
        boost::shared_ptr<KXL::KXLEnv> env = *it;
        if (!env)
            continue;
        dispatch(head, KXL::KXLEnvStatusEvent(env->getEID(), env->getParentEID(),
                                              KXL::KXLEnvStatus(0, 0), env->getStatus()));
    }
}

// Replaces the untouched part of the cache with the answer. Suppose the cache holds A, B and C,
// the answer names A and C, and C was touched meanwhile: A gets the new record, B is removed
// because the answer no longer has it, and C keeps its cached record, since the answer may be
// older than the change.
void Updater::store(const std::vector<boost::shared_ptr<KXL::KXLEnv>>& list,
                    const Monitor& monitor) {
    if (!m_cache)
        return;
    const int rc = m_cache->apply([&](KXL::KXLEnvCache::Records& records) {
        // The loop header has no increment: erase already returns the next position.
        for (auto it = records.begin(); it != records.end();)
            it = monitor.untouched(it->first) ? records.erase(it) : std::next(it);
        for (const auto& env : list)
            if (env && monitor.untouched(env->getEID()))
                records[env->getEID()] = KXL::KXLEnvCache::recordOf(*env);
        return 0;
    });
    if (rc != 0)
        KXCP_FAILURE("d->cache->apply") << " return code is " << rc << std::endl;
}

// --- the configuration receiver ----------------------------------------------------------

void Agent::startReplication(const KXL::KXLConfiguration& configuration) {
    KXL::KXLEID node;
    configuration.getEID(node);
    // The invalid parent makes this a node event for Updater::handleStatus. It goes out before the
    // new replicators exist, so their monitors cannot take it for a change made during a pass.
    dispatch(m_head, KXL::KXLEnvStatusEvent(node, KXL::KXLEID::EID_INVALID, KXL::KXLEnvStatus(6, 0),
                                            KXL::KXLEnvStatus(0, 0)));
    ++m_replications;
    // Without access the replication is still counted, but nothing is requested.
    if (!m_access)
        return;
    m_access->addTimeoutHandler(new EnvReplicator(m_head, this));
    m_access->addTimeoutHandler(new VocReplicator(this));
}

void Agent::withdrawConfiguration() {
    Updater::invalidateAll(m_head);
}

// --- the environment replicator -----------------------------------------------------------

int ReplicatedEnv::Reader::operator()(const KXL::KXLMessageIterator& it,
                                      ReplicatedEnv& value) const {
    std::string text;
    KXL::KXLEID eid;
    // The id is the one required element. Parent, type and status may be missing or unreadable,
    // and the environment then keeps what its constructor gave it.
    if (it.getValue(text, KXL::elem::eid) != 0 || eid.fromString(text) != 0)
        return -1;
    KXL::KXLEnvConfig config;
    // seekChild moves the iterator, so it works on a clone; the reads of parent, type and status
    // below still need the original position.
    KXL::KXLIteratorPtr at(it.clone(false));
    if (at && at->seekChild(KXL::elem::config) == 0)
        config = KXL::KXLEnvConfig(*at);
    value.env.reset(new KXL::KXLEnv(eid, config));
    KXL::KXLEID parent;
    if (it.getValue(text, KXL::elem::parent) == 0 && parent.fromString(text) == 0)
        value.env->setParentEID(parent);
    if (it.getValue(text, KXL::elem::type) == 0)
        value.env->setType(KXL::KXLEnvType(text.c_str()));
    KXL::KXLEnvStatus status;
    if (it.getObj(status, KXL::elem::status) == 0)
        value.env->setStatus(status);
    return 0;
}

// The monitor made here is not in the event chain yet; beginPass hangs one there once a request is
// out.
EnvReplicator::EnvReplicator(const EventHandlerSP& head, const boost::intrusive_ptr<Agent>& agent,
                             const KXL::KXLEIDList& scope)
    : m_agent(agent), m_head(head), m_monitor(new Monitor) {
    // The first pass asks for scope: as if a pass had touched it.
    m_monitor->touched = scope;
}

EnvReplicator::~EnvReplicator() {
    // Only its own monitor: a later replication may have put its own there
    // before this one's request let go of it.
    if (m_head && m_head->next == m_monitor)
        m_head->next.reset();
}

void EnvReplicator::timeoutEvent(long now, unsigned int extra) {
    (void)now;
    (void)extra;
    // One timeout starts one replication. Further passes are started by env_process, and a later
    // try is a new replicator made by retry.
    setOneShot(true);
    startChain();
}

// Each call is one pass on the same object, so m_passes and the monitor carry over from one pass
// to the next.
void EnvReplicator::startChain() {
    KXL::KXLAccessSP access = m_agent ? m_agent->access() : nullptr;
    if (!access)
        return;
    KXL::KXLComplexRequestHandlerSP handler(new Chain(
        nullptr, this,
        KXL::KXLDelegate1<int, KXL::KXLComplexRequestHandlerSP>::fromStub(this, env_error)));
    handler->addStepInfo(step("query environments", this, env_query));
    handler->addStepInfo(step("process environments list", this, env_process));
    const int rc = handler->start();
    if (rc != 0) {
        KXCP_FAILURE("x->start") << " return code is " << rc << std::endl;
        // Nothing was learned, so the successor starts from the same list of ids.
        retry(access, m_monitor->touched);
    }
}

// The answer lands in m_result after this method has returned, which is why it is a member;
// process reads it in the next step.
int EnvReplicator::query(const KXL::KXLComplexRequestHandlerSP& handler) {
    KXL::KXLServerGroupAgent proxy(KXL::KXLEID::EID_INVALID, m_agent->access());
    proxy.async(KXL::KXLRequestHandlerSP(handler.get()), std::string())->progress(false);
    const int rc = proxy.getInfo(m_monitor->touched, &m_result, 0xFFFFFFFFu);
    if (rc != 0) {
        KXCP_FAILURE("proxy.getInfo") << " return code is " << rc << std::endl;
        return KXL::KXL_STEP_FAILED;
    }
    // Must come after getInfo, which still reads the old monitor's touched list as the scope of
    // the request. The fresh monitor then collects what changes while the answer is on its way.
    beginPass();
    return KXL::KXL_STEP_SENT;
}

// Setting next pushes out the monitor of an earlier pass or replication, so this step leaves the
// newest one directly behind the head. The destructor relies on that when it compares before it
// resets.
void EnvReplicator::beginPass() {
    m_monitor = new Monitor(m_monitor->touched);
    if (m_head)
        m_head->next = m_monitor;
}

int EnvReplicator::process(const KXL::KXLComplexRequestHandlerSP& handler) {
    (void)handler;
    std::vector<boost::shared_ptr<KXL::KXLEnv>> list;
    list.reserve(m_result.size());
    // An entry without an environment is passed over, so the count in the log is of usable ones.
    for (const auto& entry : m_result)
        if (entry && entry->env)
            list.push_back(entry->env);
    // Stores before looking at the touched list: whatever did not change is in the cache even if
    // another pass follows or the limit is reached.
    if (Updater* updater = dynamic_cast<Updater*>(m_head.get()))
        updater->store(list, *m_monitor);
    ++m_passes;
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": pass " << m_passes << " stored "
                         << list.size() << " environment(s), " << m_monitor->touched.size()
                         << " touched meanwhile." << std::endl;
    // Nothing changed during the request, so the stored answer is complete and no further pass is
    // needed.
    if (m_monitor->touched.empty())
        return KXL::KXL_STEP_DONE;
    // The count runs over all chains this replicator started. The successor made by retry is a new
    // object with a count of its own.
    if (m_passes >= kMaxPasses) {
        // Changes keep coming: leave the rest to a later replication
        // rather than ask again and again.
        KXCP_LOG(-1, mainLog) << "environment replication stopped after " << m_passes << " passes, "
                              << m_monitor->touched.size()
                              << " environment(s) left for the next round in " << kRetryDelay
                              << " sec." << std::endl;
        if (KXL::KXLAccessSP access = m_agent->access())
            retry(access, m_monitor->touched);
        return KXL::KXL_STEP_DONE;
    }
    // Makes env_process start the next pass. If only B changed during the first one, the second
    // asks for B alone.
    return KXL::KXL_STEP_DONE_TOUCHED;
}

// Unlike a failed start, an error drops the collected ids: the successor begins with an empty
// scope.
int EnvReplicator::reportError(const KXL::KXLComplexRequestHandlerSP& handler) {
    (void)handler;
    if (KXL::KXLAccessSP access = m_agent ? m_agent->access() : nullptr)
        retry(access, KXL::KXLEIDList());
    return KXL::KXL_STEP_ERROR_REPORTED;
}

// Makes a new replicator because this one is one-shot. It takes over the head, the agent and the
// given scope, and waits kRetryDelay. access is used without a test, so callers check it first.
void EnvReplicator::retry(const KXL::KXLAccessSP& access, const KXL::KXLEIDList& scope) {
    boost::intrusive_ptr<EnvReplicator> next(new EnvReplicator(m_head, m_agent, scope));
    next->set(kRetryDelay, 0);
    access->addTimeoutHandler(next);
}

// --- the vocabulary replicator ------------------------------------------------------------

void VocReplicator::timeoutEvent(long now, unsigned int extra) {
    (void)now;
    (void)extra;
    setOneShot(true);
    KXL::KXLAccessSP access = m_agent ? m_agent->access() : nullptr;
    if (!access)
        return;
    // The error delegate is empty, so no method of this class runs on an error; the retry below
    // covers only a chain that did not start.
    KXL::KXLComplexRequestHandlerSP handler(
        new Chain(nullptr, this, KXL::KXLDelegate1<int, KXL::KXLComplexRequestHandlerSP>()));
    handler->addStepInfo(step("query a server group vocabulary", this, voc_query));
    handler->addStepInfo(step("process vocabulary", this, voc_process));
    const int rc = handler->start();
    if (rc != 0) {
        KXCP_FAILURE("x->start") << " return code is " << rc << std::endl;
        boost::intrusive_ptr<VocReplicator> next(new VocReplicator(m_agent));
        next->set(kRetryDelay, 0);
        access->addTimeoutHandler(next);
    }
}

// As with the environments, the answer arrives after the return and so goes into a member, which
// process then hands to the cache.
int VocReplicator::query(const KXL::KXLComplexRequestHandlerSP& handler) {
    KXL::KXLServerGroupAgent proxy(KXL::KXLEID::EID_INVALID, m_agent->access());
    proxy.async(KXL::KXLRequestHandlerSP(handler.get()), std::string())->progress(false);
    const int rc = proxy.getVocabulary(&m_vocabularies, std::set<KXL::KXLVocID>());
    if (rc != 0) {
        KXCP_FAILURE("proxy.getVocabulary") << " return code is " << rc << std::endl;
        return KXL::KXL_STEP_FAILED;
    }
    return KXL::KXL_STEP_SENT;
}

int VocReplicator::process(const KXL::KXLComplexRequestHandlerSP& handler) {
    (void)handler;
    KXCPVocabularyCache cache(m_agent->access(), KXL::vocCache());
    // The same key that Updater::handleStatus clears when a node starts running or becomes absent.
    cache.fillEnvVocabulary(KXL::KXLEID::EID_INVALID, m_vocabularies);
    return KXL::KXL_STEP_DONE;
}

// --- subscriptions ---------------------------------------------------------------------------

EnvCache::EnvCache() : m_cache(KXL::envCache()) {}

EnvCache::~EnvCache() {
    stop();
}

namespace {

// Null when subscribing or starting failed; EnvCache::start leaves such an entry out. The handler
// gets a bare pointer to the head, so the head has to outlive the subscription.
template <class Event>
KXL::KXLSubscriberBaseSP subscribe_cache_events(const KXL::KXLAccessSP& access,
                                                const EventHandlerSP& head) {
    boost::intrusive_ptr<KXL::KXLLoggedEventSubscriber<Event>> subscriber(
        new KXL::KXLLoggedEventSubscriber<Event>(KXL::KXLEID::EID_INVALID, access, false, nullptr));
    if (subscriber->subscribe(new CacheEventHandler<Event>(head.get()), 0) != 0 ||
        subscriber->start() != 0)
        return nullptr;
    return subscriber;
}

}  // namespace

int EnvCache::start(const KXL::KXLAccessSP& access) {
    // A repeated start with the same access changes nothing, and neither does a null access before
    // the first start.
    if (access == m_access)
        return 0;
    // The old subscriptions belong to the old access and would feed the old head, so they end
    // before the members are replaced.
    if (m_access)
        stop();
    m_access = access;
    // The scheduler is handed over here, so it has to be set before start.
    m_head = new Updater(m_cache, m_scheduler);
    m_agent = new Agent(access, m_head);
    boost::intrusive_ptr<KXL::KXLSubscriber<Master::Status::Event>> agentSubscriber(
        new KXL::KXLSubscriber<Master::Status::Event>(KXL::KXLEID::EID_INVALID, access, false,
                                                      nullptr));
    // Kept only when both calls worked, so stop never meets a subscriber that was not started.
    if (agentSubscriber->subscribe(m_agent, 0) == 0 && agentSubscriber->start() == 0)
        m_agentSubscriber = agentSubscriber;
    // The three event types are independent: one that could not be subscribed is left out, and the
    // others still reach the head.
    for (KXL::KXLSubscriberBaseSP s :
         {subscribe_cache_events<KXL::KXLAlertData>(access, m_head),
          subscribe_cache_events<KXL::KXLEnvConfigEvent>(access, m_head),
          subscribe_cache_events<KXL::KXLEnvStatusEvent>(access, m_head)})
        if (s)
            m_subscribers.push_back(s);
    return 0;
}

// Stops in the reverse order of start, the cache events before the agent. The list and the pointer
// are emptied, so the call from the destructor does no harm after an earlier stop.
int EnvCache::stop() {
    for (auto it = m_subscribers.rbegin(); it != m_subscribers.rend(); ++it) (*it)->stop();
    m_subscribers.clear();
    if (m_agentSubscriber)
        m_agentSubscriber->stop();
    m_agentSubscriber.reset();
    return 0;
}

}  // namespace envcache

// --- the operator ------------------------------------------------------------------------------

namespace {

boost::intrusive_ptr<KXL::KXLOpFactory> g_factory(
    new KXL::KXLOperatorFactory<KXCPEnvCache, const char*, 1, 1, 1, true>("kxcpenvcache", "", 500));

}  // namespace

KXCPEnvCache::KXCPEnvCache() {
    addMethod("", KXLOpMethodInfo());
}

KXCPEnvCache::~KXCPEnvCache() = default;

void KXCPEnvCache::init() {
    KXL::KXLOperatorAsyncPrototype::init();
    KXL::KXLAccessSP access = getLocalAccess();
    // Set before m_cache.start, which passes the scheduler on to the Updater. The lambda holds its
    // own reference to the loop, so the loop stays alive as long as the scheduler does.
    if (KXL::KXLEventLoopSP loop = getEventLoop())
        m_cache.setScheduler([loop](std::function<void()> fn) { loop->post(std::move(fn)); });
    m_cache.start(access);
    // Without an event loop there is no ping, but the cache has been started all the same.
    if (getEventLoop())
        getEventLoop()->addHandler(new envcache::Ping(access));
}
