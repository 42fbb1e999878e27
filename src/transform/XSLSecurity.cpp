// The libxslt security preferences of every transformation (see the header).
#include "transform/XSLSecurity.h"

#include <cstring>

#include "KXLCore/vLog.h"
#include "transform/PathGuard.h"

namespace {

// A local file read: libxslt hands over the decoded path of the URL.
int check_read_file(xsltSecurityPrefs*, xsltTransformContext*, const char* path) {
    const path_verdict verdict = check_path(path ? path : "");
    if (verdict == path_verdict::accepted)
        return 1;
    KXCP_ERROR() << "refused to read '" << (path ? path : "") << "': " << describe(verdict)
                 << std::endl;
    return 0;
}

// Network reads go only to the "soap://" input callbacks.
int check_read_network(xsltSecurityPrefs*, xsltTransformContext*, const char* url) {
    if (url && std::strncmp(url, "soap://", 7) == 0)
        return 1;
    KXCP_ERROR() << "refused to read '" << (url ? url : "") << "' from the network" << std::endl;
    return 0;
}

xsltSecurityPrefs* make_prefs() {
    xsltSecurityPrefs* prefs = xsltNewSecurityPrefs();
    if (!prefs)
        return nullptr;
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_FILE, check_read_file);
    xsltSetSecurityPrefs(prefs, XSLT_SECPREF_READ_NETWORK, check_read_network);
    return prefs;
}

}  // namespace

xsltSecurityPrefs* xslSecurityPrefs() {
    static xsltSecurityPrefs* const prefs = make_prefs();
    return prefs;
}

int xslApplySecurity(xsltTransformContext* ctxt) {
    xsltSecurityPrefs* prefs = xslSecurityPrefs();
    if (!ctxt || !prefs)
        return -1;
    if (ctxt->sec == prefs)
        return 0;
    return xsltSetCtxtSecurityPrefs(prefs, ctxt) == 0 ? 0 : -1;
}
