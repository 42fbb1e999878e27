// PathGuard: the one check for every file name that comes from outside the
// daemon: the xslt operator's "path", names given to document(), entity and
// XInclude URLs, include hrefs and the stylesheet and document caches.
//
// A name is accepted when, after it has been decoded the way its road
// decodes it (URI escapes for URLs, the cache road's leading "/" meaning its
// directory), it
//   - holds no NUL byte and no backslash,
//   - has no ".." segment,
//   - and its canonical path (realpath of the file, or of its directory when
//     the file does not exist yet) lies under one of the allowed roots.
// The allowed roots are the directories of the current configuration's
// paths section (every alias, "xsl" among them) plus the current request's
// stylesheet directory. The caller passes the request directory, or sets it
// for a whole transformation with a request_root_scope, which the entity
// loader and document() hook then pick up without being told. The
// command-line tool adds the directory of the XML file its user named with
// an input_root_scope; names libxml2 builds from the user's own name for
// that file ("../docs/side.txt" from "../docs/in.xml") are names in that
// directory, so the document keeps the name its user gave it.
//
// Each directory is resolved once per thread and kept with the device and
// inode its name led to: a check stats the directory (one call, walked by
// the kernel) and looks at the file's last step alone; a directory whose
// name now leads elsewhere (swapped, or replaced by a symbolic link) is
// resolved anew. The name check is not the last word: open_checked opens
// the file and checks the path of what it opened (/proc/self/fd), so a
// directory swapped between the check and the open is caught too. The
// entity loader opens every file a stylesheet or a user's document names
// that way.
//
// Names with a scheme other than "file" (e.g. "soap://") are not files: the
// URL check answers path_verdict::not_a_file and leaves them to their own
// input callbacks.
//
// Nothing here logs: the callers write the record in their own form, with
// describe() of the verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class path_verdict {
    accepted,
    empty,           // no name at all
    bad_character,   // NUL byte or backslash
    parent_segment,  // a ".." segment
    outside_roots,   // canonical path not under an allowed root
    unresolvable,    // the canonical path cannot be found (missing directory)
    not_a_file,      // a URL of another scheme: not for this check
};

// A short English text for records, e.g. "a '..' segment".
const char* describe(path_verdict verdict);

// The lexical part alone: no NUL, no backslash, no ".." segment.
path_verdict check_path_syntax(std::string_view name);

// The full check of a file path (absolute, or relative to the working
// directory). On acceptance, canonical (when given) receives the canonical
// path. request_dir is the current request's stylesheet directory; empty
// means "the one set by the innermost request_root_scope, if any".
path_verdict check_path(const std::string& path, const std::string& request_dir = std::string(),
                        std::string* canonical = nullptr);

// The check of a URL or file name as libxml2 hands it to an input callback
// or an entity loader: "file://" and "file:" prefixes are dropped, URI
// escapes are decoded, and the result goes through check_path. Accepted:
// path receives the decoded file path to open (not the canonical one, so
// that base URIs stay what libxml2 expects). URLs with another scheme:
// not_a_file, path untouched.
path_verdict check_url(const char* url, const std::string& request_dir = std::string(),
                       std::string* path = nullptr);

// The roots allowed now: the canonical directories of the configuration's
// paths section, then the canonical request directory (explicit, else the
// scope's), then the input root's. Missing directories are left out.
std::vector<std::string> allowed_roots(const std::string& request_dir = std::string());

// Whether path lies in root or under it (both canonical).
bool lies_under(const std::string& path, const std::string& root);

// The canonical form of a directory, and of a path (of its directory when
// the file does not exist), resolved through the per-thread cache; false
// when it cannot be resolved.
bool canonical_directory(const std::string& directory, std::string& canonical);
bool canonical_path(const std::string& path, std::string& canonical);

// The path of the file open as fd, as the kernel tells it
// (/proc/self/fd/N); empty when it cannot tell.
std::string opened_path(int fd);

// Opens path for reading after check_path, and checks what was opened:
// the descriptor's own path must lie under an allowed root. Returns the
// descriptor (the caller's to close), or -1 with verdict telling why
// (unresolvable when the file cannot be opened, errno kept).
int open_checked(const std::string& path, path_verdict& verdict,
                 const std::string& request_dir = std::string());

// A relative name that begins with the input document's directory as its
// user wrote it (or as libxml2 writes it, "." segments and "dir/.."
// folded away), with no ".." after that: path receives the same name in
// the canonical input directory. False for every other name (and without
// an input_root_scope).
bool input_named_path(const std::string& name, std::string& path);

// Changes whenever this thread's request or input root changes (a scope
// below begins or ends): an answer of check_path kept under one value may
// be wrong under another.
std::uint64_t path_roots_generation();

// Sets the current request's stylesheet directory for this thread while it
// lives (nests; the previous one is restored).
class request_root_scope {
public:
    explicit request_root_scope(std::string directory);
    ~request_root_scope();
    request_root_scope(const request_root_scope&) = delete;
    request_root_scope& operator=(const request_root_scope&) = delete;

    // The innermost scope's directory of this thread, empty without one.
    static const std::string& current();

private:
    std::string m_previous;
};

// Adds the directory of an input document named by the user (the
// command-line tool's XML file, as the user named it) to this thread's
// allowed roots while it lives, and lets names built from the user's name
// for it stand for names in that directory (input_named_path). Nests; the
// previous one is restored.
class input_root_scope {
public:
    explicit input_root_scope(const std::string& file);
    ~input_root_scope();
    input_root_scope(const input_root_scope&) = delete;
    input_root_scope& operator=(const input_root_scope&) = delete;

private:
    std::string m_previousNamedAs;
    std::string m_previousNormalized;
    std::string m_previousCanonical;
};
