// Accessers (see KXLAccesser.h).
#include "KXLConnection/KXLAccesser.h"

#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLLocalLink.h"
#include "KXLControl/KXLDirector.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLMessage.h"

namespace KXL {

namespace {

// Connects operators and the director through accessers that own at most one transport each.
// Setting a transport installs a forwarder as its default handler; messages then run from
// transport to forwarder to incoming(), and on to the director if one is set, else to the
// operator. The end of a link takes the same path through linkEnded() and tellDisconnected(). The
// forwarder holds only a plain pointer back, so it must be detached before its accesser goes away
// or changes transport.
const std::string kEmpty;

// The default handler an accesser puts on its transport: what nobody else
// takes arrives at the accesser, and the end of the link too. The accesser
// detaches it before it goes away.
class AccesserForwarder : public KXLTaskHandlerPrototype {
public:
    explicit AccesserForwarder(KXLAccesserPrototype* accesser) : m_accesser(accesser) {}

    void handle(KXLMessage* message) override {
        if (m_accesser == nullptr) {
            ifDestroy(message);
            return;
        }
        // The receiver may release the last other reference to the accesser while it handles the
        // message; this one keeps it alive until the call returns.
        KXLAccesserSP keep(m_accesser);
        keep->incoming(message);
    }

    void abort(int code) override {
        if (m_accesser == nullptr)
            return;
        KXLAccesserSP keep(m_accesser);
        keep->linkEnded(code);
    }

    void detach() { m_accesser = nullptr; }

private:
    KXLAccesserPrototype* m_accesser;
};

}  // namespace

// These counting functions need the complete classes, which this file includes; code that sees
// only the declarations can still hold the pointers.
void intrusive_ptr_add_ref(const KXLOperatorPrototype* p) noexcept {
    p->addRef();
}

void intrusive_ptr_release(const KXLOperatorPrototype* p) noexcept {
    p->release();
}

void intrusive_ptr_add_ref(const KXLOpFactory* p) noexcept {
    p->addRef();
}

void intrusive_ptr_release(const KXLOpFactory* p) noexcept {
    p->release();
}

// --- KXLAccesserPrototype -------------------------------------------------------------

KXLAccesserPrototype::KXLAccesserPrototype() : m_director(nullptr) {}

KXLAccesserPrototype::KXLAccesserPrototype(const KXLOperatorSP& op, const KXLOpFactorySP& factory)
    : m_operator(op), m_factory(factory), m_director(nullptr) {}

KXLAccesserPrototype::~KXLAccesserPrototype() = default;

KXLTransportBaseSP KXLAccesserPrototype::getFreeTransport() {
    return KXLTransportBaseSP();
}

KXLTransportBaseSP KXLAccesserPrototype::opStart() {
    return KXLTransportBaseSP();
}

void KXLAccesserPrototype::disconnect(const KXLTransportBaseSP& transport) {
    (void)transport;
}

const std::string& KXLAccesserPrototype::getID() const {
    // The result is a reference, so the case without an operator needs a string that outlives the
    // call.
    return m_operator ? m_operator->getID() : kEmpty;
}

int KXLAccesserPrototype::reconfigure(bool flag) {
    (void)flag;
    return 0;
}

// The director wins when both receivers are set. With neither, the message is destroyed, so
// ownership ends here on every path.
void KXLAccesserPrototype::incoming(KXLMessage* message) {
    KXLAccesserSP self(this);
    if (m_director != nullptr) {
        m_director->handleIncoming(message, self);
        return;
    }
    if (m_operator) {
        // A local reference keeps the operator alive even if handling the message makes this
        // accesser let go of it.
        KXLOperatorSP op = m_operator;
        op->handleIncoming(message, self);
        return;
    }
    ifDestroy(message);
}

void KXLAccesserPrototype::linkEnded(int code) {
    (void)code;
    tellDisconnected();
}

void KXLAccesserPrototype::tellDisconnected() {
    KXLAccesserSP self(this);
    if (m_director != nullptr) {
        m_director->disconnect(self);
        return;
    }
    if (m_operator) {
        KXLOperatorSP op = m_operator;
        op->disconnect(self);
    }
}

// --- KXLAccesserSinglePrototype ---------------------------------------------------------

KXLAccesserSinglePrototype::KXLAccesserSinglePrototype() = default;

KXLAccesserSinglePrototype::KXLAccesserSinglePrototype(const KXLOperatorSP& op,
                                                       const KXLOpFactorySP& factory)
    : KXLAccesserPrototype(op, factory) {}

KXLAccesserSinglePrototype::~KXLAccesserSinglePrototype() {
    // dropTransport() clears m_transport, so a copy is kept for the cast below.
    KXLTransportSP transport = m_transport;
    dropTransport();
    // A socket link ends with its last owner; nobody is told from here.
    if (auto* pipe = dynamic_cast<KXLEventLoopPipePrototype*>(transport.get()))
        pipe->detach();
}

void KXLAccesserSinglePrototype::setTransport(const KXLTransportSP& transport) {
    // The old forwarder is detached first, so late messages from the previous transport cannot
    // reach this accesser. An empty argument therefore just drops the current link.
    dropTransport();
    if (!transport)
        return;
    m_transport = transport;
    m_forwarder = new AccesserForwarder(this);
    m_transport->setDefaultHandler(m_forwarder);
}

// Can be called repeatedly: with nothing set, it changes nothing. It does not disconnect the
// transport, which other owners may still use.
void KXLAccesserSinglePrototype::dropTransport() {
    if (m_forwarder)
        static_cast<AccesserForwarder*>(m_forwarder.get())->detach();
    // Someone else may have installed another default handler since; only this accesser's own
    // forwarder is removed.
    if (m_transport && m_transport->getDefaultHandler() == m_forwarder)
        m_transport->setDefaultHandler(KXLTaskHandlerSP());
    m_transport.reset();
    m_forwarder.reset();
}

bool KXLAccesserSinglePrototype::send(KXLMessage* message, int timeLimit) {
    if (message == nullptr)
        return false;
    if (!m_transport) {
        message->destroy();
        return false;
    }
    // The copy keeps the transport alive if sending ends the link and m_transport is reset during
    // the call.
    KXLTransportSP transport = m_transport;
    return transport->send(message, timeLimit);
}

KXLMessage* KXLAccesserSinglePrototype::receive() {
    if (!m_transport)
        return nullptr;
    KXLTransportSP transport = m_transport;
    return transport->receive();
}

KXLTransportBaseSP KXLAccesserSinglePrototype::getFreeTransport() {
    return m_transport;
}

KXLAccesserOncePrototype* KXLAccesserSinglePrototype::getPeer() const {
    return m_peer.get();
}

KXLTransportBaseSP KXLAccesserSinglePrototype::opStart() {
    // A repeated call returns the existing link and does not start the operator twice; without an
    // operator the result is empty.
    if (m_transport || !m_operator)
        return m_transport;
    // The operator lives in this process: link the director's side (this
    // accesser) with the operator's side (the peer) and start the operator.
    KXLOperatorSP op = m_operator;
    // What is sent into one end comes out at the other: this accesser keeps the first, the peer
    // gets the second. The peer starts without a director, so its messages go to the operator.
    auto ends = KXLLocalTransport::makePair(op->getEventLoop());
    setTransport(ends.first);
    m_peer = new KXLAccesserOncePrototype(ends.second, op);
    m_peer->setID(op->getID());
    // The operator must have its accesser before init() runs, so that it can already use the link
    // there.
    op->initAccesser(m_peer);
    op->init();
    return m_transport;
}

void KXLAccesserSinglePrototype::opStop() {
    KXLAccesserSP self(this);
    KXLTransportSP transport = m_transport;
    // Dropped before disconnecting, so the end of the link cannot come back through the forwarder
    // as linkEnded().
    dropTransport();
    if (transport)
        transport->disconnect();
    // The operator and its side of the link hold each other: let go.
    if (m_operator) {
        // The operator's accesser is cleared only if it is this one or its peer; one installed
        // from elsewhere stays. The comparison needs m_peer, which is therefore reset last.
        KXLAccesserSP current = m_operator->getAccesser();
        if (current && (current == self || current.get() == m_peer.get()))
            m_operator->initAccesser(KXLAccesserSP());
    }
    m_peer.reset();
}

void KXLAccesserSinglePrototype::disconnect(const KXLTransportBaseSP& transport) {
    KXLAccesserSP self(this);
    // An empty argument means the own link. If some other transport is given, the own link stays
    // and only the given one is disconnected.
    if (!transport || transport == KXLTransportBaseSP(m_transport))
        dropTransport();
    if (transport)
        transport->disconnect();
}

void KXLAccesserSinglePrototype::linkEnded(int code) {
    KXLAccesserSP self(this);
    // The transport goes first, so a receiver that hears of the end already finds
    // getFreeTransport() empty and send() returning false.
    dropTransport();
    KXLAccesserPrototype::linkEnded(code);
}

// --- KXLAccesserOncePrototype -------------------------------------------------------------

KXLAccesserOncePrototype::KXLAccesserOncePrototype(const KXLHandleSP& readHandle,
                                                   const KXLHandleSP& writeHandle,
                                                   const KXLOperatorSP& op, int timeLimit)
    : KXLAccesserSinglePrototype(op, KXLOpFactorySP()),
      m_timeLimit(timeLimit),
      m_reconfigure(false) {
    boost::intrusive_ptr<KXLEventLoopPipePrototype> pipe(
        new KXLEventLoopPipePrototype(readHandle, writeHandle));
    // The forwarder is in place before the pipe is bound to the loop, so nothing the loop delivers
    // can arrive without a handler.
    setTransport(pipe);
    if (op && op->getEventLoop())
        pipe->initialize(op->getEventLoop());
}

KXLAccesserOncePrototype::KXLAccesserOncePrototype(const KXLOperatorSP& op,
                                                   const KXLOpFactorySP& factory,
                                                   bool reconfigureFlag)
    : KXLAccesserSinglePrototype(op, factory), m_timeLimit(0), m_reconfigure(reconfigureFlag) {}

KXLAccesserOncePrototype::KXLAccesserOncePrototype(const KXLTransportSP& transport,
                                                   const KXLOperatorSP& op)
    : KXLAccesserSinglePrototype(op, KXLOpFactorySP()), m_timeLimit(0), m_reconfigure(false) {
    setTransport(transport);
}

KXLAccesserOncePrototype::~KXLAccesserOncePrototype() = default;

bool KXLAccesserOncePrototype::send(KXLMessage* message, int timeLimit) {
    // With a default of 30, a limit of -1 becomes 30 while 5 stays 5. Accessers built without a
    // time limit have 0 as their default, so -1 becomes 0 there.
    return KXLAccesserSinglePrototype::send(message, timeLimit == -1 ? m_timeLimit : timeLimit);
}

KXLMessage* KXLAccesserOncePrototype::receive() {
    return KXLAccesserSinglePrototype::receive();
}

KXLTransportBaseSP KXLAccesserOncePrototype::opStart() {
    return KXLAccesserSinglePrototype::opStart();
}

// Unlike the single accesser, this drops its own link whichever transport is given. The receiver
// may release this accesser when told, hence the reference held in self.
void KXLAccesserOncePrototype::disconnect(const KXLTransportBaseSP& transport) {
    KXLAccesserSP self(this);
    dropTransport();
    if (transport)
        transport->disconnect();
    tellDisconnected();
}

}  // namespace KXL
