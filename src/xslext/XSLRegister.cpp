// Registration of the XSLT extensions, and the process's entity loader.
//
// Everything is registered once, at start-up, before the shared store may
// swap libxml2's allocator: the extension module (declared functions
// register themselves during static initialisation), EXSLT, the input
// callbacks ("soap://" after libxml2's defaults, so it is tried first), the
// entity loader, libxslt's document loader and the security preferences
// every transformation starts with.
//
// The entity loader is the gate for names that come from stylesheets:
// everything libxslt loads (stylesheets, imports, includes, document())
// passes libxslt's document loader, which we wrap to mark the thread, and
// every entity or XInclude those documents pull in, or that a running
// transformation loads, reaches the entity loader while the mark is set or
// a transformation is current, or that a document a user named pulls in
// (user_input_scope: the command-line tool's XML file and stylesheet). Such
// a name is decoded and resolved as a
// stylesheet reference and must lie under the allowed roots (PathGuard,
// through resolve_xsl_path; "file:" URLs are decoded and checked as they
// are, other schemes refused); only then does it reach the loader that was
// installed before ours. The file must exist when it is handed on: libxml2
// retries a missing file under its URL-unescaped name, which would decode
// the name a second time. The daemon's own reads (its configuration, the
// repositories) are not names from outside and pass unchanged.
#include "xslext/XSLRegister.h"

#include <sys/stat.h>

#include <cstring>

#include <libexslt/exslt.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>

#include "KXLCore/vLog.h"
#include "transform/PathGuard.h"
#include "transform/utils.h"
#include "xslext/SoapInput.h"
#include "transform/XSLSecurity.h"
#include "xslext/xslext_internal.h"

namespace {

xmlExternalEntityLoader s_savedLoader = nullptr;
xsltDocLoaderFunc s_savedDocLoader = nullptr;

// Open checked scopes of this thread: user_input_scopes, and loads libxslt
// makes for a stylesheet in progress.
thread_local int t_checkedScopes = 0;

xmlDoc* stylesheet_doc_loader(const xmlChar* URI, xmlDict* dict, int options, void* ctxt,
                              xsltLoadType type) {
    user_input_scope checked;
    return s_savedDocLoader(URI, dict, options, ctxt, type);
}

// Whether the name being loaded comes from a stylesheet or from a document
// a user named.
bool from_stylesheet() {
    return t_checkedScopes > 0 || xslTransformation.get() != nullptr;
}

// The file a name stands for, and the verdict on it. URLs ("file:" or
// with a scheme) go through check_url; an absolute name is checked as it
// stands, so that a missing file is told apart from one outside the
// allowed directories; a relative one is resolved as a stylesheet
// reference.
path_verdict checked_path(const char* URL, std::string& path) {
    if (std::strncmp(URL, "file:", 5) == 0 || std::strstr(URL, "://"))
        return check_url(URL, std::string(), &path);
    if (URL[0] == '/') {
        path = uri_unescape(URL);
        return check_path(path);
    }
    return resolve_xsl_path(URL, path) == 0 ? path_verdict::accepted : path_verdict::outside_roots;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The loader's input: names from stylesheets only when accepted (null for
// refused or missing names), the daemon's own names as they are.
xmlParserInput* load_checked(const char* URL, const char* ID, xmlParserCtxt* ctxt) {
    if (!from_stylesheet() || soapMatch(URL))
        return s_savedLoader(URL, ID, ctxt);
    std::string path;
    const path_verdict verdict = checked_path(URL, path);
    if (verdict != path_verdict::accepted) {
        KXCP_ERROR() << "refused to load '" << URL << "': " << describe(verdict) << std::endl;
        return nullptr;
    }
    if (!file_exists(path)) {
        KXCP_ERROR() << "cannot load '" << path << "': no such file" << std::endl;
        return nullptr;
    }
    return s_savedLoader(path.c_str(), ID, ctxt);
}

}  // namespace

user_input_scope::user_input_scope() {
    ++t_checkedScopes;
}

user_input_scope::~user_input_scope() {
    --t_checkedScopes;
}

xmlParserInput* xslEntityLoader(const char* URL, const char* ID, xmlParserCtxt* ctxt) {
    warningSAXFunc warning = ctxt && ctxt->sax ? ctxt->sax->warning : nullptr;
    xmlParserInput* input = URL && s_savedLoader ? load_checked(URL, ID, ctxt) : nullptr;
    if (!input && warning && (URL || ID))
        warning(ctxt, "failed to load external entity \"%s\"\n", URL ? URL : ID);
    return input;
}

int xslRegisterExtensions() {
    static bool registered = false;
    if (registered)
        return 0;
    registered = true;

    xslRegisterModule();
    exsltRegisterAll();
    xmlRegisterDefaultInputCallbacks();
    registerSoapInputCallbacks();
    s_savedLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(xslEntityLoader);
    s_savedDocLoader = xsltDocDefaultLoader;
    xsltSetLoaderFunc(stylesheet_doc_loader);
    xsltSetDefaultSecurityPrefs(xslSecurityPrefs());
    return 0;
}
