// The daemon's director (see KXCPCONDirector.h): construction, run and stop,
// routing of incoming messages, the agent-link ping that holds web requests
// back, the forwarding of unroutable messages to the agent, the progress
// interceptor and the director's own commands.
//
// Then the director's link to the agent and its configuration:
// connect_to_kxagent makes "servconn" the agent accesser, subscribes to the
// configuration notices that it sends and announces the local names to it;
// each notice is stored in the application object and followed by a
// reconfigure, which hands every accesser its pool section (an error
// notice without ID ends subscriptions and changes nothing else); the
// operators' subscription requests enter the subscriber map and reach
// "servconn" as further "subscribe" commands; the
// "configuration" command replaces the configuration and rewrites the file;
// the stylesheet preload asks "xslt" to compile the configured stylesheets.
#include "server/KXCPCONDirector.h"
#include "server/KXCPReload.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <libxml/globals.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agentlink/KXCPKXAServConnection.h"
#include "KXLConnection/KXLAccesser.h"
#include "KXLConnection/KXLEventLoopPipe.h"
#include "KXLControl/KXLAccesserPool.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLCore/KXLInfo.h"
#include "KXLEvents/KXLEventRecords.h"
#include "KXLEvents/KXLSubscriber.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXAXML/KXLBinary.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "transform/RequestBounds.h"
#include "utils/FSUtils.h"
#include "web/HttpStatusAnswer.h"
#include "agent/MessageDump.h"
#include "KXLCore/vLog.h"

namespace {

// Director commands that a web client may send: they only read.
const char* const kWebDirectorCommands[] = {"getVersion", "getState", "ping"};

std::string current_service_name() {
    boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    return cfg ? cfg->serviceName() : std::string();
}

// A new message to "servconn" from the service with the command element
// under its data, and an iterator standing on that command; null (and an
// error record) on failure. The message is the iterator's (getMessage).
KXL::KXLIteratorPtr servconn_command(int command) {
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    KXL::auto_destroy<KXL::KXLMessage> message(factory ? factory->createNew() : nullptr);
    if (!message || message->create() != 0) {
        KXCP_FAILED("message->create");
        return nullptr;
    }
    if (message->setTarget("servconn") != 0) {
        KXCP_FAILED("message->setTarget");
        return nullptr;
    }
    if (message->setOrigin(current_service_name()) != 0) {
        KXCP_FAILED("message->setOrigin");
        return nullptr;
    }
    KXL::KXLIteratorPtr p(message->newIterator());
    if (!p) {
        KXCP_FAILED("message->newIterator");
        return nullptr;
    }
    if (p->newChild(KXL::elem::data) != 0 || p->newChild(command) != 0) {
        KXCP_FAILED("p->newChild");
        return nullptr;
    }
    message.release();
    return p;
}

// Holds a web client's message while the ping of "servconn" is out, and
// dispatches it when the ping's reply arrives (or the ping is given up).
class AgentConnectionStateHandler : public KXL::KXLTaskHandlerPrototype {
public:
    // Holds the message taken from message.
    AgentConnectionStateHandler(KXL::auto_destroy<KXL::KXLMessage>&& message,
                                KXL::KXLAccesserSP accesser, KXCPDirectorPrototype* director,
                                std::string id)
        : m_message(message.release()),
          m_accesser(std::move(accesser)),
          m_director(director),
          m_id(std::move(id)) {}

    void handle(KXL::KXLMessage* reply) override {
        if (reply == nullptr)
            return;
        KXL::auto_destroy<KXL::KXLMessage> owned(reply);
        bool agentDown = true;
        KXL::KXLIteratorPtr it(reply->newIterator());
        if (!it)
            KXCP_FAILED("_message->newIterator()");
        else
            agentDown = it->seekPresence("/data/ok") != 0;
        it.reset();
        release(agentDown);
    }

    // The ping will never be answered (the link broke, the request timed
    // out): the message goes on as if the agent link were down rather than
    // being held for ever.
    void abort(int) override { release(true); }

    // Gives the held message back (the ping could not be posted).
    KXL::auto_destroy<KXL::KXLMessage> takeMessage() {
        return KXL::auto_destroy<KXL::KXLMessage>(m_message.release());
    }

private:
    void release(bool agentDown) {
        KXL::auto_destroy<KXL::KXLMessage> message(m_message.release());
        if (!message)
            return;
        KXCPDirectorSP director(m_director);
        director->pingDone();
        const KXL::KXLTransportSP& pipe = director->getAgentPipe();
        if (pipe)
            pipe->forgetMsg(m_id, 0);
        director->dispatchHeld(std::move(message), m_accesser, agentDown);
    }

    KXL::auto_destroy<KXL::KXLMessage> m_message;
    KXL::KXLAccesserSP m_accesser;
    KXCPDirectorPrototype* m_director;
    std::string m_id;
};

// Takes the request-progress events that the director distributes and
// hands them to the agent as operation-log entries.
class LogSubscriptionInterseptor : public KXL::KXLAccesserOncePrototype {
public:
    explicit LogSubscriptionInterseptor(KXCPDirectorPrototype* director)
        : KXL::KXLAccesserOncePrototype(KXL::KXLOperatorSP(), KXL::KXLOpFactorySP(), false),
          m_director(director) {}

    bool send(KXL::KXLMessage* message, int) override {
        if (message == nullptr)
            return false;
        KXL::auto_destroy<KXL::KXLMessage> owned(message);
        if (!is_local_name(message->getOrigin()))
            return false;
        KXL::KXLMessage* entry = get_putops_message(*message);
        if (entry == nullptr)
            return false;
        m_director->handleIncoming(entry, KXL::KXLAccesserSP());
        return true;
    }

    // The op_log/put_ops message for one progress event; null on failure.
    KXL::KXLMessage* get_putops_message(KXL::KXLMessage& source) {
        KXL::KXLIteratorPtr pdst = get_putops_message_template();
        if (!pdst)
            return nullptr;
        KXL::auto_destroy<KXL::KXLMessage> dst(pdst->getMessage());
        std::string id;
        if (source.getID(id) != 0) {
            KXCP_FAILED("_src.getID");
            return nullptr;
        }
        if (dst->setID(id) != 0) {
            KXCP_FAILED("dst->setID");
            return nullptr;
        }
        KXL::KXLIteratorPtr psrc(source.newIterator());
        if (!psrc) {
            KXCP_FAILED("_src->newIterator");
            return nullptr;
        }
        if (psrc->seek(KXL::elem::data) != 0) {
            KXCP_FAILED("psrc->seek");
            return nullptr;
        }
        if (psrc->seekChild() != 0 || !first_element(*psrc)) {
            KXCP_FAILED("psrc->firstChild");
            return nullptr;
        }
        do {
            if (psrc->getName().empty() || psrc->getName() == "text")
                continue;
            if (pdst->copyToChild(psrc.get()) != 0) {
                KXCP_FAILED("pdst->copyToChild");
                return nullptr;
            }
        } while (psrc->seekNext() == 0);
        pdst.reset();
        return dst.release();
    }

private:
    // Moves past leading text nodes to the first element; false when none.
    static bool first_element(KXL::KXLMessageIterator& it) {
        while (it.getName() == "text" || it.getName().empty()) {
            if (it.seekNext() != 0)
                return false;
        }
        return true;
    }

    KXL::KXLIteratorPtr get_putops_message_template() {
        KXL::KXLMessage* packet =
            m_director->genPacket("op_log", 0, "0", KXL::KXL_PROTOCOL_VERSION);
        if (packet == nullptr) {
            KXCP_FAILED("KXCPDirector::instance().genPacket");
            return nullptr;
        }
        KXL::auto_destroy<KXL::KXLMessage> owned(packet);
        KXL::KXLIteratorPtr p(packet->newIterator());
        if (!p) {
            KXCP_FAILED("message->newIterator");
            return nullptr;
        }
        if (p->seek(KXL::elem::data) != 0 || p->newChild(KXL::elem::op_log) != 0 ||
            p->newChild(KXL::elem::put_ops) != 0) {
            KXCP_FAILED("p->newChild");
            return nullptr;
        }
        owned.release();
        return p;
    }

    KXCPDirectorPrototype* m_director;
};

// The commands of a message: the children of /data, or of /data/<id> when
// the first element under /data is named after the receiver.
std::vector<std::string> command_names(KXL::KXLMessage& message, const std::string& receiver) {
    std::vector<std::string> names;
    KXL::KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(KXL::elem::data) != 0 || it->seekChild() != 0)
        return names;
    auto skip_text = [&]() {
        while (it->getName() == "text" || it->getName().empty())
            if (it->seekNext() != 0)
                return false;
        return true;
    };
    if (!skip_text())
        return names;
    if (it->getName() == receiver && (it->seekChild() != 0 || !skip_text()))
        return names;
    do {
        const std::string name = it->getName();
        if (!name.empty() && name != "text")
            names.push_back(name);
    } while (it->seekNext() == 0);
    return names;
}

// Receives the configuration notices that "servconn" addresses to the
// agent-configuration subscription whenever the agent link comes up or
// goes down, and hands them to the director (takeAgentConfiguration), with
// everything else addressed to that name (the agent's notices that end its
// subscription among them). The pipe holds it for as long
// as the subscription lasts; the director ends the subscription before it
// goes, so the plain pointer never dangles.
class AgentConfigurationHandler2 : public KXL::KXLTaskHandlerPrototype {
public:
    explicit AgentConfigurationHandler2(KXCPDirectorPrototype* director) : m_director(director) {}

    void handle(KXL::KXLMessage* notice) override {
        if (notice == nullptr)
            return;
        // Kept alive for the call when it is held by counted pointers.
        KXCPDirectorSP keep(m_director->refCount() > 0 ? m_director : nullptr);
        m_director->takeAgentConfiguration(notice);
    }
    void abort(int) override {}

private:
    KXCPDirectorPrototype* m_director;
};

// Moves one configuration section into a message of its own for an
// accesser's pool: the section's text stands twice in the new message, at
// /data/system/content/<section> and at /data/<name>/content/<section>,
// name being the director's ID (the pool reads the first form).
class Marshal {
public:
    explicit Marshal(std::string name) : m_name(std::move(name)) {}

    // The new message for the child `child` of the iterator's element; null
    // when there is no such child or it cannot be moved. The iterator is
    // back on its element afterwards.
    KXL::KXLMessage* readChild(const KXL::KXLMessageIterator& it, const std::string& child) const {
        if (it.seekChild(child) != 0)
            return nullptr;
        KXL::auto_destroy<KXL::KXLMessage> x;
        const int rc = read(it, x);
        it.seekParent();
        return rc == 0 ? x.release() : nullptr;
    }

    // Parses the text under a new content element at dst; dst stays.
    static int write(KXL::KXLMessageIterator& dst, const char* text, int length) {
        int rc = dst.newChild(KXL::elem::content);
        if (rc != 0) {
            KXCP_FAILURE("dst_.newChild") << " return code is " << rc << std::endl;
            return rc;
        }
        rc = dst.deserializeToChild(text, length);
        dst.seekParent();
        if (rc != 0)
            KXCP_FAILURE("dst_.deserializeToChild") << " return code is " << rc << std::endl;
        return rc;
    }

    int read(const KXL::KXLMessageIterator& src, KXL::auto_destroy<KXL::KXLMessage>& x) const {
        x.reset(new KXL::KXLBinary);
        int rc = x->create("packet");
        if (rc != 0) {
            KXCP_FAILURE("x->create") << " return code is " << rc << std::endl;
            return rc;
        }
        KXL::KXLIteratorPtr p(x->newIterator());
        if (!p) {
            KXCP_FAILED("x->newIterator");
            return -1;
        }
        rc = p->newChild(KXL::elem::data);
        if (rc != 0) {
            KXCP_FAILURE("p->newChild") << " return code is " << rc << std::endl;
            return rc;
        }
        char* text = nullptr;
        int length = 0;
        rc = src.serializeFromChild(&text, &length);
        if (rc != 0 || text == nullptr) {
            KXCP_FAILURE("src_.serializeFromChild") << " return code is " << rc << std::endl;
            return rc != 0 ? rc : -1;
        }
        std::unique_ptr<char, void (*)(void*)> owned(text, std::free);
        const int size = static_cast<int>(std::strlen(text));
        rc = put(*p, "system", text, size);
        if (rc == 0 && !m_name.empty())
            rc = put(*p, m_name, text, size);
        else if (rc == 0)
            rc = write(*p, text, size);
        if (rc != 0) {
            KXCP_FAILURE("p->deserializeToChild") << " return code is " << rc << std::endl;
            x.reset();
        }
        return rc;
    }

private:
    // Replaces data/<name> by a new element holding the text.
    static int put(KXL::KXLMessageIterator& data, const std::string& name, const char* text,
                   int length) {
        data.deleteChild(name);
        int rc = data.newChild(name);
        if (rc != 0)
            return rc;
        rc = write(data, text, length);
        data.seekParent();
        return rc;
    }

    std::string m_name;
};

// Removes a temporary file unless it was released (renamed into place).
class TmpFileGuard {
public:
    explicit TmpFileGuard(std::string path) : m_path(std::move(path)) {}
    ~TmpFileGuard() {
        if (m_path.empty())
            return;
        errno_guard keep;
        ::unlink(m_path.c_str());
    }
    TmpFileGuard(const TmpFileGuard&) = delete;
    TmpFileGuard& operator=(const TmpFileGuard&) = delete;
    void release() { m_path.clear(); }

private:
    std::string m_path;
};

// Flushes a written file to the disk; 0 or -1.
int sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KXCP_FAILED("open");
        return -1;
    }
    const int rc = ::fsync(fd);
    if (rc != 0)
        KXCP_FAILED("fsync");
    errno_guard keep;
    ::close(fd);
    return rc == 0 ? 0 : -1;
}

// Adds a framework error with one reason to a reply (when there is one).
void add_error(KXL::KXLMessageIterator* reply, int code, const std::string& reason) {
    if (reply != nullptr)
        KXL::KXLOperatorFunctionalPrototype::addError(reply, KXL::KXLErrors, code, reason);
}

// The names of a subscription request (/data/system/subscribe/name, empty
// ones included, in order); false when the message is no subscription
// request.
bool read_subscription_request(const KXL::KXLMessage& message, std::vector<std::string>& names) {
    KXL::KXLIteratorPtr it(message.newIterator());
    if (!it || it->seek(KXL::elem::data) != 0 || it->seek(KXL::elem::system) != 0 ||
        it->seek(KXL::elem::subscribe) != 0)
        return false;
    names.clear();
    if (it->seekChild(KXL::elem::name) != 0)
        return true;
    do {
        std::string name;
        if (it->getValue(name, std::string()) != 0)
            name.clear();
        names.push_back(name);
    } while (it->seekNext(KXL::elem::name) == 0);
    return true;
}

// An error without ID addressed to a name: the agent ended the
// subscription of the name (410 "subscription ended"), or refused the
// subscription request of "servconn" (which then addresses the refusal to
// each name of it). It is no event and no answer.
bool is_subscription_end(const KXL::KXLMessage& message) {
    std::string id;
    if (message.getID(id) == 0 && !id.empty())
        return false;
    KXL::KXLRequestErrorData error;
    return KXL::readMessageError(message, error);
}

// An accesser of an operator that runs in this process: the director's side
// of an in-process link (a web client's or the agent link's accesser has a
// socket link, a pool's has worker processes).
bool is_local_operator(const KXL::KXLAccesserSP& accesser) {
    const auto* single = dynamic_cast<const KXL::KXLAccesserSinglePrototype*>(accesser.get());
    return single != nullptr && single->getPeer() != nullptr;
}

}  // namespace

// --- local names ---------------------------------------------------------------------------------

const std::vector<std::string>& local_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list = {
            "webclient",
            current_service_name(),
            KXL::KXLConfiguration::subscriptionName,
            KXL::KXLEnvStatusEvent::subscriptionName,
            KXL::KXLEnvConfigEvent::subscriptionName,
            KXL::KXLAlertData::subscriptionName,
            KXL::KXLRequestProgressData::subscriptionName,
        };
        for (KXL::KXLOpFactory* factory : KXL::KXLOpFactory::getOperatorsList())
            list.push_back(factory->getID());
        std::sort(list.begin(), list.end());
        return list;
    }();
    return names;
}

bool is_local_name(const std::string& name) {
    const std::vector<std::string>& names = local_names();
    return std::binary_search(names.begin(), names.end(), name);
}

bool is_webclient_name(const std::string& name) {
    static const std::string prefix = "webclient";
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

KXL::KXLMessage* get_ping_message() {
    KXL::KXLIteratorPtr p = servconn_command(KXL::elem::ping);
    if (!p)
        return nullptr;
    KXL::auto_destroy<KXL::KXLMessage> message(p->getMessage());
    if (message->setType(KXL::KXL_TYPE_WANTS_REPLY) != 0) {
        KXCP_FAILED("message->setType");
        return nullptr;
    }
    p.reset();
    return message.release();
}

// --- construction, run, stop ---------------------------------------------------------------------

KXCPDirectorPrototype::KXCPDirectorPrototype(const std::string& serviceName)
    : KXL::KXLDirectorPrototype(serviceName, KXL::KXLEventLoopSP(new KXL::KXLEventLoopPrototype),
                                nullptr),
      m_version(kVersion) {
    addOperators(nullptr, boost::shared_ptr<KXL::KXLLibrary>());
    KXL::KXLAccesserSP interceptor(new LogSubscriptionInterseptor(this));
    m_subscriberMap.emplace(KXL::KXLRequestProgressData::subscriptionName, interceptor);
}

KXCPDirectorPrototype::~KXCPDirectorPrototype() {
    // Held web requests and the configuration subscription die with the
    // director: their handlers must never reach back into it once it is
    // gone.
    if (m_accesser_pipe) {
        m_accesser_pipe->forgetAll(0);
        m_accesser_pipe->unsubscribe(KXL::KXLConfiguration::kSubscriptionName);
    }
    m_accesser_pipe.reset();
}

int KXCPDirectorPrototype::run(KXL::KXLMessage* configuration) {
    if (!m_eventLoop)
        return -1;
    setConfiguration(configuration);
    runOperators();
    if (initListeners() != 0)
        return -1;
    connect_to_kxagent();
    reconfigure();
    preloadStylesheets();
    m_eventLoop->loop();
    return 0;
}

int KXCPDirectorPrototype::stop() {
    if (m_eventLoop)
        m_eventLoop->stop();
    return 0;
}

void KXCPDirectorPrototype::drain(std::chrono::milliseconds grace) {
    if (!m_eventLoop) {
        stop();
        return;
    }
    if (!m_draining) {
        m_draining = true;
        m_drainEnd = std::chrono::steady_clock::now() + grace;
        for (auto& entry : m_listenerMap)
            if (entry.second.listener)
                entry.second.listener->close();
        m_drainTimer.reset(new boost::asio::steady_timer(m_eventLoop->context()));
        for (KXL::KXLAccesserPoolPrototype* pool : pools()) pool->drain();
        if (auto* link = agentLink())
            link->releaseHeldPings();
    }
    checkDrained();
}

void KXCPDirectorPrototype::checkDrained() {
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (!m_linksShut) {
        if (!m_drainCutOff && now >= m_drainEnd && inFlight()) {
            cutOff();
            m_drainEnd = now + kWriteOutLimit;
        }
        const bool busy = m_drainCutOff ? repliesUnwritten() : inFlight();
        if (busy && now < m_drainEnd) {
            awaitDrained();
            return;
        }
        if (busy)
            KXCP_LOG(1, mainLog) << "answers not yet written are dropped at shut-down."
                                 << std::endl;
        shutWebClientInput();
        m_linksShut = true;
        m_drainEnd = now + kLinkCloseLimit;
    }
    if (webClientsOpen() && now < m_drainEnd) {
        awaitDrained();
        return;
    }
    m_drainTimer.reset();
    stop();
}

void KXCPDirectorPrototype::awaitDrained() {
    // The timer is the director's: a wait it ends (the director gone, or
    // the drain done) comes back aborted and touches nothing.
    m_drainTimer->expires_after(std::chrono::milliseconds(10));
    m_drainTimer->async_wait([this](const boost::system::error_code& ec) {
        if (!ec)
            checkDrained();
    });
}

// Closing a socket whose input holds unread bytes resets the link: the
// client would lose the answers written just before. So each web client's
// link is first shut for reading. The client can then send nothing more
// (its next write fails at once), and what it sent before is still read:
// every whole request in it is answered busy like any other request of a
// stopping daemon, and the link ends at the end of that input, with
// nothing unread.
void KXCPDirectorPrototype::shutWebClientInput() {
    for (const KXL::KXLEventLoopPipeSP& pipe : webClientLinks()) {
        const KXL::KXLHandleSP handle = pipe->getReadHandle();
        if (handle && handle->valid() && ::shutdown(handle->fd(), SHUT_RD) != 0 &&
            errno != ENOTCONN)
            KXCP_FAILED("shutdown");
    }
}

namespace {

// The answer to a web client's packet that the director cannot parse (see
// refuseLargeRequests), with its one record; one without a header that
// reads is answered with no ID.
KXL::KXLMessage* unparsable_packet_answer(KXL::KXLMessage* header, const std::string& why,
                                          const std::string& client) {
    KXL::auto_destroy<KXL::KXLMessage> bare;
    if (header == nullptr) {
        bare.reset(new KXAXML);
        if (bare->create("packet") != 0 || bare->setType(KXL::KXL_TYPE_WANTS_REPLY) != 0)
            return nullptr;
        header = bare.get();
    }
    if (header->getOrigin().empty())
        header->setOrigin(client);
    if (why == KXAXML::kTooManyNodes) {
        KXCP_ERROR() << "http request refused with 413: more nodes than the bound outside the "
                        "data part of a packet from "
                     << client << "." << std::endl;
        return request_too_large_answer(*header);
    }
    KXCP_ERROR() << "Invalid packet received: the packet from " << client
                 << " does not parse: " << why << "." << std::endl;
    return bad_request_answer(*header);
}

}  // namespace

void KXCPDirectorPrototype::refuseLargeRequests(KXL::KXLEventLoopPipePrototype& link,
                                                const std::string& name) const {
    boost::shared_ptr<KXCPConfiguration> configuration =
        KXCPApplicationPrototype::instance()->configuration();
    const RequestBounds bounds =
        read_request_bounds(configuration ? configuration->message().get() : nullptr);
    // What the director parses of a packet (its header; the whole packet
    // when no data part can be cut out) is held to the node bound of web
    // requests before libxml2 reads it; the data part is its operator's to
    // bound. A packet that does not parse, or is over that bound, is
    // answered at once (400, 413) from its header, and the link goes on.
    link.boundFrameNodes(bounds.webRequestNodes());
    link.answerUnparsableFrames([name](KXL::KXLMessage* header, const std::string& why) {
        return unparsable_packet_answer(header, why, name);
    });
    const std::size_t bound = bounds.requestBytes;
    if (bound == link.frameRefusalBound())
        return;
    link.refuseFramesOver(
        bound, [name, bound](KXL::KXLMessage& header, std::size_t bytes, bool whole) {
            // The answer goes straight back on the link: its target is the
            // client, as webcp's would be.
            if (header.getOrigin().empty())
                header.setOrigin(name);
            KXCP_ERROR() << "http request refused with 413: " << (whole ? "" : "more than ")
                         << (whole ? bytes : bound) << " bytes from " << name << "; the bound is "
                         << bound << " bytes." << std::endl;
            return request_too_large_answer(header);
        });
}

bool KXCPDirectorPrototype::webClientsOpen() const {
    return !webClientLinks().empty();
}

std::vector<KXL::KXLEventLoopPipeSP> KXCPDirectorPrototype::webClientLinks() const {
    std::vector<KXL::KXLEventLoopPipeSP> links;
    for (const auto& entry : m_routingMap) {
        if (!entry.second || !is_webclient_name(entry.first))
            continue;
        const KXL::KXLTransportBaseSP transport = entry.second->getFreeTransport();
        auto* pipe = dynamic_cast<KXL::KXLEventLoopPipePrototype*>(transport.get());
        if (pipe != nullptr && !pipe->isClosed())
            links.emplace_back(pipe);
    }
    return links;
}

void KXCPDirectorPrototype::cutOff() {
    m_drainCutOff = true;
    KXCP_LOG(1, mainLog) << "requests still in flight at the end of the grace period are "
                         << "answered with an error." << std::endl;
    // Messages still held behind a ping go on (marked agent-down) first:
    // a pool takes them only with an idle worker, and answers them below.
    if (m_accesser_pipe && m_pingsOut > 0) {
        KXL::KXLTransportSP pipe = m_accesser_pipe;
        pipe->forgetAll(KXL::KXL_ABORT_BROKEN);
    }
    for (KXL::KXLAccesserPoolPrototype* pool : pools()) pool->answerRunning(KXL::KXL_ERR_TIMEOUT);
    if (auto* link = agentLink()) {
        link->releaseHeldPings();
        link->answerPending();
    }
}

std::size_t KXCPDirectorPrototype::renewWorkers(std::function<void()> renewed) {
    std::size_t count = 0;
    if (m_draining)
        return count;
    // Each pool reports when its old workers are gone; the last report
    // (or this call's own, when every pool reports at once) calls renewed.
    const std::vector<KXL::KXLAccesserPoolPrototype*> all = pools();
    auto left = std::make_shared<std::size_t>(all.size() + 1);
    const std::function<void()> one = [left, renewed] {
        if (--*left == 0 && renewed)
            renewed();
    };
    for (KXL::KXLAccesserPoolPrototype* pool : all) count += pool->renewAll(one);
    one();
    return count;
}

std::vector<KXL::KXLAccesserPoolPrototype*> KXCPDirectorPrototype::pools() const {
    std::vector<KXL::KXLAccesserPoolPrototype*> found;
    for (const KXL::KXLAccesserSP& accesser : m_operatorAccessers)
        if (auto* pool = dynamic_cast<KXL::KXLAccesserPoolPrototype*>(accesser.get()))
            found.push_back(pool);
    return found;
}

bool KXCPDirectorPrototype::inFlight() const {
    if (m_pingsOut > 0)
        return true;
    if (const KXCPKXAServConnection* link = agentLink(); link && !link->getRequests().empty())
        return true;
    for (const KXL::KXLAccesserPoolPrototype* pool : pools())
        if (pool->busyCount() > 0 || pool->queuedCount() > 0)
            return true;
    return repliesUnwritten();
}

bool KXCPDirectorPrototype::repliesUnwritten() const {
    for (const KXL::KXLEventLoopPipeSP& pipe : webClientLinks())
        if (pipe->queuedWrites() > 0)
            return true;
    return false;
}

KXCPKXAServConnection* KXCPDirectorPrototype::agentLink() const {
    if (!m_Accesser)
        return nullptr;
    return dynamic_cast<KXCPKXAServConnection*>(m_Accesser->getOperator().get());
}

// --- routing -------------------------------------------------------------------------------------

void KXCPDirectorPrototype::noteHost(KXL::KXLMessage& message) {
    KXL::KXLIteratorPtr it(message.newIterator());
    std::string host;
    // The presence test is a path search, which leaves a lazily parsed
    // message unparsed; only a message that names a host pays for reading it.
    if (!it || it->seekPresence("/dst/host") != 0)
        return;
    if (it->getValue(host, "/dst/host") != 0 || host.empty())
        return;
    if (m_hostMap.find(host) == m_hostMap.end())
        m_hostMap.emplace(host, KXL::KXLConnectionInfo());
}

void KXCPDirectorPrototype::handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) {
    if (message == nullptr)
        return;
    KXCPDirectorSP self(refCount() > 0 ? this : nullptr);
    const bool fromAgent = accesser == m_Accesser;
    const bool fromWeb = accesser && is_webclient_name(accesser->getID());

    if (!fromAgent) {
        noteHost(*message);
        if (!fromWeb && agentLog.level(-1) > 5 && guess_local_target(*message)) {
            KXCP_LOG(5, agentLog) << "message from local origin " << message->getOrigin()
                                  << " to some local target\n"
                                  << dump_message(*message) << std::endl;
        }
    }
    if (!fromWeb) {
        KXL::KXLDirectorPrototype::handleIncoming(message, accesser);
        return;
    }

    KXL::auto_destroy<KXL::KXLMessage> owned(message);
    if (message->getOrigin().empty())
        message->setOrigin(accesser->getID());
    if (m_draining) {
        // Stopping: nothing new is taken on; the client may ask again later.
        answer(*message, accesser, KXL::KXL_ERR_BUSY, getID());
        return;
    }
    const std::vector<std::string> targets = message->getTargets();
    if (refuseDirectorCommand(*message, targets))
        return;
    // The director's own commands need no agent: they are answered at once,
    // not held behind the ping while the agent link is being set up.
    if (!targets.empty() && std::all_of(targets.begin(), targets.end(),
                                        [&](const std::string& t) { return t == getID(); })) {
        dispatchHeld(std::move(owned), accesser, false);
        return;
    }

    // Every message of a web client gets an ID before its ping: the ping
    // and the re-dispatch find the message by it.
    std::string id;
    if (message->getID(id) != 0 || id.empty()) {
        id = KXL::generateID();
        message->setID(id);
    }
    if (!m_accesser_pipe) {
        // No agent link operator to ask: the agent counts as unreachable.
        dispatchHeld(std::move(owned), accesser, true);
        return;
    }
    if (agentLinkUp()) {
        // What the ping would answer, without the ping's message and turns.
        dispatchHeld(std::move(owned), accesser, false);
        return;
    }
    KXL::KXLMessage* ping = get_ping_message();
    if (ping == nullptr) {
        KXCP_FAILED("get_ping_message");
        notify(owned.release(), KXL::KXL_ERR_UNDELIVERABLE, "");
        return;
    }
    // The ping carries the message's ID, unless a ping of that ID is out
    // already: clients number their messages each on their own, and a
    // message whose ID another one holds waits for a ping of its own.
    std::string pingID = m_accesser_pipe->isPending(id) ? KXL::generateID() : id;
    ping->setID(pingID);
    boost::intrusive_ptr<AgentConnectionStateHandler> handler(
        new AgentConnectionStateHandler(std::move(owned), accesser, this, pingID));
    ++m_pingsOut;
    if (m_accesser_pipe->post(ping, handler, &pingID) != 0) {
        KXCP_FAILED("m_accesser_pipe->post");
        pingDone();
        notify(handler->takeMessage().release(), KXL::KXL_ERR_UNDELIVERABLE, "");
    }
}

bool KXCPDirectorPrototype::agentLinkUp() const {
    if (m_pingsOut > 0)
        return false;
    const KXCPKXAServConnection* link = agentLink();
    return link != nullptr && link->isConnected();
}

void KXCPDirectorPrototype::dispatchHeld(KXL::auto_destroy<KXL::KXLMessage>&& message,
                                         const KXL::KXLAccesserSP& accesser, bool agentDown) {
    KXL::auto_destroy<KXL::KXLMessage> held(message.release());
    assert(held);
    if (accesser && is_webclient_name(accesser->getID()) &&
        findAccesser(accesser->getID()) != accesser) {
        // The client has gone while the message waited: nobody would take
        // its answer, and it must not hold a worker.
        KXCP_LOG(2, mainLog) << "a message of " << accesser->getID()
                             << " is dropped: the web client has disconnected." << std::endl;
        return;
    }
    if (agentDown) {
        int type = 0;
        held->getType(type);
        held->setType(type | KXL::KXL_TYPE_AGENT_DOWN);
    }
    KXL::KXLDirectorPrototype::handleIncoming(held.release(), accesser);
}

bool KXCPDirectorPrototype::refuseDirectorCommand(KXL::KXLMessage& message,
                                                  const std::vector<std::string>& targets) {
    if (std::find(targets.begin(), targets.end(), getID()) == targets.end())
        return false;
    for (const std::string& command : command_names(message, getID())) {
        if (std::find(std::begin(kWebDirectorCommands), std::end(kWebDirectorCommands), command) !=
            std::end(kWebDirectorCommands))
            continue;
        KXCP_ERROR() << "director command " << command << " from " << message.getOrigin()
                     << " is refused: web clients may not use it." << std::endl;
        answer(message, KXL::KXLAccesserSP(), KXL::KXL_ERR_BAD_REQUEST,
               "director command " + command + " is not allowed for web clients");
        return true;
    }
    return false;
}

void KXCPDirectorPrototype::answer(KXL::KXLMessage& request, const KXL::KXLAccesserSP& to, int code,
                                   const std::string& reason) {
    int type = 0;
    if (request.getType(type) != 0 || !(type & KXL::KXL_TYPE_WANTS_REPLY))
        return;
    KXL::auto_destroy<KXL::KXLMessage> reply(request.genReply(getID()));
    KXL::KXLIteratorPtr it(reply ? reply->newIterator() : nullptr);
    if (!it || it->seek(KXL::elem::data) != 0 ||
        (code == 0 ? addOk(it.get()) : addError(it.get(), KXL::KXLErrors, code, reason)) != 0) {
        KXCP_ERROR() << "the answer to a message from " << request.getOrigin()
                     << " cannot be built." << std::endl;
        return;
    }
    it.reset();
    if (!to) {
        route(reply.release(), KXL::KXLAccesserSP());
        return;
    }
    if (!to->send(reply.release(), -1))
        KXCP_ERROR() << "the answer to a message from " << request.getOrigin() << " cannot be sent."
                     << std::endl;
}

// --- event subscriptions of the operators -----------------------------------------------------

void KXCPDirectorPrototype::systemMessage(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) {
    if (message == nullptr)
        return;
    std::vector<std::string> names;
    if (!read_subscription_request(*message, names)) {
        KXL::KXLDirectorPrototype::systemMessage(message, accesser);
        return;
    }
    KXL::auto_destroy<KXL::KXLMessage> owned(message);
    if (accesser && is_webclient_name(accesser->getID())) {
        KXCP_ERROR() << "a subscription request from " << accesser->getID()
                     << " is refused: web clients may not subscribe." << std::endl;
        answer(*message, accesser, KXL::KXL_ERR_BAD_REQUEST,
               "subscriptions are not allowed for web clients");
        return;
    }
    if (accesser == m_Accesser || !is_local_operator(accesser)) {
        KXL::KXLDirectorPrototype::systemMessage(owned.release(), accesser);
        return;
    }
    takeSubscription(*message, accesser, names);
}

void KXCPDirectorPrototype::takeSubscription(KXL::KXLMessage& request,
                                             const KXL::KXLAccesserSP& from,
                                             const std::vector<std::string>& names) {
    const std::string who = from->getID();
    if (names.empty()) {
        KXCP_ERROR() << "a subscription request from " << who << " names no event." << std::endl;
        answer(request, from, KXL::KXL_ERR_BAD_REQUEST, "no name to subscribe to");
        return;
    }
    for (const std::string& name : names) {
        const std::string why = unsubscribable(name);
        if (why.empty())
            continue;
        KXCP_ERROR() << "a subscription request from " << who << " is refused: " << why << "."
                     << std::endl;
        answer(request, from, KXL::KXL_ERR_BAD_REQUEST, why);
        return;
    }
    if (!m_Accesser) {
        KXCP_ERROR() << "a subscription request from " << who
                     << " is refused: there is no agent link." << std::endl;
        answer(request, from, KXL::KXL_ERR_UNDELIVERABLE, "there is no agent link");
        return;
    }
    KXL::KXLMessage* command = get_subscribe_message(names);
    if (command == nullptr) {
        answer(request, from, KXL::KXL_ERR_INTERNAL, "the subscribe command cannot be built");
        return;
    }
    // The entries this request makes are taken back when "servconn" cannot
    // be told: the operator hears a refusal and holds nothing.
    std::vector<std::string> entered;
    for (const std::string& name : names) {
        if (isSubscriber(name, from))
            continue;
        addSubscriber(name, from);
        entered.push_back(name);
    }
    if (!m_Accesser->send(command, -1)) {
        KXCP_FAILED("m_Accesser->send");
        for (const std::string& name : entered) removeSubscriber(name, from);
        answer(request, from, KXL::KXL_ERR_UNDELIVERABLE, "servconn");
        return;
    }
    answer(request, from, 0, std::string());
}

bool KXCPDirectorPrototype::isSubscriber(const std::string& name,
                                         const KXL::KXLAccesserSP& accesser) const {
    auto range = m_subscriberMap.equal_range(name);
    return std::any_of(range.first, range.second, [&](const SubscriberMap::value_type& entry) {
        return entry.second == accesser;
    });
}

std::string KXCPDirectorPrototype::unsubscribable(const std::string& name) const {
    if (name.empty())
        return "an empty name cannot be subscribed to";
    // Messages addressed to these names go to their own receivers (or are
    // never routed by name), not to subscribers; "servconn" has left the
    // routing map, but what is addressed to it must still reach it.
    if (name == getID() || name == "system" || name == "servconn" || is_webclient_name(name) ||
        findAccesser(name))
        return name + " cannot be subscribed to";
    return std::string();
}

bool KXCPDirectorPrototype::guess_local_target(KXL::KXLMessage& message) {
    bool hasTargets = false;
    bool foundLocal = false;
    bool webTarget = false;
    for (const std::string& target : message.getTargets()) {
        hasTargets = true;
        if (target.empty() || is_local_name(target)) {
            foundLocal = true;
            if (is_webclient_name(target))
                webTarget = true;
        }
    }
    if (!hasTargets) {
        KXL::KXLIteratorPtr it(message.newIterator());
        if (!it) {
            KXCP_FAILED("_message.newIterator");
            return false;
        }
        return it->seekPresence("/data/system") == 0;
    }
    return foundLocal && !webTarget;
}

void KXCPDirectorPrototype::defaultHandle(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser,
                                          const std::vector<routingError_t>& errors) {
    if (!m_Accesser || accesser == m_Accesser) {
        KXL::KXLDirectorPrototype::defaultHandle(message, accesser, errors);
        return;
    }
    // A reply for a web client that has gone has nowhere to go: the agent
    // must never see it.
    std::size_t forClients = 0;
    for (const routingError_t& error : errors) {
        if (!is_webclient_name(error.target))
            continue;
        ++forClients;
        std::string id;
        message->getID(id);
        KXCP_ERROR() << "message " << id << " from " << message->getOrigin() << " for "
                     << error.target << " is dropped: the web client has disconnected."
                     << std::endl;
    }
    if (!errors.empty() && forClients == errors.size())
        return;
    KXL::KXLMessage* copy = message->copy(false);
    if (copy != nullptr)
        m_Accesser->send(copy, -1);
}

KXL::KXLAccesserSP KXCPDirectorPrototype::remoteMessage(KXL::KXLMessage*, KXL::KXLAccesserSP,
                                                        const std::string&,
                                                        const KXL::KXLConnectionInfo&) {
    return m_Accesser;
}

void KXCPDirectorPrototype::notify(KXL::KXLMessage* message, int code, const std::string& name) {
    if (message != nullptr && code == KXL::KXL_ERR_TIMEOUT)
        KXCP_ERROR() << "processing of a message from " << name << " to " << message->getOrigin()
                     << " has been timed out." << std::endl;
    if (message != nullptr && code == KXL::KXL_ERR_DIED && !name.empty())
        KXCP_ERROR() << name << " has died while processing of a message from "
                     << message->getOrigin() << std::endl;
    KXL::KXLDirectorPrototype::notify(message, code, name);
}

int KXCPDirectorPrototype::getVersion(KXL::KXLMessageIterator*, KXL::KXLMessageIterator* reply) {
    if (reply != nullptr)
        reply->putValue(m_version, "version");
    return 0;
}

// --- agent link --------------------------------------------------------------------------------

int KXCPDirectorPrototype::connect_to_kxagent() {
    KXL::KXLAccesserSP agent = findAccesser("servconn");
    removeAccesser("servconn");
    if (!agent) {
        KXCP_ERROR() << "Cannot find accesser to operator connection" << std::endl;
        return -1;
    }
    m_Accesser = agent;
    m_accesser_pipe = dynamic_cast<KXL::KXLTransportPrototype*>(agent->getFreeTransport().get());
    if (!m_accesser_pipe) {
        KXCP_FAILED("m_Accesser->getFreeTransport");
        return -1;
    }
    KXL::KXLTaskHandlerSP handler(new AgentConfigurationHandler2(this));
    if (m_accesser_pipe->subscribe(KXL::KXLConfiguration::kSubscriptionName, handler) != 0) {
        KXCP_FAILED("m_accesser_pipe->subscribe");
        return -1;
    }
    KXL::KXLMessage* message = get_subscribe_message();
    if (message == nullptr) {
        KXCP_FAILED("get_subscribe_message");
        return -1;
    }
    if (!m_Accesser->send(message, -1)) {
        KXCP_FAILED("m_Accesser->send");
        return -1;
    }
    return 0;
}

KXL::KXLMessage* get_subscribe_message() {
    std::vector<std::string> names;
    for (const std::string& name : local_names())
        if (!is_webclient_name(name) && name != "system")
            names.push_back(name);
    return get_subscribe_message(names);
}

KXL::KXLMessage* get_subscribe_message(const std::vector<std::string>& names) {
    KXL::KXLIteratorPtr p = servconn_command(KXL::elem::subscribe);
    if (!p)
        return nullptr;
    KXL::auto_destroy<KXL::KXLMessage> message(p->getMessage());
    for (const std::string& name : names) {
        if (p->newChild(KXL::elem::name) != 0 || p->putValue(name, 0) != 0 ||
            p->seekParent() != 0) {
            KXCP_FAILURE("_dst->putValue") << std::endl;
            return nullptr;
        }
    }
    p.reset();
    return message.release();
}

void KXCPDirectorPrototype::takeAgentConfiguration(KXL::KXLMessage* notice) {
    if (notice == nullptr)
        return;
    if (is_subscription_end(*notice)) {
        // Not the link going down: the agent configuration stays; the
        // operators that follow the notices subscribe again.
        KXCP_LOG(3, mainLog) << "the subscription of " << notice->getTarget()
                             << " has ended at the agent." << std::endl;
        handleIncoming(notice, m_Accesser);
        return;
    }
    KXL::KXLConfiguration configuration;
    KXL::KXLIteratorPtr it(notice->newIterator());
    if (it && it->seek(KXL::elem::data) == 0) {
        // An unreadable configuration counts as none, like a missing one.
        if (it->getObj(configuration, KXL::KXLConfiguration::eventTag) != 0)
            configuration = KXL::KXLConfiguration();
    }
    it.reset();
    KXCPApplicationPrototype::instance()->setAgentConfiguration(configuration);
    reconfigure();
    handleIncoming(notice, m_Accesser);
}

// --- reconfigure ---------------------------------------------------------------------------------

int KXCPDirectorPrototype::reconfigure() {
    KXL::KXLDirectorPrototype::reconfigure();
    if (!m_Accesser)
        return -1;
    KXL::KXLMessage* cfg = getConfiguration();
    KXL::KXLIteratorPtr it(cfg != nullptr ? cfg->newIterator() : nullptr);
    if (!it) {
        KXCP_FAILED("newIterator");
        return -1;
    }
    if (it->seek("/operators") != 0) {
        KXCP_LOG(7, mainLog) << "there is no operators section in "
                             << "qorhb"
                             << " config file." << std::endl;
        return -1;
    }
    const Marshal marshal(getID());
    KXL::auto_destroy<KXL::KXLMessage> fallback(marshal.readChild(*it, "default_pool"));
    const RoutingMap accessers = m_routingMap;
    for (const auto& entry : accessers) {
        const KXL::KXLAccesserSP& pacc = entry.second;
        if (!pacc)
            continue;
        if (is_webclient_name(entry.first)) {
            // A new web request bound holds for the open links too.
            const KXL::KXLTransportBaseSP transport = pacc->getFreeTransport();
            if (auto* link = dynamic_cast<KXL::KXLEventLoopPipePrototype*>(transport.get()))
                refuseLargeRequests(*link, entry.first);
        }
        KXL::auto_destroy<KXL::KXLMessage> own;
        KXL::KXLMessage* chosen = fallback.get();
        if (it->seekPresence(entry.first) == 0) {
            own.reset(marshal.readChild(*it, entry.first));
            chosen = own.get();
        }
        if (chosen == nullptr)
            continue;
        // The accesser's pool reads its settings from the director's
        // configuration: its section stands in for it while it does.
        KXL::KXLMessage* real = swapConfiguration(chosen);
        const int rc = pacc->reconfigure();
        swapConfiguration(real);
        if (rc != 0)
            KXCP_FAILED("pacc->reconfigure");
    }
    return 0;
}

// --- the configuration command -------------------------------------------------------------------

int KXCPDirectorPrototype::configuration(KXL::KXLMessageIterator* request,
                                         KXL::KXLMessageIterator* reply, KXL::KXLMessage*,
                                         KXL::KXLAccesserSP accesser) {
    // Web clients are turned away before their commands run; this guards
    // any other road a web client's message might take.
    if (accesser && is_webclient_name(accesser->getID())) {
        add_error(reply, KXL::KXL_ERR_BAD_REQUEST, "not allowed for web clients");
        return 0;
    }
    std::string text;
    if (request == nullptr || request->getValueBase64(text, std::string()) != 0) {
        add_error(reply, KXL::KXL_ERR_BAD_REQUEST, "the configuration is not Base64 text");
        return 0;
    }
    KXL::auto_destroy<KXL::KXLMessage> fresh(new KXAXML);
    if (text.empty() || fresh->fromText(text) != 0) {
        add_error(reply, KXL::KXL_ERR_BAD_REQUEST, "the configuration is not XML");
        return 0;
    }
    KXL::KXLMessage* current = getConfiguration();
    KXL::auto_destroy<KXL::KXLMessage> previous(current != nullptr ? current->copy(true) : nullptr);

    KXCPConfiguration parsed;
    if (KXCPConfiguration::parse(*fresh, parsed) != 0) {
        add_error(reply, KXL::KXL_ERR_BAD_REQUEST, "the configuration is not valid");
        return 0;
    }
    setConfiguration(fresh.get());
    if (reconfigure() != 0) {
        add_error(reply, KXL::KXL_ERR_BAD_REQUEST, "the configuration cannot be applied");
        restoreConfiguration(previous.get());
        return 0;
    }
    const std::string path = KXCPApplicationPrototype::instance()->configPath();
    if (overwrite_configuration_file(path, *fresh) != 0) {
        const std::string reason = std::strerror(errno);
        if (reply != nullptr)
            addError(reply, KXL::KXLErrors, KXL::KXL_ERR_CANNOT_WRITE, path, reason);
        restoreConfiguration(previous.get());
        return 0;
    }
    apply_reloaded_configuration(*this, parsed, *fresh, path + " (configuration command)", true);
    if (reply != nullptr)
        addOk(reply);
    return 0;
}

void KXCPDirectorPrototype::restoreConfiguration(KXL::KXLMessage* previous) {
    setConfiguration(previous);
    reconfigure();
}

int overwrite_configuration_file(const std::string& path, const KXL::KXLMessage& message) {
    if (path.empty()) {
        KXCP_ERROR() << "path to configuration file is empty" << std::endl;
        return -1;
    }
    // The new file is made beside the old one, so that the rename below
    // replaces it in one step (a rename cannot cross file systems).
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string tmp;
    const int fd = ZUL::FSUtils::openTmpFile(dir + "kxcp_config.XXXXXX", tmp);
    if (fd < 0)
        return -1;
    TmpFileGuard guard(tmp);
    struct stat old;
    if (::stat(path.c_str(), &old) == 0)
        ::fchmod(fd, old.st_mode & 07777);
    ::close(fd);

    const int indent = xmlIndentTreeOutput;
    xmlIndentTreeOutput = 1;
    const int written = message.toTextFile(tmp);
    xmlIndentTreeOutput = indent;
    if (written != 0 || sync_file(tmp) != 0)
        return -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        KXCP_FAILED("rename");
        return -1;
    }
    guard.release();
    return 0;
}

// --- stylesheet preload --------------------------------------------------------------------------

int KXCPDirectorPrototype::preloadStylesheets() {
    KXL::KXLMessage* cfg = getConfiguration();
    KXL::KXLIteratorPtr it(cfg != nullptr ? cfg->newIterator() : nullptr);
    int level = 0;
    if (!it || it->seek("/cache") != 0 || it->getValue(level, "level") != 0)
        return -1;
    if (level == 0 || it->seekChild("preload") != 0)
        return 0;
    if (!findAccesser("xslt")) {
        // Nobody would compile them: the request must not wander off to
        // the agent.
        KXCP_LOG(3, mainLog) << "stylesheet preload skipped: there is no xslt operator."
                             << std::endl;
        return 0;
    }
    KXL::auto_destroy<KXL::KXLMessage> message(get_preload_message(*it));
    if (!message)
        return -1;
    handleIncoming(message->copy(true), KXL::KXLAccesserSP());
    return 0;
}

KXL::KXLMessage* get_preload_message(const KXL::KXLMessageIterator& preload) {
    KXL::KXLMsgFactorySP factory = KXL::KXLMessage::getFactory();
    KXL::auto_destroy<KXL::KXLMessage> message(factory ? factory->createNew() : nullptr);
    if (!message || message->create() != 0 || message->setID(KXL::generateID()) != 0 ||
        message->setTarget("xslt") != 0 || message->setVersion(KXL::KXL_PROTOCOL_VERSION) != 0 ||
        message->setType(KXL::KXL_TYPE_WANTS_REPLY) != 0 || message->setOrigin("unknown") != 0)
        return nullptr;
    KXL::KXLIteratorPtr data(message->newIterator());
    if (!data || data->newChild(KXL::elem::data) != 0)
        return nullptr;
    do {
        if (preload.getName() != "preload")
            continue;
        std::string path;
        if (preload.getValue(path, std::string()) != 0)
            return nullptr;
        if (data->newChild("xslt") != 0 || data->newChild("compile") != 0 ||
            data->newChild("stylesheet") != 0 || data->putValue(path, "path") != 0)
            return nullptr;
        data->seek("/data");
    } while (preload.seekNext() == 0);
    data.reset();
    return message.release();
}
