// Temporary files.
//
// TemporaryFile::generateTmpName takes a new unique name by creating the
// file (mkostemp: mode 0600, close-on-exec), so no other process can take
// the same name or slip a file of its own in between; the caller gets the
// path and the open descriptor, and removes the file when it is done (or
// unlinks it at once and keeps only the descriptor).
//
// The name is <directory>/<prefix>XXXXXX with the six X replaced; the
// directory is the given one, else directory(): $TMPDIR, else /tmp.
#pragma once

#include <string>

namespace KXL {

class TemporaryFile {
public:
    // $TMPDIR when it is set and not empty, else "/tmp".
    static std::string directory();

    // Creates the file. 0: name holds its path, fd its descriptor (open for
    // reading and writing). -1 with errno set: name and fd are unchanged.
    static int generateTmpName(std::string& name, int& fd,
                               const std::string& prefix = std::string(),
                               const std::string& dir = std::string());
};

}  // namespace KXL
