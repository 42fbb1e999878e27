// The agent link operator "servconn" (see KXCPKXAServConnection.h): its
// factory, its commands, connecting and losing the link, and the
// forwarding of requests to the agent and of the agent's messages back to
// the director.
//
// Routing across the agent link. The agent knows nothing of the daemon's
// internal routing, so a forwarded request carries it in "cookie", which the
// agent echoes in every message it sends for the request:
//
//   from the director   <packet origin="webclient1" id="5"><src>S..</src>...
//   to the agent        <packet origin="<link name>" id="5">
//                          <cookie><src>S..<target>webclient1</target></src></cookie>...
//   from the agent      <packet target="<link name>" id="5"><cookie>...</cookie>...
//   to the director     <packet target="webclient1" id="5"><dst>S..</dst><cookie>...
//
// IDs on the agent link are unique per pending request: a request whose ID
// is pending already is posted under a new one, and the ID it came with is
// put back into everything the agent sends for it.
#include "agentlink/KXCPKXAServConnection.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "agentlink/KXCPAgentConnection.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agentlink/KXCPPartialRewrite.h"
#include "application/KXCPTimeProfile.h"
#include "KXLAgents/KXLRequestTransport.h"
#include "KXLControl/KXLIteratorWalk.h"
#include "KXLControl/KXLTaskHandler.h"
#include "KXLCore/KXLConfiguration.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLMessage/KXLTypeFlags.h"
#include "agent/MessageDump.h"
#include "KXLCore/vLog.h"

namespace {

const char* const kOperatorName = "servconn";
const int kFactoryParameter = 32;
const char* const kProgramName = "qorhb";

const int kBrokenCode = -1;
const int kTimedOutCode = 307;
const char* const kLinkBroken = "connection to KXAgent was broken";
const char* const kTimedOut = "message processing was timeouted";
const char* const kApplicationError = "application error";
const char* const kSendFailed = "sending message to KXAgent failed";
const char* const kReceiveFailed = "failed to receive message from KXAgent";
const char* const kMalformedAnswer = "malformed answer from KXAgent";
// The longest back-off between two connect attempts, in seconds: a local
// agent's return is noticed within a couple of seconds (an attempt on a
// local socket costs next to nothing); a remote link's attempt costs a
// connection, a handshake or an ssh process, and waits longer.
constexpr int kMaxLocalBackoff = 2;
constexpr int kMaxRemoteBackoff = 10;
// How long a stopping operator waits for its cancelled link set-up.
constexpr std::chrono::seconds kSetupEndLimit{3};

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

int type_of(const KXL::KXLMessage& message) {
    int type = 0;
    return message.getType(type) == 0 ? type : 0;
}

bool wants_reply(const KXL::KXLMessage& message) {
    return (type_of(message) & KXL::KXL_TYPE_WANTS_REPLY) != 0;
}

std::string id_of(const KXL::KXLMessage& message) {
    std::string id;
    if (message.getID(id) != 0)
        id.clear();
    return id;
}

const std::string& to_agent() {
    static const std::string direction = std::string(kProgramName) + " -> agent";
    return direction;
}

const std::string& to_director() {
    static const std::string direction = std::string("agent -> ") + kProgramName;
    return direction;
}

// One level-5 record on the agent channel: the direction, then the message
// with its secrets masked. The text is made only when the record is kept.
void dump_message(const std::string& direction, KXL::KXLMessage* message) {
    if (message == nullptr || !agentLog.accepts(5))
        return;
    KXCP_LOG(5, agentLog) << direction << "\n" << ::dump_message(*message) << std::endl;
}

// The longest back-off for the configured link.
int max_backoff() {
    return KXCPKXAServConnection::localLink() ? kMaxLocalBackoff : kMaxRemoteBackoff;
}

// The time limit of each wait for the agent on the configured link.
int link_time_limit() {
    const boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    return cfg ? cfg->connectionInfo().getTimeout() : KXL::KXLConnectionInfo::kDefaultTimeout;
}

// Ends an agent link that is not (or no longer) the operator's: its
// handlers are let go first, so nobody hears of it but the requests still
// pending on it (abort -4).
void close_link(const KXL::KXLAccesserOnceSP& agent) {
    if (!agent)
        return;
    KXL::KXLTransportBaseSP transport = agent->getFreeTransport();
    agent->KXL::KXLAccesserSinglePrototype::disconnect(transport);
}

// A packet of the operator for the agent, with an empty data part; throws
// std::runtime_error("application error").
KXL::KXLMessage* new_packet(KXL::KXLOperatorPrototype& op, const std::string& id) {
    KXL::KXLMessage* packet = op.genPacket("", 0, id, KXL::KXL_PROTOCOL_VERSION);
    if (packet == nullptr) {
        KXCP_FAILED("genPacket");
        fail(kApplicationError);
    }
    return packet;
}

// An iterator on a new /data/system element of the packet; throws
// std::runtime_error("application error").
KXL::KXLIteratorPtr system_group(KXL::KXLMessage& packet) {
    KXL::KXLIteratorPtr p(packet.newIterator());
    if (!p) {
        KXCP_FAILED("message->newIterator");
        fail(kApplicationError);
    }
    if (p->seek("data") != 0) {
        KXCP_FAILED("p->seek");
        fail(kApplicationError);
    }
    if (p->newChild(KXL::elem::system) != 0) {
        KXCP_FAILED("p->newChild");
        fail(kApplicationError);
    }
    return p;
}

// Copies the request's cookie (its parked routing) into a reply made for
// it, as an answer of the agent would carry it.
void carry_parked_routing(KXL::KXLMessage& request, KXL::KXLMessage& reply) {
    KXL::KXLIteratorPtr from(request.newIterator());
    if (!from || from->seek("/cookie") != 0)
        return;
    KXL::KXLIteratorPtr to(reply.newIterator());
    if (!to || to->copyToChild(from.get()) != 0)
        KXCP_FAILED("it->copyToChild");
}

// --- routing in the message's tree ------------------------------------------------------
//
// The rewrites edit the routing elements next to the data part directly, in
// the partial tree of a lazily parsed message when they can (see
// KXCPPartialRewrite.h), else in the complete tree.

// The routing parked last in the root's first "cookie"; null when none (or
// no root).
xmlNodePtr parked_routing(xmlNodePtr root) {
    xmlNodePtr last = nullptr;
    for (xmlNodePtr child = child_element(root, "cookie"), node = child ? child->children : nullptr;
         node != nullptr; node = node->next)
        if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, to_xml("src")) == 0)
            last = node;
    return last;
}

bool has_child_element(xmlNodePtr node) {
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return true;
    return false;
}

// A new child element of parent, appended; null when it cannot be made.
xmlNodePtr append_element(xmlNodePtr parent, const char* name) {
    xmlNodePtr element = xmlNewDocNode(parent->doc, nullptr, to_xml(name), nullptr);
    if (element != nullptr && xmlAddChild(parent, element) == nullptr) {
        xmlFreeNode(element);
        element = nullptr;
    }
    return element;
}

void delete_node(xmlNodePtr node) {
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// The tree edit of format_request_routing: "src" with "target" = origin
// moves to the end of "cookie", an empty "kxcpauth" goes, and a sender
// given becomes the origin. False when a node could not be made.
bool park_routing(xmlNodePtr root, const std::string& origin, const std::string& sender) {
    xmlNodePtr cookie = child_element(root, "cookie");
    if (cookie == nullptr && (cookie = append_element(root, "cookie")) == nullptr)
        return false;
    xmlNodePtr src = child_element(root, "src");
    if (src == nullptr && (src = append_element(root, "src")) == nullptr)
        return false;
    xmlNodePtr target = child_element(src, "target");
    if (target == nullptr && (target = append_element(src, "target")) == nullptr)
        return false;
    xmlNodeSetContent(target, nullptr);
    xmlNodeAddContent(target, to_xml(origin.c_str()));
    xmlUnlinkNode(src);
    if (xmlAddChild(cookie, src) == nullptr) {
        xmlFreeNode(src);
        return false;
    }
    xmlNodePtr auth = child_element(root, "kxcpauth");
    if (auth != nullptr && !has_child_element(auth))
        delete_node(auth);
    return sender.empty() || xmlSetProp(root, to_xml("origin"), to_xml(sender.c_str()));
}

// The tree edit of restore_reply_routing, given the parked routing:
// target = the parked "target" (which goes), "dst" = copies of the other
// parked children. False when a node could not be made.
bool take_routing_back(xmlNodePtr root, xmlNodePtr src) {
    std::string target;
    if (xmlNodePtr parked = child_element(src, "target")) {
        xmlChar* text = xmlNodeGetContent(parked);
        if (text != nullptr)
            target = reinterpret_cast<const char*>(text);
        xmlFree(text);
        delete_node(parked);
    }
    while (xmlNodePtr old = child_element(root, "dst")) delete_node(old);
    if (!has_child_element(src)) {
        // Nothing but the requester was parked: no routing is left over.
        xmlNodePtr cookie = src->parent;
        delete_node(src);
        if (!has_child_element(cookie))
            delete_node(cookie);
        if (target.find_first_of(" \t\r\n") == std::string::npos)
            xmlSetProp(root, to_xml("target"), to_xml(target.c_str()));
        return true;
    }
    xmlNodePtr dst = append_element(root, "dst");
    if (dst == nullptr)
        return false;
    for (xmlNodePtr node = src->children; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        xmlNodePtr copy = xmlDocCopyNode(node, root->doc, 1);
        if (copy == nullptr || xmlAddChild(dst, copy) == nullptr) {
            xmlFreeNode(copy);
            return false;
        }
    }
    // A target the message cannot carry leaves the old one (as setTarget).
    if (target.find_first_of(" \t\r\n") == std::string::npos)
        xmlSetProp(root, to_xml("target"), to_xml(target.c_str()));
    return true;
}

// Makes a routing edit (true when made) in the message's tree: in the
// partial tree when the message has one that qualifies and its text can be
// rebuilt, in the complete tree otherwise (a partial tree that could not
// take the edit, or whose text could not be rebuilt, is given up for the
// complete tree parsed from the held text, and the edit is made again).
template <class Edit>
bool edit_routing(KXL::KXLMessage& message, Edit edit) {
    xmlNodePtr root = partial_root(message);
    if (root != nullptr && edit(root) && rebuild_partial(message) == 0)
        return true;
    root = complete_root(message);
    return root != nullptr && edit(root);
}

}  // namespace

// --- message rewriting ---------------------------------------------------------------------

void format_request_routing(KXL::KXLMessage& message, const std::string& sender) {
    const std::string origin = message.getOrigin();
    int type = 0;
    if (message.getType(type) == 0)
        message.setType(type & ~(KXL::KXL_TYPE_REQUEST | KXL::KXL_TYPE_HANG_BOUND));
    if (!edit_routing(message,
                      [&](xmlNodePtr root) { return park_routing(root, origin, sender); })) {
        KXCP_FAILED("park_routing");
        fail(kApplicationError);
    }
}

bool restore_reply_routing(KXL::KXLMessage* message) {
    if (message == nullptr || parked_routing(current_root(*message)) == nullptr)
        return false;
    return edit_routing(*message, [](xmlNodePtr root) {
        xmlNodePtr src = parked_routing(root);
        return src != nullptr && take_routing_back(root, src);
    });
}

KXL::KXLMessage* genErrorReply(KXL::KXLMessage& message, const std::string& sender, int code,
                               const std::string& text) {
    KXL::auto_destroy<KXL::KXLMessage> reply(message.genReply(sender));
    if (!reply) {
        KXCP_FAILED("_message.genReply");
        return nullptr;
    }
    KXL::KXLIteratorPtr it(reply->newIterator());
    if (!it) {
        KXCP_FAILED("result->newIterator");
        return nullptr;
    }
    if (it->seek("data") != 0) {
        KXCP_FAILED("it->seek");
        return nullptr;
    }
    if (it->newChild(KXL::elem::error) != 0) {
        KXCP_FAILED("it->newChild");
        return nullptr;
    }
    if (it->putValue(code, KXL::elem::code) != 0 || it->putValue(text, KXL::elem::text) != 0) {
        KXCP_FAILED("it->putValue");
        return nullptr;
    }
    it.reset();
    return reply.release();
}

// --- handlers ------------------------------------------------------------------------------

// The commands of "servconn", subscribed under its ID on the director's
// side of its link.
class KXCPKXAServConnection::CommandHandler : public KXL::KXLTaskHandlerPrototype {
public:
    typedef std::function<void(CommandHandler&, KXL::KXLMessageIterator&, KXL::KXLMessageIterator*)>
        Command;

    explicit CommandHandler(KXCPKXAServConnection* op) : m_op(op) {
        m_commands["ping"] = &CommandHandler::ping;
        m_commands["subscribe"] = &CommandHandler::subscribe;
    }

    void handle(KXL::KXLMessage* message) override;
    void abort(int) override {}

    // Connects if need be; the ok mark when the link is up.
    void ping(KXL::KXLMessageIterator& command, KXL::KXLMessageIterator* reply);
    // Remembers the event names and subscribes the new ones.
    void subscribe(KXL::KXLMessageIterator& command, KXL::KXLMessageIterator* reply);
    int ensureConnected() { return m_op->ensureConnected(); }

    // The operator is going away.
    void detach() noexcept { m_op = nullptr; }

private:
    std::map<std::string, Command> m_commands;
    KXCPKXAServConnection* m_op;
    // Set by a ping that the back-off holds: the reply waits for the next
    // attempt.
    bool m_hold = false;
};

void KXCPKXAServConnection::CommandHandler::handle(KXL::KXLMessage* message) {
    if (message == nullptr)
        return;
    KXL::auto_destroy<KXL::KXLMessage> owned(message);
    if (m_op == nullptr)
        return;
    KXL::KXLIteratorPtr command(message->newIterator());
    if (!command) {
        KXCP_FAILED("message->newIterator");
        return;
    }
    if (command->seek("data") != 0 || KXL::seekFirstChildElement(*command) != 0)
        return;
    if (command->getName() == m_op->getID() && KXL::seekFirstChildElement(*command) != 0)
        return;

    KXL::auto_destroy<KXL::KXLMessage> reply;
    KXL::KXLIteratorPtr preply;
    if (wants_reply(*message)) {
        reply.reset(message->genReply(m_op->getID()));
        if (!reply) {
            KXCP_FAILED("message->genReply");
            return;
        }
        preply.reset(reply->newIterator());
        if (!preply) {
            KXCP_FAILED("reply->newIterator");
            return;
        }
        if (preply->seek(KXL::elem::data) != 0)
            KXCP_FAILED("preply->seek");
    }
    m_hold = false;
    do {
        auto found = m_commands.find(command->getName());
        if (found != m_commands.end())
            found->second(*this, *command, preply.get());
        if (m_op == nullptr)
            return;
    } while (KXL::seekNextElement(*command) == 0);

    if (!reply)
        return;
    preply.reset();
    if (m_hold && m_op->holdPing(reply))
        return;
    KXL::KXLAccesserSP director = m_op->m_Accesser;
    if (director)
        director->send(reply.release(), -1);
}

void KXCPKXAServConnection::CommandHandler::ping(KXL::KXLMessageIterator&,
                                                 KXL::KXLMessageIterator* reply) {
    if (!m_op->isConnected() && m_op->inOutage()) {
        // The link is retried on its own timer: the ping says at once that
        // the agent is down, and the request behind it goes on (its agent
        // calls fail at once, what needs no agent is served). Only where no
        // timer retries does the ping try itself.
        if (!m_op->retryArmed())
            ensureConnected();
        if (!m_op->isConnected())
            return;
    } else if (ensureConnected() != 0) {
        m_hold = m_op->settingUp();  // the first set-up: answered when it ends
        return;
    }
    if (reply != nullptr && KXL::KXLOperatorFunctionalPrototype::addOk(reply) != 0)
        KXCP_FAILED("KXLOperatorFunctionalPrototype::addOk");
}

void KXCPKXAServConnection::CommandHandler::subscribe(KXL::KXLMessageIterator& command,
                                                      KXL::KXLMessageIterator*) {
    if (command.seekPresence(KXL::elem::name) != 0 || command.seekChild(KXL::elem::name) != 0)
        return;
    std::set<std::string> names;
    do {
        std::string name;
        if (command.getValue(name, "") != 0 || name.empty() || name == m_op->getID())
            continue;
        names.insert(name);
    } while (command.seekNext(KXL::elem::name) == 0);
    command.seekParent();
    if (names.empty())
        return;

    std::set<std::string>& remembered = m_op->m_subscriptions;
    if (!m_op->isConnected()) {
        remembered.insert(names.begin(), names.end());
        return;
    }
    // Names the current link holds are not asked for again; a name whose
    // subscription the agent ended or refused is.
    const std::set<std::string>& held = m_op->m_linkSubscriptions;
    std::set<std::string> fresh;
    std::set_difference(names.begin(), names.end(), held.begin(), held.end(),
                        std::inserter(fresh, fresh.end()));
    try {
        m_op->subscribe(fresh);
        remembered.insert(fresh.begin(), fresh.end());
    } catch (const std::runtime_error&) {
        KXCP_FAILED("m_op.subscribe");
    }
}

// Carries the agent's messages for one forwarded request back to the
// director, and ends the request.
class KXCPKXAServConnection::response_handler : public KXL::KXLTaskHandlerPrototype {
public:
    response_handler(std::string id, boost::shared_ptr<KXL::KXLMessage> request,
                     KXCPKXAServConnection* op, bool internal)
        : m_id(std::move(id)), m_request(std::move(request)), m_op(op), m_internal(internal) {}

    // The request waits under the link's time limit (it has none of its
    // own): each message for it starts the wait anew.
    void useLinkDeadline() noexcept { m_linkDeadline = true; }

    ~response_handler() override {
        if (profile_time_enabled())
            KXCPTimeProfilePrototype::instance()->finish(m_checkpoint);
    }

    void handle(KXL::KXLMessage* reply) override;
    void abort(int code) override;
    void writeFinished() override;

private:
    std::string m_id;  // the ID on the agent link
    // A copy of the request as it was forwarded, with the ID it came with.
    boost::shared_ptr<KXL::KXLMessage> m_request;
    KXCPKXAServConnection* m_op;
    KXCPTimeCheckPoint m_checkpoint;
    bool m_internal;
    bool m_linkDeadline = false;
};

void KXCPKXAServConnection::response_handler::handle(KXL::KXLMessage* reply) {
    KXL::auto_destroy<KXL::KXLMessage> owned(reply);
    if (reply == nullptr)
        return;
    m_op->agentHeard();
    const int type = type_of(*reply);
    if (m_internal && KXL::isErrorReply(*reply))
        m_op->subscriptionRefused(*m_request, *reply);
    if (wants_reply(*m_request) && !m_internal) {
        auto entry = m_op->m_requests.find(m_id);
        reply->setID(entry != m_op->m_requests.end() ? entry->second : std::string());
        if (!m_op->answerToDirector(reply)) {
            // Without the echoed routing nobody can be told but the
            // requester, from the request's own copy.
            KXCP_ERROR() << "answer " << m_id << " of the agent lacks the request's routing: "
                         << "the requester gets an error." << std::endl;
            m_op->sendErrorReply(m_request.get(), kBrokenCode, kMalformedAnswer);
            owned.reset();
            m_op->finishRequest(m_id, 0);
            return;
        }
    }
    owned.reset();
    if (KXL::endsAnswer(type))
        m_op->finishRequest(m_id, 0);
    else if (m_linkDeadline)
        m_op->armTimer(m_id, link_time_limit());  // each wait for the agent has its limit
}

void KXCPKXAServConnection::response_handler::abort(int code) {
    int replyCode = 0;
    const char* text = nullptr;
    if (code == KXL::KXL_ABORT_TIMEOUT) {
        replyCode = kTimedOutCode;
        text = kTimedOut;
        KXCP_LOG(2, mainLog) << "request " << m_id << " to " << m_request->getTarget()
                             << " got no answer from the agent in time: " << text << "."
                             << std::endl;
    } else if (code == KXL::KXL_ABORT_BROKEN) {
        replyCode = kBrokenCode;
        text = kLinkBroken;
    } else {
        return;
    }
    if (m_internal)
        KXCP_LOG(1, mainLog) << "request " << m_id << " of " << m_op->getID()
                             << " has failed: " << text << std::endl;
    else
        m_op->sendErrorReply(m_request.get(), replyCode, text);
    m_op->finishRequest(m_id, 0);
}

void KXCPKXAServConnection::response_handler::writeFinished() {
    if (!profile_time_enabled())
        return;
    std::string target = m_request->getTarget();
    if (target.empty())
        target = "system";
    std::string name = "kxa:" + target;
    KXL::KXLIteratorPtr it(m_request->newIterator());
    if (it && it->seek("data") == 0 && it->seek(target) == 0 &&
        KXL::seekFirstChildElement(*it) == 0)
        name += "/" + it->getName();
    std::string id;
    if (m_request->getID(id) == 0)
        name += ":" + id;
    m_checkpoint = KXCPTimeProfilePrototype::instance()->start(name);
}

// The time limit of one forwarded request.
class KXCPKXAServConnection::timeout_handler : public KXL::KXLTimeoutHandlerPrototype {
public:
    timeout_handler(KXCPKXAServConnection* op, std::string id) : m_id(std::move(id)), m_op(op) {}

    void timeoutEvent(long, unsigned int) override {
        m_op->finishRequest(m_id, KXL::KXL_ABORT_TIMEOUT);
    }

private:
    std::string m_id;
    KXCPKXAServConnection* m_op;
};

// The next attempt to connect.
class KXCPKXAServConnection::reconnect_handler : public KXL::KXLTimeoutHandlerPrototype {
public:
    explicit reconnect_handler(KXCPKXAServConnection* op) : m_op(op) {}

    void timeoutEvent(long, unsigned int) override {
        KXCPKXAServConnectionSP op(m_op);
        op->m_reconnectTimer.reset();
        op->reconnect();
    }

private:
    KXCPKXAServConnection* m_op;
};

// --- the operator --------------------------------------------------------------------------

KXCPKXAServConnection::Connector& KXCPKXAServConnection::connector() {
    static Connector connect = [](const KXL::KXLOperatorSP& op) {
        return KXCPApplicationPrototype::instance()->connect_agent(op);
    };
    return connect;
}

KXCPKXAServConnection::StaleTaskStarter& KXCPKXAServConnection::staleTaskStarter() {
    static StaleTaskStarter start;
    return start;
}

KXCPKXAServConnection::KXCPKXAServConnection()
    : m_staleTasksPending(true), m_failures(std::make_shared<vLogRepeats>()) {}

KXCPKXAServConnection::~KXCPKXAServConnection() {
    KXL::KXLAccesserOnceSP agent = m_agent;
    disconnect(agent);
    close_link(agent);
    abandonSetup();
    disarmReconnect();
    disarmHeartbeat();
    m_heldPings.clear();
    m_failures->flush();
    for (auto& entry : m_timers)
        if (m_eventLoop)
            m_eventLoop->removeHandler(entry.second);
    m_timers.clear();
    if (m_commandHandler)
        m_commandHandler->detach();
    if (m_commandPipe)
        m_commandPipe->unsubscribe(getID());
}

void KXCPKXAServConnection::init() {
    KXL::KXLTransportBaseSP free = m_Accesser ? m_Accesser->getFreeTransport() : nullptr;
    if (!free) {
        KXCP_FAILED("m_Accesser->getFreeTransport");
        return;
    }
    KXL::KXLTransportSP pipe(dynamic_cast<KXL::KXLTransportPrototype*>(free.get()));
    if (!pipe) {
        KXCP_ERROR() << "the director's side of " << getID() << " has no transport." << std::endl;
        return;
    }
    if (m_commandHandler)
        m_commandHandler->detach();
    m_commandHandler = new CommandHandler(this);
    if (pipe->subscribe(getID(), m_commandHandler) != 0) {
        KXCP_FAILED("pipe->subscribe");
        return;
    }
    m_commandPipe = pipe;
}

void KXCPKXAServConnection::handleIncoming(KXL::KXLMessage* message, KXL::KXLAccesserSP accesser) {
    assert(message != nullptr);
    if (message == nullptr)
        return;
    KXL::auto_destroy<KXL::KXLMessage> owned(message);
    if (accesser != m_Accesser) {
        if (accesser == m_agent || accesser == m_connecting)
            fromAgent(message);
        else
            KXCP_LOG(3, mainLog) << "a message from an agent link no longer in use is dropped."
                                 << std::endl;
        return;
    }
    try {
        if (!m_agentPipe) {
            dump_message(to_agent(), message);
            sendErrorReply(message, kBrokenCode, kLinkBroken);
            return;
        }
        forwardToAgent(message);
    } catch (const std::runtime_error& e) {
        if (wants_reply(*message))
            sendErrorReply(message, kBrokenCode, e.what());
    }
}

void KXCPKXAServConnection::fromAgent(KXL::KXLMessage* message) {
    agentHeard();
    const std::string id = id_of(*message);
    if (id.empty() && KXL::isErrorReply(*message)) {
        // The agent ended the subscriptions of the names it is addressed
        // to: a new "subscribe" for them asks the agent again.
        for (const std::string& name : message->getTargets()) m_linkSubscriptions.erase(name);
    }
    // An answer to one of the daemon's requests that is no longer pending
    // (its time limit passed, or it was not awaited) has nobody to go to.
    if (!id.empty()) {
        const bool parked = parked_routing(current_root(*message)) != nullptr;
        const KXL::KXLAccesserOnceSP& link = m_agent ? m_agent : m_connecting;
        const std::string target = message->getTarget();
        if (parked || target == getID() || (link && target == link->getID())) {
            KXCP_LOG(3, mainLog) << "answer " << id << " of the agent has no pending request: "
                                 << "dropped." << std::endl;
            return;
        }
    }
    sendToDirector(message);
}

void KXCPKXAServConnection::disconnect(KXL::KXLAccesserSP accesser) {
    KXL::KXLOperatorPrototype::disconnect(accesser);
    if (accesser == m_Accesser) {
        // The director's side is gone: the operator is being stopped, and
        // nobody is left to take what the agent sends.
        closeAgentLink();
        abandonSetup();
        disarmReconnect();
        disarmHeartbeat();
        m_heldPings.clear();
        m_failures->flush();
        return;
    }
    if (!accesser || accesser != m_agent)
        return;  // a link that was never (or is no longer) the operator's
    KXCP_LOG(1, mainLog) << "connection to kxagent is lost - reconnecting." << std::endl;
    m_agentPipe.reset();
    m_agent.reset();
    m_linkSubscriptions.clear();
    disarmHeartbeat();
    m_outage = true;
    armReconnect(0);  // the first attempt at once: the back-off follows a failed one
    try {
        notifyConnectionState(KXL::KXLAccesserOnceSP(), KXL::auto_destroy<KXL::KXLMessage>());
    } catch (const std::runtime_error&) {
        // Recorded where it failed; the director keeps the old notice.
    }
}

void KXCPKXAServConnection::closeAgentLink() {
    KXL::KXLAccesserOnceSP agent;
    agent.swap(m_agent);
    m_agentPipe.reset();
    m_linkSubscriptions.clear();
    disarmHeartbeat();
    close_link(agent);
}

int KXCPKXAServConnection::ensureConnected() {
    if (m_agent)
        return 0;
    if (backingOff() || m_connecting || m_setup)
        return 1;
    const vLogRepeats::Route route(*m_failures);
    if (m_eventLoop && dialer()) {
        startSetup();
        return 1;
    }
    KXL::KXLAccesserSP director;
    director.swap(m_Accesser);
    const Connector& connect = connector();
    const int rc = connect ? connect(KXL::KXLOperatorSP(this)) : -1;
    KXL::KXLAccesserOnceSP agent(dynamic_cast<KXL::KXLAccesserOncePrototype*>(m_Accesser.get()));
    m_Accesser = director;
    return linkMade(agent, rc, KXL::auto_destroy<KXL::KXLMessage>());
}

int KXCPKXAServConnection::linkMade(const KXL::KXLAccesserOnceSP& agent, int rc,
                                    KXL::auto_destroy<KXL::KXLMessage>&& answer) {
    KXL::auto_destroy<KXL::KXLMessage> configuration(answer.release());
    if (rc != 0 || !agent) {
        close_link(agent);
        attemptFailed();
        return 1;
    }
    m_connecting = agent;
    try {
        agentConnected(agent, std::move(configuration));
    } catch (const std::runtime_error&) {
        m_connecting.reset();
        if (m_agent != agent)
            close_link(agent);  // the link was never used: the agent sees it end
        attemptFailed();
        return 1;
    }
    m_connecting.reset();
    attemptSucceeded();
    return 0;
}

// --- setting up a link off the loop ------------------------------------------------------------

// What the set-up thread and the operator share. The thread fills in the
// outcome and, under the mutex, posts setupDone to the loop unless the
// operator has forgotten the job (owner and loop null): the operator forgets
// it under the same mutex before its loop can go, so a post never reaches a
// loop that is gone, and the thread holds no reference to the operator or
// its loop. Whoever drops the job last ends a link never attached.
//
// An operator that stops (SIGTERM) forgets the job, cancels the thread's
// waits (KXLCancelScope) and waits a bounded time for it to finish, so that
// the link, and an ssh process of its own session, are ended before the
// process ends.
struct KXCPKXAServConnection::link_setup {
    std::mutex mutex;
    std::condition_variable ended;
    bool finished = false;
    std::atomic<bool> cancel{false};
    KXCPKXAServConnection* owner = nullptr;
    KXL::KXLEventLoopPrototype* loop = nullptr;
    // The thread's input; its records go through the operator's summariser.
    std::shared_ptr<vLogRepeats> failures;
    boost::shared_ptr<KXCPConfiguration> configuration;
    Dialer dial;
    KXL::auto_destroy<KXL::KXLMessage> query;
    int timeLimit = 0;
    // The outcome: 0 with the link and the answer to the query.
    int rc = -1;
    agent_link_setup link;
    KXL::auto_destroy<KXL::KXLMessage> answer;
};

void KXCPKXAServConnection::runSetup(const std::shared_ptr<link_setup>& job) {
    const KXL::KXLCancelScope scope(job->cancel);
    const vLogRepeats::Route route(*job->failures);
    int rc = job->dial(*job->configuration, job->link);
    if (rc == 0) {
        rc = agent_request_sync(KXL::KXLTransportSP(job->link.pipe), std::move(job->query),
                                job->timeLimit, job->answer);
        if (rc != 0)
            KXCP_FAILED("_agent->receive");
    }
    std::lock_guard<std::mutex> lock(job->mutex);
    job->rc = rc;
    job->finished = true;
    job->ended.notify_all();
    if (job->owner == nullptr)
        return;  // forgotten: the link ends with the job
    job->loop->post([job] {
        if (job->owner != nullptr)
            job->owner->setupDone(*job);
    });
}

bool KXCPKXAServConnection::localLink() {
    const boost::shared_ptr<KXCPConfiguration> cfg =
        KXCPApplicationPrototype::instance()->configuration();
    return !cfg || cfg->connectionInfo().getPipeType() == KXL::kNamedPipeClassName;
}

KXCPKXAServConnection::Dialer& KXCPKXAServConnection::dialer() {
    static Dialer dial = dial_agent_link;
    return dial;
}

void KXCPKXAServConnection::startSetup() {
    auto job = std::make_shared<link_setup>();
    job->owner = this;
    job->loop = m_eventLoop.get();
    job->failures = m_failures;
    job->configuration = KXCPApplicationPrototype::instance()->configuration();
    job->dial = dialer();
    job->timeLimit = link_time_limit();
    if (!job->configuration) {
        KXCP_ERROR() << "there is no configuration." << std::endl;
        attemptFailed();
        return;
    }
    try {
        job->query.reset(configurationQuery().release());
        m_setup = job;
        std::thread(runSetup, job).detach();
    } catch (const std::system_error& e) {
        KXCP_ERROR() << "the link set-up thread cannot start: " << e.what() << std::endl;
        m_setup.reset();
        attemptFailed();
        return;
    } catch (const std::runtime_error&) {
        m_setup.reset();
        attemptFailed();  // recorded where it failed
        return;
    }
    KXCP_LOG(5, mainLog) << "setting up the link to kxagent." << std::endl;
}

void KXCPKXAServConnection::setupDone(link_setup& job) {
    if (m_setup.get() != &job)
        return;
    const std::shared_ptr<link_setup> done = std::move(m_setup);
    const vLogRepeats::Route route(*m_failures);
    int rc = done->rc;
    KXL::KXLAccesserOnceSP agent;
    if (rc == 0) {
        KXL::KXLAccesserSP director;
        director.swap(m_Accesser);
        rc = attach_agent_link(done->link, KXL::KXLOperatorSP(this));
        agent.reset(dynamic_cast<KXL::KXLAccesserOncePrototype*>(m_Accesser.get()));
        m_Accesser = director;
    }
    linkMade(agent, rc, std::move(done->answer));
    answerHeldPings();
}

void KXCPKXAServConnection::abandonSetup() {
    const std::shared_ptr<link_setup> job = std::move(m_setup);
    if (!job)
        return;
    std::unique_lock<std::mutex> lock(job->mutex);
    job->owner = nullptr;
    job->loop = nullptr;
    job->cancel = true;
    if (!job->ended.wait_for(lock, kSetupEndLimit, [&] { return job->finished; }))
        KXCP_LOG(1, mainLog) << "the link set-up has not ended in time; it ends on its own."
                             << std::endl;
}

bool KXCPKXAServConnection::backingOff() const {
    return m_backoff > 0 && std::chrono::steady_clock::now() < m_retryAt;
}

void KXCPKXAServConnection::attemptFailed() {
    ++m_failedAttempts;
    m_outage = true;
    const int ceiling = max_backoff();
    m_backoff = m_backoff == 0 ? 1 : std::min(2 * m_backoff, ceiling);
    m_retryAt = std::chrono::steady_clock::now() + std::chrono::seconds(m_backoff);
    {
        // One text for every attempt, so that the summariser counts it.
        const vLogRepeats::Route route(*m_failures);
        KXCP_LOG(3, mainLog) << "connecting to kxagent has failed; the next attempts follow "
                             << "after 1 s, doubling up to " << ceiling << " s." << std::endl;
    }
    m_failures->attemptEnded();
    armReconnect(m_backoff);
}

void KXCPKXAServConnection::attemptSucceeded() {
    m_failures->flush();  // the summaries go before the record of the link's return
    if (m_failedAttempts > 0)
        KXCP_LOG(1, mainLog) << "connection to kxagent is up after " << m_failedAttempts
                             << " failed attempt(s)." << std::endl;
    m_failedAttempts = 0;
    m_backoff = 0;
    m_outage = false;
    disarmReconnect();
}

void KXCPKXAServConnection::reconnect() {
    if (!m_Accesser)
        return;  // stopped
    m_retryAt = std::chrono::steady_clock::time_point();
    if (ensureConnected() != 0 && m_setup)
        return;  // the held pings wait for the set-up
    answerHeldPings();
}

bool KXCPKXAServConnection::holdPing(KXL::auto_destroy<KXL::KXLMessage>& reply) {
    if (m_heldPings.size() >= kMaxHeldPings)
        return false;
    m_heldPings.push_back(std::move(reply));
    return true;
}

void KXCPKXAServConnection::answerHeldPings() {
    std::vector<HeldReply> held;
    held.swap(m_heldPings);
    for (HeldReply& reply : held) {
        if (isConnected()) {
            KXL::KXLIteratorPtr it(reply->newIterator());
            if (!it || it->seek(KXL::elem::data) != 0 ||
                KXL::KXLOperatorFunctionalPrototype::addOk(it.get()) != 0)
                KXCP_FAILED("KXLOperatorFunctionalPrototype::addOk");
        }
        if (m_Accesser)
            m_Accesser->send(reply.release(), -1);
    }
}

void KXCPKXAServConnection::armReconnect(int seconds) {
    if (!m_eventLoop || !m_Accesser)
        return;
    disarmReconnect();
    KXL::KXLTimeoutHandlerSP timer(new reconnect_handler(this));
    timer->set(seconds, 0);
    timer->setOneShot(true);
    if (m_eventLoop->addHandler(timer) == 0)
        m_reconnectTimer = timer;
}

void KXCPKXAServConnection::disarmReconnect() {
    KXL::KXLTimeoutHandlerSP timer;
    timer.swap(m_reconnectTimer);
    if (timer && m_eventLoop)
        m_eventLoop->removeHandler(timer);
}

void KXCPKXAServConnection::agentConnected(const KXL::KXLAccesserOnceSP& agent,
                                           KXL::auto_destroy<KXL::KXLMessage>&& answer) {
    notifyConnectionState(agent, std::move(answer));
    if (m_staleTasksPending)
        finishStaleTasks(agent);
    KXL::KXLTransportSP pipe(dynamic_cast<KXL::KXLTransportPrototype*>(
        agent ? agent->getFreeTransport().get() : nullptr));
    if (!pipe) {
        KXCP_FAILED("agent->getFreeTransport");
        fail(kApplicationError);
    }
    m_agentPipe = pipe;
    m_agent = agent;
    m_linkSubscriptions.clear();
    agentHeard();
    armHeartbeat();
    try {
        subscribe(m_subscriptions);
    } catch (const std::runtime_error&) {
        // Recorded where it failed; the names stay remembered.
    }
}

KXL::auto_destroy<KXL::KXLMessage> KXCPKXAServConnection::configurationQuery() {
    // The query's ID is unique: its answer is matched by it.
    KXL::auto_destroy<KXL::KXLMessage> packet(new_packet(*this, KXL::generateID()));
    KXL::KXLIteratorPtr p = system_group(*packet);
    if (p->newChild(KXL::elem::configuration) != 0) {
        KXCP_FAILED("p->newChild");
        fail(kApplicationError);
    }
    p.reset();
    dump_message(to_agent(), packet.get());
    return KXL::auto_destroy<KXL::KXLMessage>(packet.release());
}

void KXCPKXAServConnection::notifyConnectionState(const KXL::KXLAccesserOnceSP& agent,
                                                  KXL::auto_destroy<KXL::KXLMessage>&& answer) {
    KXL::auto_destroy<KXL::KXLMessage> notice(answer.release());
    if (agent && !notice) {
        const int rc = agent_request_sync(*agent, configurationQuery(), link_time_limit(), notice);
        if (rc == 1) {
            KXCP_FAILED("_agent->send");
            fail(kSendFailed);
        }
        if (rc != 0 || !notice) {
            KXCP_FAILED("_agent->receive");
            fail(kReceiveFailed);
        }
    }
    if (notice)
        dump_message(to_director(), notice.get());
    else
        notice.reset(new_packet(*this, KXL::generateID()));
    if (notice->addTarget(KXL::KXLConfiguration::subscriptionName) != 0)
        KXCP_FAILED("message->addTarget");
    if (!m_Accesser)
        return;
    if (!m_Accesser->send(notice.release(), -1)) {
        KXCP_FAILED("m_Accesser->send");
        fail(kApplicationError);
    }
}

void KXCPKXAServConnection::subscribe(const std::set<std::string>& names) {
    if (names.empty())
        return;
    KXL::auto_destroy<KXL::KXLMessage> packet(new_packet(*this, "0"));
    KXL::KXLIteratorPtr p = system_group(*packet);
    if (p->putObject(names, KXL::KXLWriterList(KXL::KXLStringWriter(), KXL::elem::name),
                     KXL::elem::subscribe) != 0) {
        KXCP_FAILED("p->putObject");
        fail(kApplicationError);
    }
    p.reset();
    dump_message(to_agent(), packet.get());
    postRequest(*packet, true);
    m_linkSubscriptions.insert(names.begin(), names.end());
}

void KXCPKXAServConnection::subscriptionRefused(KXL::KXLMessage& request, KXL::KXLMessage& answer) {
    KXL::KXLIteratorPtr it(request.newIterator());
    if (!it || it->seek("data") != 0 || it->seek(KXL::elem::system) != 0 ||
        it->seek(KXL::elem::subscribe) != 0 || it->seekChild(KXL::elem::name) != 0)
        return;
    do {
        std::string name;
        if (it->getValue(name, "") != 0 || name.empty())
            continue;
        KXCP_ERROR() << "the agent refused the subscription of " << name << "." << std::endl;
        m_linkSubscriptions.erase(name);
        KXL::auto_destroy<KXL::KXLMessage> notice(answer.copy(true));
        if (!notice || notice->setID("") != 0 || notice->setTarget(name) != 0) {
            KXCP_FAILED("message->copy");
            continue;
        }
        sendToDirector(notice.get());
    } while (it->seekNext(KXL::elem::name) == 0);
}

void KXCPKXAServConnection::finishStaleTasks(const KXL::KXLAccesserOnceSP& agent) {
    const StaleTaskStarter& start = staleTaskStarter();
    if (!start) {
        KXCP_LOG(5, mainLog) << "no stale-task finisher is installed." << std::endl;
        return;
    }
    if (start(*this, agent) != 0)
        fail(kApplicationError);  // the finisher has recorded why
}

// --- forwarding ----------------------------------------------------------------------------

void KXCPKXAServConnection::forwardToAgent(KXL::KXLMessage* message) {
    // The director may have handed over a message that shares its tree
    // with one it still holds: the rewrite must not reach that one.
    if (message->multiReference() && message->hardcopy() != 0) {
        KXCP_FAILED("message->hardcopy");
        fail(kApplicationError);
    }
    // The link's name becomes the origin in the same rewrite (one header
    // text written, not two); an origin that is a subscribed name stays.
    const std::string origin = message->getOrigin();
    const bool hangBound = (type_of(*message) & KXL::KXL_TYPE_HANG_BOUND) != 0;
    format_request_routing(*message,
                           m_subscriptions.count(origin) != 0 ? origin : m_agent->getID());
    dump_message(to_agent(), message);
    if (hangBound && wants_reply(*message) && agentSilent()) {
        // It would only wait for the agent's silence to be found again.
        KXCP_LOG(3, mainLog) << "request " << id_of(*message) << " to " << message->getTarget()
                             << " cannot wait for a silent kxagent: " << kTimedOut << "."
                             << std::endl;
        sendErrorReply(message, kTimedOutCode, kTimedOut);
        return;
    }
    postRequest(*message, false, hangBound);
}

void KXCPKXAServConnection::tryHandleRequestInternal(KXL::KXLMessage& request) {
    postRequest(request, false);
}

void KXCPKXAServConnection::postRequest(KXL::KXLMessage& request, bool internal, bool hangBound) {
    assert(m_agentPipe && m_agent);
    const std::string origin = request.getOrigin();
    if (origin != m_agent->getID() && m_subscriptions.count(origin) == 0 &&
        request.setOrigin(m_agent->getID()) != 0) {
        KXCP_FAILED("_message.setOrigin");
        fail(kApplicationError);
    }
    const std::string id = id_of(request);
    // The handler's copy shares the request's content (nothing changes it
    // after posting); only a new ID gives the posted request its own.
    boost::shared_ptr<KXL::KXLMessage> kept(request.copy(false), &KXL::ifDestroy<KXL::KXLMessage>);
    if (!kept) {
        KXCP_FAILED("_message.copy");
        fail(kApplicationError);
    }
    std::string postedID = id;
    if (id.empty() || m_requests.count(id) != 0 || m_agentPipe->isPending(id)) {
        postedID = KXL::generateID();
        if (request.hardcopy() != 0 || request.setID(postedID) != 0) {
            KXCP_FAILED("_message.setID");
            fail(kApplicationError);
        }
    }
    boost::intrusive_ptr<response_handler> handler(
        new response_handler(postedID, kept, this, internal));
    KXL::KXLMessage* posted = request.copy(false);
    if (posted == nullptr) {
        KXCP_FAILED("_message.copy");
        fail(kApplicationError);
    }
    const bool firstWaiting = m_requests.empty();
    if (firstWaiting)
        m_waitingSince = std::chrono::steady_clock::now();
    m_requests.emplace(postedID, id);
    if (hangBound && wants_reply(request))
        m_hangBound.insert(postedID);
    if (firstWaiting)
        heartbeatWaitStarted();
    if (wants_reply(request)) {
        // Every request that awaits an answer has a deadline: its own time
        // limit, else the link's.
        int timeout = -1;
        if (request.getTimeout(timeout) != 0 || timeout <= 0) {
            timeout = link_time_limit();
            handler->useLinkDeadline();
        }
        armTimer(postedID, timeout);
    }
    std::string used = postedID;
    KXL::KXLTransportSP pipe = m_agentPipe;
    if (pipe->post(posted, KXL::KXLTaskHandlerSP(handler), &used) != 0) {
        withdrawTimer(postedID);
        KXCP_FAILED("m_agentPipe->post");
        // A failed write may have ended the link, which answered the
        // request already: it is answered once.
        m_hangBound.erase(postedID);
        if (m_requests.erase(postedID) == 0)
            return;
        fail(kSendFailed);
    }
}

void KXCPKXAServConnection::armTimer(const std::string& id, int seconds) {
    if (!m_eventLoop)
        return;
    withdrawTimer(id);
    KXL::KXLTimeoutHandlerSP timer(new timeout_handler(this, id));
    timer->set(seconds, 0);
    timer->setOneShot(true);
    if (m_eventLoop->addHandler(timer) == 0)
        m_timers[id] = timer;
}

void KXCPKXAServConnection::withdrawTimer(const std::string& id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    KXL::KXLTimeoutHandlerSP timer = it->second;
    m_timers.erase(it);
    if (m_eventLoop)
        m_eventLoop->removeHandler(timer);
}

void KXCPKXAServConnection::finishRequest(const std::string& id, int code) {
    // The handler that passed id may be released on the way.
    const std::string key = id;
    withdrawTimer(key);
    if (m_agentPipe) {
        KXL::KXLTransportSP pipe = m_agentPipe;
        pipe->forgetMsg(key, code);
    }
    m_requests.erase(key);
    m_hangBound.erase(key);
}

void KXCPKXAServConnection::sendToDirector(KXL::KXLMessage* message) {
    if (message == nullptr)
        return;
    restore_reply_routing(message);
    passToDirector(*message);
}

bool KXCPKXAServConnection::answerToDirector(KXL::KXLMessage* answer) {
    if (answer == nullptr || !restore_reply_routing(answer))
        return false;
    passToDirector(*answer);
    return true;
}

void KXCPKXAServConnection::passToDirector(KXL::KXLMessage& message) {
    dump_message(to_director(), &message);
    if (!m_Accesser)
        return;
    KXL::KXLMessage* copy = message.copy(false);
    if (copy != nullptr)
        m_Accesser->send(copy, -1);
}

void KXCPKXAServConnection::sendErrorReply(KXL::KXLMessage* message, int code,
                                           const std::string& text) {
    if (message == nullptr)
        return;
    KXL::auto_destroy<KXL::KXLMessage> reply(genErrorReply(*message, getID(), code, text));
    if (!reply)
        return;
    carry_parked_routing(*message, *reply);
    sendToDirector(reply.get());
}

// --- factory -------------------------------------------------------------------------------

KXCPKXAServConnectionFactory::KXCPKXAServConnectionFactory()
    : KXL::KXLOpFactory(kOperatorName, kFactoryParameter) {}

KXL::KXLOperatorSP KXCPKXAServConnectionFactory::createOperator() {
    KXCPKXAServConnectionSP op(new KXCPKXAServConnection);
    op->setID(getID());
    return op;
}

KXL::KXLAccesserSP KXCPKXAServConnectionFactory::createAccesser(KXL::KXLOperatorSP op) {
    return KXL::KXLAccesserSP(
        new KXL::KXLAccesserOncePrototype(op, KXL::KXLOpFactorySP(this), false));
}

namespace {

// The one factory, registered under "servconn" for the life of the process.
const KXL::KXLOpFactorySP servconn_factory(new KXCPKXAServConnectionFactory);

}  // namespace
