// Owned, registered descriptors (see KXLHandle.h).
#include "KXLConnection/KXLHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace KXL {

namespace {

std::set<int>& handle_registry() {
    static std::set<int> fds;
    return fds;
}

}  // namespace

KXLHandle::KXLHandle(int fd) : m_fd(fd) {
    if (m_fd >= 0)
        handle_registry().insert(m_fd);
}

KXLHandle::~KXLHandle() {
    close();
}

int KXLHandle::release() {
    int fd = m_fd;
    if (fd >= 0)
        handle_registry().erase(fd);
    m_fd = -1;
    return fd;
}

void KXLHandle::close() {
    int fd = release();
    if (fd >= 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

std::string KXLHandle::takeStash() {
    std::string bytes;
    bytes.swap(m_stash);
    return bytes;
}

void KXLHandle::closeAllExcept(const std::vector<int>& keep) {
    std::set<int>& fds = handle_registry();
    for (auto it = fds.begin(); it != fds.end();) {
        if (std::find(keep.begin(), keep.end(), *it) != keep.end()) {
            ++it;
            continue;
        }
        ::close(*it);
        it = fds.erase(it);
    }
}

std::vector<int> KXLHandle::registered() {
    const std::set<int>& fds = handle_registry();
    return std::vector<int>(fds.begin(), fds.end());
}

int make_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int fdflags = fcntl(fd, F_GETFD);
    if (fdflags < 0 || fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) < 0)
        return -1;
    return 0;
}

}  // namespace KXL
