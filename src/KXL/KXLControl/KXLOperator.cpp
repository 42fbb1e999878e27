// Operators and the command dispatch (see KXLOperator.h).
#include "KXLControl/KXLOperator.h"

#include <memory>

#include "KXLControl/KXLIteratorWalk.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLCore/vLog.h"

namespace KXL {

namespace {

// A bit mask, not a value: type 3 (binary 11) asks for a reply, type 4 (binary 100) does not.
constexpr int kTypeWantsReply = 2;

}  // namespace

const KXLErrorTable KXLErrors = {
    {KXL_ERR_DIED, "%s has died while processing the request"},
    {KXL_ERR_UNDELIVERABLE, "message cannot be delivered: %s"},
    {KXL_ERR_BUSY, "%s is busy, the request was refused"},
    {KXL_ERR_TIMEOUT, "processing of the request by %s has timed out"},
    {KXL_ERR_BAD_REQUEST, "Bad request: %s"},
    {KXL_ERR_NOT_FOUND, "Not found: %s"},
    {KXL_ERR_UNSUPPORTED, "Command %s is not supported"},
    {KXL_ERR_CANNOT_WRITE, "Cannot write file %s: %s"},
    {KXL_ERR_INTERNAL, "Internal error: %s"},
};

// Each placeholder takes the next argument whatever its letter, since the arguments are already
// strings. "Cannot write file %s: %s" with the single argument "a.txt" gives "Cannot write file
// a.txt: ".
std::string formatErrorText(const char* format, const std::vector<std::string>& arguments) {
    std::string out;
    std::size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        char c = p[1];
        if (c == '%') {
            out += '%';
            ++p;
        } else if (c == 's' || c == 'd' || c == 'i' || c == 'u') {
            if (next < arguments.size())
                out += arguments[next];
            // Advances even when the arguments have run out, so later places stay empty too.
            ++next;
            ++p;
        } else {
            // An unknown letter keeps its '%', and the letter is copied on the next turn. p is not
            // advanced here, so a '%' at the very end still lets the loop meet the terminator.
            out += '%';
        }
    }
    return out;
}

// --- KXLOperatorPrototype --------------------------------------------------------------

KXLOperatorPrototype::KXLOperatorPrototype() : m_single(false), m_configuration(nullptr) {}

KXLOperatorPrototype::~KXLOperatorPrototype() {
    ifDestroy(m_configuration);
}

// The caller owns the returned message.
KXLMessage* KXLOperatorPrototype::genPacket(const std::string& target, int type,
                                            const std::string& id, int version) {
    KXLMsgFactorySP factory = KXLMessage::getFactory();
    KXLMessage* message = factory ? factory->createNew() : nullptr;
    if (message == nullptr) {
        KXCP_FAILURE("KXLMessage::getFactory()->createNew()") << std::endl;
        return nullptr;
    }
    // The chain stops at the first step that fails; an empty target, operator ID or message ID
    // counts as success and leaves that field unset.
    bool ok = message->create("packet") == 0 &&
              (target.empty() || message->setTarget(target) == 0) &&
              (m_ID.empty() || message->setOrigin(m_ID) == 0) && message->setType(type) == 0 &&
              (id.empty() || message->setID(id) == 0) && message->setVersion(version) == 0;
    if (ok) {
        // Scoped to this block so that the iterator is gone before the message may be destroyed
        // below.
        KXLIteratorPtr it(message->newIterator());
        ok = it && it->putChild(elem::data) == 0;
    }
    if (!ok) {
        KXCP_ERROR() << "cannot build a packet for " << target << std::endl;
        message->destroy();
        return nullptr;
    }
    return message;
}

// Takes over the message in every case; callers must not touch it afterwards, even on -1.
int KXLOperatorPrototype::post(KXLMessage* message, int timeout) {
    if (message == nullptr)
        return -1;
    if (!m_Accesser) {
        message->destroy();
        return -1;
    }
    // The local copy holds a reference, keeping the accesser alive through send even if m_Accesser
    // is replaced meanwhile.
    KXLAccesserSP accesser = m_Accesser;
    return accesser->send(message, timeout) ? 0 : -1;
}

void KXLOperatorPrototype::notify(KXLMessage* message, int code, const std::string& name) {
    (void)code;
    (void)name;
    ifDestroy(message);
}

// Null only clears the configuration and returns before updateEID. After a failed copy updateEID
// still runs, so overrides must accept a null m_configuration.
void KXLOperatorPrototype::setConfiguration(KXLMessage* message) {
    if (m_configuration != nullptr) {
        m_configuration->destroy();
        m_configuration = nullptr;
    }
    if (message == nullptr)
        return;
    m_configuration = message->copy(true);
    if (m_configuration == nullptr)
        KXCP_FAILURE("message->copy") << std::endl;
    updateEID(false);
}

// Ownership changes hands both ways: the operator will destroy the new message, and the caller
// becomes responsible for the returned one. updateEID is not called.
KXLMessage* KXLOperatorPrototype::swapConfiguration(KXLMessage* message) {
    KXLMessage* old = m_configuration;
    m_configuration = message;
    return old;
}

// --- KXLOperatorFunctionalPrototype ---------------------------------------------------------

KXLOperatorFunctionalPrototype::KXLOperatorFunctionalPrototype() : m_asyncCommand(false) {}

KXLOperatorFunctionalPrototype::~KXLOperatorFunctionalPrototype() = default;

// The accesser the message came through is not used; replies leave through m_Accesser by way of
// post.
void KXLOperatorFunctionalPrototype::handleIncoming(KXLMessage* message, KXLAccesserSP accesser) {
    (void)accesser;
    if (message == nullptr)
        return;
    process(message);
}

// Consumes the message on each path. The self reference is taken only when the count is above
// zero: on an operator nobody counts, it would raise the count from 0 to 1 and delete the operator
// on the way back down.
int KXLOperatorFunctionalPrototype::process(KXLMessage* message) {
    // The operator may drop its last other reference while serving.
    boost::intrusive_ptr<KXLOperatorFunctionalPrototype> self(refCount() > 0 ? this : nullptr);
    KXLIteratorPtr request(message->newIterator());
    if (!request) {
        KXCP_FAILURE("message->newIterator") << std::endl;
        message->destroy();
        return -1;
    }
    int type = 0;
    message->getType(type);

    // The reply is made from the header before the data part is read: a
    // data part that does not parse takes the rest of the message with it.
    KXLMessage* reply = nullptr;
    KXLIteratorPtr replyBase;
    // Without a usable reply the commands still run; they are then given a null answer iterator.
    if (type & kTypeWantsReply) {
        reply = message->genReply(m_ID);
        if (reply != nullptr)
            replyBase.reset(reply->newIterator());
        if (!replyBase) {
            KXCP_ERROR() << "cannot make the reply to a request for " << m_ID << std::endl;
            ifDestroy(reply);
            reply = nullptr;
        }
    }

    // The commands: /data/* or /data/<ID>/*.
    const bool haveData = request->seek(elem::data) == 0;
    bool haveCommands = haveData && seekFirstChildElement(*request) == 0;
    bool underOwnElement = false;
    // Only the first child of /data is compared with the ID. For an operator "abc", /data/abc/run
    // dispatches "run", while /data/run/abc dispatches "run" and then looks no deeper.
    if (haveCommands && !m_ID.empty() && request->getName() == m_ID) {
        underOwnElement = true;
        haveCommands = seekFirstChildElement(*request) == 0;
    }
    // A message that merely lacks a data element still has a root, so it counts as having no
    // commands rather than as unparsable. seekRoot is tried only when data was not found;
    // otherwise it would move the iterator off the first command.
    const bool unparsable = !haveData && request->seekRoot() != 0;

    if (replyBase &&
        (replyBase->seek(elem::data) != 0 || (underOwnElement && replyBase->newChild(m_ID) != 0)))
        KXCP_ERROR() << "cannot prepare the reply to a request for " << m_ID << std::endl;
    if (unparsable)
        answerUnparsable(replyBase.get(), message->parseError());

    // One flag serves the whole request: if any of its commands calls asyncCommand(), the reply
    // made here is dropped, including what the other commands wrote into it.
    m_asyncCommand = false;
    const KXLOpMethodMap& methods = getMethods();
    while (haveCommands) {
        std::string name = request->getName();
        // The method gets clones, so wherever it moves them, the walk over the commands and the
        // reply's write position stay put.
        KXLIteratorPtr command(request->clone(false));
        KXLIteratorPtr answer(replyBase ? replyBase->clone(false) : nullptr);
        auto it = methods.find(name);
        // An entry without a function is treated like an unknown name and answered with error 405.
        if (it != methods.end() && it->second.isBound() && command) {
            preProcess(command.get(), answer.get());
            // A non-zero result is only traced, and the next command still runs; a method that
            // fails has to write its own error into the answer.
            int r = it->second.function(*this, command.get(), answer.get());
            if (r != 0)
                KXL_TRACE(3) << m_ID << ": command " << name << " answered " << r << std::endl;
            postProcess(command.get(), answer.get());
        } else if (answer) {
            addError(answer.get(), KXLErrors, KXL_ERR_UNSUPPORTED, name);
        }
        haveCommands = seekNextElement(*request) == 0;
    }

    // The iterators refer to their messages, so each is dropped before its message is sent or
    // destroyed; the same holds for request below.
    replyBase.reset();
    if (reply != nullptr) {
        if (m_asyncCommand)
            reply->destroy();
        else
            sendReply(reply);
    }
    m_asyncCommand = false;
    request.reset();
    message->destroy();
    return 0;
}

void KXLOperatorFunctionalPrototype::logUnparsable(const std::string& reason) {
    KXCP_ERROR() << "Invalid packet received: its data part does not parse"
                 << (reason.empty() ? std::string() : ": " + reason) << "." << std::endl;
}

void KXLOperatorFunctionalPrototype::answerUnparsable(KXLMessageIterator* reply,
                                                      const std::string& reason) {
    logUnparsable(reason);
    if (reply != nullptr)
        addError(reply, KXLErrors, KXL_ERR_BAD_REQUEST, "Invalid input given");
}

void KXLOperatorFunctionalPrototype::sendReply(KXLMessage* reply) {
    // The result can be ignored because post has taken over the reply either way.
    post(reply, -1);
}

int KXLOperatorFunctionalPrototype::addOk(KXLMessageIterator* reply) {
    if (reply == nullptr)
        return -1;
    return reply->putChild(elem::ok) == 0 ? 0 : -1;
}

int KXLOperatorFunctionalPrototype::addErrorText(KXLMessageIterator* reply, int code,
                                                 const std::string& text) {
    // newChild makes the error element current, so code and text land inside it. seekParent then
    // runs whether or not the writes succeeded, leaving the caller's iterator where it was, ready
    // for further output.
    if (reply == nullptr || reply->newChild(elem::error) != 0)
        return -1;
    int r = reply->putValue(code, elem::code);
    if (r == 0)
        r = reply->putValue(text, elem::text);
    reply->seekParent();
    return r == 0 ? 0 : -1;
}

// --- KXLOperatorDemandPrototype, KXLOperatorAsyncPrototype ---------------------------------

KXLOperatorDemandPrototype::KXLOperatorDemandPrototype() = default;
KXLOperatorDemandPrototype::~KXLOperatorDemandPrototype() = default;

KXLOperatorAsyncPrototype::KXLOperatorAsyncPrototype() = default;
KXLOperatorAsyncPrototype::~KXLOperatorAsyncPrototype() = default;

// The access is kept in m_localAccess, so later calls hand out the same object.
KXLAccessSP KXLOperatorAsyncPrototype::getLocalAccess() {
    if (!m_localAccess)
        m_localAccess = new KXLLocalAccess(this);
    return m_localAccess;
}

}  // namespace KXL
