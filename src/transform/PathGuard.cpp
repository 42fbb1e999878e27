// The check of outside file names (see PathGuard.h).
//
// The lexical rules catch what a name says; the canonical path catches what
// the file system makes of it (symbolic links, "." segments, doubled
// slashes). A name is also checked in every form a later decoding could
// give it: libxml2 retries a file it cannot open under its URI-unescaped
// name, so "%252e%252e" would become ".." one step after the check.
#include "transform/PathGuard.h"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "application/KXCPApplication.h"
#include "transform/utils.h"

namespace {

thread_local std::string t_requestRoot;
thread_local std::string t_inputRoot;

// The canonical form of each directory named while a root scope is open on
// this thread (empty: it cannot be resolved). A run (a request's
// transformation, the command-line tool's one job) resolves a directory
// once, not once per name in it; the cache ends with the outermost scope,
// so a directory changed between runs is resolved anew.
thread_local int t_openScopes = 0;
thread_local std::unordered_map<std::string, std::string> t_directories;

void scope_opened() {
    ++t_openScopes;
}

void scope_closed() {
    assert(t_openScopes > 0);
    if (--t_openScopes == 0)
        t_directories.clear();
}

// realpath of a directory, through the cache while a scope is open.
bool resolve_directory(const std::string& directory, std::string& out) {
    if (t_openScopes > 0) {
        const auto known = t_directories.find(directory);
        if (known != t_directories.end()) {
            out = known->second;
            return !out.empty();
        }
    }
    char buffer[PATH_MAX];
    const bool resolved = ::realpath(directory.c_str(), buffer) != nullptr;
    out = resolved ? buffer : "";
    if (t_openScopes > 0)
        t_directories.emplace(directory, out);
    return resolved;
}

std::string joined(const std::string& directory, const std::string& name) {
    return directory == "/" ? directory + name : directory + '/' + name;
}

// realpath of path, or of its directory when the last step does not exist.
// The directory comes from the cache; the last step alone is looked at
// (only a symbolic link there is followed in full).
bool canonicalize(const std::string& path, std::string& out) {
    const std::string::size_type slash = path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    char buffer[PATH_MAX];
    if (last.empty() || last == "." || last == "..") {
        if (::realpath(path.c_str(), buffer) == nullptr)
            return false;
        out = buffer;
        return true;
    }
    std::string directory;
    if (!resolve_directory(dir, directory))
        return false;
    out = joined(directory, last);
    struct stat st;
    if (::lstat(out.c_str(), &st) != 0)
        return errno == ENOENT;  // a file yet to be made: its directory's form
    if (!S_ISLNK(st.st_mode))
        return true;
    if (::realpath(out.c_str(), buffer) != nullptr) {
        out = buffer;
        return true;
    }
    return errno == ENOENT;  // a dangling link: as a missing file
}

bool lies_under(const std::string& path, const std::string& root) {
    if (root == "/")
        return true;
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// The canonical roots of one configuration, made once per configuration.
struct root_cache {
    const KXCPConfiguration* configuration = nullptr;
    std::vector<std::string> roots;
};

const std::vector<std::string>& configured_roots() {
    thread_local root_cache cache;
    thread_local boost::shared_ptr<KXCPConfiguration> held;
    boost::shared_ptr<KXCPConfiguration> current =
        KXCPApplicationPrototype::instance()->configuration();
    if (current.get() == cache.configuration && current == held)
        return cache.roots;
    cache.roots.clear();
    cache.configuration = current.get();
    held = current;
    if (!current)
        return cache.roots;
    for (const auto& [alias, directory] : current->paths()) {
        std::string canonical;
        char buffer[PATH_MAX];
        if (!directory.empty() && ::realpath(directory.c_str(), buffer) != nullptr) {
            canonical = buffer;
            cache.roots.push_back(canonical);
        }
    }
    return cache.roots;
}

bool has_escape(const std::string& text) {
    for (std::string::size_type i = text.find('%'); i != std::string::npos;
         i = text.find('%', i + 1))
        if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return true;
    return false;
}

}  // namespace

const char* describe(path_verdict verdict) {
    switch (verdict) {
        case path_verdict::accepted:
            return "accepted";
        case path_verdict::empty:
            return "an empty name";
        case path_verdict::bad_character:
            return "a NUL byte or backslash";
        case path_verdict::parent_segment:
            return "a '..' segment";
        case path_verdict::outside_roots:
            return "a path outside the allowed directories";
        case path_verdict::unresolvable:
            return "a path that cannot be resolved";
        case path_verdict::not_a_file:
            return "not a file name";
    }
    return "unknown";
}

path_verdict check_path_syntax(std::string_view name) {
    if (name.empty())
        return path_verdict::empty;
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return path_verdict::bad_character;
    std::string_view::size_type begin = 0;
    while (begin <= name.size()) {
        std::string_view::size_type end = name.find('/', begin);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(begin, end - begin) == "..")
            return path_verdict::parent_segment;
        begin = end + 1;
    }
    return path_verdict::accepted;
}

std::vector<std::string> allowed_roots(const std::string& request_dir) {
    std::vector<std::string> roots = configured_roots();
    const std::string& request = request_dir.empty() ? t_requestRoot : request_dir;
    std::string canonical;
    if (!request.empty() && resolve_directory(request, canonical))
        roots.push_back(canonical);
    if (!t_inputRoot.empty() && resolve_directory(t_inputRoot, canonical))
        roots.push_back(canonical);
    return roots;
}

path_verdict check_path(const std::string& path, const std::string& request_dir,
                        std::string* canonical) {
    // The name and every form further decoding would give it: each must be
    // clean, and each that names something must lie under a root.
    const std::vector<std::string> roots = allowed_roots(request_dir);
    std::string form = path;
    std::string resolved;
    bool found = false;
    for (int round = 0; round < 4; ++round) {
        if (const path_verdict v = check_path_syntax(form); v != path_verdict::accepted)
            return v;
        if (form.find("%00") != std::string::npos)
            return path_verdict::bad_character;  // decodes to a NUL
        std::string here;
        if (canonicalize(form, here)) {
            bool inside = false;
            for (const std::string& root : roots) inside = inside || lies_under(here, root);
            if (!inside)
                return path_verdict::outside_roots;
            if (!found)
                resolved = here;
            found = true;
        }
        if (!has_escape(form))
            break;
        form = uri_unescape(form.c_str());
    }
    if (!found)
        return path_verdict::unresolvable;
    if (canonical != nullptr)
        *canonical = resolved;
    return path_verdict::accepted;
}

path_verdict check_url(const char* url, const std::string& request_dir, std::string* path) {
    if (url == nullptr || *url == '\0')
        return path_verdict::empty;
    std::string name(url);
    if (name.compare(0, 16, "file://localhost") == 0)
        name.erase(0, 16);
    else if (name.compare(0, 7, "file://") == 0)
        name.erase(0, 7);
    else if (name.compare(0, 5, "file:") == 0)
        name.erase(0, 5);
    else {
        // Another scheme ("soap://", "http:") is not a file.
        const std::string::size_type colon = name.find(':');
        const std::string::size_type slash = name.find('/');
        if (colon != std::string::npos && colon > 0 &&
            (slash == std::string::npos || colon < slash) &&
            std::isalpha(static_cast<unsigned char>(name[0])))
            return path_verdict::not_a_file;
    }
    // Decoded as libxml2 decodes it when the plain name is not there.
    std::string decoded = uri_unescape(name.c_str());
    if (decoded.empty())
        decoded = name;
    if (const path_verdict v = check_path(name, request_dir); v != path_verdict::accepted)
        return v;
    if (path != nullptr)
        *path = decoded;
    return path_verdict::accepted;
}

request_root_scope::request_root_scope(std::string directory)
    : m_previous(std::move(t_requestRoot)) {
    t_requestRoot = std::move(directory);
    scope_opened();
}

request_root_scope::~request_root_scope() {
    t_requestRoot = std::move(m_previous);
    scope_closed();
}

const std::string& request_root_scope::current() {
    return t_requestRoot;
}

input_root_scope::input_root_scope(std::string directory) : m_previous(std::move(t_inputRoot)) {
    t_inputRoot = std::move(directory);
    scope_opened();
}

input_root_scope::~input_root_scope() {
    t_inputRoot = std::move(m_previous);
    scope_closed();
}
