// File helpers (see FSUtils.h).
//
// loadFile reads through an ifstream with exceptions on bad(), so a read
// error is reported as a stream exception, the way the rest of the program
// reports stream failures. writeFile creates files readable by their owner
// only (0600 unless the caller names another mode), writes the whole
// content (a short write goes on where it stopped) and names only the path
// and the error in its failure records, never the content.
#include "utils/FSUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "KXLCore/KXLWriteAll.h"
#include "KXLCore/vLog.h"

namespace ZUL {

namespace {

// Makes every missing directory of path with the given mode. 0, or the
// errno of the step that failed.
int make_deep_dir(const std::string& path, mode_t mode) {
    if (path.empty())
        return ENOENT;
    std::string::size_type pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string step = path.substr(0, pos);
        if (step.empty())
            continue;
        if (::mkdir(step.c_str(), mode) == 0)
            continue;
        if (errno != EEXIST)
            return errno;
        struct stat st;
        if (::stat(step.c_str(), &st) != 0)
            return errno;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
    }
    return 0;
}

// Reads one line of at most 127 characters; false on end of file or a
// longer line.
bool read_short_line(std::istream& in, std::string& line) {
    char buffer[128];
    std::memset(buffer, 0, sizeof(buffer));
    if (!in.getline(buffer, sizeof(buffer)))
        return false;
    line = buffer;
    return true;
}

}  // namespace

int FSUtils::getTempDir(std::string& dir) {
    dir = "/tmp";
    return 0;
}

bool FSUtils::readRedirect(const std::string& path, std::pair<std::string, std::string>& redirect) {
    std::ifstream in(path.c_str());
    if (!in.is_open())
        return true;
    std::string line;
    if (!read_short_line(in, line))
        return true;
    redirect.first = line;
    if (read_short_line(in, line) && !line.empty())
        redirect.second = line;
    return false;
}

bool FSUtils::getRedirect(int ctid, std::pair<std::string, std::string>& redirect) {
    try {
        return readRedirect("/kx/root/1/var/opt/nexo/proxy/" + std::to_string(ctid), redirect);
    } catch (const std::exception& e) {
        KXCP_ERROR() << "got ios exception: " << e.what() << "." << std::endl;
        return true;
    }
}

bool FSUtils::createFolder(const std::string& path) {
    return createFolder(path, path);
}

bool FSUtils::createFolder(const std::string& path, const std::string& shown) {
    const int rc = make_deep_dir(path, 0770);
    if (rc != 0) {
        KXCP_ERROR() << "KXL::mkDeepDir(" << shown << ") has failed."
                     << " errno is " << rc << std::endl;
        return false;
    }
    return true;
}

int FSUtils::loadFile(const std::string& path, std::string& content) {
    try {
        // A directory opens like a file on Linux but has no bytes to read.
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return -1;
        std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
        if (!in.is_open())
            return -1;
        in.exceptions(std::ios::badbit);
        std::ostringstream data;
        data << in.rdbuf();
        content = data.str();
        return 0;
    } catch (const std::exception& e) {
        KXCP_ERROR() << "got ios exception: " << e.what() << "." << std::endl;
        return -1;
    }
}

int FSUtils::writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        KXCP_ERROR() << "open(" << path << ") has failed."
                     << " error is %m." << std::endl;
        return -1;
    }
    // The whole content is written: a short write goes on where it stopped,
    // so a full disk or a signal never leaves a silently cut file behind.
    // The record names the file and the error only: the content may hold
    // session values.
    int result = 0;
    if (KXL::writeAll(fd, content) != 0) {
        KXCP_ERROR() << "write(" << path << ") has failed."
                     << " error is %m." << std::endl;
        result = -1;
    }
    if (::close(fd) != 0 && result == 0) {
        KXCP_ERROR() << "close(" << path << ") has failed."
                     << " error is %m." << std::endl;
        result = -1;
    }
    return result;
}

std::string FSUtils::joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (name.empty())
        return dir;
    return dir + "/" + name;
}

int FSUtils::openTmpFile(const std::string& pattern, std::string& name) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        KXCP_FAILED("mkstemp");
        return -1;
    }
    name = buffer.data();
    return fd;
}

}  // namespace ZUL
