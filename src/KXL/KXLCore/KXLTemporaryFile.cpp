// Temporary files (see KXLTemporaryFile.h).
#include "KXLCore/KXLTemporaryFile.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <vector>

namespace KXL {

// Creates uniquely named temporary files, in a directory taken from the environment when the
// caller names none.
std::string TemporaryFile::directory() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

int TemporaryFile::generateTmpName(std::string& name, int& fd, const std::string& prefix,
                                   const std::string& dir) {
    const std::string pattern = (dir.empty() ? directory() : dir) + "/" + prefix + "XXXXXX";
    // mkostemp() writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    const int made = ::mkostemp(path.data(), O_CLOEXEC);
    if (made < 0)
        return -1;
    // Both outputs are set only after success.
    name = path.data();
    fd = made;
    return 0;
}

}  // namespace KXL
