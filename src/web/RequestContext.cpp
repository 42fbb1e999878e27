// The request context of one web request (see RequestContext.h).
#include "web/RequestContext.h"

#include <memory>

#include "KXAXML/KXAXML.h"
#include "KXLMessage/KXLMessage.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "transform/StylesheetNames.h"
#include "web/RequestDocument.h"
#include "KXLCore/vLog.h"

namespace {

// "/cp/" and "/cp//" both become "/cp", and "/" becomes empty. The emptiness test comes first
// because back() must not be called on an empty string.
std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

RequestContext::RequestContext(KXL::KXLMessageIterator* request, KXL::KXLMessageIterator* reply)
    : m_reply(reply) {
    if (request == nullptr || m_request.init(request) != 0) {
        KXCP_ERROR() << "invalid request packet" << std::endl;
        return;
    }
    m_requestDocument = build_request_document(request);
    if (m_request.m_httpHost.empty())
        return;
    const std::string::size_type scheme = m_request.m_scriptUri.find("://");
    if (scheme == std::string::npos) {
        KXCP_ERROR() << "SCRIPT_URI '" << mask_url(m_request.m_scriptUri)
                     << "' has no scheme; the site URL stays empty." << std::endl;
        return;
    }
    // The three characters of "://" are kept with the scheme: for "https" the separator is at 5,
    // so the first 8 characters come from SCRIPT_URI and m_httpHost follows. The host inside
    // SCRIPT_URI is dropped.
    m_siteUrl = m_request.m_scriptUri.substr(0, scheme + 3) + m_request.m_httpHost;
}

RequestContext::RequestContext(KXL::KXLMessage* message) {
    if (message == nullptr)
        return;
    KXL::KXLMessage* copy = message->copy(false);
    // The cast tells whether the copy is an XML message. When it is not, nothing else owns the
    // copy, so it is destroyed here.
    m_requestDocument = dynamic_cast<KXAXML*>(copy);
    if (m_requestDocument == nullptr)
        KXL::ifDestroy(copy);
}

RequestContext::~RequestContext() {
    // The context owns the document from either constructor, so the pointer from
    // getRequestDocument() ends with the context. Code that gives the document away has to pass a
    // copy.
    KXL::ifDestroy(m_requestDocument);
}

std::string RequestContext::describe() const {
    return "http " + m_request.m_requestMethod + " " + m_request.m_remoteAddr + " -> " +
           m_request.m_serverAddr + " " + mask_url(m_request.m_requestUri);
}

std::string RequestContext::getBaseURL() const {
    return m_siteUrl + m_request.m_scriptName + m_sessionKey;
}

std::string RequestContext::getRequestURL() const {
    const std::string& uri = m_request.m_requestUri;
    if (m_sessionKey.empty())
        return m_siteUrl + uri;
    // With SCRIPT_NAME "/cp" and the URI "/cp/wnd,1/users" the tail first starts at 3. The search
    // from 4 skips the slash before the old key and finds 9, so "/users" is put after the
    // session's own key.
    std::string::size_type at = m_request.m_scriptName.size();
    if (uri.find("/wnd,") != std::string::npos)
        at = uri.find('/', at + 1);
    // A URI shorter than SCRIPT_NAME, or a key with nothing after it, keeps
    // the URI as it came.
    if (at == std::string::npos || at > uri.size())
        return m_siteUrl + uri;
    return m_siteUrl + m_request.m_scriptName + m_sessionKey + uri.substr(at);
}

void RequestContext::clearRequests() {
    m_nextRequest.clear();
    m_responseXsl.clear();
    m_waitFor.clear();
    m_async = false;
}

std::string RequestContext::xsl_file_path(const char* prefix) const {
    std::string uri = m_request.m_requestUri;
    if (!m_sessionKey.empty()) {
        // With SCRIPT_NAME "/cp" and the key "/wnd,1", "/cp/wnd,1/users/?a=1" becomes
        // "/cp/users/?a=1", then "/cp/users", and the prefix "req" gives "req/users.xsl".
        const std::string::size_type key = uri.find(m_sessionKey);
        if (key != std::string::npos)
            uri.erase(key, m_sessionKey.size());
    }
    std::string script = m_request.m_scriptName;
    if (uri.empty() || script.empty()) {
        KXCP_ERROR() << "Can't get URL parameters from request" << std::endl;
        return std::string();
    }
    uri = strip_trailing_slashes(uri.substr(0, uri.find_first_of("?&,")));
    script = strip_trailing_slashes(script);
    // A URI shorter than SCRIPT_NAME compares unequal too, so the substr below starts within the
    // string.
    if (uri.compare(0, script.size(), script) != 0) {
        KXCP_ERROR() << "invalid URL in http request " << mask_url(uri) << std::endl;
        return std::string();
    }
    std::string rest = uri.substr(script.size());
    if (rest.empty())
        return std::string(prefix) + "/index.xsl";
    // A rest that does not begin with "/" (/cpx under /cp) is another
    // location, not a page of this one.
    if (rest[0] != '/') {
        KXCP_ERROR() << "invalid URL in http request " << mask_url(uri) << std::endl;
        return std::string();
    }
    rest.erase(0, 1);
    if (!is_safe_url_path(rest)) {
        KXCP_ERROR() << "Invalid characters in XSL path: " << mask_url(rest) << std::endl;
        return std::string();
    }
    return std::string(prefix) + "/" + rest + ".xsl";
}
