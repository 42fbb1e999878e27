// The daemon's link to the management agent (see KXCPAgentConnection.h).
//
// connect_agent, step by step:
//   1. the pipe of the record's type (create_agent_pipe), with a
//      first_message_handler as its default handler, bound to a short-lived
//      loop of its own, and connected;
//   2. the greeting is awaited on that loop, within the time limit;
//   3. on every link but the local socket the daemon logs in, its answer
//      matched by ID and awaited within the time limit; early messages wait
//      in the handler meanwhile, so no operator hears of anything while the
//      attempt may yet fail;
//   4. (attach) the pipe moves to the operator's loop (or stays unbound,
//      for blocking use, when the operator has none), an accesser over it,
//      named after the greeting's target, becomes the operator's, and the
//      early messages follow through the loop.
// Steps 1 to 3 (dial_agent_link) touch no operator and wait only on loops
// of the calling thread, so the agent link operator runs them on a thread
// of their own and attaches on its loop. Any failure ends the pipe at once
// and leaves the operator's accesser as it was.
#include "agentlink/KXCPAgentConnection.h"

#include <cerrno>
#include <memory>
#include <utility>
#include <new>

#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agentlink/KXCPSshPipe.h"
#include "KXLConnection/KXLPipeFactory.h"
#include "KXLControl/KXLOperator.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/MessageDump.h"
#include "KXLCore/vLog.h"

namespace {

// The records of a connection attempt name its public entry point.
#define CONNECT_AGENT_ERROR()                                                          \
    KXCPLogStream(-1, mainLog) << "int KXCPApplicationPrototype::connect_agent(const " \
                                  "KXL::KXLOperatorSP&) const"                         \
                               << " at " << __FILE_NAME__ << ":" << __LINE__ << " : "

// Holds the answer to one request (see agent_request_sync).
class answer_handler : public KXL::KXLTaskHandlerPrototype {
public:
    explicit answer_handler(KXL::KXLWaiter& waiter) : m_waiter(&waiter) {}

    void handle(KXL::KXLMessage* message) override {
        KXL::auto_destroy<KXL::KXLMessage> owned(message);
        if (m_answer || !owned)
            return;  // one answer is all that is awaited
        m_answer.reset(owned.release());
        m_waiter->wake();
    }

    void abort(int code) override {
        m_code = code != 0 ? code : KXL::KXL_ABORT_BROKEN;
        m_waiter->wake();
    }

    // Hands the answer over to answer.
    void take(KXL::auto_destroy<KXL::KXLMessage>& answer) { answer.reset(m_answer.release()); }
    bool answered() const noexcept { return static_cast<bool>(m_answer); }
    int code() const noexcept { return m_code; }

private:
    KXL::KXLWaiter* m_waiter;
    KXL::auto_destroy<KXL::KXLMessage> m_answer;
    int m_code = 0;
};

// Messages that came early, on their way to the operator through its loop;
// whatever the loop never delivers is destroyed with the holder.
struct early_messages {
    typedef first_message_handler::Parked Parked;

    explicit early_messages(std::vector<Parked> m) : messages(std::move(m)) {}
    void deliverTo(KXL::KXLAccesserPrototype& accesser) {
        std::vector<Parked> batch;
        batch.swap(messages);
        for (Parked& m : batch) accesser.incoming(m.release());
    }
    std::vector<Parked> messages;
};

// Ends a pipe that never became a link: no handler hears of it, and a
// two-step close (the SSH pipe) is skipped.
void end_pipe(const KXL::KXLEventLoopPipeSP& pipe) {
    pipe->setDefaultHandler(KXL::KXLTaskHandlerSP());
    pipe->KXL::KXLEventLoopPipePrototype::forceClose();
    pipe->initialize(KXL::KXLEventLoopSP());
}

void dump_received(const char* what, KXL::KXLMessage& message) {
    if (!agentLog.accepts(5))
        return;
    KXCP_LOG(5, agentLog) << what << ": " << dump_message(message) << std::endl;
}

// An agent that will not serve the link greets with an error message
// (data/error) instead of a greeting. True for such a message; the agent's
// code and text go to the agent channel.
bool refuses_link(const KXL::KXLMessage& message) {
    const KXL::KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(KXL::elem::data) != 0 || it->seek(KXL::elem::error) != 0)
        return false;
    int code = 0;
    std::string text;
    if (it->getValue(code, KXL::elem::code) != 0)
        code = 0;
    if (it->getValue(text, KXL::elem::text) != 0)
        text.clear();
    KXCP_LOG(3, agentLog) << "the agent refused the link in its greeting: error " << code << " '"
                          << text << "'." << std::endl;
    return true;
}

}  // namespace

// --- create_agent_pipe ---------------------------------------------------------------

boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype> create_agent_pipe(
    const KXL::KXLConnectionInfo& info, const KXCPConfiguration& configuration) {
    KXL::KXLEventLoopPipeSP pipe = KXL::getPipeFactory().create(info.getPipeType(), nullptr);
    if (!pipe) {
        KXCP_ERROR() << "there is no pipe of type '" << info.getPipeType() << "'." << std::endl;
        return pipe;
    }
    if (info.getPipeType() != KXCPSshPipePrototype::kPipeType)
        return pipe;

    auto* ssh = dynamic_cast<KXL::KXLSshPipePrototype*>(pipe.get());
    boost::shared_ptr<KXL::KXLMessage> document = configuration.message();
    const KXL::KXLIteratorPtr it(document ? document->newIterator() : nullptr);
    if (ssh == nullptr || !it || it->seek("/connection/remote") != 0) {
        KXCP_ERROR() << "the configuration has no remote SSH connection." << std::endl;
        return KXL::KXLEventLoopPipeSP();
    }
    std::string protocol;
    std::string address;
    std::string keyFile;
    int port = 0;
    if (it->getValue(port, "port") != 0)
        port = 0;
    if (it->getValue(protocol, "protocol") != 0)
        protocol.clear();
    if (it->getValue(address, "address") != 0)
        address.clear();
    if (it->getValue(keyFile, "key_file") != 0)
        keyFile.clear();
    KXL::KXLSshAddress sshAddress;
    sshAddress.setProtocolVersion(protocol == "SSH1" ? KXL::KXLSshAddress::kSsh1
                                                     : KXL::KXLSshAddress::kSsh2);
    sshAddress.setUser(info.getAuthName().getLoginName());
    sshAddress.setHost(address);
    sshAddress.setKeyFile(keyFile);
    sshAddress.setPort(port);
    sshAddress.setPassword(info.getPassword());
    ssh->setAddressProperties(sshAddress);
    return pipe;
}

// --- first_message_handler -----------------------------------------------------------

first_message_handler::first_message_handler(KXL::KXLWaiter& waiter)
    : m_error(0), m_waiter(&waiter), m_greeted(false) {}

first_message_handler::~first_message_handler() = default;

void first_message_handler::handle(KXL::KXLMessage* message) {
    if (m_greeted || m_error != 0) {
        if (message != nullptr)
            m_parked.emplace_back(message, &KXL::ifDestroy<KXL::KXLMessage>);
        return;
    }
    if (message == nullptr) {
        m_error = -1;
    } else {
        dump_received("greeting", *message);
        if (refuses_link(*message)) {
            m_error = kRefused;
        } else {
            m_target = message->getTarget();
            m_greeted = true;
        }
        message->destroy();
    }
    m_waiter->wake();
}

void first_message_handler::abort(int code) {
    if (m_error == 0)
        m_error = code != 0 ? code : -1;
    m_waiter->wake();
}

std::vector<first_message_handler::Parked> first_message_handler::takeParked() {
    std::vector<Parked> parked;
    parked.swap(m_parked);
    return parked;
}

// --- agent_request_sync --------------------------------------------------------------

int agent_request_sync(KXL::KXLAccesserOncePrototype& agent,
                       KXL::auto_destroy<KXL::KXLMessage>&& request, int seconds,
                       KXL::auto_destroy<KXL::KXLMessage>& answer) {
    return agent_request_sync(
        boost::dynamic_pointer_cast<KXL::KXLTransportPrototype>(agent.getFreeTransport()),
        std::move(request), seconds, answer);
}

int agent_request_sync(const KXL::KXLTransportSP& transport,
                       KXL::auto_destroy<KXL::KXLMessage>&& request, int seconds,
                       KXL::auto_destroy<KXL::KXLMessage>& answer) {
    KXL::auto_destroy<KXL::KXLMessage> owned(request.release());
    answer.reset();
    if (!transport || !owned)
        return 1;

    // A socket link is watched from a loop of our own for the wait, so the
    // wait works whatever loop (running, started or none) it belongs to.
    auto* pipe = dynamic_cast<KXL::KXLEventLoopPipePrototype*>(transport.get());
    const KXL::KXLEventLoopSP home = pipe != nullptr ? pipe->getEventLoop() : KXL::KXLEventLoopSP();
    KXL::KXLEventLoopSP waitLoop(new KXL::KXLEventLoopPrototype);
    waitLoop->start();
    if (pipe != nullptr)
        pipe->initialize(waitLoop);

    KXL::KXLWaiter waiter;
    boost::intrusive_ptr<answer_handler> handler(new answer_handler(waiter));
    std::string id;
    int result = 1;
    if (transport->post(owned.release(), handler, &id) == 0) {
        const int waited = waiter.wait(seconds > 0 ? seconds : 1);
        // A late answer finds no task and goes where unclaimed messages go.
        transport->forgetMsg(id, 0);
        if (handler->answered()) {
            handler->take(answer);
            result = 0;
        } else {
            errno = handler->code() != 0 ? ECONNRESET : waited == 1 ? ETIMEDOUT : ENOTCONN;
            result = -1;
        }
    }
    const int error = errno;
    if (pipe != nullptr)
        pipe->initialize(home);
    waitLoop->finish();
    errno = error;
    return result;
}

// --- login_sync -------------------------------------------------------------------------

namespace {

int login_on(const KXL::KXLTransportSP& link, const KXL::KXLConnectionInfo& info) {
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    KXL::auto_destroy<KXL::KXLMessage> message(factory ? factory->createNew() : nullptr);
    if (!message) {
        KXCP_FAILURE("KXLMessage::getFactory()->createNew()") << std::endl;
        return -1;
    }
    if (message->create() != 0) {
        KXCP_FAILURE("message->create") << std::endl;
        return -1;
    }
    KXL::KXLIteratorPtr p(message->newIterator());
    if (!p) {
        KXCP_FAILURE("message->newIterator") << std::endl;
        return -1;
    }
    if (p->newChild(KXL::elem::data) != 0 || p->newChild(KXL::elem::system) != 0 ||
        p->newChild(KXL::elem::login) != 0) {
        KXCP_FAILED("p->newChild");
        return -1;
    }
    if (p->putObj(info.getAuthName(), 0) != 0) {
        KXCP_FAILED("p->putObj");
        return -1;
    }
    if (p->putValueBase64(info.getPassword(), KXL::elem::password) != 0) {
        KXCP_FAILURE("p->putValueBase64") << std::endl;
        return -1;
    }
    p.reset();

    KXL::auto_destroy<KXL::KXLMessage> reply;
    if (agent_request_sync(link, std::move(message), info.getTimeout(), reply) == 1)
        return -1;
    if (!reply) {
        KXCP_FAILED("_pipe.readMessage");
        return -1;
    }
    dump_received("login answer", *reply);
    const KXL::KXLIteratorPtr it(reply->newIterator());
    if (!it) {
        KXCP_FAILURE("reply->newIterator") << std::endl;
        return -1;
    }
    return it->seek("/data/system/token");
}

}  // namespace

int login_sync(KXL::KXLAccesserOncePrototype& accesser, const KXL::KXLConnectionInfo& info) {
    return login_on(
        boost::dynamic_pointer_cast<KXL::KXLTransportPrototype>(accesser.getFreeTransport()), info);
}

// --- connect_agent ---------------------------------------------------------------------

agent_link_setup::agent_link_setup() : handler(new first_message_handler(waiter)) {}

agent_link_setup::~agent_link_setup() {
    if (pipe)
        end_pipe(pipe);
}

int dial_agent_link(const KXCPConfiguration& configuration, agent_link_setup& setup) {
    const KXL::KXLConnectionInfo info = configuration.connectionInfo();
    errno = 0;
    KXL::KXLEventLoopSP loop(new (std::nothrow) KXL::KXLEventLoopPrototype);
    if (!loop) {
        CONNECT_AGENT_ERROR() << "Memory allocation failure." << std::endl;
        return -1;
    }
    KXL::KXLEventLoopPipeSP pipe = create_agent_pipe(info, configuration);
    if (!pipe)
        return -1;
    first_message_handler& handler = *setup.handler;
    pipe->setDefaultHandler(setup.handler);
    pipe->initialize(loop);
    if (pipe->connect(info) != 0) {
        if (!pipe->connectFailure().empty())
            CONNECT_AGENT_ERROR() << "Failed to connect to KXAgent: " << pipe->connectFailure()
                                  << "." << std::endl;
        else
            CONNECT_AGENT_ERROR() << "Failed to connect to KXAgent: %m." << std::endl;
        end_pipe(pipe);
        return -1;
    }

    loop->start();
    const int waited = setup.waiter.wait(info.getTimeout());
    int error = 0;
    if (!handler.hasGreeting()) {
        errno = waited == 1                                             ? ETIMEDOUT
                : handler.getError() == first_message_handler::kRefused ? ECONNREFUSED
                : handler.getError() == -1                              ? EPROTO
                                                                        : ECONNRESET;
        CONNECT_AGENT_ERROR() << "Failed to read KXAgent greating message: %m." << std::endl;
        error = -1;
    } else if (pipe->getPipeType() != KXL::KXLNamedPipePrototype::getClassName() &&
               login_on(pipe, info) != 0) {
        CONNECT_AGENT_ERROR() << "OperatorConnection login failed." << std::endl;
        error = -1;
    } else if (handler.getError() != 0) {
        errno = ECONNRESET;
        CONNECT_AGENT_ERROR() << "Failed to connect to KXAgent: %m." << std::endl;
        error = -1;
    }
    if (error != 0) {
        end_pipe(pipe);
        loop->finish();
        return -1;
    }
    // The pipe waits, bound to no loop, for the operator's thread.
    pipe->initialize(KXL::KXLEventLoopSP());
    loop->finish();
    setup.pipe = pipe;
    return 0;
}

int attach_agent_link(agent_link_setup& setup, const KXL::KXLOperatorSP& op) {
    if (!op || !setup.pipe) {
        CONNECT_AGENT_ERROR() << "there is no operator or link to attach." << std::endl;
        return -1;
    }
    const KXL::KXLEventLoopSP& home = op->getEventLoop();
    if (setup.handler->getError() != 0 || setup.pipe->initialize(home) != 0) {
        errno = ECONNRESET;
        CONNECT_AGENT_ERROR() << "Failed to connect to KXAgent: the link cannot be watched."
                              << std::endl;
        return -1;  // the setup ends the pipe
    }
    const KXL::KXLEventLoopPipeSP pipe = std::move(setup.pipe);
    boost::intrusive_ptr<KXL::KXLAccesserOncePrototype> accesser(
        new KXL::KXLAccesserOncePrototype(KXL::KXLTransportSP(pipe), op));
    accesser->setID(setup.handler->getTarget());
    op->initAccesser(accesser);

    auto early = std::make_shared<early_messages>(setup.handler->takeParked());
    if (!early->messages.empty()) {
        KXL::KXLAccesserSP target(accesser);
        if (home)
            home->post([early, target] { early->deliverTo(*target); });
        else
            early->deliverTo(*target);
    }
    return 0;
}

int open_agent_link(const KXCPConfiguration& configuration, const KXL::KXLOperatorSP& op) {
    if (!op) {
        errno = 0;
        CONNECT_AGENT_ERROR() << "there is no operator to connect." << std::endl;
        return -1;
    }
    agent_link_setup setup;
    if (dial_agent_link(configuration, setup) != 0)
        return -1;
    return attach_agent_link(setup, op);
}

// --- the application object's entry points --------------------------------------------

boost::intrusive_ptr<KXL::KXLEventLoopPipePrototype> create_agent_pipe(
    const KXL::KXLConnectionInfo& info) {
    const boost::shared_ptr<KXCPConfiguration> configuration =
        KXCPApplicationPrototype::instance()->configuration();
    if (!configuration) {
        KXCP_ERROR() << "there is no configuration." << std::endl;
        return KXL::KXLEventLoopPipeSP();
    }
    return create_agent_pipe(info, *configuration);
}

int KXCPApplicationPrototype::connect_agent(const KXL::KXLOperatorSP& op) const {
    const boost::shared_ptr<KXCPConfiguration> current = configuration();
    if (!current) {
        CONNECT_AGENT_ERROR() << "there is no configuration." << std::endl;
        return -1;
    }
    return open_agent_link(*current, op);
}
