// The stale-task finisher (see KXCPStaleTasks.h).
//
// FinishStaleTasksHandler is the data object the two steps share: the rows
// that step 1 read, the access to the agent and what to call when done. It
// is held by the multi-step handler, which the requests in flight hold in
// turn, so it lives exactly as long as the request chain. The steps are
// plain functions that find it through the handler (getData), as the
// framework's step delegates carry no state of their own.
#include "agentlink/KXCPStaleTasks.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "agentlink/KXCPKXAServConnection.h"
#include "agent/KXCPSyncAccess.h"
#include "KXLAgents/KXLOpLog.h"
#include "KXLAgents/KXLRawRequestAgent.h"
#include "KXLControl/KXLComplexRequestHandler.h"
#include "KXLCore/KXLInfo.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "KXLMessage/KXLMsgReader.h"
#include "KXLCore/vLog.h"

namespace {

// The framework's step kind for every step of this chain.
constexpr int kStepKind = 8;

const char* const kLinkLost = "connection to KXAgent is lost";
const char* const kCloseMessage = "The kxcp service was restarted.";

typedef std::vector<std::vector<std::string>> Rows;

class FinishStaleTasksHandler : public KXL::KXLRefCounter {
public:
    FinishStaleTasksHandler(KXL::KXLAccessProviderSP access, KXCPStaleTasksDone done)
        : access(std::move(access)), done(std::move(done)) {}

    Rows rows;
    KXL::KXLAccessProviderSP access;
    KXCPStaleTasksDone done;
};

// Reads the answer of step 1: row_set (1744) with rows (1739) of Base64
// values (1018). A row with a value that cannot be read is dropped and
// fails the read; the rows before it stay.
class StaleTasksReader : public KXL::KXLMsgReader {
public:
    explicit StaleTasksReader(Rows* rows) : m_rows(rows) {}

    int read(const KXL::KXLMessageIterator& it) override {
        if (it.seekChild(KXL::elem::row_set) != 0)
            return -1;
        if (it.seekChild(KXL::elem::row) != 0)
            return 0;
        do {
            m_rows->emplace_back();
            if (readRow(it, m_rows->back()) != 0) {
                m_rows->pop_back();
                return -1;
            }
        } while (it.seekNext(KXL::elem::row) == 0);
        return 0;
    }

private:
    // The values of the row at it; it is back on the row afterwards.
    static int readRow(const KXL::KXLMessageIterator& it, std::vector<std::string>& row) {
        if (it.seekChild(KXL::elem::value) != 0)
            return 0;
        int rc = 0;
        do {
            std::string value;
            rc = it.getValueBase64(value, std::string());
            if (rc != 0)
                break;
            row.push_back(std::move(value));
        } while (it.seekNext(KXL::elem::value) == 0);
        it.seekParent();
        return rc;
    }

    Rows* m_rows;
};

// Hears the outcome of the close request, which nobody waits for.
class DoNothingHandler : public KXL::KXLRequestHandlerAgentPrototype {
public:
    void handleSuccess() override {}
    void handleError(int) override {}
};

FinishStaleTasksHandler* finisher_of(const KXL::KXLComplexRequestHandlerSP& context) {
    return context ? dynamic_cast<FinishStaleTasksHandler*>(context->getData().get()) : nullptr;
}

int fail_step(const KXL::KXLComplexRequestHandlerSP& context, int code, const char* text) {
    context->setLastUserError(KXL::KXLRequestErrorData(code, text));
    return KXL::KXL_STEP_FAILED;
}

// Writes the paging query under the command element: the "id" of the
// "vOpLogs" entries whose "op" is like "xslt.%" and whose "status" is 1 or
// 2. 0, or the first failing write's code.
int write_query(KXL::KXLMessageIterator& command) {
    int rc = 0;
    auto step = [&rc](int result) {
        if (rc == 0)
            rc = result;
    };
    step(command.putValue(std::string("vOpLogs"), KXL::elem::source));
    step(command.putValue(std::string("id"), KXL::elem::column));
    step(command.newChild(KXL::elem::filter));
    step(command.newChild(KXL::elem::and_));
    step(command.newChild(KXL::elem::like));
    step(command.putValue(std::string("op"), KXL::elem::column));
    step(command.putValue(std::string("xslt.%"), KXL::elem::value));
    step(command.seekParent());
    step(command.newChild(KXL::elem::or_));
    for (int status : {1, 2}) {
        step(command.newChild(KXL::elem::equal));
        step(command.putValue(std::string("status"), KXL::elem::column));
        step(command.putValue(status, KXL::elem::value));
        step(command.seekParent());
    }
    return rc;
}

int query_pager(void*, KXL::KXLComplexRequestHandlerSP context) {
    FinishStaleTasksHandler* finisher = finisher_of(context);
    if (finisher == nullptr)
        return KXL::KXL_STEP_FAILED;
    if (!finisher->access)
        return fail_step(context, 101, kLinkLost);

    KXL::KXLRawRequestAgent proxy(KXL::KXLEID::EID_INVALID, finisher->access);
    proxy.remote("master", false);
    KXL::KXLIteratorPtr command(proxy.beginCommand(KXL::elem::query, 0, "pager2"));
    if (!command || write_query(*command) != 0) {
        // The unsent request goes with the agent.
        KXCP_FAILURE("proxy.select") << std::endl;
        return fail_step(context, 1, "cannot send request to pager2");
    }
    const int rc = proxy.async(context, std::string())
                       ->endCommandWithAnswer(new StaleTasksReader(&finisher->rows));
    if (rc != 0) {
        KXCP_FAILURE("proxy.select") << std::endl;
        return fail_step(context, 1, "cannot send request to pager2");
    }
    return KXL::KXL_STEP_SENT;
}

// The close record of one open entry.
KXL::KXLRequestProgressData close_record(const std::string& id) {
    KXL::KXLRequestProgressData record{std::string()};
    record.requestID = id;
    record.info = KXL::KXLInfo(kCloseMessage, std::string(), true);
    record.progress = 100;
    record.status = 4;
    record.code = 0;
    return record;
}

int finish_open_entries(void*, KXL::KXLComplexRequestHandlerSP context) {
    FinishStaleTasksHandler* finisher = finisher_of(context);
    if (finisher == nullptr)
        return KXL::KXL_STEP_FAILED;
    std::vector<KXL::KXLRequestProgressData> records;
    records.reserve(finisher->rows.size());
    for (const std::vector<std::string>& row : finisher->rows)
        if (!row.empty())
            records.push_back(close_record(row.front()));
    if (records.empty()) {
        if (finisher->done)
            finisher->done();
        return KXL::KXL_STEP_DONE;
    }
    if (!finisher->access)
        return fail_step(context, 101, kLinkLost);

    KXL::KXLOpLogAgent proxy(KXL::KXLEID::EID_INVALID, finisher->access);
    KXL::KXLRequestHandlerSP ignore(new DoNothingHandler);
    if (proxy.async(ignore, std::string())->putOps(records) != 0) {
        KXCP_FAILURE("proxy.putOps") << std::endl;
        return fail_step(context, 1, "cannot send request to op_log");
    }
    if (finisher->done)
        finisher->done();
    return KXL::KXL_STEP_DONE;
}

// After a failed step: nothing to answer, the log and the unset flag tell.
int ignore_error(void*, KXL::KXLComplexRequestHandlerSP) {
    return 0;
}

// The agent-link operator starts the finisher at each new link while its
// stale tasks are pending. The operator is held by a plain pointer: when
// it goes, its agent link is closed, which ends the request chain with an
// error before `done` could be called.
[[maybe_unused]] const bool installed = [] {
    KXCPKXAServConnection::staleTaskStarter() = [](KXCPKXAServConnection& link,
                                                   const KXL::KXLAccesserOnceSP& agent) {
        KXCPKXAServConnection* op = &link;
        return finish_stale_tasks(agent, [op] { op->staleTasksFinished(); });
    };
    return true;
}();

}  // namespace

int start_stale_task_finisher(const KXL::KXLAccessProviderSP& access, KXCPStaleTasksDone done) {
    typedef KXL::KXLComplexRequestHandler::StepDelegate Step;
    boost::intrusive_ptr<FinishStaleTasksHandler> finisher(
        new (std::nothrow) FinishStaleTasksHandler(access, std::move(done)));
    KXL::KXLComplexRequestHandlerSP context;
    if (finisher)
        context.reset(new (std::nothrow) KXL::KXLComplexRequestHandler(
            KXL::KXLRequestHandlerAgentSP(), finisher, Step::fromStub(nullptr, ignore_error)));
    if (!context) {
        KXCP_FAILURE("new KXLComplexRequestHandlerSP::element_type") << std::endl;
        return -1;
    }
    context->addStepInfo(KXL::KXLComplexRequestHandler::KXLStepInfo(
        "query stale tasks ids", kStepKind, Step::fromStub(nullptr, query_pager)));
    context->addStepInfo(
        KXL::KXLComplexRequestHandler::KXLStepInfo("tell op_log to finish stale tasks", kStepKind,
                                                   Step::fromStub(nullptr, finish_open_entries)));
    if (context->start() != 0) {
        KXCP_FAILURE("context->start") << std::endl;
        return -1;
    }
    return 0;
}

int finish_stale_tasks(const KXL::KXLAccesserOnceSP& agent, KXCPStaleTasksDone done) {
    KXL::KXLAccessProviderSP access;
    if (agent)
        access.reset(new KXCPSyncAccess(KXL::KXLAccesserSP(agent)));
    return start_stale_task_finisher(access, std::move(done));
}
