// Worker-process pools (see KXLAccesserPool.h).
#include "KXLControl/KXLAccesserPool.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLControl/KXLWorker.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

const char* const kRoutingOut = "/src/kxl_worker";
const char* const kRoutingIn = "/dst/kxl_worker";

// A whole decimal number at path (blanks around it allowed); false when the
// element is missing or holds anything else.
bool read_number(const KXLMessageIterator& section, const char* path, int& out) {
    std::string text;
    if (section.getValue(text, path) != 0)
        return false;
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    std::size_t end = text.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return false;
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    auto result = std::from_chars(first, last, out);
    return result.ec == std::errc() && result.ptr == last;
}

// Whether the element at path says "auto" (blanks around it allowed).
bool is_auto(const KXLMessageIterator& section, const char* path) {
    std::string text;
    if (section.getValue(text, path) != 0)
        return false;
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return begin != std::string::npos && text.compare(begin, end + 1 - begin, "auto") == 0;
}

// Whether a message a worker sends (asking for no reply) is sent for the
// request it serves, whose ID is requestID: its answer, a chunk or a
// progress report of it.
bool sent_for(const std::string& requestID, const KXLMessage& message) {
    std::string id;
    return !requestID.empty() && message.getID(id) == 0 && id == requestID;
}

std::string worker_token(pid_t pid, unsigned serial) {
    return std::to_string(pid) + "." + std::to_string(serial);
}

// Ends a worker process and collects it; a worker that does not go within a
// second of SIGTERM is killed.
void reap(pid_t pid, bool gently) {
    if (pid <= 0)
        return;
    if (gently) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The director's end of a worker's link. Everything arriving on it goes to
// the pool: the worker's messages (nobody posts or subscribes on this link,
// so each is the pipe's last stop), the marks that end its requests, and the
// end of the link itself.
class WorkerLink : public KXLEventLoopPipePrototype {
public:
    WorkerLink(const KXLHandleSP& handle, KXLAccesserPoolPrototype* pool, unsigned serial)
        : KXLEventLoopPipePrototype(handle, handle), m_pool(pool), m_serial(serial) {
        acceptMarks(true);
    }

    void defaultHandler(KXLMessage* message) override {
        if (m_pool == nullptr) {
            ifDestroy(message);
            return;
        }
        m_pool->fromWorker(m_serial, message);
    }

    // The pool no longer hears of this link.
    void detachPool() { m_pool = nullptr; }

protected:
    void markReceived() override {
        if (m_pool != nullptr)
            m_pool->workerDone(m_serial);
    }

    void close(int code) override {
        boost::intrusive_ptr<WorkerLink> self(refCount() > 0 ? this : nullptr);
        bool open = !isClosed();
        KXLEventLoopPipePrototype::close(code);
        if (open && m_pool != nullptr)
            m_pool->workerLost(m_serial);
    }

private:
    KXLAccesserPoolPrototype* m_pool;
    unsigned m_serial;
};

}  // namespace

int KXLAccesserPoolPrototype::machine_instances() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(2 * online) : 2;
}

int KXLAccesserPoolPrototype::configured_max_instances(KXLMessage* config, const std::string& id,
                                                       int fallback) {
    KXLIteratorPtr it(config != nullptr ? config->newIterator() : nullptr);
    if (!it || (it->seek("/operators/" + id) != 0 && it->seek("/operators/default_pool") != 0))
        return fallback;
    int value = 0;
    if (read_number(*it, "max_instances", value) && value > 0)
        return value;
    return is_auto(*it, "max_instances") ? machine_instances() : fallback;
}

struct KXLAccesserPoolPrototype::Worker {
    pid_t pid = 0;
    unsigned serial = 0;
    std::string token;  // its routing data, "<pid>.<serial>"
    boost::intrusive_ptr<WorkerLink> pipe;
    KXLMessage* request = nullptr;  // the request being served (owned)
    std::string requestID;          // its message ID
    // The request has had its answer (the worker's, or the pool's error):
    // nothing more is sent for it.
    bool answered = false;
    std::chrono::steady_clock::time_point deadline;  // of the request, with a time-out
    bool timed = false;
    std::set<std::string> outstanding;  // IDs of its requests awaiting replies
    bool busy = false;
    bool leaving = false;  // it asked to be ended (KXL_TYPE_LEAVING), or renewAll
    bool stale = false;    // it holds a configuration that was replaced

    ~Worker() {
        if (pipe)
            pipe->detachPool();
        ifDestroy(request);
    }
};

KXLAccesserPoolPrototype::KXLAccesserPoolPrototype(const KXLOperatorSP& op,
                                                   const KXLOpFactorySP& factory, int maxInstances,
                                                   int queueLength, int startInstances)
    : KXLAccesserPrototype(op, factory),
      m_maxInstances(maxInstances > 0 ? maxInstances : 1),
      m_queueLength(queueLength > 0 ? queueLength : 0),
      m_startInstances(startInstances > 0 ? startInstances : 0),
      m_timeout(kDefaultTimeout),
      m_started(false),
      m_stopping(false),
      m_nextSerial(0),
      m_watchSet(false),
      m_alive(std::make_shared<int>(0)) {}

KXLAccesserPoolPrototype::~KXLAccesserPoolPrototype() {
    opStop();
}

void KXLAccesserPoolPrototype::setLimits(int maxInstances, int queueLength, int startInstances) {
    if (maxInstances > 0)
        m_maxInstances = maxInstances;
    if (queueLength >= 0)
        m_queueLength = queueLength;
    if (startInstances >= 0)
        m_startInstances = startInstances;
    if (!m_started || m_stopping)
        return;
    retireSurplus();
    ensureInstances();
    dispatchQueued();
}

std::size_t KXLAccesserPoolPrototype::busyCount() const {
    std::size_t n = 0;
    for (const auto& entry : m_workers) n += entry.second->busy ? 1 : 0;
    return n;
}

std::vector<pid_t> KXLAccesserPoolPrototype::workerPids() const {
    std::vector<pid_t> pids;
    for (const auto& entry : m_workers) pids.push_back(entry.second->pid);
    return pids;
}

KXLTransportBaseSP KXLAccesserPoolPrototype::opStart() {
    if (m_started)
        return KXLTransportBaseSP();
    // The configuration's numbers hold from the first worker on: a pool
    // started with its operator's own numbers forked workers only to end
    // them at the director's first reconfiguration (xslt: 30 started, 22
    // of them ended again at once, for a configured 8).
    reconfigure(false);
    m_started = true;
    m_stopping = false;
    ensureInstances();
    return KXLTransportBaseSP();
}

void KXLAccesserPoolPrototype::opStop() {
    m_stopping = true;
    m_renewed.clear();  // no renewal completes: the workers go for good
    m_alive = std::make_shared<int>(0);
    m_watch.reset();
    m_watchSet = false;
    while (!m_queue.empty()) {
        ifDestroy(m_queue.front().message);
        m_queue.pop_front();
    }
    std::map<unsigned, std::unique_ptr<Worker>> workers;
    workers.swap(m_workers);
    for (auto& entry : workers) {
        Worker& w = *entry.second;
        w.pipe->detachPool();
        // The worker reads the end of its link and leaves.
        w.pipe->forceClose();
        reap(w.pid, true);
    }
    m_started = false;
    // The operator holds its pool since the director gave it: let go.
    if (m_operator && m_operator->getAccesser().get() == this)
        m_operator->initAccesser(KXLAccesserSP());
}

KXLAccesserPoolPrototype::Worker* KXLAccesserPoolPrototype::spawn() {
    if (m_stopping || static_cast<int>(m_workers.size()) >= m_maxInstances)
        return nullptr;
    KXLEventLoopSP loop = m_operator ? m_operator->getEventLoop() : KXLEventLoopSP();
    if (!loop && m_director != nullptr)
        loop = m_director->getEventLoop();
    if (!loop) {
        KXCP_ERROR() << "no event loop to serve the workers of " << getID() << std::endl;
        return nullptr;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        KXCP_FAILED("socketpair");
        return nullptr;
    }
    KXLHandleSP parentEnd(new KXLHandle(fds[0]));
    KXLHandleSP childEnd(new KXLHandle(fds[1]));

    // Nothing buffered may be written twice, and the child must never run
    // the destructors of what it inherits: the fork hook drops the daemon's
    // reference to the director there, so an extra one keeps it.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    if (m_director != nullptr)
        intrusive_ptr_add_ref(m_director);
    pid_t pid = ::fork();
    if (pid == 0)
        runWorkerProcess(m_factory, m_operator.get(), childEnd->fd());
    if (m_director != nullptr)
        intrusive_ptr_release(m_director);
    if (pid < 0) {
        KXCP_FAILED("fork");
        return nullptr;
    }
    childEnd.reset();

    auto worker = std::make_unique<Worker>();
    worker->pid = pid;
    worker->serial = ++m_nextSerial;
    worker->token = worker_token(pid, worker->serial);
    worker->pipe = new WorkerLink(parentEnd, this, worker->serial);
    if (!m_watch)
        m_watch = std::make_unique<boost::asio::steady_timer>(loop->context());
    Worker* w = worker.get();
    m_workers[w->serial] = std::move(worker);
    if (w->pipe->initialize(loop) != 0) {
        endWorker(w->serial);
        return nullptr;
    }
    KXL_TRACE(2) << getID() << ": worker process " << pid << " started" << std::endl;
    return w;
}

KXLAccesserPoolPrototype::Worker* KXLAccesserPoolPrototype::findWorker(unsigned serial) const {
    auto it = m_workers.find(serial);
    return it != m_workers.end() ? it->second.get() : nullptr;
}

std::unique_ptr<KXLAccesserPoolPrototype::Worker> KXLAccesserPoolPrototype::takeWorker(
    unsigned serial) {
    auto it = m_workers.find(serial);
    if (it == m_workers.end())
        return nullptr;
    std::unique_ptr<Worker> w = std::move(it->second);
    m_workers.erase(it);
    w->pipe->detachPool();
    return w;
}

KXLAccesserPoolPrototype::Worker* KXLAccesserPoolPrototype::findIdle() const {
    for (const auto& entry : m_workers)
        if (!entry.second->busy)
            return entry.second.get();
    return nullptr;
}

KXLAccesserPoolPrototype::Worker* KXLAccesserPoolPrototype::replyTarget(KXLMessage* message,
                                                                        bool* routed) const {
    *routed = false;
    // Asking for the element first keeps a message without it unparsed.
    KXLIteratorPtr it(message->newIterator());
    std::string token;
    if (it && it->seekPresence(kRoutingIn) == 0 && it->getValue(token, kRoutingIn) == 0 &&
        !token.empty()) {
        *routed = true;
        for (const auto& entry : m_workers) {
            const Worker& w = *entry.second;
            if (w.busy && w.token == token)
                return entry.second.get();
        }
        return nullptr;
    }
    it.reset();
    int type = 0;
    message->getType(type);
    std::string id;
    if ((type & KXL_TYPE_WANTS_REPLY) || message->getID(id) != 0 || id.empty())
        return nullptr;
    for (const auto& entry : m_workers) {
        const Worker& w = *entry.second;
        if (w.busy && w.outstanding.count(id) != 0) {
            *routed = true;
            return entry.second.get();
        }
    }
    return nullptr;
}

bool KXLAccesserPoolPrototype::send(KXLMessage* message, int timeLimit) {
    (void)timeLimit;
    if (message == nullptr)
        return false;
    bool routed = false;
    Worker* w = replyTarget(message, &routed);
    if (w != nullptr)
        return w->pipe->send(message, -1);
    if (routed) {
        KXL_TRACE(3) << getID() << ": a reply for a worker that has finished its request is dropped"
                     << std::endl;
        message->destroy();
        return true;
    }
    return accept(message);
}

bool KXLAccesserPoolPrototype::accept(KXLMessage* message) {
    if (m_stopping) {
        message->destroy();
        return false;
    }
    if (!m_started)
        opStart();
    Worker* w = findIdle();
    if (w == nullptr && !m_draining)
        w = spawn();
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (w != nullptr) {
        dispatch(w, message, now);
        return true;
    }
    if (m_draining) {
        // Stopping: a request that would have to wait is not taken on.
        notifyDirector(message, KXL_ERR_BUSY);
        return false;
    }
    if (m_queueLength == 0 || static_cast<int>(m_queue.size()) < m_queueLength) {
        // The wait in the queue counts against the request's time-out.
        m_queue.push_back(Queued{message, now});
        if (m_timeout > 0)
            watchUntil(now + std::chrono::seconds(m_timeout));
        return true;
    }
    KXL_TRACE(1) << getID() << ": every worker is busy and the queue is full" << std::endl;
    notifyDirector(message, KXL_ERR_BUSY);
    return false;
}

void KXLAccesserPoolPrototype::dispatch(Worker* worker, KXLMessage* message,
                                        std::chrono::steady_clock::time_point arrived) {
    unsigned serial = worker->serial;
    worker->busy = true;
    worker->answered = false;
    worker->outstanding.clear();
    worker->requestID.clear();
    message->getID(worker->requestID);
    // The pool keeps the request's header, all that an answer to a worker
    // that times out or dies needs, and sends the request itself: its text
    // of megabytes goes to the link without a copy. Without a header copy
    // it keeps a message sharing the request's tree, whose text the send
    // then copies.
    KXLMessage* sent = message;
    worker->request = message->headerCopy();
    if (worker->request == nullptr) {
        worker->request = message;
        sent = message->copy(false);
    }
    boost::intrusive_ptr<WorkerLink> pipe = worker->pipe;
    // A failed write ends the link, and workerLost answers the request.
    if (sent == nullptr || !pipe->send(sent, -1)) {
        if (findWorker(serial) != nullptr)
            pipe->forceClose();
        return;
    }
    worker = findWorker(serial);
    if (worker == nullptr || m_timeout <= 0)
        return;
    worker->deadline = arrived + std::chrono::seconds(m_timeout);
    worker->timed = true;
    watchUntil(worker->deadline);
}

void KXLAccesserPoolPrototype::watchUntil(std::chrono::steady_clock::time_point due) {
    if (!m_watch || (m_watchSet && m_watchDue <= due))
        return;
    m_watchSet = true;
    m_watchDue = due;
    // Moving the timer cancels its wait; a call already on its way for an
    // older setting finds another due time and does nothing.
    std::weak_ptr<int> alive = m_alive;
    m_watch->expires_at(due);
    m_watch->async_wait([this, alive, due](const boost::system::error_code& ec) {
        if (ec || alive.expired() || !m_watchSet || m_watchDue != due)
            return;
        watchFired();
    });
}

void KXLAccesserPoolPrototype::watchFired() {
    m_watchSet = false;
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    std::vector<unsigned> late;
    for (const auto& entry : m_workers) {
        const Worker& w = *entry.second;
        if (w.busy && w.timed && w.deadline <= now)
            late.push_back(entry.first);
    }
    for (unsigned serial : late) timedOut(serial);
    expireQueued(now);
    if (m_stopping)
        return;
    for (const auto& entry : m_workers) {
        const Worker& w = *entry.second;
        if (w.busy && w.timed)
            watchUntil(w.deadline);
    }
    if (!m_queue.empty() && m_timeout > 0)
        watchUntil(m_queue.front().arrived + std::chrono::seconds(m_timeout));
}

void KXLAccesserPoolPrototype::expireQueued(std::chrono::steady_clock::time_point now) {
    if (m_timeout <= 0)
        return;
    // The queue is in arrival order: the expired requests are at its front.
    while (!m_queue.empty() && !m_stopping &&
           m_queue.front().arrived + std::chrono::seconds(m_timeout) <= now) {
        KXLMessage* message = m_queue.front().message;
        m_queue.pop_front();
        KXL_TRACE(1) << getID() << ": a request waited " << m_timeout
                     << " seconds in the queue, refused" << std::endl;
        notifyDirector(message, KXL_ERR_TIMEOUT);
    }
}

void KXLAccesserPoolPrototype::dispatchQueued() {
    while (!m_queue.empty() && !m_stopping) {
        Worker* w = findIdle();
        if (w == nullptr)
            w = spawn();
        if (w == nullptr)
            return;
        const Queued next = m_queue.front();
        m_queue.pop_front();
        dispatch(w, next.message, next.arrived);
    }
}

void KXLAccesserPoolPrototype::fromWorker(unsigned serial, KXLMessage* message) {
    Worker* w = findWorker(serial);
    if (w == nullptr || message == nullptr) {
        ifDestroy(message);
        return;
    }
    int type = 0;
    message->getType(type);
    if (type & KXL_TYPE_LEAVING) {
        message->destroy();
        workerLeaving(w);
        return;
    }
    if (!(type & KXL_TYPE_WANTS_REPLY) && w->busy && sent_for(w->requestID, *message)) {
        if (w->answered) {
            KXL_TRACE(2) << getID() << ": worker process " << w->pid
                         << " answered a request that has had its answer; dropped" << std::endl;
            message->destroy();
            return;
        }
        w->answered = KXL::endsAnswer(type);
    }
    if (type & KXL_TYPE_WANTS_REPLY) {
        std::string id;
        if (message->getID(id) == 0 && !id.empty())
            w->outstanding.insert(id);
        KXLIteratorPtr it(message->newIterator());
        if (!it || it->putValue(w->token, kRoutingOut) != 0)
            KXCP_ERROR() << "cannot add the routing data of a worker's request" << std::endl;
    }
    if (m_director == nullptr) {
        message->destroy();
        return;
    }
    m_director->handleIncoming(message, KXLAccesserSP(this));
}

void KXLAccesserPoolPrototype::workerDone(unsigned serial) {
    Worker* w = findWorker(serial);
    if (w == nullptr || !w->busy)
        return;
    requestDone(w);
}

void KXLAccesserPoolPrototype::requestDone(Worker* worker) {
    worker->timed = false;
    ifDestroy(worker->request);
    worker->request = nullptr;
    worker->busy = false;
    worker->outstanding.clear();
    if (worker->leaving) {
        renewWorker(worker);
        return;
    }
    if (static_cast<int>(m_workers.size()) > m_maxInstances) {
        endWorker(worker->serial);
        return;
    }
    dispatchQueued();
}

// A worker asked to be ended: at once when it is idle, else once the
// request that crossed its message is done.
void KXLAccesserPoolPrototype::workerLeaving(Worker* worker) {
    worker->leaving = true;
    if (!worker->busy)
        renewWorker(worker);
}

void KXLAccesserPoolPrototype::renewWorker(Worker* worker) {
    KXL_TRACE(2) << getID() << ": worker process " << worker->pid
                 << (worker->stale ? " renewed for the new configuration" : " asked to be renewed")
                 << std::endl;
    endWorker(worker->serial);
    ensureInstances();
    dispatchQueued();
}

void KXLAccesserPoolPrototype::timedOut(unsigned serial) {
    Worker* w = findWorker(serial);
    if (w == nullptr || !w->busy)
        return;
    KXLMessage* request = w->answered ? nullptr : w->request;
    if (request != nullptr)
        w->request = nullptr;
    KXL_TRACE(1) << getID() << ": worker process " << w->pid << " ran past " << m_timeout
                 << " seconds, ending it" << std::endl;
    notifyDirector(request, KXL_ERR_TIMEOUT);
    // Ending the link reaps and replaces the worker (workerLost).
    w = findWorker(serial);
    if (w != nullptr) {
        boost::intrusive_ptr<WorkerLink> pipe = w->pipe;
        ::kill(w->pid, SIGKILL);
        pipe->forceClose();
    }
}

void KXLAccesserPoolPrototype::workerLost(unsigned serial) {
    std::unique_ptr<Worker> w = takeWorker(serial);
    if (!w)
        return;
    KXLMessage* request = w->request;
    w->request = nullptr;
    const bool answered = w->answered;
    reap(w->pid, false);
    KXL_TRACE(1) << getID() << ": worker process " << w->pid << " has ended" << std::endl;
    boost::intrusive_ptr<WorkerLink> pipe = w->pipe;
    w.reset();
    // A worker that dies after its answer went out (before it marked the
    // request done) has served it: the requester gets no second answer.
    if (request != nullptr && answered)
        ifDestroy(request);
    else if (request != nullptr)
        notifyDirector(request, KXL_ERR_DIED);
    checkRenewed();
    if (m_stopping)
        return;
    ensureInstances();
    dispatchQueued();
}

void KXLAccesserPoolPrototype::endWorker(unsigned serial) {
    std::unique_ptr<Worker> w = takeWorker(serial);
    if (!w)
        return;
    w->pipe->forceClose();
    reap(w->pid, true);
    checkRenewed();
}

std::size_t KXLAccesserPoolPrototype::staleCount() const {
    std::size_t stale = 0;
    for (const auto& entry : m_workers) stale += entry.second->stale ? 1 : 0;
    return stale;
}

void KXLAccesserPoolPrototype::checkRenewed() {
    if (m_renewed.empty() || staleCount() > 0)
        return;
    std::vector<std::function<void()>> renewed;
    renewed.swap(m_renewed);
    for (const std::function<void()>& call : renewed) call();
}

void KXLAccesserPoolPrototype::drain() {
    m_draining = true;
    if (!m_queue.empty())
        KXL_TRACE(1) << getID() << ": " << m_queue.size() << " queued request(s) refused: stopping"
                     << std::endl;
    std::deque<Queued> queued;
    queued.swap(m_queue);
    for (const Queued& q : queued) notifyDirector(q.message, KXL_ERR_BUSY);
}

std::size_t KXLAccesserPoolPrototype::answerRunning(int code) {
    std::vector<unsigned> running;
    for (const auto& entry : m_workers)
        if (entry.second->busy && !entry.second->answered && entry.second->request != nullptr)
            running.push_back(entry.first);
    for (unsigned serial : running) {
        Worker* w = findWorker(serial);
        if (w == nullptr)
            continue;
        KXLMessage* request = w->request;
        w->request = nullptr;
        w->answered = true;
        notifyDirector(request, code);
    }
    return running.size();
}

std::size_t KXLAccesserPoolPrototype::renewAll(std::function<void()> renewed) {
    KXLMessage* config = m_director != nullptr ? m_director->getConfiguration() : nullptr;
    if (m_operator && config != nullptr && m_operator->getConfiguration() != nullptr)
        m_operator->setConfiguration(config);
    std::vector<unsigned> idle;
    for (const auto& entry : m_workers) {
        entry.second->leaving = true;
        entry.second->stale = true;
        if (!entry.second->busy)
            idle.push_back(entry.first);
    }
    const std::size_t count = m_workers.size();
    // Every idle worker is told to end first and reaped after, so that
    // their ends overlap instead of adding up on the director's loop.
    std::vector<pid_t> ending;
    for (unsigned serial : idle) {
        std::unique_ptr<Worker> w = takeWorker(serial);
        if (!w)
            continue;
        w->pipe->forceClose();
        ::kill(w->pid, SIGTERM);
        ending.push_back(w->pid);
    }
    for (pid_t pid : ending) reap(pid, true);
    if (count > 0)
        KXL_TRACE(2) << getID() << ": " << count
                     << " worker process(es) renewed for the new configuration ("
                     << count - ending.size() << " once their requests are done)" << std::endl;
    if (renewed && !m_stopping)
        m_renewed.push_back(std::move(renewed));
    checkRenewed();
    if (m_started && !m_stopping) {
        ensureInstances();
        dispatchQueued();
    }
    return count;
}

std::size_t KXLAccesserPoolPrototype::dropRequestsOf(const std::string& origin) {
    std::size_t dropped = 0;
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        if (it->message->getOrigin() != origin) {
            ++it;
            continue;
        }
        it->message->destroy();
        it = m_queue.erase(it);
        ++dropped;
    }
    if (dropped > 0)
        KXL_TRACE(2) << getID() << ": " << dropped << " queued request(s) of " << origin
                     << " dropped: the client has gone" << std::endl;
    return dropped;
}

void KXLAccesserPoolPrototype::ensureInstances() {
    while (!m_stopping && !m_draining && static_cast<int>(m_workers.size()) < m_startInstances &&
           static_cast<int>(m_workers.size()) < m_maxInstances) {
        if (spawn() == nullptr)
            return;
    }
}

void KXLAccesserPoolPrototype::retireSurplus() {
    std::vector<unsigned> idle;
    for (const auto& entry : m_workers)
        if (!entry.second->busy)
            idle.push_back(entry.first);
    for (unsigned serial : idle) {
        if (static_cast<int>(m_workers.size()) <= m_maxInstances)
            return;
        endWorker(serial);
    }
}

void KXLAccesserPoolPrototype::notifyDirector(KXLMessage* message, int code) {
    if (message == nullptr)
        return;
    if (m_director != nullptr) {
        KXLOperatorSP director(m_director);
        director->notify(message, code, getID());
        return;
    }
    if (m_operator) {
        m_operator->notify(message, code, getID());
        return;
    }
    message->destroy();
}

int KXLAccesserPoolPrototype::reconfigure(bool flag) {
    (void)flag;
    KXLMessage* config = m_director != nullptr ? m_director->getConfiguration() : nullptr;
    if (config == nullptr && m_operator)
        config = m_operator->getConfiguration();
    if (config == nullptr)
        return 0;
    KXLIteratorPtr it(config->newIterator());
    if (!it)
        return -1;
    // A section the director hands in: /data/system/<wrapper>/<section>.
    if (it->seek("/data/system") == 0 && seekFirstChildElement(*it) == 0 &&
        seekFirstChildElement(*it) == 0)
        return readSettings(*it);
    if (it->seek("/operators/" + getID()) == 0 || it->seek("/operators/default_pool") == 0)
        return readSettings(*it);
    return 0;
}

int KXLAccesserPoolPrototype::readSettings(const KXLMessageIterator& section) {
    int maxInstances = -1;
    int queueLength = -1;
    int startInstances = -1;
    int timeout = -1;
    int value = 0;
    if (read_number(section, "max_instances", value))
        maxInstances = value > 0 ? value : -1;
    else if (is_auto(section, "max_instances"))
        maxInstances = machine_instances();
    if (read_number(section, "queue_length", value))
        queueLength = value >= 0 ? value : -1;
    if (read_number(section, "start_instances", value))
        startInstances = value >= 0 ? value : -1;
    if (read_number(section, "timeout", value))
        timeout = value >= 0 ? value : -1;
    for (const char* key : {"max_instances", "queue_length", "start_instances", "timeout"}) {
        std::string text;
        if (section.getValue(text, key) == 0 && !read_number(section, key, value) &&
            !(is_auto(section, key) && std::string(key) == "max_instances"))
            KXCP_ERROR() << "pool setting " << key << " of " << getID() << " is not a number: \""
                         << text << "\"" << std::endl;
    }
    if (timeout >= 0)
        m_timeout = timeout;
    setLimits(maxInstances, queueLength, startInstances);
    return 0;
}

}  // namespace KXL
