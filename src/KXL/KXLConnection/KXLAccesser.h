// Accessers: an operator's or a client's way onto the bus.
//
// The director holds one accesser per name in its routing map and sends
// messages for that name through it; what arrives through an accesser goes
// to the director's handleIncoming, or to its operator's when the accesser
// belongs to an operator's side of a link.
//
//   KXLAccesserPrototype        the interface and its inline defaults.
//   KXLAccesserSinglePrototype  one transport. Built with an operator and a
//                               factory, it serves the operator in this
//                               process: opStart() links the director's side
//                               (this accesser) to the operator's side (a
//                               peer accesser the operator gets through
//                               initAccesser) by an in-process link, then
//                               runs the operator's init().
//   KXLAccesserOncePrototype    a single-transport accesser with an ID, a
//                               default time limit and a reconfigure flag.
//                               Over handles it is a socket link (web
//                               clients, the agent link): bound to its
//                               operator's loop when the operator has one,
//                               otherwise blocking (worker processes).
//   KXLAccesserPoolPrototype    (KXLAccesserPool.h) worker processes.
//
// Direction: an accesser with a director delivers what arrives to the
// director (handleIncoming(message, accesser)); one without delivers to its
// operator. When the link ends, the same receiver hears disconnect(accesser).
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLHandle.h"
#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"

namespace KXL {

class KXLMessage;
class KXLOperatorPrototype;
class KXLOpFactory;
class KXLDirectorPrototype;
class KXLAccesserOncePrototype;
typedef boost::intrusive_ptr<KXLOperatorPrototype> KXLOperatorSP;
typedef boost::intrusive_ptr<KXLOpFactory> KXLOpFactorySP;

// Counting for pointers to classes that are only declared here, so that code
// holding an operator or factory pointer need not see the class.
void intrusive_ptr_add_ref(const KXLOperatorPrototype* p) noexcept;
void intrusive_ptr_release(const KXLOperatorPrototype* p) noexcept;
void intrusive_ptr_add_ref(const KXLOpFactory* p) noexcept;
void intrusive_ptr_release(const KXLOpFactory* p) noexcept;

class KXLAccesserPrototype : public virtual KXLRefCounter {
public:
    KXLAccesserPrototype();
    KXLAccesserPrototype(const KXLOperatorSP& op, const KXLOpFactorySP& factory);
    ~KXLAccesserPrototype() override;

    // Sends a message to the other side; takes it in every case. True when
    // it was sent (or queued to be).
    virtual bool send(KXLMessage* message, int timeLimit) = 0;
    // The next message from the other side, where that can be waited for;
    // the base has none.
    virtual KXLMessage* receive() { return nullptr; }
    // A transport for posting requests and subscribing (none in the base).
    virtual KXLTransportBaseSP getFreeTransport();
    // Starts serving; returns the transport it serves through (may be empty).
    virtual KXLTransportBaseSP opStart();
    // Stops serving: ends links and worker processes.
    virtual void opStop() {}
    // A transport of this accesser has gone.
    virtual void disconnect(const KXLTransportBaseSP& transport);
    virtual void transportReady(const KXLTransportBaseSP& transport) {
        (void)transport;
        unqueue();
    }
    virtual void unqueue() {}
    virtual void handleFinish(KXLMessage* message, const KXLTransportBaseSP& transport) {
        (void)message;
        (void)transport;
    }
    // The accesser's name: its operator's ID in the base.
    virtual const std::string& getID() const;
    virtual void setID(const std::string& id) { (void)id; }
    virtual int stopReading() { return -1; }
    virtual int startReading() { return -1; }
    virtual int recalculatePriority(int a, int b) {
        (void)a;
        (void)b;
        return 0;
    }
    // Re-reads settings (pools: from the director's configuration); 0 or -1.
    virtual int reconfigure(bool flag);
    virtual int reconfigure() { return reconfigure(true); }

    const KXLOperatorSP& getOperator() const { return m_operator; }
    const KXLOpFactorySP& getFactory() const { return m_factory; }
    // The director this accesser belongs to (set when it is added).
    void setDirector(KXLDirectorPrototype* director) { m_director = director; }
    KXLDirectorPrototype* getDirector() const { return m_director; }

    // Delivers a message that arrived for this accesser's receiver (see the
    // file comment); takes it.
    virtual void incoming(KXLMessage* message);
    // The link of this accesser has ended.
    virtual void linkEnded(int code);

protected:
    // Tells whoever holds this accesser (its director, else its operator)
    // that its link has gone.
    void tellDisconnected();

    KXLOperatorSP m_operator;
    KXLOpFactorySP m_factory;
    KXLDirectorPrototype* m_director;
};

typedef boost::intrusive_ptr<KXLAccesserPrototype> KXLAccesserSP;

class KXLAccesserSinglePrototype : public KXLAccesserPrototype {
public:
    KXLAccesserSinglePrototype();
    KXLAccesserSinglePrototype(const KXLOperatorSP& op, const KXLOpFactorySP& factory);
    ~KXLAccesserSinglePrototype() override;

    // Through the transport; without one the message is destroyed: false.
    bool send(KXLMessage* message, int timeLimit) override;
    KXLMessage* receive() override;
    KXLTransportBaseSP getFreeTransport() override;
    KXLTransportBaseSP opStart() override;
    // Ends the link; the operator lets go of its side of it.
    void opStop() override;
    // Drops the transport (and disconnects the given one); nobody is told.
    void disconnect(const KXLTransportBaseSP& transport) override;
    // Drops the transport, then tells the receiver.
    void linkEnded(int code) override;
    using KXLAccesserPrototype::reconfigure;
    int reconfigure() override { return reconfigure(true); }

    const KXLTransportSP& getTransport() const { return m_transport; }
    // The operator's side of the in-process link (null before opStart).
    KXLAccesserOncePrototype* getPeer() const;

protected:
    // Makes transport this accesser's own: what arrives on it comes here.
    void setTransport(const KXLTransportSP& transport);
    void dropTransport();

    KXLTransportSP m_transport;
    KXLTaskHandlerSP m_forwarder;
    boost::intrusive_ptr<KXLAccesserOncePrototype> m_peer;
};

class KXLAccesserOncePrototype : public KXLAccesserSinglePrototype {
public:
    // A socket link over the handles for op (which receives what arrives),
    // with the default time limit; empty ID, reconfigure flag off.
    KXLAccesserOncePrototype(const KXLHandleSP& readHandle, const KXLHandleSP& writeHandle,
                             const KXLOperatorSP& op, int timeLimit);
    // For op made by factory; empty ID, time limit 0.
    KXLAccesserOncePrototype(const KXLOperatorSP& op, const KXLOpFactorySP& factory,
                             bool reconfigureFlag);
    // Over a given transport (not bound to any loop by this constructor).
    KXLAccesserOncePrototype(const KXLTransportSP& transport, const KXLOperatorSP& op);
    ~KXLAccesserOncePrototype() override;

    const std::string& getID() const override { return m_ID; }
    void setID(const std::string& id) override { m_ID = id; }
    // timeLimit -1: the default time limit.
    bool send(KXLMessage* message, int timeLimit) override;
    KXLMessage* receive() override;
    KXLTransportBaseSP opStart() override;
    // Drops the transport, disconnects the given one and tells the receiver.
    void disconnect(const KXLTransportBaseSP& transport) override;
    using KXLAccesserSinglePrototype::reconfigure;
    int reconfigure() override { return reconfigure(m_reconfigure); }

    virtual int sendDisconnects() { return 1; }
    virtual int handleDisconnected(KXLMessage* message) {
        (void)message;
        return 0;
    }
    virtual void rememberMessage(KXLMessage* message) { (void)message; }
    virtual void forgetMessage(KXLMessage* message) { (void)message; }
    virtual void disconnectMessages() {}

    int getDefaultTimeLimit() const { return m_timeLimit; }
    bool getReconfigureFlag() const { return m_reconfigure; }

private:
    std::string m_ID;
    int m_timeLimit;
    bool m_reconfigure;
};

typedef boost::intrusive_ptr<KXLAccesserOncePrototype> KXLAccesserOnceSP;

}  // namespace KXL
