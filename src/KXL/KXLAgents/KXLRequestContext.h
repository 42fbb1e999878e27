// The context of one agent request, and the request that owns it.
//
// Request options (KXLRequestModificator.h) write the context; the request
// builder and the transport (KXLRequestAgent.h, KXLRequestTransport.h) read
// it when the request goes out. A concrete agent has exactly one KXLRequest
// (a virtual base of both the options and the builder), so both see the same
// context.
//
// The context is created on first use through the request's virtual
// createContext(), so a subclass decides its kind and initial values. The
// values a plain context starts with:
//   synchronous true   an agent used without sync/async waits for its reply
//   progress true      the agent may report progress (callers switch it off)
//   log false, timeout 0 (none), timeout flag false, priority 0,
//   exclusive false, store false, no handler, no connection, empty texts.
#pragma once

#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "KXLConnection/KXLAccessProvider.h"
#include "KXLControl/KXLRequestHandler.h"
#include "KXLCore/KXLRefCounter.h"

namespace KXL {

class KXLRequestContextPrototype : public virtual KXLRefCounter {
public:
    KXLRequestContextPrototype() = default;
    ~KXLRequestContextPrototype() override = default;

    // In the order the options table lists them.
    KXLRequestHandlerSP handler;  // who hears the outcome (sync, async)
    bool timeoutFlag = false;     // timeout's second argument: also a limit for the agent
    bool exclusive = false;
    bool progress = true;
    bool log = false;
    std::int32_t timeout = 0;  // seconds; 0 or less: no time limit
    std::int32_t priority = 0;
    std::string remoteHost;      // the host that serves the request ("" the agent itself)
    bool remoteFlag = false;     // kept for the caller; requests go out alike for both values
    std::string handlerName;     // names the request in the trace of its sending
    std::string session;         // the agent session the request belongs to
    KXLConnectionSP connection;  // send on this connection instead of the access's
    bool synchronous = true;
    bool store = false;
};

typedef boost::intrusive_ptr<KXLRequestContextPrototype> KXLRequestContextSP;

class KXLRequest {
public:
    KXLRequest() = default;
    KXLRequest(const KXLRequest&) = delete;
    KXLRequest& operator=(const KXLRequest&) = delete;
    virtual ~KXLRequest() = default;

    // The request's context (a counted reference), created on first use.
    KXLRequestContextSP getContext();

protected:
    virtual KXLRequestContextSP createContext();

private:
    KXLRequestContextSP m_context;
};

}  // namespace KXL
