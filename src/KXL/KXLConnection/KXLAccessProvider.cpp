// Accesses and connections (see KXLAccessProvider.h).
#include "KXLConnection/KXLAccessProvider.h"

#include "KXLConnection/KXLAccesser.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLMessage.h"

namespace KXL {

// --- KXLConnectionPrototype ---------------------------------------------------------------

KXLConnectionPrototype::~KXLConnectionPrototype() = default;

// --- KXLSyncConnectionPrototype -----------------------------------------------------------

KXLSyncConnectionPrototype::KXLSyncConnectionPrototype() = default;

// The map holds raw pointers, so clearing it alone would leak the messages; each one is destroyed
// first. No lock is taken, since a counted object is destroyed only after its last owner has let
// go.
KXLSyncConnectionPrototype::~KXLSyncConnectionPrototype() {
    for (auto& entry : m_private.received) ifDestroy(entry.second);
    m_private.received.clear();
}

int KXLSyncConnectionPrototype::forgetAll(int code) {
    (void)code;
    KXLGuard guard(m_private.lock);
    // The entries still point at destroyed messages until clear() runs, so both steps stay under
    // the one guard.
    for (auto& entry : m_private.received) ifDestroy(entry.second);
    m_private.received.clear();
    return 0;
}

int KXLSyncConnectionPrototype::forgetMsg(const std::string& id, int code) {
    (void)code;
    KXLGuard guard(m_private.lock);
    auto range = m_private.received.equal_range(id);
    if (range.first == range.second)
        return -1;
    // One ID may have several messages. With two kept under "7", both are destroyed here and
    // erased together below, and the call returns 0; a second call finds an empty range and
    // returns -1.
    for (auto it = range.first; it != range.second; ++it) ifDestroy(it->second);
    m_private.received.erase(range.first, range.second);
    return 0;
}

int KXLSyncConnectionPrototype::post(KXLMessage* message, std::string& id) {
    if (message == nullptr)
        return -1;
    // The lock is held for the whole send(), so posts from several threads go out one after
    // another and cannot interleave with changes to the kept messages.
    KXLGuard guard(m_private.lock);
    return send(message, id);
}

// Removes one kept message and passes its ownership to the caller; a null id means whichever
// message comes first. Both waitForMsg() forms are built on this.
KXLMessage* KXLSyncConnectionPrototype::take(const std::string* id) {
    KXLGuard guard(m_private.lock);
    auto& received = m_private.received;
    // begin() follows the string order of the IDs, not the order of arrival: with "9" kept before
    // "10", "10" is taken first.
    auto it = id != nullptr ? received.find(*id) : received.begin();
    if (it == received.end())
        return nullptr;
    KXLMessage* message = it->second;
    received.erase(it);
    return message;
}

KXLMessage* KXLSyncConnectionPrototype::waitForMsg() {
    for (;;) {
        if (KXLMessage* message = take(nullptr))
            return message;
        // take() has released the lock by now, so the read can block without holding it, and an
        // implementation can call queueMessage(), which locks for itself. The loop then looks
        // again instead of assuming the read left something to take.
        if (readMessage() != 0)
            return nullptr;
    }
}

// Messages with other IDs that arrive meanwhile stay kept for their own waiters. Waiting for "b"
// while "a" arrives first takes two reads and leaves "a" in the map.
KXLMessage* KXLSyncConnectionPrototype::waitForMsg(const std::string& id) {
    for (;;) {
        if (KXLMessage* message = take(&id))
            return message;
        if (readMessage() != 0)
            return nullptr;
    }
}

bool KXLSyncConnectionPrototype::isConnected() const {
    return m_private.connected;
}

void KXLSyncConnectionPrototype::setConnected(bool connected) {
    m_private.connected = connected;
}

int KXLSyncConnectionPrototype::queueMessage(KXLMessage* message) {
    if (message == nullptr)
        return -1;
    std::string id;
    message->getID(id);
    KXLGuard guard(m_private.lock);
    // The map owns the message from here until it is taken or forgotten. A multimap accepts a
    // repeated ID, so a second message under it is added and does not replace the first.
    m_private.received.emplace(id, message);
    return 0;
}

int KXLSyncConnectionPrototype::handleMsg(const std::string& id) {
    KXLGuard guard(m_private.lock);
    // count() can exceed 1 for a repeated ID; the result is reduced to 1 or 0. The message stays
    // kept.
    return m_private.received.count(id) != 0 ? 1 : 0;
}

// --- KXLAsyncConnectionPrototype ------------------------------------------------------------

KXLAsyncConnectionPrototype::KXLAsyncConnectionPrototype(const KXLPipeSP& pipe)
    : m_transport(dynamic_cast<KXLTransportPrototype*>(pipe.get())) {}

KXLAsyncConnectionPrototype::~KXLAsyncConnectionPrototype() = default;

int KXLAsyncConnectionPrototype::post(KXLMessage* message, const KXLTaskHandlerSP& handler,
                                      std::string* id) {
    if (!m_transport) {
        // The message is used up on this path too, so a caller must not touch it after post(),
        // whatever the result.
        ifDestroy(message);
        return -1;
    }
    return m_transport->post(message, handler, id);
}

int KXLAsyncConnectionPrototype::forgetMsg(const std::string& id, int code) {
    return m_transport ? m_transport->forgetMsg(id, code) : -1;
}

int KXLAsyncConnectionPrototype::subscribe(const std::string& name,
                                           const KXLTaskHandlerSP& handler) {
    return m_transport ? m_transport->subscribe(name, handler) : -1;
}

int KXLAsyncConnectionPrototype::unsubscribe(const std::string& name) {
    return m_transport ? m_transport->unsubscribe(name) : -1;
}

bool KXLAsyncConnectionPrototype::send(KXLMessage* message) {
    if (!m_transport) {
        ifDestroy(message);
        return false;
    }
    return m_transport->send(message, -1);
}

// --- KXLAccessProviderPrototype, KXLAccessPrototype ---------------------------------------------

KXLAccessProviderPrototype::~KXLAccessProviderPrototype() = default;

KXLAccessPrototype::~KXLAccessPrototype() = default;

KXLAccessSP KXLAccessPrototype::getAccess() {
    // The count lives in the object itself, so a pointer made from this shares ownership with the
    // existing ones.
    return KXLAccessSP(this);
}

KXLEID KXLAccessPrototype::getRootEID() {
    return KXLEID();
}

KXLConnectionInfo KXLAccessPrototype::getConnectionInfo() {
    return KXLConnectionInfo();
}

KXLAsyncConnectionSP KXLAccessPrototype::getAsyncConnection() {
    return KXLAsyncConnectionSP();
}

KXLAsyncConnectionSP KXLAccessPrototype::newAsyncConnection() {
    return KXLAsyncConnectionSP();
}

KXLSyncConnectionSP KXLAccessPrototype::getSyncConnection(const KXLEID& target,
                                                          const std::string& text) {
    (void)target;
    (void)text;
    return KXLSyncConnectionSP();
}

KXLSyncConnectionSP KXLAccessPrototype::newSyncConnection(const KXLEID& target) {
    (void)target;
    return KXLSyncConnectionSP();
}

int KXLAccessPrototype::addTimeoutHandler(const KXLTimeoutHandlerSP& handler) {
    (void)handler;
    return -1;
}

// --- KXLLocalAccess ------------------------------------------------------------------------------

KXLLocalAccess::KXLLocalAccess(KXLOperatorPrototype* op) : m_operator(op) {}

KXLLocalAccess::~KXLLocalAccess() = default;

// Each call wraps the operator's current transport in a new connection object; the link itself is
// shared, not opened anew.
KXLAsyncConnectionSP KXLLocalAccess::getAsyncConnection() {
    if (m_operator == nullptr || !m_operator->getAccesser())
        return KXLAsyncConnectionSP();
    KXLTransportBaseSP transport = m_operator->getAccesser()->getFreeTransport();
    // The cast gives null both for an empty transport and for one that is not a pipe, so the
    // single test below covers both cases. The local transport pointer keeps the object alive
    // until the connection holds it.
    auto* pipe = dynamic_cast<KXLPipePrototype*>(transport.get());
    if (pipe == nullptr)
        return KXLAsyncConnectionSP();
    return KXLAsyncConnectionSP(new KXLAsyncConnectionPrototype(KXLPipeSP(pipe)));
}

KXLAsyncConnectionSP KXLLocalAccess::newAsyncConnection() {
    return getAsyncConnection();
}

int KXLLocalAccess::addTimeoutHandler(const KXLTimeoutHandlerSP& handler) {
    if (m_operator == nullptr || !m_operator->getEventLoop())
        return -1;
    return m_operator->getEventLoop()->addHandler(handler);
}

}  // namespace KXL
