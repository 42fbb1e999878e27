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
//
// The check is made on what is opened, not only on the name: the loader
// opens an accepted file itself (open_checked: beneath the descriptor of
// the allowed root that holds it, following no symbolic link, so a
// directory swapped for a link to elsewhere after the root was resolved or
// the name was checked leads nowhere) and hands the descriptor to libxml2
// through an input callback tried before all others, which answers only
// for that one name while the hand-over lasts. The file is the one libxml2
// itself would open for the name (the name as it stands when there is
// such a file, else decoded, as xsltproc reads it), and libxml2 keeps the
// name it asked for (its base URI, the URIs of entities declared in it); a
// name built from the user's own name for the command-line tool's input
// ("../docs/x" beside "../docs/in.xml") is opened in that input's
// directory and keeps its form. Only a relative name resolved as a
// stylesheet reference is handed over under the path it resolved to.
#include "xslext/XSLRegister.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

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

// The file a name stands for, and the verdict on it. The file is the one
// libxml2 would open for the name (file_name_of: the name as it stands
// when there is such a file, else decoded). URLs ("file:" or with a
// scheme) go through check_url; an absolute name is checked as it stands,
// so that a missing file is told apart from one outside the allowed
// directories; a name in the user's input directory as the user wrote it
// is that file (while that input is named relatively, every relative name
// is the file it leads to from the working directory, as libxml2 opens
// it); another relative one is resolved as a stylesheet reference.
// as_named is set when libxml2 is to keep the name as it is.
path_verdict checked_path(const char* URL, std::string& path, bool& as_named) {
    as_named = true;
    if (::strncasecmp(URL, "file:", 5) == 0 || std::strstr(URL, "://"))
        return check_url(URL, std::string(), &path);
    if (URL[0] == '/') {
        path = file_name_of(URL);
        return check_path(path);
    }
    if (std::string mapped; input_named_path(file_name_of(URL), mapped)) {
        path = mapped;
        return check_path(mapped);
    }
    as_named = false;
    return resolve_xsl_path(URL, path) == 0 ? path_verdict::accepted : path_verdict::outside_roots;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The hand-over of a checked descriptor to libxml2: while it lasts, the
// input callback answers for exactly this name with this descriptor.
struct handover {
    const char* name = nullptr;
    int fd = -1;
};
thread_local handover t_handover;

int handed_match(const char* name) {
    return t_handover.fd >= 0 && name != nullptr && std::strcmp(name, t_handover.name) == 0;
}

// The descriptor is read through zlib, as libxml2's own file input is: a
// compressed file is read decompressed, any other as it is.
void* handed_open(const char*) {
    assert(t_handover.fd >= 0);
    gzFile file = ::gzdopen(t_handover.fd, "rb");
    if (file == nullptr)
        return nullptr;  // the descriptor stays with load_handed, which closes it
    t_handover.fd = -1;  // libxml2's from now on
    return file;
}

int handed_read(void* context, char* buffer, int length) {
    return ::gzread(static_cast<gzFile>(context), buffer, static_cast<unsigned>(length));
}

int handed_close(void* context) {
    return ::gzclose(static_cast<gzFile>(context)) == Z_OK ? 0 : -1;
}

// The saved loader's input for name, read from fd (closed here whatever
// happens). Null when libxml2 did not take the descriptor: what it would
// have read then is not the file that was checked.
xmlParserInput* load_handed(const char* name, int fd, const char* ID, xmlParserCtxt* ctxt) {
    t_handover = handover{name, fd};
    xmlParserInput* input = s_savedLoader(name, ID, ctxt);
    const bool taken = t_handover.fd < 0;
    if (!taken) {
        ::close(t_handover.fd);
        t_handover.fd = -1;
    }
    if (input != nullptr && !taken) {
        xmlFreeInputStream(input);
        KXCP_ERROR() << "refused to load '" << name << "': not the file that was checked"
                     << std::endl;
        return nullptr;
    }
    return input;
}

// The loader's input: names from stylesheets only when accepted and when
// what is opened lies under an allowed root (null for refused or missing
// names), the daemon's own names as they are.
xmlParserInput* load_checked(const char* URL, const char* ID, xmlParserCtxt* ctxt) {
    if (!from_stylesheet() || soapMatch(URL))
        return s_savedLoader(URL, ID, ctxt);
    std::string path;
    bool as_named = false;
    path_verdict verdict = checked_path(URL, path, as_named);
    if (verdict != path_verdict::accepted) {
        KXCP_ERROR() << "refused to load '" << URL << "': " << describe(verdict) << std::endl;
        return nullptr;
    }
    if (!file_exists(path)) {
        KXCP_ERROR() << "cannot load '" << path << "': no such file" << std::endl;
        return nullptr;
    }
    const int fd = open_checked(path, verdict);
    if (fd < 0) {
        if (verdict == path_verdict::unresolvable)
            KXCP_ERROR() << "cannot load '" << path << "': " << std::strerror(errno) << std::endl;
        else
            KXCP_ERROR() << "refused to load '" << URL << "': " << describe(verdict) << std::endl;
        return nullptr;
    }
    return load_handed(as_named ? URL : path.c_str(), fd, ID, ctxt);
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
    // Last registered, tried first: the checked descriptor of the loader.
    xmlRegisterInputCallbacks(handed_match, handed_open, handed_read, handed_close);
    s_savedLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(xslEntityLoader);
    s_savedDocLoader = xsltDocDefaultLoader;
    xsltSetLoaderFunc(stylesheet_doc_loader);
    xsltSetDefaultSecurityPrefs(xslSecurityPrefs());
    return 0;
}
