// Outcomes of agent requests: the request handler interfaces and the error
// record.
//
// A request sent asynchronously reports its outcome to a request handler:
// start and finish, success, an error with a code, progress records, and the
// four ways a request can end without an answer. The last four default to
// defaultHandleError with a fixed code, so a handler that only overrides
// handleSuccess and handleError still hears of them:
//   time-out -2, cancellation -3, disconnection -4, broken link -5.
// defaultHandleError passes the code on to handleError.
//
// A handler can keep the context of the request it serves (setContext,
// getContext; none until one is given). The context of an asynchronous
// request holds its handler, so a handler that keeps that context must let
// go of it (setContext with null) once the request has ended.
#pragma once

#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLCore/KXLInfo.h"
#include "KXLCore/KXLRefCounter.h"

namespace KXL {

// Codes reported through defaultHandleError.
enum KXLRequestEndCode : int {
    KXL_REQUEST_TIMEOUT = -2,
    KXL_REQUEST_CANCELLED = -3,
    KXL_REQUEST_DISCONNECTED = -4,
    KXL_REQUEST_BROKEN = -5,
};

// A failure as a code and a text.
class KXLRequestErrorData {
public:
    KXLRequestErrorData() : code(0) {}
    KXLRequestErrorData(int code, const std::string& text) : code(code), text(text) {}
    KXLRequestErrorData(const KXLRequestErrorData&) = default;
    KXLRequestErrorData& operator=(const KXLRequestErrorData&) = default;
    ~KXLRequestErrorData() = default;

    bool operator==(const KXLRequestErrorData&) const = default;

    int code;
    std::string text;
};

class KXLConnectionPrototype;
class KXLRequestContextPrototype;

class KXLRequestHandlerPrototype : public virtual KXLRefCounter {
public:
    KXLRequestHandlerPrototype();
    ~KXLRequestHandlerPrototype() override;

    // Asks the request to stop; the outcome is reported through handleCancel.
    virtual void cancel() {}
    virtual void handleStart() {}
    virtual void handleFinish() {}
    virtual void handleSuccess() = 0;
    virtual void handleError(int code) = 0;
    virtual void handleProgress(const KXLRequestProgressData& progress) { (void)progress; }
    virtual void handleTimeout() { defaultHandleError(KXL_REQUEST_TIMEOUT); }
    virtual void handleCancel() { defaultHandleError(KXL_REQUEST_CANCELLED); }
    virtual void handleBroken() { defaultHandleError(KXL_REQUEST_BROKEN); }
    virtual void handleDisconnect() { defaultHandleError(KXL_REQUEST_DISCONNECTED); }
    // Cancelling through another handler is not supported: 1.
    virtual int doCancel(boost::intrusive_ptr<KXLRequestHandlerPrototype> other) {
        (void)other;
        return 1;
    }
    // Keeps (or, with null, drops) the context of the request served.
    virtual void setContext(boost::intrusive_ptr<KXLRequestContextPrototype> context);
    // What the four endings above come to: handleError(code).
    virtual void defaultHandleError(int code) { handleError(code); }
    // The context kept by setContext; null until one is given.
    virtual boost::intrusive_ptr<KXLRequestContextPrototype> getContext();

private:
    boost::intrusive_ptr<KXLRequestContextPrototype> m_context;
};

typedef boost::intrusive_ptr<KXLRequestHandlerPrototype> KXLRequestHandlerSP;

// A request handler that belongs to a request agent.
class KXLRequestHandlerAgentPrototype : public KXLRequestHandlerPrototype {
public:
    ~KXLRequestHandlerAgentPrototype() override = default;

    void cancel() override { handleCancel(); }
    // The connection the request went out on (none by default).
    virtual boost::intrusive_ptr<KXLConnectionPrototype> getConnection();
};

typedef boost::intrusive_ptr<KXLRequestHandlerAgentPrototype> KXLRequestHandlerAgentSP;

}  // namespace KXL
