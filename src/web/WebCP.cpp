// The webcp operator: construction and registration, the XSLT parameters of
// its transformations, the road of one request (handleRequest) and the
// request-stylesheet chain (see WebCP.h).
#include "web/WebCP.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "web/HttpStatusAnswer.h"
#include "agent/KXACall.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPTimeProfile.h"
#include "KXLConnection/KXLMessageFramer.h"
#include "KXLControl/KXLOpFactory.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/PathGuard.h"
#include "transform/StylesheetNames.h"
#include "web/RequestContext.h"
#include "web/RequestDocument.h"
#include "web/RequestItems.h"
#include "KXAXML/XmlNodeCount.h"
#include "agent/Session.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"

namespace {

// Sets the operator's current request for a scope and clears it on every
// way out.
class CurrentRequest {
public:
    // The slot is a reference to the operator's own m_requestContext, so setting it here makes the
    // context visible to the setters, getXSLDir() and getXSLParams().
    CurrentRequest(RequestContext*& slot, RequestContext* context) : m_slot(slot) {
        m_slot = context;
    }
    ~CurrentRequest() { m_slot = nullptr; }
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;

private:
    RequestContext*& m_slot;
};

// Whether the message's root element has a child "data".
bool has_data(KXL::KXLMessage* message) {
    // A message without an iterator or without a root counts as having no data, so kxaRequest does
    // not send it.
    KXL::KXLIteratorPtr it(message->newIterator());
    return it && it->seekRoot() == 0 && it->seekChild("data") == 0;
}

}  // namespace

std::string masked_ticket(const std::string& ticket) {
    return mask_ticket(ticket);
}

// --- construction ------------------------------------------------------------------------

WebCP::WebCP() : m_requestContext(nullptr), m_enableSessionKeyCheck(true) {
    addMethod("http_request",
              KXLOpMethodInfo(
                  [](KXL::KXLOperatorFunctionalPrototype& op, KXL::KXLMessageIterator* request,
                     KXL::KXLMessageIterator* reply) {
                      // The return value says only whether the operator was a WebCP. What goes
                      // wrong inside handleRequest is told to the client through the reply, and
                      // the method still returns 0.
                      WebCP* self = dynamic_cast<WebCP*>(&op);
                      if (self == nullptr)
                          return -1;
                      self->handleRequest(request, reply);
                      return 0;
                  },
                  100, 0));
}

WebCP::~WebCP() = default;

int WebCP::preProcess(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    // Nothing of one request's environment state serves the next.
    m_veStatus.clear();
    TransformationManager::preProcess(request, reply);
    return 0;
}

// Null outside a request, and also when the request's document could not be built.
KXL::KXLMessage* WebCP::getRequestDocument() {
    return m_requestContext != nullptr ? m_requestContext->getRequestDocument() : nullptr;
}

std::string WebCP::getXSLDir() {
    // A directory named by the packet wins over the configured one, but only while a request is
    // current; before that the base class decides.
    if (m_requestContext != nullptr && !m_requestContext->m_request.m_xslDir.empty())
        return m_requestContext->m_request.m_xslDir;
    return TransformationManager::getXSLDir();
}

int WebCP::getXSLParams(KXCPXSLTInputValues& values) {
    if (KXL::KXLMessage* configuration = getConfiguration()) {
        KXL::KXLIteratorPtr it(configuration->newIterator());
        // The last seekChild() steps onto the first child of "defines", because the loop reads an
        // element before it moves on. An empty "defines" fails here and the loop is skipped.
        if (it && it->seekRoot() == 0 && it->seekChild("defines") == 0 && it->seekChild() == 0) {
            do {
                std::string text;
                const std::string name = it->getName();
                it->getValue(text, std::string());
                // A define without a text is left out, so the stylesheet's own default for that
                // parameter stays in force.
                if (!name.empty() && !text.empty())
                    add_xslt_string_param(name, text, values);
            } while (it->seekNext() == 0);
        }
    }
    if (m_requestContext != nullptr) {
        add_xslt_string_param("siteurl", m_requestContext->getSiteURL(), values);
        add_xslt_string_param("baseurl", m_requestContext->getBaseURL(), values);
        add_xslt_string_param("requesturl", m_requestContext->getRequestURL(), values);
        add_xslt_int_param("auth-result", m_requestContext->getAuthResult(), values);
    } else {
        // The same four names are passed without a request as with one, as empty strings, so a
        // stylesheet finds them set either way. Here "auth-result" is an empty string and not a
        // number.
        for (const char* name : {"siteurl", "baseurl", "requesturl", "auth-result"})
            add_xslt_string_param(name, std::string(), values);
    }
    return TransformationManager::getXSLParams(values);
}

// --- request-flow setters ----------------------------------------------------------------

void WebCP::setNextRequest(const std::string& path) {
    // This setter and the three below write into the current request's context and do nothing when
    // there is none. They are meant to be called while a request stylesheet runs: kxaRequest
    // clears the fields before the step and reads them after it.
    if (m_requestContext != nullptr)
        m_requestContext->m_nextRequest = path;
}

void WebCP::setResponse(const std::string& path) {
    if (m_requestContext != nullptr)
        m_requestContext->m_responseXsl = path;
}

void WebCP::setWaitFor(const std::string& id) {
    if (m_requestContext != nullptr)
        m_requestContext->m_waitFor = id;
}

void WebCP::setAsyncRequest(int async) {
    if (m_requestContext != nullptr)
        m_requestContext->m_async = async != 0;
}

bool WebCP::claimAnswer(const char* what) {
    // Without a current request there is no flag to keep, so the caller may write its answer.
    if (m_requestContext == nullptr)
        return true;
    if (m_requestContext->m_answered) {
        KXCP_ERROR() << m_requestContext->describe() << " - the request has its answer; " << what
                     << " dropped." << std::endl;
        return false;
    }
    // The claim is made before the answer is written, so a claim counts even if the writing then
    // fails. Call this once per answer, right before writing it.
    m_requestContext->m_answered = true;
    return true;
}

// --- the road of a request ---------------------------------------------------------------

int save_299_auth_status(KXL::KXLMessageIterator* reply) {
    // The cursor has to be on the element that is to hold the http_response. A failure part way
    // returns -1 and leaves what was already written in the reply.
    if (reply == nullptr || reply->newChild(KXL::elem::http_response) != 0)
        return -1;
    if (reply->newChild(KXL::elem::status) != 0 || reply->putValue(299, KXL::elem::code) != 0 ||
        reply->putValue(std::string("299 TicketAuthOK"), KXL::elem::text) != 0)
        return -1;
    // Back from status to http_response, so that the referrer policy is added beside the status
    // and not inside it.
    reply->seekParent();
    return add_referrer_policy(reply);
}

namespace {

// The one record of a request refused for its items.
void log_too_many_items(const RequestItemCount& count, std::size_t bound) {
    KXCP_ERROR() << "http request refused with 413: " << count.total << " items, " << count.largest
                 << " of them in \"" << count.section << "\"; the bound is " << bound
                 << " items in a section and in all." << std::endl;
}

}  // namespace

void WebCP::answerUnparsable(KXL::KXLMessageIterator* reply, const std::string& reason) {
    // The reason goes to the log only; the client gets the plain bad request answer, under an
    // element named by the operator's ID.
    logUnparsable(reason);
    if (reply != nullptr && reply->newChild(getID()) == 0)
        write_bad_request(reply);
}

bool WebCP::refuseUnparsed(KXL::KXLMessage& message, std::string_view text) {
    // The director holds what a client sends to the bound and refuses a
    // longer packet before it is read whole; it also writes routing
    // attributes into the root start tag, so here the start tag is not
    // counted: a packet within the bound when it arrived stays within it.
    // The front end never writes a document type declaration: one in a
    // packet could only declare entities that expand to more than the
    // packet's bounds allow.
    if (has_doctype(text)) {
        logUnparsable("a document type declaration, which no web packet holds");
        answerAtOnce(message, true, write_bad_request);
        return true;
    }
    // A text of 1000 bytes whose root start tag ends at 200 counts as 800. When no end of the tag
    // is found, the whole text counts.
    const std::size_t tagEnd = KXL::root_start_tag_end(text);
    const std::size_t sent = text.size() - (tagEnd == std::string_view::npos ? 0 : tagEnd);
    const std::size_t nodeBound = m_bounds.webRequestNodes();
    // The three bounds are tested in turn and the first one broken is the one logged. A packet
    // exactly at a bound passes, since each test asks for more than the bound.
    if (sent > m_bounds.requestBytes) {
        KXCP_ERROR() << "http request refused with 413: " << sent << " bytes from "
                     << message.getOrigin() << "; the bound is " << m_bounds.requestBytes
                     << " bytes." << std::endl;
    } else if (count_xml_nodes(text, nodeBound).nodes > nodeBound) {
        // Whatever becomes a node counts: elements outside the items too,
        // comments, instructions, attributes and references.
        KXCP_ERROR() << "http request refused with 413: more than " << nodeBound << " nodes from "
                     << message.getOrigin() << "; the bound is " << nodeBound << " nodes."
                     << std::endl;
    } else {
        // False means that nothing was answered and the packet may go on to be parsed. On every
        // other way the message has been given its answer, and the caller must not handle it
        // further.
        const RequestItemCount count = count_items_in_text(text);
        if (!count.exceeds(m_bounds.requestItems))
            return false;
        log_too_many_items(count, m_bounds.requestItems);
    }
    answerAtOnce(message, true,
                 [](KXL::KXLMessageIterator* reply) { return write_request_too_large(reply); });
    return true;
}

void WebCP::handleRequest(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply) {
    // A packet that came parsed is counted before anything is built of it.
    const RequestItemCount count = count_items_in_tree(find_http_request(request));
    // A message without an http_request element counts zero items and passes here. This refusal
    // writes to the reply directly, because no request is current yet.
    if (count.exceeds(m_bounds.requestItems)) {
        log_too_many_items(count, m_bounds.requestItems);
        if (reply != nullptr)
            write_request_too_large(reply);
        return;
    }
    RequestContext context(request, reply);
    if (!context.isValid()) {
        write_bad_request(reply);  // 400 at once
        return;
    }
    // m_requestContext is not set at this point, so getXSLDir() would not see the packet's
    // directory; the choice between the two directories is therefore written out. The scope object
    // has to live until the end of the request.
    const std::string& xslDir = context.m_request.m_xslDir;
    request_root_scope root(xslDir.empty() ? TransformationManager::getXSLDir() : xslDir);

    // The outcome is read back from the context below, so this has to run before the
    // authorization-only branch and the switch.
    checkAuth(context);
    KXCPTimeProfileScope scope("http:" + mask_url(context.m_request.m_requestUri));
    // Declared after the context, so it is destroyed first and the operator does not keep a
    // pointer to a context that is gone. The setters and claimAnswer work on this request from
    // here on.
    CurrentRequest current(m_requestContext, &context);

    if (context.m_request.m_authOnly) {
        // The test relies on the order of the AuthResult values: those above not_stored count as
        // authorized. A new value has to be placed with this test and the one before
        // processRequest in mind.
        if (context.getAuthResult() > auth_result::not_stored) {
            KXCP_LOG(3, mainLog) << "checkticketauth ok for: " << mask_url(context.getRequestURL())
                                 << std::endl;
            if (claimAnswer("the 299 answer"))
                save_299_auth_status(reply);
        } else {
            httpSendCode(403);
        }
        return;
    }

    // An authorization-only request has returned by now, so the time zone is restored just for
    // requests that may run stylesheets.
    if (m_session != nullptr)
        m_session->restoreTimezone();
    const std::string d = context.describe();
    std::string screen;
    switch (context.getAuthResult()) {
        // This case and the ok case use m_session without a test, so checkAuth must leave a
        // session behind whenever it reports one of them.
        case auth_result::just_logged: {
            KXCP_LOG(2, mainLog) << d << " - logged as " << m_session->getValue("login").getText()
                                 << " with ticket " << masked_ticket(m_session->getSessionID())
                                 << std::endl;
            auto postlogin = m_xslPaths.find("postlogin");
            if (postlogin != m_xslPaths.end() && !postlogin->second.empty()) {
                // The chain takes over its input and destroys it, so it gets a copy;
                // processRequest needs the document again afterwards. The result itself is not
                // used, only whether there is one: null turns the login into a fatal outcome.
                KXL::KXLMessage* result =
                    runRequestChain(postlogin->second, context.getRequestDocument()->copy(false));
                if (result != nullptr)
                    result->destroy();
                else
                    context.setAuthResult(auth_result::fatal);
            }
            break;
        }
        case auth_result::ok:
            KXCP_LOG(3, mainLog) << d << " - ticket " << masked_ticket(m_session->getSessionID())
                                 << " is ok." << std::endl;
            break;
        case auth_result::fatal:
            KXCP_ERROR() << d << " - fatal error." << std::endl;
            break;
        // Every outcome without a case of its own leads to the login screen. If the configuration
        // names none, the screen stays empty and the outcome becomes fatal.
        default: {
            KXCP_LOG(2, mainLog) << d << " - need authorization." << std::endl;
            auto login = m_xslPaths.find("login");
            if (login != m_xslPaths.end())
                screen = login->second;
            if (screen.empty()) {
                KXCP_ERROR() << "Can't get login XSL filename from config" << std::endl;
                context.setAuthResult(auth_result::fatal);
            }
            break;
        }
    }

    // One of three ways is taken: the login screen, a 500, or the page itself. The session is
    // saved only after a page for which processRequest returned 0, so a failed request does not
    // store its changes here.
    if (!screen.empty()) {
        httpScreen(screen, nullptr);
    } else if (context.getAuthResult() <= auth_result::not_stored) {
        httpSendCode(500);
    } else if (processRequest() == 0) {
        KXACall call(KXL::KXLOperatorSP(this));
        call.saveSession(m_session);
    }
}

int WebCP::processRequest() {
    // Must be called with a current request, as handleRequest does; the pointer is not tested.
    RequestContext& context = *m_requestContext;
    if (!context.m_request.m_clickid.empty())
        KXCP_LOG(1, mainLog) << "autotest:case:" << context.m_request.m_clickid << ":"
                             << mask_url(context.getRequestURL()) << std::endl;
    const std::string path = context.xsl_file_path("req");
    if (path.empty()) {
        KXCP_ERROR() << "Can't determine XSL name by request." << std::endl;
        httpSendCode(404);
        return -1;
    }
    const std::string dir = getXSLDir();
    xsl_cache_sp cache = getStylesheetCache(dir);
    KXL::auto_destroy<KXL::KXLMessage> result;
    // A page needs no request stylesheet. For "/cp/users" under "/cp", when req/users.xsl does not
    // exist, screens/users.xsl is shown at once with no input message.
    if (!cache || !cache->exists(path)) {
        const std::string screen = context.xsl_file_path("screens");
        if (screen.empty()) {
            KXCP_ERROR() << "Can't get output XSL name." << std::endl;
            httpSendCode(500);
            return -1;
        }
        return httpScreen(screen, nullptr);
    }
    // The chain destroys what it is given, while the context still owns its document, hence the
    // copy. The result belongs to this function and is destroyed on every return.
    result.reset(runRequestChain(path, context.getRequestDocument()->copy(false)));
    if (!result) {
        // A null result normally ends in a 500. Redirect state 2 is the exception: an empty
        // "packet" message takes the place of the result, so that the access-denied screen has an
        // input.
        if (getRedirectState() != 2) {
            httpSendCode(500);
            return -1;
        }
        KXL::KXLMessage* empty = KXL::KXLMessage::getFactory()->createNew();
        if (empty == nullptr || empty->create("packet") != 0) {
            KXL::ifDestroy(empty);
            httpSendCode(500);
            return -1;
        }
        result.reset(empty);
        // This goes through the context, where the lines below pick it up; it replaces a response
        // the stylesheet may have set.
        setResponse("screens/access-denied.xsl");
    }
    // A screen named by the request stylesheet wins over the one derived from the URL.
    std::string screen = context.m_responseXsl;
    if (screen.empty())
        screen = context.xsl_file_path("screens");
    if (screen.empty()) {
        KXCP_ERROR() << "Can't get output XSL name." << std::endl;
        httpSendCode(500);
        return -1;
    }
    return httpScreen(screen, result.get());
}

// Takes ownership of the input and returns a message the caller has to destroy, or null. The
// result of one step is the input of the next.
KXL::KXLMessage* WebCP::runRequestChain(std::string path, KXL::KXLMessage* input) {
    for (int step = 1;; ++step) {
        KXL::KXLMessage* result = kxaRequest(path, input);
        // kxaRequest clears m_nextRequest before its stylesheet runs, so a name found here was set
        // by the step just done. It is this name, not the result, that decides whether the chain
        // goes on.
        if (m_requestContext == nullptr || m_requestContext->m_nextRequest.empty())
            return result;
        // The bound is tested after a step that asks for another, so exactly kMaxChainSteps steps
        // may run, and a chain that ends by itself on the last of them still succeeds.
        if (step == kMaxChainSteps) {
            KXCP_ERROR() << m_requestContext->describe() << " - request chain longer than "
                         << kMaxChainSteps << " steps; stopped before '"
                         << m_requestContext->m_nextRequest << "'." << std::endl;
            KXL::ifDestroy(result);
            httpSendCode(500);
            return nullptr;
        }
        // Ownership moves on to the next kxaRequest call, which destroys the message; it must not
        // be destroyed here as well.
        input = result;
        path = m_requestContext->m_nextRequest;
    }
}

int WebCP::waitSeconds() const {
    // The operator's own limit comes first, then the configured "request_timeout", then the
    // default. Zero or a negative number counts as not set in both places, so the wait is not cut
    // to nothing by mistake.
    if (m_timeoutLimit > 0)
        return m_timeoutLimit;
    auto found = m_timeouts.find("request_timeout");
    return found != m_timeouts.end() && found->second > 0 ? found->second : kDefaultWaitSeconds;
}

KXL::KXLMessage* WebCP::kxaRequest(const std::string& path, KXL::KXLMessage* input) {
    // Takes the input over at once, so that it is destroyed on each return below, the early ones
    // included.
    KXL::auto_destroy<KXL::KXLMessage> owned(input);
    if (m_requestContext == nullptr)
        return nullptr;
    // Whatever the step fails at, the chain it belongs to ends after it
    // unless its own stylesheet ran and named a next step.
    m_requestContext->clearRequests();
    const std::string dir = getXSLDir();
    // The path need not come from the URL: a stylesheet's "nextreq" or the configured "postlogin"
    // arrives here too, so the name and its place under the directory are both checked before
    // loading.
    if (!is_safe_stylesheet_name(path) || !is_under_directory(dir, path)) {
        KXCP_ERROR() << "Can't load input XSL '" << path << "': not a request stylesheet name."
                     << std::endl;
        httpSendCode(404);
        return nullptr;
    }
    xsl_document_sp sheet = getStylesheet(path, dir);
    if (!sheet || sheet->get() == xslDocumentTraits::null()) {
        // errno is saved before anything is logged, since writing the record may change it. ENOENT
        // becomes a 404, any other error a 500.
        const int error = errno;
        KXCP_ERROR() << "Can't load input XSL '" << path << "': " << std::strerror(error) << "."
                     << std::endl;
        httpSendCode(error == ENOENT ? 404 : 500);
        return nullptr;
    }
    // While this runs, the stylesheet may set the request-flow fields that are read below and in
    // runRequestChain.
    KXL::auto_destroy<KXL::KXLMessage> result(apply_stylesheet(sheet, owned.get()));
    if (!result)
        return nullptr;

    KXACall call(KXL::KXLOperatorSP(this));
    // A result without "data" is not sent. It can still be the step's result, or the step can wait
    // for an answer named by "waitfor".
    const bool sent = has_data(result.get());
    if (sent && call.sendMsg(result.get(), std::string()) != 0) {
        KXCP_ERROR() << "Can't sent message to KXLgent." << std::endl;
        httpSendCode(500);
        return nullptr;
    }
    // An id from "waitfor" is waited for even if the request is asynchronous or nothing was sent.
    // Without one, an asynchronous or unsent step returns its own result, and a sent message is
    // waited for under its own id.
    std::string id = m_requestContext->m_waitFor;
    if (id.empty()) {
        if (m_requestContext->m_async || !sent)
            return result->copy(true);
        result->getID(id);
    }

    const int seconds = waitSeconds();
    // The steady clock is used because a change of the system time must not make a failure look
    // early or late.
    const auto start = std::chrono::steady_clock::now();
    KXL::KXLMessage* reply = nullptr;
    if (call.exchangeMsg(reply, id, seconds) != 0 || reply == nullptr) {
        // A failed exchange may still have set a reply, which has no other owner.
        KXL::ifDestroy(reply);
        // The 100 milliseconds allow for a wait that ends slightly early. With 30 seconds, a
        // failure after 29.9 seconds or more is a timeout and gives 504; an earlier one gives 500.
        const bool late = std::chrono::steady_clock::now() - start >=
                          std::chrono::seconds(seconds) - std::chrono::milliseconds(100);
        KXCP_ERROR() << "Can't get response from KXLgent"
                     << (late ? " within " + std::to_string(seconds) + " seconds." : ".")
                     << std::endl;
        httpSendCode(late ? 504 : 500);
        return nullptr;
    }
    // The answer is destroyed on return, so the caller gets a copy of its own to destroy.
    KXL::auto_destroy<KXL::KXLMessage> answer(reply);
    return answer->copy(true);
}

// --- registration ------------------------------------------------------------------------

namespace {

// 10 workers at most, a queue of 20, 4 started with the operators;
// /operators/webcp of the configuration may change that.
const boost::intrusive_ptr<KXL::KXLOpFactory> webcp_factory(
    new KXL::KXLOperatorFactory<WebCP, const char*, 10, 20, 4, true>(kWebOperatorID, "", 10));

}  // namespace
