// KXCPDirectorPrototype: the daemon's message director.
//
// Built on the framework's director, which owns the event loop, the routing
// by target name, the listeners and the operators. This class adds what is
// particular to the daemon:
//   - an operator for every registered operator factory;
//   - the web front end's clients "webclient<N>" on the local socket
//     (KXCPListener.cpp);
//   - the agent link through the operator "servconn": every new message of a
//     web client is held back until "servconn" has answered a ping; a reply
//     without the ok mark (agent link down) dispatches it with the type flag
//     KXL_TYPE_AGENT_DOWN so that the serving operator fails its agent calls
//     at once;
//   - messages that no local receiver takes go to the agent link;
//   - the agent's configuration notices (sent by "servconn" whenever the
//     link comes up or goes down) are stored in the application object and
//     followed by a reconfigure, which hands every accesser its pool
//     section of the configuration (/operators/<ID>, else
//     /operators/default_pool); an error without ID addressed to the same
//     name ends the operators' subscriptions of the notices and changes
//     nothing else;
//   - event subscriptions of the operators of this process: a subscription
//     request (a system message /data/system/subscribe/name) enters the
//     operator in the subscriber map and hands the names to "servconn",
//     which subscribes them at the agent and keeps them subscribed across
//     reconnections (docs/bus.md, "Event subscriptions");
//   - the "configuration" command replaces the configuration at run time
//     and rewrites the configuration file in one step (a rename);
//   - the configured stylesheets are handed to "xslt" to compile at start;
//   - request-progress events of local operators become operation-log
//     entries for the agent.
//
// Web clients may address the director only with read-only commands
// (getVersion, getState, ping): everything else that would change the
// daemon (the configuration command above all) is refused for them.
//
// Everything runs on the director's one event loop; nothing here locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLDirector.h"
#include "KXLMessage/KXLAutoDestroy.h"

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

class KXCPKXAServConnection;
namespace KXL {
class KXLAccesserPoolPrototype;
}

class KXCPDirectorPrototype : public KXL::KXLDirectorPrototype {
public:
    // The version the director reports (getVersion).
    static constexpr int kVersion = 40500;

    explicit KXCPDirectorPrototype(const std::string& serviceName);
    ~KXCPDirectorPrototype() override;

    // Applies the configuration, runs the operators, opens the listener,
    // connects to the agent and loops until stop(). 0 after the loop ended,
    // -1 when there is no loop or the listener cannot be set up.
    int run(KXL::KXLMessage* configuration);
    // Makes the loop return; 0.
    int stop();
    // The orderly end: the listener closes and new messages of web clients
    // are refused (error 3, busy), as are the requests queued in the worker
    // pools and those that would have to wait for a worker; held web
    // messages go on (the agent link answers its held pings); the loop
    // returns (stop) once nothing is in flight. What still runs when grace
    // has passed is answered with an error (a pool's request with error 5,
    // a request at the agent link with the link's error), and the loop
    // returns once those answers are written (kWriteOutLimit at most).
    // Then each web client's link is shut for reading: the client can send
    // no more, what it sent before is still read and answered busy, and
    // the link ends at the end of that input, never with bytes unread
    // (which would reset it under the answers); the loop returns once
    // every such link has ended (kLinkCloseLimit at most).
    static constexpr std::chrono::seconds kWriteOutLimit{2};
    static constexpr std::chrono::seconds kLinkCloseLimit{1};
    void drain(std::chrono::milliseconds grace);
    bool draining() const noexcept { return m_draining; }
    // Whether work is still in flight: web messages held behind a ping,
    // requests running or queued in a worker pool, web requests at the
    // agent link, replies not yet written to a web client.
    bool inFlight() const;

    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override;
    // A message without target (takes it). A subscription request
    // (/data/system/subscribe/name) of an operator of this process enters
    // the operator's accesser in the subscriber map under each name (once;
    // disconnect takes it out when the operator's link ends), passes the
    // names to "servconn" with its "subscribe" command, and is answered
    // with the ok mark. Error 400 for a request without a name or with a
    // name whose messages never reach subscribers (the director's, a
    // receiver's of the routing map, a web client's, "system"); error 2
    // without agent accesser or when "servconn" cannot be reached: nothing
    // is then entered. Web clients' subscription requests are refused with
    // error 400; every other message goes the framework's way (to the
    // agent).
    void systemMessage(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override;
    void defaultHandle(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser,
                       const std::vector<routingError_t>& errors) override;
    KXL::KXLAccesserSP remoteMessage(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser,
                                     const std::string& host,
                                     const KXL::KXLConnectionInfo& info) override;
    using KXL::KXLDirectorPrototype::notify;
    void notify(KXL::KXLMessage* message, int code, const std::string& name) override;
    // The framework's reconfigure, then each accesser of the routing map
    // with its pool section; 0, or -1 without agent accesser, without
    // configuration or without an operators section.
    int reconfigure() override;

    // Renews the workers of every pool (each once it is idle), so that they
    // read the configuration made current by a reload; the number renewed.
    // renewed (when given) is called once no pool holds a worker forked
    // before the call (never while draining).
    std::size_t renewWorkers(std::function<void()> renewed = {});

    // Listener and web clients (KXCPListener.cpp).
    int initListeners() override;
    // Moves the listener to a new socket path: the new socket is made
    // first, and only then the old one closed (and removed); links already
    // made stay. 0; -1 (logged) when the new one cannot be made: the
    // listener then stays where it was.
    int moveListener(const std::string& path);
    // The socket path the listener listens at ("" without a listener).
    std::string listenerPath() const;
    int newClient(KXL::KXLEventLoopPipeSP pipe) override;
    void broadcastDisconnect(KXL::KXLAccesserSP accesser, const std::string& id,
                             const std::string& a, const std::string& b, const std::string& c,
                             const std::string& d) override;

    // Director commands.
    int getVersion(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) override;
    int connect(KXL::KXLMessageIterator*, KXL::KXLMessageIterator*) override { return 2; }
    int getVocabulary(KXL::KXLMessageIterator*, KXL::KXLMessageIterator*) override { return 2; }
    int redirectToSystemOperator(KXL::KXLMessageIterator*, KXL::KXLMessageIterator*) override {
        return 2;
    }
    int getSystemEID(KXL::KXLMessageIterator*, KXL::KXLMessageIterator*) override { return 2; }
    // "configuration": the command element's text is the new configuration
    // file in Base64. The reply gets the ok mark, error 400 (not Base64,
    // not XML, not a valid configuration, or one that cannot be applied) or
    // error 407 with the path and the system error (the file cannot be
    // rewritten). On an error nothing changes. Always 0.
    int configuration(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply,
                      KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override;

    // Makes "servconn" the agent accesser (it leaves the routing map),
    // subscribes to its configuration notices and announces the local
    // names to it; 0, or -1 at the first step that fails (the accesser
    // stays set once found).
    int connect_to_kxagent();
    // One configuration notice (taken): its configuration, or none, becomes
    // the application's agent configuration; then reconfigure, and the
    // notice goes on through the routing as a message from the agent. An
    // error without ID (the agent ended or refused the subscription of the
    // notices) is no configuration notice: it only goes on to the
    // operators that follow the notices.
    void takeAgentConfiguration(KXL::KXLMessage* notice);
    // Asks "xslt" to compile the stylesheets of /cache/preload once (when
    // /cache/level is not 0 and there is an "xslt" operator); 0, or -1
    // without a readable cache level or when the request cannot be built.
    int preloadStylesheets();
    // Whether the message is addressed to a local name.
    bool guess_local_target(KXL::KXLMessage& message);

    int getVersionNumber() const { return m_version; }
    const KXL::KXLTransportSP& getAgentPipe() const { return m_accesser_pipe; }
    // Web-client accessers created so far (the counter is never reset).
    static int webClientCount();

    // Dispatches a held web message (taken from message) through the
    // framework's routing; with agentDown the message is marked with
    // KXL::KXL_TYPE_AGENT_DOWN first.
    void dispatchHeld(KXL::auto_destroy<KXL::KXLMessage>&& message,
                      const KXL::KXLAccesserSP& accesser, bool agentDown);
    // A ping of "servconn" has been answered or given up.
    void pingDone() noexcept {
        if (m_pingsOut > 0)
            --m_pingsOut;
    }

private:
    // A web client's message (to the targets given) addressed to the
    // director with a command that web clients may not use: answers it with
    // an error; true when refused (the message is the caller's either way).
    bool refuseDirectorCommand(KXL::KXLMessage& message, const std::vector<std::string>& targets);
    // The subscription request of an operator of this process for the
    // names (see systemMessage); the request stays the caller's.
    void takeSubscription(KXL::KXLMessage& request, const KXL::KXLAccesserSP& from,
                          const std::vector<std::string>& names);
    // Whether the accesser is in the subscriber map under name.
    bool isSubscriber(const std::string& name, const KXL::KXLAccesserSP& accesser) const;
    // Why messages addressed to name would never reach its subscribers;
    // empty when they would.
    std::string unsubscribable(const std::string& name) const;
    // Answers a request that asks for a reply with the ok mark (code 0) or
    // the framework's error code with one reason; the answer goes through
    // `to`, or through the routing when `to` is empty.
    void answer(KXL::KXLMessage& request, const KXL::KXLAccesserSP& to, int code,
                const std::string& reason);
    void noteHost(KXL::KXLMessage& message);
    // Puts the given configuration (a copy of it; null: none) back and
    // reconfigures.
    void restoreConfiguration(KXL::KXLMessage* previous);
    // True when the agent link operator runs in this process and its link
    // is up, and no ping is out: a ping would be answered with the ok mark
    // and nothing else, and no held message could be overtaken.
    bool agentLinkUp() const;
    // The agent link operator when it runs in this process; null otherwise.
    KXCPKXAServConnection* agentLink() const;

    int m_version;
    // Pings of "servconn" posted and not yet answered.
    unsigned m_pingsOut = 0;
    KXL::KXLTransportSP m_accesser_pipe;
    // The orderly end (drain): its timer and its latest end.
    bool m_draining = false;
    std::unique_ptr<boost::asio::steady_timer> m_drainTimer;
    std::chrono::steady_clock::time_point m_drainEnd;
    bool m_drainCutOff = false;
    // The last step: the web clients' links are shut for reading and end
    // once their input is answered (kLinkCloseLimit at most).
    bool m_linksShut = false;
    void checkDrained();
    void awaitDrained();
    void shutWebClientInput();
    bool webClientsOpen() const;
    // The web clients' links that are still open.
    std::vector<KXL::KXLEventLoopPipeSP> webClientLinks() const;
    // A web client's link refuses a packet longer than the web request
    // bound (limits/request-bytes) as soon as it passes it: the client gets
    // webcp's 413 answer at once, with one record, and the rest of the
    // packet is read and dropped without being held, so that a link holds
    // at most about the bound. What the director parses of a packet is held
    // to the node bound of web requests, and a packet that does not parse or
    // is over it is answered 400 or 413 from its header, the link kept.
    // Called for each new link and, with the bounds of a new configuration,
    // for every open one.
    void refuseLargeRequests(KXL::KXLEventLoopPipePrototype& link, const std::string& name) const;
    // The end of the grace period: every request still in flight is
    // answered with an error.
    void cutOff();
    // Whether answers wait to be written to web clients.
    bool repliesUnwritten() const;
    // Opens the listener at path and enters it in the listener map; 0, or
    // -1 (logged).
    int listen_at(const std::string& path);
    std::vector<KXL::KXLAccesserPoolPrototype*> pools() const;
};

typedef boost::intrusive_ptr<KXCPDirectorPrototype> KXCPDirectorSP;

// The sorted list of the names local to the daemon: "webclient", the
// service name, the framework's five event subscription names (agent
// configuration, environment status and configuration, alerts, request
// progress) and the IDs of the registered operator factories. Built once,
// on first use.
const std::vector<std::string>& local_names();
bool is_local_name(const std::string& name);
// "webclient" followed by at least one more character.
bool is_webclient_name(const std::string& name);

// The ping to "servconn" (target "servconn", origin the service name, type
// 2, /data/ping); null on failure. The caller owns it.
KXL::KXLMessage* get_ping_message();
// The subscribe command to "servconn" (no reply wanted): /data/subscribe
// with one name element per local name, web-client names and "system"
// left out; null on failure. The caller owns it.
KXL::KXLMessage* get_subscribe_message();
// The same command for the given names, in their order.
KXL::KXLMessage* get_subscribe_message(const std::vector<std::string>& names);
// The compile request to "xslt" (origin "unknown", type 2, a new ID): one
// /data/xslt/compile/stylesheet/path per "preload" element, from the
// iterator's element on; null on failure. The caller owns it.
KXL::KXLMessage* get_preload_message(const KXL::KXLMessageIterator& preload);
// Replaces the file at path with the message's text (indented) through a
// temporary file beside it and a rename; 0, or -1 with errno telling why
// (the old file is then untouched and no temporary file is left).
int overwrite_configuration_file(const std::string& path, const KXL::KXLMessage& message);
