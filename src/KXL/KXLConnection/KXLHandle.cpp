// Owned, registered descriptors (see KXLHandle.h).
#include "KXLConnection/KXLHandle.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <set>

namespace KXL {

namespace {

std::set<int>& handle_registry() {
    static std::set<int> fds;
    return fds;
}

// The registry's lock. A fork takes it first; the parent lets go of it
// and the child starts with a fresh one, so that neither finds it held by
// a thread the child does not have.
std::mutex& registry_lock() {
    static std::mutex* lock = [] {
        auto* m = new std::mutex;  // never destroyed: handles may outlive statics
        pthread_atfork([] { registry_lock().lock(); }, [] { registry_lock().unlock(); },
                       [] { new (&registry_lock()) std::mutex; });
        return m;
    }();
    return *lock;
}

// The lock is made, and its fork handlers registered, while static objects
// are constructed, when the process has one thread: made lazily, a fork
// could happen while another thread is inside its construction, and the
// child would wait for that construction for ever.
[[maybe_unused]] const std::mutex& registry_lock_made = registry_lock();

using Guard = std::lock_guard<std::mutex>;

}  // namespace

KXLHandle::KXLHandle(int fd) : m_fd(fd) {
    if (m_fd >= 0) {
        const Guard guard(registry_lock());
        handle_registry().insert(m_fd);
    }
}

boost::shared_ptr<KXLHandle> KXLHandle::openSocket(int domain, int type, int protocol) {
    const Guard guard(registry_lock());
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return nullptr;
    handle_registry().insert(fd);
    return boost::shared_ptr<KXLHandle>(new KXLHandle(fd, Registered{}));
}

bool KXLHandle::openSocketPair(int domain, int type, int protocol,
                               boost::shared_ptr<KXLHandle> ends[2]) {
    const Guard guard(registry_lock());
    int fds[2];
    if (::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        handle_registry().insert(fds[i]);
        ends[i].reset(new KXLHandle(fds[i], Registered{}));
    }
    return true;
}

KXLHandle::~KXLHandle() {
    close();
}

int KXLHandle::release() {
    int fd = m_fd;
    if (fd >= 0) {
        const Guard guard(registry_lock());
        handle_registry().erase(fd);
    }
    m_fd = -1;
    return fd;
}

void KXLHandle::close() {
    if (m_fd < 0)
        return;
    // Closed under the lock: a fork meanwhile finds it registered and open,
    // or neither.
    const Guard guard(registry_lock());
    handle_registry().erase(m_fd);
    const int saved = errno;
    ::close(m_fd);
    errno = saved;
    m_fd = -1;
}

std::string KXLHandle::takeStash() {
    std::string bytes;
    bytes.swap(m_stash);
    return bytes;
}

void KXLHandle::closeAllExcept(const std::vector<int>& keep) {
    const Guard guard(registry_lock());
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
    const Guard guard(registry_lock());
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
