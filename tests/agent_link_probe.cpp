// agent_link_probe: opens the agent link of a configuration file the way the
// daemon does, for the end-to-end tests (tests/e2e/test_agent_link_pipes.py).
//
//   agent_link_probe CONFIG
//
// It connects an operator of its own (greeting, log-on on remote links),
// then sends one request to the agent's "echo" service synchronously and one
// through the operator's loop, and prints what happened, one "key: value"
// line each:
//   connect: 0|-1        the result of the connection
//   name: agentconnN     the name the agent's greeting gave the link
//   echo: ok|failed      the synchronous request came back with its ID
//   loop: ok|failed      the request sent from the loop came back
// Error records go to standard error, and with "/logging/path" in the
// configuration every record also goes to the log files there (at the
// configured level). Exit code 0 when everything worked, 1 otherwise.
#include <chrono>
#include <iostream>
#include <string>

#include "KXAXML/KXAXML.h"
#include "agentlink/KXCPAgentConnection.h"
#include "application/KXCPConfiguration.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLCore/vLog.h"

namespace {

class ProbeOperator : public KXL::KXLOperatorPrototype {
public:
    ProbeOperator() {
        setID("probe");
        setEventLoop(KXL::KXLEventLoopSP(new KXL::KXLEventLoopPrototype));
    }
    void handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP) override {
        std::string id;
        message->getID(id);
        if (id == "probe-loop" && message->toText().find("via-loop") != std::string::npos)
            loopAnswered = true;
        message->destroy();
    }
    bool loopAnswered = false;
};

KXL::KXLMessage* echo_request(const std::string& id, const std::string& word) {
    KXL::KXLMessage* message = KXL::KXLMessage::getFactory()->createNew();
    const std::string text = "<packet version=\"4.5.0\" id=\"" + id +
                             "\" origin=\"probe\" target=\"echo\" type=\"2\"><data><probe>" + word +
                             "</probe></data></packet>";
    if (message->parse(text.c_str()) != 0) {
        message->destroy();
        return nullptr;
    }
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: agent_link_probe CONFIG" << std::endl;
        return 2;
    }
    mainLog.setFlags(vLog::kStderr);
    KXAXML document;
    KXCPConfiguration configuration;
    if (document.readFile(argv[1]) != 0 || KXCPConfiguration::parse(document, configuration) != 0) {
        std::cerr << "cannot read the configuration " << argv[1] << std::endl;
        return 2;
    }
    if (!configuration.logPath().empty()) {
        mainLog.open(configuration.logPath(), "zaded");
        agentLog.open(configuration.logPath(), "agent");
        mainLog.level(configuration.logLevel());
        agentLog.level(configuration.logLevel());
    }

    boost::intrusive_ptr<ProbeOperator> op(new ProbeOperator);
    const int rc = open_agent_link(configuration, op);
    std::cout << "connect: " << rc << std::endl;
    if (rc != 0)
        return 1;
    auto* agent = dynamic_cast<KXL::KXLAccesserOncePrototype*>(op->getAccesser().get());
    std::cout << "name: " << agent->getID() << std::endl;

    KXL::auto_destroy<KXL::KXLMessage> answer;
    const int timeout = configuration.connectionInfo().getTimeout();
    const bool echoed =
        agent_request_sync(*agent,
                           KXL::auto_destroy<KXL::KXLMessage>(echo_request("probe-sync", "sync")),
                           timeout, answer) == 0 &&
        answer->toText().find("sync") != std::string::npos;
    std::cout << "echo: " << (echoed ? "ok" : "failed") << std::endl;

    agent->send(echo_request("probe-loop", "via-loop"), -1);
    op->getEventLoop()->runUntil([&] { return op->loopAnswered; }, std::chrono::seconds(timeout));
    std::cout << "loop: " << (op->loopAnswered ? "ok" : "failed") << std::endl;

    op->initAccesser(KXL::KXLAccesserSP());
    return echoed && op->loopAnswered ? 0 : 1;
}
