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
    : m_loop(loop), m_peer(nullptr), m_alive(std::make_shared<bool>(true)) {}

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

bool KXLLocalTransport::transmit(KXLMessage* message, const KXLTaskHandlerSP& handler) {
    if (m_peer == nullptr || isLost()) {
        message->destroy();
        return false;
    }
    KXLLocalTransport* peer = m_peer;
    if (handler)
        handler->writeFinished();
    if (!m_loop) {
        SP(peer)->arrive(message);
        return true;
    }
    // The loop does not keep the other end alive: a message for an end that
    // is gone by then is destroyed with its carrier.
    auto carried = std::make_shared<CarriedMessage>(message);
    std::shared_ptr<bool> alive = peer->m_alive;
    m_loop->post([peer, alive, carried] {
        if (*alive && peer->refCount() > 0)
            SP(peer)->arrive(carried->take());
    });
    return true;
}

void KXLLocalTransport::arrive(KXLMessage* message) {
    if (isLost()) {
        message->destroy();
        return;
    }
    dispatch(message);
}

void KXLLocalTransport::close(int code) {
    if (isLost())
        return;
    KXLLocalTransport* peer = m_peer;
    m_peer = nullptr;
    SP self(refCount() > 0 ? this : nullptr);
    if (peer != nullptr) {
        peer->m_peer = nullptr;
        SP other(peer);
        other->linkLost(code);
    }
    linkLost(code);
}

}  // namespace KXL
