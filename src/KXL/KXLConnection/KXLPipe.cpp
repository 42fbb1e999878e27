// Pipe defaults and the task bookkeeping of transports (see KXLPipe.h).
#include "KXLConnection/KXLPipe.h"

#include <vector>

#include "KXLMessage/KXLMessage.h"

namespace KXL {

// --- KXLPipePrototype ---------------------------------------------------------------

KXLPipePrototype::KXLPipePrototype() = default;
KXLPipePrototype::~KXLPipePrototype() = default;

int KXLPipePrototype::startRawRead(const KXLTaskHandlerSP& handler) {
    (void)handler;
    return -1;
}

int KXLPipePrototype::startRawWrite(const KXLTaskHandlerSP& handler, const char* data, int length) {
    (void)handler;
    (void)data;
    (void)length;
    return -1;
}

void KXLPipePrototype::defaultHandler(KXLMessage* message) {
    ifDestroy(message);
}

// --- KXLTransportBase -----------------------------------------------------------------

KXLTransportBase::~KXLTransportBase() = default;

// --- KXLTransportPrototype ------------------------------------------------------------

KXLTransportPrototype::KXLTransportPrototype() : m_lost(false) {}

KXLTransportPrototype::~KXLTransportPrototype() = default;

// No handler is registered, so unless the message's ID is already pending through post(), a reply
// goes to a subscription or the default handler.
bool KXLTransportPrototype::send(KXLMessage* message, int timeLimit) {
    (void)timeLimit;
    if (message == nullptr)
        return false;
    return transmit(message, KXLTaskHandlerSP());
}

// The ID comes from *id, else the message, else generateID(). With *id empty and a message whose
// ID is "7", the key is "7"; a second post under "7" fails while the first is pending.
int KXLTransportPrototype::post(KXLMessage* message, const KXLTaskHandlerSP& handler,
                                std::string* id) {
    if (message == nullptr)
        return -1;
    std::string key = id != nullptr ? *id : std::string();
    if (key.empty())
        message->getID(key);
    if (key.empty())
        key = generateID();
    if (m_lost || m_pending.count(key) != 0 || message->setID(key) != 0) {
        message->destroy();
        return -1;
    }
    if (id != nullptr)
        *id = key;
    // Registration comes before transmit(), so a reply that arrives during the call already finds
    // its handler. Without a handler nothing becomes pending, and the ID can be posted again.
    if (handler)
        m_pending[key] = handler;
    // transmit() took the message even on failure, so it is not destroyed here. If linkLost() ran
    // during the call, the entry is gone and forgotten() was already told; the erase count
    // prevents telling it twice.
    if (!transmit(message, handler)) {
        if (m_pending.erase(key) != 0)
            forgotten(key);
        return -1;
    }
    return 0;
}

int KXLTransportPrototype::forgetMsg(const std::string& id, int code) {
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return -1;
    KXLTaskHandlerSP handler = it->second;
    // Must precede the erase, because the key passed here lives in the map entry.
    forgotten(it->first);
    m_pending.erase(it);
    // The entry is already gone, so abort() may post under the same ID again; the local copy keeps
    // the handler alive.
    if (code != 0)
        handler->abort(code);
    return 0;
}

void KXLTransportPrototype::forgetAll(int code) {
    std::map<std::string, KXLTaskHandlerSP> pending;
    // Swapping first lets an abort() change m_pending without disturbing the loops below.
    pending.swap(m_pending);
    for (auto& entry : pending) forgotten(entry.first);
    if (code == 0)
        return;
    for (auto& entry : pending) entry.second->abort(code);
}

int KXLTransportPrototype::subscribe(const std::string& name, const KXLTaskHandlerSP& handler) {
    if (!handler)
        return -1;
    m_subscriptions[name] = handler;
    return 0;
}

int KXLTransportPrototype::unsubscribe(const std::string& name) {
    return m_subscriptions.erase(name) != 0 ? 0 : -1;
}

void KXLTransportPrototype::disconnect() {
    close(KXL_ABORT_BROKEN);
}

void KXLTransportPrototype::dispatch(KXLMessage* message) {
    if (message == nullptr)
        return;
    // Handlers may drop the last other reference to this transport.
    KXLTransportSP self(refCount() > 0 ? this : nullptr);
    std::string id;
    if (!m_pending.empty() && message->getID(id) == 0 && !id.empty()) {
        auto it = m_pending.find(id);
        if (it != m_pending.end()) {
            // The entry stays for further replies with this ID. The copy is needed because
            // handle() may call forgetMsg() and erase it.
            KXLTaskHandlerSP handler = it->second;
            handler->handle(message);
            return;
        }
    }
    dispatchUnposted(message);
}

void KXLTransportPrototype::dispatchUnposted(KXLMessage* message) {
    if (message == nullptr)
        return;
    KXLTransportSP self(refCount() > 0 ? this : nullptr);
    if (!m_subscriptions.empty()) {
        // The first subscribed target in the message's order wins: with "a" and "b" both
        // subscribed, only the handler of "a" gets it.
        for (const std::string& target : message->getTargets()) {
            auto it = m_subscriptions.find(target);
            if (it == m_subscriptions.end())
                continue;
            KXLTaskHandlerSP handler = it->second;
            handler->handle(message);
            // The handler owns the message now, so the loop must not touch its targets again.
            return;
        }
    }
    if (m_defaultHandler) {
        KXLTaskHandlerSP handler = m_defaultHandler;
        handler->handle(message);
        return;
    }
    defaultHandler(message);
}

void KXLTransportPrototype::linkLost(int code) {
    if (m_lost)
        return;
    // Set before any abort() runs: a handler that posts again gets -1, and a nested linkLost()
    // returns at once.
    m_lost = true;
    KXLTransportSP self(refCount() > 0 ? this : nullptr);
    if (m_defaultHandler) {
        KXLTaskHandlerSP handler = m_defaultHandler;
        handler->abort(code);
    }
    forgetAll(code);
    std::map<std::string, KXLTaskHandlerSP> subscriptions;
    subscriptions.swap(m_subscriptions);
    for (auto& entry : subscriptions) entry.second->abort(code);
}

}  // namespace KXL
