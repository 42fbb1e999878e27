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
//
// Replies to posted requests. A reply is whatever the other end sends with
// the request's ID after it has received the request, until the poster
// forgets the request. A message with that ID which the other end sent
// before the request reached it (a reply of the same ID to somebody else,
// passing through) is not taken for the reply: it goes where unposted
// messages go. Each posted request carries a serial number across the link,
// and each message the other end sends with a received request's ID carries
// that serial back; the poster compares it with its own.
#pragma once

#include <map>
#include <memory>
#include <string>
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
    void forgotten(const std::string& id) override;

private:
    // What travels with a message besides itself: the serial of the request
    // it posts (0: none) and of the request of this end it answers (0: none).
    struct Tags {
        unsigned long posted = 0;
        unsigned long answers = 0;
    };

    explicit KXLLocalTransport(const KXLEventLoopSP& loop);
    Tags tagsFor(KXLMessage& message, bool posting);
    void arrive(KXLMessage* message, const Tags& tags);

    KXLEventLoopSP m_loop;
    KXLLocalTransport* m_peer;  // not counted: each end clears the other's
    unsigned long m_lastSerial;
    // Requests this end posted and still awaits: ID -> serial.
    std::map<std::string, unsigned long> m_posted;
    // Requests the other end posted and this end received: ID -> serial.
    std::map<std::string, unsigned long> m_received;
    // Deliveries queued on the loop hold this, not the end: the loop never
    // keeps an end alive (the end holds the loop).
    std::shared_ptr<bool> m_alive;
};

}  // namespace KXL
