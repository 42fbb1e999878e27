// KXLLocalTransport: the two ends of an in-process link.
//
// An operator that lives in the director's own process (servconn, the event
// watcher, the environment cache) is linked to the director by a pair of
// local transports: what is sent on one end arrives at the other. Arrival
// goes through the event loop (one message per turn, in sending order), so a
// sender never finds itself called back in the middle of its own send, and
// deep chains of director -> operator -> director calls cannot build up on
// the stack. Without a loop messages arrive at once.
//
// Closing one end (or destroying it) ends the link for both: each end's
// handlers hear abort(-4) as for any link (KXLPipe.h). A local link has no
// blocking receive(): the loop is the only way messages arrive.
#pragma once

#include <memory>
#include <utility>

#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"

namespace KXL {

class KXLLocalTransport : public KXLTransportPrototype {
public:
    typedef boost::intrusive_ptr<KXLLocalTransport> SP;

    // Two linked ends.
    static std::pair<SP, SP> makePair(const KXLEventLoopSP& loop);
    ~KXLLocalTransport() override;

    std::string getPipeType() const override { return "Local"; }
    bool isConnected() const override { return m_peer != nullptr; }

protected:
    bool transmit(KXLMessage* message, const KXLTaskHandlerSP& handler) override;
    void close(int code) override;

private:
    explicit KXLLocalTransport(const KXLEventLoopSP& loop);
    void arrive(KXLMessage* message);

    KXLEventLoopSP m_loop;
    KXLLocalTransport* m_peer;  // not counted: each end clears the other's
    // Deliveries queued on the loop hold this, not the end: the loop never
    // keeps an end alive (the end holds the loop).
    std::shared_ptr<bool> m_alive;
};

}  // namespace KXL
