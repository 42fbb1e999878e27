// Accesses and connections: how an operator talks to the agent.
//
// An access (KXLAccessPrototype, reached through an access provider) hands
// out connections over some accesser:
//   KXLSyncConnectionPrototype   send a request, then wait for the reply by
//                                message ID; received messages are kept by
//                                ID until someone takes them. The connection
//                                itself only supplies send() and
//                                readMessage(); the waiting and keeping are
//                                here. Waiting means blocking on a socket, so
//                                synchronous connections belong to worker
//                                processes and to the agent link.
//   KXLAsyncConnectionPrototype  post a request with a task handler that
//                                hears its replies, and subscribe to names,
//                                over a transport; the answers come from the
//                                event loop.
// KXLLocalAccess is the access of an operator that runs in the director's
// process (KXLOperatorAsyncPrototype::getLocalAccess): asynchronous
// connections over the operator's own link to the director, and timers on
// the operator's loop.
#pragma once

#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLEventLoop.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLLock.h"

namespace KXL {

class KXLMessage;
class KXLOperatorPrototype;

class KXLConnectionPrototype : public virtual KXLRefCounter {
public:
    ~KXLConnectionPrototype() override;
    // Does nothing.
    virtual void close() {}
};

typedef boost::intrusive_ptr<KXLConnectionPrototype> KXLConnectionSP;

class KXLSyncConnectionPrototype : public KXLConnectionPrototype {
public:
    KXLSyncConnectionPrototype();
    // Destroys the messages still kept.
    ~KXLSyncConnectionPrototype() override;

    // Drops every kept message; 0.
    virtual int forgetAll(int code);
    // Drops the kept messages with that ID; 0, or -1 when there were none.
    virtual int forgetMsg(const std::string& id, int code);
    virtual bool isAsync() const { return false; }
    // Sends message (send() under the connection's lock); id in: the ID to
    // use (empty: a new one), out: the ID used. 0 or -1; takes the message.
    virtual int post(KXLMessage* message, std::string& id);
    // The next kept message, reading one when none is kept; null when
    // nothing can be read. The caller owns the message.
    virtual KXLMessage* waitForMsg();
    // The next message with that ID, reading until it comes; null when
    // nothing more can be read.
    virtual KXLMessage* waitForMsg(const std::string& id);
    virtual bool isConnected() const;
    void setConnected(bool connected);
    // Keeps a message under its ID; 0, or -1 for a null message.
    virtual int queueMessage(KXLMessage* message);
    // 1 when a message with that ID is kept, else 0.
    virtual int handleMsg(const std::string& id);

    // Writes one message; the connection's own part. 0 or -1; takes it.
    virtual int send(KXLMessage* message, std::string& id) = 0;
    // Reads one message and queues it; 0, or -1 when none could be read.
    virtual int readMessage() = 0;

protected:
    KXLLock& getLock() { return m_private.lock; }
    // The kept messages; touch only while holding getLock().
    std::multimap<std::string, KXLMessage*>& getReceived() { return m_private.received; }

private:
    KXLMessage* take(const std::string* id);

    struct Private {
        bool connected = false;
        KXLLock lock;
        std::multimap<std::string, KXLMessage*> received;
    } m_private;
};

typedef boost::intrusive_ptr<KXLSyncConnectionPrototype> KXLSyncConnectionSP;

class KXLAsyncConnectionPrototype : public KXLConnectionPrototype {
public:
    // Over a pipe that is a transport (another pipe gives a connection that
    // refuses everything).
    explicit KXLAsyncConnectionPrototype(const KXLPipeSP& pipe);
    ~KXLAsyncConnectionPrototype() override;

    virtual bool isAsync() const { return true; }
    // As KXLTransportPrototype::post / forgetMsg / subscribe / unsubscribe;
    // -1 without a transport.
    virtual int post(KXLMessage* message, const KXLTaskHandlerSP& handler, std::string* id);
    virtual int forgetMsg(const std::string& id, int code);
    virtual int subscribe(const std::string& name, const KXLTaskHandlerSP& handler);
    virtual int unsubscribe(const std::string& name);
    // Sends without waiting for anything; false without a transport.
    virtual bool send(KXLMessage* message);
    const KXLTransportSP& getTransport() const { return m_transport; }

private:
    KXLTransportSP m_transport;
};

typedef boost::intrusive_ptr<KXLAsyncConnectionPrototype> KXLAsyncConnectionSP;

class KXLAccessPrototype;

class KXLAccessProviderPrototype : public virtual KXLRefCounter {
public:
    ~KXLAccessProviderPrototype() override;
    virtual boost::intrusive_ptr<KXLAccessPrototype> getAccess() = 0;
};

typedef boost::intrusive_ptr<KXLAccessProviderPrototype> KXLAccessProviderSP;

class KXLAccessPrototype : public KXLAccessProviderPrototype {
public:
    ~KXLAccessPrototype() override;

    // The access itself.
    boost::intrusive_ptr<KXLAccessPrototype> getAccess() override;
    // An empty environment ID.
    virtual KXLEID getRootEID();
    // Empty connection information.
    virtual KXLConnectionInfo getConnectionInfo();
    // Connections; the base has none to give (empty pointers).
    virtual KXLAsyncConnectionSP getAsyncConnection();
    virtual KXLAsyncConnectionSP newAsyncConnection();
    virtual KXLSyncConnectionSP getSyncConnection(const KXLEID& target, const std::string& text);
    virtual KXLSyncConnectionSP newSyncConnection(const KXLEID& target);
    // Registers a timer with the access's loop; -1 when it has none.
    virtual int addTimeoutHandler(const KXLTimeoutHandlerSP& handler);
};

typedef boost::intrusive_ptr<KXLAccessPrototype> KXLAccessSP;

// The access of an operator in the director's process.
class KXLLocalAccess : public KXLAccessPrototype {
public:
    // op is not counted: the operator owns its local access.
    explicit KXLLocalAccess(KXLOperatorPrototype* op);
    ~KXLLocalAccess() override;

    // Over the operator's link to the director (empty while it has none).
    KXLAsyncConnectionSP getAsyncConnection() override;
    KXLAsyncConnectionSP newAsyncConnection() override;
    // On the operator's loop.
    int addTimeoutHandler(const KXLTimeoutHandlerSP& handler) override;

private:
    KXLOperatorPrototype* m_operator;
};

}  // namespace KXL
