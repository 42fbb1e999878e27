// Synchronous agent access (see KXCPSyncAccess.h).
#include "agent/KXCPSyncAccess.h"

#include <cerrno>
#include <memory>

#include "KXLCache/KXLSharedCache.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/Vocabulary.h"
#include "KXLCore/vLog.h"

namespace {

// Lets an operator ask the agent something and block for the answer over one accesser. A
// connection from getSyncConnection stamps and sends a message; a read then waits on the link's
// socket, calls receive() and queues what came. Messages still queued when a connected connection
// is destroyed go back to the access under its EID, and the next connected one for that EID starts
// with them. These queues are shared state guarded by the access's m_lock. Vocabulary lookups run
// over a second, temporary access and come back as one message.
constexpr int kVocabularyElement = KXL::elem::vocabulary;

// Waits until the accesser can hand out one message without blocking past
// `limit`: 0 when receive() will answer at once (a message, or the end of
// the link), -2 when the time ran out, -1 when the link is served by an
// event loop (a bound socket pipe or an in-process link; errno EDEADLK).
// Bytes read here go into the pipe's framer, where the pipe's own receive()
// finds them.
int await_message(KXL::KXLAccesserPrototype& accesser, std::chrono::milliseconds limit) {
    KXL::KXLTransportBaseSP transport = accesser.getFreeTransport();
    auto* pipe = dynamic_cast<KXL::KXLEventLoopPipePrototype*>(transport.get());
    bool loops = pipe != nullptr
                     ? pipe->isBound()
                     : dynamic_cast<KXL::KXLLocalTransport*>(transport.get()) != nullptr;
    if (loops) {
        // Its messages come from the loop, which this wait would stop.
        errno = EDEADLK;
        return -1;
    }
    if (pipe == nullptr)
        return 0;  // no socket to wait on: the accesser's receive() decides
    // The steady clock keeps the deadline unaffected by changes to the system time. Any result but
    // -2 becomes 0, so a failure of the wait is left to the receive() that follows.
    return pipe->awaitMessage(std::chrono::steady_clock::now() + limit) == -2 ? -2 : 0;
}

}  // namespace

// --- KXL::KXLVocMap ----------------------------------------------------------------------

namespace KXL {

KXLVocMap::KXLVocMap(KXLMessage* message, const IDSet& ids) : m_message(message), m_ids(ids) {}

KXLVocMap::~KXLVocMap() {
    ifDestroy(m_message);
}

int KXLVocMap::insert(KXLMessage* message, const KXLVocID& id,
                      const boost::intrusive_ptr<KXLVocPrototype>& vocabulary) {
    if (message == nullptr)
        return -1;
    KXL::KXLIteratorPtr it(message->newIterator());
    if (!it)
        return -1;
    // The vocabulary's own element, with its parameters; a vocabulary known
    // by its ID alone gets an element holding only that.
    const std::string text = vocabulary ? vocabulary->toText() : std::string();
    if (!text.empty())
        return message->fromText(text, it.get()) == 0 ? 0 : -1;
    if (it->newChild(kVocabularyElement) != 0)
        return -1;
    return it->putObj(id, 0) == 0 ? 0 : -1;
}

std::shared_ptr<KXLMessageIterator> KXLVocMap::readParameter(const std::string& name) const {
    if (m_message == nullptr)
        return nullptr;
    KXL::KXLIteratorPtr it(m_message->newIterator());
    if (!it || it->seekChild(kVocabularyElement) != 0)
        return nullptr;
    do {
        KXLVocPrototype vocabulary;
        // In a do-while, continue jumps to the condition, so an unreadable vocabulary is skipped
        // and seekNext still advances.
        if (KXLVocPrototype::Reader()(*it, vocabulary) != 0)
            continue;
        if (std::shared_ptr<KXLMessageIterator> parameter = vocabulary.readParameter(name))
            return parameter;
    } while (it->seekNext(kVocabularyElement) == 0);
    return nullptr;
}

std::vector<KXLVocID> KXLVocMap::vocabularies() const {
    std::vector<KXLVocID> ids;
    if (m_message == nullptr)
        return ids;
    KXL::KXLIteratorPtr it(m_message->newIterator());
    if (!it || it->seekChild(kVocabularyElement) != 0)
        return ids;
    do {
        KXLVocID id;
        // An element whose ID cannot be read is left out, so the list can be shorter than the
        // number of elements; m_ids plays no part.
        if (it->getObj(id, 0) == 0)
            ids.push_back(id);
    } while (it->seekNext(kVocabularyElement) == 0);
    return ids;
}

}  // namespace KXL

// --- KXCPFakeAccesser --------------------------------------------------------------------

KXCPFakeAccesser::KXCPFakeAccesser(const KXL::KXLOperatorSP& op)
    : KXL::KXLAccesserOncePrototype(op, KXL::KXLOpFactorySP(), false), m_local(op.get()) {}

// The base gets an empty pointer, so m_local is valid only while the owner lives. A counted
// pointer here would close a ring of owner, access and accesser, and none of them would be
// released.
KXCPFakeAccesser::KXCPFakeAccesser(KXL::KXLOperatorPrototype* op)
    : KXL::KXLAccesserOncePrototype(KXL::KXLOperatorSP(), KXL::KXLOpFactorySP(), false),
      m_local(op) {}

KXCPFakeAccesser::~KXCPFakeAccesser() = default;

KXL::KXLAccesserSP KXCPFakeAccesser::localAccesser() const {
    return m_local != nullptr ? m_local->getAccesser() : KXL::KXLAccesserSP();
}

bool KXCPFakeAccesser::send(KXL::KXLMessage* message, int timeLimit) {
    if (message == nullptr)
        return false;
    // The message is taken even when the send fails, so without an operator it must be destroyed
    // here or it would leak.
    if (m_local == nullptr) {
        message->destroy();
        return false;
    }
    // The operator's post takes the message; its refusal is a failed send.
    return m_local->post(message, timeLimit) == 0;
}

KXL::KXLMessage* KXCPFakeAccesser::receive() {
    KXL::KXLAccesserSP accesser = localAccesser();
    return accesser ? accesser->receive() : nullptr;
}

const std::string& KXCPFakeAccesser::getID() const {
    static const std::string empty;
    if (m_local == nullptr || !m_local->getAccesser())
        return empty;
    return m_local->getAccesser()->getID();
}

KXL::KXLTransportBaseSP KXCPFakeAccesser::getFreeTransport() {
    KXL::KXLAccesserSP accesser = localAccesser();
    return accesser ? accesser->getFreeTransport() : KXL::KXLTransportBaseSP();
}

// --- KXCPSyncConnection ------------------------------------------------------------------

KXCPSyncConnection::KXCPSyncConnection(const boost::intrusive_ptr<KXCPSyncAccess>& access,
                                       const KXL::KXLEID& eid)
    : m_access(access),
      m_eid(eid),
      m_sending(false),
      m_timeLimit(access ? access->getTimeLimit() : KXCPSyncAccess::kDefaultTimeLimit) {}

KXCPSyncConnection::~KXCPSyncConnection() {
    if (!isConnected() || !m_access)
        return;
    std::vector<KXL::KXLMessage*> kept;
    {
        // The messages are taken out under the connection's lock but pushed after its release.
        // getSyncConnection locks the access first and then queues into a connection, so nesting
        // the locks in the reverse order here could deadlock. Clearing the list leaves the access
        // as sole owner.
        KXL::KXLGuard guard(getLock());
        for (auto& entry : getReceived()) kept.push_back(entry.second);
        getReceived().clear();
    }
    for (KXL::KXLMessage* message : kept) m_access->pushMessage(m_eid, message);
}

void KXCPSyncConnection::setTimeLimit(std::chrono::milliseconds limit) {
    // Zero does not mean endless: 0 or -5 becomes 1 ms, while 1500 stays 1500.
    m_timeLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(1);
}

int KXCPSyncConnection::send(KXL::KXLMessage* message, std::string& id) {
    if (message == nullptr)
        return -1;
    KXL::KXLAccesserSP accesser = m_access ? m_access->getAccesser() : KXL::KXLAccesserSP();
    if (!isConnected() || !accesser) {
        message->destroy();
        return -1;
    }
    // id is both input and output: replies are kept under their ID, so the caller needs the value
    // used here to find its own.
    if (id.empty())
        id = KXL::generateID();
    message->setID(id);
    int type = 0;
    message->getType(type);
    message->setType(type | kRequestFlags | (m_access ? m_access->getExtraFlags() : 0));
    message->setOrigin(accesser->getID());

    // A message that names its own target keeps it.
    KXL::KXLIteratorPtr it(message->newIterator());
    if (it && it->seekPresence(kTargetElement) != 0 && m_eid != KXL::KXLEID::EID_INVALID) {
        if (it->newChild(kTargetElement) == 0)
            it->putObj(m_eid, kTargetHost);
    }
    // The iterator works on the message, which is handed over by the send and may be gone
    // afterwards, so it is released first.
    it.reset();

    // While this is set, queueMessage assumes the calling thread holds the connection's lock, so
    // this function relies on being called with that lock held, as post() does.
    m_sending = true;
    bool sent = accesser->send(message, -1);
    m_sending = false;
    return sent ? 0 : -1;
}

int KXCPSyncConnection::queueMessage(KXL::KXLMessage* message) {
    if (!m_sending)
        return KXL::KXLSyncConnectionPrototype::queueMessage(message);
    // post() holds the lock while send() runs; a peer that answers from
    // inside the send queues here.
    getLock().unlock();
    int r = KXL::KXLSyncConnectionPrototype::queueMessage(message);
    getLock().lock();
    return r;
}

int KXCPSyncConnection::readMessageWithin(int milliseconds) {
    KXL::KXLAccesserSP accesser = m_access ? m_access->getAccesser() : KXL::KXLAccesserSP();
    if (!isConnected() || !accesser)
        return -1;
    errno = 0;
    int waited =
        await_message(*accesser, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 1));
    if (waited == -2) {
        errno = ETIMEDOUT;
        return -2;
    }
    if (waited != 0)
        return -1;
    // The wait may have left a stale errno; with it cleared again, a value seen after receive()
    // comes from receive() itself.
    errno = 0;
    KXL::KXLMessage* message = accesser->receive();
    if (message == nullptr) {
        // A retried non-blocking read leaves EAGAIN behind; the end of the
        // link itself sets nothing.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            errno = 0;
        return -1;
    }
    return queueMessage(message) == 0 ? 0 : -1;
}

int KXCPSyncConnection::readMessage() {
    // The default limit of 120 s arrives as 120000. A timeout's -2 is folded into -1, so callers
    // tell it from other failures by errno ETIMEDOUT.
    int r = readMessageWithin(static_cast<int>(m_timeLimit.count()));
    return r == 0 ? 0 : -1;
}

// --- KXCPSyncAccess ----------------------------------------------------------------------

KXCPSyncAccess::KXCPSyncAccess(const KXL::KXLAccesserSP& accesser)
    : m_accesser(accesser), m_connected(true), m_timeLimit(kDefaultTimeLimit) {}

KXCPSyncAccess::KXCPSyncAccess(const KXL::KXLOperatorSP& op)
    : m_accesser(new KXCPFakeAccesser(op)), m_connected(true), m_timeLimit(kDefaultTimeLimit) {}

KXCPSyncAccess::KXCPSyncAccess(KXL::KXLOperatorPrototype* owner)
    : m_accesser(new KXCPFakeAccesser(owner)), m_connected(true), m_timeLimit(kDefaultTimeLimit) {}

KXCPSyncAccess::~KXCPSyncAccess() {
    clearQueues();
}

void KXCPSyncAccess::setConnected(bool connected) {
    // Affects connections made later; those already handed out keep the flag they were given.
    m_connected = connected;
}

void KXCPSyncAccess::setTimeLimit(std::chrono::milliseconds limit) {
    m_timeLimit = limit.count() > 0 ? limit : std::chrono::milliseconds(1);
}

KXL::KXLSyncConnectionSP KXCPSyncAccess::getSyncConnection(const KXL::KXLEID& eid,
                                                           const std::string& text) {
    (void)text;
    // The connection holds a counted pointer to this access, so the access outlives it and is
    // there when its destructor pushes messages back. The access must therefore itself be held by
    // an intrusive_ptr and not be a local object.
    KXCPSyncConnectionSP connection(new KXCPSyncConnection(KXCPSyncAccessSP(this), eid));
    bool linked = m_accesser && !m_accesser->getID().empty();
    connection->setConnected(linked && m_connected);
    // Returning before the queue is touched leaves the kept messages for a later, connected
    // connection.
    if (!connection->isConnected())
        return connection;

    // Kept messages go over oldest first, so that replies sharing an ID
    // (the chunks of one answer) keep their order.
    KXL::KXLGuard guard(m_lock);
    // operator[] creates the entry when there is none, so after the first connected connection
    // hasQueue(eid) is true even with queuedCount(eid) at 0.
    std::vector<KXL::KXLMessage*>& queue = m_queues[eid];
    for (KXL::KXLMessage* message : queue) connection->queueMessage(message);
    // Only the pointers are dropped, not the messages: the connection has them now, and destroying
    // them here too would free them twice.
    queue.clear();
    return connection;
}

KXL::KXLAsyncConnectionSP KXCPSyncAccess::getAsyncConnection() {
    if (!m_connected || !m_accesser)
        return KXL::KXLAsyncConnectionSP();
    KXL::KXLTransportBaseSP transport = m_accesser->getFreeTransport();
    if (!transport)
        return KXL::KXLAsyncConnectionSP();
    auto* pipe = dynamic_cast<KXL::KXLTransportPrototype*>(transport.get());
    if (pipe == nullptr) {
        KXCP_ERROR() << "the accesser's transport cannot post requests." << std::endl;
        return KXL::KXLAsyncConnectionSP();
    }
    return KXL::KXLAsyncConnectionSP(new KXL::KXLAsyncConnectionPrototype(KXL::KXLPipeSP(pipe)));
}

void KXCPSyncAccess::pushMessage(const KXL::KXLEID& eid, KXL::KXLMessage* message) {
    if (message == nullptr)
        return;
    KXL::KXLGuard guard(m_lock);
    m_queues[eid].push_back(message);
}

void KXCPSyncAccess::clearQueues() {
    KXL::KXLGuard guard(m_lock);
    for (auto& entry : m_queues) {
        std::vector<KXL::KXLMessage*>& queue = entry.second;
        for (auto it = queue.rbegin(); it != queue.rend(); ++it) (*it)->destroy();
        queue.clear();
    }
}

bool KXCPSyncAccess::hasQueue(const KXL::KXLEID& eid) const {
    KXL::KXLGuard guard(m_lock);
    return m_queues.count(eid) != 0;
}

std::size_t KXCPSyncAccess::queuedCount(const KXL::KXLEID& eid) const {
    KXL::KXLGuard guard(m_lock);
    // find() is used rather than operator[], which would add an entry and make hasQueue true for
    // an EID merely asked about.
    auto it = m_queues.find(eid);
    return it != m_queues.end() ? it->second.size() : 0;
}

KXL::KXLVocMapSP KXCPSyncAccess::getVocabularyMap(const KXL::KXLEID& eid) {
    return getVocabularyMap(eid, std::string());
}

KXL::KXLVocMapSP KXCPSyncAccess::getVocabularyMap(const KXL::KXLEID& eid, const std::string& name) {
    KXCPVocabularyCache::VocabularyMap vocabularies;
    {
        // The queries run on a separate access over the same accesser, so replies left over go to
        // its queues and are destroyed with it, and the messages kept in this access are
        // untouched. Just the accesser and the time limit are passed on; the connected flag and
        // the extra flags start at their defaults.
        KXCPSyncAccessSP probe(new KXCPSyncAccess(m_accesser));
        probe->setTimeLimit(m_timeLimit);
        KXCPVocabularyCache cache(probe, KXL::vocCache());
        vocabularies = cache.envVocabularies(eid);
    }

    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    KXL::KXLMessage* message = factory ? factory->createNew() : nullptr;
    if (message == nullptr)
        return KXL::KXLVocMapSP();
    if (message->create("packet") != 0) {
        message->destroy();
        return KXL::KXLVocMapSP();
    }
    for (const auto& entry : vocabularies) {
        if (!name.empty() && !(entry.first.name() == name))
            continue;
        KXL::KXLVocMap::insert(message, entry.first, entry.second);
    }
    // From here the map owns the message. Its ID set is empty, so getIDs() tells nothing about the
    // content; vocabularies() reads the IDs from the message.
    return KXL::KXLVocMapSP(new KXL::KXLVocMap(message, KXL::KXLVocMap::IDSet()));
}
