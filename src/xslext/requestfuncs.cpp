// Request and upload data functions: what a stylesheet learns of the
// request it serves and of its user, documents of the panel's directories,
// names for temporary files, and copying a local file into an environment.
//
//   qy:login()                       the user's auth name as "login"
//   qy:param(name, section?)         the non-empty values of a parameter
//   qy:postget(name)                 its first posted value
//   qy:document(file, alias?, opts)  a document of a configured directory
//   qy:get-temp-file(name, ext?)     <ipc directory>/<name>.<ext>
//   qy:upload-file(local, dest, eids) the file copied through "filer"
//
// Names from stylesheets never choose a path by themselves: a file name is
// relative (no "/" at its start, no ".." segment, no NUL), an alias or a
// temporary name is a bare name, the canonical path must stay inside the
// directory it names, and a file is opened with O_NOFOLLOW and read only
// when it is a regular file. upload-file reads only files of the upload
// directory (paths "upload") or the IPC directory (paths "ipc", else
// /var/opt/qor/hb/ipc), which is kept at mode 0770: it must not copy any
// file the daemon can read into a container.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "transform/ClientContext.h"
#include "utils/FSUtils.h"
#include "transform/KXAMsgDocument.h"
#include "transform/PathGuard.h"
#include "KXAXML/KXAXML.h"
#include "application/KXCPApplication.h"
#include "application/KXCPConfiguration.h"
#include "agent/KXCPFileUploadAgent.h"
#include "application/KXCPTimeProfile.h"
#include "KXLCore/KXLAuthName.h"
#include "KXLMessage/KXLAutoDestroy.h"
#include "KXLMessage/KXLElementIDs.h"
#include "KXLMessage/KXLMessageIteratorT.h"
#include "agent/Session.h"
#include "transform/TransformationManager.h"
#include "KXLCore/vLog.h"
#include "xslext/xslagent.h"
#include "xslext/xslext_internal.h"

namespace {

const char* const kDefaultIpcDirectory = "/var/opt/qor/hb/ipc";

std::string configured_path(const char* name) {
    auto config = KXCPApplicationPrototype::instance()->configuration();
    return config ? config->path(name) : std::string();
}

std::string ipc_directory() {
    std::string dir = configured_path("ipc");
    return dir.empty() ? kDefaultIpcDirectory : dir;
}

// The IPC directory exists with mode 0770 (others may not list or open
// what the panel leaves there); made when missing.
void secure_ipc_directory(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        if (::mkdir(dir.c_str(), 0770) == 0)
            ::chmod(dir.c_str(), 0770);
        return;
    }
    if (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0770 && st.st_uid == ::geteuid())
        ::chmod(dir.c_str(), 0770);
}

bool has_parent_segment(const std::string& name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") ==
                0 &&
            (end == std::string::npos ? name.size() - start : end - start) == 2)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// A bare name: not empty, no "/", no NUL, neither "." nor "..".
bool is_bare_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != "." && name != "..";
}

// A relative file name: not empty, no leading "/", no ".." segment, no NUL.
bool is_relative_name(const std::string& name) {
    return !name.empty() && name[0] != '/' && name.find('\0') == std::string::npos &&
           !has_parent_segment(name);
}

// True when path's canonical form lies inside the canonical directory (for
// a file that does not exist: its directory's canonical form, so that the
// open tells what is missing). Directories are resolved through the
// outside-name cache (PathGuard.h).
bool inside(const std::string& path, const std::string& directory) {
    std::string dir, file;
    return canonical_directory(directory, dir) && canonical_path(path, file) && file != dir &&
           lies_under(file, dir);
}

// Whether the file open as fd lies inside the directory: what was opened,
// whatever became of the names on the way there.
bool opened_inside(int fd, const std::string& directory) {
    std::string dir;
    const std::string file = opened_path(fd);
    return !file.empty() && canonical_directory(directory, dir) && file != dir &&
           lies_under(file, dir);
}

// Opens a regular file for reading without following a final symbolic
// link; -1 with errno set otherwise (EINVAL for a file that is not regular).
int open_regular(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// --- login ---------------------------------------------------------------------------

void xslLogin(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(0) != 0)
        return;
    boost::any& kept = xslGetValue("login");
    if (xmlDoc** doc = boost::any_cast<xmlDoc*>(&kept); doc != nullptr && *doc != nullptr) {
        xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(*doc));
        return;
    }
    TransformationManager* op = xslOperator.get();
    Session* session = op != nullptr ? op->getSession() : nullptr;
    if (session == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    KXL::auto_destroy<KXL::KXLMessage> message(new KXAXML());
    KXL::KXLIteratorPtr it;
    if (message->create("login") == 0)
        it.reset(message->newIterator());
    if (!it || it->putObject(session->getAuthName(), KXL::KXLAuthName::Writer(), 0) != 0) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDoc* doc = xmlDocFromKXAMsg(message.get());
    if (doc != nullptr)
        kept = doc;
    xslPushNodeSet(ctxt, reinterpret_cast<xmlNode*>(doc));
}

// --- request parameters --------------------------------------------------------------

// "&lt;", "&gt;" and "&amp;" as the characters they stand for; any other
// "&" stays.
std::string unescape_basic(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 4, "&lt;") == 0) {
            out += '<';
            i += 4;
        } else if (text.compare(i, 4, "&gt;") == 0) {
            out += '>';
            i += 4;
        } else if (text.compare(i, 5, "&amp;") == 0) {
            out += '&';
            i += 5;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string trimmed(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Calls visit(name, value) for each item of the request's section, in
// document order, until it returns false. Items are "parameter" elements
// (the request document's form) or the front end's "param" elements.
template <class Visit>
void for_each_parameter(KXL::KXLMessage* request, const std::string& section, Visit visit) {
    KXL::KXLIteratorPtr it(request->newIterator());
    if (!it || it->seekRoot() != 0 || it->seekChild(section) != 0 || it->seekChild() != 0)
        return;
    do {
        const std::string tag = it->getName();
        if (tag != "parameter" && tag != "param")
            continue;
        std::string name, value;
        if (it->getValue(name, "name") != 0)
            continue;
        const bool hasValue = it->getValue(value, "value") == 0;
        if (!visit(name, hasValue, value))
            return;
    } while (it->seekNext() == 0);
}

// param(name, section?): one new element per non-empty value, named after
// its section; "post" values before "get" ones.
void xslParam(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    std::vector<std::string> sections = {"post", "get"};
    std::string name;
    if (nargs == 2) {
        sections.assign(1, std::string());
        args.popString(sections[0]);
    }
    args.popString(name);
    TransformationManager* op = xslOperator.get();
    KXL::KXLMessage* request = op != nullptr ? op->getRequestDocument() : nullptr;
    if (request == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDoc* doc = xslAdoptDocument(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root =
        doc != nullptr
            ? xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>("parameters"), nullptr)
            : nullptr;
    if (root == nullptr) {
        xslPushNodeSet(ctxt);
        return;
    }
    xmlDocSetRootElement(doc, root);
    xmlXPathObject* result = xmlXPathNewNodeSet(nullptr);
    for (const std::string& section : sections) {
        if (section.empty() ||
            xmlValidateNCName(reinterpret_cast<const xmlChar*>(section.c_str()), 0) != 0)
            continue;
        for_each_parameter(
            request, section, [&](const std::string& item, bool hasValue, const std::string& raw) {
                if (!hasValue || item != name)
                    return true;
                const std::string value = trimmed(unescape_basic(raw));
                if (value.empty())
                    return true;
                xmlNode* element = xmlNewDocRawNode(
                    doc, nullptr, reinterpret_cast<const xmlChar*>(section.c_str()), nullptr);
                xmlAddChild(element,
                            xmlNewDocText(doc, reinterpret_cast<const xmlChar*>(value.c_str())));
                xmlAddChild(root, element);
                xmlXPathNodeSetAddUnique(result->nodesetval, element);  // a new node
                return true;
            });
    }
    valuePush(ctxt, result);
}

// postget(name): the first posted value, stripped; an empty node-set when
// it is empty, and without a request.
void xslPostGet(xmlXPathParserContext* ctxt, int nargs) {
    if (!xslDirectArgs("qy:postget", ctxt, nargs, 1, 1))
        return;
    XPathArgumentReader args(ctxt, nargs);
    std::string name;
    args.popString(name);
    TransformationManager* op = xslOperator.get();
    KXL::KXLMessage* request = op != nullptr ? op->getRequestDocument() : nullptr;
    std::string value;
    if (request != nullptr)
        for_each_parameter(request, "post",
                           [&](const std::string& item, bool hasValue, const std::string& raw) {
                               if (item != name)
                                   return true;
                               if (hasValue)
                                   value = raw;
                               return false;
                           });
    value = trimmed(value);
    if (value.empty())
        xslPushNodeSet(ctxt);
    else
        xslPushString(ctxt, value);
}

// --- files ---------------------------------------------------------------------------

// get-temp-file(name, ext?): a name in the IPC directory; nothing is made.
void xslGetTempFile(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 2) != 0)
        return;
    std::string extension, name;
    if (nargs == 2)
        args.popString(extension);
    args.popString(name);
    const std::string file = name + "." + extension;
    if (!is_bare_name(name) || extension.find('/') != std::string::npos ||
        extension.find('\0') != std::string::npos || has_parent_segment(file)) {
        xslErrorStream() << "invalid temporary file name " << file << std::endl;
        xslPushString(ctxt, std::string());
        return;
    }
    const std::string dir = ipc_directory();
    secure_ipc_directory(dir);
    xslPushString(ctxt, ZUL::FSUtils::joinPath(dir, file));
}

enum { kNoError = 1, kNoCache = 2 };

// The reason a document name is refused; null when it is acceptable.
const char* refused_document(const std::string& file, const std::string& alias) {
    if (!is_relative_name(file))
        return "not a relative file name";
    if (!alias.empty() && !is_bare_name(alias))
        return "not a directory alias";
    std::string dir;
    if (get_path_by_alias(alias, dir) != 0)
        return "no such directory";
    const std::string path = ZUL::FSUtils::joinPath(dir, file);
    if (!inside(path, dir))
        return "outside its directory";
    const int fd = open_regular(path);
    if (fd < 0)
        return errno == EINVAL ? "not a regular file" : "cannot be opened";
    const bool opened = opened_inside(fd, dir);
    ::close(fd);
    return opened ? nullptr : "outside its directory";
}

// document(file, alias?, options?): options "noerror" (no record, no XPath
// error on failure) and "nocache".
void xslDocument(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(1, 3) != 0)
        return;
    std::string options, alias, file;
    if (nargs == 3)
        args.popString(options);
    if (nargs >= 2)
        args.popString(alias);
    args.popString(file);
    optionType table[] = {
        {1, "noerror", kNoError, nullptr},
        {1, "nocache", kNoCache, nullptr},
        {0, nullptr, 0, nullptr},
    };
    const int flags = xslGetOptions(options.c_str(), table, 0);
    ClientContext* client = xslGetClientContext();
    int result = -1;
    const char* refused = refused_document(file, alias);
    if (refused != nullptr) {
        if (flags == -1 || !(flags & kNoError))
            KXCP_ERROR() << "'" << file << "' in '" << alias << "': " << refused << "."
                         << std::endl;
    } else if (client != nullptr && flags != -1 && (flags & kNoCache)) {
        result = client->getDocumentsContainer().get_document(alias, file, ctxt);
    } else if (client != nullptr) {
        KXCPTimeProfileScope profile("doc:" + alias + "/" + file);
        result = client->getDocumentsContainer().get_cached_document(alias, file, ctxt);
    }
    if (result == 0)
        return;
    xslPushNodeSet(ctxt);
    if (flags != -1 && (flags & kNoError))
        return;
    KXCPLogStream(-1, mainLog) << "void xslDocument(xmlXPathParserContext*, int) at "
                               << "requestfuncs.cpp : Failed to read file " << file << "."
                               << std::endl;
    xmlXPatherror(ctxt, "xslext/requestfuncs", __LINE__, XPATH_INVALID_TYPE);
    ctxt->error = XPATH_INVALID_TYPE;
}

// The piece sizes of uploads: <upload><min_chunk>/<max_chunk> (bytes) of
// the configuration, else the agent's defaults.
void configure_chunks(KXCPFileUploadAgent& agent) {
    auto config = KXCPApplicationPrototype::instance()->configuration();
    auto message = config ? config->message() : nullptr;
    KXL::KXLIteratorPtr it(message ? message->newIterator() : nullptr);
    std::size_t low = KXCPFileUploadAgent::kMinChunk, high = KXCPFileUploadAgent::kMaxChunk;
    if (it && it->seekRoot() == 0 && it->seekChild("upload") == 0) {
        int value = 0;
        if (it->getValue(value, "min_chunk") == 0 && value > 0)
            low = static_cast<std::size_t>(value);
        if (it->getValue(value, "max_chunk") == 0 && value > 0)
            high = static_cast<std::size_t>(value);
    }
    agent.setChunkBounds(low, high);
}

// The local file of an upload, opened; -1 with why set otherwise.
int open_upload_source(const std::string& local, std::string& why) {
    if (local.empty() || local[0] != '/' || local.find('\0') != std::string::npos ||
        has_parent_segment(local)) {
        why = "not an absolute file name";
        return -1;
    }
    std::vector<std::string> roots = {ipc_directory()};
    if (std::string upload = configured_path("upload"); !upload.empty())
        roots.push_back(upload);
    bool allowed = false;
    for (const std::string& root : roots) allowed = allowed || inside(local, root);
    if (!allowed) {
        why = "outside the upload and IPC directories";
        return -1;
    }
    const int fd = open_regular(local);
    if (fd < 0) {
        why = errno == EINVAL ? "not a regular file" : std::strerror(errno);
        return -1;
    }
    allowed = false;
    for (const std::string& root : roots) allowed = allowed || opened_inside(fd, root);
    if (!allowed) {
        ::close(fd);
        why = "outside the upload and IPC directories";
        return -1;
    }
    return fd;
}

// upload-file(local, destination, eids): "" when the whole file arrived,
// else why not.
void xslUploadFile(xmlXPathParserContext* ctxt, int nargs) {
    XPathArgumentReader args(ctxt, nargs);
    if (args.checkArgs(3) != 0)
        return;
    std::set<KXL::KXLEID> eids;
    std::string destination, local;
    if (args.popEIDs(eids) != 0)
        return;
    args.popString(destination);
    args.popString(local);
    const KXL::KXLEID* eid = nullptr;
    for (const KXL::KXLEID& candidate : eids)
        if (eid == nullptr && candidate.isValid())
            eid = &candidate;
    if (eid == nullptr) {
        xslPushString(ctxt, "VPS list is empty.");
        return;
    }
    TransformationManager* op = xslOperator.get();
    if (op == nullptr) {
        xslPushString(ctxt, std::string());
        return;
    }
    std::string why;
    const int fd = open_upload_source(local, why);
    if (fd < 0) {
        xslPushString(ctxt, "Cannot open file " + local + " : " + why);
        return;
    }
    KXCPFileUploadAgent agent(*eid, destination,
                              KXL::KXLAccessProviderSP(op->getSyncAccess().get()));
    configure_chunks(agent);
    const int result = agent.upload(fd);
    ::close(fd);
    xslPushString(ctxt, result == 0 ? std::string() : agent.getError());
}

const _xsltExtEntry entries[] = {
    _xsltExtEntry("login", xslLogin),
    _xsltExtEntry("get-temp-file", xslGetTempFile, xslFailResult::string),
    _xsltExtEntry("document", xslDocument),
    _xsltExtEntry("upload-file", xslUploadFile, xslFailResult::string),
    _xsltExtEntry("param", xslParam),
    _xsltExtEntry("postget", xslPostGet),
};

}  // namespace
