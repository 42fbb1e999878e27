// ZUL::FSUtils: static helpers for plain files shared by the session store,
// the application's start-up, the document loader and the command-line tool.
//
// The class has no state. Every failure is one error record on mainLog and
// a result code; nothing throws out of these helpers.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

namespace ZUL {

class FSUtils {
public:
    // Sets dir to "/tmp"; returns 0.
    static int getTempDir(std::string& dir);
    // Reads the proxy redirect of a container: the first line of its
    // redirect file into redirect.first and, when there is a non-empty
    // second line, that one into redirect.second. False when the file was
    // read, true on failure.
    static bool getRedirect(int ctid, std::pair<std::string, std::string>& redirect);
    // The same read of the redirect file at path (getRedirect names the
    // container's under the proxy directory). Only an allocation failure
    // throws; getRedirect records it.
    static bool readRedirect(const std::string& path,
                             std::pair<std::string, std::string>& redirect);
    // True when the directory path exists or was made (missing steps with
    // mode 0770), false on failure. A failure record names the path as
    // shown, for a path that holds a secret (a session's folder).
    static bool createFolder(const std::string& path);
    static bool createFolder(const std::string& path, const std::string& shown);
    // Replaces content with the file's bytes; 0, or -1 (content untouched
    // when the file cannot be opened, which is not logged).
    static int loadFile(const std::string& path, std::string& content);
    // Writes the whole content to the file (truncated, or created with
    // mode: 0600 by default, 0640 where the web server's group must read
    // it); 0, or -1 with a record that names the path and the error.
    static int writeFile(const std::string& path, const std::string& content, mode_t mode = 0600);
    // dir + "/" + name; the other part alone when one is empty.
    static std::string joinPath(const std::string& dir, const std::string& name);
    // Creates a new unique file from a pattern ending in "XXXXXX" (relative
    // patterns name a file in the current directory) and returns its
    // descriptor, open for reading and writing, with the file's path in
    // name. -1 on failure (name untouched). The caller closes the descriptor.
    static int openTmpFile(const std::string& pattern, std::string& name);
};

}  // namespace ZUL
