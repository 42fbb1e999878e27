// WebCP: the "webcp" bus operator that answers the web front end.
//
// Its one method, "http_request", takes the front end's request packet and
// writes an http_response into the reply. The road of one request
// (handleRequest, WebCP.cpp):
//
//   packet parse      a packet that does not parse is answered 400 at once,
//                     with no log-on and no session;
//   authentication    checkAuth (RequestAuth.cpp): the ticket restores the
//                     agent session (with its window key in the URL), or the
//                     configured methods log the user in;
//   the page          the login screen, the post-login chain, or the request
//                     chain (req/<url>.xsl steps that talk to the agent) and
//                     the screen (screens/<url>.xsl) laid out by the
//                     layouter (PageRender.cpp); a logged-in request that
//                     rendered its page saves the session.
//
// Each request writes at most one http_response: a later answer is dropped
// with a record. The request chain is bounded: at most kMaxChainSteps
// steps, a step whose stylesheet cannot be loaded ends it, and each wait for
// the agent is bounded by the request's time-out limit or the operator's
// (then 504).
//
// Instances are pooled like the xslt operator's: each runs in a forked
// worker and serves one request at a time; the request context lives on
// handleRequest's stack and m_requestContext points to it from the end of
// authentication to the end of the handler.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "web/AuthMethod.h"
#include "transform/DocumentCache.h"
#include "transform/TransformationManager.h"
#include "transform/WebRequestOperator.h"

struct RequestContext;
struct _xmlDoc;
struct _xmlNode;
struct _xsltTransformContext;

class WebCP : public TransformationManager, public WebRequestOperator {
public:
    // The longest request chain; a chain that names further steps ends
    // with 500.
    static constexpr int kMaxChainSteps = 32;
    // The wait for the agent's reply when neither the request nor the
    // configuration limits it (seconds).
    static constexpr int kDefaultWaitSeconds = 30;

    WebCP();
    ~WebCP() override;

    // --- platform operations -----------------------------------------------------------
    void init() override;
    int preProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) override;
    void answerUnparsable(KXL::KXLMessageIterator* reply, const std::string& reason) override;
    // A packet longer than the bound of web requests, or with more items
    // than the bound, in a section or in all, is answered 413 with one
    // record, before it is parsed (RequestBounds.h, RequestItems.h).
    bool refuseUnparsed(KXL::KXLMessage& message, std::string_view text) override;
    int getXSLParams(KXCPXSLTInputValues& values) override;
    std::string getXSLDir() override;
    KXL::KXLMessage* getRequestDocument() override;

    // --- the road of a request (WebCP.cpp) ---------------------------------------------
    void handleRequest(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply);
    int processRequest();
    KXL::KXLMessage* runRequestChain(std::string path, KXL::KXLMessage* input);
    KXL::KXLMessage* kxaRequest(const std::string& path, KXL::KXLMessage* input);

    // Request-flow setters of the running request stylesheet; no effect
    // outside a request.
    void setNextRequest(const std::string& path) override;
    void setResponse(const std::string& path) override;
    void setWaitFor(const std::string& id) override;
    void setAsyncRequest(int async) override;

    RequestContext* getRequestContext() const { return m_requestContext; }

    // --- page rendering (PageRender.cpp) -----------------------------------------------
    int httpScreen(const std::string& name, KXL::KXLMessage* message);
    int preProcessLayout(_xsltTransformContext* ctx);
    int httpSendTransformation(KXAXML* result, const xsl_document_sp& stylesheet,
                               KXL::KXLMessageIterator* response);
    int httpSendCode(int code);
    int httpSend(const std::string& path, KXAXML* document, KXL::KXLMessageIterator* response);

    // --- authentication (RequestAuth.cpp) ----------------------------------------------
    void checkAuth(RequestContext& context);
    std::unique_ptr<Session> restoreSession(RequestContext& context);
    std::unique_ptr<Session> logon(const KXL::eid_t& eid, RequestContext& context);
    std::unique_ptr<Session> create_hb_session(const std::string& login,
                                               const std::string& password) override;
    // A session of the environment's administrator for the logged-on user
    // of the current request, or null: the user must be authenticated, the
    // environment known and its kind's method configured in the DM list,
    // and the agent must agree.
    std::unique_ptr<Session> create_dm_session(const KXL::eid_t& eid,
                                               const std::string& login) override;

    // The environment of the current session; invalid without one.
    KXL::KXLEID getSessionEID();
    // State and transition of the session's environment, from this
    // request's cache unless force; 0, or the agent call's result.
    int getVEStatus(std::string& state, std::string& transition, bool force) override;
    int setVEState(const std::string& state) override;
    int setVETransition(const std::string& transition) override;
    int updateVEStatus();

    const std::vector<AuthMethodConfig>& getHBMethods() const { return m_hbMethods; }
    const std::vector<AuthMethodConfig>& getDMMethods() const { return m_dmMethods; }
    bool isSessionKeyCheckEnabled() const { return m_enableSessionKeyCheck; }

private:
    // Writes an answer only when the request has none yet; false (with a
    // record) when it has.
    bool claimAnswer(const char* what);
    // The http_response's content from a result document; 0 or -1.
    int writeResponse(_xmlDoc* document, const xsl_document_sp& stylesheet,
                      KXL::KXLMessageIterator* response);
    // Seconds one wait for the agent may take in this request: the
    // request's time-out limit, else operators/<id>/request_timeout (or
    // default_pool's), else kDefaultWaitSeconds.
    int waitSeconds() const;

    RequestContext* m_requestContext;
    std::vector<AuthMethodConfig> m_hbMethods;
    std::vector<AuthMethodConfig> m_dmMethods;
    // State and transition by environment ID; emptied at each request's
    // start so no request sees another's environment state.
    std::map<std::string, std::pair<std::string, std::string>> m_veStatus;
    bool m_enableSessionKeyCheck;
};

// The masked form of a ticket for records.
std::string masked_ticket(const std::string& ticket);

// The answer to an authentication-only request that passed: status 299.
int save_299_auth_status(KXL::KXLMessageIterator* reply);

// The "Referrer-Policy: same-origin" header every answer carries (the
// window key travels in URLs); reply stands at the http_response. 0 or -1.
int add_referrer_policy(KXL::KXLMessageIterator* response);

// Whether name is an RFC 7230 token and value holds no CR, LF or NUL.
bool is_valid_header(const std::string& name, const std::string& value);

// The session cookie with what it lacks of HttpOnly, SameSite=Lax,
// Path=<scriptName> and, over https, Secure; other values unchanged.
std::string harden_session_cookie(const std::string& value, const std::string& scriptName,
                                  bool https);

// A download path in canonical form ("a/./b//c" gives "a/b/c", leading "/"
// kept); false for a path with a ".." segment, a NUL or a backslash.
bool canonical_download_path(const std::string& path, std::string& canonical);

// The reason phrase of a status code ("Not Found"); "Status" when unknown.
const char* http_reason(int code);
