// KXLReqestHandlerAgentTranslator<ID>: a request handler that turns each
// outcome into a call of a delegate with a fixed identifier.
//
// A caller that keeps several requests apart by a number gives each one a
// translator with its number; start, finish and success call their
// one-argument delegate with it, error calls its delegate with it and the
// code, progress with it and the record. An unbound delegate is not called,
// so a translator with five unbound delegates ignores every outcome (the
// environment-cache maintainer's ping). Time-out, cancellation, broken link
// and disconnection keep the handler defaults: they reach the error
// delegate with -2, -3, -5 and -4.
//
// (The class name keeps the framework's spelling.)
#pragma once

#include "KXLControl/KXLDelegate.h"
#include "KXLControl/KXLRequestHandler.h"

namespace KXL {

template <class ID>
class KXLReqestHandlerAgentTranslator : public KXLRequestHandlerAgentPrototype {
public:
    typedef KXLDelegate1FreeThreaded<void, ID> Delegate;
    typedef KXLDelegate2FreeThreaded<void, ID, int> ErrorDelegate;
    typedef KXLDelegate2FreeThreaded<void, ID, const KXLRequestProgressData&> ProgressDelegate;

    KXLReqestHandlerAgentTranslator(ID id, const Delegate& success, const ErrorDelegate& error,
                                    const ProgressDelegate& progress, const Delegate& start,
                                    const Delegate& finish)
        : m_success(success),
          m_start(start),
          m_finish(finish),
          m_error(error),
          m_progress(progress),
          m_id(id) {}

    void handleStart() override {
        if (m_start.isBound()) {
            m_start(m_id);
        }
    }
    void handleFinish() override {
        if (m_finish.isBound()) {
            m_finish(m_id);
        }
    }
    void handleSuccess() override {
        if (m_success.isBound()) {
            m_success(m_id);
        }
    }
    void handleError(int code) override {
        if (m_error.isBound()) {
            m_error(m_id, code);
        }
    }
    void handleProgress(const KXLRequestProgressData& progress) override {
        if (m_progress.isBound()) {
            m_progress(m_id, progress);
        }
    }

    ID getID() const { return m_id; }

private:
    Delegate m_success;
    Delegate m_start;
    Delegate m_finish;
    ErrorDelegate m_error;
    ProgressDelegate m_progress;
    ID m_id;
};

}  // namespace KXL
