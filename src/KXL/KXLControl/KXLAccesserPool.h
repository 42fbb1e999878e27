// KXLAccesserPoolPrototype: an operator served by worker processes.
//
// The pool forks worker processes, one operator instance in each (made by
// the operator's factory), each linked to the director's process by a
// socketpair. A worker serves one request at a time with blocking reads and
// writes on its socket (KXLWorker.h), so a synchronous agent call waits there
// while the director keeps serving everyone else.
//
// Requests: a request the director sends to the pool goes to an idle worker;
// with none idle, a new worker is forked while there are fewer than the
// maximum; otherwise the request waits in the queue (up to the queue length,
// 0: no limit), and beyond that it is refused through the director's
// notify(request, 3, name). A worker tells the pool when it has finished a
// request by a mark on its link (KXLWorker.h); the pool then gives it the
// next queued request. A worker may ask to be ended (a message of the kind
// KXL_TYPE_LEAVING): the pool ends it once it is idle and starts a fresh
// one.
//
// The pool is on the director's path for every request and reply of its
// operator, so it reads no more of a message than its header and the
// routing element: a request for the operator and a worker's reply go on
// unparsed (KXAXML.h) and are written out as the very text that came in.
// Only a worker's own request is changed (it gets the routing data below).
//
// Replies for a worker: every request a worker sends that asks for a reply
// gets routing data, "src/kxl_worker" = "<pid>.<serial>"; the agent link
// echoes "src" back as "dst", so the reply, addressed to the operator's name,
// reaches the pool with "dst/kxl_worker" and goes to that worker. A reply
// without routing data (from an operator of the director's process) is
// matched by its message ID against the worker's outstanding requests. A
// reply for a worker that is no longer serving the request is dropped.
//
// Failures: a worker that dies is reaped and replaced, and the request it
// held is answered through the director's notify(request, 1, name), unless
// the worker's answer went out already (a request gets exactly one answer:
// the pool watches the worker's messages with the request's ID, and drops
// what a worker sends for a request that has had its answer); a
// request that runs past the time-out (0: none), counted from the moment
// the pool took it (its wait in the queue included), is answered through
// notify(request, 5, name): still queued, it never reaches a worker;
// running, its worker is killed and replaced. One timer
// per pool watches every running request: it is set for the earliest
// deadline and moved only when a request with an earlier one starts, so a
// request costs no timer operation of its own.
//
// Stopping (drain): queued requests are answered busy and nothing new
// waits; running requests go on, and those that must end before they are
// done get an error answer (answerRunning). Queued requests of a client
// that has gone are dropped (dropRequestsOf), never started.
//
// Settings: the three numbers given to the constructor (maximum, queue
// length, started with the operators) and a time-out in seconds (default
// 300). reconfigure() reads them from the director's configuration (also
// when the pool starts, before its first worker is forked): from
// the section the director hands in (/data/system/<wrapper>/<section>) or
// from the configuration file's /operators/<ID>, else /operators/default_pool;
// the keys are "max_instances" (a number, or "auto": machine_instances()),
// "queue_length", "start_instances" and "timeout", each optional.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "KXLConnection/KXLAccesser.h"

namespace KXL {

class KXLMessageIterator;

class KXLAccesserPoolPrototype : public KXLAccesserPrototype {
public:
    static constexpr int kDefaultTimeout = 300;
    // The maximum that "auto" stands for: two workers per processor online
    // (a worker spends much of a request waiting for the agent).
    static int machine_instances();
    // The maximum that the configuration config (a configuration file's
    // message) gives the pool of operator id, as reconfigure() reads it;
    // fallback when it gives none.
    static int configured_max_instances(KXLMessage* config, const std::string& id, int fallback);

    KXLAccesserPoolPrototype(const KXLOperatorSP& op, const KXLOpFactorySP& factory,
                             int maxInstances, int queueLength, int startInstances);
    ~KXLAccesserPoolPrototype() override;

    // A request for the operator, or a reply for one of its workers.
    bool send(KXLMessage* message, int timeLimit) override;
    // Reads the settings (reconfigure) and forks the instances to start
    // with; the pool has no transport of its own.
    KXLTransportBaseSP opStart() override;
    // Ends every worker; queued and running requests are dropped.
    void opStop() override;
    using KXLAccesserPrototype::reconfigure;
    int reconfigure(bool flag) override;

    int getMaxInstances() const { return m_maxInstances; }
    int getQueueLength() const { return m_queueLength; }
    int getStartInstances() const { return m_startInstances; }
    int getTimeout() const { return m_timeout; }
    void setTimeout(int seconds) { m_timeout = seconds < 0 ? 0 : seconds; }
    // Applies new numbers (negative ones are ignored).
    void setLimits(int maxInstances, int queueLength, int startInstances);

    bool isStarted() const { return m_started; }
    std::size_t workerCount() const { return m_workers.size(); }
    std::size_t busyCount() const;
    std::size_t queuedCount() const { return m_queue.size(); }
    std::vector<pid_t> workerPids() const;

    // Stopping: the queued requests are answered busy (error 3), and from
    // now on a request is taken only by an idle worker, else answered busy;
    // workers that end are not replaced.
    void drain();
    // Answers every running request that has not had its answer with an
    // error (code); what its worker sends for it later is dropped. The
    // number answered.
    std::size_t answerRunning(int code);
    // Renews every worker, each once it is idle: a worker is a forked
    // process that keeps the configuration it was forked with, so after a
    // reload the operator instance the workers copy theirs from takes the
    // director's and fresh workers are forked. The number of workers.
    // renewed (when given) is called once no worker forked before this
    // call is left (at once when none is; never when the pool stops
    // first); a later renewAll before then calls it when its own workers
    // are gone.
    std::size_t renewAll(std::function<void()> renewed = {});
    // Workers forked before the last renewAll that are still there.
    std::size_t staleCount() const;
    // Drops the queued requests whose origin is the given client (it has
    // gone: nobody would take their answers); the number dropped.
    std::size_t dropRequestsOf(const std::string& origin);

    // For the worker link: a message from the worker, the end of its
    // request, the end of the link.
    void fromWorker(unsigned serial, KXLMessage* message);
    void workerDone(unsigned serial);
    void workerLost(unsigned serial);

private:
    struct Worker;

    Worker* spawn();
    Worker* findWorker(unsigned serial) const;
    // Takes the worker out of the pool, its link no longer calling back;
    // null when there is none.
    std::unique_ptr<Worker> takeWorker(unsigned serial);
    Worker* findIdle() const;
    // The worker a reply is for; *routed: the message carries routing data.
    Worker* replyTarget(KXLMessage* message, bool* routed) const;
    bool accept(KXLMessage* message);
    // arrived: when the pool took the request; its time-out runs from there.
    void dispatch(Worker* worker, KXLMessage* message,
                  std::chrono::steady_clock::time_point arrived);
    void dispatchQueued();
    void requestDone(Worker* worker);
    void workerLeaving(Worker* worker);
    // Ends a worker that asked for it and starts a fresh one.
    void renewWorker(Worker* worker);
    // Sets the watch timer for due unless it is set for an earlier time.
    void watchUntil(std::chrono::steady_clock::time_point due);
    // The timer's call: ends the requests past their deadline, then sets
    // the timer for the earliest deadline left.
    void watchFired();
    // Answers the queued requests whose time-out has passed (error 5).
    void expireQueued(std::chrono::steady_clock::time_point now);
    void timedOut(unsigned serial);
    void ensureInstances();
    void retireSurplus();
    void endWorker(unsigned serial);
    // Calls the renewAll callbacks once no stale worker is left.
    void checkRenewed();
    void notifyDirector(KXLMessage* message, int code);
    int readSettings(const KXLMessageIterator& section);

    int m_maxInstances;
    int m_queueLength;
    int m_startInstances;
    int m_timeout;
    bool m_started;
    bool m_stopping;
    bool m_draining = false;
    unsigned m_nextSerial;
    std::map<unsigned, std::unique_ptr<Worker>> m_workers;
    // A request waiting for a worker, and when the pool took it.
    struct Queued {
        KXLMessage* message;
        std::chrono::steady_clock::time_point arrived;
    };
    std::deque<Queued> m_queue;
    std::unique_ptr<boost::asio::steady_timer> m_watch;
    std::chrono::steady_clock::time_point m_watchDue;
    bool m_watchSet;
    std::vector<std::function<void()>> m_renewed;
    std::shared_ptr<int> m_alive;  // timers of a destroyed pool find it expired
};

typedef boost::intrusive_ptr<KXLAccesserPoolPrototype> KXLAccesserPoolSP;

}  // namespace KXL
