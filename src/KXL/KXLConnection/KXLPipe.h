// Pipes and transports: the message-level ends of the bus's links.
//
// KXLPipePrototype holds what every pipe has: a default handler (the task
// handler for messages nobody else takes) and the framework's inline
// defaults. KXLTransportBase is the sending side an accesser uses.
// KXLTransportPrototype adds the tasks of a link:
//   post(message, handler, &id)  sends a request and registers handler for
//                                every message that comes back with that ID,
//                                until forgetMsg(id, code) drops it (with a
//                                code other than 0 the handler's abort(code)
//                                is called first);
//   subscribe(name, handler)     hands every arriving message addressed to
//                                name to handler, until unsubscribe(name).
// An arriving message goes to the first of: the posted request with its ID,
// the subscription of one of its targets, the default handler; with none of
// them the pipe's defaultHandler destroys it. Handlers receive the message
// and own it.
//
// When the link ends (closed, broken, bad input) the default handler's
// abort(-4) is called first (for an accesser: the peer is gone), then the
// abort(-4) of every posted request and every subscription, which are then
// forgotten.
//
// Concrete transports: the socket pipes of KXLEventLoopPipe.h and the
// in-process links of KXLLocalLink.h.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLControl/KXLTaskHandler.h"
#include "KXLCore/KXLRefCounter.h"

namespace KXL {

class KXLMessage;

class KXLPipePrototype : public virtual KXLRefCounter {
public:
    KXLPipePrototype();
    ~KXLPipePrototype() override;

    // A plain pipe is always connected.
    virtual bool isConnected() const { return true; }
    // Raw reading and writing are not used: -1.
    virtual int startRawRead(const KXLTaskHandlerSP& handler);
    virtual int startRawWrite(const KXLTaskHandlerSP& handler, const char* data, int length);
    virtual void forceClose() {}
    virtual void notifyWriteReady() {}
    // The last stop of a message nobody takes: destroys it.
    virtual void defaultHandler(KXLMessage* message);
    // The name under which the pipe's class is registered ("" for none).
    virtual std::string getPipeType() const { return std::string(); }

    void setDefaultHandler(const KXLTaskHandlerSP& handler) { m_defaultHandler = handler; }
    const KXLTaskHandlerSP& getDefaultHandler() const { return m_defaultHandler; }

protected:
    KXLTaskHandlerSP m_defaultHandler;
};

typedef boost::intrusive_ptr<KXLPipePrototype> KXLPipeSP;

class KXLTransportBase : public virtual KXLRefCounter {
public:
    ~KXLTransportBase() override;

    // Sends a message; the transport takes it in every case. True when it
    // was written or queued for writing, false when the link cannot take it.
    // timeLimit is the sender's time limit in seconds (-1 the default, 0
    // none); the transports of this program do not time messages out.
    virtual bool send(KXLMessage* message, int timeLimit) = 0;
    // The next message of the link, waiting for it where the link can wait
    // (a socket outside the loop); null when there is none or the link ended.
    virtual KXLMessage* receive() { return nullptr; }
    // Ends the link (see the file comment for what the handlers hear).
    virtual void disconnect() = 0;
};

typedef boost::intrusive_ptr<KXLTransportBase> KXLTransportBaseSP;

class KXLTransportPrototype : public KXLTransportBase, public virtual KXLPipePrototype {
public:
    KXLTransportPrototype();
    ~KXLTransportPrototype() override;

    bool send(KXLMessage* message, int timeLimit) override;
    // Sends message and registers handler for its replies. *id: the ID to
    // use; when empty, the message's own ID, or a new one (the message gets
    // it); on return *id holds the ID used. 0, or -1 (the message destroyed)
    // when the ID is pending already or the link cannot take the message.
    int post(KXLMessage* message, const KXLTaskHandlerSP& handler, std::string* id);
    // 0 when id was pending and is forgotten now, -1 when it was not.
    int forgetMsg(const std::string& id, int code);
    // Forgets every pending request (abort(code) first unless code is 0).
    void forgetAll(int code);
    bool isPending(const std::string& id) const { return m_pending.count(id) != 0; }
    std::size_t pendingCount() const noexcept { return m_pending.size(); }

    // 0; a second subscription of the same name replaces the first.
    int subscribe(const std::string& name, const KXLTaskHandlerSP& handler);
    // 0, or -1 when name was not subscribed.
    int unsubscribe(const std::string& name);
    bool isSubscribed(const std::string& name) const { return m_subscriptions.count(name) != 0; }

    void disconnect() override;

protected:
    // Writes (or queues) one message; handler, when given, hears
    // writeFinished once the message is out. Takes the message.
    virtual bool transmit(KXLMessage* message, const KXLTaskHandlerSP& handler) = 0;
    // Ends the link with code: stops the I/O and calls linkLost(code).
    virtual void close(int code) = 0;

    // A message arrived on the link: hands it to its task.
    void dispatch(KXLMessage* message);
    // The same for a message that is known not to answer a posted request,
    // whatever its ID: a subscription or the default handler takes it.
    void dispatchUnposted(KXLMessage* message);
    // A posted request is no longer pending (forgotten, or not sent).
    virtual void forgotten(const std::string& id) { (void)id; }
    // The link has ended (see the file comment); runs once.
    void linkLost(int code);
    bool isLost() const noexcept { return m_lost; }

private:
    std::map<std::string, KXLTaskHandlerSP> m_pending;
    std::map<std::string, KXLTaskHandlerSP> m_subscriptions;
    bool m_lost;
};

typedef boost::intrusive_ptr<KXLTransportPrototype> KXLTransportSP;

}  // namespace KXL
