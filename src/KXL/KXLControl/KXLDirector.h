// KXLDirectorPrototype: the message director of a process.
//
// The director is itself a functional operator (its ID is the service name)
// and owns the event loop, the operators with their accessers, the
// listeners, and three maps:
//   routing map     name -> accesser: every operator under its ID, every
//                   connected client under its name;
//   subscriber map  event name -> accessers that receive copies of messages
//                   addressed to that name;
//   host map        host name (any letter case) -> connection information.
//
// handleIncoming(message, from) routes a message (the framework's routing,
// which a derived director reaches as KXLDirectorPrototype::handleIncoming);
// a message without origin first gets the name of the accesser it came from:
//   1. a message whose "/dst/host" names a host of the host map goes to the
//      accesser that remoteMessage(message, from, host, info) answers (when
//      there is one and it is not the one the message came from);
//   2. a message without target goes to systemMessage (by default
//      defaultHandle);
//   3. otherwise each target is served: the director's own ID by its
//      command dispatch, a routing-map name by that accesser, a subscribed
//      event name by every subscriber; several receivers get copies;
//   4. targets nobody takes are handed to defaultHandle(message, from,
//      errors) (which does not take the message); by default a request that
//      asks for a reply is answered with error 2, and the rest is dropped.
// notify(message, code, name) answers a request that could not be served
// (the operator named died: 1; could not be delivered: 2; refused: 3; timed
// out: 5) with an error reply, when it asks for a reply, and drops it.
// disconnect(accesser) takes a departed accesser out of the maps and
// broadcasts the disconnection to the operators of this process.
//
// The operators: addOperators makes one operator and accesser for every
// registered factory (KXLOpFactory) and enters the accesser under the
// operator's ID; runOperators starts them (single instances are linked and
// initialised, pools fork their first workers); stopOperators ends them.
//
// Director commands (the director's own method table) return 0, or 2 for a
// command this director withholds, which is answered with error 405.
#pragma once

#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "KXLCache/KXLSharedCache.h"
#include "KXLConnection/KXLConnectionInfo.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLConnection/KXLListener.h"
#include "KXLControl/KXLOperator.h"

namespace KXL {

class KXLLibrary;

// Orders texts without regard to ASCII letter case.
struct cmpNoCaseStr {
    bool operator()(const std::string& a, const std::string& b) const {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

class KXLDirectorPrototype : public KXLOperatorFunctionalPrototype {
public:
    struct routingError_t {
        std::string target;
        int code;
    };

    // A listener and what it listens on.
    struct listener_t {
        listener_t() = default;
        listener_t(const KXLListenerSP& listener, const KXLConnectivityInfo& connectivity,
                   const KXLConnectivityInfo& second)
            : listener(listener), connectivity(connectivity), secondConnectivity(second) {}
        listener_t(const listener_t&) = default;
        listener_t& operator=(const listener_t&) = default;

        KXLListenerSP listener;
        KXLConnectivityInfo connectivity;
        KXLConnectivityInfo secondConnectivity;
    };

    typedef std::map<std::string, KXLAccesserSP> RoutingMap;
    typedef std::multimap<std::string, KXLAccesserSP> SubscriberMap;
    typedef std::map<std::string, KXLConnectionInfo, cmpNoCaseStr> HostMap;
    typedef std::map<std::string, listener_t> ListenerMap;

    // id: the service name; loop: the event loop (a new one when null);
    // configuration: copied when given.
    KXLDirectorPrototype(const std::string& id, const KXLEventLoopSP& loop,
                         KXLMessage* configuration);
    ~KXLDirectorPrototype() override;

    // --- operators ---------------------------------------------------------------------------
    // One operator and accesser per registered factory (only the named ones
    // when names is given); 0.
    int addOperators(const std::vector<std::string>* names = nullptr,
                     const boost::shared_ptr<KXLLibrary>& library = {});
    // Starts every operator's accesser, in registration order; 0.
    int runOperators();
    // Ends them, in reverse order.
    void stopOperators();
    // Enters an accesser in the routing map under name (replacing one of
    // that name) and makes this director its director; 0, or -1.
    int addAccesser(const std::string& name, const KXLAccesserSP& accesser);
    // 0, or -1 when name is not in the routing map.
    int removeAccesser(const std::string& name);
    // Subscriber map entries; 0, or -1.
    int addSubscriber(const std::string& name, const KXLAccesserSP& accesser);
    int removeSubscriber(const std::string& name, const KXLAccesserSP& accesser);

    // --- routing (see the file comment) -------------------------------------------------------
    void handleIncoming(KXLMessage* message, KXLAccesserSP accesser) override;
    void notify(KXLMessage* message, int code, const std::string& name) override;
    void disconnect(KXLAccesserSP accesser) override;
    // Reconfigures every accesser of the routing map; 0.
    int reconfigure() override;
    virtual void systemMessage(KXLMessage* message, KXLAccesserSP accesser);
    virtual KXLAccesserSP remoteMessage(KXLMessage* message, KXLAccesserSP accesser,
                                        const std::string& host, const KXLConnectionInfo& info);
    virtual void broadcastDisconnect(KXLAccesserSP accesser, const std::string& id,
                                     const std::string& a, const std::string& b,
                                     const std::string& c, const std::string& d);
    // Does not take the message.
    virtual void defaultHandle(KXLMessage* message, KXLAccesserSP accesser,
                               const std::vector<routingError_t>& errors);

    // --- clients and listeners ----------------------------------------------------------------
    // Makes an accepted connection a client named "client<N>"; 0.
    virtual int newClient(KXLEventLoopPipeSP pipe);
    // Opens the listeners; the base has none: 0.
    virtual int initListeners() { return 0; }
    // No vocabulary is attached to a director: an empty pointer.
    virtual boost::intrusive_ptr<KXLVocPrototype> getAttachedVoc(std::string& name, bool flag);

    // --- director commands ------------------------------------------------------------------
    virtual int subscribe(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int loadPlugin(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int unloadPlugin(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int getPlugins(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int broadcast(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int cancel(KXLMessageIterator* request, KXLMessageIterator* reply);
    using KXLOperatorFunctionalPrototype::cancel;
    virtual int configuration(KXLMessageIterator* request, KXLMessageIterator* reply,
                              KXLMessage* message, KXLAccesserSP accesser);
    virtual int getConfiguration(KXLMessageIterator* request, KXLMessageIterator* reply);
    using KXLOperatorPrototype::getConfiguration;
    virtual int getState(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int getVersion(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int ping(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int connect(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int close(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int registerClient(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int countRegistered(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int getVocabulary(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int redirectToSystemOperator(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int getSystemEID(KXLMessageIterator* request, KXLMessageIterator* reply);
    virtual int saveConfig2File() { return -1; }

    // --- maps (read) --------------------------------------------------------------------------
    const RoutingMap& getRoutingMap() const { return m_routingMap; }
    const SubscriberMap& getSubscriberMap() const { return m_subscriberMap; }
    const HostMap& getHostMap() const { return m_hostMap; }
    const ListenerMap& getListenerMap() const { return m_listenerMap; }
    KXLAccesserSP findAccesser(const std::string& name) const;

protected:
    // Director replies go through the routing.
    void sendReply(KXLMessage* reply) override;
    // The framework routing (steps 1 to 4 of the file comment).
    void route(KXLMessage* message, const KXLAccesserSP& from);

    RoutingMap m_routingMap;
    SubscriberMap m_subscriberMap;
    HostMap m_hostMap;
    ListenerMap m_listenerMap;
    std::vector<KXLAccesserSP> m_operatorAccessers;  // addOperators order

private:
    void installCommands();
    void processOwn(KXLMessage* message, const KXLAccesserSP& from);

    int m_clientCounter;
    KXLMessage* m_commandMessage;     // the message whose commands run now
    KXLAccesserSP m_commandAccesser;  // and where it came from
};

typedef boost::intrusive_ptr<KXLDirectorPrototype> KXLDirectorSP;

}  // namespace KXL
