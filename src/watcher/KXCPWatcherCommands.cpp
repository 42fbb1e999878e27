// The commands of the event watcher: "get" and "drop".
//
// "get" (child "session": an agent session ID) hands the session the
// records queued since its last call, only those its user may see. A
// session without a cursor is verified with the session manager first and
// answered with an empty list; its cursor is made at command time, so that
// it sees what arrives while the verification runs, and taken back again
// when the verification fails, so that an unknown session keeps no cursor.
// A session with new records has them checked with the security manager
// (one check per security object: the environment with operation 23, or
// the global scope with 54) and gets the permitted ones, numbered from 0.
// Both wait for the agent, so they run as a chain of steps and answer on
// their own when it ends; the cursor moves at command time either way.
//
// "drop" (child "session") removes the session's cursor and answers ok.
#include <memory>
#include <string>
#include <vector>

#include "watcher/KXCPWatcher.h"

#include "agent/MessageDump.h"
#include "KXLAgents/KXLSecurityM.h"
#include "KXLAgents/KXLSessionM.h"
#include "KXLControl/KXLComplexRequestHandler.h"
#include "KXLCore/KXLAccess.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "KXLCore/vLog.h"

namespace {

using KXL::KXLComplexRequestHandler;
using KXL::KXLComplexRequestHandlerSP;

const KXL::KXLErrorTable kWatcherErrors = {
    {1, "%s"},
    {400, "%s"},
};

class get_events_context : public KXL::KXLRefCounter {
public:
    std::string session;
    KXCPWatcher* op = nullptr;
    boost::intrusive_ptr<KXCPWatcher> hold;  // the watcher outlives the chain
    std::shared_ptr<KXL::KXLMessage> request;
    std::vector<KXCPWatcherEventSP> events;
    int pendingReplies = 0;
    std::vector<KXL::KXLAce> aces;
    bool verifying = false;
};

get_events_context& context_of(const KXLComplexRequestHandlerSP& handler) {
    return static_cast<get_events_context&>(*handler->getData());
}

// The reply to the copied request, standing at data/<watcher ID>; null
// (the iterator too) on failure.
KXL::KXLMessage* start_reply(get_events_context& c, KXL::KXLIteratorPtr& it) {
    KXL::KXLMessage* reply = c.request ? c.request->genReply(c.op->getID()) : nullptr;
    if (reply == nullptr)
        return nullptr;
    it.reset(reply->newIterator());
    if (!it || it->seek(KXL::elem::data) != 0 || it->newChild(c.op->getID()) != 0) {
        it.reset();
        reply->destroy();
        return nullptr;
    }
    return reply;
}

int read_session(KXL::KXLMessageIterator* request, std::string& session) {
    session.clear();
    if (request == nullptr || request->getValue(session, std::string("session")) != 0)
        return -1;
    return session.empty() ? -1 : 0;
}

// The agent's reply to a step's request reaches the chain.
template <class Agent>
void send_to_chain(Agent& agent, const std::string& session, const KXLComplexRequestHandlerSP& h) {
    agent.session(session)->progress(false)->async(KXL::KXLRequestHandlerSP(h.get()),
                                                   std::string());
}

int check_access(void*, KXLComplexRequestHandlerSP handler) {
    get_events_context& c = context_of(handler);
    if (c.events.empty())
        return KXL::KXL_STEP_DONE;
    std::vector<KXL::KXLCheck> checks;
    for (const KXCPWatcherEventSP& record : c.events) {
        const KXL::KXLGUID guid = record->objectGuid();
        bool known = false;
        for (const KXL::KXLCheck& check : checks) known = known || check.scope == guid;
        if (known)
            continue;
        KXL::KXLCheck check;
        check.scope = guid;
        check.operations.push_back(record->accessTypeId());
        checks.push_back(check);
    }
    KXL::KXLSecurityMAgent proxy(KXL::KXLEID::EID_INVALID, c.op->getLocalAccess());
    send_to_chain(proxy, c.session, handler);
    if (proxy.accessCheck(&c.aces, checks, nullptr) != 0) {
        KXCP_FAILED("proxy.accessCheck");
        handler->setLastUserError(KXL::KXLRequestErrorData(1, "cannot send request to securitym"));
        return KXL::KXL_STEP_FAILED;
    }
    c.pendingReplies = 1;
    return KXL::KXL_STEP_SENT;
}

int verify_session(void*, KXLComplexRequestHandlerSP handler) {
    get_events_context& c = context_of(handler);
    KXL::KXLSessionMAgent proxy(KXL::KXLEID::EID_INVALID, c.op->getLocalAccess());
    send_to_chain(proxy, c.session, handler);
    c.verifying = true;
    if (proxy.verify(c.session) != 0) {
        KXCP_FAILED("proxy.verfiy");
        handler->setLastUserError(KXL::KXLRequestErrorData(1, "cannot send request to sessionm"));
        return KXL::KXL_STEP_FAILED;
    }
    return KXL::KXL_STEP_SENT;
}

int write_events(void*, KXLComplexRequestHandlerSP handler) {
    get_events_context& c = context_of(handler);
    if (--c.pendingReplies > 0)
        return KXL::KXL_STEP_WAIT_MORE;
    c.verifying = false;
    KXL::KXLIteratorPtr it;
    KXL::auto_destroy<KXL::KXLMessage> reply(start_reply(c, it));
    if (!reply || it->newChild(KXL::elem::events) != 0)
        return KXL::KXL_STEP_DONE;
    int n = 0;
    for (const KXCPWatcherEventSP& record : c.events) {
        const KXL::KXLGUID guid = record->objectGuid();
        const KXL::KXLAce* ace = nullptr;
        for (const KXL::KXLAce& candidate : c.aces) {
            if (candidate.scope == guid) {
                ace = &candidate;
                break;
            }
        }
        if (ace == nullptr)
            continue;
        bool granted = false;
        for (int operation : ace->operations)
            granted = granted || operation == record->accessTypeId();
        if (!granted)
            continue;
        record->id = n;
        if (it->newChild(KXL::elem::event) != 0)
            break;
        KXCPWatcherEvent::Writer()(*it, *record);
        it->seekParent();
        ++n;
    }
    KXCP_LOG(7, mainLog) << __PRETTY_FUNCTION__ << ": " << c.events.size() << " event(s) found, "
                         << n << " event(s) returned for session " << mask_ticket(c.session) << "."
                         << std::endl;
    it.reset();
    c.op->post(reply.release(), -1);
    return KXL::KXL_STEP_DONE;
}

int report_error(void*, KXLComplexRequestHandlerSP handler) {
    get_events_context& c = context_of(handler);
    // A session the session manager did not confirm keeps no cursor.
    if (c.verifying)
        c.op->queue().removeCursor(c.session);
    KXL::KXLIteratorPtr it;
    KXL::auto_destroy<KXL::KXLMessage> reply(start_reply(c, it));
    if (!reply)
        return KXL::KXL_STEP_ERROR_REPORTED;
    KXL::KXLOperatorFunctionalPrototype::addError(it.get(), handler->getLastUserError());
    it.reset();
    c.op->post(reply.release(), -1);
    return KXL::KXL_STEP_ERROR_REPORTED;
}

KXLComplexRequestHandler::KXLStepInfo step(const char* name,
                                           int (*function)(void*, KXLComplexRequestHandlerSP)) {
    return KXLComplexRequestHandler::KXLStepInfo(
        name, 8, KXLComplexRequestHandler::StepDelegate::fromStub(nullptr, function));
}

}  // namespace

int KXCPWatcher::getEvents(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    boost::intrusive_ptr<get_events_context> c(new get_events_context);
    if (read_session(request, c->session) != 0) {
        addError(reply, kWatcherErrors, 400, "session not specified or empty");
        return 0;
    }
    KXLComplexRequestHandlerSP handler(new KXLComplexRequestHandler(
        nullptr, c,
        KXL::KXLDelegate1<int, KXLComplexRequestHandlerSP>::fromStub(nullptr, report_error)));
    if (m_queue.hasCursor(c->session)) {
        m_queue.fetchNew(c->session, c->events);
        if (c->events.empty())
            return 0;
        handler->addStepInfo(step("check access", check_access));
    } else {
        handler->addStepInfo(step("verify session", verify_session));
        m_queue.fetchNew(c->session, c->events);
    }
    handler->addStepInfo(step("write result", write_events));

    c->op = this;
    c->hold = this;
    c->request.reset(request->getMessage()->copy(true), [](KXL::KXLMessage* m) {
        if (m != nullptr)
            m->destroy();
    });
    asyncCommand();
    if (handler->start() != 0)
        addError(reply, kWatcherErrors, 1, "something is wrong");
    return 0;
}

int KXCPWatcher::dropCursor(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    std::string session;
    if (read_session(request, session) != 0) {
        addError(reply, kWatcherErrors, 400, "session not specified or empty");
        return 0;
    }
    m_queue.removeCursor(session);
    addOk(reply);
    return 0;
}
