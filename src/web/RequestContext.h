// RequestContext: the state of one web request while the webcp operator
// serves it.
//
// The parsed packet (HttpRequest), the request document the stylesheets see
// (RequestDocument.h), the site URL and the URLs derived from it, the
// outcome of authentication, the window key, and the four request-flow
// fields a running request stylesheet sets ("nextreq", "response",
// "waitfor", "asyncreq") to steer the request chain. One context lives on
// the stack of WebCP::handleRequest per request.
//
// URLs name stylesheets (xsl_file_path): the part of REQUEST_URI under
// SCRIPT_NAME, without the window key and the query, picks req/<rest>.xsl
// and screens/<rest>.xsl. That rest must be a safe URL path
// (StylesheetNames.h), so no URL reaches a file outside the two trees or
// an ".inc" helper.
//
// Records show URLs through mask_url: a window key or a ticket in a URL
// never reaches a log in the clear.
#pragma once

#include <string>

#include "web/AuthMethod.h"
#include "web/HttpRequest.h"

class KXAXML;

namespace KXL {
class KXLMessage;
class KXLMessageIterator;
}  // namespace KXL

struct RequestContext {
    // Parses the packet at request and builds the request document. Never
    // fails: a packet that does not parse leaves isValid() false and no
    // document (the operator answers 400 at once).
    RequestContext(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);
    // A context over a ready document (a copy of message is kept when it is
    // an XML message), without packet and without reply.
    explicit RequestContext(KXL::KXLMessage* message);
    ~RequestContext();
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;

    bool isValid() const { return m_request.isValid(); }
    HttpRequest* getRequest() { return &m_request; }
    KXAXML* getRequestDocument() const { return m_requestDocument; }
    AuthResult getAuthResult() const { return m_authResult; }
    void setAuthResult(AuthResult result) { m_authResult = result; }
    const char* getAuthResultName() const { return auth_result_name(m_authResult); }
    std::string getSiteURL() const { return m_siteUrl; }

    // "http <method> <remote> -> <server> <uri>", the URI masked.
    std::string describe() const;
    // Site URL, SCRIPT_NAME and the window key.
    std::string getBaseURL() const;
    // Site URL and REQUEST_URI with the session's window key put in.
    std::string getRequestURL() const;
    void clearRequests();
    // "<prefix>/<rest>.xsl" for this request, or empty (logged) when the
    // URL names no stylesheet (see the file comment).
    std::string xsl_file_path(const char* prefix) const;

    KXL::KXLMessageIterator* m_reply = nullptr;
    std::string m_nextRequest;
    std::string m_responseXsl;
    std::string m_waitFor;
    bool m_async = false;
    std::string m_sessionKey;
    KXAXML* m_requestDocument = nullptr;
    HttpRequest m_request;
    std::string m_siteUrl;
    AuthResult m_authResult = auth_result::need_login;
    // Set once an http_response was written for this request: a later
    // answer is dropped (with a record) instead of nesting in the first.
    bool m_answered = false;
};
