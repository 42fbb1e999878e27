// Page rendering of the webcp operator: screens through the layouter,
// status-code pages, and the http_response written from a transformation
// result.
//
// A result's top-level elements in the HTTP namespace steer the answer:
//   http:header    a header (name, value), or the status for "Status";
//   http:image     the body: the decoded Base64 of its content;
//   http:download  a file the front end sends from its download root.
// The rest of the result, serialised with the stylesheet's output settings,
// is the body.
//
// What reaches the front end is checked here, whatever the stylesheet
// wrote: header names are RFC 7230 tokens and values hold no CR, LF or NUL;
// a status is 100..599; the session cookie gets HttpOnly, SameSite=Lax, its
// Path and (over https) Secure when it lacks them; every answer carries
// "Referrer-Policy: same-origin" (the window key travels in URLs); a
// download path is canonical and never climbs with "..". A status page
// whose stylesheet writes no status still answers with its code.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <libxml/xpath.h>
#include <libxml/xmlsave.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "transform/ClientContext.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCore/KXLBase64.h"
#include "KXLCore/KXLSID.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIterator.h"
#include "web/LayoutMarks.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "ui/NodeFilters.h"
#include "transform/PathGuard.h"
#include "transform/StylesheetNames.h"
#include "web/RequestContext.h"
#include "ui/SecurityFilter.h"
#include "agent/Session.h"
#include "web/WebCP.h"
#include "KXLCore/vLog.h"
#include "xslext/xslext_internal.h"
#include "KXAXML/XmlTree.h"

namespace {

// Turns transformation results into the operator's http_response. httpScreen applies a screen's
// sheet and, unless its output method is "html", filters the result and applies the layouter;
// httpSendCode applies the sheet configured for a status code. Both end in httpSendTransformation,
// as does httpSend, which claims the answer, opens the http_response and has writeResponse fill
// it. Since an answer can be claimed once, errors before that point can still become a status
// page, while later ones are repaired inside the response already begun.
const char* const kHttpNamespace = XSL_NS_CP "/http";

bool is_named(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The first non-empty occurrence wins.
int store_node_text(xmlNode* node, const char* name, std::string& target) {
    // 0 means the node was taken, so callers chain calls and stop at the first target that takes
    // it. An empty element is taken too but leaves the target empty, and a later one of the same
    // name can still fill it.
    if (!target.empty() || !is_named(node, name))
        return -1;
    target = node_text(node);
    return 0;
}

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Appends one header item to "headers" of the http_response at response.
int append_header(KXL::KXLMessageIterator* response, const std::string& name,
                  const std::string& value) {
    // The first header makes the "headers" element and later ones enter it, so an answer has a
    // single list.
    if (response->seekChild("headers") != 0 && response->newChild("headers") != 0) {
        KXCP_FAILED("it->newChild");
        return -1;
    }
    int result = 0;
    if (response->newChild(KXL::elem::param) != 0 ||
        response->putValue(name, KXL::elem::name) != 0 ||
        response->putValue(value, KXL::elem::value) != 0)
        result = -1;
    else
        response->seekParent();
    response->seekParent();
    return result;
}

int write_status(KXL::KXLMessageIterator* response, int code, const std::string& line) {
    if (response->newChild(KXL::elem::status) != 0)
        return -1;
    const int result = response->putValue(code, KXL::elem::code) == 0 &&
                               response->putValue(line, KXL::elem::text) == 0
                           ? 0
                           : -1;
    response->seekParent();
    return result;
}

int store_http_image(KXL::KXLMessageIterator* response, xmlNode* element) {
    // Body and download exclude each other and the first one wins: an image after a download is
    // dropped without an error.
    if (response->seekPresence(KXL::elem::download) == 0)
        return 0;
    std::string text;
    if (element->children != nullptr) {
        xmlBuffer* buffer = xmlBufferCreate();
        xmlSaveCtxt* save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL);
        xmlSaveTree(save, element->children);
        // Closing the save context flushes it into the buffer, so the content may be read only
        // after this.
        xmlSaveClose(save);
        text.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                    xmlBufferLength(buffer));
        xmlBufferFree(buffer);
    }
    if (text.empty()) {
        KXCP_ERROR() << "failed to send image: empty image data specified" << std::endl;
        return -1;
    }
    std::string bytes;
    KXL::Base64::decode(text, &bytes);
    // A body from an earlier http:image is removed first, so the last image wins.
    response->deleteChild(KXL::elem::body);
    return response->putValueBase64(bytes, KXL::elem::body);
}

int store_http_header(KXL::KXLMessageIterator* response, xmlNode* element,
                      const RequestContext* context) {
    std::string name;
    std::string value;
    for (xmlNode* child = element->children; child != nullptr; child = child->next)
        if (store_node_text(child, "name", name) != 0)
            store_node_text(child, "value", value);
    if (name.empty() || value.empty() || !is_valid_header(name, value)) {
        KXCP_ERROR() << "invalid http:header node" << std::endl;
        return -1;
    }
    if (strcasecmp(name.c_str(), "status") == 0 && response->seekPresence(KXL::elem::status) != 0) {
        // For "404 Not Found" atoi reads 404, which becomes the code, and the whole value becomes
        // the status text. A value that does not start with a number gives 0 and is refused.
        const int code = std::atoi(value.c_str());
        if (code < 100 || code > 599) {
            KXCP_ERROR() << "invalid HTTP response status in XSLT transformation result"
                         << std::endl;
            return -1;
        }
        return write_status(response, code, value);
    }
    // Without a context neither script name nor scheme is known, and the cookie goes out as the
    // stylesheet wrote it.
    if (strcasecmp(name.c_str(), "Set-Cookie") == 0 && context != nullptr) {
        const HttpRequest& request = context->m_request;
        const bool https =
            request.m_scheme == "https" || request.m_scriptUri.compare(0, 8, "https://") == 0;
        value = harden_session_cookie(value, request.m_scriptName, https);
    }
    return append_header(response, name, value);
}

// The download element's content; the iterator stands in it.
int fill_download(KXL::KXLMessageIterator* response, xmlNode* element, const Session* session) {
    std::string cwd, path, size, eid;
    for (xmlNode* child = element->children; child != nullptr; child = child->next) {
        if (store_node_text(child, "cwd", cwd) != 0 && store_node_text(child, "path", path) != 0 &&
            store_node_text(child, "size", size) != 0)
            store_node_text(child, "eid", eid);
        // Each dst element gets a dst of its own in the answer, unlike the four plain values,
        // where the first non-empty one counts.
        if (!is_named(child, "dst"))
            continue;
        if (response->newChild(KXL::elem::dst) != 0)
            return -1;
        for (xmlNode* part = child->children; part != nullptr; part = part->next) {
            if (part->type != XML_ELEMENT_NODE)
                continue;
            const std::string partName = reinterpret_cast<const char*>(part->name);
            // Removing the old value first makes the last of several parts with the same name win.
            response->deleteChild(partName);
            response->putValue(node_text(part), partName);
        }
        response->seekParent();
    }
    std::string cwdText;
    // The stylesheet gives cwd in Base64 but path as plain text. The cwd is decoded for the check,
    // and its canonical form is encoded again when it is written.
    KXL::Base64::decode(cwd, &cwdText);
    std::string canonicalPath;
    std::string canonicalCwd;
    // path and size must be present, while an empty cwd passes, as canonical_download_path accepts
    // an empty string.
    if (path.empty() || size.empty() || !canonical_download_path(path, canonicalPath) ||
        !canonical_download_path(cwdText, canonicalCwd)) {
        KXCP_ERROR() << "invalid http:download node" << std::endl;
        return -1;
    }
    if (response->putValue(eid, KXL::elem::eid) != 0 ||
        response->putValue(canonicalPath, KXL::elem::path) != 0 ||
        response->putValue(size, KXL::elem::size) != 0 ||
        response->putValueBase64(canonicalCwd, KXL::elem::cwd) != 0)
        return -1;
    if (session != nullptr) {
        KXL::KXLEID environment;
        if (environment.fromString(eid) == 0 && environment.isValid()) {
            // The environment's members SID (local SID 0, type 2) is added to a local token that
            // is sent with this download only. Without a valid eid the session's token goes out as
            // it is.
            KXL::KXLToken token = session->getToken();
            token.getSIDs().insert(KXL::KXLLocalSID(0, 2, environment).getSID());
            response->putObj(token, KXL::elem::token);
        } else {
            response->putObj(session->getToken(), KXL::elem::token);
        }
    }
    return 0;
}

int store_http_download(KXL::KXLMessageIterator* response, xmlNode* element,
                        const Session* session) {
    // The counterpart of the test in store_http_image: a download after a body is dropped without
    // an error.
    if (response->seekPresence(KXL::elem::body) == 0)
        return 0;
    if (response->seekChild(KXL::elem::download) != 0 &&
        response->newChild(KXL::elem::download) != 0) {
        KXCP_FAILED("it->newChild");
        return -1;
    }
    const int result = fill_download(response, element, session);
    response->seekParent();
    return result;
}

// POSIX dirname and basename of path.
void split_xsl_path(const std::string& path, std::string& directory, std::string& file) {
    // "a/b.xsl" gives "a" and "b.xsl", "/b.xsl" gives "/" and "b.xsl", and a bare "b.xsl" gives
    // "." and "b.xsl".
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        file = path;
        return;
    }
    directory = slash == 0 ? "/" : path.substr(0, slash);
    file = path.substr(slash + 1);
}

// Whether a screen's output goes through the UI filters and the layouter:
// every output method but "html".
bool needs_layout(const xsltStylesheet* style) {
    // A sheet that declares no output method has a null method and goes through the layouter as
    // well.
    return style != nullptr &&
           (style->method == nullptr ||
            std::strcmp(reinterpret_cast<const char*>(style->method), "html") != 0);
}

// The serialised result (the stylesheet's output settings); false when it
// cannot be serialised.
bool serialise_result(xmlDoc* document, xsltStylesheet* style, std::string& out) {
    xmlChar* text = nullptr;
    int length = 0;
    if (xsltSaveResultToString(&text, &length, document, style) != 0)
        return false;
    // An empty result may come back as a null text; that is an empty string and success here, and
    // writeResponse deals with it.
    out.assign(text != nullptr ? reinterpret_cast<char*>(text) : "", text != nullptr ? length : 0);
    xmlFree(text);
    return true;
}

}  // namespace

// --- checks of what goes out -------------------------------------------------------------

bool is_valid_header(const std::string& name, const std::string& value) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!is_token_char(c))
            return false;
    // The length 3 is needed: built from the literal alone, the string would end at the NUL and
    // the search would miss that character.
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string harden_session_cookie(const std::string& value, const std::string& scriptName,
                                  bool https) {
    // The 12 characters are the cookie's name with its equals sign; other cookies are returned
    // unchanged.
    if (value.compare(0, 12, "kxcpSession=") != 0)
        return value;
    bool httpOnly = false, sameSite = false, path = false, secure = false;
    // The search starts at the first semicolon, so nothing in the cookie's own value is taken for
    // an attribute.
    std::string::size_type at = value.find(';');
    while (at != std::string::npos) {
        std::string::size_type next = value.find(';', at + 1);
        // In "kxcpSession=a; Path=/" the semicolon is at 13 and no other follows, so the attribute
        // is " Path=/". Without its leading space and the part from the equals sign on, the key is
        // "Path". A key without an equals sign, such as HttpOnly, is kept whole.
        std::string attribute =
            value.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        attribute.erase(0, attribute.find_first_not_of(' '));
        const std::string key = attribute.substr(0, attribute.find('='));
        httpOnly = httpOnly || strcasecmp(key.c_str(), "HttpOnly") == 0;
        sameSite = sameSite || strcasecmp(key.c_str(), "SameSite") == 0;
        path = path || strcasecmp(key.c_str(), "Path") == 0;
        secure = secure || strcasecmp(key.c_str(), "Secure") == 0;
        at = next;
    }
    // Attributes are only appended, so one the stylesheet set keeps its value. With script name
    // "/cp" over https, "kxcpSession=a" becomes "kxcpSession=a; Path=/cp; HttpOnly; SameSite=Lax;
    // Secure".
    std::string out = value;
    if (!path)
        out += "; Path=" + (scriptName.empty() ? std::string("/") : scriptName);
    if (!httpOnly)
        out += "; HttpOnly";
    if (!sameSite)
        out += "; SameSite=Lax";
    // Browsers do not send a Secure cookie over plain http, so adding it there would lose the
    // session.
    if (https && !secure)
        out += "; Secure";
    return out;
}

bool canonical_download_path(const std::string& path, std::string& canonical) {
    // An empty path is let through whatever the syntax check says, because a download's cwd may be
    // empty; fill_download refuses an empty path itself.
    if (check_path_syntax(path) != path_verdict::accepted && !path.empty())
        return false;
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    std::string::size_type start = 0;
    // "/a//./b/" gives the segments "", "a", "", ".", "b" and "". Only "a" and "b" are kept, so
    // the result is "/a/b". The leading slash comes from the first value of out, and the trailing
    // one is lost.
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        // Such a segment is refused, not resolved, so "a/../b" fails although it stays inside.
        // canonical is assigned only at the end and keeps its old value on a refusal.
        if (segment == "..")
            return false;
        if (!segment.empty() && segment != ".") {
            if (!out.empty() && out.back() != '/')
                out += '/';
            out += segment;
        }
        start = end + 1;
    }
    canonical = out;
    return true;
}

const char* http_reason(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 299:
            return "TicketAuthOK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            // A code without an entry still gets a complete status line: 418 becomes "418 Status".
            return "Status";
    }
}

int add_referrer_policy(KXL::KXLMessageIterator* response) {
    // The iterator must stand in the http_response, as append_header looks for "headers" below its
    // current element.
    return append_header(response, "Referrer-Policy", "same-origin");
}

// --- the operations ----------------------------------------------------------------------

int WebCP::httpScreen(const std::string& name, KXL::KXLMessage* message) {
    const std::string dir = getXSLDir();
    // The name is checked before any sheet is loaded, and a refusal gets the same 404 as a sheet
    // that does not exist.
    if (!is_under_directory(dir, name)) {
        KXCP_ERROR() << "Can't load output XSL '" << name << "': outside the stylesheet directory."
                     << std::endl;
        return httpSendCode(404);
    }
    xsl_document_sp sheet = getStylesheet(name, dir);
    // errno tells a missing sheet (404) from one that failed to load (500), so it has to be read
    // before other calls can change it.
    if (!sheet || sheet->get() == xslDocumentTraits::null())
        return httpSendCode(errno == ENOENT ? 404 : 500);
    if (message == nullptr)
        message = getRequestDocument();
    if (message == nullptr)
        return -1;
    KXL::auto_destroy<KXAXML> result(apply_stylesheet(sheet, message));
    if (!result) {
        KXCP_ERROR() << "Can't process output XSL transformation for " << name << std::endl;
        return httpSendCode(500);
    }
    if (needs_layout(sheet->get())) {
        auto layouter = m_xslPaths.find("layouter");
        if (layouter == m_xslPaths.end() || layouter->second.empty()) {
            KXCP_ERROR() << "Can't get XSL layouter filename from config" << std::endl;
            return httpSendCode(500);
        }
        xsltTransformContext* ctx = prepareTransformContext(sheet, result.get());
        if (ctx == nullptr) {
            KXCP_ERROR() << "Layout pre-process for " << name
                         << " failed - unable to prepare transformation context" << std::endl;
            return httpSendCode(500);
        }
        // The filters write their marks into the screen's result, so they must run before the
        // layouter's sheet is applied to that tree.
        preProcessLayout(ctx);
        xsl_document_sp layout = getStylesheet(layouter->second, dir);
        if (!layout || layout->get() == xslDocumentTraits::null()) {
            // Saved first, because freeing the context may change errno before it is tested.
            const int error = errno;
            freeTransformContext(ctx);
            return httpSendCode(error == ENOENT ? 404 : 500);
        }
        KXAXML* page = apply_stylesheet(layout, result.get());
        freeTransformContext(ctx);
        if (page == nullptr) {
            KXCP_ERROR() << "Can't process output XSL transformation for " << name << std::endl;
            return httpSendCode(500);
        }
        // The screen's result is replaced only now, after the layouter has read it and the context
        // made over it is freed. The sheet changes with it, so the page is serialised with the
        // layouter's output settings.
        result.reset(page);
        sheet = layout;
    }
    return httpSendTransformation(result.get(), sheet, m_requestContext->m_reply);
}

// The layout pass: every element of the screen's result that carries a
// filtering attribute goes through the UI-markup filters (UIFilter.h), which
// mark it "restricted" or "disabled" for the layouter. The security filter
// asks the agent once for the whole page, in finalize.
int WebCP::preProcessLayout(xsltTransformContext* ctx) {
    KXCPTimeProfileScope scope("ext:preProcessLayout");
    xmlNodeSet* found = find_layout_marks(ctx->document->doc);
    if (found == nullptr) {
        KXCP_ERROR() << "Failed to collect the screen's UI markup elements" << std::endl;
        return -1;
    }
    int status = 0;
    // A page without marked elements builds no filters at all.
    if (found->nodeNr > 0) {
        KXCP_LOG(4, mainLog) << "Filter " << found->nodeNr << " UI markup elements" << std::endl;
        const ClientContext client(this);
        ZUL::UIMarkupNodeRestrictionFilter restriction;
        ZUL::UIMarkupNodeCondFilter condition(ctx);
        ZUL::UIMarkupNodeOpFilter operation(&client);
        ZUL::UIMarkupNodeSecurityFilter security(&client);
        ZUL::UIMarkupNodePlatformFilter platform(&client);
        ZUL::UIMarkupSVEFilter serviceContainer(&client);
        // The chain is given pointers to the filters; being declared after them, it is destroyed
        // before they are.
        ZUL::RestrictiveFilterChain<xmlNode*> chain;
        chain.addFilter(&restriction);
        chain.addFilter(&condition);
        chain.addFilter(&operation);
        chain.addFilter(&security);
        chain.addFilter(&platform);
        chain.addFilter(&serviceContainer);
        status = ZUL::filter_elements(chain, found);
    }
    // This frees the set alone; the marked elements stay in the document for the layouter.
    xmlXPathFreeNodeSet(found);
    return status;
}

int WebCP::httpSendTransformation(KXAXML* result, const xsl_document_sp& stylesheet,
                                  KXL::KXLMessageIterator* response) {
    KXCPTimeProfileScope scope("html:");
    xmlDoc* document = result != nullptr ? result->getDoc() : nullptr;
    if (document == nullptr || response == nullptr)
        return -1;
    if (!claimAnswer("a page"))
        return -1;
    // The iterator enters the new http_response and is still in it on return; httpSendCode relies
    // on this when it looks for the status.
    if (response->newChild(KXL::elem::http_response) != 0)
        return -1;
    if (writeResponse(document, stylesheet, response) == 0)
        return add_referrer_policy(response);
    // A page that failed half-way answers 500 rather than an empty 200 (the
    // status page that would say so finds the answer taken).
    response->deleteChild(KXL::elem::body);
    response->deleteChild(KXL::elem::download);
    // A status the page wrote before it failed is kept, and so are its headers; only the body or
    // download is taken back.
    if (response->seekPresence(KXL::elem::status) != 0)
        write_status(response, 500, "500 Internal Server Error");
    add_referrer_policy(response);
    return -1;
}

int WebCP::writeResponse(xmlDoc* document, const xsl_document_sp& stylesheet,
                         KXL::KXLMessageIterator* response) {
    for (xmlNode* node = document->children; node != nullptr;) {
        // Taken before the node is handled, as a steering element is freed at the end of the
        // round.
        xmlNode* next = node->next;
        if (node->type != XML_ELEMENT_NODE || node->ns == nullptr ||
            std::strcmp(reinterpret_cast<const char*>(node->ns->href), kHttpNamespace) != 0) {
            node = next;
            continue;
        }
        int handled = -1;
        if (is_named(node, "image")) {
            handled = store_http_image(response, node);
        } else if (is_named(node, "header")) {
            handled = store_http_header(response, node, m_requestContext);
        } else if (is_named(node, "download")) {
            handled = store_http_download(response, node, m_session);
        } else {
            KXCP_ERROR() << "unsupported http:" << node->name << " tag" << std::endl;
            return -1;
        }
        if (handled != 0)
            return -1;
        // Unlinking keeps the element out of the serialised body, and must come first because
        // xmlFreeNode does not detach a node from its tree.
        xmlUnlinkNode(node);
        xmlFreeNode(node);
        node = next;
    }
    // An image or a download is the whole answer; the rest of the result is then not serialised.
    if (response->seekPresence(KXL::elem::body) == 0 ||
        response->seekPresence(KXL::elem::download) == 0)
        return 0;
    std::string text;
    if (!serialise_result(document, stylesheet ? stylesheet->get() : nullptr, text)) {
        KXCP_ERROR() << "cannot convert XSLT transformation result to HTML" << std::endl;
        return -1;
    }
    KXCP_LOG(4, mainLog) << "resulting document size is " << text.size() << std::endl;
    // An empty page is one zero byte, as the front end expects.
    if (text.empty())
        text.assign(1, '\0');
    return response->putValueBase64(text, KXL::elem::body);
}

int WebCP::httpSendCode(int code) {
    // Tested before any sheet is looked up, so no status page is rendered that could not be sent.
    if (m_requestContext != nullptr && m_requestContext->m_answered) {
        claimAnswer(("the status page " + std::to_string(code)).c_str());
        return -1;
    }
    // The configuration names these sheets by code: 404 is looked up as "http404".
    const std::string key = "http" + std::to_string(code);
    auto entry = m_xslPaths.find(key);
    if (entry == m_xslPaths.end() || entry->second.empty()) {
        KXCP_ERROR() << "Can't get HTTP " << code << " XSL filename from config" << std::endl;
        return -1;
    }
    const std::string& name = entry->second;
    KXL::auto_destroy<KXL::KXLMessage> document;
    if (getRequestDocument() != nullptr) {
        // auto_destroy destroys the document on return, so it gets a copy and the request document
        // lives on.
        document.reset(getRequestDocument()->copy(false));
    } else {
        // With no request document the sheet is applied to an empty http_request element, so a
        // status page is still possible.
        KXAXML* bare = new KXAXML;
        bare->create("http_request");
        document.reset(bare);
    }
    xsl_document_sp sheet = getStylesheet(name, getXSLDir());
    if (!sheet || sheet->get() == xslDocumentTraits::null()) {
        KXCP_ERROR() << "Can't get XSL '" << name << "': " << std::strerror(errno) << std::endl;
        // The -2 sets a status sheet that cannot be loaded apart from the other failures, which
        // give -1.
        return -2;
    }
    KXL::auto_destroy<KXAXML> result(apply_stylesheet(sheet, document.get()));
    if (!result) {
        KXCP_ERROR() << "Can't process output XSL transformation for " << name << std::endl;
        return -1;
    }
    if (m_requestContext == nullptr)
        return -1;
    KXL::KXLMessageIterator* response = m_requestContext->m_reply;
    // Whether the page wrote a status is known only after this call. If it did not, code 404 is
    // written as "404 Not Found".
    const int sent = httpSendTransformation(result.get(), sheet, response);
    // The page's own status wins; a page that wrote none answers its code.
    if (sent == 0 && response->seekPresence(KXL::elem::status) != 0)
        write_status(response, code, std::to_string(code) + " " + http_reason(code));
    return sent;
}

int WebCP::httpSend(const std::string& path, KXAXML* document, KXL::KXLMessageIterator* response) {
    std::string dir;
    std::string file;
    split_xsl_path(path, dir, file);
    xsl_document_sp sheet = getStylesheet(file, dir);
    // Failures here are handed back as 404 or 500 and no status page is sent; the last call
    // returns 0 or -1 instead, so the caller has to tell both kinds apart.
    if (!sheet || sheet->get() == xslDocumentTraits::null())
        return errno == ENOENT ? 404 : 500;
    // Made only when no request is being served; it lives until the return, and so through both
    // the transformation and the sending.
    std::unique_ptr<RequestContext> own;
    if (m_requestContext == nullptr) {
        own.reset(new RequestContext(document));
        own->clearRequests();
    }
    KXL::auto_destroy<KXAXML> result(apply_stylesheet(sheet, document));
    if (!result) {
        KXCP_ERROR() << "Can't process output XSL transformation for " << path << std::endl;
        return 500;
    }
    return httpSendTransformation(result.get(), sheet, response);
}
