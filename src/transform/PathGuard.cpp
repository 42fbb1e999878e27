// The check of outside file names (see PathGuard.h).
//
// The lexical rules catch what a name says; the canonical path catches what
// the file system makes of it (symbolic links, "." segments, doubled
// slashes). A name is also checked in every form a later decoding could
// give it: libxml2 retries a file it cannot open under its URI-unescaped
// name, so "%252e%252e" would become ".." one step after the check.
#include "transform/PathGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "application/KXCPApplication.h"
#include "transform/utils.h"

namespace {

thread_local std::string t_requestRoot;
// The input's directory as its user wrote it ("../docs/./", "" for a bare
// name), the same without "." segments and with "dir/.." folded as libxml2
// writes the names it builds from it ("../docs/"), and its canonical form.
thread_local std::string t_inputNamedAs;
thread_local std::string t_inputNormalized;
thread_local std::string t_inputCanonical;
thread_local std::uint64_t t_rootsGeneration = 0;

// The canonical form of each directory this thread has resolved, with the
// device and inode the name led to then. A lookup stats the name (the
// kernel walks it in one call) and takes the kept form only while the name
// still leads to the same directory: a directory swapped for another, or
// for a symbolic link to elsewhere, is resolved anew. What is opened is
// checked again on its descriptor (opened_path), so the cache is never the
// last word.
struct resolved_directory {
    std::string canonical;
    dev_t device = 0;
    ino_t inode = 0;
};
constexpr std::size_t kMaxDirectories = 4096;
thread_local std::unordered_map<std::string, resolved_directory> t_directories;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// realpath of a directory, through the cache.
bool resolve_directory(const std::string& directory, std::string& out) {
    out.clear();
    struct stat named;
    if (::stat(directory.c_str(), &named) != 0 || !S_ISDIR(named.st_mode))
        return false;
    const auto known = t_directories.find(directory);
    if (known != t_directories.end() && known->second.device == named.st_dev &&
        known->second.inode == named.st_ino) {
        out = known->second.canonical;
        return true;
    }
    char buffer[PATH_MAX];
    if (::realpath(directory.c_str(), buffer) == nullptr)
        return false;
    out = buffer;
    // Kept only when the canonical form is the directory that was stated:
    // a swap between the two calls must not pair one's inode with the
    // other's path.
    struct stat resolved;
    if (::stat(buffer, &resolved) != 0 || !same_file(named, resolved))
        return true;
    if (t_directories.size() >= kMaxDirectories)
        t_directories.clear();
    t_directories[directory] = resolved_directory{out, named.st_dev, named.st_ino};
    return true;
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

bool lies_under(const std::string& path, const std::string& root) {
    if (root == "/")
        return true;
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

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
    if (!t_inputCanonical.empty())
        roots.push_back(t_inputCanonical);
    return roots;
}

static bool under_any(const std::string& path, const std::vector<std::string>& roots) {
    for (const std::string& root : roots)
        if (lies_under(path, root))
            return true;
    return false;
}

bool canonical_directory(const std::string& directory, std::string& canonical) {
    return resolve_directory(directory, canonical);
}

bool canonical_path(const std::string& path, std::string& canonical) {
    return canonicalize(path, canonical);
}

// A relative directory with its closing "/" ("" for none) without "."
// segments or doubled slashes, each "dir/.." folded away; leading ".."
// segments stay.
static std::string folded_directory(const std::string& directory) {
    std::vector<std::string> segments;
    std::string::size_type begin = 0;
    while (begin < directory.size()) {
        std::string::size_type end = directory.find('/', begin);
        if (end == std::string::npos)
            end = directory.size();
        const std::string segment = directory.substr(begin, end - begin);
        if (segment == ".." && !segments.empty() && segments.back() != "..")
            segments.pop_back();
        else if (!segment.empty() && segment != ".")
            segments.push_back(segment);
        begin = end + 1;
    }
    std::string folded;
    for (const std::string& segment : segments) folded += segment + '/';
    return folded;
}

static bool named_in(const std::string& name, const std::string& prefix, std::string& rest) {
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    rest = name.substr(prefix.size());
    return check_path_syntax(rest) == path_verdict::accepted;
}

bool input_named_path(const std::string& name, std::string& path) {
    if (t_inputCanonical.empty() || name.empty() || name[0] == '/' ||
        (!t_inputNamedAs.empty() && t_inputNamedAs[0] == '/'))
        return false;
    std::string rest;
    if (!named_in(name, t_inputNamedAs, rest) && !named_in(name, t_inputNormalized, rest))
        return false;
    path = joined(t_inputCanonical, rest);
    return true;
}

std::string opened_path(int fd) {
    assert(fd >= 0);
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link, buffer, sizeof buffer - 1);
    if (n <= 0 || buffer[0] != '/')
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

int open_checked(const std::string& path, path_verdict& verdict, const std::string& request_dir) {
    std::string canonical;
    verdict = check_path(path, request_dir, &canonical);
    if (verdict != path_verdict::accepted)
        return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        verdict = path_verdict::unresolvable;
        return -1;
    }
    // The file opened, not the name: a directory swapped after the check
    // shows here. Without /proc the canonical name stands in when it still
    // leads to this very file.
    std::string opened = opened_path(fd);
    if (opened.empty()) {
        struct stat named, held;
        if (::stat(canonical.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
            same_file(named, held))
            opened = canonical;
    }
    if (opened.empty() || !under_any(opened, allowed_roots(request_dir))) {
        ::close(fd);
        verdict = path_verdict::outside_roots;
        return -1;
    }
    return fd;
}

path_verdict check_path(const std::string& path, const std::string& request_dir,
                        std::string* canonical) {
    // A name libxml2 built from the user's own name for the input document
    // ("../docs/x.xml" beside "../docs/in.xml") is a name in its directory.
    std::string mapped;
    const bool named = input_named_path(path, mapped);
    // The name and every form further decoding would give it: each must be
    // clean, and each that names something must lie under a root.
    const std::vector<std::string> roots = allowed_roots(request_dir);
    std::string form = named ? mapped : path;
    std::string resolved;
    bool found = false;
    for (int round = 0; round < 4; ++round) {
        if (const path_verdict v = check_path_syntax(form); v != path_verdict::accepted)
            return v;
        if (form.find("%00") != std::string::npos)
            return path_verdict::bad_character;  // decodes to a NUL
        std::string here;
        if (canonicalize(form, here)) {
            if (!under_any(here, roots))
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

std::uint64_t path_roots_generation() {
    return t_rootsGeneration;
}

request_root_scope::request_root_scope(std::string directory)
    : m_previous(std::move(t_requestRoot)) {
    t_requestRoot = std::move(directory);
    ++t_rootsGeneration;
}

request_root_scope::~request_root_scope() {
    t_requestRoot = std::move(m_previous);
    ++t_rootsGeneration;
}

const std::string& request_root_scope::current() {
    return t_requestRoot;
}

input_root_scope::input_root_scope(const std::string& file)
    : m_previousNamedAs(std::move(t_inputNamedAs)),
      m_previousNormalized(std::move(t_inputNormalized)),
      m_previousCanonical(std::move(t_inputCanonical)) {
    const std::string::size_type slash = file.rfind('/');
    t_inputNamedAs = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    t_inputNormalized = folded_directory(t_inputNamedAs);
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : file.substr(0, slash);
    if (!resolve_directory(directory, t_inputCanonical))
        t_inputCanonical.clear();
    ++t_rootsGeneration;
}

input_root_scope::~input_root_scope() {
    t_inputNamedAs = std::move(m_previousNamedAs);
    t_inputNormalized = std::move(m_previousNormalized);
    t_inputCanonical = std::move(m_previousCanonical);
    ++t_rootsGeneration;
}
