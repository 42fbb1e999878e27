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
//     without the ok mark (agent link down) dispatches it with type bit
//     0x400 so that the serving operator fails its agent calls at once;
//   - messages that no local receiver takes go to the agent link;
//   - request-progress events of local operators become operation-log
//     entries for the agent.
//
// Web clients may address the director only with read-only commands
// (getVersion, getState, ping): everything else that would change the
// daemon (the configuration command above all) is refused for them.
//
// Everything runs on the director's one event loop; nothing here locks.
#pragma once

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLPipe.h"
#include "KXLControl/KXLDirector.h"

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

// Type flags of a message used by the director.
enum : int {
    KXCP_TYPE_WANTS_REPLY = 2,    // a request that asks for a reply
    KXCP_TYPE_AGENT_DOWN = 0x400  // dispatched while the agent link was down
};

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

    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) override;
    void defaultHandle(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser,
                       const std::vector<routingError_t>& errors) override;
    KXL::KXLAccesserSP remoteMessage(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser,
                                     const std::string& host,
                                     const KXL::KXLConnectionInfo& info) override;
    using KXL::KXLDirectorPrototype::notify;
    void notify(KXL::KXLMessage* message, int code, const std::string& name) override;
    int reconfigure() override;

    // Listener and web clients (KXCPListener.cpp).
    int initListeners() override;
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

    // Makes "servconn" the agent accesser; 0, or -1 when there is none.
    int connect_to_kxagent();
    // Asks "xslt" to compile the configured stylesheets once; 0 or -1.
    int preloadStylesheets();
    // Whether the message is addressed to a local name.
    bool guess_local_target(KXL::KXLMessage& message);

    int getVersionNumber() const { return m_version; }
    const KXL::KXLTransportSP& getAgentPipe() const { return m_accesser_pipe; }
    // Web-client accessers created so far (the counter is never reset).
    static int webClientCount();

    // Dispatches a held web message through the framework's routing; with
    // agentDown the message is marked with KXCP_TYPE_AGENT_DOWN first.
    void dispatchHeld(KXL::KXLMessage* message, const KXL::KXLAccesserSP& accesser, bool agentDown);

private:
    // A web client's message addressed to the director with a command that
    // web clients may not use: answers it with an error; true when refused
    // (the message is then destroyed).
    bool refuseDirectorCommand(KXL::KXLMessage* message);
    void noteHost(KXL::KXLMessage& message);

    int m_version;
    KXL::KXLTransportSP m_accesser_pipe;
};

typedef boost::intrusive_ptr<KXCPDirectorPrototype> KXCPDirectorSP;

// The sorted list of the names local to the daemon: "webclient", the
// service name, the framework's event subscription names and the IDs of the
// registered operator factories. Built once, on first use.
const std::vector<std::string>& local_names();
bool is_local_name(const std::string& name);
// "webclient" followed by at least one more character.
bool is_webclient_name(const std::string& name);

// The ping to "servconn" (target "servconn", origin the service name, type
// 2, /data/ping); null on failure. The caller owns it.
KXL::KXLMessage* get_ping_message();

// Event subscription names of the framework that count as local.
extern const char* const kxcp_configuration_subscription;
extern const char* const kxcp_env_status_subscription;
extern const char* const kxcp_env_config_subscription;
extern const char* const kxcp_alert_subscription;
