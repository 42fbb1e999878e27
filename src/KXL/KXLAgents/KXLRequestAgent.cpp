// KXLRequestAgent: builds one request and sends it (see KXLRequestAgent.h).
#include "KXLAgents/KXLRequestAgent.h"

#include "KXLAgents/KXLLastError.h"
#include "KXLAgents/KXLRequestTransport.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"

namespace KXL {

namespace {

// Builds a request message command by command and hands it to the transport. Beginning a command
// finds or makes the data part and adds the command element; ending it queues its reader and,
// outside a transaction, sends the request. Message, readers, request target and the two flags are
// one shared state, so they have to be reset together. Failures while building pass through
// refuse, which records the text and returns null for the caller to pass on.
KXLMessageIterator* refuse(const std::string& text) {
    setLastErrorData(KXL_REQUEST_NOT_SENT, text);
    return nullptr;
}

// A target names one operator: a plain name, usable as an element name.
bool isPlainName(const std::string& name) {
    // "servconn" passes; "a/b", a name with a blank and an empty one do not.
    return !name.empty() && name.find_first_of("/ \t\r\n") == std::string::npos;
}

}  // namespace

KXLRequestAgent::KXLRequestAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
    : m_eid(eid), m_access(access), m_commandOpen(false), m_inTransaction(false) {}

KXLRequestAgent::~KXLRequestAgent() = default;

KXLRequestContextSP KXLRequestAgent::createContext() {
    return KXLRequestContextSP(new KXLRequestAgentContext);
}

std::string KXLRequestAgent::getRequestID() {
    // The cast gives null when the current context is not of the kind createContext makes; the ID
    // then reads as empty.
    auto* context = dynamic_cast<KXLRequestAgentContext*>(getContext().get());
    return context != nullptr ? context->requestID : std::string();
}

void KXLRequestAgent::dropRequest() {
    m_message.reset();
    m_readers.clear();
    m_commandOpen = false;
    m_requestTarget.clear();
}

// Inside a transaction this discards the commands already added as well, not just the one being
// written.
void KXLRequestAgent::abandonRequest() {
    dropRequest();
    m_inTransaction = false;
}

KXLMessageIterator* KXLRequestAgent::beginCommand(const char* name, int flags, const char* target) {
    if (name == nullptr || *name == '\0') {
        return refuse("command without a name");
    }
    return begin(name, flags, target);
}

KXLMessageIterator* KXLRequestAgent::beginCommand(int id, int flags, const char* target) {
    std::string name = id > 0 ? KXLDefaultMap::findElemID(id) : std::string();
    // Both results count as unknown, so the invalid tag never becomes a command element.
    if (name.empty() || name == KXL_INVALID_TAG) {
        return refuse("unknown command element " + std::to_string(id));
    }
    return begin(name, flags, target);
}

KXLMessageIterator* KXLRequestAgent::begin(const std::string& name, int flags, const char* target) {
    // Outside a transaction each begin starts afresh and drops a command that was begun but not
    // ended. Inside one the message must stay, since the commands gather in it.
    if (!m_inTransaction) {
        dropRequest();
    }
    KXLMessageIterator* at = beginCommandInternal(flags, target);
    if (at == nullptr) {
        return nullptr;
    }
    at = addCommand(at, name, flags, target);
    if (at != nullptr) {
        m_commandOpen = true;
    }
    return at;
}

KXLMessageIterator* KXLRequestAgent::beginCommandInternal(int flags, const char* target) {
    // A target given with the command wins over the agent's own. If both are empty,
    // m_requestTarget keeps what an earlier command of the same transaction set.
    std::string requestTarget = target != nullptr && *target != '\0' ? target : m_target;
    if (!requestTarget.empty()) {
        if (!isPlainName(requestTarget)) {
            return refuse("invalid target '" + requestTarget + "'");
        }
        m_requestTarget = requestTarget;
    }
    if ((flags & KXL_COMMAND_IN_GROUP) != 0 && m_requestTarget.empty()) {
        return refuse("command group without a target");
    }

    if (!m_message) {
        KXLMsgFactorySP factory = KXLMessage::getFactory();
        m_message.reset(factory ? factory->createNew() : nullptr);
        if (!m_message || m_message->create("packet") != 0) {
            m_message.reset();
            return refuse(requestFailureText(KXL_REQUEST_NOT_SENT, m_requestTarget));
        }
    }
    KXLIteratorPtr it(m_message->newIterator());
    if (!it) {
        return refuse(requestFailureText(KXL_REQUEST_NOT_SENT, m_requestTarget));
    }
    // Seeking before creating lets later commands of a transaction share the data part. The group
    // below follows the same pattern: two group commands c1 and c2 for target x become data/x/c1
    // and data/x/c2.
    if (it->seek(elem::data) != 0 && it->newChild(elem::data) != 0) {
        return refuse(requestFailureText(KXL_REQUEST_NOT_SENT, m_requestTarget));
    }
    if ((flags & KXL_COMMAND_IN_GROUP) != 0 && it->seekChild(m_requestTarget) != 0 &&
        it->newChild(m_requestTarget) != 0) {
        return refuse(requestFailureText(KXL_REQUEST_NOT_SENT, m_requestTarget));
    }
    return it.release();
}

KXLMessageIterator* KXLRequestAgent::addCommand(KXLMessageIterator* at, const std::string& name,
                                                int flags, const char* target) {
    (void)flags;
    (void)target;
    // Owned from here on, so a failure deletes the iterator; only success releases it to the
    // caller.
    KXLIteratorPtr it(at);
    if (!it || it->newChild(name) != 0) {
        return refuse("cannot add command " + name);
    }
    return it.release();
}

int KXLRequestAgent::endCommand() {
    return end(nullptr);
}

int KXLRequestAgent::endCommandWithAnswer(KXLMsgReader* reader) {
    // Wrapped before any check, so the reader is deleted even when end refuses the call.
    return end(std::unique_ptr<KXLMsgReader>(reader));
}

int KXLRequestAgent::end(std::unique_ptr<KXLMsgReader> reader) {
    if (!m_commandOpen) {
        setLastErrorData(KXL_REQUEST_NOT_SENT, "no command to end");
        return KXL_REQUEST_NOT_SENT;
    }
    m_commandOpen = false;
    if (reader) {
        m_readers.push_back(std::move(reader));
    }
    // Here 0 only means that the command was added; the outcome of the request comes from
    // endTransaction.
    if (m_inTransaction) {
        return 0;
    }
    return send(getContext()->handler);
}

int KXLRequestAgent::beginTransaction() {
    if (m_inTransaction || m_commandOpen) {
        setLastErrorData(KXL_REQUEST_NOT_SENT, "a transaction or a command is open already");
        return KXL_REQUEST_NOT_SENT;
    }
    dropRequest();
    m_inTransaction = true;
    return 0;
}

int KXLRequestAgent::endTransaction(KXLRequestHandlerSP handler) {
    if (!m_inTransaction) {
        setLastErrorData(KXL_REQUEST_NOT_SENT, "no transaction to end");
        return KXL_REQUEST_NOT_SENT;
    }
    // Cleared before the message is checked, so a transaction without commands is over too and a
    // new one can begin.
    m_inTransaction = false;
    m_commandOpen = false;
    if (!m_message) {
        setLastErrorData(KXL_REQUEST_NOT_SENT, "transaction without a command");
        return KXL_REQUEST_NOT_SENT;
    }
    // A handler passed in replaces the context's handler for this request only.
    return send(handler ? handler : getContext()->handler);
}

int KXLRequestAgent::applyContext(KXLMessage& message, const KXLRequestContextPrototype& context) {
    int type = KXL_TYPE_REQUEST | KXL_TYPE_WANTS_REPLY;
    if (context.exclusive) {
        type |= KXL_TYPE_EXCLUSIVE;
    }
    if (context.store) {
        type |= KXL_TYPE_STORE;
    }
    // Joined with | rather than ||, so every setter runs and a failure in one of them still shows
    // in the result.
    int failed = message.setVersion(KXL_PROTOCOL_VERSION) | message.setType(type) |
                 message.setPriority(context.priority) | message.setProgress(context.progress) |
                 message.setLog(context.log);
    if (!m_requestTarget.empty()) {
        failed |= message.setTarget(m_requestTarget);
    }
    // A timeout of 0 or less writes no header, and timeoutFlag then has no effect.
    if (context.timeout > 0) {
        failed |= message.setTimeout(context.timeout);
        if (context.timeoutFlag) {
            failed |= message.setTimeoutLimit(context.timeout);
        }
    }
    if (!context.session.empty()) {
        failed |= message.setSessionID(context.session);
    }

    // An explicit remote host comes before the environment; with neither, no destination is
    // written.
    std::string host = context.remoteHost;
    if (host.empty() && m_eid != KXLEID::EID_INVALID) {
        host = m_eid.toString();
    }
    if (!host.empty()) {
        KXLIteratorPtr it(message.newIterator());
        if (!it) {
            return -1;
        }
        // A dst element the command wrote itself is kept, and the host is not added to it.
        if (it->seekPresence(elem::dst) != 0) {
            failed |= it->newChild(elem::dst);
            if (failed == 0) {
                failed |= it->putValue(host, elem::host);
            }
        }
    }
    return failed != 0 ? -1 : 0;
}

int KXLRequestAgent::send(const KXLRequestHandlerSP& handler) {
    // Held locally, so the request ID is stored in the very context this request was sent with.
    KXLRequestContextSP context = getContext();
    KXLOutgoingRequest request;
    request.target = m_requestTarget;
    request.eid = m_eid;
    request.access = m_access;
    request.context = context;
    request.handler = handler;
    request.readers = std::move(m_readers);
    // A moved-from vector has no guaranteed content; clearing it keeps these readers out of the
    // next request.
    m_readers.clear();

    // A copy that shares the tree: the caller's iterator stays valid.
    request.message = m_message ? m_message->copy(false) : nullptr;
    if (request.message == nullptr || applyContext(*request.message, *context) != 0) {
        ifDestroy(request.message);
        request.message = nullptr;
        setLastErrorData(KXL_REQUEST_NOT_SENT,
                         requestFailureText(KXL_REQUEST_NOT_SENT, m_requestTarget));
        return KXL_REQUEST_NOT_SENT;
    }
    std::string id;
    int result = deliverRequest(request, &id);
    // Stored whatever the result, so a failed delivery also replaces the previous request's ID.
    if (auto* agentContext = dynamic_cast<KXLRequestAgentContext*>(context.get())) {
        agentContext->requestID = id;
    }
    return result;
}

}  // namespace KXL
