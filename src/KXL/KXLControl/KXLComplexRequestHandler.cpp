// The multi-step request chain (see KXLComplexRequestHandler.h).
#include "KXLControl/KXLComplexRequestHandler.h"

#include "KXLCore/vLog.h"

namespace KXL {

KXLComplexRequestHandler::KXLComplexRequestHandler(
    const KXLRequestHandlerAgentSP& parent, const boost::intrusive_ptr<KXLRefCounter>& data,
    const KXLDelegate1<int, KXLComplexRequestHandlerSP>& errorStep, const StepDelegate& onStart,
    const StepDelegate& onFinish, const StepDelegate& onCancel)
    : m_parent(parent),
      m_data(data),
      m_errorStep(errorStep),
      m_onStart(onStart),
      m_onFinish(onFinish),
      m_onCancel(onCancel),
      m_current(0),
      m_started(false),
      m_waiting(false),
      m_finished(false) {}

KXLComplexRequestHandler::~KXLComplexRequestHandler() = default;

// Steps are refused once the chain has started because run() keeps a reference into m_steps while
// a step executes; a push_back from inside that step could reallocate the vector under it.
int KXLComplexRequestHandler::addStepInfo(const KXLStepInfo& step) {
    if (m_started)
        return -1;
    m_steps.push_back(step);
    return 0;
}

// m_started is set before the start callback, so a nested start() gets -1. The callback's result
// is not looked at; if it cancels the chain, m_finished keeps run() from calling a step.
int KXLComplexRequestHandler::start() {
    if (m_started || m_steps.empty())
        return -1;
    m_started = true;
    KXLComplexRequestHandlerSP self(this);
    m_onStart(self);
    run();
    return 0;
}

std::string KXLComplexRequestHandler::currentStepName() const {
    if (m_finished || m_current >= m_steps.size())
        return std::string();
    return m_steps[m_current].name;
}

void KXLComplexRequestHandler::run() {
    // Holds the chain while its steps run: a step may drop the last other
    // reference (the request agent that carried it).
    KXLComplexRequestHandlerSP self(this);
    // With steps A and B, A returning 21 leaves m_current at 1 and the loop returns; the next
    // handleSuccess() calls run() again, which calls B. While B returns 20, m_current stays 1 and
    // each answer calls B again; once it returns 17, m_current is 2 and end() runs.
    while (!m_finished) {
        if (m_current >= m_steps.size()) {
            end();
            return;
        }
        const KXLStepInfo& step = m_steps[m_current];
        int result = step.step(self);
        switch (result) {
            case KXL_STEP_DONE:
            case KXL_STEP_DONE_TOUCHED:
                ++m_current;
                continue;
            case KXL_STEP_SENT:
                // The answers go to the next step.
                ++m_current;
                m_waiting = true;
                return;
            case KXL_STEP_WAIT_MORE:
                m_waiting = true;
                return;
            case KXL_STEP_FAILED:
                fail();
                return;
            default:
                KXCP_ERROR() << "step \"" << step.name << "\" returned the unknown result "
                             << result << std::endl;
                // An error the step has set itself is kept, since it says more than this general
                // one.
                if (m_lastUserError.code == 0)
                    m_lastUserError = KXLRequestErrorData(-1, "step " + step.name + " has failed");
                fail();
                return;
        }
    }
}

void KXLComplexRequestHandler::fail() {
    KXLComplexRequestHandlerSP self(this);
    m_waiting = false;
    // Set before the callbacks, so that a cancel() or a late answer arriving from inside them
    // returns at once. The finish callback runs after a failure too.
    m_finished = true;
    m_errorStep(self);
    m_onFinish(self);
}

void KXLComplexRequestHandler::end() {
    KXLComplexRequestHandlerSP self(this);
    m_waiting = false;
    m_finished = true;
    m_onFinish(self);
}

void KXLComplexRequestHandler::handleSuccess() {
    if (m_finished || !m_waiting)
        return;
    m_waiting = false;
    run();
}

void KXLComplexRequestHandler::handleError(int code) {
    // Unlike handleSuccess(), this does not need m_waiting.
    if (m_finished || !m_started)
        return;
    // The first error wins.
    if (m_lastUserError.code == 0)
        m_lastUserError =
            KXLRequestErrorData(code, "request has failed with code " + std::to_string(code));
    fail();
}

// Ends the chain with the cancel callback alone: neither the error step nor the finish callback
// runs.
void KXLComplexRequestHandler::cancel() {
    if (m_finished)
        return;
    KXLComplexRequestHandlerSP self(this);
    m_waiting = false;
    m_finished = true;
    m_onCancel(self);
}

}  // namespace KXL
