// The libxslt security preferences of every transformation (see the header).
#include "transform/XSLSecurity.h"

#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "KXLCore/vLog.h"
#include "transform/PathGuard.h"

namespace {

// The paths the running transformation was allowed to read. libxslt asks
// before it looks among the documents the run has loaded, so a stylesheet
// that calls document() on one file again and again (DocBook's generated
// texts: about a hundred calls a page) asks for every call, and each
// answer costs the file system three lookups. Within one run, under the
// same roots, a path's answer stays what it was. What is read is checked
// again when it is opened, on its descriptor (open_checked), so a file
// swapped meanwhile is still refused. Compilations (no context) and
// refusals (logged each time) are not kept.
struct read_answers {
    const xsltTransformContext* run = nullptr;
    std::uint64_t roots = 0;
    std::unordered_set<std::string> allowed;
};
thread_local read_answers t_answers;
constexpr std::size_t kMaxAnswers = 1024;

void forget_answers(const xsltTransformContext* run) {
    t_answers.run = run;
    t_answers.roots = path_roots_generation();
    t_answers.allowed.clear();
}

bool allowed_before(const xsltTransformContext* ctxt, const std::string& path) {
    if (ctxt == nullptr)
        return false;
    if (t_answers.run != ctxt || t_answers.roots != path_roots_generation()) {
        forget_answers(ctxt);
        return false;
    }
    return t_answers.allowed.count(path) != 0;
}

// After allowed_before(ctxt, path): the answers are ctxt's.
void remember_allowed(const xsltTransformContext* ctxt, std::string path) {
    if (ctxt == nullptr)
        return;
    assert(t_answers.run == ctxt);
    if (t_answers.allowed.size() >= kMaxAnswers)
        t_answers.allowed.clear();
    t_answers.allowed.insert(std::move(path));
}

// A local file read: libxslt hands over the decoded path of the URL.
int check_read_file(xsltSecurityPrefs*, xsltTransformContext* ctxt, const char* path) {
    std::string name = path ? path : "";
    if (allowed_before(ctxt, name))
        return 1;
    const path_verdict verdict = check_read(name);
    if (verdict == path_verdict::accepted) {
        remember_allowed(ctxt, std::move(name));
        return 1;
    }
    KXCP_ERROR() << "refused to read '" << (path ? path : "") << "': " << describe(verdict)
                 << std::endl;
    return 0;
}

// Network reads go only to the "soap://" input callbacks. libxslt takes
// a file URL whose scheme is not written in lower case ("FILE:///x") for
// a network one; libxml2 reads it as a file, and so it is checked.
int check_read_network(xsltSecurityPrefs* prefs, xsltTransformContext* ctxt, const char* url) {
    if (url && std::strncmp(url, "soap://", 7) == 0)
        return 1;
    if (url && is_file_url(url))
        return check_read_file(prefs, ctxt, file_name_of(url).c_str());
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
    forget_answers(ctxt);  // a new run (its context may lie where an old one did)
    if (ctxt->sec == prefs)
        return 0;
    return xsltSetCtxtSecurityPrefs(prefs, ctxt) == 0 ? 0 : -1;
}
