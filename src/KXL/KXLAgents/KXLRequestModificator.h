// Request options: the options interface, its implementation over the
// request's context, and the join of the options with the request builder.
//
//   KXLRequestModificator<T>       the options, all abstract; every option
//                                  returns T* so that a chain of options
//                                  keeps the concrete type and ends in the
//                                  agent's own operation:
//                                    agent.session(id)->progress(false)->verify(id);
//   KXLRequestModificatorImpl<T>   writes each option into the request's
//                                  context (KXLRequestContext.h);
//   KXLRequestModificatorAgent<T>  adds the request builder KXLRequestAgent
//                                  (a private base: the agents expose what
//                                  their callers may use) and its
//                                  transactions.
//
// KXLRequest is a virtual base of both the options and the builder, so an
// agent has one request with one context: what the options write is what
// the builder and the transport read. Options may be given in any order and
// repeated (the last write wins); exclusive() and store() only switch their
// flag on. The options cannot fail.
#pragma once

#include <cstdint>
#include <string>

#include "KXLAgents/KXLRequestAgent.h"
#include "KXLAgents/KXLRequestContext.h"

namespace KXL {

template <class T>
class KXLRequestModificator {
public:
    virtual ~KXLRequestModificator() = default;

    virtual int beginTransaction() = 0;
    virtual int endTransaction(KXLRequestHandlerSP handler) = 0;
    // The request goes out asynchronously (async) or synchronously (sync);
    // handler hears its outcome; a non-empty name names the request.
    virtual T* async(KXLRequestHandlerSP handler, const std::string& name) = 0;
    virtual T* sync(KXLRequestHandlerSP handler, const std::string& name) = 0;
    // Seconds to wait for the reply (> 0); flag: a limit for the agent too.
    virtual T* timeout(int value, bool flag) = 0;
    // The host that serves the request (e.g. "master").
    virtual T* remote(const std::string& host, bool flag) = 0;
    virtual T* priority(int value) = 0;
    virtual T* exclusive() = 0;
    // Sends on this connection (synchronous or asynchronous, as the mode).
    virtual T* connection(boost::intrusive_ptr<KXLConnectionPrototype> connection) = 0;
    virtual T* progress(bool on) = 0;
    virtual T* log(bool on) = 0;
    // The agent session the request belongs to.
    virtual T* session(const std::string& sessionID) = 0;
    virtual T* store() = 0;
    virtual T* getThis() = 0;
};

template <class T>
class KXLRequestModificatorImpl : public virtual KXLRequestModificator<T>,
                                  public virtual KXLRequest {
public:
    T* async(KXLRequestHandlerSP handler, const std::string& name) override {
        return call(false, handler, name);
    }
    T* sync(KXLRequestHandlerSP handler, const std::string& name) override {
        return call(true, handler, name);
    }
    T* timeout(int value, bool flag) override {
        KXLRequestContextSP context = getContext();
        context->timeout = value;
        context->timeoutFlag = flag;
        return this->getThis();
    }
    T* remote(const std::string& host, bool flag) override {
        KXLRequestContextSP context = getContext();
        context->remoteHost = host;
        context->remoteFlag = flag;
        return this->getThis();
    }
    T* priority(int value) override {
        getContext()->priority = value;
        return this->getThis();
    }
    T* exclusive() override {
        getContext()->exclusive = true;
        return this->getThis();
    }
    T* connection(boost::intrusive_ptr<KXLConnectionPrototype> connection) override {
        getContext()->connection = connection;
        return this->getThis();
    }
    T* progress(bool on) override {
        getContext()->progress = on;
        return this->getThis();
    }
    T* log(bool on) override {
        getContext()->log = on;
        return this->getThis();
    }
    T* session(const std::string& sessionID) override {
        getContext()->session = sessionID;
        return this->getThis();
    }
    T* store() override {
        getContext()->store = true;
        return this->getThis();
    }

    // Stores the handler, the name when it is not empty, and the mode.
    T* call(bool synchronous, const KXLRequestHandlerSP& handler, const std::string& name) {
        KXLRequestContextSP context = getContext();
        context->handler = handler;
        if (!name.empty()) {
            context->handlerName = name;
        }
        context->synchronous = synchronous;
        return this->getThis();
    }
};

template <class T>
class KXLRequestModificatorAgent : public virtual KXLRequestModificatorImpl<T>,
                                   private KXLRequestAgent {
public:
    KXLRequestModificatorAgent(const KXLEID& eid, const KXLAccessProviderSP& access)
        : KXLRequestAgent(eid, access) {}

    int beginTransaction() override { return KXLRequestAgent::beginTransaction(); }
    int endTransaction(KXLRequestHandlerSP handler) override {
        return KXLRequestAgent::endTransaction(handler);
    }

protected:
    // The builder, for the agents' own operations.
    KXLRequestAgent& requestAgent() { return *this; }
    const KXLRequestAgent& requestAgent() const { return *this; }

    KXLRequestContextSP createContext() override { return KXLRequestAgent::createContext(); }

    using KXLRequestAgent::abandonRequest;
    using KXLRequestAgent::beginCommand;
    using KXLRequestAgent::endCommand;
    using KXLRequestAgent::endCommandWithAnswer;
    using KXLRequestAgent::getAccessProvider;
    using KXLRequestAgent::getEID;
    using KXLRequestAgent::getRequestID;
    using KXLRequestAgent::getTarget;
    using KXLRequestAgent::setTarget;
};

}  // namespace KXL
