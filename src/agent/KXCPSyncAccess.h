// KXCPSyncAccess: synchronous access to the agent for one operator.
//
// An operator often has to ask the agent something and wait for the answer
// before it can reply to its own request. KXCPSyncAccess is how it does so:
// it wraps one accesser (the operator's way onto the bus), hands out
// synchronous connections (KXCPSyncConnection) bound to one target
// environment, and keeps, per target environment, the messages a connection
// received but nobody consumed, so that the next connection to the same
// target gets them first (in the order they arrived: the parts of a chunked
// reply must stay in sequence).
//
//   KXCPSyncAccess      the access; queues of kept messages per EID, the
//                       connected flag (cleared for a request that the
//                       director marked as "agent link down") and the time
//                       limit of every wait.
//   KXCPSyncConnection  one exchange: send() stamps and sends a message,
//                       readMessage() reads the next one from the accesser
//                       and keeps it under its ID. What the connection still
//                       keeps when it goes away returns to the access.
//   KXCPFakeAccesser    lets an operator be used as if it were a peer:
//                       sending posts the message through the operator, and
//                       reading reads from the operator's own accesser.
//
// Waiting. A read waits on the socket of the accesser's link, never longer
// than the time limit (default kDefaultTimeLimit), so a silent agent cannot
// hang a worker process. That is what worker processes do: their link to
// the director is not served by an event loop, and a worker serves one
// request at a time, so every message that arrives while it waits is a
// reply to one of its own requests. A link that an event loop serves (the
// daemon's own process) cannot be waited on without stopping that loop, and
// its messages belong to the loop's handlers: a read there fails at once
// with EDEADLK. Operators of the daemon's process talk to the agent
// asynchronously (getAsyncConnection).
//
// Ownership: every class here is reference counted (KXL::KXLRefCounter) and
// held by boost::intrusive_ptr. Kept messages belong to the access.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLAgents/KXLRequestTransport.h"
#include "KXLConnection/KXLAccessProvider.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLCore/KXLGUID.h"
#include "KXLCore/KXLLock.h"
#include "KXLCore/KXLVocID.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLTypeFlags.h"

namespace KXL {

class KXLMessage;
class KXLMessageIterator;
class KXLVocPrototype;

// The vocabularies of one environment, carried in one message: under the
// root "packet", one "vocabulary" element (1871) per vocabulary, as the
// vocabulary itself reads (name, version, category, parameters). The map
// owns the message.
class KXLVocMap {
public:
    typedef ::KXL::KXLVocIDSortUniqueName KXLVocIDSortUniqueName;
    typedef std::set<KXLVocID, KXLVocIDSortUniqueName> IDSet;

    // Takes the message (may be null: a map without vocabularies).
    KXLVocMap(KXLMessage* message, const IDSet& ids);
    ~KXLVocMap();

    KXLVocMap(const KXLVocMap&) = delete;
    KXLVocMap& operator=(const KXLVocMap&) = delete;

    // Adds a vocabulary's element under the message's root (only its ID
    // when the vocabulary is null or empty); 0 or -1.
    static int insert(KXLMessage* message, const KXLVocID& id,
                      const boost::intrusive_ptr<KXLVocPrototype>& vocabulary);

    KXLMessage* getMessage() const { return m_message; }
    const IDSet& getIDs() const { return m_ids; }
    // The IDs of the vocabularies in the message, in document order.
    std::vector<KXLVocID> vocabularies() const;
    // An iterator on the parameter of that name (as
    // KXLVocPrototype::readParameter gives it) of the first vocabulary in
    // the message that has one; null when none has.
    std::shared_ptr<KXLMessageIterator> readParameter(const std::string& name) const;

private:
    KXLMessage* m_message;
    IDSet m_ids;
};

typedef boost::shared_ptr<KXLVocMap> KXLVocMapSP;

}  // namespace KXL

class KXCPSyncAccess;

// An operator as a peer: see the file comment.
class KXCPFakeAccesser : public KXL::KXLAccesserOncePrototype {
public:
    // Holds the operator (counted).
    explicit KXCPFakeAccesser(const KXL::KXLOperatorSP& op);
    // Does not hold it: for the access that the operator itself owns, which
    // must not keep its owner alive.
    explicit KXCPFakeAccesser(KXL::KXLOperatorPrototype* op);
    ~KXCPFakeAccesser() override;

    // Posts the message through the operator (KXLOperatorPrototype::post);
    // without an operator the message is destroyed: false.
    bool send(KXL::KXLMessage* message, int timeLimit) override;
    // The receive() of the operator's accesser; null without one.
    KXL::KXLMessage* receive() override;
    // The ID of the operator's accesser; empty without one.
    const std::string& getID() const override;
    // The free transport of the operator's accesser; empty without one.
    KXL::KXLTransportBaseSP getFreeTransport() override;

    KXL::KXLOperatorPrototype* getLocalOperator() const { return m_local; }

private:
    KXL::KXLAccesserSP localAccesser() const;

    KXL::KXLOperatorPrototype* m_local;
};

// One exchange with the agent through a KXCPSyncAccess.
class KXCPSyncConnection : public KXL::KXLSyncConnectionPrototype, public KXL::KXLTimedReader {
public:
    // Element IDs: the target of a request, and the environment in it.
    static constexpr int kTargetElement = KXL::elem::dst;
    static constexpr int kTargetHost = KXL::elem::host;
    // Type flags every sent message carries: a request, wanting a reply.
    static constexpr int kRequestFlags = KXL::KXL_TYPE_REQUEST | KXL::KXL_TYPE_WANTS_REPLY;

    KXCPSyncConnection(const boost::intrusive_ptr<KXCPSyncAccess>& access, const KXL::KXLEID& eid);
    // A connected connection hands what it still keeps to the access's
    // queue for its EID.
    ~KXCPSyncConnection() override;

    void close() override {}

    // Stamps and sends the message (see KXCPSyncAccess.cpp); 0 or -1. The
    // message is taken in every case; id in: the ID to use (empty: a new
    // one), out: the ID used.
    int send(KXL::KXLMessage* message, std::string& id) override;
    // Reads one message within the time limit and keeps it; 0, or -1 (errno
    // ETIMEDOUT when the time ran out, EDEADLK when the link is the event
    // loop's).
    int readMessage() override;
    // Keeps a message; works also while send() holds the connection's lock
    // (a peer that answers from inside the send).
    int queueMessage(KXL::KXLMessage* message) override;
    // readMessage with an explicit limit: 0, -1, or -2 when the time ran out.
    int readMessageWithin(int milliseconds) override;

    // The time limit of readMessage (the access's when the connection was
    // made).
    void setTimeLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds getTimeLimit() const { return m_timeLimit; }
    const KXL::KXLEID& getEID() const { return m_eid; }

private:
    boost::intrusive_ptr<KXCPSyncAccess> m_access;
    KXL::KXLEID m_eid;
    bool m_sending;
    std::chrono::milliseconds m_timeLimit;
};

typedef boost::intrusive_ptr<KXCPSyncConnection> KXCPSyncConnectionSP;

class KXCPSyncAccess : public KXL::KXLAccessPrototype {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeLimit{std::chrono::seconds(120)};

    // Over an accesser (the agent link's, an authentication method's).
    explicit KXCPSyncAccess(const KXL::KXLAccesserSP& accesser);
    // Over a local operator, through a new KXCPFakeAccesser that holds it.
    explicit KXCPSyncAccess(const KXL::KXLOperatorSP& op);
    // Over the operator that owns this access (its constructor passes
    // `this`): the fake accesser does not hold the operator.
    explicit KXCPSyncAccess(KXL::KXLOperatorPrototype* owner);
    // Destroys the kept messages.
    ~KXCPSyncAccess() override;

    KXCPSyncAccess(const KXCPSyncAccess&) = delete;
    KXCPSyncAccess& operator=(const KXCPSyncAccess&) = delete;

    // Over the accesser's free transport; empty when not connected, without
    // accesser or transport, or when the transport cannot post.
    KXL::KXLAsyncConnectionSP getAsyncConnection() override;
    // A new connection for the target eid, never empty; the text is not
    // used. A connected one starts with the messages kept for eid.
    KXL::KXLSyncConnectionSP getSyncConnection(const KXL::KXLEID& eid,
                                               const std::string& text) override;

    // Destroys every kept message; the EID entries stay.
    void clearQueues();
    // Keeps a message for the next connection to eid (null is ignored).
    void pushMessage(const KXL::KXLEID& eid, KXL::KXLMessage* message);
    void setConnected(bool connected);
    bool isConnected() const { return m_connected; }
    // Every vocabulary of an environment, or only the one named; empty
    // pointer when no message can be made.
    KXL::KXLVocMapSP getVocabularyMap(const KXL::KXLEID& eid);
    KXL::KXLVocMapSP getVocabularyMap(const KXL::KXLEID& eid, const std::string& name);

    const KXL::KXLAccesserSP& getAccesser() const { return m_accesser; }
    // How long one read of a connection may wait (at least 1 ms).
    void setTimeLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds getTimeLimit() const { return m_timeLimit; }
    // Type flags that every message sent through the access carries besides
    // kRequestFlags while they are set (KXL_TYPE_HANG_BOUND for the log-in
    // check); 0 by default.
    void setExtraFlags(int flags) { m_extraFlags = flags; }
    int getExtraFlags() const { return m_extraFlags; }

    // What is kept: whether eid has a queue entry, and how many messages.
    bool hasQueue(const KXL::KXLEID& eid) const;
    std::size_t queuedCount(const KXL::KXLEID& eid) const;

private:
    typedef std::map<KXL::KXLEID, std::vector<KXL::KXLMessage*>> Queues;

    Queues m_queues;
    KXL::KXLAccesserSP m_accesser;
    mutable KXL::KXLLock m_lock;
    bool m_connected;
    std::chrono::milliseconds m_timeLimit;
    int m_extraFlags = 0;
};

typedef boost::intrusive_ptr<KXCPSyncAccess> KXCPSyncAccessSP;

// Adds type flags to what an access sends for the life of the scope.
class KXCPSyncAccessFlags {
public:
    KXCPSyncAccessFlags(const KXCPSyncAccessSP& access, int flags)
        : m_access(access), m_before(access ? access->getExtraFlags() : 0) {
        if (m_access)
            m_access->setExtraFlags(m_before | flags);
    }
    ~KXCPSyncAccessFlags() {
        if (m_access)
            m_access->setExtraFlags(m_before);
    }
    KXCPSyncAccessFlags(const KXCPSyncAccessFlags&) = delete;
    KXCPSyncAccessFlags& operator=(const KXCPSyncAccessFlags&) = delete;

private:
    KXCPSyncAccessSP m_access;
    int m_before;
};

// An operator that keeps one synchronous access for all its agent calls
// (the transformation operators): KXACall made for such an operator uses
// that access, so early replies kept in it are found.
class KXCPSyncAccessOwner {
public:
    virtual ~KXCPSyncAccessOwner() = default;
    virtual KXCPSyncAccessSP getSyncAccess() const = 0;
};
