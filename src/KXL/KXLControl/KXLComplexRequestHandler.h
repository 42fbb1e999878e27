// KXLComplexRequestHandler: a chain of agent requests run step by step.
//
// The steps are functions of the handler (through a delegate) that share the
// handler's data object. Each returns what should happen next:
//   17 (18)  the step is done: go on with the next step, or end the chain;
//   21       the step has sent requests with this handler as their request
//            handler: wait, and call the next step for each answer;
//   20       called for an answer while further answers are outstanding
//            (the step keeps its own count): keep waiting;
//   32       the step failed after setting the last user error: run the
//            error step, which answers the request that started the chain
//            (it returns 16, or 0) and ends it.
// An answer is a handleSuccess of a request sent by a step. An error of such
// a request (handleError, and through the defaults a time-out, cancellation,
// disconnection or broken link) sets the last user error when none is set
// and runs the error step. Answers that arrive after the chain has ended are
// ignored.
//
// The handler must be held by an intrusive pointer before start(): the steps
// receive counted pointers to it, and the requests it was given to keep it
// alive while answers are outstanding.
#pragma once

#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "KXLControl/KXLDelegate.h"
#include "KXLControl/KXLRequestHandler.h"

namespace KXL {

class KXLComplexRequestHandler;
typedef boost::intrusive_ptr<KXLComplexRequestHandler> KXLComplexRequestHandlerSP;

// Step results.
enum KXLStepResult : int {
    KXL_STEP_ERROR_REPORTED = 16,
    KXL_STEP_DONE = 17,
    KXL_STEP_DONE_TOUCHED = 18,
    KXL_STEP_WAIT_MORE = 20,
    KXL_STEP_SENT = 21,
    KXL_STEP_FAILED = 32,
};

class KXLComplexRequestHandler : public KXLRequestHandlerAgentPrototype {
public:
    typedef KXLDelegate1FreeThreaded<int, KXLComplexRequestHandlerSP> StepDelegate;

    class KXLStepInfo {
    public:
        KXLStepInfo() : kind(0) {}
        KXLStepInfo(const std::string& name, int kind, const StepDelegate& step)
            : name(name), kind(kind), step(step) {}

        std::string name;
        int kind;  // the framework's step kind; every step of the program has 8
        StepDelegate step;
    };

    // parent: the request handler agent this chain reports to (may be null);
    // data: what the steps share; errorStep: run after a failure; onStart
    // and onFinish: called before the first and after the last step (when
    // bound); onCancel: called when the chain is cancelled.
    KXLComplexRequestHandler(const KXLRequestHandlerAgentSP& parent,
                             const boost::intrusive_ptr<KXLRefCounter>& data,
                             const KXLDelegate1<int, KXLComplexRequestHandlerSP>& errorStep,
                             const StepDelegate& onStart = StepDelegate(),
                             const StepDelegate& onFinish = StepDelegate(),
                             const StepDelegate& onCancel = StepDelegate());
    ~KXLComplexRequestHandler() override;

    // Appends a step; 0, or -1 once the chain has started.
    int addStepInfo(const KXLStepInfo& step);
    // Runs the chain from its first step; 0, or -1 when it has no steps or
    // has been started before.
    int start();

    const boost::intrusive_ptr<KXLRefCounter>& getData() const { return m_data; }
    KXLRequestErrorData& getLastUserError() { return m_lastUserError; }
    void setLastUserError(const KXLRequestErrorData& error) { m_lastUserError = error; }

    bool isStarted() const { return m_started; }
    bool isFinished() const { return m_finished; }
    bool isWaiting() const { return m_waiting; }
    // Name of the step that runs or waits ("" when none).
    std::string currentStepName() const;

    void handleSuccess() override;
    void handleError(int code) override;
    void cancel() override;

private:
    void run();
    void fail();
    void end();

    KXLRequestHandlerAgentSP m_parent;
    boost::intrusive_ptr<KXLRefCounter> m_data;
    KXLDelegate1<int, KXLComplexRequestHandlerSP> m_errorStep;
    StepDelegate m_onStart;
    StepDelegate m_onFinish;
    StepDelegate m_onCancel;
    std::vector<KXLStepInfo> m_steps;
    std::size_t m_current;
    bool m_started;
    bool m_waiting;
    bool m_finished;
    KXLRequestErrorData m_lastUserError;
};

}  // namespace KXL
