// The check of outside file names (see PathGuard.h).
//
// The lexical rules catch the characters a name may not hold; the
// canonical path catches what the file system makes of it (symbolic links,
// ".." and "." segments, doubled slashes), resolved as the kernel resolves
// the name when libxml2 opens it. A name is also checked in every form a
// later decoding could give it: libxml2 retries a file it cannot open under
// its URI-unescaped name, so "%252e%252e" would become ".." one step after
// the check; each form that names something must lie under a root, and
// only the name and its first decoding, the two libxml2 opens, are ever
// the file. The roots are kept with descriptors of their directories: the
// check judges names, open_checked judges what is opened.
#include "transform/PathGuard.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "application/KXCPApplication.h"
#include "transform/OpenBeneath.h"
#include "transform/utils.h"

namespace {

// An allowed root: its canonical path and a descriptor of the directory
// that path led to when the root was resolved. What is opened under the
// root is opened beneath that descriptor, so a root (or a directory in it)
// swapped for a link elsewhere later on leads nowhere else.
struct guarded_root {
    std::string canonical;
    owned_fd directory;
};

// The current request's stylesheet directory as named, and its root as
// resolved when its scope began.
struct request_root {
    std::string named;
    guarded_root root;
};

// The input's directory as its user wrote it ("../docs/./", "" for a bare
// name; decoded when only the decoded name is a file, as libxml2 then
// reads it), the same without "." segments and with "dir/.." folded as
// libxml2 writes the names it builds from it ("../docs/"), and its root.
// The written forms count only for a plain relative name (not a URL, not
// absolute): only then are there relative names built from it.
struct input_root {
    bool relative = false;
    std::string namedAs;
    std::string normalized;
    guarded_root root;
};

// The innermost scopes of this thread, and those they hide (innermost
// last), restored as the scopes end.
thread_local request_root t_request;
thread_local std::vector<request_root> t_outerRequests;
thread_local input_root t_input;
thread_local std::vector<input_root> t_outerInputs;
thread_local std::uint64_t t_rootsGeneration = 0;

// The canonical form of each directory this thread has resolved, with the
// device and inode the name led to then. A lookup stats the name (the
// kernel walks it in one call) and takes the kept form only while the name
// still leads to the same directory: a directory swapped for another, or
// for a symbolic link to elsewhere, is resolved anew. What is opened is
// opened beneath its root's descriptor (open_checked), so the cache is
// never the last word.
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

// realpath of path, or of its directory when the last step does not exist
// (exists tells which). The directory comes from the cache; the last step
// alone is looked at (only a symbolic link there is followed in full).
bool canonicalize(const std::string& path, std::string& out, bool& exists) {
    exists = false;
    const std::string::size_type slash = path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    char buffer[PATH_MAX];
    if (last.empty() || last == "." || last == "..") {
        if (::realpath(path.c_str(), buffer) == nullptr)
            return false;
        out = buffer;
        exists = true;
        return true;
    }
    std::string directory;
    if (!resolve_directory(dir, directory))
        return false;
    out = joined(directory, last);
    struct stat st;
    if (::lstat(out.c_str(), &st) != 0)
        return errno == ENOENT;  // a file yet to be made: its directory's form
    exists = true;
    if (!S_ISLNK(st.st_mode))
        return true;
    if (::realpath(out.c_str(), buffer) != nullptr) {
        out = buffer;
        return true;
    }
    exists = false;
    return errno == ENOENT;  // a dangling link: as a missing file
}

// Resolves directory into a root: its canonical path, and the directory
// that path leads to opened O_PATH. False when it cannot be resolved, or
// when the name and the opened path led to different directories (swapped
// in between).
bool resolve_root(const std::string& directory, guarded_root& root) {
    std::string canonical;
    if (directory.empty() || !resolve_directory(directory, canonical))
        return false;
    owned_fd opened(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat named, held;
    if (opened.get() < 0 || ::stat(directory.c_str(), &named) != 0 ||
        ::fstat(opened.get(), &held) != 0 || !same_file(named, held))
        return false;
    root.canonical = std::move(canonical);
    root.directory = std::move(opened);
    return true;
}

// The roots of one configuration, resolved once per configuration.
struct root_cache {
    const KXCPConfiguration* configuration = nullptr;
    std::vector<guarded_root> roots;
};

const std::vector<guarded_root>& configured_roots() {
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
        guarded_root root;
        if (resolve_root(directory, root))
            cache.roots.push_back(std::move(root));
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
    std::vector<std::string> roots;
    for (const guarded_root& root : configured_roots()) roots.push_back(root.canonical);
    // The scope's directory was resolved when the scope began: whatever
    // its name leads to now is not a root.
    std::string canonical;
    if (request_dir.empty()) {
        if (!t_request.root.canonical.empty())
            roots.push_back(t_request.root.canonical);
    } else if (resolve_directory(request_dir, canonical)) {
        roots.push_back(canonical);
    }
    if (!t_input.root.canonical.empty())
        roots.push_back(t_input.root.canonical);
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
    bool exists = false;
    return canonicalize(path, canonical, exists);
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

// The rest of name after prefix, when name begins with it and goes on.
static bool named_in(const std::string& name, const std::string& prefix, std::string& rest) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    rest = name.substr(prefix.size());
    return true;
}

bool input_named_path(const std::string& name, std::string& path) {
    if (!t_input.relative || t_input.root.canonical.empty() || name.empty() || name[0] == '/')
        return false;
    // From the directory the written name led to when the scope began: a
    // ".." in the rest goes up from there, as the kernel goes up from it.
    std::string rest;
    if (named_in(name, t_input.namedAs, rest) || named_in(name, t_input.normalized, rest))
        path = joined(t_input.root.canonical, rest);
    else
        path = name;  // folded above it ("../y" from "../docs/../y"): from the working one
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

// The root of this thread's roots (and of the explicit request directory's,
// resolved into explicit_root) that holds the canonical path most closely;
// null when none does.
static const guarded_root* root_holding(const std::string& canonical,
                                        const std::string& request_dir,
                                        guarded_root& explicit_root) {
    const guarded_root* best = nullptr;
    const auto consider = [&](const guarded_root& root) {
        if (root.directory.get() >= 0 && lies_under(canonical, root.canonical) &&
            (best == nullptr || root.canonical.size() > best->canonical.size()))
            best = &root;
    };
    for (const guarded_root& root : configured_roots()) consider(root);
    if (request_dir.empty())
        consider(t_request.root);
    else if (resolve_root(request_dir, explicit_root))
        consider(explicit_root);
    consider(t_input.root);
    return best;
}

// The canonical path relative to the root holding it ("" for the root).
static std::string beneath(const std::string& canonical, const std::string& root) {
    assert(lies_under(canonical, root));
    if (root == "/")
        return canonical.substr(1);
    return canonical.size() == root.size() ? std::string() : canonical.substr(root.size() + 1);
}

int open_checked(const std::string& path, path_verdict& verdict, const std::string& request_dir) {
    std::string canonical;
    verdict = check_path(path, request_dir, &canonical);
    if (verdict != path_verdict::accepted)
        return -1;
    // The file opened, not the name: the canonical path is opened beneath
    // the descriptor of the root that holds it, following no symbolic link,
    // so a directory swapped for a link since the root was resolved (also
    // between the check above and this open) leads nowhere.
    guarded_root explicitRoot;
    const guarded_root* root = root_holding(canonical, request_dir, explicitRoot);
    if (root == nullptr) {
        verdict = path_verdict::outside_roots;
        return -1;
    }
    const int fd = open_beneath(root->directory.get(), beneath(canonical, root->canonical),
                                O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        verdict = errno == ELOOP || errno == EXDEV ? path_verdict::outside_roots
                                                   : path_verdict::unresolvable;
        return -1;
    }
    return fd;
}

// The characters no form of a name may hold: a NUL (also as "%00") or a
// backslash.
static path_verdict check_characters(const std::string& form) {
    if (form.empty())
        return path_verdict::empty;
    if (form.find('\0') != std::string::npos || form.find('\\') != std::string::npos ||
        form.find("%00") != std::string::npos)
        return path_verdict::bad_character;
    return path_verdict::accepted;
}

path_verdict check_path(const std::string& path, const std::string& request_dir,
                        std::string* canonical) {
    // A name libxml2 built from the user's own name for the input document
    // ("../docs/x.xml" beside "../docs/in.xml") is a name in its directory.
    std::string mapped;
    const bool named = input_named_path(path, mapped);
    // The name and every form further decoding would give it: each must be
    // clean, and each that names something must lie under a root, judged
    // by the file it leads to (its "..", links and all). The file is the
    // one libxml2 opens: the name's when it exists, else its first
    // decoding's; a deeper decoding is never the file.
    const std::vector<std::string> roots = allowed_roots(request_dir);
    std::string form = named ? mapped : path;
    std::string files[2];
    bool exists[2] = {false, false};
    for (int round = 0; round < 4; ++round) {
        if (const path_verdict v = check_characters(form); v != path_verdict::accepted)
            return v;
        std::string here;
        bool there = false;
        if (canonicalize(form, here, there)) {
            if (!under_any(here, roots))
                return path_verdict::outside_roots;
            if (round < 2) {
                files[round] = std::move(here);
                exists[round] = there;
            }
        }
        if (!has_escape(form))
            break;
        form = uri_unescape(form.c_str());
    }
    const int file = (exists[0] || (!exists[1] && !files[0].empty())) ? 0 : 1;
    if (files[file].empty())
        return path_verdict::unresolvable;
    if (canonical != nullptr)
        *canonical = files[file];
    return path_verdict::accepted;
}

// The length of the "file:" prefix libxml2 drops from a file URL (it
// keeps the path from its "/"), 0 when url is not one.
static std::size_t file_url_prefix(std::string_view url) {
    const auto starts = [url](std::string_view prefix) {
        return url.size() >= prefix.size() &&
               ::strncasecmp(url.data(), prefix.data(), prefix.size()) == 0;
    };
    if (starts("file://localhost/"))
        return 16;
    if (starts("file:///"))
        return 7;
    if (starts("file:/"))
        return 5;
    return 0;
}

bool is_file_url(std::string_view name) {
    return file_url_prefix(name) != 0;
}

static bool names_a_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string file_name_of(std::string_view name) {
    std::string path(name.substr(file_url_prefix(name)));
    if (names_a_file(path) || !has_escape(path))
        return path;
    std::string decoded = uri_unescape(path.c_str());
    return !decoded.empty() && names_a_file(decoded) ? decoded : path;
}

bool names_nothing(const std::string& path) {
    const auto missing = [](const std::string& name) {
        struct stat st;
        return ::stat(name.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    };
    return missing(path) && (!has_escape(path) || missing(uri_unescape(path.c_str())));
}

bool reading_user_files() {
    return !t_input.root.canonical.empty();
}

path_verdict check_read(const std::string& path) {
    const path_verdict verdict = check_path(path);
    if (verdict == path_verdict::accepted || verdict == path_verdict::empty ||
        verdict == path_verdict::bad_character || !reading_user_files())
        return verdict;
    return names_nothing(path) ? path_verdict::accepted : verdict;
}

path_verdict check_url(const char* url, const std::string& request_dir, std::string* path) {
    if (url == nullptr || *url == '\0')
        return path_verdict::empty;
    const std::string_view name(url);
    if (!is_file_url(name) && ::strncasecmp(url, "file:", 5) != 0) {
        // Another scheme ("soap://", "http:") is not a file; libxml2 opens
        // "file:x" as the relative name it is.
        const std::string_view::size_type colon = name.find(':');
        const std::string_view::size_type slash = name.find('/');
        if (colon != std::string_view::npos && colon > 0 &&
            (slash == std::string_view::npos || colon < slash) &&
            std::isalpha(static_cast<unsigned char>(name[0])))
            return path_verdict::not_a_file;
    }
    // Checked in every decoded form; the file is the one libxml2 opens for
    // it: the name as it stands when there is one, else decoded.
    const std::string stripped(name.substr(file_url_prefix(name)));
    if (const path_verdict v = check_path(stripped, request_dir); v != path_verdict::accepted)
        return v;
    if (path != nullptr)
        *path = file_name_of(name);
    return path_verdict::accepted;
}

std::uint64_t path_roots_generation() {
    return t_rootsGeneration;
}

request_root_scope::request_root_scope(std::string directory) {
    t_outerRequests.push_back(std::move(t_request));
    t_request = request_root{std::move(directory), guarded_root{}};
    if (!t_request.named.empty())
        resolve_root(t_request.named, t_request.root);
    ++t_rootsGeneration;
}

request_root_scope::~request_root_scope() {
    assert(!t_outerRequests.empty());
    t_request = std::move(t_outerRequests.back());
    t_outerRequests.pop_back();
    ++t_rootsGeneration;
}

const std::string& request_root_scope::current() {
    return t_request.named;
}

input_root_scope::input_root_scope(const std::string& file) {
    t_outerInputs.push_back(std::move(t_input));
    t_input = input_root{};
    // The directory of the file libxml2 opens for the name; the written
    // forms only for a plain relative name.
    const std::string opened = file_name_of(file);
    const std::string::size_type slash = opened.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : opened.substr(0, slash);
    if (resolve_root(directory, t_input.root) && !is_file_url(file) && opened[0] != '/') {
        t_input.relative = true;
        t_input.namedAs = slash == std::string::npos ? std::string() : opened.substr(0, slash + 1);
        t_input.normalized = folded_directory(t_input.namedAs);
    }
    ++t_rootsGeneration;
}

input_root_scope::~input_root_scope() {
    assert(!t_outerInputs.empty());
    t_input = std::move(t_outerInputs.back());
    t_outerInputs.pop_back();
    ++t_rootsGeneration;
}
