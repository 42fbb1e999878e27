// WebRequestOperator: what the extension functions of a transformation may
// ask of the operator when it serves a web request.
//
// The web operator (a TransformationManager) implements it; the functions
// find it by asking the current transformation's operator for it, so an
// operator that serves no web request (the xslt operator) simply does not
// have it. Nothing here outlives one transformation's call.
//
//   request flow    the next step, the response screen, the event to wait
//                   for and the asynchronous mark of the running request
//                   chain; no effect outside a request;
//   sessions        new sessions for other log-ons (owned by the caller);
//   environment     state and transition of the session's environment as
//                   the request keeps them.
#pragma once

#include <memory>
#include <string>

#include "KXLCore/KXLGUID.h"

class Session;

class WebRequestOperator {
public:
    virtual ~WebRequestOperator() = default;

    // The directory of the operator's stylesheets.
    virtual std::string getXSLDir() = 0;

    virtual void setNextRequest(const std::string& path) = 0;
    virtual void setResponse(const std::string& path) = 0;
    virtual void setWaitFor(const std::string& id) = 0;
    virtual void setAsyncRequest(int async) = 0;

    // A panel session of another user, or null.
    virtual std::unique_ptr<Session> create_hb_session(const std::string& login,
                                                       const std::string& password) = 0;
    // A session of the environment's administrator, or null.
    virtual std::unique_ptr<Session> create_dm_session(const KXL::eid_t& eid,
                                                       const std::string& login) = 0;

    // 0, or the agent call's result; force reads past the request's cache.
    virtual int getVEStatus(std::string& state, std::string& transition, bool force) = 0;
    virtual int setVEState(const std::string& state) = 0;
    virtual int setVETransition(const std::string& transition) = 0;
};
