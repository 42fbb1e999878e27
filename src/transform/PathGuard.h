// PathGuard: the one check for every file name that comes from outside the
// daemon: the xslt operator's "path", names given to document(), entity and
// XInclude URLs, include hrefs and the stylesheet and document caches.
//
// A name is accepted when, after it has been decoded the way its road
// decodes it (URI escapes for URLs, the cache road's leading "/" meaning its
// directory), it
//   - holds no NUL byte and no backslash,
//   - and the file it leads to lies under one of the allowed roots: its
//     canonical path (realpath of the file, or of its directory when the
//     file does not exist yet), every symbolic link and ".." segment
//     resolved as the kernel resolves them when it opens the name (a
//     relative name from the working directory, as libxml2 opens it).
// A ".." is judged by where it leads, not by its text: "../x" or an escaped
// "%2e%2e/x" that stays under a root is the file it names there, as
// xsltproc reads it; one that leaves the roots is refused as outside them.
// The file given for a name is the one libxml2 opens for it (the name as it
// stands, else its decoded form); deeper decodings are judged, never
// reached.
//
// The allowed roots are the directories of the current configuration's
// paths section (every alias, "xsl" among them) plus the current request's
// stylesheet directory. The caller passes the request directory, or sets it
// for a whole transformation with a request_root_scope, which the entity
// loader and document() hook then pick up without being told. The
// command-line tool adds the directory of the XML file its user named with
// an input_root_scope; names libxml2 builds from the user's own name for
// that file ("../docs/side.txt" from "../docs/in.xml") are names in that
// directory, so the document keeps the name its user gave it. While the
// input was named by a relative path, a relative name is read from the
// working directory, as libxml2 reads the names it builds from the input's
// ("../y" beside "in.xml"; "../y" beside "../docs/in.xml", folded from
// "../docs/../y"), and judged by the file it leads to.
//
// A root is resolved once: the configuration's when the configuration is
// first used, a scope's when the scope begins. It is kept as its canonical
// path and a descriptor of the directory that path led to then; whatever
// the root's name leads to later is not a root. Each directory a name
// passes is resolved once per thread and kept with the device and inode
// its name led to: a check stats the directory (one call, walked by the
// kernel) and looks at the file's last step alone; a directory whose name
// now leads elsewhere (swapped, or replaced by a symbolic link) is
// resolved anew. The name check is not the last word: open_checked opens
// the canonical path beneath the descriptor of the root that holds it,
// following no symbolic link (OpenBeneath.h), so what is opened lies under
// the root whatever was swapped meanwhile, also between the check and the
// open; no /proc is needed. The entity loader opens every file a
// stylesheet or a user's document names that way.
//
// Names are read as libxml2 reads them (file_name_of): a "file:" URL loses
// its scheme the way libxml2 drops it, and a name is the file of that name
// when there is one, else the file of its URI-decoded form.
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
    parent_segment,  // a ".." segment (check_path_syntax alone)
    outside_roots,   // canonical path not under an allowed root
    unresolvable,    // the canonical path cannot be found (missing directory)
    not_a_file,      // a URL of another scheme: not for this check
};

// A short English text for records, e.g. "a '..' segment".
const char* describe(path_verdict verdict);

// A lexical rule for callers that take no ".." at all in a name they
// build on (check_path judges where a ".." leads instead): no NUL, no
// backslash, no ".." segment.
path_verdict check_path_syntax(std::string_view name);

// The full check of a file path (absolute, or relative to the working
// directory). On acceptance, canonical (when given) receives the canonical
// path of the file libxml2 opens for the name: the name's own when that
// file exists, else its decoded form's when that one exists, else the
// name's (or the decoded form's) for a file yet to be made. request_dir is
// the current request's stylesheet directory; empty means "the one set by
// the innermost request_root_scope, if any".
path_verdict check_path(const std::string& path, const std::string& request_dir = std::string(),
                        std::string* canonical = nullptr);

// The check of a URL or file name as libxml2 hands it to an input callback
// or an entity loader: the "file:" prefix is dropped as libxml2 drops it
// ("file://localhost/", "file:///", "file:/" keep the path from its "/";
// "file:x" is the relative name it is), and the rest goes through
// check_path, every decoded form with it. Accepted: path receives the file
// libxml2 opens for it (file_name_of; not the canonical one). URLs with
// another scheme: not_a_file, path untouched.
path_verdict check_url(const char* url, const std::string& request_dir = std::string(),
                       std::string* path = nullptr);

// Whether name is a "file:" URL whose scheme libxml2 drops.
bool is_file_url(std::string_view name);

// The file name libxml2 opens for a name: a file URL's path (as above),
// that name itself when a file by it exists, else its URI-decoded form when
// a file by that exists, else the name undecoded.
std::string file_name_of(std::string_view name);

// True when neither path nor its URI-decoded form names anything (the
// file, or a directory on its way, is missing).
bool names_nothing(const std::string& path);

// Whether this thread reads the files a user named (an input_root_scope of
// the command-line tool is open).
bool reading_user_files();

// The check of a file a transformation asks to read (document()):
// check_path's verdict, except that while a user's own files are read a
// name that names nothing is accepted: there is nothing to read, as
// xsltproc finds nothing, and whatever is opened for it later is checked
// on its own.
path_verdict check_read(const std::string& path);

// The roots allowed now: the canonical directories of the configuration's
// paths section, then the request directory (explicit, resolved now; else
// the scope's, as resolved when the scope began), then the input root's.
// Missing directories are left out.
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

// Opens path for reading after check_path: its canonical path beneath the
// descriptor of the allowed root holding it, following no symbolic link.
// Returns the descriptor (the caller's to close), or -1 with verdict
// telling why (outside_roots when a link or a swapped directory was met on
// the way, unresolvable when the file cannot be opened, errno kept).
int open_checked(const std::string& path, path_verdict& verdict,
                 const std::string& request_dir = std::string());

// A relative name while the input document was named by a relative path:
// libxml2 built it from the user's name for the input and reads it from
// the working directory. path receives the name of the file it leads to:
// when it begins with the input's directory as its user wrote it (or as
// libxml2 writes it, "." segments and "dir/.." folded away), the rest in
// the canonical input directory (a ".." in it goes up from there, as the
// kernel goes up from the directory the written name led to); any other
// name as it stands. False for an absolute name, and without a relatively
// named input.
bool input_named_path(const std::string& name, std::string& path);

// Changes whenever this thread's request or input root changes (a scope
// below begins or ends): an answer of check_path kept under one value may
// be wrong under another.
std::uint64_t path_roots_generation();

// Sets the current request's stylesheet directory for this thread while it
// lives, resolved into a root once, as the scope begins (nests; the
// previous one is restored).
class request_root_scope {
public:
    explicit request_root_scope(std::string directory);
    ~request_root_scope();
    request_root_scope(const request_root_scope&) = delete;
    request_root_scope& operator=(const request_root_scope&) = delete;

    // The innermost scope's directory of this thread as named, empty
    // without one.
    static const std::string& current();
};

// Adds the directory of an input document named by the user (the
// command-line tool's XML file, as the user named it: a path or a "file:"
// URL, read as libxml2 reads it) to this thread's allowed roots while it
// lives, resolved once as the scope begins, and lets relative names built
// from the user's relative name for it stand for names in that directory
// (input_named_path). Nests; the previous one is restored.
class input_root_scope {
public:
    explicit input_root_scope(const std::string& file);
    ~input_root_scope();
    input_root_scope(const input_root_scope&) = delete;
    input_root_scope& operator=(const input_root_scope&) = delete;
};
