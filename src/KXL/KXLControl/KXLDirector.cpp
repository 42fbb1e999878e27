// The message director (see KXLDirector.h).
#include "KXLControl/KXLDirector.h"

#include <algorithm>
#include <memory>

#include "KXLConnection/KXLAccesser.h"
#include "KXLControl/KXLAccesserPool.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// A bit of the message type, tested with &: types 2 and 3 ask for a reply, type 1 does not.
// kWithheld is a command's return value and has nothing to do with it, though both are 2.
constexpr int kTypeWantsReply = 2;
constexpr int kWithheld = 2;

typedef int (KXLDirectorPrototype::*DirectorCommand)(KXLMessageIterator*, KXLMessageIterator*);

// A method-table entry for a director command; a withheld command (2) gets
// error 405 in its reply.
KXLOperatorFunctionalPrototype::KXLOpMethodInfo director_command(const char* name,
                                                                 DirectorCommand command) {
    // The lambda keeps the bare name pointer, so the text must live as long as the method table;
    // installCommands() passes string literals. The cast below holds because these entries are put
    // only into a director's own table.
    return KXLOperatorFunctionalPrototype::KXLOpMethodInfo(
        [name, command](KXLOperatorFunctionalPrototype& op, KXLMessageIterator* request,
                        KXLMessageIterator* reply) {
            auto& director = static_cast<KXLDirectorPrototype&>(op);
            int r = (director.*command)(request, reply);
            if (r == kWithheld && reply != nullptr)
                KXLOperatorFunctionalPrototype::addError(reply, KXLErrors, KXL_ERR_UNSUPPORTED,
                                                         name);
            return r;
        },
        100, 0);
}

}  // namespace

// Without a loop from the caller the director makes its own, so m_eventLoop is set before
// addOperators() hands it to operators.
KXLDirectorPrototype::KXLDirectorPrototype(const std::string& id, const KXLEventLoopSP& loop,
                                           KXLMessage* configuration)
    : m_clientCounter(0), m_commandMessage(nullptr) {
    setID(id);
    m_eventLoop = loop ? loop : KXLEventLoopSP(new KXLEventLoopPrototype);
    if (configuration != nullptr)
        setConfiguration(configuration);
    installCommands();
}

KXLDirectorPrototype::~KXLDirectorPrototype() {
    // Operators stop first, while the listeners and routes are still there.
    stopOperators();
    for (auto& entry : m_listenerMap)
        if (entry.second.listener)
            entry.second.listener->close();
    m_listenerMap.clear();
    // An accesser may outlive the director through other references, so its back pointer is
    // cleared. One that has since been given to another director keeps that one.
    for (auto& entry : m_routingMap)
        if (entry.second && entry.second->getDirector() == this)
            entry.second->setDirector(nullptr);
    m_routingMap.clear();
    m_subscriberMap.clear();
}

// Fills the method table that process() works from. The entries share one wrapper,
// director_command, so a command has only to return 2 to be refused; "configuration" alone needs a
// wrapper of its own.
void KXLDirectorPrototype::installCommands() {
    addMethod("subscribe", director_command("subscribe", &KXLDirectorPrototype::subscribe));
    addMethod("loadPlugin", director_command("loadPlugin", &KXLDirectorPrototype::loadPlugin));
    addMethod("unloadPlugin",
              director_command("unloadPlugin", &KXLDirectorPrototype::unloadPlugin));
    addMethod("getPlugins", director_command("getPlugins", &KXLDirectorPrototype::getPlugins));
    addMethod("broadcast", director_command("broadcast", &KXLDirectorPrototype::broadcast));
    // The cast picks the form of cancel that takes two iterators, as the bare name could stand for
    // several functions.
    addMethod("cancel", director_command(
                            "cancel", static_cast<DirectorCommand>(&KXLDirectorPrototype::cancel)));
    addMethod("getConfiguration",
              director_command("getConfiguration", &KXLDirectorPrototype::getConfiguration));
    addMethod("getState", director_command("getState", &KXLDirectorPrototype::getState));
    addMethod("getVersion", director_command("getVersion", &KXLDirectorPrototype::getVersion));
    addMethod("ping", director_command("ping", &KXLDirectorPrototype::ping));
    addMethod("connect", director_command("connect", &KXLDirectorPrototype::connect));
    addMethod("close", director_command("close", &KXLDirectorPrototype::close));
    addMethod("registerClient",
              director_command("registerClient", &KXLDirectorPrototype::registerClient));
    addMethod("countRegistered",
              director_command("countRegistered", &KXLDirectorPrototype::countRegistered));
    addMethod("getVocabulary",
              director_command("getVocabulary", &KXLDirectorPrototype::getVocabulary));
    addMethod("redirectToSystemOperator",
              director_command("redirectToSystemOperator",
                               &KXLDirectorPrototype::redirectToSystemOperator));
    addMethod("getSystemEID",
              director_command("getSystemEID", &KXLDirectorPrototype::getSystemEID));
    // This command takes four arguments and so does not fit DirectorCommand. The extra two come
    // from m_commandMessage and m_commandAccesser, which processOwn() sets for the time of the
    // call.
    addMethod("configuration",
              KXLOpMethodInfo(
                  [](KXLOperatorFunctionalPrototype& op, KXLMessageIterator* request,
                     KXLMessageIterator* reply) {
                      auto& director = static_cast<KXLDirectorPrototype&>(op);
                      int r = director.configuration(request, reply, director.m_commandMessage,
                                                     director.m_commandAccesser);
                      if (r == kWithheld && reply != nullptr)
                          addError(reply, KXLErrors, KXL_ERR_UNSUPPORTED, "configuration");
                      return r;
                  },
                  100, 0));
}

// --- operators ---------------------------------------------------------------------------------

int KXLDirectorPrototype::addOperators(const std::vector<std::string>* names,
                                       const boost::shared_ptr<KXLLibrary>& library) {
    (void)library;
    // A null names list takes every registered factory; otherwise only those whose ID is listed. A
    // listed name without a factory is passed over silently, and a factory that yields nothing is
    // logged and skipped, so the result is 0 in each case.
    std::vector<KXLOpFactory*> factories = KXLOpFactory::getOperatorsList();
    for (KXLOpFactory* factory : factories) {
        if (names != nullptr &&
            std::find(names->begin(), names->end(), factory->getID()) == names->end())
            continue;
        KXLOperatorSP op = factory->createOperator();
        if (!op) {
            KXCP_ERROR() << "the factory of " << factory->getID() << " made no operator"
                         << std::endl;
            continue;
        }
        // The operator gets its loop before createAccesser() sees it.
        op->setEventLoop(m_eventLoop);
        KXLAccesserSP accesser = factory->createAccesser(op);
        if (!accesser) {
            KXCP_ERROR() << "the factory of " << factory->getID() << " made no accesser"
                         << std::endl;
            continue;
        }
        op->initAccesser(accesser);
        accesser->setID(op->getID());
        addAccesser(op->getID(), accesser);
        // This list, not the routing map, decides what runOperators() starts, what stopOperators()
        // ends and who hears of a disconnection. Clients and other accessers are only in the
        // routing map.
        m_operatorAccessers.push_back(accesser);
    }
    return 0;
}

int KXLDirectorPrototype::runOperators() {
    // The loop runs over a copy, so an opStart() that changes the list neither upsets the
    // iteration nor frees an accesser still to be started.
    std::vector<KXLAccesserSP> accessers = m_operatorAccessers;
    for (const KXLAccesserSP& accesser : accessers) accesser->opStart();
    return 0;
}

void KXLDirectorPrototype::stopOperators() {
    std::vector<KXLAccesserSP> accessers;
    // The swap empties the member before the first opStop(), so a second call, such as the
    // destructor's after an explicit stop, finds nothing and no operator is stopped twice.
    // Stopping goes in the reverse of the order in which they were added.
    accessers.swap(m_operatorAccessers);
    for (auto it = accessers.rbegin(); it != accessers.rend(); ++it) (*it)->opStop();
}

// A name has one accesser: registering it again silently replaces the earlier one. An empty name
// or a null accesser is refused with -1.
int KXLDirectorPrototype::addAccesser(const std::string& name, const KXLAccesserSP& accesser) {
    if (name.empty() || !accesser)
        return -1;
    accesser->setDirector(this);
    m_routingMap[name] = accesser;
    return 0;
}

// Takes away the route only; subscriptions of the same accesser stay. disconnect() removes both.
int KXLDirectorPrototype::removeAccesser(const std::string& name) {
    return m_routingMap.erase(name) != 0 ? 0 : -1;
}

int KXLDirectorPrototype::addSubscriber(const std::string& name, const KXLAccesserSP& accesser) {
    if (name.empty() || !accesser)
        return -1;
    // A name may have many subscribers, but each pair of name and accesser is kept once, or
    // route() would deliver the same message twice to that accesser. A repeated call counts as
    // success.
    auto range = m_subscriberMap.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == accesser)
            return 0;
    m_subscriberMap.emplace(name, accesser);
    return 0;
}

int KXLDirectorPrototype::removeSubscriber(const std::string& name, const KXLAccesserSP& accesser) {
    auto range = m_subscriberMap.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == accesser) {
            // The erase makes the iterator invalid, so the function returns at once;
            // addSubscriber() lets no second equal pair in.
            m_subscriberMap.erase(it);
            return 0;
        }
    }
    return -1;
}

// Looks at registered names only, not at subscribers; an unknown name yields a null pointer.
KXLAccesserSP KXLDirectorPrototype::findAccesser(const std::string& name) const {
    auto it = m_routingMap.find(name);
    return it != m_routingMap.end() ? it->second : KXLAccesserSP();
}

// --- routing -----------------------------------------------------------------------------------

void KXLDirectorPrototype::handleIncoming(KXLMessage* message, KXLAccesserSP accesser) {
    // A sender that did not name itself is answered under its accesser's name.
    if (message != nullptr && accesser && message->getOrigin().empty() &&
        !accesser->getID().empty())
        message->setOrigin(accesser->getID());
    route(message, accesser);
}

// Takes the message over: it is sent on, processed or destroyed here, so the caller must not use
// it afterwards. A null from is allowed and is what the director passes for its own replies.
void KXLDirectorPrototype::route(KXLMessage* message, const KXLAccesserSP& from) {
    if (message == nullptr)
        return;
    // Keeps the director alive in case a receiver drops the last other reference. With a count of
    // zero no pointer is taken, as its release would bring the count back to zero and delete a
    // director that nobody holds by pointer.
    KXLDirectorSP self(refCount() > 0 ? this : nullptr);

    // 1. Another host.
    if (!m_hostMap.empty()) {
        KXLIteratorPtr it(message->newIterator());
        std::string host;
        if (it && it->getValue(host, "/dst/host") == 0 && !host.empty()) {
            auto entry = m_hostMap.find(host);
            if (entry != m_hostMap.end()) {
                // A null result, which is what remoteMessage() below returns, lets the message go
                // on to the local targets. The comparison with from keeps a message from going
                // straight back to the link it came in on.
                KXLAccesserSP remote = remoteMessage(message, from, host, entry->second);
                if (remote && remote != from) {
                    // The iterator works on the message, so it is let go before send() takes the
                    // message.
                    it.reset();
                    remote->send(message, -1);
                    return;
                }
            }
        }
    }

    // 2. No target.
    std::vector<std::string> targets = message->getTargets();
    if (targets.empty()) {
        systemMessage(message, from);
        return;
    }

    // 3. Each target's receivers.
    std::vector<KXLAccesserSP> receivers;
    bool toSelf = false;
    std::vector<routingError_t> errors;
    for (const std::string& target : targets) {
        // The director's own ID is checked before the map, so an accesser registered under the
        // same name cannot take its commands. As toSelf is a flag, the message is processed once
        // however often the ID is listed.
        if (target == m_ID) {
            toSelf = true;
            continue;
        }
        auto it = m_routingMap.find(target);
        // A registered accesser wins: subscribers of a name get the message only when no accesser
        // holds that name.
        if (it != m_routingMap.end() && it->second) {
            receivers.push_back(it->second);
            continue;
        }
        auto range = m_subscriberMap.equal_range(target);
        if (range.first != range.second) {
            for (auto s = range.first; s != range.second; ++s) receivers.push_back(s->second);
            continue;
        }
        errors.push_back(routingError_t{target, KXL_ERR_UNDELIVERABLE});
    }

    // 4. Targets nobody takes.
    if (!errors.empty())
        defaultHandle(message, from, errors);
    // Counts who is still to get the message, so that the last one gets the original and the
    // others copies. Errors were answered above, before the message could be given away.
    std::size_t deliveries = receivers.size() + (toSelf ? 1 : 0);
    if (deliveries == 0) {
        message->destroy();
        return;
    }
    for (const KXLAccesserSP& receiver : receivers) {
        // With two receivers and toSelf, deliveries starts at 3 and falls to 2 and 1, so both
        // receivers get copies and the original is left for processOwn(). Without toSelf it falls
        // from 2 to 1 and 0, and the second receiver gets the original. A copy that cannot be made
        // is skipped.
        KXLMessage* m = --deliveries == 0 ? message : message->copy(true);
        if (m != nullptr)
            receiver->send(m, -1);
    }
    // Comes last because the original is still needed for copying until the receivers have been
    // served.
    if (toSelf)
        processOwn(message, from);
}

// Commands receive only iterators, so the message and its sender reach them through two members.
// The old values are saved because a command may route another message to the director: when that
// inner one is done, the outer command finds its own context again.
void KXLDirectorPrototype::processOwn(KXLMessage* message, const KXLAccesserSP& from) {
    KXLMessage* savedMessage = m_commandMessage;
    KXLAccesserSP savedAccesser = m_commandAccesser;
    m_commandMessage = message;
    m_commandAccesser = from;
    process(message);
    m_commandMessage = savedMessage;
    m_commandAccesser = savedAccesser;
}

void KXLDirectorPrototype::systemMessage(KXLMessage* message, KXLAccesserSP accesser) {
    // The error carries an empty target, as the message named none. defaultHandle() only reads the
    // message, so it is destroyed here.
    defaultHandle(message, accesser, {routingError_t{std::string(), KXL_ERR_UNDELIVERABLE}});
    message->destroy();
}

KXLAccesserSP KXLDirectorPrototype::remoteMessage(KXLMessage* message, KXLAccesserSP accesser,
                                                  const std::string& host,
                                                  const KXLConnectionInfo& info) {
    (void)message;
    (void)accesser;
    (void)host;
    (void)info;
    return KXLAccesserSP();
}

void KXLDirectorPrototype::defaultHandle(KXLMessage* message, KXLAccesserSP accesser,
                                         const std::vector<routingError_t>& errors) {
    (void)accesser;
    // However many targets failed, the sender gets one error reply, naming the first: with X and Y
    // both unknown, it names X.
    std::string target = errors.empty() ? std::string() : errors.front().target;
    KXL_TRACE(3) << "no receiver for a message from " << message->getOrigin() << " to \"" << target
                 << "\"" << std::endl;
    int type = 0;
    // Messages that ask for no reply end here without one. This also stops error replies from
    // answering each other.
    if (message->getType(type) != 0 || !(type & kTypeWantsReply))
        return;
    KXLMessage* reply = message->genReply(m_ID);
    if (reply == nullptr)
        return;
    KXLIteratorPtr it(reply->newIterator());
    // The error goes into the reply's data element. If that element cannot be reached or the error
    // cannot be added, the reply is destroyed and the sender hears nothing.
    if (!it || it->seek(elem::data) != 0 ||
        addError(it.get(), KXLErrors, KXL_ERR_UNDELIVERABLE, target) != 0) {
        it.reset();
        reply->destroy();
        return;
    }
    it.reset();
    // A reply nobody takes is dropped here: it asks for no reply itself.
    route(reply, KXLAccesserSP());
}

// Answers a request in the name of an operator that cannot, and takes the request over: it is
// destroyed in every case, with or without a reply. A pool calls this with its own name and code
// 1, 3 or 5.
void KXLDirectorPrototype::notify(KXLMessage* message, int code, const std::string& name) {
    if (message == nullptr)
        return;
    int type = 0;
    if (message->getType(type) == 0 && (type & kTypeWantsReply)) {
        KXLMessage* reply = message->genReply(name.empty() ? m_ID : name);
        KXLIteratorPtr it(reply != nullptr ? reply->newIterator() : nullptr);
        // Without a name the error falls back to the request's target, while the reply itself is
        // made with the director's ID.
        std::string who = name.empty() ? message->getTarget() : name;
        if (it && it->seek(elem::data) == 0 && addError(it.get(), KXLErrors, code, who) == 0) {
            it.reset();
            route(reply, KXLAccesserSP());
        } else {
            // Also reached with a null reply, when genReply() made none.
            it.reset();
            ifDestroy(reply);
        }
    }
    message->destroy();
}

void KXLDirectorPrototype::disconnect(KXLAccesserSP accesser) {
    if (!accesser)
        return;
    KXLDirectorSP self(refCount() > 0 ? this : nullptr);
    // The whole map is searched because an accesser may be registered under several names. The
    // accesser parameter holds a reference of its own, so the object is still there for getID()
    // once the maps have let go of it.
    for (auto it = m_routingMap.begin(); it != m_routingMap.end();) {
        if (it->second == accesser)
            it = m_routingMap.erase(it);
        else
            ++it;
    }
    for (auto it = m_subscriberMap.begin(); it != m_subscriberMap.end();) {
        if (it->second == accesser)
            it = m_subscriberMap.erase(it);
        else
            ++it;
    }
    // Sent after the maps are cleaned, so whatever an operator sends to this client while handling
    // the call no longer finds a route to it.
    broadcastDisconnect(accesser, accesser->getID(), std::string(), std::string(), std::string(),
                        std::string());
}

void KXLDirectorPrototype::broadcastDisconnect(KXLAccesserSP accesser, const std::string& id,
                                               const std::string& a, const std::string& b,
                                               const std::string& c, const std::string& d) {
    (void)accesser;
    (void)b;
    (void)c;
    (void)d;
    // Operators of this process hear it; workers of pools serve one request
    // at a time and keep no clients, but the client's requests still
    // queued in a pool are dropped before they reach a worker.
    std::vector<KXLAccesserSP> accessers = m_operatorAccessers;
    // Three cases: a pool drops the requests it has queued for the client, an operator behind a
    // single accesser is told directly, and other kinds of accesser are passed over. Requests
    // already running in a worker go on.
    for (const KXLAccesserSP& operatorAccesser : accessers) {
        if (auto* pool = dynamic_cast<KXLAccesserPoolPrototype*>(operatorAccesser.get())) {
            pool->dropRequestsOf(id);
            continue;
        }
        if (dynamic_cast<KXLAccesserSinglePrototype*>(operatorAccesser.get()) == nullptr)
            continue;
        auto* op =
            dynamic_cast<KXLOperatorFunctionalPrototype*>(operatorAccesser->getOperator().get());
        // Null for an operator that is not a functional one, which has no disconnectClient() to
        // call.
        if (op != nullptr)
            op->disconnectClient(id, a);
    }
}

int KXLDirectorPrototype::reconfigure() {
    // The copy keeps the iteration valid if an accesser changes the routes while it reconfigures.
    // One registered under two names is called twice.
    RoutingMap accessers = m_routingMap;
    for (auto& entry : accessers)
        if (entry.second)
            entry.second->reconfigure();
    return 0;
}

void KXLDirectorPrototype::sendReply(KXLMessage* reply) {
    // The reply is taken over and finds its way by its own targets; null is ignored by route().
    route(reply, KXLAccesserSP());
}

// --- clients ---------------------------------------------------------------------------------

int KXLDirectorPrototype::newClient(KXLEventLoopPipeSP pipe) {
    if (!pipe)
        return -1;
    // The accesser is given the director itself as its operator. The counted pointer made for this
    // requires that the director is already held by one; otherwise releasing it could delete the
    // director.
    KXLAccesserOnceSP accesser(new KXLAccesserOncePrototype(
        pipe->getReadHandle(), pipe->getWriteHandle(), KXLOperatorSP(this), 0));
    // The counter only goes up, so the first client is "client1" and a name is not given out again
    // after a disconnection. A late reply to a client that has gone thus cannot reach its
    // successor.
    std::string name = "client" + std::to_string(++m_clientCounter);
    accesser->setID(name);
    m_routingMap[name] = accesser;
    // Done only after the accesser has been given both handles.
    pipe->detach();
    return 0;
}

boost::intrusive_ptr<KXLVocPrototype> KXLDirectorPrototype::getAttachedVoc(std::string& name,
                                                                           bool flag) {
    (void)name;
    (void)flag;
    return boost::intrusive_ptr<KXLVocPrototype>();
}

// --- director commands -------------------------------------------------------------------------

int KXLDirectorPrototype::subscribe(KXLMessageIterator* request, KXLMessageIterator* reply) {
    // The subscriber is whoever sent the command, so a message routed without an accesser cannot
    // subscribe and gets the unsupported error.
    if (request == nullptr || !m_commandAccesser)
        return kWithheld;
    // Works on a clone, so the request iterator stays where the caller had it.
    KXLIteratorPtr it(request->clone(false));
    if (it && it->seekChild(elem::name) == 0) {
        // Each name element adds one subscription and empty names are skipped: "a", "" and "b"
        // give two. A request without names subscribes to nothing and is still answered with ok.
        do {
            std::string name;
            if (it->getValue(name, "") == 0 && !name.empty())
                addSubscriber(name, m_commandAccesser);
        } while (it->seekNext(elem::name) == 0);
    }
    if (reply != nullptr)
        addOk(reply);
    return 0;
}

// Returning kWithheld is all a refused command does; the wrapper made by director_command adds the
// error with the command's name. To put such a command into service, return another value and fill
// the reply here, checking it for null first.
int KXLDirectorPrototype::loadPlugin(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::unloadPlugin(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::getPlugins(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::broadcast(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::cancel(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

// Its refusal is turned into an error by the lambda in installCommands(), not by director_command.
int KXLDirectorPrototype::configuration(KXLMessageIterator*, KXLMessageIterator*, KXLMessage*,
                                        KXLAccesserSP) {
    return kWithheld;
}

int KXLDirectorPrototype::getConfiguration(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

// Looks at no state: the ok only shows that the director is processing messages, just as ping
// does.
int KXLDirectorPrototype::getState(KXLMessageIterator*, KXLMessageIterator* reply) {
    if (reply != nullptr)
        addOk(reply);
    return 0;
}

int KXLDirectorPrototype::getVersion(KXLMessageIterator*, KXLMessageIterator* reply) {
    // Puts the protocol version, not a program version, into the reply's "version" element.
    if (reply != nullptr)
        reply->putValue(KXL_PROTOCOL_VERSION, "version");
    return 0;
}

int KXLDirectorPrototype::ping(KXLMessageIterator*, KXLMessageIterator* reply) {
    if (reply != nullptr)
        addOk(reply);
    return 0;
}

// Clients are linked through newClient() and let go through disconnect(); neither this command nor
// close touches the routing map.
int KXLDirectorPrototype::connect(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::close(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::registerClient(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

// m_clientCounter could not serve as the answer here: it counts the names given out so far,
// including those of clients that have gone.
int KXLDirectorPrototype::countRegistered(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::getVocabulary(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::redirectToSystemOperator(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

int KXLDirectorPrototype::getSystemEID(KXLMessageIterator*, KXLMessageIterator*) {
    return kWithheld;
}

}  // namespace KXL
