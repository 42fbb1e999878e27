// In-process links (see KXLLocalLink.h).
#include "KXLConnection/KXLLocalLink.h"

#include <memory>
#include <utility>

#include "KXLMessage/KXLMessage.h"

namespace KXL {

namespace {

// A message on its way through the loop; destroyed if the loop goes away
// before it arrives.
struct CarriedMessage {
    explicit CarriedMessage(KXLMessage* m) : message(m) {}
    ~CarriedMessage() { ifDestroy(message); }
    KXLMessage* take() { return std::exchange(message, nullptr); }
    KXLMessage* message;
};

}  // namespace

KXLLocalTransport::KXLLocalTransport(const KXLEventLoopSP& loop)
    : m_loop(loop), m_peer(nullptr), m_lastSerial(0), m_alive(std::make_shared<bool>(true)) {}

std::pair<KXLLocalTransport::SP, KXLLocalTransport::SP> KXLLocalTransport::makePair(
    const KXLEventLoopSP& loop) {
    SP a(new KXLLocalTransport(loop));
    SP b(new KXLLocalTransport(loop));
    a->m_peer = b.get();
    b->m_peer = a.get();
    return {a, b};
}

KXLLocalTransport::~KXLLocalTransport() {
    *m_alive = false;
    KXLLocalTransport* peer = m_peer;
    m_peer = nullptr;
    if (peer == nullptr)
        return;
    peer->m_peer = nullptr;
    // The other end hears of it from the loop, not from inside a destructor.
    if (m_loop) {
        std::shared_ptr<bool> alive = peer->m_alive;
        m_loop->post([peer, alive] {
            if (*alive && peer->refCount() > 0)
                SP(peer)->close(KXL_ABORT_BROKEN);
        });
    }
}

KXLLocalTransport::Tags KXLLocalTransport::tagsFor(KXLMessage& message, bool posting) {
    Tags tags;
    std::string id;
    if (message.getID(id) != 0 || id.empty())
        return tags;
    if (posting) {
        tags.posted = ++m_lastSerial;
        m_posted[id] = tags.posted;
        return tags;
    }
    auto it = m_received.find(id);
    if (it != m_received.end())
        tags.answers = it->second;
    return tags;
}

bool KXLLocalTransport::transmit(KXLMessage* message, const KXLTaskHandlerSP& handler) {
    if (m_peer == nullptr || isLost()) {
        message->destroy();
        return false;
    }
    KXLLocalTransport* peer = m_peer;
    // Only post() hands a handler over: the message is a request.
    const Tags tags = tagsFor(*message, static_cast<bool>(handler));
    if (handler)
        handler->writeFinished();
    if (!m_loop) {
        SP(peer)->arrive(message, tags);
        return true;
    }
    // The loop does not keep the other end alive: a message for an end that
    // is gone by then is destroyed with its carrier.
    auto carried = std::make_shared<CarriedMessage>(message);
    std::shared_ptr<bool> alive = peer->m_alive;
    m_loop->post([peer, alive, carried, tags] {
        if (*alive && peer->refCount() > 0)
            SP(peer)->arrive(carried->take(), tags);
    });
    return true;
}

void KXLLocalTransport::arrive(KXLMessage* message, const Tags& tags) {
    if (isLost()) {
        message->destroy();
        return;
    }
    std::string id;
    if (message->getID(id) != 0 || id.empty()) {
        dispatch(message);
        return;
    }
    // A request the other end still awaits: what this end sends with its ID
    // from now on answers it.
    if (tags.posted != 0 && m_peer != nullptr) {
        auto it = m_peer->m_posted.find(id);
        if (it != m_peer->m_posted.end() && it->second == tags.posted)
            m_received[id] = tags.posted;
    }
    if (isPending(id)) {
        auto it = m_posted.find(id);
        if (it == m_posted.end() || it->second != tags.answers) {
            dispatchUnposted(message);
            return;
        }
    }
    dispatch(message);
}

void KXLLocalTransport::forgotten(const std::string& id) {
    auto it = m_posted.find(id);
    if (it == m_posted.end())
        return;
    const unsigned long serial = it->second;
    m_posted.erase(it);
    if (m_peer == nullptr)
        return;
    auto received = m_peer->m_received.find(id);
    if (received != m_peer->m_received.end() && received->second == serial)
        m_peer->m_received.erase(received);
}

void KXLLocalTransport::close(int code) {
    if (isLost())
        return;
    KXLLocalTransport* peer = m_peer;
    m_peer = nullptr;
    m_received.clear();
    if (peer != nullptr)
        peer->m_received.clear();
    SP self(refCount() > 0 ? this : nullptr);
    if (peer != nullptr) {
        peer->m_peer = nullptr;
        SP other(peer);
        other->linkLost(code);
    }
    linkLost(code);
}

}  // namespace KXL
